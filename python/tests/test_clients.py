"""Every operation of both clients against a real zelvo-hub (each test runs once with the
blocking client and once with the asyncio client)."""
from __future__ import annotations

import json
import os
import threading
import time
from typing import Any, Callable, Tuple

import pytest

import zelvo
from conftest import WAIT, Hub, expect_nothing

Make = Callable[..., Any]


def pair(make: Make, hub: Hub, *types: str) -> Tuple[Any, Any]:
    """A receiver "rx" subscribed to types (once the hub has it) and a sender "tx"."""
    rx, tx = make("rx"), make("tx")
    rx.subscribe(types)
    hub.wait_client("rx", lambda c: set(types) <= set(c["white_types"]))
    return rx, tx


def test_connect_gives_the_version_and_close_ends_the_connection(make: Make, hub: Hub) -> None:
    c = make("app")
    assert (c.name, c.path, c.connected) == ("app", hub.socket, True)
    assert json.loads(c.version) == {"version": 1}
    c.close()
    assert not c.connected
    with pytest.raises(zelvo.NotConnectedError, match=r"^not connected \(closed\)$"):
        c.send({"type": "T"})
    c.connect()
    c.send({"type": "T"})


def test_connecting_where_no_hub_serves_names_the_reason(make: Make, hub: Hub) -> None:
    with pytest.raises(zelvo.RefusedError, match=r"cannot connect to .*: No such file or "
                       r"directory \(no socket there: is the hub running"):
        make("app", directory=hub.directory + "/nowhere")
    hub.stop()  # the hub removes its socket; a stale one would say "Connection refused"
    with pytest.raises(zelvo.RefusedError, match="No such file"):
        make("app")


def test_plain_packets_arrive_byte_for_byte_and_text_without_a_type_is_refused(
        make: Make, hub: Hub) -> None:
    rx, tx = pair(make, hub, "T_PLAIN")
    tx.send({"type": "T_PLAIN", "v": 1})
    tx.send('{"type":"T_PLAIN",  "text":"as given"}')
    tx.send(b'{"type":"T_PLAIN","bytes":"\xc3\xbc"}')
    got = [rx.receive(WAIT) for _ in range(3)]
    assert [(d.kind, d.type) for d in got] == [("packet", "T_PLAIN")] * 3
    assert [d.data for d in got] == [b'{"type":"T_PLAIN","v":1}',
                                     b'{"type":"T_PLAIN",  "text":"as given"}',
                                     b'{"type":"T_PLAIN","bytes":"\xc3\xbc"}']
    assert got[2].text == '{"type":"T_PLAIN","bytes":"ü"}' and got[0].json() == {"type": "T_PLAIN", "v": 1}
    with pytest.raises(ValueError, match="not JSON"):
        tx.send("hello")
    rx.subscribe([""])  # the empty type: what has no "type" goes there
    hub.wait_client("rx", lambda c: "" in c["white_types"])
    tx.send("hello", raw=True)
    raw = rx.receive(WAIT)
    assert (raw.kind, raw.data) == ("notice", b"hello")  # the hub marks neither kind


def test_extended_packets_arrive_in_their_envelope_with_their_options(make: Make, hub: Hub) -> None:
    rx, tx = pair(make, hub, "T_EX", "T_ECHO")
    payload = bytes(range(256))
    tx.send_ex("T_EX", payload, prio=7, obj_id="o1")
    got = rx.receive(WAIT)
    assert (got.kind, got.type, got.is_envelope, got.payload) == ("packet", "T_EX", True, payload)
    # The echo client answers its sender; with ipc_msg the in-process clients never see it.
    tx.subscribe(["T_ECHO"])
    hub.wait_client("tx", lambda c: "T_ECHO" in c["white_types"])
    tx.send_ex("T_ECHO", "hidden", ipc_msg=True)
    tx.send_ex("T_ECHO", "seen", ipc_msg=False)
    echo = tx.receive(WAIT)
    assert (echo.type, echo.payload) == ("T_ECHO", b"seen")
    assert rx.receive(WAIT).payload == b"hidden"
    assert rx.receive(WAIT).payload == b"seen"


def test_white_and_black_lists_of_types_and_senders(make: Make, hub: Hub) -> None:
    rx, a, b = make("rx"), make("a"), make("b")
    rx.subscribe_all()  # no white lists: everything the black lists let through
    rx.subscribe(["T_NOISE"], ["b"], black=True)
    hub.wait_client("rx", lambda c: c["black_senders"] == ["b"] and not c["white_types"])
    a.send({"type": "T_NOISE"})
    b.send({"type": "T_ANY"})
    a.send({"type": "T_ANY"})
    assert rx.receive(WAIT).data == b'{"type":"T_ANY"}'
    expect_nothing(rx)
    rx.unsubscribe(["T_NOISE"], ["b"], black=True)
    rx.subscribe(["T_ONLY"])
    hub.wait_client("rx", lambda c: c["white_types"] == ["T_ONLY"] and not c["black_types"])
    a.send({"type": "T_OTHER"})
    b.send({"type": "T_ONLY", "from": "b"})
    assert rx.receive(WAIT).data == b'{"type":"T_ONLY","from":"b"}'
    rx.unsubscribe(["T_ONLY"])
    rx.subscribe(senders=["a"])
    hub.wait_client("rx", lambda c: c["white_senders"] == ["a"] and not c["white_types"])
    b.send({"type": "T_X", "from": "b"})
    a.send({"type": "T_X", "from": "a"})
    assert rx.receive(WAIT).data == b'{"type":"T_X","from":"a"}'
    expect_nothing(rx)


def test_a_rate_limit_lets_the_first_packets_of_a_window_through(make: Make, hub: Hub) -> None:
    rx, tx = make("rx"), make("tx")
    rx.subscribe(["T_RATE"], qps=2)
    hub.wait_client("rx", lambda c: c["qps_limit"] == 2)
    for i in range(6):
        tx.send({"type": "T_RATE", "i": i})
    got = [rx.receive(WAIT).json()["i"] for _ in range(2)]
    assert got == [0, 1]
    hub.wait_client("rx", lambda c: c["dropped_by_rate_limit"] == 4)
    expect_nothing(rx, 0.1)
    assert rx.stats().get("ipc_msg_drop_by_qps", 0) >= 4
    rx.set_rate_limit(0)
    hub.wait_client("rx", lambda c: c["qps_limit"] == 0)


def test_notices_tell_who_left(make: Make, hub: Hub) -> None:
    rx, tx = make("rx"), make("leaver")
    rx.subscribe(senders=["leaver"])
    hub.wait_client("rx", lambda c: "leaver" in c["white_senders"])
    tx.send({"type": "T_LAST"})
    tx.close()
    last, notice = rx.receive(WAIT), rx.receive(WAIT)
    assert last.type == "T_LAST"
    assert (notice.kind, notice.type, notice.name, notice.data) == ("notice", None, "leaver", b"leaver")


def test_receive_times_out_and_the_connection_stays_usable(make: Make, hub: Hub) -> None:
    rx = make("rx")
    t0 = time.monotonic()
    with pytest.raises(zelvo.TimeoutError, match="^no packet before the timeout$"):
        rx.receive(0.2)
    assert 0.15 < time.monotonic() - t0 < 2
    with pytest.raises(TimeoutError):  # also the built-in one
        rx.receive(0)
    rx.subscribe(["T_ECHO"])
    rx.send({"type": "T_ECHO"})
    assert rx.receive(WAIT).payload == b'{"type":"T_ECHO"}'


def test_iteration_yields_every_delivery_and_ends_at_close(make: Make, hub: Hub) -> None:
    rx, tx = pair(make, hub, "T_IT")
    for i in range(20):
        tx.send({"type": "T_IT", "i": i})
    seen = []
    for delivery in rx:
        seen.append(delivery.json()["i"])
        if len(seen) == 20:
            break
    assert seen == list(range(20))
    closer = threading.Timer(0.2, rx.close)
    closer.start()
    assert list(rx) == []  # close() from another thread ends the loop
    closer.join()


def test_queries_answer_with_the_hubs_documents(make: Make, hub: Hub) -> None:
    c = make("asker")
    c.subscribe(["T_Q"], qps=9)
    mine = [e for e in c.clients() if e["name"] == "asker"]
    assert len(mine) == 1
    assert mine[0]["kind"] == "process" and mine[0]["qps_limit"] == 9
    assert "T_Q" in mine[0]["white_types"]
    assert any(e["name"] == "zelvo-hub-echo" and e["kind"] == "in-process" for e in c.clients())
    report = c.stats()
    assert isinstance(report, dict) and all(isinstance(v, int) for v in report.values())
    assert c.query({"query": "nothing"}) == {"error": "unknown query"}
    with pytest.raises(ValueError, match="4096"):
        c.query({"query": "x" * 5000})


def test_packets_that_arrive_during_a_query_are_kept_in_order(make: Make, hub: Hub) -> None:
    rx, tx = pair(make, hub, "T_KEEP")
    for i in range(5):
        tx.send({"type": "T_KEEP", "i": i})
    hub.wait_client("tx")  # a little time for the worker to pass them on
    time.sleep(0.2)
    rx.stats()
    assert [rx.receive(WAIT).json()["i"] for _ in range(5)] == list(range(5))


def test_the_largest_packets_the_hub_delivers(make: Make, hub: Hub) -> None:
    rx, tx = pair(make, hub, "T_BIG", "\x02")
    head = b'{"type":"T_BIG","x":"'
    plain = head + b"p" * (zelvo.MAX_PACKET_BYTES - len(head) - 2) + b'"}'
    assert len(plain) == zelvo.MAX_PACKET_BYTES
    tx.send(plain)
    assert rx.receive(WAIT).data == plain
    with pytest.raises(ValueError, match="2097153 bytes"):
        tx.send(plain[:-2] + b'p"}')
    # An extended packet whose type and payload are control bytes that each become
    # \u00XX: the largest envelope there is, over the output bound, taken by an empty
    # buffer.
    room = zelvo.MAX_PACKET_BYTES - 16 - (1 + 2 + 4 + 4 + 1)
    controls = b"\x01" * room
    tx.send_ex("\x02", controls)
    big = rx.receive(WAIT)
    assert len(big.data) == len('{"type":"\\u0002","data":""}') + 6 * room == 12582771
    assert (big.type, big.payload) == ("\x02", controls)
    with pytest.raises(ValueError, match="2097153 bytes"):
        tx.send_ex("\x02", controls + b"x")
    tx.send({"type": "T_BIG", "after": 1})
    assert rx.receive(WAIT).json() == {"type": "T_BIG", "after": 1}


def test_a_connection_closed_before_welcome_is_a_refusal_not_a_hang(hub: Hub, make: Make) -> None:
    # A connection over the per-process cap is closed before its WELCOME.
    os.mkdir(hub.directory + "/c", 0o700)
    capped = Hub(hub.directory + "/c", ["--max-conns-per-peer", "1"], [])
    capped.start()
    try:
        first = make("one", directory=capped.directory)
        with pytest.raises(zelvo.RefusedError, match="no WELCOME from the hub at .*closed the "
                           "connection"):
            make("two", directory=capped.directory)
        first.send({"type": "T_STILL"})
    finally:
        capped.stop()


def test_reconnect_across_a_hub_restart_keeps_the_subscriptions(make: Make, hub: Hub) -> None:
    rx = make("rx", reconnect=True)
    rx.subscribe(["T_AFTER"], ["friend"])
    rx.unsubscribe(["T_MSG_IPC_NETWORK_NOTIFY"])
    rx.subscribe(["T_NOISE"], black=True, qps=50)
    before = {"white_types": ["T_AFTER", "T_MSG_IPC_CGROUP_CONFIG_NOTIFY"],
              "white_senders": ["friend", "protocol_ipc_client"], "black_types": ["T_NOISE"],
              "qps_limit": 50}
    hub.wait_client("rx", lambda c: all(c[k] == v for k, v in before.items()))
    hub.restart()
    # The receive finds the loss, reconnects (with back-off) and registers the lists again.
    got = []

    def sender() -> None:
        hub.wait_client("rx", lambda c: all(c[k] == v for k, v in before.items()))
        with zelvo.Client("friend", directory=hub.directory) as friend:
            friend.send({"type": "T_NOISE"})
            friend.send({"type": "T_AFTER", "n": 1})
    t = threading.Thread(target=sender)
    t.start()
    try:
        got.append(rx.receive(WAIT))
    finally:
        t.join(WAIT)
    assert got[0].data == b'{"type":"T_AFTER","n":1}'
    assert rx.reconnects == 1


def test_explicit_reconnect_waits_for_the_hub_with_back_off(make: Make, hub: Hub) -> None:
    c = make("rc")
    hub.stop()
    with pytest.raises(zelvo.TimeoutError, match="could not reconnect .* in time: cannot connect"):
        c.reconnect(timeout=0.5)
    threading.Timer(0.3, hub.start).start()
    c.reconnect(timeout=WAIT)
    assert c.connected
    c.subscribe(["T_ECHO"])
    c.send({"type": "T_ECHO"})
    assert c.receive(WAIT).type == "T_ECHO"


@pytest.mark.parametrize("variable", ["ZELVO_IPC_SOCKET", "ZELVO_RUNTIME_DIR"])
def test_without_a_path_the_client_finds_the_hub_as_zelvo_ipc_does(
        make: Make, hub: Hub, monkeypatch: pytest.MonkeyPatch, variable: str) -> None:
    monkeypatch.delenv("ZELVO_IPC_SOCKET", raising=False)
    monkeypatch.setenv(variable, hub.socket if variable == "ZELVO_IPC_SOCKET" else hub.directory)
    c = make("found", directory=None)
    assert c.path == hub.socket and c.connected

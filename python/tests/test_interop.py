"""Both clients against zelvo-ipc, which is built on the C++ client library: plain and
extended packets and notices, each way."""
from __future__ import annotations

import json
import subprocess
from typing import Any, Callable

from conftest import WAIT, Hub, cli, json_lines, run_cli

Make = Callable[..., Any]


def test_zelvo_ipc_receives_what_python_sends(make: Make, hub: Hub) -> None:
    listen = subprocess.Popen(cli(hub.directory, "cxx-rx", "listen", "--sender", "py-tx",
                                  "--count", "2", "--format", "json", "--timeout-ms", "10000"),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        hub.wait_client("cxx-rx", lambda c: "py-tx" in c["white_senders"])
        tx = make("py-tx")
        tx.send({"type": "T_PY", "v": "ü"})
        tx.send_ex("T_PY_EX", "payload\ttext", prio=3)
        tx.close()  # the notice comes behind both packets
        out, err = listen.communicate(timeout=WAIT)
    finally:
        listen.kill()
        listen.wait()
    assert listen.returncode == 0, err
    lines = json_lines(out.decode())
    assert lines[0] == {"kind": "packet", "type": "T_PY", "data": '{"type":"T_PY","v":"ü"}',
                        "bytes": len('{"type":"T_PY","v":"ü"}'.encode())}
    assert lines[1]["type"] == "T_PY_EX" and lines[1]["data"] == "payload\ttext"


def test_zelvo_ipc_sees_the_notice_of_a_python_client(make: Make, hub: Hub) -> None:
    listen = subprocess.Popen(cli(hub.directory, "cxx-rx", "listen", "--sender", "py-leaver",
                                  "--format", "json", "--timeout-ms", "10000"),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        hub.wait_client("cxx-rx", lambda c: "py-leaver" in c["white_senders"])
        make("py-leaver").close()
        line = listen.stdout.readline()  # type: ignore[union-attr]
    finally:
        listen.kill()
        listen.wait()
    assert json_lines(line.decode()) == [{"kind": "notice", "name": "py-leaver", "bytes": 9}]


def test_python_receives_what_zelvo_ipc_sends(make: Make, hub: Hub) -> None:
    rx = make("py-rx")
    rx.subscribe(senders=["cxx-tx"])
    hub.wait_client("py-rx", lambda c: "cxx-tx" in c["white_senders"])
    text = '{"type":"T_CXX", "spaced": [1, 2]}'
    run_cli(hub.directory, "cxx-tx", "send", text)
    plain, notice = rx.receive(WAIT), rx.receive(WAIT)
    assert (plain.kind, plain.type, plain.data) == ("packet", "T_CXX", text.encode())
    assert (notice.kind, notice.name) == ("notice", "cxx-tx")
    run_cli(hub.directory, "cxx-tx", "send-ex", "T_CXX_EX", '{"nested":"json"}', "--prio", "4")
    ex = rx.receive(WAIT)
    assert (ex.type, ex.is_envelope, ex.payload) == ("T_CXX_EX", True, b'{"nested":"json"}')
    assert ex.data == b'{"type":"T_CXX_EX","data":"{\\"nested\\":\\"json\\"}"}'
    assert rx.receive(WAIT).kind == "notice"


def test_zelvo_ipc_lists_a_python_clients_subscriptions(make: Make, hub: Hub) -> None:
    c = make("py-lists")
    c.subscribe(["T_W"], ["s1"], qps=3)
    c.subscribe(["T_B"], black=True)
    hub.wait_client("py-lists", lambda e: e["black_types"] == ["T_B"])
    doc = json.loads(run_cli(hub.directory, "cxx-ask", "clients", "--format", "json"))
    mine = [e for e in doc["clients"] if e["name"] == "py-lists"][0]
    assert (mine["white_senders"], mine["black_types"], mine["qps_limit"]) == (
        ["protocol_ipc_client", "s1"], ["T_B"], 3)
    assert "T_W" in mine["white_types"]

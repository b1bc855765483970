"""A fake hub that sends malformed frames, and a hub of another user: the protocol error,
the refusal or the timeout, never a hang."""
from __future__ import annotations

import os
import pathlib
import time
from typing import Any, Type

import pytest

import zelvo
from conftest import WAIT, AsyncAdapter, FakeHub, Hub
from zelvo import wire


def frame(kind: int, payload: bytes = b"") -> bytes:
    return wire.encode_frame(kind, payload)


WELCOME = frame(wire.WELCOME, b'{"version":1}')


def connect(kind: str, directory: str, **options: Any) -> Any:
    options.setdefault("timeout", 1.0)
    if kind == "blocking":
        return zelvo.Client("victim", directory=directory, **options)
    return AsyncAdapter("victim", directory=directory, **options)


def done(client: Any) -> None:
    client.shutdown() if isinstance(client, AsyncAdapter) else client.close()


@pytest.fixture(params=["blocking", "asyncio"])
def kind(request: pytest.FixtureRequest) -> str:
    return str(request.param)


HANDSHAKE_CASES = [
    ("a packet before WELCOME", frame(wire.PACKET, b"x"), False, zelvo.ProtocolError,
     "sent a frame of kind 0x82 before WELCOME"),
    ("reserved bytes", b"\x0d\x00\x00\x00\x81\x00\x00\x01" + b'{"version":1}', False,
     zelvo.ProtocolError, "non-zero reserved bytes"),
    ("a huge length", b"\xff\xff\xff\xff\x81\x00\x00\x00", False, zelvo.ProtocolError,
     "announced a frame of 4294967295 bytes"),
    ("silence", b"", False, zelvo.TimeoutError, "no WELCOME from the hub at .* within 1000 ms"),
    ("half a WELCOME", WELCOME[:10], False, zelvo.TimeoutError, "within 1000 ms"),
    ("a close", b"", True, zelvo.RefusedError, "no WELCOME .* the hub closed the connection"),
    ("a uid refusal", frame(wire.REFUSED, b'{"refused":"uid","uid":65534}'), True,
     zelvo.RefusedError, "^the hub does not admit uid 65534: ask for --allow-uid or --socket-group$"),
    ("a newer hub's reason", frame(wire.REFUSED, b'{"refused":"quota"}'), True, zelvo.RefusedError,
     r"^the hub refused the connection \(quota\)$"),
    ("a reason that is no word", frame(wire.REFUSED, b'{"refused":"a\\nb"}'), True,
     zelvo.RefusedError, "^the hub refused the connection$"),
]


@pytest.mark.parametrize("case, script, close, error, message", HANDSHAKE_CASES,
                         ids=[c[0] for c in HANDSHAKE_CASES])
def test_a_bad_handshake_fails_the_connect(kind: str, short_dir: pathlib.Path, case: str,
                                           script: bytes, close: bool, error: Type[Exception],
                                           message: str) -> None:
    fake = FakeHub(str(short_dir), script, close_after=close)
    t0 = time.monotonic()
    try:
        with pytest.raises(error, match=message):
            connect(kind, str(short_dir))
    finally:
        fake.stop()
    assert time.monotonic() - t0 < WAIT / 2
    assert fake.hello == (wire.HELLO, b"victim")


AFTER_WELCOME_CASES = [
    ("an unknown kind", frame(0x7F, b"?"), False, zelvo.ProtocolError,
     "^protocol error: unexpected frame of kind 0x7f from the hub$"),
    ("a second WELCOME", WELCOME, False, zelvo.ProtocolError, "unexpected frame of kind 0x81"),
    ("a client's kind", frame(wire.DATA, b"{}"), False, zelvo.ProtocolError, "kind 0x02"),
    ("reserved bytes", b"\x01\x00\x00\x00\x82\x01\x00\x00x", False, zelvo.ProtocolError,
     "non-zero reserved bytes"),
    ("past the inbound bound", ((64 << 20) + 1).to_bytes(4, "little") + b"\x82\0\0\0", False,
     zelvo.ProtocolError, "67108865 bytes"),
    ("a frame cut short", frame(wire.PACKET, b"0123456789")[:12], True, zelvo.ClosedError,
     "^the hub closed the connection in the middle of a frame$"),
    ("a close", b"", True, zelvo.ClosedError, "^the hub closed the connection$"),
]


@pytest.mark.parametrize("case, script, close, error, message", AFTER_WELCOME_CASES,
                         ids=[c[0] for c in AFTER_WELCOME_CASES])
def test_a_malformed_frame_after_welcome_fails_the_receive(
        kind: str, short_dir: pathlib.Path, case: str, script: bytes, close: bool,
        error: Type[Exception], message: str) -> None:
    good = frame(wire.PACKET, b'{"type":"T_FIRST"}')
    fake = FakeHub(str(short_dir), WELCOME + good + script, close_after=close)
    client = connect(kind, str(short_dir))
    try:
        assert client.receive(WAIT).type == "T_FIRST"  # what came before the fault is kept
        with pytest.raises(error, match=message):
            client.receive(WAIT)
        assert not client.connected
        with pytest.raises(zelvo.NotConnectedError, match="^not connected: .*" + message.lstrip("^")):
            client.receive(WAIT)
    finally:
        done(client)
        fake.stop()


@pytest.mark.parametrize("reply, error, message", [
    (b'{"error":"permission denied"}', zelvo.RefusedError,
     "^the hub refused the stats query: permission denied$"),
    (b"not json", zelvo.ProtocolError, "reply is not JSON"),
    (b'{"other":1}', zelvo.ProtocolError, "has no 'report'"),
])
def test_bad_or_refused_replies(kind: str, short_dir: pathlib.Path, reply: bytes,
                                error: Type[Exception], message: str) -> None:
    fake = FakeHub(str(short_dir), WELCOME, replies=((0, frame(wire.REPLY, reply)),))
    client = connect(kind, str(short_dir))
    try:
        with pytest.raises(error, match=message):
            client.stats()
    finally:
        done(client)
        fake.stop()


def test_a_reply_after_its_query_timed_out_is_not_taken_for_the_next(
        kind: str, short_dir: pathlib.Path) -> None:
    late = frame(wire.REPLY, b'{"report":{"late":1}}')
    fake = FakeHub(str(short_dir), WELCOME, replies=(
        (0.5, late), (0, frame(wire.REPLY, b'{"report":{"fresh":1}}'))))
    client = connect(kind, str(short_dir))
    try:
        with pytest.raises(zelvo.TimeoutError, match="^no reply before the timeout$"):
            client.stats(timeout=0.2)
        assert client.stats(timeout=WAIT) == {"fresh": 1}
    finally:
        done(client)
        fake.stop()


OTHER = 65534


def as_other() -> list:
    return ["/usr/bin/setpriv", "--reuid=%d" % OTHER, "--regid=%d" % OTHER, "--clear-groups"]


@pytest.mark.skipif(os.geteuid() != 0 or not os.access("/usr/bin/setpriv", os.X_OK),
                    reason="needs root and setpriv to run the hub as another user")
def test_a_hub_of_another_user_is_refused_before_hello(kind: str, short_dir: pathlib.Path) -> None:
    os.chown(short_dir, OTHER, OTHER)
    other = Hub(str(short_dir), [], as_other())
    other.start()
    try:
        with pytest.raises(zelvo.UntrustedHubError,
                           match="^hub at %s runs as uid 65534, expected uid 0$" % (
                               zelvo.socket_path_in_dir(str(short_dir)).replace("(", r"\(")
                               .replace(")", r"\)"))):
            connect(kind, str(short_dir))
        trusting = connect(kind, str(short_dir), hub_uid=OTHER)
        try:
            assert trusting.connected
        finally:
            done(trusting)
    finally:
        other.stop()


@pytest.mark.skipif(os.geteuid() != 0 or not os.access("/usr/bin/setpriv", os.X_OK),
                    reason="needs root and setpriv to run the hub as another user")
def test_the_environment_may_name_the_hubs_uid(monkeypatch: pytest.MonkeyPatch, kind: str,
                                               short_dir: pathlib.Path) -> None:
    os.chown(short_dir, OTHER, OTHER)
    other = Hub(str(short_dir), [], as_other())
    other.start()
    try:
        monkeypatch.setenv("ZELVO_IPC_SERVER_UID", str(OTHER))
        done(connect(kind, str(short_dir)))
        monkeypatch.setenv("ZELVO_IPC_SERVER_UID", "nobody")
        with pytest.raises(ValueError, match="ZELVO_IPC_SERVER_UID is not a uid"):
            connect(kind, str(short_dir))
    finally:
        other.stop()

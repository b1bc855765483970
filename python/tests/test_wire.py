"""The encoders, the frame decoder, the classification of deliveries and the socket path
rules, against the bytes docs/protocol.md gives."""
from __future__ import annotations

import os
import pathlib
import re
from typing import Any, Optional

import pytest

import zelvo
from zelvo import wire
from zelvo.endpoint import default_socket_path, trusted_uids

DOC = pathlib.Path(__file__).resolve().parents[2] / "docs" / "protocol.md"


def doc_hex(after: str) -> bytes:
    """The hexadecimal bytes of the protocol document's example that follows the line
    holding `after` (the first code block after it; comments beside the bytes ignored)."""
    text = DOC.read_text()
    block = text[text.index(after):].split("```", 2)[1]
    out = bytearray()
    for line in block.splitlines():
        for token in line.split():
            if not re.fullmatch(r"[0-9a-f]{2}", token):
                break
            out.append(int(token, 16))
    return bytes(out)


def test_the_documents_examples_are_encoded_byte_for_byte() -> None:
    assert wire.encode_frame(wire.HELLO, b"app1") == doc_hex("HELLO with the name `app1`")
    reg = wire.encode_reg(["T_A"], [], qps=50)
    assert wire.encode_frame(wire.REG, reg) == doc_hex("REG adding the white-list type")
    ex = wire.encode_data_ex("T_MSG_IPC_NETWORK_NOTIFY", b"abc", ipc_msg=True, prio=5, obj_id="o1")
    assert ex == doc_hex("The whole packet (99 bytes")
    assert wire.encode_frame(wire.DATA, b'{"type":"T_A","v":1}') == doc_hex("DATA `{")


def test_an_extended_packet_without_payload_still_has_a_valid_data_length() -> None:
    ex = wire.encode_data_ex("T", b"")
    assert int.from_bytes(ex[8:12], "little") == 1 < len(ex)


@pytest.mark.parametrize("call, message", [
    (lambda: wire.encode_data_ex("", b"x"), "type must not be empty"),
    (lambda: wire.encode_data_ex("T", b"x" * wire.MAX_PACKET_BYTES), "at most 2097152"),
    (lambda: wire.encode_data_ex("T", b"", prio=1 << 31), "prio must fit"),
    (lambda: wire.encode_reg(["T"], qps=-1), "qps must be 0"),
    (lambda: wire.encode_plain(b""), "empty"),
    (lambda: wire.encode_plain(b"x" * (wire.MAX_PACKET_BYTES + 1), raw=True), "at most 2097152"),
    (lambda: zelvo.Client("", socket="/x", connect=False), "name must not be empty"),
    (lambda: zelvo.Client("n" * 4097, socket="/x", connect=False), "4097 bytes (at most 4096)"),
    (lambda: zelvo.Client("n", socket="/" + "x" * 107, connect=False), "not usable"),
])
def test_arguments_the_hub_would_refuse_raise_before_sending(call: Any, message: str) -> None:
    with pytest.raises(ValueError, match=re.escape(message)):
        call()


def test_a_name_of_the_largest_size_is_taken() -> None:
    zelvo.Client("n" * 4096, socket="/x", connect=False)


@pytest.mark.parametrize("text, problem", [
    (b'{"type":"T_A"}', None),
    (b'\xef\xbb\xbf{"type":"T_A"}', None),
    (b'{"a":{"type":1},"type":"T"}', None),
    (b'{"type":"T","type":1}', None),
    (b'{"type":1,"type":"T"}', 'its "type" is not a string'),
    (b'{"type":""}', 'its "type" is empty'),
    (b'{"type":"\\u0000b"}', 'its "type" is empty'),
    (b'{"Type":"A"}', 'no "type" member'),
    (b'{"type":"A"} x', "it is not JSON"),
    (b'{"type":"A",}', "it is not JSON"),
    (b'{"type":"A","v":NaN}', "it is not JSON"),
    (b'{"type":"A"}\0', "it holds a zero byte"),
    (b'\xff{"type":"A"}', "it is not JSON"),
    (b"[1]", "it is not a JSON object"),
    (b"not json", "it is not JSON"),
])
def test_plain_text_is_checked_for_a_type_as_the_hub_reads_it(text: bytes,
                                                               problem: Optional[str]) -> None:
    assert wire.plain_packet_problem(text) == problem
    if problem is None:
        assert wire.encode_plain(text) == text
    else:
        with pytest.raises(ValueError, match="raw=True"):
            wire.encode_plain(text)
        assert wire.encode_plain(text, raw=True) == text


def test_a_dict_is_sent_as_compact_json() -> None:
    assert wire.encode_plain({"type": "T", "v": [1, "ü"]}) == '{"type":"T","v":[1,"ü"]}'.encode()
    with pytest.raises(ValueError, match='no "type"'):
        wire.encode_plain({"v": 1})


@pytest.mark.parametrize("data, kind, type_, payload", [
    (b'{"type":"T_A","v":1}', "packet", "T_A", b'{"type":"T_A","v":1}'),
    (b'{"type":"T","data":"up"}', "packet", "T", b"up"),
    (b'{"type":"T","data":"\\u0001\\"\xff\xfe"}', "packet", "T", b'\x01"\xff\xfe'),
    (b'{"type":"T","data":{"data":{"a":1}}}', "packet", "T", b'{"type":"T","data":{"data":{"a":1}}}'),
    (b'\xef\xbb\xbf{"type":"T_BOM"}', "packet", "T_BOM", b'\xef\xbb\xbf{"type":"T_BOM"}'),
    (b"app1", "notice", None, b"app1"),
    (b'{"name":"x"}', "notice", None, b'{"name":"x"}'),
    (b'{"type":1}', "notice", None, b'{"type":1}'),
    (b"", "notice", None, b""),
])
def test_deliveries_are_told_apart_as_zelvo_ipc_does(data: bytes, kind: str,
                                                     type_: Optional[str], payload: bytes) -> None:
    got = zelvo.parse_delivery(data)
    assert (got.kind, got.type, got.data) == (kind, type_, data)
    if isinstance(got, zelvo.Packet):
        assert got.payload == payload
    else:
        assert got.name == data.decode()


@pytest.mark.parametrize("header, message", [
    (b"\x00\x00\x00\x00\x82\x00\x01\x00", "non-zero reserved bytes"),
    ((64 << 20 | 1).to_bytes(4, "little") + b"\x82\x00\x00\x00", "frame of 67108865 bytes"),
])
def test_the_decoder_refuses_headers_no_hub_sends(header: bytes, message: str) -> None:
    decoder = wire.FrameDecoder()
    decoder.feed(header)
    with pytest.raises(zelvo.ProtocolError, match=message):
        decoder.next()


def test_the_decoder_returns_frames_split_anywhere() -> None:
    stream = b"".join(wire.encode_frame(wire.PACKET, bytes([i]) * i) for i in range(50))
    decoder = wire.FrameDecoder()
    got = []
    for i in range(0, len(stream), 7):
        decoder.feed(stream[i:i + 7])
        while (frame := decoder.next()) is not None:
            got.append(frame)
    assert got == [(wire.PACKET, bytes([i]) * i) for i in range(50)]
    assert decoder.pending == 0


END = "/" + wire.ENDPOINT_NAME


@pytest.mark.parametrize("env, args, expected", [
    ({"ZELVO_IPC_SOCKET": "/s/x"}, {}, "/s/x"),
    ({"ZELVO_IPC_SOCKET": "/s/x"}, {"directory": "/d/"}, "/d" + END),
    ({"ZELVO_IPC_SOCKET": "/s/x"}, {"socket": "/p"}, "/p"),
    ({"ZELVO_RUNTIME_DIR": "/r"}, {}, "/r" + END),
    ({"XDG_RUNTIME_DIR": "/x"}, {}, ("/run/zelvo" if os.geteuid() == 0 else "/x/zelvo") + END),
    ({}, {}, ("/run/zelvo" if os.geteuid() == 0 else "/run/user/%d/zelvo" % os.geteuid()) + END),
])
def test_the_default_socket_path_follows_the_cli_rules(monkeypatch: pytest.MonkeyPatch,
                                                       env: dict, args: dict, expected: str) -> None:
    for var in ("ZELVO_IPC_SOCKET", "ZELVO_RUNTIME_DIR", "XDG_RUNTIME_DIR"):
        monkeypatch.delenv(var, raising=False)
    for var, value in env.items():
        monkeypatch.setenv(var, value)
    assert default_socket_path(**args) == expected


def test_the_trusted_uids_are_root_our_own_and_the_one_given(monkeypatch: pytest.MonkeyPatch) -> None:
    me = os.geteuid()
    monkeypatch.delenv("ZELVO_IPC_SERVER_UID", raising=False)
    assert trusted_uids(None) == ([0] if me == 0 else [0, me])
    assert trusted_uids(65534)[-1] == 65534
    monkeypatch.setenv("ZELVO_IPC_SERVER_UID", "123")
    assert trusted_uids(None)[-1] == 123
    assert trusted_uids(7)[-1] == 7
    for bad in ("x", "-1", "4294967295", "１２"):
        monkeypatch.setenv("ZELVO_IPC_SERVER_UID", bad)
        with pytest.raises(ValueError, match="ZELVO_IPC_SERVER_UID is not a uid"):
            trusted_uids(None)

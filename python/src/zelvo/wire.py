"""The framing of the hub's socket and the encoders of the packets a client sends.

A frame is an 8-byte header (payload length as unsigned 32-bit little-endian, one kind
byte, three zero bytes) followed by the payload. docs/protocol.md has every rule.
"""
from __future__ import annotations

import json
import struct
from typing import Any, Dict, Iterable, List, Optional, Tuple

from .errors import ProtocolError

ENDPOINT_NAME = "Zelvo-<Guid(3E9B71C4-0F6A-4D28-B5E3-92C7A1D04F6B)>"

HELLO = 0x01
DATA = 0x02
DATA_EX = 0x03
REG = 0x04
QUERY = 0x05
WELCOME = 0x81
PACKET = 0x82
REPLY = 0x83
# The hub's last frame to a peer it does not admit, sent before WELCOME: why, as JSON.
REFUSED = 0x84
MAX_REFUSED_BYTES = 256

HEADER_SIZE = 8
MAX_NAME_BYTES = 4096
MAX_PACKET_BYTES = 2097152
MAX_QUERY_BYTES = 4096
# The largest payload accepted from the hub; a larger announced length is a protocol
# error, so a broken or hostile server cannot make the client buffer without bound. The
# hub's largest frame (an envelope of a 2 MiB extended packet, 12582780 bytes) fits.
MAX_INBOUND_BYTES = 64 << 20
DATA_EX_HEADER_SIZE = 16

DEFAULT_WHITE_TYPES = ("T_MSG_IPC_NETWORK_NOTIFY", "T_MSG_IPC_CGROUP_CONFIG_NOTIFY")
DEFAULT_WHITE_SENDERS = ("protocol_ipc_client",)

_HEADER = struct.Struct("<IB3x")
_KV_KEY = struct.Struct("<BH")
_U32 = struct.Struct("<I")
_DATA_EX_HEADER = struct.Struct("<iiii")


def kind_text(kind: int) -> str:
    return "0x%02x" % kind


def refusal_text(payload: bytes) -> str:
    """The line a REFUSED frame's payload stands for. A reason of a newer hub is shown as a
    word, never as arbitrary bytes."""
    generic = "the hub refused the connection"
    try:
        doc = json.loads(payload.decode("utf-8"))
    except ValueError:
        return generic
    if not isinstance(doc, dict) or not isinstance(doc.get("refused"), str):
        return generic
    why = doc["refused"]
    uid = doc.get("uid")
    if why == "uid" and isinstance(uid, int) and not isinstance(uid, bool) and uid >= 0:
        return "the hub does not admit uid %d: ask for --allow-uid or --socket-group" % uid
    if not why or not all(c.isascii() and (c.isalnum() or c in "_-") for c in why):
        return generic
    return "%s (%s)" % (generic, why[:64])


def encode_frame(kind: int, payload: bytes) -> bytes:
    return _HEADER.pack(len(payload), kind) + payload


class FrameDecoder:
    """Cuts a byte stream from the hub into frames. Holds at most one unfinished frame
    plus the bytes fed after it."""

    def __init__(self, max_payload: int = MAX_INBOUND_BYTES) -> None:
        self._buf = bytearray()
        self._pos = 0
        self._max = max_payload

    def feed(self, data: bytes) -> None:
        if self._pos and self._pos == len(self._buf):
            self._buf.clear()
            self._pos = 0
        elif self._pos > 65536:
            del self._buf[: self._pos]
            self._pos = 0
        self._buf += data

    @property
    def pending(self) -> int:
        """Bytes received and not yet returned as a frame."""
        return len(self._buf) - self._pos

    def next(self) -> Optional[Tuple[int, bytes]]:
        """The next complete frame as (kind, payload), or None until more bytes come.
        Raises ProtocolError for a header no hub sends."""
        avail = len(self._buf) - self._pos
        if avail < HEADER_SIZE:
            return None
        pos = self._pos
        length, kind = struct.unpack_from("<IB", self._buf, pos)
        if self._buf[pos + 5 : pos + 8] != b"\0\0\0":
            raise ProtocolError("protocol error: a frame from the hub has non-zero reserved bytes")
        if length > self._max:
            raise ProtocolError(
                "protocol error: the hub announced a frame of %d bytes (at most %d accepted)"
                % (length, self._max)
            )
        end = pos + HEADER_SIZE + length
        if len(self._buf) < end:
            return None
        payload = bytes(self._buf[pos + HEADER_SIZE : end])
        self._pos = end
        return kind, payload


def _as_bytes(value: "str | bytes", what: str) -> bytes:
    if isinstance(value, str):
        return value.encode("utf-8")
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    raise TypeError("%s must be str or bytes, not %s" % (what, type(value).__name__))


def _names(values: Iterable[str], what: str) -> List[str]:
    if isinstance(values, (str, bytes)):
        raise TypeError("%s must be a list of strings, not one string" % what)
    out = list(values)
    for v in out:
        if not isinstance(v, str):
            raise TypeError("%s must hold strings, not %s" % (what, type(v).__name__))
    return out


def encode_reg(
    types: Iterable[str] = (),
    senders: Iterable[str] = (),
    *,
    register: bool = True,
    black: bool = False,
    qps: Optional[int] = None,
) -> bytes:
    """The payload of one REG frame: one action on one pair of lists, and the rate limit
    when qps is given (0: no limit)."""
    if qps is not None and (isinstance(qps, bool) or not isinstance(qps, int)):
        raise TypeError("qps must be an int")
    if qps is not None and not 0 <= qps <= 0x7FFFFFFF:
        raise ValueError("qps must be 0 to 2147483647 (got %d)" % qps)
    body: Dict[str, Any] = {
        "type_list": _names(types, "types"),
        "client_list": _names(senders, "senders"),
        "is_reg": 1 if register else 0,
        "is_black": 1 if black else 0,
    }
    if qps is not None:
        body["qps"] = qps
    payload = json.dumps(body, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
    if len(payload) > MAX_PACKET_BYTES:
        raise ValueError(
            "the registration packet has %d bytes (at most %d)" % (len(payload), MAX_PACKET_BYTES)
        )
    return payload


def _kv_string(key: bytes, value: bytes) -> bytes:
    return _KV_KEY.pack(1, len(key)) + key + _U32.pack(len(value)) + value


def _kv_int(key: bytes, value: int, width: int) -> bytes:
    raw = value.to_bytes(width, "little", signed=True)
    return _KV_KEY.pack(2, len(key)) + key + _U32.pack(width) + raw


def encode_data_ex(
    type: str,
    payload: "str | bytes",
    *,
    ipc_msg: Optional[bool] = None,
    prio: Optional[int] = None,
    obj_id: Optional[str] = None,
) -> bytes:
    """The payload of one DATA_EX frame: the 16-byte header (version 1, block length,
    data length, zero), the key/value block ("type", then the options given), the
    payload. Options left None are not written and the hub uses its defaults."""
    type_bytes = _as_bytes(type, "type")
    if not type_bytes:
        raise ValueError("the message type must not be empty")
    if len(type_bytes) > 0xFFFFFFFF:
        raise ValueError("the message type is too long")
    data = _as_bytes(payload, "payload")
    block = _kv_string(b"type", type_bytes)
    if ipc_msg is not None:
        block += _kv_int(b"ipc_msg", 1 if ipc_msg else 0, 1)
    if prio is not None:
        if not -0x80000000 <= prio <= 0x7FFFFFFF:
            raise ValueError("prio must fit a signed 32-bit integer (got %d)" % prio)
        block += _kv_int(b"prio", prio, 4)
    if obj_id is not None:
        block += _kv_string(b"obj_id", _as_bytes(obj_id, "obj_id"))
    total = DATA_EX_HEADER_SIZE + len(block) + len(data)
    if total > MAX_PACKET_BYTES:
        raise ValueError(
            "the extended packet has %d bytes (at most %d)" % (total, MAX_PACKET_BYTES)
        )
    # The hub only checks that the data length is above 0 and below the packet's size;
    # the block is never empty, so 1 stands for an empty payload.
    header = _DATA_EX_HEADER.pack(1, len(block), len(data) or 1, 0)
    return header + block + data


class _FirstType:
    """object_pairs_hook that keeps the first "type" of the outermost object."""

    def __init__(self) -> None:
        self.type: Any = None

    def __call__(self, pairs: List[Tuple[str, Any]]) -> Dict[str, Any]:
        self.type = None
        for key, value in pairs:
            if key == "type":
                self.type = value
                break
        return dict(pairs)


def _no_constant(name: str) -> Any:
    raise ValueError("%s is not JSON" % name)


def plain_packet_problem(text: bytes) -> Optional[str]:
    """Why the hub would route text under the empty type (not strict JSON, not an
    object, no non-empty string "type"), or None when it has a type."""
    hook = _FirstType()
    body = text[3:] if text.startswith(b"\xef\xbb\xbf") else text
    if b"\0" in body:
        return "it holds a zero byte"
    try:
        value = json.loads(body.decode("utf-8"), object_pairs_hook=hook,
                           parse_constant=_no_constant)
    except (UnicodeDecodeError, ValueError):
        return "it is not JSON"
    if not isinstance(value, dict):
        return "it is not a JSON object"
    # The hook ran last for the outermost object.
    if hook.type is None:
        return 'no "type" member'
    if not isinstance(hook.type, str):
        return 'its "type" is not a string'
    if not hook.type.split("\0", 1)[0]:
        return 'its "type" is empty'
    return None


def encode_plain(packet: "str | bytes | Dict[str, Any]", raw: bool = False) -> bytes:
    """The payload of one DATA frame. A dict is written as compact JSON; text is sent as
    given. Unless raw, a packet the hub could not route by its "type" is refused."""
    if isinstance(packet, dict):
        data = json.dumps(packet, ensure_ascii=False, separators=(",", ":"),
                          allow_nan=False).encode("utf-8")
    else:
        data = _as_bytes(packet, "packet")
    if not data:
        raise ValueError("the packet is empty (the hub drops an empty packet)")
    if len(data) > MAX_PACKET_BYTES:
        raise ValueError("the packet has %d bytes (at most %d)" % (len(data), MAX_PACKET_BYTES))
    if not raw:
        problem = plain_packet_problem(data)
        if problem is not None:
            raise ValueError(
                "the packet is refused: %s (the hub routes a plain packet by its \"type\"; "
                "raw=True sends it anyway)" % problem
            )
    return data


def encode_query(request: Dict[str, Any]) -> bytes:
    data = json.dumps(request, separators=(",", ":")).encode("utf-8")
    if not 1 <= len(data) <= MAX_QUERY_BYTES:
        raise ValueError("the query has %d bytes (1 to %d)" % (len(data), MAX_QUERY_BYTES))
    return data

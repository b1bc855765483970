"""What the hub delivers: packets and disconnection notices.

The hub marks neither kind. A PACKET payload that is a JSON object with a string "type"
is taken for a packet of that type; anything else for a disconnection notice, whose bytes
are the name of the client that left. A client named like such JSON, or a packet sent
raw, is taken for the other kind (the hub gives no way to tell them apart).
"""
from __future__ import annotations

import json
from typing import Any, Optional, Union

from typing import Literal


class _Delivery:
    __slots__ = ("data",)

    def __init__(self, data: bytes) -> None:
        self.data = data

    @property
    def text(self) -> str:
        """The payload decoded as UTF-8 (bytes that are not UTF-8 become U+FFFD)."""
        return self.data.decode("utf-8", "replace")

    def __eq__(self, other: object) -> bool:
        return isinstance(other, _Delivery) and type(other) is type(self) and other.data == self.data

    def __hash__(self) -> int:
        return hash((type(self).__name__, self.data))


class Packet(_Delivery):
    """A packet: a plain packet of another client as it sent it, or an envelope
    ``{"type":T,"data":"..."}`` of an extended packet or a host message.

    ``type`` is its "type"; ``payload`` is the envelope's "data" as bytes, or the whole
    packet when it is no such envelope."""

    __slots__ = ("type", "payload", "is_envelope")
    kind: Literal["packet"] = "packet"

    def __init__(self, data: bytes, type: str, payload: bytes, is_envelope: bool) -> None:
        super().__init__(data)
        self.type = type
        self.payload = payload
        self.is_envelope = is_envelope

    def json(self) -> Any:
        """The packet parsed as JSON."""
        return json.loads(self.data.decode("utf-8", "surrogateescape"))

    def __repr__(self) -> str:
        return "Packet(type=%r, %d bytes)" % (self.type, len(self.data))


class Notice(_Delivery):
    """A disconnection notice: the client named ``name`` (the payload) has left."""

    __slots__ = ()
    kind: Literal["notice"] = "notice"
    type: None = None

    @property
    def name(self) -> str:
        return self.text

    def __repr__(self) -> str:
        return "Notice(name=%r)" % self.text


Delivery = Union[Packet, Notice]


def _pairs(pairs: Any) -> Any:
    """object_pairs_hook keeping every member in order (repeated keys too)."""
    return pairs


def parse_delivery(data: bytes) -> Delivery:
    """Classifies one PACKET payload."""
    # The hub reads a packet's type after one UTF-8 byte-order mark.
    body = data[3:] if data.startswith(b"\xef\xbb\xbf") else data
    if body.lstrip()[:1] != b"{":
        return Notice(data)
    try:
        # surrogateescape keeps bytes that are not UTF-8 (the envelope copies them
        # unchanged), so the payload comes back byte for byte.
        pairs = json.loads(body.decode("utf-8", "surrogateescape"), object_pairs_hook=_pairs)
    except ValueError:
        return Notice(data)
    if not isinstance(pairs, list):
        return Notice(data)
    kind: Optional[str] = None
    inner: Any = None
    for key, value in pairs:
        if key == "type" and kind is None:
            if not isinstance(value, str):
                return Notice(data)
            kind = value
        elif key == "data" and inner is None:
            inner = value
    if kind is None:
        return Notice(data)
    keys = [key for key, _ in pairs]
    if keys == ["type", "data"] and isinstance(inner, str):
        try:
            return Packet(data, kind, inner.encode("utf-8", "surrogateescape"), True)
        except UnicodeEncodeError:
            pass
    return Packet(data, kind, data, False)

"""What the blocking and the asyncio client share, apart from their I/O: the connection's
parameters, the subscriptions to register again after a reconnect, the frames of every
request, the handshake's checks and the sorting of the hub's frames."""
from __future__ import annotations

import json
import os
import time
from collections import deque
from typing import Any, Deque, Dict, Iterable, Iterator, List, Optional, Set, Tuple

from . import wire
from .delivery import Delivery, parse_delivery
from .endpoint import check_path, default_socket_path, trusted_uids
from .errors import (ClosedError, ProtocolError, RefusedError, TimeoutError,
                     UntrustedHubError, ZelvoError)

DEFAULT_TIMEOUT = 5.0
DEFAULT_SEND_TIMEOUT = 10.0
# Back-off between reconnect attempts: the first after 0.1 s, doubling up to 5 s.
BACKOFF_FIRST = 0.1
BACKOFF_MAX = 5.0


def backoff() -> Iterator[float]:
    delay = BACKOFF_FIRST
    while True:
        yield delay
        delay = min(delay * 2, BACKOFF_MAX)


class Retry:
    """The back-off of one series of reconnect attempts, ending at deadline (None: never)."""

    def __init__(self, path: str, deadline: Optional[float]) -> None:
        self.path = path
        self.deadline = deadline
        self.delays = backoff()

    def after(self, exc: ZelvoError) -> float:
        """Seconds to wait before the next attempt after exc; raises when the tries end:
        an untrusted hub at once, else when the deadline would pass while waiting."""
        if isinstance(exc, UntrustedHubError):
            raise exc
        delay = next(self.delays)
        if self.deadline is not None and self.deadline - time.monotonic() <= delay:
            raise TimeoutError("could not reconnect to the hub at %s in time: %s"
                               % (self.path, exc)) from exc
        return delay


# What a reconnect attempt may fail with and still be tried again (Retry.after decides).
RETRYABLE = (RefusedError, ClosedError, TimeoutError)


class ClientBase:
    """The parts of both clients that do no I/O."""

    def __init__(self, name: str, socket: Optional[str], directory: Optional[str],
                 hub_uid: Optional[int], timeout: float, send_timeout: float,
                 reconnect: bool) -> None:
        self._session = Session(name, socket, directory, hub_uid, timeout)
        self.send_timeout = send_timeout
        self.auto_reconnect = reconnect
        self.reconnects = 0  # connections made again after the first
        self._closed = False  # close() was called (and no connect() since)

    @property
    def name(self) -> str:
        return self._session.name

    @property
    def path(self) -> str:
        """The hub's socket this client connects to."""
        return self._session.path

    @property
    def version(self) -> str:
        """The hub's WELCOME text of the current connection."""
        return self._session.version


def ms(seconds: float) -> int:
    return int(round(seconds * 1000))


class Subscriptions:
    """The lists this connection asked for, as the hub holds them, starting from the
    defaults every new connection gets; replayed after a reconnect."""

    def __init__(self) -> None:
        self.white_types: Set[str] = set(wire.DEFAULT_WHITE_TYPES)
        self.white_senders: Set[str] = set(wire.DEFAULT_WHITE_SENDERS)
        self.black_types: Set[str] = set()
        self.black_senders: Set[str] = set()
        self.qps: Optional[int] = None

    def apply(self, types: Iterable[str], senders: Iterable[str], register: bool, black: bool,
              qps: Optional[int]) -> None:
        kinds = (self.black_types, self.black_senders) if black else (
            self.white_types, self.white_senders)
        for target, names in zip(kinds, (types, senders)):
            if register:
                target.update(names)
            else:
                target.difference_update(names)
        if qps is not None:
            self.qps = qps

    def replay(self) -> List[bytes]:
        """REG payloads that turn a new connection's defaults into these lists."""
        out = []
        drop_t = sorted(set(wire.DEFAULT_WHITE_TYPES) - self.white_types)
        drop_s = sorted(set(wire.DEFAULT_WHITE_SENDERS) - self.white_senders)
        if drop_t or drop_s:
            out.append(wire.encode_reg(drop_t, drop_s, register=False))
        add_t = sorted(self.white_types - set(wire.DEFAULT_WHITE_TYPES))
        add_s = sorted(self.white_senders - set(wire.DEFAULT_WHITE_SENDERS))
        if add_t or add_s:
            out.append(wire.encode_reg(add_t, add_s))
        if self.black_types or self.black_senders:
            out.append(wire.encode_reg(sorted(self.black_types), sorted(self.black_senders),
                                       black=True))
        if self.qps is not None:
            out.append(wire.encode_reg((), (), qps=self.qps))
        return out


class Inbound:
    """The received bytes and query replies of one connection."""

    def __init__(self) -> None:
        self.decoder = wire.FrameDecoder()
        self.replies: Deque[bytes] = deque()
        # Replies still to come for queries that timed out; they are skipped when they come.
        self.stale_replies = 0


class Session:
    """The connection's parameters and its inbound sorting. Not thread-safe by itself:
    each client guards it with its own locks."""

    def __init__(self, name: str, socket: Optional[str], directory: Optional[str],
                 hub_uid: Optional[int], timeout: float) -> None:
        encoded = name.encode("utf-8")
        if not encoded:
            raise ValueError("the client name must not be empty")
        if len(encoded) > wire.MAX_NAME_BYTES:
            raise ValueError("the client name has %d bytes (at most %d)"
                             % (len(encoded), wire.MAX_NAME_BYTES))
        self.name = name
        self.hello = wire.encode_frame(wire.HELLO, encoded)
        self.path = default_socket_path(socket, directory)
        check_path(self.path)
        self.uids = trusted_uids(hub_uid)
        self.timeout = timeout if timeout > 0 else DEFAULT_TIMEOUT
        self.subscriptions = Subscriptions()
        self.version = ""
        self.packets: Deque[Delivery] = deque()
        self.packet_bytes = 0

    def welcome(self, kind: int, payload: bytes) -> None:
        if kind == wire.REFUSED:
            raise RefusedError(wire.refusal_text(payload))
        if kind != wire.WELCOME:
            raise ProtocolError("protocol error: the hub at %s sent a frame of kind %s before "
                                "WELCOME" % (self.path, wire.kind_text(kind)))
        self.version = payload.decode("utf-8", "replace")

    def no_welcome(self, why: str) -> str:
        return "no WELCOME from the hub at %s: %s" % (self.path, why)

    def welcome_timeout(self, seconds: float) -> str:
        return "no WELCOME from the hub at %s within %d ms" % (self.path, ms(seconds))

    def closed_before_welcome(self) -> RefusedError:
        return RefusedError(self.no_welcome(
            "the hub closed the connection (it refuses this name to this user, or the "
            "connection is over a cap)"))

    def sort(self, inbound: "Inbound") -> int:
        """Moves every complete frame of one connection to packets or its replies;
        returns how many it moved. Raises ProtocolError for a frame a hub never sends
        after WELCOME."""
        moved = 0
        while True:
            frame = inbound.decoder.next()
            if frame is None:
                return moved
            kind, payload = frame
            moved += 1
            if kind == wire.PACKET:
                self.packets.append(parse_delivery(payload))
                self.packet_bytes += len(payload)
            elif kind == wire.REPLY:
                if inbound.stale_replies:
                    inbound.stale_replies -= 1
                else:
                    inbound.replies.append(payload)
            else:
                raise ProtocolError("protocol error: unexpected frame of kind %s from the hub"
                                    % wire.kind_text(kind))

    def pop_packet(self) -> Optional[Delivery]:
        if not self.packets:
            return None
        delivery = self.packets.popleft()
        self.packet_bytes -= len(delivery.data)
        return delivery

    def register(self, types: Iterable[str], senders: Iterable[str], register: bool,
                 black: bool, qps: Optional[int]) -> Tuple[bytes, List[str], List[str]]:
        t, s = list(types), list(senders)
        payload = wire.encode_reg(t, s, register=register, black=black, qps=qps)
        return wire.encode_frame(wire.REG, payload), t, s


def parse_reply(payload: bytes) -> Any:
    try:
        return json.loads(payload.decode("utf-8", "replace"))
    except ValueError as exc:
        raise ProtocolError("protocol error: the hub's reply is not JSON") from exc


def reply_member(what: str, doc: Any, member: str) -> Any:
    """The member of the REPLY document to a query; an error reply raises RefusedError."""
    if not isinstance(doc, dict):
        raise ProtocolError("protocol error: the reply to the %s query is not an object" % what)
    if "error" in doc:
        raise RefusedError("the hub refused the %s query: %s" % (what, doc["error"]))
    if member not in doc:
        raise ProtocolError("protocol error: the reply to the %s query has no %r" % (what, member))
    return doc[member]


def data_frame(packet: "str | bytes | Dict[str, Any]", raw: bool) -> bytes:
    return wire.encode_frame(wire.DATA, wire.encode_plain(packet, raw))


def data_ex_frame(type: str, payload: "str | bytes", ipc_msg: Optional[bool],
                  prio: Optional[int], obj_id: Optional[str]) -> bytes:
    return wire.encode_frame(
        wire.DATA_EX, wire.encode_data_ex(type, payload, ipc_msg=ipc_msg, prio=prio, obj_id=obj_id))


def errno_text(exc: OSError) -> str:
    return exc.strerror or os.strerror(exc.errno or 0)

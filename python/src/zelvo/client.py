"""The blocking client: one connection of this process to the hub.

Thread safety: sends may come from several threads at once (each frame is written whole
under the send lock, so frames never interleave); one thread at a time receives or
queries (the receive lock); connect, reconnect and close are serialised (the life lock).
Lock order: receive lock, then life lock, then send lock.
"""
from __future__ import annotations

import errno
import logging
import os
import select
import socket as _socket
import threading
import time
from types import TracebackType
from typing import Any, Dict, Iterable, Iterator, List, Optional, Tuple, Type

from . import session as ss
from . import wire
from .delivery import Delivery
from .endpoint import check_hub, connect_error
from .errors import (ClosedError, NotConnectedError, ProtocolError, RefusedError, TimeoutError,
                     ZelvoError)

log = logging.getLogger("zelvo")

_RECV_CHUNK = 256 * 1024


def _left(deadline: Optional[float]) -> Optional[float]:
    if deadline is None:
        return None
    return max(0.0, deadline - time.monotonic())


def _poll(sock: _socket.socket, events: int, deadline: Optional[float]) -> bool:
    """Waits for events on sock until deadline (None: forever); False when it passed."""
    poller = select.poll()
    poller.register(sock.fileno(), events)
    while True:
        left = _left(deadline)
        ready = poller.poll(None if left is None else int(left * 1000) + 1)
        if ready:
            return True
        if left is not None and left <= 0 or deadline is not None and time.monotonic() >= deadline:
            return False


class _Conn:
    """One socket to the hub; ended by shutdown(), which wakes every waiting reader."""

    def __init__(self, sock: _socket.socket) -> None:
        self.sock = sock
        self.inbound = ss.Inbound()
        self.alive = True
        self.closed_locally = False
        self.reason: Optional[ZelvoError] = None
        self.reported = False  # the reason was raised once; later calls say "not connected"
        self._reason_lock = threading.Lock()

    def end(self, reason: ZelvoError) -> ZelvoError:
        """Ends the connection for reason unless it ended already; the first cause wins
        and is returned."""
        with self._reason_lock:
            if self.alive:
                self.alive = False
                self.reason = reason
                self.reported = True
                try:
                    self.sock.shutdown(_socket.SHUT_RDWR)
                except OSError:
                    pass
            assert self.reason is not None
            return self.reason

    def failure(self) -> ZelvoError:
        """What a call on the ended connection raises: the reason itself the first time."""
        if self.reason is not None and not self.reported and not self.closed_locally:
            self.reported = True
            return self.reason
        return self.not_connected()

    def not_connected(self) -> NotConnectedError:
        if self.closed_locally:
            return NotConnectedError("not connected (closed)")
        return NotConnectedError("not connected: %s" % self.reason)

    def write(self, frame: bytes, timeout: float) -> None:
        """Writes one whole frame; the caller holds the send lock."""
        if not self.alive:
            raise self.not_connected()
        view = memoryview(frame)
        done = 0
        deadline = time.monotonic() + timeout
        while done < len(frame):
            try:
                done += self.sock.send(view[done:], _socket.MSG_NOSIGNAL | _socket.MSG_DONTWAIT)
                continue
            except (BlockingIOError, InterruptedError):
                pass
            except (BrokenPipeError, ConnectionResetError) as exc:
                raise self.end(ClosedError("the hub closed the connection")) from exc
            except OSError as exc:
                if not self.alive:
                    raise self.not_connected() from exc
                raise self.end(ClosedError("write to the hub failed: %s" % ss.errno_text(exc))) from exc
            if not _poll(self.sock, select.POLLOUT, deadline):
                if done == 0:
                    raise TimeoutError("the hub did not take the packet within %d ms"
                                       % ss.ms(timeout))
                # Part of the frame is on the wire: the stream can no longer be framed.
                raise self.end(ClosedError("a packet could not be written within %d ms; "
                                           "connection closed" % ss.ms(timeout)))

    def fill(self, deadline: Optional[float]) -> bool:
        """Reads what the socket has, waiting until deadline; False when it passed with
        nothing read. Raises when the connection ended."""
        if not self.alive:
            raise self.failure()
        if not _poll(self.sock, select.POLLIN, deadline):
            return False
        try:
            data = self.sock.recv(_RECV_CHUNK, _socket.MSG_DONTWAIT)
        except (BlockingIOError, InterruptedError):
            return True
        except ConnectionResetError:
            data = b""
        except OSError as exc:
            if not self.alive:
                raise self.not_connected() from exc
            raise self.end(ClosedError("read from the hub failed: %s" % ss.errno_text(exc)))
        if not data:
            if self.closed_locally:
                raise self.not_connected()
            why = ("the hub closed the connection in the middle of a frame"
                   if self.inbound.decoder.pending else "the hub closed the connection")
            raise self.end(ClosedError(why))
        self.inbound.decoder.feed(data)
        return True

    def close(self) -> None:
        self.closed_locally = True
        self.end(NotConnectedError("closed"))
        self.sock.close()


class Client(ss.ClientBase):
    """A blocking connection to the hub under the name given.

    The socket is ``socket`` when given, else the hub's socket in ``directory``, else
    ``$ZELVO_IPC_SOCKET``, else the one in the runtime directory (as zelvo-ipc finds it).
    The hub must run as root, as this process's user, or as ``hub_uid`` (else
    ``$ZELVO_IPC_SERVER_UID``); another is refused before a byte is sent. ``timeout``
    bounds the wait for WELCOME. With ``reconnect``, a connection that the hub closes is
    made again (after 0.1 s, doubling to 5 s between tries) by the next receive, send or
    iteration, and the subscriptions made so far are registered again.
    """

    def __init__(self, name: str, *, socket: Optional[str] = None,
                 directory: Optional[str] = None, hub_uid: Optional[int] = None,
                 timeout: float = ss.DEFAULT_TIMEOUT, send_timeout: float = ss.DEFAULT_SEND_TIMEOUT,
                 reconnect: bool = False, connect: bool = True) -> None:
        super().__init__(name, socket, directory, hub_uid, timeout, send_timeout, reconnect)
        self._conn: Optional[_Conn] = None
        self._life_lock = threading.Lock()
        self._send_lock = threading.Lock()
        self._recv_lock = threading.Lock()
        self._stop = threading.Event()  # set by close(): ends a reconnect's waiting
        if connect:
            self.connect()

    # -- the connection ---------------------------------------------------------------
    @property
    def connected(self) -> bool:
        conn = self._conn
        return conn is not None and conn.alive

    def connect(self, timeout: Optional[float] = None) -> None:
        """Connects, sends HELLO and waits for WELCOME (``timeout``, default the
        client's); an existing connection is closed first. Subscriptions made before are
        registered again."""
        with self._life_lock:
            self._closed = False
            self._stop.clear()
            self._drop_conn()
            self._conn = self._open(timeout or self._session.timeout)

    def reconnect(self, timeout: Optional[float] = None) -> None:
        """Connects again, trying with back-off until ``timeout`` (None: until it works).
        An untrusted hub or a protocol error ends the tries at once."""
        with self._life_lock:
            self._drop_conn()
            self._reconnect_locked(None if timeout is None else time.monotonic() + timeout)

    def close(self) -> None:
        """Closes the connection; receive and iteration end, also one that waits to
        reconnect. Idempotent."""
        self._closed = True
        self._stop.set()
        with self._life_lock:
            self._closed = True
            self._drop_conn()

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, t: Optional[Type[BaseException]], v: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        self.close()

    def _drop_conn(self) -> None:
        if self._conn is not None:
            self._conn.close()

    def _reconnect_locked(self, deadline: Optional[float]) -> None:
        retry = ss.Retry(self.path, deadline)
        while True:
            if self._stop.is_set():
                raise NotConnectedError("not connected (closed)")
            try:
                self._conn = self._open(self._session.timeout, deadline)
            except ss.RETRYABLE as exc:
                self._stop.wait(retry.after(exc))
                continue
            self.reconnects += 1
            log.info("reconnected to the hub at %s", self.path)
            return

    @staticmethod
    def _pending_frame(conn: _Conn) -> Optional[Tuple[int, bytes]]:
        """A frame the hub left in the socket before it closed, if one is there now."""
        try:
            data = conn.sock.recv(wire.HEADER_SIZE + wire.MAX_REFUSED_BYTES, _socket.MSG_DONTWAIT)
            conn.inbound.decoder.feed(data)
            return conn.inbound.decoder.next()
        except (OSError, ProtocolError):
            return None

    def _open(self, timeout: float, limit: Optional[float] = None) -> _Conn:
        s = self._session
        deadline = time.monotonic() + timeout
        if limit is not None:
            deadline = min(deadline, limit)
        sock = _socket.socket(_socket.AF_UNIX, _socket.SOCK_STREAM | _socket.SOCK_CLOEXEC)
        conn = _Conn(sock)
        try:
            sock.setblocking(False)
            self._connect_socket(sock, deadline, timeout)
            check_hub(sock, s.path, s.uids)
            frame = None
            try:
                # A hub that refuses the connection closes it at once, maybe before the
                # HELLO is written.
                conn.write(s.hello, timeout)
                while frame is None:
                    if not conn.fill(deadline):
                        raise TimeoutError(s.welcome_timeout(timeout))
                    frame = conn.inbound.decoder.next()
            except ClosedError as exc:
                # A refusal may have been sent before the close that failed the HELLO.
                pending = conn.inbound.decoder.next() if frame is None else frame
                if pending is None:
                    pending = self._pending_frame(conn)
                if pending is not None and pending[0] == wire.REFUSED:
                    raise RefusedError(wire.refusal_text(pending[1])) from exc
                raise s.closed_before_welcome() from exc
            s.welcome(*frame)
            for payload in s.subscriptions.replay():
                conn.write(wire.encode_frame(wire.REG, payload), self.send_timeout)
        except BaseException:
            conn.close()
            raise
        try:
            s.sort(conn.inbound)
        except ProtocolError as exc:
            # Connected; what came before the fault is received, then the fault.
            conn.end(exc)
            conn.reported = False
        return conn

    def _connect_socket(self, sock: _socket.socket, deadline: float, timeout: float) -> None:
        path = self._session.path
        while True:
            try:
                sock.connect(path)
                return
            except InterruptedError:
                continue
            except BlockingIOError as exc:
                if exc.errno == errno.EAGAIN:
                    # The hub's listen backlog is full: retry until the deadline.
                    if time.monotonic() >= deadline:
                        raise TimeoutError("cannot connect to %s: the hub accepted no connection "
                                           "within %d ms" % (path, ss.ms(timeout))) from exc
                    time.sleep(0.01)
                    continue
                if not _poll(sock, select.POLLOUT, deadline):
                    raise TimeoutError("cannot connect to %s: timed out after %d ms"
                                       % (path, ss.ms(timeout))) from exc
                err = sock.getsockopt(_socket.SOL_SOCKET, _socket.SO_ERROR)
                if err == 0:
                    return
                raise connect_error(path, OSError(err, os.strerror(err))) from exc
            except OSError as exc:
                raise connect_error(path, exc) from exc

    def _current(self, deadline: Optional[float] = None) -> _Conn:
        """The live connection; with auto reconnect, a lost one is made again first
        (until deadline, None: until it works or close() is called)."""
        conn = self._conn
        if conn is not None and conn.alive:
            return conn
        if self._closed or conn is None:
            raise NotConnectedError("not connected (closed)" if self._closed else "not connected")
        if not self.auto_reconnect:
            raise conn.failure()
        with self._life_lock:
            if self._conn is conn and not self._closed:
                log.info("lost the hub at %s: %s", self.path, conn.reason)
                self._reconnect_locked(deadline)
            if self._conn is None or not self._conn.alive:
                raise NotConnectedError("not connected (closed)")
            return self._conn

    # -- sending ----------------------------------------------------------------------
    def _send(self, frame: bytes) -> None:
        conn = self._current()
        try:
            with self._send_lock:
                conn.write(frame, self.send_timeout)
        except ClosedError:
            # A loss found by this write: the frame did not reach the hub; once more on a
            # new connection.
            if not self.auto_reconnect or self._closed:
                raise
            conn = self._current()
            with self._send_lock:
                conn.write(frame, self.send_timeout)

    def send(self, packet: "str | bytes | Dict[str, Any]", *, raw: bool = False) -> None:
        """Sends one plain packet: a dict as compact JSON, or text as given. Text that is
        not a JSON object with a non-empty string "type" raises ValueError unless raw."""
        self._send(ss.data_frame(packet, raw))

    def send_ex(self, type: str, payload: "str | bytes" = b"", *, ipc_msg: Optional[bool] = None,
                prio: Optional[int] = None, obj_id: Optional[str] = None) -> None:
        """Sends one extended packet of the type given. ``ipc_msg`` keeps it from the
        host's in-process clients, ``prio`` and ``obj_id`` are passed on to them."""
        self._send(ss.data_ex_frame(type, payload, ipc_msg, prio, obj_id))

    def subscribe(self, types: Iterable[str] = (), senders: Iterable[str] = (), *,
                  black: bool = False, qps: Optional[int] = None) -> None:
        """Adds message types and sender names to the white lists (black: the black
        lists); ``qps`` sets the rate limit (0: none) as well."""
        self._register(types, senders, True, black, qps)

    def unsubscribe(self, types: Iterable[str] = (), senders: Iterable[str] = (), *,
                    black: bool = False, qps: Optional[int] = None) -> None:
        """Removes message types and sender names from the white (or black) lists."""
        self._register(types, senders, False, black, qps)

    def set_rate_limit(self, qps: int) -> None:
        """Deliveries per rate window of about a second (0: no limit)."""
        self._register((), (), True, False, qps)

    def subscribe_all(self) -> None:
        """Drops the default subscriptions: every message the black lists do not refuse."""
        self.unsubscribe(wire.DEFAULT_WHITE_TYPES, wire.DEFAULT_WHITE_SENDERS)

    def _register(self, types: Iterable[str], senders: Iterable[str], register: bool,
                  black: bool, qps: Optional[int]) -> None:
        frame, t, s = self._session.register(types, senders, register, black, qps)
        self._session.subscriptions.apply(t, s, register, black, qps)
        self._send(frame)

    # -- receiving --------------------------------------------------------------------
    def receive(self, timeout: Optional[float] = None) -> Delivery:
        """The next packet or notice, waiting up to ``timeout`` seconds (None: forever;
        0: only what has arrived). TimeoutError leaves the connection usable."""
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._recv_lock:
            while True:
                delivery = self._session.pop_packet()
                if delivery is not None:
                    return delivery
                conn = self._current(deadline)
                try:
                    self._read(conn, deadline)
                except ClosedError:
                    if not self.auto_reconnect or self._closed:
                        raise

    def _read(self, conn: _Conn, deadline: Optional[float]) -> None:
        if not conn.fill(deadline):
            raise TimeoutError("no packet before the timeout")
        try:
            self._session.sort(conn.inbound)
        except ProtocolError as exc:
            raise conn.end(exc) from None

    def __iter__(self) -> Iterator[Delivery]:
        """Every delivery until close(); a connection the hub closes raises ClosedError
        unless the client reconnects."""
        while True:
            try:
                yield self.receive()
            except NotConnectedError:
                if self._closed:
                    return
                raise

    # -- queries ----------------------------------------------------------------------
    def query(self, request: Dict[str, Any], timeout: Optional[float] = None) -> Any:
        """Sends one QUERY and returns the hub's REPLY document (an error reply
        included). Packets that arrive meanwhile are kept for receive."""
        frame = wire.encode_frame(wire.QUERY, wire.encode_query(request))
        wait = self._session.timeout if timeout is None else timeout
        deadline = time.monotonic() + wait
        with self._recv_lock:
            try:
                return self._query(frame, deadline)
            except ClosedError:
                # Queries change nothing: ask again on a new connection.
                if not self.auto_reconnect or self._closed:
                    raise
                return self._query(frame, deadline)

    def _query(self, frame: bytes, deadline: float) -> Any:
        conn = self._current()
        with self._send_lock:
            conn.write(frame, self.send_timeout)
        inbound = conn.inbound
        while not inbound.replies:
            try:
                self._read(conn, deadline)
            except TimeoutError:
                inbound.stale_replies += 1
                raise TimeoutError("no reply before the timeout") from None
        return ss.parse_reply(inbound.replies.popleft())

    def clients(self, timeout: Optional[float] = None) -> List[Dict[str, Any]]:
        """Every client of the hub: name, kind, handle, pid, uid, lists, rate limit..."""
        return self._ask("clients", "clients", timeout)  # type: ignore[no-any-return]

    def stats(self, timeout: Optional[float] = None) -> Dict[str, int]:
        """The hub's statistics report as it stands (figures of 0 left out)."""
        return self._ask("stats", "report", timeout)  # type: ignore[no-any-return]

    def _ask(self, what: str, member: str, timeout: Optional[float]) -> Any:
        doc = self.query({"query": what}, timeout)
        return ss.reply_member(what, doc, member)

"""The asyncio client: the operations of zelvo.Client as coroutines.

One event loop owns a client. Frames are written whole (the transport buffers each one),
so tasks may send at the same time; receives and queries may also run in several tasks,
each delivery going to one of them. While more than ``max_buffered`` bytes of packets
wait to be received, the client stops reading the socket: the hub then holds what comes
next (up to its output bound, dropping beyond it and counting the failed writes).
"""
from __future__ import annotations

import asyncio
import errno
import logging
import socket as _socket
import time
from types import TracebackType
from typing import Any, AsyncIterator, Dict, Iterable, List, Optional, Tuple, Type

from . import session as ss
from . import wire
from .delivery import Delivery
from .endpoint import check_hub, connect_error
from .errors import (ClosedError, NotConnectedError, ProtocolError, RefusedError, TimeoutError,
                     ZelvoError)

log = logging.getLogger("zelvo")

DEFAULT_MAX_BUFFERED = 16 << 20


class _Protocol(asyncio.Protocol):
    """One connection: cuts the stream into frames and wakes whoever waits for them."""

    def __init__(self, session: ss.Session, max_buffered: int) -> None:
        self.session = session
        self.inbound = ss.Inbound()
        self.max_buffered = max_buffered
        self.transport: Optional[asyncio.Transport] = None
        self.reason: Optional[ZelvoError] = None
        self.reported = False  # the reason was raised once; later calls say "not connected"
        self.closed_locally = False
        self.welcomed = False
        self.welcome: Optional[asyncio.Future[None]] = None
        self.paused = False
        self._wakeup = asyncio.Event()
        self._writable = asyncio.Event()
        self._writable.set()

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        assert isinstance(transport, asyncio.Transport)
        self.transport = transport

    @property
    def alive(self) -> bool:
        return self.reason is None

    def end(self, reason: ZelvoError) -> ZelvoError:
        if self.reason is None:
            self.reason = reason
            if self.transport is not None:
                self.transport.abort()
            self._wake()
            self._writable.set()
            if self.welcome is not None and not self.welcome.done():
                if self.closed_locally:
                    self.welcome.cancel()
                else:
                    self.welcome.set_exception(reason)
        return self.reason

    def _wake(self) -> None:
        self._wakeup.set()

    def data_received(self, data: bytes) -> None:
        self.inbound.decoder.feed(data)
        try:
            if not self.welcomed:
                frame = self.inbound.decoder.next()
                if frame is None:
                    return
                self.session.welcome(*frame)
                self.welcomed = True
                if self.welcome is not None and not self.welcome.done():
                    self.welcome.set_result(None)
            if self.session.sort(self.inbound):
                self._wake()
        except (ProtocolError, RefusedError) as exc:
            self.end(exc)
            return
        self._check_pause()

    def _check_pause(self) -> None:
        if self.transport is None or not self.alive:
            return
        full = self.session.packet_bytes > self.max_buffered
        if full and not self.paused:
            self.transport.pause_reading()
            self.paused = True
        elif not full and self.paused:
            self.transport.resume_reading()
            self.paused = False

    def eof_received(self) -> Optional[bool]:
        return False

    def pause_writing(self) -> None:
        self._writable.clear()

    def resume_writing(self) -> None:
        self._writable.set()

    async def drain(self, timeout: float) -> None:
        """Waits until the transport's buffer is below its high-water mark again; a
        frame that waits longer ends the connection (it cannot be taken back)."""
        if self._writable.is_set():
            return
        try:
            await asyncio.wait_for(self._writable.wait(), timeout)
        except asyncio.TimeoutError:
            self.end(ClosedError("a packet could not be written within %d ms; connection "
                                 "closed" % ss.ms(timeout)))
            raise self.failure() from None

    def connection_lost(self, exc: Optional[Exception]) -> None:
        if self.closed_locally:
            self.end(NotConnectedError("closed"))
        elif exc is not None and not isinstance(exc, ConnectionResetError):
            self.end(ClosedError("read from the hub failed: %s" % exc))
        elif self.inbound.decoder.pending:
            self.end(ClosedError("the hub closed the connection in the middle of a frame"))
        else:
            self.end(ClosedError("the hub closed the connection"))

    def not_connected(self) -> NotConnectedError:
        if self.closed_locally:
            return NotConnectedError("not connected (closed)")
        return NotConnectedError("not connected: %s" % self.reason)

    def failure(self) -> ZelvoError:
        """What a call on the ended connection raises: the reason itself the first time."""
        if self.reason is not None and not self.reported and not self.closed_locally:
            self.reported = True
            return self.reason
        return self.not_connected()

    async def wait(self, deadline: Optional[float]) -> bool:
        """Waits for new frames or the end; False when the deadline passed first."""
        if not self.alive:
            return True
        self._wakeup.clear()
        self._check_pause()
        left = None if deadline is None else deadline - time.monotonic()
        if left is not None and left <= 0:
            return False
        try:
            await asyncio.wait_for(self._wakeup.wait(), left)
        except asyncio.TimeoutError:
            return False
        return True

    def close(self) -> None:
        self.closed_locally = True
        self.end(NotConnectedError("closed"))


class AsyncClient(ss.ClientBase):
    """An asyncio connection to the hub; the arguments are those of zelvo.Client.
    Create it with ``await zelvo.aio.connect(name, ...)`` or construct it and
    ``await client.connect()``."""

    def __init__(self, name: str, *, socket: Optional[str] = None,
                 directory: Optional[str] = None, hub_uid: Optional[int] = None,
                 timeout: float = ss.DEFAULT_TIMEOUT, send_timeout: float = ss.DEFAULT_SEND_TIMEOUT,
                 reconnect: bool = False, max_buffered: int = DEFAULT_MAX_BUFFERED) -> None:
        super().__init__(name, socket, directory, hub_uid, timeout, send_timeout, reconnect)
        self.max_buffered = max_buffered
        self._conn: Optional[_Protocol] = None
        # Made on first use, inside the loop that runs the client (Python 3.9 binds a
        # lock to the loop current when it is created).
        self._locks: Optional[Tuple[asyncio.Lock, asyncio.Lock]] = None
        self._stop: Optional[asyncio.Event] = None  # set by close(): ends a reconnect's waiting

    @property
    def _life_lock(self) -> asyncio.Lock:
        if self._locks is None:
            self._locks = (asyncio.Lock(), asyncio.Lock())
        return self._locks[0]

    @property
    def _stopped(self) -> asyncio.Event:
        if self._stop is None:
            self._stop = asyncio.Event()
        return self._stop

    @property
    def _query_lock(self) -> asyncio.Lock:
        self._life_lock
        assert self._locks is not None
        return self._locks[1]

    @property
    def connected(self) -> bool:
        return self._conn is not None and self._conn.alive

    async def connect(self, timeout: Optional[float] = None) -> None:
        async with self._life_lock:
            self._closed = False
            self._stopped.clear()
            self._drop_conn()
            self._conn = await self._open(timeout or self._session.timeout)

    async def reconnect(self, timeout: Optional[float] = None) -> None:
        async with self._life_lock:
            self._drop_conn()
            await self._reconnect_locked(None if timeout is None else time.monotonic() + timeout)

    async def close(self) -> None:
        """Closes the connection; receive and iteration end, also one that waits to
        reconnect. Idempotent."""
        self._closed = True
        self._stopped.set()
        async with self._life_lock:
            self._closed = True
            self._drop_conn()

    async def __aenter__(self) -> "AsyncClient":
        if self._conn is None:
            await self.connect()
        return self

    async def __aexit__(self, t: Optional[Type[BaseException]], v: Optional[BaseException],
                        tb: Optional[TracebackType]) -> None:
        await self.close()

    def _drop_conn(self) -> None:
        if self._conn is not None:
            self._conn.close()

    async def _reconnect_locked(self, deadline: Optional[float]) -> None:
        retry = ss.Retry(self.path, deadline)
        while True:
            if self._stopped.is_set():
                raise NotConnectedError("not connected (closed)")
            try:
                self._conn = await self._open(self._session.timeout, deadline)
            except ss.RETRYABLE as exc:
                # Outside the try below: zelvo.TimeoutError is a built-in TimeoutError,
                # which asyncio.TimeoutError is too from Python 3.11 on.
                delay = retry.after(exc)
                try:
                    await asyncio.wait_for(self._stopped.wait(), delay)
                except asyncio.TimeoutError:
                    pass
                continue
            self.reconnects += 1
            log.info("reconnected to the hub at %s", self.path)
            return

    async def _open(self, timeout: float, limit: Optional[float] = None) -> _Protocol:
        s = self._session
        loop = asyncio.get_running_loop()
        deadline = time.monotonic() + timeout
        if limit is not None:
            deadline = min(deadline, limit)
        sock = _socket.socket(_socket.AF_UNIX, _socket.SOCK_STREAM | _socket.SOCK_CLOEXEC)
        sock.setblocking(False)
        try:
            await self._connect_socket(loop, sock, deadline, timeout)
            check_hub(sock, s.path, s.uids)
        except BaseException:
            sock.close()
            raise
        proto = _Protocol(s, self.max_buffered)
        proto.welcome = loop.create_future()
        await loop.create_unix_connection(lambda: proto, sock=sock)
        try:
            assert proto.transport is not None
            proto.transport.write(s.hello)
            try:
                await asyncio.wait_for(proto.welcome, max(0.0, deadline - time.monotonic()))
            except asyncio.TimeoutError:
                raise TimeoutError(s.welcome_timeout(timeout)) from None
            except ClosedError as exc:
                raise s.closed_before_welcome() from exc
            for payload in s.subscriptions.replay():
                await self._write(proto, wire.encode_frame(wire.REG, payload))
        except BaseException:
            proto.close()
            raise
        return proto

    async def _connect_socket(self, loop: asyncio.AbstractEventLoop, sock: _socket.socket,
                              deadline: float, timeout: float) -> None:
        path = self._session.path
        while True:
            try:
                await asyncio.wait_for(loop.sock_connect(sock, path),
                                       max(0.0, deadline - time.monotonic()))
                return
            except asyncio.TimeoutError:
                raise TimeoutError("cannot connect to %s: timed out after %d ms"
                                   % (path, ss.ms(timeout))) from None
            except BlockingIOError as exc:
                if exc.errno != errno.EAGAIN or time.monotonic() >= deadline:
                    raise TimeoutError("cannot connect to %s: the hub accepted no connection "
                                       "within %d ms" % (path, ss.ms(timeout))) from exc
                # The hub's listen backlog is full: retry until the deadline.
                await asyncio.sleep(0.01)
            except OSError as exc:
                raise connect_error(path, exc) from exc

    async def _current(self, deadline: Optional[float] = None) -> _Protocol:
        """The live connection; with auto reconnect, a lost one is made again first
        (until deadline, None: until it works or close() is called)."""
        conn = self._conn
        if conn is not None and conn.alive:
            return conn
        if self._closed or conn is None:
            raise NotConnectedError("not connected (closed)" if self._closed else "not connected")
        if not self.auto_reconnect:
            raise conn.failure()
        async with self._life_lock:
            if self._conn is conn and not self._closed:
                log.info("lost the hub at %s: %s", self.path, conn.reason)
                await self._reconnect_locked(deadline)
            if self._conn is None or not self._conn.alive:
                raise NotConnectedError("not connected (closed)")
            return self._conn

    async def _write(self, conn: _Protocol, frame: bytes) -> None:
        if not conn.alive or conn.transport is None:
            raise conn.failure()
        conn.transport.write(frame)
        await conn.drain(self.send_timeout)
        if not conn.alive:
            raise conn.failure()

    async def _send(self, frame: bytes) -> None:
        try:
            await self._write(await self._current(), frame)
        except ClosedError:
            # A loss found by this write: once more on a new connection.
            if not self.auto_reconnect or self._closed:
                raise
            await self._write(await self._current(), frame)

    async def send(self, packet: "str | bytes | Dict[str, Any]", *, raw: bool = False) -> None:
        """Sends one plain packet (see zelvo.Client.send)."""
        await self._send(ss.data_frame(packet, raw))

    async def send_ex(self, type: str, payload: "str | bytes" = b"", *,
                      ipc_msg: Optional[bool] = None, prio: Optional[int] = None,
                      obj_id: Optional[str] = None) -> None:
        """Sends one extended packet (see zelvo.Client.send_ex)."""
        await self._send(ss.data_ex_frame(type, payload, ipc_msg, prio, obj_id))

    async def subscribe(self, types: Iterable[str] = (), senders: Iterable[str] = (), *,
                        black: bool = False, qps: Optional[int] = None) -> None:
        await self._register(types, senders, True, black, qps)

    async def unsubscribe(self, types: Iterable[str] = (), senders: Iterable[str] = (), *,
                          black: bool = False, qps: Optional[int] = None) -> None:
        await self._register(types, senders, False, black, qps)

    async def set_rate_limit(self, qps: int) -> None:
        await self._register((), (), True, False, qps)

    async def subscribe_all(self) -> None:
        await self.unsubscribe(wire.DEFAULT_WHITE_TYPES, wire.DEFAULT_WHITE_SENDERS)

    async def _register(self, types: Iterable[str], senders: Iterable[str], register: bool,
                        black: bool, qps: Optional[int]) -> None:
        frame, t, s = self._session.register(types, senders, register, black, qps)
        self._session.subscriptions.apply(t, s, register, black, qps)
        await self._send(frame)

    async def receive(self, timeout: Optional[float] = None) -> Delivery:
        """The next packet or notice (see zelvo.Client.receive)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            delivery = self._session.pop_packet()
            if delivery is not None:
                return delivery
            conn = await self._current(deadline)
            if not await conn.wait(deadline):
                raise TimeoutError("no packet before the timeout")
            if not conn.alive and not self._session.packets:
                failure = conn.failure()
                if not isinstance(failure, ClosedError) or not self.auto_reconnect or self._closed:
                    raise failure

    def __aiter__(self) -> AsyncIterator[Delivery]:
        return self._iterate()

    async def _iterate(self) -> AsyncIterator[Delivery]:
        while True:
            try:
                yield await self.receive()
            except NotConnectedError:
                if self._closed:
                    return
                raise

    async def query(self, request: Dict[str, Any], timeout: Optional[float] = None) -> Any:
        """Sends one QUERY and returns the hub's REPLY document (see zelvo.Client.query)."""
        frame = wire.encode_frame(wire.QUERY, wire.encode_query(request))
        wait = self._session.timeout if timeout is None else timeout
        deadline = time.monotonic() + wait
        async with self._query_lock:
            try:
                return await self._query(frame, deadline)
            except ClosedError:
                # Queries change nothing: ask again on a new connection.
                if not self.auto_reconnect or self._closed:
                    raise
                return await self._query(frame, deadline)

    async def _query(self, frame: bytes, deadline: float) -> Any:
        conn = await self._current()
        inbound = conn.inbound
        await self._write(conn, frame)
        while not inbound.replies:
            if not conn.alive:
                raise conn.failure()
            if not await conn.wait(deadline):
                inbound.stale_replies += 1
                raise TimeoutError("no reply before the timeout")
        return ss.parse_reply(inbound.replies.popleft())

    async def clients(self, timeout: Optional[float] = None) -> List[Dict[str, Any]]:
        doc = await self.query({"query": "clients"}, timeout)
        return ss.reply_member("clients", doc, "clients")  # type: ignore[no-any-return]

    async def stats(self, timeout: Optional[float] = None) -> Dict[str, int]:
        doc = await self.query({"query": "stats"}, timeout)
        return ss.reply_member("stats", doc, "report")  # type: ignore[no-any-return]


async def connect(name: str, **options: Any) -> AsyncClient:
    """An AsyncClient, connected (the options of AsyncClient)."""
    client = AsyncClient(name, **options)
    await client.connect()
    return client

"""Fixtures: a real zelvo-hub in a temporary directory, a fake hub, and both clients behind
one blocking interface so that every behaviour is checked on each of them.

The hub and zelvo-ipc come from $ZELVO_HUB and $ZELVO_IPC (python/run-tests sets them
from the build tree), else from ../build/tools.
"""
from __future__ import annotations

import asyncio
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

import pytest

import zelvo
from zelvo import aio

ROOT = pathlib.Path(__file__).resolve().parents[2]
HUB = os.environ.get("ZELVO_HUB", str(ROOT / "build" / "tools" / "zelvo-hub"))
CLI = os.environ.get("ZELVO_IPC", str(ROOT / "build" / "tools" / "zelvo-ipc"))
WAIT = 10.0  # every wait of the tests ends after this long

if os.environ.get("ZELVO_TEST_INSTALLED"):
    # python/run-tests: the package under test is the wheel installed in the venv.
    assert "site-packages" in zelvo.__file__, zelvo.__file__


def wait_until(check: Callable[[], bool], what: str, timeout: float = WAIT) -> None:
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.01)


class Hub:
    """zelvo-hub serving directory; its log goes to directory/hub.err."""

    def __init__(self, directory: str, args: List[str], prefix: List[str]) -> None:
        self.directory = directory
        self.args = args
        self.prefix = prefix
        self.proc: Optional[subprocess.Popen[bytes]] = None
        self.socket = zelvo.socket_path_in_dir(directory)
        self.observer: Optional[zelvo.Client] = None

    def start(self) -> "Hub":
        err = open(os.path.join(self.directory, "hub.err"), "ab")
        self.proc = subprocess.Popen(
            self.prefix + [HUB, "--install-dir", self.directory, "--stats-interval", "0"] + self.args,
            stdout=subprocess.DEVNULL, stderr=err)
        err.close()
        wait_until(lambda: "listening on" in self.log() or self.proc.poll() is not None,  # type: ignore[union-attr]
                   "the hub to listen")
        assert self.proc.poll() is None, self.log()
        return self

    def log(self) -> str:
        with open(os.path.join(self.directory, "hub.err"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self) -> None:
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(WAIT)
        # The next start waits for a fresh "listening" line.
        os.replace(os.path.join(self.directory, "hub.err"),
                   os.path.join(self.directory, "hub.err.old"))
        self.proc = None

    def wait_client(self, name: str,
                    check: Callable[[Dict[str, Any]], bool] = lambda c: True) -> None:
        """Waits until the hub lists a client process of that name for which check holds.
        The observer asking stays connected, so that its coming and going sends no
        notices to the clients under test."""
        if self.observer is None:
            self.observer = zelvo.Client("test-observer", directory=self.directory,
                                         reconnect=True)
        observer = self.observer

        def seen() -> bool:
            return any(c["name"] == name and c["kind"] == "process" and check(c)
                       for c in observer.clients())
        wait_until(seen, "the hub to list %s" % name)

    def restart(self) -> None:
        self.stop()
        self.start()


@pytest.fixture
def short_dir() -> Iterator[pathlib.Path]:
    """A directory of a short name: the socket path must fit 107 bytes."""
    path = tempfile.mkdtemp(prefix="zpy-", dir="/tmp")
    yield pathlib.Path(path)
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def hub(short_dir: pathlib.Path) -> Iterator[Hub]:
    h = Hub(str(short_dir), ["--echo", "T_ECHO"], []).start()
    yield h
    if h.observer is not None:
        h.observer.close()
    h.stop()


class AsyncAdapter:
    """zelvo.aio.AsyncClient driven from blocking test code: its loop runs in a thread."""

    def __init__(self, name: str, **options: Any) -> None:
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        connect = options.pop("connect", True)
        self.client: aio.AsyncClient = self.run(self._make(name, options))
        if connect:
            self.run(self.client.connect())

    async def _make(self, name: str, options: Dict[str, Any]) -> aio.AsyncClient:
        return aio.AsyncClient(name, **options)

    def run(self, coro: Any, timeout: float = 3 * WAIT) -> Any:
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def __getattr__(self, attr: str) -> Any:
        value = getattr(self.client, attr)
        if not callable(value):
            return value

        def call(*args: Any, **kwargs: Any) -> Any:
            result = value(*args, **kwargs)
            return self.run(result) if asyncio.iscoroutine(result) else result
        return call

    def __iter__(self) -> Iterator[zelvo.Delivery]:
        it = self.client.__aiter__()
        while True:
            try:
                yield self.run(it.__anext__())
            except StopAsyncIteration:
                return

    def shutdown(self) -> None:
        try:
            self.run(self.client.close())
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(WAIT)
            self.loop.close()


CLIENT_KINDS = ["blocking", "asyncio"]


@pytest.fixture(params=CLIENT_KINDS)
def make(request: pytest.FixtureRequest, hub: Hub) -> Iterator[Callable[..., Any]]:
    """make(name, **options): a connected client of the kind under test, closed at the end."""
    made: List[Any] = []

    def factory(name: str, **options: Any) -> Any:
        options.setdefault("directory", hub.directory)
        if request.param == "blocking":
            c: Any = zelvo.Client(name, **options)
        else:
            c = AsyncAdapter(name, **options)
        made.append(c)
        return c
    factory.kind = request.param  # type: ignore[attr-defined]
    yield factory
    for c in made:
        c.shutdown() if isinstance(c, AsyncAdapter) else c.close()


def expect_nothing(client: Any, within: float = 0.3) -> None:
    with pytest.raises(zelvo.TimeoutError):
        got = client.receive(within)
        raise AssertionError("unexpected delivery %r %r" % (got, got.data[:80]))


def cli(hub_dir: str, name: str, *args: str) -> List[str]:
    return [CLI, "--dir", hub_dir, "--name", name, *args]


def run_cli(hub_dir: str, name: str, *args: str) -> str:
    done = subprocess.run(cli(hub_dir, name, *args), capture_output=True, timeout=WAIT)
    assert done.returncode == 0, done.stderr
    return done.stdout.decode()


def json_lines(text: str) -> List[Dict[str, Any]]:
    return [json.loads(line) for line in text.splitlines() if line.strip()]


class FakeHub:
    """A socket server in the test: accepts one client, reads its HELLO, writes the
    script's bytes, answers each QUERY with the next of replies, and keeps the connection
    open until stopped (or closes it when close_after)."""

    def __init__(self, directory: str, script: bytes, close_after: bool = False,
                 replies: Tuple[Tuple[float, bytes], ...] = ()) -> None:
        self.path = zelvo.socket_path_in_dir(directory)
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(self.path)
        self.server.listen(4)
        self.script = script
        self.close_after = close_after
        self.replies = replies  # per QUERY read: a delay, then the bytes to send
        self.hello: Optional[Tuple[int, bytes]] = None
        self.stop_event = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _read_frame(self, conn: socket.socket) -> Tuple[int, bytes]:
        head = b""
        while len(head) < 8:
            chunk = conn.recv(8 - len(head))
            if not chunk:
                raise EOFError
            head += chunk
        length, kind = int.from_bytes(head[:4], "little"), head[4]
        body = b""
        while len(body) < length:
            chunk = conn.recv(length - len(body))
            if not chunk:
                raise EOFError
            body += chunk
        return kind, body

    def _serve(self) -> None:
        self.server.settimeout(WAIT)
        try:
            conn, _ = self.server.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(WAIT)
            try:
                self.hello = self._read_frame(conn)
                conn.sendall(self.script)
                for delay, reply in self.replies:
                    self._read_frame(conn)
                    time.sleep(delay)
                    conn.sendall(reply)
            except (OSError, EOFError):
                return
            if not self.close_after:
                self.stop_event.wait(WAIT)

    def stop(self) -> None:
        self.stop_event.set()
        self.server.close()
        self.thread.join(WAIT)

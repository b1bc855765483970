"""What only one of the clients has: asyncio tasks sharing one AsyncClient, threads
sharing one blocking Client, and close() ending a wait to reconnect."""
from __future__ import annotations

import asyncio
import threading
import time
from typing import Any, Callable, List

import zelvo
from conftest import WAIT, Hub
from zelvo import aio

Make = Callable[..., Any]


def test_tasks_share_an_async_client(hub: Hub) -> None:
    async def main() -> None:
        async with aio.AsyncClient("rx", directory=hub.directory, max_buffered=4096) as rx:
            tx = await aio.connect("tx", directory=hub.directory)
            await rx.subscribe(["T_TASKS"])
            await asyncio.to_thread(hub.wait_client, "rx", lambda c: "T_TASKS" in c["white_types"])

            async def sender(k: int) -> None:
                for i in range(25):
                    await tx.send({"type": "T_TASKS", "k": k, "i": i, "pad": "x" * 2000})

            async def reader() -> List[Any]:
                got = []
                async for d in rx:
                    got.append(d.json())
                    if len(got) == 100:
                        return got
                return got

            reading = asyncio.ensure_future(reader())
            await asyncio.gather(*(sender(k) for k in range(4)))
            stats = await rx.stats()  # a query while the reader task waits for packets
            got = await asyncio.wait_for(reading, WAIT)
            await tx.close()
            assert isinstance(stats, dict)
            for k in range(4):  # each task's packets in its order, none lost or torn
                assert [p["i"] for p in got if p["k"] == k] == list(range(25))
        assert not rx.connected
    asyncio.run(asyncio.wait_for(main(), 3 * WAIT))


def test_threads_share_a_blocking_client(hub: Hub) -> None:
    with zelvo.Client("rx", directory=hub.directory) as rx, \
            zelvo.Client("tx", directory=hub.directory) as tx:
        rx.subscribe(["T_THREADS"])
        hub.wait_client("rx", lambda c: "T_THREADS" in c["white_types"])

        def sender(k: int) -> None:
            for i in range(25):
                tx.send({"type": "T_THREADS", "k": k, "i": i, "pad": "y" * 5000})
        threads = [threading.Thread(target=sender, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(WAIT)
        got = [rx.receive(WAIT).json() for _ in range(100)]
        for k in range(4):
            assert [p["i"] for p in got if p["k"] == k] == list(range(25))


def test_close_ends_a_wait_to_reconnect(make: Make, hub: Hub) -> None:
    c = make("waiting", reconnect=True)
    hub.stop()
    closer = threading.Timer(0.5, c.close)
    closer.start()
    t0 = time.monotonic()
    assert list(c) == []  # lost, tries to reconnect, then close() ends the loop
    assert time.monotonic() - t0 < WAIT / 2
    closer.join()


def test_a_receive_with_a_timeout_does_not_wait_longer_to_reconnect(make: Make, hub: Hub) -> None:
    c = make("waiting", reconnect=True)
    hub.stop()
    t0 = time.monotonic()
    try:
        c.receive(0.5)
        raise AssertionError("received without a hub")
    except zelvo.TimeoutError as exc:
        assert "could not reconnect" in str(exc) or "no packet" in str(exc)
    assert time.monotonic() - t0 < 2

"""The Python client as a reader process of the bench harness (bench_readers.cpp).

    python_reader.py PACKAGE_DIR asyncio|blocking SOCKET NAME

Connects as NAME, writes 'R' on descriptor 3, waits for 'G', counts the packets until
one that begins with 'E', then writes the count (u64, little-endian) on descriptor 3.
"""
import asyncio
import os
import struct
import sys


def handshake() -> None:
    os.write(3, b"R")
    if os.read(3, 1) != b"G":
        sys.exit(1)


def report(count: int) -> None:
    os.write(3, struct.pack("<Q", count))


async def read_async(socket: str, name: str) -> None:
    from zelvo import aio
    client = await aio.connect(name, socket=socket)
    handshake()
    count = 0
    async for delivery in client:
        if delivery.data[:1] == b"E":
            break
        count += 1
    report(count)
    await client.close()


def read_blocking(socket: str, name: str) -> None:
    import zelvo
    with zelvo.Client(name, socket=socket) as client:
        handshake()
        count = 0
        for delivery in client:
            if delivery.data[:1] == b"E":
                break
            count += 1
        report(count)


def main() -> None:
    package, mode, socket, name = sys.argv[1:5]
    sys.path.insert(0, package)
    if mode == "asyncio":
        asyncio.run(read_async(socket, name))
    else:
        read_blocking(socket, name)


if __name__ == "__main__":
    main()

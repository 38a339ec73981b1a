#!/usr/bin/env python3
"""A slow shop link on loopback: a TCP proxy in front of one server.

    link_simulator.py --target-port P [--target-host H] [--rtt-ms R] [--rate-mbit B]

Binds 127.0.0.1 port 0 and prints the chosen port as its first line on stdout (as the other
test servers do), then forwards every connection to H:P (default 127.0.0.1) with:

  - every piece of data delayed by half the round trip in each direction;
  - a new connection delayed by one round trip before its first byte moves (the TCP
    handshake a real link costs);
  - the bandwidth of each direction of the whole link limited to B Mbit/s (0: no limit),
    shared by all connections in the order their data arrives. Without a limit a plain GET
    would arrive at once from the proxy's buffers and no comparison would mean anything.

Each connection buffers at most a bounded amount per direction (like a TCP window), so the
proxy's memory stays small whatever passes through it. The proxy sets TCP_NODELAY on both
sides: it adds no Nagle delay of its own. (A backend that writes one answer in two pieces
still meets Nagle's algorithm and delayed acknowledgements on its own socket: the project's
servers write each answer whole.)
"""

import argparse
import asyncio
import socket
import sys
import time

READ_SIZE = 16384
# Bytes a direction of one connection may hold between reading and delivering.
WINDOW = 512 * 1024


class Direction:
    """One direction of the whole link: its delay and its shared bandwidth."""

    def __init__(self, delay, rate_bytes):
        self.delay = delay
        self.rate = rate_bytes
        self.free_at = 0.0  # when the link has sent everything given so far

    def departure(self, size):
        """The time the last byte of `size` bytes given now leaves the link's sender."""
        now = time.monotonic()
        if self.rate <= 0:
            return now
        start = max(now, self.free_at)
        self.free_at = start + size / self.rate
        return self.free_at


async def pump(reader, writer, direction):
    """Copies reader to writer through `direction` until end of stream."""
    queue = asyncio.Queue()
    space = asyncio.Condition()
    held = 0

    async def deliver():
        nonlocal held
        while True:
            item = await queue.get()
            if item is None:
                break
            arrive, data = item
            wait = arrive - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()
            async with space:
                held -= len(data)
                space.notify_all()
        if writer.can_write_eof():
            writer.write_eof()

    sender = asyncio.ensure_future(deliver())
    try:
        while True:
            data = await reader.read(READ_SIZE)
            if not data:
                break
            async with space:
                await space.wait_for(lambda: held < WINDOW)
                held += len(data)
            queue.put_nowait((direction.departure(len(data)) + direction.delay, data))
    except (ConnectionError, OSError):
        pass
    finally:
        queue.put_nowait(None)
    try:
        await sender
    except (ConnectionError, OSError):
        pass


def no_delay(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target-host", default="127.0.0.1")
    parser.add_argument("--target-port", type=int, required=True)
    parser.add_argument("--rtt-ms", type=float, default=20.0)
    parser.add_argument("--rate-mbit", type=float, default=20.0)
    options = parser.parse_args()

    rtt = options.rtt_ms / 1000.0
    rate = options.rate_mbit * 1e6 / 8
    upstream = Direction(rtt / 2, rate)
    downstream = Direction(rtt / 2, rate)

    async def serve(client_reader, client_writer):
        no_delay(client_writer)
        server_writer = None
        try:
            # The handshake of a real link: one round trip before anything moves.
            await asyncio.sleep(rtt)
            server_reader, server_writer = await asyncio.open_connection(
                options.target_host, options.target_port)
            no_delay(server_writer)
            await asyncio.gather(pump(client_reader, server_writer, upstream),
                                 pump(server_reader, client_writer, downstream))
        except (ConnectionError, OSError):
            pass
        finally:
            for w in (client_writer, server_writer):
                if w is not None:
                    w.close()

    server = await asyncio.start_server(serve, "127.0.0.1", 0, backlog=256)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)

#!/usr/bin/env python3
"""A home line in front of a local server, for the benchmarks: a TCP proxy
on 127.0.0.1 whose server-to-client bytes share one rate, whatever the
number of connections, and whose bytes in both directions arrive half a
round trip after they were sent.

    bench/shaper.py --listen PORT --to PORT [--rate 10m] [--rtt 20ms]

--rate is written as nginx writes limit_rate: 10m is 10 MiB/s, 500k is
500 KiB/s, a plain number is bytes per second, 0 is no limit. --rtt is
written NNms or NNs (0: no delay). With --listen 0 the system picks the
port. Once it accepts connections the proxy prints
"listening on 127.0.0.1:PORT" on a line of its own; it stops on SIGTERM or
SIGINT.

A nginx limit_rate holds each connection on its own, so a client with four
connections would get four times the line. Here all connections draw on one
token bucket; they take turns on it, so parallel downloads share the rate
about evenly. The delay holds data back without slowing it down: each chunk
is stamped on the way in and let out when its time comes, so a full pipe
still carries the whole rate. The TCP handshake itself is the kernel's and
completes at once: a new connection costs no round trip before its first
request.

Other programs start it with start(), as a process of its own, so that its
work does not share an interpreter lock with what measures through it.
"""
import argparse
import asyncio
import collections
import contextlib
import re
import select
import signal
import subprocess
import sys

HOST = "127.0.0.1"
UNITS = {"": 1, "k": 1 << 10, "m": 1 << 20, "g": 1 << 30}
# Small enough that even a transfer of a few hundred KiB sees the rate, not
# the burst.
BURST = 64 << 10
# A connection asks the bucket for at most this much at a time, so that
# parallel connections interleave finely.
DOWN_CHUNK = 16 << 10
UP_CHUNK = 64 << 10
# Bytes one direction may hold back before it stops reading: far above
# rate x delay for any line we model, and a bound when a client stops reading.
IN_FLIGHT = 4 << 20


def parse_rate(text):
    """'10m' -> 10485760 bytes per second; '0' -> 0 (no limit)."""
    match = re.fullmatch(r"(\d+)([kKmMgG]?)", text)
    if not match:
        raise ValueError(f"{text!r} is not a rate like 10m, 500k or 1000000")
    return int(match[1]) * UNITS[match[2].lower()]


def parse_rtt(text):
    """'20ms' -> 0.02 seconds; '0' -> 0."""
    if text == "0":
        return 0.0
    match = re.fullmatch(r"(\d+(?:\.\d+)?)(ms|s)", text)
    if not match:
        raise ValueError(f"{text!r} is not a round trip like 20ms or 0.1s")
    return float(match[1]) / (1000 if match[2] == "ms" else 1)


class Bucket:
    """One token bucket for all connections. A taker that finds too few
    tokens runs the bucket into debt and sleeps it off while holding the
    lock; the lock serves waiters in order, so connections take turns."""

    def __init__(self, rate, burst=BURST):
        self.rate, self.burst = rate, burst
        self.tokens = burst
        self.stamp = asyncio.get_running_loop().time()
        self.lock = asyncio.Lock()

    async def take(self, count):
        async with self.lock:
            now = asyncio.get_running_loop().time()
            self.tokens = min(self.burst, self.tokens + (now - self.stamp) * self.rate)
            self.stamp = now
            self.tokens -= count
            if self.tokens < 0:
                # Oversleeping is no loss: the refill counts the real time.
                await asyncio.sleep(-self.tokens / self.rate)


class DelayLine:
    """One direction of the line: each chunk comes out `delay` seconds after
    it went in, in order. b"" stands for the end of the stream and is
    delayed like data, so a half-close arrives after the bytes before it."""

    def __init__(self, delay):
        self.delay = delay
        self.items = collections.deque()
        self.size = 0
        self.room = asyncio.Event()
        self.room.set()
        self.ready = asyncio.Event()

    async def put(self, data):
        while self.size >= IN_FLIGHT:
            self.room.clear()
            await self.room.wait()
        self.items.append((asyncio.get_running_loop().time() + self.delay, data))
        self.size += len(data)
        self.ready.set()

    async def get(self):
        while not self.items:
            self.ready.clear()
            await self.ready.wait()
        due, data = self.items.popleft()
        wait = due - asyncio.get_running_loop().time()
        if wait > 0:
            await asyncio.sleep(wait)
        self.size -= len(data)
        self.room.set()
        return data


async def carry(reader, line, bucket, chunk):
    """Reads one side into the line; the bucket, if any, paces the reads."""
    while True:
        data = await reader.read(chunk)
        if data and bucket:
            await bucket.take(len(data))
        await line.put(data)
        if not data:
            return


async def deliver(line, writer):
    """Writes what leaves the line to the other side; passes the end on as a
    half-close, so the other side may still answer."""
    while True:
        data = await line.get()
        if not data:
            if writer.can_write_eof():
                writer.write_eof()
            return
        writer.write(data)
        await writer.drain()


class Shaper:
    def __init__(self, to_port, rate, rtt):
        self.to_port = to_port
        self.rate, self.rtt = rate, rtt
        self.bucket = None
        self.tasks = set()

    def accept(self, client_reader, client_writer):
        # Our own task rather than the one asyncio would make of a
        # coroutine: shutdown cancels these, and asyncio reports a
        # cancelled connection task of its own as an error.
        task = asyncio.create_task(self.serve(client_reader, client_writer))
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    async def serve(self, client_reader, client_writer):
        server_writer = None
        clean = False
        try:
            server_reader, server_writer = await asyncio.open_connection(HOST, self.to_port)
            up, down = DelayLine(self.rtt / 2), DelayLine(self.rtt / 2)
            async with asyncio.TaskGroup() as group:
                group.create_task(carry(client_reader, up, None, UP_CHUNK))
                group.create_task(deliver(up, server_writer))
                group.create_task(carry(server_reader, down, self.bucket,
                                        DOWN_CHUNK if self.bucket else UP_CHUNK))
                group.create_task(deliver(down, client_writer))
            clean = True
        except* OSError:
            pass  # a reset or a refused connection: both sides are dropped below
        finally:
            writers = [w for w in (client_writer, server_writer) if w]
            for writer in writers:
                if clean:
                    writer.close()
                else:
                    # Drops what is still buffered: the other side learns at
                    # once that the connection broke.
                    writer.transport.abort()
            with contextlib.suppress(Exception):
                await asyncio.gather(*(w.wait_closed() for w in writers), return_exceptions=True)

    async def run(self, listen_port):
        loop = asyncio.get_running_loop()
        if self.rate:
            self.bucket = Bucket(self.rate)
        stop = asyncio.Event()
        for signum in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(signum, stop.set)
        server = await asyncio.start_server(self.accept, HOST, listen_port)
        port = server.sockets[0].getsockname()[1]
        print(f"listening on {HOST}:{port}", flush=True)
        await stop.wait()
        server.close()
        for task in list(self.tasks):
            task.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)
        await server.wait_closed()


def start(to_port, rate, rtt, listen_port=0, timeout=10):
    """Runs the shaper in its own process in front of 127.0.0.1:to_port;
    rate and rtt as on its command line. Returns (process, port) once it
    accepts connections; the caller terminates the process."""
    proc = subprocess.Popen([sys.executable, __file__, "--listen", str(listen_port),
                             "--to", str(to_port), "--rate", rate, "--rtt", rtt],
                            stdout=subprocess.PIPE, text=True)
    line = ""
    if select.select([proc.stdout], [], [], timeout)[0]:
        line = proc.stdout.readline()
    match = re.fullmatch(r"listening on [\d.]+:(\d+)\n", line)
    if not match:
        proc.kill()
        proc.wait()
        raise SystemExit("bench: the shaper did not start")
    return proc, int(match[1])


def main():
    parser = argparse.ArgumentParser(description="A TCP proxy on 127.0.0.1 with one rate "
                                     "shared by all connections and a round-trip delay.")
    parser.add_argument("--listen", type=int, required=True, help="port to listen on (0: any)")
    parser.add_argument("--to", type=int, required=True, help="port of the server on 127.0.0.1")
    parser.add_argument("--rate", default="10m",
                        help="server-to-client rate shared by all connections, as nginx's "
                             "limit_rate: 10m, 500k, bytes; 0 is no limit (default 10m)")
    parser.add_argument("--rtt", default="20ms",
                        help="round trip added, half each way: NNms or NNs, 0 for none "
                             "(default 20ms)")
    args = parser.parse_args()
    try:
        rate, rtt = parse_rate(args.rate), parse_rtt(args.rtt)
    except ValueError as error:
        parser.error(str(error))
    asyncio.run(Shaper(args.to, rate, rtt).run(args.listen))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Resident memory of a running service around a burst of hub connections.

  ws_burst_rss.py PID URL [connections=1000] [seconds=10] [after=60]

PID is the service's process, URL its hub ("ws://127.0.0.1:8080/ws/mq").
Prints the resident size (VmRSS) and thread count of the process: before,
the peak while `connections` clients are subscribed to one topic and a
publisher sends 300-byte messages to it (10 a second for `seconds`), once
they have all closed, and `after` seconds later. Needs python3-websockets
and descriptors for the connections (ulimit -n).
"""
import asyncio
import json
import sys
import time

import websockets

# The resident size and threads of a process and their peak, as the whole
# service's burst script reads them (this script's folder is on the path
# when it runs).
from burst_rss import PeakSampler, status

ORIGIN = "http://127.0.0.1"


def mib(n):
    return f"{n / (1 << 20):.1f} MiB"


async def main():
    pid, url = int(sys.argv[1]), sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    seconds = int(sys.argv[4]) if len(sys.argv) > 4 else 10
    after = int(sys.argv[5]) if len(sys.argv) > 5 else 60
    before = status(pid)
    sampler = PeakSampler(pid, 0.1, before)
    received = 0

    async def subscriber():
        ws = await websockets.connect(url, origin=ORIGIN, max_queue=None, ping_interval=None, open_timeout=60)
        await ws.send(json.dumps({"__topic": "/cmd", "cmd": "subscribe", "channels": "burst"}))
        await ws.recv()
        return ws

    async def reader(ws):
        nonlocal received
        try:
            async for _ in ws:
                received += 1
        except websockets.ConnectionClosed:
            pass

    conns = []
    for start in range(0, count, 100):
        conns += await asyncio.gather(*[subscriber() for _ in range(min(100, count - start))])
    readers = [asyncio.create_task(reader(ws)) for ws in conns]
    pub = await websockets.connect(url, origin=ORIGIN, ping_interval=None)
    body = "x" * 260
    sent = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        await pub.send(json.dumps({"__topic": "burst", "i": sent, "d": body}))
        sent += 1
        await asyncio.sleep(0.1)
    await asyncio.sleep(3)
    await asyncio.gather(*[ws.close() for ws in conns + [pub]], return_exceptions=True)
    await asyncio.gather(*readers, return_exceptions=True)
    await asyncio.sleep(1)
    peak = await sampler.stop()
    closed = status(pid)
    await asyncio.sleep(after)
    later = status(pid)
    print(f"connections {count}, messages {sent}, deliveries {received} of {sent * count}")
    print(f"before      {mib(before[0])}, {before[1]} threads")
    print(f"peak        {mib(peak[0])}, {peak[1]} threads")
    print(f"closed      {mib(closed[0])}, {closed[1]} threads")
    print(f"{after} s later {mib(later[0])}, {later[1]} threads")


asyncio.run(main())

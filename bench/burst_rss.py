#!/usr/bin/python3
"""Resident memory of the running service around a burst of connections.

  burst_rss.py PID HOST:PORT [options]

Opens --connections connections at once to the service and keeps them all
open through the burst, then closes them (--rounds times, one burst after
the other) and watches the process for --after seconds. Prints the resident size (VmRSS of /proc/PID/status) and thread
count: before, the peak while the burst ran, just after every connection
closed, and every --every seconds after that; with --smaps, what the
resident memory is made of at each of those points (main heap, the heaps of
the other allocator arenas, thread stacks, other anonymous memory, files).

Loads (--load):
  reports  each connection posts --requests requests to
           /api/web/sys/AccountAuth over one keep-alive HTTP/1.1 connection,
           each with --reports session reports (every report a session of
           its own), the way the casters do
  hub      each connection subscribes to one topic of the hub at /ws/mq and
           receives what a publisher sends there: --messages messages of
           300 bytes, 10 a second
  mix      half and half
  routes   each connection goes round the routes over one keep-alive
           HTTP/1.1 connection: session reports to AccountAuth, the open
           DB resource "Region-Conf-list", a file of the web root

--key is the service's "internal-key" (sent with every request, and as the
hub's query parameter). Needs only python3 and descriptors for the
connections (ulimit -n).
"""
import argparse
import asyncio
import base64
import json
import os
import struct
import sys
import time

MIB = 1 << 20


def status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return int(fields["VmRSS"].split()[0]) * 1024, int(fields["Threads"])


class PeakSampler:
    """The highest resident size and thread count of a process while it runs."""

    def __init__(self, pid, interval, start=(0, 0)):
        self.pid, self.interval, self.peak = pid, interval, list(start)
        self.sampling = True
        self.task = asyncio.create_task(self.run())

    async def run(self):
        while self.sampling:
            rss, threads = status(self.pid)
            self.peak[0] = max(self.peak[0], rss)
            self.peak[1] = max(self.peak[1], threads)
            await asyncio.sleep(self.interval)

    async def stop(self):
        self.sampling = False
        await self.task
        return self.peak


def smaps(pid):
    """Resident bytes by kind, from /proc/PID/smaps.

    The allocator's arenas other than the main one each live in a region of
    64 MiB aligned to 64 MiB (the used part read-write, the rest without
    access); a pool thread's stack is a read-write region right above a
    guard page without access.
    """
    regions = []
    cur = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if "-" in parts[0] and len(parts) >= 5 and not parts[0].endswith(":"):
                lo, hi = (int(x, 16) for x in parts[0].split("-"))
                cur = {"lo": lo, "hi": hi, "perm": parts[1], "name": parts[5] if len(parts) > 5 else "", "rss": 0}
                regions.append(cur)
            elif parts[0] == "Rss:" and cur is not None:
                cur["rss"] = int(parts[1]) * 1024
    kinds = {"heap": 0, "arenas": 0, "stacks": 0, "anon": 0, "files": 0}
    counts = {"arenas": 0, "stacks": 0}
    arena = 64 * MIB
    for i, r in enumerate(regions):
        if r["name"] == "[heap]":
            kinds["heap"] += r["rss"]
        elif r["name"].startswith("/"):
            kinds["files"] += r["rss"]
        elif r["name"] == "":
            prev = regions[i - 1] if i > 0 else None
            if r["perm"].startswith("rw") and r["lo"] % arena == 0:
                kinds["arenas"] += r["rss"]
                counts["arenas"] += 1
            elif (r["perm"].startswith("rw") and prev is not None and prev["hi"] == r["lo"]
                  and prev["perm"].startswith("---") and prev["hi"] - prev["lo"] <= 64 * 1024):
                kinds["stacks"] += r["rss"]
                counts["stacks"] += 1
            else:
                kinds["anon"] += r["rss"]
        else:
            kinds["anon"] += r["rss"]
    return kinds, counts


def mib(n):
    return f"{n / MIB:.1f} MiB"


def show(label, pid, with_smaps):
    rss, threads = status(pid)
    line = f"{label:<14} {mib(rss):>10}, {threads:4d} threads"
    if with_smaps:
        kinds, counts = smaps(pid)
        line += (f"  | heap {mib(kinds['heap'])}, arenas {mib(kinds['arenas'])} ({counts['arenas']}),"
                 f" stacks {mib(kinds['stacks'])} ({counts['stacks']}), other anon {mib(kinds['anon'])},"
                 f" files {mib(kinds['files'])}")
    print(line, flush=True)
    return rss


GGA = "$GPGGA,023634.00,3958.9,N,11620.1,E,1,12,0.9,45.3,M,-2.1,M,,*5B"


def report(session, account):
    return {"fsessionid": session, "fuserid": account, "fowneruserid": "owner1",
            "flastposilng": 116.123456, "flastposilat": 39.98, "flastposiflag": 4,
            "flogintime": "2026-12-16 10:00:00", "flasttime": "2026-12-16 10:05:00", "fstate": "0",
            "frecvbytes": "1200", "fsendbytes": "34000", "flastdata": GGA}


async def read_reply(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    status_code = int(head.split(b" ", 2)[1])
    body = await reader.readexactly(length) if length else b""
    return status_code, body


class Counts:
    def __init__(self):
        self.opened = 0
        self.answered = 0
        self.refused = 0
        self.delivered = 0
        self.errors = []


def post(host, path, body):
    return (b"POST " + path + b" HTTP/1.1\r\nHost: " + host.encode() +
            b"\r\nContent-Type: application/json\r\nContent-Length: " + str(len(body)).encode() +
            b"\r\n\r\n" + body)


def reports_request(host, args, conn_no, r):
    lst = [report(f"b{os.getpid()}-{conn_no}-{r}-{i}", f"acc{conn_no % 97}") for i in range(args.reports)]
    return post(host, b"/api/web/sys/AccountAuth", json.dumps({"internal-key": args.key, "list": lst}).encode())


def route_request(host, args, conn_no, r):
    """The r-th request of a routes connection, and whether its reply is a JSON "code":0."""
    turn = (conn_no + r) % 3
    if turn == 0:
        return reports_request(host, args, conn_no, r), True
    if turn == 1:
        return post(host, b"/api/web/Region-Conf-list/list", b"{}"), True
    return b"GET / HTTP/1.1\r\nHost: " + host.encode() + b"\r\n\r\n", False


async def reports_conn(host, port, args, conn_no, start, counts):
    reader, writer = await asyncio.open_connection(host, port)
    counts.opened += 1
    await start.wait()
    until = time.monotonic() + args.seconds if args.seconds else None
    try:
        r = 0
        while (r < args.requests) if until is None else (time.monotonic() < until):
            if args.load == "routes":
                request, json_reply = route_request(host, args, conn_no, r)
            else:
                request, json_reply = reports_request(host, args, conn_no, r), True
            r += 1
            writer.write(request)
            await writer.drain()
            code, reply = await read_reply(reader)
            if code == 200 and (not json_reply or b'"code":0' in reply):
                counts.answered += 1
            else:
                counts.refused += 1
                if len(counts.errors) < 3:
                    counts.errors.append(f"{code} {reply[:120]!r}")
    finally:
        writer.close()


def ws_frame(text):
    data = text.encode()
    mask = os.urandom(4)
    n = len(data)
    if n < 126:
        head = struct.pack("!BB", 0x81, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x81, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


async def ws_read_frame(reader):
    b0, b1 = await reader.readexactly(2)
    n = b1 & 0x7F
    if n == 126:
        (n,) = struct.unpack("!H", await reader.readexactly(2))
    elif n == 127:
        (n,) = struct.unpack("!Q", await reader.readexactly(8))
    payload = await reader.readexactly(n)
    return b0 & 0x0F, payload


async def ws_open(host, port, key):
    reader, writer = await asyncio.open_connection(host, port)
    nonce = base64.b64encode(os.urandom(16)).decode()
    query = f"?internal-key={key}" if key else ""
    writer.write((f"GET /ws/mq{query} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {nonce}\r\nSec-WebSocket-Version: 13\r\n"
                  f"Origin: http://{host}\r\n\r\n").encode())
    head = await reader.readuntil(b"\r\n\r\n")
    if b" 101 " not in head.split(b"\r\n")[0]:
        writer.close()
        raise RuntimeError("hub refused: %r" % head.split(b"\r\n")[0])
    return reader, writer


async def hub_conn(host, port, args, start, done, counts):
    reader, writer = await ws_open(host, port, args.key)
    try:
        writer.write(ws_frame(json.dumps({"__topic": "/cmd", "cmd": "subscribe", "channels": "burst"})))
        await writer.drain()
        await ws_read_frame(reader)  # the subscription's answer
        counts.opened += 1
        await start.wait()
        # One read stays pending across the waits, so no frame is cut in half.
        ended = asyncio.ensure_future(done.wait())
        frame = asyncio.ensure_future(ws_read_frame(reader))
        while True:
            finished, _ = await asyncio.wait({frame, ended}, return_when=asyncio.FIRST_COMPLETED)
            if frame not in finished:
                frame.cancel()
                break
            op, _ = frame.result()
            if op == 8:
                break
            if op == 1:
                counts.delivered += 1
            frame = asyncio.ensure_future(ws_read_frame(reader))
        ended.cancel()
    finally:
        writer.close()


async def publisher(host, port, args, start, done):
    reader, writer = await ws_open(host, port, args.key)
    await start.wait()
    body = "x" * 260
    for i in range(args.messages):
        writer.write(ws_frame(json.dumps({"__topic": "burst", "i": i, "d": body})))
        await writer.drain()
        await asyncio.sleep(0.1)
    await asyncio.sleep(2)
    done.set()
    writer.close()


async def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("pid", type=int)
    p.add_argument("addr")
    p.add_argument("--load", choices=["reports", "hub", "mix", "routes"], default="reports")
    p.add_argument("--connections", type=int, default=1000)
    p.add_argument("--requests", type=int, default=20, help="requests per reports or routes connection")
    p.add_argument("--seconds", type=float, default=0,
                   help="reports and routes connections send requests this long instead of --requests")
    p.add_argument("--reports", type=int, default=5, help="session reports per request")
    p.add_argument("--messages", type=int, default=100, help="messages the hub's publisher sends")
    p.add_argument("--key", default="", help="the service's internal-key")
    p.add_argument("--after", type=int, default=60, help="seconds to watch after the burst")
    p.add_argument("--every", type=int, default=10, help="seconds between the samples after")
    p.add_argument("--rounds", type=int, default=1, help="bursts one after the other")
    p.add_argument("--smaps", action="store_true")
    args = p.parse_args()
    host, _, port = args.addr.rpartition(":")
    port = int(port)
    pid = args.pid

    print(f"load {args.load}: {args.connections} connections at once"
          + ((f", for {args.seconds:g} s" if args.seconds else f", {args.requests} requests")
             + (" going round the routes" if args.load == "routes" else "")
             + f", {args.reports} reports each" if args.load != "hub" else "")
          + (f", {args.messages} hub messages" if args.load in ("hub", "mix") else ""), flush=True)
    show("before", pid, args.smaps)
    for rnd in range(args.rounds):
        sampler = PeakSampler(pid, 0.05)
        start, done = asyncio.Event(), asyncio.Event()
        counts = Counts()
        n_hub = {"reports": 0, "routes": 0, "hub": args.connections, "mix": args.connections // 2}[args.load]
        n_http = args.connections - n_hub
        began = time.monotonic()
        tasks = [asyncio.create_task(reports_conn(host, port, args, i, start, counts)) for i in range(n_http)]
        hubs = []
        for first in range(0, n_hub, 100):
            hubs += [asyncio.create_task(hub_conn(host, port, args, start, done, counts))
                     for _ in range(min(100, n_hub - first))]
            await asyncio.sleep(0.05)
        tasks += hubs
        if n_hub:
            tasks.append(asyncio.create_task(publisher(host, port, args, start, done)))
        else:
            done.set()
        # Every connection open before the first request (bounded: a refused
        # connection ends its task, which the gather below reports).
        for _ in range(600):
            if counts.opened >= args.connections or all(t.done() for t in tasks):
                break
            await asyncio.sleep(0.1)
        start.set()
        results = await asyncio.gather(*tasks, return_exceptions=True)
        broken = [r for r in results if isinstance(r, BaseException)]
        await asyncio.sleep(1)
        peak = await sampler.stop()
        label = f"round {rnd + 1}: " if args.rounds > 1 else ""
        print(f"{label}{time.monotonic() - began:.1f} s, {counts.opened} connections opened,"
              + (f" requests answered {counts.answered}, refused {counts.refused}," if n_http else "")
              + (f" hub messages delivered {counts.delivered}," if n_hub else "")
              + f" connections broken {len(broken)}"
              + (f" ({broken[0]!r})" if broken else "")
              + (f", e.g. {counts.errors[0]}" if counts.errors else ""), flush=True)
        print(f"{'peak':<14} {mib(peak[0]):>10}, {peak[1]:4d} threads", flush=True)
        show("closed", pid, args.smaps)
    waited = 0
    while waited < args.after:
        step = min(args.every, args.after - waited)
        await asyncio.sleep(step)
        waited += step
        show(f"{waited} s later", pid, args.smaps)


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(130)

#!/usr/bin/python3
"""Resident memory of the running service around large JSON bodies.

  body_rss.py PID HOST:PORT [PATH ...]

Sends each PATH (default: "/api/web/Region-Conf-list/list", open, and
"/api/web/sys/AccountAuth" without its key) a body of --numbers numbers,
'{"list":[0,0,...]}' (15 million: 30 MB), over HTTP/1.1 with its length
declared, first alone and then --at-once at once, --pause seconds apart
(the process gives its free pages back every 20 s). Prints for each the
status lines, the bytes sent and the resident size (VmRSS of
/proc/PID/status): before, the peak (VmHWM, reset before the send, so it
needs the rights to write /proc/PID/clear_refs), just after and --pause
seconds after.
"""
import argparse
import socket
import threading
import time

MIB = 1 << 20


def status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def send(addr, path, body, out, i):
    s = socket.create_connection(addr)
    s.settimeout(120)
    head = (f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    sent, reply = 0, b""
    try:
        s.sendall(head)
        view = memoryview(body)
        while sent < len(body):
            sent += s.send(view[sent:sent + MIB])
    except OSError:
        pass  # refused: the reply is read below
    try:
        while chunk := s.recv(65536):
            reply += chunk
    except OSError:
        pass
    s.close()
    out[i] = (reply.split(b"\r\n", 1)[0].decode(errors="replace"), sent)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("pid", type=int)
    p.add_argument("addr")
    p.add_argument("paths", nargs="*", default=["/api/web/Region-Conf-list/list", "/api/web/sys/AccountAuth"])
    p.add_argument("--numbers", type=int, default=15_000_000)
    p.add_argument("--at-once", type=int, default=3)
    p.add_argument("--pause", type=float, default=25)
    args = p.parse_args()
    host, port = args.addr.rsplit(":", 1)
    addr = (host, int(port))
    body = b'{"list":[' + b",".join([b"0"] * args.numbers) + b"]}"
    for path in args.paths:
        for n in (1, args.at_once):
            time.sleep(args.pause)
            before = status(args.pid, "VmRSS")
            with open(f"/proc/{args.pid}/clear_refs", "w") as f:
                f.write("5")
            out = [None] * n
            threads = [threading.Thread(target=send, args=(addr, path, body, out, i)) for i in range(n)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            peak, after = status(args.pid, "VmHWM"), status(args.pid, "VmRSS")
            time.sleep(args.pause)
            later = status(args.pid, "VmRSS")
            replies = ", ".join(f"{o[0]} ({o[1] / 1e6:.1f} MB sent)" for o in out)
            print(f"{path} x{n}: {before / MIB:.1f} MiB before, {peak / MIB:.1f} peak, {after / MIB:.1f} just after,"
                  f" {later / MIB:.1f} {args.pause:g} s after; {replies}", flush=True)


if __name__ == "__main__":
    main()

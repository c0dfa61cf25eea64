#!/usr/bin/python3
"""WebSocket peer of the WebSocket tests, on Debian's python3-websockets.

  ws_peer.py server PORT          a server on 127.0.0.1 (PORT 0: a free one)
  ws_peer.py client URL [ORIGIN [NAME:VALUE ...]]
                                  one client connection ("-" for no Origin),
                                  the header fields sent with its upgrade

Reports on stdout, one line each, flushed:
  port N                   (server) listening
  open HEX                 a connection is up, with the Origin it got (server)
  path HEX                 (server, after "open") the upgrade's path and query
  key HEX                  (server, after "path") its X-Internal-Key header ("" when none)
  text HEX                 a text frame arrived; its payload's bytes in hexadecimal
  closed CODE              the connection ended
  refused STATUS           (client) the upgrade was refused with that HTTP status
  local IP:PORT            (client) the connection's own address, before "open"
  failed HEX               (client) the connection could not be made, and why
SIGUSR1 writes the stacks of its threads to standard error.
Commands on stdin, one line each, for the current connection:
  send HEX                 sends the bytes (UTF-8, in hexadecimal) as one text frame
  silent                   stops reading: no frame, pong or close goes out
  close                    closes the connection
"""
import asyncio
import faulthandler
import signal
import sys

# A test that waited in vain for a report asks where the peer stood.
faulthandler.register(signal.SIGUSR1, all_threads=True)

import websockets  # noqa: E402  (after the handler: a stalled import shows too)

current = None


def report(*parts):
    print(" ".join(str(p) for p in parts), flush=True)


async def serve_conn(ws, path=None):
    global current
    current = ws
    report("open", ws.request_headers.get("Origin", "").encode().hex())
    if isinstance(ws, websockets.WebSocketServerProtocol):
        report("path", ws.path.encode().hex())
        report("key", ws.request_headers.get("X-Internal-Key", "").encode().hex())
    try:
        async for msg in ws:
            if isinstance(msg, str):
                report("text", msg.encode().hex())
    except websockets.ConnectionClosed:
        pass
    report("closed", ws.close_code)


async def commands():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            raise SystemExit(0)
        cmd, _, arg = line.decode().strip().partition(" ")
        ws = current
        if ws is None:
            continue
        if cmd == "send":
            await ws.send(bytes.fromhex(arg).decode())
        elif cmd == "silent":
            ws.transport.pause_reading()
        elif cmd == "close":
            await ws.close()


async def run_server(port):
    async with websockets.serve(serve_conn, "127.0.0.1", port, ping_interval=None, max_size=None) as server:
        report("port", server.sockets[0].getsockname()[1])
        await commands()


async def run_client(url, origin, headers):
    # No handshake time-out of its own: the test's wait bounds it, and a
    # loaded machine under the sanitizers can take longer than the library's
    # 10 s default.
    try:
        ws = await websockets.connect(url, origin=origin, extra_headers=headers, ping_interval=None, max_size=None,
                                      open_timeout=None)
    except websockets.InvalidStatusCode as e:
        report("refused", e.status_code)
        return
    except Exception as e:  # said to the test, which shows it in its failure
        report("failed", repr(e).encode().hex())
        return
    host, port = ws.local_address[:2]
    report("local", "%s:%d" % (host, port))
    task = asyncio.ensure_future(serve_conn(ws))
    cmd = asyncio.ensure_future(commands())
    await asyncio.wait([task, cmd], return_when=asyncio.FIRST_COMPLETED)


def main():
    if sys.argv[1] == "server":
        asyncio.run(run_server(int(sys.argv[2])))
    else:
        origin = sys.argv[3] if len(sys.argv) > 3 else "http://127.0.0.1"
        headers = [tuple(field.split(":", 1)) for field in sys.argv[4:]]
        asyncio.run(run_client(sys.argv[2], None if origin == "-" else origin, headers))


if __name__ == "__main__":
    main()

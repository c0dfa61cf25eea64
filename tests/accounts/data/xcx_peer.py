"""The code-to-session service of the mini-program platform, for the tests.

Usage: xcx_peer.py CERT KEY APPID SECRET SESSION_KEY [CODES_FILE]
Listens on HTTPS at 127.0.0.1 and a free port, which it prints as the first
line. With CODES_FILE, the login code of every exchange is appended to it as
one line before the answer, so a test can tell which codes reached it. POST /sns/jscode2session answers by the login code:
  "good-code-91x"  the session key and openid "openid-1" (only for the right appid
          and secret; otherwise an error object without a session key),
  "e500"  status 500 with a body that is no JSON,
  "stall" nothing for 30 s,
  other   an error object without a session key.
"""
import json
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CERT, KEY, APPID, SECRET, SESSION_KEY = sys.argv[1:6]
CODES_FILE = sys.argv[6] if len(sys.argv) > 6 else ""
codes_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        form = urllib.parse.parse_qs(self.rfile.read(length).decode())
        field = lambda name: form.get(name, [""])[0]
        if self.path != "/sns/jscode2session" or \
                self.headers.get("Content-Type") != "application/x-www-form-urlencoded":
            self.answer(404, "{}")
            return
        code = field("js_code")
        if CODES_FILE:
            with codes_lock, open(CODES_FILE, "a") as f:
                f.write(code + "\n")
        if code == "stall":
            time.sleep(30)
            return
        if code == "e500":
            self.answer(500, "internal error")
            return
        if code == "good-code-91x" and field("appid") == APPID and field("secret") == SECRET and \
                field("grant_type") == "authorization_code":
            self.answer(200, json.dumps({"session_key": SESSION_KEY, "openid": "openid-1"}))
            return
        self.answer(200, json.dumps({"errcode": 40029, "errmsg": "invalid code"}))


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()  # ends when the test closes its end

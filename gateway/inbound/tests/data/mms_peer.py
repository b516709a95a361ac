#!/usr/bin/env python3
"""An operator's MMS server and the relay's web port, for the retrieval tests.

Usage: mms_peer.py LOGDIR MESSAGE_FILE

Prints the port it listens on (127.0.0.1) as its first line.  Every request
is appended to LOGDIR/requests.log as "METHOD PATH"; what it does is read
from files in LOGDIR at each request, so a test can change it between
attempts:
  LOGDIR/mode        GET answers: "ok" (MESSAGE_FILE as an MMS), "500",
                     "404", "big" (3 MiB MMS), "text" (text/plain),
                     "short" (the connection closed halfway through the
                     body its Content-Length announces)
  LOGDIR/relay       answers to POST /: "200" (200 with an m-send-conf),
                     "nodigits" (a status line without digits), "headers"
                     (200 without a body), "500"
POST /notify... bodies go to LOGDIR/notify-N.bin; POST / bodies to
LOGDIR/relay-N.bin with the Authorization header in LOGDIR/relay-N.auth.
"""
import http.server
import os
import sys

LOGDIR = sys.argv[1]
MESSAGE = open(sys.argv[2], "rb").read()
MMS_TYPE = "application/vnd.wap.mms-message"


def setting(name, default):
    try:
        with open(os.path.join(LOGDIR, name)) as f:
            return f.read().strip() or default
    except OSError:
        return default


def next_name(prefix, ext):
    n = 1
    while os.path.exists(os.path.join(LOGDIR, "%s-%d.%s" % (prefix, n, ext))):
        n += 1
    return os.path.join(LOGDIR, "%s-%d.%s" % (prefix, n, ext))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def note(self):
        with open(os.path.join(LOGDIR, "requests.log"), "a") as f:
            f.write("%s %s\n" % (self.command, self.path))

    def answer(self, status, ctype, body):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.note()
        mode = setting("mode", "ok")
        if mode == "ok":
            self.answer(200, MMS_TYPE, MESSAGE)
        elif mode == "big":
            self.answer(200, MMS_TYPE, MESSAGE + b"x" * (3 << 20))
        elif mode == "text":
            self.answer(200, "text/plain", b"not an MMS")
        elif mode == "short":
            self.send_response(200)
            self.send_header("Content-Type", MMS_TYPE)
            self.send_header("Content-Length", str(len(MESSAGE)))
            self.end_headers()
            self.wfile.write(MESSAGE[: len(MESSAGE) // 2])
            self.wfile.flush()
            self.close_connection = True
        else:
            self.answer(int(mode), "text/plain", b"error")

    def do_POST(self):
        self.note()
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if self.path.startswith("/notify"):
            with open(next_name("notify", "bin"), "wb") as f:
                f.write(body)
            self.answer(200, "text/plain", b"")
            return
        name = next_name("relay", "bin")
        with open(name[:-3] + "auth", "w") as f:
            f.write(self.headers.get("Authorization", ""))
        with open(name, "wb") as f:
            f.write(body)
        mode = setting("relay", "200")
        if mode == "200":
            self.answer(200, MMS_TYPE, b"\x8c\x81\x98t1\x00\x8d\x92\x92\x80\x8bid@relay\x00")
        elif mode == "nodigits":
            self.wfile.write(b"HTTP/1.0 OK\r\nContent-Length: 2\r\n\r\nok")
        elif mode == "headers":
            self.wfile.write(b"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n")
        else:
            self.answer(int(mode), "text/plain", b"refused")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()

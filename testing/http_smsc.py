#!/usr/bin/env python3
"""A scripted SMSC HTTP interface for the HTTP and SDK link tests.

    python3 http_smsc.py --log LOG [--script SCRIPT] [--cert PEM --key KEY]

Listens on 127.0.0.1 (a free port, printed as the first line of standard
output), over TLS when a certificate is given.  Every request is appended to
LOG as one JSON line: the connection's number (one per TCP connection, so a
test sees keep-alive), method, raw request target, version, headers (a list
of [name, value] pairs as received) and body.

SCRIPT (JSON, read again for every request, so a test may change it while
the server runs) says how to answer:

    {"replies": [REPLY, ...], "default": REPLY}

The replies are used in order, one per request; after the last, "default"
(a 200 "OK" with body "OK" when absent).  A REPLY holds any of:
    status   number (200)          reason   text ("OK")
    version  "HTTP/1.1" or "HTTP/1.0" ("HTTP/1.1")
    body     text ("OK"); "{n}" becomes the request's number (from 1)
    headers  {name: value}         close    true: "Connection: close", then close
    delay    seconds before answering
    drop     true: close the connection without an answer
"""

import argparse
import http.server
import json
import socketserver
import ssl
import sys
import threading
import time

LOCK = threading.Lock()
STATE = {"requests": 0, "connections": 0}


def load_script(path):
    if not path:
        return {}
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        with LOCK:
            STATE["connections"] += 1
            self.connection_number = STATE["connections"]

    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        with LOCK:
            STATE["requests"] += 1
            number = STATE["requests"]
            script = load_script(self.server.script)
            replies = script.get("replies", [])
            reply = replies[number - 1] if number <= len(replies) else script.get("default", {})
            record = {
                "n": number,
                "conn": self.connection_number,
                "method": self.command,
                "target": self.path,
                "version": self.request_version,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body,
            }
            with open(self.server.log, "a", encoding="utf-8") as log:
                log.write(json.dumps(record) + "\n")
        if reply.get("delay"):
            time.sleep(float(reply["delay"]))
        if reply.get("drop"):
            self.close_connection = True
            return
        status = int(reply.get("status", 200))
        text = str(reply.get("body", "OK")).replace("{n}", str(number)).encode("utf-8")
        version = reply.get("version", "HTTP/1.1")
        lines = ["%s %d %s" % (version, status, reply.get("reason", "OK")),
                 "Content-Type: text/plain", "Content-Length: %d" % len(text)]
        for name, value in reply.get("headers", {}).items():
            lines.append("%s: %s" % (name, value))
        close = bool(reply.get("close")) or version == "HTTP/1.0"
        if reply.get("close"):
            lines.append("Connection: close")
        self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + text)
        self.wfile.flush()
        if close:
            self.close_connection = True

    do_GET = answer
    do_POST = answer


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--script", default="")
    parser.add_argument("--cert", default="")
    parser.add_argument("--key", default="")
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.log = args.log
    server.script = args.script
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    open(args.log, "a").close()
    print(server.server_address[1], flush=True)
    sys.stdout.close()
    server.serve_forever()


if __name__ == "__main__":
    main()

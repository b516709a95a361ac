# A peer of the relay's outbound HTTP clients (MM1, EAIF, the MM7
# dialects): it keeps every request as it came and answers each with the
# bytes of a prepared reply.
#   python3 vasp_sink.py DIR
# Listens on 127.0.0.1 (a free port, printed first).  Request n (from 1)
# is written as DIR/req<n>.head (request line and header lines), and
# DIR/req<n>.body, with DIR/req<n>.conn holding the number of its TCP
# connection; the answer is DIR/reply<n> when it exists, else DIR/reply,
# sent whole.  A connection is served until the client closes it.
import os
import socketserver
import sys
import threading

DIR = sys.argv[1]
LOCK = threading.Lock()
STATE = {"requests": 0, "connections": 0}


def read_request(rfile):
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        line = rfile.readline(65536)
        if not line:
            return None, None
        head += line
    length = 0
    for line in head.split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip() or 0)
    return head, rfile.read(length) if length else b""


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        with LOCK:
            STATE["connections"] += 1
            conn = STATE["connections"]
        while True:
            head, body = read_request(self.rfile)
            if head is None:
                return
            with LOCK:
                STATE["requests"] += 1
                n = STATE["requests"]
            base = os.path.join(DIR, "req%d" % n)
            for suffix, data in ((".body", body), (".conn", str(conn).encode()), (".head", head)):
                with open(base + suffix + ".tmp", "wb") as f:
                    f.write(data)
                os.rename(base + suffix + ".tmp", base + suffix)
            name = os.path.join(DIR, "reply%d" % n)
            if not os.path.exists(name):
                name = os.path.join(DIR, "reply")
            with open(name, "rb") as f:
                self.wfile.write(f.read())
            self.wfile.flush()


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()

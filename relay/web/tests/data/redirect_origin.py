# An HTTP origin for the relay's client tests, on python3's http.server:
# "/ok" answers 200 "origin body"; "/hop/N" redirects to "/hop/N-1", and
# "/hop/0" to "/ok"; "/auth" answers 200 with the Authorization it got.
# Prints its port first; every request line goes to standard error.
import http.server
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, code, body, extra=()):
        data = body.encode()
        self.send_response(code)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        path = self.path.split("://", 1)[-1]
        path = path[path.find("/"):] if "://" in self.path else self.path
        if path == "/ok":
            self.answer(200, "origin body")
        elif path.startswith("/hop/"):
            n = int(path[5:])
            target = "/ok" if n == 0 else "/hop/%d" % (n - 1)
            self.answer(302, "", [("Location", target)])
        elif path == "/auth":
            self.answer(200, self.headers.get("Authorization", "none"))
        else:
            self.answer(404, "no")

    def log_message(self, *args):
        sys.stderr.write("%s\n" % self.requestline)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()

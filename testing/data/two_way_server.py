# A web server for two-way URL commands: it answers by path and logs, for
# every request, the client's port and the decoded "from" and "text"
# parameters, one tab-separated line each, to the file named by its
# argument.  Prints its port first.
#   /ok    200 text/plain, "got " and the text
#   /say   200 text/plain, the text as it came
#   /blank 200 text/plain, only line breaks
#   /html  200 text/html
#   /repeat  200 text/plain, "char" repeated "count" times in "charset"
#   /err   500
import http.server
import sys
import urllib.parse

LOG = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        sender = query.get("from", [""])[0]
        text = query.get("text", [""])[0]
        with open(LOG, "a", encoding="utf-8") as log:
            log.write("%d\t%s\t%s\n" % (self.client_address[1], sender, text))
        status, kind, body = 200, "text/plain; charset=utf-8", ("got " + text).encode()
        if url.path == "/say":
            body = text.encode()
        elif url.path == "/blank":
            body = b"\r\n\r\n"
        elif url.path == "/repeat":
            charset = query.get("charset", ["utf-8"])[0]
            kind = "text/plain; charset=" + charset
            body = (query.get("char", ["x"])[0] * int(query.get("count", ["1"])[0])).encode(charset)
        elif url.path == "/html":
            kind, body = "text/html", b"<p>hi</p>"
        elif url.path == "/err":
            status, body = 500, b"broken"
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()

# An MM7 server for tests, with python3's http.server: records every POST
# (head and body, numbered) in a directory, checks Basic or Digest logins
# the way RFC 7617 and RFC 7616 describe them, and answers by a script.
#
#   python3 mm7_sink.py DIR [--auth none|basic|digest] [--user U] [--password P]
#                           [--qop auth|none] [--script A,B,...] [--close] [--quiet]
#
# Prints its port first.  Each script entry answers one request (the last
# repeats): "1000" (StatusCode 1000), "id" (a MessageID), "3003", "4004"
# or any code (StatusCode with StatusText "text of <code>"), "http500"
# (that HTTP status), "drop" (close without an answer).  With a file
# DIR/script present, its first line is read at each request instead.
# Digest: the nonce stays for the whole run; each nc must be new and
# greater than the one before, else the answer is a new challenge.  With
# --quiet nothing is recorded (a benchmark's sink); a GET answers the
# number of requests so far.  Every
# login check's verdict is appended to DIR/auth.log.
import base64
import hashlib
import http.server
import os
import sys
import threading
import urllib.request

args = sys.argv[1:]
record = args.pop(0)
opts = {"--auth": "none", "--user": "", "--password": "", "--qop": "auth", "--script": "1000"}
close = False
quiet = False
while args:
    a = args.pop(0)
    if a == "--close":
        close = True
    elif a == "--quiet":
        quiet = True
    else:
        opts[a] = args.pop(0)
script = opts["--script"].split(",")
lock = threading.Lock()
state = {"count": 0, "nc": 0}
NONCE = "mm7sink-" + os.urandom(8).hex()
REALM = "mm7@sink"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def log_auth(line):
    with open(os.path.join(record, "auth.log"), "a") as f:
        f.write(line + "\n")


def digest_ok(value):
    if not value.lower().startswith("digest "):
        return False, "not digest"
    fields = urllib.request.parse_keqv_list(urllib.request.parse_http_list(value[7:]))
    if fields.get("nonce") != NONCE or fields.get("realm") != REALM:
        return False, "stale nonce"
    if fields.get("username") != opts["--user"]:
        return False, "user"
    ha1 = md5(f"{opts['--user']}:{REALM}:{opts['--password']}")
    ha2 = md5(f"POST:{fields.get('uri', '')}")
    if opts["--qop"] == "auth":
        nc = fields.get("nc", "")
        expected = md5(f"{ha1}:{NONCE}:{nc}:{fields.get('cnonce', '')}:auth:{ha2}")
        try:
            count = int(nc, 16)
        except ValueError:
            return False, "nc"
        if fields.get("response") != expected:
            return False, "response"
        with lock:
            if count <= state["nc"]:
                return False, f"nc {nc} reused"
            state["nc"] = count
        return True, f"nc {nc}"
    expected = md5(f"{ha1}:{NONCE}:{ha2}")
    return fields.get("response") == expected, "response"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def answer(self, status, body, extra=()):
        data = body.encode()
        self.send_response(status)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Type", "text/xml; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        if close:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        if close:
            self.close_connection = True

    def do_GET(self):
        with lock:
            text = str(state["count"])
        self.answer(200, text)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        with lock:
            state["count"] += 1
            n = state["count"]
        if not quiet:
            head = self.requestline + "\r\n" + str(self.headers)
            with open(os.path.join(record, f"{n:05d}.head"), "w") as f:
                f.write(head)
            with open(os.path.join(record, f"{n:05d}.body"), "wb") as f:
                f.write(body)
        auth = self.headers.get("Authorization", "")
        if opts["--auth"] == "basic":
            token = base64.b64encode(f"{opts['--user']}:{opts['--password']}".encode()).decode()
            if auth != "Basic " + token:
                log_auth(f"{n} basic refused")
                return self.answer(401, "", [("WWW-Authenticate", f'Basic realm="{REALM}"')])
            log_auth(f"{n} basic ok")
        elif opts["--auth"] == "digest":
            ok, why = digest_ok(auth)
            log_auth(f"{n} digest {'ok' if ok else 'refused'} {why}")
            if not ok:
                qop = ', qop="auth,auth-int"' if opts["--qop"] == "auth" else ""
                challenge = f'Digest realm="{REALM}", nonce="{NONCE}"{qop}, opaque="op"'
                return self.answer(401, "", [("WWW-Authenticate", challenge)])
        entry = script[min(n - 1, len(script) - 1)]
        script_file = os.path.join(record, "script")
        if os.path.exists(script_file):
            with open(script_file) as f:
                entry = (f.readline().strip() or entry)
        if entry == "drop":
            self.close_connection = True
            self.connection.shutdown(2)
            return
        if entry.startswith("http"):
            return self.answer(int(entry[4:]), "<html>no</html>")
        if entry == "id":
            status = f"<MessageID>remote-{n}</MessageID>"
            code = "1000"
        else:
            status = ""
            code = entry
        text = "Success" if code == "1000" else f"text of {code}"
        self.answer(200, '<?xml version="1.0"?>'
                    '<env:Envelope xmlns:env="http://schemas.xmlsoap.org/soap/envelope/">'
                    '<env:Body><DeliverRsp xmlns="mm7"><MM7Version>5.5.0</MM7Version>'
                    f'<Status><StatusCode>{code}</StatusCode><StatusText>{text}</StatusText>'
                    f'</Status>{status}</DeliverRsp></env:Body></env:Envelope>')


class Server(http.server.ThreadingHTTPServer):
    # A client killed mid-request (the crash soak) is no error of the sink's.
    def handle_error(self, request, client_address):
        pass


server = Server(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()

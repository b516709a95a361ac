# A push proxy gateway for the push queue tests: takes PAP posts on
# 127.0.0.1 (the port is printed first), answers each with the next status
# of its arguments (the last one again once they run out), and keeps what
# came in OUT_DIR: request-N.txt (request line and headers), then, as
# python3's email package splits the multipart/related body, control-N.xml
# (the first part), content-N.bin (the second) and parts-N.txt (each part's
# headers, a blank line between the parts).
#
#   python3 push_proxy.py OUT_DIR 400 202
import email.parser
import email.policy
import http.server
import os
import sys

out_dir = sys.argv[1]
statuses = [int(s) for s in sys.argv[2:]] or [202]
count = 0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_POST(self):
        global count
        count += 1
        n = count
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(os.path.join(out_dir, "request-%d.txt" % n), "w") as f:
            f.write(self.requestline + "\n" + str(self.headers))
        whole = ("Content-Type: %s\r\n\r\n" % self.headers.get("Content-Type", "")).encode() + body
        message = email.parser.BytesParser(policy=email.policy.compat32).parsebytes(whole)
        if message.is_multipart():
            parts = message.get_payload()
            with open(os.path.join(out_dir, "parts-%d.txt" % n), "w") as f:
                for part in parts:
                    f.write("".join("%s: %s\n" % item for item in part.items()) + "\n")
            names = ["control-%d.xml" % n, "content-%d.bin" % n]
            for name, part in zip(names, parts):
                with open(os.path.join(out_dir, name), "wb") as f:
                    f.write(part.get_payload(decode=True))
        status = statuses[min(n - 1, len(statuses) - 1)]
        answer = b"<?xml version=\"1.0\"?><pap><push-response/></pap>"
        self.send_response(status)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()

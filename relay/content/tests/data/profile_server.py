# A UAProf server (and, for proxied fetches, a forward proxy) on loopback
# for the profile fetch tests, and the content server of the test MMS.
# Serves the files of a directory by the last segment of the requested path
# (a ".mms" file as an MMS, anything else as XML); "/big/..." answers
# 300 KB; every request line is appended to the log file.  Prints its port
# first.
#   python3 profile_server.py DIRECTORY LOGFILE
import http.server
import os
import sys

directory, log = sys.argv[1], sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(log, 'a') as f:
            f.write(self.requestline + '\n')
        path = self.path.split('?', 1)[0]
        if '/big/' in path:
            body = b'<x>' + b'A' * (300 * 1024) + b'</x>'
        else:
            name = os.path.basename(path)
            try:
                with open(os.path.join(directory, name), 'rb') as f:
                    body = f.read()
            except OSError:
                self.send_error(404)
                return
        self.send_response(200)
        mms = path.lower().endswith('.mms')
        self.send_header('Content-Type',
                         'application/vnd.wap.mms-message' if mms else 'application/xml')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()

#!/usr/bin/env python3
"""Serves the files of one directory over HTTP on 127.0.0.1 (a port of its
own, printed as the first line) and logs each path asked for to stderr.
usage: file_server.py DIRECTORY"""
import functools
import http.server
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        sys.stderr.write("GET %s\n" % self.path)


handler = functools.partial(Handler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
print(server.server_address[1], flush=True)
server.serve_forever()

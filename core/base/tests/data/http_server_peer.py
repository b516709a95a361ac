# Loopback peers for the HTTP client tests, built on python3's own
# http.server, so that the client is judged by a server that is not ours.
#   python3 http_server_peer.py server LOGFILE
#   python3 http_server_peer.py proxy LOGFILE
# Each prints its port on the first line of standard output and serves on
# 127.0.0.1 until killed.  The server writes "<client port> <request line>" to LOGFILE for every request,
# so a test sees which requests shared a connection; the proxy writes the
# request line of every connection it is asked to carry.
import http.server
import select
import socket
import socketserver
import sys
import threading
import time

mode, log_path = sys.argv[1], sys.argv[2]
log = open(log_path, 'a', buffering=1)
log_lock = threading.Lock()


def note(line):
    with log_lock:
        log.write(line + '\n')


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def reply(self, code, body, *headers, length=True):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        if length:
            self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        note('%d %s' % (self.client_address[1], self.requestline))
        path = self.path
        if path.startswith('/redirect/'):
            # Every second hop names only the path.
            left = int(path.rsplit('/', 1)[1])
            if left == 0:
                self.reply(200, b'arrived after the redirects\n')
                return
            target = '/redirect/%d' % (left - 1)
            if left % 2 == 0:
                target = 'http://%s%s' % (self.headers['Host'], target)
            self.reply(302, b'moved\n', ('Location', target))
        elif path == '/chunked':
            # wfile is unbuffered: every size line and every piece of data
            # goes out in a write of its own.
            self.send_response(200)
            self.send_header('Content-Type', 'text/plain')
            self.send_header('Transfer-Encoding', 'chunked')
            self.end_headers()
            for i in range(24):
                data = (b'piece %d ' % i) * (i + 1) + b'\n'
                self.wfile.write(b'%x\r\n' % len(data))
                time.sleep(0.002)
                self.wfile.write(data[:3])
                self.wfile.write(data[3:] + b'\r\n')
            self.wfile.write(b'0\r\n')
            time.sleep(0.01)
            self.wfile.write(b'\r\n')
        elif path == '/continue':
            self.send_response_only(100)
            self.end_headers()
            time.sleep(0.02)
            self.reply(200, b'after the interim reply\n', ('Content-Type', 'text/plain'))
        elif path == '/nocontent':
            self.reply(204, b'', length=False)
        elif path == '/notmodified':
            self.reply(304, b'', ('ETag', '"x"'), length=False)
        elif path == '/untilclose':
            # No length: the close ends the body.
            self.send_response(200)
            self.send_header('Connection', 'close')
            self.end_headers()
            for line in (b'first line\n', b'second line\n', b'last line\n'):
                self.wfile.write(line)
                time.sleep(0.01)
            self.close_connection = True
        elif path == '/old':
            self.protocol_version = 'HTTP/1.0'
            self.reply(200, b'an HTTP/1.0 answer\n')
            self.close_connection = True
        elif path == '/closing':
            self.reply(200, b'closing after this\n', ('Connection', 'close'))
            self.close_connection = True
        elif path.startswith('/keep'):
            self.reply(200, b'kept ' + path.encode() + b'\n', ('Content-Type', 'text/plain'))
        elif path == '/auth':
            self.reply(200, (self.headers['Authorization'] or 'none').encode())
        else:
            self.reply(404, b'nothing here\n', ('Content-Type', 'text/plain'))


def pipe(a, b):
    sockets = [a, b]
    while True:
        ready, _, _ = select.select(sockets, [], [], 10)
        if not ready:
            return
        for s in ready:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


def connect(host, port):
    # Names under .invalid never resolve (RFC 6761): refused at once rather
    # than after a resolver's time-out.
    if host.endswith('.invalid'):
        raise OSError('no such host')
    return socket.create_connection((host, port), timeout=5)


class Proxy(socketserver.BaseRequestHandler):
    """CONNECT opens a tunnel; an absolute-form request goes on to its host
    in origin form, and its answer comes back; the connection then ends."""

    def handle(self):
        head = b''
        while b'\r\n\r\n' not in head:
            more = self.request.recv(4096)
            if not more:
                return
            head += more
        line = head.split(b'\r\n', 1)[0].decode('latin-1')
        note(line)
        method, target, version = line.split(' ')
        try:
            if method == 'CONNECT':
                host, port = target.rsplit(':', 1)
                if host == 'garbage.invalid':
                    # No status line at all.
                    self.request.sendall(b'garbage\r\n\r\n')
                    return
                upstream = connect(host, int(port))
                self.request.sendall(b'HTTP/1.1 200 Connection established\r\n\r\n')
                rest = head.split(b'\r\n\r\n', 1)[1]
                if rest:
                    upstream.sendall(rest)
            else:
                address = target.split('://', 1)[1]
                hostport, path = address.split('/', 1)
                host, _, port = hostport.partition(':')
                upstream = connect(host, int(port or 80))
                upstream.sendall(head.replace(target.encode(), b'/' + path.encode(), 1))
        except (OSError, ValueError):
            self.request.sendall(b'HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n')
            return
        with upstream:
            pipe(self.request, upstream)


if mode == 'proxy':
    class ProxyServer(socketserver.ThreadingTCPServer):
        daemon_threads = True
        allow_reuse_address = True
    server = ProxyServer(('127.0.0.1', 0), Proxy)
else:
    server = Server(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()

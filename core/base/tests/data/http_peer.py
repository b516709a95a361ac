# A loopback HTTP server for the client tests that answers with exact bytes,
# including the ones a careless or hostile server sends.  Usage:
#   python3 http_peer.py LOGFILE
# prints its port on the first line of standard output, then serves until
# killed.  Every request's path goes to LOGFILE, one line each.  Connections
# are kept open for further requests unless the path says otherwise.
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

log = open(sys.argv[1], 'a', buffering=1)
log_lock = threading.Lock()


def response(status, body, *headers):
    head = 'HTTP/1.1 %s\r\n' % status
    for h in headers:
        head += h + '\r\n'
    return (head + '\r\n').encode() + body


def ok(body):
    return response('200 OK', body, 'Content-Length: %d' % len(body))


class Handler(socketserver.BaseRequestHandler):
    def read_head(self):
        data = b''
        while b'\r\n\r\n' not in data:
            more = self.request.recv(4096)
            if not more:
                return None
            data += more
        return data.split(b'\r\n', 1)[0].decode('latin-1')

    def handle(self):
        while True:
            line = self.read_head()
            if line is None:
                return
            path = line.split(' ')[1]
            with log_lock:
                log.write(path + '\n')
            try:
                if not self.answer(path):
                    return
            except (BrokenPipeError, ConnectionResetError):
                return

    # Result True while the connection stays open for another request.
    def answer(self, path):
        s = self.request
        port = self.server.server_address[1]
        parts = path.strip('/').split('/', 1)
        name = parts[0]
        arg = urllib.parse.unquote(parts[1]) if len(parts) > 1 else ''
        if name == 'ok':
            s.sendall(ok(b'ok'))
        elif name == 'trickle':
            # One body byte every half second for eight seconds, then the
            # close: long past any total limit a test sets, never idle.
            s.sendall(response('200 OK', b'', 'Content-Length: 100000'))
            for _ in range(16):
                time.sleep(0.5)
                s.sendall(b'x')
            return False
        elif name == 'interim':
            for _ in range(int(arg)):
                s.sendall(b'HTTP/1.1 100 Continue\r\n\r\n')
                time.sleep(0.01)
            s.sendall(ok(b'late'))
        elif name == 'chunked':
            # A good chunk, then one whose size line is the given text.
            s.sendall(response('200 OK', b'', 'Transfer-Encoding: chunked') +
                      b'5\r\nhello\r\n' + arg.encode() + b'\r\nworld\r\n0\r\n\r\n')
            return False
        elif name == 'trailer':
            # A chunked body with a trailer field after its last chunk.
            s.sendall(response('200 OK', b'', 'Transfer-Encoding: chunked') +
                      b'5\r\nhello\r\n0\r\nX-Checksum: 1\r\n\r\n')
        elif name == 'chunkedlength':
            # Both framings at once: the chunks count, the length is a lie.
            s.sendall(response('200 OK', b'', 'Transfer-Encoding: chunked',
                               'Content-Length: 3') + b'5\r\nhello\r\n0\r\n\r\n')
        elif name == 'length':
            # The given Content-Length text before a five-byte body.
            s.sendall(response('200 OK', b'hello', 'Content-Length: ' + arg))
            return False
        elif name == 'extra':
            # A second, forged response in the same write as the first.
            s.sendall(ok(b'ok') + ok(b'forged'))
        elif name == 'extralate':
            # The forged response a moment after the body.
            s.sendall(ok(b'ok'))
            time.sleep(0.2)
            s.sendall(ok(b'forged'))
        elif name == 'bodylocation':
            # A redirect status without a Location header; the text appears
            # in the body and inside another header's value only.
            body = ('Location: http://127.0.0.1:%d/evil\r\n' % port).encode()
            s.sendall(response('302 Found', body, 'X-Note: Location: /evil',
                               'Content-Length: %d' % len(body)))
        elif name == 'evil':
            s.sendall(ok(b'evil'))
        else:
            s.sendall(response('404 Not Found', b'', 'Content-Length: 0'))
        return True


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()

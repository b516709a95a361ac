# An independent TLS peer for Corvin's tests, on python3's ssl module.  It
# prints the port it listens on (or connects to) as its first line.
#
#   tls_peer.py server CERT KEY
#     A TLS server on 127.0.0.1, one thread per connection, that echoes what
#     it reads, except five texts sent alone: "two" makes it send two
#     records ("first-record", then "second"), "sni" makes it answer the
#     server name the client sent ("-" for none), "pause" makes it stop
#     reading for half a second, "close" makes it end the session with
#     close_notify, "drop" makes it close the TCP connection without one.
#     Its connections have small receive buffers, so that a client's big
#     send has to wait for room.
#   tls_peer.py client PORT CA HOST
#     Connects to 127.0.0.1:PORT, verifies the server's certificate against
#     CA and HOST, sends "ping", and sends back "got:" and what it received.
import socket
import ssl
import sys
import threading
import time


def serve_connection(context, conn):
    try:
        tls = context.wrap_socket(conn, server_side=True)
    except (ssl.SSLError, OSError):
        conn.close()
        return
    try:
        while True:
            data = tls.recv(65536)
            if not data:
                break
            if data == b"two":
                tls.sendall(b"first-record")
                tls.sendall(b"second")
            elif data == b"sni":
                tls.sendall(getattr(tls, "server_name_seen", None) or b"-")
            elif data == b"pause":
                time.sleep(0.5)
            elif data == b"close":
                tls.unwrap().close()
                return
            elif data == b"drop":
                tls.shutdown(socket.SHUT_RDWR)
                tls.close()
                return
            else:
                tls.sendall(data)
    except (ssl.SSLError, OSError):
        pass
    tls.close()


def server(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    def note_server_name(tls, name, _context):
        tls.server_name_seen = name.encode() if name else None

    context.sni_callback = note_server_name
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve_connection, args=(context, conn), daemon=True).start()


def client(port, ca, host):
    print(port, flush=True)
    context = ssl.create_default_context(cafile=ca)
    with socket.create_connection(("127.0.0.1", int(port)), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname=host) as tls:
            tls.sendall(b"ping")
            reply = tls.recv(100)
            tls.sendall(b"got:" + reply)
            tls.recv(100)


if __name__ == "__main__":
    if sys.argv[1] == "server":
        server(sys.argv[2], sys.argv[3])
    else:
        client(sys.argv[2], sys.argv[3], sys.argv[4])

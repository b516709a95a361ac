#!/usr/bin/env python3
"""A scripted CIMD2 SMSC for the tests, in plain python3.

Listens on 127.0.0.1 (a free port, printed as the first line of output).
A connection that starts with STX is a CIMD2 client: it may log in (01),
submit (03), send alives (40) and log out (02); submits are accepted with
the destination and a time stamp of their own (one second apart per
submit, so that no two share a receipt key), or refused while a cue says
so.  A connection that starts with "CUE " is the test's control: one
command a line, each answered "OK ..." once done:

  CUE refuse CODE [COUNT]     refuse the next COUNT submits (default all)
                              with error CODE (900) and its text (901)
  CUE accept                  accept submits again
  CUE deliver P1 P2 ...       send a deliver (20) with the parameters
                              ("021:555", "033:Hi" ...) on the last client
                              connection and wait for its answer
  CUE report P1 P2 ...        the same with a status report (23)
  CUE deliver-to PORT P1 ...  connect to 127.0.0.1:PORT (a receive port),
  CUE report-to PORT P1 ...   send the packet there and wait for its answer
  CUE raw HEX                 send raw bytes on the last client connection
  CUE last-stamp              answer "OK <destination>:<time stamp>" of
                              the last accepted submit
  CUE count                   answer "OK <n>", the submits accepted so far

With --reports STATUS every accepted submit that asked for a status report
(056) is followed by a status report (23) with that status code (061).
With --record PATH every packet received from clients is appended to PATH,
one line each: the frame from STX to ETX without them, TABs kept.  Answers
to cued packets are recorded too.
"""
import argparse
import datetime
import socket
import sys
import threading
import time

STX, ETX, TAB = b"\x02", b"\x03", b"\t"
ERROR_TEXTS = {100: "invalid login", 300: "incorrect destination address",
               302: "syntax error in user data parameter", 9: "requested operation failed"}


def checksum(data):
    return sum(data) & 0xFF


def encode(op, number, params):
    body = STX + b"%02d:%03d" % (op, number) + TAB
    for code, value in params:
        if isinstance(value, str):
            value = value.encode("latin-1")
        body += b"%03d:" % code + value + TAB
    return body + b"%02X" % checksum(body) + ETX


def decode(frame):
    """frame: bytes between STX and ETX.  (op, number, [(code, value)])."""
    fields = frame.split(TAB)
    head = fields[0].decode("latin-1")
    op, number = int(head[0:2]), int(head[3:6])
    params = []
    for field in fields[1:-1]:
        text = field.decode("latin-1")
        params.append((int(text[0:3]), text[4:]))
    return op, number, params


def parse_params(words):
    out = []
    for word in words:
        code, _, value = word.partition(":")
        out.append((int(code), value.replace("\\t", "\t")))
    return out


class Smsc:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.refuse_code = 0
        self.refuse_count = 0
        self.stamp_base = datetime.datetime(2026, 1, 2, 3, 4, 5)
        self.submits = 0
        self.last_key = ""
        self.last_client = None
        self.number = 0
        self.waiters = {}

    def record(self, frame):
        if self.args.record:
            with self.lock, open(self.args.record, "ab") as f:
                f.write(frame + b"\n")

    def next_number(self):
        with self.lock:
            self.number = self.number + 2 if self.number < 254 else 2
            return self.number

    def stamp(self):
        with self.lock:
            self.submits += 1
            t = self.stamp_base + datetime.timedelta(seconds=self.submits)
        return t.strftime("%y%m%d%H%M%S")

    # --- client connections -------------------------------------------------
    @staticmethod
    def new_client(conn):
        return {"conn": conn, "send": threading.Lock(), "answers": {}, "cond": threading.Condition()}

    def read_frames(self, client, buffer=b"", until_refused=True):
        """Records and handles every frame on the client's connection (after
        what `buffer` already holds) until the connection ends, or, with
        `until_refused`, until handle() says it is done."""
        conn = client["conn"]
        try:
            while True:
                while ETX in buffer:
                    start, end = buffer.find(STX), buffer.find(ETX)
                    frame = buffer[start + 1:end] if 0 <= start < end else None
                    buffer = buffer[end + 1:]
                    if frame is None:
                        continue
                    self.record(frame)
                    if not self.handle(client, frame) and until_refused:
                        return
                data = conn.recv(65536)
                if not data:
                    return
                buffer += data
        except OSError:
            return

    def serve_client(self, conn, first):
        client = self.new_client(conn)
        with self.lock:
            self.last_client = client
        try:
            self.read_frames(client, first)
        finally:
            conn.close()

    def send(self, client, data):
        with client["send"]:
            client["conn"].sendall(data)

    def handle(self, client, frame):
        try:
            op, number, params = decode(frame)
        except (ValueError, IndexError):
            self.send(client, encode(98, 0, [(900, "2")]))
            return True
        values = dict(params)
        if op >= 50:
            with client["cond"]:
                client["answers"][number] = (op, params)
                client["cond"].notify_all()
            return True
        if op == 1:
            if values.get(10) == self.args.user and values.get(11) == self.args.password:
                self.send(client, encode(51, number, []))
            else:
                self.send(client, encode(51, number, [(900, "100"), (901, "invalid login")]))
        elif op == 2:
            self.send(client, encode(52, number, []))
            return False
        elif op == 3:
            with self.lock:
                refuse = self.refuse_code if self.refuse_count != 0 else 0
                if refuse and self.refuse_count > 0:
                    self.refuse_count -= 1
            if refuse:
                self.send(client, encode(53, number, [(900, str(refuse)),
                                                      (901, ERROR_TEXTS.get(refuse, "refused"))]))
                return True
            destination = values.get(21, "")
            stamp = self.stamp()
            with self.lock:
                self.last_key = destination + ":" + stamp
            self.send(client, encode(53, number, [(21, destination), (60, stamp)]))
            if self.args.reports is not None and values.get(56, "0") not in ("", "0"):
                report = [(21, destination), (60, stamp), (61, str(self.args.reports)),
                          (63, stamp)]
                if self.args.reports != 4:
                    report.append((62, "11"))
                self.send(client, encode(23, self.next_number(), report))
        elif op == 40:
            self.send(client, encode(90, number, []))
        else:
            self.send(client, encode(98, number, [(900, "1")]))
        return True

    def send_and_wait(self, client, op, params):
        number = self.next_number()
        self.send(client, encode(op, number, params))
        with client["cond"]:
            client["cond"].wait_for(lambda: number in client["answers"], timeout=10)
            answer = client["answers"].pop(number, None)
        if answer is None:
            return "OK no-answer"
        aop, aparams = answer
        return "OK %02d:%03d %s" % (aop, number, " ".join("%03d:%s" % p for p in aparams))

    # --- cues ---------------------------------------------------------------
    def cue(self, words):
        what = words[0]
        if what == "refuse":
            with self.lock:
                self.refuse_code = int(words[1])
                self.refuse_count = int(words[2]) if len(words) > 2 else -1
            return "OK"
        if what == "accept":
            with self.lock:
                self.refuse_code, self.refuse_count = 0, 0
            return "OK"
        if what == "count":
            with self.lock:
                return "OK %d" % self.submits
        if what == "last-stamp":
            with self.lock:
                return "OK " + self.last_key
        if what in ("deliver", "report"):
            with self.lock:
                client = self.last_client
            if client is None:
                return "ERR no client"
            return self.send_and_wait(client, 20 if what == "deliver" else 23, parse_params(words[1:]))
        if what in ("deliver-to", "report-to"):
            conn = socket.create_connection(("127.0.0.1", int(words[1])), timeout=10)
            client = self.new_client(conn)
            # Only answers come on a connection opened here.
            threading.Thread(target=self.read_frames, args=(client, b"", False), daemon=True).start()
            result = self.send_and_wait(client, 20 if what == "deliver-to" else 23,
                                        parse_params(words[2:]))
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()
            return result
        if what == "raw":
            with self.lock:
                client = self.last_client
            if client is None:
                return "ERR no client"
            self.send(client, bytes.fromhex(words[1]))
            return "OK"
        return "ERR unknown cue"

    def serve_control(self, conn, first):
        buffer = first
        try:
            while True:
                while b"\n" in buffer:
                    line, _, buffer = buffer.partition(b"\n")
                    words = line.decode("utf-8").split()
                    if not words or words[0] != "CUE":
                        continue
                    try:
                        reply = self.cue(words[1:])
                    except Exception as error:  # the test sees what went wrong
                        reply = "ERR %s" % error
                    conn.sendall(reply.encode("utf-8") + b"\n")
                data = conn.recv(4096)
                if not data:
                    return
                buffer += data
        except OSError:
            return
        finally:
            conn.close()

    def serve(self, conn):
        try:
            first = conn.recv(65536)
        except OSError:
            conn.close()
            return
        if first.startswith(b"CUE "):
            self.serve_control(conn, first)
        else:
            self.serve_client(conn, first)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--user", default="user")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--reports", type=int, default=None)
    parser.add_argument("--record", default="")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    smsc = Smsc(args)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(50)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=smsc.serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)

#!/usr/bin/env python3
"""A scripted UCP/EMI SMSC for the tests (plain python3, no packages).

Listens on 127.0.0.1 (port 0: one the system picks) and prints the port as
its first line.  It checks every frame it receives (STX, LEN, checksum,
field counts), answers a broken operation with NACK 01 (checksum) or 02
(syntax) and records every frame to the --record file, one line each:

  IN <channel> <frame>      a frame received (text between STX and ETX)
  OUT <channel> <frame>     a frame it sent
  BAD <channel> <reason> <frame>
  DROP <channel> <count>    bytes that were not inside a frame

<channel> is "link<n>" for the n-th accepted connection, or "recv<port>"
for a connection it opened to a receive port.

Behaviour:
  60 login: ACK for --user/--password, NACK 07 otherwise.
  31 alert: ACK.
  51 submit: ACK "A//AdC:SCTS" (every SCTS unique); NACK with the code of
     --nack ADC=EC for that recipient, or the next code of --nack-sequence
     (a comma list; 0 is an ACK); no answer at all with --silent.
     With --notify delivered|failed|buffered, an ACKed submit that asked
     for a notification (NRq 1) is followed by a 53 for it: on the same
     connection, or with --notify-port N on a new connection to that port.
  --cue FILE: the file is read for new lines (JSON objects) and each is
     carried out once:
       {"op": "52", "fields": {"AdC": "...", ...}, "text": "Hi", "via": 7777}
       {"op": "53", "fields": {...}}
       {"op": "31"}
       {"raw": "hex bytes"}        sent as they are
     "fields" names fields of the operation (AdC, OAdC, MT, AMsg, XSer ...);
     "text" sets MT 3 with the text as AMsg; "via" a port sends on a new
     connection to 127.0.0.1:<via> (waiting for its result, then closing),
     else on the newest link connection.

With --bench-client PORT [--seconds S] it is instead a trivial client of
the SMSC at PORT: it logs in, submits one text at a time for S seconds and
prints the submits per second, the SMSC's own rate for the benchmarks.
"""

import argparse
import json
import os
import socket
import sys
import threading
import time

STX = b"\x02"
ETX = b"\x03"

FIELDS_5X = ["AdC", "OAdC", "AC", "NRq", "NAdC", "NT", "NPID", "LRq", "LRAd", "LPID", "DD",
             "DDT", "VP", "RPID", "SCTS", "Dst", "Rsn", "DSCTS", "MT", "NB", "Msg", "MMS", "PR",
             "DCs", "MCLs", "RPI", "CPg", "RPLy", "OTOA", "HPLMN", "XSer", "RES4", "RES5"]
FIELDS_60 = ["OAdC", "OTON", "ONPI", "STYP", "PWD", "NPWD", "VERS", "LAdC", "LTON", "LNPI",
             "OPID", "RES1"]
FIELDS_31 = ["AdC", "PID"]
FIELDS = {"31": FIELDS_31, "51": FIELDS_5X, "52": FIELDS_5X, "53": FIELDS_5X,
          "60": FIELDS_60, "61": FIELDS_60}


def checksum(text):
    return "%02X" % (sum(text.encode("latin-1")) % 256)


def build(trn, kind, ot, fields):
    data = "".join(f + "/" for f in fields)
    length = 14 + len(data) + 2
    text = "%02d/%05d/%s/%s/" % (trn, length, kind, ot) + data
    return text + checksum(text)


def check(body):
    """(error code or 0, reason, trn, kind, ot, fields)."""
    if len(body) < 16 or body[2] != "/" or body[8] != "/" or body[10] != "/" or body[13] != "/":
        return 2, "header", None, None, None, []
    trn, length, kind, ot = body[0:2], body[3:8], body[9], body[11:13]
    if not (trn.isdigit() and length.isdigit() and ot.isdigit()) or kind not in "OR":
        return 2, "header", None, None, None, []
    if int(length) != len(body):
        return 2, "length", trn, kind, ot, []
    if checksum(body[:-2]) != body[-2:]:
        return 1, "checksum", trn, kind, ot, []
    if body[-3] != "/":
        return 2, "syntax", trn, kind, ot, []
    fields = body[14:-3].split("/")
    if kind == "O" and ot in FIELDS and len(fields) != len(FIELDS[ot]):
        return 2, "fields", trn, kind, ot, fields
    if kind == "O" and ot not in FIELDS:
        return 3, "operation", trn, kind, ot, fields
    return 0, "", trn, kind, ot, fields


class Smsc:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.record_lock = threading.Lock()
        self.links = []
        self.count = 0
        self.last_scts = 0
        self.sequence = [int(c) for c in args.nack_sequence.split(",") if c] if args.nack_sequence else []
        self.nack = {}
        for item in args.nack:
            adc, code = item.split("=")
            self.nack[adc] = int(code)
        self.trn = 0

    def record(self, line):
        if not self.args.record:
            return
        with self.record_lock:
            with open(self.args.record, "a", encoding="latin-1") as out:
                out.write(line + "\n")

    def next_trn(self):
        with self.lock:
            self.trn = (self.trn + 1) % 100
            return self.trn

    def scts(self):
        # Every accepted submission gets its own time stamp.
        with self.lock:
            now = max(int(time.time()), self.last_scts + 1)
            self.last_scts = now
        return time.strftime("%d%m%y%H%M%S", time.localtime(now))

    def send(self, conn, channel, text):
        self.record("OUT %s %s" % (channel, text))
        try:
            conn.sendall(STX + text.encode("latin-1") + ETX)
        except OSError:
            pass

    def frames(self, conn, channel):
        """Yields the frames of a connection; records and drops the rest."""
        buffer = b""
        while True:
            try:
                chunk = conn.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            buffer += chunk
            while True:
                start = buffer.find(STX)
                if start < 0:
                    if buffer:
                        self.record("DROP %s %d" % (channel, len(buffer)))
                    buffer = b""
                    break
                if start > 0:
                    self.record("DROP %s %d" % (channel, start))
                    buffer = buffer[start:]
                end = buffer.find(ETX)
                restart = buffer.find(STX, 1)
                if 0 < restart and (end < 0 or restart < end):
                    self.record("DROP %s %d" % (channel, restart))
                    buffer = buffer[restart:]
                    continue
                if end < 0:
                    break
                body = buffer[1:end].decode("latin-1")
                buffer = buffer[end + 1:]
                yield body

    def serve(self, conn, channel):
        try:
            self.serve_frames(conn, channel)
        finally:
            # The client has gone (or shut down its sending side): so does
            # the SMSC, as a real one would.
            conn.close()

    def serve_frames(self, conn, channel):
        for body in self.frames(conn, channel):
            error, reason, trn, kind, ot, fields = check(body)
            if error:
                self.record("BAD %s %s %s" % (channel, reason, body))
                if trn is not None and kind == "O":
                    self.send(conn, channel, build(int(trn), "R", ot, ["N", "%02d" % error, ""]))
                continue
            self.record("IN %s %s" % (channel, body))
            if kind == "R":
                continue
            self.operation(conn, channel, int(trn), ot, fields)

    def operation(self, conn, channel, trn, ot, fields):
        if ot == "60":
            user, password = fields[0], bytes.fromhex(fields[4] or "").decode("latin-1", "replace")
            ok = user == self.args.user and password == self.args.password
            answer = ["A", ""] if ok else ["N", "07", ""]
            self.send(conn, channel, build(trn, "R", ot, answer))
        elif ot == "31":
            self.send(conn, channel, build(trn, "R", ot, ["A", ""]))
        elif ot == "51":
            if self.args.silent:
                return
            adc = fields[0]
            code = self.nack.get(adc)
            if code is None and self.sequence:
                code = self.sequence.pop(0)
            if code:
                self.send(conn, channel, build(trn, "R", ot, ["N", "%02d" % code, ""]))
                return
            scts = self.scts()
            sm = "" if self.args.no_sm else "%s:%s" % (adc, scts)
            self.send(conn, channel, build(trn, "R", ot, ["A", "", sm]))
            if self.args.notify and fields[3] == "1":
                self.notify(conn, channel, fields, scts)
        else:
            self.send(conn, channel, build(trn, "R", ot, ["N", "03", ""]))

    def notify(self, conn, channel, submit, scts):
        dst = {"delivered": "0", "failed": "2", "buffered": "1"}[self.args.notify]
        values = {"AdC": submit[0], "OAdC": submit[1], "SCTS": scts, "Dst": dst,
                  "Rsn": "000" if dst == "0" else "108", "DSCTS": self.scts(), "MT": "3",
                  "Msg": "Message delivered".encode().hex().upper()}
        fields = [values.get(name, "") for name in FIELDS_5X]
        if self.args.notify_port:
            threading.Thread(target=self.send_via, args=(self.args.notify_port, "53", fields),
                             daemon=True).start()
        else:
            self.send(conn, channel, build(self.next_trn(), "O", "53", fields))

    def send_via(self, port, ot, fields):
        channel = "recv%d" % port
        try:
            conn = socket.create_connection(("127.0.0.1", port), timeout=10)
        except OSError as e:
            self.record("FAIL %s %s" % (channel, e))
            return
        self.send(conn, channel, build(self.next_trn(), "O", ot, fields))
        conn.settimeout(10)
        for body in self.frames(conn, channel):
            self.record("IN %s %s" % (channel, body))
            break
        conn.close()

    def cue(self, line):
        command = json.loads(line)
        if "raw" in command:
            conn, channel = self.newest()
            if conn is not None:
                self.record("OUT %s RAW %s" % (channel, command["raw"]))
                conn.sendall(bytes.fromhex(command["raw"]))
            return
        ot = command.get("op", "52")
        names = FIELDS.get(ot, FIELDS_5X)
        values = dict(command.get("fields", {}))
        if "text" in command:
            values.setdefault("MT", "3")
            values["Msg"] = command["text"].encode("latin-1").hex().upper()
        if ot in ("52", "53"):
            values.setdefault("SCTS", self.scts())
        if "AMsg" in values:
            values["Msg"] = values.pop("AMsg")
        if "TMsg" in values:
            values["Msg"] = values.pop("TMsg")
        if ot == "31":
            values.setdefault("AdC", "0000")
            values.setdefault("PID", "0539")
        fields = [values.get(name, "") for name in names]
        via = command.get("via")
        if via:
            threading.Thread(target=self.send_via, args=(int(via), ot, fields), daemon=True).start()
            return
        conn, channel = self.newest()
        if conn is not None:
            self.send(conn, channel, build(self.next_trn(), "O", ot, fields))

    def newest(self):
        with self.lock:
            return self.links[-1] if self.links else (None, None)

    def watch_cues(self):
        done = 0
        while True:
            time.sleep(0.05)
            try:
                with open(self.args.cue, encoding="utf-8") as source:
                    lines = source.read().split("\n")
            except OSError:
                continue
            # Only whole lines count.
            for line in lines[done:len(lines) - 1]:
                if line.strip():
                    try:
                        self.cue(line)
                    except (ValueError, KeyError, OSError) as e:
                        self.record("FAIL cue %s" % e)
            done = max(done, len(lines) - 1)

    def run(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.args.port))
        listener.listen(16)
        print(listener.getsockname()[1], flush=True)
        if self.args.cue:
            threading.Thread(target=self.watch_cues, daemon=True).start()
        while True:
            conn, _ = listener.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                self.count += 1
                channel = "link%d" % self.count
                self.links.append((conn, channel))
            threading.Thread(target=self.serve, args=(conn, channel), daemon=True).start()


def bench_client(port, seconds, user, password):
    """A trivial client: logs in, then submits one text at a time for the
    given seconds; prints the submits per second (the SMSC's own rate)."""
    conn = socket.create_connection(("127.0.0.1", port))
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buffer = b""

    def exchange(trn, ot, fields):
        nonlocal buffer
        conn.sendall(STX + build(trn, "O", ot, fields).encode("latin-1") + ETX)
        while ETX not in buffer:
            chunk = conn.recv(65536)
            if not chunk:
                raise OSError("closed")
            buffer += chunk
        end = buffer.index(ETX)
        body, buffer = buffer[1:end].decode("latin-1"), buffer[end + 1:]
        return body

    exchange(0, "60", [user, "6", "5", "1", password.encode().hex().upper(), "", "0100"] + [""] * 5)
    text = "Hello from the benchmark, 40 characters.".encode().hex().upper()
    values = {"AdC": "00447700900456", "OAdC": "00447700900123", "MT": "3", "Msg": text}
    fields = [values.get(name, "") for name in FIELDS_5X]
    count = 0
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        count += 1
        exchange(count % 100, "51", fields)
    print("%.0f" % (count / (time.monotonic() - start)), flush=True)


def main():
    parser = argparse.ArgumentParser(description="scripted UCP SMSC")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--user", default="quor")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--record")
    parser.add_argument("--nack", action="append", default=[])
    parser.add_argument("--nack-sequence", default="")
    parser.add_argument("--notify", choices=["delivered", "failed", "buffered"])
    parser.add_argument("--notify-port", type=int, default=0)
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--no-sm", action="store_true")
    parser.add_argument("--cue")
    parser.add_argument("--bench-client", type=int, default=0,
                        help="instead of serving: submit to the SMSC on this port and print the rate")
    parser.add_argument("--seconds", type=float, default=2.0)
    args = parser.parse_args()
    if args.bench_client:
        bench_client(args.bench_client, args.seconds, args.user, args.password)
        return
    signal_exit = lambda *_: os._exit(0)
    import signal
    signal.signal(signal.SIGTERM, signal_exit)
    Smsc(args).run()


if __name__ == "__main__":
    main()

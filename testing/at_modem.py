#!/usr/bin/python3
"""A scripted GSM modem speaking AT commands, for the modem link tests.

    at_modem.py --scenario FILE --log FILE --pty LINK
        the modem on a pseudo-terminal of its own; LINK (a symlink) names
        the terminal the gateway opens.  It answers only at the line speed
        the scenario names (silent at any other), and a "close" piece hangs
        the line up and lays a fresh one behind the same LINK.
    at_modem.py --scenario FILE --log FILE --stdio
        the modem on standard input and output, as socat's
        "TCP-LISTEN:port EXEC:..." runs it for a terminal server: telnet
        options and login prompts first, then AT commands.

The scenario (JSON):
    speed      bit/s the modem answers at (pty only; null: any)
    echo       commands echoed at the start (default false)
    mode       message format at the start, 0 PDU, 1 text (default 0)
    number     own number for AT+CNUM
    telnet     [[verb, option], ...] sent first on a terminal server; verbs
               DO DONT WILL WONT, or ["SB", option, "hex data"]
    login      [{"prompt": "Username: ", "field": "Username"}, ...]: each
               prompt is sent and the line typed in is logged
    script     [{"prompt": "port> ", "expect": "modem1\\r"}, ...]: the
               login script after the login
    storages   {"SM": [message, ...], "ME": [...]}: the stored messages,
               numbered from 1 in each storage; a message is
               {"status": 0 unread | 1 read, and one of
                "deliver": {"Number", "SMSC", "Text", "Coding", "UDH"}
                          (encoded by python3-gammu's EncodePDU),
                "report": {"SMSC", "Reference", "Recipient", "Status",
                          "Submitted", "Reported"} (14-digit times),
                "hex": "..." (as it stands)}
               Text mode lists a deliver's Number and Text.
    capacity   of every storage (default 30)
    rules      [{"match": regex, "reply": pieces, "times": n,
                 "after": regex}, ...]: a command (without its CR) that
               fully matches is answered with the pieces instead of the
               built-in answer; after `times` matches (default: always)
               the rule is spent; with "after" it applies only once a
               command fully matching that has been seen
    cmgs       the first "+CMGS:" reference (default 1)
    submits    [{"match": regex, "reply": pieces, "times": n}, ...]: what a
               submission whose body (PDU or text) fully matches is
               answered after its Ctrl-Z; "{ref}" in a string piece is the
               reference (the built-in answer is "+CMGS: {ref}" and OK);
               every answer uses up a reference
    cfun       the "+CFUN:" state at the start (default 1); "AT+CFUN=1"
               sets it to 1
    cfun_range the list "AT+CFUN=?" answers (default "(0,1,4),(0,1)")
    resets     reset commands accepted (default ["AT+CFUN=1,1"]; also
               "AT*E2RESET", "AT!RESET"); each logged RESET <command>
    creg       the "+CREG:" answer (default "0,1")
    cops       the "+COPS:" answer (default '0,0,"Test"')
    pin        the SIM's PIN: "AT+CPIN?" answers "SIM PIN" until it is
               given, a wrong one is refused with "+CME ERROR: 16" and the
               third wrong one leaves "SIM PUK"; without it "READY"
    csms       the "AT+CSMS=" services accepted (default [0, 1, 128]);
               "AT+CSMS?" answers the one chosen
    formats    the "AT+CMGF=" values accepted (default [0, 1])
    ati        the "ATI0" answer (default "Quor scripted modem")
    cnmi       the "+CNMI:" values at the start (default "2,1,0,0,0");
               "AT+CNMI=" sets the leading ones
    offered    the storages "AT+CPMS=?" names (default: those of storages,
               or SM)
    garble     what the modem sends for each CR at a wrong line speed
               (pty only; default nothing)
    chaos      a seeded schedule of faults, drawn for every command and
               every submission's answer: {"seed": n, and the chances
               (0..1) "vanish" (the line hung up, its LINK gone for
               "vanish_seconds" (default 3), then a fresh line behind it;
               pty only), "drop" (no answer), "garble" (noise instead of
               the answer), "delay" (the answer "delay_seconds" (default
               12) late), "cms" (a submission refused with "+CMS ERROR:"
               and one of "cms_codes", default [38, 304, 500, 512]),
               "push" (a "+CMT:" or a waiting "+CDS:" sent before the
               answer), and "report" (default 1): that an accepted
               submission is reported on by a "+CDS:" pushed before the
               answer of a later command; "submit": chances of their own
               for the submissions' answers, whose loss costs the link its
               longest wait}.  A dropped or garbled
               submission answer still sends the message.  Logged:
               CHAOS <fault>, and after each PDU line SENT <ref> (answered),
               UNANSWERED <ref> (sent, its answer lost) or REFUSED <code>;
               REPORT <ref> <recipient> for each "+CDS:" pushed

Pieces (a reply, or a string alone): a string, sent as it stands;
{"sleep": seconds}; {"close": true} hangs the line up; {"submit": true} gives the "> " prompt
and takes the submission as "AT+CMGS=" does; {"pdu": deliver}
the hex alone; {"cmt": deliver, "cut": n, "pause": s} a PDU-mode "+CMT:"
(its header and PDU line), sent in two parts n characters in, s seconds
apart; {"cds": report, "cut": n, "pause": s} the same for "+CDS:".

Log (one line each, flushed): OPEN, SILENT <bps>, CMD <command>,
PDU <text sent after AT+CMGS>, ESC, DELETED <storage> <index>, RESET
<command>,
TELNET <verb> <option>, LOGIN <field>=<value>, SCRIPT <text>, CLOSE (the
line hung up; on a pty the fresh line is already laid).
"""
import argparse
import json
import os
import random
import re
import select
import sys
import termios
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'data'))

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
VERBS = {'DO': DO, 'DONT': DONT, 'WILL': WILL, 'WONT': WONT}
VERB_NAMES = {v: k for k, v in VERBS.items()}
SPEEDS = {getattr(termios, 'B%d' % s): s for s in
          (2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800)}
STATUS_TEXT = {0: 'REC UNREAD', 1: 'REC READ', 2: 'STO UNSENT', 3: 'STO SENT'}


def semi_octets(digits):
    if len(digits) % 2:
        digits += 'F'
    return ''.join(digits[i + 1] + digits[i] for i in range(0, len(digits), 2))


def address_field(number, smsc=False):
    international = number.startswith('+')
    digits = number.lstrip('+')
    kind = '91' if international else '81'
    if smsc:
        if not digits:
            return '00'
        return '%02X' % (1 + (len(digits) + 1) // 2) + kind + semi_octets(digits)
    return '%02X' % len(digits) + kind + semi_octets(digits)


def time_stamp(text):
    # yyyymmddhhmmss at zone +00
    return semi_octets(text[2:14]) + '00'


def report_hex(r):
    return (address_field(r.get('SMSC', ''), smsc=True) + '06' + '%02X' % r.get('Reference', 1) +
            address_field(r.get('Recipient', '')) + time_stamp(r.get('Submitted', '20210101120000')) +
            time_stamp(r.get('Reported', '20210101120005')) + '%02X' % r.get('Status', 0))


def deliver_hex(d):
    import gammu_pdu
    return gammu_pdu.encode_hex('Deliver', d)


def message_hex(m):
    if 'hex' in m:
        return m['hex']
    if 'report' in m:
        return report_hex(m['report'])
    return deliver_hex(m['deliver'])


def submit_recipient(body):
    """The destination of a PDU-mode submission ("+" when international)."""
    try:
        at = 2 + 2 * int(body[:2], 16) + 4
        digits, kind = int(body[at:at + 2], 16), body[at + 2:at + 4]
        field = body[at + 4:at + 4 + digits + digits % 2]
        number = ''.join(field[i + 1] + field[i] for i in range(0, len(field), 2))[:digits]
        return ('+' if kind == '91' else '') + number
    except ValueError:
        return ''


def tpdu_length(hex_text):
    try:
        return len(hex_text) // 2 - 1 - int(hex_text[:2], 16)
    except ValueError:
        return len(hex_text) // 2


class Line:
    """The modem's end of the line: a pty master, or stdin and stdout."""

    def __init__(self, link):
        self.link = link
        self.master = self.slave = None
        self.closed = False
        if link:
            self.lay()

    def lay(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        temp = self.link + '.new'
        if os.path.lexists(temp):
            os.unlink(temp)
        os.symlink(os.ttyname(self.slave), temp)
        os.replace(temp, self.link)

    def hang_up(self, away=0):
        if self.link:
            os.close(self.master)
            os.close(self.slave)
            if away:
                os.unlink(self.link)
                time.sleep(away)
            self.lay()
        else:
            self.closed = True

    def speed(self):
        if not self.link:
            return None
        return SPEEDS.get(termios.tcgetattr(self.master)[5])

    def read(self, timeout):
        fd = self.master if self.link else 0
        ready, _, _ = select.select([fd], [], [], timeout)
        if not ready:
            return b''
        try:
            data = os.read(fd, 4096)
        except OSError:
            return b''
        if not data and not self.link:
            self.closed = True
        return data

    def write(self, data):
        if isinstance(data, str):
            data = data.encode('latin-1')
        fd = self.master if self.link else 1
        while data and not self.closed:
            try:
                n = os.write(fd, data)
            except OSError:
                return
            data = data[n:]


class Modem:
    def __init__(self, scenario, log, line):
        self.s = scenario
        self.log_file = log
        self.line = line
        self.echo = scenario.get('echo', False)
        self.mode = scenario.get('mode', 0)
        self.capacity = scenario.get('capacity', 30)
        self.storages = {}
        for name, messages in scenario.get('storages', {}).items():
            self.storages[name] = {i + 1: dict(m) for i, m in enumerate(messages)}
        self.selected = next(iter(self.storages), 'SM')
        self.rules = [dict(r) for r in scenario.get('rules', [])]
        self.reference = scenario.get('cmgs', 1)
        self.submits = [dict(r) for r in scenario.get('submits', [])]
        self.cfun = scenario.get('cfun', 1)
        self.pin = scenario.get('pin')
        self.pin_given = False
        self.pin_tries = 0
        self.csms = None
        self.cnmi = scenario.get('cnmi', '2,1,0,0,0').split(',')
        self.pending = b''
        self.silent_at = None
        self.chaos = scenario.get('chaos') or {}
        self.rng = random.Random(self.chaos.get('seed', 1))
        self.reports = []  # (reference, recipient) of accepted submissions

    def draw(self, faults, chances=None):
        """The fault the chaos schedule picks for one answer, or None."""
        if not self.chaos:
            return None
        chances = self.chaos if chances is None else chances
        roll = self.rng.random()
        for fault in faults:
            chance = chances.get(fault, 0)
            if roll < chance:
                self.log('CHAOS ' + fault)
                return fault
            roll -= chance
        return None

    def vanish(self):
        seconds = self.chaos.get('vanish_seconds', 3)
        self.line.hang_up(seconds if self.line.link else 0)
        self.log('CLOSE')
        self.pending = b''

    def garble_answer(self):
        noise = bytes(self.rng.randrange(256) for _ in range(self.rng.randrange(1, 24)))
        self.line.write(noise.replace(b'\r', b'').replace(b'\n', b'') + b'\r\n')

    def push(self):
        if self.reports:
            ref, recipient = self.reports.pop(0)
            self.log('REPORT %d %s' % (ref, recipient))
            self.send_pieces({'cds': {'SMSC': '+447785016005', 'Reference': ref,
                                      'Recipient': recipient, 'Status': 0}})
        else:
            self.send_pieces({'cmt': {'Number': '+447700900321', 'SMSC': '+447785016005',
                                      'Text': 'Pushed mid-command'}})

    def before_answer(self, faults):
        """Draws a fault for the answer about to go; True when the answer
        is not to be sent at all."""
        fault = self.draw(faults)
        # A report goes out only on a line that stays up long enough to
        # carry it; one pushed into a vanishing line would be lost with it.
        if fault != 'vanish' and self.reports and self.rng.random() < 0.5:
            self.push()
        if fault == 'vanish':
            self.vanish()
        elif fault == 'drop':
            pass
        elif fault == 'garble':
            self.garble_answer()
        elif fault == 'delay':
            time.sleep(self.chaos.get('delay_seconds', 12))
        elif fault == 'push':
            self.push()
        return fault in ('vanish', 'drop', 'garble')

    def log(self, text):
        self.log_file.write(text + '\n')
        self.log_file.flush()

    # --- sending -----------------------------------------------------------

    def send_pieces(self, pieces):
        if isinstance(pieces, (str, dict)):
            pieces = [pieces]
        for piece in pieces:
            if isinstance(piece, str):
                self.line.write(piece)
            elif 'sleep' in piece:
                time.sleep(piece['sleep'])
            elif 'close' in piece:
                self.line.hang_up()
                self.log('CLOSE')
                self.pending = b''
                return
            elif 'submit' in piece:
                self.submit()
            elif 'pdu' in piece:
                self.line.write(deliver_hex(piece['pdu']))
            elif 'cmt' in piece or 'cds' in piece:
                if 'cmt' in piece:
                    hex_text = deliver_hex(piece['cmt'])
                    text = '\r\n+CMT: ,%d\r\n%s\r\n' % (tpdu_length(hex_text), hex_text)
                else:
                    hex_text = report_hex(piece['cds'])
                    text = '\r\n+CDS: %d\r\n%s\r\n' % (tpdu_length(hex_text), hex_text)
                cut = piece.get('cut', len(text))
                self.line.write(text[:cut])
                if cut < len(text):
                    time.sleep(piece.get('pause', 0.5))
                    self.line.write(text[cut:])

    def ok(self, body=''):
        self.line.write(('\r\n' + body + '\r\n' if body else '') + '\r\nOK\r\n')

    def error(self, text='ERROR'):
        self.line.write('\r\n' + text + '\r\n')

    # --- commands ------------------------------------------------------------

    def storage_groups(self, with_names):
        used = len(self.storages.get(self.selected, {}))
        if with_names:
            return ','.join('"%s",%d,%d' % (self.selected, used, self.capacity) for _ in range(3))
        return ','.join('%d,%d' % (used, self.capacity) for _ in range(3))

    def listing(self, wanted):
        box = self.storages.get(self.selected, {})
        lines = []
        for index in sorted(box):
            m = box[index]
            status = m.get('status', 0)
            if wanted != 4 and status != wanted:
                continue
            if self.mode == 0:
                hex_text = message_hex(m)
                lines.append('+CMGL: %d,%d,,%d\r\n%s' % (index, status, tpdu_length(hex_text),
                                                         hex_text))
            else:
                d = m.get('deliver', {})
                lines.append('+CMGL: %d,"%s","%s",,"21/01/01,12:00:00+00"\r\n%s' %
                             (index, STATUS_TEXT.get(status, 'REC READ'), d.get('Number', ''),
                              d.get('Text', '')))
            if status == 0:
                m['status'] = 1
        return '\r\n'.join(lines)

    def command(self, text):
        self.log('CMD ' + text)
        if self.before_answer(['vanish', 'drop', 'garble', 'delay', 'push']):
            return
        for rule in self.rules:
            if 'after' in rule and re.fullmatch(rule['after'], text):
                rule['armed'] = True
        for rule in self.rules:
            if rule.get('times', 1) <= 0:
                continue
            if 'after' in rule and not rule.get('armed'):
                continue
            if re.fullmatch(rule['match'], text):
                if 'times' in rule:
                    rule['times'] -= 1
                self.send_pieces(rule.get('reply', []))
                return
        self.builtin(text)

    def reset_command(self, command):
        if command in self.s.get('resets', ['AT+CFUN=1,1']):
            self.log('RESET ' + command)
            self.cfun = 1
            return self.ok()
        return self.error()

    def builtin(self, text):
        upper = text.upper()
        m = re.fullmatch(r'ATE([01])(V1)?', upper)
        if m:
            self.echo = m.group(1) == '1'
            return self.ok()
        if upper in ('AT', '+++ATH0', 'ATH0', 'AT+CNMA', 'AT+WS46=12', 'AT+CMMS=2') or \
                upper.startswith('AT+CMEE') or \
                upper.startswith('AT+CGSMS') or upper.startswith('AT+CGATT'):
            return self.ok()
        if upper == 'AT+CFUN?':
            return self.ok('+CFUN: %d' % self.cfun)
        if upper == 'AT+CFUN=?':
            return self.ok('+CFUN: ' + self.s.get('cfun_range', '(0,1,4),(0,1)'))
        if upper == 'AT+CFUN=1':
            self.cfun = 1
            return self.ok()
        if upper in ('AT+CFUN=1,1', 'AT*E2RESET', 'AT!RESET'):
            return self.reset_command(upper)
        if upper == 'AT*E2RESET=?':
            return self.ok() if 'AT*E2RESET' in self.s.get('resets', []) else self.error()
        if upper == 'AT+CREG?':
            return self.ok('+CREG: ' + self.s.get('creg', '0,1'))
        if upper == 'AT+CPIN?':
            if self.pin is None or self.pin_given:
                return self.ok('+CPIN: READY')
            return self.ok('+CPIN: SIM PUK' if self.pin_tries >= 3 else '+CPIN: SIM PIN')
        m = re.fullmatch(r'AT\+CPIN="?([^"]*)"?', upper)
        if m:
            if self.pin is None or self.pin_given:
                return self.error('+CME ERROR: 3')
            if self.pin_tries < 3 and m.group(1) == self.pin:
                self.pin_given = True
                return self.ok()
            self.pin_tries += 1
            return self.error('+CME ERROR: 16')
        m = re.fullmatch(r'AT\+CNMI=([0-9,]*)', upper)
        if m:
            for i, value in enumerate(m.group(1).split(',')):
                if i < len(self.cnmi) and value != '':
                    self.cnmi[i] = value
            return self.ok()
        m = re.fullmatch(r'AT\+CMGF=([01])', upper)
        if m:
            if int(m.group(1)) not in self.s.get('formats', [0, 1]):
                return self.error()
            self.mode = int(m.group(1))
            return self.ok()
        if upper == 'AT+CMGF?':
            return self.ok('+CMGF: %d' % self.mode)
        m = re.fullmatch(r'AT\+CSMS=(\d+)', upper)
        if m:
            if int(m.group(1)) not in self.s.get('csms', [0, 1, 128]):
                return self.error()
            self.csms = int(m.group(1))
            return self.ok('+CSMS: 1,1,1')
        if upper == 'AT+CSMS?':
            return self.ok('+CSMS: %d,1,1,1' % (self.csms or 0))
        if upper == 'AT+CPMS?':
            return self.ok('+CPMS: ' + self.storage_groups(True))
        if upper == 'AT+CPMS=?':
            offered = self.s.get('offered', list(self.storages) or ['SM'])
            names = ','.join('"%s"' % n for n in offered)
            return self.ok('+CPMS: (%s),(%s),(%s)' % (names, names, names))
        m = re.fullmatch(r'AT\+CPMS="?([A-Z]{2})"?(,.*)?', upper)
        if m:
            if m.group(1) not in self.storages:
                return self.error('+CMS ERROR: 302')
            self.selected = m.group(1)
            return self.ok('+CPMS: ' + self.storage_groups(False))
        m = re.fullmatch(r'AT\+CMGL=(\d)', upper)
        if m and self.mode == 0:
            body = self.listing(int(m.group(1)))
            return self.ok(body)
        m = re.fullmatch(r'AT\+CMGL="(REC UNREAD|UREAD|REC READ|ALL)"', upper)
        if m and self.mode == 1:
            wanted = {'REC UNREAD': 0, 'UREAD': 0, 'REC READ': 1, 'ALL': 4}[m.group(1)]
            return self.ok(self.listing(wanted))
        m = re.fullmatch(r'AT\+CMGR=(\d+)', upper)
        if m:
            box = self.storages.get(self.selected, {})
            message = box.get(int(m.group(1)))
            if message is None:
                return self.error('+CMS ERROR: 321')
            hex_text = message_hex(message)
            return self.ok('+CMGR: %d,,%d\r\n%s' % (message.get('status', 0), tpdu_length(hex_text),
                                                   hex_text))
        m = re.fullmatch(r'AT\+CMGD=(\d+)(,\d)?', upper)
        if m:
            box = self.storages.get(self.selected, {})
            index = int(m.group(1))
            if index not in box:
                return self.error('+CMS ERROR: 321')
            del box[index]
            self.log('DELETED %s %d' % (self.selected, index))
            return self.ok()
        if upper.startswith('AT+CMGS='):
            return self.submit()
        if upper == 'AT+CNMI?':
            return self.ok('+CNMI: ' + ','.join(self.cnmi))
        if upper == 'AT+CNMI=?':
            return self.ok('+CNMI: (0-2),(0-3),(0-3),(0-2),(0,1)')
        if upper == 'AT+CNUM':
            return self.ok('+CNUM: "","%s",145' % self.s.get('number', '+447700900000'))
        if upper in ('ATI', 'ATI0'):
            return self.ok(self.s.get('ati', 'Quor scripted modem'))
        if upper == 'AT+CSQ':
            return self.ok('+CSQ: 20,99')
        if upper == 'AT+COPS?':
            return self.ok('+COPS: ' + self.s.get('cops', '0,0,"Test"'))
        if upper == 'AT+CSCA?':
            return self.ok('+CSCA: "%s",145' % self.s.get('smsc', '+447785016005'))
        return self.error()

    def submit(self):
        self.line.write('\r\n> ')
        body = b''
        while not self.line.closed:
            if not self.pending:
                self.pending = self.line.read(30)
                if not self.pending:
                    return
            byte, self.pending = self.pending[:1], self.pending[1:]
            if byte == b'\x1a':
                text = body.decode('latin-1')
                self.log('PDU ' + text)
                self.answer_submit(text.strip('\r\n'))
                return
            if byte == b'\x1b':
                self.log('ESC')
                self.ok()
                return
            body += byte

    def answer_submit(self, body):
        reply = '\r\n+CMGS: {ref}\r\n\r\nOK\r\n'
        for rule in self.submits:
            if rule.get('times', 1) <= 0:
                continue
            if re.fullmatch(rule['match'], body, re.S):
                if 'times' in rule:
                    rule['times'] -= 1
                reply = rule.get('reply', [])
                break
        if isinstance(reply, (str, dict)):
            reply = [reply]
        number = self.reference
        ref = str(number)
        self.reference = self.reference % 255 + 1
        if self.chaos:
            fault = self.draw(['vanish', 'drop', 'garble', 'delay', 'cms', 'push'],
                              self.chaos.get('submit', self.chaos))
            if fault == 'cms':
                code = self.rng.choice(self.chaos.get('cms_codes', [38, 304, 500, 512]))
                self.log('REFUSED %d' % code)
                return self.error('+CMS ERROR: %d' % code)
            lost = fault in ('vanish', 'drop', 'garble')
            self.log(('UNANSWERED %s' if lost else 'SENT %s') % ref)
            if fault == 'vanish':
                return self.vanish()
            if fault == 'garble':
                self.garble_answer()
            if fault == 'delay':
                time.sleep(self.chaos.get('submit', self.chaos).get('delay_seconds', 12))
            if fault == 'push':
                self.push()
            # Reported on only after its own answer: pushed before it, the
            # report would name a reference the link has not yet heard.
            if not lost and self.rng.random() < self.chaos.get('report', 1):
                self.reports.append((number, submit_recipient(body)))
            if lost:
                return
        self.send_pieces([p.replace('{ref}', ref) if isinstance(p, str) else p for p in reply])

    # --- terminal server -------------------------------------------------------

    def strip_telnet(self, data):
        out = bytearray()
        i = 0
        while i < len(data):
            if data[i] == IAC and i + 1 < len(data):
                verb = data[i + 1]
                if verb in VERB_NAMES and i + 2 < len(data):
                    self.log('TELNET %s %d' % (VERB_NAMES[verb], data[i + 2]))
                    i += 3
                    continue
                if verb == SB:
                    end = data.find(bytes([IAC, SE]), i)
                    i = len(data) if end < 0 else end + 2
                    continue
                i += 2
                continue
            out.append(data[i])
            i += 1
        return bytes(out)

    def read_until(self, expect, limit=30):
        got = b''
        deadline = time.time() + limit
        while time.time() < deadline and not self.line.closed:
            got += self.strip_telnet(self.line.read(0.2))
            if expect in got:
                return got
        return got

    def terminal_server(self):
        for item in self.s.get('telnet', []):
            if item[0] == 'SB':
                self.line.write(bytes([IAC, SB, item[1]]) + bytes.fromhex(item[2]) +
                                bytes([IAC, SE]))
            else:
                self.line.write(bytes([IAC, VERBS[item[0]], item[1]]))
        if self.s.get('telnet'):
            self.read_until(b'\xff\xff', 0.5)  # the replies, logged on the way
        for step in self.s.get('login', []):
            self.line.write(step['prompt'])
            typed = self.read_until(b'\r').split(b'\r')[0].strip(b'\n')
            self.log('LOGIN %s=%s' % (step.get('field', 'Line'), typed.decode('latin-1')))
        for step in self.s.get('script', []):
            self.line.write(step['prompt'])
            expect = step.get('expect', '\r').encode('latin-1')
            # The LF of the line before may come apart from its CR, and so
            # only now; the client sent it with that line, not this one.
            got = self.read_until(expect).lstrip(b'\n')
            self.log('SCRIPT ' + json.dumps(got.decode('latin-1')))

    # --- the command loop -----------------------------------------------------

    def run(self):
        self.log('OPEN')
        if not self.line.link:
            self.terminal_server()
        command = b''
        while not self.line.closed:
            if not self.pending:
                self.pending = self.line.read(1.0)
                if not self.pending:
                    continue
                if not self.line.link:
                    self.pending = self.strip_telnet(self.pending)
                wanted = self.s.get('speed')
                speed = self.line.speed()
                if wanted and speed != wanted:
                    if self.silent_at != speed:
                        self.silent_at = speed
                        self.log('SILENT %s' % speed)
                    if 'garble' in self.s:
                        for _ in range(self.pending.count(b'\r')):
                            self.line.write(self.s['garble'])
                    self.pending = b''
                    command = b''
                    continue
            byte, self.pending = self.pending[:1], self.pending[1:]
            if self.echo:
                self.line.write(byte)
            if byte == b'\r':
                text = command.decode('latin-1').strip('\n \x1b')
                command = b''
                if text:
                    self.command(text)
            elif byte != b'\x1b':
                command += byte


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--scenario', required=True)
    parser.add_argument('--log', required=True)
    parser.add_argument('--pty')
    parser.add_argument('--stdio', action='store_true')
    args = parser.parse_args()
    with open(args.scenario) as f:
        scenario = json.load(f)
    with open(args.log, 'a') as log:
        Modem(scenario, log, Line(args.pty)).run()


if __name__ == '__main__':
    main()

# A mail server of python3-aiosmtpd that keeps what it receives: each
# message's bytes as <dir>/<n>.eml and its envelope as <dir>/<n>.env
# ("FROM <sender>", "RCPT <recipient>" lines).  Prints its port first.
#   smtp_sink.py DIR HOST PORT [CODE] [--tls CERT KEY]
# With CODE ("451", "550") every RCPT TO is answered with it.  A login
# (AUTH LOGIN, over the plain connection) is accepted for user "relay" with
# password "pass" and written as "AUTH <user>".  With --tls the server
# offers STARTTLS with that certificate and takes no command but EHLO,
# STARTTLS, NOOP and QUIT, and no login, before it; a mail received over
# TLS gets "TLS" in its envelope file.
import asyncio
import os
import signal
import socket
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

directory, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
rest = sys.argv[4:]
tls_files = None
if "--tls" in rest:
    at = rest.index("--tls")
    tls_files = rest[at + 1:at + 3]
    del rest[at:at + 3]
code = rest[0] if rest else ""
count = [0]


class Sink:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if code:
            return code + " refused by the sink"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        count[0] += 1
        base = os.path.join(directory, "%d" % count[0])
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content)
        with open(base + ".env", "w") as f:
            f.write("FROM %s\n" % envelope.mail_from)
            for rcpt in envelope.rcpt_tos:
                f.write("RCPT %s\n" % rcpt)
            if session.authenticated:
                f.write("AUTH %s\n" % session.auth_data.login.decode())
            if session.ssl:
                f.write("TLS\n")
        os.rename(base + ".eml.tmp", base + ".eml")
        return "250 Message accepted for delivery"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login == b"relay" and auth_data.password == b"pass"
    return AuthResult(success=ok, auth_data=auth_data)


if port == 0:
    probe = socket.socket()
    probe.bind((host, 0))
    port = probe.getsockname()[1]
    probe.close()
if tls_files:
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(tls_files[0], tls_files[1])
    controller = Controller(Sink(), hostname=host, port=port, authenticator=authenticator,
                            tls_context=context, require_starttls=True, auth_require_tls=True)
else:
    controller = Controller(Sink(), hostname=host, port=port, authenticator=authenticator,
                            auth_require_tls=False)
controller.start()
print(port, flush=True)
signal.sigwait({signal.SIGTERM, signal.SIGINT})
controller.stop()

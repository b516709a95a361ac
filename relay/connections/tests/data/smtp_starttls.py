# smtplib against a server that offers STARTTLS: what EHLO offers before
# and after it, what AUTH in clear is answered, a mail without login in
# clear, then STARTTLS verified against CAFILE, the login and a mail.  A
# second connection sends "STARTTLS" and "RSET" in one packet and then
# NOOP over TLS: the reply to NOOP must be the first one over TLS.
#   smtp_starttls.py PORT CAFILE USER PASSWORD RECIPIENT
# Prints one line per step.
import smtplib
import socket
import ssl
import sys

port, cafile, user, password, rcpt = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
context = ssl.create_default_context(cafile=cafile)
message = "From: a@foreign.example\r\nTo: %s\r\nSubject: over TLS\r\n\r\nbody\r\n" % rcpt


def features(s):
    return " ".join(sorted(s.esmtp_features))


s = smtplib.SMTP("127.0.0.1", port, timeout=20)
s.ehlo("client.example")
print("BEFORE", features(s))
print("AUTH-CLEAR", s.docmd("AUTH LOGIN")[0])
s.sendmail("a@foreign.example", [rcpt], message)
print("PLAIN-MAIL OK")
s.starttls(context=context)
s.ehlo("client.example")
print("AFTER", features(s))
s.login(user, password)
print("LOGIN OK")
s.sendmail("a@foreign.example", [rcpt], message)
print("TLS-MAIL OK")
s.quit()

raw = socket.create_connection(("127.0.0.1", port), timeout=20)
reader = raw.makefile("rb")
reader.readline()
raw.sendall(b"EHLO client.example\r\n")
while not reader.readline().startswith(b"250 "):
    pass
raw.sendall(b"STARTTLS\r\nRSET\r\n")
print("STARTTLS", reader.readline().decode().strip())
tls = context.wrap_socket(raw, server_hostname="localhost")
tls.sendall(b"NOOP\r\n")
print("FIRST-OVER-TLS", tls.makefile("rb").readline().decode().strip())
tls.close()

# Runs one POP3 session through python3's poplib and prints what it saw,
# one line per step, so that a test can compare the whole session.
#   pop3_client.py PORT LOGIN USER SECRET STEP...
# LOGIN: "user" (USER/PASS), "apop" (poplib's APOP digest) or "digest"
# (APOP with SECRET sent as the digest itself).  A refused login prints
# "LOGIN <reply>" and ends.  STEPs:
#   stat, list, uidl      the counts, the listing
#   retr:N                the message read by python3's email package:
#                         its subject, sender, content type and body
#   raw:N                 the message's lines as retrieved, repr'd
#   top:N:L               the lines TOP returns
#   dele:N, rset, noop    the reply
#   quit                  QUIT's reply; "drop" closes without QUIT
import email
import email.policy
import poplib
import sys

port, login, user, secret = sys.argv[1:5]
client = poplib.POP3("127.0.0.1", int(port), timeout=60)
try:
    if login == "user":
        client.user(user)
        client.pass_(secret)
    elif login == "apop":
        client.apop(user, secret)
    else:
        client._shortcmd("APOP %s %s" % (user, secret))
except poplib.error_proto as e:
    print("LOGIN", e.args[0].decode())
    sys.exit(0)
print("LOGIN +OK")


def body_lines(lines):
    return b"\n".join(lines) + b"\n"


for step in sys.argv[5:]:
    parts = step.split(":")
    what = parts[0]
    try:
        if what == "stat":
            print("STAT", *client.stat())
        elif what == "list":
            reply, lines, _ = client.list()
            print("LIST", [line.decode() for line in lines])
        elif what == "uidl":
            reply, lines, _ = client.uidl()
            print("UIDL", [line.decode().split(" ", 1)[0] for line in lines])
        elif what == "retr":
            reply, lines, _ = client.retr(int(parts[1]))
            message = email.message_from_bytes(body_lines(lines), policy=email.policy.default)
            # The From line as written, comment included.
            sender = email.message_from_bytes(body_lines(lines))["From"]
            print("RETR", parts[1], repr(message["Subject"]), repr(sender),
                  message.get_content_type(), repr(message.get_content()))
        elif what == "raw":
            reply, lines, _ = client.retr(int(parts[1]))
            print("RAW", parts[1], [line.decode("utf-8", "replace") for line in lines])
        elif what == "top":
            reply, lines, _ = client.top(int(parts[1]), int(parts[2]))
            print("TOP", parts[1], parts[2], [line.decode("utf-8", "replace") for line in lines])
        elif what == "dele":
            print("DELE", parts[1], client.dele(int(parts[1])).decode())
        elif what == "rset":
            print("RSET", client.rset().decode())
        elif what == "noop":
            print("NOOP", client.noop().decode())
        elif what == "quit":
            print("QUIT", client.quit().decode())
        elif what == "drop":
            client.sock.close()
            print("DROP")
    except poplib.error_proto as e:
        print(what.upper(), "ERR", e.args[0].decode())

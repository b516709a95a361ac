# Sends COUNT mails of about 10 KB to the relay's SMTP server through
# python3's smtplib, one connection each, and appends the number of every
# mail the server accepted ("250") to OUTFILE.  A mail whose connection
# fails (the relay killed and not yet back) is sent again until accepted.
#   smtp_flood.py PORT COUNT OUTFILE RCPT
import smtplib
import sys
import time

port, count, outfile, rcpt = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
filler = ("x" * 76 + "\r\n") * 130
with open(outfile, "a") as out:
    for i in range(count):
        message = ("From: soak@far.example\r\nTo: %s\r\nSubject: soak-%d\r\n\r\n%sEND-%d\r\n"
                   % (rcpt, i, filler, i)).encode()
        while True:
            try:
                client = smtplib.SMTP("127.0.0.1", port, timeout=30)
                client.sendmail("soak@far.example", [rcpt], message)
                out.write("%d\n" % i)
                out.flush()
                try:
                    client.quit()
                except Exception:
                    pass
                break
            except Exception:
                time.sleep(0.2)

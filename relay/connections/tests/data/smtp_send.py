# Sends one mail through python3's smtplib and prints what the server
# answered: "OK", or "REFUSED <code> <text>" for each refused recipient,
# "DATA <code>" for a refused message, "AUTH <code>" for a refused login.
#   smtp_send.py PORT FROM RCPT[,RCPT...] MESSAGE_FILE [USER PASSWORD]
import smtplib
import sys

port, sender, rcpts, message_file = sys.argv[1:5]
with open(message_file, "rb") as f:
    message = f.read()
import os
source = os.environ.get("SMTP_SOURCE")
client = smtplib.SMTP("127.0.0.1", int(port), timeout=60,
                      source_address=(source, 0) if source else None)
client.ehlo("client.example")
if len(sys.argv) > 6:
    try:
        client.login(sys.argv[5], sys.argv[6])
    except smtplib.SMTPAuthenticationError as e:
        print("AUTH", e.smtp_code)
        client.quit()
        sys.exit(0)
try:
    refused = client.sendmail(sender, rcpts.split(","), message)
    for rcpt, (code, text) in sorted(refused.items()):
        print("REFUSED", code, text.decode())
    print("OK")
except smtplib.SMTPRecipientsRefused as e:
    for rcpt, (code, text) in sorted(e.recipients.items()):
        print("REFUSED", code, text.decode())
except smtplib.SMTPDataError as e:
    print("DATA", e.smtp_code)
client.quit()

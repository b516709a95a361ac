# Writes the mail of a handset photo as a mail program would, with python3's
# email package: a UTF-8 text body and a JPEG attachment; the subject in
# encoded words.  Usage: photo_mail.py OUT.eml PHOTO.jpg
import sys
from email.message import EmailMessage
from email import policy

out, photo = sys.argv[1], sys.argv[2]
m = EmailMessage(policy=policy.SMTP)
m["From"] = "Anna Sender <anna@example.com>"
m["To"] = "+447700900123@relay.example"
m["Subject"] = "Grüße aus Köln"
m.set_content("Grüße aus Köln!\nDas Foto vom Dom.\n")
with open(photo, "rb") as f:
    m.add_attachment(f.read(), maintype="image", subtype="jpeg", filename="photo.jpg")
with open(out, "wb") as f:
    f.write(m.as_bytes())

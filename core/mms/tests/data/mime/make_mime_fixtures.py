#!/usr/bin/env python3
"""Writes the MIME fixtures (*.eml) beside this script with python3's email
package, the MM7 attachments an application would send: an independent
writer for the conversion of MIME entities to WSP.

    python3 make_mime_fixtures.py

related.eml: multipart/related (type application/smil, start <smil>) with
  a SMIL presentation, red.jpg in base64, a UTF-8 text in quoted-printable
  (an "=" and lines long enough for soft breaks) and a nested
  multipart/alternative of a plain and an HTML text.
The files are checked in; run the script again only to change them.
"""

import os
from email import charset, policy
from email.mime.application import MIMEApplication
from email.mime.image import MIMEImage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

HERE = os.path.dirname(os.path.abspath(__file__))

SMIL = (
    '<smil><head><layout><region id="Image" top="0" height="60%"/>'
    '<region id="Text" top="60%" height="40%"/></layout></head>'
    '<body><par dur="5s"><img src="cid:red.jpg" region="Image"/>'
    '<text src="cid:note.txt" region="Text"/></par></body></smil>'
)

NOTE = (
    "Grüße aus Malmö: 2 + 2 = 4, and this line runs on well past the seventy-six "
    "characters a quoted-printable line may hold, so that the writer breaks it softly.\n"
    "Second line.\n"
)


def qp_utf8():
    utf8 = charset.Charset("utf-8")
    utf8.body_encoding = charset.QP
    return utf8


def main():
    related = MIMEMultipart("related", boundary="quor-related-7c1d")
    related.set_param("type", "application/smil")
    related.set_param("start", "<smil>")

    smil = MIMEApplication(SMIL.encode("ascii"), "smil", _encoder=lambda part: None)
    smil.add_header("Content-ID", "<smil>")
    smil.add_header("Content-Location", "pres.smil")
    related.attach(smil)

    with open(os.path.join(HERE, "red.jpg"), "rb") as jpeg:
        image = MIMEImage(jpeg.read(), "jpeg")
    image.add_header("Content-ID", "<red.jpg>")
    image.add_header("Content-Disposition", "inline", filename="red.jpg")
    related.attach(image)

    note = MIMEText(NOTE, "plain", qp_utf8())
    note.add_header("Content-ID", "<note.txt>")
    note.add_header("Content-Location", "note.txt")
    related.attach(note)

    alternative = MIMEMultipart("alternative", boundary="quor-alternative-02ab")
    alternative.attach(MIMEText("Plain words.\n", "plain", "us-ascii"))
    alternative.attach(MIMEText("<p>Rich words.</p>\n", "html", "us-ascii"))
    related.attach(alternative)

    with open(os.path.join(HERE, "related.eml"), "wb") as out:
        out.write(related.as_bytes(policy=policy.SMTP))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Reads a MIME mail file (the relay's mail of an MMS) with python3's email
package and prints what it found, one item a line, fields separated by tabs
(tabs, CR and LF inside a value written as \\t, \\r, \\n):

  H <name> <value>          every header of the top level, value decoded
  P <n> <type> <charset> <filename> <content-id> <location> <hex of payload>
                            every leaf part (the whole body when the mail is
                            no multipart), payload transfer-decoded
  D <defect>                every defect the parser noted
"""
import email
import email.policy
import sys


def clean(value):
    text = "" if value is None else str(value)
    return text.replace("\\", "\\\\").replace("\t", "\\t").replace("\r", "\\r").replace("\n", "\\n")


def main():
    with open(sys.argv[1], "rb") as f:
        message = email.message_from_binary_file(f, policy=email.policy.default)
    for name, value in message.items():
        print("H\t%s\t%s" % (clean(name), clean(value)))
    for defect in message.defects:
        print("D\t%s" % clean(type(defect).__name__))
    number = 0
    for part in message.walk():
        if part.is_multipart():
            for defect in part.defects:
                print("D\t%s" % clean(type(defect).__name__))
            continue
        number += 1
        payload = part.get_payload(decode=True) or b""
        print("P\t%d\t%s\t%s\t%s\t%s\t%s\t%s" % (
            number, clean(part.get_content_type()), clean(part.get_content_charset()),
            clean(part.get_filename()), clean(part.get("Content-ID")),
            clean(part.get("Content-location")), payload.hex()))
        for defect in part.defects:
            print("D\t%s" % clean(type(defect).__name__))


main()

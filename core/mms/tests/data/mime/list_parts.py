#!/usr/bin/env python3
"""Lists the parts of a MIME file as python3's email package reads them,
in document order below the root: one line per part, its depth (1 for the
root's own parts), its content type and the hexadecimal digits of its
decoded payload ("-" for a multipart).

    python3 list_parts.py related.eml
"""

import email
import sys
from email import policy


def main():
    # From bytes, not a file: a file is read through universal newlines,
    # which would hand back a CR LF of the payload as LF.
    with open(sys.argv[1], "rb") as source:
        message = email.message_from_bytes(source.read(), policy=policy.compat32)
    def walk(part, depth):
        for child in part.get_payload():
            if child.is_multipart():
                print(depth, child.get_content_type(), "-")
                walk(child, depth + 1)
            else:
                print(depth, child.get_content_type(), child.get_payload(decode=True).hex())

    walk(message, 1)


if __name__ == "__main__":
    main()

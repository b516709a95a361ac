# python3's email package as the independent reader of a converted MIME
# entity: parse_mime.py FILE, the file holding "Content-Type: ..." and the
# header lines, an empty line and the body.  One line per entity of the
# tree, fields separated by TABs:
#   multipart TYPE BOUNDARY TYPE-PARAMETER START
#   part TYPE CONTENT-ID CONTENT-LOCATION HEADER-NAMES HEX-OF-DECODED-BYTES
# with "-" for a missing value and the header names joined by ",".
import email
import email.policy
import sys

with open(sys.argv[1], "rb") as f:
    message = email.message_from_bytes(f.read(), policy=email.policy.compat32)


def show(value):
    return "-" if value is None else str(value)


for entity in message.walk():
    if entity.is_multipart():
        print("\t".join(["multipart", entity.get_content_type(), show(entity.get_boundary()),
                         show(entity.get_param("type")), show(entity.get_param("start"))]))
        continue
    payload = entity.get_payload(decode=True) or b""
    print("\t".join(["part", entity.get_content_type(), show(entity.get("Content-ID")),
                     show(entity.get("Content-location")), ",".join(entity.keys()) or "-",
                     payload.hex() or "-"]))
for defect in message.defects:
    print("defect\t" + type(defect).__name__)

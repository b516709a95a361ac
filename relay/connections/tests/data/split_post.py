# Reads a posted body as python3's email package does and writes each leaf
# part's payload into a directory, for the tests of the outbound posts.
#   python3 split_post.py CONTENT_TYPE BODY_FILE OUT_DIR
# Prints "DEFECTS=n" (all parts), then one line a leaf part in order:
# "PART i|content type|name=... of Content-Disposition|Content-ID|headers"
# where headers are the part's other header names joined by ",".
import email
import email.policy
import sys

content_type, body_file, out_dir = sys.argv[1:4]
with open(body_file, "rb") as f:
    raw = b"Content-Type: " + content_type.encode() + b"\r\nMIME-Version: 1.0\r\n\r\n" + f.read()
m = email.message_from_bytes(raw, policy=email.policy.compat32)
defects = 0
leaves = []
for part in m.walk():
    defects += len(part.defects)
    if not part.is_multipart():
        leaves.append(part)
print("DEFECTS=%d" % defects)
for i, part in enumerate(leaves):
    payload = part.get_payload(decode=True) or b""
    with open("%s/part%d" % (out_dir, i), "wb") as out:
        out.write(payload)
    names = [k for k in part.keys() if k.lower() not in ("content-type", "content-id")]
    print("PART %d|%s|%s|%s|%s" % (i, part.get_content_type(), part.get_param("name", "", "content-disposition"),
                                   part.get("Content-ID", ""), ",".join(names)))

# python3's quopri and base64 as the independent codec of the transfer
# encoding tests: transfer_peer.py MODE IN OUT reads IN and writes OUT.
#   qp-decode   quopri.decodestring     qp-encode   quopri.encodestring
#   b64-decode  base64.b64decode (characters outside the alphabet, line
#               breaks among them, are dropped)
#   b64-encode  base64.encodebytes (76-character lines ended by LF)
import base64
import quopri
import sys

MODES = {
    "qp-decode": quopri.decodestring,
    "qp-encode": quopri.encodestring,
    "b64-decode": base64.b64decode,
    "b64-encode": base64.encodebytes,
}

mode, source, target = sys.argv[1:4]
with open(source, "rb") as f:
    data = f.read()
with open(target, "wb") as f:
    f.write(MODES[mode](data))
print("ok")

# An independent check of an HTTP Digest Authorization line, written from
# RFC 7616 (and RFC 2617 for the form without qop), as a server would make
# it: python3 digest_verify.py LINE USER PASSWORD METHOD REALM NONCE
# Prints "ok <nc>" when the response is the one the credentials give, else
# "bad" and the reason.
import hashlib
import sys
import urllib.request

line, user, password, method, realm, nonce = sys.argv[1:7]
name, _, value = line.strip().partition(":")
if name.lower() not in ("authorization", "proxy-authorization"):
    print("bad header name", name)
    sys.exit(0)
scheme, _, rest = value.strip().partition(" ")
if scheme.lower() != "digest":
    print("bad scheme", scheme)
    sys.exit(0)
fields = urllib.request.parse_keqv_list(urllib.request.parse_http_list(rest))


def h(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


if fields.get("username") != user or fields.get("realm") != realm or fields.get("nonce") != nonce:
    print("bad identity", fields)
    sys.exit(0)
ha1 = h(f"{user}:{realm}:{password}")
ha2 = h(f"{method}:{fields['uri']}")
qop = fields.get("qop")
if qop is None:
    expected = h(f"{ha1}:{nonce}:{ha2}")
elif qop == "auth":
    expected = h(f"{ha1}:{nonce}:{fields['nc']}:{fields['cnonce']}:auth:{ha2}")
else:
    print("bad qop", qop)
    sys.exit(0)
if fields.get("response") != expected:
    print("bad response", fields.get("response"), expected)
    sys.exit(0)
print("ok", fields.get("nc", "-"))

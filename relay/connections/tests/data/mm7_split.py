# An independent reading of an MM7 request: python3's email package splits
# the multipart/related body, xml.etree reads the SOAP part under the
# namespaces given.  python3 mm7_split.py BODYFILE CONTENTTYPE SCHEMA ENVNS
# (CONTENTTYPE "text/xml" for a report: the body is the envelope itself).
# Prints one "name=value" line per field of the request element, then
# one "part=type|id|size[|text]" line per part.
import email
import email.policy
import sys
import xml.etree.ElementTree as ET

body_file, content_type, schema, env_ns = sys.argv[1:5]
data = open(body_file, "rb").read()
out = {"parts": [], "request": None}

if content_type.startswith("multipart/"):
    message = email.message_from_bytes(
        b"Content-Type: " + content_type.encode() + b"\r\nMIME-Version: 1.0\r\n\r\n" + data,
        policy=email.policy.compat32)
    out["defects"] = [type(d).__name__ for d in message.defects]
    soap = None
    for part in message.walk():
        if part.is_multipart():
            out["parts"].append({"type": part.get_content_type(), "multipart": True})
            continue
        payload = part.get_payload(decode=True) or b""
        entry = {"type": part.get_content_type(), "id": part.get("Content-ID", ""),
                 "size": len(payload)}
        if part.get_content_maintype() == "text" and part.get_content_subtype() != "xml":
            entry["text"] = payload.decode("utf-8", "replace")
        out["parts"].append(entry)
        if soap is None and part.get_content_type() == "text/xml":
            soap = payload
else:
    soap = data

root = ET.fromstring(soap)
ns = {"env": env_ns, "mm7": schema}
body = root.find("env:Body", ns)
header = root.find("env:Header", ns)
out["root"] = root.tag
tid = header.find("mm7:TransactionID", ns) if header is not None else None
out["transaction"] = tid.text if tid is not None else None
request = list(body)[0]
out["request"] = request.tag


def address_list(element):
    return ",".join(f"{c.tag.split('}')[-1]}:{c.text}" +
                    (f":displayOnly={c.get('displayOnly')}" if c.get("displayOnly") else "")
                    for c in element)


lines = [f"root={out['root']}", f"transaction={out['transaction']}",
         f"request={out['request']}"]
for child in request:
    tag = child.tag.split("}")[-1]
    if tag == "Recipients":
        lines.append("Recipients=" + "|".join(
            f"{r.tag.split('}')[-1]}({address_list(r)})" for r in child))
    elif tag in ("Sender", "Recipient"):
        lines.append(f"{tag}={address_list(child)}")
    elif tag == "SenderIdentification":
        for c in child:
            name = c.tag.split("}")[-1]
            inner = address_list(c)
            lines.append(f"{name}={inner if inner else c.text}")
    elif tag == "Content":
        lines.append(f"Content={child.get('href')}")
    else:
        lines.append(f"{tag}={child.text}")
for part in out["parts"]:
    if part.get("multipart"):
        lines.append(f"part={part['type']}")
    else:
        lines.append(f"part={part['type']}|{part['id']}|{part['size']}" +
                     (f"|{part['text']}" if "text" in part else ""))
for defect in out.get("defects", []):
    lines.append(f"defect={defect}")
print("\n".join(lines))

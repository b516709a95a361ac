# Reads one mail that the relay's MM4 client sent (as python3-aiosmtpd
# stored it) with python3's email package and holds its header field names
# to the MM4 tables of 3GPP TS 23.140 (release 6, section 8.4: the
# abstract information elements of MM4_forward.REQ, MM4_delivery_report.REQ
# and MM4_read_reply_report.REQ and the header fields that carry them),
# written out below as data.  Prints "FIELDS OK" or each field the table
# does not have and each mandatory field missing, then facts the test
# compares: "TYPE", "TID", "MID", "SUBJECT", "FROM", "TO", "CC", and for a
# multipart body one "PART <type> <sha1 of the decoded bytes>" per part,
# else "BODY <text>".
#   mm4_fields.py FILE.eml [generic]
# With "generic" the mail must hold no MM4 field at all.
import email
import email.policy
import hashlib
import sys

# Fields of RFC 5322 and RFC 2045 that every kind may carry (the MM4
# tables map Sender, recipients, date, subject and message id on them).
INTERNET = {"date", "from", "sender", "to", "cc", "subject", "message-id", "mime-version",
            "content-type", "content-transfer-encoding", "content-id", "content-location",
            "received", "return-path", "x-peer", "x-mailfrom", "x-rcptto"}

MM4 = {
    "MM4_forward.REQ": {
        "fields": {"x-mms-3gpp-mms-version", "x-mms-message-type", "x-mms-transaction-id",
                   "x-mms-message-id", "x-mms-message-class", "x-mms-expiry",
                   "x-mms-delivery-report", "x-mms-priority", "x-mms-sender-visibility",
                   "x-mms-read-reply", "x-mms-ack-request", "x-mms-forward-counter",
                   "x-mms-previously-sent-by", "x-mms-previously-sent-date-and-time",
                   "x-mms-vasp-id", "x-mms-vas-id", "x-mms-service-code", "x-mms-applic-id",
                   "x-mms-reply-applic-id", "x-mms-aux-applic-info", "x-mms-content-class",
                   "x-mms-drm-content", "x-mms-adaptation-allowed", "x-mms-originator-system",
                   "x-mms-reply-charging", "x-mms-reply-charging-id",
                   "x-mms-reply-charging-deadline", "x-mms-reply-charging-size"},
        "mandatory": ["x-mms-3gpp-mms-version", "x-mms-message-type", "x-mms-transaction-id",
                      "x-mms-message-id", "from", "content-type", "date"],
    },
    "MM4_delivery_report.REQ": {
        "fields": {"x-mms-3gpp-mms-version", "x-mms-message-type", "x-mms-transaction-id",
                   "x-mms-message-id", "x-mms-ack-request", "x-mms-forward-to-originator-ua",
                   "x-mms-mm-status-code", "x-mms-mm-status-extension", "x-mms-status-text",
                   "x-mms-applic-id", "x-mms-reply-applic-id", "x-mms-aux-applic-info"},
        "mandatory": ["x-mms-3gpp-mms-version", "x-mms-message-type", "x-mms-transaction-id",
                      "x-mms-message-id", "from", "to", "date", "x-mms-mm-status-code"],
    },
    "MM4_read_reply_report.REQ": {
        "fields": {"x-mms-3gpp-mms-version", "x-mms-message-type", "x-mms-transaction-id",
                   "x-mms-message-id", "x-mms-ack-request", "x-mms-read-status",
                   "x-mms-applic-id", "x-mms-reply-applic-id", "x-mms-aux-applic-info"},
        "mandatory": ["x-mms-3gpp-mms-version", "x-mms-message-type", "x-mms-transaction-id",
                      "x-mms-message-id", "from", "to", "date", "x-mms-read-status"],
    },
}

with open(sys.argv[1], "rb") as f:
    message = email.message_from_bytes(f.read(), policy=email.policy.default)
generic = len(sys.argv) > 2 and sys.argv[2] == "generic"
names = [name.lower() for name in message.keys()]
problems = []
kind = message.get("X-Mms-Message-Type", "")
if generic:
    problems += ["MM4 field in a plain mail: " + n for n in names if n.startswith("x-mms-")]
    allowed = INTERNET
else:
    if kind not in MM4:
        problems.append("unknown message type " + repr(kind))
        allowed = INTERNET
    else:
        allowed = INTERNET | MM4[kind]["fields"]
        problems += ["missing " + n for n in MM4[kind]["mandatory"] if n not in names]
for n in names:
    # Private "X-" fields (an operator's extra lines) are no MM4 matter.
    if n not in allowed and not (n.startswith("x-") and not n.startswith("x-mms-")):
        problems.append("not in the table: " + n)
if message.defects:
    problems.append("defects: " + repr(message.defects))
print("FIELDS OK" if not problems else "FIELDS " + "; ".join(problems))
print("TYPE", kind)
print("TID", message.get("X-Mms-Transaction-ID", ""))
print("MID", message.get("X-Mms-Message-ID", ""), message.get("Message-ID", ""))
print("SUBJECT", message.get("Subject", ""))
print("FROM", message.get("From", ""), "SENDER", message.get("Sender", ""))
print("TO", message.get("To", ""))
print("CC", message.get("Cc", ""))
for name in ("X-Mms-Message-Class", "X-Mms-Priority", "X-Mms-Delivery-Report",
             "X-Mms-Read-Reply", "X-Mms-Applic-ID", "X-Mms-Reply-Applic-ID",
             "X-Mms-MM-Status-Code", "X-Mms-Read-Status", "X-Extra"):
    if message.get(name) is not None:
        print(name.upper(), message.get(name))
if message.is_multipart():
    for part in message.iter_parts():
        data = part.get_payload(decode=True) or b""
        print("PART", part.get_content_type(), hashlib.sha1(data).hexdigest())
else:
    print("BODY", repr(message.get_content()))

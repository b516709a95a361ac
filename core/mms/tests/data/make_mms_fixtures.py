#!/usr/bin/env python3
"""Writes the binary MMS fixtures (*.mms) beside this script.

The bytes come from the MMS encapsulation's field encodings and WSP's value
encodings as written out below, not from our encoder, so that the round
trips and tshark judge our codec against an independent reading.  Run it
again only to change a fixture; the .mms files are checked in.

    python3 make_mms_fixtures.py
"""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# --- WSP value encodings -------------------------------------------------------


def short_int(value):
    """Short-integer: one octet, the value with its top bit set (0..127)."""
    assert 0 <= value < 0x80
    return bytes([0x80 | value])


def long_int(value):
    """Long-integer: a Short-length (1..30) and the value big-endian."""
    digits = value.to_bytes(max(1, (value.bit_length() + 7) // 8), "big")
    return bytes([len(digits)]) + digits


def uintvar(value):
    """uintvar: seven bits an octet, most significant first, top bit = more."""
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.insert(0, 0x80 | (value & 0x7F))
        value >>= 7
    return bytes(out)


def value_length(length):
    """Value-length: one octet up to 30, else 31 (Length-quote) and a uintvar."""
    return bytes([length]) if length <= 30 else b"\x1f" + uintvar(length)


def text(value):
    """Text-string: the octets and a NUL; a first octet of 128 or more is
    preceded by the Quote 127."""
    data = value if isinstance(value, bytes) else value.encode("ascii")
    return (b"\x7f" if data and data[0] >= 0x80 else b"") + data + b"\x00"


def quoted(value):
    """Quoted-string: '"' (34), the text and a NUL (no closing quote)."""
    return b'"' + value.encode("ascii") + b"\x00"


def with_length(body):
    return value_length(len(body)) + body


def encoded_string(value, charset=None):
    """Encoded-string-value: a Text-string (US-ASCII), or Value-length,
    Char-set (Integer-value of the IANA MIBenum) and the text in that
    charset."""
    if charset is None:
        return text(value)
    mib, codec = charset
    return with_length(short_int(mib) + text(value.encode(codec)))


UTF8 = (106, "utf-8")
LATIN1 = (4, "iso-8859-1")
SHIFT_JIS = (17, "shift_jis")

# --- MMS header fields (code, then value) -------------------------------------

BCC, CC, CONTENT_LOCATION, CONTENT_TYPE, DATE = 0x81, 0x82, 0x83, 0x84, 0x85
DELIVERY_REPORT, EXPIRY, FROM, MESSAGE_CLASS, MESSAGE_ID = 0x86, 0x88, 0x89, 0x8A, 0x8B
MESSAGE_TYPE, VERSION, MESSAGE_SIZE, PRIORITY, READ_REPORT = 0x8C, 0x8D, 0x8E, 0x8F, 0x90
REPORT_ALLOWED, RESPONSE_STATUS, RESPONSE_TEXT, SENDER_VISIBILITY = 0x91, 0x92, 0x93, 0x94
STATUS, SUBJECT, TO, TRANSACTION_ID, READ_STATUS = 0x95, 0x96, 0x97, 0x98, 0x9B
DELIVERY_TIME, RETRIEVE_STATUS, RETRIEVE_TEXT, REPLY_CHARGING = 0x87, 0x99, 0x9A, 0x9C
REPLY_CHARGING_DEADLINE, REPLY_CHARGING_SIZE = 0x9D, 0x9F
PREVIOUSLY_SENT_BY, PREVIOUSLY_SENT_DATE, CONTENT_CLASS, DRM_CONTENT = 0xA0, 0xA1, 0xBA, 0xBB

SEND_REQ, SEND_CONF, NOTIFICATION_IND, NOTIFYRESP_IND = 0x80, 0x81, 0x82, 0x83
RETRIEVE_CONF, ACKNOWLEDGE_IND, DELIVERY_IND = 0x84, 0x85, 0x86
READ_REC_IND, READ_ORIG_IND, FORWARD_REQ = 0x87, 0x88, 0x89

YES, NO = 0x80, 0x81
VERSION_1_0, VERSION_1_2 = short_int(0x10), short_int(0x12)  # major<<4 | minor


def field(code, value):
    return bytes([code]) + value


def word(code, octet):
    return bytes([code, octet])


def from_address(address, charset=None):
    """From: Value-length, Address-present-token (128), Encoded-string-value."""
    return field(FROM, with_length(b"\x80" + encoded_string(address, charset)))


def from_insert_address():
    """From: Value-length, Insert-address-token (129): the relay fills it in."""
    return field(FROM, with_length(b"\x81"))


def relative_expiry(seconds):
    """Expiry: Value-length, Relative-token (129), Delta-seconds (Long-integer)."""
    return field(EXPIRY, with_length(b"\x81" + long_int(seconds)))


def absolute_time(code, seconds):
    """Delivery-time, Expiry: Value-length, Absolute-token (128), Date-value."""
    return field(code, with_length(b"\x80" + long_int(seconds)))


def relative_time(code, seconds):
    """Delivery-time, Expiry, Reply-charging-deadline: Value-length,
    Relative-token (129), Delta-seconds-value."""
    return field(code, with_length(b"\x81" + long_int(seconds)))


def previously_sent_by(index, address):
    """Previously-sent-by: Value-length, Forwarded-count (Integer-value),
    Encoded-string-value."""
    return field(PREVIOUSLY_SENT_BY, with_length(short_int(index) + encoded_string(address)))


def previously_sent_date(index, seconds):
    """Previously-sent-date: Value-length, Forwarded-count, Date-value."""
    return field(PREVIOUSLY_SENT_DATE, with_length(short_int(index) + long_int(seconds)))


def application_header(name, value):
    """Application-header: Token-text name, Application-specific-value."""
    return text(name) + text(value)


# 2020-09-13 12:26:40 UTC, 1600000000 seconds after 1970.
SOME_DATE = field(DATE, long_int(1600000000))

# --- Multipart bodies ---------------------------------------------------------

# Well-known content types (WSP's table): code | 0x80.
TEXT_PLAIN, IMAGE_GIF = short_int(0x03), short_int(0x1D)
MULTIPART_MIXED, MULTIPART_RELATED = 0x23, 0x33  # application/vnd.wap.multipart.*

# Well-known parameters: Charset (0x01), Type (0x09) and Start (0x0A) of
# multipart/related.
CHARSET_PARAMETER, TYPE_PARAMETER, START_PARAMETER = 0x81, 0x89, 0x8A
CONTENT_LOCATION_HEADER, CONTENT_ID_HEADER = 0x8E, 0xC0


def typed(media, *parameters):
    """Content-general-form: Value-length, Media-type, parameters."""
    return with_length(media + b"".join(parameters))


def part(content_type, data, location=None, content_id=None, extra=b""):
    """One multipart entry: HeadersLen, DataLen (uintvars), Content-Type,
    the headers, the data; HeadersLen counts Content-Type and headers."""
    headers = content_type
    if location is not None:
        headers += bytes([CONTENT_LOCATION_HEADER]) + text(location)
    if content_id is not None:
        headers += bytes([CONTENT_ID_HEADER]) + quoted(content_id)
    headers += extra
    return uintvar(len(headers)) + uintvar(len(data)) + headers + data


def multipart(*parts):
    return uintvar(len(parts)) + b"".join(parts)


# A 1x1 GIF89a, transparent: a real image a viewer can open.
GIF = bytes.fromhex(
    "47494638396101000100800000000000ffffff21f90401000000002c00000000"
    "010001000002024401003b")
SMIL = (b'<smil><head><layout><root-layout width="160" height="120"/>'
        b'<region id="Image" top="0" height="80"/><region id="Text" top="80" height="40"/>'
        b'</layout></head><body><par dur="5000ms"><img src="cid:img1" region="Image"/>'
        b'<text src="cid:txt1" region="Text"/></par></body></smil>')
# MIDI header chunk and an empty track; AMR-NB's magic and one NO_DATA frame;
# the start of a 3GP file's ftyp box.
MIDI = b"MThd" + struct.pack(">IHHH", 6, 0, 1, 96) + b"MTrk" + struct.pack(">I", 4) + b"\x00\xff\x2f\x00"
AMR = b"#!AMR\n" + b"\x7c"
THREE_GP = struct.pack(">I", 20) + b"ftyp3gp4" + struct.pack(">I", 0x200) + b"3gp4"

LONG_ADDRESS = "+" + "4479" * 10 + "/TYPE=PLMN"
# A list of recipients past the lengths of one octet (Value-length 31 form).
LONG_MAIL = "someone.with.a.rather.long.mailbox.name@mms.example.operator.test"

# --- The fixtures ---------------------------------------------------------------


def header(message_type, transaction_id=None, version=VERSION_1_2):
    out = word(MESSAGE_TYPE, message_type)
    if transaction_id is not None:
        out += field(TRANSACTION_ID, text(transaction_id))
    return out + field(VERSION, version)


FIXTURES = {
    # A handset's send: related with SMIL and start, UTF-8 subject, a long
    # address, an application header, a field code no table names.
    "m_send_req_related.mms":
        header(SEND_REQ, "T1001")
        + from_insert_address()
        + field(TO, encoded_string(LONG_ADDRESS))
        + field(CC, encoded_string(LONG_MAIL))
        + field(BCC, encoded_string("+447900000001/TYPE=PLMN"))
        + field(SUBJECT, encoded_string("Grüße aus Köln ☕😀", UTF8))
        + word(MESSAGE_CLASS, 0x80)
        + relative_expiry(604800)
        + word(DELIVERY_REPORT, YES)
        + word(READ_REPORT, NO)
        + word(PRIORITY, 0x82)
        + absolute_time(DELIVERY_TIME, 1600003600)
        + word(SENDER_VISIBILITY, 0x81)
        + word(REPLY_CHARGING, 0x80)
        + relative_time(REPLY_CHARGING_DEADLINE, 86400)
        + field(REPLY_CHARGING_SIZE, long_int(2048))
        + application_header("X-Handset-Tag", "holiday")
        + bytes([0xB2]) + text("a field no decoder names")
        + field(CONTENT_TYPE, typed(short_int(MULTIPART_RELATED),
                                    bytes([TYPE_PARAMETER]) + text("application/smil"),
                                    bytes([START_PARAMETER]) + text("<smil>")))
        + multipart(
            part(text("application/smil"), SMIL, "slide.smil", "<smil>"),
            part(IMAGE_GIF, GIF, "img1.gif", "<img1>"),
            part(typed(TEXT_PLAIN, bytes([CHARSET_PARAMETER]) + short_int(106)),
                 "Wir sind gut angekommen.".encode("utf-8"), "txt1.txt", "<txt1>")),
    # A handset's plain send, as most are: one recipient, a subject, a text
    # and a picture, nothing a relay refuses.
    "m_send_req_mixed.mms":
        header(SEND_REQ, "T1002")
        + from_insert_address()
        + field(TO, encoded_string("+447900000002/TYPE=PLMN"))
        + field(SUBJECT, encoded_string("Holiday"))
        + word(MESSAGE_CLASS, 0x80)
        + word(DELIVERY_REPORT, NO)
        + field(CONTENT_TYPE, short_int(MULTIPART_MIXED))
        + multipart(
            part(typed(TEXT_PLAIN, bytes([CHARSET_PARAMETER]) + short_int(106)),
                 b"See you soon.", "note.txt"),
            part(IMAGE_GIF, GIF, "photo.gif")),
    "m_send_conf.mms":
        header(SEND_CONF, "T1001")
        + word(RESPONSE_STATUS, 0x80)
        + field(RESPONSE_TEXT, encoded_string("Message accepted"))
        + field(MESSAGE_ID, text("MID-0001-ABCD")),
    # The relay's notification: ISO-8859-1 subject, size, expiry, location.
    "m_notification_ind.mms":
        header(NOTIFICATION_IND, "T2002")
        + from_address("+447900123456/TYPE=PLMN")
        + field(SUBJECT, encoded_string("Café à Paris", LATIN1))
        + word(MESSAGE_CLASS, 0x80)
        + field(MESSAGE_SIZE, long_int(30512))
        + relative_expiry(259200)
        + field(CONTENT_LOCATION, text("http://127.0.0.1:8080/mms/0001ABCD")),
    "m_notifyresp_ind.mms":
        header(NOTIFYRESP_IND, "T2002")
        + word(STATUS, 0x81)
        + word(REPORT_ALLOWED, YES),
    # A relay's retrieval: multipart/mixed, Shift_JIS subject and text,
    # audio parts whose types the tables do not name.
    "m_retrieve_conf_mixed.mms":
        header(RETRIEVE_CONF, "T2002")
        + field(MESSAGE_ID, text("MID-0002-EFGH"))
        + SOME_DATE
        + from_address("+447900123456/TYPE=PLMN")
        + field(TO, encoded_string("+447900654321/TYPE=PLMN"))
        + field(SUBJECT, encoded_string("こんにちは", SHIFT_JIS))
        + word(PRIORITY, 0x81)
        + word(RETRIEVE_STATUS, 0x80)
        + field(RETRIEVE_TEXT, encoded_string("Réussi", LATIN1))
        + previously_sent_by(1, "+447900777777/TYPE=PLMN")
        + previously_sent_date(1, 1599990000)
        + word(CONTENT_CLASS, 0x81)
        + word(DRM_CONTENT, NO)
        + application_header("X-Operator-Note", "retrieved once")
        + field(CONTENT_TYPE, short_int(MULTIPART_MIXED))
        + multipart(
            part(typed(TEXT_PLAIN, bytes([CHARSET_PARAMETER]) + short_int(17)),
                 "テキスト".encode("shift_jis"), "note.txt"),
            part(text("audio/amr"), AMR, "voice.amr"),
            part(text("audio/midi"), MIDI, "tune.mid",
                 extra=application_header("X-Part-Note", "ring tone"))),
    "m_acknowledge_ind.mms":
        header(ACKNOWLEDGE_IND, "T2002")
        + word(REPORT_ALLOWED, NO),
    # The reports a relay sends back to the sender.
    "m_delivery_ind.mms":
        header(DELIVERY_IND, None)
        + field(MESSAGE_ID, text("MID-0001-ABCD"))
        + field(TO, encoded_string(LONG_ADDRESS))
        + SOME_DATE
        + word(STATUS, 0x81),
    "m_read_rec_ind.mms":
        header(READ_REC_IND, None)
        + field(MESSAGE_ID, text("MID-0001-ABCD"))
        + field(TO, encoded_string("+447900123456/TYPE=PLMN"))
        + from_address("Jürgen <juergen@example.test>", UTF8)
        + SOME_DATE
        + word(READ_STATUS, 0x80),
    "m_read_orig_ind.mms":
        header(READ_ORIG_IND, None)
        + field(MESSAGE_ID, text("MID-0001-ABCD"))
        + field(TO, encoded_string("+447900123456/TYPE=PLMN"))
        + from_address("Zoë <zoe@example.test>", LATIN1)
        + SOME_DATE
        + word(READ_STATUS, 0x81),
    "m_forward_req.mms":
        header(FORWARD_REQ, "T3003")
        + from_insert_address()
        + field(TO, encoded_string(LONG_MAIL))
        + field(CC, encoded_string("Jürgen <juergen@example.test>", UTF8))
        + field(BCC, encoded_string("Zoë <zoe@example.test>", LATIN1))
        + word(REPORT_ALLOWED, YES)
        + word(DELIVERY_REPORT, NO)
        + field(CONTENT_LOCATION, text("http://127.0.0.1:8080/mms/0002EFGH")),
}

# Parts of other audio and video kinds, for the compiler's type lookup.
MEDIA = {"tone.midi": MIDI, "voice.amr": AMR, "clip.3gp": THREE_GP}


def main():
    for name, data in FIXTURES.items():
        with open(os.path.join(HERE, name), "wb") as out:
            out.write(data)
    media = os.path.join(HERE, "media")
    os.makedirs(media, exist_ok=True)
    for name, data in MEDIA.items():
        with open(os.path.join(media, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()

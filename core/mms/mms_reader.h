// A bounded reader over the values of a WSP-encoded MMS block: the decoders
// of mms_decode.cpp read every field through it, and so does code that
// reads one field of a PDU directly (the gateway's routing of a received
// MMS, the relay's MM1 submission), so that a value form is read one way.
//
//   MmsReader r{value, valueEnd};
//   MmsEncodedString subject;
//   if (r.ReadEncodedString(subject)) ... subject.text, subject.charset ...
//
// Every Read... either takes a whole value of its form and moves past it,
// or answers false and leaves the position where it was; Skip() steps over
// one value of whatever form.  Nothing at or past `end` is ever read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/wsp/wsp_header_scan.h"
#include "core/wsp/wsp_primitives.h"

// An Encoded-string-value as it stands: the text's octets in its charset.
struct MmsEncodedString {
  std::string text;
  // The MIBenum of the charset form; 0 for a plain Text-string.
  uint32_t charset = 0;
  bool hasCharset = false;
};

struct MmsReader {
  const unsigned char* pos;
  const unsigned char* end;

  bool AtEnd() const { return pos >= end; }
  size_t Left() const { return AtEnd() ? 0 : static_cast<size_t>(end - pos); }
  unsigned char Peek() const { return *pos; }
  void Skip() { pos = SkipWspValue(pos, end); }

  bool IsText() const { return !AtEnd() && *pos >= 0x20 && *pos <= 0x7F; }

  // A Text-string: to its NUL, or to the end when it has none.  The quote
  // 0x7F that WSP puts before a text starting with an 8-bit octet is not
  // part of the text.
  bool ReadText(std::string& out) {
    if (!IsText()) return false;
    const unsigned char* p = pos;
    if (*p == 0x7F) ++p;
    const unsigned char* start = p;
    while (p < end && *p != 0) ++p;
    out.assign(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
    pos = p < end ? p + 1 : end;
    return true;
  }

  bool ReadOctet(unsigned char& out) {
    if (AtEnd()) return false;
    out = *pos++;
    return true;
  }

  // A Short-integer octet (0x80 and above), its low seven bits.
  bool ReadShortInteger(uint32_t& out) {
    if (AtEnd() || *pos < 0x80) return false;
    out = *pos++ & 0x7Fu;
    return true;
  }

  // A length octet 1 to 30 and that many octets.
  bool ReadLongInteger(uint32_t& out) {
    if (AtEnd() || *pos == 0 || *pos > 30 || *pos > Left() - 1) return false;
    out = DecodeWspLongInteger(&pos, end);
    return true;
  }

  bool ReadIntegerValue(uint32_t& out) { return ReadShortInteger(out) || ReadLongInteger(out); }

  bool ReadUintvar(uint32_t& out) {
    const unsigned char* p = pos;
    for (int i = 0; p < end && i < 5; ++i, ++p) {
      if ((*p & 0x80) == 0) {
        out = DecodeWspUintvar(&pos, end);
        return true;
      }
    }
    return false;
  }

  // A Value-length (0 to 30, or 31 and a uintvar) whose octets all lie
  // before the end: `inner` is set to them and the position moved past.
  bool ReadValueLength(MmsReader& inner) {
    if (AtEnd() || *pos > 31) return false;
    MmsReader probe{pos + 1, end};
    uint32_t length = *pos;
    if (length == 31 && !probe.ReadUintvar(length)) return false;
    if (length > probe.Left()) return false;
    inner = MmsReader{probe.pos, probe.pos + length};
    pos = inner.end;
    return true;
  }

  // An Encoded-string-value: a Text-string, or a Value-length holding an
  // Integer-value charset and a Text-string.  `out` is set only when the
  // whole value has one of these forms.
  bool ReadEncodedString(MmsEncodedString& out) {
    MmsEncodedString value;
    if (ReadText(value.text)) {
      out = std::move(value);
      return true;
    }
    const unsigned char* start = pos;
    MmsReader inner{};
    if (!ReadValueLength(inner)) return false;
    if (!inner.ReadIntegerValue(value.charset) || !inner.ReadText(value.text)) {
      pos = start;
      return false;
    }
    value.hasCharset = true;
    out = std::move(value);
    return true;
  }

  // One entry of a multipart body (HeadersLen, DataLen, headers, data)
  // whose octets all lie before the end: `headers` and `data` are set to
  // its two runs and the position moved past them.
  bool ReadPartEntry(MmsReader& headers, MmsReader& data) {
    const unsigned char* start = pos;
    uint32_t headersLength = 0;
    uint32_t dataLength = 0;
    if (!ReadUintvar(headersLength) || !ReadUintvar(dataLength) || headersLength > Left() ||
        dataLength > Left() - headersLength) {
      pos = start;
      return false;
    }
    headers = MmsReader{pos, pos + headersLength};
    data = MmsReader{headers.end, headers.end + dataLength};
    pos = data.end;
    return true;
  }
};

// Concatenated SMS segments, shared by every producer of long texts: the web
// send interface, the submissions of bound SMPP clients and the replies of
// two-way commands.
#include "core/base/sms_segments.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/base/sms_charsets.h"

namespace {

constexpr int kSingleSeptets = 160;  // 140 octets

}  // namespace

// The masks keep every field at its fixed width, whatever the caller passes: reference 0x12345
// goes out as 2345 in the 16-bit form and as 45 in the 8-bit one.
std::string ConcatHeader(uint32_t reference, int total, int part, bool ref16) {
  char text[24];
  if (ref16)
    snprintf(text, sizeof text, "060804%04X%02X%02X", reference & 0xFFFF, total & 0xFF,
             part & 0xFF);
  else
    snprintf(text, sizeof text, "050003%02X%02X%02X", reference & 0xFF, total & 0xFF, part & 0xFF);
  return text;
}

int SeptetsPerSegment(bool ref16, bool altLongText) {
  // 140 octets hold 153 septets after 6 octets (one fill bit) and 152 after
  // 7; the leading carriage return takes one more.
  const int size = ref16 ? 152 : 153;
  return altLongText ? size - 1 : size;
}

// Two octets a unit: 6 + 67 * 2 fills the 140 octets exactly, while 7 + 66 * 2 is 139 and the odd
// octet stays empty.
int Ucs2UnitsPerSegment(bool ref16) {
  return ref16 ? 66 : 67;
}

// Each end is exclusive and is also the start of the next piece. With size 153 and an escape at
// index 152, the pair would reach 154, so the piece ends at 152 and the pair opens the next one.
std::vector<int> SplitSeptets(const char* septets, int count, int size) {
  std::vector<int> ends;
  int start = 0;
  while (start < count) {
    int end = start;
    while (end < count) {
      // An escape that is the very last septet has no partner and counts as one, which keeps end
      // from passing count.
      const int width = (septets[end] == 0x1B && end + 1 < count) ? 2 : 1;
      if (end + width - start > size) break;
      end += width;
    }
    // Without this exit start would stand still and the outer loop would never finish.
    if (end == start) break;  // a size below 2 cannot hold an escape pair
    ends.push_back(end);
    start = end;
  }
  return ends;
}

std::vector<SmsSegment> SegmentSeptets(const char* septets, int count, const ConcatOptions& o) {
  const int size = SeptetsPerSegment(o.ref16, o.altLongText);
  // All cuts are made before any packing, because every header carries the total.
  const std::vector<int> ends = SplitSeptets(septets, count, size);
  const int total = static_cast<int>(ends.size());
  const int headerOctets = o.ref16 ? 7 : 6;
  std::vector<SmsSegment> segments;
  segments.reserve(ends.size());
  // PackSeptetsToHex leaves an empty text when the room is short, and its result is not tested
  // here, so this must hold the longest segment: 153 septets and a fill bit make 134 octets, 268
  // digits and the terminator.
  std::vector<char> hex(2 * kSingleSeptets + 8);
  std::vector<char> withCr(static_cast<size_t>(size) + 1);
  int start = 0;
  for (int part = 0; part < total; ++part) {
    const int length = ends[part] - start;
    SmsSegment s;
    s.udh = ConcatHeader(o.reference, total, part + 1, o.ref16);
    if (o.altLongText && !o.ref16) {
      // One fill bit and the seven bits of the carriage return (0x0D) make exactly one octet, 1A.
      // The text is therefore packed separately with offset 0, and 6 + 1 + 133 octets for 152
      // septets come to 140.
      const char cr = '\r';
      PackSeptetsToHex(&cr, 1, hex.data(), hex.size(), headerOctets);
      s.data = hex.data();
      PackSeptetsToHex(septets + start, length, hex.data(), hex.size(), 0);
      s.data += hex.data();
    } else if (o.altLongText) {
      // Seven header octets leave no fill bits, so the carriage return shares its octet with the
      // first text septet and both must be packed in one call.
      withCr[0] = '\r';
      std::memcpy(withCr.data() + 1, septets + start, static_cast<size_t>(length));
      PackSeptetsToHex(withCr.data(), length + 1, hex.data(), hex.size(), headerOctets);
      s.data = hex.data();
    } else {
      PackSeptetsToHex(septets + start, length, hex.data(), hex.size(), headerOctets);
      s.data = hex.data();
    }
    segments.push_back(std::move(s));
    start = ends[part];
  }
  return segments;
}

std::string Ucs2ToHex(const uint16_t* units, size_t count) {
  std::string hex;
  hex.reserve(count * 4);
  for (size_t i = 0; i < count; ++i) {
    char unit[8];
    // Formatting the value rather than its bytes puts the high byte first on any machine: 0x41
    // gives 0041.
    snprintf(unit, sizeof unit, "%04X", units[i]);
    hex += unit;
  }
  return hex;
}

std::vector<SmsSegment> SegmentUcs2(const uint16_t* units, size_t count, const ConcatOptions& o) {
  const size_t size = static_cast<size_t>(Ucs2UnitsPerSegment(o.ref16));
  // Rounds up: 135 units at 67 give 201 / 67 = 3 segments of 67, 67 and 1, and no units give 0.
  const int total = static_cast<int>((count + size - 1) / size);
  std::vector<SmsSegment> segments;
  segments.reserve(static_cast<size_t>(total));
  for (int part = 0; part < total; ++part) {
    const size_t first = static_cast<size_t>(part) * size;
    const size_t length = std::min(count - first, size);
    segments.push_back(
        {ConcatHeader(o.reference, total, part + 1, o.ref16), Ucs2ToHex(units + first, length)});
  }
  return segments;
}

// libFuzzer target for the WSP readers of data from the network: the
// uintvar, Long-integer and Integer-value decoders, the value skipper and
// the MMS header field finder over inbound MMS PDUs, and HTTP dates from
// header lines.  The input is copied into a buffer of its exact size, so
// that a read past the end is a sanitizer report.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/wsp/wsp_header_scan.h"
#include "core/wsp/wsp_primitives.h"
#include "core/wsp/wsp_tables.h"
#include "platform/clock.h"

namespace {

void CheckDecoders(const unsigned char* begin, const unsigned char* end) {
  using Decoder = uint32_t (*)(const unsigned char**, const unsigned char*);
  const Decoder decoders[] = {static_cast<Decoder>(DecodeWspUintvar), DecodeWspLongInteger,
                              DecodeWspIntegerValue};
  for (Decoder decode : decoders) {
    for (const unsigned char* p = begin; p < end;) {
      const unsigned char* before = p;
      decode(&p, end);
      if (p <= before || p > end) std::abort();
    }
  }
}

void CheckScanners(const unsigned char* begin, const unsigned char* end) {
  for (const unsigned char* p = begin; p < end;) {
    const unsigned char* next = SkipWspValue(p, end);
    if (next <= p || next > end) std::abort();
    p = next;
  }
  if (SkipWspValue(end, end) != end) std::abort();
  const size_t length = static_cast<size_t>(end - begin);
  if (length == 0) return;
  // The first byte names the field wanted, the second the capacity.
  const unsigned char code = begin[0];
  const size_t capacity = length > 1 ? begin[1] : 0;
  std::vector<unsigned char> field(capacity + 1);
  size_t fieldLength = 0;
  if (FindMmsHeaderField(begin + 1, length - 1, code, field.data(), &fieldLength, capacity) == 1) {
    if (fieldLength == 0 || fieldLength > capacity || field[0] != code) std::abort();
  }
}

void CheckDate(const unsigned char* begin, size_t size) {
  LocalTime date;
  ParseHttpDate(std::string_view(reinterpret_cast<const char*>(begin), size), &date);
  if (date.year < 1980 || FromUtcTime(date) == -1) std::abort();
}

void CheckTables(const unsigned char* begin, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(begin), size);
  const uint32_t code = WspContentTypeCode(name);
  if (code != 0xFF && code > 0x4E) std::abort();
  if (code <= 0x46 && WspContentTypeCode(WspContentTypeName(code)) != code) std::abort();
  const uint32_t charset = WspCharsetCode(name);
  if (charset != 0 && WspCharsetCode(WspCharsetName(charset)) != charset) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> copy(data, data + size);
  const unsigned char* begin = copy.data();
  const unsigned char* end = begin + size;
  CheckDecoders(begin, end);
  CheckScanners(begin, end);
  CheckDate(begin, size);
  CheckTables(begin, size);
  return 0;
}

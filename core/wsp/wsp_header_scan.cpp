// Scanners over encoded WSP header data (see wsp_header_scan.h).
#include "core/wsp/wsp_header_scan.h"

#include <cstdint>
#include <cstring>

#include "core/wsp/wsp_primitives.h"

namespace {

constexpr unsigned char kContentTypeField = 0x84;

// The bytes of the value at `cursor` (before `end`) and whether all of them
// are there; a value cut by the end counts the bytes up to it.
size_t ValueSize(const unsigned char* cursor, const unsigned char* end, bool* complete) {
  *complete = false;
  if (cursor >= end) return 0;
  const size_t available = static_cast<size_t>(end - cursor);
  const unsigned char b = *cursor;
  uint64_t size = 0;
  if (b >= 0x80) {
    size = 1;
  } else if (b == 0x1F) {
    if (available < 2) return available;
    const unsigned char* p = cursor + 1;
    const uint32_t length = DecodeWspUintvar(&p, end);
    if (p == end && (end[-1] & 0x80)) return available;  // the length itself is cut
    size = static_cast<uint64_t>(p - cursor) + length;
  } else if (b <= 0x1E) {
    size = 1 + static_cast<uint64_t>(b);
  } else {
    const void* nul = std::memchr(cursor, 0, available);
    if (nul == nullptr) return available;
    size = static_cast<size_t>(static_cast<const unsigned char*>(nul) - cursor) + 1;
  }
  if (size > available) return available;
  *complete = true;
  return static_cast<size_t>(size);
}

}  // namespace

const unsigned char* SkipWspValue(const unsigned char* cursor, const unsigned char* end) {
  if (cursor >= end) return end;
  bool complete = false;
  return cursor + ValueSize(cursor, end, &complete);
}

const unsigned char* SkipWspField(const unsigned char* cursor, const unsigned char* end) {
  return SkipWspValue(SkipWspValue(cursor, end), end);
}

int FindMmsHeaderField(const unsigned char* data, size_t length, unsigned char code,
                       unsigned char* out, size_t* outLength, size_t capacity) {
  if (data == nullptr || length == 0) return 0;
  const unsigned char* const end = data + length;
  for (const unsigned char* p = data; p < end;) {
    const unsigned char* const field = p;
    bool complete = false;
    p += ValueSize(p, end, &complete);  // the name
    if (complete && p < end) {
      p += ValueSize(p, end, &complete);  // the value
    } else {
      complete = false;
    }
    if (*field == code) {
      const size_t size = static_cast<size_t>(p - field);
      if (!complete || size > capacity) return 0;
      std::memcpy(out, field, size);
      *outLength = size;
      return 1;
    }
    if (*field == kContentTypeField) break;
  }
  return 0;
}

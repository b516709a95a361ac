// Scanners over encoded WSP header data, as MMS PDUs and push PDUs carry
// it: a flat run of fields, each a name and a value.  A name is one byte
// with the top bit set (a well-known field code) or a NUL-terminated text.
// A value is told by its first byte b:
//   b >= 0x80         the one byte (a Short-integer);
//   b == 0x1F         a uintvar length L, then L bytes;
//   b <= 0x1E         b bytes follow;
//   0x20 <= b < 0x80  a NUL-terminated text.
// In an MMS PDU the Content-Type field (0x84) is the last header and the
// body follows it.  Both scanners read no byte at or past the end they are
// given: the data comes from the network.
#pragma once

#include <cstddef>

// The position after the value that starts at `cursor`: a text ends after
// its NUL, or at the end when it has none.  Never past `end`: a cursor at or
// past the end, and a value that would reach or pass it, give `end`.
const unsigned char* SkipWspValue(const unsigned char* cursor, const unsigned char* end);

// The position after the field that starts at `cursor`: its name, then its
// value.  Never past `end`, as SkipWspValue.
const unsigned char* SkipWspField(const unsigned char* cursor, const unsigned char* end);

// Finds the first field of an MMS PDU's headers whose first byte is `code`
// and copies that field (its code byte and encoded value) to `out`.  Result
// 1 when found and copied, with `*outLength` its size; 0 when no field
// before and including Content-Type has the code, when the field is larger
// than `capacity` (nothing is copied), or when the field is cut short by
// the end of the data (a value whose length runs past the end, a text with
// no NUL).  The scan stops at the first field with the code either way.
int FindMmsHeaderField(const unsigned char* data, size_t length, unsigned char code,
                       unsigned char* out, size_t* outLength, size_t capacity);

// The relay's spelling of the same scan.
inline int FindMMSHeaderField(const unsigned char* data, size_t length, unsigned char code,
                              unsigned char* out, size_t* outLength, size_t capacity) {
  return FindMmsHeaderField(data, length, code, out, outLength, capacity);
}

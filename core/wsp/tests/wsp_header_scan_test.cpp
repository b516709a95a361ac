// Skipping encoded values and finding MMS header fields, at the end of the
// data too.
#include "core/wsp/wsp_header_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Joins byte lists, so that a case can put a run such as Bytes(128, 'x') between hand-written
// octets.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// One encoded value, mostly with a stray octet such as 0x42 behind it or with its end missing. The
// expected count includes the length octets and the closing NUL, but not the stray octet.
struct SkipCase {
  const char* name;
  Bytes data;
  size_t expected;  // bytes skipped
};

TEST(SkipWspValue, StepsOverEachShapeAndNeverPastTheEnd) {
  // The quoted length is 0x1F followed by a uintvar: 0x81 0x00 is 1 * 128 + 0 = 128, so 3 + 128 =
  // 131 bytes are skipped. A length that announces more than is there stops at the end: 0x05 with
  // two octets behind it skips 3, not 6.
  const SkipCase cases[] = {
      {"quoted length", Concat({{0x1F, 0x81, 0x00}, Bytes(128, 'x'), {0x42}}), 131},
      {"short length", {0x03, 'A', 'B', 'C', 0x42}, 4},
      {"text", {'a', 'b', 'c', 0, 0x42}, 4},
      {"short integer", {0x92, 0x42}, 1},
      {"empty length", {0x00, 0x42}, 1},
      {"length past the end", {0x05, 'A', 'B'}, 3},
      {"quoted length past the end", {0x1F, 0x81, 0x00, 'x'}, 4},
      {"cut length quote", {0x1F, 0x81}, 2},
      {"length quote alone", {0x1F}, 1},
      {"text without its NUL", {'a', 'b'}, 2},
  };
  for (const SkipCase& c : cases) {
    std::vector<unsigned char> copy(c.data);  // exactly the size: an overread is a report
    const unsigned char* begin = copy.data();
    EXPECT_EQ(static_cast<size_t>(SkipWspValue(begin, begin + copy.size()) - begin), c.expected)
        << c.name;
  }
  const unsigned char one[] = {0x80};
  EXPECT_EQ(SkipWspValue(one + 1, one + 1), one + 1);
  EXPECT_EQ(SkipWspValue(one + 1, one), one);  // past the end gives the end
}

// One search: the capacity is the room the scanner is told of, and the field is compared only when
// found is 1.
struct FindCase {
  const char* name;
  Bytes pdu;
  unsigned char code;
  size_t capacity;
  int found;
  Bytes field;
};

TEST(FindMmsHeaderField, CopiesTheFirstFieldBeforeTheBody) {
  const Bytes headers = {0x8C, 0x80, 0x98, 'i', 'd', 0, 0x8D, 0x92, 0x84, 0xA3, 0x8D, 0x90};
  // The capacity must hold the code byte, the value and its NUL: 0x98 'i' 'd' 0 needs 4, and 3
  // finds nothing. A field the data cuts short is not found either: 0x89 announces 0x10 = 16
  // octets and only two follow.
  const FindCase cases[] = {
      {"version", headers, 0x8D, 16, 1, {0x8D, 0x92}},
      {"transaction id", headers, 0x98, 16, 1, {0x98, 'i', 'd', 0}},
      {"content type", headers, 0x84, 16, 1, {0x84, 0xA3}},
      {"after the content type", headers, 0x90, 16, 0, {}},
      {"absent", headers, 0x96, 16, 0, {}},
      {"capacity too small", headers, 0x98, 3, 0, {}},
      {"capacity exact", headers, 0x98, 4, 1, {0x98, 'i', 'd', 0}},
      {"only the first of two", {0x96, 'a', 0, 0x96, 'b', 0}, 0x96, 16, 1, {0x96, 'a', 0}},
      {"text name skipped", {'X', '-', 'a', 0, 'v', 0, 0x8D, 0x92}, 0x8D, 16, 1, {0x8D, 0x92}},
      {"value cut by the end", {0x8C, 0x80, 0x89, 0x10, 0x80, 'a'}, 0x89, 64, 0, {}},
      {"text cut by the end", {0x98, 'i', 'd'}, 0x98, 64, 0, {}},
      {"name without a value", {0x8C, 0x80, 0x8D}, 0x8D, 64, 0, {}},
  };
  for (const FindCase& c : cases) {
    std::vector<unsigned char> copy(c.pdu);
    unsigned char out[64];
    // The filler 0xEE differs from the first octet of each expected field, so a copy made on a
    // failed search would show in out[0].
    std::fill(std::begin(out), std::end(out), 0xEE);
    size_t length = 99;
    EXPECT_EQ(FindMmsHeaderField(copy.data(), copy.size(), c.code, out, &length, c.capacity),
              c.found)
        << c.name;
    if (c.found == 1) {
      // The length written back counts the code byte too, so it is the size of the whole field.
      EXPECT_EQ(Bytes(out, out + length), c.field) << c.name;
    } else {
      EXPECT_EQ(out[0], 0xEE) << c.name << ": nothing is copied";
    }
  }
  unsigned char out[4];
  size_t length = 0;
  // Null data gives 0 even with a length of 5. The next call has valid data whose first octet is
  // the code sought, but a length of 0 keeps it from being found.
  EXPECT_EQ(FindMmsHeaderField(nullptr, 5, 0x8D, out, &length, sizeof out), 0);
  EXPECT_EQ(FindMmsHeaderField(headers.data(), 0, 0x8C, out, &length, sizeof out), 0);
}

}  // namespace

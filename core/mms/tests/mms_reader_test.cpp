/*
 * Feeds hand-built octets to the encoded-string reader and checks both outcomes. A success gives
 * the text, the charset if there is one, and a position just past the value. A failure leaves the
 * position and the caller's value as they were, so the same octets can still be read another way.
 */
#include "core/mms/mms_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Octets = std::vector<unsigned char>;

TEST(MmsReader, EncodedStringTakesEachFormWhole) {
  struct Case {
    const char* what;
    Octets bytes;
    std::string text;
    uint32_t charset;
    bool hasCharset;
    size_t consumed;
  };
  // The leading length counts the charset, the text and its NUL. In the first charset case 0x04
  // covers four octets, 0xEA without its top bit is 106, and five octets are consumed. In the last
  // case a length of 3 ends the text at "ab", before any NUL.
  const Case cases[] = {
      {"plain text", {'a', 'b', 'c', 0, 'x'}, "abc", 0, false, 4},
      {"text to the end without NUL", {'a', 'b', 'c'}, "abc", 0, false, 3},
      {"quoted 8-bit text", {0x7F, 0xC3, 0xA9, 0}, "\xC3\xA9", 0, false, 4},
      {"short-integer charset", {0x04, 0xEA, 'a', 'b', 0, 'z'}, "ab", 106, true, 5},
      {"long-integer charset", {0x05, 0x02, 0x03, 0xE8, 'a', 0}, "a", 1000, true, 6},
      {"uintvar length", {0x1F, 0x04, 0xEA, 'a', 'b', 0}, "ab", 106, true, 6},
      {"text cut by the value's end", {0x03, 0xEA, 'a', 'b', 'c', 'd', 0}, "ab", 106, true, 4},
  };
  for (const Case& c : cases) {
    MmsReader r{c.bytes.data(), c.bytes.data() + c.bytes.size()};
    MmsEncodedString value;
    ASSERT_TRUE(r.ReadEncodedString(value)) << c.what;
    EXPECT_EQ(value.text, c.text) << c.what;
    EXPECT_EQ(value.charset, c.charset) << c.what;
    EXPECT_EQ(value.hasCharset, c.hasCharset) << c.what;
    EXPECT_EQ(static_cast<size_t>(r.pos - c.bytes.data()), c.consumed) << c.what;
  }
}

TEST(MmsReader, EncodedStringOfNoFormLeavesPositionAndValue) {
  // The first case declares five octets where three remain; in the second each 0xFF announces a
  // further octet that is not there.
  const struct {
    const char* what;
    Octets bytes;
  } cases[] = {
      {"length past the end", {0x05, 0xEA, 'a', 'b'}},
      {"uintvar without its last octet", {0x1F, 0xFF, 0xFF}},
      {"a charset but no text", {0x02, 0xEA, 0x81}},
      {"no charset", {0x02, 'a', 'b'}},
      {"an empty value", {0x00}},
      {"a Short-integer", {0x81}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    MmsReader r{c.bytes.data(), c.bytes.data() + c.bytes.size()};
    MmsEncodedString value;
    value.text = "kept";
    EXPECT_FALSE(r.ReadEncodedString(value)) << c.what;
    EXPECT_EQ(r.pos, c.bytes.data()) << c.what;
    EXPECT_EQ(value.text, "kept") << c.what;
  }
}

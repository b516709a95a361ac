// The WBXML text encoder: string tokens, entities, variable references,
// string-table references and the two conversion paths; the start-tag
// readers and the date packing.
#include "gateway/wap/wbxml_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/wsp/xml_scan.h"
#include "gateway/wap/tests/wbxml_test_support.h"

namespace {

// Positional braces in the case tables fill this struct, so the order of its fields is part of the
// tables. What a case leaves out means content text, no conversion settings and variables that are
// not escaped.
struct Encoding {
  std::string text;
  bool attribute = false;
  // By the cases, {1252, false, true} turns 1252 into UTF-8, {932, false, true} does so for
  // Shift-JIS, {0, true, false} turns UTF-8 into 1252, and {1252, false, false} leaves 1252 bytes
  // as they are.
  WbxmlTextCoding coding = {};
  // Decides only where a reference has no suffix that is understood: "$user" gives 0x42 when false
  // and 0x40 when true, while "$(user:e)" gives 0x40 even when false.
  bool escapeByDefault = false;
};

// The cases are const, so the encoder gets a modifiable copy of the text. A failed output is not
// reported here; it would show as a mismatch with the expected bytes.
Bytes Encode(const WbxmlStringTable& table, const Encoding& e, size_t capacity = 4096) {
  BoundedBuffer buffer(capacity);
  std::string text = e.text;
  EncodeWbxmlText(table, text, buffer.out(), e.attribute, e.coding, e.escapeByDefault);
  return buffer.Take();
}

// A table whose entry "user" sits at offset 5, behind "host".
WbxmlStringTable TableWithUserAtFive() {
  // The order of the two calls fixes the offsets: "host" and its terminator take bytes 0 to 4. An
  // offset other than 0 proves that references carry the real position.
  WbxmlStringTable table(16384);
  table.Add("host");
  table.Add("user");
  return table;
}

// In the expected bytes 0x03 opens an inline string ended by 0, 0x02 an entity number, 0x40 to
// 0x42 an inline variable name, 0x80 to 0x82 a variable name by table offset, and 0x83 a string by
// table offset. Numbers hold seven bits per byte, the high bit meaning that more follow: nbsp is
// 160 = 1 * 128 + 32, hence 0x81 0x20.
TEST(WbxmlText, TokensOfEntitiesVariablesAndTheStringTable) {
  const WbxmlStringTable empty(16384);
  const WbxmlStringTable table = TableWithUserAtFive();
  const WbxmlTextCoding codePage1252{1252, false, true};
  // The entry sits at offset 0, so content gives 0x83 0x00, while the same text as an attribute
  // value must stay inline.
  WbxmlStringTable maxPTime(16384);
  maxPTime.Add("MaxPTime");
  struct Case {
    const char* what;
    // Held by reference, so the tables must be declared before the cases and outlive them.
    const WbxmlStringTable& table;
    Encoding encoding;
    Bytes expected;
  } const cases[] = {
      {"entity in content", empty, {"a&amp;b"}, B({0x03, 'a', 0x00, 0x02, 0x26, 0x03, 'b', 0x00})},
      {"entity in an attribute", empty, {"a&amp;b", true}, B({0x03, 'a', '&', 'b', 0x00})},
      {"nbsp in content is a two-byte entity", empty, {"&NBSP;"}, B({0x02, 0x81, 0x20})},
      {"unknown entity stays text", empty, {"&foo;"}, B({0x03}) + Str("&foo;") + B({0})},
      {"bracketed, escape", empty, {"$(user:e)"}, B({0x40}) + Str("user") + B({0})},
      {"no-escape suffix", empty, {"$user:n"}, B({0x42}) + Str("user") + B({0})},
      {"default no escape", empty, {"$user"}, B({0x42}) + Str("user") + B({0})},
      {"default escape", empty, {"$user", false, {}, true}, B({0x40}) + Str("user") + B({0})},
      {"unescape", empty, {"$(x:unesc)y"}, B({0x41, 'x', 0, 0x03, 'y', 0})},
      {"unknown suffix keeps the default", empty, {"$x:zz"}, B({0x42, 'x', 0, 0x03, 'z', 'z', 0})},
      {"variable in the table", table, {"$(USER)"}, B({0x82, 0x05})},
      {"variable in the table, escaped", table, {"$user:escape"}, B({0x80, 0x05})},
      {"two dollars are one", empty, {"a$$b"}, B({0x03, 'a', '$', 'b', 0})},
      {"a numeric dollar starts a variable", empty, {"&#36;x"}, B({0x42, 'x', 0})},
      {"a hexadecimal one too", empty, {"&#X24;x"}, B({0x42, 'x', 0})},
      {"a dollar and a blank leave the blank", empty, {"$ a"}, B({0x03, ' ', 'a', 0})},
      {"a numeric reference inside a name",
       empty,
       {"$a&#66;c&#0;d"},
       B({0x42, 'a', 'B', 'c', 'd', 0})},
      {"a text between variables", empty, {"$a-$b"}, B({0x42, 'a', 0, 0x03, '-', 0, 0x42, 'b', 0})},
      {"a value equal to an entry", table, {"user", true}, B({0x83, 0x05})},
      {"MAXPTIME is always inline",
       maxPTime,
       {"MaxPTime", true},
       B({0x03}) + Str("MaxPTime") + B({0})},
      {"MAXPTIME in content is a reference", maxPTime, {"MaxPTime"}, B({0x83, 0x00})},
      {"a tail equal to an entry",
       table,
       {"the user"},
       B({0x03}) + Str("the ") + B({0, 0x83, 0x05})},
      {"entries compare with case", table, {"User"}, B({0x03}) + Str("User") + B({0})},
      {"1252 to UTF-8", empty, {"\xE9", false, codePage1252}, B({0x03, 0xC3, 0xA9, 0x00})},
      {"a numeric euro", empty, {"&#x20AC;", true, codePage1252}, B({0x03, 0xE2, 0x82, 0xAC, 0})},
      {"a decimal reference", empty, {"&#233;"}, B({0x03, 0xC3, 0xA9, 0})},
      {"a zero reference is a dash", empty, {"&#0;", true}, B({0x03, '-', 0})},
      {"UTF-8 passes through",
       empty,
       {"\xE2\x82\xAC\xF0\x9F\x98\x80"},
       B({0x03, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80, 0})},
      {"UTF-8 to 1252",
       empty,
       {"\xC3\xA9\xE2\x82\xAC", false, {0, true, false}},
       B({0x03, 0xE9, 0x80, 0})},
      {"a lone nbsp byte to 1252 is a dash",
       empty,
       {"&nbsp;", true, {0, true, false}},
       B({0x03, '-', 0})},
      {"a character 1252 lacks gives its low byte",
       empty,
       {"\xC4\xB3", false, {0, true, false}},
       B({0x03, 0x33, 0})},
      {"one whose low byte is 0 gives a dash",
       empty,
       {"\xC4\x80", false, {0, true, false}},
       B({0x03, '-', 0})},
      {"1252 to itself",
       empty,
       {"\xE9\x80", false, {1252, false, false}},
       B({0x03, 0xE9, 0x80, 0})},
      {"Shift-JIS pairs stay together",
       empty,
       {"\x93\xFA", false, {932, false, true}},
       B({0x03, 0xE6, 0x97, 0xA5, 0})},
      {"a Shift-JIS lead byte at the end",
       empty,
       {"a\x93", false, {932, false, true}},
       B({0x03, 'a', 0xC2, 0x93, 0})},
      {"a UTF-8 sequence cut by the end", empty, {"a\xE2\x82"}, B({0x03, 'a', 0xE2, 0x82, 0})},
      {"cut, to 1252", empty, {"a\xE2\x82", false, {0, true, false}}, B({0x03, 'a', '-', 0})},
      {"empty text writes nothing", empty, {""}, B({})},
  };
  // A zero byte would end an inline string early, which is why U+0100, whose low byte is 0, comes
  // out as a dash, whereas U+0133 gives 0x33. Inside a variable name a zero reference is dropped
  // instead.
  for (const Case& c : cases) EXPECT_EQ(Encode(c.table, c.encoding), c.expected) << c.what;
}

// The 0x40 shows that the suffix is still read after the cut, and the separate "x" that the
// surplus letters do not leak into the text. The name must stay longer than the limit, since
// substr would otherwise return it whole and nothing would be cut.
TEST(WbxmlText, AVariableNameOverItsLimitIsCutAndTheRestOfTheReferenceTaken) {
  const WbxmlStringTable empty(16384);
  const std::string name(1500, 'v');
  const Bytes bytes = Encode(empty, {"$(" + name + ":e)x"});
  EXPECT_EQ(bytes, B({0x40}) + Str(name.substr(0, kMaxWbxmlVariableName)) + B({0, 0x03, 'x', 0}));
}

// The token needs eight bytes: 0x03, six letters and the terminator. The array holds just that
// many, so an encoder ignoring the limit of 5 would still stay inside it and be caught by the fill
// value.
TEST(WbxmlText, AnOutputTooSmallFailsWithoutWritingPastIt) {
  const WbxmlStringTable empty(16384);
  unsigned char buffer[8];
  std::memset(buffer, 0xEE, sizeof buffer);
  BoundedOutput out(buffer, 5);
  std::string text = "abcdef";
  EncodeWbxmlContentText(empty, text, out, {});
  EXPECT_TRUE(out.failed());
  EXPECT_LE(out.size(), 5u);
  // The first byte past the limit; the letter "e" would land here.
  EXPECT_EQ(buffer[5], 0xEE);
}

// Each entry costs its length plus a terminator, so two of four letters fill the 10 bytes exactly.
// Add returns the entry's offset, or -1 when it does not fit.
TEST(WbxmlText, TheStringTableKeepsToItsMaximum) {
  WbxmlStringTable table(10);
  EXPECT_EQ(table.Add("abcd"), 0);
  EXPECT_EQ(table.Add("efgh"), 5);
  EXPECT_EQ(table.Add(""), -1);  // would make 11 bytes
  // A refused Add must leave the table unchanged, or later offsets would be wrong.
  EXPECT_EQ(table.size(), 10u);
  EXPECT_EQ(table.Find("efgh"), 5);
  EXPECT_EQ(table.Find("EFGH"), -1);
  EXPECT_EQ(table.FindNoCase("EFGH"), 5);
  EXPECT_EQ(table.Find("efg"), -1);  // whole entries only
}

TEST(XmlAttributeReaders, ValuesAndNames) {
  struct Case {
    const char* text;
    // Limits what is kept, not what is read: with 3, "abcdef" yields "abc" but reading goes on
    // past the closing quote.
    size_t maximum;
    const char* value;
    const char* rest;
  } const values[] = {
      {"= 'a\"b' x", 100, "a\"b", " x"},
      {"=abc/>", 100, "abc", "/>"},
      {"=\"a'b\">", 100, "a'b", ">"},
      {"=\"abcdef\" z", 3, "abc", " z"},  // cut, the rest of the value skipped
      {"=\"abc", 100, "abc", ""},
      {"=", 100, "", ""},
  };
  for (const Case& c : values) {
    std::string value;
    const char* rest = ReadXmlAttributeValue(c.text, value, c.maximum);
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_STREQ(rest, c.rest) << c.text;
  }
  // The name reader stops at the "=", which is where the value reader starts, so the two can be
  // called in turn. With no name before the "=", the value is skipped too, so that a scan moves
  // on.
  const Case names[] = {
      {"  type = \"x\"", 100, "type", "= \"x\""},
      {"'odd name' =", 100, "odd name", "="},
      {"=\"lost\" next", 100, "", " next"},
      {"abcdefgh=1", 4, "abcd", "=1"},
      {"a/>", 100, "a", "/>"},
  };
  for (const Case& c : names) {
    std::string name;
    const char* rest = ReadXmlAttributeName(c.text, name, c.maximum);
    EXPECT_EQ(name, c.value) << c.text;
    EXPECT_STREQ(rest, c.rest) << c.text;
  }
}

// Characters other than digits are skipped, and an odd last digit fills the high half: "12345"
// ends in 0x50. Trailing zero octets are dropped, so "2007-00-00" keeps 0x20 0x07, but the first
// octet stays even when it is zero.
TEST(PackDateTimeOctets, DigitsPackTwoToAnOctet) {
  struct Case {
    const char* text;
    Bytes octets;
  } const cases[] = {
      {"2002-10-01T10:30:00Z", B({0x20, 0x02, 0x10, 0x01, 0x10, 0x30})},
      {"2007-00-00", B({0x20, 0x07})},
      {"0000", B({0x00})},
      {"12345", B({0x12, 0x34, 0x50})},
      {"T:Z", B({})},
      {"", B({})},
  };
  for (const Case& c : cases) {
    // The octets overwrite the text they are read from, so a literal cannot be passed directly.
    std::string text = c.text;
    const int count = PackDateTimeOctets(text.data());
    EXPECT_EQ(Bytes(text.begin(), text.begin() + count), c.octets) << c.text;
  }
}

}  // namespace

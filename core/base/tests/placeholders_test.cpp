// "@@NAME@@" filling in its three forms: case-blind names, one replacement
// per occurrence, values never expanded again, URL encoding and XML widths.
#include "core/base/placeholders.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

enum class Form { kPlain, kUrl, kXml };

// Lets one table drive all three functions. The text is changed in place and the number of
// replacements returned; the default maximum sets no practical limit.
int Replace(Form form, std::string& text, const char* name, const char* value,
            size_t maximum = std::string::npos) {
  switch (form) {
    case Form::kPlain:
      return ReplacePlaceholder(text, name, value, maximum);
    case Form::kUrl:
      return ReplacePlaceholderUrlEncoded(text, name, value, maximum);
    case Form::kXml:
      return ReplacePlaceholderXml(text, name, value, maximum);
  }
  return -1;
}

}  // namespace

TEST(PlaceholdersTest, FillsEveryOccurrenceOnceInEachForm) {
  struct Case {
    Form form;
    const char* text;
    const char* name;
    const char* value;
    const char* expected;
    int count;
  };
  // In "x@@@TEXT@@y" the name starts at the second '@', so the first one stays. In the XML form a
  // width follows the name: ":5" pads "ab" on the right, ":-5" on the left, and ":2" cuts "a<b" to
  // "a<" before escaping, so an entity is never split. ":0" and a bare ":" are swallowed and set
  // no width. In the last case only the template's ":3" counts, cutting the first value to "@@N";
  // the ":3" inside the second value is plain text.
  const Case cases[] = {
      {Form::kPlain, "Hello @@name@@, @@NAME@@!", "@@NAME@@", "Ann", "Hello Ann, Ann!", 2},
      {Form::kPlain, "cmd @@TEXT@@ end", "@@TEXT@@", "say @@TEXT@@ @@text@@",
       "cmd say @@TEXT@@ @@text@@ end", 1},
      {Form::kPlain, "@@TEXT@@@@TEXT@@", "@@TEXT@@", "@@TEXT@@", "@@TEXT@@@@TEXT@@", 2},
      {Form::kPlain, "x@@@TEXT@@y", "@@TEXT@@", "v", "x@vy", 1},
      {Form::kPlain, "keep @@OTHER@@ and @@ alone", "@@NAME@@", "Ann",
       "keep @@OTHER@@ and @@ alone", 0},
      {Form::kPlain, "@@N@@", "@@N@@", "", "", 1},
      {Form::kUrl, "http://h/?t=@@Text@@&n=@@NUM@@", "@@TEXT@@", "a b&c",
       "http://h/?t=a%20b%26c&n=@@NUM@@", 1},
      {Form::kUrl, "@@V@@", "@@V@@", "+49 (0)!#%*,;<>?\\\"\xC3\xA9",
       "%2B49%20(0)%21%23%25%2A%2C%3B%3C%3E%3F%5C%22%C3%A9", 1},
      {Form::kUrl, "@@V@@", "@@V@@", "$'()-./:=@[]^_`{|}~", "$'()-./:=@[]^_`{|}~", 1},
      {Form::kUrl, "@@V@@", "@@V@@", "@@v@@", "@@v@@", 1},
      {Form::kXml, "<a>@@N@@:5</a>", "@@N@@", "ab", "<a>ab   </a>", 1},
      {Form::kXml, "<a>@@N@@:-5</a>", "@@N@@", "ab", "<a>   ab</a>", 1},
      {Form::kXml, "<a>@@N@@:2</a>", "@@N@@", "a<b", "<a>a&lt;</a>", 1},
      {Form::kXml, "@@N@@:0|@@n@@:|@@N@@", "@@N@@", "\"x\"&'y'>",
       "&quot;x&quot;&amp;'y'&gt;|&quot;x&quot;&amp;'y'&gt;|&quot;x&quot;&amp;'y'&gt;", 3},
      // Mixed-case names count as well, wherever they stand.
      {Form::kXml, "@@name@@ @@Name@@ @@NAME@@", "@@NAME@@", "v", "v v v", 3},
      {Form::kXml, "@@N@@:3@@N@@", "@@N@@", "@@N@@:3", "@@N@@N@@:3", 2},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(Replace(c.form, text, c.name, c.value), c.count) << c.text;
    EXPECT_EQ(text, c.expected) << c.text;
  }
}

TEST(PlaceholdersTest, XmlEscapeWritesTheEntitiesAndTheApostropheOnRequest) {
  const struct {
    const char* value;
    const char* page;       // XmlEscape(value)
    const char* attribute;  // XmlEscape(value, true)
  } cases[] = {
      {"", "", ""},
      {"a&b", "a&amp;b", "a&amp;b"},
      {"<x y=\"1\">", "&lt;x y=&quot;1&quot;&gt;", "&lt;x y=&quot;1&quot;&gt;"},
      {"it's", "it's", "it&apos;s"},
      {"&amp;", "&amp;amp;", "&amp;amp;"},            // an entity is escaped again, never kept
      {"$1 \xC3\xA9", "$1 \xC3\xA9", "$1 \xC3\xA9"},  // other bytes pass as they are
  };
  for (const auto& c : cases) {
    EXPECT_EQ(XmlEscape(c.value), c.page) << c.value;
    // The apostrophe matters only where an attribute value is itself enclosed in apostrophes.
    EXPECT_EQ(XmlEscape(c.value, true), c.attribute) << c.value;
  }
}

TEST(PlaceholdersTest, ResultIsCutToTheMaximum) {
  for (Form form : {Form::kPlain, Form::kUrl, Form::kXml}) {
    std::string text = "ab@@X@@cd@@X@@";
    // The maximum counts the terminator, so 8 leaves 7 characters: "ab" and five digits. The
    // second placeholder lies beyond the cut, so only a lower bound is set for the count.
    EXPECT_GE(Replace(form, text, "@@X@@", "123456", 8), 1);
    EXPECT_EQ(text, "ab12345");
  }
  // The text takes 7 characters and its terminator index 7, so the marks from index 8 on show a
  // write past the maximum of 8.
  char buffer[12] = "<@@X@@>";
  std::memset(buffer + 8, '#', 4);  // beyond the text: must stay untouched but the terminator
  EXPECT_EQ(ReplacePlaceholder(buffer, "@@x@@", "value too long", 8), 1);
  EXPECT_STREQ(buffer, "<value ");
  EXPECT_EQ(buffer[8], '#');
  // Filling "@@B@@" first gives "@@A@@ b"; the second call works on that result in the same array.
  char small[] = "@@A@@ @@B@@";
  EXPECT_EQ(ReplacePlaceholderXml(small, "@@B@@", "b", sizeof small), 1);
  EXPECT_EQ(ReplacePlaceholderUrlEncoded(small, "@@A@@", "a a", sizeof small), 1);
  EXPECT_STREQ(small, "a%20a b");
}

TEST(PlaceholdersTest, NameStartingWithNulMatchesNothing) {
  // The explicit length keeps the NUL in the name; built from the bare literal, the view would be
  // empty.
  const std::string_view name("\0X", 2);
  std::string text = "ab@@X@@";
  EXPECT_EQ(ReplacePlaceholder(text, name, "v"), 0);
  EXPECT_EQ(ReplacePlaceholderUrlEncoded(text, name, "v"), 0);
  EXPECT_EQ(ReplacePlaceholderXml(text, name, "v"), 0);
  EXPECT_EQ(text, "ab@@X@@");
}

// python3's urllib decodes every encoded byte back to what was given.
TEST(PlaceholdersTest, UrlEncodingDecodesBackWithPython) {
  std::string value;
  // Starts at 1 because an environment variable cannot hold a NUL byte.
  for (int c = 1; c < 256; ++c) value += static_cast<char>(c);
  std::string encoded = UrlEncodeValue(value);
  // These would end or split a query value, and '+' is often read back as a blank.
  ASSERT_EQ(encoded.find_first_of(" +&?#"), std::string::npos);
  // Passed through the environment because the encoding leaves apostrophes as they are, and one
  // would end the quoted script on the command line.
  setenv("QUOR_ENCODED", encoded.c_str(), 1);
  // Hex output keeps control and non-UTF-8 bytes intact on their way through the pipe; write()
  // adds no newline that would spoil the comparison.
  FILE* pipe = popen(
      "python3 -c 'import os,sys,urllib.parse; sys.stdout.write("
      "urllib.parse.unquote_to_bytes(os.environ[\"QUOR_ENCODED\"]).hex())'",
      "r");
  ASSERT_NE(pipe, nullptr);
  std::string hex;
  char chunk[256];
  while (fgets(chunk, sizeof chunk, pipe)) hex += chunk;
  // Read to the end before closing; a status other than 0 means python3 did not run through, and
  // the hex would prove nothing.
  ASSERT_EQ(pclose(pipe), 0);
  std::string expected;
  char byte[3];
  // Must be unsigned: a negative char would print as "ffffffc3", which the 3-byte buffer cuts to
  // "ff".
  for (unsigned char c : value) {
    std::snprintf(byte, sizeof byte, "%02x", c);
    expected += byte;
  }
  EXPECT_EQ(hex, expected);
}

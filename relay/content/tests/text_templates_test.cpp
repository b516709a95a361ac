// The relay's template tools: which spellings of a token are found, values
// never replaced again, cuts at the maximum, escaping with raw passages and
// widths, the URL encoding of callback links and the phone-number test.
#include "relay/content/text_templates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/shared_file.h"

TEST(ReplaceAllNoCaseTest, FindsTheTokenAsGivenAllLowerOrAllUpperOnly) {
  struct Case {
    const char* text;
    const char* token;
    const char* value;
    const char* expected;
    int count;
  };
  // Three spellings are searched for: the token as given, all lower and all upper, so "@@fRoM@@"
  // stays. Adjacent tokens are both found, an empty value deletes the token, and an empty token
  // matches nothing instead of matching everywhere.
  const Case cases[] = {
      {"a @@From@@ b", "@@From@@", "X", "a X b", 1},
      {"@@from@@/@@FROM@@", "@@From@@", "X", "X/X", 2},
      {"@@fRoM@@", "@@From@@", "X", "@@fRoM@@", 0},
      {"src=\"Pic.GIF\" src=\"pic.gif\"", "Pic.GIF", "cid:1", "src=\"cid:1\" src=\"cid:1\"", 2},
      // A value holding the token is inserted once and never searched.
      {"S: @@SUBJECT@@!", "@@SUBJECT@@", "re @@SUBJECT@@", "S: re @@SUBJECT@@!", 1},
      {"@@A@@@@A@@", "@@A@@", "", "", 2},
      {"no token here", "@@A@@", "X", "no token here", 0},
      {"abc", "", "X", "abc", 0},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(ReplaceAllNoCase(text, c.token, c.value, 1000), c.count) << c.text;
    EXPECT_EQ(text, c.expected) << c.text;
  }
}

TEST(ReplaceAllNoCaseTest, CutsTheTextToOneLessThanTheMaximumInStringsAndExactBuffers) {
  std::string text = "@@X@@-tail";
  // The maximum counts the terminating zero, so 8 leaves 7 characters of "0123456789-tail".
  ReplaceAllNoCase(text, "@@X@@", "0123456789", 8);
  EXPECT_EQ(text, "0123456");
  text = "untouched but long";
  // The cut applies even when no token was found: 5 leaves "unto".
  EXPECT_EQ(ReplaceAllNoCase(text, "@@X@@", "v", 5), 0);
  EXPECT_EQ(text, "unto");

  // A buffer of exactly the maximum, on the heap so that the sanitizer sees
  // a byte written past it.
  const char start[] = "ab@@X@@cd";
  auto buffer = std::make_unique<char[]>(sizeof start);
  std::memcpy(buffer.get(), start, sizeof start);
  // The full result "abVALUEScd" needs 11 bytes with its zero and the buffer has 10, so the last
  // character is dropped and the zero still fits.
  EXPECT_EQ(ReplaceAllNoCase(buffer.get(), "@@x@@", "VALUES", sizeof start), 1);
  EXPECT_STREQ(buffer.get(), "abVALUESc");
  // A maximum of 0 leaves no room even for the zero, so nothing is replaced.
  EXPECT_EQ(ReplaceAllNoCase(buffer.get(), "@@x@@", "v", 0), 0);
}

TEST(TextTemplatesTest, BothEscapingsAgreeButForDollarAndTab) {
  struct Case {
    const char* value;
    const char* wml;
    const char* field;
  };
  // "$" starts a variable in WML and is doubled there, and a tab becomes a blank; the field form
  // keeps both. Characters outside ASCII become decimal references, so C3 A9 is 233, and an
  // incomplete sequence becomes "-". "[[[" and "]]]" turn into "<" and ">", and text between them
  // is copied as it is until the outermost one closes. A stray "]]]" leaves the level at 0, so the
  // "<" after it is escaped.
  const Case cases[] = {
      {"a&b<c>\"'", "a&amp;b&lt;c&gt;&quot;&apos;", "a&amp;b&lt;c&gt;&quot;&apos;"},
      {"\xC3\xA9 $5\t!", "&#233; $$5 !", "&#233; $5\t!"},
      {"\xF0\x9F\x98\x80", "&#128512;", "&#128512;"},  // the whole code point
      {"\xC3", "-", "-"},                              // cut short
      // Raw passages: markup as written, nested, never below level 0.
      {"[[[b]]]", "<b>", "<b>"},
      {"[[[a href=\"x?a&b\"]]]\xC3\xA9[[[/a]]]", "<a href=\"x?a&b\">&#233;</a>",
       "<a href=\"x?a&b\">&#233;</a>"},
      {"[[[a [[[\xC3\xA9]]] &]]] &", "<a <\xC3\xA9> &> &amp;", "<a <\xC3\xA9> &> &amp;"},
      {"]]]<", ">&lt;", ">&lt;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeWmlText(c.value), c.wml) << c.value;
    // The single brackets around the token show that they are not taken for raw markers.
    std::string text = "[@@V@@]";
    EXPECT_EQ(SubstituteTemplateField(text, "@@V@@", c.value, std::string::npos), 1);
    EXPECT_EQ(text, std::string("[") + c.field + "]") << c.value;
  }
}

TEST(TextTemplatesTest, WidthFormCountsCharactersAndGoesWithTheToken) {
  struct Case {
    const char* text;
    const char* token;
    const char* value;
    const char* expected;
  };
  // A positive width pads on the right, a negative one on the left, and a longer value is cut.
  // ":-" and ":0" set no width but still vanish with the token, while ": x" is ordinary text and
  // stays. Width is measured before escaping: "&" and "é" count as 2, so width 3 adds one blank. A
  // raw marker counts as one character, hence "<b" for width 2. A width inside the value is not
  // interpreted.
  const Case cases[] = {
      {"[@@NAME@@:10]", "@@NAME@@", "Anna", "[Anna      ]"},
      {"[@@NAME@@:-10]", "@@NAME@@", "Anna", "[      Anna]"},
      {"[@@NAME@@:3]", "@@NAME@@", "Anna", "[Ann]"},
      {"[@@NAME@@: x]", "@@NAME@@", "Anna", "[Anna x]"},
      {"[@@NAME@@:-]", "@@NAME@@", "Anna", "[Anna]"},
      {"[@@NAME@@:0]", "@@NAME@@", "Anna", "[Anna]"},
      {"[@@name@@:3]", "@@Name@@", "&\xC3\xA9", "[&amp;&#233; ]"},
      {"[@@NAME@@:2]", "@@NAME@@", "[[[b]]]", "[<b]"},
      {"[@@NAME@@]:5", "@@NAME@@", "x", "[x]:5"},
      {"@@SUBJECT@@!", "@@SUBJECT@@", "re @@SUBJECT@@:5", "re @@SUBJECT@@:5!"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(SubstituteTemplateField(text, c.token, c.value, 100), 1) << c.text;
    EXPECT_EQ(text, c.expected) << c.text;
  }
  std::string text = "@@V@@:50 and more";
  SubstituteTemplateField(text, "@@V@@", "x", 11);
  // Width 50 would give 50 characters, but the maximum of 11 leaves 10: the "x" and 9 blanks.
  EXPECT_EQ(text, std::string("x") + std::string(9, ' '));
}

TEST(TextTemplatesTest, WrittenEscapedTextIsCountedAndReadBack) {
  const char* home = std::getenv("QUOR_HOME");
  const std::string path = std::string(home != nullptr ? home : "/tmp") + "/page.wml";
  SharedFile file;
  ASSERT_EQ(
      OpenShared(path, kAccessRead | kAccessWrite, kShareRead, Disposition::kCreateAlways, file),
      1);
  // Counts the bytes written, not those passed in: 9 for the first tag, 3 for "$$1", 1 for the
  // blank, 7 for "&#8364;" and 10 for the closing tag.
  EXPECT_EQ(WriteXmlEscapedText(file, "<p>$1 \xE2\x82\xAC</p>"), 30);
  EXPECT_EQ(WriteXmlEscapedText(file, ""), 0);
  file.Close();
  std::string written;
  ASSERT_EQ(ReadWholeFile(path, written), 1);
  EXPECT_EQ(written, "&lt;p&gt;$$1 &#8364;&lt;/p&gt;");
  SharedFile closed;
  // A file that was never opened gives 0, the same answer as for an empty text.
  EXPECT_EQ(WriteXmlEscapedText(closed, "x"), 0);
}

TEST(TextTemplatesTest, UrlTokensTakeTheValueEncodedFoundIgnoringCase) {
  struct Case {
    const char* text;
    const char* value;
    const char* expected;
  };
  // Blanks, control characters such as the line feed, bytes above 0x7F and the signs in the second
  // row become "%" and two upper-case hex digits. The signs in the third row, among them "/", "?"
  // and "=", pass unchanged. Unlike ReplaceAllNoCase, this finds mixed case such as "@@To@@" for
  // "@@TO@@".
  const Case cases[] = {
      {"http://h/cb?to=@@TO@@", " +@\n", "http://h/cb?to=%20%2B@%0A"},
      {"@@to@@", "\xC3\xA9!\"#%&*,<>\\", "%C3%A9%21%22%23%25%26%2A%2C%3C%3E%5C"},
      {"@@To@@", "/a?b=c;d:e$f'(g)~\x7F", "/a?b=c;d:e$f'(g)~\x7F"},
      {"x@@@TO@@", "1", "x@1"},  // the token starts at the last two "@"
      {"@@TO@@", "@@TO@@", "@@TO@@"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(ReplaceTokenUrlEncoded(text, "@@TO@@", c.value, 200), 1) << c.text;
    EXPECT_EQ(text, c.expected) << c.text;
  }
  std::string text = "@@TO@@";
  ReplaceTokenUrlEncoded(text, "@@TO@@", "a b", 4);
  // The cut is made after encoding and may split an escape: "a%20b" is reduced to three
  // characters.
  EXPECT_EQ(text, "a%2");
}

TEST(TextTemplatesTest, PhoneNumbersAreDigitsWithAnOptionalPlusAndRoute) {
  struct Case {
    const char* address;
    bool number;
  };
  // At least one digit is required, with one "+" at most and only in front. After the digits
  // "/TYPE=" may follow in any case, with any or no text behind it, but "/TYPE" without "=" is
  // refused.
  const Case cases[] = {
      {"+4712345678", true},
      {"4712345678/TYPE=PLMN", true},
      {"+47123/type=plmn:r1", true},
      {"12345/TYPE=", true},
      {"+", false},
      {"", false},
      {"123-456", false},
      {"/TYPE=PLMN", false},
      {"++47", false},
      {"47 12", false},
      {"user@example.com", false},
      {"123/TYPE", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPhoneNumber(c.address), c.number) << c.address;
}

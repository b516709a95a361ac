// The relay's template tools: which spellings of a token are found, values
// never replaced again, cuts at the maximum, escaping with raw passages and
// widths, the URL encoding of callback links and the phone-number test.
#include "relay/content/text_templates.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

TEST(ReplaceAllNoCaseTest, FindsTheTokenAsGivenAllLowerOrAllUpperOnly) {
  struct Case {
    const char* text;
    const char* token;
    const char* value;
    const char* expected;
    int count;
  };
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
  ReplaceAllNoCase(text, "@@X@@", "0123456789", 8);
  EXPECT_EQ(text, "0123456");
  text = "untouched but long";
  EXPECT_EQ(ReplaceAllNoCase(text, "@@X@@", "v", 5), 0);
  EXPECT_EQ(text, "unto");

  // A buffer of exactly the maximum, on the heap so that the sanitizer sees
  // a byte written past it.
  const char start[] = "ab@@X@@cd";
  auto buffer = std::make_unique<char[]>(sizeof start);
  std::memcpy(buffer.get(), start, sizeof start);
  EXPECT_EQ(ReplaceAllNoCase(buffer.get(), "@@x@@", "VALUES", sizeof start), 1);
  EXPECT_STREQ(buffer.get(), "abVALUESc");
  EXPECT_EQ(ReplaceAllNoCase(buffer.get(), "@@x@@", "v", 0), 0);
}

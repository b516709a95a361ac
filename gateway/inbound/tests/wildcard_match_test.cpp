// The wildcard rule of recipient patterns.
#include "gateway/inbound/wildcard_match.h"

#include <gtest/gtest.h>

#include <string>

TEST(WildcardMatchTest, FollowsStarAndQuestionMarkOverTheWholeText) {
  struct Case {
    const char* pattern;
    const char* text;
    int expected;
  };
  const Case cases[] = {
      {"44*", "447700900123", 1},
      {"44*", "4", 0},
      {"44*", "44", 1},
      {"*", "", 1},
      {"", "", 1},
      {"", "1", 0},
      {"**", "", 1},
      {"4?", "41", 1},
      {"4?", "4", 0},
      {"4?", "412", 0},
      {"44*1", "44121", 1},  // the star must not stop at the first "1"
      {"44*1", "44122", 0},
      {"*12*34", "9912341234", 1},
      {"*?", "", 0},
      {"*?", "a", 1},
      {"ab*", "ABC", 1},  // letters ignore case
      {"a*b*c", "aXbYbZc", 1},
      {"a*b*c", "aXbYbZ", 0},
      {"service*", "SERVICE_WAP", 1},
      // A star's end is not fixed at the first place its run occurs...
      {"a*c", "acbc", 1},
      {"*1", "447700900121", 1},
      {"*1", "447700900122", 0},
      // ...and a star before "*" or "?" still leaves the rest to match.
      {"44**1", "44122", 0},
      {"44*?1", "44122", 0},
      {"44*?1", "4421", 1},
      {"44*?1", "441", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WildcardMatch(c.pattern, c.text), c.expected) << c.pattern << " vs " << c.text;
}

TEST(WildcardMatchTest, ManyStarsStayQuick) {
  const std::string pattern(200, '*');
  const std::string text(5000, '1');
  EXPECT_EQ(WildcardMatch(pattern + "2", text), 0);
  EXPECT_EQ(WildcardMatch(pattern + "1", text), 1);
}

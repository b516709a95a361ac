// The address checks of the pages: typed addresses and patterns with their
// normal forms and refusals.
#include <gtest/gtest.h>

#include "config/tolva/tolva.h"

namespace {

struct Case {
  const char* typed;
  int accepted;
  const char* after;  // the text afterwards, refused or not
};

TEST(AddressChecks, DottedAddressesAreNormalisedOrRefused) {
  const Case cases[] = {
      {"10", 1, "10.0.0.0"},
      {"1.2.3", 1, "1.2.3.0"},
      {"", 1, "0.0.0.0"},
      {"   ", 1, "0.0.0.0"},
      {"  1.2.3.4  ", 1, "1.2.3.4"},
      {"010.001.0.255", 1, "10.1.0.255"},
      {"256.1.1.1", 0, "256.1.1.1"},
      {"1.2.3.4.5", 0, "1.2.3.4.5"},
      {"1.2.3.4x", 0, "1.2.3.4x"},
      {"a.b.c.d", 0, "a.b.c.d"},
      {"1.2.*.4", 0, "1.2.*.4"},
      {"99999999999.1", 0, "99999999999.1"},
      // A refused text keeps its leading blanks but loses its trailing ones.
      {"  1.2.3.4x  ", 0, "  1.2.3.4x"},
  };
  for (const Case& c : cases) {
    std::string text = c.typed;
    EXPECT_EQ(tolva::CheckDottedAddress(text), c.accepted) << '"' << c.typed << '"';
    EXPECT_EQ(text, c.after) << '"' << c.typed << '"';
  }
}

// Missing trailing parts of a pattern match anything, so that a typed
// "10.*" covers all of 10/8 and not only 10.*.0.0.
TEST(AddressChecks, PatternsGetStarsForMissingTrailingParts) {
  const Case cases[] = {
      {"192.168.*.*", 1, "192.168.*.*"},
      {"192.168.*", 1, "192.168.*.*"},
      {"10.*", 1, "10.*.*.*"},
      {"10", 1, "10.*.*.*"},
      {"192.168.1", 1, "192.168.1.*"},
      {"*", 1, "*.*.*.*"},
      {"1*", 1, "*.*.*.*"},
      {"12*.5", 1, "*.5.*.*"},
      {"10..5", 1, "10.0.5.*"},
      {" 1.2.3.4 ", 1, "1.2.3.4"},
      {"*1.0.0.0", 0, "*1.0.0.0"},
      {"1.2.3.4.*", 0, "1.2.3.4.*"},
      {"300.*", 0, "300.*"},
      {"1.x.*", 0, "1.x.*"},
      // An empty entry would match every address: no pattern.
      {"", 0, ""},
      {"  ", 0, ""},
  };
  for (const Case& c : cases) {
    std::string text = c.typed;
    EXPECT_EQ(tolva::CheckAddressPattern(text), c.accepted) << '"' << c.typed << '"';
    EXPECT_EQ(text, c.after) << '"' << c.typed << '"';
  }
}

TEST(ModemReplies, OkCountsOnlyAfterALineBreak) {
  const struct {
    const char* reply;
    int ok;
  } cases[] = {
      {"OK\r\n", 0},
      {"\r\nOK\r\n", 1},
      {"ATE0V1\rOK", 1},
      {"\r\n+CSMS: 1,1,1\r\n\r\nOK\r\n", 1},
      {"\r\nERROR\r\n", 0},
      {"\r\nNO CARRIER OK\r\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(tolva::ModemReplyOK(c.reply), c.ok) << c.reply;
}

}  // namespace

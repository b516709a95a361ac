// Recipient normalisation, distribution-list expansion from list files and
// link section names.
#include "core/base/recipients.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/base/base_settings.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"
#include "testing/test_home.h"

namespace {

std::vector<std::string> Entries(StringList& list) {
  std::vector<std::string> out;
  for (int i = 0; i < StringListCount(list); ++i) out.push_back(StringListGet(list, i));
  return out;
}

// A program-data directory holding the list files of tests/data/dlists, plus
// files just outside "DLists" that no list name may reach.
class DistributionListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("recipients");
    ASSERT_FALSE(home_.empty());
    ASSERT_EQ(std::system(("cp -r '" QUOR_TEST_DATA "/dlists' '" + home_ + "/DLists'").c_str()), 0);
    ASSERT_EQ(WriteWholeFile(home_ + "/SECRET.TXT", "666\r\n"), 1);
    ASSERT_EQ(WriteWholeFile(home_ + "/DLists/alice/SECRET.TXT", "777\r\n"), 1);
    gBaseSettings.allowAlphaRecip = 0;
  }
  void TearDown() override {
    RemoveTestHome(home_);
    gBaseSettings.allowAlphaRecip = 0;
  }

  std::vector<std::string> Expand(const char* account, const char* field,
                                  std::string* route = nullptr) {
    StringList list;
    int added = ExpandDistributionLists(account, field, list, route);
    EXPECT_EQ(added, StringListCount(list)) << field;
    return Entries(list);
  }

  std::string home_;
};

using Texts = std::vector<std::string>;

}  // namespace

TEST(RecipientTest, NormalizeKeepsPlusAndDigitsAndSplitsTheRoute) {
  struct Case {
    int allowAlpha;
    const char* recipient;
    const char* routeBefore;
    const char* expected;
    const char* routeAfter;
  };
  const Case cases[] = {
      {0, "+49 (171) 123-45 67", "", "+491711234567", ""},
      {0, "1-2:route1", "", "12", "route1"},
      {0, "1:a:b", "", "1", "b"},
      {0, "12:later", "first", "12", "first"},
      {0, "+:r", "", "+", "r"},
      {0, "++12", "", "+12", ""},
      {0, "Info", "", "", ""},
      {0, "", "", "", ""},
      {1, "Info:route1", "", "Info:route1", ""},
      {1, "+49 171", "", "+49 171", ""},
  };
  for (const Case& c : cases) {
    gBaseSettings.allowAlphaRecip = c.allowAlpha;
    std::string recipient = c.recipient;
    std::string route = c.routeBefore;
    NormalizeRecipient(recipient, &route);
    EXPECT_EQ(recipient, c.expected) << c.recipient;
    EXPECT_EQ(route, c.routeAfter) << c.recipient;
    recipient = c.recipient;
    NormalizeRecipient(recipient, nullptr);  // no route output: the suffix is dropped
    EXPECT_EQ(recipient, c.expected) << c.recipient;
  }
  gBaseSettings.allowAlphaRecip = 0;
}

TEST_F(DistributionListTest, ListNamesExpandToTheirMembers) {
  std::string route;
  // FRIENDS.TXT: UTF-8 mark, " - name" parts, an empty line, an address
  // line, a line beginning with a blank and a member with a route.
  EXPECT_EQ(
      Expand(nullptr, " friends ,12-34;10.9.8.7\t+1 555", &route),
      (Texts{"+442079460000", "5551234", "10.1.2.3", "5559876", "1234", "10.9.8.7", "+1", "555"}));
  EXPECT_EQ(route, "routeB");
  EXPECT_EQ(Expand(nullptr, ",;, ,"), Texts{});
  // An account's field reaches its own lists and never the shared ones.
  EXPECT_EQ(Expand("alice", "Team,FRIENDS,99"), (Texts{"111", "222", "99"}));
  EXPECT_EQ(Expand("", "team"), Texts{});
  // Over-long items keep their first 100 characters.
  EXPECT_EQ(Expand(nullptr, std::string(120, '7').c_str()), Texts{std::string(100, '7')});
}

TEST_F(DistributionListTest, ListNamesThatLeaveTheListDirectoryReadNothing) {
  const char* const hostile[] = {"../SECRET", "alice/SECRET", "alice\\SECRET", "..", "a..b"};
  for (const char* name : hostile) EXPECT_EQ(Expand(nullptr, name), Texts{}) << name;
  EXPECT_EQ(Expand("..", "SECRET"), Texts{});
  EXPECT_EQ(Expand("../DLists/alice", "SECRET,5"), Texts{"5"});
  EXPECT_EQ(Expand("alice", "secret"), Texts{"777"});  // the account's own list is fine
  // With alphanumeric recipients allowed the refused name passes as it is,
  // still without any file being read.
  gBaseSettings.allowAlphaRecip = 1;
  EXPECT_EQ(Expand(nullptr, "../SECRET"), Texts{"../SECRET"});
  EXPECT_EQ(Expand(nullptr, "friends"),
            (Texts{"+44(20)7946-0000", "5551234", "10.1.2.3", "5559876:routeB"}));
}

TEST_F(DistributionListTest, ListsMadeOrRemovedByAnotherProgramAreSeenWithinASecond) {
  EXPECT_EQ(Expand("alice", "crew,1"), (Texts{"1"}));  // no list of that name yet
  ASSERT_EQ(WriteWholeFile(home_ + "/DLists/alice/Crew.txt", "444\r\n555\r\n"), 1);
  // Expands to the members once the listing is looked at again.
  auto expandUntil = [&](const Texts& want) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    Texts got = Expand("alice", "crew,1");
    while (got != want && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      got = Expand("alice", "crew,1");
    }
    return got;
  };
  EXPECT_EQ(expandUntil(Texts{"444", "555", "1"}), (Texts{"444", "555", "1"}));
  // A list removed reads as a plain item at once: the members come from the
  // file at each use.
  std::filesystem::remove(home_ + "/DLists/alice/Crew.txt");
  EXPECT_EQ(Expand("alice", "crew,1"), (Texts{"1"}));
}

TEST(LinkSectionNameTest, PrefixAndBracketEscapesRoundTrip) {
  struct Case {
    const char* link;
    const char* section;
    const char* unescaped;
  };
  const Case cases[] = {
      {"COM3", "Modem - COM3", "Modem - COM3"},
      {"smpp - [test]", "smpp - \\x5Btest\\x5D", "smpp - [test]"},
      {"HTTP - a]b[", "HTTP - a\\x5Db\\x5B", "HTTP - a]b["},
      {"ipmodem - 10.0.0.1:23", "ipmodem - 10.0.0.1:23", "ipmodem - 10.0.0.1:23"},
      {"UCP - x", "UCP - x", "UCP - x"},
      {"CIMD - [", "CIMD - \\x5B", "CIMD - ["},
      {"SMPP-x", "Modem - SMPP-x", "Modem - SMPP-x"},
      {"[", "Modem - \\x5B", "Modem - ["},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakeLinkSectionName(c.link), c.section) << c.link;
    EXPECT_EQ(UnescapeLinkSectionName(c.section), c.unescaped) << c.link;
  }
  // Only the upper-case forms are escapes.
  EXPECT_EQ(UnescapeLinkSectionName("a\\x5bb\\x5d\\x5"), "a\\x5bb\\x5d\\x5");
}

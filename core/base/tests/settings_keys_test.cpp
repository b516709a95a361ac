// The typed readers of one settings key: absent and empty keys take the
// caller's default, present ones the value rules, each file its own.

#include "core/base/settings_keys.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "core/base/relay_host.h"
#include "outside/halden/halden.h"
#include "testing/test_home.h"

namespace {

// Sets up both settings files with a Count in each, and a second one in another section of
// TOLVA.INI, all with different values, so that a read from the wrong place shows.
class SettingsKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("settings_keys");
    ASSERT_FALSE(home_.empty());
    Write("TOLVA.INI",
          "[TOLVA]\r\nCount=42abc\r\nEmpty=\r\nWord=none\r\nFlag=yes\r\nOff=No\r\n"
          "[SMPP - a:1]\r\nCount=7\r\nLong=abcdefghij\r\n");
    Write("MIREL.INI", "[MIREL]\r\nCount=9\r\n");
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    MirelIniSetFilename((home_ + "/MIREL.INI").c_str());
  }
  void TearDown() override { RemoveTestHome(home_); }

  // Replaces the file as a whole. Binary mode writes the \r\n line ends exactly as given.
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(home_ + "/" + name, std::ios::binary) << text;
  }

  std::string home_;
};

TEST_F(SettingsKeysTest, NumbersAndSwitchesTakeTheDefaultOnlyWhenAbsentOrEmpty) {
  const SettingsFile t = SettingsFile::kTolva;
  EXPECT_EQ(ReadSettingNumber(t, "TOLVA", "Count", 5), 42u);
  EXPECT_EQ(ReadSettingNumber(t, "TOLVA", "Missing", 5), 5u);
  EXPECT_EQ(ReadSettingNumber(t, "TOLVA", "Empty", 5), 5u);
  EXPECT_EQ(ReadSettingNumber(t, "TOLVA", "Word", 5), 0u);  // present, no digits
  // Where the key has a value, the default passed is the opposite of the expected answer, so
  // returning the default would fail. "none" therefore reads as false even with a default of true.
  EXPECT_TRUE(ReadSettingBool(t, "TOLVA", "Flag", false));
  EXPECT_FALSE(ReadSettingBool(t, "TOLVA", "Off", true));
  EXPECT_TRUE(ReadSettingBool(t, "TOLVA", "Missing", true));
  EXPECT_FALSE(ReadSettingBool(t, "TOLVA", "Word", true));
}

TEST_F(SettingsKeysTest, EachFileAndSectionIsReadOnItsOwn) {
  EXPECT_EQ(ReadSettingNumber(SettingsFile::kTolva, "SMPP - a:1", "Count", 0), 7u);
  EXPECT_EQ(ReadSettingNumber(SettingsFile::kMirel, "MIREL", "Count", 0), 9u);
  EXPECT_EQ(ReadMirelKey("Count"), "9");
  // The size counts a terminator, so 5 leaves four characters; 0 leaves nothing and does not mean
  // unlimited.
  EXPECT_EQ(ReadSettingText(SettingsFile::kTolva, "SMPP - a:1", "Long", "", 5), "abcd");
  EXPECT_EQ(ReadSettingText(SettingsFile::kTolva, "SMPP - a:1", "Long", "", 0), "");
  EXPECT_EQ(ReadSettingText(SettingsFile::kTolva, "SMPP - a:1", "Missing", "dflt"), "dflt");
}

TEST_F(SettingsKeysTest, RelayHostNameTakesTheCallersDefaultOnlyWhenAbsent) {
  EXPECT_EQ(ReadRelayHostName(), "X");
  EXPECT_EQ(ReadRelayHostName(kRelayBuiltInHostName), "mirel");
  EXPECT_EQ(ReadRelayWebPortText(), "80");
  // The file name is not set again, so the readers have to pick up the new contents by themselves.
  // An empty HostName counts as present here and gives "", unlike an empty number, which takes the
  // default.
  Write("MIREL.INI", "[MIREL]\r\nHostName=\r\nWebPort=8080\r\n");
  EXPECT_EQ(ReadRelayHostName(), "");
  EXPECT_EQ(ReadRelayWebPortText(), "8080");
  Write("MIREL.INI", "[MIREL]\r\nHostName=" + std::string(200, 'h') + "\r\n");
  // Of the 200 characters the first 150 are kept.
  EXPECT_EQ(ReadRelayHostName(), std::string(150, 'h'));
}

TEST(RelayBaseUrlTest, ThePortIsLeftOutOnlyWhenItIsEighty) {
  struct Case {
    const char* host;
    const char* port;
    const char* url;
  } cases[] = {{"mms.example", "80", "http://mms.example/"},
               {"mms.example", "8080", "http://mms.example:8080/"},
               {"mms.example", "080", "http://mms.example:080/"},
               {"mms.example", "", "http://mms.example:/"},
               {"", "80", "http:///"}};
  for (const Case& c : cases) EXPECT_EQ(BuildRelayBaseUrl(c.host, c.port), c.url) << c.port;
}

}  // namespace

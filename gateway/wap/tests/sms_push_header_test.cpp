// The hexadecimal push header of SMS pushes, with its settings read at
// every call.
#include "core/wsp/sms_push_header.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/clock_testing.h"
#include "testing/fake_clock.h"
#include "testing/test_home.h"

namespace {

// Settings writes the INI file, and Header returns what the builder makes of it, so a test can
// alternate the two.
class SmsPushHeader : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("sms-push-header");
    ASSERT_FALSE(home_.empty());
    Settings("");
  }
  void TearDown() override {
    SetClockForTests(nullptr);
    RemoveTestHome(home_);
  }
  // Replaces the whole file, so a setting that is not repeated is gone at the next call.
  void Settings(const std::string& lines) {
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary) << "[TOLVA]\r\n" << lines;
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
  }
  // The builder appends to its text, so the four digits put in first are cut off again.
  static std::string Header(const char* type, std::string_view uri = {},
                            std::string_view flag = {}) {
    std::string text = "2A06";
    BuildSmsPushHeader(text, type, uri, flag);
    return text.substr(4);
  }
  std::string home_;
};

// The length counts bytes, not digits: the code B1, ten characters of URI and a 00 behind the type
// B0 make 13, or 0D.
TEST_F(SmsPushHeader, AppendsLengthTypeUriAndFlag) {
  EXPECT_EQ(Header("B0"), "01B0");
  EXPECT_EQ(Header("b0"), "01B0");
  EXPECT_EQ(Header("03AE81EA"), "0403AE81EA");
  EXPECT_EQ(Header("AE8"), "01AE");  // whole pairs only, as the length counts them
  EXPECT_EQ(Header("B0", {}, "1"), "03B0B481");
  EXPECT_EQ(Header("B0", "http://a/b"), "0DB0B1687474703A2F2F612F6200");
  const std::string uri(200, 'u');
  const std::string header = Header("B0", uri);
  // 203 is 1 * 128 + 75, hence 81 4B.
  EXPECT_EQ(header.substr(0, 8), "814BB0B1");  // 203 bytes of headers: a two-byte length
  EXPECT_EQ(header.size(), 8 + 400 + 2u);
}

// One or two hexadecimal digits are the value, with the high bit set: "7" gives 87. Anything else
// counts as zero and gives 80.
TEST_F(SmsPushHeader, PushFlagsStayHexadecimal) {
  const struct {
    const char* flag;
    const char* field;
  } cases[] = {{"FF", "B4FF"}, {"01", "B481"},  {"80", "B480"}, {"7", "B487"},  {"a", "B48A"},
               {"x", "B480"},  {"xyz", "B480"}, {"0G", "B480"}, {"123", "B480"}};
  for (const auto& c : cases)
    EXPECT_EQ(Header("AE", {}, c.flag), std::string("03AE") + c.field) << c.flag;
}

TEST_F(SmsPushHeader, SettingsApplyAtTheNextCallAndArgumentsWin) {
  Settings("WAPPushInitiatorURI=http://i/\r\nWAPPushFlag=2\r\n");
  EXPECT_EQ(Header("B0"), "0EB0B1687474703A2F2F692F00B482");
  EXPECT_EQ(Header("B0", "x", "3"), "06B0B17800B483");
  // This drops the URI and flag settings, so only type and date remain.
  Settings("WAPPushIncludeDate=Yes\r\n");
  gFakeNow = LocalTime{2024, 3, 0, 15, 7, 30, 45};
  SetClockForTests(FakeNow);
  // Converted from the same fake local time, so no fixed number depends on the machine's zone.
  const time_t now = FromLocalTime(gFakeNow);
  char date[16];
  // 92 is the Date field, 04 its count of bytes, then the seconds as four bytes.
  std::snprintf(date, sizeof date, "9204%08X", static_cast<unsigned>(now));
  EXPECT_EQ(Header("B0"), std::string("07B0") + date);  // six bytes more
  Settings("WAPPushIncludeDate=off\r\n");
  EXPECT_EQ(Header("B0"), "01B0");
}

}  // namespace

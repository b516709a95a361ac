// The push proxy gateway's address and the handsets' IP addresses, from the
// relay's settings file.
#include "core/wsp/push_addresses.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "outside/halden/halden.h"
#include "testing/test_home.h"

namespace {

// Each test starts with a fresh settings file in its own temporary home and with the settings
// reader pointed at it. The address with an empty value is there on purpose, so that a key without
// a value can be told from a missing one.
class PushAddresses : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("push-addresses");
    ASSERT_FALSE(home_.empty());
    WriteSettings(
        "[WAPPPG]\r\nURL=http://ppg.example.com:9002/pap\r\n"
        "[IPNotify]\r\n+4412345=10.1.2.3\r\n+4499999=\r\n");
  }
  void TearDown() override { RemoveTestHome(home_); }
  void WriteSettings(const std::string& text) {
    // The unnamed stream is closed at the end of this statement, so the whole text is on disk
    // before the reader is given the name. Binary mode keeps the CR LF pairs as written.
    std::ofstream(home_ + "/MIREL.INI", std::ios::binary) << text;
    MirelIniSetFilename((home_ + "/MIREL.INI").c_str());
  }
  std::string home_;
};

TEST_F(PushAddresses, IPNotifyEntriesAreFoundWithoutTheirTypeSuffix) {
  std::string ip = "untouched";
  EXPECT_EQ(FindIPNotifyEntry("+4412345/TYPE=PLMN", &ip), 1);
  EXPECT_EQ(ip, "10.1.2.3");
  // A caller that only asks whether an entry exists may pass null for the address.
  EXPECT_EQ(FindIPNotifyEntry("+4412345", nullptr), 1);
  ip = "untouched";
  EXPECT_EQ(FindIPNotifyEntry("+4412345/type=PLMN", &ip), 0);  // the suffix is searched as written
  EXPECT_EQ(ip, "untouched");
  EXPECT_EQ(FindIPNotifyEntry("+4499999", &ip), 0);  // an empty value is no entry
  EXPECT_EQ(FindIPNotifyEntry("+4400000/TYPE=PLMN", &ip), 0);
}

// The second file names another URL, yet the first answer stands. The order of tests in one
// process does not matter, because SetUp writes the same first URL for each of them.
TEST_F(PushAddresses, ThePpgUrlIsReadOnceForTheLifeOfTheProcess) {
  EXPECT_EQ(GetWapPpgUrl(), "http://ppg.example.com:9002/pap");
  WriteSettings("[WAPPPG]\r\nURL=http://other.example.com/\r\n");
  EXPECT_EQ(GetWapPpgUrl(), "http://ppg.example.com:9002/pap");
}

}  // namespace

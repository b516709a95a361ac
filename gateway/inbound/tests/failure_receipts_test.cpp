// The failure receipt the gateway writes itself: one "[SMS-IN]" file of kind
// ".REC" in the inbound queue, naming the failed message and its account,
// with the receipt text an SMSC would have sent.
#include "gateway/inbound/failure_receipts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/day_counters.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_dirs_testing.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/clock_testing.h"
#include "platform/file_names.h"
#include "testing/fake_clock.h"
#include "testing/test_home.h"

namespace {

namespace fs = std::filesystem;

class FailureReceiptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("failure-receipt");
    ASSERT_FALSE(home_.empty());
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary) << "[TOLVA]\r\nAccountingExtended=No\r\n";
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    ResetQueueDirKeys();
    InitCounters();
  }
  void TearDown() override {
    SetClockForTests(nullptr);
    RemoveTestHome(home_);
  }

  // The one file the inbound queue holds, or "" (`name` gets its path).
  static std::string OnlyReceipt(std::string* name = nullptr) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(GetSmsInQueueDir()))
      if (entry.is_regular_file()) found.push_back(entry.path().string());
    if (found.size() != 1) return "";
    if (name != nullptr) *name = found[0];
    std::ifstream in(found[0], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string home_;
};

TEST_F(FailureReceiptTest, TheReceiptNamesTheFailedMessageAndGoesBackToItsAccount) {
  const std::string queued = home_ + "/Q/Q000001A.REQ";
  fs::create_directories(home_ + "/Q");
  std::ofstream(queued) << "[SMS]\r\nPhoneNumber=+447700900456\r\n";
  LocalTime submitted;
  submitted.year = 2026;
  submitted.month = 3;
  submitted.day = 4;
  submitted.hour = 5;
  submitted.minute = 6;
  ASSERT_EQ(SetFileTimes(queued, FromLocalTime(submitted)), 1);
  const uint32_t before = GetCounterValue(kGaugeInQueue);
  // The done date is the clock's at the write: a fixed one, so that no
  // minute turns between the write and the expected text.
  gFakeNow = Day(2026, 3, 5);
  gFakeNow.hour = 7;
  gFakeNow.minute = 8;
  SetClockForTests(FakeNow);

  // A line break and a two-byte character count one character each.
  WriteLocalFailureReceipt(queued.c_str(), "SMPP - 127.0.0.1:2775", "alice", "+447700900123",
                           "+447700900456", 0x1058, "Line one\nsecond l\xC3\xA9x and more");
  std::string name;
  const std::string receipt = OnlyReceipt(&name);
  ASSERT_NE(receipt, "");
  EXPECT_EQ(fs::path(name).extension(), ".REC");
  EXPECT_EQ(GetCounterValue(kGaugeInQueue), before + 1);

  const std::string expected =
      "[SMS-IN]\r\n"
      "ModemName=SMPP - 127.0.0.1:2775\r\n"
      "RouteToLocalUser=alice\r\n"
      "Sender=+447700900456\r\n"
      "PhoneNumber=+447700900123\r\n"
      "Data=id:Q000001A sub:001 dlvrd:000 submit date:2603040506 done date:2603050708"
      " stat:REJECTD err:058 text:Line one\\nsecond l\xC3\xA9x\r\n"
      "Binary=0\r\n"
      "ReceiptFailed=Yes\r\n"
      "ReceiptMessageId=Q000001A\r\n";
  EXPECT_EQ(receipt, expected);
}

TEST_F(FailureReceiptTest, NoLinkOrAccountLeavesTheirLinesOut) {
  const std::string queued = home_ + "/Q00000FF.REQ";
  std::ofstream(queued) << "[SMS]\r\n";
  WriteLocalFailureReceipt(queued.c_str(), "", nullptr, "123", "456", 11, "");
  const std::string receipt = OnlyReceipt();
  EXPECT_EQ(receipt.find("ModemName="), std::string::npos);
  EXPECT_EQ(receipt.find("RouteToLocalUser="), std::string::npos);
  EXPECT_NE(receipt.find("stat:REJECTD err:00B text:\r\n"), std::string::npos) << receipt;
}

}  // namespace

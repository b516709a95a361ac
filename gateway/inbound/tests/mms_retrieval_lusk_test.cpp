// Retrieval for a link that names a WAP gateway while Lusk is bound (the
// lending Lusk of gateway/links' tests): the WAP gateway's way needs a
// dial-up this system lacks, so nothing is fetched, the file is retried, the
// debug log hears it once and the link's status says "not available".
// Without Lusk the same link fetches directly (mms_retrieval_test.cpp).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/base/base_settings.h"
#include "core/base/fetch_rule.h"
#include "core/base/library_binding.h"
#include "core/base/link_error_file.h"
#include "core/base/recipients.h"
#include "gateway/inbound/mms_retrieval.h"
#include "outside/halden/halden.h"
#include "testing/debug_log_text.h"
#include "testing/fake_clock.h"
#include "testing/python_peer.h"
#include "testing/test_files.h"
#include "testing/test_home.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kLink = "GSM1";
const std::string kMessageFile =
    std::string(QUOR_SOURCE_DIR) + "/core/mms/tests/data/m_retrieve_conf_related.bin";

class MmsRetrievalLuskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUOR_LIB_DIR", QUOR_TEST_BIN_DIR "/lusk_lender", 1);
    ASSERT_NE(LoadWAPLibrary(), nullptr) << "the lending Lusk was not bound";
    home_ = MakeTestHome("mmsret-lusk");
    ASSERT_FALSE(home_.empty());
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    logs_ = home_ + "/peer";
    fs::create_directories(logs_);
    ASSERT_NO_FATAL_FAILURE(StartPythonPeer(std::string(QUOR_TEST_DATA) + "/mms_peer.py",
                                            {logs_, kMessageFile}, peer_));
    SMSIniWriteProfileString("TOLVA", kUrlFetchAllowHostsKey, "127.0.0.1");
    SMSIniWriteProfileString(MakeLinkSectionName(kLink).c_str(), "WAPGatewayIP", "10.1.1.1");
    gFakeNow = Day(2026, 3, 10);
    SetClockForTests(FakeNow);
    dir_ = GetMMSInQueueDir(kLink);
    std::ofstream(dir_ + kName, std::ios::binary)
        << "[MMSINQ]\r\nModemName=" << kLink << "\r\nNotification=8C82\r\nContentLocation="
        << "http://127.0.0.1:" << peer_.port << "/mms/8\r\n";
  }
  void TearDown() override {
    SetClockForTests(nullptr);
    StopPythonPeer(peer_);
    RemoveTestHome(home_);
  }

  MmsQueueOutcome Process() {
    int fetched = 0;
    return ProcessMmsQueueFile(dir_, kName, stop_, fetched);
  }
  std::string RetryCount() {
    MmsNotificationQueue queue;
    ParseMmsNotificationQueue(ReadTextFile(dir_ + kName), queue);
    return std::to_string(queue.retryCount);
  }
  void Advance(int seconds) { gFakeNow = ToLocalTime(FromLocalTime(gFakeNow) + seconds); }

  static constexpr const char* kName = "0000ABCD.Q";
  std::string home_, logs_, dir_;
  PythonPeer peer_;
  std::atomic<int> stop_{0};
};

TEST_F(MmsRetrievalLuskTest, AWapGatewayLinkIsRetriedWithoutAFetchAndItsStatusSaysNotAvailable) {
  gBaseSettings.debug = 1;
  EXPECT_EQ(Process(), MmsQueueOutcome::kRetry);
  EXPECT_EQ(RetryCount(), "1");
  // The link's status, as the status pages read it.
  const std::string marker = GetLinkErrorFilePath(kLink);
  EXPECT_EQ(ReadTextFile(marker), kWapGatewayUnavailableNote);
  // A note, not a failure: a backup link of this one does not start.
  EXPECT_EQ(IsLinkErrorMarkerClear(kLink), 1);

  // Retried as a failed fetch; the debug log heard it once.
  Advance(61);
  EXPECT_EQ(Process(), MmsQueueOutcome::kRetry);
  EXPECT_EQ(RetryCount(), "2");
  const std::string log = DebugLogText();
  const size_t told = log.find("WAP gateway of GSM1 is not available");
  EXPECT_NE(told, std::string::npos) << log;
  EXPECT_EQ(told, log.rfind("WAP gateway of GSM1 is not available")) << log;

  // The link's login clears its status; the next try shows the note again,
  // but never over a connection failure.
  ASSERT_EQ(WriteLinkErrorFile(kLink, nullptr), 1);
  Advance(121);
  EXPECT_EQ(Process(), MmsQueueOutcome::kRetry);
  EXPECT_EQ(ReadTextFile(marker), kWapGatewayUnavailableNote);
  ASSERT_EQ(WriteLinkErrorFile(kLink, "Modem Busy or Unavailable"), 1);
  Advance(181);
  EXPECT_EQ(Process(), MmsQueueOutcome::kRetry);
  EXPECT_EQ(ReadTextFile(marker), "Modem Busy or Unavailable");
  EXPECT_EQ(IsLinkErrorMarkerClear(kLink), 0);
  EXPECT_FALSE(fs::exists(logs_ + "/requests.log")) << "fetched past the WAP gateway";
  gBaseSettings.debug = 0;
}

}  // namespace

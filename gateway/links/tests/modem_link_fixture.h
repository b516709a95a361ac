// The frame of tests that run a modem link thread against the scripted
// modem of testing/at_modem.py on a pseudo-terminal the device map names
// "COM7": a private home, a test clock that the link's pauses move instead
// of waiting (every pause recorded), and the link thread ended afterwards.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/activity_logs.h"
#include "core/base/day_counters.h"
#include "core/base/debug_log.h"
#include "core/base/debug_log_testing.h"
#include "core/base/thread_table.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_dirs_testing.h"
#include "core/queue/unique_names.h"
#include "gateway/inbound/inbound_events.h"
#include "gateway/inbound/inbound_routing.h"
#include "gateway/inbound/inbound_routing_testing.h"
#include "gateway/links/link_threads.h"
#include "gateway/links/modem_recovery.h"
#include "gateway/links/modem_recovery_testing.h"
#include "gateway/links/tests/modem_openings.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/clock_testing.h"
#include "platform/threads.h"
#include "testing/at_modem.h"
#include "testing/debug_log_text.h"
#include "testing/peers.h"
#include "testing/test_files.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

// The test clock: the system's time plus what the link's pauses added.
inline std::atomic<long long> gTestClockOffsetMs{0};
// The link thread appends to the recorded pauses while the test thread reads or clears them, so
// each access to gTestSleeps in this fixture holds this lock.
inline std::mutex gTestSleepsLock;
inline std::vector<uint32_t> gTestSleeps;

// Whole seconds only: the offset keeps milliseconds, so three pauses of 400 ms add up to 1200 and
// move the clock by one second, not by none.
inline LocalTime TestClockNow() {
  return ToLocalTime(time(nullptr) + static_cast<time_t>(gTestClockOffsetMs.load() / 1000));
}
inline void AdvanceTestClock(long long seconds) {
  gTestClockOffsetMs += seconds * 1000;
}
// Records the full pause and moves the clock by all of it, but really sleeps 5 ms at most: a pause
// of 3000 costs 5 ms of real time. That short sleep keeps a waiting link thread from spinning. The
// result is true once the stop flag is set.
inline bool TestSleep(uint32_t milliseconds) {
  {
    std::lock_guard<std::mutex> lock(gTestSleepsLock);
    gTestSleeps.push_back(milliseconds);
  }
  gTestClockOffsetMs += milliseconds;
  SleepMs(milliseconds < 5 ? milliseconds : 5);
  return gSettings.stopFlag.load() != 0;
}
// Hands out a copy, so a test can count in it while the link thread goes on recording.
inline std::vector<uint32_t> TestSleeps() {
  std::lock_guard<std::mutex> lock(gTestSleepsLock);
  return gTestSleeps;
}
inline size_t CountOf(const std::vector<uint32_t>& sleeps, uint32_t ms) {
  size_t n = 0;
  for (uint32_t s : sleeps) n += s == ms ? 1 : 0;
  return n;
}

class ModemLinkFixture : public ::testing::Test {
 protected:
  explicit ModemLinkFixture(const char* tag) : tag_(tag) {}
  void SetUp() override {
    if (!AtModemAvailable()) SKIP_WITHOUT_PEER("python3-gammu (Debian python3-gammu)");
    home_ = MakeTestHome(tag_);
    ASSERT_FALSE(home_.empty());
    gTestClockOffsetMs = 0;
    {
      std::lock_guard<std::mutex> lock(gTestSleepsLock);
      gTestSleeps.clear();
    }
    SetClockForTests(TestClockNow);
    SetModemSleepForTests(TestSleep);
    gSettings.stopFlag = 0;
    gBaseSettings.debug = 1;
    ResetInboundRoutingCache();
    CreateInboundEvents();
  }
  void TearDown() override {
    // The link thread ends first, since it still talks to the modem and pauses through the test
    // hooks; taking those away earlier would leave it waiting in real time. After a skipped SetUp
    // this runs too, and StopLink then returns at once.
    StopLink();
    modem_.Stop();
    SetModemSleepForTests(nullptr);
    SetClockForTests(nullptr);
    CloseInboundEvents();
    ResetInboundRoutingCache();
    CloseDebugLog();
    RemoveTestHome(home_);
  }

  // The settings: [TOLVA] with `tolva`, the link "COM7:" with `link`, and
  // the device map.
  // `name` names the link ("COM7:", or "IPModem - host:port").
  void Settings(const std::string& link, const std::string& tolva = "",
                const std::string& name = "COM7:") {
    // "COM7:" gets the section "Modem - COM7:", while an "IPModem - host:port" name already is its
    // section.
    const std::string section = name.rfind("IPModem - ", 0) == 0 ? name : "Modem - " + name;
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary)
        << "[TOLVA]\r\nModem1=" << name << "\r\nAccountingExtended=No\r\nEnableBulkSmsIn=No\r\n"
        << tolva << "[" << section << "]\r\n"
        << link;
    std::ofstream(home_ + "/MODEMS.INI") << "[Devices]\r\nCOM7=" << home_ << "/modem7\r\n";
    // The new file is named before the resets, so that what is read after them comes from it. A
    // test may therefore call this again for another set of keys, as the test of the openings
    // does.
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    ResetQueueDirKeys();
    InitCounters();
    CloseOutLog();
    ResetDebugLogState();
  }
  void StartModem(const std::string& scenario) {
    ASSERT_TRUE(modem_.StartOnPty(home_, scenario, home_ + "/modem7")) << modem_.Output();
  }
  void StartLink() {
    // The argument is the number 0x10001 carried in the pointer itself, so nothing has to outlive
    // this call.
    ASSERT_EQ(StartThread(ThreadProcessModem, reinterpret_cast<void*>(uintptr_t{1} | (1u << 16))),
              1);
    // Reached only when the assertion above held; StopLink does not wait for a thread that never
    // started.
    running_ = true;
  }
  // Can be called twice, as a test and then TearDown do. The wait is an EXPECT, so the flag is
  // cleared even after a timeout and the next StartLink does not begin with a stop pending.
  void StopLink() {
    if (!running_) return;
    gSettings.stopFlag = 1;
    EXPECT_TRUE(WaitFor([] { return GetActiveThreadCount() == 0; }, 30000))
        << "the modem link did not end at the stop";
    gSettings.stopFlag = 0;
    running_ = false;
  }
  // Until the modem saw the end of an opening ("AT+CNUM"), `n` times.
  bool Opened(int n = 1, int ms = 30000) {
    return WaitFor(
        [&] { return Occurrences(modem_.Log(), "CMD AT+CNUM\n") >= static_cast<size_t>(n); }, ms);
  }
  // The returned path matters for its stem, which the receipts carry as the message's id.
  std::string Queue(const std::string& keys) {
    std::string path;
    EXPECT_EQ(WriteUniqueQueueFile(path, GetQueueRootDir(), "REQ", "[SMS]\r\n" + keys), 1);
    return path;
  }
  // The error_code forms end the walk instead of throwing when the link moves files away
  // meanwhile.
  int Queued() {
    int n = 0;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(GetQueueRootDir(), ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
      if (it->path().extension() == ".REQ") ++n;
    return n;
  }
  std::string Debug() const { return DebugLogText(); }
  std::string OutLog() const {
    std::string text;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_))
      if (entry.path().filename().string().rfind("SMSOUT", 0) == 0)
        text += ReadTextFile(entry.path().string());
    return text;
  }
  // The lines "PDU ..." the modem logged, in order.
  std::vector<std::string> Pdus() const {
    // In text mode the modem logs the plain text on such a line too, so an entry need not be
    // hexadecimal.
    std::vector<std::string> pdus;
    std::istringstream in(modem_.Log());
    for (std::string line; std::getline(in, line);)
      if (line.rfind("PDU ", 0) == 0) pdus.push_back(line.substr(4));
    return pdus;
  }

  const char* tag_;
  std::string home_;
  AtModem modem_;
  bool running_ = false;
};

// The relay program as a real process: one instance per program-data
// directory through its status block (read and written by python3's mmap,
// as another program would), relays on two homes side by side, its logs,
// the stop by SIGINT, SIGTERM, status byte 0 and the restart key, SIGHUP
// ignored, and a clean start after a kill -9.  Every case runs on homes of
// its own, so it may run beside any other test and beside `make run`.
#include "testing/mirel_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/base_settings.h"
#include "core/base/status_block.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "platform/process.h"
#include "platform/shared_file.h"
#include "platform/sockets.h"
#include "relay/mirel/relay_service.h"
#include "testing/run_command.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

constexpr uint32_t kReadyLimitMs = 30000;
// What the relay promises: a stop request is acted on within the main
// loop's one-second pass, and the stop itself is quick.
constexpr uint32_t kStopPromiseMs = 2000;
constexpr uint32_t kLongWaitMs = 20000;

class MirelProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeHome("mirel");
    ASSERT_FALSE(home_.empty());
  }
  void TearDown() override {
    for (int pid : running_) KillProcess(pid);
    for (const std::string& home : homes_) RemoveTestHome(home);
  }

  // A program-data directory with the relay's debug log on and the given
  // restart key; removed with the test.  Ends in "/".
  std::string MakeHome(const char* tag, const std::string& restartKey = "") {
    std::string home = MakeTestHome(tag);
    if (home.empty()) return home;
    homes_.push_back(home);
    home += "/";
    WriteWholeFile(home + "MIREL.INI", "[MIREL]\r\nDebug=Yes\r\n" + WebPortLine());
    WriteWholeFile(home + "TOLVA.INI",
                   "[TOLVA]\r\nConfigurationUpdateTriggerRestart=" + restartKey + "\r\n");
    return home;
  }

  // A web port of its own, so that relays side by side (and other programs
  // on the host) do not meet on the default port.
  static std::string WebPortLine() {
    return "WebPort=" + std::to_string(FreeLoopbackPort()) + "\r\n";
  }

  int Start(const std::string& home, const std::string& log = "mirel.out") {
    const int pid = StartMirel(home, home + log);
    if (pid > 0) running_.push_back(pid);
    return pid;
  }

  // The exit code, or -1000 when `pid` has not ended within `limitMs`.
  int WaitExit(int pid, uint32_t limitMs) {
    int code = 0;
    if (WaitProcess(pid, limitMs, &code) != 1) return -1000;
    std::erase(running_, pid);
    return code;
  }

  // 1 once start-up is over: the transaction log, opened as its last step
  // but one, exists, and "service started." has been logged.
  int WaitReady(const std::string& home, int pid) {
    const uint32_t start = GetTickCount32();
    while (TicksSince(start) < kReadyLimitMs) {
      if (TransactionLogCount(home) > 0 &&
          DebugLog(home).find("service started.") != std::string::npos) {
        SleepMs(200);  // the restart key is read right after
        return 1;
      }
      int code = 0;
      if (WaitProcess(pid, 0, &code) == 1) {
        std::erase(running_, pid);
        return 0;
      }
      SleepMs(50);
    }
    return 0;
  }

  static int TransactionLogCount(const std::string& home) {
    int count = 0;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(home + "MIRELLOGS", ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("MIREL-", 0) == 0 && name.size() == 18 && name.substr(14) == ".LOG") ++count;
    }
    return count;
  }

  static std::string Read(const std::string& path) {
    std::string text;
    ReadWholeFile(path, text);
    return text;
  }
  static std::string DebugLog(const std::string& home) {
    return Read(home + "MIRELLOGS/MIRELDEBUG.LOG");
  }

  // The status block of `home` as python3's mmap sees it: its size and
  // bytes as hexadecimal, or the byte `index` set to `value` first.
  static std::string PythonBlock(const std::string& home, int index = -1, int value = 0) {
    const std::string name = GetStatusBlockNameFor(kRelayStatusBlockBase, home);
    const std::string script =
        "import mmap,os,sys\n"
        "fd=os.open('/dev/shm/" +
        name +
        "',os.O_RDWR)\n"
        "m=mmap.mmap(fd,0)\n"
        "i=" +
        std::to_string(index) +
        "\n"
        "if i>=0: m[i]=" +
        std::to_string(value) +
        "\n"
        "sys.stdout.write(str(len(m))+' '+m[:].hex())\n";
    const std::string path = home + "block.py";
    WriteWholeFile(path, script);
    return RunCommand("python3 " + path + " 2>&1");
  }

  std::string home_;
  std::vector<int> running_;
  std::vector<std::string> homes_;
};

// What the first pass of the main loop clears: an old store day and an old
// transaction log (hourly), the files of a message every recipient fetched
// (minutely).
struct FirstPassWork {
  std::string oldDay, oldLog, fetched;
};
FirstPassWork LeaveFirstPassWork(const std::string& home) {
  namespace fs = std::filesystem;
  const LocalTime now = GetLocalTimeNow();
  char today[32];
  std::snprintf(today, sizeof today, "%04u%02u%02u", now.year, now.month, now.day);
  FirstPassWork work{home + "MIRELDATA/20000101", HaldenDirectory(GetMirelLogDirectory),
                     home + "MIRELDATA/" + today + "/00/0A1B2C3D"};
  work.oldLog += "MIREL-20000101.LOG";
  fs::create_directories(work.oldDay + "/00");
  fs::create_directories(fs::path(work.fetched).parent_path());
  fs::create_directories(fs::path(work.oldLog).parent_path());
  WriteWholeFile(work.oldDay + "/00/00000001.MMS", "x");
  WriteWholeFile(work.oldLog, "x");
  WriteWholeFile(work.fetched + ".MMS", "x");
  WriteWholeFile(work.fetched + ".INI",
                 "[Message]\r\nSender=+447700900001\r\n[Recipient Status]\r\n"
                 "+447700900123=Delivrd\r\n");
  SetFileTimes(work.fetched + ".INI", time(nullptr) - 3600);
  std::string ini;
  ReadWholeFile(home + "MIREL.INI", ini);
  WriteWholeFile(home + "MIREL.INI", ini + "ExpireDynamicLinks=1\r\n");
  return work;
}

TEST_F(MirelProcessTest, RunsAloneRefusesASecondStartIgnoresSighupAndStopsOnSigint) {
  const FirstPassWork work = LeaveFirstPassWork(home_);
  const int pid = Start(home_);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(WaitReady(home_, pid), 1) << Read(home_ + "mirel.out");

  // The block is there under this home's name, 512 bytes: no stop asked,
  // the web port listening (byte 1), the SMTP port too (byte 5, once its
  // listener has bound), every other byte 0.
  const std::string listening = "512 000100000001" + std::string(1012, '0');
  EXPECT_TRUE(WaitFor([&] { return PythonBlock(home_) == listening; }, 10000))
      << PythonBlock(home_);

  const int second = Start(home_, "second.out");
  ASSERT_GT(second, 0);
  EXPECT_EQ(WaitExit(second, kLongWaitMs), kRelayExitStartFailed);
  EXPECT_EQ(Read(home_ + "second.out"),
            gBaseSettings.productTitle + " is already active on this workstation.\n");

  ASSERT_EQ(kill(pid, SIGHUP), 0);
  EXPECT_EQ(WaitExit(pid, 1500), -1000) << "SIGHUP ended the relay";

  ASSERT_EQ(kill(pid, SIGINT), 0);
  EXPECT_EQ(WaitExit(pid, kStopPromiseMs), kRelayExitStopped);
  const std::string output = Read(home_ + "mirel.out");
  const std::string last = "Shutdown complete!";
  ASSERT_GE(output.size(), last.size());
  EXPECT_EQ(output.substr(output.size() - last.size()), last) << output;
  const std::string debug = DebugLog(home_);
  for (const char* line :
       {"HandlerRoutine:  Initiating shutdown...", "main:  Shutdown:  Closing log files",
        "Thread started", "Thread ended"}) {
    EXPECT_NE(debug.find(line), std::string::npos) << line << "\n" << debug;
  }
  // The first pass of the main loop runs the hourly and the minutely tasks.
  EXPECT_FALSE(std::filesystem::exists(work.oldDay));
  EXPECT_FALSE(std::filesystem::exists(work.oldLog));
  EXPECT_FALSE(std::filesystem::exists(work.fetched + ".MMS"));
  EXPECT_FALSE(std::filesystem::exists(work.fetched + ".INI"));
  // Debug lines carry the time and the thread number.
  EXPECT_NE(debug.find("] MoveMirelUsersFiles:  Thread started\r\n"), std::string::npos);
  EXPECT_EQ(TransactionLogCount(home_), 1);
  // The start and stop reports reach the event log as information entries.
  const std::string events = Read(home_ + "PRIVATE/EVENTLOG.TXT");
  EXPECT_NE(events.find("\t0\tQuorlink\t" + gBaseSettings.productTitle + " service started."),
            std::string::npos)
      << events;
  EXPECT_NE(events.find("\t0\tQuorlink\t" + gBaseSettings.productTitle + " service stopped."),
            std::string::npos)
      << events;
}

TEST_F(MirelProcessTest, SigtermAndStatusByteZeroEachStopIt) {
  // What a relay that did not stop left behind: its dynamic port in the
  // settings and failed VASP queue entries.  Start-up clears both.
  ASSERT_EQ(WriteWholeFile(home_ + "MIREL.INI",
                           "[MIREL]\r\nDebug=Yes\r\n" + WebPortLine() + "WebPortDynamic=40123\r\n"),
            1);
  ASSERT_TRUE(std::filesystem::create_directories(home_ + "VASPQ/ERROR/old"));
  ASSERT_EQ(WriteWholeFile(home_ + "VASPQ/ERROR/old/1.MMS", "x"), 1);
  const int pid = Start(home_);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(WaitReady(home_, pid), 1) << Read(home_ + "mirel.out");
  EXPECT_EQ(Read(home_ + "MIREL.INI").find("WebPortDynamic"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home_ + "VASPQ/ERROR"));
  EXPECT_TRUE(std::filesystem::exists(home_ + "VASPQ"));
  // Another program asks for the stop through byte 0 of the block.
  EXPECT_EQ(PythonBlock(home_, 0, 1).substr(0, 6), "512 01");
  EXPECT_EQ(WaitExit(pid, kStopPromiseMs), kRelayExitStopped) << Read(home_ + "mirel.out");

  const int again = Start(home_, "again.out");
  ASSERT_GT(again, 0);
  ASSERT_EQ(WaitReady(home_, again), 1) << Read(home_ + "again.out");
  // The block was made afresh, zeroed.
  EXPECT_EQ(PythonBlock(home_).substr(0, 6), "512 00");
  ASSERT_EQ(kill(again, SIGTERM), 0);
  EXPECT_EQ(WaitExit(again, kStopPromiseMs), kRelayExitStopped) << Read(home_ + "again.out");
}

TEST_F(MirelProcessTest, OnlyALaterRestartKeyStopsIt) {
  const std::string home = MakeHome("mirel-restart", "20261218040000");
  ASSERT_FALSE(home.empty());
  const int pid = Start(home);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(WaitReady(home, pid), 1) << Read(home + "mirel.out");
  SMSIniSetFilename((home + "TOLVA.INI").c_str());

  // An equal or earlier stamp is no request.
  ASSERT_NE(
      SMSIniWriteProfileString("TOLVA", "ConfigurationUpdateTriggerRestart", "20261218035959"), 0);
  EXPECT_EQ(WaitExit(pid, 1500), -1000);

  ASSERT_NE(
      SMSIniWriteProfileString("TOLVA", "ConfigurationUpdateTriggerRestart", "20261218040001"), 0);
  EXPECT_EQ(WaitExit(pid, kStopPromiseMs), kRelayExitStopped);
  EXPECT_NE(DebugLog(home).find("main:  Restarting for configuration update"), std::string::npos);
}

TEST_F(MirelProcessTest, RelaysOnTwoHomesRunSideBySideAndAKilledOneStartsAgain) {
  const std::string other = MakeHome("mirel-other");
  ASSERT_FALSE(other.empty());
  ASSERT_NE(GetStatusBlockNameFor(kRelayStatusBlockBase, home_),
            GetStatusBlockNameFor(kRelayStatusBlockBase, other));
  const int first = Start(home_);
  const int second = Start(other);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  ASSERT_EQ(WaitReady(home_, first), 1) << Read(home_ + "mirel.out");
  ASSERT_EQ(WaitReady(other, second), 1) << Read(other + "mirel.out");

  // kill -9 leaves the block's name behind; the next start takes it over.
  KillProcess(first);
  std::erase(running_, first);
  const int restarted = Start(home_, "restarted.out");
  ASSERT_GT(restarted, 0);
  ASSERT_EQ(WaitReady(home_, restarted), 1) << Read(home_ + "restarted.out");

  // A stop asked of one relay stops that one only.
  EXPECT_EQ(PythonBlock(other, 0, 1).substr(0, 6), "512 01");
  EXPECT_EQ(WaitExit(second, kStopPromiseMs), kRelayExitStopped);
  EXPECT_EQ(WaitExit(restarted, 1000), -1000);
  ASSERT_EQ(kill(restarted, SIGINT), 0);
  EXPECT_EQ(WaitExit(restarted, kStopPromiseMs), kRelayExitStopped);
}

}  // namespace

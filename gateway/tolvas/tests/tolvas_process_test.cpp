// The gateway service program as a real process: one instance per
// program-data directory through the status block, the web port, stop by
// Ctrl-C (SIGINT), by the restart key and by a killed predecessor's stale
// block, the fatal web-port failure, and what start-up says about a data
// directory or settings file it cannot use.  Every case runs on homes of its
// own, so it may run beside any other test, and beside a gateway of `make run`.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/base/status_block.h"
#include "core/gateway/gateway_settings.h"
#include "gateway/tolvas/service_frame.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/event_log.h"
#include "platform/process.h"
#include "platform/shared_file.h"
#include "platform/shared_memory.h"
#include "platform/sockets.h"
#include "testing/local_exchange.h"
#include "testing/peers.h"
#include "testing/run_command.h"
#include "testing/self_signed_server_pem.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

constexpr uint32_t kReadyLimitMs = 20000;
constexpr uint32_t kStopLimitMs = 20000;

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class TolvasProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("tolvas");
    ASSERT_FALSE(home_.empty());
    home_ += "/";
    blockName_ = GetStatusBlockName(kGatewayStatusBlockBase);
    setenv("QUOR_TEST_FAST", "1", 1);
    NameSettingsFiles();
    port_ = FreeLoopbackPort();
    ASSERT_NE(port_, 0);
    Set("WebPort", std::to_string(port_).c_str());
    Set("Debug", "Yes");
  }
  void TearDown() override {
    for (int pid : running_) KillProcess(pid);
    for (const std::string& other : otherHomes_) RemoveTestHome(other);
    RemoveTestHome(home_);
  }

  static void Set(const char* key, const char* value) {
    ASSERT_NE(SMSIniWriteProfileString("TOLVA", key, value), 0);
  }

  // Starts tolvas on the program-data directory `home` (the test's own when
  // empty) with standard output and error into `log` in the test's home.
  int Start(const std::string& log, const std::string& home = "") {
    ProcessOptions options;
    options.stdoutPath = home_ + log;
    options.stderrToStdout = true;
    setenv("QUOR_HOME", (home.empty() ? home_ : home).c_str(), 1);
    int pid = StartProcess({std::string(QUOR_BIN_DIR) + "/tolvas"}, options);
    setenv("QUOR_HOME", home_.c_str(), 1);
    if (pid > 0) running_.push_back(pid);
    return pid;
  }

  // A second program-data directory whose settings file sets `webPort`,
  // removed with the test.  Result the directory, ending in "/".
  std::string OtherHome(uint16_t webPort) {
    std::string other = MakeTestHome("tolvas-other");
    setenv("QUOR_HOME", home_.c_str(), 1);
    EXPECT_FALSE(other.empty());
    otherHomes_.push_back(other);
    other += "/";
    EXPECT_EQ(WriteWholeFile(other + "TOLVA.INI",
                             "[TOLVA]\r\nWebPort=" + std::to_string(webPort) + "\r\n"),
              1);
    return other;
  }

  // Waits for the end of `pid`.  Result the exit code, or -1000 on time-out.
  int WaitExit(int pid, uint32_t limitMs) {
    int code = 0;
    if (WaitProcess(pid, limitMs, &code) != 1) return -1000;
    std::erase(running_, pid);
    return code;
  }

  // 1 once the web port accepts a connection.
  int WaitWebReady() { return WaitWebReady(port_); }
  static int WaitWebReady(uint16_t port) {
    const auto listening = [port] { return LoopbackPortListening(port); };
    return WaitFor(listening, static_cast<int>(kReadyLimitMs)) ? 1 : 0;
  }

  std::string Output(const std::string& log) {
    std::string text;
    ReadWholeFile(home_ + log, text);
    return text;
  }

  std::string home_;
  std::string blockName_;  // the status block of home_
  uint16_t port_ = 0;
  std::vector<int> running_;
  std::vector<std::string> otherHomes_;
};

TEST_F(TolvasProcessTest, RunsAloneAnswersTheWebPortAndStopsOnCtrlC) {
  int pid = Start("first.log");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(WaitWebReady(), 1) << Output("first.log");

  SharedBlock block;
  ASSERT_EQ(OpenSharedBlock(blockName_, kStatusBlockBytes, block), 1);
  EXPECT_EQ(block.Bytes()[kGatewayStatusWebListening], 1);
  EXPECT_EQ(block.Bytes()[kGatewayStatusWebPortFailed], 0);
  EXPECT_EQ(block.Bytes()[kGatewayStatusStopRequest], 0);

  // The web interface answers (what it answers is its own tests' matter).
  const std::string request = "GET /index.html HTTP/1.0\r\n\r\n";
  std::string reply;
  ASSERT_NO_FATAL_FAILURE(ExchangeWithLocalPort(port_, request, reply));
  EXPECT_EQ(reply.rfind("HTTP/1.0 ", 0), 0u) << reply;

  int second = Start("second.log");
  ASSERT_GT(second, 0);
  EXPECT_EQ(WaitExit(second, kStopLimitMs), 255);
  EXPECT_EQ(Output("second.log"),
            gBaseSettings.productTitle + " is already active on this workstation.\n");

  ASSERT_EQ(kill(pid, SIGINT), 0);
  EXPECT_EQ(WaitExit(pid, kStopLimitMs), 0);
  std::string output = Output("first.log");
  EXPECT_NE(output.find("Initiating shutdown..."), std::string::npos);
  EXPECT_NE(output.find("Shutdown:  Closing log files"), std::string::npos);
  const std::string last = "Shutdown complete!";
  ASSERT_GE(output.size(), last.size());
  EXPECT_EQ(output.substr(output.size() - last.size()), last) << output;
}

TEST_F(TolvasProcessTest, GatewaysOnTwoHomesRunSideBySide) {
  const uint16_t otherPort = FreeLoopbackPort();
  ASSERT_NE(otherPort, 0);
  ASSERT_NE(otherPort, port_);
  const std::string other = OtherHome(otherPort);
  const std::string otherBlock = GetStatusBlockNameFor(kGatewayStatusBlockBase, other);
  ASSERT_NE(otherBlock, blockName_);

  int first = Start("first.log");
  int second = Start("second.log", other);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  ASSERT_EQ(WaitWebReady(), 1) << Output("first.log");
  ASSERT_EQ(WaitWebReady(otherPort), 1) << Output("second.log");
  SharedBlock mine;
  SharedBlock theirs;
  EXPECT_EQ(OpenSharedBlock(blockName_, kStatusBlockBytes, mine), 1);
  EXPECT_EQ(OpenSharedBlock(otherBlock, kStatusBlockBytes, theirs), 1);

  // One home reached through a link and a trailing "/." is still that home.
  const std::string link = home_ + "link-to-other";
  ASSERT_EQ(symlink(other.c_str(), link.c_str()), 0);
  int third = Start("third.log", link + "/.");
  ASSERT_GT(third, 0);
  EXPECT_EQ(WaitExit(third, kStopLimitMs), 255);
  EXPECT_EQ(Output("third.log"),
            gBaseSettings.productTitle + " is already active on this workstation.\n");

  // A stop request in one block stops that gateway only.
  theirs.Bytes()[kGatewayStatusStopRequest] = 1;
  EXPECT_EQ(WaitExit(second, kStopLimitMs), 0);
  EXPECT_EQ(WaitExit(first, 0), -1000);
  ASSERT_EQ(kill(first, SIGINT), 0);
  EXPECT_EQ(WaitExit(first, kStopLimitMs), 0);
}

TEST_F(TolvasProcessTest, ALaterRestartKeyStopsWithStatusByteZero) {
  Set("ConfigurationUpdateTriggerRestart", "20200101000000");
  int pid = Start("run.log");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(WaitWebReady(), 1) << Output("run.log");
  SharedBlock block;
  ASSERT_EQ(OpenSharedBlock(blockName_, kStatusBlockBytes, block), 1);

  // The same or an earlier value changes nothing.
  Set("ConfigurationUpdateTriggerRestart", "20191231235959");
  SleepMs(2500);
  ASSERT_EQ(WaitExit(pid, 0), -1000);
  EXPECT_EQ(block.Bytes()[kGatewayStatusStopRequest], 0);

  uint32_t asked = GetTickCount32();
  Set("ConfigurationUpdateTriggerRestart", "20200101000001");
  EXPECT_EQ(WaitExit(pid, kStopLimitMs), 0);
  EXPECT_LT(TicksSince(asked), 6000u);
  // Our mapping outlives the service's.
  EXPECT_EQ(block.Bytes()[kGatewayStatusStopRequest], 1);
  EXPECT_NE(Output("run.log").find("Restarting for configuration update"), std::string::npos);
}

TEST_F(TolvasProcessTest, StatusByteZeroFromAnotherProgramStopsTheService) {
  int pid = Start("run.log");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(WaitWebReady(), 1) << Output("run.log");
  SharedBlock block;
  ASSERT_EQ(OpenSharedBlock(blockName_, kStatusBlockBytes, block), 1);
  block.Bytes()[kGatewayStatusStopRequest] = 1;
  EXPECT_EQ(WaitExit(pid, kStopLimitMs), 0);
}

TEST_F(TolvasProcessTest, AKilledInstanceDoesNotBlockTheNextStart) {
  int pid = Start("killed.log");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(WaitWebReady(), 1) << Output("killed.log");
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_EQ(WaitExit(pid, kStopLimitMs), 128 + SIGKILL);

  int next = Start("next.log");
  ASSERT_GT(next, 0);
  ASSERT_EQ(WaitWebReady(), 1) << Output("next.log");
  ASSERT_EQ(kill(next, SIGINT), 0);
  EXPECT_EQ(WaitExit(next, kStopLimitMs), 0);
}

TEST_F(TolvasProcessTest, AnOccupiedWebPortEndsStartUp) {
  int stage = 0;
  int error = 0;
  Socket holder = TcpListen("", port_, 1, &stage, &error);
  ASSERT_NE(holder, kInvalidSocket);
  int pid = Start("busy.log");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitExit(pid, kStopLimitMs), 255);
  CloseSocket(holder);
  std::string output = Output("busy.log");
  EXPECT_NE(output.find("from socket bind"), std::string::npos) << output;
  EXPECT_EQ(output.find("Shutdown complete!"), std::string::npos);

  // The failed instance took its status block with it.
  SharedBlock block;
  EXPECT_EQ(OpenSharedBlock(blockName_, kStatusBlockBytes, block), 0);
}

// A data directory or settings file start-up cannot use is said on the
// console and in the event log, and start-up goes on on defaults: here as
// far as the default web port 8800, which the test holds so that the run
// ends the one way the design makes fatal.
TEST_F(TolvasProcessTest, UnusableDataDirectoryIsSaidAndDefaultsApply) {
  ASSERT_EQ(WriteWholeFile(home_ + "plain", "a file, not a directory"), 1);
  struct Case {
    const char* name;
    std::string home;         // QUOR_HOME of the run
    std::string settingsDir;  // made as a directory in place of TOLVA.INI
    std::string unreadable;   // made as a TOLVA.INI nobody may read
    const char* said;
  };
  std::vector<Case> cases = {
      {"home under a file", home_ + "plain/home/", "", "", "is missing and cannot be created"},
      {"settings file is a directory", home_ + "dir-ini/", home_ + "dir-ini/TOLVA.INI", "",
       "TOLVA.INI is not a file; default settings apply"},
  };
  // Root reads any file, so this case only tells without root.
  if (geteuid() != 0) {
    cases.push_back({"settings file unreadable", home_ + "locked-ini/", "",
                     home_ + "locked-ini/TOLVA.INI", "cannot be read (access denied)"});
  }
  int stage = 0;
  int error = 0;
  // Held when free; when another program holds it, the run ends the same way.
  Socket holder = TcpListen("", 8800, 1, &stage, &error);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.settingsDir.empty()) {
      ASSERT_TRUE(std::filesystem::create_directories(c.settingsDir));
    }
    if (!c.unreadable.empty()) {
      ASSERT_TRUE(std::filesystem::create_directories(c.home));
      ASSERT_EQ(WriteWholeFile(c.unreadable, "[TOLVA]\r\nWebPort=1\r\n"), 1);
      ASSERT_EQ(chmod(c.unreadable.c_str(), 0), 0);
    }
    int pid = Start("unusable.log", c.home);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitExit(pid, kStopLimitMs), 255);
    std::string output = Output("unusable.log");
    EXPECT_NE(output.find(c.said), std::string::npos) << output;
    EXPECT_EQ(output.find("Shutdown complete!"), std::string::npos) << output;

    std::vector<EventLogRecord> events;
    ReadEventLogEntries(c.home + "PRIVATE/", 0, events);
    std::string logged;
    for (const EventLogRecord& e : events) logged += e.text + "\n";
    if (c.settingsDir.empty() && c.unreadable.empty()) {
      EXPECT_TRUE(events.empty());  // there is no directory to hold the log
    } else {
      EXPECT_NE(logged.find(c.said), std::string::npos) << logged;
      // Start-up went on, on the default web port.
      EXPECT_NE(logged.find("unable to allocate web port 8800"), std::string::npos) << logged;
    }
  }
  if (holder != kInvalidSocket) CloseSocket(holder);
}

// The web ports as the settings and the certificate decide them, each
// asked by curl; and the warning about a web server that serves every host
// without a login.
TEST_F(TolvasProcessTest, WebPortsServePlainAndTlsAndAnOpenServerIsWarnedOf) {
  REQUIRE_PEER("curl");
  REQUIRE_PEER("openssl");
  const std::string privateDir = home_ + "PRIVATE/";
  ASSERT_TRUE(MakeSelfSignedServerPem(home_, privateDir));
  const std::string warning = "accepts requests from other hosts without a login";
  auto events = [&] {
    std::vector<EventLogRecord> records;
    ReadEventLogEntries(privateDir, 0, records);
    std::string logged;
    for (const EventLogRecord& e : records) logged += e.text + "\n";
    return logged;
  };
  auto status = [](const std::string& url) {
    return RunCommand("curl -s -k -o /dev/null -w '%{http_code}' --max-time 20 '" + url + "'");
  };
  const uint16_t tlsPort = FreeLoopbackPort();
  ASSERT_NE(tlsPort, 0);
  Set("WebPortSSL", std::to_string(tlsPort).c_str());

  {
    SCOPED_TRACE("both ports, login off");
    int pid = Start("both.log");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(WaitWebReady(), 1) << Output("both.log");
    ASSERT_EQ(WaitWebReady(tlsPort), 1) << Output("both.log");
    const std::string plain = status("http://127.0.0.1:" + std::to_string(port_) + "/");
    EXPECT_NE(plain, "000");
    EXPECT_EQ(status("https://127.0.0.1:" + std::to_string(tlsPort) + "/"), plain);
    ASSERT_EQ(kill(pid, SIGINT), 0);
    EXPECT_EQ(WaitExit(pid, kStopLimitMs), 0);
    EXPECT_EQ(CountOf(events(), warning), 1u) << events();
  }
  {
    SCOPED_TRACE("TLS port only, login on");
    Set("WebPort", "");
    Set("WebAuth", "Yes");
    int pid = Start("tls.log");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(WaitWebReady(tlsPort), 1) << Output("tls.log");
    EXPECT_EQ(status("https://127.0.0.1:" + std::to_string(tlsPort) + "/"), "401");
    ASSERT_EQ(kill(pid, SIGINT), 0);
    EXPECT_EQ(WaitExit(pid, kStopLimitMs), 0);
    const std::string output = Output("tls.log");
    EXPECT_NE(output.find("SSL Web server started on port number " + std::to_string(tlsPort)),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find(gBaseSettings.productTitle + " Web server started"), std::string::npos)
        << output;
    EXPECT_EQ(CountOf(events(), warning), 1u);  // still only the first run's
  }
}

}  // namespace

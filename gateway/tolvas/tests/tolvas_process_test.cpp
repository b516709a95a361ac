// The gateway service program as a real process: single instance through the
// status block, the web port, stop by Ctrl-C (SIGINT), by the restart key
// and by a killed predecessor's stale block, and the fatal web-port failure.
// The status block has one fixed name for the whole machine, so this is the
// only test program that starts tolvas, and its cases run one after another.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>

#include "core/base/gateway_settings.h"
#include "gateway/tolvas/service_frame.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/shared_file.h"
#include "platform/shared_memory.h"
#include "platform/sockets.h"
#include "testing/local_exchange.h"
#include "testing/test_home.h"

namespace {

constexpr uint32_t kReadyLimitMs = 20000;
constexpr uint32_t kStopLimitMs = 20000;

uint16_t FreePort() {
  int stage = 0;
  int error = 0;
  Socket s = TcpListen("127.0.0.1", 0, 1, &stage, &error);
  uint16_t port = SocketLocalPort(s);
  CloseSocket(s);
  return port;
}

class TolvasProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SharedBlock other;
    if (OpenSharedBlock(kStatusBlockName, kStatusBlockSize, other) != 0) {
      GTEST_SKIP() << "another gateway holds the status block on this machine";
    }
    home_ = MakeTestHome("tolvas");
    ASSERT_FALSE(home_.empty());
    home_ += "/";
    setenv("QUOR_TEST_FAST", "1", 1);
    NameSettingsFiles();
    port_ = FreePort();
    ASSERT_NE(port_, 0);
    Set("WebPort", std::to_string(port_).c_str());
    Set("Debug", "Yes");
  }
  void TearDown() override {
    if (home_.empty()) return;
    for (int pid : running_) KillProcess(pid);
    RemoveTestHome(home_);
  }

  static void Set(const char* key, const char* value) {
    ASSERT_NE(SMSIniWriteProfileString("TOLVA", key, value), 0);
  }

  // Starts tolvas with standard output and error into `log` in the home.
  int Start(const std::string& log) {
    ProcessOptions options;
    options.stdoutPath = home_ + log;
    options.stderrToStdout = true;
    int pid = StartProcess({std::string(QUOR_BIN_DIR) + "/tolvas"}, options);
    if (pid > 0) running_.push_back(pid);
    return pid;
  }

  // Waits for the end of `pid`.  Result the exit code, or -1000 on time-out.
  int WaitExit(int pid, uint32_t limitMs) {
    int code = 0;
    if (WaitProcess(pid, limitMs, &code) != 1) return -1000;
    std::erase(running_, pid);
    return code;
  }

  // 1 once the web port accepts a connection.
  int WaitWebReady() {
    uint32_t start = GetTickCount32();
    while (TicksSince(start) < kReadyLimitMs) {
      int error = 0;
      Socket s = TcpConnect("127.0.0.1", port_, 1000, &error);
      if (s != kInvalidSocket) {
        CloseSocket(s);
        return 1;
      }
      SleepMs(100);
    }
    return 0;
  }

  std::string Output(const std::string& log) {
    std::string text;
    ReadWholeFile(home_ + log, text);
    return text;
  }

  std::string home_;
  uint16_t port_ = 0;
  std::vector<int> running_;
};

TEST_F(TolvasProcessTest, RunsAloneAnswersTheWebPortAndStopsOnCtrlC) {
  int pid = Start("first.log");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(WaitWebReady(), 1) << Output("first.log");

  SharedBlock block;
  ASSERT_EQ(OpenSharedBlock(kStatusBlockName, kStatusBlockSize, block), 1);
  EXPECT_EQ(block.Bytes()[kStatusWebUp], 1);
  EXPECT_EQ(block.Bytes()[kStatusWebFailed], 0);
  EXPECT_EQ(block.Bytes()[kStatusStopRequest], 0);

  // Until the web interface exists every request gets a clear 503 page.
  const std::string request = "GET /index.html HTTP/1.0\r\n\r\n";
  std::string reply;
  ASSERT_NO_FATAL_FAILURE(ExchangeWithLocalPort(port_, request, reply));
  EXPECT_EQ(reply.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("not yet available"), std::string::npos);

  int second = Start("second.log");
  ASSERT_GT(second, 0);
  EXPECT_EQ(WaitExit(second, kStopLimitMs), 255);
  EXPECT_EQ(Output("second.log"),
            gSettings.productTitle + " is already active on this workstation.\n");

  ASSERT_EQ(kill(pid, SIGINT), 0);
  EXPECT_EQ(WaitExit(pid, kStopLimitMs), 0);
  std::string output = Output("first.log");
  EXPECT_NE(output.find("Initiating shutdown..."), std::string::npos);
  EXPECT_NE(output.find("Shutdown:  Closing log files"), std::string::npos);
  const std::string last = "Shutdown complete!";
  ASSERT_GE(output.size(), last.size());
  EXPECT_EQ(output.substr(output.size() - last.size()), last) << output;
}

TEST_F(TolvasProcessTest, ALaterRestartKeyStopsWithStatusByteZero) {
  Set("ConfigurationUpdateTriggerRestart", "20200101000000");
  int pid = Start("run.log");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(WaitWebReady(), 1) << Output("run.log");
  SharedBlock block;
  ASSERT_EQ(OpenSharedBlock(kStatusBlockName, kStatusBlockSize, block), 1);

  // The same or an earlier value changes nothing.
  Set("ConfigurationUpdateTriggerRestart", "20191231235959");
  SleepMs(2500);
  ASSERT_EQ(WaitExit(pid, 0), -1000);
  EXPECT_EQ(block.Bytes()[kStatusStopRequest], 0);

  uint32_t asked = GetTickCount32();
  Set("ConfigurationUpdateTriggerRestart", "20200101000001");
  EXPECT_EQ(WaitExit(pid, kStopLimitMs), 0);
  EXPECT_LT(TicksSince(asked), 6000u);
  // Our mapping outlives the service's.
  EXPECT_EQ(block.Bytes()[kStatusStopRequest], 1);
  EXPECT_NE(Output("run.log").find("Restarting for configuration update"), std::string::npos);
}

TEST_F(TolvasProcessTest, StatusByteZeroFromAnotherProgramStopsTheService) {
  int pid = Start("run.log");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(WaitWebReady(), 1) << Output("run.log");
  SharedBlock block;
  ASSERT_EQ(OpenSharedBlock(kStatusBlockName, kStatusBlockSize, block), 1);
  block.Bytes()[kStatusStopRequest] = 1;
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
  EXPECT_EQ(OpenSharedBlock(kStatusBlockName, kStatusBlockSize, block), 0);
}

}  // namespace

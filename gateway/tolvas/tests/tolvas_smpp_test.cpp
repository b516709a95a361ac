// The gateway as a process with two SMPP links towards two of npm's smpp
// SMSCs on loopback: a message dropped into the outbound queue by any
// producer reaches the SMSC its route chooses (the longest pattern wins),
// its file goes and the outbound activity log says so.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "core/queue/queue_dirs.h"
#include "core/queue/unique_names.h"
#include "outside/halden/halden.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "testing/peers.h"
#include "testing/smpp_peer.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

std::string OutLogs(const std::string& logDir) {
  std::string text;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(logDir, ignored)) {
    if (entry.path().filename().string().rfind("SMSOUT-", 0) != 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream body;
    body << in.rdbuf();
    text += body.str();
  }
  return text;
}

// Starts tolvas on `home` with its settings named to this program too, its
// output in "tolvas.log" there.  Result the process id.
int StartGateway(const std::string& home) {
  SMSIniSetFilename((home + "TOLVA.INI").c_str());
  ResetQueueDirKeys();
  ProcessOptions options;
  options.stdoutPath = home + "tolvas.log";
  options.stderrToStdout = true;
  setenv("QUOR_TEST_FAST", "1", 1);
  return StartProcess({std::string(QUOR_BIN_DIR) + "/tolvas"}, options);
}

TEST(TolvasSmppLinks, AQueuedMessageGoesToTheSmscItsRouteChooses) {
  if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
  const std::string home = MakeTestHome("tolvas-smpp") + "/";
  SmppPeer wide, narrow;
  ASSERT_TRUE(wide.Start("smsc", {"message_id=W-"}));
  ASSERT_TRUE(narrow.Start("smsc", {"message_id=N-"}));
  const std::string wideLink = "SMPP - 127.0.0.1:" + std::to_string(wide.port());
  const std::string narrowLink = "SMPP - 127.0.0.1:" + std::to_string(narrow.port());
  std::ofstream(home + "TOLVA.INI", std::ios::binary)
      << "[TOLVA]\r\nWebPort=" << FreeLoopbackPort() << "\r\nDebug=Yes\r\nAccountingExtended=No\r\n"
      << "Modem1=" << wideLink << "\r\nModem2=" << narrowLink << "\r\n"
      << "[" << wideLink << "]\r\nRoute1=+44*\r\nKeepAlive=0\r\n"
      << "[" << narrowLink << "]\r\nRoute1=+4477*\r\nKeepAlive=0\r\n";
  const int pid = StartGateway(home);
  ASSERT_GT(pid, 0);
  SmppPeerLine line;
  EXPECT_TRUE(wide.NextOf("PDU", line, "bind_transmitter", 20000));
  EXPECT_TRUE(narrow.NextOf("PDU", line, "bind_transmitter", 20000));

  std::string toNarrow, toWide;
  ASSERT_EQ(WriteUniqueQueueFile(toNarrow, GetQueueRootDir(), "REQ",
                                 "[SMS]\r\nPhoneNumber=+447700900456\r\nData=narrow\r\n"),
            1);
  ASSERT_EQ(WriteUniqueQueueFile(toWide, GetQueueRootDir(), "REQ",
                                 "[SMS]\r\nPhoneNumber=+441632960123\r\nData=wide\r\n"),
            1);
  ASSERT_TRUE(narrow.NextOf("PDU", line, "submit_sm", 20000));
  EXPECT_EQ(line.Get("destination_addr"), "447700900456");
  ASSERT_TRUE(wide.NextOf("PDU", line, "submit_sm", 20000));
  EXPECT_EQ(line.Get("destination_addr"), "441632960123");
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(toNarrow) && !fs::exists(toWide); }, 10000));
  const std::string logDir = HaldenDirectory(GetLogDirectory);
  EXPECT_TRUE(WaitFor([&] {
    const std::string out = OutLogs(logDir);
    return out.find("OK -- " + narrowLink) != std::string::npos &&
           out.find("OK -- " + wideLink) != std::string::npos;
  }, 10000)) << OutLogs(logDir);

  KillProcess(pid);
  wide.Stop();
  narrow.Stop();
  RemoveTestHome(home);
}

TEST(TolvasSmppLinks, ATemporaryErrorIsRetriedWhenItsDelayIsOver) {
  if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
  const std::string home = MakeTestHome("tolvas-retry") + "/";
  SmppPeer busy;
  ASSERT_TRUE(busy.Start("smsc", {"submit_status=20"}));  // message queue full
  const uint16_t port = busy.port();
  const std::string link = "SMPP - 127.0.0.1:" + std::to_string(port);
  std::ofstream(home + "TOLVA.INI", std::ios::binary)
      << "[TOLVA]\r\nWebPort=" << FreeLoopbackPort() << "\r\nAccountingExtended=No\r\n"
      << "Modem1=" << link << "\r\n[" << link << "]\r\nKeepAlive=1\r\nInitRetryDelay=1\r\n"
      << "RetryDelay=4\r\nRetryDelayAfterAttempts=1\r\n";
  const int pid = StartGateway(home);
  ASSERT_GT(pid, 0);
  SmppPeerLine line;
  ASSERT_TRUE(busy.NextOf("PDU", line, "bind_transmitter", 20000));

  std::string path;
  ASSERT_EQ(WriteUniqueQueueFile(path, GetQueueRootDir(), "REQ",
                                 "[SMS]\r\nPhoneNumber=+447700900456\r\nData=again\r\n"),
            1);
  ASSERT_TRUE(busy.NextOf("PDU", line, "submit_sm", 20000));
  const auto failed = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return ReadTextFile(path).find("RetryCount=1\r\n") != std::string::npos; },
                      5000))
      << ReadTextFile(path);
  // The SMSC takes messages again: the message goes once its delay is over.
  busy.Stop();
  SmppPeer ready;
  ASSERT_TRUE(ready.Start("smsc", {"port=" + std::to_string(port)}));
  ASSERT_TRUE(ready.NextOf("PDU", line, "submit_sm", 30000));
  EXPECT_EQ(line.Get("short_message"), "616761696E");
  const auto waited = std::chrono::steady_clock::now() - failed;
  EXPECT_GE(waited, std::chrono::seconds(3)) << "retried before its delay";
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(path); }, 10000));

  KillProcess(pid);
  ready.Stop();
  RemoveTestHome(home);
}

}  // namespace

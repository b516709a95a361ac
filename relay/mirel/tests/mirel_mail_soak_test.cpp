// A kill -9 of the relay while mails arrive over SMTP and leave from
// "MIRELOUT": python3's smtplib keeps sending (again after a refused
// connection), python3-aiosmtpd takes what leaves.  Afterwards every mail
// the server accepted stands whole, once, either still in "MIRELIN" or as
// the MMS the inbound mail worker made of it in the store, and every queued
// mail reached the sink, none twice beyond those in flight at each kill.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "relay/mirel/tests/mirel_run.h"
#include "testing/peers.h"
#include "testing/test_files.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

const std::string kMailData = std::string(QUOR_SOURCE_DIR) + "/relay/connections/tests/data/";
constexpr int kInbound = 60;
constexpr int kOutbound = 60;
constexpr int kKills = 2;

uint16_t FreePort() {
  int stage = 0;
  int error = 0;
  const Socket s = TcpListen("127.0.0.1", 0, 1, &stage, &error);
  const uint16_t port = SocketLocalPort(s);
  CloseSocket(s);
  return port;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int CountLines(const std::string& path) {
  const std::string text = ReadFile(path);
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

struct Child {
  int pid = 0;
  ~Child() {
    if (pid > 0) KillProcess(pid);
  }
};

TEST(MirelMailSoak, AKilledRelayLosesNoAcceptedMailAndSendsNoneTwiceBeyondTheOneInFlight) {
  if (!PeerInstalled("python3")) SKIP_WITHOUT_PEER("python3");
  if (std::system("/usr/bin/python3 -c 'import aiosmtpd' > /dev/null 2>&1") != 0)
    SKIP_WITHOUT_PEER("python3-aiosmtpd");
  const std::string dir = MakeTestHome("mailsoak");
  ASSERT_FALSE(dir.empty());
  const std::string home = dir + "/";
  const uint16_t web = FreePort();
  const uint16_t smtp = FreePort();

  Child sink;
  const std::string sinkDir = home + "sink";
  std::filesystem::create_directories(sinkDir);
  ProcessOptions sinkOptions;
  sinkOptions.stdoutPath = sinkDir + "/port.txt";
  sink.pid = StartProcess(
      {"/usr/bin/python3", kMailData + "smtp_sink.py", sinkDir, "127.0.0.1", "0"}, sinkOptions);
  ASSERT_TRUE(
      WaitFor([&] { return std::atoi(ReadFile(sinkOptions.stdoutPath).c_str()) > 0; }, 10000));
  const int sinkPort = std::atoi(ReadFile(sinkOptions.stdoutPath).c_str());

  std::ofstream(home + "MIREL.INI", std::ios::binary)
      << "[MIREL]\r\nWebPort=" << web << "\r\nSMTPPort=" << smtp
      << "\r\nDomainName=relay.example\r\nRelayHost=127.0.0.1:" << sinkPort << "\r\n";
  AddMirelSubscriber("+447700900001", "pw");
  for (int i = 0; i < kOutbound; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%08X.RFC", 0x10000 + i);
    std::filesystem::create_directories(home + "MIRELOUT");
    // About 10 KB in lines a mail server takes (at most 1000 bytes each).
    std::string mail =
        "X-MIRELSMTP-RCPT-TO: bob@far.example\r\nFrom: anna@relay.example\r\n"
        "Subject: out-" +
        std::to_string(i) + "\r\n\r\n";
    for (int line = 0; line < 130; ++line) mail += std::string(76, 'y') + "\r\n";
    std::ofstream(home + "MIRELOUT/" + name, std::ios::binary) << mail;
  }

  bool answering = false;
  int mirel = StartMirelAndWait(home, web, &answering);
  ASSERT_TRUE(answering);
  Child flood;
  const std::string accepted = home + "accepted.txt";
  flood.pid = StartProcess({"python3", kMailData + "smtp_flood.py", std::to_string(smtp),
                            std::to_string(kInbound), accepted, "447700900001@relay.example"},
                           ProcessOptions());
  ASSERT_GT(flood.pid, 0);
  const auto delivered = [&] { return static_cast<int>(FilesBelow(sinkDir, ".eml").size()); };
  for (int kill = 1; kill <= kKills; ++kill) {
    EXPECT_TRUE(WaitFor(
        [&] {
          return CountLines(accepted) >= kill * kInbound / 3 && delivered() >= kill * kOutbound / 3;
        },
        120000));
    KillProcess(mirel);
    mirel = StartMirelAndWait(home, web, &answering);
    ASSERT_TRUE(answering);
  }
  EXPECT_TRUE(WaitFor([&] { return WaitProcess(flood.pid, 0, nullptr) == 1; }, 120000));
  flood.pid = 0;
  EXPECT_TRUE(WaitFor([&] { return FilesBelow(home + "MIRELOUT", ".RFC").empty(); }, 120000));
  StopMirel(&mirel);

  // In: every accepted mail once and whole, as a mail still waiting or as
  // the stored message made of it (its subject and its text's last line).
  std::map<int, int> stored;
  for (const std::string& path : FilesBelow(home + "MIRELIN", ".RFC")) {
    const std::string text = ReadFile(path);
    const size_t at = text.find("Subject: soak-");
    ASSERT_NE(at, std::string::npos) << path;
    const int n = std::atoi(text.c_str() + at + 14);
    EXPECT_NE(text.find("END-" + std::to_string(n) + "\r\n"), std::string::npos) << path;
    ++stored[n];
  }
  for (const std::string& path : FilesBelow(home + "MIRELDATA", ".MMS")) {
    const std::string pdu = ReadFile(path);
    const size_t at = pdu.find("soak-");
    ASSERT_NE(at, std::string::npos) << path;
    const int n = std::atoi(pdu.c_str() + at + 5);
    EXPECT_NE(pdu.find("END-" + std::to_string(n) + "\r\n"), std::string::npos) << path;
    ++stored[n];
  }
  std::set<int> acceptedIds;
  std::istringstream lines(ReadFile(accepted));
  for (int n; lines >> n;) acceptedIds.insert(n);
  EXPECT_EQ(acceptedIds.size(), static_cast<size_t>(kInbound));
  for (int n : acceptedIds) EXPECT_GE(stored[n], 1) << "accepted mail " << n << " lost";
  int extraIn = 0;
  for (const auto& [n, count] : stored) extraIn += count - 1;
  // A kill may catch one mail between its file and the server's answer,
  // and one between the worker's delivery and the mail's deletion.
  EXPECT_LE(extraIn, 2 * kKills) << "a mail stored twice beyond those in flight";

  // Out: every queued mail at the sink, none twice beyond one per kill.
  std::map<int, int> sent;
  for (const std::string& path : FilesBelow(sinkDir, ".eml")) {
    const std::string text = ReadFile(path);
    const size_t at = text.find("Subject: out-");
    ASSERT_NE(at, std::string::npos) << path;
    ++sent[std::atoi(text.c_str() + at + 13)];
  }
  int extraOut = 0;
  for (int i = 0; i < kOutbound; ++i) {
    EXPECT_GE(sent[i], 1) << "queued mail " << i << " never sent";
    extraOut += std::max(0, sent[i] - 1);
  }
  EXPECT_LE(extraOut, kKills);
  std::printf("soak: %zu accepted in, %d extra stored; %zu sent out, %d extra\n",
              acceptedIds.size(), extraIn, FilesBelow(sinkDir, ".eml").size(), extraOut);
  if (!HasFailure()) RemoveTestHome(dir);  // kept to be looked at otherwise
}

}  // namespace

// The MM7 crash soak: 2,000 messages queued for one MM7 connection,
// `mirel` killed with SIGKILL five times while python3's MM7 server
// (tests/data/mm7_sink.py) answers, started again each time.  Every
// recipient reaches the server at least once, none is lost, and a
// recipient reaches it twice only for a batch in flight at a kill.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/shared_file.h"
#include "testing/mirel_process.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/test_files.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

constexpr int kMessages = 2000;
constexpr int kKills = 5;
constexpr int kThreads = 2;

std::string Text(std::string_view s) {
  return std::string(s) + '\0';
}

std::string Number(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "+4477009%05d", n);
  return text;
}

std::string SendReq(const std::string& to) {
  std::string pdu = {'\x8C', '\x80', '\x8D', '\x92', '\x89'};
  pdu += static_cast<char>(std::strlen("+447700900001/TYPE=PLMN") + 2);
  pdu += '\x80' + Text("+447700900001/TYPE=PLMN");
  pdu += '\x97' + Text(to + "/TYPE=PLMN");
  pdu += '\x96' + Text("soak");
  pdu += "\x84\x83";  // text/plain
  pdu += "soak message to " + to;
  return pdu;
}

// The numbers each recorded request carried in a Number element.
std::map<std::string, int> Received(const std::string& record) {
  std::map<std::string, int> seen;
  for (const std::string& body : FilesBelow(record, ".body")) {
    const std::string text = ReadTextFile(body);
    const size_t recipients = text.find("<Recipients>");
    const size_t end = text.find("</Recipients>");
    for (size_t at = recipients; at != std::string::npos && at < end;) {
      at = text.find("<Number", at);
      if (at == std::string::npos || at > end) break;
      at = text.find('>', at) + 1;
      ++seen[text.substr(at, text.find('<', at) - at)];
    }
  }
  return seen;
}

TEST(Mm7CrashSoak, NoRecipientIsLostWhenTheRelayIsKilledWhileSending) {
  if (!PeerInstalled("python3")) SKIP_WITHOUT_PEER("python3");
  std::string home = MakeTestHome("mm7soak");
  ASSERT_FALSE(home.empty());
  home += "/";
  const std::string record = home + "sink";
  fs::create_directories(record);
  PythonPeer sink;
  ASSERT_NO_FATAL_FAILURE(
      StartPythonPeer(std::string(QUOR_TEST_DATA) + "/mm7_sink.py", {record}, sink));
  WriteWholeFile(home + "TOLVA.INI", "[TOLVA]\r\n");
  WriteWholeFile(home + "MIREL.INI",
                 "[MIREL]\r\nWebPort=" + std::to_string(FreeLoopbackPort()) + "\r\n");
  fs::create_directories(home + "VASPOUT/peer");
  std::ofstream(home + "VASPOUT/peer/VASP.INI", std::ios::binary)
      << "[VASP]\r\nProtocol=MM7\r\nThreadCount=" << kThreads
      << "\r\nServer=127.0.0.1:" << sink.port << "/mm7\r\n";
  // Queued in buckets of 100, as a busy delivery engine leaves them.
  for (int n = 0; n < kMessages; ++n) {
    const std::string dir = home + "VASPQ/" + std::to_string(n / 100) + "/";
    fs::create_directories(dir);
    char name[16];
    std::snprintf(name, sizeof name, "%08X", n);
    std::ofstream(dir + name + ".INI", std::ios::binary)
        << "[Routing]\r\nMessageID=soak-" << n
        << "\r\nSenderAddress=+447700900001/TYPE=PLMN\r\n[Recipients]\r\nRecip1=" << Number(n)
        << "/TYPE=VASP:peer\r\n";
    std::ofstream(dir + name + ".MMS", std::ios::binary) << SendReq(Number(n));
  }

  int pid = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    pid = StartMirel(home, home + "mirel.out");
    ASSERT_GT(pid, 0);
    // Let it send a share of the queue, then kill it mid-flight.
    const size_t target = static_cast<size_t>(kMessages) * (kill + 1) / (kKills + 2);
    ASSERT_TRUE(WaitFor([&] { return FilesBelow(record, ".body").size() >= target; }, 60000))
        << ReadTextFile(home + "mirel.out");
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = 0;
  }
  pid = StartMirel(home, home + "mirel.out");
  ASSERT_GT(pid, 0);
  const bool drained = WaitFor([&] { return FilesBelow(home + "VASPQ", ".MMS").empty(); }, 90000);
  StopMirel(&pid);
  StopPythonPeer(sink);
  ASSERT_TRUE(drained) << FilesBelow(home + "VASPQ", ".MMS").size() << " left";
  EXPECT_TRUE(FilesBelow(home + "VASPQ", ".INI").empty());

  const std::map<std::string, int> seen = Received(record);
  int missing = 0;
  int duplicates = 0;
  for (int n = 0; n < kMessages; ++n) {
    const auto it = seen.find(Number(n));
    if (it == seen.end()) {
      ++missing;
    } else {
      duplicates += it->second - 1;
    }
  }
  std::printf("%d messages, %d kills: %d recipients missing, %d sent twice\n", kMessages, kKills,
              missing, duplicates);
  EXPECT_EQ(missing, 0);
  // At most the batch each worker had in flight at each kill.
  EXPECT_LE(duplicates, kKills * kThreads);
  RemoveTestHome(home.substr(0, home.size() - 1));
}

}  // namespace

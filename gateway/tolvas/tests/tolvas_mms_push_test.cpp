// The gateway as a process taking MMS pushes: an m-notification-ind as a
// UDP datagram to port 2948 (from a listed sender only) and as a push SMS
// that npm's smpp SMSC delivers on a link each become one "[MMSINQ]" queue
// file with its lines, in the queue's own directory and in the link's; an
// m-delivery-ind by datagram is stored in the received-MMS directory and
// the ReceiveMMSCallback program runs once with the header file's name.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/text_utils.h"
#include "core/queue/queue_dirs.h"
#include "gateway/tolvas/tests/gateway_run.h"
#include "outside/halden/halden.h"
#include "testing/peers.h"
#include "testing/smpp_peer.h"
#include "testing/test_files.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

// Hex with text pieces: "8C82 98 'T1' 00" is 8C 82 98 54 31 00.
std::string Hex(const std::string& spec) {
  std::string hex;
  for (size_t i = 0; i < spec.size(); ++i) {
    if (spec[i] == '\'') {
      const size_t close = spec.find('\'', i + 1);
      hex += HexOctetsText(spec.substr(i + 1, close - i - 1));
      i = close;
    } else if (IsHexDigit(static_cast<unsigned char>(spec[i]))) {
      hex += static_cast<char>(ToUpperChar(spec[i]));
    }
  }
  return hex;
}

std::string Octets(const std::string& hex) {
  std::vector<uint8_t> octets;
  DecodeHexOctets(hex, octets);
  return std::string(octets.begin(), octets.end());
}

// An m-notification-ind whose message lies on a port nobody serves.
std::string Notification(const std::string& id) {
  return Hex("8C82 98 '" + id +
             "' 00 8D90 89 05 80 '+47' 00 8A80 8E 02 1000 88 05 81 03 09 3A 80 83 "
             "'http://127.0.0.1:9/mms?id=" +
             id + "' 00");
}
std::string Push(const std::string& pduHex) {
  return Hex("01 06 01 BE") + pduHex;
}

// One datagram from `from` (a loopback address) to port 2948.
bool SendDatagram(const char* from, const std::string& bytes) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(2948);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  const bool sent = bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                    sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                           sizeof to) == static_cast<ssize_t>(bytes.size());
  close(s);
  return sent;
}

// Other process tests listen on 2948 as handsets; wait until none does.
bool WaitForFreePort2948() {
  return WaitFor(
      [] {
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(2948);
        const bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        return free;
      },
      60000);
}

// The queue files (or, should a retrieval thread have given one up, its
// ".BAD" copy) directly in `dir`.
std::vector<std::string> QueueFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) {
    const std::string ext = entry.path().extension().string();
    if (entry.is_regular_file() && (ext == ".Q" || ext == ".BAD")) out.push_back(entry.path());
  }
  return out;
}

TEST(TolvasMmsPush, NotificationsByDatagramAndBySmsAreQueuedAndAReportIsStored) {
  if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
  GatewayRun gateway("tolvas-mms-push");
  ASSERT_TRUE(gateway.Ready());
  SmppPeer smsc;
  ASSERT_TRUE(smsc.Start("smsc"));
  const std::string hook = gateway.home() + "hook.sh";
  std::ofstream(hook, std::ios::binary)
      << "#!/bin/sh\necho \"$1\" >> \"" << gateway.home() << "hook.log\"\n";
  chmod(hook.c_str(), 0755);
  const std::string link = LinkTo(smsc);
  gateway.Settings(
      TolvaSettings("Modem1=" + link +
                    "\r\nListenMMSNotificationIP=Yes\r\nReceiveMMS=Yes\r\n"
                    "ListenMMSNotificationIPAllowFrom=127.0.0.2\r\n"
                    "ReceiveMMSCallback=" +
                    hook + " @@Filename@@\r\n[" + link +
                    "]\r\nKeepAlive=0\r\nReceive=Yes\r\nReceiveSingleConnection=Yes\r\n"));
  ASSERT_TRUE(WaitForFreePort2948());
  ASSERT_TRUE(gateway.Start());
  ASSERT_TRUE(WaitFor(
      [&] {
        return gateway.Output().find("Listen for MMS Notifications over IP active") !=
               std::string::npos;
      },
      20000))
      << gateway.Output();
  SmppPeerLine line;
  ASSERT_TRUE(smsc.NextOf("PDU", line, "bind_transceiver", 20000)) << gateway.Output();

  // By datagram: the unlisted sender is not heard, the listed one is.
  const std::string queueRoot = HaldenDirectory(GetPrivateDataDirectory) + "MMSINQ";
  ASSERT_TRUE(SendDatagram("127.0.0.1", Octets(Push(Notification("U0")))));
  ASSERT_TRUE(SendDatagram("127.0.0.2", Octets(Push(Notification("U1")))));
  ASSERT_TRUE(WaitFor([&] { return !QueueFiles(queueRoot).empty(); }, 20000)) << gateway.Output();
  std::vector<std::string> files = QueueFiles(queueRoot);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ReadTextFile(files[0]).rfind("[MMSINQ]\r\nNotification=" + Notification("U1") +
                                             "\r\nContentLocation=http://127.0.0.1:9/mms?id=U1\r\n",
                                         0),
            0u)
      << ReadTextFile(files[0]);

  // By SMS on the link: 8-bit data with the WAP push ports.
  smsc.Send(R"({"send": "deliver_sm", "fields": {"source_addr": "4477001", )"
            R"("destination_addr": "4479", "esm_class": 64, "data_coding": 4, )"
            R"("short_message": {"hex": "0605040B8423F0)" +
            Push(Notification("S1")) + "\"}}}");
  ASSERT_TRUE(smsc.NextOf("RESP", line, "deliver_sm_resp", 20000));
  EXPECT_EQ(line.Number("command_status"), 0);
  const std::string linkDir = queueRoot + "/SMPP - 127.0.0.1-" + std::to_string(smsc.port());
  ASSERT_TRUE(WaitFor([&] { return !QueueFiles(linkDir).empty(); }, 20000)) << gateway.Output();
  files = QueueFiles(linkDir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ReadTextFile(files[0]).rfind("[MMSINQ]\r\nTo=4479/TYPE=PLMN\r\nModemName=" + link +
                                             "\r\nNotification=" + Notification("S1") +
                                             "\r\nContentLocation=http://127.0.0.1:9/mms?id=S1\r\n",
                                         0),
            0u)
      << ReadTextFile(files[0]);

  // A delivery report by datagram: stored, the hook told its name once.
  ASSERT_TRUE(SendDatagram("127.0.0.2",
                           Octets(Push(Hex("8C86 8D90 8B 'id-9@relay' 00 97 '+4470' 00 95 81")))));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(gateway.home() + "hook.log"); }, 20000))
      << gateway.Output();
  const std::vector<std::string> stored = FilesBelow(gateway.home() + "MMS-IN", ".hdr");
  ASSERT_EQ(stored.size(), 1u);
  const std::string header = ReadTextFile(stored[0]);
  EXPECT_EQ(header.rfind("Message-type: m-delivery-ind\r\n", 0), 0u) << header;
  EXPECT_NE(header.find("\r\nMessage-id: id-9@relay\r\n"), std::string::npos) << header;
  EXPECT_NE(header.find("\r\nStatus: Retrieved\r\n"), std::string::npos) << header;
  EXPECT_EQ(ReadTextFile(gateway.home() + "hook.log"),
            fs::path(stored[0]).filename().string() + "\n");

  EXPECT_EQ(QueueFiles(queueRoot).size(), 1u) << "nothing more from the unlisted sender";
  EXPECT_EQ(gateway.Stop(), 0);
}

}  // namespace

// A WAP push MMS notification received in two segments over a modem, joined
// in the SMS account's queue and handed to the gateway program, which
// fetches the announced MMS from python3's web server (as the operator's MMS
// server) once and stores.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/recipients.h"
#include "core/base/settings_keys.h"
#include "core/queue/queue_dirs.h"
#include "core/wsp/mms_push.h"
#include "outside/halden/halden.h"
#include "platform/process.h"
#include "relay/core/sar_joining.h"
#include "testing/python_peer.h"
#include "testing/test_home.h"
#include "testing/tolvas_process.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

// One notification travels the whole way here: split into push segments, written as queue files,
// joined by a direct call, then picked up by a real gateway process that fetches the message over
// HTTP. The order matters: the peer starts first because its port goes into both settings files,
// and the join is done before the gateway starts. The result is judged from outside, by a header
// file in "MMS-IN" and by the peer's request log.
const std::string kMessageFile =
    std::string(QUOR_SOURCE_DIR) + "/core/mms/tests/data/m_retrieve_conf_related.bin";
const std::string kPeerScript =
    std::string(QUOR_SOURCE_DIR) + "/gateway/inbound/tests/data/mms_peer.py";

// An m-notification-ind whose Content-Location is `location`: long enough
// that its push takes two segments.
std::vector<PushSegment> NotificationSegments(const std::string& location) {
  std::vector<unsigned char> pdu = {0x8C, 0x82, 0x98, 't',  'x',  '-',  '7',  '7',  0,
                                    0x8D, 0x92, 0x8A, 0x80, 0x8E, 0x02, 0x10, 0x00, 0x88,
                                    0x05, 0x81, 0x03, 0x09, 0x3A, 0x80, 0x83};
  // The location goes last, as a zero-terminated string, so its length alone decides how many
  // segments the push takes.
  pdu.insert(pdu.end(), location.begin(), location.end());
  pdu.push_back(0);
  return SplitPushIntoSegments(BuildMmsPushHex(0x11, pdu.data(), pdu.size(), false), 0x5C, false,
                               false);
}

TEST(SarJoiningGateway, AJoinedModemNotificationIsRetrievedByTheGatewayOnce) {
  if (!fs::exists(std::string(QUOR_BIN_DIR) + "/tolvas")) GTEST_SKIP() << "tolvas not built";
  const std::string home = MakeTestHome("sar-gateway") + "/";
  const std::string logs = home + "peer";
  fs::create_directories(logs);
  PythonPeer peer;
  // A fatal failure inside the helper returns from the helper only; this macro ends the test as
  // well, before an unset port is used.
  ASSERT_NO_FATAL_FAILURE(StartPythonPeer(kPeerScript, {logs, kMessageFile}, peer));
  const std::string port = std::to_string(peer.port);
  std::ofstream(home + "TOLVA.INI", std::ios::binary)
      << "[TOLVA]\r\nWebPort=" << FreeLoopbackPort()
      << "\r\nDebug=Yes\r\nReceiveMMS=Yes\r\nURLFetchAllowHosts=127.0.0.1\r\n"
      << "[" << MakeLinkSectionName("GSM1") << "]\r\nMMSURL=127.0.0.1:" << port << "/notify\r\n";
  std::ofstream(home + "MIREL.INI", std::ios::binary)
      << "[MIREL]\r\nIPAddress=127.0.0.1\r\nWebPort=" << port << "\r\n";
  NameSettingsFiles();

  // The hundred letters make the location long enough for the two segments asserted below.
  const std::string path = "/mms/1?id=" + std::string(100, 'a');
  const std::vector<PushSegment> segments = NotificationSegments("http://127.0.0.1:" + port + path);
  ASSERT_EQ(segments.size(), 2u);
  const std::string queue = GetUserQueueDir("alice");
  fs::create_directories(queue);
  // The second segment is written first, so the join cannot lean on the order of arrival.
  for (int n = 2; n >= 1; --n)
    std::ofstream(queue + "0000000" + std::to_string(n) + ".REQ", std::ios::binary)
        << "[SMS]\r\nSender=+447700900001\r\nPhoneNumber=+447700900123\r\nModemName=GSM1\r\nUDH="
        << segments[n - 1].udh << "\r\nData=" << segments[n - 1].data
        << "\r\ndcs=F5\r\nBinary=1\r\n";
  ASSERT_EQ(RecombineSARMessagesInTree(queue, false), 1);

  const int pid = StartGateway(home);
  ASSERT_GT(pid, 0);
  // The line end belongs to the pattern, so a longer path that merely begins the same does not
  // match.
  const std::string get = "GET " + path + "\n";
  // Fetched and stored: the message's header file in "MMS-IN".
  const auto stored = [&] {
    // The directory may not exist yet; with an error code the iterator is then empty instead of
    // throwing, and the wait goes on.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(home + "MMS-IN", ignored))
      if (entry.path().extension() == ".hdr") return true;
    return false;
  };
  const bool fetched = WaitFor(stored, 30000);
  // Both processes are stopped before the checks, so a failed check leaves neither running.
  KillProcess(pid);
  StopPythonPeer(peer);
  const std::string requests = ReadTextFile(logs + "/requests.log");
  EXPECT_TRUE(fetched) << requests
                       << ReadTextFile(HaldenDirectory(GetDebugLogDirectory) + "SMSDEBUG.LOG");
  EXPECT_NE(requests.find(get), std::string::npos) << requests;
  // The first and the last hit are the same one only if the request was made once.
  EXPECT_EQ(requests.find(get), requests.rfind(get)) << requests;
  // `home` carries a trailing slash for building paths, which is cut off here.
  RemoveTestHome(home.substr(0, home.size() - 1));
}

}  // namespace

// The gateway as a process retrieving announced MMS: notifications queued
// in "MMSINQ" (in the private data directory) before it starts are fetched from python3's web
// server (as the operator's MMS server) once each, acknowledged with an m-notifyresp-ind that
// tshark's mmse dissector reads, and stored in "MMS-IN", queued for a VASP connection, or posted to
// the same server as the relay's web port.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/recipients.h"
#include "gateway/tolvas/tests/gateway_run.h"
#include "outside/halden/halden.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/tshark_capture.h"
#include "testing/udp_pcap.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

// Queues three notifications, one for each link section, and lets one gateway run work them off
// against a single Python peer that plays MMS server, acknowledgement address and relay. The links
// differ only in MMSRouting, so each message should end in a different place: GSM1 in MMS-IN, GSM2
// in VASPQ, GSM3 at the relay. Settings, directories and queue files are all in place before the
// start, and results are read after both processes have been stopped.
const std::string kMessageFile =
    std::string(QUOR_SOURCE_DIR) + "/core/mms/tests/data/m_retrieve_conf_related.bin";
const std::string kPeerScript =
    std::string(QUOR_SOURCE_DIR) + "/gateway/inbound/tests/data/mms_peer.py";
// An m-notification-ind: transaction id "tx-77", version 1.2.
constexpr const char* kNotificationHex = "8C829874782D3737008D92";

// A directory that does not exist gives an empty list, the same as one without matches. The
// extension includes its dot and is compared with case.
std::vector<std::string> Files(const std::string& dir, const std::string& ext) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored))
    if (entry.path().extension() == ext) names.push_back(entry.path().string());
  return names;
}

TEST(TolvasMmsRetrieval, QueuedNotificationsAreFetchedAcknowledgedStoredAndRouted) {
  GatewayRun gateway("tolvas-mms");
  ASSERT_TRUE(gateway.Ready());
  const std::string home = gateway.home();
  const std::string logs = home + "peer";
  fs::create_directories(logs);
  PythonPeer peer;
  ASSERT_NO_FATAL_FAILURE(StartPythonPeer(kPeerScript, {logs, kMessageFile}, peer));
  const std::string port = std::to_string(peer.port);
  const std::string notify = "MMSURL=127.0.0.1:" + port + "/notify\r\n";

  // The peer is on loopback, which the gateway fetches from only when URLFetchAllowHosts lists it.
  std::string settings =
      "[TOLVA]\r\nWebPort=" + std::to_string(FreeLoopbackPort()) +
      "\r\nAccountingExtended=No\r\nDebug=Yes\r\nURLFetchAllowHosts=127.0.0.1\r\n"
      "InternalAccountPassword=pw\r\n";
  settings += "[" + MakeLinkSectionName("GSM1") + "]\r\n" + notify;
  settings += "[" + MakeLinkSectionName("GSM2") + "]\r\n" + notify + "MMSRouting=shop\r\n";
  settings +=
      "[" + MakeLinkSectionName("GSM3") + "]\r\n" + notify + "MMSRouting=ann@example.test\r\n";
  gateway.Settings(settings);
  std::ofstream(home + "MIREL.INI", std::ios::binary)
      << "[MIREL]\r\nIPAddress=127.0.0.1\r\nWebPort=" << port << "\r\n";
  // This directory with its VASP.INI is what the routing value "shop" of GSM2 refers to.
  fs::create_directories(home + "VASPOUT/shop");
  std::ofstream(home + "VASPOUT/shop/VASP.INI", std::ios::binary) << "[VASP]\r\nProtocol=MM7\r\n";
  const std::string queue = HaldenDirectory(GetPrivateDataDirectory) + "MMSINQ/";
  fs::create_directories(queue);
  // ModemName ties each file to its link section: for n = 2, 00000002.Q names GSM2 and the message
  // at /mms/2. The transaction id is the same in all three.
  for (int n = 1; n <= 3; ++n) {
    std::ofstream(queue + "0000000" + std::to_string(n) + ".Q", std::ios::binary)
        << "[MMSINQ]\r\nTo=+4477009000" << n << "/TYPE=PLMN\r\nModemName=GSM" << n
        << "\r\nNotification=" << kNotificationHex
        << "\r\nContentLocation=http://127.0.0.1:" << port << "/mms/" << n << "\r\n";
  }

  ASSERT_TRUE(gateway.Start());
  // An empty queue alone does not prove success, as a notification given up is renamed to .BAD;
  // that is checked further down.
  EXPECT_TRUE(WaitFor([&] { return Files(queue, ".Q").empty(); }, 30000)) << gateway.Output();
  EXPECT_EQ(gateway.Stop(), 0);
  StopPythonPeer(peer);

  // One fetch each, one acknowledgement each, one post to the relay.
  const std::string requests = ReadTextFile(logs + "/requests.log");
  // Equal first and last positions rule out a second fetch but also hold when there was none, so
  // presence is checked separately. The line break ends the path, so /mms/1 cannot match a longer
  // one.
  for (int n = 1; n <= 3; ++n) {
    const std::string get = "GET /mms/" + std::to_string(n) + "\n";
    EXPECT_EQ(requests.find(get), requests.rfind(get)) << requests;
    EXPECT_NE(requests.find(get), std::string::npos) << requests;
    EXPECT_TRUE(fs::exists(logs + "/notify-" + std::to_string(n) + ".bin")) << requests;
  }
  EXPECT_TRUE(Files(queue, ".BAD").empty());
  // Exactly one header file shows that the two routed messages were not stored here as well.
  EXPECT_EQ(Files(home + "MMS-IN", ".hdr").size(), 1u);
  EXPECT_EQ(Files(home + "VASPQ", ".MMS").size(), 1u);
  EXPECT_EQ(Files(home + "VASPQ", ".INI").size(), 1u);
  EXPECT_TRUE(fs::exists(logs + "/relay-1.bin"));
  EXPECT_FALSE(fs::exists(logs + "/relay-2.bin"));

  // Comes last, so that a machine without tshark still runs the checks above.
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  const std::vector<TsharkField> fields =
      TsharkMmsPdu(home + "n.pcap", ReadTextFile(logs + "/notify-1.bin"));
  EXPECT_EQ(FieldShow(fields, "mmse.message_type"), "0x83");
  EXPECT_EQ(FieldShow(fields, "mmse.transaction_id"), "tx-77");
  EXPECT_EQ(FieldShow(fields, "mmse.status"), "0x81");
}

}  // namespace

// The gateway as a process with several links, against npm's smpp SMSCs on
// loopback: a backup link that carries the traffic while its primary's SMSC
// refuses it or is down and steps back when the primary recovers (with one
// failure notice and one resolved notice in the event log), and the
// segments of long messages held to one of two links in their order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/queue/queue_claim.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/unique_names.h"
#include "gateway/links/link_helpers.h"
#include "gateway/tolvas/tests/gateway_run.h"
#include "platform/event_log.h"
#include "platform/shared_file.h"
#include "testing/peers.h"
#include "testing/smpp_peer.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

// The event-log entries of the gateway's home that hold `text`.
size_t EventsWith(const GatewayRun& gateway, const std::string& text) {
  std::vector<EventLogRecord> events;
  ReadEventLogEntries(gateway.home() + "PRIVATE/", 0, events);
  return static_cast<size_t>(std::count_if(
      events.begin(), events.end(),
      [&](const EventLogRecord& e) { return e.text.find(text) != std::string::npos; }));
}

TEST(TolvasSmppFailover, ABackupLinkSendsWhileThePrimaryIsRefusedAndStepsBackWhenItRecovers) {
  if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
  GatewayRun gateway("tolvas-backup");
  ASSERT_TRUE(gateway.Ready());
  SmppPeer refusing, backupSmsc;
  ASSERT_TRUE(refusing.Start("smsc", {"bind_status=13"}));  // ESME_RBINDFAIL
  ASSERT_TRUE(backupSmsc.Start("smsc", {"message_id=B-"}));
  const uint16_t primaryPort = refusing.port();
  const std::string primary = LinkTo(refusing);
  const std::string backup = LinkTo(backupSmsc);
  gateway.Settings(
      TolvaSettings("Modem1=" + primary + "\r\nModem2=" + backup + "\r\n[" + primary +
                    "]\r\nKeepAlive=0\r\nInitRetryDelay=1\r\nInitRetryDelayMax=1\r\n[" + backup +
                    "]\r\nKeepAlive=0\r\nBackupForRoute=Modem - " + primary + "\r\n"));
  ASSERT_TRUE(gateway.Start());
  SmppPeerLine line;
  ASSERT_TRUE(refusing.NextOf("PDU", line, "bind_transmitter", 20000)) << gateway.Output();
  ASSERT_TRUE(backupSmsc.NextOf("PDU", line, "bind_transmitter", 20000))
      << "the backup did not take over from a refused primary";
  EXPECT_NE(ReadTextFile(GetLinkErrorFilePath(primary.c_str())).find("Unable to login"),
            std::string::npos);

  const std::string first = QueueMessage("+447700900001", "one");
  ASSERT_TRUE(backupSmsc.NextOf("PDU", line, "submit_sm", 20000));
  EXPECT_EQ(line.Get("destination_addr"), "447700900001");
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(first); }, 10000));

  // The third refusal in a row is reported once.
  const std::string down =
      "Error initializing SMSC Interface '" + primary + "'.  Interface is not available.";
  const std::string up =
      "SMSC Interface '" + primary + "' successfully initiaized.  Error condition resolved.";
  ASSERT_TRUE(WaitFor([&] { return EventsWith(gateway, down) != 0; }, 15000));

  // The primary's SMSC takes binds again: the primary logs in, and the
  // backup gives up its session and stays idle.
  refusing.Stop();
  SmppPeer recovered;
  ASSERT_TRUE(recovered.Start("smsc", {"port=" + std::to_string(primaryPort), "message_id=P-"}));
  ASSERT_TRUE(recovered.NextOf("PDU", line, "bind_transmitter", 20000)) << gateway.Output();
  ASSERT_TRUE(backupSmsc.NextOf("PDU", line, "unbind", 10000))
      << "the backup kept its session after the primary recovered";
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(GetLinkErrorFilePath(primary.c_str())); }, 5000));

  const std::string second = QueueMessage("+447700900002", "two");
  ASSERT_TRUE(recovered.NextOf("PDU", line, "submit_sm", 20000));
  EXPECT_EQ(line.Get("destination_addr"), "447700900002");
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(second); }, 10000));
  // Past the backup's two-second look at its primary: it has not come back.
  EXPECT_FALSE(backupSmsc.NextOf("PDU", line, "bind_transmitter", 2500))
      << "the backup bound again while its primary works";
  EXPECT_EQ(EventsWith(gateway, down), 1u);
  EXPECT_EQ(EventsWith(gateway, up), 1u);
  EXPECT_EQ(gateway.Stop(), 0);
}

// A backup may name the primary's route instead of its link.  With the
// primary's SMSC down altogether (nothing listens on its port), the backup
// takes over, and it carries a message that its producer pinned to that
// route, as the primary would have.
TEST(TolvasSmppFailover, ABackupOfARouteCarriesMessagesPinnedToItWhileThePrimaryIsDown) {
  if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
  GatewayRun gateway("tolvas-backup-route");
  ASSERT_TRUE(gateway.Ready());
  SmppPeer backupSmsc;
  ASSERT_TRUE(backupSmsc.Start("smsc", {"message_id=B-"}));
  const std::string primary = "SMPP - 127.0.0.1:" + std::to_string(FreeLoopbackPort());
  const std::string backup = LinkTo(backupSmsc);
  gateway.Settings(TolvaSettings("Modem1=" + primary + "\r\nModem2=" + backup + "\r\n[" + primary +
                                 "]\r\nRouteName=main\r\nKeepAlive=0\r\n[" + backup +
                                 "]\r\nRouteName=spare\r\nKeepAlive=0\r\nBackupForRoute=main\r\n"));
  ASSERT_TRUE(gateway.Start());
  SmppPeerLine line;
  ASSERT_TRUE(backupSmsc.NextOf("PDU", line, "bind_transmitter", 20000))
      << "the backup did not take over from a primary that is down\n"
      << gateway.Output();
  EXPECT_NE(ReadTextFile(GetLinkErrorFilePath(primary.c_str())).find("Unable to connect"),
            std::string::npos);

  std::string pinned;
  ASSERT_EQ(WriteUniqueQueueFile(
                pinned, GetQueueRootDir(), "REQ",
                "[SMS]\r\nPhoneNumber=+447700900003\r\nData=pinned\r\nSMSCRoute=main\r\n"),
            1);
  ASSERT_TRUE(backupSmsc.NextOf("PDU", line, "submit_sm", 20000)) << gateway.Output();
  EXPECT_EQ(line.Get("destination_addr"), "447700900003");
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(pinned); }, 10000));
  EXPECT_EQ(gateway.OutLines(",OK -- " + backup + ",").size(), 1u) << gateway.OutLog();
  EXPECT_EQ(gateway.Stop(), 0);
}

// Two long messages of three segments each, queued last segment first
// before the gateway starts, with two links that may both carry them: each
// message goes whole over one link, segment after segment.  The first
// segment of one of them is held open (as a producer or another worker
// would hold it) at the start: its later segments wait for it.
TEST(TolvasSmppFailover, TheSegmentsOfALongMessageGoOverOneOfTwoLinksInOrder) {
  if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
  GatewayRun gateway("tolvas-segments");
  ASSERT_TRUE(gateway.Ready());
  SmppPeer one, two;
  ASSERT_TRUE(one.Start("smsc", {"message_id=A-"}));
  ASSERT_TRUE(two.Start("smsc", {"message_id=B-"}));
  gateway.Settings(TolvaSettings("Modem1=" + LinkTo(one) + "\r\nModem2=" + LinkTo(two) + "\r\n[" +
                                 LinkTo(one) + "]\r\nKeepAlive=0\r\n[" + LinkTo(two) +
                                 "]\r\nKeepAlive=0\r\n"));
  constexpr int kSegments = 3;
  constexpr uint32_t kHeld = 0x2A, kFree = 0x2B;
  auto udh = [](uint32_t reference, int n) {
    char text[32];
    std::snprintf(text, sizeof text, "050003%02X%02X%02X", reference, kSegments, n);
    return std::string(text);
  };
  auto part = [](uint32_t reference, int n) {
    return "part " + std::to_string(reference) + "/" + std::to_string(n);
  };
  std::string heldFirst;
  for (uint32_t reference : {kHeld, kFree}) {
    for (int n = kSegments; n >= 1; --n) {
      NewQueueFile file;
      std::string name;
      ASSERT_EQ(CreateSarQueueFile(name, GetQueueRootDir(), "+447700900123", reference, kSegments,
                                   static_cast<uint32_t>(n), "REQ", file),
                1);
      const std::string text =
          "[SMS]\r\nPhoneNumber=+447700900456\r\nSender=+447700900123\r\n"
          "dcs=04\r\nBinary=1\r\nUDH=" +
          udh(reference, n) + "\r\nData=" + Hex(part(reference, n)) + "\r\n";
      ASSERT_EQ(WriteShared(file.file, text.data(), text.size()), static_cast<long>(text.size()));
      ASSERT_EQ(CommitQueueFile(file), 1);
      if (reference == kHeld && n == 1) heldFirst = file.name;
    }
  }
  ASSERT_EQ(QueuedRequests(), 2 * kSegments);
  QueueClaim held;
  ASSERT_EQ(held.Open(heldFirst), 1) << heldFirst;
  ASSERT_TRUE(gateway.Start());

  // Both peers' submissions, in the order each got them.
  std::vector<SmppPeerLine> got[2];
  auto collect = [&](size_t total, int limitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (got[0].size() + got[1].size() < total && std::chrono::steady_clock::now() < end) {
      ReadSubmits(one, got[0], 100);
      ReadSubmits(two, got[1], 100);
    }
  };
  collect(kSegments, 30000);
  ASSERT_EQ(got[0].size() + got[1].size(), static_cast<size_t>(kSegments)) << gateway.Output();
  // Passes go on once a second: a later segment of the held message that
  // did not wait for its first would come now.
  collect(kSegments + 1, 2500);
  EXPECT_EQ(got[0].size() + got[1].size(), static_cast<size_t>(kSegments))
      << "a segment went before the first segment of its message";
  held.Release();
  collect(2 * kSegments, 30000);
  ASSERT_EQ(got[0].size() + got[1].size(), 2u * kSegments) << gateway.Output();

  for (uint32_t reference : {kHeld, kFree}) {
    SCOPED_TRACE("reference " + std::to_string(reference));
    const std::string head = udh(reference, 0).substr(0, 10);
    std::vector<int> peers;
    std::vector<std::string> inOrder;
    for (int p = 0; p < 2; ++p) {
      for (const SmppPeerLine& submit : got[p]) {
        const std::string message = submit.Get("short_message");
        if (message.rfind(head, 0) != 0) continue;
        peers.push_back(p);
        inOrder.push_back(message);
        EXPECT_EQ(submit.Number("esm_class") & 0x40, 0x40) << "no UDHI";
        EXPECT_EQ(submit.Number("data_coding"), 4);
      }
    }
    ASSERT_EQ(inOrder.size(), static_cast<size_t>(kSegments));
    EXPECT_TRUE(std::all_of(peers.begin(), peers.end(), [&](int p) { return p == peers[0]; }))
        << "the segments went over both links";
    for (int n = 1; n <= kSegments; ++n)
      EXPECT_EQ(inOrder[n - 1], udh(reference, n) + Hex(part(reference, n))) << "segment " << n;
  }
  EXPECT_TRUE(WaitFor([] { return QueuedRequests() == 0; }, 10000));
  EXPECT_EQ(gateway.Stop(), 0);
}

}  // namespace

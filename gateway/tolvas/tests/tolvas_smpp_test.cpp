// The gateway as a process with SMPP links towards npm's smpp SMSCs on
// loopback: a message dropped into the outbound queue by any producer
// reaches the SMSC its route chooses (the longest pattern wins) with its
// fields as the SMSC reads them, its file goes, the outbound activity log
// and the day counters say so; what an SMSC refuses for now is retried when
// its delay is over, and what it refuses for good is kept as a ".ERR" copy
// with a failure receipt for the sender.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/queue/queue_dirs.h"
#include "core/queue/unique_names.h"
#include "gateway/tolvas/tests/gateway_run.h"
#include "outside/halden/halden.h"
#include "testing/peers.h"
#include "testing/smpp_peer.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

// The path of a queue file with its extension replaced by `extension`.
std::string WithExtension(const std::string& path, const char* extension) {
  return fs::path(path).replace_extension(extension).string();
}

TEST(TolvasSmppLinks, AQueuedMessageGoesToTheSmscItsRouteChooses) {
  if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
  GatewayRun gateway("tolvas-smpp");
  ASSERT_TRUE(gateway.Ready());
  SmppPeer wide, narrow;
  ASSERT_TRUE(wide.Start("smsc", {"message_id=W-"}));
  ASSERT_TRUE(narrow.Start("smsc", {"message_id=N-"}));
  const std::string wideLink = "SMPP - 127.0.0.1:" + std::to_string(wide.port());
  const std::string narrowLink = "SMPP - 127.0.0.1:" + std::to_string(narrow.port());
  gateway.Settings("[TOLVA]\r\nWebPort=" + std::to_string(FreeLoopbackPort()) +
                   "\r\nDebug=Yes\r\nAccountingExtended=No\r\n"
                   "Modem1=" +
                   wideLink + "\r\nModem2=" + narrowLink +
                   "\r\n"
                   "[" +
                   wideLink +
                   "]\r\nRoute1=+44*\r\nKeepAlive=0\r\n"
                   "[" +
                   narrowLink + "]\r\nRoute1=+4477*\r\nKeepAlive=0\r\n");
  ASSERT_TRUE(gateway.Start());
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
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string out = ActivityLogs(logDir, "SMSOUT-");
        return out.find("OK -- " + narrowLink) != std::string::npos &&
               out.find("OK -- " + wideLink) != std::string::npos;
      },
      10000))
      << ActivityLogs(logDir, "SMSOUT-");
  EXPECT_EQ(gateway.Stop(), 0);
}

TEST(TolvasSmppLinks, ATemporaryErrorIsRetriedWhenItsDelayIsOver) {
  if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
  GatewayRun gateway("tolvas-retry");
  ASSERT_TRUE(gateway.Ready());
  SmppPeer busy;
  ASSERT_TRUE(busy.Start("smsc", {"submit_status=20"}));  // message queue full
  const uint16_t port = busy.port();
  const std::string link = "SMPP - 127.0.0.1:" + std::to_string(port);
  gateway.Settings("[TOLVA]\r\nWebPort=" + std::to_string(FreeLoopbackPort()) +
                   "\r\nAccountingExtended=No\r\n"
                   "Modem1=" +
                   link + "\r\n[" + link +
                   "]\r\nKeepAlive=1\r\nInitRetryDelay=1\r\n"
                   "RetryDelay=4\r\nRetryDelayAfterAttempts=1\r\n");
  ASSERT_TRUE(gateway.Start());
  SmppPeerLine line;
  ASSERT_TRUE(busy.NextOf("PDU", line, "bind_transmitter", 20000));

  std::string path;
  ASSERT_EQ(WriteUniqueQueueFile(path, GetQueueRootDir(), "REQ",
                                 "[SMS]\r\nPhoneNumber=+447700900456\r\nData=again\r\n"),
            1);
  ASSERT_TRUE(busy.NextOf("PDU", line, "submit_sm", 20000));
  const auto failed = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor(
      [&] { return ReadTextFile(path).find("RetryCount=1\r\n") != std::string::npos; }, 5000))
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
  EXPECT_EQ(gateway.Stop(), 0);
}

TEST(TolvasSmppLinks, TheSmscReadsTheMessageAsQueuedAndTheSendIsCounted) {
  if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
  GatewayRun gateway("tolvas-fields");
  ASSERT_TRUE(gateway.Ready());
  SmppPeer smsc;
  ASSERT_TRUE(smsc.Start("smsc", {"message_id=F-"}));
  const std::string link = LinkTo(smsc);
  gateway.Settings("[TOLVA]\r\nWebPort=" + std::to_string(FreeLoopbackPort()) +
                   "\r\nAccountingExtended=No\r\nModem1=" + link + "\r\n[" + link +
                   "]\r\nKeepAlive=0\r\nValidity=2h\r\n");
  ASSERT_TRUE(gateway.Start());
  SmppPeerLine line;
  ASSERT_TRUE(smsc.NextOf("PDU", line, "bind_transmitter", 20000)) << gateway.Output();

  std::string path;
  ASSERT_EQ(
      WriteUniqueQueueFile(path, GetQueueRootDir(), "REQ",
                           "[SMS]\r\nPhoneNumber=+447700900456\r\nSender=+447700900123\r\n"
                           "Data=Hello there\r\nReceiptRequested=Yes\r\nSubmitUser=alice\r\n"),
      1);
  ASSERT_TRUE(smsc.NextOf("PDU", line, "submit_sm", 20000)) << gateway.Output();
  EXPECT_EQ(line.Get("destination_addr"), "447700900456");
  EXPECT_EQ(line.Number("dest_addr_ton"), 1);
  EXPECT_EQ(line.Number("dest_addr_npi"), 1);
  EXPECT_EQ(line.Get("source_addr"), "447700900123");
  EXPECT_EQ(line.Number("source_addr_ton"), 1);
  EXPECT_EQ(line.Number("source_addr_npi"), 1);
  EXPECT_EQ(line.Get("short_message"), Hex("Hello there"));
  EXPECT_EQ(line.Number("registered_delivery"), 1);  // the sender asked for a receipt
  // The link's validity, two hours relative.  npm's parser turns it into a
  // date, which the peer does not print, so it is looked for in the PDU.
  EXPECT_NE(line.Get("raw").find(Hex(std::string("000000020000000R", 17))), std::string::npos)
      << line.Get("raw");
  EXPECT_EQ(line.Number("data_coding"), 0);

  EXPECT_TRUE(WaitFor([&] { return !fs::exists(path); }, 10000));
  const std::string name = fs::path(path).filename().string();
  std::vector<std::string> sent;
  EXPECT_TRUE(WaitFor([&] { return !(sent = gateway.OutLines(name)).empty(); }, 10000))
      << gateway.OutLog();
  ASSERT_EQ(sent.size(), 1u) << gateway.OutLog();
  EXPECT_NE(sent[0].find(",OK -- " + link + ","), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("SMSCMsgId=F-1"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("+447700900456"), std::string::npos) << sent[0];
  // The counters reach their files within the main loop's second.
  EXPECT_TRUE(WaitFor(
      [&] {
        return GatewayRun::CounterToday("SMSSENT") == 1 && GatewayRun::CounterToday("", link) == 1;
      },
      5000))
      << "sent " << GatewayRun::CounterToday("SMSSENT") << ", link "
      << GatewayRun::CounterToday("", link);
  EXPECT_EQ(GatewayRun::CounterToday("SMSFAILED"), 0u);
  EXPECT_EQ(GatewayRun::CounterToday("SMSRETRY"), 0u);
  EXPECT_EQ(gateway.Stop(), 0);
}

// Throttling (0x58) and a full message queue (0x14) are refusals for now:
// the message is put back with its retry section and offered again once
// its delay is over, never given up on the retry count (the limit here is
// 0, which would fail any other error at once).  Throttling, and a full
// queue where the link counts it as throttling, is tried five times in a
// row before the message is put back.
TEST(TolvasSmppLinks, AThrottledOrFullSmscGetsTheMessageAgainWhenItsDelayIsOver) {
  if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
  struct Case {
    int status;
    const char* linkKeys;
    const char* errorText;
    int submitsPerAttempt;
  };
  const char* const kFull = "ERROR: Message Queue Full - ESME_RMSGQFUL (0x14)";
  const Case cases[] = {
      {0x58, "",
       "ERROR: Throttling error (ESME has exceeded allowed message limits) - ESME_RTHROTTLED "
       "(0x58)",
       5},
      {0x14, "", kFull, 1},
      {0x14, "ThrottleForQFull=Yes\r\n", kFull, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.errorText) + " " + c.linkKeys);
    GatewayRun gateway("tolvas-refused");
    ASSERT_TRUE(gateway.Ready());
    SmppPeer smsc;
    ASSERT_TRUE(smsc.Start("smsc", {"submit_status=" + std::to_string(c.status)}));
    const std::string link = LinkTo(smsc);
    gateway.Settings("[TOLVA]\r\nWebPort=" + std::to_string(FreeLoopbackPort()) +
                     "\r\nAccountingExtended=No\r\nModem1=" + link + "\r\n[" + link +
                     "]\r\nKeepAlive=0\r\nSMPPThrottleErrorDelay=0\r\nRetryMaxAttempts=0\r\n"
                     "RetryDelay=3\r\nRetryDelayAfterAttempts=1\r\n" +
                     c.linkKeys);
    ASSERT_TRUE(gateway.Start());
    SmppPeerLine line;
    ASSERT_TRUE(smsc.NextOf("PDU", line, "bind_transmitter", 20000)) << gateway.Output();

    std::string path;
    ASSERT_EQ(WriteUniqueQueueFile(path, GetQueueRootDir(), "REQ",
                                   "[SMS]\r\nPhoneNumber=+447700900456\r\nData=later\r\n"),
              1);
    for (int n = 0; n < c.submitsPerAttempt; ++n)
      ASSERT_TRUE(smsc.NextOf("PDU", line, "submit_sm", 20000)) << "submit " << n;
    std::string text;
    ASSERT_TRUE(WaitFor(
        [&] { return (text = ReadTextFile(path)).find("RetryCount=1\r\n") != std::string::npos; },
        5000))
        << text;
    const auto putBack = std::chrono::steady_clock::now();
    EXPECT_NE(text.find("[SMS]\r\nPhoneNumber=+447700900456\r\nData=later\r\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\r\n[ErrorDetail]\r\nRetryCount=1\r\nLastRetryTime="), std::string::npos)
        << text;
    EXPECT_NE(text.find("LastErrorInfo=" + std::string(c.errorText) + " -- " + link + "\r\n"),
              std::string::npos)
        << text;
    EXPECT_FALSE(fs::exists(WithExtension(path, ".ERR")));

    // Nothing is offered again before the delay is over; then it is, and the
    // second put-back replaces the retry section rather than adding one.
    ASSERT_TRUE(smsc.NextOf("PDU", line, "submit_sm", 15000)) << gateway.Output();
    const auto waited = std::chrono::steady_clock::now() - putBack;
    // LastRetryTime holds whole seconds, so a delay of 2 s may end as soon as
    // just over 1 s after the rewrite that wrote it.
    EXPECT_GT(waited, std::chrono::seconds(1)) << "offered again before its delay";
    EXPECT_LE(waited, std::chrono::seconds(3 + 9)) << "offered again long after its delay";
    for (int n = 1; n < c.submitsPerAttempt; ++n)
      ASSERT_TRUE(smsc.NextOf("PDU", line, "submit_sm", 20000)) << "submit " << n;
    ASSERT_TRUE(WaitFor(
        [&] { return (text = ReadTextFile(path)).find("RetryCount=2\r\n") != std::string::npos; },
        5000))
        << text;
    size_t sections = 0;
    for (size_t at = text.find("[ErrorDetail]"); at != std::string::npos;
         at = text.find("[ErrorDetail]", at + 1))
      ++sections;
    EXPECT_EQ(sections, 1u) << text;
    EXPECT_EQ(
        gateway.OutLines("Retry Pending - " + std::string(c.errorText) + " -- " + link).size(),
        static_cast<size_t>(2 * c.submitsPerAttempt))
        << gateway.OutLog();
    EXPECT_TRUE(WaitFor([] { return GatewayRun::CounterToday("SMSRETRY") == 1; }, 5000))
        << "a message put back twice counts one retry, not "
        << GatewayRun::CounterToday("SMSRETRY");
    EXPECT_EQ(GatewayRun::CounterToday("SMSFAILED"), 0u);
    EXPECT_EQ(gateway.Stop(), 0);
    EXPECT_TRUE(fs::exists(path)) << "a refused message left the queue";
  }
}

// 0x0B (invalid destination) fails the message for good, however many
// tries it has left: the queue file goes, a ".ERR" copy of the message as
// it was submitted stays beside it (without the retry section of an earlier
// try), and the sender, who asked for a receipt, gets a REJECTD failure
// receipt in the inbound queue.
TEST(TolvasSmppLinks, AMessageTheSmscRejectsIsKeptAsErrAndReceiptedAsRejected) {
  if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
  GatewayRun gateway("tolvas-rejected");
  ASSERT_TRUE(gateway.Ready());
  SmppPeer smsc;
  ASSERT_TRUE(smsc.Start("smsc", {"submit_status=11"}));
  const std::string link = LinkTo(smsc);
  gateway.Settings("[TOLVA]\r\nWebPort=" + std::to_string(FreeLoopbackPort()) +
                   "\r\nAccountingExtended=No\r\nModem1=" + link + "\r\n[" + link +
                   "]\r\nKeepAlive=0\r\nRetryDelay=1\r\n");
  ASSERT_TRUE(gateway.Start());
  SmppPeerLine line;
  ASSERT_TRUE(smsc.NextOf("PDU", line, "bind_transmitter", 20000)) << gateway.Output();

  const std::string message =
      "[SMS]\r\nPhoneNumber=+447700900999\r\nSender=+447700900123\r\nData=Nowhere to go\r\n"
      "ReceiptRequested=Yes\r\nSubmitUser=alice\r\n";
  std::string path;
  ASSERT_EQ(WriteUniqueQueueFile(path, GetQueueRootDir(), "REQ",
                                 message +
                                     "[ErrorDetail]\r\nRetryCount=1\r\n"
                                     "LastRetryTime=20200101000000\r\n"
                                     "LastErrorInfo=ERROR -- " +
                                     link + "\r\n"),
            1);
  ASSERT_TRUE(smsc.NextOf("PDU", line, "submit_sm", 20000)) << gateway.Output();
  EXPECT_EQ(line.Get("destination_addr"), "447700900999");
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(path); }, 10000));
  EXPECT_EQ(ReadTextFile(WithExtension(path, ".ERR")), message);

  const std::string inbound = GetSmsInQueueDir();
  std::vector<std::string> receipts;
  ASSERT_TRUE(WaitFor(
      [&] {
        receipts.clear();
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(inbound, ignored))
          if (entry.path().extension() == ".REC") receipts.push_back(entry.path().string());
        return !receipts.empty();
      },
      5000))
      << "no receipt in " << inbound;
  ASSERT_EQ(receipts.size(), 1u);
  const std::string receipt = ReadTextFile(receipts[0]);
  const std::string id = fs::path(path).stem().string();
  EXPECT_EQ(receipt.rfind("[SMS-IN]\r\n", 0), 0u) << receipt;
  EXPECT_NE(receipt.find("ModemName=" + link + "\r\n"), std::string::npos) << receipt;
  EXPECT_NE(receipt.find("RouteToLocalUser=alice\r\n"), std::string::npos) << receipt;
  // The receipt comes from the recipient and goes to the sender.
  EXPECT_NE(receipt.find("Sender=+447700900999\r\n"), std::string::npos) << receipt;
  EXPECT_NE(receipt.find("PhoneNumber=+447700900123\r\n"), std::string::npos) << receipt;
  EXPECT_NE(receipt.find("Data=id:" + id + " sub:001 dlvrd:000 "), std::string::npos) << receipt;
  EXPECT_NE(receipt.find(" stat:REJECTD err:00B text:Nowhere to go\r\n"), std::string::npos)
      << receipt;
  EXPECT_NE(receipt.find("ReceiptFailed=Yes\r\n"), std::string::npos) << receipt;
  EXPECT_NE(receipt.find("ReceiptMessageId=" + id + "\r\n"), std::string::npos) << receipt;

  const std::vector<std::string> failed = gateway.OutLines(fs::path(path).filename().string());
  ASSERT_EQ(failed.size(), 1u) << gateway.OutLog();
  EXPECT_NE(failed[0].find(",ERROR: Invalid Dest Addr - ESME_RINVDSTADR (0x0B) -- " + link),
            std::string::npos)
      << failed[0];
  EXPECT_TRUE(WaitFor([] { return GatewayRun::CounterToday("SMSFAILED") == 1; }, 5000));
  EXPECT_EQ(GatewayRun::CounterToday("SMSSENT"), 0u);
  EXPECT_EQ(gateway.Stop(), 0);
}

}  // namespace

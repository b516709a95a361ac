// The gateway as a process whose SMSC goes away, npm's smpp SMSC on
// loopback: mid-stream with a submission unanswered, and while the link is
// idle.  Nothing is lost, and only what the SMSC never answered is sent
// twice.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "gateway/links/link_helpers.h"
#include "gateway/tolvas/tests/gateway_run.h"
#include "testing/peers.h"
#include "testing/smpp_peer.h"
#include "testing/wait_for.h"

namespace {

// The SMSC drops the connection with the fourth of eight submissions
// unanswered and its process goes; a new one comes up on the same port.
// Every message arrives, the three answered ones once, the unanswered one
// again (its response was lost) and the rest once over the new session.
TEST(TolvasSmppLostSmsc, AnSmscLostMidStreamLosesNothingAndResendsOnlyTheUnansweredMessage) {
  if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
  GatewayRun gateway("tolvas-lost-smsc");
  ASSERT_TRUE(gateway.Ready());
  SmppPeer dropping;
  ASSERT_TRUE(dropping.Start("smsc", {"close_at=4"}));
  const uint16_t port = dropping.port();
  const std::string link = LinkTo(dropping);
  gateway.Settings(TolvaSettings("Modem1=" + link + "\r\n[" + link +
                                 "]\r\nKeepAlive=0\r\nInitRetryDelay=1\r\nInitRetryDelayMax=1\r\n"
                                 "RetryDelay=1\r\nRetryDelayAfterAttempts=1\r\n"));
  ASSERT_TRUE(gateway.Start());
  SmppPeerLine line;
  ASSERT_TRUE(dropping.NextOf("PDU", line, "bind_transmitter", 20000)) << gateway.Output();

  constexpr int kMessages = 8;
  std::set<std::string> all;
  for (int n = 1; n <= kMessages; ++n) {
    const std::string recipient = "+4477009001" + std::to_string(10 + n);
    QueueMessage(recipient, "message " + std::to_string(n));
    all.insert(recipient.substr(1));
  }
  std::vector<std::string> before;
  for (;;) {
    ASSERT_TRUE(dropping.Next(line, 20000)) << "the SMSC did not drop the connection";
    if (line.kind == "CLOSED") break;
    if (line.kind == "PDU" && line.Get("command") == "submit_sm")
      before.push_back(line.Get("destination_addr"));
  }
  ASSERT_EQ(before.size(), 4u);
  dropping.Stop();

  SmppPeer back;
  ASSERT_TRUE(back.Start("smsc", {"port=" + std::to_string(port)}));
  std::vector<SmppPeerLine> after;
  ASSERT_TRUE(WaitFor(
      [&] {
        ReadSubmits(back, after, 10);
        return QueuedRequests() == 0;
      },
      30000))
      << gateway.Output();
  ReadSubmits(back, after, 200);

  std::multiset<std::string> resent;
  for (const SmppPeerLine& submit : after) resent.insert(submit.Get("destination_addr"));
  std::multiset<std::string> expected(all.begin(), all.end());
  for (size_t i = 0; i + 1 < before.size(); ++i) expected.erase(before[i]);  // answered
  EXPECT_EQ(resent, expected) << "the new session carried other messages than the unanswered "
                                 "and the unsent ones";
  EXPECT_EQ(resent.count(before.back()), 1u);
  EXPECT_EQ(gateway.OutLines(",OK -- " + link + ",").size(), static_cast<size_t>(kMessages))
      << gateway.OutLog();
  EXPECT_EQ(gateway.OutLines(",Retry Pending - ").size(), 1u) << gateway.OutLog();
  EXPECT_TRUE(WaitFor([] { return GatewayRun::CounterToday("SMSSENT") == kMessages; }, 5000));
  EXPECT_EQ(GatewayRun::CounterToday("SMSFAILED"), 0u);
  EXPECT_EQ(gateway.Stop(), 0);
}

// An SMSC that goes while the link is idle: the link notices by itself
// (it reports the failed reconnects), messages queued meanwhile wait
// untouched, and they go once each, with no failed try, when the SMSC is
// back.
TEST(TolvasSmppLostSmsc, AnSmscLostWhileIdleIsNoticedAndTheMessagesQueuedMeanwhileGoWhenItIsBack) {
  if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
  GatewayRun gateway("tolvas-idle-smsc");
  ASSERT_TRUE(gateway.Ready());
  SmppPeer first;
  ASSERT_TRUE(first.Start("smsc"));
  const uint16_t port = first.port();
  const std::string link = LinkTo(first);
  gateway.Settings(
      TolvaSettings("Modem1=" + link + "\r\n[" + link +
                    "]\r\nKeepAlive=0\r\nInitRetryDelay=1\r\nInitRetryDelayMax=1\r\n"));
  ASSERT_TRUE(gateway.Start());
  SmppPeerLine line;
  ASSERT_TRUE(first.NextOf("PDU", line, "bind_transmitter", 20000)) << gateway.Output();
  first.Stop();
  ASSERT_TRUE(WaitFor(
      [&] {
        return ReadTextFile(GetLinkErrorFilePath(link.c_str())).find("Unable to connect") !=
               std::string::npos;
      },
      15000))
      << "the link did not notice that its SMSC went\n"
      << gateway.Output();

  QueueMessage("+447700900201", "while down 1");
  QueueMessage("+447700900202", "while down 2");
  SmppPeer back;
  ASSERT_TRUE(back.Start("smsc", {"port=" + std::to_string(port)}));
  std::vector<SmppPeerLine> got;
  ASSERT_TRUE(WaitFor(
      [&] {
        ReadSubmits(back, got, 10);
        return QueuedRequests() == 0;
      },
      20000))
      << gateway.Output();
  ReadSubmits(back, got, 200);
  std::multiset<std::string> recipients;
  for (const SmppPeerLine& submit : got) recipients.insert(submit.Get("destination_addr"));
  EXPECT_EQ(recipients, (std::multiset<std::string>{"447700900201", "447700900202"}));
  EXPECT_TRUE(gateway.OutLines(",Retry Pending - ").empty()) << gateway.OutLog();
  EXPECT_EQ(gateway.Stop(), 0);
}

}  // namespace

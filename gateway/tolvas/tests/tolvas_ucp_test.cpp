// The gateway as a process with a UCP link towards the scripted SMSC
// testing/ucp_smsc.py on loopback, through libemberly.so: a queued message
// reaches the SMSC with its fields as Kannel's decode_emimsg reads them; a
// NACK whose code is in UCPRejectErrorCodes fails the message at once while
// another is retried; deliveries and notifications on the link and on its
// ReceivePort become inbound files, a notification naming the local id of
// the message it reports on.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/queue/queue_dirs.h"
#include "core/queue/unique_names.h"
#include "gateway/tolvas/tests/gateway_run.h"
#include "outside/halden/halden.h"
#include "testing/peers.h"
#include "testing/run_command.h"
#include "testing/test_files.h"
#include "testing/ucp_peer.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

// "UCP - 127.0.0.1:<port>" with its section: the SMSC's login, no
// keep-alive, short retry delays, and `extra` lines.
std::string UcpLink(const UcpSmscPeer& smsc) {
  // The same string is the Modem1 value, the section name and the text looked for in the sent log
  // and in ModemName, so the tests build it once and reuse it.
  return "UCP - 127.0.0.1:" + std::to_string(smsc.port());
}

// `tolva` lands before Modem1, among the gateway-wide lines, and `extra` after the link's own
// keys, inside its section. `tolva` must be empty or end in CRLF, or its last line would run into
// "Modem1=".
std::string Settings(const std::string& link, const std::string& tolva, const std::string& extra) {
  return TolvaSettings(
      tolva + "Modem1=" + link + "\r\n[" + link +
      "]\r\nUserName=quor\r\nPassword=secret\r\nKeepAlive=0\r\nInitRetryDelay=1\r\n"
      "RetryDelay=2\r\nRetryDelayAfterAttempts=1\r\n" +
      extra);
}

// The first file below `root` whose text holds `text`, "" when none.
std::string FileWith(const std::string& root, const std::string& text,
                     std::string* content = nullptr) {
  // Inbound files get names the tests can't know, so they are found by content. `content` is
  // written only on a match: a poll that times out leaves the caller's string as it was.
  for (const std::string& file : FilesBelow(root)) {
    const std::string bytes = ReadTextFile(file);
    if (bytes.find(text) != std::string::npos) {
      if (content != nullptr) *content = bytes;
      return file;
    }
  }
  return "";
}

TEST(TolvasUcpLinks, AQueuedMessageReachesTheSmscAsKannelReadsIt) {
  if (!PythonAvailable()) SKIP_WITHOUT_PEER("python3");
  GatewayRun gateway("tolvas-ucp");
  ASSERT_TRUE(gateway.Ready());
  UcpSmscPeer smsc;
  ASSERT_NO_FATAL_FAILURE(smsc.Start(gateway.home()));
  const std::string link = UcpLink(smsc);
  gateway.Settings(Settings(link, "", ""));
  ASSERT_TRUE(gateway.Start());
  // Operation 60 is the UCP session login. Waiting for it first tells a link that never opens
  // apart from a message that is never submitted.
  ASSERT_TRUE(smsc.WaitForFrames("IN ", "/O/60/", 1, 20000)) << gateway.Output();

  const std::string path = QueueMessage("+447700900456", "Hello over UCP");
  // This must be an ASSERT, since the first frame is indexed below and an empty list has none.
  ASSERT_TRUE(smsc.WaitForFrames("IN ", "/O/51/", 1, 20000)) << gateway.Output();
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(path); }, 10000));
  EXPECT_TRUE(WaitFor([&] { return !gateway.OutLines("OK -- " + link).empty(); }, 10000))
      << gateway.OutLog();
  const std::string submit = smsc.Frames("IN ", "/O/51/")[0];
  // The leading "+" goes out as "00". The recipient is the first field after the operation, so the
  // slashes on both sides pin the whole number.
  EXPECT_NE(submit.find("/O/51/00447700900456/"), std::string::npos) << submit;
  // The checks above need only python3; those below also need Kannel's decoder, so it is asked for
  // as late as possible.
  REQUIRE_PEER("decode_emimsg");
  const std::string decoded = RunCommand("decode_emimsg '" + submit + "' 2>/dev/null");
  EXPECT_NE(decoded.find("E50_ADC  \t00447700900456"), std::string::npos) << decoded;
  // Message type 3 is alphanumeric: its text travels as hex digits, which the decoder turns back
  // into characters.
  EXPECT_NE(decoded.find("E50_MT   \t3"), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("E50_AMSG \tHello over UCP"), std::string::npos) << decoded;
  EXPECT_EQ(gateway.Stop(), 0);
}

TEST(TolvasUcpLinks, ANackInTheRejectListFailsAtOnceAndAnotherIsRetried) {
  if (!PythonAvailable()) SKIP_WITHOUT_PEER("python3");
  GatewayRun gateway("tolvas-ucp-nack");
  ASSERT_TRUE(gateway.Ready());
  UcpSmscPeer smsc;
  // The peer matches recipients as they stand in the frame, hence "00447700900024" here for the
  // "+447700900024" queued below.
  ASSERT_NO_FATAL_FAILURE(
      smsc.Start(gateway.home(), {"--nack", "00447700900024=24", "--nack", "00447700900005=5"}));
  const std::string link = UcpLink(smsc);
  // Only code 24 is listed, so code 5 takes the retry path; ten attempts keep that message from
  // being given up while the test watches it.
  gateway.Settings(Settings(link, "UCPRejectErrorCodes=24\r\nRetryMaxAttempts=10\r\n", ""));
  ASSERT_TRUE(gateway.Start());
  ASSERT_TRUE(smsc.WaitForFrames("IN ", "/O/60/", 1, 20000)) << gateway.Output();

  const std::string rejected = QueueMessage("+447700900024", "too long");
  const std::string barred = QueueMessage("+447700900005", "barred for now");
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(rejected); }, 20000)) << gateway.OutLog();
  EXPECT_TRUE(fs::exists(fs::path(rejected).replace_extension(".ERR")));
  // The other stays queued with its retry count, and is offered again.
  EXPECT_TRUE(WaitFor(
      [&] { return ReadTextFile(barred).find("RetryCount=1\r\n") != std::string::npos; }, 10000))
      << ReadTextFile(barred);
  // Two frames are the first attempt and its retry; the RetryCount line alone would show only that
  // the refusal was recorded.
  EXPECT_TRUE(smsc.WaitForFrames("IN ", "/O/51/00447700900005/", 2, 20000));
  EXPECT_TRUE(fs::exists(barred));
  // Counted only after the other message has gone out twice, so that a wrong retry of this one
  // would have had time to show.
  EXPECT_EQ(smsc.Frames("IN ", "/O/51/00447700900024/").size(), 1u);
  EXPECT_EQ(gateway.Stop(), 0);
}

TEST(TolvasUcpLinks, DeliveriesAndNotificationsOnTheLinkAndItsReceivePortBecomeInboundFiles) {
  if (!PythonAvailable()) SKIP_WITHOUT_PEER("python3");
  GatewayRun gateway("tolvas-ucp-receive");
  ASSERT_TRUE(gateway.Ready());
  // Picked before the gateway starts, because the settings and the peer's cues must both name it.
  const uint16_t receivePort = FreeLoopbackPort();
  UcpSmscPeer smsc;
  ASSERT_NO_FATAL_FAILURE(smsc.Start(gateway.home(), {"--notify", "delivered"}));
  const std::string link = UcpLink(smsc);
  gateway.Settings(Settings(link, "EnableBulkSmsIn=No\r\n",
                            "Receive=Yes\r\nReceivePort=" + std::to_string(receivePort) + "\r\n"));
  ASSERT_TRUE(gateway.Start());
  ASSERT_TRUE(smsc.WaitForFrames("IN ", "/O/60/", 1, 20000)) << gateway.Output();
  // The login says nothing about the listener, and a delivery sent before it is up would find no
  // one on the port.
  ASSERT_TRUE(WaitFor([&] { return LoopbackPortListening(receivePort); }, 10000));

  std::string path;
  ASSERT_EQ(
      WriteUniqueQueueFile(path, GetQueueRootDir(), "REQ",
                           "[SMS]\r\nPhoneNumber=+447700900456\r\nSender=1234\r\nData=Track me\r\n"
                           "ReceiptRequested=Yes\r\nSubmitUser=alice\r\n"),
      1);
  // The queue file's name without its extension is the local message id that the receipt must
  // carry.
  const std::string id = fs::path(path).stem().string();
  smsc.Cue(
      R"({"op": "52", "fields": {"AdC": "1234", "OAdC": "0612345678"}, "text": "On the link"})");
  // "via" sends this one to the ReceivePort instead of the link's session; a different last digit
  // in OAdC tells the two senders apart.
  smsc.Cue(
      R"({"op": "52", "fields": {"AdC": "1234", "OAdC": "0612345679"}, "text": "On the port", "via": )" +
      std::to_string(receivePort) + "}");
  const std::string home = gateway.home();
  std::string onLink, onPort, receipt;
  EXPECT_TRUE(
      WaitFor([&] { return !FileWith(home, "Data=On the link\r\n", &onLink).empty(); }, 20000))
      << gateway.Output();
  EXPECT_TRUE(
      WaitFor([&] { return !FileWith(home, "Data=On the port\r\n", &onPort).empty(); }, 20000));
  EXPECT_TRUE(WaitFor(
      [&] { return !FileWith(home, "ReceiptMessageId=" + id + "\r\n", &receipt).empty(); }, 20000));
  EXPECT_NE(onLink.find("Sender=0612345678\r\n"), std::string::npos) << onLink;
  EXPECT_NE(onLink.find("ModemName=" + link + "\r\n"), std::string::npos) << onLink;
  EXPECT_NE(onPort.find("Sender=0612345679\r\n"), std::string::npos) << onPort;
  EXPECT_NE(receipt.find("ReceiptDelivered=Yes\r\n"), std::string::npos) << receipt;
  // The receipt's text also gives the local id.
  EXPECT_NE(receipt.find("Data=id:" + id + " "), std::string::npos) << receipt;
  // Positive results for both deliveries, one from the link and one from the listener, and for the
  // single notification.
  EXPECT_EQ(smsc.Frames("IN ", "/R/52/A/").size(), 2u);
  EXPECT_EQ(smsc.Frames("IN ", "/R/53/A/").size(), 1u);

  // A notification through the ReceivePort resolves as well: the listener
  // hands it on under the link's name.
  const uint16_t smscPort = smsc.port();
  // The first peer has to release its port, because the running gateway's settings still point
  // there and its link must reconnect to the second.
  smsc.Stop();
  UcpSmscPeer again;
  ASSERT_NO_FATAL_FAILURE(
      again.Start(gateway.home(), {"--port", std::to_string(smscPort), "--notify", "failed",
                                   "--notify-port", std::to_string(receivePort)}));
  ASSERT_EQ(WriteUniqueQueueFile(
                path, GetQueueRootDir(), "REQ",
                "[SMS]\r\nPhoneNumber=+447700900457\r\nSender=1234\r\nData=Track again\r\n"
                "ReceiptRequested=Yes\r\nSubmitUser=alice\r\n"),
            1);
  const std::string second = fs::path(path).stem().string();
  std::string failed;
  // The longer wait covers the reconnect as well as the submit and its notification.
  EXPECT_TRUE(WaitFor(
      [&] { return !FileWith(home, "ReceiptMessageId=" + second + "\r\n", &failed).empty(); },
      30000))
      << gateway.Output();
  EXPECT_NE(failed.find("ReceiptFailed=Yes\r\n"), std::string::npos) << failed;
  EXPECT_EQ(gateway.Stop(), 0);
}

}  // namespace

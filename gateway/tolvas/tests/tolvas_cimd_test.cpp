// The gateway as a process with CIMD links: a queued message reaches
// Kannel's test_cimd2 and the scripted SMSC of testing/cimd_smsc.py as
// they read it; a refusal in `CIMDRejectErrorCodes` fails the message at
// once; deliveries and status reports, on the link's connection and through
// its `ReceivePort`, become received files, receipts naming the local
// message id; gunk from the SMSC makes the link log and reconnect without
// losing the message.
#include <gtest/gtest.h>
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/queue/queue_dirs.h"
#include "core/queue/unique_names.h"
#include "gateway/tolvas/tests/curl_answer.h"
#include "gateway/tolvas/tests/gateway_run.h"
#include "outside/halden/halden.h"
#include "testing/cimd_smsc.h"
#include "testing/peers.h"
#include "testing/test_cimd2.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

std::string CimdLink(uint16_t port) {
  return "CIMD - 127.0.0.1:" + std::to_string(port);
}

// Only the last extension is exchanged, so the queue file X.REQ maps to X.ERR in the same folder,
// where the tests look for a failed message.
std::string WithExtension(const std::string& path, const char* extension) {
  return fs::path(path).replace_extension(extension).string();
}

// The received messages the inbound workers left in "SMS-IN" (".SMS"
// files), read whole.
std::vector<std::string> ReceivedFiles() {
  std::vector<std::string> texts;
  // With an error code the iterator of a folder that does not exist yet is simply empty instead of
  // throwing, so the tests can poll before the first message has arrived.
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(GetSmsInDir(), ignored))
    if (strcasecmp(entry.path().extension().string().c_str(), ".SMS") == 0)
      texts.push_back(ReadTextFile(entry.path().string()));
  return texts;
}

// The received file that holds `text`, "" when there is none.
std::string ReceivedWith(const std::string& text) {
  // Reads all files afresh on each call, which makes it fit for WaitFor. The first file containing
  // the text wins, so callers pass something that occurs in one message only, such as its id.
  for (const std::string& file : ReceivedFiles())
    if (file.find(text) != std::string::npos) return file;
  return "";
}

TEST(TolvasCimdLinks, AQueuedMessageReachesTestCimd2AsItReadsIt) {
  if (!TestCimd2Available()) SKIP_WITHOUT_PEER("Kannel's test_cimd2 (kannel-extras)");
  GatewayRun gateway("tolvas-cimd");
  ASSERT_TRUE(gateway.Ready());
  TestCimd2 smsc;
  const std::string log = gateway.home() + "test_cimd2.log";
  smsc.Start({"--activity", "1", "--logging", "2"}, log);
  // The SMSC must listen before the gateway starts, so the link's first connection succeeds and
  // the log shows a single login.
  ASSERT_TRUE(WaitFor([&] { return smsc.Listening(); }, 10000));
  const std::string link = CimdLink(smsc.port);
  gateway.Settings(TolvaSettings("Modem1=" + link + "\r\n[" + link +
                                 "]\r\nUserName=foo\r\nPassword=bar\r\nKeepAlive=0\r\n"));
  // Queued before the gateway runs, so the message has to be found by looking through the queue
  // folder at start.
  const std::string path = QueueMessage("+4412345", "Hi @ {x} 5€");
  ASSERT_TRUE(gateway.Start());
  // The request file disappears when the gateway is done with the message, whether sent or failed;
  // the OK line checked next tells which.
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(path); }, 20000)) << gateway.Output();
  EXPECT_TRUE(WaitFor([&] { return !gateway.OutLines("OK -- " + link).empty(); }, 10000))
      << gateway.OutLog();
  EXPECT_EQ(gateway.Stop(), 0);
  smsc.Stop();  // its log is complete once it ended
  const std::string text = ReadTextFile(log);
  EXPECT_NE(text.find("RCV: Login user 'foo', password 'bar'\nSND: Login OK"), std::string::npos)
      << text;
  // The plus of +4412345 goes out as the international prefix 00.
  EXPECT_NE(text.find("RCV: Submit to 004412345\n"), std::string::npos) << text;
  // The text as it travels in CIMD2's seven-bit notation: @ becomes _Oa, the braces _XX( and _XX),
  // and the euro sign _XXe, the _XX marking characters of the GSM extension table.
  EXPECT_NE(text.find("    Text: Hi _Oa _XX(x_XX) 5_XXe\n"), std::string::npos) << text;
  // First and last occurrence coincide only when there is exactly one.
  EXPECT_EQ(text.find("password 'bar'\n"), text.rfind("password 'bar'\n")) << "one login only";
}

// Web sends over a CIMD link: a long GSM 7-bit text goes as two segments
// of text beside their concatenation headers, and Greek that needs UCS-2
// keeps its capitals.
TEST(TolvasCimdLinks, ALongTextAndGreekFromTheWebReachTestCimd2AsTheyWereWritten) {
  if (!TestCimd2Available()) SKIP_WITHOUT_PEER("Kannel's test_cimd2 (kannel-extras)");
  GatewayRun gateway("tolvas-cimd-web");
  ASSERT_TRUE(gateway.Ready());
  TestCimd2 smsc;
  const std::string log = gateway.home() + "test_cimd2.log";
  smsc.Start({"--activity", "1", "--logging", "2"}, log);
  ASSERT_TRUE(WaitFor([&] { return smsc.Listening(); }, 10000));
  const std::string link = CimdLink(smsc.port);
  // The port is kept only inside this URL; the settings below cut it out again after the last
  // colon.
  const std::string web = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  gateway.Settings("[TOLVA]\r\nWebPort=" + web.substr(web.rfind(':') + 1) +
                   "\r\nAccountingExtended=No\r\nModem1=" + link + "\r\n[" + link +
                   "]\r\nUserName=foo\r\nPassword=bar\r\nKeepAlive=0\r\n");
  ASSERT_TRUE(gateway.Start());
  ASSERT_TRUE(WaitFor([&] { return Curl(web + "/").status != 0; }, 20000)) << gateway.Output();
  std::string text;
  while (text.size() < 170) text += "Long text over CIMD2. ";
  // 170 characters exceed the 160 of a single GSM 7-bit message. With a concatenation header a
  // segment holds 153, so the text splits into 153 and 17.
  text.resize(170);
  std::string query = text;
  // The text goes straight into the URL, where a space is not allowed. The search resumes at the
  // inserted "%", so it moves on to the next space and ends when none is left.
  for (size_t at = query.find(' '); at != std::string::npos; at = query.find(' ', at))
    query.replace(at, 1, "%20");
  EXPECT_EQ(Curl(web + "/?PhoneNumber=%2B4412345&Text=" + query).status, 200);
  EXPECT_EQ(
      Curl(web + "/?PhoneNumber=%2B4412345&Text=%CE%95%CE%BB%CE%BB%CE%B7%CE%BD%CE%B9%CE%BA%CE%AC")
          .status,
      200);
  // One OK line per submitted part: two segments of the long text and one Greek message make
  // three.
  EXPECT_TRUE(WaitFor([&] { return gateway.OutLines("OK -- " + link).size() >= 3; }, 20000))
      << gateway.OutLog();
  EXPECT_EQ(gateway.Stop(), 0);
  smsc.Stop();  // its log is complete once it ended
  const std::string got = ReadTextFile(log);
  // The header ends in total and part number: 0201 is part 1 of 2, 0202 is part 2 of 2.
  EXPECT_NE(got.find("0201\n    Text: " + text.substr(0, 153) + "\n"), std::string::npos) << got;
  EXPECT_NE(got.find("0202\n    Text: " + text.substr(153) + "\n"), std::string::npos) << got;
  // Eight Greek letters as 16 bytes of big-endian UCS-2, beginning with 0395 for the capital
  // epsilon that was sent as %CE%95.
  EXPECT_NE(got.find("    Data coding: 8\n    Text (binary): 039503BB03BB03B703BD03B903BA03AC\n"),
            std::string::npos)
      << got;
  // A single binary text means that the long message did not fall back to binary and the Greek one
  // was submitted once.
  EXPECT_EQ(got.find("Text (binary)"), got.rfind("Text (binary)")) << got;
}

TEST(TolvasCimdLinks, ARefusalInTheRejectListFailsTheMessageAtOnce) {
  if (!PythonAvailable()) SKIP_WITHOUT_PEER("python3");
  GatewayRun gateway("tolvas-cimd-refused");
  ASSERT_TRUE(gateway.Ready());
  CimdSmsc smsc;
  // A fatal assertion inside Start would only leave Start itself; this wrapper ends the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(smsc.Start(gateway.home() + "record.txt"));
  ASSERT_EQ(smsc.Cue("refuse 300"), "OK");
  const std::string link = CimdLink(smsc.port());
  // The reject list is written ahead of the link's section, while RetryDelay belongs to the link
  // and is small so that the retry below falls within the wait.
  gateway.Settings(TolvaSettings("CIMDRejectErrorCodes=300\r\nModem1=" + link + "\r\n[" + link +
                                 "]\r\nUserName=user\r\nPassword=secret\r\nKeepAlive=0\r\n"
                                 "RetryDelay=1\r\n"));
  ASSERT_TRUE(gateway.Start());
  const std::string path = QueueMessage("+4412345", "refused");
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(path); }, 20000)) << gateway.Output();
  // The failed message stays on disk under the .ERR extension, beside the place of its request.
  EXPECT_TRUE(fs::exists(WithExtension(path, ".ERR")));
  // 03 is CIMD2's submit operation, so this counts the attempts to send.
  EXPECT_EQ(smsc.Received("03").size(), 1u) << "retried a refusal in the reject list";
  // A refusal outside the list is retried.
  ASSERT_EQ(smsc.Cue("refuse 9 1"), "OK");
  const std::string again = QueueMessage("+4412345", "once more");
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(again); }, 30000)) << gateway.Output();
  EXPECT_FALSE(fs::exists(WithExtension(again, ".ERR")));
  // The count covers the whole test: one attempt for the first message, then a refused and a
  // successful one for the second.
  EXPECT_EQ(smsc.Received("03").size(), 3u);
  EXPECT_EQ(gateway.Stop(), 0);
}

TEST(TolvasCimdLinks, DeliveriesAndStatusReportsBecomeReceivedFiles) {
  if (!PythonAvailable()) SKIP_WITHOUT_PEER("python3");
  GatewayRun gateway("tolvas-cimd-in");
  ASSERT_TRUE(gateway.Ready());
  CimdSmsc smsc;
  // The 4 chosen for the reports is the CIMD2 status for a delivered message and must come out as
  // stat:DELIVRD below.
  ASSERT_NO_FATAL_FAILURE(smsc.Start(gateway.home() + "record.txt", {"--reports", "4"}));
  const std::string link = CimdLink(smsc.port());
  // A second port on which the gateway itself listens, apart from the connection it opens to the
  // SMSC.
  const uint16_t receivePort = FreeLoopbackPort();
  gateway.Settings(TolvaSettings("Modem1=" + link + "\r\n[" + link +
                                 "]\r\nUserName=user\r\nPassword=secret\r\nKeepAlive=0\r\n"
                                 "Receive=Yes\r\nReceivePort=" +
                                 std::to_string(receivePort) + "\r\n"));
  ASSERT_TRUE(gateway.Start());
  // 01 is the login operation. Waiting for it makes sure the link is up before the request is
  // written.
  ASSERT_TRUE(WaitFor([&] { return !smsc.Received("01").empty(); }, 20000)) << gateway.Output();

  std::string path;
  // Written by hand because the receipt test depends on Sender, ReceiptRequested and SubmitUser
  // being in the request.
  ASSERT_EQ(
      WriteUniqueQueueFile(path, GetQueueRootDir(), "REQ",
                           "[SMS]\r\nPhoneNumber=+4412345\r\nSender=+3581234\r\n"
                           "Data=receipt please\r\nReceiptRequested=Yes\r\nSubmitUser=alice\r\n"),
      1);
  // The local message id is the queue file's name without folder and extension, and the receipt
  // must name exactly this id.
  const std::string id = fs::path(path).stem().string();
  std::string receipt;
  // The assignment inside the condition keeps the text that ended the wait, so the checks below
  // examine the same file.
  ASSERT_TRUE(
      WaitFor([&] { return !(receipt = ReceivedWith("ReceiptMessageId=" + id)).empty(); }, 20000))
      << gateway.Output();
  EXPECT_NE(receipt.find("ReceiptDelivered=Yes\r\n"), std::string::npos) << receipt;
  EXPECT_NE(receipt.find("Data=id:" + id + " sub:001 dlvrd:001 "), std::string::npos) << receipt;
  EXPECT_NE(receipt.find(" stat:DELIVRD err:000\r\n"), std::string::npos) << receipt;
  EXPECT_NE(receipt.find("ModemName=" + link + "\r\n"), std::string::npos) << receipt;
  // The receipt comes from the recipient and goes to the sender.
  EXPECT_NE(receipt.find("Sender=+4412345\r\n"), std::string::npos) << receipt;
  EXPECT_NE(receipt.find("PhoneNumber=+3581234\r\n"), std::string::npos) << receipt;

  // Field 021 is the destination, 023 the originator and 033 the text, where _-- stands for an
  // underscore: on_--the_--link is read as on_the_link. The SMSC script returns the gateway's
  // answer, 70 being the positive response to a delivery, followed by the packet number.
  ASSERT_EQ(smsc.Cue("deliver 021:4412345 023:5551234 033:on_--the_--link"), "OK 70:004 ");
  // The same kind of delivery over a connection to ReceivePort. The packet number runs on from 004
  // to 006, as an SMSC numbers its own packets evenly.
  ASSERT_EQ(smsc.Cue("deliver-to " + std::to_string(receivePort) +
                     " 021:4412345 023:5551234 033:by_--the_--port_XXe"),
            "OK 70:006 ");
  std::string onLink, byPort;
  ASSERT_TRUE(WaitFor(
      [&] {
        onLink = ReceivedWith("Data=on_the_link\r\n");
        // The bytes E2 82 AC are the euro sign in UTF-8, decoded from _XXe.
        byPort = ReceivedWith("Data=by_the_port\xE2\x82\xAC\r\n");
        return !onLink.empty() && !byPort.empty();
      },
      20000))
      << gateway.Output();
  // Both routes must give the same result; in particular a message that came in through the port
  // still names the link in ModemName.
  for (const std::string& file : {onLink, byPort}) {
    EXPECT_NE(file.find("Sender=5551234\r\n"), std::string::npos) << file;
    EXPECT_NE(file.find("PhoneNumber=4412345\r\n"), std::string::npos) << file;
    EXPECT_NE(file.find("ModemName=" + link + "\r\n"), std::string::npos) << file;
  }
  EXPECT_EQ(gateway.Stop(), 0);
}

TEST(TolvasCimdLinks, GunkFromTheSmscMakesTheLinkReconnectWithoutLosingTheMessage) {
  if (!TestCimd2Available()) SKIP_WITHOUT_PEER("Kannel's test_cimd2 (kannel-extras)");
  if (!PythonAvailable()) SKIP_WITHOUT_PEER("python3");
  GatewayRun gateway("tolvas-cimd-spew");
  ASSERT_TRUE(gateway.Ready());
  TestCimd2 spew;
  spew.Start({"--spew", "1"}, gateway.home() + "spew.log");
  ASSERT_TRUE(WaitFor([&] { return spew.Listening(); }, 10000));
  const std::string link = CimdLink(spew.port);
  // The small timeout and retry delay let the link give up on the gunk and reconnect several times
  // within the waits below.
  gateway.Settings(TolvaSettings("Modem1=" + link + "\r\n[" + link +
                                 "]\r\nUserName=user\r\nPassword=secret\r\nKeepAlive=0\r\n"
                                 "CommandTimeout=2\r\nInitRetryDelay=1\r\n"));
  const std::string path = QueueMessage("+4412345", "kept");
  ASSERT_TRUE(gateway.Start());
  ASSERT_TRUE(WaitFor([&] { return !gateway.OutLines("CIMD Failure -- ").empty(); }, 20000))
      << gateway.Output();
  // A broken link is no verdict on the message, so its request file must still be in the queue.
  EXPECT_TRUE(fs::exists(path));
  // Then an SMSC that speaks CIMD2 on the same port takes the message.
  spew.Stop();
  // It takes over the port the first SMSC has just given up, because the link's name and settings
  // are tied to that port.
  CimdSmsc smsc;
  ASSERT_NO_FATAL_FAILURE(
      smsc.Start(gateway.home() + "record.txt", {"--port", std::to_string(spew.port)}));
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(path); }, 60000)) << gateway.OutLog();
  const std::vector<std::string> submits = smsc.Received("03");
  // Exactly one submit shows that the reconnects neither lost the message nor sent it twice.
  ASSERT_EQ(submits.size(), 1u);
  // Fields are separated by tabs, so the match covers the whole text field and not just a part of
  // it.
  EXPECT_NE(submits[0].find("\t033:kept\t"), std::string::npos) << submits[0];
  EXPECT_FALSE(fs::exists(WithExtension(path, ".ERR")));
  EXPECT_EQ(gateway.Stop(), 0);
}

}  // namespace

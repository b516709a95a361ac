// What SMPP links receive, with link threads running against npm's smpp
// SMSC: mobile-originated messages and receipts (text and TLV forms) become
// inbound queue files with the receipt's SMSC id resolved to the message
// the link sent; a separate receiver connection delivers while the
// transmitter sends; deliveries are answered only once their file exists,
// and one whose file cannot be written gets a temporary error so that the
// SMSC sends it again.  And the UCP/CIMD listeners' address filter.
#include "gateway/links/link_receive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/activity_logs.h"
#include "core/base/day_counters.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_dirs_testing.h"
#include "core/queue/unique_names.h"
#include "gateway/inbound/inbound_routing.h"
#include "gateway/inbound/inbound_routing_testing.h"
#include "gateway/links/tests/link_thread_fixture.h"
#include "outside/halden/halden.h"
#include "testing/smpp_peer.h"
#include "testing/test_files.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

constexpr long kTemporaryError = 0x64;  // ESME_RX_T_APPN

std::string OutLog() {
  std::string out;
  for (const std::string& log : FilesBelow(HaldenDirectory(GetLogDirectory)))
    if (log.find("SMSOUT-") != std::string::npos) out += ReadTextFile(log);
  return out;
}

class LinkReceiveTest : public LinkThreadFixture {
 protected:
  LinkReceiveTest() : LinkThreadFixture("link-receive") {}
  void TearDown() override {
    LinkThreadFixture::TearDown();
    smsc_.Stop();
    ResetInboundRoutingCache();
  }

  // Starts the SMSC (with `peerOptions`) and link 1 with `link` lines in
  // its section ("@@SMSCPort@@" there is the SMSC's port) and `tolva` lines
  // in [TOLVA]; waits for the binds named in `binds`.  A `linkPort` other
  // than 0 is the port the link's name gives.
  void StartLink(const std::string& link, const std::string& tolva,
                 const std::vector<std::string>& binds,
                 const std::vector<std::string>& peerOptions = {}, uint16_t linkPort = 0) {
    ASSERT_TRUE(smsc_.Start("smsc", peerOptions));
    link_ = "SMPP - 127.0.0.1:" + std::to_string(linkPort != 0 ? linkPort : smsc_.port());
    std::string lines = link;
    const std::string placeholder = "@@SMSCPort@@";
    for (size_t at; (at = lines.find(placeholder)) != std::string::npos;)
      lines.replace(at, placeholder.size(), std::to_string(smsc_.port()));
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary)
        << "[TOLVA]\r\nModem1=" << link_ << "\r\nAccountingExtended=No\r\nEnableBulkSmsIn=No\r\n"
        << tolva << "[" << link_ << "]\r\nKeepAlive=0\r\n"
        << lines;
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    ResetQueueDirKeys();
    ResetInboundRoutingCache();
    InitCounters();
    CloseOutLog();  // today's log of this home
    smsIn_ = GetSmsInDir();
    ASSERT_NO_FATAL_FAILURE(LinkThreadFixture::StartLink(1));
    std::vector<std::string> seen;
    SmppPeerLine line;
    while (seen.size() < binds.size() && smsc_.NextOf("PDU", line, "", 15000))
      if (line.Get("command").rfind("bind_", 0) == 0) seen.push_back(line.Get("command"));
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> wanted = binds;
    std::sort(wanted.begin(), wanted.end());
    ASSERT_EQ(seen, wanted);
  }

  // Queues a message for the SMSC and waits until the link sent it.
  // Result its tracking name (the file name without extension).
  std::string Send(const std::string& recipient, const std::string& text) {
    std::string name;
    EXPECT_EQ(WriteUniqueQueueFile(name, GetQueueRootDir(), "REQ",
                                   "[SMS]\r\nPhoneNumber=" + recipient +
                                       "\r\nSender=+447700900123\r\n"
                                       "ReceiptRequested=Yes\r\nData=" +
                                       text + "\r\n"),
              1);
    AddCounter(kGaugeOutQueue, 1);
    SmppPeerLine submit;
    EXPECT_TRUE(smsc_.NextOf("PDU", submit, "submit_sm", 15000));
    EXPECT_EQ(submit.Get("short_message"), TextToHex(text));
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(name); }, 10000)) << "the message stayed queued";
    const std::string file = fs::path(name).filename().string();
    return file.substr(0, file.rfind('.'));
  }

  void Deliver(const std::string& fields, const std::string& to = "") {
    smsc_.Send(R"({"send": "deliver_sm", )" + (to.empty() ? "" : R"("to": ")" + to + R"(", )") +
               R"("fields": {)" + fields + "}}");
  }

  // The status of the next deliver_sm_resp.
  long Answer() {
    SmppPeerLine answer;
    if (!smsc_.NextOf("RESP", answer, "deliver_sm_resp", 15000)) return -1;
    return answer.Number("command_status");
  }

  // The inbound queue file that holds `text`, or "".
  std::string InboundWith(const std::string& text, std::string* path = nullptr) {
    for (const std::string& file : FilesBelow(smsIn_)) {
      const std::string content = ReadTextFile(file);
      if (content.find(text) != std::string::npos) {
        if (path != nullptr) *path = file;
        return content;
      }
    }
    return "";
  }

  // Deliveries are answered after their file is written, and with the
  // temporary error while none can be: the SMSC's copy sent again then
  // arrives once.
  void CheckAnswersFollowTheFiles() {
    for (int i = 1; i <= 5; ++i)
      Deliver(
          R"("source_addr": "447700900999", "destination_addr": "12345", "short_message": {"hex": ")" +
          TextToHex("burst " + std::to_string(i)) + R"("})");
    for (int i = 1; i <= 5; ++i) {
      ASSERT_EQ(Answer(), 0) << "delivery " << i;
      EXPECT_GE(FilesBelow(smsIn_).size(), static_cast<size_t>(i))
          << "answered before it was written";
    }
    EXPECT_EQ(FilesBelow(smsIn_).size(), 5u);

    // No inbound queue can be made while a file stands where it belongs.
    fs::remove_all(smsIn_);
    std::ofstream(smsIn_.substr(0, smsIn_.size() - 1)) << "in the way";
    const std::string again = R"("source_addr": "447700900999", "destination_addr": "12345", )"
                              R"("short_message": {"hex": ")" +
                              TextToHex("try again") + R"("})";
    Deliver(again);
    EXPECT_EQ(Answer(), kTemporaryError);
    fs::remove(smsIn_.substr(0, smsIn_.size() - 1));
    Deliver(again);
    EXPECT_EQ(Answer(), 0);
    const std::vector<std::string> files = FilesBelow(smsIn_);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(ReadTextFile(files[0]).find("\r\nData=try again\r\n"), std::string::npos);
    EXPECT_EQ(GetCounterValue(kGaugeInQueue), 6u);
    EXPECT_EQ(GetCounterValue(kCounterReceived), 6u);
  }

  SmppPeer smsc_;
  std::string link_;
  std::string smsIn_;
};

TEST_F(LinkReceiveTest, MessagesAndReceiptsBecomeInboundFilesWithTheSentMessageResolved) {
  ASSERT_NO_FATAL_FAILURE(
      StartLink("Receive=Yes\r\nReceiveSingleConnection=Yes\r\n", "", {"bind_transceiver"}));
  const std::string first = Send("+447700900456", "first");    // SMSC-1
  const std::string second = Send("+447700900457", "second");  // SMSC-2

  Deliver(R"("source_addr_ton": 1, "source_addr_npi": 1, "source_addr": "447700900999",
      "destination_addr": "12345", "short_message": {"hex": ")" +
          TextToHex("Hi there\nsecond line") + R"("})");
  Deliver(R"("source_addr": "447700900456", "destination_addr": "447700900123", "esm_class": 4,
      "receipted_message_id": "SMSC-1", "message_state": 2)");
  Deliver(R"("source_addr": "447700900457", "destination_addr": "447700900123", "esm_class": 4,
      "short_message": {"hex": ")" +
          TextToHex("id:SMSC-2 sub:001 dlvrd:000 submit date:2612170400 "
                    "done date:2612170401 stat:UNDELIV err:001") +
          R"("})");
  Deliver(R"("source_addr": "447700900458", "esm_class": 4, "receipted_message_id": "ELSEWHERE",
      "message_state": 2)");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Answer(), 0) << "delivery " << i + 1;
  ASSERT_TRUE(WaitFor([&] { return FilesBelow(smsIn_).size() == 4; }, 5000));

  std::string path;
  const std::string mo = InboundWith("Data=Hi there\\nsecond line\r\n", &path);
  EXPECT_EQ(fs::path(path).extension(), ".in");
  EXPECT_EQ(mo.rfind("[SMS-IN]\r\nModemName=" + link_ +
                         "\r\nSender=+447700900999\r\nPhoneNumber=12345\r\n",
                     0),
            0u)
      << mo;

  const std::string tlv = InboundWith("ReceiptMessageId=" + first + "\r\n", &path);
  EXPECT_EQ(fs::path(path).extension(), ".rec");
  EXPECT_NE(tlv.find("\r\nReceiptDelivered=Yes\r\n"), std::string::npos) << tlv;

  const std::string text = InboundWith("ReceiptMessageId=" + second + "\r\n", &path);
  EXPECT_EQ(fs::path(path).extension(), ".rec");
  EXPECT_NE(text.find("\r\nReceiptFailed=Yes\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("stat:UNDELIV"), std::string::npos) << text;

  // A receipt for no message of this link waits for the receipt worker.
  InboundWith("Sender=447700900458", &path);
  EXPECT_EQ(fs::path(path).extension(), ".rct");

  EXPECT_EQ(GetCounterValue(kGaugeInQueue), 3u);
  EXPECT_EQ(GetCounterValue(kGaugeReceiptQueue), 1u);
}

TEST_F(LinkReceiveTest, ASeparateReceiverDeliversWhileTheTransmitterSends) {
  ASSERT_NO_FATAL_FAILURE(StartLink("Receive=Yes\r\nReceiveSingleConnection=No\r\n", "",
                                    {"bind_transmitter", "bind_receiver"}));
  // A message to send and a delivery on the receiver at the same time.
  std::string queued;
  ASSERT_EQ(WriteUniqueQueueFile(queued, GetQueueRootDir(), "REQ",
                                 "[SMS]\r\nPhoneNumber=+447700900456\r\nData=meanwhile\r\n"),
            1);
  AddCounter(kGaugeOutQueue, 1);
  Deliver(R"("source_addr": "447700900999", "destination_addr": "12345",
      "short_message": {"hex": ")" +
              TextToHex("to the receiver") + R"("})",
          "receiver");
  bool submitted = false, answered = false;
  SmppPeerLine line;
  while (!(submitted && answered) && smsc_.Next(line, 15000)) {
    if (line.kind == "PDU" && line.Get("command") == "submit_sm") {
      EXPECT_EQ(line.Get("short_message"), TextToHex("meanwhile"));
      submitted = true;
    } else if (line.kind == "RESP" && line.Get("command") == "deliver_sm_resp") {
      EXPECT_EQ(line.Number("command_status"), 0);
      answered = true;
    }
  }
  EXPECT_TRUE(submitted) << "the transmitter sent nothing";
  ASSERT_TRUE(answered) << "the receiver did not answer";
  EXPECT_NE(InboundWith("Data=to the receiver\r\n"), "");
  EXPECT_EQ(FilesBelow(smsIn_).size(), 1u);
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(queued); }, 10000));
}

TEST_F(LinkReceiveTest, TheReceiverConnectsOnItsOwnPortAndReportsItsOwnFailures) {
  // The link name's port is dead; ReceiverPort's server port is the SMSC.
  int stage = 0, error = 0;
  const Socket probe = TcpListen("127.0.0.1", 0, 1, &stage, &error);
  const uint16_t dead = SocketLocalPort(probe);
  CloseSocket(probe);
  ASSERT_NO_FATAL_FAILURE(StartLink("Receive=Yes\r\nReceiverPort=:@@SMSCPort@@\r\n", "",
                                    {"bind_receiver"}, {"receiver_bind_status=13"}, dead));
  // The refused login is the receiver's failure; the transmitter reports
  // its own connect failures apart.
  ASSERT_TRUE(WaitFor(
      [] {
        return OutLog().find(
                   "SMPP Failure -- Unable to login to SMPP server with specified parameters:") !=
               std::string::npos;
      },
      10000))
      << OutLog();
  EXPECT_NE(OutLog().find("Unable to connect to SMPP server at 127.0.0.1:" + std::to_string(dead)),
            std::string::npos)
      << OutLog();
}

TEST_F(LinkReceiveTest, DeliveriesAreAnsweredOnlyOnceTheirFileIsWritten) {
  ASSERT_NO_FATAL_FAILURE(
      StartLink("Receive=Yes\r\nReceiveSingleConnection=Yes\r\n", "", {"bind_transceiver"}));
  CheckAnswersFollowTheFiles();
}

TEST_F(LinkReceiveTest, QueuedDeliveriesAreAnsweredOnlyOnceTheirFileIsWritten) {
  ASSERT_NO_FATAL_FAILURE(
      StartLink("Receive=Yes\r\nReceiveSingleConnection=Yes\r\nWindowSize=5\r\n",
                "AsyncReceiveMessages=Yes\r\nAsyncCallbackThreads=2\r\n", {"bind_transceiver"}));
  CheckAnswersFollowTheFiles();
}

// --- UCP and CIMD listeners ---------------------------------------------------------

class ReceiveListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("receive-listener");
    ASSERT_FALSE(home_.empty());
    gSettings.stopFlag = 0;
    CloseOutLog();  // today's log of this home, not of an earlier one
  }
  void TearDown() override {
    EXPECT_TRUE(WaitFor([] { return GetActiveThreadCount() == 0; }, 10000));
    CloseOutLog();
    RemoveTestHome(home_);
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  void Settings(const std::string& link, const std::string& lines) {
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary) << "[" << link << "]\r\n" << lines;
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
  }
  std::string home_;
};

TEST_F(ReceiveListenerTest, OnlyTheLinksSmscAddressesMayDeliver) {
  const struct {
    const char* link;
    const char* allowed;  // ReceiveAllowedIP, "" for none
    const char* peer;
    int expected;
  } cases[] = {
      {"UCP - 127.0.0.1:5000", "", "127.0.0.1", 1},
      {"UCP - 127.0.0.1:5000", "", "127.0.0.2", 0},
      {"CIMD - localhost:5000", "", "127.0.0.1", 1},
      {"UCP - 127.0.0.1:5000", "10.1.2.*, 192.168.0.5", "10.1.2.9", 1},
      {"UCP - 127.0.0.1:5000", "10.1.2.*, 192.168.0.5", "192.168.0.5", 1},
      {"UCP - 127.0.0.1:5000", "10.1.2.*, 192.168.0.5", "127.0.0.1",
       0},  // the key replaces the default
      {"UCP - 127.0.0.1:5000", "10.1.2.*", "10.1.20.9", 0},
      {"UCP - 127.0.0.1:5000", "", "", 0},
      {"UCP - no.such.host.invalid:5000", "", "127.0.0.1", 0},
  };
  for (const auto& c : cases) {
    Settings(c.link, c.allowed[0] != '\0'
                         ? std::string(kReceiveAllowedKey) + "=" + c.allowed + "\r\n"
                         : "");
    EXPECT_EQ(IsAllowedReceiveAddress(c.link, c.peer), c.expected)
        << c.link << " " << c.allowed << " " << c.peer;
  }
}

TEST_F(ReceiveListenerTest, AnotherAddressIsLoggedAndClosedAndTheLinksOwnIsServed) {
  for (const bool cimd : {false, true}) {
    SCOPED_TRACE(cimd ? "CIMD" : "UCP");
    const std::string link = std::string(cimd ? "CIMD" : "UCP") + " - 127.0.0.1:5000";
    const uint16_t port = FreeLoopbackPort();
    // Another SMSC: only 127.0.0.2 may deliver.
    Settings(link, "Receive=Yes\r\nReceivePort=" + std::to_string(port) + "\r\n" +
                       kReceiveAllowedKey + "=127.0.0.2\r\n");
    std::shared_ptr<LinkReceiverRecord> listener = StartLinkReceiveListener(link, cimd);
    ASSERT_TRUE(listener);
    int error = 0;
    Socket client = kInvalidSocket;
    ASSERT_TRUE(WaitFor(
        [&] {
          client = TcpConnect("127.0.0.1", port, 1000, &error);
          return client != kInvalidSocket;
        },
        5000));
    char byte;
    EXPECT_EQ(WaitReadable(client, 5000), 1);
    EXPECT_EQ(RecvBytes(client, &byte, 1), 0) << "the connection stayed open";
    CloseSocket(client);
    ASSERT_TRUE(WaitFor(
        [] { return OutLog().find("connection from 127.0.0.1 refused") != std::string::npos; },
        5000))
        << OutLog();
    StopLinkReceiveListener(listener, 5000);
    const size_t refused = Count(OutLog(), "refused");

    // The link's own SMSC gets in; without the protocol library the
    // connection is released again, and nothing is refused.
    Settings(link, "Receive=Yes\r\nReceivePort=" + std::to_string(port) + "\r\n");
    listener = StartLinkReceiveListener(link, cimd);
    ASSERT_TRUE(WaitFor(
        [&] {
          client = TcpConnect("127.0.0.1", port, 1000, &error);
          return client != kInvalidSocket;
        },
        5000));
    EXPECT_EQ(WaitReadable(client, 5000), 1);
    CloseSocket(client);
    StopLinkReceiveListener(listener, 5000);
    EXPECT_EQ(Count(OutLog(), "refused"), refused) << OutLog();
  }
}

TEST_F(ReceiveListenerTest, AListenerThatCannotListenReportsOnceAndEnds) {
  // ReceivePort 0: no listener, ended at once.
  Settings("UCP - 127.0.0.1:5000", "Receive=Yes\r\nReceivePort=0\r\n");
  std::shared_ptr<LinkReceiverRecord> listener =
      StartLinkReceiveListener("UCP - 127.0.0.1:5000", false);
  ASSERT_TRUE(listener);
  EXPECT_TRUE(WaitFor([&] { return listener->ended.load() != 0; }, 2000));

  // A port already taken.
  int stage = 0, error = 0;
  const Socket taken = TcpListen("", 0, 1, &stage, &error);
  ASSERT_NE(taken, kInvalidSocket);
  Settings("UCP - 127.0.0.1:5000",
           "Receive=Yes\r\nReceivePort=" + std::to_string(SocketLocalPort(taken)) + "\r\n");
  listener = StartLinkReceiveListener("UCP - 127.0.0.1:5000", false);
  EXPECT_TRUE(WaitFor([&] { return listener->ended.load() != 0; }, 2000));
  CloseSocket(taken);
  const std::string out = OutLog();
  const size_t first = out.find("UCP Receive Failure -- Socket Bind Error");
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("UCP Receive Failure", first + 1), std::string::npos) << out;
}

}  // namespace

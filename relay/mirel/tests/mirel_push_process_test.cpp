// A handset's MMS notified through the push queues of the running relay:
// `mirel` on a temporary home takes curl's m-send-req for a subscriber and
// its queue threads send the notification -- as a PAP 2.0 post to a python3
// push proxy gateway when [WAPPPG] `URL` is set (python3's email package
// splits the body, xmllint reads the control document), else as a UDP
// datagram from port 9200 to the [IPNotify] address, taken by socat on port
// 2948.  tshark's wsp and mmse dissectors read each push as an
// m-notification-ind pointing at the stored message.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/mms/mms_compile.h"
#include "outside/ardent/ardent.h"
#include "outside/halden/halden.h"
#include "platform/process.h"
#include "platform/shared_file.h"
#include "relay/mirel/tests/mirel_run.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/run_command.h"
#include "testing/test_home.h"
#include "testing/tshark_capture.h"
#include "testing/udp_pcap.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

constexpr char kSender[] = "+447700900001";
constexpr char kRecipient[] = "+447700900123";

// tshark's fields of `bytes` as one datagram to the WAP push port; `body`
// alone (a PAP content part) gets the push header of the MMS content type.
std::vector<TsharkField> Dissect(const std::string& dir, const std::string& bytes, bool body) {
  const std::string pcap = dir + "push.pcap";
  std::vector<TsharkField> fields =
      body ? TsharkMmsPdu(pcap, bytes) : TsharkPushDatagram(pcap, bytes);
  EXPECT_FALSE(fields.empty()) << "tshark read no single packet";
  return fields;
}

// True while some socket holds UDP port 2948 of the loopback address.
bool Port2948Taken() {
  return LoopbackUdpPortTaken(2948);
}

class MirelPushProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
    REQUIRE_PEER("curl");
    home_ = MakeTestHome("pushproc");
    ASSERT_FALSE(home_.empty());
    home_ += "/";
  }
  void TearDown() override {
    StopMirel(&mirel_);
    StopPythonPeer(proxy_);
    RemoveTestHome(home_.substr(0, home_.size() - 1));
  }

  // The relay on the home with `sections` after its [MIREL] lines, and two
  // subscribers.
  void Start(const std::string& sections) {
    relayPort_ = FreeLoopbackPort();
    WriteWholeFile(home_ + "TOLVA.INI", "[TOLVA]\r\nDebug=Yes\r\n");
    WriteWholeFile(home_ + "MIREL.INI", "[MIREL]\r\nDebug=Yes\r\nHostName=mms.test\r\nWebPort=" +
                                            std::to_string(relayPort_) + "\r\n" + sections);
    MirelIniSetFilename((home_ + "MIREL.INI").c_str());
    AddMirelSubscriber(kSender, "secret");
    AddMirelSubscriber(kRecipient, "other");
    bool answering = false;
    mirel_ = StartMirelAndWait(home_, relayPort_, &answering);
    ASSERT_GT(mirel_, 0);
    ASSERT_TRUE(answering) << ReadTextFile(home_ + "mirel.out");
  }

  // The sender's m-send-req to the recipient, posted by curl.  Result the
  // stored message's name from the m-send-conf.
  std::string Submit() {
    const std::string dir = home_ + "compose/";
    fs::create_directories(dir + "P1");
    WriteWholeFile(dir + "P1/note.txt", "See you at noon");
    WriteWholeFile(dir + "P1.hdr", std::string("X-MMS-Message-type: m-send-req\r\n"
                                               "X-MMS-Transaction-ID: P1\r\n"
                                               "X-MMS-MMS-Version: 1.2\r\nTo: ") +
                                       kRecipient +
                                       "\r\nSubject: Lunch\r\n"
                                       "X-Quormedia-Content-Location: P1\\note.txt;text/plain\r\n");
    std::string error;
    EXPECT_EQ(CompileMmsHeaderFile(dir + "P1.hdr", {}, error), 1) << error;
    const CurlReply reply = PostMmsFile("http://127.0.0.1:" + std::to_string(relayPort_) + "/",
                                        dir + "P1.MMS", {"-u", std::string(kSender) + ":secret"});
    EXPECT_EQ(reply.head.rfind("HTTP/1.1 200", 0), 0u)
        << reply.head << ReadTextFile(home_ + "mirel.out");
    if (reply.body.empty()) return "";
    const std::vector<TsharkField> conf = Dissect(home_, reply.body, true);
    const std::string id = FieldShow(conf, "mmse.message_id");
    return id.substr(0, id.find('@'));
  }

  // The notification's fields: an m-notification-ind for the recipient
  // that points at the stored message `name`.
  void ExpectNotification(const std::vector<TsharkField>& ind, const std::string& name) {
    EXPECT_TRUE(FieldsNamed(ind, "_ws.malformed").empty());
    EXPECT_EQ(FieldShow(ind, "wsp.pdu_type"), "0x06");
    EXPECT_EQ(FieldShow(ind, "mmse.message_type"), "0x82");
    const std::string location = FieldShow(ind, "mmse.content_location");
    EXPECT_EQ(
        location.rfind("http://mms.test:" + std::to_string(relayPort_) + "/" + name + ".MMS?", 0),
        0u)
        << location;
    EXPECT_EQ(FieldShow(ind, "mmse.subject"), "Lunch");
  }

  std::string home_;
  int mirel_ = -1;
  uint16_t relayPort_ = 0;
  PythonPeer proxy_;
};

TEST_F(MirelPushProcess, NotificationIsPostedToThePushProxyGatewayAsPap) {
  REQUIRE_PEER("xmllint");
  const std::string out = home_ + "ppg/";
  fs::create_directories(out);
  ASSERT_NO_FATAL_FAILURE(StartPythonPeer(QUOR_SOURCE_DIR "/relay/core/tests/data/push_proxy.py",
                                          {out, "202"}, proxy_));
  ASSERT_NO_FATAL_FAILURE(Start("[WAPPPG]\r\nURL=127.0.0.1:" + std::to_string(proxy_.port) +
                                "/ppg\r\nPushAddressDomain=ppg.test\r\n"));
  const std::string name = Submit();
  ASSERT_FALSE(name.empty());
  ASSERT_TRUE(WaitFor([&] { return fs::exists(out + "content-1.bin"); }, 20000))
      << ReadTextFile(home_ + "mirel.out");
  EXPECT_EQ(ReadTextFile(out + "request-1.txt").rfind("POST /ppg HTTP/1.0\n", 0), 0u);
  bool wellFormed = false;
  RunCommand("xmllint --nonet --noout '" + out + "control-1.xml' 2>&1", &wellFormed);
  EXPECT_TRUE(wellFormed);
  EXPECT_EQ(XmllintXpath(out + "control-1.xml", "string(/pap/push-message/address/@address-value)"),
            std::string("WAPPUSH=") + kRecipient + "/TYPE=PLMN@ppg.test");
  EXPECT_NE(
      XmllintXpath(out + "control-1.xml", "string(/pap/push-message/@push-id)").find("@mms.test"),
      std::string::npos);
  ExpectNotification(Dissect(home_, ReadTextFile(out + "content-1.bin"), true), name);
  // Accepted: the queue file is gone.
  ASSERT_TRUE(WaitFor(
      [&] {
        std::error_code ignored;
        return fs::is_empty(home_ + "OUTPPGQ", ignored);
      },
      5000));
}

TEST_F(MirelPushProcess, NotificationGoesAsOneDatagramFromPort9200ToTheIPNotifyAddress) {
  REQUIRE_PEER("socat");
  const std::string out = home_ + "udp/";
  fs::create_directories(out);
  ASSERT_TRUE(WaitFor([] { return !Port2948Taken(); }, 60000)) << "port 2948 stays taken";
  RunCommand("cd '" + out +
             "' && (timeout 60 socat -u UDP4-RECVFROM:2948,bind=127.0.0.1 "
             "SYSTEM:'echo $SOCAT_PEERPORT > port.tmp; cat > data; mv port.tmp port' "
             ">/dev/null 2>&1 &)");
  ASSERT_TRUE(WaitFor(Port2948Taken, 5000));
  ASSERT_NO_FATAL_FAILURE(Start(std::string("[IPNotify]\r\n") + kRecipient + "=127.0.0.1\r\n"));
  const std::string name = Submit();
  ASSERT_FALSE(name.empty());
  ASSERT_TRUE(WaitFor([&] { return fs::exists(out + "port"); }, 20000))
      << ReadTextFile(home_ + "mirel.out");
  EXPECT_EQ(ReadTextFile(out + "port"), "9200\n");
  ExpectNotification(Dissect(out, ReadTextFile(out + "data"), false), name);
  // Attempted once and kept for the retries while the message waits.
  std::string text;
  EXPECT_TRUE(WaitFor(
      [&] {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(home_ + "IPNOTIFY", ignored))
          ReadWholeFile(entry.path().string(), text);
        return text.find("RetryCount=1\r\n") != std::string::npos;
      },
      5000))
      << text;
  EXPECT_NE(text.find("MessageID=" + name), std::string::npos) << text;
}

}  // namespace

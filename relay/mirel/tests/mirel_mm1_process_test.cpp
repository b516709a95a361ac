// A handset's MMS end to end: `mirel` and `tolvas` on one temporary home,
// the gateway with an SMPP link to npm's smpp SMSC.  curl posts an
// m-send-req the MMS codec compiled (a JPEG part and a text part); tshark's
// mmse dissector reads the m-send-conf, the store holds the message, and
// the SMSC receives the recipient's notification as push SMS whose joined
// user data tshark's wsp and mmse dissectors read as an m-notification-ind
// pointing at the stored message.  EAIF posts get their 204; refused
// submissions get their status, and nothing is stored or sent.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/text_utils.h"
#include "core/mms/mms_compile.h"
#include "outside/ardent/ardent.h"
#include "outside/halden/halden.h"
#include "platform/process.h"
#include "platform/shared_file.h"
#include "relay/core/delivery_helpers.h"
#include "relay/mirel/tests/mirel_run.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/smpp_peer.h"
#include "testing/test_home.h"
#include "testing/tolvas_process.h"
#include "testing/tshark_capture.h"
#include "testing/udp_pcap.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

constexpr char kLoopPassword[] = "loop-secret-7";

// tshark's fields of an MMS PDU, delivered as a connectionless WSP push
// (`wsp` the whole push, else a push of the MMS content type is made).
std::vector<TsharkField> Dissect(const std::string& home, const std::string& bytes, bool wsp) {
  const std::string pcap = home + "dissect.pcap";
  std::vector<TsharkField> fields =
      wsp ? TsharkPushDatagram(pcap, bytes) : TsharkMmsPdu(pcap, bytes);
  EXPECT_FALSE(fields.empty()) << "tshark read no single packet";
  return fields;
}

std::string Octets(const std::string& hex) {
  std::vector<uint8_t> octets;
  DecodeHexOctets(hex, octets);
  return std::string(octets.begin(), octets.end());
}

// A JPEG-looking image of `size` bytes (start and end markers, JFIF header).
std::string JpegBytes(size_t size) {
  std::string jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
  while (jpeg.size() + 2 < size) jpeg += static_cast<char>('A' + jpeg.size() % 23);
  return jpeg + "\xFF\xD9";
}

class MirelMm1Process : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
    REQUIRE_PEER("curl");
    home_ = MakeTestHome("mm1proc");
    ASSERT_FALSE(home_.empty());
    home_ += "/";
    ASSERT_TRUE(smsc_.Start("smsc"));
  }
  void TearDown() override {
    // Both asked to stop first, then waited for: their stops overlap.
    for (int pid : {mirel_, tolvas_})
      if (pid > 0) kill(pid, SIGINT);
    for (int* pid : {&mirel_, &tolvas_}) {
      if (*pid <= 0) continue;
      int code = 0;
      if (WaitProcess(*pid, 20000, &code) != 1) KillProcess(*pid);
      *pid = -1;
    }
    smsc_.Stop();
    RemoveTestHome(home_.substr(0, home_.size() - 1));
  }

  // Both programs on the home: `mirel` lines in [MIREL], `tolva` ones in
  // [TOLVA], three subscribers and an application account in the user
  // stores.
  void Start(const std::string& mirel = "", const std::string& tolva = "") {
    const std::string link = "SMPP - 127.0.0.1:" + std::to_string(smsc_.port());
    gatewayPort_ = FreeLoopbackPort();
    relayPort_ = FreeLoopbackPort();
    WriteWholeFile(home_ + "TOLVA.INI", "[TOLVA]\r\nWebPort=" + std::to_string(gatewayPort_) +
                                            "\r\nAccountingExtended=No\r\nDebug=Yes\r\n"
                                            "LocalSystemPassword=" +
                                            kLoopPassword + "\r\n" + tolva + "Modem1=" + link +
                                            "\r\n[" + link + "]\r\nKeepAlive=0\r\n");
    WriteWholeFile(home_ + "MIREL.INI", "[MIREL]\r\nDebug=Yes\r\nHostName=mms.test\r\nWebPort=" +
                                            std::to_string(relayPort_) + "\r\n" + mirel);
    MirelIniSetFilename((home_ + "MIREL.INI").c_str());
    AddSubscriber("+447700900001", "secret", 0);
    AddSubscriber("+447700900123", "other", 0);
    AddSubscriber("+447700900002", "capped", 1);
    unsigned char vasp[kVaspAccountRecordSize] = {};
    std::strcpy(reinterpret_cast<char*>(vasp) + kVaspNameOffset, "news");
    std::strcpy(reinterpret_cast<char*>(vasp) + kVaspPasswordOffset, "newspw");
    vasp[kVaspInboundOffset] = 1;
    std::strcpy(reinterpret_cast<char*>(vasp) + kVaspSenderOffset, "+447700900600");
    ASSERT_NE(VASPAddUser(vasp), 0);

    // Both start at once; the gateway's bind takes the longest.
    tolvas_ = StartGateway(home_);
    ASSERT_GT(tolvas_, 0);
    bool answering = false;
    mirel_ = StartMirelAndWait(home_, relayPort_, &answering);
    ASSERT_GT(mirel_, 0);
    ASSERT_TRUE(answering) << ReadTextFile(home_ + "mirel.out");
    SmppPeerLine bind;
    ASSERT_TRUE(smsc_.NextOf("PDU", bind, "bind_transmitter", 20000))
        << ReadTextFile(home_ + "tolvas.log");
  }

  void AddSubscriber(const std::string& number, const std::string& password, uint32_t daily) {
    AddMirelSubscriber(number, password, daily);
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(relayPort_) + path;
  }

  // An m-send-req compiled from a header file: `lines`, then a JPEG part of
  // `jpegSize` bytes (or a PNG one) and a text part.  Result the PDU's path.
  std::string Compose(const std::string& name, const std::string& lines, size_t jpegSize,
                      bool png = false) {
    const std::string dir = home_ + "compose/";
    fs::create_directories(dir + name);
    const std::string image = png ? "pic.png" : "photo.jpg";
    WriteWholeFile(dir + name + "/" + image, JpegBytes(jpegSize));
    WriteWholeFile(dir + name + "/note.txt", "Hello from the beach");
    WriteWholeFile(dir + name + ".hdr", "X-MMS-Message-type: m-send-req\r\nX-MMS-Transaction-ID: " +
                                            name + "\r\nX-MMS-MMS-Version: 1.2\r\n" + lines +
                                            "\r\n" + "X-Quormedia-Content-Location: " + name +
                                            "\\" + image + (png ? ";image/png" : ";image/jpeg") +
                                            "\r\n" + "X-Quormedia-Content-Location: " + name +
                                            "\\note.txt;text/plain;charset=utf-8\r\n");
    std::string error;
    EXPECT_EQ(CompileMmsHeaderFile(dir + name + ".hdr", {}, error), 1) << error;
    return dir + name + ".MMS";
  }

  // The stored messages of the relay's store.
  int StoredMessages() const {
    int count = 0;
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(home_ + "MIRELDATA", ignored))
      if (entry.path().extension() == ".MMS") ++count;
    return count;
  }

  // The gateway's web logs show the relay's loopback request as the
  // internal account, and never its password.
  void ExpectWebSendFromTheRelayAsTheInternalAccount() const {
    std::string web;
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(home_, ignored))
      if (entry.path().filename().string().rfind("SMSWEB-", 0) == 0)
        web += ReadTextFile(entry.path().string());
    EXPECT_NE(web.find("127.0.0.1"), std::string::npos) << web;
    EXPECT_NE(FindTextNoCase(web, "localsystem"), std::string::npos) << web;
    EXPECT_EQ(web.find(kLoopPassword), std::string::npos) << "the password reached the log";
  }

  std::string home_;
  SmppPeer smsc_;
  int tolvas_ = -1;
  int mirel_ = -1;
  uint16_t gatewayPort_ = 0;
  uint16_t relayPort_ = 0;
};

TEST_F(MirelMm1Process, SubmissionIsConfirmedStoredAndNotifiedBySms) {
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  ASSERT_NO_FATAL_FAILURE(Start());
  // A long subject makes the notification longer than one SMS.
  const std::string subject(120, 's');
  const std::string pdu =
      Compose("T0001", "To: +447700900123\r\nSubject: " + subject + "\r\n", 4000);
  const CurlReply reply = PostMmsFile(Url("/"), pdu, {"-u", "+447700900001:secret"});
  ASSERT_EQ(reply.status, 200) << reply.head << ReadTextFile(home_ + "mirel.out");
  EXPECT_NE(reply.head.find("Content-Type: application/vnd.wap.mms-message"), std::string::npos);

  const std::vector<TsharkField> conf = Dissect(home_, reply.body, false);
  EXPECT_TRUE(FieldsNamed(conf, "_ws.malformed").empty());
  EXPECT_EQ(FieldShow(conf, "mmse.message_type"), "0x81");
  EXPECT_EQ(FieldShow(conf, "mmse.transaction_id"), "T0001");
  EXPECT_EQ(FieldShow(conf, "mmse.response_status"), "0x80");
  const std::string messageId = FieldShow(conf, "mmse.message_id");
  ASSERT_NE(messageId.find("@mms.test"), std::string::npos) << messageId;
  const std::string name = messageId.substr(0, messageId.find('@'));
  EXPECT_TRUE(fs::exists(home_ + "MIRELDATA/" + name + ".MMS")) << name;

  // The notification: push SMS to the recipient, the segments joined.
  std::string joined;
  for (int segment = 1, total = 1; segment <= total; ++segment) {
    SmppPeerLine submit;
    ASSERT_TRUE(smsc_.NextOf("PDU", submit, "submit_sm", 20000))
        << ReadTextFile(home_ + "tolvas.log");
    EXPECT_EQ(submit.Get("destination_addr"), "447700900123");
    EXPECT_NE(submit.Number("esm_class") & 0x40, 0) << "no UDH";
    const std::string sms = Octets(submit.Get("short_message"));
    ASSERT_GT(sms.size(), 7u);
    const size_t udh = static_cast<unsigned char>(sms[0]) + 1u;
    const std::string header = sms.substr(1, udh - 1);
    const size_t concat = header.find(std::string("\x00\x03", 2));
    if (concat != std::string::npos && concat + 4 < header.size()) {
      total = static_cast<unsigned char>(header[concat + 3]);
      EXPECT_EQ(static_cast<unsigned char>(header[concat + 4]), segment);
    }
    EXPECT_NE(header.find(std::string("\x05\x04\x0B\x84", 4)), std::string::npos)
        << "not to the WAP push port";
    joined += sms.substr(udh);
    if (segment == 1) {
      EXPECT_GT(total, 1) << "a notification this long takes two segments";
    }
  }
  const std::vector<TsharkField> ind = Dissect(home_, joined, true);
  EXPECT_EQ(FieldShow(ind, "wsp.pdu_type"), "0x06");
  EXPECT_EQ(FieldShow(ind, "mmse.message_type"), "0x82");
  const std::string location = FieldShow(ind, "mmse.content_location");
  EXPECT_EQ(
      location.rfind("http://mms.test:" + std::to_string(relayPort_) + "/" + name + ".MMS?", 0), 0u)
      << location;
  EXPECT_NE(location.find("447700900123"), std::string::npos) << location;
  EXPECT_EQ(FieldShow(ind, "mmse.subject"), subject);
}

TEST_F(MirelMm1Process, EaifPostGets204WithTheMessageId) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string pdu = Compose("E0001", "To: +447700900999\r\n", 2000);
  const CurlReply reply = PostMmsFile(
      Url("/eaif"), pdu,
      {"-u", "news:newspw", "-H", "X-Nokia-MMSC-To: +447700900123", "-H",
       "X-Nokia-MMSC-Message-Type: MultiMediaMessage", "-H", "X-Nokia-MMSC-Version: 2.0"});
  ASSERT_EQ(reply.status, 204) << reply.head << ReadTextFile(home_ + "mirel.out");
  EXPECT_TRUE(reply.body.empty());
  const size_t at = reply.head.find("X-Nokia-MMSC-Message-Id: ");
  ASSERT_NE(at, std::string::npos) << reply.head;
  const std::string id = reply.head.substr(at + 25, reply.head.find('\r', at) - at - 25);
  EXPECT_NE(id.find("@mms.test"), std::string::npos) << id;
  EXPECT_TRUE(fs::exists(home_ + "MIRELDATA/" + id.substr(0, id.find('@')) + ".MMS")) << id;
  // Only the header's recipient is told; the PDU's own is display only.
  SmppPeerLine submit;
  ASSERT_TRUE(smsc_.NextOf("PDU", submit, "submit_sm", 20000));
  EXPECT_EQ(submit.Get("destination_addr"), "447700900123");
}

// A subscriber the provisioning request made submits an MM1 message with
// its login, and its settings pages reach its handset through the
// gateway: the operator's settings as a WAP push whose WBXML libwbxml's
// wbxml2xml reads (to the subscriber's own number, whatever the query
// names), and a test SMS.
TEST_F(MirelMm1Process, ProvisionedSubscriberSubmitsAndGetsItsSettingsAndTestSms) {
  if (!PeerInstalled("wbxml2xml")) SKIP_WITHOUT_PEER("wbxml2xml (libwbxml2-utils)");
  ASSERT_NO_FATAL_FAILURE(Start("AdminUser=Admin\r\nAdminPassword=Secret1\r\n"));
  const CurlReply added =
      RunCurl({"-g", "-u", "Admin:Secret1",
               Url("/PROVISION?AdminAction=Add&PhoneNumber=%2B447700900888&Name=pat"
                   "&Password=prov-pw")});
  ASSERT_EQ(added.body, "OK\r\n") << added.head;
  const std::string pdu = Compose("P0001", "To: +447700900123\r\n", 1000);
  const CurlReply sent = PostMmsFile(Url("/"), pdu, {"-u", "+447700900888:prov-pw"});
  ASSERT_EQ(sent.status, 200) << sent.head;
  EXPECT_EQ(StoredMessages(), 1);
  // The user data of the next message to `number`, its segments joined;
  // other messages (the recipient's notification) are passed over.
  const auto nextTo = [&](const std::string& number, std::string& joined) {
    joined.clear();
    for (int segment = 1, total = 1; segment <= total;) {
      SmppPeerLine submit;
      if (!smsc_.NextOf("PDU", submit, "submit_sm", 20000)) return false;
      if (submit.Get("destination_addr") != number) continue;
      const std::string sms = Octets(submit.Get("short_message"));
      if ((submit.Number("esm_class") & 0x40) == 0) {
        joined = sms;
        return true;
      }
      const size_t udh = static_cast<unsigned char>(sms[0]) + 1u;
      const std::string header = sms.substr(1, udh - 1);
      const size_t concat = header.find(std::string("\x00\x03", 2));
      if (concat != std::string::npos && concat + 4 < header.size())
        total = static_cast<unsigned char>(header[concat + 3]);
      joined += sms.substr(udh);
      ++segment;
    }
    return true;
  };

  const CurlReply ota = RunCurl(
      {"-g", "-u", "pat:prov-pw",
       Url("/USER/PHONE/OTA?OTA_BEARER=GPRS&OTA_NAME=Example+MMS&OTA_PROXY=10.0.0.1"
           "&OTA_GPRS_ACCESSPOINTNAME=mms.example.net&OTA_URL=http%3A%2F%2Fmms.example.net%2F"
           "&PhoneNumber=%2B449999&Text=hijack")});
  ASSERT_EQ(ota.status, 200) << ota.head << ReadTextFile(home_ + "mirel.out");
  EXPECT_NE(ota.body.find("on their way"), std::string::npos) << ota.body;
  std::string joined;
  ASSERT_TRUE(nextTo("447700900888", joined)) << ReadTextFile(home_ + "tolvas.log");
  // The connectionless push: transaction id, PDU type 0x06, the headers'
  // length and the headers, then the WBXML document.
  ASSERT_GT(joined.size(), 4u);
  EXPECT_EQ(static_cast<unsigned char>(joined[1]), 0x06);
  size_t at = 2;
  uint32_t headers = 0;
  while (at < joined.size()) {
    const unsigned char b = static_cast<unsigned char>(joined[at++]);
    headers = (headers << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) break;
  }
  ASSERT_LT(at + headers, joined.size());
  WriteWholeFile(home_ + "ota.wbxml", joined.substr(at + headers));
  const std::string xml = RunCommand("wbxml2xml -m 0 -l OTA -o - '" + home_ + "ota.wbxml' 2>&1");
  EXPECT_NE(xml.find("mms.example.net"), std::string::npos) << xml;
  EXPECT_NE(xml.find("Example MMS"), std::string::npos) << xml;

  const CurlReply test =
      RunCurl({"-u", "+447700900888:prov-pw", "--data-raw",
               "UserOption=UserTestSMS&TestSMS=Hello+Pat&UserGo=Go", Url("/USER")});
  EXPECT_NE(test.body.find("SMS Message Submitted"), std::string::npos) << test.body;
  std::string text;
  ASSERT_TRUE(nextTo("447700900888", text));
  EXPECT_EQ(text, "Hello Pat");
  // The same test again is a duplicate.
  const CurlReply again =
      RunCurl({"-u", "+447700900888:prov-pw", "--data-raw",
               "UserOption=UserTestSMS&TestSMS=Hello+Pat&UserGo=Go", Url("/USER")});
  EXPECT_NE(again.body.find("Duplicate request ignored"), std::string::npos) << again.body;
}

// A subscriber's test MMS: the page has the gateway fetch the configured
// `TestMMSURL` (never an address the form names) and announce it by WAP
// push SMS to the subscriber's own number; the notification points at that
// address and carries the fields of the message fetched from it.
TEST_F(MirelMm1Process, SubscriberTestMmsIsTheConfiguredContentAnnouncedBySms) {
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  if (!PythonAvailable()) SKIP_WITHOUT_PEER("python3");
  const std::string served = home_ + "served/";
  fs::create_directories(served + "T1");
  WriteWholeFile(served + "T1/photo.jpg", JpegBytes(3000));
  WriteWholeFile(served + "T1/note.txt", "This is your test MMS");
  WriteWholeFile(served + "test.hdr",
                 "X-MMS-Message-type: m-retrieve-conf\r\nX-MMS-Transaction-ID: TEST77\r\n"
                 "X-MMS-MMS-Version: 1.2\r\nFrom: +447700900600\r\nSubject: Welcome test\r\n"
                 "X-Quormedia-Content-Location: T1\\photo.jpg;image/jpeg\r\n"
                 "X-Quormedia-Content-Location: T1\\note.txt;text/plain;charset=utf-8\r\n");
  std::string error;
  ASSERT_EQ(CompileMmsHeaderFile(served + "test.hdr", {}, error), 1) << error;
  const std::string content = ReadTextFile(served + "test.MMS");
  ASSERT_FALSE(content.empty());
  PythonPeer server;
  struct StopAtEnd {
    PythonPeer& peer;
    ~StopAtEnd() { StopPythonPeer(peer); }
  } stopAtEnd{server};
  ASSERT_NO_FATAL_FAILURE(
      StartPythonPeer(std::string(QUOR_SOURCE_DIR) + "/relay/content/tests/data/profile_server.py",
                      {served, home_ + "gets.log"}, server));
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/mms/test.MMS";
  // A fetch named from outside reaches loopback only when the gateway's
  // rule admits it, as an operator's own content server is admitted.
  ASSERT_NO_FATAL_FAILURE(Start("TestMMSURL=" + url + "\r\n", "URLFetchAllowHosts=127.0.0.1\r\n"));

  // The page offers the configured address ...
  const CurlReply index = RunCurl({"-u", "+447700900001:secret", Url("/USER")});
  EXPECT_NE(index.body.find("value=\"" + url + "\""), std::string::npos) << index.body;
  // ... but another one posted in its place is not fetched.
  const std::string other = "http://127.0.0.1:" + std::to_string(server.port) + "/other/test.MMS";
  const CurlReply sent =
      RunCurl({"-u", "+447700900001:secret", "--data-urlencode", "TestMMSURL=" + other,
               "--data-raw", "UserOption=UserTestMMS&UserGo=Go", Url("/USER")});
  EXPECT_NE(sent.body.find("MMS Message Submitted"), std::string::npos)
      << sent.body << ReadTextFile(home_ + "tolvas.log");
  EXPECT_EQ(ReadTextFile(home_ + "gets.log"), "GET /mms/test.MMS HTTP/1.1\n");

  // The notification at the SMSC, its segments joined.
  std::string joined;
  for (int segment = 1, total = 1; segment <= total; ++segment) {
    SmppPeerLine submit;
    ASSERT_TRUE(smsc_.NextOf("PDU", submit, "submit_sm", 20000))
        << ReadTextFile(home_ + "tolvas.log");
    EXPECT_EQ(submit.Get("destination_addr"), "447700900001");
    ASSERT_NE(submit.Number("esm_class") & 0x40, 0) << "no UDH";
    const std::string sms = Octets(submit.Get("short_message"));
    ASSERT_GT(sms.size(), 7u);
    const size_t udh = static_cast<unsigned char>(sms[0]) + 1u;
    const std::string header = sms.substr(1, udh - 1);
    EXPECT_NE(header.find(std::string("\x05\x04\x0B\x84", 4)), std::string::npos)
        << "not to the WAP push port";
    const size_t concat = header.find(std::string("\x00\x03", 2));
    if (concat != std::string::npos && concat + 4 < header.size())
      total = static_cast<unsigned char>(header[concat + 3]);
    joined += sms.substr(udh);
  }
  const std::vector<TsharkField> ind = Dissect(home_, joined, true);
  EXPECT_TRUE(FieldsNamed(ind, "_ws.malformed").empty());
  EXPECT_EQ(FieldShow(ind, "wsp.pdu_type"), "0x06");
  EXPECT_EQ(FieldShow(ind, "mmse.message_type"), "0x82");
  EXPECT_EQ(FieldShow(ind, "mmse.content_location"), url);
  EXPECT_EQ(FieldShow(ind, "mmse.transaction_id"), "TEST77");
  EXPECT_EQ(FieldShow(ind, "mmse.subject"), "Welcome test");
  EXPECT_EQ(FieldShow(ind, "mmse.message_size"), std::to_string(content.size()));

  // The same number again is a duplicate: nothing fetched, nothing sent.
  const CurlReply again = RunCurl({"-u", "+447700900001:secret", "--data-raw",
                                   "UserOption=UserTestMMS&UserGo=Go", Url("/USER")});
  EXPECT_NE(again.body.find("Duplicate request ignored"), std::string::npos) << again.body;
  EXPECT_EQ(ReadTextFile(home_ + "gets.log"), "GET /mms/test.MMS HTTP/1.1\n");
  SmppPeerLine extra;
  EXPECT_FALSE(smsc_.NextOf("PDU", extra, "submit_sm", 1000));
}

// The relay's plain SMS (the notices of web views and SMS-only copies) go
// to the gateway's web send on loopback as the internal account: the
// gateway takes the request, logs it in its web log and sends the SMS.
TEST_F(MirelMm1Process, PlainSmsGoesThroughTheGatewaysWebSendAsTheInternalAccount) {
  // With the web login on, the gateway knows whom a request came from.
  ASSERT_NO_FATAL_FAILURE(Start("", "WebAuth=Yes\r\n"));
  ASSERT_EQ(SendTextSMS("", "+447700900555", "Your message is waiting"), 1)
      << ReadTextFile(home_ + "tolvas.log");
  SmppPeerLine submit;
  ASSERT_TRUE(smsc_.NextOf("PDU", submit, "submit_sm", 20000));
  EXPECT_EQ(submit.Get("destination_addr"), "447700900555");
  EXPECT_EQ(Octets(submit.Get("short_message")), "Your message is waiting");
  ExpectWebSendFromTheRelayAsTheInternalAccount();
}

// A recipient the routing table sends to an SMS-only connection: its copy
// and pages are made under the access code, and its code SMS goes through
// the gateway's web send as the internal account: the gateway's web log
// shows the loopback request, and the SMSC receives the text.
TEST_F(MirelMm1Process, SmsOnlyRecipientGetsItsCodeSmsThroughTheGatewaysWebSend) {
  fs::create_directories(home_ + "VASPOUT/texts");
  const uint16_t serverPort = FreeLoopbackPort();
  WriteWholeFile(home_ + "VASPOUT/texts/VASP.INI",
                 "[VASP]\r\nProtocol=SMS\r\n[MMSSMS]\r\nServerURL=http://view.example\r\n"
                 "ServerPort=" +
                     std::to_string(serverPort) + "\r\n");
  ASSERT_NO_FATAL_FAILURE(Start("[Outbound MMS Routing]\r\ntexts=+4478*\r\n", "WebAuth=Yes\r\n"));
  const std::string pdu =
      Compose("S0001", "To: +447800900777\r\nSubject: <b>Beach</b> & more\r\n", 2000);
  const CurlReply reply = PostMmsFile(Url("/"), pdu, {"-u", "+447700900001:secret"});
  ASSERT_EQ(reply.status, 200) << reply.head << ReadTextFile(home_ + "mirel.out");

  SmppPeerLine submit;
  ASSERT_TRUE(smsc_.NextOf("PDU", submit, "submit_sm", 30000))
      << ReadTextFile(home_ + "tolvas.log") << ReadTextFile(home_ + "mirel.out");
  EXPECT_EQ(submit.Get("destination_addr"), "447800900777");
  const std::string text = Octets(submit.Get("short_message"));
  const std::string start =
      "Multimedia message from +447700900001.  To view, go to http://view.example and enter code "
      "number ";
  ASSERT_EQ(text.rfind(start, 0), 0u) << text;
  const std::string code = text.substr(start.size(), 4);
  ASSERT_EQ(code.size(), 4u);
  ASSERT_EQ(text.substr(start.size() + 4), ".") << text;

  // The copy lies under its code, its pages escape the subject.
  const unsigned number = static_cast<unsigned>(std::stoi(code));
  char dir[16];
  std::snprintf(dir, sizeof dir, "%02u/%02u/", number / 100, number % 100);
  const std::string copy = home_ + "MMSSMS/" + dir + "900777";
  EXPECT_TRUE(fs::exists(copy + ".INI")) << copy;
  const std::string page = ReadTextFile(copy + ".HTM");
  EXPECT_NE(page.find("&lt;b&gt;Beach&lt;/b&gt; &amp; more"), std::string::npos) << page;
  EXPECT_NE(ReadTextFile(copy + ".WML").find("Hello from the beach"), std::string::npos);

  ExpectWebSendFromTheRelayAsTheInternalAccount();

  // The connection's own port serves the copy to the number and its code:
  // WML to a browser that lists WML first, HTML otherwise, and the parts
  // the page links to.
  ASSERT_TRUE(WaitFor([&] { return LoopbackPortListening(serverPort); }, 30000))
      << ReadTextFile(home_ + "mirel.out");
  const std::string server = "http://127.0.0.1:" + std::to_string(serverPort) + "/";
  const std::string query = "?PhoneNumber=%2B447800900777&Code=" + code;
  const CurlReply login = RunCurl({"-H", "Accept: text/vnd.wap.wml", server});
  EXPECT_EQ(login.status, 200);
  EXPECT_NE(login.head.find("Content-Type: text/vnd.wap.wml"), std::string::npos) << login.head;
  EXPECT_NE(login.body.find("name=\"Code\""), std::string::npos) << login.body;
  const CurlReply wml =
      RunCurl({"-H", "Accept: text/vnd.wap.wml, text/html;q=0.5", server + query});
  EXPECT_EQ(wml.status, 200) << wml.head;
  EXPECT_NE(wml.head.find("Content-Type: text/vnd.wap.wml"), std::string::npos) << wml.head;
  EXPECT_NE(wml.body.find("Hello from the beach"), std::string::npos) << wml.body;
  const CurlReply html = RunCurl({"-H", "Accept: text/html, text/vnd.wap.wml", server + query});
  EXPECT_NE(html.head.find("Content-Type: text/html"), std::string::npos) << html.head;
  EXPECT_NE(html.body.find("&lt;b&gt;Beach&lt;/b&gt; &amp; more"), std::string::npos);
  const size_t ref = html.body.find("Ref=");
  ASSERT_NE(ref, std::string::npos) << html.body;
  const std::string part = html.body.substr(ref + 4, html.body.find('"', ref) - ref - 4);
  const CurlReply image = RunCurl({server + query + "&Ref=" + part});
  EXPECT_EQ(image.status, 200) << image.head;
  EXPECT_NE(image.head.find("Content-Type: image/"), std::string::npos) << image.head;
  // Never a record, nor a file outside the copy.
  WriteWholeFile(home_ + "MMSSMS/STATE.INI", "[Message]\r\nRecipient=+447800900777\r\n");
  for (const std::string& bad :
       {query + "&Ref=..%2F900777.INI", query + "&Ref=..%2F..%2F..", std::string("STATE.INI")}) {
    SCOPED_TRACE(bad);
    const CurlReply refused = RunCurl({server + bad});
    EXPECT_EQ(refused.status, 404) << refused.head;
    EXPECT_EQ(refused.body.find("Recipient"), std::string::npos);
  }
  // Five wrong codes, and for a while the right one is refused too.
  const std::string wrong = code == "0000" ? "1111" : "0000";
  for (int i = 0; i < 5; ++i) {
    const CurlReply refused =
        RunCurl({"-H", "Accept: text/html", server + "?PhoneNumber=%2B447800900777&Code=" + wrong});
    EXPECT_NE(refused.body.find("Invalid Code"), std::string::npos) << refused.body;
  }
  const CurlReply locked = RunCurl({"-H", "Accept: text/html", server + query});
  EXPECT_NE(locked.body.find("Too many wrong codes"), std::string::npos) << locked.body;
  EXPECT_EQ(locked.body.find("Hello from the beach"), std::string::npos);
}

// The same copy in headless Chromium (sms_copy_browser.py): the login page
// of the connection's port, number and code typed in, the HTML page, and
// its photo adapted to the 160x120 screen of the profile a served UAProf
// document describes.  Then a WAP gateway that supplies the MSISDN header
// needs only the code.
TEST_F(MirelMm1Process, SmsOnlyCopyOpensInChromiumWithItsImageFittedToTheHandset) {
  std::string browser;
  for (const char* path : {"/usr/bin/chromium-headless-shell",
                           "/usr/lib/chromium/chromium-headless-shell", "/usr/bin/chromium"})
    if (fs::exists(path)) browser = path;
  if (browser.empty()) SKIP_WITHOUT_PEER("chromium-headless-shell");
  for (const char* program : {"/usr/bin/convert", "/usr/bin/identify"})
    if (!fs::exists(program)) SKIP_WITHOUT_PEER(program);
  REQUIRE_PEER("python3");
  fs::create_directories(home_ + "served");
  WriteWholeFile(home_ + "served/phone.xml",
                 "<?xml version=\"1.0\"?>\n<rdf:RDF>\n<prf:ScreenSize>160x120</prf:ScreenSize>\n"
                 "<prf:ColorCapable>Yes</prf:ColorCapable>\n<mms:MmsCcppAccept><rdf:Bag>\n"
                 "<rdf:li>image/jpeg</rdf:li><rdf:li>text/plain</rdf:li>\n"
                 "</rdf:Bag></mms:MmsCcppAccept>\n</rdf:RDF>\n");
  PythonPeer profiles;
  // Stopped however the test ends: a peer left running would hold the
  // test's output open.
  struct StopAtEnd {
    PythonPeer& peer;
    ~StopAtEnd() { StopPythonPeer(peer); }
  } stopAtEnd{profiles};
  ASSERT_NO_FATAL_FAILURE(
      StartPythonPeer(std::string(QUOR_SOURCE_DIR) + "/relay/content/tests/data/profile_server.py",
                      {home_ + "served", home_ + "profile.log"}, profiles));
  fs::create_directories(home_ + "VASPOUT/texts");
  const uint16_t serverPort = FreeLoopbackPort();
  WriteWholeFile(home_ + "VASPOUT/texts/VASP.INI",
                 "[VASP]\r\nProtocol=SMS\r\n[MMSSMS]\r\nServerURL=http://view.example\r\n"
                 "ServerPort=" +
                     std::to_string(serverPort) + "\r\n");
  ASSERT_NO_FATAL_FAILURE(
      Start("ConvertImages=Yes\r\nURLFetchAllowHosts=127.0.0.1\r\nMSISDNHeader=X-MSISDN\r\n"
            "MSISDNHeaderGateways=127.0.0.1\r\n[Outbound MMS Routing]\r\ntexts=+4478*\r\n"));
  const std::string dir = home_ + "compose/";
  fs::create_directories(dir + "C1");
  ASSERT_EQ(
      RunCommand("convert -size 640x480 plasma:fractal -quality 90 " + dir + "C1/photo.jpg 2>&1"),
      "");
  WriteWholeFile(dir + "C1/note.txt", "Hello from the beach");
  WriteWholeFile(dir + "C1.hdr",
                 "X-MMS-Message-type: m-send-req\r\nX-MMS-Transaction-ID: C1\r\n"
                 "X-MMS-MMS-Version: 1.2\r\nTo: +447800900778\r\nSubject: Beach\r\n"
                 "X-Quormedia-Content-Location: C1\\photo.jpg;image/jpeg\r\n"
                 "X-Quormedia-Content-Location: C1\\note.txt;text/plain;charset=utf-8\r\n");
  std::string error;
  ASSERT_EQ(CompileMmsHeaderFile(dir + "C1.hdr", {}, error), 1) << error;
  const CurlReply reply = PostMmsFile(Url("/"), dir + "C1.MMS", {"-u", "+447700900001:secret"});
  ASSERT_EQ(reply.status, 200) << reply.head << ReadTextFile(home_ + "mirel.out");
  SmppPeerLine submit;
  ASSERT_TRUE(smsc_.NextOf("PDU", submit, "submit_sm", 30000));
  const std::string text = Octets(submit.Get("short_message"));
  const size_t mark = text.find("enter code number ");
  ASSERT_NE(mark, std::string::npos) << text;
  const std::string code = text.substr(mark + 18, 4);
  ASSERT_TRUE(WaitFor([&] { return LoopbackPortListening(serverPort); }, 30000));

  const std::string server = "http://127.0.0.1:" + std::to_string(serverPort) + "/";
  const std::string profile = "http://127.0.0.1:" + std::to_string(profiles.port) + "/phone.xml";
  const std::string shots = std::string(QUOR_TEST_BIN_DIR) + "/relay-sms-copy-screenshots/";
  fs::create_directories(shots);
  std::string out;
  int exit = -1;
  ASSERT_EQ(RunProcessCapture(
                {"python3", std::string(QUOR_SOURCE_DIR) + "/relay/mirel/tests/sms_copy_browser.py",
                 browser, server, "+447800900778", code, profile, shots, "160"},
                "", out, 180000, &exit),
            1)
      << out;
  EXPECT_EQ(exit, 0) << out << ReadTextFile(home_ + "mirel.out");
  EXPECT_NE(out.find("DONE failures=0"), std::string::npos) << out;
  // The copy itself keeps the whole photo: the fitting was the server's,
  // from the profile it fetched.
  const unsigned number = static_cast<unsigned>(std::stoi(code));
  char copyDir[16];
  std::snprintf(copyDir, sizeof copyDir, "%02u/%02u/", number / 100, number % 100);
  EXPECT_EQ(
      RunCommand("identify -format %w '" + home_ + "MMSSMS/" + copyDir + "900778/photo.jpg' 2>&1"),
      "640");
  EXPECT_NE(ReadTextFile(home_ + "profile.log").find("GET /phone.xml"), std::string::npos);

  // Through the WAP gateway the number comes in its header; a client that
  // is no gateway gets only the login page.
  const CurlReply viaGateway = RunCurl(
      {"-H", "X-MSISDN: +447800900778", "-H", "Accept: text/html", server + "?Code=" + code});
  EXPECT_NE(viaGateway.body.find("Hello from the beach"), std::string::npos) << viaGateway.body;
}

TEST_F(MirelMm1Process, RefusedSubmissionsAreAnsweredAndNeitherStoredNorSent) {
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  // The block list is there before the relay first looks for it.
  WriteWholeFile(home_ + "MMSBLOCK.TXT", "image/png\r\n");
  ASSERT_NO_FATAL_FAILURE(
      Start("MMSMessageSizeLimit=20\r\nDefaultMsgLimitPerDay=100\r\n"
            "DefaultMsgLimitPerMonth=1000\r\n"));
  struct Case {
    const char* what;
    std::string pdu;
    std::vector<std::string> curl;
    const char* status;
    const char* text;  // in the Response-Text, "" for none
  } cases[] = {
      {"unknown sender",
       Compose("R0001", "To: +447700900123\r\n", 1000),
       {"-u", "+447700900777:guess"},
       "0xc1",
       ""},
      {"quota reached",
       Compose("R0002", "To: +447700900123, +447700900124\r\n", 1000),
       {"-u", "+447700900002:capped"},
       "0x82",
       "message quota exceeded"},
      {"message too large",
       Compose("R0003", "To: +447700900123\r\n", 30 * 1024),
       {"-u", "+447700900001:secret"},
       "0x82",
       "Message Size Limit Exceeded:  "},
      {"blocked content",
       Compose("R0004", "To: +447700900123\r\n", 1000, true),
       {"-u", "+447700900001:secret"},
       "0x82",
       "Message Content is not allowed"},
  };
  for (const Case& c : cases) {
    const CurlReply reply = PostMmsFile(Url("/"), c.pdu, c.curl);
    ASSERT_EQ(reply.status, 200) << c.what << reply.head;
    const std::vector<TsharkField> conf = Dissect(home_, reply.body, false);
    EXPECT_EQ(FieldShow(conf, "mmse.message_type"), "0x81") << c.what;
    std::string status = FieldShow(conf, "mmse.response_status");
    for (char& ch : status) ch = static_cast<char>(ToLowerChar(ch));
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(FieldShow(conf, "mmse.message_id"), "(none)") << c.what;
    const std::string text = FieldShow(conf, "mmse.response_text");
    if (*c.text == '\0') {
      EXPECT_EQ(text, "(none)") << c.what;
    } else {
      EXPECT_NE(text.find(c.text), std::string::npos) << c.what << ": " << text;
    }
  }
  EXPECT_EQ(StoredMessages(), 0);
  SmppPeerLine submit;
  EXPECT_FALSE(smsc_.NextOf("PDU", submit, "submit_sm", 3000)) << "a refused message was sent";
}

}  // namespace

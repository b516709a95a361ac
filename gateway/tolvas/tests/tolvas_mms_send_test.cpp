// The gateway as a process sending MMS from its web send interface.  A
// python3 HTTP server stands where the relay's web port is: it takes the
// internal account's post and answers with an m-send-conf, and it serves
// MMS for notification sends.  curl -F uploads a JPEG and a text; the
// posted MMS is read by tshark's mmse dissector and its JPEG by identify.
// Notifications go to npm's smpp SMSC as WAP push SMS that tshark's wsp
// and mmse dissectors read, long ones in segments, and to an [IPNotify]
// handset as one datagram from port 9200.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/base64.h"
#include "core/base/text_utils.h"
#include "gateway/tolvas/tests/gateway_run.h"
#include "gateway/tolvas/tests/smsc_gateway_fixture.h"
#include "platform/process.h"
#include "platform/shared_memory.h"
#include "testing/pdu_layout.h"
#include "testing/peers.h"
#include "testing/python_spawn.h"
#include "testing/run_command.h"
#include "testing/tshark_capture.h"
#include "testing/udp_pcap.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

// The relay's web port and an MMS web server in one: POSTs are written to
// post-N.txt (request line and headers) and post-N.bin (body) and answered
// as the mode file says ("ok": 200 with an m-send-conf naming
// "0000ABCDa@relay"; "nodigits": a status line without digits); GETs are
// logged to gets.txt and served from the directory, "big.mms" 3 MiB.
constexpr const char* kWebPeer = R"PY(
import http.server, os, sys
home, port = sys.argv[1], int(sys.argv[2])
count = [0]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.0'
    def log_message(self, *args): pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-length', '0')))
        count[0] += 1
        with open(os.path.join(home, 'post-%d.txt' % count[0]), 'w') as f:
            f.write(self.requestline + '\n' + str(self.headers))
        with open(os.path.join(home, 'post-%d.bin' % count[0]), 'wb') as f:
            f.write(body)
        mode = open(os.path.join(home, 'mode')).read().strip()
        if mode == 'nodigits':
            self.wfile.write(b'HTTP/1.0 OK\r\nContent-type: text/plain\r\n\r\nfine')
            return
        conf = b'\x8c\x81\x98T1\x00\x8d\x90\x92\x80\x8b0000ABCDa@relay\x00'
        self.send_response(200)
        self.send_header('Content-type', 'application/vnd.wap.mms-message')
        self.send_header('Content-length', str(len(conf)))
        self.end_headers()
        self.wfile.write(conf)
    def do_GET(self):
        with open(os.path.join(home, 'gets.txt'), 'a') as f:
            f.write(self.path + '\n')
        name = self.path.lstrip('/').split('?')[0]
        data = b'\x00' * (3 << 20) if name == 'big.mms' else open(os.path.join(home, name), 'rb').read()
        self.send_response(200)
        self.send_header('Content-type', 'application/vnd.wap.mms-message')
        self.send_header('Content-length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)
server = http.server.HTTPServer(('', port), Handler)
open(os.path.join(home, 'peer.ready'), 'w').close()
server.serve_forever()
)PY";

// An m-retrieve-conf with a transaction id, version 1.2, a From, a Subject
// and an empty multipart body, as a handset would fetch it.
std::string RetrieveConf() {
  std::string mms = "\x8C\x84\x98T42";
  mms += '\0';
  mms += "\x8D\x92\x89\x0F\x80+447700900001";
  mms += '\0';
  mms += "\x96Hello";
  mms += '\0';
  mms += "\x84\xA3";
  mms += '\0';
  return mms;
}

class TolvasMmsSend : public SmscGatewayTest {
 protected:
  TolvasMmsSend() : SmscGatewayTest("tolvas-mmssend") {}

  void TearDown() override {
    if (peer_ > 0) KillProcess(peer_);
    SmscGatewayTest::TearDown();
  }

  // The web peer on a free port; the relay is "running" while the test
  // holds its status block.
  void StartWithRelay(const std::string& keys, const std::string& mirelExtra = "") {
    if (!PythonAvailable()) GTEST_SKIP() << "python3 is missing";
    peerPort_ = FreeLoopbackPort();
    std::ofstream(run_.home() + "mode") << "ok";
    std::ofstream(run_.home() + "peer.py") << kWebPeer;
    ProcessOptions options;
    peer_ = StartProcess(
        {"python3", run_.home() + "peer.py", run_.home(), std::to_string(peerPort_)}, options);
    ASSERT_GT(peer_, 0);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(run_.home() + "peer.ready"); }, 20000));
    ASSERT_EQ(CreateSharedBlock(SharedBlockNameFor("QUOR_MIREL_ShMem", run_.home()), 512, relay_),
              kBlockCreated);
    ASSERT_NO_FATAL_FAILURE(Start("InternalAccountPassword=s3cret-Pass\r\n" + keys,
                                  "[MIREL]\r\nIPAddress=127.0.0.1\r\nWebPort=" +
                                      std::to_string(peerPort_) + "\r\n" + mirelExtra));
  }

  std::string PeerUrl(const std::string& name, const char* host = "127.0.0.1") const {
    return "http://" + std::string(host) + ":" + std::to_string(peerPort_) + "/" + name;
  }

  // tshark's fields of an MMS PDU, pushed in one datagram as a handset
  // would get it.
  std::vector<TsharkField> DissectMms(const std::string& mms) {
    std::vector<unsigned char> push = {0x01, 0x06, 0x03, 0xBE, 0xAF, 0x84};
    push.insert(push.end(), mms.begin(), mms.end());
    return DissectPush(push);
  }
  std::vector<TsharkField> DissectPush(const std::vector<unsigned char>& push) {
    const std::string pcap = run_.home() + "push.pcap";
    EXPECT_TRUE(WriteUdpPcap(pcap, {push}));
    std::vector<std::vector<TsharkField>> packets = TsharkPdmlFields(pcap);
    EXPECT_EQ(packets.size(), 1u);
    packets.resize(1);
    return packets[0];
  }

  int peer_ = -1;
  uint16_t peerPort_ = 0;
  SharedBlock relay_;
};

std::vector<std::string> Shown(const std::vector<TsharkField>& packet, const std::string& name) {
  std::vector<std::string> shown;
  for (const TsharkField& f : FieldsNamed(packet, name)) shown.push_back(f.show);
  return shown;
}

TEST_F(TolvasMmsSend, AnUploadBecomesOneMSendReqPostedToTheRelay) {
  ASSERT_NO_FATAL_FAILURE(StartWithRelay(""));
  const std::string photo = run_.home() + "photo.jpg";
  bool ok = false;
  RunCommand("/usr/bin/convert -size 320x240 gradient:red-blue jpeg:" + photo + " 2>&1", &ok);
  if (!ok) SKIP_WITHOUT_PEER("ImageMagick (Debian's imagemagick)");
  std::string jpeg;
  ASSERT_EQ(ReadWholeFile(photo, jpeg), 1);

  const Answer a =
      Curl(Url("/"), {"-F", "MMSFile=@" + photo, "-F", "MMSText=hi", "-F",
                      "PhoneNumber=+447700900123", "-F", "MMSSUBJECT=Holiday", "-F",
                      "MMSHeaders=X-Mms-Priority: High\r\nTo: +447700900999/TYPE=PLMN\r\n"
                      "X-Quormedia-Content-Location: ../../TOLVA.INI;text/plain\r\nX-Secret: no"});
  EXPECT_EQ(a.status, 200) << a.text;
  EXPECT_NE(a.text.find("MMSMessageID=0000ABCDa"), std::string::npos) << a.text;
  ASSERT_TRUE(fs::exists(run_.home() + "post-1.bin")) << run_.Output();
  EXPECT_FALSE(fs::exists(run_.home() + "post-2.bin")) << "more than one post";

  // The internal account logs in by its Basic header, not by the path.
  const std::string head = ReadTextFile(run_.home() + "post-1.txt");
  EXPECT_EQ(head.rfind("POST / HTTP/1.0", 0), 0u) << head;
  EXPECT_NE(head.find("Authorization: Basic " + Base64Encode("localSystem:s3cret-Pass")),
            std::string::npos)
      << head;
  EXPECT_NE(head.find("application/vnd.wap.mms-message"), std::string::npos) << head;

  std::string mms;
  ASSERT_EQ(ReadWholeFile(run_.home() + "post-1.bin", mms), 1);
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  const std::vector<TsharkField> pdu = DissectMms(mms);
  EXPECT_TRUE(FieldsNamed(pdu, "_ws.malformed").empty());
  EXPECT_EQ(FieldShow(pdu, "mmse.message_type"), "0x80");
  // The request's one recipient, and none that the header lines named.
  EXPECT_EQ(Shown(pdu, "mmse.to"), std::vector<std::string>{"+447700900123/TYPE=PLMN"});
  EXPECT_EQ(FieldShow(pdu, "mmse.subject"), "Holiday");
  EXPECT_EQ(FieldShow(pdu, "mmse.priority"), "0x82");
  EXPECT_TRUE(FieldsNamed(pdu, "mmse.ffheader").empty()) << "an unknown header line got through";
  EXPECT_EQ(Shown(pdu, "wsp.header.content_type"),
            (std::vector<std::string>{"application/vnd.wap.mms-message",
                                      "application/vnd.wap.multipart.related", "text/plain",
                                      "image/jpeg", "application/smil"}));
  EXPECT_EQ(mms.find("TOLVA.INI"), std::string::npos) << "a part line of the request was taken";
  EXPECT_EQ(mms.find("[TOLVA]"), std::string::npos);

  // The text and the JPEG travel as they were given: identify reads the
  // picture from the posted bytes.
  EXPECT_NE(mms.find("hi"), std::string::npos);
  const size_t at = mms.find(jpeg);
  ASSERT_NE(at, std::string::npos) << "the JPEG is not in the post";
  const std::string out = run_.home() + "out.jpg";
  std::ofstream(out, std::ios::binary) << mms.substr(at, jpeg.size());
  EXPECT_EQ(RunCommand("/usr/bin/identify -format '%m %wx%h' " + out + " 2>&1"), "JPEG 320x240");
  const std::string smil = mms.substr(mms.find("<smil>"), mms.find("</smil>") - mms.find("<smil>"));
  EXPECT_NE(smil.find("<text src="), std::string::npos) << smil;
  EXPECT_NE(smil.find("<img src="), std::string::npos) << smil;

  // Nothing of the request is left behind in the private directories.
  for (const char* dir : {"WEBUPLOAD", "TEMP"}) {
    std::error_code ignored;
    for (const auto& e : fs::recursive_directory_iterator(run_.home() + dir, ignored))
      ADD_FAILURE() << "left behind: " << e.path();
  }
}

TEST_F(TolvasMmsSend, ARelayAnswerWithoutStatusDigitsIsNoAcceptance) {
  ASSERT_NO_FATAL_FAILURE(StartWithRelay(""));
  std::ofstream(run_.home() + "mode", std::ios::trunc) << "nodigits";
  const Answer a = Send({"PhoneNumber=+447700900123", "MMSText=hello"});
  EXPECT_EQ(a.status, 500) << a.text;
  EXPECT_NE(a.text.find("unable to connect to MIREL"), std::string::npos) << a.text;
  EXPECT_TRUE(fs::exists(run_.home() + "post-1.bin"));
}

TEST_F(TolvasMmsSend, AReadyMmsIsTakenOnlyFromThisRequestsUploads) {
  ASSERT_NO_FATAL_FAILURE(StartWithRelay(""));
  // A ready MMS elsewhere on the machine is neither sent nor moved: the
  // message is composed of the parts found, none.
  const std::string elsewhere = run_.home() + "elsewhere.mms";
  std::ofstream(elsewhere, std::ios::binary) << RetrieveConf();
  Answer a = Send({"PhoneNumber=+447700900123", "MMSFile=" + elsewhere});
  EXPECT_EQ(a.status, 200) << a.text;
  EXPECT_TRUE(fs::exists(elsewhere));
  std::string mms;
  ASSERT_EQ(ReadWholeFile(run_.home() + "post-1.bin", mms), 1);
  EXPECT_EQ(mms.find("T42"), std::string::npos);

  // Uploaded, it goes as it is, with the request's recipient and the
  // message type of a submission.
  a = Curl(Url("/"), {"-F", "MMSFile=@" + elsewhere, "-F", "PhoneNumber=+447700900123"});
  EXPECT_EQ(a.status, 200) << a.text;
  ASSERT_EQ(ReadWholeFile(run_.home() + "post-2.bin", mms), 1);
  EXPECT_EQ(static_cast<unsigned char>(mms[1]), 0x80);
  EXPECT_NE(mms.find("T42"), std::string::npos);
  EXPECT_NE(mms.find("+447700900123/TYPE=PLMN"), std::string::npos);
}

TEST_F(TolvasMmsSend, AnMmsUrlIsFetchedOnceAndAnnouncedByWapPushSms) {
  ASSERT_NO_FATAL_FAILURE(StartWithRelay("URLFetchAllowHosts=127.0.0.1\r\n"));
  const std::string conf = RetrieveConf();
  std::ofstream(run_.home() + "m.mms", std::ios::binary) << conf;
  // A long path makes a push of two segments.
  const std::string url = PeerUrl("m.mms?" + std::string(120, 'q'));
  Answer a = Send({"PhoneNumber=+447700900456", "MMSURL=" + url});
  EXPECT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(ReadTextFile(run_.home() + "gets.txt"), "/m.mms?" + std::string(120, 'q') + "\n");
  const std::string one = NextSubmit().Get("short_message");
  const std::string two = NextSubmit().Get("short_message");
  ASSERT_GE(one.size(), 24u);
  ASSERT_GE(two.size(), 24u);
  EXPECT_EQ(one.substr(0, 18), "0B05040B8423F00003");
  EXPECT_EQ(one.substr(20, 4), "0201");
  EXPECT_EQ(two.substr(20, 4), "0202");
  EXPECT_EQ(one.substr(18, 2), two.substr(18, 2));
  EXPECT_EQ(one.size() - 24, 256u);
  const std::string push = PduLayoutText(one.substr(24) + two.substr(24));
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  const std::vector<TsharkField> pdu =
      DissectPush(std::vector<unsigned char>(push.begin(), push.end()));
  EXPECT_TRUE(FieldsNamed(pdu, "_ws.malformed").empty());
  EXPECT_EQ(FieldShow(pdu, "wsp.pdu_type"), "0x06");
  EXPECT_EQ(FieldShow(pdu, "mmse.message_type"), "0x82");
  EXPECT_EQ(FieldShow(pdu, "mmse.transaction_id"), "T42");
  EXPECT_EQ(FieldShow(pdu, "mmse.mms_version"), "1.2");
  EXPECT_EQ(FieldShow(pdu, "mmse.subject"), "Hello");
  EXPECT_EQ(FieldShow(pdu, "mmse.message_size"), std::to_string(conf.size()));
  EXPECT_EQ(FieldShow(pdu, "mmse.content_location"), url);
  EXPECT_NE(FieldShow(pdu, "mmse.expiry.rel"), "(none)");
}

TEST_F(TolvasMmsSend, FetchesAreCappedAndAllowedHostsOnly) {
  ASSERT_NO_FATAL_FAILURE(StartWithRelay("URLFetchAllowHosts=127.0.0.1\r\n"));
  std::ofstream(run_.home() + "m.mms", std::ios::binary) << RetrieveConf();
  for (const std::string& url : {PeerUrl("m.mms", "127.0.0.2"), PeerUrl("big.mms")}) {
    SCOPED_TRACE(url);
    const Answer a = Send({"PhoneNumber=+447700900456", "MMSURL=" + url});
    EXPECT_EQ(a.status, 400) << a.text;
    EXPECT_NE(a.text.find("Invalid URL"), std::string::npos) << a.text;
    EXPECT_NE(a.text.find("Error: Unable to fetch URL:"), std::string::npos) << a.text;
  }
  // The refused host was never asked; the large MMS once.
  EXPECT_EQ(ReadTextFile(run_.home() + "gets.txt"), "/big.mms\n");
  SmppPeerLine extra;
  EXPECT_FALSE(smsc_.NextOf("PDU", extra, "submit_sm", 1000));
}

TEST_F(TolvasMmsSend, AnIPNotifyHandsetGetsTheNotificationAsOneDatagram) {
  ASSERT_NO_FATAL_FAILURE(StartWithRelay("", "[IPNotify]\r\n+447700900999=127.0.0.1\r\n"));
  const std::string heard = run_.home() + "heard.txt";
  const int listener = StartDatagramListener(heard, 1);
  ASSERT_GT(listener, 0);
  const Answer a = Send({"PhoneNumber=+447700900999", "MMSURL=http://mms.example/x1",
                         "MMSURLValidate=No", "MMSSUBJECT=Look"});
  EXPECT_EQ(a.status, 200) << a.text;
  ASSERT_TRUE(WaitFor([&] { return ReadTextFile(heard).find('\n') != std::string::npos; }, 20000));
  KillProcess(listener);
  std::istringstream line(ReadTextFile(heard));
  std::string port, hex;
  line >> port >> hex;
  EXPECT_EQ(port, "9200");
  SmppPeerLine extra;
  EXPECT_FALSE(smsc_.NextOf("PDU", extra, "submit_sm", 1000)) << "the datagram went as SMS too";
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  const std::string bytes = PduLayoutText(hex);
  const std::vector<TsharkField> pdu =
      DissectPush(std::vector<unsigned char>(bytes.begin(), bytes.end()));
  EXPECT_EQ(FieldShow(pdu, "mmse.message_type"), "0x82");
  EXPECT_EQ(FieldShow(pdu, "mmse.mms_version"), "1.0");
  EXPECT_EQ(FieldShow(pdu, "mmse.subject"), "Look");
  EXPECT_EQ(FieldShow(pdu, "mmse.message_size"), "30000");
  EXPECT_EQ(FieldShow(pdu, "mmse.content_location"), "http://mms.example/x1");
}

TEST_F(TolvasMmsSend, WithoutRelayRoutingTheStoredMmsIsAnnouncedByTheGateway) {
  ASSERT_NO_FATAL_FAILURE(StartWithRelay("RouteMMSViaMirel=No\r\n", "HostName=relay.example\r\n"));
  const Answer a = Send({"PhoneNumber=+447700900456", "MMSText=stored", "MMSSUBJECT=Kept"});
  EXPECT_EQ(a.status, 200) << a.text;
  EXPECT_FALSE(fs::exists(run_.home() + "post-1.bin")) << "posted although routing is off";
  std::string push;
  for (int segments = 0;;) {
    const std::string sms = NextSubmit().Get("short_message");
    ASSERT_GE(sms.size(), 14u);
    if (sms.substr(0, 14) == "0605040B8423F0") {
      push = PduLayoutText(sms.substr(14));
      break;
    }
    ASSERT_EQ(sms.substr(0, 18), "0B05040B8423F00003");
    push += PduLayoutText(sms.substr(24));
    if (++segments == HexDigitValue(sms[20]) * 16 + HexDigitValue(sms[21])) break;
  }
  const std::string prefix = "http://relay.example:" + std::to_string(peerPort_) + "/";
  const size_t at = push.find(prefix);
  ASSERT_NE(at, std::string::npos);
  const std::string relative =
      push.substr(at + prefix.size(), push.find('\0', at) - at - prefix.size());
  // The message waits in the relay's store under the announced name, as
  // an m-retrieve-conf.
  std::string stored;
  ASSERT_EQ(ReadWholeFile(run_.home() + "MIRELDATA/" + relative, stored), 1) << relative;
  EXPECT_EQ(stored.substr(0, 2), "\x8C\x84");
  EXPECT_NE(stored.find("stored"), std::string::npos);
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  const std::vector<TsharkField> pdu =
      DissectPush(std::vector<unsigned char>(push.begin(), push.end()));
  EXPECT_EQ(FieldShow(pdu, "mmse.message_type"), "0x82");
  EXPECT_EQ(FieldShow(pdu, "mmse.subject"), "Kept");
  EXPECT_EQ(FieldShow(pdu, "mmse.message_size"), std::to_string(stored.size()));
}

// Whether [IPNotify] holds anything is read at each request: emptied while
// the gateway runs, it no longer sends MMS through the relay, and the
// gateway announces the stored message itself.
TEST_F(TolvasMmsSend, IPNotifyRoutesThroughTheRelayOnlyWhileItHoldsAnEntry) {
  const std::string mirel = "HostName=relay.example\r\n";
  ASSERT_NO_FATAL_FAILURE(StartWithRelay("RouteMMSViaMirel=No\r\n",
                                         mirel + "[IPNotify]\r\n+447700900999=127.0.0.1\r\n"));
  Answer a = Send({"PhoneNumber=+447700900456", "MMSText=first"});
  EXPECT_EQ(a.status, 200) << a.text;
  EXPECT_TRUE(fs::exists(run_.home() + "post-1.bin")) << "not posted with [IPNotify] set";

  std::ofstream(run_.home() + "MIREL.INI", std::ios::binary)
      << "[MIREL]\r\nIPAddress=127.0.0.1\r\nWebPort=" << peerPort_ << "\r\n"
      << mirel;
  a = Send({"PhoneNumber=+447700900456", "MMSText=second"});
  EXPECT_EQ(a.status, 200) << a.text;
  EXPECT_FALSE(fs::exists(run_.home() + "post-2.bin")) << "posted with [IPNotify] emptied";
  const std::string sms = NextSubmit().Get("short_message");
  EXPECT_EQ(sms.substr(2, 12), "05040B8423F0") << "no WAP push from the gateway: " << sms;
}

TEST_F(TolvasMmsSend, LinkDeliveryAndForwardLockReachThePost) {
  ASSERT_NO_FATAL_FAILURE(StartWithRelay(""));
  const std::string tone = run_.home() + "tone.mid";
  std::ofstream(tone, std::ios::binary) << "MThd-not-really";
  const Answer a =
      Curl(Url("/"), {"-F", "MMSFile=@" + tone, "-F", "PhoneNumber=+447700900123:5000", "-F",
                      "MMSFROM=+447700900555:reply", "-F", "MMSWAPPush=SMS", "-F",
                      "MMWAPTemplate=promo", "-F", "MMWAPTemplate-Colour=blue & green", "-F",
                      "MMSForwardLock=Yes", "-F", "Sender=Shop"});
  EXPECT_EQ(a.status, 200) << a.text;
  const std::string head = ReadTextFile(run_.home() + "post-1.txt");
  EXPECT_EQ(head.rfind("POST /?SENDER=Shop&MMWAPTemplate-Colour=blue%20%26%20green HTTP/1.0", 0),
            0u)
      << head;
  std::string mms;
  ASSERT_EQ(ReadWholeFile(run_.home() + "post-1.bin", mms), 1);
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  const std::vector<TsharkField> pdu = DissectMms(mms);
  EXPECT_EQ(Shown(pdu, "mmse.to"), std::vector<std::string>{"+447700900123/TYPE=SMSP:promo"});
  const std::vector<std::string> types = Shown(pdu, "wsp.header.content_type");
  EXPECT_NE(std::find(types.begin(), types.end(), "application/vnd.oma.drm.message"), types.end())
      << "no DRM part";
  EXPECT_NE(mms.find("--drm-boundary-"), std::string::npos);
  EXPECT_NE(mms.find("MThd-not-really"), std::string::npos);
  // The recipient's port is the application id, the sender's suffix the
  // reply application id, and with them the version is 1.3.
  EXPECT_EQ(FieldShow(pdu, "mmse.mms_version"), "1.3");
  EXPECT_EQ(FieldShow(pdu, "mmse.from"), "+447700900555");
  EXPECT_NE(mms.find(std::string("\xB7"
                                 "5000") +
                     '\0'),
            std::string::npos);
  EXPECT_NE(mms.find(std::string("\xB8"
                                 "reply") +
                     '\0'),
            std::string::npos);
}

TEST_F(TolvasMmsSend, APushGatewayTakesTheNotificationAsAFile) {
  ASSERT_NO_FATAL_FAILURE(StartWithRelay("", "[WAPPPG]\r\nURL=http://ppg.example/pap\r\n"));
  const Answer a =
      Send({"PhoneNumber=+447700900456", "MMSURL=http://mms.example/p1", "MMSURLValidate=No"});
  EXPECT_EQ(a.status, 200) << a.text;
  std::vector<std::string> files;
  ASSERT_TRUE(WaitFor(
      [&] {
        files.clear();
        std::error_code ignored;
        for (const auto& e : fs::directory_iterator(run_.home() + "OUTPPGQ/", ignored))
          if (e.path().extension() == ".req") files.push_back(e.path().string());
        return !files.empty();
      },
      10000));
  ASSERT_EQ(files.size(), 1u);
  const std::string text = ReadTextFile(files[0]);
  const std::string head =
      "[WAPPUSH]\r\nPhoneNumber=+447700900456\r\nContentType=application/vnd.wap.mms-message\r\n"
      "XWapApplicationId=x-wap-application:mms.ua\r\nData=8C82";
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  // The body alone: the notification, its Content-Location last.
  EXPECT_NE(text.find(HexOctetsText("http://mms.example/p1") + "00\r\n"), std::string::npos)
      << text;
  SmppPeerLine extra;
  EXPECT_FALSE(smsc_.NextOf("PDU", extra, "submit_sm", 1000)) << "the push went as SMS too";
}

}  // namespace

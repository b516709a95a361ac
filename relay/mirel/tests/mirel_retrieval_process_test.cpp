// A handset fetches its MMS from `mirel`: curl posts an m-send-req (a large
// JPEG, a WAV recording, a part of a type no handset here takes, a text),
// then fetches the stored message as the recipient's handset would, with an
// "x-wap-profile" header naming a UAProf document a python3 server serves
// on loopback and the MSISDN header of a trusted gateway.  tshark's mmse
// dissector reads the m-retrieve-conf; its parts, taken apart by the
// relay's decoder, are measured by identify and `sox --i`.  Then the 304
// and 206 answers, and the record: the recipient delivered, one delivery
// report for any number of fetches.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/mms/mms_compile.h"
#include "core/mms/mms_header_file.h"
#include "outside/ardent/ardent.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/shared_file.h"
#include "relay/content/parse_mms_message.h"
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

const std::string kSource = QUOR_SOURCE_DIR;
constexpr char kRecipient[] = "+447700900123";

CurlReply Curl(const std::vector<std::string>& args) {
  return RunCurl(args, 60);
}

std::string HeaderValue(const std::string& head, const std::string& name) {
  const size_t at = head.find(name + ": ");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 2;
  return head.substr(start, head.find('\r', start) - start);
}

std::string Shell(const std::string& command) {
  bool ok = false;
  return RunCommand(command + " 2>&1", &ok);
}

class MirelRetrievalProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program :
         {"/usr/bin/curl", "/usr/bin/convert", "/usr/bin/identify", "/usr/bin/sox"})
      if (!fs::exists(program)) SKIP_WITHOUT_PEER(program);
    if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
    home_ = MakeTestHome("retproc");
    ASSERT_FALSE(home_.empty());
    home_ += "/";
    fs::create_directories(home_ + "served");
    // A handset with a 160x120 screen that takes JPEG, AMR, text and SMIL.
    std::ofstream(home_ + "served/phone.xml")
        << "<?xml version=\"1.0\"?>\n<rdf:RDF>\n<prf:ScreenSize>160x120</prf:ScreenSize>\n"
           "<prf:ColorCapable>Yes</prf:ColorCapable>\n<mms:MmsCcppAccept><rdf:Bag>\n"
           "<rdf:li>image/jpeg</rdf:li><rdf:li>audio/amr</rdf:li><rdf:li>text/plain</rdf:li>"
           "<rdf:li>application/smil</rdf:li>\n</rdf:Bag></mms:MmsCcppAccept>\n</rdf:RDF>\n";
    ASSERT_NO_FATAL_FAILURE(StartPythonPeer(kSource + "/relay/content/tests/data/profile_server.py",
                                            {home_ + "served", home_ + "profile.log"}, profiles_));
  }
  void TearDown() override {
    StopMirel(&mirel_);
    StopPythonPeer(profiles_);
    RemoveTestHome(home_.substr(0, home_.size() - 1));
  }

  void Start() {
    relayPort_ = FreeLoopbackPort();
    WriteWholeFile(
        home_ + "MIREL.INI",
        "[MIREL]\r\nDebug=Yes\r\nHostName=mms.test\r\nWebPort=" + std::to_string(relayPort_) +
            "\r\nConvertImages=Yes\r\nURLFetchAllowHosts=127.0.0.1\r\n"
            "MSISDNHeader=X-MSISDN\r\nMSISDNHeaderGateways=127.0.0.1\r\n"
            "MSISDNHeaderRequiredForReceive=Yes\r\n");
    MirelIniSetFilename((home_ + "MIREL.INI").c_str());
    for (const char* number : {"+447700900001", kRecipient}) AddMirelSubscriber(number, "secret");
    bool answering = false;
    mirel_ = StartMirelAndWait(home_, relayPort_, &answering);
    ASSERT_GT(mirel_, 0);
    ASSERT_TRUE(answering) << ReadTextFile(home_ + "mirel.out");
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(relayPort_) + path;
  }

  // Posts the message; result its store name.
  std::string Submit() {
    const std::string dir = home_ + "compose/";
    fs::create_directories(dir + "M1");
    EXPECT_EQ(Shell("convert -size 640x480 plasma:fractal -quality 90 " + dir + "M1/photo.jpg"),
              "");
    EXPECT_EQ(Shell("sox -n -r 8000 -c 1 -b 16 " + dir + "M1/hello.wav synth 1 sine 440"), "");
    WriteWholeFile(dir + "M1/data.bin", std::string(300, '\x01'));
    WriteWholeFile(dir + "M1/note.txt", "Hello from the beach");
    WriteWholeFile(dir + "M1.hdr",
                   std::string("X-MMS-Message-type: m-send-req\r\nX-MMS-Transaction-ID: M1\r\n"
                               "X-MMS-MMS-Version: 1.2\r\nTo: ") +
                       kRecipient +
                       "\r\nSubject: Beach\r\nX-Mms-Delivery-Report: Yes\r\n"
                       "X-Quormedia-Content-Location: M1\\photo.jpg;image/jpeg\r\n"
                       "X-Quormedia-Content-Location: M1\\hello.wav;audio/wav\r\n"
                       "X-Quormedia-Content-Location: M1\\data.bin;application/x-quor-test\r\n"
                       "X-Quormedia-Content-Location: M1\\note.txt;text/plain;charset=utf-8\r\n");
    std::string error;
    EXPECT_EQ(CompileMmsHeaderFile(dir + "M1.hdr", {}, error), 1) << error;
    const CurlReply reply =
        PostMmsFile(Url("/"), dir + "M1.MMS", {"-u", "+447700900001:secret"}, 60);
    EXPECT_EQ(reply.status, 200) << reply.head << ReadTextFile(home_ + "mirel.out");
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(home_ + "MIRELDATA", ignored)) {
      if (entry.path().extension() != ".MMS") continue;
      std::string name = fs::relative(entry.path(), home_ + "MIRELDATA").string();
      return name.substr(0, name.size() - 4);
    }
    return "";
  }

  // The handset's GET: its profile, the gateway's MSISDN header, `extra`.
  CurlReply Fetch(const std::string& name, std::vector<std::string> extra, bool profile = true) {
    std::vector<std::string> argv = {"-H", std::string("X-MSISDN: ") + kRecipient};
    if (profile) {
      argv.insert(argv.end(), {"-H", "x-wap-profile: \"http://127.0.0.1:" +
                                         std::to_string(profiles_.port) + "/phone.xml\""});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(Url("/" + name + ".MMS?id=" + kRecipient));
    return Curl(argv);
  }

  std::vector<TsharkField> Dissect(const std::string& bytes) {
    std::vector<TsharkField> fields = TsharkMmsPdu(home_ + "dissect.pcap", bytes);
    EXPECT_FALSE(fields.empty()) << "tshark read no single packet";
    return fields;
  }

  std::string RecordValue(const std::string& name, const char* section) {
    char value[100] = {};
    IniFileGetProfileString((home_ + "MIRELDATA/" + name + ".INI").c_str(), section, kRecipient, "",
                            value, sizeof value);
    return value;
  }

  std::string home_;
  PythonPeer profiles_;
  int mirel_ = -1;
  uint16_t relayPort_ = 0;
};

TEST_F(MirelRetrievalProcess, HandsetGetsItsAdaptedMessageThen304And206AndIsDeliveredOnce) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string name = Submit();
  ASSERT_FALSE(name.empty()) << ReadTextFile(home_ + "mirel.out");

  // A stranger's handset (no gateway header) gets nothing.
  const CurlReply stranger = Curl({Url("/" + name + ".MMS?id=" + kRecipient)});
  EXPECT_EQ(stranger.status, 404) << stranger.head;
  EXPECT_EQ(RecordValue(name, "Recipient Status"), "Pending");

  const CurlReply got = Fetch(name, {});
  ASSERT_EQ(got.status, 200) << got.head << ReadTextFile(home_ + "mirel.out");
  EXPECT_EQ(HeaderValue(got.head, "Content-Type"), "application/vnd.wap.mms-message");
  EXPECT_EQ(HeaderValue(got.head, "Content-Length"), std::to_string(got.body.size()));
  const std::vector<TsharkField> conf = Dissect(got.body);
  EXPECT_TRUE(FieldsNamed(conf, "_ws.malformed").empty());
  EXPECT_EQ(FieldShow(conf, "mmse.message_type"), "0x84");
  EXPECT_EQ(FieldShow(conf, "mmse.subject"), "Beach");

  // The parts as the handset gets them.
  fs::create_directories(home_ + "out");
  const std::string header = home_ + "out/A.hdr";
  ParseMMSMessageToFile(reinterpret_cast<const unsigned char*>(got.body.data()), got.body.size(),
                        nullptr, nullptr, nullptr, 0, header.c_str());
  MmsHeaderFile parts;
  std::string error;
  ASSERT_EQ(ReadMmsHeaderFile(header, 1 << 20, true, parts, error), 1) << error;
  bool jpeg = false, amr = false;
  for (const MmsPartLine& part : parts.parts) {
    std::string path = home_ + "out/" + part.location;
    std::replace(path.begin(), path.end(), '\\', '/');
    EXPECT_EQ(part.contentType.find("x-quor-test"), std::string::npos) << "the unknown part stayed";
    if (part.contentType.rfind("image/jpeg", 0) == 0) {
      jpeg = true;
      int width = 0, height = 0;
      const std::string size = Shell("identify -format '%w %h' '" + path + "'");
      ASSERT_EQ(std::sscanf(size.c_str(), "%d %d", &width, &height), 2) << size;
      EXPECT_LE(width, 160);
      EXPECT_LE(height, 120);
    }
    if (part.contentType.rfind("audio/amr", 0) == 0) {
      amr = true;
      EXPECT_NE(Shell("sox --i -t '" + path + "'").find("amr-nb"), std::string::npos);
    }
  }
  EXPECT_TRUE(jpeg) << "no JPEG part";
  EXPECT_TRUE(amr) << "the WAV part did not arrive as AMR";
  EXPECT_EQ(RecordValue(name, "Recipient Status"), "Delivrd");

  // Fetched again: not modified since.
  const CurlReply again =
      Fetch(name, {"-H", "If-Modified-Since: " + HeaderValue(got.head, "Last-Modified")});
  EXPECT_EQ(again.status, 304) << again.head;
  EXPECT_TRUE(again.body.empty());

  // A range of the message as stored (no profile: nothing adapted).
  const CurlReply whole = Fetch(name, {}, false);
  ASSERT_EQ(whole.status, 200) << whole.head;
  ASSERT_GT(whole.body.size(), 1100u);
  const CurlReply piece = Fetch(name, {"-H", "Range: bytes=1000-1099"}, false);
  ASSERT_EQ(piece.status, 206) << piece.head;
  EXPECT_EQ(HeaderValue(piece.head, "Content-Range"),
            "bytes 1000-1099/" + std::to_string(whole.body.size()));
  EXPECT_EQ(piece.body, whole.body.substr(1000, 100));
  const CurlReply tail = Fetch(name, {"-H", "Range: bytes=-64"}, false);
  ASSERT_EQ(tail.status, 206) << tail.head;
  EXPECT_EQ(tail.body, whole.body.substr(whole.body.size() - 64));

  // Delivered once: one delivery report for the sender, whatever the fetches:
  // its mail still queued, or the m-delivery-ind the inbound mail worker
  // pushed to the sender's handset (its SMS in the gateway's queue).
  const auto reports = [&] {
    int count = 0;
    std::error_code ignored;
    for (const char* queue : {"MIRELIN", "MIRELOUT"})
      for (const auto& entry : fs::recursive_directory_iterator(home_ + queue, ignored))
        if (entry.is_regular_file() && entry.path().extension() == ".RFC") ++count;
    for (const auto& entry : fs::recursive_directory_iterator(home_, ignored)) {
      std::string sms;
      if (entry.is_regular_file() && entry.path().extension() == ".req" &&
          ReadWholeFile(entry.path().string(), sms) == 1 &&
          sms.find("PhoneNumber=+447700900001") != std::string::npos)
        ++count;
    }
    return count;
  };
  // The worker takes the mail within a pass or two.
  WaitFor([&] { return reports() >= 1; }, 10000);
  SleepMs(2500);
  EXPECT_EQ(reports(), 1) << ReadTextFile(home_ + "mirel.out");
  EXPECT_EQ(RecordValue(name, "Recipient Status"), "Delivrd");
}

}  // namespace

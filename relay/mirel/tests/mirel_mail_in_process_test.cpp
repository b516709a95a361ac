// A photo mailed to a handset user, end to end: `mirel` and `tolvas` on one
// temporary home, the gateway with an SMPP link to npm's smpp SMSC.
// python3's smtplib sends a mail with a text body and a JPEG attachment to
// the subscriber's address; the SMSC receives the handset's push SMS, whose
// joined user data tshark's wsp and mmse dissectors read as an
// m-notification-ind pointing at the stored message; the stored message
// itself, read by tshark's mmse, holds the text and the JPEG byte for byte
// and a SMIL that python3's xml.etree reads.  The inbound directory is
// empty afterwards, and a mail over the size limit is refused at DATA.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/text_utils.h"
#include "outside/halden/halden.h"
#include "platform/process.h"
#include "platform/shared_file.h"
#include "relay/mirel/tests/mirel_run.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/run_command.h"
#include "testing/smpp_peer.h"
#include "testing/test_home.h"
#include "testing/tolvas_process.h"
#include "testing/tshark_capture.h"
#include "testing/udp_pcap.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

constexpr char kLoopPassword[] = "loop-secret-9";
constexpr char kHandset[] = "+447700900123";

std::string Octets(const std::string& hex) {
  std::vector<uint8_t> octets;
  DecodeHexOctets(hex, octets);
  return std::string(octets.begin(), octets.end());
}

// One part of a WSP multipart as tshark delimits it ("wsp.multipart"): its
// content type from the field's name line and its data, the bytes after
// the two uintvar lengths and the headers.
struct Part {
  std::string type;
  std::string data;
};

uint32_t Uintvar(const std::string& bytes, size_t& at) {
  uint32_t value = 0;
  while (at < bytes.size()) {
    const unsigned char b = static_cast<unsigned char>(bytes[at++]);
    value = (value << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) break;
  }
  return value;
}

std::vector<Part> PartsOf(const std::vector<TsharkField>& fields) {
  std::vector<Part> parts;
  for (const TsharkField& f : FieldsNamed(fields, "wsp.multipart")) {
    const std::string bytes = Octets(f.value);
    size_t at = 0;
    const uint32_t headers = Uintvar(bytes, at);
    const uint32_t data = Uintvar(bytes, at);
    Part part;
    const size_t type = f.showname.find("content-type: ");
    if (type != std::string::npos) part.type = f.showname.substr(type + 14);
    if (at + headers + data <= bytes.size()) part.data = bytes.substr(at + headers, data);
    parts.push_back(part);
  }
  return parts;
}

class MirelMailInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
    if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
    if (!PeerInstalled("python3")) SKIP_WITHOUT_PEER("python3");
    REQUIRE_PEER("curl");
    home_ = MakeTestHome("mailinproc");
    ASSERT_FALSE(home_.empty());
    home_ += "/";
    ASSERT_TRUE(smsc_.Start("smsc"));
  }
  void TearDown() override {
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

  void Start() {
    const std::string link = "SMPP - 127.0.0.1:" + std::to_string(smsc_.port());
    const uint16_t gatewayPort = FreeLoopbackPort();
    relayPort_ = FreeLoopbackPort();
    smtpPort_ = FreeLoopbackPort();
    WriteWholeFile(home_ + "TOLVA.INI", "[TOLVA]\r\nWebPort=" + std::to_string(gatewayPort) +
                                            "\r\nAccountingExtended=No\r\nDebug=Yes\r\n"
                                            "LocalSystemPassword=" +
                                            kLoopPassword + "\r\nModem1=" + link + "\r\n[" + link +
                                            "]\r\nKeepAlive=0\r\n");
    WriteWholeFile(home_ + "MIREL.INI",
                   "[MIREL]\r\nDebug=Yes\r\nHostName=mms.test\r\nDomainName=mms.test\r\n"
                   "WebPort=" +
                       std::to_string(relayPort_) + "\r\nSMTPPort=" + std::to_string(smtpPort_) +
                       "\r\n");
    MirelIniSetFilename((home_ + "MIREL.INI").c_str());
    AddMirelSubscriber(kHandset, "secret", 0);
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

  // python3's smtplib sends a mail built by its email package: a text
  // body and the JPEG `jpeg` as attachment (and `padding` bytes more of
  // attachment).  Result what the script printed: "sent" or the refusal.
  std::string Mail(const std::string& jpeg, const std::string& text, size_t padding = 0) {
    WriteWholeFile(home_ + "photo.jpg", jpeg);
    WriteWholeFile(home_ + "send.py", R"PY(
import smtplib, sys
from email.message import EmailMessage
port, to, photo, text, padding = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
m = EmailMessage()
m['From'] = 'Ann Example <ann@example.org>'
m['To'] = to
m['Subject'] = 'Beach'
m.set_content(text)
m.add_attachment(open(photo, 'rb').read(), maintype='image', subtype='jpeg', filename='beach.jpg')
if padding:
    m.add_attachment(b'\0' * padding, maintype='application', subtype='octet-stream', filename='big.bin')
try:
    with smtplib.SMTP('127.0.0.1', int(port), timeout=120) as s:
        s.send_message(m)
    print('sent')
except smtplib.SMTPException as e:
    print('refused', getattr(e, 'smtp_code', ''), repr(e)[:80])
except OSError as e:
    print('closed', repr(e)[:80])
)PY");
    return PythonOutput(home_ + "send.py",
                        {std::to_string(smtpPort_), std::string(kHandset) + "@mms.test",
                         home_ + "photo.jpg", text, std::to_string(padding)});
  }

  std::string home_;
  SmppPeer smsc_;
  int tolvas_ = -1;
  int mirel_ = -1;
  uint16_t relayPort_ = 0;
  uint16_t smtpPort_ = 0;
};

TEST_F(MirelMailInProcess, AMailedPhotoReachesTheHandsetAsAStoredMmsAndItsNotification) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // A real JPEG from ImageMagick when it is there, else JPEG-looking bytes.
  std::string jpeg;
  RunCommand("convert -size 48x32 plasma:fractal -quality 80 '" + home_ + "made.jpg' 2>&1");
  jpeg = ReadTextFile(home_ + "made.jpg");
  if (jpeg.empty())
    jpeg =
        std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11) + std::string(3000, 'j') + "\xFF\xD9";
  const std::string text = "Hello from the beach";
  ASSERT_EQ(Mail(jpeg, text), "sent\n") << ReadTextFile(home_ + "mirel.out");

  // The notification: push SMS to the handset, the segments joined.
  std::string joined;
  for (int segment = 1, total = 1; segment <= total; ++segment) {
    SmppPeerLine submit;
    ASSERT_TRUE(smsc_.NextOf("PDU", submit, "submit_sm", 60000))
        << ReadTextFile(home_ + "mirel.out");
    EXPECT_EQ(submit.Get("destination_addr"), "447700900123");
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
  const std::vector<TsharkField> ind = TsharkPushDatagram(home_ + "ind.pcap", joined);
  ASSERT_FALSE(ind.empty());
  EXPECT_EQ(FieldShow(ind, "wsp.pdu_type"), "0x06");
  EXPECT_EQ(FieldShow(ind, "mmse.message_type"), "0x82");
  EXPECT_EQ(FieldShow(ind, "mmse.subject"), "Beach");
  const std::string location = FieldShow(ind, "mmse.content_location");
  const std::string prefix = "http://mms.test:" + std::to_string(relayPort_) + "/";
  ASSERT_EQ(location.rfind(prefix, 0), 0u) << location;
  const std::string name = location.substr(prefix.size(), location.find(".MMS") - prefix.size());

  // The stored message, as tshark's mmse reads it.
  std::string stored;
  ASSERT_EQ(ReadWholeFile(home_ + "MIRELDATA/" + name + ".MMS", stored), 1) << name;
  const std::vector<TsharkField> pdu = TsharkMmsPdu(home_ + "stored.pcap", stored);
  ASSERT_FALSE(pdu.empty());
  EXPECT_TRUE(FieldsNamed(pdu, "_ws.malformed").empty());
  EXPECT_EQ(FieldShow(pdu, "mmse.message_type"), "0x84");
  EXPECT_EQ(FieldShow(pdu, "mmse.subject"), "Beach");
  std::string gotText, gotJpeg, smil;
  for (const Part& part : PartsOf(pdu)) {
    if (part.type == "image/jpeg") gotJpeg = part.data;
    if (part.type.rfind("text/plain", 0) == 0) gotText = part.data;
    if (part.type.rfind("application/smil", 0) == 0) smil = part.data;
  }
  EXPECT_EQ(gotJpeg, jpeg) << "the JPEG is not the one mailed";
  // The email package ends the body with a line break; the text is the same.
  EXPECT_EQ(gotText.substr(0, text.size()), text);
  ASSERT_FALSE(smil.empty());
  WriteWholeFile(home_ + "got.smil", smil);
  WriteWholeFile(home_ + "smil.py", R"PY(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
print(root.tag, sorted({e.tag for e in root.iter() if e.tag in ('img', 'text', 'par')}))
)PY");
  EXPECT_EQ(PythonOutput(home_ + "smil.py", {home_ + "got.smil"}), "smil ['img', 'par', 'text']\n")
      << smil;

  // Nothing is left of the mail or its work.
  EXPECT_TRUE(WaitFor(
      [&] {
        std::error_code ignored;
        for (const auto& e : fs::recursive_directory_iterator(home_ + "MIRELIN", ignored))
          if (e.is_regular_file()) return false;
        return true;
      },
      10000));
}

TEST_F(MirelMailInProcess, AMailOverTheSizeLimitIsRefusedAndNothingReachesTheHandset) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string reply = Mail(std::string("\xFF\xD8\xFF\xD9", 4), "big", 30u << 20);
  // The server answers 552 once the data has ended; a client still
  // sending when the answer comes may see the connection end instead.
  EXPECT_TRUE(reply.rfind("refused 552", 0) == 0 || reply.rfind("closed", 0) == 0) << reply;
  SmppPeerLine submit;
  EXPECT_FALSE(smsc_.NextOf("PDU", submit, "submit_sm", 3000));
  std::error_code ignored;
  for (const auto& e : fs::recursive_directory_iterator(home_ + "MIRELIN", ignored))
    EXPECT_FALSE(e.is_regular_file()) << e.path();
}

}  // namespace

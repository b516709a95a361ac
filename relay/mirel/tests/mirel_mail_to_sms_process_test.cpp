// Mail to SMS end to end: `mirel` and `tolvas` on one temporary home, the
// gateway with an SMPP link to npm's smpp SMSC.  python3's smtplib sends a
// mail to "sms.<number>@" the relay's domain; the relay's inbound worker
// turns it into "[SMS]" files in the gateway's queue, and the SMSC receives
// their segments.  Each segment's user data is decoded as a handset decodes
// it (npm's gsm7 for GSM 7-bit, node's UTF-16 for UCS-2) and the texts
// joined must be the template's text: for a plain GSM subject, one of the
// extension table, and a Cyrillic one.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/text_utils.h"
#include "outside/halden/halden.h"
#include "platform/process.h"
#include "platform/shared_file.h"
#include "relay/mirel/tests/mirel_run.h"
#include "testing/gsm7_peer.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/smpp_peer.h"
#include "testing/test_home.h"
#include "testing/tolvas_process.h"
#include "testing/wait_for.h"

namespace {

constexpr char kLoopPassword[] = "loop-secret-7";
constexpr char kNumber[] = "+447700900456";

// Septets, one an octet, packed seven bits each after the fill bits a
// user data header of `headerOctets` octets leaves (3GPP TS 23.038).
std::string PackSeptets(const std::string& septets, size_t headerOctets) {
  std::string out;
  unsigned bits = static_cast<unsigned>((7 - (headerOctets * 8) % 7) % 7);
  uint32_t acc = 0;
  for (unsigned char s : septets) {
    acc |= static_cast<uint32_t>(s & 0x7F) << bits;
    bits += 7;
    while (bits >= 8) {
      out += static_cast<char>(acc & 0xFF);
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) out += static_cast<char>(acc & 0xFF);
  return out;
}

class MirelMailToSmsProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
    if (!Gsm7PeerAvailable()) SKIP_WITHOUT_PEER("node gsm7");
    if (!PeerInstalled("python3")) SKIP_WITHOUT_PEER("python3");
    REQUIRE_PEER("curl");
    home_ = MakeTestHome("mailtosms");
    ASSERT_FALSE(home_.empty());
    home_ += "/";
    ASSERT_TRUE(smsc_.Start("smsc"));

    const std::string link = "SMPP - 127.0.0.1:" + std::to_string(smsc_.port());
    const uint16_t gatewayPort = FreeLoopbackPort();
    const uint16_t relayPort = FreeLoopbackPort();
    smtpPort_ = FreeLoopbackPort();
    WriteWholeFile(home_ + "TOLVA.INI", "[TOLVA]\r\nWebPort=" + std::to_string(gatewayPort) +
                                            "\r\nAccountingExtended=No\r\nDebug=Yes\r\n"
                                            "LocalSystemPassword=" +
                                            kLoopPassword + "\r\nModem1=" + link + "\r\n[" + link +
                                            "]\r\nKeepAlive=0\r\n");
    WriteWholeFile(home_ + "MIREL.INI",
                   "[MIREL]\r\nDebug=Yes\r\nHostName=mms.test\r\nDomainName=mms.test\r\n"
                   "SMSPerEMail=3\r\nWebPort=" +
                       std::to_string(relayPort) + "\r\nSMTPPort=" + std::to_string(smtpPort_) +
                       "\r\n");
    MirelIniSetFilename((home_ + "MIREL.INI").c_str());
    // A subscriber of the relay: its "sms." address is local, no login needed.
    AddMirelSubscriber(kNumber, "secret", 0);
    tolvas_ = StartGateway(home_);
    ASSERT_GT(tolvas_, 0);
    bool answering = false;
    mirel_ = StartMirelAndWait(home_, relayPort, &answering);
    ASSERT_GT(mirel_, 0);
    ASSERT_TRUE(answering) << ReadTextFile(home_ + "mirel.out");
    SmppPeerLine bind;
    ASSERT_TRUE(smsc_.NextOf("PDU", bind, "bind_transmitter", 20000))
        << ReadTextFile(home_ + "tolvas.log");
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

  // smtplib sends a plain UTF-8 mail with `subject` and `body`; result
  // what the script printed ("sent" or why not).
  std::string Mail(const std::string& subject, const std::string& body) {
    WriteWholeFile(home_ + "send.py", R"PY(
import smtplib, sys
from email.message import EmailMessage
port, to, subject, body = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
m = EmailMessage()
m['From'] = 'Ann Example <ann@example.org>'
m['To'] = to
m['Subject'] = subject
m.set_content(body)
try:
    with smtplib.SMTP('127.0.0.1', int(port), timeout=60) as s:
        s.send_message(m)
    print('sent')
except (smtplib.SMTPException, OSError) as e:
    print('refused', repr(e)[:100])
)PY");
    return PythonOutput(
        home_ + "send.py",
        {std::to_string(smtpPort_), std::string("sms.") + kNumber + "@mms.test", subject, body});
  }

  // The next message's segments at the SMSC, each decoded as a handset
  // decodes it, joined in segment order.
  std::string NextMessageText() {
    std::vector<std::string> args;
    std::vector<int> order;
    for (int segment = 1, total = 1; segment <= total; ++segment) {
      SmppPeerLine submit;
      EXPECT_TRUE(smsc_.NextOf("PDU", submit, "submit_sm", 60000))
          << ReadTextFile(home_ + "mirel.out");
      if (!submit.Has("short_message")) return "(no segment)";
      EXPECT_EQ(submit.Get("destination_addr"), std::string(kNumber).substr(1));
      std::vector<uint8_t> octets;
      DecodeHexOctets(submit.Get("short_message"), octets);
      const std::string sm(octets.begin(), octets.end());
      const int dcs = std::stoi(submit.Get("data_coding"));
      const bool udhi = (std::stoi(submit.Get("esm_class")) & 0x40) != 0;
      size_t udh = 0;
      int part = 1;
      if (udhi && !sm.empty()) {
        udh = static_cast<unsigned char>(sm[0]) + 1u;
        const std::string header = sm.substr(1, udh - 1);
        // 00 03 ref total part, or 08 04 ref ref total part.
        if (header.size() >= 5 && header[0] == 0x00) {
          total = static_cast<unsigned char>(header[3]);
          part = static_cast<unsigned char>(header[4]);
        } else if (header.size() >= 6 && header[0] == 0x08) {
          total = static_cast<unsigned char>(header[4]);
          part = static_cast<unsigned char>(header[5]);
        }
      }
      // The gateway hands a GSM text without header to the SMSC unpacked, a
      // septet an octet; packed again (bits only, no character table)
      // npm's gsm7 reads it.  Segments go as packed as they were queued.
      const bool unpacked = dcs != 8 && !udhi;
      const std::string data = HexOctetsText(unpacked ? PackSeptets(sm, 0) : sm.substr(udh), true);
      args.push_back(dcs == 8 ? "u:" + data : "g" + std::to_string(udh) + ":" + data);
      order.push_back(part);
    }
    bool ok = false;
    const std::vector<std::string> texts = Gsm7PeerDecode(home_, args, &ok);
    EXPECT_TRUE(ok);
    std::string joined;
    for (int part = 1; part <= static_cast<int>(order.size()); ++part)
      for (size_t i = 0; i < order.size() && i < texts.size(); ++i)
        if (order[i] == part) joined += texts[i];
    return joined;
  }

  std::string home_;
  SmppPeer smsc_;
  int tolvas_ = -1;
  int mirel_ = -1;
  uint16_t smtpPort_ = 0;
};

TEST_F(MirelMailToSmsProcess, TheSegmentsAtTheSmscJoinToTheTemplatesTextInEachAlphabet) {
  struct Case {
    const char* name;
    const char* subject;
    std::string body;
  };
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += "€";
  const Case cases[] = {
      {"GSM 7-bit", "Lunch at noon", "See you at the usual place, bring the report."},
      {"extension table", "Price 5€ [draft] {x}", euros},
      {"Cyrillic", "Привет из Москвы", "Встречаемся у метро в семь часов вечера."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Mail(c.subject, c.body), "sent\n") << ReadTextFile(home_ + "mirel.out");
    // The default template over the sender, the subject and the text; the
    // body's line break is one blank.
    EXPECT_EQ(NextMessageText(),
              std::string("ann@example.org /") + c.subject + " /" + c.body + " ");
  }
}

}  // namespace

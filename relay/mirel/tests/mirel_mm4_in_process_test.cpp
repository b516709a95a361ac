// MM4 traffic arriving at a running `mirel`: python3's smtplib plays the
// peer relay, logged in as its application account, and sends mails
// shaped as 3GPP TS 23.140's MM4 tables say; python3-aiosmtpd plays the
// peer's mail server that the account's acknowledgement route leads to.
// An MM4_forward.REQ reaches the handset (its notification SMS in the
// gateway's queue) and is answered by an MM4_forward.RES, whose header
// python3's email package checks against the MM4 table's field names
// (written here as data); one that would go back over the peer's own route
// is refused with the circular-routing text; a negative MM4_forward.RES
// for a stored message becomes a delivery report to that message's sender;
// a stranger's mail that claims MM4 and asks for an acknowledgement gets
// none.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/queue/mms_store.h"
#include "outside/ardent/ardent.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/shared_file.h"
#include "relay/mirel/tests/mirel_run.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/test_files.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

const std::string kSink =
    std::string(QUOR_SOURCE_DIR) + "/relay/connections/tests/data/smtp_sink.py";
constexpr char kSystemPython[] = "/usr/bin/python3";

// The fields of the MM4 acknowledgements (TS 23.140 section 8.4, the
// tables of MM4_forward.RES and MM4_delivery_report.RES): the MMS fields
// each may carry, and the RFC 2822 ones beside them.
constexpr char kCheckAck[] = R"PY(
import email, email.policy, sys
TABLES = {
    'MM4_forward.RES': {'X-Mms-3GPP-MMS-Version', 'X-Mms-Message-Type', 'X-Mms-Transaction-ID',
                        'X-Mms-Message-ID', 'X-Mms-Request-Status-Code', 'X-Mms-Status-Text'},
    'MM4_delivery_report.RES': {'X-Mms-3GPP-MMS-Version', 'X-Mms-Message-Type',
                                'X-Mms-Transaction-ID', 'X-Mms-Message-ID',
                                'X-Mms-Request-Status-Code', 'X-Mms-Status-Text'},
}
MANDATORY = {'X-Mms-3GPP-MMS-Version', 'X-Mms-Message-Type', 'X-Mms-Transaction-ID',
             'X-Mms-Message-ID', 'X-Mms-Request-Status-Code'}
RFC2822 = {'Sender', 'From', 'To', 'Date', 'Message-ID', 'Subject'}
m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.compat32)
kind = m['X-Mms-Message-Type']
table = TABLES.get(kind, set())
names = set(m.keys())
unknown = sorted(n for n in names if n.lower().startswith('x-mms-')
                 and n.lower() not in {t.lower() for t in table})
missing = sorted(n for n in MANDATORY if n.lower() not in {k.lower() for k in names})
other = sorted(n for n in names if not n.lower().startswith('x-mms-')
               and n.lower() not in {r.lower() for r in RFC2822})
print('TYPE', kind)
print('UNKNOWN', unknown, 'MISSING', missing, 'OTHER', other)
print('STATUS', m['X-Mms-Request-Status-Code'], m['X-Mms-Status-Text'])
print('IDS', m['X-Mms-Message-ID'], m['X-Mms-Transaction-ID'])
print('TO', m['To'])
)PY";

// The peer's mails: an MM4 header block and a text body, sent logged in
// as the peer account (or not at all, for "-"), to one recipient.
constexpr char kSendMm4[] = R"PY(
import smtplib, sys
port, user, rcpt, headers = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
data = headers.replace('|', '\r\n') + '\r\n\r\nA message from the peer relay.\r\n'
with smtplib.SMTP('127.0.0.1', port, timeout=60) as s:
    s.ehlo('peer.example')
    if user != '-':
        s.login(user, 'peer-secret')
    s.sendmail('system-user@peer.example', [rcpt], data.encode())
print('sent')
)PY";

class MirelMm4InProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PeerInstalled("python3")) SKIP_WITHOUT_PEER("python3");
    if (std::system("/usr/bin/python3 -c 'import aiosmtpd' > /dev/null 2>&1") != 0)
      SKIP_WITHOUT_PEER("python3-aiosmtpd");
    REQUIRE_PEER("curl");
    home_ = MakeTestHome("mm4inproc");
    ASSERT_FALSE(home_.empty());
    home_ += "/";
    WriteWholeFile(home_ + "check_ack.py", kCheckAck);
    WriteWholeFile(home_ + "send_mm4.py", kSendMm4);
  }
  void TearDown() override {
    StopMirel(&mirel_);
    if (sink_ > 0) {
      KillProcess(sink_);
      WaitProcess(sink_, 5000, nullptr);
    }
    RemoveTestHome(home_.substr(0, home_.size() - 1));
  }

  void Start() {
    // The peer's mail server.
    const std::string sinkDir = home_ + "sink";
    fs::create_directories(sinkDir);
    ProcessOptions options;
    options.stdoutPath = sinkDir + "/port.txt";
    sink_ = StartProcess({kSystemPython, kSink, sinkDir, "127.0.0.1", "0"}, options);
    ASSERT_GT(sink_, 0);
    ASSERT_TRUE(
        WaitFor([&] { return std::atoi(ReadTextFile(options.stdoutPath).c_str()) > 0; }, 10000));
    const std::string sinkPort =
        std::to_string(std::atoi(ReadTextFile(options.stdoutPath).c_str()));

    relayPort_ = FreeLoopbackPort();
    smtpPort_ = FreeLoopbackPort();
    WriteWholeFile(home_ + "MIREL.INI",
                   "[MIREL]\r\nDebug=Yes\r\nHostName=mms.test\r\nDomainName=mms.test\r\n"
                   "WebPort=" +
                       std::to_string(relayPort_) + "\r\nSMTPPort=" + std::to_string(smtpPort_) +
                       "\r\n[Outbound MMS Routing]\r\nback=+44770090099*\r\n");
    MirelIniSetFilename((home_ + "MIREL.INI").c_str());
    AddMirelSubscriber("+447700900123", "secret");
    AddMirelSubscriber("+447700900001", "secret");
    unsigned char vasp[kVaspAccountRecordSize] = {};
    std::strcpy(reinterpret_cast<char*>(vasp) + kVaspNameOffset, "peer");
    std::strcpy(reinterpret_cast<char*>(vasp) + kVaspPasswordOffset, "peer-secret");
    vasp[kVaspSmtpInboundOffset] = 1;
    ASSERT_NE(VASPAddUser(vasp), 0);
    fs::create_directories(home_ + "VASPIN/peer");
    WriteWholeFile(home_ + "VASPIN/peer/VASP.INI", "[VASP]\r\nMM4AckRoute=back\r\n");
    fs::create_directories(home_ + "VASPOUT/back");
    WriteWholeFile(home_ + "VASPOUT/back/VASP.INI",
                   "[VASP]\r\nProtocol=MM4\r\nServer=127.0.0.1:" + sinkPort + "\r\n");
    bool answering = false;
    mirel_ = StartMirelAndWait(home_, relayPort_, &answering);
    ASSERT_GT(mirel_, 0);
    ASSERT_TRUE(answering) << ReadTextFile(home_ + "mirel.out");
    ASSERT_TRUE(WaitFor([&] { return LoopbackPortListening(smtpPort_); }, 15000));
  }

  std::string Send(const std::string& user, const std::string& rcpt, const std::string& headers) {
    return PythonOutput(home_ + "send_mm4.py", {std::to_string(smtpPort_), user, rcpt, headers});
  }

  // The mails the sink received so far.
  std::vector<std::string> SinkMails() const { return FilesBelow(home_ + "sink", ".eml"); }

  // The notification SMS files of the gateway's queue for `number`.
  int NoticesFor(const std::string& number) const {
    int count = 0;
    for (const std::string& file : FilesBelow(home_, ".req"))
      if (ReadTextFile(file).find("PhoneNumber=" + number) != std::string::npos) ++count;
    return count;
  }

  std::string home_;
  int mirel_ = -1;
  int sink_ = -1;
  uint16_t relayPort_ = 0;
  uint16_t smtpPort_ = 0;
};

TEST_F(MirelMm4InProcess, AForwardRequestIsDeliveredAndAnsweredAndALoopIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string request =
      "X-Mms-3GPP-MMS-Version: 5.3.0|X-Mms-Message-Type: MM4_forward.REQ|"
      "X-Mms-Transaction-ID: peer-T1|X-Mms-Message-ID: <m1@peer.example>|"
      "X-Mms-Ack-Request: Yes|X-Mms-Originator-System: system-user@peer.example|"
      "From: +447700900555/TYPE=PLMN@peer.example|To: +447700900123/TYPE=PLMN@mms.test|"
      "Sender: +447700900555@peer.example|Subject: Over MM4|Content-Type: text/plain";
  ASSERT_EQ(Send("peer", "+447700900123@mms.test", request), "sent\n");
  ASSERT_TRUE(WaitFor([&] { return NoticesFor("+447700900123") > 0; }, 30000))
      << ReadTextFile(home_ + "mirel.out");
  ASSERT_TRUE(WaitFor([&] { return SinkMails().size() == 1; }, 30000))
      << ReadTextFile(home_ + "mirel.out");
  EXPECT_EQ(PythonOutput(home_ + "check_ack.py", {SinkMails()[0]}),
            "TYPE MM4_forward.RES\nUNKNOWN [] MISSING [] OTHER []\nSTATUS Ok None\n"
            "IDS <m1@peer.example> peer-T1\nTO system-user@peer.example\n");

  // Back over the peer's own route: refused, and said so.
  const std::string loop =
      "X-Mms-3GPP-MMS-Version: 5.3.0|X-Mms-Message-Type: MM4_forward.REQ|"
      "X-Mms-Transaction-ID: peer-T2|X-Mms-Message-ID: <m2@peer.example>|"
      "X-Mms-Ack-Request: Yes|X-Mms-Originator-System: system-user@peer.example|"
      "From: +447700900555@peer.example|Subject: Loop";
  ASSERT_EQ(Send("peer", "+447700900999@mms.test", loop), "sent\n");
  ASSERT_TRUE(WaitFor([&] { return SinkMails().size() == 2; }, 30000))
      << ReadTextFile(home_ + "mirel.out");
  std::string refused;
  for (const std::string& mail : SinkMails())
    if (ReadTextFile(mail).find("peer-T2") != std::string::npos)
      refused = PythonOutput(home_ + "check_ack.py", {mail});
  EXPECT_EQ(refused,
            "TYPE MM4_forward.RES\nUNKNOWN [] MISSING [] OTHER []\n"
            "STATUS Error-unspecified Recipient is not local, circular routing\n"
            "IDS <m2@peer.example> peer-T2\nTO system-user@peer.example\n");
  EXPECT_EQ(NoticesFor("+447700900999"), 0);
  EXPECT_TRUE(FilesBelow(home_ + "VASPQ", ".MMS").empty()) << "the loop was queued";
}

TEST_F(MirelMm4InProcess, ANegativeForwardResponseTellsTheSenderAndAStrangerGetsNoAnswer) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // A message the relay forwarded: its record in the store names its sender.
  const std::string name = StoreMessageName(GetClockLocalTime(), 0x0000BEEF);
  fs::create_directories(fs::path(home_ + "MIRELDATA/" + name).parent_path());
  WriteWholeFile(home_ + "MIRELDATA/" + name + ".INI",
                 "[Message]\r\nSender=+447700900001\r\nSubject=Hello\r\n");
  std::string external = name;
  for (char& c : external)
    if (c == '/') c = '.';
  const std::string response =
      "X-Mms-3GPP-MMS-Version: 5.3.0|X-Mms-Message-Type: MM4_forward.RES|"
      "X-Mms-Transaction-ID: " +
      external + "-p447700900555|X-Mms-Message-ID: \"" + external +
      "@mms.test\"|X-Mms-Request-Status-Code: Error-unspecified|"
      "From: system-user@peer.example|Sender: system-user@peer.example|To: system-user@mms.test";
  ASSERT_EQ(Send("peer", "system-user@mms.test", response), "sent\n");
  ASSERT_TRUE(WaitFor([&] { return NoticesFor("+447700900001") > 0; }, 30000))
      << ReadTextFile(home_ + "mirel.out");

  // A stranger claiming MM4 and asking for an acknowledgement.
  const std::string claim =
      "X-Mms-3GPP-MMS-Version: 5.3.0|X-Mms-Message-Type: MM4_forward.REQ|"
      "X-Mms-Transaction-ID: x-T9|X-Mms-Message-ID: <m9@evil.example>|X-Mms-Ack-Request: Yes|"
      "X-Mms-Originator-System: victim@far.example|From: someone@evil.example|Subject: Hi";
  ASSERT_EQ(Send("-", "+447700900123@mms.test", claim), "sent\n");
  ASSERT_TRUE(WaitFor([&] { return NoticesFor("+447700900123") > 0; }, 30000))
      << ReadTextFile(home_ + "mirel.out");
  // Whatever the relay sends, it sends within a pass or two of delivering.
  SleepMs(4000);
  EXPECT_TRUE(SinkMails().empty());
  EXPECT_TRUE(FilesBelow(home_ + "MIRELACK", ".RFC").empty());
}

}  // namespace

// The MM4 client against an independent mail server: python3-aiosmtpd
// receives each batch and python3's email package reads it, holding its
// header field names to the MM4 tables of 3GPP TS 23.140 (written into
// tests/data/mm4_fields.py as data) and its parts to the PDU's bytes.  The
// forward, the delivery and the read-reply report, the Generic form, the
// address and id forms, and the outcomes a peer's replies give.
#include "relay/connections/mm4_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/library_binding.h"
#include "core/base/settings_keys.h"
#include "core/base/socket_utils.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "relay/connections/vasp_out_settings.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_settings.h"
#include "testing/openssl_peer.h"
#include "testing/peers.h"
#include "testing/run_command.h"
#include "testing/test_files.h"
#include "testing/test_home.h"

namespace {

// Registered before the tests are run, as gtest requires, and owned by gtest from then on.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("mm4out"));
const std::string kData = std::string(QUOR_TEST_DATA) + "/";
// Debian's python3, which python3-aiosmtpd is installed for.
constexpr char kSystemPython[] = "/usr/bin/python3";

// The directory comes with its closing separator: callers append names to it directly.
std::string Home() {
  return HaldenDirectory(GetProgramDataDirectory);
}

// A file that does not exist reads as an empty text, which StartSink relies on while it waits.
// Binary mode keeps the CR LF pairs the tests compare.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the whole file and closes it before returning, so the code under test can read it at
// once. Missing directories are made first.
void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct Peer {
  // 0 means no process is running.
  int pid = 0;
  ~Peer() { Stop(); }
  // May be called more than once: the pid is cleared, so the destructor does nothing after an
  // explicit Stop. Waiting for the process, up to 5 seconds, makes sure its port is closed before
  // the test goes on.
  void Stop() {
    if (pid > 0) {
      KillProcess(pid);
      WaitProcess(pid, 5000, nullptr);
    }
    pid = 0;
  }
};

// An aiosmtpd sink keeping its mails in `dir` (tests/data/smtp_sink.py);
// result its port, 0 when it did not start.
uint16_t StartSink(Peer& peer, const std::string& dir, const std::string& code = "",
                   const std::vector<std::string>& tls = {}) {
  // Mails are numbered files, so one left from an earlier sink would be taken for the mail a test
  // is waiting for.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ProcessOptions options;
  options.stdoutPath = dir + "/port.txt";
  // Port 0 lets the system choose a free one. The sink prints the number it got, and its output
  // goes to port.txt.
  std::vector<std::string> argv = {kSystemPython, kData + "smtp_sink.py", dir, "127.0.0.1", "0"};
  // The reply code, when given, has to come before the TLS arguments.
  if (!code.empty()) argv.push_back(code);
  argv.insert(argv.end(), tls.begin(), tls.end());
  peer.pid = StartProcess(argv, options);
  // Waits up to 100 times 50 ms, or 5 seconds. Until the sink has printed its port the file is
  // missing or empty, which reads as 0.
  for (int i = 0; i < 100 && peer.pid > 0; ++i) {
    const uint32_t given = ParseLeadingNumber(ReadFile(options.stdoutPath).c_str());
    if (given != 0) return static_cast<uint16_t>(given);
    SleepMs(50);
  }
  return 0;
}

// The exit status is 0 when the import succeeds, so a missing interpreter and a missing module
// both count as "not there".
bool HaveAiosmtpd() {
  return std::system("/usr/bin/python3 -c 'import aiosmtpd' > /dev/null 2>&1") == 0;
}

// Error output is joined to the result, so a failure of the script shows up in the text that the
// test compares.
std::string Fields(const std::string& eml, bool generic = false) {
  return RunCommand(std::string(kSystemPython) + " " + kData + "mm4_fields.py " + eml +
                    (generic ? " generic" : "") + " 2>&1");
}

// sha1sum prints the digest and then the file name; the first 40 characters are the digest in
// hexadecimal.
std::string Sha1(const std::string& bytes) {
  const std::string path = Home() + "sha1.bin";
  WriteFile(path, bytes);
  std::string out = RunCommand("sha1sum " + path);
  return out.substr(0, 40);
}

// Takes a view with its own length, so callers can pass the zero octets that end the PDU's texts.
void Append(std::vector<unsigned char>& pdu, std::string_view bytes) {
  pdu.insert(pdu.end(), bytes.begin(), bytes.end());
}

// Both parts hold what SMTP could damage: the text has a line that starts with dots, and the JPEG
// contains CR LF "." CR LF, the very sequence that ends the data of a mail.
const std::string kText = "Hello from MM4\r\n..and a dotted line\r\n";
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\r\n.\r\n", 16) +
                          std::string(300, '\x5A') + std::string("\xFF\xD9", 2);

// An m-retrieve-conf with To and Cc, a UTF-8 subject, class, priority,
// report switches and application ids, and a multipart/mixed body of a
// text and a JPEG.
std::vector<unsigned char> ForwardPdu(std::string_view subject) {
  // 8C 84 marks an m-retrieve-conf, and 98 begins the transaction id.
  std::vector<unsigned char> p = {0x8C, 0x84, 0x98};
  Append(p, std::string_view("T1\0", 3));
  p.insert(p.end(), {0x8D, 0x92, 0x97});
  // The count includes the closing zero: 13 characters of number, 10 of type and 1 make 24.
  Append(p, std::string_view("+447700900002/TYPE=PLMN\0", 24));
  p.push_back(0x82);
  Append(p, std::string_view("+447700900003/TYPE=PLMN\0", 24));
  p.push_back(0x96);  // Subject: value length, utf-8, text, NUL
  // The charset octet and the closing zero are counted too. As a single byte the length may not
  // pass 30, so a subject can have 28 bytes at most; "Grüße aus Köln" has 17 and gives 19.
  p.push_back(static_cast<unsigned char>(subject.size() + 2));
  p.push_back(0xEA);
  Append(p, subject);
  p.push_back(0);
  // Class 81, priority 82, delivery report 80 and read report 81 are what the forward test expects
  // as Advertisement, High, Yes and No.
  p.insert(p.end(), {0x8A, 0x81, 0x8F, 0x82, 0x86, 0x80, 0x90, 0x81, 0xB7});
  Append(p, std::string_view("app.one\0", 8));
  p.push_back(0xB8);
  Append(p, std::string_view("reply.app\0", 10));
  p.insert(p.end(), {0x84, 0xA3, 0x02});                 // multipart/mixed, two entries
  const std::string textHeaders("\x03\x83\x81\xEA", 4);  // text/plain; charset=utf-8
  // An entry is the length of its headers, the length of its data, then the headers and the data.
  // The text has 37 bytes, so one length byte is enough.
  p.insert(p.end(), {static_cast<unsigned char>(textHeaders.size()),
                     static_cast<unsigned char>(kText.size())});
  Append(p, textHeaders);
  Append(p, kText);
  const std::string jpegHeaders("\x9E\x8Epic.jpg\0", 10);  // image/jpeg, Content-Location
  // The JPEG has 16 + 300 + 2 = 318 bytes, too many for one byte of seven bits. The length is
  // split as 2 * 128 + 62 and written 82 3E, the high bit of the first byte saying that another
  // follows.
  p.insert(p.end(), {static_cast<unsigned char>(jpegHeaders.size()),
                     static_cast<unsigned char>(0x80 | (kJpeg.size() >> 7)),
                     static_cast<unsigned char>(kJpeg.size() & 0x7F)});
  Append(p, jpegHeaders);
  Append(p, kJpeg);
  return p;
}

std::vector<unsigned char> ReportPdu(unsigned char type, unsigned char statusField,
                                     unsigned char status) {
  // `type` and `statusField` belong together: the tests use 0x86 with 0x95 for a delivery report
  // and 0x87 with 0x9B for a read report.
  std::vector<unsigned char> p = {0x8C, type, 0x8D, 0x92, 0x8B};
  Append(p, std::string_view("20261219/15/0A1B2C3D@mirel.example\0", 35));
  p.push_back(0x97);
  Append(p, std::string_view("+447700900001/TYPE=PLMN\0", 24));
  p.insert(p.end(), {statusField, status});
  return p;
}

// gtest makes a new fixture for each test, so each one starts its own sink, and the Peer member
// stops it when the test is over.
class Mm4Client : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveAiosmtpd()) SKIP_WITHOUT_PEER("python3-aiosmtpd");
    UseRelayDebugLog();
    MirelIniWriteProfileString("MIREL", "DomainName", "mirel.example");
    MirelIniWriteProfileString("MIREL", "HostName", "mirel.example");
    // The refusal test expects exactly one report below this directory, so those of earlier tests
    // must be gone.
    std::filesystem::remove_all(Home() + "MIRELIN");
    port_ = StartSink(sink_, Home() + "sink");
    // A fatal failure in SetUp keeps the test body from running.
    ASSERT_NE(port_, 0);
  }
  // The connection "peer" with `extra` [VASP] lines, loaded into the worker.
  void Connect(const std::string& extra, uint16_t port = 0) {
    // `extra` must end with a line break, since the next section header follows it directly. Port
    // 0 stands for the fixture's own sink. The mapping sends numbers that start with +44 to
    // uk.peer.example.
    WriteFile(GetVaspOutIniPath("peer"),
              "[VASP]\r\nProtocol=MM4\r\nServer=127.0.0.1:" + std::to_string(port ? port : port_) +
                  "\r\n" + extra + "[DomainMapping]\r\n+44*=uk.peer.example\r\n");
    // A new worker starts with fresh counters and without a kept connection, so the first batch
    // after Connect has to open one.
    worker_ = VaspWorker();
    worker_.name = "peer";
    ASSERT_EQ(LoadVaspOutSettings("peer", worker_.settings), 1);
  }
  // An entry of `recipients` (numbers) for the PDU.
  void Queue(std::vector<unsigned char> pdu, unsigned type, std::vector<std::string> recipients) {
    entry_ = VaspQueueEntry();
    entry_.name = "00000001/ABCDEF01.MMS";
    entry_.iniPath = Home() + "VASPQ/00000001/ABCDEF01.INI";
    std::string ini =
        "[Routing]\r\nMessageID=20261219/15/0A1B2C3D@mirel.example\r\n[Recipients]\r\n";
    for (size_t i = 0; i < recipients.size(); ++i) {
      // The keys R1, R2 and so on run parallel to `recipients`; the two numbers given to
      // SendVaspBatchMM4 are the start of a batch in these lists and the position after its end.
      entry_.keys.push_back("R" + std::to_string(i + 1));
      ini += entry_.keys.back() + "=" + recipients[i] + "/TYPE=VASP:peer\r\n";
    }
    WriteFile(entry_.iniPath, ini);
    entry_.pdu = std::move(pdu);
    entry_.messageType = type;
    entry_.messageId = "20261219/15/0A1B2C3D@mirel.example";
    entry_.sender = "+447700900001/TYPE=PLMN";
    // Moved only now, because the loop above still reads the numbers.
    entry_.recipients = std::move(recipients);
    // The same To and Cc whatever `recipients` holds; they match the two addresses that ForwardPdu
    // writes.
    entry_.pduRecipients = {"TO:+447700900002", "CC:+447700900003"};
  }
  // Waits up to 5 seconds for the nth mail, counted from 1. The path is returned even if no mail
  // came, and the comparison that follows then fails.
  std::string Mail(int n) {
    const std::string path = Home() + "sink/" + std::to_string(n) + ".eml";
    for (int i = 0; i < 100 && !std::filesystem::exists(path); ++i) SleepMs(50);
    return path;
  }
  // Does not wait, so the tests call Mail with the same number first.
  std::string Envelope(int n) { return ReadFile(Home() + "sink/" + std::to_string(n) + ".env"); }
  // Shows which recipients are still queued, since a settled one loses its line in the INI file.
  // The section has to exist: without it substr would throw.
  std::string Keys() {
    return ReadFile(entry_.iniPath).substr(ReadFile(entry_.iniPath).find("[Recipients]"));
  }

  Peer sink_;
  uint16_t port_ = 0;
  VaspWorker worker_;
  VaspQueueEntry entry_;
};

TEST(Mm4Ids, TransactionAndMessageIdsTakeTheFormsTheResponsesAreMatchedBy) {
  const std::string id = "20261219/15/0A1B2C3D@mirel.example";
  // The slashes of the id become dots, its domain is dropped and the "+" of the number becomes
  // "p".
  EXPECT_EQ(BuildMM4ForwardTransactionId(id, 1, "+447700900002", 0),
            "20261219.15.0A1B2C3D-p447700900002");
  // With 1 as the second argument the recipient is appended and the last number is ignored; a
  // number without "+" stays as it is, type included.
  EXPECT_EQ(BuildMM4ForwardTransactionId(id, 1, "447700900002/TYPE=PLMN", 3),
            "20261219.15.0A1B2C3D-447700900002/TYPE=PLMN");
  EXPECT_EQ(BuildMM4ForwardTransactionId(id, 10, "+447700900002", 0), "20261219.15.0A1B2C3D");
  // With 10 as the second argument the last number takes the place of the recipient, and 0 adds
  // nothing.
  EXPECT_EQ(BuildMM4ForwardTransactionId(id, 10, "+447700900002", 20), "20261219.15.0A1B2C3D-20");
  EXPECT_EQ(BuildMM4ForwardMessageId(id, 0), "20261219.15.0A1B2C3D@mirel.example");
  EXPECT_EQ(BuildMM4ForwardMessageId(id, 10), "20261219.15.0A1B2C3D@mirel.example.x10");
  // CR and LF each become a space, so a subject cannot begin another header line.
  EXPECT_EQ(EncodeMM4Subject("plain\r\nBcc: x"), "plain  Bcc: x");
  // The letters outside ASCII force the encoded form. In it the space, "?" and "_" have to be
  // written as =20, =3F and =5F, because "?" separates the parts of an encoded word and "_" stands
  // for a space.
  EXPECT_EQ(EncodeMM4Subject("Grüße aus Köln? a_b"),
            "=?utf-8?Q?Gr=C3=BC=C3=9Fe=20aus=20K=C3=B6ln=3F=20a=5Fb?=");
}

TEST_F(Mm4Client, RecipientsTakeTheDomainAndTypeTheFormAsks) {
  struct Case {
    // Without a Domain the +44 mapping applies. A Domain that contains "@" replaces the recipient
    // altogether, and an e-mail address keeps its own domain. The Generic form leaves out
    // /TYPE=PLMN and writes the full address in the To line as well.
    const char* settings;
    const char* recipient;
    const char* toLine;
    const char* rcpt;
  } cases[] = {
      {"", "+447700900002", "To: +447700900002/TYPE=PLMN\r\n",
       "+447700900002/TYPE=PLMN@uk.peer.example"},
      {"Domain=d.example\r\n", "447700900002", "To: 447700900002/TYPE=PLMN\r\n",
       "447700900002/TYPE=PLMN@d.example"},
      {"Domain=all@d.example\r\n", "447700900002", "To: all@d.example\r\n", "all@d.example"},
      {"", "bob@mail.example", "To: bob@mail.example\r\n", "bob@mail.example"},
      {"MessageFormat=Generic\r\nDomain=d.example\r\n", "447700900002",
       "To: 447700900002@d.example\r\n", "447700900002@d.example"},
      {"MessageFormat=Generic\r\n", "+447700900002", "To: +447700900002@uk.peer.example\r\n",
       "+447700900002@uk.peer.example"},
  };
  for (const Case& c : cases) {
    // With this setting the mail is built without a Cc from the PDU; the forward test leaves it
    // out and gets one.
    Connect(std::string(c.settings) + "SupportCC=No\r\n");
    Queue(ForwardPdu("x"), 0x84, {c.recipient});
    // Builds the mail without sending it, so no connection is opened here.
    const MM4Mail mail = BuildMM4Mail(worker_, entry_, 0, 1);
    ASSERT_EQ(mail.result, 1) << c.settings;
    EXPECT_NE(mail.text.find(c.toLine), std::string::npos) << c.settings << c.recipient;
    ASSERT_EQ(mail.envelopeRecipients.size(), 1u);
    EXPECT_EQ(mail.envelopeRecipients[0], c.rcpt) << c.settings << c.recipient;
  }
}

TEST_F(Mm4Client, AForwardCarriesTheMm4FieldsAndThePartsByteForByte) {
  // The doubled backslashes put the characters \r\n into the INI file as text; the client turns
  // them into a line break, which makes two header lines out of one setting.
  Connect("ExtraHeader=X-Extra: one\\r\\nX-Extra2: two\r\nRequestAck=Yes\r\n");
  Queue(ForwardPdu("Grüße aus Köln"), 0x84, {"+447700900002"});
  ASSERT_EQ(SendVaspBatchMM4(worker_, entry_, 0, 1), 1);
  EXPECT_EQ(worker_.e, 0u);
  EXPECT_EQ(worker_.f, 0u);
  EXPECT_EQ(worker_.o, 1u);
  // The delivered recipient's line is gone, and the empty section stays.
  EXPECT_EQ(Keys(), "[Recipients]\r\n");
  const std::string out = Fields(Mail(1));
  EXPECT_EQ(out,
            "FIELDS OK\nTYPE MM4_forward.REQ\nTID \"20261219.15.0A1B2C3D-p447700900002\"\n"
            "MID \"20261219.15.0A1B2C3D@mirel.example\" <20261219.15.0A1B2C3D@mirel.example>\n"
            "SUBJECT Grüße aus Köln\n"
            "FROM +447700900001/TYPE=PLMN SENDER +447700900001/TYPE=PLMN@uk.peer.example\n"
            "TO +447700900002/TYPE=PLMN\nCC +447700900003/TYPE=PLMN\n"
            "X-MMS-MESSAGE-CLASS Advertisement\nX-MMS-PRIORITY High\n"
            "X-MMS-DELIVERY-REPORT Yes\nX-MMS-READ-REPLY No\nX-MMS-APPLIC-ID app.one\n"
            "X-MMS-REPLY-APPLIC-ID reply.app\nX-EXTRA one\n"
            "PART text/plain " +
                Sha1(kText) + "\nPART image/jpeg " + Sha1(kJpeg) + "\n");
  // The Cc number stands in the header but not here: the mail is delivered to the queued recipient
  // alone.
  EXPECT_EQ(Envelope(1),
            "FROM +447700900001/TYPE=PLMN@uk.peer.example\n"
            "RCPT +447700900002/TYPE=PLMN@uk.peer.example\n");
  EXPECT_NE(ReadFile(Mail(1)).find("X-Mms-Ack-Request: Yes\r\n"), std::string::npos);
  // Sending also fills in the entry's subject, decoded from the PDU.
  EXPECT_EQ(entry_.subject, "Grüße aus Köln");
}

TEST_F(Mm4Client, ReportsGoAsTheirMm4KindsAndTheSecondBatchReusesTheConnection) {
  Connect("");
  // The status 95 81 is what the mail below calls Retrieved.
  Queue(ReportPdu(0x86, 0x95, 0x81), 0x86, {"+447700900009"});
  ASSERT_EQ(SendVaspBatchMM4(worker_, entry_, 0, 1), 1);
  EXPECT_FALSE(worker_.reusedConnection);
  // The connection stays open after the batch, which the second half of this test depends on.
  ASSERT_NE(worker_.kept.socket, kInvalidSocket);
  const std::string delivery = Fields(Mail(1));
  EXPECT_EQ(delivery.substr(0, delivery.find("\nTID")), "FIELDS OK\nTYPE MM4_delivery_report.REQ");
  // The reports keep the slashes in the id of the message they are about, unlike a forward, which
  // writes dots.
  EXPECT_NE(delivery.find("MID \"20261219/15/0A1B2C3D@mirel.example\" <"), std::string::npos)
      << delivery;
  EXPECT_NE(delivery.find("FROM +447700900001/TYPE=PLMN SENDER system-user@uk.peer.example\n"),
            std::string::npos)
      << delivery;
  EXPECT_NE(delivery.find("X-MMS-MM-STATUS-CODE Retrieved\n"), std::string::npos) << delivery;
  EXPECT_NE(delivery.find("BODY 'MMS message delivery to +447700900009 was successful\\r\\n'"),
            std::string::npos)
      << delivery;
  EXPECT_EQ(Envelope(1),
            "FROM system-user@uk.peer.example\n"
            "RCPT +447700900009/TYPE=PLMN@uk.peer.example\n");

  Queue(ReportPdu(0x87, 0x9B, 0x81), 0x87, {"+447700900009", "+447700900010"});
  ASSERT_EQ(SendVaspBatchMM4(worker_, entry_, 0, 2), 1);
  // Connect was not called in between, so the worker still holds the connection of the first
  // batch, and the sink numbers this mail 2.
  EXPECT_TRUE(worker_.reusedConnection);
  const std::string read = Fields(Mail(2));
  EXPECT_EQ(read.substr(0, read.find("\nTID")), "FIELDS OK\nTYPE MM4_read_reply_report.REQ");
  EXPECT_NE(read.find("X-MMS-READ-STATUS Deleted without being read\n"), std::string::npos) << read;
  EXPECT_NE(read.find("BODY 'MMS message was Deleted without being read by recipient\\r\\n'"),
            std::string::npos)
      << read;
  // A report goes to its first recipient only.
  EXPECT_EQ(Keys(), "[Recipients]\r\nR2=+447700900010/TYPE=VASP:peer\r\n");
  EXPECT_EQ(worker_.o, 2u);

  // With reports switched off the client does not carry them.
  Connect("DisableDeliveryReport=Yes\r\n");
  // The entry is still the read-reply report with R2 queued, so the switch holds for this kind as
  // well. The result 0, instead of 1, says that the batch was not taken on.
  EXPECT_EQ(SendVaspBatchMM4(worker_, entry_, 1, 2), 0);
}

// A peer that offers STARTTLS and takes no login in clear: the login and
// the mail go over TLS to a peer whose certificate a trusted authority
// signed, and the kept connection stays on TLS for the next batch; a peer
// with a certificate of another authority gets nothing unless the
// connection's SSLVerifyPeer is No.
TEST_F(Mm4Client, TheLoginGoesOverStartTlsToAVerifiedPeerOnly) {
  REQUIRE_PEER("openssl");
  setenv("QUOR_LIB_DIR", QUOR_BIN_DIR, 1);  // where Corvin is built
  if (InitSSLLibrary() == 0) SKIP_WITHOUT_PEER("Corvin");
  const std::string certs = Home() + "certs/";
  std::filesystem::create_directories(certs);
  ASSERT_TRUE(MakeTestCertificates(certs, {"ca", "other"},
                                   {{"trusted", "DNS:localhost,IP:127.0.0.1", "ca"},
                                    {"stranger", "DNS:localhost,IP:127.0.0.1", "other"}}));
  // Holds the authority "ca" and not "other", which is why the stranger fails when it is checked.
  std::filesystem::copy_file(certs + "ca.pem", Home() + "TRUSTED.PEM",
                             std::filesystem::copy_options::overwrite_existing);
  const struct {
    const char* certificate;
    const char* verify;
    bool delivered;
  } cases[] = {{"trusted", "", true}, {"stranger", "", false}, {"stranger", "No", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.certificate) + " verify=" + c.verify);
    Peer sink;
    const std::string dir = Home() + "sink-tls";
    const std::string cert = certs + c.certificate;
    const uint16_t port = StartSink(sink, dir, "", {"--tls", cert + ".pem", cert + ".key"});
    ASSERT_NE(port, 0);
    Connect("UserName=relay\r\nPassword=pass\r\nSSLVerifyPeer=" + std::string(c.verify) + "\r\n",
            port);
    // Two recipients, so that the same entry can be sent as two batches, the second over the kept
    // connection.
    Queue(ReportPdu(0x86, 0x95, 0x81), 0x86, {"+447700900009", "+447700900010"});
    // The result is 1 for the refused peer too: it says that the batch was dealt with, and the
    // queue file tells whether it was delivered.
    ASSERT_EQ(SendVaspBatchMM4(worker_, entry_, 0, 1), 1);
    if (!c.delivered) {
      EXPECT_EQ(worker_.kept.socket, kInvalidSocket);
      // Gives a mail that was sent after all the time to arrive; without the pause its absence
      // would prove little.
      SleepMs(200);
      EXPECT_FALSE(std::filesystem::exists(dir + "/1.env"));
      EXPECT_EQ(Keys(),
                "[Recipients]\r\nR1=+447700900009/TYPE=VASP:peer\r\n"
                "R2=+447700900010/TYPE=VASP:peer\r\n");
      continue;
    }
    ASSERT_NE(worker_.kept.socket, kInvalidSocket);
    ASSERT_NE(worker_.kept.tlsSession, nullptr);
    // The second batch must find the login and TLS of the first still in force, and so both
    // envelopes below have to show them.
    ASSERT_EQ(SendVaspBatchMM4(worker_, entry_, 1, 2), 1);
    EXPECT_TRUE(worker_.reusedConnection);
    for (int n = 1; n <= 2; ++n) {
      const std::string mail = dir + "/" + std::to_string(n) + ".eml";
      for (int i = 0; i < 100 && !std::filesystem::exists(mail); ++i) SleepMs(50);
      EXPECT_NE(ReadFile(dir + "/" + std::to_string(n) + ".env").find("AUTH relay\nTLS\n"),
                std::string::npos)
          << n;
    }
    EXPECT_EQ(Keys(), "[Recipients]\r\n");
    // The session goes before the socket it runs over. Both are released here because the next
    // Connect replaces the worker and with it the handles.
    FreeTlsSession(worker_.kept.tlsSession);
    CloseSocket(worker_.kept.socket);
  }
  // Removed so that the authority does not stay in the home for the tests that follow.
  std::filesystem::remove(Home() + "TRUSTED.PEM");
}

TEST_F(Mm4Client, TheGenericFormIsAPlainMailToAddressesInTheDomain) {
  // Written in small letters here and as "Generic" in the address test; both are accepted.
  Connect("MessageFormat=generic\r\nDomain=mail.example\r\nMaxRecips=10\r\nSupportCC=No\r\n");
  Queue(ForwardPdu("Plain"), 0x84, {"+447700900002", "447700900004"});
  ASSERT_EQ(SendVaspBatchMM4(worker_, entry_, 0, 2), 1);
  const std::string out = Fields(Mail(1), true);
  // The type and the transaction id are empty, and no X-MMS line appears. The sender's domain
  // comes from the mapping, while the recipients take the Domain setting.
  EXPECT_EQ(out,
            "FIELDS OK\nTYPE \nTID \nMID  <20261219.15.0A1B2C3D@mirel.example>\n"
            "SUBJECT Plain\nFROM +447700900001@uk.peer.example SENDER \n"
            "TO +447700900002@mail.example, 447700900004@mail.example\nCC \n"
            "PART text/plain " +
                Sha1(kText) + "\nPART image/jpeg " + Sha1(kJpeg) + "\n");
  // Both recipients go in one mail, which is delivered once with two RCPT addresses.
  EXPECT_EQ(Envelope(1),
            "FROM +447700900001@uk.peer.example\nRCPT +447700900002@mail.example\n"
            "RCPT 447700900004@mail.example\n");
}

TEST_F(Mm4Client, APermanentRefusalRejectsTheBatchAndATemporaryOneKeepsIt) {
  Peer refusing;
  const uint16_t permanent = StartSink(refusing, Home() + "sink-550", "550");
  ASSERT_NE(permanent, 0);
  Connect("UseKeepAlive=No\r\n", permanent);
  Queue(ForwardPdu("Refused"), 0x84, {"+447700900002"});
  ASSERT_EQ(SendVaspBatchMM4(worker_, entry_, 0, 1), 1);
  // A permanent refusal settles the recipient: its line is removed, and the sender gets a report
  // instead of another try.
  EXPECT_EQ(Keys(), "[Recipients]\r\n");
  EXPECT_EQ(worker_.f, 0u);
  EXPECT_EQ(worker_.kept.socket, kInvalidSocket);
  // The sender is told: a non-delivery report with the peer's reply.
  const auto reports = FilesBelow(Home() + "MIRELIN", ".RFC");
  // An ASSERT, as the lines below read the first element.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(ReadFile(reports[0]).find("Rejected"), std::string::npos);
  EXPECT_NE(ReadFile(reports[0]).find("550 refused by the sink"), std::string::npos);

  Peer busy;
  const uint16_t temporary = StartSink(busy, Home() + "sink-451", "451");
  ASSERT_NE(temporary, 0);
  Connect("", temporary);
  Queue(ForwardPdu("Later"), 0x84, {"+447700900002"});
  ASSERT_EQ(SendVaspBatchMM4(worker_, entry_, 0, 1), 1);
  // After a 451 the recipient stays queued, so a later batch can try again.
  EXPECT_EQ(Keys(), "[Recipients]\r\nR1=+447700900002/TYPE=VASP:peer\r\n");
  EXPECT_EQ(worker_.f, 1u);
  EXPECT_EQ(worker_.e, 0u);
  EXPECT_EQ(worker_.errorText, "MM4 - timeout during message transmission");

  // No peer at all: a connection failure.
  Connect("", static_cast<uint16_t>(temporary));
  // Connect wrote and loaded the settings without opening a connection, so stopping the sink now
  // leaves a port where nobody listens. The entry still has R1 from the batch before.
  busy.Stop();
  ASSERT_EQ(SendVaspBatchMM4(worker_, entry_, 0, 1), 1);
  EXPECT_EQ(worker_.e, 1u);
  // rfind with position 0 tests for a prefix; the port after it changes from run to run.
  EXPECT_EQ(worker_.errorText.rfind("MM4 - unable to connect to server 127.0.0.1:", 0), 0u);

  // A PDU without a Content-Type is rejected as it stands.
  Connect("");
  // The PDU breaks off after its version, so no mail can be built from it. The recipient's line is
  // removed all the same, since the PDU would be no better at the next try.
  Queue({0x8C, 0x84, 0x98, 'T', 0, 0x8D, 0x92}, 0x84, {"+447700900002"});
  ASSERT_EQ(SendVaspBatchMM4(worker_, entry_, 0, 1), 1);
  EXPECT_EQ(Keys(), "[Recipients]\r\n");
}

}  // namespace

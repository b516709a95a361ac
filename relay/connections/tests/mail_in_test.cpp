// The inbound mail worker: the header of a mail file sorted into the four
// lists, private lines counted only in the relay's own leading block (a
// forged "X-MIREL-RCPT-TO:" in the message adds nobody), the system user's
// own recipient lines honoured only for a mail someone known sent; the
// copies for local mailboxes (a remembered name beside a bare sender) and
// remote addresses (no private line), read back by python3's email
// package; a mail that keeps asking for another pass writes its copies
// once and is set aside after its last attempt.
#include "relay/connections/mail_in.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/mms/outside_programs_testing.h"
#include "outside/ardent/ardent.h"
#include "outside/halden/halden.h"
#include "relay/connections/email_names.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_settings.h"
#include "testing/fake_clock.h"
#include "testing/python_peer.h"
#include "testing/test_home.h"

namespace {

const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("mailin"));

namespace fs = std::filesystem;

std::string Home() {
  return HaldenDirectory(GetProgramDataDirectory);
}

void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> FilesIn(const std::string& dir, const std::string& extension) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == extension) out.push_back(e.path().string());
  return out;
}

// A file as the SMTP server stores one: its Received line, the envelope
// block, then the client's message.
std::string Stored(const std::string& envelope, const std::string& message) {
  return "Received: from client [10.0.0.9] (<ann@example.com>) by mirel; Sat, 19 Dec 2026 "
         "15:00:00 +0000\r\n" +
         envelope + message;
}

InboundMail Read(const std::string& text) {
  InboundMail mail;
  ReadInboundMail(text, mail);
  return mail;
}

using List = std::vector<std::string>;

TEST(InboundMailHeader, EnvelopeRecipientsAreSortedByTheirKind) {
  const InboundMail m = Read(Stored(
      "X-MIREL-RCPT-TO: +447700900001/TYPE=PLMN\r\n"
      "X-MIREL-RCPT-TO: SMS:+447700900002\r\n"
      "X-MIREL-RCPT-TO: LOCALEMAIL:ann\r\n"
      "X-MIREL-RCPT-TO: REMOTEEMAIL:bob@far.example\r\n"
      "X-MIREL-RCPT-TO: WAPP:+447700900003\r\n"
      "X-MIREL-RCPT-TO: SMSP:+447700900004\r\n"
      "X-MIREL-RCPT-TO: +447700900005/TYPE=SMS::\r\n"
      "X-MIREL-RCPT-TO: +447700900006/TYPE=VASP:peer\r\n"
      "X-MIREL-RCPT-TO: BCC: +447700900007\r\n"
      "X-MIREL-RCPT-TO: LOCALEMAIL:../x\r\n"
      "X-MIREL-Received-From: 10.0.0.9\r\n"
      "X-MIREL-ENV-MAIL-FROM: <ann@example.com>\r\n",
      "From: Ann <ann@example.com>\r\nSubject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?=\r\n\r\nbody\r\n"));
  EXPECT_EQ(m.mms, (List{"+447700900001/TYPE=PLMN", "+447700900003/TYPE=WAPP",
                         "+447700900004/TYPE=SMSP", "+447700900005/TYPE=PLMN",
                         "+447700900006/TYPE=VASP:peer", "BCC: +447700900007/TYPE=PLMN"}));
  EXPECT_EQ(m.sms, (List{"+447700900002"}));
  EXPECT_EQ(m.localMailboxes, (List{"ann"}));  // "../x" names no account directory
  EXPECT_EQ(m.remote, (List{"bob@far.example"}));
  EXPECT_EQ(m.receivedFrom, "10.0.0.9");
  EXPECT_EQ(m.envelopeSender, "ann@example.com");
  EXPECT_EQ(m.sender, "ann@example.com");
  EXPECT_EQ(m.subject, "Grüße");
  EXPECT_EQ(m.untrustedPrivateLines, 0u);
}

TEST(InboundMailHeader, PrivateLinesCountOnlyInTheRelaysOwnBlock) {
  // A producer that left the client's lines in: they stand after the
  // message's first line and change nothing.
  const InboundMail m =
      Read(Stored("X-MIREL-RCPT-TO: SMS:+447700900002\r\nX-MIREL-Received-From: 10.0.0.9\r\n",
                  "From: mallory@example.com\r\n"
                  "X-MIREL-RCPT-TO: SMS:+19005550100\r\n"
                  "X-MIREL-RCPT-TO: LOCALEMAIL:ann\r\n"
                  "X-MIREL-Auth-User: VASP:bank\r\n"
                  "X-Mirel-Sender-Override: +447700900999\r\n"
                  "Subject: hi\r\n\r\n"
                  "X-MIREL-RCPT-TO: SMS:+19005550101\r\n"));
  EXPECT_EQ(m.sms, (List{"+447700900002"}));
  EXPECT_TRUE(m.localMailboxes.empty());
  EXPECT_TRUE(m.applicationAccount.empty());
  EXPECT_TRUE(m.senderOverride.empty());
  EXPECT_EQ(m.untrustedPrivateLines, 4u);

  // A report the relay wrote whole has its private lines among the others.
  const InboundMail report = Read(
      "X-Mms-3GPP-MMS-Version: 5.3.0\r\nX-Mms-Message-Type: MM4_delivery_report.REQ\r\n"
      "X-MIREL-RCPT-TO: +447700900001/TYPE=PLMN\r\nTo: +447700900001/TYPE=PLMN@relay.example\r\n"
      "X-Mms-Message-ID: \"20261219/15/0000BEEF\"\r\nX-Mms-Status: Rejected\r\n"
      "X-MIREL-Auth-User: localsystem\r\nFrom: +447700900002/TYPE=PLMN\r\n\r\nNot delivered.");
  EXPECT_EQ(report.kind, InboundMailKind::kDeliveryReport);
  EXPECT_EQ(report.mms, (List{"+447700900001/TYPE=PLMN"}));
  EXPECT_EQ(report.smsAccount, "localsystem");
  EXPECT_EQ(report.messageId, "20261219/15/0000BEEF");
  EXPECT_EQ(report.status, "Rejected");
  EXPECT_EQ(report.untrustedPrivateLines, 0u);
}

TEST(InboundMailHeader, TheSystemUsersOwnLinesNameRecipientsOnlyForAKnownSender) {
  const std::string message =
      "To: +447700900001@relay.example,\r\n"
      "  +447700900002@relay.example\r\n"
      "Cc: Carol <+447700900003@relay.example>,\r\n"
      "\t+447700900004@relay.example\r\n"
      "Subject: to many\r\n\r\nbody\r\n";
  const InboundMail known =
      Read(Stored("X-MIREL-RCPT-TO: system-user\r\nX-MIREL-Auth-User: ann\r\n", message));
  EXPECT_TRUE(known.systemUserAddressed);
  EXPECT_EQ(
      known.mms,
      (List{"+447700900001@relay.example/TYPE=PLMN", "+447700900002@relay.example/TYPE=PLMN",
            "+447700900003@relay.example/TYPE=PLMN", "+447700900004@relay.example/TYPE=PLMN"}));

  // Anyone may mail the system user; that alone adds no recipient.
  const InboundMail stranger = Read(Stored("X-MIREL-RCPT-TO: system-user/TYPE=PLMN\r\n", message));
  EXPECT_TRUE(stranger.systemUserAddressed);
  EXPECT_TRUE(stranger.mms.empty());
}

TEST(InboundMailHeader, KindsIdsAndSendersAreSettled) {
  WriteFile(Home() + "MIREL.INI", "[MIREL]\r\nDomainName=relay.example\r\nHostName=mirel\r\n");
  const struct {
    const char* lines;
    InboundMailKind kind;
    size_t mms;
    const char* messageId;
    const char* sender;
  } cases[] = {
      // Another MM4 response delivers nothing.
      {"X-Mms-Message-Type: MM4_delivery_report.RES\r\n", InboundMailKind::kOtherResponse, 0, "",
       "ann@example.com"},
      // Report content with References and no message id: a read report.
      {"Content-Type: multipart/report; report-type=disposition-notification\r\n"
       "References: <20261219.15.0000BEEF@mirel>\r\n",
       InboundMailKind::kReadReport, 1, "20261219/15/0000BEEF@mirel", "ann@example.com"},
      // A batch index after the relay's host name is cut.
      {"X-Mms-Message-Type: MM4_read_reply_report.REQ\r\n"
       "X-Mms-Message-ID: \"20261219.15.0000BEEF@mirel.x5\"\r\n",
       InboundMailKind::kReadReport, 1, "20261219/15/0000BEEF@mirel", "ann@example.com"},
      // An ordinary mail keeps its id as it came; a number at the relay's
      // domain is the number.
      {"X-Mms-Message-Type: MM4_forward.REQ\r\nX-Mms-Message-ID: <abc.def@far>\r\n"
       "From: +447700900009@relay.example\r\n",
       InboundMailKind::kMessage, 1, "abc.def@far", "+447700900009"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    const InboundMail m =
        Read(Stored("X-MIREL-RCPT-TO: +447700900001/TYPE=PLMN\r\n",
                    std::string("From: ann@example.com\r\n") + c.lines + "\r\nbody"));
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.mms.size(), c.mms);
    EXPECT_EQ(m.messageId, c.messageId);
    EXPECT_EQ(m.sender, c.sender);
  }
}

class InboundMailFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(GetMirelInDirectory());
    fs::remove_all(Home() + "MIRELOUT");
    fs::remove_all(GetRelayUsersDir());
  }
  void TearDown() override { SetClockForTests(nullptr); }
};

TEST_F(InboundMailFiles, LocalAndRemoteCopiesAreWrittenAndTheMailGoes) {
  ASSERT_EQ(AddEMailNameIndex("ann", "bob@example.com", "Bob Baker"), 1);
  const std::string mailPath = GetMirelInDirectory() + "0000AAAA.RFC";
  WriteFile(mailPath, Stored("X-MIREL-RCPT-TO: LOCALEMAIL:ann\r\n"
                             "X-MIREL-RCPT-TO: REMOTEEMAIL:carol@far.example\r\n"
                             "X-MIREL-RCPT-TO: REMOTEEMAIL:dave@far.example\r\n"
                             "X-MIREL-Received-From: 10.0.0.9\r\n",
                             "From: bob@example.com\r\nX-Mailer: test\r\n  continued\r\n"
                             "Subject: copies\r\n\r\n.line one\r\nline two\r\n"));
  EXPECT_EQ(ProcessInboundMailOnce(), 1);
  EXPECT_FALSE(fs::exists(mailPath));

  const std::vector<std::string> local = FilesIn(GetUserMmsQueueDir("ann"), ".RFC");
  const std::vector<std::string> remote = FilesIn(Home() + "MIRELOUT", ".RFC");
  ASSERT_EQ(local.size(), 1u);
  ASSERT_EQ(remote.size(), 1u);
  // python3's email package reads both copies.
  const std::string script = R"PY(
import email, email.policy, sys
for path in sys.argv[1:]:
    m = email.message_from_bytes(open(path, 'rb').read(), policy=email.policy.compat32)
    print('FROM', m['From'])
    print('PRIVATE', sorted(k for k in m.keys() if k.upper().startswith('X-MIREL')))
    print('RCPT', m.get_all('X-MIRELSMTP-RCPT-TO'))
    print('MAILER', ' '.join(m['X-Mailer'].split()))
    print('BODY', repr(m.get_payload()))
)PY";
  WriteFile(Home() + "read_copies.py", script);
  EXPECT_EQ(PythonOutput(Home() + "read_copies.py", {local[0], remote[0]}),
            // The local copy keeps the envelope; its bare sender has its name.
            "FROM bob@example.com (Bob Baker)\n"
            "PRIVATE ['X-MIREL-RCPT-TO', 'X-MIREL-RCPT-TO', 'X-MIREL-RCPT-TO', "
            "'X-MIREL-Received-From']\n"
            "RCPT None\nMAILER test continued\nBODY '.line one\\r\\nline two\\r\\n'\n"
            // The remote copy has only its own recipient lines.
            "FROM bob@example.com\n"
            "PRIVATE ['X-MIRELSMTP-RCPT-TO', 'X-MIRELSMTP-RCPT-TO']\n"
            "RCPT ['carol@far.example', 'dave@far.example']\nMAILER test continued\n"
            "BODY '.line one\\r\\nline two\\r\\n'\n");
}

TEST_F(InboundMailFiles, AMailThatKeepsAskingForAnotherPassIsSetAsideAfterItsLastAttempt) {
  // No compiler in the program directory: each pass asks for another.
  SetOutsideProgramPathForTests(OutsideProgram::kGossen, Home() + "NOPROGRAMS/gossen");
  gFakeNow = Day(2026, 12, 19);
  SetClockForTests(FakeNow);
  const std::string mailPath = GetMirelInDirectory() + "0000BBBB.RFC";
  WriteFile(mailPath, Stored("X-MIREL-RCPT-TO: +447700900001/TYPE=PLMN\r\n"
                             "X-MIREL-RCPT-TO: LOCALEMAIL:ann\r\n",
                             "From: bob@example.com\r\nSubject: stuck\r\n\r\nbody\r\n"));
  uint32_t passes = 0;
  for (int minute = 0; minute < 24 * 60 && fs::exists(mailPath); ++minute) {
    ProcessInboundMailOnce();
    ++passes;
    gFakeNow.minute = static_cast<uint16_t>((gFakeNow.minute + 1) % 60);
    if (gFakeNow.minute == 0) gFakeNow.hour = static_cast<uint16_t>(gFakeNow.hour + 1);
  }
  SetOutsideProgramPathForTests(OutsideProgram::kGossen, "");
  EXPECT_FALSE(fs::exists(mailPath));
  EXPECT_TRUE(fs::exists(GetMirelInDirectory() + "0000BBBB.ERR"));
  EXPECT_FALSE(fs::exists(GetMirelInDirectory() + "0000BBBB.INI"));
  // Spaced a minute per attempt: far fewer passes did anything than ran.
  EXPECT_GT(passes, kMaxMailAttempts * 3);
  // The copy went once, not once per pass.
  EXPECT_EQ(FilesIn(GetUserMmsQueueDir("ann"), ".RFC").size(), 1u);
}

// A hostile mail as the SMTP server would have stored it had it let the
// client's private lines through: recipients forged inside the message, a
// MIME tree ten levels deep, parts whose names lead out of the work
// directory.  The one real recipient gets the message; nothing else is
// addressed, and no file appears outside the conversion's work directory,
// which is empty again afterwards.
TEST_F(InboundMailFiles, AHostileMailAddsNoRecipientAndStoresNothingOutsideItsWorkDirectory) {
  SetOutsideProgramPathForTests(OutsideProgram::kGossen, std::string(QUOR_BIN_DIR) + "/gossen");
  unsigned char user[kMmsUserRecordSize] = {};
  std::string("+447700900123").copy(reinterpret_cast<char*>(user) + kMmsUserNumberOffset, 13);
  ASSERT_NE(MirelAddUser(user), 0);
  std::string body;
  for (int level = 0; level < 10; ++level)
    body += "--b" + std::to_string(level) + "\r\nContent-Type: multipart/mixed; boundary=\"b" +
            std::to_string(level + 1) + "\"\r\n\r\n";
  body +=
      "--b10\r\nContent-Type: text/plain; name=\"../../x\"\r\n\r\ndeep text\r\n"
      "--b10\r\nContent-Type: image/jpeg\r\nContent-Disposition: attachment; "
      "filename=\"../../../evil.jpg\"\r\nContent-Location: /tmp/evil2.jpg\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n/9j/4AAQSkZJRgABAQAAAQABAAD/2Q==\r\n--b10--\r\n";
  for (int level = 9; level >= 0; --level) body += "--b" + std::to_string(level) + "--\r\n";
  const std::string mailPath = GetMirelInDirectory() + "0000CCCC.RFC";
  WriteFile(mailPath, Stored("X-MIREL-RCPT-TO: +447700900123/TYPE=PLMN\r\n"
                             "X-MIREL-Received-From: 10.0.0.9\r\n",
                             "From: mallory@example.com\r\n"
                             "X-MIREL-RCPT-TO: SMS:+19005550100\r\n"
                             "X-MIREL-RCPT-TO: +447700900999/TYPE=PLMN\r\n"
                             "X-MIREL-RCPT-TO: LOCALEMAIL:ann\r\n"
                             "X-MIREL-Auth-User: VASP:bank\r\n"
                             "Subject: hostile\r\nMIME-Version: 1.0\r\n"
                             "Content-Type: multipart/mixed; boundary=\"b0\"\r\n\r\n" +
                                 body));
  const auto before = fs::file_time_type::clock::now();
  ProcessInboundMailOnce();
  SetOutsideProgramPathForTests(OutsideProgram::kGossen, "");

  EXPECT_FALSE(fs::exists(mailPath));
  std::vector<std::string> written;
  std::error_code ignored;
  for (const auto& e : fs::recursive_directory_iterator(Home(), ignored)) {
    if (!e.is_regular_file(ignored) || e.last_write_time(ignored) < before) continue;
    const std::string path = e.path().string();
    const std::string name = e.path().filename().string();
    EXPECT_NE(name, "x") << path;
    EXPECT_EQ(name.find("evil"), std::string::npos) << path;
    EXPECT_EQ(path.find("/DECODE/"), std::string::npos) << "work file left: " << path;
    const std::string text = ReadFileText(path);
    EXPECT_EQ(text.find("19005550100"), std::string::npos) << path;
    EXPECT_EQ(text.find("447700900999"), std::string::npos) << path;
    written.push_back(path);
  }
  EXPECT_FALSE(fs::exists("/tmp/evil2.jpg"));
  EXPECT_TRUE(FilesIn(GetUserMmsQueueDir("ann"), ".RFC").empty());
  // The real recipient's stored message is among what was written.
  bool stored = false;
  for (const std::string& path : written)
    if (path.find("/MIRELDATA/") != std::string::npos && path.size() > 4 &&
        path.compare(path.size() - 4, 4, ".MMS") == 0)
      stored = true;
  EXPECT_TRUE(stored) << "the message for the real recipient was not stored";
}

}  // namespace

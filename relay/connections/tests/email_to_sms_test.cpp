// Mail to text SMS: the "[SMS]" files in the gateway's queue read back by
// the queue parser the links use, and each segment's user data decoded by
// npm's gsm7 (GSM 7-bit) or node's UTF-16 decoder (UCS-2) as a handset
// decodes it; the texts joined must be the template's text.
#include "relay/connections/email_to_sms.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/queue/queue_dirs.h"
#include "relay/connections/tests/mail_conversion_fixture.h"
#include "testing/gsm7_peer.h"
#include "testing/peers.h"
#include "testing/queued_files.h"
#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;

const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new MailConversionEnvironment("email-to-sms"));

class EMailToSms : public ::testing::Test {
 protected:
  void SetUp() override { fs::remove_all(GetQueueRootDir()); }

  // Converts a mail with `subject` (none when null) and the UTF-8 `body`
  // to SMS for +447700900123 and reads the queue back.
  std::vector<QueuedFile> Convert(const char* subject, const std::string& body,
                                  const EMailSmsSettings& settings, int* written = nullptr,
                                  const std::string& account = "") {
    fs::remove_all(GetQueueRootDir());
    std::string mail =
        "X-MIREL-RCPT-TO: SMS:+447700900123\r\n"
        "From: Anna <anna@example.com>\r\n";
    if (subject != nullptr) mail += std::string("Subject: ") + subject + "\r\n";
    mail += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    mail += body + "\r\n";
    ClaimedMail claimed("5A5A0001", mail);
    claimed.in.smsAccount = account;
    MailWorkFiles work;
    EXPECT_EQ(WriteMailHeaderFile(claimed.in, {}, work), 1);
    const int n = QueueEMailAsSMS(claimed.in, work, {"+447700900123"}, settings);
    if (written) *written = n;
    DeleteMailWorkFiles(work);
    return ReadQueuedFiles(GetQueueRootDir(), true);
  }

  // The text of each file as a handset reads it.
  std::vector<std::string> Decode(const std::vector<QueuedFile>& files) {
    std::vector<std::string> args;
    for (const QueuedFile& f : files) {
      const SmsQueueMessage& m = *f.msg;
      const std::string udh = m.UDH;
      if (m.dcs == 8)
        args.push_back("u:" + std::string(m.Data));
      else if (m.Binary)
        args.push_back("g" + std::to_string(udh.size() / 2) + ":" + m.Data);
      else
        args.push_back("");  // GSM text as it is, not packed
    }
    bool ok = false;
    std::vector<std::string> texts = Gsm7PeerDecode(HomeDir(), args, &ok);
    EXPECT_TRUE(ok);
    for (size_t i = 0; i < files.size() && i < texts.size(); ++i)
      if (args[i].empty()) texts[i] = files[i].msg->Data;
    return texts;
  }
};

std::string Repeat(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Three subjects, each with a body long enough for segments: plain GSM,
// the extension table (whose escape pairs must not be split between two
// segments: the body puts one on every boundary), and Cyrillic (UCS-2).
TEST_F(EMailToSms, SegmentsJoinedAreTheTemplatesTextInEachAlphabet) {
  if (!Gsm7PeerAvailable()) SKIP_WITHOUT_PEER("node gsm7");
  struct Case {
    const char* name;
    const char* subject;
    std::string body;
    size_t segments;
    int dcs;
    const char* udhStart;
  };
  const Case cases[] = {
      {"GSM 7-bit", "Meeting at 10", Repeat("The quick brown fox.", 12), 2, 0, "050003"},
      // "anna@example.com /" (18) + the subject (16 septets) + " /" (2):
      // the pairs then begin at even septets, and a segment of 153 would
      // end on the escape of one.
      {"extension table", "Price 5€ [xy]", Repeat("€", 140), 3, 0, "050003"},
      {"Cyrillic", "Привет мир", Repeat("Съешь же ещё этих мягких булок.", 3), 2, 8, "050003"},
  };
  EMailSmsSettings settings;
  settings.smsPerEMail = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<QueuedFile> files = Convert(c.subject, c.body, settings);
    ASSERT_EQ(files.size(), c.segments);
    std::string joined;
    const std::vector<std::string> texts = Decode(files);
    ASSERT_EQ(texts.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      const SmsQueueMessage& m = *files[i].msg;
      EXPECT_STREQ(m.PhoneNumber, "+447700900123");
      EXPECT_STREQ(m.SubmitUser, "localsystem-mirel");
      EXPECT_STREQ(m.SubmittedBy, "SMTP sender anna@example.com to +447700900123");
      EXPECT_EQ(m.dcs, c.dcs);
      EXPECT_EQ(m.Binary, 1);
      const std::string udh = m.UDH;
      EXPECT_EQ(udh.rfind(c.udhStart, 0), 0u) << udh;
      EXPECT_EQ(udh.substr(8), "0" + std::to_string(c.segments) + "0" + std::to_string(i + 1));
      // A segment never ends inside a character.
      EXPECT_EQ(texts[i].find("\xEF\xBF\xBD"), std::string::npos) << texts[i];
      joined += texts[i];
    }
    // The body's line break is one blank.
    EXPECT_EQ(joined, std::string("anna@example.com /") + c.subject + " /" + c.body + " ");
  }
}

// The cuts and forms the settings choose, on short and long texts.
TEST_F(EMailToSms, SettingsChooseTheFormTheCutAndTheHeader) {
  struct Case {
    const char* name;
    const char* subject;
    std::string body;
    uint32_t perMail;
    bool ref16;
    bool textOnly;
    std::vector<std::string> udh;  // one per file, "" for a single message
    size_t septets;                // of the whole text, GSM only
    const char* data;              // the single file's Data, or null
  };
  const std::string text400 = Repeat("abcdefghij", 40);
  const Case cases[] = {
      {"a short mail is one GSM text",
       "Hi",
       "See you at 5.",
       1,
       false,
       false,
       {""},
       0,
       "anna@example.com /Hi /See you at 5. "},
      {"only the text", "Hi", "See you at 5.", 1, false, true, {""}, 0, "See you at 5. "},
      {"no subject keeps the separators",
       nullptr,
       "Text",
       1,
       false,
       false,
       {""},
       0,
       "anna@example.com / /Text "},
      {"a subject that names a field is not filled in",
       "@@Text@@ and @@FromName@@",
       "x",
       1,
       false,
       false,
       {""},
       0,
       "anna@example.com /@@Text@@ and @@FromName@@ /x "},
      {"line breaks in the body become one blank each",
       "a",
       "one\r\n\r\ntwo\\nthree",
       1,
       false,
       false,
       {""},
       0,
       "anna@example.com /a /one two\\nthree "},
      {"one SMS a mail: cut to 160 septets, no header",
       "s",
       text400,
       1,
       false,
       false,
       {""},
       0,
       nullptr},
      {"two a mail: cut to 306 septets",
       "s",
       text400,
       2,
       false,
       false,
       {"050003", "050003"},
       306,
       nullptr},
      {"16-bit references: 152 septets after 7 octets",
       "s",
       text400,
       3,
       true,
       false,
       {"060804", "060804", "060804"},
       400 + 22,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EMailSmsSettings settings;
    settings.smsPerEMail = c.perMail;
    settings.concatRef16Bit = c.ref16;
    if (c.textOnly) settings.smsTemplate = "@@Text@@";
    const std::vector<QueuedFile> files = Convert(c.subject, c.body, settings);
    ASSERT_EQ(files.size(), c.udh.size());
    size_t septets = 0;
    for (size_t i = 0; i < files.size(); ++i) {
      const SmsQueueMessage& m = *files[i].msg;
      const std::string udh = m.UDH;
      EXPECT_EQ(udh.substr(0, c.udh[i].size()), c.udh[i]);
      if (c.udh[i].empty()) {
        EXPECT_TRUE(udh.empty()) << udh;
        EXPECT_EQ(m.Binary, 0);
        EXPECT_EQ(files[i].name.rfind("SAR-", 0), std::string::npos) << files[i].name;
        if (c.data) {
          EXPECT_STREQ(m.Data, c.data);
        } else {
          EXPECT_EQ(std::string(m.Data).size(), 160u);
        }
        continue;
      }
      EXPECT_EQ(files[i].name.rfind("SAR-", 0), 0u) << files[i].name;
      const int headerOctets = static_cast<int>(udh.size() / 2);
      const size_t octets = std::string(m.Data).size() / 2;
      // Septets of this segment from its packed length after the header.
      const size_t bits = octets * 8 - (7 - (headerOctets * 8) % 7) % 7;
      septets += bits / 7;
      EXPECT_LE(headerOctets + octets, 140u);
    }
    if (c.septets != 0) {
      EXPECT_EQ(septets, c.septets);
    }
  }
}

// A mail of an authenticated SMS account: each file names the account,
// is one line of the account's SMS log and costs it one credit.
TEST_F(EMailToSms, AnAccountsMailIsLoggedAndChargedPerFile) {
  const std::string dir = GetRelayUsersDir("alice");
  ASSERT_FALSE(dir.empty());
  const int64_t tenCredits = 10000;  // thousandths
  WriteWholeFile(dir + "SMS.CTR", std::string(reinterpret_cast<const char*>(&tenCredits), 8));
  EMailSmsSettings two;
  two.smsPerEMail = 2;
  int written = 0;
  const std::vector<QueuedFile> files =
      Convert("Report", Repeat("0123456789", 20), two, &written, "alice");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(written, 2);
  std::string log;
  for (const std::string& path : FilesBelow(dir, ".LOG")) log += ReadFileText(path);
  for (const QueuedFile& f : files) {
    EXPECT_STREQ(f.msg->SubmitUser, "alice");
    EXPECT_NE(log.find(",alice,SMSSubmit,+447700900123,127.0.0.1," + f.name + ",LongText,"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(std::string("UDH=") + f.msg->UDH + ";Data=" + f.msg->Data),
              std::string::npos)
        << log;
  }
  std::string balance;
  ASSERT_EQ(ReadWholeFile(dir + "SMS.CTR", balance), 1);
  ASSERT_EQ(balance.size(), 8u);
  int64_t left = 0;
  std::memcpy(&left, balance.data(), 8);
  EXPECT_EQ(left, tenCredits - 2000);
}

// UCS-2 from 71 units on goes in segments of at most 67 units; with one SMS
// a mail the text is cut to 70 units.
TEST_F(EMailToSms, Ucs2TextsAreSegmentedAt67UnitsOrCutAt70) {
  EMailSmsSettings two;
  two.smsPerEMail = 2;
  const std::string cyr = Repeat("ж", 80);  // with the template: 18 + 1 + 2 + 2 + 80 units
  std::vector<QueuedFile> files = Convert("ю", cyr, two);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(std::string(files[0].msg->Data).size(), 67u * 4);
  // 18 + 1 + 2 + 80 and the blank of the line break: 102 units.
  EXPECT_EQ(std::string(files[1].msg->Data).size(), (102u - 67) * 4);
  files = Convert("ю", cyr, EMailSmsSettings());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].msg->dcs, 8);
  EXPECT_TRUE(std::string(files[0].msg->UDH).empty());
  EXPECT_EQ(std::string(files[0].msg->Data).size(), 70u * 4);
}

}  // namespace

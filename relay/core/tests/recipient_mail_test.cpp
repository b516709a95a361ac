// The mails the delivery engine writes: the message of its e-mail
// recipients, read back by python3's email package (envelope lines, the
// headers with their encoded words, every part's name and bytes, the SMIL's
// references), a hostile message that cannot add a line of its own, and the
// delivery reports of the gateway hand-off.
#include "relay/core/recipient_mail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/file_utils.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "core/queue/alerts.h"
#include "outside/ardent/ardent.h"
#include "outside/halden/halden.h"
#include "relay/core/delivery_engine.h"
#include "relay/core/message_store.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_settings.h"
#include "testing/mime_mail_reader.h"
#include "testing/peers.h"
#include "testing/test_files.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("mail"));

namespace fs = std::filesystem;
using namespace std::string_literals;

std::string Home() {
  return HaldenDirectory(GetProgramDataDirectory);
}

// --- WSP pieces, written from the encoding rules --------------------------------

std::string Uintvar(uint32_t value) {
  std::string out(1, static_cast<char>(value & 0x7F));
  for (value >>= 7; value != 0; value >>= 7)
    out.insert(0, 1, static_cast<char>(0x80 | (value & 0x7F)));
  return out;
}

// A Text-string: one that begins with an 8-bit octet is quoted by 0x7F.
std::string Text(const std::string& text) {
  const bool quote = !text.empty() && static_cast<unsigned char>(text[0]) >= 0x80;
  return (quote ? "\x7F" : "") + text + '\0';
}

std::string ValueLength(const std::string& inner) {
  if (inner.size() < 31) return static_cast<char>(inner.size()) + inner;
  return "\x1F" + Uintvar(static_cast<uint32_t>(inner.size())) + inner;
}

struct WspPart {
  std::string headers, data;
};

std::string Multipart(const std::vector<WspPart>& parts) {
  std::string body = Uintvar(static_cast<uint32_t>(parts.size()));
  for (const WspPart& part : parts)
    body += Uintvar(static_cast<uint32_t>(part.headers.size())) +
            Uintvar(static_cast<uint32_t>(part.data.size())) + part.headers + part.data;
  return body;
}

// An m-send-req from `from` with `fields` (subject, reports) and the
// content type and body given.
std::string SendReq(const std::string& fields, const std::string& contentType,
                    const std::string& body, const std::string& transaction = "T1") {
  return "\x8C\x80\x98"s + Text(transaction) + "\x8D\x90\x89\x01\x81\x97"s +
         Text("bob@example.com") + fields + "\x84"s + contentType + body;
}

std::string Utf8Subject(const std::string& subject) {
  return "\x96"s + ValueLength("\xEA"s + Text(subject));
}

// multipart/related with its type and start parameters.
const std::string kRelated =
    ValueLength("\xB3\x89"s + Text("application/smil") + "\x8A"s + Text("<smil>"));

const std::string kSmil =
    "<smil><body><par><img src=\"cid:img1\"/><text src=\"cid:txt1\"/></par></body></smil>";
// Every octet value, so that only base64 carries it.
std::string JpegBytes() {
  std::string jpeg = "\xFF\xD8\xFF\xE0"s;
  for (int i = 0; i < 256; ++i) jpeg += static_cast<char>(i);
  return jpeg + "\xFF\xD9";
}
const std::string kNote =
    "Gr\xC3\xBC\xC3\x9F"
    "e aus K\xC3\xB6ln\r\nbis bald";

std::string SmilPart() {
  return "application/smil\0\x8Es.smil\0\xC0\"<smil>\0"s;
}
std::string JpegHeaders() {
  return "\x9E\x8Epic.jpg\0\xC0\"<img1>\0"s;
}
std::string NoteHeaders() {
  return ValueLength("\x83\x81\xEA\x85"s + Text("note.txt")) + "\xC0\"<txt1>\0"s;
}

// `transaction` tells messages of the same parts apart (the engine takes
// the same submission again for a retry).
// A UCS-2 text (MIBenum 1000, big-endian), which the mail carries as UTF-8.
std::string WideHeaders() {
  return ValueLength("\x83\x81\x02\x03\xE8\x85"s + Text("wide.txt"));
}
const std::string kWide = "\x00G\x00r\x00\xFC\x00\xDF\x00"s + "e";
const std::string kGruesse = "Gr\xC3\xBC\xC3\x9F"s + "e";

std::string Picture(const std::string& transaction) {
  return SendReq(Utf8Subject(kGruesse) + "\x86\x80"s, kRelated,
                 Multipart({{SmilPart(), kSmil},
                            {JpegHeaders(), JpegBytes()},
                            {NoteHeaders(), kNote},
                            {WideHeaders(), kWide}}),
                 transaction);
}

// A text as a mail reader gives it back: its line breaks as LF.
std::string Lf(std::string text) {
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  return text;
}

// The lines of the mail's header block that begin with `start`.
std::vector<std::string> HeaderLinesStartingWith(const std::string& path,
                                                 const std::string& start) {
  std::vector<std::string> out;
  const std::string text = ReadTextFile(path);
  for (std::string_view line : SplitLines(text)) {
    if (line.empty()) break;
    if (StartsWithNoCase(line, start) != 0) out.emplace_back(line);
  }
  return out;
}

class RecipientMail : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PeerInstalled("python3")) SKIP_WITHOUT_PEER("python3");
    NameSettingsFiles();
    for (const char* dir : {"Q", "MIRELOUT", "MIRELIN", "MIRELDATA"}) fs::remove_all(Home() + dir);
    std::ofstream(Home() + "MIREL.INI")
        << "[MIREL]\r\nHostName=mms.example\r\nDomainName=example.com\r\n";
    gRelaySettings.webPort = 8080;
    gRelaySettings.shortMMSNotification = 1;
    gRelaySettings.emailKeepSmil = 0;
    gRelaySettings.removePlusFromEMail = 0;
    gRelaySettings.enableReadReceipt = 1;
    gRelaySettings.convertEMailWAVAMR = 0;
    gRelaySettings.suppressMMSInDeliveryReport = 0;
  }

  int Deliver(const std::vector<std::string>& entries, const std::string& pdu,
              const std::string& account = "+447700900001", const std::string& sender = "") {
    recipients_ = entries;
    EXPECT_EQ(CreateStoredMessageName(store_), 1);
    outcome_ = {};
    const auto* bytes = reinterpret_cast<const unsigned char*>(pdu.data());
    return DeliverMMSMessage(recipients_, recipients_.size(), account, sender, "", "10.0.0.7",
                             "MMS user", 0x1234ABCD, store_, "", false, bytes, pdu.size(), nullptr,
                             &error_, "", nullptr, &outcome_);
  }

  std::string MailPath() const { return GetMirelOutDirectory() + "1234ABCD.RFC"; }

  MmsRecipientList recipients_;
  std::string store_;
  std::string error_;
  DeliveryOutcome outcome_;
};

TEST_F(RecipientMail, EmailRecipientsGetOneMailThatPythonReadsPartByPart) {
  unsigned char record[kMmsUserRecordSize] = {};
  std::strcpy(reinterpret_cast<char*>(record) + kMmsUserNumberOffset, "+447700900007");
  std::strcpy(reinterpret_cast<char*>(record) + kMmsUserAliasOffset, "alice");
  MirelDeleteUser("+447700900007");
  ASSERT_NE(MirelAddUser(record), 0);
  struct Case {
    bool keepSmil, removePlus;
    const char* account;
    const char* from;
    const char* handset;  // the handset recipient as the To header shows it
  };
  const Case cases[] = {
      {false, false, "+447700900001", "+447700900001@example.com", "+447700900123@example.com"},
      {true, true, "+447700900001", "447700900001@example.com", "447700900123@example.com"},
      // A subscriber's mail name stands for its number.
      {false, false, "+447700900007", "alice@example.com", "+447700900123@example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    gRelaySettings.emailKeepSmil = c.keepSmil ? 1 : 0;
    gRelaySettings.removePlusFromEMail = c.removePlus ? 1 : 0;
    fs::remove_all(Home() + "MIRELOUT");
    ASSERT_EQ(Deliver({"TO: bob@example.com", "CC: carol@example.org", "D-TO: dan@example.net",
                       "BCC: erin@example.com", "TO: +447700900123/TYPE=PLMN"},
                      Picture(c.from), c.account),
              kDeliveryAccepted)
        << error_;
    EXPECT_EQ(outcome_.served, 4u);
    ASSERT_TRUE(fs::exists(MailPath())) << "the mail is named by the message number";
    EXPECT_EQ(FilesBelow(Home() + "MIRELOUT").size(), 1u) << "nothing else, no temporary";

    const MimeMail mail = ReadMimeMail(MailPath());
    ASSERT_TRUE(mail.read);
    EXPECT_TRUE(mail.defects.empty()) << mail.defects[0];
    EXPECT_EQ(
        mail.All("X-MIRELSMTP-RCPT-TO"),
        (std::vector<std::string>{"bob@example.com", "carol@example.org", "erin@example.com"}));
    EXPECT_EQ(mail.One("From"), c.from);
    EXPECT_EQ(mail.One("To"), "bob@example.com, dan@example.net, " + std::string(c.handset));
    EXPECT_EQ(mail.One("Cc"), "carol@example.org");
    EXPECT_EQ(mail.One("Subject"),
              "Gr\xC3\xBC\xC3\x9F"
              "e");
    EXPECT_EQ(mail.One("Message-ID"), "<" + store_ + "@mms.example>");
    EXPECT_EQ(mail.One("X-Mms-Delivery-Report"), "Yes");
    EXPECT_EQ(mail.One("Disposition-Notification-To"), c.from);
    EXPECT_EQ(mail.All("Return-Receipt-To").size(), 0u) << "no read reply was asked for";

    // The image comes first unless the SMIL is kept: an empty text part
    // goes before either.
    std::vector<MimeMailPart> want = {{"text/plain", "", "", "", "", ""}};
    if (c.keepSmil)
      want.push_back({"application/smil", "", "s.smil", "<smil>", "s.smil",
                      "<smil><body><par><img src=\"pic.jpg\"/><text src=\"note.txt\"/></par>"
                      "</body></smil>"});
    want.push_back({"image/jpeg", "", "pic.jpg", "<img1>", "pic.jpg", JpegBytes()});
    want.push_back({"text/plain", "utf-8", "note.txt", "<txt1>", "note.txt", kNote});
    want.push_back({"text/plain", "utf-8", "wide.txt", "", "wide.txt", kGruesse});
    ASSERT_EQ(mail.parts.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(mail.parts[i].type, want[i].type);
      EXPECT_EQ(mail.parts[i].charset, want[i].charset);
      EXPECT_EQ(mail.parts[i].fileName, want[i].fileName);
      EXPECT_EQ(mail.parts[i].contentId, want[i].contentId);
      EXPECT_EQ(mail.parts[i].location, want[i].location);
      EXPECT_EQ(mail.parts[i].bytes,
                want[i].type == "image/jpeg" ? want[i].bytes : Lf(want[i].bytes));
    }
  }
  MirelDeleteUser("+447700900007");
}

// A message that is no multipart is the mail's body; a plain ASCII subject
// is written as it is, any other as encoded words (folded when long) that
// python3 decodes back.
TEST_F(RecipientMail, PlainTextMessageAndItsSubjectReadBackAsSent) {
  std::string longSubject;
  for (int i = 0; i < 60; ++i) longSubject += "\xC3\xBC ?_=";
  struct Case {
    std::string field;
    std::string subject;  // as python3 reads it
    const char* rawLine;  // the Subject line in the file, "" for not checked
  };
  const Case cases[] = {
      {"\x96"s + Text("Lunch?"), "Lunch?", "Subject: Lunch?"},
      {Utf8Subject("Lunch?"), "Lunch?", "Subject: Lunch?"},
      {Utf8Subject("Caf\xC3\xA9?"), "Caf\xC3\xA9?", "Subject: =?utf-8?Q?Caf=C3=A9=3F?="},
      // Latin-1 (MIBenum 4) keeps its charset.
      {"\x96"s + ValueLength("\x84"s + Text("Caf\xE9")), "Caf\xC3\xA9",
       "Subject: =?iso-8859-1?Q?Caf=E9?="},
      {Utf8Subject(longSubject), longSubject, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    fs::remove_all(Home() + "MIRELOUT");
    const std::string pdu =
        SendReq(c.field, "\x83"s, "See you at one.\r\n", "P" + std::to_string(++n));
    ASSERT_EQ(Deliver({"bob@example.com"}, pdu, "VASP:shop", "news@shop.example"),
              kDeliveryAccepted)
        << error_;
    if (*c.rawLine != '\0') {
      EXPECT_EQ(HeaderLinesStartingWith(MailPath(), "Subject:"),
                std::vector<std::string>{c.rawLine});
    }
    const MimeMail mail = ReadMimeMail(MailPath());
    EXPECT_EQ(mail.One("Subject"), c.subject);
    EXPECT_EQ(mail.One("From"), "news@shop.example");
    ASSERT_EQ(mail.parts.size(), 1u);
    EXPECT_EQ(mail.parts[0].type, "text/plain");
    EXPECT_EQ(mail.parts[0].bytes, "See you at one.\n");
  }
}

// Nothing a sender writes reaches a line of its own: not a CR LF in the
// sender, the subject or a part's names, not a part that looks like the
// boundary; a nested multipart goes whole as a part, and a message of more
// parts than a mail takes is refused, never cut.
TEST_F(RecipientMail, AHostileMessageAddsNoHeaderOrEnvelopeLine) {
  const std::string inject = "\r\nX-MIRELSMTP-RCPT-TO: victim@example.net\r\nBcc: v@example.net";
  std::string nested = "text/plain\0"s + "x"s;
  for (int level = 0; level < 10; ++level)
    nested = Multipart({{"\xA3"s, nested}});  // multipart/mixed inside multipart/mixed
  const std::string hostileName = ValueLength("\x9E\x85"s + Text("a" + inject + ".jpg")) + "\x8E"s +
                                  Text("b" + inject) + "\xC0"s + Text("c" + inject);
  // The mail's closing boundary line, then a header line of a mail.
  const std::string boundaryLike =
      "----mime-boundary-mms-message-1234ABCD--\r\nX-MIRELSMTP-RCPT-TO: w@example.net\r\n";
  const std::string pdu =
      SendReq("\x96"s + Text("Hi" + inject), "\xA3"s,
              Multipart({{"\x83"s, boundaryLike},
                         {hostileName, JpegBytes()},
                         {"\xA3"s, nested},
                         {"\x9E\x8E"s + Text("F\xC3\xBC\xC3\x9F \"x\";.jpg"), "JPEG"}}));
  ASSERT_EQ(Deliver({"TO: bob@example.com"}, pdu, "+447700900001", "mallory@example.com" + inject),
            kDeliveryAccepted)
      << error_;
  EXPECT_EQ(HeaderLinesStartingWith(MailPath(), "X-MIRELSMTP-RCPT-TO:"),
            std::vector<std::string>{"X-MIRELSMTP-RCPT-TO: bob@example.com"});
  EXPECT_TRUE(HeaderLinesStartingWith(MailPath(), "Bcc:").empty());
  const MimeMail mail = ReadMimeMail(MailPath());
  ASSERT_TRUE(mail.read);
  EXPECT_TRUE(mail.defects.empty()) << mail.defects[0];
  EXPECT_EQ(mail.All("X-MIRELSMTP-RCPT-TO"), std::vector<std::string>{"bob@example.com"});
  EXPECT_TRUE(mail.All("Bcc").empty());
  ASSERT_EQ(mail.parts.size(), 4u);
  EXPECT_EQ(mail.parts[0].bytes, boundaryLike) << "sent in base64, its bytes kept";
  EXPECT_EQ(mail.parts[1].bytes, JpegBytes());
  EXPECT_EQ(mail.parts[1].fileName.find('\n'), std::string::npos) << mail.parts[1].fileName;
  EXPECT_EQ(mail.parts[2].type, "application/vnd.wap.multipart.mixed");
  EXPECT_EQ(mail.parts[2].bytes, nested);
  // 8-bit and quotes in a name: RFC 2231, read back as named (";" is no
  // part of a stored name).
  EXPECT_EQ(mail.parts[3].fileName, "F\xC3\xBC\xC3\x9F \"x\"-.jpg");
  EXPECT_EQ(mail.parts[3].location, "F\xC3\xBC\xC3\x9F \"x\"-.jpg");

  std::vector<WspPart> many(2000, {"\x83"s, "part"});
  fs::remove_all(Home() + "MIRELOUT");
  EXPECT_EQ(Deliver({"TO: bob@example.com"}, SendReq("", "\xA3"s, Multipart(many))),
            kDeliveryRefused);
  EXPECT_EQ(outcome_.failed, 1u);
  EXPECT_TRUE(FilesBelow(Home() + "MIRELOUT").empty());
}

// The delivery report of a message handed to the gateway: to an
// application by way of "MIRELIN", to anyone else in "MIRELOUT".
TEST_F(RecipientMail, HandOffDeliveryReportsNameTheSenderAndEachRecipient) {
  struct Case {
    const char* account;
    const char* dir;
    std::vector<std::string> addressLines;
  };
  const Case cases[] = {
      {"VASP:shop", "MIRELIN", {"X-MIREL-RCPT-TO: +447700900600", "To: +447700900600@example.com"}},
      {"+447700900001", "MIRELOUT", {"To: +447700900600"}},
  };
  const std::string pdu = SendReq("\x86\x80"s, "\x83"s, "Hi");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account);
    fs::remove_all(Home() + c.dir);
    MmsRecipientList recipients = {"TO: +447700900123/TYPE=PLMN", "D-CC: +447700900999",
                                   "CC: carol@example.org"};
    DeliveryContext context;
    context.recipients = &recipients;
    context.count = recipients.size();
    context.account = c.account;
    context.sender = "+447700900600";
    context.messageId = "msg-1";
    context.pdu = reinterpret_cast<const unsigned char*>(pdu.data());
    context.pduLength = pdu.size();
    ASSERT_EQ(SendMmsInDeliveryReportMails(context), 2u);
    const std::vector<std::string> files = FilesBelow(Home() + c.dir, ".RFC");
    ASSERT_EQ(files.size(), 2u);
    std::vector<std::string> froms;
    for (const std::string& file : files) {
      std::vector<std::string> lines;
      const std::string text = ReadTextFile(file);
      for (std::string_view line : SplitLines(text)) lines.emplace_back(line);
      ASSERT_GE(lines.size(), 13u) << ReadTextFile(file);
      std::vector<std::string> want = {"X-Mms-3GPP-MMS-Version: 5.3.0",
                                       "X-Mms-Message-Type: MM4_delivery_report.REQ"};
      want.insert(want.end(), c.addressLines.begin(), c.addressLines.end());
      want.insert(want.end(), {"X-Mms-Message-ID: \"msg-1\"", "X-Mms-MM-Status-Code: retrieved",
                               "X-Mms-Status: retrieved", "X-MIREL-Auth-User: localsystem"});
      for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]);
      size_t at = want.size();
      EXPECT_EQ(lines[at].substr(0, 6), "Date: ");
      EXPECT_EQ(lines[at + 1], "Sender: system-user@example.com");
      froms.push_back(lines[at + 2]);
      EXPECT_EQ(lines[at + 3], "Subject: Message Delivered");
      EXPECT_EQ(lines[at + 4], "");
      const std::string who = lines[at + 2].substr(6);
      // A mail reader reads it as one.
      const MimeMail parsed = ReadMimeMail(file);
      EXPECT_TRUE(parsed.read && parsed.defects.empty());
      EXPECT_EQ(parsed.One("Subject"), "Message Delivered");
      EXPECT_EQ(parsed.One("From"), who);
      EXPECT_EQ(lines[at + 5].find("The MMS message that you sent to \"" + who +
                                   "\" was delivered to the recipient on "),
                0u)
          << lines[at + 5];
    }
    std::sort(froms.begin(), froms.end());
    EXPECT_EQ(froms, (std::vector<std::string>{"From: +447700900123", "From: carol@example.org"}));
  }
  // None when the message asked for none, or the setting suppresses them.
  MmsRecipientList recipients = {"TO: +447700900123/TYPE=PLMN"};
  DeliveryContext context;
  context.recipients = &recipients;
  context.count = 1;
  context.account = "VASP:shop";
  const std::string plain = SendReq("", "\x83"s, "Hi");
  context.pdu = reinterpret_cast<const unsigned char*>(plain.data());
  context.pduLength = plain.size();
  EXPECT_EQ(SendMmsInDeliveryReportMails(context), 0u);
  context.pdu = reinterpret_cast<const unsigned char*>(pdu.data());
  context.pduLength = pdu.size();
  gRelaySettings.suppressMMSInDeliveryReport = 1;
  EXPECT_EQ(SendMmsInDeliveryReportMails(context), 0u);
}

// The engine's "~MMSIN" hand-off sends them: an application's message.
TEST_F(RecipientMail, TheGatewayHandOffOfAnApplicationsMessageSendsItsReport) {
  const std::string dir = GetVaspConfigDir() + "VASPIN/shop/";
  fs::create_directories(dir);
  std::ofstream(dir + "VASP.INI") << "[VASP]\r\nMMSRouting=~MMSIN\r\n";
  fs::remove_all(GetMMSInDir());
  ASSERT_EQ(Deliver({"TO: +447700900123/TYPE=PLMN"}, SendReq("\x86\x80"s, "\x83"s, "Hi"),
                    "VASP:shop", "+447700900600"),
            kDeliveryAccepted)
      << error_;
  const std::vector<std::string> reports = FilesBelow(Home() + "MIRELIN", ".RFC");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(ReadTextFile(reports[0]).find("\r\nFrom: +447700900123\r\n"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace

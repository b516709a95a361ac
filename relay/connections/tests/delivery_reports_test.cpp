// Non-delivery reports as mail files: which queue a sender's report goes
// to, its lines as python3's email package reads them, the lines that
// appear only with their values, the transaction record of mailed reports,
// and values that cannot start a header line of their own.
#include "relay/connections/delivery_reports.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "relay/core/relay_logs.h"
#include "testing/mime_mail_reader.h"
#include "testing/test_home.h"

namespace {

// Each test calls QueueDeliveryReport and judges it by what it leaves in the two queue directories
// under the test home. MailsIn lists the files, Read gives their raw bytes for checks of order and
// exact lines, and ReadMimeMail gives the parsed headers and body. The INI values are set once for
// the whole suite, while SetUp empties both queues so that file counts belong to the running test.
// The relay log is not emptied, so the test that reads it looks only at what was appended.
const auto* const kHome = static_cast<TestHomeEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("ndr")));

// Directory iteration has no fixed order, so a caller expecting several files must tell them apart
// by content, not by index.
std::vector<std::string> MailsIn(const char* dir) {
  std::vector<std::string> out;
  const std::string path = kHome->Home() + "/" + dir;
  // SetUp removes the queue directories themselves, and directory_iterator throws on a missing
  // path; a queue nobody wrote to must count as empty.
  if (!std::filesystem::exists(path)) return out;
  for (const auto& e : std::filesystem::directory_iterator(path))
    if (e.path().extension() == ".RFC") out.push_back(e.path().string());
  return out;
}

// Binary mode keeps "\r\n" as stored and makes size() the byte count that the log record is
// compared with. A file that cannot be opened reads as an empty string.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class DeliveryReportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Read once and cached by the relay: set before the first report.
    MirelIniWriteProfileString("MIREL", "DomainName", "mms.example.net");
    MirelIniWriteProfileString("MIREL", "SystemUser1", "postmaster");
  }
  void SetUp() override {
    for (const char* dir : {"MIRELIN", "MIRELOUT"})
      std::filesystem::remove_all(kHome->Home() + "/" + dir);
  }
};

TEST_F(DeliveryReportTest, EachKindOfSenderGetsItsQueueAndToLine) {
  // The handset sender gets the relay's domain added in To but stays bare in the private recipient
  // line; the VASP sender is the same in both; the mail address goes out without a private line.
  const struct {
    const char* sender;
    const char* dir;
    const char* privateRecipient;  // "" when the line must be absent
    const char* to;
  } cases[] = {
      {"+4455501/TYPE=PLMN", "MIRELIN", "+4455501/TYPE=PLMN", "+4455501/TYPE=PLMN@mms.example.net"},
      {"app1/TYPE=VASP:Peer", "MIRELIN", "app1/TYPE=VASP:Peer", "app1/TYPE=VASP:Peer"},
      {"alice@example.org", "MIRELOUT", "", "alice@example.org"},
  };
  for (const auto& c : cases) {
    // gtest runs SetUp once per test, not per case. Without this call the second "MIRELIN" case
    // would find two files and fail the count.
    SetUp();
    QueueDeliveryReport(c.sender, "+4455502/TYPE=PLMN", "20261219/15/0A0B0C0D@relay", "Hello", "",
                        "", "Rejected", "Message Delivery Failure");
    const std::vector<std::string> files = MailsIn(c.dir);
    ASSERT_EQ(files.size(), 1u) << c.sender;
    EXPECT_TRUE(MailsIn(std::string(c.dir) == "MIRELIN" ? "MIRELOUT" : "MIRELIN").empty());
    const std::string text = Read(files[0]);
    const MimeMail mail = ReadMimeMail(files[0]);
    ASSERT_TRUE(mail.read) << text;
    EXPECT_TRUE(mail.defects.empty()) << text;
    // The private recipient line comes right after the two MMS lines.
    const std::string head =
        "X-Mms-3GPP-MMS-Version: 5.3.0\r\nX-Mms-Message-Type: MM4_delivery_report.REQ\r\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    if (*c.privateRecipient != '\0') {
      // rfind with position 0 can match only at the start, so this is a prefix test on what
      // follows the two MMS lines.
      EXPECT_EQ(text.substr(head.size()).rfind("X-MIREL-RCPT-TO: ", 0), 0u) << text;
      EXPECT_EQ(mail.One("X-MIREL-RCPT-TO"), c.privateRecipient);
    } else {
      EXPECT_TRUE(mail.All("X-MIREL-RCPT-TO").empty()) << text;
    }
    // Read as written: an address parser takes "VASP:Peer" for a group.
    EXPECT_NE(text.find(std::string("\r\nTo: ") + c.to + "\r\n"), std::string::npos) << text;
    EXPECT_EQ(mail.All("To").size(), 1u);
    // The id is passed bare, and the quotes are part of the header value.
    EXPECT_EQ(mail.One("X-Mms-Message-ID"), "\"20261219/15/0A0B0C0D@relay\"");
    EXPECT_EQ(mail.One("X-Mms-Status"), "Rejected");
    EXPECT_EQ(mail.One("X-Mms-MM-Status-Code"), "Rejected");
    EXPECT_EQ(mail.One("X-Mms-Status-Text"), "Message Delivery Failure");
    EXPECT_EQ(mail.One("X-MIREL-Auth-User"), "localsystem");
    EXPECT_EQ(mail.One("Sender"), "postmaster@mms.example.net");
    EXPECT_EQ(mail.One("From"), "+4455502/TYPE=PLMN");
    EXPECT_EQ(mail.One("Subject"), "Not Delivered: Hello");
    ASSERT_EQ(mail.parts.size(), 1u);
    EXPECT_EQ(mail.parts[0].bytes,
              "The MMS message that you sent to \"+4455502/TYPE=PLMN\" with subject \"Hello\" was "
              "not delivered.");
  }
}

TEST_F(DeliveryReportTest, OptionalLinesAppearOnlyWithTheirValues) {
  QueueDeliveryReport("+4455501/TYPE=PLMN", "+4455502/TYPE=PLMN", "", "S", "", "", "Expired", "");
  QueueDeliveryReport("+4455501/TYPE=PLMN", "+4455503/TYPE=PLMN", "id1", "S", "reply-app", "app",
                      "Rejected", "Gone");
  const std::vector<std::string> files = MailsIn("MIRELIN");
  ASSERT_EQ(files.size(), 2u);
  for (const std::string& file : files) {
    const MimeMail mail = ReadMimeMail(file);
    // The two reports differ in their recipient, which becomes From, so that line shows which one
    // was read.
    if (mail.One("From") == "+4455502/TYPE=PLMN") {
      for (const char* absent :
           {"X-Mms-Message-ID", "X-Mms-Status-Text", "X-Mms-Applic-ID", "X-Mms-Reply-Applic-ID"})
        EXPECT_TRUE(mail.All(absent).empty()) << absent;
      EXPECT_EQ(mail.One("X-Mms-Status"), "Expired");
    } else {
      // The reported message's reply id answers as the report's own id.
      EXPECT_EQ(mail.One("X-Mms-Applic-ID"), "reply-app");
      EXPECT_EQ(mail.One("X-Mms-Reply-Applic-ID"), "app");
      EXPECT_EQ(mail.One("X-Mms-Status-Text"), "Gone");
    }
  }
}

TEST_F(DeliveryReportTest, OnlyMailedReportsAreRecordedAndAnEmptySenderWritesNothing) {
  ASSERT_EQ(OpenRelayLog(false), 1);
  const LocalTime now = GetLocalTimeNow();
  const std::string log =
      HaldenDirectory(GetMirelLogDirectory) + GetRelayLogName(now.year, now.month, now.day);
  // The log may already hold records, so its size is taken first and only the bytes after it are
  // compared.
  const size_t before = Read(log).size();
  QueueDeliveryReport("", "+4455502/TYPE=PLMN", "id", "S", "", "", "Rejected", "x");
  EXPECT_TRUE(MailsIn("MIRELIN").empty());
  EXPECT_TRUE(MailsIn("MIRELOUT").empty());
  // This report goes to "MIRELIN" and must leave no record; if it did, the exact comparison with a
  // single record below would fail.
  QueueDeliveryReport("+4455501/TYPE=PLMN", "+4455502/TYPE=PLMN", "id", "S", "", "", "Rejected",
                      "x");
  QueueDeliveryReport("bob@example.org", "+4455502/TYPE=PLMN", "id2", "S", "", "", "Rejected", "x");
  const std::vector<std::string> mailed = MailsIn("MIRELOUT");
  ASSERT_EQ(mailed.size(), 1u);
  const std::string added = Read(log).substr(before);
  const std::string name = std::filesystem::path(mailed[0]).filename().string();
  // The record ends with the mail's file name and its size in bytes; the field after the record
  // type is empty.
  const std::string expected = ",MMSIN-DeliveryReport,,+4455502/TYPE=PLMN,bob@example.org,id2," +
                               name + "," + std::to_string(Read(mailed[0]).size()) + "\r\n";
  // substr(19) throws when the string is shorter than 19 characters, so the length is asserted
  // first.
  ASSERT_GE(added.size(), 19u) << added;
  EXPECT_EQ(added.substr(19), expected);  // one record, after its date and time
  CloseRelayLog();
}

// The breaks come in the recipient, the subject and the status text, as "\r\n" and as a bare "\n".
TEST_F(DeliveryReportTest, LineBreaksInValuesCannotAddHeaderLines) {
  QueueDeliveryReport("+4455501/TYPE=PLMN", "+4455502/TYPE=PLMN\r\nBcc: x@evil.example", "id",
                      "Hi\r\nX-MIREL-RCPT-TO: victim@example.org", "", "", "Rejected",
                      "why\nTo: y@evil.example");
  const std::vector<std::string> files = MailsIn("MIRELIN");
  ASSERT_EQ(files.size(), 1u);
  const MimeMail mail = ReadMimeMail(files[0]);
  EXPECT_TRUE(mail.All("Bcc").empty());
  // The one line allowed is the relay's own, naming the sender; a second would come from the
  // subject.
  EXPECT_EQ(mail.All("X-MIREL-RCPT-TO").size(), 1u);
  EXPECT_EQ(mail.All("To").size(), 1u);
}

}  // namespace

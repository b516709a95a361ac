// The housekeeping's expiry reports as the program wires them: a message
// still undelivered past NonDeliveryNotificationTimeout gives its sender one
// MM4 delivery report with the status Expired, read by python3's email
// package, and no second one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/settings_keys.h"
#include "outside/halden/halden.h"
#include "relay/connections/delivery_reports.h"
#include "relay/core/housekeeping.h"
#include "relay/core/message_store.h"
#include "testing/fake_clock.h"
#include "testing/mime_mail_reader.h"
#include "testing/test_home.h"

namespace {

// AddGlobalTestEnvironment returns the base Environment pointer, hence the cast. GoogleTest owns
// the object and deletes it, so kHome is only borrowed.
const auto* const kHome = static_cast<TestHomeEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("expiry")));

std::vector<std::string> Mails() {
  std::vector<std::string> out;
  const std::string path = kHome->Home() + "/MIRELIN";
  // directory_iterator throws on a missing directory, so a run that queued nothing gives an empty
  // list and fails at the size check instead.
  if (!std::filesystem::exists(path)) return out;
  for (const auto& e : std::filesystem::directory_iterator(path))
    if (e.path().extension() == ".RFC") out.push_back(e.path().string());
  return out;
}

TEST(ExpiryReports, AnExpiredMessageGivesItsSenderOneReportWithTheStatusExpired) {
  NameSettingsFiles();
  std::ofstream(kHome->Home() + "/MIREL.INI")
      << "[MIREL]\r\nDomainName=mms.example.net\r\nNonDeliveryNotificationTimeout=60\r\n";
  SetDeliveryReportWriter(QueueDeliveryReport);
  // The store sees a message created two hours ago once the clock is set to the present below,
  // which puts it past the timeout without any waiting.
  gFakeNow = ToLocalTime(time(nullptr) - 2 * 3600);
  SetClockForTests(FakeNow);
  std::string store;
  ASSERT_EQ(CreateStoredMessageName(store), 1);
  const std::vector<std::string> recipients = {"+447700900123", "+447700900124"};
  ASSERT_EQ(WriteStoredMessageInfo(store, "+447700900001/TYPE=PLMN", "Lunch", "id-77", "", "",
                                   false, &recipients),
            1);
  // With one of the two recipients settled, only +447700900123 can expire, and it is the number
  // the report's From must name.
  ASSERT_EQ(SetRecipientDelivered(store, "+447700900124"), 1);
  gFakeNow = ToLocalTime(time(nullptr));
  SendNonDeliveryReports();
  // The second run finds the same message still in the store. A single file afterwards shows that
  // the first run's report is not repeated.
  SendNonDeliveryReports();
  // Put back before the first check on the result, because a failing ASSERT returns from the test
  // at once.
  SetClockForTests(nullptr);

  const std::vector<std::string> files = Mails();
  ASSERT_EQ(files.size(), 1u);
  const MimeMail mail = ReadMimeMail(files[0]);
  ASSERT_TRUE(mail.read);
  EXPECT_TRUE(mail.defects.empty());
  EXPECT_EQ(mail.One("X-Mms-Message-Type"), "MM4_delivery_report.REQ");
  EXPECT_EQ(mail.One("X-MIREL-RCPT-TO"), "+447700900001");
  EXPECT_EQ(mail.One("X-Mms-Status"), "Expired");
  EXPECT_EQ(mail.One("X-Mms-Status-Text"), "Message Expired without Delivery");
  EXPECT_EQ(mail.One("X-Mms-Message-ID"), "\"id-77\"");
  EXPECT_EQ(mail.One("From"), "+447700900123");
  EXPECT_EQ(mail.One("Subject"), "Not Delivered: Lunch");
}

}  // namespace

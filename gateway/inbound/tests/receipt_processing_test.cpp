// The receipt workers over ".rct" files the receive path wrote: a receipt
// whose SMSC id the link recorded reaches the submitting account naming
// the local message; one never recorded is looked up four times, a few
// minutes apart, and then goes on unresolved; one the account cannot take
// becomes an ordinary received message instead of being lost.
#include "gateway/inbound/receipt_processing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/day_counters.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_dirs_testing.h"
#include "core/queue/queue_file.h"
#include "gateway/inbound/inbound_events.h"
#include "gateway/inbound/inbound_routing.h"
#include "gateway/inbound/inbound_routing_testing.h"
#include "gateway/inbound/inbound_sms.h"
#include "outside/halden/halden.h"
#include "platform/shared_file.h"
#include "testing/queued_files.h"
#include "testing/test_files.h"
#include "testing/test_home.h"

namespace {

namespace fs = std::filesystem;

// The same text names the INI section, the link a receipt arrives on and the link ids are recorded
// under. Change it in one place alone and the recorded id belongs to a different link.
constexpr const char* kLink = "SMPP - smsc:2775";
// The id inside the text stays 7F3A01 even where a test passes another SMSC id beside it, which
// lets the tests tell the two apart.
constexpr const char* kReceiptText = "id:7F3A01 sub:001 dlvrd:001 stat:DELIVRD err:000 text:hi";

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ReceiptProcessingTest : public ::testing::Test {
 protected:
  // The INI file is written before its name is set, and the resets follow so that directories and
  // routing kept from an earlier test's home are not used again. The counters start afresh because
  // the tests compare the receipt gauge with exact values.
  void SetUp() override {
    home_ = MakeTestHome("receipts");
    ASSERT_FALSE(home_.empty());
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary)
        << "[TOLVA]\r\nEnableBulkSmsIn=No\r\nAccountingExtended=No\r\n[" << kLink << "]\r\n";
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    ResetQueueDirKeys();
    ResetInboundRoutingCache();
    CreateInboundEvents();
    InitCounters();
    // No Q directory is made here. The first test expects the worker to create it, and the last
    // one puts a plain file in its place.
    fs::create_directories(home_ + "/USERS/bob");
    std::ofstream(home_ + "/USERS/bob/RECV.FLG");
  }
  void TearDown() override {
    // The id store and the events are closed before the directory they worked in is removed.
    SMSCMessageIdCloseAll();
    CloseInboundEvents();
    ResetInboundRoutingCache();
    RemoveTestHome(home_);
  }

  // The receipt as the SMSC sends it: from the handset to our sender.
  static void ReceiveReceipt(const char* smscId) {
    char extras[kReceiveExtrasSize] = "ResolveReceiptID=Yes";
    // A failed ASSERT leaves this helper and not the test that called it, so tests that depend on
    // the file count the ".rct" files themselves.
    ASSERT_EQ(ProcessInboundSMS(kLink, "+447700900111", "+447700900222", "", kReceiptText, 0, 0,
                                kFlagIsReceipt, 0, smscId, extras),
              1);
  }

  // The suffix tells the stage: ".rct" waits for its id, ".in" was handed on as a received
  // message, ".SMS" is kept for viewing.
  std::vector<std::string> Inbound(const std::string& suffix) const {
    return FilesBelow(home_ + "/SMS-IN", suffix);
  }

  // Ages the last lookup of the one waiting receipt by a day.
  void AgeLastLookup() {
    const std::vector<std::string> files = Inbound(".rct");
    ASSERT_EQ(files.size(), 1u);
    std::string text = ReadText(files[0]);
    const size_t at = text.find("LastRetryTime=");
    ASSERT_NE(at, std::string::npos) << text;
    // "LastRetryTime=" is 14 characters long and so is the time stamp, so this overwrites exactly
    // the old digits. The field has to be there already, which means one lookup must have run.
    text.replace(at + 14, 14, "20000101000000");
    std::ofstream(files[0], std::ios::binary | std::ios::trunc) << text;
  }

  std::string home_;
};

TEST_F(ReceiptProcessingTest, AKnownIdReachesTheSubmittingAccountNamingTheLocalMessage) {
  ASSERT_EQ(SMSCMessageIdAdd(kLink, "7F3A01", "0000A1B2", "bob", "+447700900222", "+447700900111"),
            1);
  ReceiveReceipt("7F3A01");
  ASSERT_EQ(Inbound(".rct").size(), 1u);
  ASSERT_EQ(GetCounterValue(kGaugeReceiptQueue), 1u);

  // The pass returns how many receipts left the queue: 1 here, 0 while a receipt goes on waiting.
  EXPECT_EQ(ProcessReceiptQueuePass(), 1);
  EXPECT_TRUE(Inbound("").empty());
  EXPECT_EQ(GetCounterValue(kGaugeReceiptQueue), 0u);
  const std::vector<std::string> taken = FilesBelow(home_ + "/USERS/bob/Q");
  ASSERT_EQ(taken.size(), 1u);
  const SmsQueueMessage msg = LoadQueuedMessage(taken[0]);
  EXPECT_STREQ(msg.ReceiptMessageId, "0000A1B2");
  // The id inside the text is replaced too, from 7F3A01 to 0000A1B2, and the rest of the text
  // stays as received.
  EXPECT_STREQ(msg.Data, "id:0000A1B2 sub:001 dlvrd:001 stat:DELIVRD err:000 text:hi");
  EXPECT_STREQ(msg.PhoneNumber, "+447700900222") << "back to the submitted message's sender";
  EXPECT_STREQ(msg.Sender, "+447700900111");
}

TEST_F(ReceiptProcessingTest, AnUnknownIdIsLookedUpFourTimesThenGoesOnUnresolved) {
  ReceiveReceipt("NEVER-STORED");
  const std::vector<std::string> first = Inbound(".rct");
  ASSERT_EQ(first.size(), 1u);
  // Covers three of the four lookups. In each round the first pass counts one up, the second finds
  // the receipt not due, and the ageing makes the next round's lookup due.
  for (int lookup = 1; lookup <= 3; ++lookup) {
    SCOPED_TRACE(lookup);
    EXPECT_EQ(ProcessReceiptQueuePass(), 0);
    ASSERT_EQ(Inbound(".rct").size(), 1u);
    EXPECT_EQ(LoadQueuedMessage(Inbound(".rct")[0]).RetryCount, lookup);
    // Not due yet: the next pass leaves it as it is.
    EXPECT_EQ(ProcessReceiptQueuePass(), 0);
    EXPECT_EQ(LoadQueuedMessage(Inbound(".rct")[0]).RetryCount, lookup);
    AgeLastLookup();
  }
  EXPECT_STREQ(LoadQueuedMessage(Inbound(".rct")[0]).Data, kReceiptText)
      << "the retry block leaves the rest";

  // The fourth lookup fails as well, yet the pass returns 1, because giving up also takes the
  // receipt off the queue.
  EXPECT_EQ(ProcessReceiptQueuePass(), 1);
  EXPECT_EQ(Inbound(".rct").size(), 0u);
  EXPECT_EQ(GetCounterValue(kGaugeReceiptQueue), 0u);
  const std::vector<std::string> kept = Inbound(".SMS");
  ASSERT_EQ(kept.size(), 1u) << "no account and no command: kept for viewing";
  EXPECT_STREQ(LoadQueuedMessage(kept[0]).Data, kReceiptText);
  EXPECT_STREQ(LoadQueuedMessage(kept[0]).ReceiptMessageId, "NEVER-STORED");
}

TEST_F(ReceiptProcessingTest, AReceiptTheAccountCannotTakeBecomesAReceivedMessage) {
  ASSERT_EQ(SMSCMessageIdAdd(kLink, "7F3A01", "0000A1B2", "bob", "", ""), 1);
  // With a regular file at this path no directory can be made there, so handing the receipt to bob
  // fails after its id was resolved.
  std::ofstream(home_ + "/USERS/bob/Q");  // a plain file where bob's queue goes
  ReceiveReceipt("7F3A01");
  // Read after the receipt came in, so the one added below can come from the pass alone.
  const uint32_t inQueue = GetCounterValue(kGaugeInQueue);

  EXPECT_EQ(ProcessReceiptQueuePass(), 1);
  EXPECT_EQ(Inbound(".rct").size(), 0u);
  const std::vector<std::string> handedOn = Inbound(".in");
  ASSERT_EQ(handedOn.size(), 1u);
  const SmsQueueMessage msg = LoadQueuedMessage(handedOn[0]);
  // The id found before the failed hand-over is kept: the message names 0000A1B2 and not 7F3A01.
  EXPECT_STREQ(msg.ReceiptMessageId, "0000A1B2");
  EXPECT_STREQ(msg.PhoneNumber, "+447700900222") << "no stored sender: the address stays";
  EXPECT_EQ(GetCounterValue(kGaugeInQueue), inQueue + 1);
  EXPECT_EQ(GetCounterValue(kGaugeReceiptQueue), 0u);
}

}  // namespace

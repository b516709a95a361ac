// The inbound queue workers over files the receive path wrote: a message
// for an account that takes received messages lands in its queue, one that
// cannot be delivered stays, segments are joined in part order whatever
// their arrival, an incomplete set gives up its wait without blocking
// others, and a file another worker holds is passed over.
#include "gateway/inbound/inbound_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/day_counters.h"
#include "core/base/sms_charsets.h"
#include "core/queue/queue_claim.h"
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

// Serves twice: as the ini section holding the link's own settings, and as the ModemName that a
// received file is expected to carry.
constexpr const char* kLink = "SMPP - smsc:2775";

// Each test has a home directory of its own. Receive writes files there, the test calls the queue
// passes directly instead of starting worker threads, and Inbound shows by suffix how far a file
// has come: .in and .rec wait for a pass, .SAR are segments waiting for their set, .SMS are
// messages kept for viewing.
class InboundQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("inbound-queue");
    ASSERT_FALSE(home_.empty());
    Settings("");
    CreateInboundEvents();
    InitCounters();
  }
  void TearDown() override {
    CloseInboundEvents();
    ResetInboundRoutingCache();
    RemoveTestHome(home_);
  }

  // Writes the whole ini file anew, so a call drops what an earlier one set. `tolva` lands in
  // [TOLVA]; `more` follows the link's section header, so its keys are the link's until it opens a
  // section of its own.
  void Settings(const std::string& more, const std::string& tolva = "") {
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary)
        << "[TOLVA]\r\nEnableBulkSmsIn=No\r\nAccountingExtended=No\r\n"
        << tolva << "[" << kLink << "]\r\n"
        << more;
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    // The file name is the same at every call, so these resets make the new content count instead
    // of values read before.
    ResetQueueDirKeys();
    ResetInboundRoutingCache();
  }

  // A message received on the link, written by the receive path itself.
  static void Receive(const char* sender, const char* data, const char* header = "",
                      uint32_t flags = 0, const char* receipted = "", int dcs = 0, int binary = 0) {
    char extras[kReceiveExtrasSize] = "";
    // A failed ASSERT leaves only this helper; the calling test goes on, and its own counts then
    // fail as well.
    ASSERT_EQ(ProcessInboundSMS(kLink, sender, "12345", header, data, 0, dcs, flags, binary,
                                receipted, extras),
              1);
  }

  std::vector<std::string> Inbound(const std::string& suffix) const {
    return FilesBelow(home_ + "/SMS-IN", suffix);
  }

  std::string home_;
};

TEST_F(InboundQueueTest, AMessageForAnAccountLandsInItsQueueOrWaitsUntilItCan) {
  Receive("+447700900999", "hello alice");
  ASSERT_EQ(Inbound(".in").size(), 1u);
  // Read once the message is queued: the failed pass must leave this value alone, and the delivery
  // must lower it by exactly one.
  const uint32_t queued = GetCounterValue(kGaugeInQueue);

  // The routing table names alice only now; her queue cannot be made yet
  // (a plain file stands where its directory goes): the message stays.
  Settings("[Inbound SMS Routing]\r\nalice=123*\r\n");
  // An ofstream makes no directories, so alice's must exist before the two empty files are put in
  // it.
  fs::create_directories(home_ + "/USERS/alice");
  std::ofstream(home_ + "/USERS/alice/RECV.FLG");
  std::ofstream(home_ + "/USERS/alice/Q");
  EXPECT_EQ(ProcessInboundQueuePass(kInboundWorkerFirst), 0);
  EXPECT_EQ(Inbound(".in").size(), 1u) << "an undeliverable message is kept for a later pass";
  EXPECT_EQ(Inbound(".SMS").size(), 0u);
  EXPECT_EQ(GetCounterValue(kGaugeInQueue), queued);

  // Nothing is received anew here: with the blocking file gone, the very file the first pass left
  // behind must go through.
  fs::remove(home_ + "/USERS/alice/Q");
  EXPECT_EQ(ProcessInboundQueuePass(kInboundWorkerFirst), 1);
  EXPECT_TRUE(Inbound("").empty());
  const std::vector<std::string> taken = FilesBelow(home_ + "/USERS/alice/Q");
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_STREQ(LoadQueuedMessage(taken[0]).Data, "hello alice");
  EXPECT_STREQ(LoadQueuedMessage(taken[0]).Sender, "+447700900999");
  EXPECT_EQ(GetCounterValue(kGaugeInQueue), queued - 1);
}

TEST_F(InboundQueueTest, EachWorkerKindTakesItsOwnFilesAndKeepsWhatNobodyTakes) {
  Receive("+447700900999", "plain text");
  // The receipt flag makes the receive path write a .rec file instead of an .in file, which lets
  // the test see what each worker kind took.
  Receive("+447700900999", "id:X1 stat:DELIVRD", "", kFlagIsReceipt, "LOCAL-7");
  ASSERT_EQ(Inbound(".in").size(), 1u);
  ASSERT_EQ(Inbound(".rec").size(), 1u);

  EXPECT_EQ(ProcessInboundQueuePass(kInboundWorkerReceipt), 1);
  EXPECT_EQ(Inbound(".rec").size(), 0u);
  EXPECT_EQ(Inbound(".in").size(), 1u) << "the receipt worker leaves messages alone";

  EXPECT_EQ(ProcessInboundQueuePass(kInboundWorkerPlain), 1);
  const std::vector<std::string> kept = Inbound(".SMS");
  ASSERT_EQ(kept.size(), 2u) << "with no two-way command both are kept for viewing";
  std::vector<std::string> texts = {LoadQueuedMessage(kept[0]).Data,
                                    LoadQueuedMessage(kept[1]).Data};
  // The unique file names say nothing about which text comes first, so the texts are sorted; "id:"
  // then stands before "plain".
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts[0], "id:X1 stat:DELIVRD");
  EXPECT_EQ(texts[1], "plain text");
  EXPECT_EQ(Inbound(".in").size() + Inbound(".rec").size(), 0u);
}

TEST_F(InboundQueueTest, AFileAnotherWorkerHoldsIsPassedOver) {
  Receive("+447700900999", "held");
  const std::vector<std::string> files = Inbound(".in");
  ASSERT_EQ(files.size(), 1u);
  QueueClaim other;
  ASSERT_EQ(other.Open(files[0]), 1);
  // While the claim is held the pass counts nothing and leaves the file where it is; after Release
  // the same file is taken.
  EXPECT_EQ(ProcessInboundQueuePass(kInboundWorkerFirst), 0);
  EXPECT_EQ(Inbound(".SMS").size(), 0u);
  other.Release();
  EXPECT_EQ(ProcessInboundQueuePass(kInboundWorkerFirst), 1);
  EXPECT_EQ(Inbound(".SMS").size(), 1u);
}

TEST_F(InboundQueueTest, SegmentsArrivingOutOfOrderAreJoinedInPartOrder) {
  const struct {
    const char* name;
    const char* headers[3];  // parts 3, 1, 2 in arrival order
    // The reference is looked for in lower-case hex without a leading zero and is followed by the
    // total: 0A with three parts gives "-a-3-".
    const char* segmentTag;  // the reference as the segment names carry it
  } cases[] = {
      {"8-bit reference", {"0500030A0303", "0500030A0301", "0500030A0302"}, "-a-3-"},
      {"16-bit reference", {"060804ABCD0303", "060804ABCD0301", "060804ABCD0302"}, "-abcd-3-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receive("+44-7700", "CCC", c.headers[0]);
    Receive("+44-7700", "AAA", c.headers[1]);
    // The pass counts both files although it joins nothing: each goes from .in to .SAR to wait for
    // part 2.
    ASSERT_EQ(ProcessInboundQueuePass(kInboundWorkerFirst), 2);
    const std::vector<std::string> waiting = Inbound(".SAR");
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_NE(waiting[0].find(c.segmentTag), std::string::npos) << waiting[0];
    // Dashes separate the fields of a segment name, so the one in the sender is replaced; the
    // joined message below carries the replaced form too.
    EXPECT_NE(waiting[0].find("+44_7700"), std::string::npos) << waiting[0];
    EXPECT_EQ(Inbound(".in").size(), 0u) << "two of three parts are not joined";

    Receive("+44-7700", "BBB", c.headers[2]);
    // The pass that takes the last part also joins the set. It returns 1, for the file it took;
    // the joined message is a new .in file left for the next pass.
    ASSERT_EQ(ProcessInboundQueuePass(kInboundWorkerFirst), 1);
    EXPECT_EQ(Inbound(".SAR").size(), 0u);
    const std::vector<std::string> joined = Inbound(".in");
    ASSERT_EQ(joined.size(), 1u);
    const SmsQueueMessage msg = LoadQueuedMessage(joined[0]);
    EXPECT_STREQ(msg.Data, "AAABBBCCC");
    EXPECT_STREQ(msg.Sender, "+44_7700");
    EXPECT_STREQ(msg.PhoneNumber, "12345");
    EXPECT_STREQ(msg.UDH, "") << "no port element: the joined message has no header";
    EXPECT_STREQ(msg.ModemName, kLink);

    // The joined message is received like any other.
    ASSERT_EQ(ProcessInboundQueuePass(kInboundWorkerFirst), 1);
    ASSERT_EQ(Inbound(".SMS").size(), 1u);
    EXPECT_STREQ(LoadQueuedMessage(Inbound(".SMS")[0]).Data, "AAABBBCCC");
    // The cases share one home, so the .SMS file kept here would otherwise be counted again in the
    // next case.
    RemoveTestHome(home_ + "/SMS-IN");
  }
}

TEST_F(InboundQueueTest, AJoinedMessageKeepsItsPortElement) {
  Receive("+4477", "two", "0B0504138800000003070202");
  Receive("+4477", "one", "0B0504138800000003070201");
  ASSERT_EQ(ProcessInboundQueuePass(kInboundWorkerFirst), 2);
  const std::vector<std::string> joined = Inbound(".in");
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_STREQ(LoadQueuedMessage(joined[0]).Data, "onetwo");
  // The joined header loses the five octets of the concatenation element, so its length octet goes
  // from 0B to 06 (11 - 5 = 6); the port element 050413880000 is unchanged.
  EXPECT_STREQ(LoadQueuedMessage(joined[0]).UDH, "06050413880000");
}

// Binary segments as the SMPP receive path leaves them: GSM 7-bit septets
// packed after the fill bits of each segment's own header, UCS-2 as hex.
TEST_F(InboundQueueTest, BinarySegmentsAreJoinedIntoTheirText) {
  const auto packed = [](const std::string& text, const std::string& header) {
    // `count` goes in as the room in the buffer and comes back as the number of septets. That can
    // exceed the number of characters, since { and } take two septets each.
    std::vector<char> septets(4 * text.size() + 2);
    int count = static_cast<int>(septets.size());
    Utf8ToGsm(text.c_str(), septets.data(), &count);
    // Two hex digits make an octet, so "050003070301" counts as 6, its length octet included.
    // Those 48 bits need 1 fill bit to reach 49, a multiple of 7; the 12-octet headers need 2 (96
    // to 98).
    return PackGsm7BitHex(septets.data(), count, static_cast<int>(header.size() / 2));
  };
  // The GSM cases go in with Binary 1 and come out as text with Binary 0. The UCS-2 parts only
  // have their hex digits run together, so that message stays binary; dcs is kept in every case.
  const struct {
    const char* name;
    int dcs;
    std::vector<std::string> headers, data;  // parts 1, 2, 3
    const char* joined;
    int binary;
  } cases[] = {
      {"GSM 7-bit, 8-bit reference",
       0,
       {"050003070301", "050003070302", "050003070303"},
       {packed("Hello {world}", "050003070301"),
        packed(" and euro \xE2\x82\xAC 10", "050003070302"), packed(" - done", "050003070303")},
       "Hello {world} and euro \xE2\x82\xAC 10 - done",
       0},
      {"GSM 7-bit with a port element",
       0,
       {"0B05040FA10FA100030A0301", "0B05040FA10FA100030A0302", "0B05040FA10FA100030A0303"},
       {packed("abc", "0B05040FA10FA100030A0301"), packed("defg", "0B05040FA10FA100030A0302"),
        packed("hi", "0B05040FA10FA100030A0303")},
       "abcdefghi",
       0},
      {"UCS-2 stays hex",
       8,
       {"0500030B0301", "0500030B0302", "0500030B0303"},
       {"041F0440", "04380432", "04350442"},
       "041F04400438043204350442",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Zero-based indexes: parts 3, 1, 2 arrive in this order. Joined by arrival, the second case
    // would read "hiabcdefg" instead of "abcdefghi".
    for (int part : {2, 0, 1})
      Receive("+4477", c.data[static_cast<size_t>(part)].c_str(),
              c.headers[static_cast<size_t>(part)].c_str(), 0, "", c.dcs, 1);
    ASSERT_EQ(ProcessInboundQueuePass(kInboundWorkerFirst), 3);
    const std::vector<std::string> joined = Inbound(".in");
    ASSERT_EQ(joined.size(), 1u);
    const SmsQueueMessage msg = LoadQueuedMessage(joined[0]);
    EXPECT_STREQ(msg.Data, c.joined);
    EXPECT_EQ(msg.Binary, c.binary);
    EXPECT_EQ(msg.dcs, c.dcs);
    RemoveTestHome(home_ + "/SMS-IN");
  }
}

TEST_F(InboundQueueTest, AnIncompleteSetStopsWaitingAfterItsAgeAndBlocksNoOther) {
  // Reference 01 announces three parts and never gets its second; reference 02 announces two and
  // has both.
  Receive("+4477", "first-", "050003010301");
  Receive("+4477", "third", "050003010303");
  Receive("+4488", "x", "050003020201");
  Receive("+4488", "y", "050003020202");
  ASSERT_EQ(ProcessInboundQueuePass(kInboundWorkerFirst), 4);
  // The complete set is joined although the other waits.
  std::vector<std::string> joined = Inbound(".in");
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_STREQ(LoadQueuedMessage(joined[0]).Data, "xy");
  EXPECT_EQ(Inbound(".SAR").size(), 2u);
  // Removed so that the .in file found at the end can only come from the set that gave up.
  fs::remove(joined[0]);

  // The time is passed in, so no test has to wait: 4 minutes ahead must be too early and 6 late
  // enough, which puts the limit between them.
  EXPECT_EQ(RecombineSARMessages(time(nullptr) + 4 * 60), 0) << "still within its wait";
  EXPECT_EQ(Inbound(".SAR").size(), 2u);
  EXPECT_EQ(RecombineSARMessages(time(nullptr) + 6 * 60), 1);
  EXPECT_EQ(Inbound(".SAR").size(), 0u) << "the placeholder goes with the parts";
  joined = Inbound(".in");
  ASSERT_EQ(joined.size(), 1u);
  // The parts at hand are joined in order, and nothing in the text marks the gap left by part 2.
  EXPECT_STREQ(LoadQueuedMessage(joined[0]).Data, "first-third");
}

TEST_F(InboundQueueTest, HeaderlessTextsOfOneSenderAreJoinedWhenTheSegmentFixIsOn) {
  // 153 septets are what a GSM 7-bit segment holds beside a 6-octet header (160 - 7), so a text of
  // just this length may be the start of a longer one.
  const std::string first(153, 'a');
  const std::string second(40, 'b');
  Settings("", "USASegmentFix=Yes\r\n");
  Receive("+4477", first.c_str());
  Receive("+4499", second.c_str());  // another sender: a message of its own
  Receive("+4477", second.c_str());
  ASSERT_EQ(ProcessInboundQueuePass(kInboundWorkerFirst), 3);
  // Without headers the real total is unknown: the names carry reference 10000 and a total of 20,
  // and the parts are numbered as they arrived.
  EXPECT_EQ(Inbound("-10000-20-1.SAR").size(), 1u);
  EXPECT_EQ(Inbound("-10000-20-2.SAR").size(), 1u);
  EXPECT_EQ(Inbound(".SMS").size(), 1u);
  EXPECT_EQ(RecombineSARMessages(time(nullptr) + 30), 0) << "a pseudo set waits a minute";
  // Two parts never fill the 20 places, so it is the age of the set that gets it joined.
  EXPECT_EQ(RecombineSARMessages(time(nullptr) + 2 * 60), 1);
  EXPECT_EQ(Inbound(".SAR").size(), 0u) << "parts 3 to 20 were placeholders";
  const std::vector<std::string> joined = Inbound(".in");
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(std::string(LoadQueuedMessage(joined[0]).Data), first + second);

  // Without the fix a 153-character text is an ordinary message.
  RemoveTestHome(home_ + "/SMS-IN");
  Settings("");
  Receive("+4477", first.c_str());
  ASSERT_EQ(ProcessInboundQueuePass(kInboundWorkerFirst), 1);
  EXPECT_EQ(Inbound(".SAR").size(), 0u);
  EXPECT_EQ(Inbound(".SMS").size(), 1u);
}

TEST_F(InboundQueueTest, AnEmptyFileIsRemovedAndASegmentWithoutTotalIsKept) {
  // Nothing was received in this test, so the directory must be made first. The file is written by
  // hand because Receive always gives a recipient.
  fs::create_directories(home_ + "/SMS-IN");
  std::ofstream(home_ + "/SMS-IN/00000001.in", std::ios::binary) << "[SMS-IN]\r\nData=lost\r\n";
  EXPECT_EQ(ProcessInboundQueuePass(kInboundWorkerPlain), 0);
  EXPECT_TRUE(Inbound("").empty()) << "neither sender nor recipient";

  // The name reads sender +4477, reference 5, total 0, part 1. A total of 0 describes no set to
  // wait for, so the file is kept as .SMS at once, and the result stays 0 because nothing was
  // joined.
  std::ofstream(home_ + "/SMS-IN/SAR-+4477-5-0-1.SAR", std::ios::binary)
      << "[SMS-IN]\r\nSender=+4477\r\nData=odd\r\n";
  EXPECT_EQ(RecombineSARMessages(time(nullptr)), 0);
  EXPECT_EQ(Inbound(".SAR").size(), 0u);
  ASSERT_EQ(Inbound(".SMS").size(), 1u);
  EXPECT_STREQ(LoadQueuedMessage(Inbound(".SMS")[0]).Data, "odd");
}

}  // namespace

// A push to the WAP push port is the MMS side's when the link takes MMS,
// even for an account's number; a push that side does not take is read as
// plain text and, with no two-way command, kept.  Without ReceiveMMS the
// push is an ordinary message with a port and reaches the account.
TEST_F(InboundQueueTest, APushToTheWapPortGoesToTheMmsSideOnlyWhenTheLinkTakesMms) {
  const std::string routing = "[Inbound SMS Routing]\r\nalice=123*\r\n";
  fs::create_directories(home_ + "/USERS/alice");
  std::ofstream(home_ + "/USERS/alice/RECV.FLG");
  // Destination port 0B84 is 2948, the WAP push port. There is no concatenation element, so the
  // push is handled whole and not set aside as a segment.
  const char* push = "0605040B8423F0";

  for (const bool takesMms : {true, false}) {
    SCOPED_TRACE(takesMms ? "ReceiveMMS on the link" : "ReceiveMMS off");
    // ReceiveMMS must come before the routing text: it belongs to the link's section, which the
    // header opening that text ends.
    Settings(std::string(takesMms ? "ReceiveMMS=Yes\r\n" : "") + routing);
    Receive("+447700900999", "01060403AE8C82", push);
    EXPECT_EQ(ProcessInboundQueuePass(kInboundWorkerFirst), 1);
    // The pass returns 1 either way; only the place where the push ends up tells the two cases
    // apart.
    EXPECT_EQ(Inbound(".SMS").size(), takesMms ? 1u : 0u);
    EXPECT_EQ(FilesBelow(home_ + "/USERS/alice/Q").size(), takesMms ? 0u : 1u);
    // Both places are emptied so that the second round counts from zero; RECV.FLG lies beside Q
    // and stays for it.
    fs::remove_all(home_ + "/USERS/alice/Q");
    for (const std::string& kept : Inbound(".SMS")) fs::remove(kept);
  }
}

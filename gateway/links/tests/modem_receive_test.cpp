// The storage poll against scenario modems (testing/at_modem.py, its
// stored PDUs encoded by python3-gammu): first and later polls, a refused
// selection, PDU and text listings, the "UREAD" retry, modems that cannot
// be polled, and what stays on the modem: a message that could not be
// queued, one cut short by the end of the listing.
#include "gateway/links/modem_receive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/day_counters.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_dirs.h"
#include "gateway/inbound/inbound_events.h"
#include "gateway/inbound/inbound_routing.h"
#include "gateway/links/link_settings.h"
#include "gateway/links/modem_device.h"
#include "gateway/links/tests/modem_device_fixture.h"
#include "outside/halden/halden.h"
#include "testing/peers.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

// Builds one element of a storage's array in the scenario JSON. The place in the array gives the
// index the modem logs, so the first element of "SM" is deleted as "DELETED SM 1". A status of 0
// is a message not yet read, 1 one already read. The number and text go in unescaped, so a quote
// or backslash in them would break the scenario.
std::string Deliver(const std::string& number, const std::string& text, int status = 0) {
  return R"({"status": )" + std::to_string(status) + R"(, "deliver": {"Number": ")" + number +
         R"(", "SMSC": "+447785016005", "Text": ")" + text + R"("}})";
}

// Each test opens a scripted modem with its stored messages, calls Poll() and then compares three
// things: the return value, the files Inbound() finds in the queue, and the modem's log, which
// shows both the commands sent and the deletions made.
class ModemPollTest : public ModemDeviceFixture {
 protected:
  ModemPollTest() : ModemDeviceFixture("modem-poll") {}
  void SetUp() override {
    ModemDeviceFixture::SetUp();
    // The poll writes its time through this pointer, which lets the first test see that
    // lastReceive_ is no longer 0.
    context_.lastReceive = &lastReceive_;
    // Both storages are marked usable, so a poll numbered 0 tries "SM" and "ME" even where the
    // scenario defines only "SM".
    settings_.storageSMUsable = 1;
    settings_.storageMEUsable = 1;
  }
  // TOLVA.INI with `linkKeys` in the link's section.
  void WriteSettings(const std::string& linkKeys) {
    // The section name has to match the link name that Poll() passes, "COM7:", for the keys to
    // apply to it.
    ModemDeviceFixture::WriteSettings("[Modem - COM7:]\r\n" + linkKeys);
  }
  // A number of 0 makes it the first poll, which selects each storage; 1 makes it a later one,
  // which asks first. The buffer is refilled with zeros each time, so nothing from an earlier
  // listing can be mistaken for a new one, and a small size cuts the listing short.
  int Poll(unsigned number, bool textMode = false, size_t size = 65536) {
    buffer_.assign(size, '\0');
    return ModemReceiveMessages(device_, "COM7:", number, "+447700900999", buffer_.data(), size,
                                textMode, settings_, context_);
  }
  static bool AnyHolds(const std::vector<std::string>& files, const std::string& text) {
    for (const std::string& f : files)
      if (f.find(text) != std::string::npos) return true;
    return false;
  }
  // Commands the modem saw after the `from`th byte of its log.
  std::string LogFrom(size_t from) const { return modem_.Log().substr(from); }

  ModemLinkSettings settings_;
  time_t lastReceive_ = 0;
  std::vector<char> buffer_;
};

TEST_F(ModemPollTest, TheFirstPollReadsEveryStorageAndLaterPollsAskWhereMessagesAre) {
  ASSERT_NO_FATAL_FAILURE(Open(R"({"storages": {"SM": [)" + Deliver("+447700900123", "first") +
                               "," + Deliver("+447700900124", "already read", 1) + R"(], "ME": [)" +
                               Deliver("+447700900125", "from ME") + "]}}"));
  EXPECT_EQ(Poll(0), 1);
  const std::vector<std::string> files = Inbound();
  EXPECT_EQ(files.size(), 3u);
  for (const char* text : {"Data=first\r\n", "Data=already read\r\n", "Data=from ME\r\n",
                           "Sender=+447700900123\r\n", "ReceivedSMSC=+447785016005"})
    EXPECT_TRUE(AnyHolds(files, text)) << text;
  EXPECT_NE(lastReceive_, 0);
  const std::string log = modem_.Log();
  for (const char* line :
       {"CMD AT+CPMS=\"SM\"\n", "CMD AT+CMGL=0\n", "CMD AT+CMGL=1\n", "DELETED SM 1\n",
        "DELETED SM 2\n", "CMD AT+CPMS=\"ME\"\n", "DELETED ME 1\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  EXPECT_EQ(log.find("CMD AT+CPMS?"), std::string::npos) << "the first poll selects each";

  // Nothing is stored now: a later poll asks and lists nothing.
  const size_t mark = modem_.Log().size();
  EXPECT_EQ(Poll(1), 1);
  const std::string later = LogFrom(mark);
  // rfind() with position 0 matches only at the start, so the question must be the first command
  // of this poll.
  EXPECT_EQ(later.rfind("CMD AT+CPMS?\n", 0), 0u) << later;
  EXPECT_EQ(later.find("CMGL"), std::string::npos) << later;
}

TEST_F(ModemPollTest, ARefusedSelectionGoesOnToTheNextStorage) {
  // The modem has no "ME"; with ProcessReadMessages off only unread
  // messages are listed.
  WriteSettings("ProcessReadMessages=No\r\n");
  ASSERT_NO_FATAL_FAILURE(Open(R"({"storages": {"SM": [)" + Deliver("+447700900123", "unread") +
                               "," + Deliver("+447700900124", "read", 1) + "]}}"));
  EXPECT_EQ(Poll(0), 1);
  const std::vector<std::string> files = Inbound();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(AnyHolds(files, "Data=unread\r\n"));
  const std::string log = modem_.Log();
  EXPECT_NE(log.find("CMD AT+CPMS=\"ME\"\n"), std::string::npos) << log;
  // Without a listing of status 1 the read message is neither queued nor deleted, which the next
  // check confirms.
  EXPECT_EQ(log.find("CMD AT+CMGL=1"), std::string::npos) << log;
  EXPECT_EQ(log.find("DELETED SM 2"), std::string::npos) << log;
}

TEST_F(ModemPollTest, TextListingsAndTheUreadRetry) {
  // The rule refuses the standard "REC UNREAD" status with a CMS error, so both messages can
  // arrive only through the second spelling, "UREAD".
  ASSERT_NO_FATAL_FAILURE(Open(R"({"mode": 1, "storages": {"SM": [)" +
                               Deliver("+447700900123", "plain text") + "," +
                               Deliver("+447700900124", "second one") + R"(]},
      "rules": [{"match": "AT\\+CMGL=\"REC UNREAD\"", "reply": "\r\n+CMS ERROR: 302\r\n"}]})"));
  EXPECT_EQ(Poll(0, true), 1);
  const std::vector<std::string> files = Inbound();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(AnyHolds(files, "Data=plain text\r\n"));
  EXPECT_TRUE(AnyHolds(files, "Sender=+447700900124\r\n"));
  const std::string log = modem_.Log();
  EXPECT_NE(log.find("CMD AT+CMGL=\"UREAD\"\n"), std::string::npos) << log;
  EXPECT_NE(log.find("DELETED SM 2\n"), std::string::npos) << log;
}

TEST_F(ModemPollTest, AModemThatCannotBePolledStillCountsAsPolled) {
  // Rules with the same match are used up in order. The first poll gets the empty "+CPMS:" line,
  // the second an error and then an empty answer to the support check, hence 1 for both. By the
  // third poll the support rule is spent, so the modem's own answer shows that it can be polled,
  // and the error counts as a failure: 0.
  ASSERT_NO_FATAL_FAILURE(Open(R"({"storages": {"SM": []}, "rules": [
      {"match": "AT\\+CPMS\\?", "reply": "\r\n+CPMS: \r\n\r\nOK\r\n", "times": 1},
      {"match": "AT\\+CPMS\\?", "reply": "\r\nERROR\r\n", "times": 1},
      {"match": "AT\\+CPMS=\\?", "reply": "\r\n+CPMS: \r\n\r\nOK\r\n", "times": 1},
      {"match": "AT\\+CPMS\\?", "reply": "\r\nERROR\r\n"}]})"));
  EXPECT_EQ(Poll(1), 1) << "a \"+CPMS:\" line with nothing after it";
  EXPECT_EQ(Poll(1), 1) << "a failed poll, then the support check";
  EXPECT_EQ(Poll(1), 0) << "a failed poll of a modem that can be polled";
  const std::string log = modem_.Log();
  EXPECT_EQ(log.find("CMD AT+CMGL"), std::string::npos) << log;
}

TEST_F(ModemPollTest, AMessageThatCouldNotBeQueuedStaysOnTheModem) {
  // "0003" is stored as raw hex, a PDU that cannot be decoded, and takes index 2.
  ASSERT_NO_FATAL_FAILURE(Open(R"({"storages": {"SM": [)" + Deliver("+447700900123", "keep me") +
                               R"(, {"hex": "0003"}]}})"));
  // Trailing slashes must go, because a regular file cannot be created under a path that ends in
  // one.
  std::string dir = GetSmsInQueueDir();
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  fs::remove_all(dir);
  // A regular file in place of the directory makes every write into the queue fail, even for root,
  // whom permissions would not stop.
  std::ofstream(dir) << "not a directory";
  // A message that cannot be queued does not fail the poll itself.
  EXPECT_EQ(Poll(0), 1);
  std::string log = modem_.Log();
  EXPECT_EQ(log.find("DELETED SM 1"), std::string::npos) << log;
  // The undecodable one went to the inbound log, and from the modem.
  EXPECT_NE(log.find("DELETED SM 2"), std::string::npos) << log;

  // With the queue back the next poll takes it.
  fs::remove(dir);
  EXPECT_EQ(Poll(0), 1);
  EXPECT_TRUE(AnyHolds(Inbound(), "Data=keep me\r\n"));
  EXPECT_TRUE(modem_.Saw("DELETED SM 1"));
}

TEST_F(ModemPollTest, AnEntryCutShortByAFullBufferIsNotDeleted) {
  // Listing unread messages marks them as read on the modem, so the entry cut from the first
  // listing turns up again under AT+CMGL=1. By then message 1 is deleted, and the one left fits
  // the same 130 bytes.
  ASSERT_NO_FATAL_FAILURE(Open(R"({"storages": {"SM": [)" + Deliver("+447700900123", "one") + "," +
                               Deliver("+447700900124", "two") + "]}}"));
  // Room for the first entry of the unread listing and part of the
  // second; the listing of read messages that follows has room for it.
  EXPECT_EQ(Poll(0, false, 130), 1);
  const std::vector<std::string> files = Inbound();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(AnyHolds(files, "Data=one\r\n"));
  EXPECT_TRUE(AnyHolds(files, "Data=two\r\n"));
  const std::string log = modem_.Log();
  const size_t first = log.find("DELETED SM 1"), readListing = log.find("CMD AT+CMGL=1"),
               second = log.find("DELETED SM 2");
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, readListing) << log;
  EXPECT_GT(second, readListing) << "the cut entry was deleted from the first listing\n" << log;
  // The rest of the listing was not taken for the deletion's answer.
  EXPECT_EQ(log.find("CMD AT+CMGD=1\nDELETED SM 1\nCMD AT+CMGL=1"), first - 14) << log;
}

TEST(ModemPollReplies, StorageGroupsAndListingEntries) {
  // Nine fields make three groups of name, used and total; the counts stay strings.
  CpmsReply query = ParseCpmsReply("\r\n+CPMS: \"SM\",3,30,\"ME\",0,100,\"MT\",3,130\r\nOK\r\n");
  ASSERT_EQ(query.groups.size(), 3u);
  EXPECT_EQ(query.groups[0].storage, "SM");
  EXPECT_EQ(query.groups[1].count, "0");
  EXPECT_EQ(query.groups[2].storage, "MT");
  // The answer to a selection carries no names, so its groups have an empty storage and begin with
  // the count.
  CpmsReply selection = ParseCpmsReply("+CPMS: 0,30,0,30,0,30\r\n");
  ASSERT_FALSE(selection.groups.empty());
  EXPECT_EQ(selection.groups[0].storage, "");
  EXPECT_EQ(selection.groups[0].count, "0");
  EXPECT_FALSE(ParseCpmsReply("+CPMS: \r\nOK").supported);
  EXPECT_FALSE(ParseCpmsReply("OK").found);

  // Covers a body of two lines whose trailing blanks are dropped, a body that starts with "OK"
  // without ending the listing, and a header after the final OK whose index is no number: it is
  // still returned, with hasIndex false.
  const std::string text =
      "+CMGL: 1,\"REC UNREAD\",\"+4477\",,\"21/01/01,12:00:00+00\"\r\nline one\r\nline two  \r\n"
      "+CMGL: 2,\"REC READ\",\"Alpha\"\r\nOK text\r\n\r\nOK\r\n+CMGL: x\r\n";
  const std::vector<CmglEntry> entries = ParseCmglListing(text.data(), text.size(), true);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].sender, "+4477");
  EXPECT_EQ(entries[0].text, "line one\r\nline two");
  EXPECT_EQ(entries[1].text, "OK text");
  EXPECT_TRUE(entries[1].complete);
  EXPECT_FALSE(entries[2].hasIndex);

  // The second PDU breaks off after four digits with no line end, so it is returned but not as
  // complete.
  const std::string pdu = "+CMGL: 4,0,,3\r\n00040A\r\n+CMGL: 5,0,,3\r\n0004";
  const std::vector<CmglEntry> listed = ParseCmglListing(pdu.data(), pdu.size(), false);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].index, 4u);
  EXPECT_EQ(listed[0].pdu, "00040A");
  EXPECT_TRUE(listed[0].complete);
  EXPECT_FALSE(listed[1].complete);
}

}  // namespace

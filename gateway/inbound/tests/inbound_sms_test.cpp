// ProcessInboundSMS: which file a received message or receipt becomes
// (inbound queue ".in", ".rec", ".rct"; a local account's queue; the
// outbound queue when the link re-routes), what the file holds, which gauge
// and event follow, and that a message that cannot be written leaves
// nothing behind and says so.  And ParseUDH's reading of headers.
#include "gateway/inbound/inbound_sms.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/day_counters.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_dirs_testing.h"
#include "core/queue/queue_file.h"
#include "gateway/inbound/inbound_events.h"
#include "gateway/inbound/inbound_routing.h"
#include "gateway/inbound/inbound_routing_testing.h"
#include "outside/halden/halden.h"
#include "platform/shared_file.h"
#include "testing/queued_files.h"
#include "testing/test_home.h"

namespace {

namespace fs = std::filesystem;

// The result is true only where a header yields a complete concatenation element with a nonzero
// part; ports are filled in either way. In "0500030A0302", 05 is the header length, 00 the
// element, 03 its length, then reference 0A, total 3, part 2. In "0605040B8423F0", element 05
// holds two 16-bit ports, 0B84 = 2948 and 23F0 = 9200, and the result is false because no
// concatenation element is present.
TEST(ParseUDHTest, ConcatenationAndPortElements) {
  const struct {
    const char* header;
    bool result;
    int reference, total, part, destination, source;
  } cases[] = {
      {"0500030A0302", true, 0x0A, 3, 2, 0, 0},
      {"06080401020304", true, 0x02, 3, 4, 0, 0},  // 16-bit reference: its low byte
      {"060804010203 04", false, 0, 0, 0, 0, 0},   // a blank ends the reading: element cut short
      {"0605040B8423F0", false, 0, 0, 0, 2948, 9200},
      {"0405020B84", false, 0, 0, 0, 2948, 0},  // destination port only
      {"040504 0B84", false, 0, 0, 0, 0, 0},
      {"04050 20B84", false, 0, 0, 0, 0, 0},  // a non-hex digit inside an octet
      {"0B05040B8423F00003AA0201", true, 0xAA, 2, 1, 2948, 9200},  // both elements
      {"050003", false, 0, 0, 0, 0, 0},                            // header shorter than it says
      {"0500030A0300", false, 0x0A, 3, 0, 0, 0},                   // part 0
      {"zz00030A0302", false, 0, 0, 0, 0, 0},
      {"", false, 0, 0, 0, 0, 0},
      {"0", false, 0, 0, 0, 0, 0},
      {"FF0003010203", true, 1, 2, 3, 0, 0},            // a length above 149 reads what is there
      {"0A2403FFFFFF0003010201", true, 1, 2, 1, 0, 0},  // unknown elements are skipped
  };
  for (const auto& c : cases) {
    // No row expects 9, so a row that expects 0 also proves that ParseUDH clears its outputs, even
    // when it returns false.
    uint8_t reference = 9, total = 9, part = 9;
    uint16_t destination = 9, source = 9;
    EXPECT_EQ(ParseUDH(c.header, reference, total, part, destination, source), c.result)
        << c.header;
    EXPECT_EQ(reference, c.reference) << c.header;
    EXPECT_EQ(total, c.total) << c.header;
    EXPECT_EQ(part, c.part) << c.header;
    EXPECT_EQ(destination, c.destination) << c.header;
    EXPECT_EQ(source, c.source) << c.header;
  }
}

// Taking an error_code keeps the walk from throwing: a directory that does not exist gives the end
// iterator at once and so an empty list, which the tests rely on for queues that were never
// created. The order of the paths is not specified.
std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(dir, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored))
    if (it->is_regular_file()) found.push_back(it->path().string());
  return found;
}

// Binary mode keeps CR LF as it stands in the file, which the "\r\n" searches below depend on. A
// file that cannot be opened reads as "".
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ProcessInboundSMSTest : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves SetUp early and the test body is skipped, but TearDown still runs.
  void SetUp() override {
    home_ = MakeTestHome("inbound-sms");
    ASSERT_FALSE(home_.empty());
    Settings("");
    CreateInboundEvents();
    InitCounters();
  }
  void TearDown() override {
    CloseInboundEvents();
    ResetInboundRoutingCache();
    // The recorder outlives the fixture object, so the one set by the re-routing test has to be
    // taken out here or later tests would still call it.
    SetInboundRouteRecorder(nullptr);
    RemoveTestHome(home_);
  }

  // "TOLVA.INI": `tolva` lines in [TOLVA], the link "SMPP - smsc:2775" with
  // `link` lines, and `more` sections after it.
  void Settings(const std::string& link, const std::string& more = "",
                const std::string& tolva = "") {
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before Halden is pointed at it. Each argument must end its lines in CR LF, or the next
    // section header would run into the last line.
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary)
        << "[TOLVA]\r\nEnableBulkSmsIn=No\r\nAccountingExtended=No\r\n"
        << tolva << "[SMPP - smsc:2775]\r\n"
        << link << more;
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    // Tests call Settings again midway, so the cached state is dropped each time; the routing
    // table alone would otherwise not look at the file again for up to 15 seconds.
    ResetQueueDirKeys();
    ResetInboundRoutingCache();
  }

  // The one file below `dir` (its path in `path`), or a failure.
  std::string OnlyFile(const std::string& dir, std::string* path = nullptr) {
    const std::vector<std::string> files = FilesBelow(dir);
    // EXPECT is used because ASSERT cannot leave a function that returns a value. On a wrong count
    // the caller gets "" and `path` keeps its old content.
    EXPECT_EQ(files.size(), 1u) << dir;
    if (files.size() != 1) return "";
    if (path != nullptr) *path = files[0];
    return ReadText(files[0]);
  }

  // Sends one message over the link that Settings configures, with the arguments a test varies
  // most placed first. When `extras` is given, `extrasText` is ignored and the caller can read the
  // answer from its own buffer.
  static int Take(const char* data, uint32_t flags = 0, const char* receipted = "",
                  const char* extrasText = "", const char* header = "", int pid = 0, int dcs = 0,
                  int binary = 0, char* extras = nullptr) {
    // ProcessInboundSMS can write its answer back into the extras, so it gets a writable buffer of
    // the full kReceiveExtrasSize, not the literal itself.
    char buffer[kReceiveExtrasSize] = "";
    std::snprintf(buffer, sizeof buffer, "%s", extrasText);
    return ProcessInboundSMS("SMPP - smsc:2775", "+447700900999", "12345", header, data, pid, dcs,
                             flags, binary, receipted, extras != nullptr ? extras : buffer);
  }

  std::string home_;
};

// The rows show how the choice falls. A receipt (0x04) with an id becomes ".rec", without one
// ".in", and ResolveReceiptID=Yes makes it ".rct" with or without an id. The event follows the id,
// not the extension: the ".rct" row without an id raises 0, the one with "SMSC-9" raises 1.
// Outcome flags 0x08, 0x20 and 0x10 give delivered, failed and in transit; with none of them and
// no stat: word, the receipt counts as delivered.
TEST_F(ProcessInboundSMSTest, MessagesAndReceiptsBecomeTheirInboundQueueFiles) {
  const struct {
    const char* name;
    const char* data;
    uint32_t flags;
    const char* receipted;
    const char* extras;
    const char* extension;
    const char* receiptKey;  // nullptr: none
    int gauge;
    int event;  // WaitForInboundEvents: 0 inbound, 1 receipt
  } cases[] = {
      {"message", "Hi there", 0x02, "", "", ".in", nullptr, kGaugeInQueue, 0},
      {"delivered receipt", "Hi there", 0x04 | 0x08, "Q-17", "", ".rec", "ReceiptDelivered=Yes",
       kGaugeInQueue, 1},
      {"failed receipt", "Hi there", 0x04 | 0x20, "Q-18", "", ".rec", "ReceiptFailed=Yes",
       kGaugeInQueue, 1},
      {"receipt en route", "Hi there", 0x04 | 0x10, "Q-19", "", ".rec", "ReceiptIntransit=Yes",
       kGaugeInQueue, 1},
      {"receipt without id", "Hi there", 0x04, "", "", ".in", "ReceiptDelivered=Yes", kGaugeInQueue,
       0},
      {"unresolved receipt", "Hi there", 0x04, "SMSC-9", "ResolveReceiptID=Yes", ".rct",
       "ReceiptDelivered=Yes", kGaugeReceiptQueue, 1},
      {"unresolved receipt, no id", "Hi there", 0x04 | 0x20, "",
       "ResolveReceiptID= yes;ReceiptMsgIdOrig=X", ".rct", "ReceiptFailed=Yes", kGaugeReceiptQueue,
       0},
      // A receipt in text form has no outcome flag; its stat: word decides.
      {"text receipt, expired", "Hi there id:1 dlvrd:000 stat:EXPIRED err:000", 0x04, "Q-20", "",
       ".rec", "ReceiptFailed=Yes", kGaugeInQueue, 1},
      {"text receipt, en route", "Hi there id:1 dlvrd:000 STAT:enroute", 0x04, "Q-21", "", ".rec",
       "ReceiptIntransit=Yes", kGaugeInQueue, 1},
      {"text receipt, delivered", "Hi there id:1 dlvrd:001 stat:DELIVRD err:000", 0x04, "Q-22", "",
       ".rec", "ReceiptDelivered=Yes", kGaugeInQueue, 1},
      // Flags the link gave win over the text.
      {"flagged receipt", "Hi there stat:UNDELIV", 0x04 | 0x08, "Q-23", "", ".rec",
       "ReceiptDelivered=Yes", kGaugeInQueue, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row's file must go, since OnlyFile accepts exactly one; delivery makes the
    // directory again.
    RemoveTestHome(home_ + "/SMS-IN");
    // The counters run on from row to row, so each row compares against its own starting values.
    const uint32_t gaugeBefore = GetCounterValue(c.gauge);
    const uint32_t receivedBefore = GetCounterValue(kCounterReceived);
    ASSERT_EQ(Take(c.data, c.flags, c.receipted, c.extras), 1);
    std::string path;
    const std::string text = OnlyFile(home_ + "/SMS-IN", &path);
    EXPECT_EQ(fs::path(path).extension().string(), c.extension);
    // rfind with position 0 is a starts-with test, so this fixes the section and the order of its
    // first three keys.
    EXPECT_EQ(text.rfind("[SMS-IN]\r\nModemName=SMPP - smsc:2775\r\nSender=+447700900999\r\n"
                         "PhoneNumber=12345\r\n",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find(std::string("\r\nData=") + c.data + "\r\n"), std::string::npos) << text;
    if (c.receiptKey != nullptr) {
      EXPECT_NE(text.find(std::string("\r\n") + c.receiptKey + "\r\n"), std::string::npos) << text;
      // A receipt file carries exactly one outcome key, so the two that the row does not name must
      // be absent.
      for (const char* key : {"ReceiptDelivered=", "ReceiptFailed=", "ReceiptIntransit="})
        if (std::strncmp(key, c.receiptKey, std::strlen(key)) != 0) {
          EXPECT_EQ(text.find(key), std::string::npos) << text;
        }
    } else {
      EXPECT_EQ(text.find("ReceiptDelivered"), std::string::npos) << text;
      // This branch serves the plain message row, which sets 0x02; a new non-receipt row without
      // that flag would fail here.
      EXPECT_NE(text.find("\r\nReceiptRequested=Yes\r\n"), std::string::npos) << text;
    }
    if (c.receipted[0] != '\0') {
      EXPECT_NE(text.find(std::string("\r\nReceiptMessageId=") + c.receipted + "\r\n"),
                std::string::npos)
          << text;
    }
    // Neither pid nor dcs lines for zeros, and no Binary line for text.
    EXPECT_EQ(text.find("pid="), std::string::npos) << text;
    EXPECT_EQ(text.find("dcs="), std::string::npos) << text;
    EXPECT_EQ(text.find("Binary="), std::string::npos) << text;
    EXPECT_EQ(GetCounterValue(c.gauge), gaugeBefore + 1);
    EXPECT_EQ(GetCounterValue(kCounterReceived), receivedBefore + 1);
    // The first wait takes the event and the second must find none. An event left over would also
    // be read as the next row's.
    EXPECT_EQ(WaitForInboundEvents(0), c.event);
    EXPECT_EQ(WaitForInboundEvents(0), -1) << "one event per message";
  }
}

// An SMPPOption_ entry is kept only if its tag is named in [SMPPOptions]: my_tag is listed and
// reaches the file, other is not and is dropped. The blank before +4479 is trimmed, and pid and
// dcs are written as two hexadecimal digits.
TEST_F(ProcessInboundSMSTest, TheFileKeepsTheMessagesFieldsAndKnownOptionsOnly) {
  Settings("", "[SMPPOptions]\r\nmy_tag=0x1400\r\n");
  ASSERT_EQ(Take("0102FE", 0x40, "",
                 "ServiceType=WAP;ReceivedSMSC= +4479;SMPPOption_my_tag=abc;"
                 "SMPPOption_other=zzz",
                 "0605040B8423F0", 0x7F, 0xF5, 1),
            1);
  const std::string text = OnlyFile(home_ + "/SMS-IN");
  // Each expected line is searched with CR LF on both sides, so a longer key or value that merely
  // contains it does not pass.
  for (const char* line : {"UDH=0605040B8423F0", "pid=7F", "dcs=F5", "Data=0102FE", "Binary=1",
                           "NonDelReceiptRequested=Yes", "ServiceType=WAP",
                           "SMPPOptions=SMPPOption_my_tag=abc", "ReceivedSMSC=+4479"})
    EXPECT_NE(text.find(std::string("\r\n") + line + "\r\n"), std::string::npos) << line << "\n"
                                                                                 << text;
  EXPECT_EQ(text.find("other"), std::string::npos) << "an option [SMPPOptions] does not know";
}

TEST_F(ProcessInboundSMSTest, TheWholeTextIsKeptUpToWhatAQueueFileHolds) {
  std::string text;
  // Line breaks and two-byte characters recur all through the text, so escaping or cutting at any
  // point would show in the comparison.
  for (int i = 0; text.size() < 3000; ++i) text += "line " + std::to_string(i) + " \xC3\xA9\r\n";
  text += "C:\\new";  // a backslash before "n" that is no line break
  ASSERT_EQ(Take(text.c_str()), 1);
  std::string path;
  OnlyFile(home_ + "/SMS-IN", &path);
  // The text is compared after loading, because the file stores line breaks in escaped form and
  // the raw Data line would differ.
  EXPECT_EQ(std::string(LoadQueuedMessage(path).Data), text);

  // Above 8191 bytes the text is cut at a character boundary.
  RemoveTestHome(home_ + "/SMS-IN");
  // The first two-byte character would fill bytes 8191 and 8192. Only one of them fits within
  // 8191, so the whole character is dropped and 8190 bytes remain.
  std::string longest(8190, 'a');
  longest += "\xC3\xA9\xC3\xA9";
  ASSERT_EQ(Take(longest.c_str()), 1);
  OnlyFile(home_ + "/SMS-IN", &path);
  EXPECT_EQ(std::string(LoadQueuedMessage(path).Data), std::string(8190, 'a'));
}

TEST_F(ProcessInboundSMSTest, ALocalAccountTakesTheLinksMessagesButNotItsWapPushes) {
  Settings("RouteLocal=alice\r\nReceiveMMS=Yes\r\n");
  fs::create_directories(home_ + "/USERS/alice");
  std::ofstream(home_ + "/USERS/alice/RECV.FLG");
  const uint32_t inQueue = GetCounterValue(kGaugeInQueue);
  // This makes 2010 bytes, well over the 1023 at which the DeliverToLocalUser tests see Data cut.
  const std::string longText = "for alice " + std::string(2000, 'x');  // kept whole here too
  ASSERT_EQ(Take(longText.c_str()), 1);
  std::string path;
  const std::string text = OnlyFile(home_ + "/USERS/alice/Q", &path);
  EXPECT_EQ(fs::path(path).extension().string(), ".req");
  EXPECT_EQ(text.rfind("[SMS]\r\n", 0), 0u) << text;
  EXPECT_EQ(std::string(LoadQueuedMessage(path).Data), longText);
  EXPECT_EQ(GetCounterValue(kGaugeInQueue), inQueue) << "an account's queue has no gauge";
  EXPECT_EQ(WaitForInboundEvents(0), 0);

  // A WAP push to 2948 goes through the inbound queue to MMS retrieval.
  ASSERT_EQ(Take("AABB", 0, "", "", "0605040B8423F0", 0, 0xF5, 1), 1);
  OnlyFile(home_ + "/SMS-IN", &path);
  EXPECT_EQ(fs::path(path).extension().string(), ".in");
  // Alice's first file is still in her queue, so a count of one shows that the push added nothing
  // there.
  EXPECT_EQ(FilesBelow(home_ + "/USERS/alice/Q").size(), 1u);

  // The inbound-queue accounts write there, with their extension.
  Settings("RouteLocal=~SMSIN::BAD\r\n", "[Inbound SMS Routing]\r\n~SMSIN::BAD=*\r\n");
  // The push's ".in" file is still in the inbound queue and would make OnlyFile count two.
  RemoveTestHome(home_ + "/SMS-IN");
  ASSERT_EQ(Take("bad one"), 1);
  const std::string bad = OnlyFile(home_ + "/SMS-IN", &path);
  EXPECT_EQ(fs::path(path).extension().string(), ".BAD");
  EXPECT_NE(bad.find("\r\nRouteToLocalUser=~SMSIN::BAD\r\n"), std::string::npos) << bad;
}

// Record is a free function with no fixture to write to, so its calls are gathered here; each row
// clears the list first.
std::vector<std::string> gRecorded;
void Record(std::string_view path, std::string_view route, std::string_view, std::string_view, int,
            std::string_view) {
  // The views are copied into a string because they need not stay valid after the call. With no
  // named route the entry ends in the blank.
  gRecorded.push_back(std::string(path) + " " + std::string(route));
}

// "any" sends the message out without a named route: no SMSCRoute line and an empty route for the
// recorder. Any other value is written as the route. A message with a concatenation header gets a
// file name starting with "SAR-".
TEST_F(ProcessInboundSMSTest, AReRoutedMessageGoesOutAgainAndAnswersWithItsFileName) {
  SetInboundRouteRecorder(Record);
  const struct {
    const char* reRoute;
    const char* header;
    const char* routeLine;  // nullptr: none
    const char* namePrefix;
  } cases[] = {
      {"any", "", nullptr, ""},
      {"Backup", "", "SMSCRoute=Backup", ""},
      {"any", "0500030A0302", nullptr, "SAR-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reRoute + std::string(" ") + c.header);
    Settings(std::string("ReRouteReceived=") + c.reRoute + "\r\n");
    RemoveTestHome(home_ + "/Q");
    gRecorded.clear();
    const uint32_t outQueue = GetCounterValue(kGaugeOutQueue);
    // The buffer starts with other content to show that the answer replaces it and is not
    // appended.
    char extras[kReceiveExtrasSize] = "ServiceType=X";
    ASSERT_EQ(Take("again", 0, "", "", c.header, 0, 0, 0, extras), 1);
    std::string path;
    const std::string text = OnlyFile(home_ + "/Q", &path);
    EXPECT_EQ(text.rfind("[SMS]\r\n", 0), 0u) << text;
    if (c.routeLine != nullptr) {
      EXPECT_NE(text.find(std::string("\r\n") + c.routeLine + "\r\n"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("SMSCRoute="), std::string::npos) << text;
    }
    const std::string name = fs::path(path).stem().string();
    // An empty prefix matches every name, so only the concatenated row tests this.
    EXPECT_EQ(name.rfind(c.namePrefix, 0), 0u) << name;
    // The link is answered with the queue file's name without its extension, which ties the
    // message id it hands back to the file sent out.
    EXPECT_EQ(std::string(extras), "SMSCMsgId=" + name);
    EXPECT_EQ(GetCounterValue(kGaugeOutQueue), outQueue + 1);
    // ASSERT stops the test before gRecorded[0] could be read from an empty list.
    ASSERT_EQ(gRecorded.size(), 1u);
    EXPECT_EQ(gRecorded[0], path + " " + (c.routeLine != nullptr ? c.reRoute : ""));
    EXPECT_TRUE(FilesBelow(home_ + "/SMS-IN").empty());
  }
}

// A failed write must return 0 and leave gauge, received counter and events untouched, for a
// message and for a receipt (0x0C is 0x04 | 0x08) alike.
TEST_F(ProcessInboundSMSTest, AMessageThatCannotBeWrittenLeavesNothingAndSaysSo) {
  // The inbound queue's directory cannot be made: a file stands in its path.
  std::ofstream(home_ + "/blocker") << "x";
  Settings("", "", "SmsInDir=" + home_ + "/blocker/SMS-IN/\r\n");
  ResetQueueDirKeys();
  const uint32_t inQueue = GetCounterValue(kGaugeInQueue);
  const uint32_t received = GetCounterValue(kCounterReceived);
  EXPECT_EQ(Take("lost?"), 0);
  EXPECT_EQ(Take("receipt", 0x0C, "Q-1"), 0);
  EXPECT_EQ(GetCounterValue(kGaugeInQueue), inQueue);
  EXPECT_EQ(GetCounterValue(kCounterReceived), received);
  EXPECT_EQ(WaitForInboundEvents(0), -1);

  // Nor can a local account's queue.
  Settings("RouteLocal=alice\r\n", "", "UsersQDir=" + home_ + "/blocker/U/\r\n");
  fs::create_directories(home_ + "/USERS/alice");
  std::ofstream(home_ + "/USERS/alice/RECV.FLG");
  // These settings no longer redirect SmsInDir, so the 0 also shows that a failed account delivery
  // is reported and not turned into an inbound-queue file.
  EXPECT_EQ(Take("for alice"), 0);
  EXPECT_EQ(GetCounterValue(kCounterReceived), received);
}

}  // namespace

// Inbound routing: which local account the [Inbound SMS Routing] table and
// a message's own account choose, how the cached table follows "TOLVA.INI",
// and the file a local delivery writes into an account's queue or the
// inbound queue -- or refuses to write for a name that would lead out.
#include "gateway/inbound/inbound_routing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/day_counters.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_dirs_testing.h"
#include "core/queue/queue_file.h"
#include "gateway/inbound/inbound_routing_testing.h"
#include "outside/halden/halden.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

TEST(WildcardListMatchTest, OneEntryOfTheListMustMatch) {
  const struct {
    const char* list;
    const char* text;
    int expected;
  } cases[] = {
      {"12*,44*", "447700", 1},
      {"12*,  44*", "447700", 1},  // blanks after a comma are skipped
      {"12*,\t44*", "447700", 1},
      {" 44*", "447700", 0},  // ...but not before the first entry
      {"44* ,12*", "44", 0},  // nor the blank that ends an entry
      {"12*,44*", "337700", 0},
      {"12*,,44*", "", 1},  // an empty entry matches the empty text only
      {"12*,44*", "", 0},
      {"", "", 1},
      {"", "1", 0},
      {"*", "", 1},
  };
  for (const auto& c : cases) {
    const std::string list = c.list;
    EXPECT_EQ(WildcardListMatch(list, c.text), c.expected) << c.list << " / " << c.text;
    EXPECT_EQ(list, c.list) << "the list was changed";
  }
}

class InboundRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("inbound-routing");
    ASSERT_FALSE(home_.empty());
    WriteSettings("");
    ResetQueueDirKeys();
    ResetInboundRoutingCache();
    InitCounters();
  }
  void TearDown() override {
    ResetInboundRoutingCache();
    RemoveTestHome(home_);
  }

  // "TOLVA.INI" with `routing` as the [Inbound SMS Routing] section (lines
  // ending in CR LF), written behind Halden's back as another program would.
  void WriteSettings(const std::string& routing) {
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary)
        << "[TOLVA]\r\nEnableBulkSmsIn=No\r\n[Inbound SMS Routing]\r\n"
        << routing << "[Other]\r\nx=1\r\n";
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
  }

  void GiveReceiveFlag(const std::string& account) {
    fs::create_directories(home_ + "/USERS/" + account);
    std::ofstream(home_ + "/USERS/" + account + "/RECV.FLG");
  }

  static std::string Route(const char* recipient, const char* serviceType,
                           const char* account = "") {
    std::string chosen = "unchanged";
    const int result = CheckInboundSMSRouting(recipient, serviceType, account, chosen);
    EXPECT_EQ(result, chosen.empty() ? 0 : 1) << "result and account disagree";
    return chosen;
  }

  std::string home_;
};

TEST_F(InboundRoutingTest, TheTableChoosesByPatternLengthServiceTypeAndExclusions) {
  const struct {
    const char* table;
    const char* recipient;
    const char* serviceType;
    const char* expected;
  } cases[] = {
      {"A=12*\r\nB=123*\r\n", "123", "", "B"},  // the longer pattern wins
      {"B=123*\r\nA=12*\r\n", "123", "", "B"},  // wherever it stands
      {"A=12*\r\nB=12?\r\n", "123", "", "A"},   // a tie keeps the first
      {"A=12*, 4*, 1234*\r\n", "12345", "", "A"},
      {"A=*,!12*\r\n", "123", "", ""},  // excluded recipient
      {"A=*,!12*\r\n", "456", "", "A"},
      {"A=*,!12*\r\nB=1*\r\n", "123", "", "B"},  // an excluded line chooses nothing
      {"A=12*,!service_type=WAP*\r\n", "123", "WAPPUSH", ""},
      {"A=12*,!SERVICE_TYPE=WAP*\r\n", "123", "CMT", "A"},
      // A service-type match outranks the recipient-only lines before it...
      {"A=1*\r\nC=service_type=WAP*\r\n", "123", "WAPPUSH", "C"},
      {"A=1*\r\nC=Service_Type=wap*\r\n", "123", "WAPPUSH", "C"},
      // ...but carries no pattern length, so a later recipient pattern wins.
      {"C=service_type=WAP*\r\nD=12*\r\n", "123", "WAPPUSH", "D"},
      // Only the first service-type line clears the choice.
      {"C=service_type=WAP*,1234*\r\nD=service_type=WAP*\r\n", "12345", "WAPPUSH", "C"},
      {"C=service_type=WAP*\r\nD=service_type=WAP*\r\n", "123", "WAPPUSH", "C"},
      // A line whose service types do not match is skipped whole.
      {"E=service_type=MMS*,123\r\n", "123", "WAPPUSH", ""},
      {"E=service_type=MMS*,123\r\n", "123", "MMSNOTE", "E"},
      {"E=service_type=MMS*,service_type=WAP*,123\r\n", "123", "WAPPUSH", "E"},
      {"E=service_type=MMS*,999\r\n", "123", "MMSNOTE", ""},
      // An empty service type matches only "*" and the empty pattern.
      {"G=service_type=WAP*\r\n", "123", "", ""},
      {"F=service_type=*\r\n", "123", "", "F"},
      {"H=service_type=\r\n", "123", "", "H"},
      {"A=44*\r\n", "123", "", ""},
      // Names that could lead a file out of its directory are passed over.
      {"../evil=1*\r\nB=1*\r\n", "123", "", "B"},
      {"a/b=123*\r\nB=1*\r\n", "123", "", "B"},
      {"~SMSIN::../x=123*\r\n", "123", "", ""},
      {"~SMSIN=12*\r\nB=1*\r\n", "123", "", "~SMSIN"},
  };
  for (const auto& c : cases) {
    WriteSettings(c.table);
    EXPECT_EQ(Route(c.recipient, c.serviceType), c.expected)
        << c.table << "recipient " << c.recipient << ", service type " << c.serviceType;
  }
}

TEST_F(InboundRoutingTest, TheMessagesOwnAccountIsTakenWhenItReceives) {
  WriteSettings("B=1*\r\n");
  GiveReceiveFlag("alice");
  fs::create_directories(home_ + "/USERS/bob");  // no RECV.FLG
  std::ofstream(home_ + "/RECV.FLG");            // what "USERS/.." would find
  EXPECT_EQ(Route("123", "", "~smsin"), "~smsin");
  EXPECT_EQ(Route("999", "", "alice"), "alice");  // though no table line matches
  EXPECT_EQ(Route("999", "", "ALICE"), "ALICE");  // account names ignore case
  EXPECT_EQ(Route("123", "", "bob"), "B");        // falls back to the table
  EXPECT_EQ(Route("999", "", "bob"), "");
  EXPECT_EQ(Route("123", "", ".."), "B");
  EXPECT_EQ(Route("123", "", "../.."), "B");
  EXPECT_EQ(Route("123", "", "~SMSIN::BAD"), "B");  // only the bare queue name counts
}

TEST_F(InboundRoutingTest, TheCachedTableFollowsTheSettingsFileAtMostEveryFifteenSeconds) {
  WriteSettings("A=1*\r\n");
  EXPECT_EQ(Route("123", ""), "A");
  // Another program edits the file: not looked at before 15 seconds.
  std::ofstream(home_ + "/TOLVA.INI", std::ios::binary) << "[Inbound SMS Routing]\r\nB=1*\r\n";
  EXPECT_EQ(Route("123", ""), "A");
  AgeInboundRoutingCheck(kInboundRoutingCheckMs - 1000);
  EXPECT_EQ(Route("123", ""), "A");
  AgeInboundRoutingCheck(2000);
  EXPECT_EQ(Route("123", ""), "B");
  // A change this process writes is seen at once.
  ASSERT_NE(SMSIniWriteProfileString(kInboundRoutingSection, "C", "12*"), 0);
  EXPECT_EQ(Route("123", ""), "C");
  // No settings file: no table.
  fs::remove(home_ + "/TOLVA.INI");
  AgeInboundRoutingCheck(kInboundRoutingCheckMs + 1);
  EXPECT_EQ(Route("123", ""), "");
}

// Scans run while the table is replaced under them; the sanitizer build
// fails this should a scan read a text a reload has freed.
TEST_F(InboundRoutingTest, ScansStaySoundWhileTheTableIsReplaced) {
  WriteSettings("A=1*\r\n");
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> scanners;
  for (int i = 0; i < 4; ++i) {
    scanners.emplace_back([&] {
      while (!done.load()) {
        std::string account;
        CheckInboundSMSRouting("123", "", "", account);
        if (account != "A" && account != "B" && account != "") ++wrong;
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    const char* set = i % 2 ? "A" : "B";
    const char* removed = i % 2 ? "B" : "A";
    SMSIniWriteProfileString(kInboundRoutingSection, set, "12*");
    SMSIniWriteProfileString(kInboundRoutingSection, removed, nullptr);
  }
  done = true;
  for (std::thread& t : scanners) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

class LocalDeliveryTest : public InboundRoutingTest {
 protected:
  void SetUp() override {
    InboundRoutingTest::SetUp();
    msg_ = SmsQueueMessage{};
    Set(msg_.PhoneNumber, "+447700900456");
    Set(msg_.Sender, "+447700900123");
    Set(msg_.Data, "Hello\r\nthere");
  }
  template <size_t N>
  static void Set(char (&field)[N], const std::string& value) {
    std::snprintf(field, N, "%s", value.c_str());
  }

  // Every file below `dir`.
  static std::vector<std::string> FilesBelow(const std::string& dir) {
    std::vector<std::string> found;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(dir, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored))
      if (it->is_regular_file()) found.push_back(it->path().string());
    return found;
  }
  // The one file below `dir`, or "" (`name` gets its path).
  static std::string OnlyFile(const std::string& dir, std::string* name = nullptr) {
    const std::vector<std::string> found = FilesBelow(dir);
    if (found.size() != 1) return "";
    if (name != nullptr) *name = found[0];
    return ReadTextFile(found[0]);
  }
  std::string Logs(const char* prefix) const {
    std::string text;
    for (const std::string& log : FilesBelow(home_))
      if (fs::path(log).filename().string().rfind(prefix, 0) == 0) text += ReadTextFile(log);
    return text;
  }

  SmsQueueMessage msg_;
};

TEST_F(LocalDeliveryTest, AnAccountGetsTheMessageAsAnSmsFileInItsQueue) {
  Set(msg_.UDH, "050003A10201");
  msg_.pid = 0x3F;
  msg_.dcs = 0x08;
  msg_.MessageFlags = kFlagReplyRequested | kFlagReceiptRequested;
  Set(msg_.ServiceType, "WAP");
  Set(msg_.ModemName, "SMPP - smsc");
  Set(msg_.SMPPOptions, "0x1403=AB");
  Set(msg_.SubmitUser, "carol");
  Set(msg_.SubmittedBy, "10.0.0.1");
  Set(msg_.Validity, "60");  // not for the account
  GiveReceiveFlag("alice");
  ASSERT_EQ(DeliverToLocalUser(msg_, "alice", "0000001A.REQ"), 1);
  std::string path;
  const std::string text = OnlyFile(home_ + "/USERS/alice/Q", &path);
  EXPECT_EQ(text,
            "[SMS]\r\nSender=+447700900123\r\nPhoneNumber=+447700900456\r\n"
            "Data=Hello\\r\\nthere\r\nUDH=050003A10201\r\npid=3F\r\ndcs=08\r\nBinary=0\r\n"
            "ReplyRequested=Yes\r\nReceiptRequested=Yes\r\nServiceType=WAP\r\n"
            "ModemName=SMPP - smsc\r\nSMPPOptions=0x1403=AB\r\n");
  EXPECT_EQ(fs::path(path).extension(), ".req");
  const std::string file = fs::path(path).filename().string();
  const std::string user = Logs("SMS-");
  EXPECT_NE(user.find("SMSReceive"), std::string::npos) << user;
  EXPECT_NE(user.find(file), std::string::npos) << user;
  const std::string out = Logs("SMSOUT-");
  EXPECT_NE(out.find("OK -- LocalUser:alice"), std::string::npos) << out;
  EXPECT_NE(out.find(file), std::string::npos) << out;
  EXPECT_TRUE(FilesBelow(GetSmsInDir()).empty());
}

TEST_F(LocalDeliveryTest, TheInboundQueueGetsAnSmsInFileWithTheExtensionAsked) {
  Set(msg_.ModemName, "SMPP - smsc");
  const struct {
    const char* account;
    const char* extension;
    bool inLog;
  } cases[] = {
      {"~SMSIN", ".in", true},
      {"~smsin", ".in", true},
      {"~SMSIN::BAD", ".BAD", false},
      {"~SMSIN::", ".in", false},
  };
  for (const auto& c : cases) {
    // The route name tells this case's inbound-log line from the others'.
    const std::string route = std::string("Route") + c.account;
    Set(msg_.ModemRouteName, route);
    std::string path;
    ASSERT_EQ(DeliverToLocalUser(msg_, c.account, "0000001A.REQ"), 1) << c.account;
    const std::string text = OnlyFile(GetSmsInDir(), &path);
    EXPECT_EQ(text.rfind("[SMS-IN]\r\nSender=+447700900123\r\n", 0), 0u) << c.account << "\n"
                                                                         << text;
    EXPECT_EQ(fs::path(path).extension(), c.extension) << c.account;
    const std::string in = Logs("SMSIN-");
    EXPECT_EQ(in.find(route + ",") != std::string::npos, c.inLog) << c.account << "\n" << in;
    fs::remove(path);
  }
  EXPECT_TRUE(Logs("SMSOUT-").empty()) << "no outbound line for the inbound queue";
  // The gauge a caller raises is the one the start-up recount would count in.
  EXPECT_EQ(LocalDeliveryGauge("~SMSIN"), kGaugeInQueue);
  EXPECT_EQ(LocalDeliveryGauge("~SMSIN::REC"), kGaugeInQueue);
  EXPECT_EQ(LocalDeliveryGauge("~SMSIN::rct"), kGaugeReceiptQueue);
  EXPECT_EQ(LocalDeliveryGauge("~SMSIN::BAD"), -1);
  EXPECT_EQ(LocalDeliveryGauge("alice"), -1);
}

TEST_F(LocalDeliveryTest, TheFileCarriesTheReceiptKindAndACutDataTextThatReadsBack) {
  const std::string longText(1022, 'a');
  const struct {
    uint32_t flags;
    std::string data;
    int binary;
    const char* receiptLine;  // "" when none
    std::string dataRead;     // Data as the queue-file reader gives it back
  } cases[] = {
      {kFlagIsReceipt, "id:1", 0, "ReceiptDelivered=Yes\r\nReceiptMessageId=77\r\n", "id:1"},
      {kFlagIsReceipt | kFlagIntransit | kFlagFailed, "x", 0,
       "ReceiptIntransit=Yes\r\nReceiptMessageId=77\r\n", "x"},
      {kFlagIsReceipt | kFlagFailed, "x", 0, "ReceiptFailed=Yes\r\nReceiptMessageId=77\r\n", "x"},
      {kFlagDelivered, "x", 0, "", "x"},  // not a receipt: no receipt keys
      {kFlagNonDeliveryReceipt, "x", 0, "NonDelReceiptRequested=Yes\r\n", "x"},
      {0, longText + "bbbb", 0, "", longText + "b"},
      // A two-byte character at the cut is not split.
      {0, longText + "\xC3\xA9z", 0, "", longText},
      // Hexadecimal octets keep whole octets.
      {0, std::string(2000, 'A'), 1, "", std::string(1022, 'A')},
      // A backslash before "n" comes back as written.
      {0, "C:\\new\r\nline", 0, "", "C:\\new\r\nline"},
  };
  Set(msg_.ReceiptMessageId, "77");
  GiveReceiveFlag("alice");
  for (const auto& c : cases) {
    msg_.MessageFlags = c.flags;
    msg_.Binary = c.binary;
    Set(msg_.Data, c.data);
    std::string path;
    ASSERT_EQ(DeliverToLocalUser(msg_, "alice", "0000001A.REQ"), 1);
    const std::string text = OnlyFile(home_ + "/USERS/alice/Q", &path);
    const size_t flagsAt = text.find("Binary=");
    ASSERT_NE(flagsAt, std::string::npos) << text;
    EXPECT_EQ(text.substr(flagsAt + std::strlen("Binary=0\r\n")), c.receiptLine) << text;
    SmsQueueMessage back;
    ASSERT_EQ(ParseQueueFileText(text.c_str(), back), 1);
    EXPECT_EQ(std::string(back.Data), c.dataRead);
    EXPECT_EQ(back.Binary, c.binary);
    fs::remove(path);
  }
}

TEST_F(LocalDeliveryTest, ANameThatWouldLeadOutIsRefusedAndNothingIsWritten) {
  GiveReceiveFlag("alice");
  const std::vector<std::string> before = FilesBelow(home_);
  for (const char* account :
       {"", "..", "../alice", "alice/..", "a/b", "a\\b", "c:alice", "alice:x", "~SMSIN::../x",
        "~SMSIN::a/b", "~SMSIN::a\\b", "~SMSIN::..", "~SMSIN:x", "~SMSIN::a:b", "~SMSINa/b"}) {
    EXPECT_EQ(DeliverToLocalUser(msg_, account, "0000001A.REQ"), 0) << account;
    EXPECT_EQ(IsDeliverableAccountName(account), 0) << account;
  }
  std::vector<std::string> after = FilesBelow(home_);
  // The debug log may say why; nothing else may appear.
  std::erase_if(after,
                [](const std::string& p) { return p.find("SMSDEBUG") != std::string::npos; });
  EXPECT_EQ(after, before);
  EXPECT_EQ(DeliverToLocalUser(msg_, nullptr, "0000001A.REQ"), 0);
}

TEST_F(LocalDeliveryTest, AQueueThatCannotBeWrittenFailsTheDelivery) {
  fs::create_directories(home_ + "/USERS/alice");
  std::ofstream(home_ + "/USERS/alice/Q");  // a file where the queue directory belongs
  EXPECT_EQ(DeliverToLocalUser(msg_, "alice", "0000001A.REQ"), 0);
  EXPECT_TRUE(Logs("SMSOUT-").empty()) << "a failed delivery logged as done";
}

}  // namespace

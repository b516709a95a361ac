// What a bound SMPP client's submissions leave in the outbound queue: the
// file's lines, long texts and binary messages cut into segments with
// their headers, the answer's message id, quota and credit refusals, the
// forced sender, the throughput pause, and errors for files that cannot be
// written.  Packed septets are read back by npm's gsm7 as an independent
// decoder.
#include "gateway/inbound/smpp_client_submissions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/accounts/accounting_callbacks.h"
#include "core/accounts/accounts.h"
#include "core/base/activity_logs.h"
#include "core/base/day_counters.h"
#include "core/base/http_pool.h"
#include "core/base/sms_charsets.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_dirs_testing.h"
#include "core/queue/queue_file.h"
#include "core/queue/unique_names.h"
#include "core/queue/unique_names_testing.h"
#include "gateway/inbound/smpp_server_callbacks.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "testing/gsm7_peer.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/queued_files.h"
#include "testing/test_home.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kClient = "192.0.2.9";
constexpr const char* kRecipient = "+447700900123";

// One submission; the fields the tests vary.
struct Submit {
  std::string account = "acme";
  std::string sender = "4412345";
  std::string recipient = kRecipient;
  int pid = 0;
  int dcs = 0;
  std::string header;
  std::string data;
  uint32_t flags = 0;
  int binary = 0;
  std::string receipted;
  std::string extras;
};

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class SmppClientSubmissionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("smppsubmit");
    ASSERT_FALSE(home_.empty());
    Settings("");
    ResetQueueBuckets();
    ResetUniqueIdState();
    InitCounters();
    const GatewaySettings& s = gSettings;
    saved_ = {s.concatRef16Bit,
              s.altLongText,
              s.longTextDCS,
              s.repeatUDHAllSegments,
              s.separateUserQueues,
              gQueueSettings.maxQDirEntries,
              gQueueSettings.messageIDPrefix,
              gAccountSettings.defaultMsgLimitPerDay,
              gAccountSettings.defaultMsgLimitPerMonth};
    gSettings.separateUserQueues = 0;
    gQueueSettings.messageIDPrefix = "";
    gSettings.concatRef16Bit = 0;
    gSettings.altLongText = 0;
    gSettings.repeatUDHAllSegments = 0;
    gSettings.longTextDCS = 0;
  }
  void TearDown() override {
    GatewaySettings& s = gSettings;
    s.concatRef16Bit = saved_.ref16;
    s.altLongText = saved_.alt;
    s.longTextDCS = static_cast<uint16_t>(saved_.longDcs);
    s.repeatUDHAllSegments = saved_.repeat;
    s.separateUserQueues = saved_.separate;
    gQueueSettings.maxQDirEntries = saved_.maxEntries;
    gQueueSettings.messageIDPrefix = saved_.prefix;
    gAccountSettings.defaultMsgLimitPerDay = saved_.perDay;
    gAccountSettings.defaultMsgLimitPerMonth = saved_.perMonth;
    FlushCreditCaches();
    FlushQuotaCaches();
    CloseWebLog();
    CloseUserLog();
    CloseCounters();
    RemoveTestHome(home_);
    unsetenv("QUOR_HOME");
  }

  // "TOLVA.INI": [TOLVA] with `tolva`, then `more` sections.
  void Settings(const std::string& tolva, const std::string& more = "") {
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary) << "[TOLVA]\r\n" << tolva << more;
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    ResetQueueDirKeys();
  }

  static int Send(const Submit& m, char* id) {
    return SMPPServerReceiveMessageCallback(kClient, m.account.c_str(), m.sender.c_str(),
                                            m.recipient.c_str(), m.pid, m.dcs, m.header.c_str(),
                                            m.data.c_str(), m.flags, m.binary, m.receipted.c_str(),
                                            id, m.extras.c_str());
  }
  static int Send(const Submit& m) {
    char id[kSubmitMessageIdMax + 1] = "x";
    return Send(m, id);
  }

  // Every file below the queue root in part order (segments end
  // "-<part>.req"), then name order.
  std::vector<QueuedFile> Queued(const std::string& root = "") const {
    return ReadQueuedFiles(root.empty() ? home_ + "/Q" : root, true);
  }

  struct Saved {
    int ref16, alt, longDcs, repeat, separate;
    uint32_t maxEntries;
    std::string prefix;
    int perDay, perMonth;
  };
  std::string home_;
  Saved saved_{};
};

std::string Stem(const std::string& path) {
  return fs::path(path).stem().string();
}

// Septets of a segment after `headerOctets`, as text (GSM to UTF-8).
std::string Unpacked(const char* hex, int headerOctets) {
  char text[4096];
  HexSeptetsToUtf8(hex, text, sizeof text, headerOctets);
  return text;
}

}  // namespace

// Every line of a text file as the link threads and the configuration
// program read it, in order; the answer is the file's name, without
// directory or extension.
TEST_F(SmppClientSubmissionsTest, ATextBecomesOneFileWithEveryLineInOrder) {
  Settings("Modem1=SMPP - smsc:2775\r\n",
           "[SMPP - smsc:2775]\r\nRouteName=fast\r\n"
           "[SMPPOptions]\r\nnote=1401,String,99\r\n");
  Submit m;
  m.data = "line one\r\nline two";
  m.pid = 0x3f;
  m.dcs = 0xf1;
  m.flags = kFlagReceiptRequested | kFlagNonDeliveryReceipt;
  m.extras =
      "SMPPOption_note=hi; SMPPOption_other=dropped; ServiceType=WAP; Validity=0001; "
      "SMSCRouteInfo=nowhere; RouteToLocalUser=bob";
  char id[kSubmitMessageIdMax + 1] = "stale";
  ASSERT_EQ(Send(m, id), 0);
  const std::vector<QueuedFile> files = Queued();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(id, Stem(files[0].path));
  EXPECT_EQ(std::string(id).find('/'), std::string::npos);
  EXPECT_EQ(files[0].text,
            "[SMS]\r\nSubmittedBy=192.0.2.9\r\nSubmitUser=acme\r\nSender=4412345\r\n"
            "PhoneNumber=+447700900123\r\nData=line one\\r\\nline two\r\npid=3F\r\ndcs=F1\r\n"
            "Binary=0\r\nReceiptRequested=Yes\r\nNonDelReceiptRequested=Yes\r\n"
            "ServiceType=WAP\r\nValidity=0001\r\nSMPPOptions=SMPPOption_note=hi\r\n"
            "SMSCRoute=nowhere\r\nRouteToLocalUser=bob\r\n");
  EXPECT_EQ(GetCounterValue(kCounterSubmit), 1u);
  EXPECT_EQ(GetCounterValue(kGaugeOutQueue), 1u);
  EXPECT_FALSE(fs::exists(home_ + "/Q/~" + files[0].path + ".tmp"));

  // A receipt the client passes on, with a header and binary data.
  Submit r;
  r.header = "0605040B8423F0";
  r.data = "0102";
  r.binary = 1;
  r.flags = kFlagIsReceipt | kFlagFailed;
  r.receipted = "ABC1";
  r.sender = "";
  ASSERT_EQ(Send(r, id), 0);
  bool found = false;
  for (const QueuedFile& q : Queued()) {
    if (Stem(q.path) != id) continue;
    found = true;
    EXPECT_EQ(q.text,
              "[SMS]\r\nSubmittedBy=192.0.2.9\r\nSubmitUser=acme\r\nSender=\r\n"
              "PhoneNumber=+447700900123\r\nData=0102\r\nUDH=0605040B8423F0\r\npid=00\r\n"
              "dcs=00\r\nBinary=1\r\nReceiptFailed=Yes\r\nReceiptMessageId=ABC1\r\n");
  }
  EXPECT_TRUE(found);
}

// The client's fields are held to their bounds wherever they land.
TEST_F(SmppClientSubmissionsTest, ClientFieldsAreCutToTheirBounds) {
  Settings("", "[SMPPOptions]\r\nnote=1401,String,99\r\n");
  Submit m;
  m.sender = std::string(70, 's');
  m.data = "bounded";
  m.extras = "ServiceType=" + std::string(150, 't') + "; Validity=" + std::string(120, 'v') +
             "; RouteToLocalUser=" + std::string(120, 'u') +
             "; SMSCRouteInfo=" + std::string(300, 'r') +
             "; SMPPOption_note=" + std::string(150, 'n') + "; SMPPOption_" +
             std::string(120, 'x') + "=long name";
  ASSERT_EQ(Send(m), 0);
  const std::vector<QueuedFile> files = Queued();
  ASSERT_EQ(files.size(), 1u);
  const std::string& t = files[0].text;
  EXPECT_NE(t.find("\r\nSender=" + std::string(50, 's') + "\r\n"), std::string::npos);
  EXPECT_NE(t.find("\r\nServiceType=" + std::string(99, 't') + "\r\n"), std::string::npos);
  EXPECT_NE(t.find("\r\nValidity=" + std::string(99, 'v') + "\r\n"), std::string::npos);
  EXPECT_NE(t.find("\r\nRouteToLocalUser=" + std::string(99, 'u') + "\r\n"), std::string::npos);
  EXPECT_NE(t.find("\r\nSMSCRoute=" + std::string(249, 'r') + "\r\n"), std::string::npos);
  EXPECT_NE(t.find("\r\nSMPPOptions=SMPPOption_note=" + std::string(99, 'n') + "\r\n"),
            std::string::npos);
  EXPECT_EQ(t.find("long name"), std::string::npos);
}

// Over 160 septets a text is cut at 153 (152 with 16-bit references or
// AltLongText, 151 with both), never between an escape and its character;
// all segments carry one reference, are queued as binary, and the answer
// names the first.
TEST_F(SmppClientSubmissionsTest, LongTextsAreCutIntoSegments) {
  struct Case {
    int ref16;
    int alt;
    std::string text;
    std::vector<size_t> septets;
  };
  const Case cases[] = {
      {0, 0, std::string(161, 'a'), {153, 8}},
      {1, 0, std::string(161, 'a'), {152, 9}},
      {0, 0, std::string(152, 'a') + "{" + std::string(7, 'b'), {152, 9}},
      {0, 1, std::string(161, 'a'), {152, 9}},
      {1, 1, std::string(161, 'a'), {151, 10}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    gSettings.concatRef16Bit = c.ref16;
    gSettings.altLongText = c.alt;
    gSettings.longTextDCS = 0xF0;
    const std::string dir = home_ + "/q" + std::to_string(n++);
    Settings("QDir=" + dir + "\r\n");
    const uint8_t reference = static_cast<uint8_t>(NextMessageReference() + 1);
    Submit m;
    m.data = c.text;
    char id[kSubmitMessageIdMax + 1] = "";
    ASSERT_EQ(Send(m, id), 0);
    const std::vector<QueuedFile> files = Queued(dir);
    ASSERT_EQ(files.size(), c.septets.size());
    EXPECT_EQ(id, Stem(files[0].path));
    const int headerOctets = c.ref16 ? 7 : 6;
    std::string joined;
    for (size_t i = 0; i < files.size(); ++i) {
      const SmsQueueMessage& q = *files[i].msg;
      char udh[32];
      if (c.ref16)
        snprintf(udh, sizeof udh, "060804%04X02%02X", reference, static_cast<unsigned>(i + 1));
      else
        snprintf(udh, sizeof udh, "050003%02X02%02X", reference, static_cast<unsigned>(i + 1));
      EXPECT_STREQ(q.UDH, udh);
      EXPECT_EQ(q.Binary, 1);
      EXPECT_EQ(q.dcs, 0xF0) << "a dcs of 0 becomes LongTextDCS";
      std::string text = Unpacked(q.Data, headerOctets);
      if (c.alt) {
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text[0], '\r');
        text.erase(0, 1);
      }
      if (!text.empty() && text.back() == '@') text.pop_back();  // spare bits
      EXPECT_EQ(static_cast<size_t>(CountGsmSeptets(text.c_str())), c.septets[i]);
      joined += text;
    }
    EXPECT_EQ(joined, c.text);
  }
}

// npm's gsm7 reads every segment as a handset would, after its header, in
// each packing the settings choose.
TEST_F(SmppClientSubmissionsTest, Gsm7PeerReadsTheTextSegments) {
  if (!Gsm7PeerAvailable()) SKIP_WITHOUT_PEER("node with npm peer gsm7 (tools/peers)");
  const std::string text = Repeat("Hello {world} ~ 100\xE2\x82\xAC! ", 12);
  int n = 0;
  for (int ref16 : {0, 1}) {
    for (int alt : {0, 1}) {
      SCOPED_TRACE(std::to_string(ref16) + "/" + std::to_string(alt));
      gSettings.concatRef16Bit = ref16;
      gSettings.altLongText = alt;
      const std::string dir = home_ + "/q" + std::to_string(n++);
      Settings("QDir=" + dir + "\r\n");
      Submit m;
      m.data = text;
      ASSERT_EQ(Send(m), 0);
      const std::vector<QueuedFile> files = Queued(dir);
      ASSERT_GE(files.size(), 2u);
      const int headerOctets = ref16 ? 7 : 6;
      std::vector<std::string> segments;
      for (const QueuedFile& q : files) {
        EXPECT_LE(headerOctets + std::strlen(q.msg->Data) / 2, 140u);
        segments.push_back("g" + std::to_string(headerOctets) + ":" + q.msg->Data);
      }
      bool ok = false;
      std::string joined;
      for (std::string decoded : Gsm7PeerDecode(home_, segments, &ok)) {
        if (alt) {
          ASSERT_EQ(decoded.substr(0, 1), "\r") << "the text starts after one carriage return";
          decoded.erase(0, 1);
        }
        // Seven spare bits at the end read as one more '@' (the text has none).
        if (!decoded.empty() && decoded.back() == '@') decoded.pop_back();
        joined += decoded;
      }
      ASSERT_TRUE(ok);
      EXPECT_EQ(joined, text);
    }
  }
}

// A binary message over 140 octets is re-cut under a new header that keeps
// its other elements: in the first segment, or in all of them with
// RepeatUDHAllSegments.
TEST_F(SmppClientSubmissionsTest, LongBinaryKeepsItsPortElement) {
  const std::string data = Repeat("0123456789ABCDEF", 19).substr(0, 300);
  int n = 0;
  for (int repeat : {0, 1}) {
    SCOPED_TRACE(repeat);
    gSettings.repeatUDHAllSegments = repeat;
    const std::string dir = home_ + "/q" + std::to_string(n++);
    Settings("QDir=" + dir + "\r\n");
    const uint8_t reference = static_cast<uint8_t>(NextMessageReference() + 1);
    Submit m;
    m.dcs = 4;
    m.binary = 1;
    m.header = "0605040B8423F0";
    m.data = data;
    char id[kSubmitMessageIdMax + 1] = "";
    ASSERT_EQ(Send(m, id), 0);
    const std::vector<QueuedFile> files = Queued(dir);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(id, Stem(files[0].path));
    char first[40], second[40];
    snprintf(first, sizeof first, "0B0003%02X020105040B8423F0", reference);
    if (repeat)
      snprintf(second, sizeof second, "0B0003%02X020205040B8423F0", reference);
    else
      snprintf(second, sizeof second, "050003%02X0202", reference);
    EXPECT_STREQ(files[0].msg->UDH, first);
    EXPECT_STREQ(files[1].msg->UDH, second);
    EXPECT_EQ(std::string(files[0].msg->Data), data.substr(0, 256));
    EXPECT_EQ(std::string(files[1].msg->Data), data.substr(256));
    EXPECT_EQ(files[1].msg->Binary, 1);
    EXPECT_EQ(files[1].msg->dcs, 4);
  }

  // UCS-2 under a 7-octet header: 266 digits would cut a character in
  // two, so each segment takes whole characters.
  gSettings.concatRef16Bit = 1;
  const std::string dir = home_ + "/ucs2";
  Settings("QDir=" + dir + "\r\n");
  Submit u;
  u.dcs = 8;
  u.binary = 1;
  u.data = data;
  ASSERT_EQ(Send(u), 0);
  const std::vector<QueuedFile> files = Queued(dir);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(std::string(files[0].msg->Data), data.substr(0, 264));
  EXPECT_EQ(std::string(files[1].msg->Data), data.substr(264));
}

// Packed 7-bit binary data (dcs 0) is unpacked and packed again after each
// new header; every septet arrives, including the last of a message that
// fills its segments to the bit.
TEST_F(SmppClientSubmissionsTest, LongPackedBinaryLosesNoSeptet) {
  const std::string header = "0605040B8423F0";
  std::string septets;
  for (int i = 0; i < 585; ++i) septets += static_cast<char>('A' + i % 26);
  std::vector<char> hex(2 * septets.size() + 16);
  PackSeptetsToHex(septets.data(), static_cast<int>(septets.size()), hex.data(), hex.size(), 7);
  Submit m;
  m.binary = 1;
  m.header = header;
  m.data = hex.data();
  ASSERT_EQ(Send(m), 0);
  std::string joined;
  for (const QueuedFile& q : Queued()) {
    const std::string udh = q.msg->UDH;
    const std::string part = Unpacked(q.msg->Data, static_cast<int>(udh.size() / 2));
    EXPECT_LE(udh.size() / 2 + std::strlen(q.msg->Data) / 2, 140u);
    joined += part;
  }
  if (!joined.empty() && joined.back() == '@') joined.pop_back();
  EXPECT_EQ(joined, septets);
}

// Segments the client cut itself go as they are; a header that leaves no
// room for data is refused with nothing queued.
TEST_F(SmppClientSubmissionsTest, ClientSegmentsGoAsTheyAreAndUnsplittableOnesAreRefused) {
  Submit m;
  m.header = "050003AA0201";
  m.data = std::string(200, 'z');
  ASSERT_EQ(Send(m), 0);
  std::vector<QueuedFile> files = Queued();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_STREQ(files[0].msg->UDH, "050003AA0201");
  EXPECT_EQ(std::string(files[0].msg->Data), m.data);
  EXPECT_EQ(files[0].msg->Binary, 0);
  EXPECT_NE(files[0].path.find("SAR-"), std::string::npos);

  // Two client messages with 16-bit references that share their low byte
  // keep apart.
  Submit a, b;
  a.header = "06080401050201";
  b.header = "06080402050201";
  a.data = "first";
  b.data = "second";
  ASSERT_EQ(Send(a), 0);
  ASSERT_EQ(Send(b), 0);
  EXPECT_EQ(Queued().size(), 3u);

  Submit big;
  big.binary = 1;
  big.dcs = 4;
  big.header = "8C" + Repeat("7000", 70);  // other elements fill the header
  big.data = Repeat("AB", 200);
  EXPECT_EQ(Send(big), kSmppStatusInvalidLength);
  EXPECT_EQ(Queued().size(), 3u);
}

// A client's segment sent again replaces its waiting copy: the client chose
// the reference, so a same name is the same segment.  Messages the gateway
// cuts itself take a reference no waiting message to the recipient holds,
// so while no link sends they never replace one; with every reference
// waiting they are refused as a full queue.
TEST_F(SmppClientSubmissionsTest, OnlyAClientsOwnSegmentSentAgainReplacesAWaitingOne) {
  Submit own;
  own.header = "050003AA0201";
  own.data = "first";
  ASSERT_EQ(Send(own), 0);
  own.data = "again";
  ASSERT_EQ(Send(own), 0);
  ASSERT_EQ(Queued().size(), 1u);

  int queued = 0;
  for (int n = 0; n < 300; ++n) {
    char mark[8];
    snprintf(mark, sizeof mark, "%03d", n);
    Submit m;
    m.data = std::string(158, 'a') + mark;
    const int status = Send(m);
    if (status == 0)
      ++queued;
    else
      EXPECT_EQ(status, kSmppStatusQueueFull);
  }
  EXPECT_EQ(queued, 255);
  const std::vector<QueuedFile> files = Queued();
  ASSERT_EQ(files.size(), 1u + 2u * 255u);
  std::set<std::string> marks;
  for (const QueuedFile& q : files) {
    if (std::string(q.msg->UDH) == "050003AA0201")
      EXPECT_EQ(std::string(q.msg->Data), "again");
    else if (std::string(q.msg->UDH).substr(8, 4) == "0202")
      marks.insert(Unpacked(q.msg->Data, 6));
  }
  EXPECT_EQ(marks.size(), 255u);
}

// The account's forced sender replaces any sender not on its list.
TEST_F(SmppClientSubmissionsTest, ForcedSenderReplacesSendersNotOnTheList) {
  AccountRecord* record = AcquireAccountRecord("acme");
  ASSERT_NE(record, nullptr);
  std::snprintf(record->forcedSender, sizeof record->forcedSender, "Info,Help");
  struct Case {
    const char* sender;
    const char* queued;
  };
  const Case cases[] = {{"help", "help"}, {"123", "Info"}, {"Info", "Info"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender);
    Submit m;
    m.sender = c.sender;
    m.data = c.sender;
    char id[kSubmitMessageIdMax + 1] = "";
    ASSERT_EQ(Send(m, id), 0);
    for (const QueuedFile& q : Queued())
      if (Stem(q.path) == id) {
        EXPECT_STREQ(q.msg->Sender, c.queued);
      }
  }
  record->forcedSender[0] = '\0';
  ReleaseAccountRecord(record);
}

// A bound session hands its account's record to the submissions of its
// thread: its account in any spelling uses it (and its quota counts where a
// look-up by name counts), another account's submission uses its own.
TEST_F(SmppClientSubmissionsTest, TheSessionsRecordServesOnlyItsOwnAccount) {
  AccountRecord* session = AcquireAccountRecord("acme");
  AccountRecord* other = AcquireAccountRecord("zenith");
  ASSERT_NE(session, nullptr);
  ASSERT_NE(other, nullptr);
  std::snprintf(session->forcedSender, sizeof session->forcedSender, "Info");
  std::snprintf(other->forcedSender, sizeof other->forcedSender, "Zed");
  gAccountSettings.defaultMsgLimitPerDay = 3;
  gAccountSettings.defaultMsgLimitPerMonth = 100;
  SetSmppSessionAccount(session);
  struct Case {
    const char* account;
    const char* queued;
  };
  const Case cases[] = {{"acme", "Info"}, {"ACME", "Info"}, {"zenith", "Zed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account);
    Submit m;
    m.account = c.account;
    m.sender = "123";
    m.data = c.account;
    char id[kSubmitMessageIdMax + 1] = "";
    ASSERT_EQ(Send(m, id), 0);
    for (const QueuedFile& q : Queued())
      if (Stem(q.path) == id) {
        EXPECT_STREQ(q.msg->Sender, c.queued);
      }
  }
  // Two of acme's three are spent: one more passes, and then none.
  Submit m;
  m.account = "acme";
  EXPECT_EQ(CheckUserQuota("acme", nullptr, 2, 1), kQuotaExceeded);
  EXPECT_EQ(Send(m), 0);
  EXPECT_EQ(Send(m), kSmppStatusThrottled);
  SetSmppSessionAccount(nullptr);
  session->forcedSender[0] = other->forcedSender[0] = '\0';
  ReleaseAccountRecord(session);
  ReleaseAccountRecord(other);
}

// Throughput 2/1: the account's interval is 500 ms, shared by its
// sessions, so quick submissions are answered 500 ms apart.
TEST_F(SmppClientSubmissionsTest, ThroughputSpacesTheAnswers) {
  AccountRecord* record = AcquireAccountRecord("slow");
  ASSERT_NE(record, nullptr);
  record->smppIntervalMs = 500;
  Submit m;
  m.account = "slow";
  m.data = "paced";
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> answered;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Send(m), 0);
    answered.push_back(Clock::now());
  }
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(answered[2] - answered[1]);
  EXPECT_GE(gap.count(), 450);
  EXPECT_LT(gap.count(), 1000);

  // Two sessions of the account share its pace: four submissions at 200 ms
  // take 600 ms from the first answer to the last, not 200.
  record->smppIntervalMs = 200;
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  std::vector<Clock::time_point> times(4);
  auto session = [&](int first) {
    for (int i = first; i < first + 2; ++i) {
      EXPECT_EQ(Send(m), 0);
      times[static_cast<size_t>(i)] = Clock::now();
    }
  };
  std::thread one(session, 0), two(session, 2);
  one.join();
  two.join();
  std::sort(times.begin(), times.end());
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(times[3] - times[0]);
  EXPECT_GE(span.count(), 550);
  record->smppIntervalMs = 0;
  ReleaseAccountRecord(record);
}

// Quota and credit refusals answer 0x58 and queue nothing; credit is taken
// only for files written.
TEST_F(SmppClientSubmissionsTest, RefusalsQueueNothing) {
  struct Case {
    const char* what;
    int perDay;      // the quota; -1: none
    int64_t credit;  // thousandths; -1: no credit file
    int accepted;    // submissions taken before the refusal
  };
  const Case cases[] = {
      {"quota", 1, -1, 1},
      {"credit", -1, 1500, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string user = "refused" + std::to_string(++n);
    gAccountSettings.defaultMsgLimitPerDay = c.perDay;
    gAccountSettings.defaultMsgLimitPerMonth = c.perDay;
    if (c.credit >= 0) {
      ASSERT_EQ(EnableCreditBalance(user.c_str()), 1);
      AdjustUserCreditBalance(user.c_str(), nullptr, -c.credit, kCreditDebit);
    }
    const size_t before = Queued().size();
    const uint32_t submitted = GetCounterValue(kCounterSubmit);
    Submit m;
    m.account = user;
    m.data = "refuse me";
    for (int i = 0; i < c.accepted; ++i) ASSERT_EQ(Send(m), 0);
    char id[kSubmitMessageIdMax + 1] = "old";
    EXPECT_EQ(Send(m, id), kSmppStatusThrottled);
    EXPECT_STREQ(id, "");
    EXPECT_EQ(Queued().size(), before + c.accepted);
    EXPECT_EQ(GetCounterValue(kCounterSubmit), submitted + c.accepted);
    if (c.credit >= 0) {
      EXPECT_EQ(AdjustUserCreditBalance(user.c_str(), nullptr, 0, kCreditQuery), 500);
    }
  }
}

// Whether an account keeps a balance is not asked of the disk for every
// submission: a balance file made for an account that had none counts from
// at most a second later.
TEST_F(SmppClientSubmissionsTest, ABalanceMadeForAnAccountCountsWithinASecond) {
  Submit m;
  m.account = "latepayer";
  m.data = "free until the balance comes";
  ASSERT_EQ(Send(m), 0);
  ASSERT_EQ(EnableCreditBalance("latepayer"), 1);  // an empty balance
  SleepMs(1100);
  const size_t before = Queued().size();
  EXPECT_EQ(Send(m), kSmppStatusThrottled);
  EXPECT_EQ(Queued().size(), before);
}

// A file that cannot be written is an error the client retries, never an
// accepted message; segments queued before it stay, and its credit goes
// back.
TEST_F(SmppClientSubmissionsTest, UnwritableFilesAreAnsweredWithAnError) {
  const std::string blocked = home_ + "/not-a-directory";
  std::ofstream(blocked) << "x";
  Settings("QDir=" + blocked + "\r\n");
  Submit m;
  m.data = "lost?";
  char id[kSubmitMessageIdMax + 1] = "";
  EXPECT_EQ(Send(m, id), kSmppStatusQueueFull);
  EXPECT_STREQ(id, "");
  EXPECT_EQ(GetCounterValue(kCounterSubmit), 0u);
  EXPECT_EQ(GetCounterValue(kGaugeOutQueue), 0u);

  // The second segment's name is taken by a directory: its commit fails.
  Settings("");
  ASSERT_EQ(EnableCreditBalance("payer"), 1);
  AdjustUserCreditBalance("payer", nullptr, -5000, kCreditDebit);
  const unsigned reference = static_cast<uint8_t>(NextMessageReference() + 1);
  char name[96];
  snprintf(name, sizeof name, "SAR-%s-%x-2-2.req", kRecipient, reference);
  fs::create_directories(home_ + "/Q/" + name + "/inside");
  m.account = "payer";
  m.data = std::string(161, 'p');
  EXPECT_EQ(Send(m, id), kSmppStatusQueueFull);
  const std::vector<QueuedFile> files = Queued();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(id, Stem(files[0].path)) << "the first segment stays queued";
  EXPECT_EQ(AdjustUserCreditBalance("payer", nullptr, 0, kCreditQuery), 4000);
  for (const auto& e : fs::recursive_directory_iterator(home_ + "/Q"))
    EXPECT_FALSE(IsQueueTemporaryName(e.path().filename().string())) << e.path();
}

// An accounting service on loopback (python3): its refusal code is the
// answer, its route and charge are used, and its notice names the file.
TEST_F(SmppClientSubmissionsTest, PreAuthorisationDecidesStatusRouteAndCharge) {
  const std::string script = home_ + "/accounting.py";
  const std::string log = home_ + "/notices.log";
  std::ofstream(script) << R"PY(
import http.server, json, sys, urllib.parse
log = open(sys.argv[1], 'a', buffering=1)
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        fields = dict(urllib.parse.parse_qsl(self.path.partition('?')[2]))
        if fields.get('PreAuth') == 'Yes':
            body = 'SMPPErrorCode=0x45' if fields.get('To') == '45' else \
                   'RouteCharge=1.5\r\nUserData=u1\r\nSMSCRoute=SMPP - Main'
        else:
            log.write(json.dumps(fields, sort_keys=True) + '\n')
            body = 'OK'
        body = body.encode()
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print(server.server_port, flush=True)
server.serve_forever()
)PY";
  PythonPeer peer;
  ASSERT_NO_FATAL_FAILURE(StartPythonPeer(script, {log}, peer));
  Settings("Modem1=SMPP - Main\r\n");
  const std::string savedUrl = gAccountSettings.smsAccountingURL;
  gAccountSettings.smsAccountingURL = "http://127.0.0.1:" + std::to_string(peer.port) + "/acct";
  ASSERT_EQ(EnableCreditBalance("billed"), 1);
  AdjustUserCreditBalance("billed", nullptr, -5000, kCreditDebit);

  Submit m;
  m.account = "billed";
  m.recipient = "45";
  m.data = "refused by the service";
  EXPECT_EQ(Send(m), 0x45);
  EXPECT_EQ(Queued().size(), 0u);

  m.recipient = kRecipient;
  m.data = "routed by the service";
  m.extras = "SMSCRouteInfo=asked";
  char id[kSubmitMessageIdMax + 1] = "";
  EXPECT_EQ(Send(m, id), 0);
  gAccountSettings.smsAccountingURL = savedUrl;
  CloseKeptConnections();
  StopPythonPeer(peer);

  const std::vector<QueuedFile> files = Queued();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_STREQ(files[0].msg->SMSCRoute, "SMPP - Main");
  EXPECT_EQ(AdjustUserCreditBalance("billed", nullptr, 0, kCreditQuery), 3500);
  std::ifstream in(log);
  std::string notice;
  ASSERT_TRUE(std::getline(in, notice));
  EXPECT_NE(notice.find("\"MessageID\": \"" + std::string(id) + "\""), std::string::npos) << notice;
  EXPECT_NE(notice.find("\"RouteCharge\": \"1.5\""), std::string::npos) << notice;
  EXPECT_NE(notice.find("\"UserData\": \"u1\""), std::string::npos) << notice;
  EXPECT_NE(notice.find("\"Type\": \"SMSSend\""), std::string::npos) << notice;
}

// A route is known by a link's name or its RouteName, ignoring case.
TEST_F(SmppClientSubmissionsTest, RoutesAreKnownByLinkOrRouteName) {
  Settings("Modem1=SMPP - one:2775\r\nModem2=UCP - two:3000\r\nModem4=SMPP - hidden:1\r\n",
           "[SMPP - one:2775]\r\nRouteName=Premium\r\n[UCP - two:3000]\r\n");
  struct Case {
    const char* route;
    bool known;
  };
  const Case cases[] = {{"", false},
                        {"smpp - ONE:2775", true},
                        {"premium", true},
                        {"UCP - two:3000", true},
                        {"SMPP - hidden:1", false},
                        {"other", false}};
  for (const Case& c : cases) EXPECT_EQ(ValidateSMSCRoute(c.route), c.known) << c.route;
}

// Not a check: the cost of one short submission, for the record
// (--gtest_also_run_disabled_tests).
TEST_F(SmppClientSubmissionsTest, DISABLED_CostOfOneSubmission) {
  // A bound session holds its account's record, which caches the quota.
  AccountRecord* record = AcquireAccountRecord("acme");
  Submit m;
  m.data = "benchmark text";
  constexpr int kCalls = 5000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) ASSERT_EQ(Send(m), 0);
  const auto spent = std::chrono::steady_clock::now() - start;
  std::printf("%.1f us per submission\n",
              std::chrono::duration<double, std::micro>(spent).count() / kCalls);
  ReleaseAccountRecord(record);
}

// Plain web sends as queue files: the choice between single, long 7-bit,
// Unicode and long binary messages and their segment headers, the bulk job
// of a large recipient list, deferred submissions, the refusal page, and
// credit that concurrent requests cannot overspend.  Packed septets are
// read back by npm's gsm7 as an independent decoder.
#include "gateway/web/sms_build.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/accounts/accounts.h"
#include "core/base/activity_logs.h"
#include "core/base/day_counters.h"
#include "core/base/sms_charsets.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/bulk_queue.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_dirs_testing.h"
#include "core/queue/queue_file.h"
#include "core/queue/unique_names.h"
#include "core/queue/unique_names_testing.h"
#include "gateway/web/tests/web_test_support.h"
#include "outside/halden/halden.h"
#include "testing/gsm7_peer.h"
#include "testing/peers.h"
#include "testing/queued_files.h"
#include "testing/test_home.h"

namespace {

namespace fs = std::filesystem;

class SmsBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("smsbuild");
    ASSERT_FALSE(home_.empty());
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary) << "[TOLVA]\r\n";
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    ResetQueueDirKeys();
    ResetQueueBuckets();
    ResetUniqueIdState();
    InitCounters();
    saved_ = Snapshot();
    gSettings.separateUserQueues = 0;
    gQueueSettings.messageIDPrefix = "";
    savedExtra_ = gSettings.extraHttpArgList;
  }
  void TearDown() override {
    Restore(saved_);
    gSettings.extraHttpArgList = savedExtra_;
    FlushCreditCaches();
    FlushQuotaCaches();
    CloseWebLog();
    CloseUserLog();
    CloseCounters();
    RemoveTestHome(home_);
    unsetenv("QUOR_HOME");
  }

  struct Saved {
    int asIs, ref16, alt, longDcs, repeat, separate, routeQueues, bulk;
    uint32_t maxEntries;
    std::string prefix;
    int perDay, perMonth;
  };
  static Saved Snapshot() {
    const GatewaySettings& s = gSettings;
    return {s.sendLongMessagesAsIs,
            s.concatRef16Bit,
            s.altLongText,
            s.longTextDCS,
            s.repeatUDHAllSegments,
            s.separateUserQueues,
            gQueueSettings.useRouteQueues,
            s.enableBulkQ,
            gQueueSettings.maxQDirEntries,
            gQueueSettings.messageIDPrefix,
            gAccountSettings.defaultMsgLimitPerDay,
            gAccountSettings.defaultMsgLimitPerMonth};
  }
  static void Restore(const Saved& v) {
    GatewaySettings& s = gSettings;
    s.sendLongMessagesAsIs = v.asIs;
    s.concatRef16Bit = v.ref16;
    s.altLongText = v.alt;
    s.longTextDCS = static_cast<uint16_t>(v.longDcs);
    s.repeatUDHAllSegments = v.repeat;
    s.separateUserQueues = v.separate;
    gQueueSettings.useRouteQueues = v.routeQueues;
    s.enableBulkQ = v.bulk;
    gQueueSettings.maxQDirEntries = v.maxEntries;
    gQueueSettings.messageIDPrefix = v.prefix;
    gAccountSettings.defaultMsgLimitPerDay = v.perDay;
    gAccountSettings.defaultMsgLimitPerMonth = v.perMonth;
  }

  static WebSendFields Fields(const std::string& text, int recipients = 1) {
    WebSendFields f;
    for (int i = 0; i < recipients; ++i)
      StringListAdd(f.recipients, "+4477009" + std::to_string(10000 + i));
    f.text = text;
    return f;
  }

  // Runs the plain SMS builder on one end of a socket pair; the answer as
  // the client reads it.
  static std::string Send(WebSendFields& f, const std::string& user = "", bool browser = false,
                          const std::string& requestText = "GET /?PhoneNumber=x HTTP/1.0\r\n\r\n") {
    WebRequest request;
    request.text = requestText;
    request.clientAddress = "192.0.2.7";
    request.user = user;
    request.browser = browser;
    return AnswerTo(request, [&](WebRequest& r) { SendPlainSms(r, f); });
  }

  std::string QueueRoot() const { return home_ + "/Q"; }

  // Every queue file below the outbound queue, in name order.
  std::vector<QueuedFile> Queued(const std::string& root = "") const {
    return ReadQueuedFiles(root.empty() ? QueueRoot() : root);
  }

  // Segment files sorted by their part number (the name ends "-<part>.req").
  static int PartOf(const QueuedFile& q) {
    size_t dash = q.path.rfind('-');
    return std::atoi(q.path.c_str() + dash + 1);
  }

  std::string home_;
  Saved saved_{};
  std::vector<std::string> savedExtra_;
};

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The septets of a segment as UTF-8, unpacked after `headerOctets`.
std::string Unpacked(const char* hex, int headerOctets) {
  char text[4096];
  HexSeptetsToUtf8(hex, text, sizeof text, headerOctets);
  return text;
}

}  // namespace

// 160 septets stay one message; one more splits, at 153 (152 with 16-bit
// references), never between the two septets of an extension character;
// the segments carry one reference and their part numbers.
TEST_F(SmsBuildTest, LongTextsSplitIntoConcatenatedSegments) {
  struct Case {
    int ref16;
    std::string text;
    std::vector<int> septets;  // per segment; empty: a single message
  };
  const std::string euro = "\xE2\x82\xAC";  // an escape pair in GSM 7-bit
  const Case cases[] = {
      {0, std::string(160, 'a'), {}},
      {0, std::string(161, 'a'), {153, 8}},
      {1, std::string(161, 'a'), {152, 9}},
      {0, std::string(152, 'a') + euro + std::string(10, 'b'), {152, 12}},
      {0, std::string(459, 'c'), {153, 153, 153}},
  };
  int caseNumber = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(caseNumber));
    gSettings.concatRef16Bit = c.ref16;
    const std::string dir = home_ + "/q" + std::to_string(++caseNumber);
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary) << "[TOLVA]\r\nQDir=" << dir << "\r\n";
    ResetQueueDirKeys();
    WebSendFields f = Fields(c.text);
    Send(f);
    std::vector<QueuedFile> files = Queued(dir);
    if (c.septets.empty()) {
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(std::string(files[0].msg->Data), c.text);
      EXPECT_EQ(files[0].msg->UDH[0], '\0');
      EXPECT_EQ(files[0].msg->Binary, 0);
      continue;
    }
    ASSERT_EQ(files.size(), c.septets.size());
    std::sort(files.begin(), files.end(),
              [](const QueuedFile& a, const QueuedFile& b) { return PartOf(a) < PartOf(b); });
    const int total = static_cast<int>(c.septets.size());
    const std::string start = c.ref16 ? "060804" : "050003";
    const size_t refDigits = c.ref16 ? 4 : 2;
    const std::string reference = std::string(files[0].msg->UDH).substr(6, refDigits);
    std::string joined;
    for (int part = 0; part < total; ++part) {
      const SmsQueueMessage& m = *files[part].msg;
      char tail[16];
      snprintf(tail, sizeof tail, "%02X%02X", total, part + 1);
      EXPECT_EQ(std::string(m.UDH), start + reference + tail);
      EXPECT_EQ(m.Binary, 1);
      EXPECT_EQ(std::string(m.PhoneNumber), "+447700910000");
      char septets[400];
      int count = 399;
      UnpackHexSeptets(m.Data, septets, &count, c.ref16 ? 7 : 6);
      EXPECT_EQ(count, c.septets[part]);
      joined += Unpacked(m.Data, c.ref16 ? 7 : 6);
    }
    EXPECT_EQ(joined, c.text);
  }
}

// More long messages for one handset than a one-byte reference counts all
// wait in the queue: no later message takes over the segment names of an
// earlier one when the reference comes round again.
TEST_F(SmsBuildTest, MoreLongMessagesForOneHandsetThanReferencesAllStayQueued) {
  constexpr int kMessages = 300;
  for (int n = 0; n < kMessages; ++n) {
    char mark[8];
    snprintf(mark, sizeof mark, "%03d", n);
    WebSendFields f = Fields(std::string(158, 'a') + mark);
    Send(f);
  }
  const std::vector<QueuedFile> files = Queued();
  ASSERT_EQ(files.size(), 2u * kMessages);
  // Each message is whole: its last segment carries the number it was sent
  // with, and each number is there once.
  std::set<std::string> marks;
  for (const QueuedFile& q : files) {
    EXPECT_NE(q.path.find("SAR-+447700910000-"), std::string::npos) << q.path;
    if (PartOf(q) == 2) marks.insert(Unpacked(q.msg->Data, 6));
  }
  EXPECT_EQ(marks.size(), static_cast<size_t>(kMessages));
}

// One character outside the GSM alphabet makes the message UCS-2: 70 units
// fit one message, 71 give segments of 67 and 4; sent as is, longer texts
// are one message cut at 70 units.
TEST_F(SmsBuildTest, UnicodeTextsSplitAt67Units) {
  const std::string han = "\xE4\xB8\xAD";
  const std::string kGreek = "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC";
  struct Case {
    int asIs;
    std::string text;
    std::vector<size_t> units;
    std::string sent;  // what the segments hold together
  };
  const Case cases[] = {
      {0, han + std::string(69, 'x'), {70}, han + std::string(69, 'x')},
      {0, han + std::string(70, 'x'), {67, 4}, han + std::string(70, 'x')},
      {1, han + std::string(99, 'x'), {70}, han + std::string(69, 'x')},
      // Greek capitals that look Latin stay Greek when the text goes as UCS-2.
      {0, kGreek, {8}, kGreek},
  };
  int caseNumber = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(caseNumber));
    gSettings.sendLongMessagesAsIs = c.asIs;
    const std::string dir = home_ + "/q" + std::to_string(++caseNumber);
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary) << "[TOLVA]\r\nQDir=" << dir << "\r\n";
    ResetQueueDirKeys();
    WebSendFields f = Fields(c.text);
    Send(f);
    std::vector<QueuedFile> files = Queued(dir);
    ASSERT_EQ(files.size(), c.units.size());
    if (files.size() > 1)
      std::sort(files.begin(), files.end(),
                [](const QueuedFile& a, const QueuedFile& b) { return PartOf(a) < PartOf(b); });
    std::string joined;
    for (size_t part = 0; part < files.size(); ++part) {
      const SmsQueueMessage& m = *files[part].msg;
      EXPECT_EQ(std::strlen(m.Data), c.units[part] * 4);
      EXPECT_EQ(m.dcs, 0x08);
      EXPECT_EQ(m.Binary, 1);
      if (files.size() == 1) {
        EXPECT_EQ(m.UDH[0], '\0');
      } else {
        char tail[8];
        snprintf(tail, sizeof tail, "%02X%02X", static_cast<unsigned>(files.size()),
                 static_cast<unsigned>(part + 1));
        EXPECT_EQ(std::string(m.UDH).substr(0, 6), "050003");
        EXPECT_EQ(std::string(m.UDH).substr(8), tail);
      }
      char text[1024];
      Ucs2HexToUtf8(m.Data, text, sizeof text);
      joined += text;
    }
    EXPECT_EQ(joined, c.sent);
  }
}

// A text that would need more than 100 segments is refused whole rather
// than sent cut short.
TEST_F(SmsBuildTest, TextBeyondOneHundredSegmentsIsRefused) {
  const std::string han = "\xE4\xB8\xAD";
  for (const std::string& text : {han + std::string(6800, 'u'), Repeat("{}", 7700)}) {
    WebSendFields f = Fields(text);
    const std::string answer = Send(f);
    EXPECT_EQ(answer.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << answer.substr(0, 80);
    EXPECT_EQ(Queued().size(), 0u);
  }
}

// Sent as is, a long GSM text is one plain message holding the first 1023
// characters; line breaks stay escaped on their one line.
TEST_F(SmsBuildTest, SendLongMessagesAsIsKeepsOneFile) {
  gSettings.sendLongMessagesAsIs = 1;
  const std::string text = "line one\r\n" + std::string(1100, 'z');
  WebSendFields f = Fields(text);
  Send(f);
  std::vector<QueuedFile> files = Queued();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(std::string(files[0].msg->Data), text.substr(0, 1023));
  EXPECT_EQ(files[0].msg->UDH[0], '\0');
  EXPECT_NE(files[0].text.find("Data=line one\\r\\nzzz"), std::string::npos);
}

// A long binary message drops the old concatenation element of its header
// and keeps the port element after the new one, in the first segment only
// unless every segment repeats it.
TEST_F(SmsBuildTest, LongBinaryKeepsPortsAndDropsOldConcatenation) {
  std::string data;
  for (int i = 0; i < 150; ++i) {
    char octet[3];
    snprintf(octet, sizeof octet, "%02X", i);
    data += octet;
  }
  for (int repeat : {0, 1}) {
    SCOPED_TRACE(repeat ? "repeated" : "first only");
    gSettings.repeatUDHAllSegments = repeat;
    const std::string dir = home_ + "/q" + std::to_string(repeat);
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary) << "[TOLVA]\r\nQDir=" << dir << "\r\n";
    ResetQueueDirKeys();
    // The request's concatenation reference is the one the counter gave
    // last, so a fresh one cannot equal it by chance.
    char requestReference[3];
    snprintf(requestReference, sizeof requestReference, "%02X", NextMessageReference());
    WebSendFields f = Fields(data);
    f.binary = true;
    f.udh = std::string("0B0504158A000000") + "03" + requestReference + "0201";
    f.dcs = 0xF5;
    Send(f);
    std::vector<QueuedFile> files = Queued(dir);
    ASSERT_EQ(files.size(), 2u);
    std::sort(files.begin(), files.end(),
              [](const QueuedFile& a, const QueuedFile& b) { return PartOf(a) < PartOf(b); });
    const std::string udh1 = files[0].msg->UDH;
    const std::string udh2 = files[1].msg->UDH;
    const std::string reference = udh1.substr(6, 2);
    EXPECT_NE(reference, requestReference);  // a fresh reference, not the request's
    EXPECT_EQ(udh1, "0B0003" + reference + "0201" + "0504158A0000");
    EXPECT_EQ(udh2, repeat ? "0B0003" + reference + "0202" + "0504158A0000"
                           : "050003" + reference + "0202");
    std::string joined;
    for (const QueuedFile& q : files) {
      // Each segment fits the 140 octets of one SMS.
      EXPECT_LE(std::strlen(q.msg->UDH) + std::strlen(q.msg->Data), 280u);
      EXPECT_EQ(q.msg->dcs, 0xF5);
      joined += q.msg->Data;
    }
    EXPECT_EQ(joined, data);
  }
}

// Long binary data of 7-bit septets (data coding 0) is unpacked after the
// request's header and each segment packed again after its own, longer one.
TEST_F(SmsBuildTest, LongBinarySeptetsArePackedAfterEachSegmentHeader) {
  const std::string text = Repeat("septets after ports ", 10);  // 200 septets
  const std::string udh = "0605040B8423F0";
  char septets[400];
  int count = 0;
  Utf8ToGsm(text.c_str(), septets, &count);
  char hex[800];
  ASSERT_GT(PackSeptetsToHex(septets, count, hex, sizeof hex, 7), 0);
  WebSendFields f = Fields(hex);
  f.binary = true;
  f.udh = udh;
  Send(f);
  std::vector<QueuedFile> files = Queued();
  ASSERT_EQ(files.size(), 2u);
  std::sort(files.begin(), files.end(),
            [](const QueuedFile& a, const QueuedFile& b) { return PartOf(a) < PartOf(b); });
  std::string joined;
  for (const QueuedFile& q : files) {
    const std::string segmentUdh = q.msg->UDH;
    EXPECT_EQ(segmentUdh.substr(0, 6), "0B0003");
    EXPECT_EQ(segmentUdh.substr(segmentUdh.size() - 12), "05040B8423F0");
    EXPECT_LE(segmentUdh.size() + std::strlen(q.msg->Data), 280u);
    EXPECT_EQ(q.msg->dcs, 0);
    EXPECT_NE(q.text.find("dcs=00\r\n"), std::string::npos);  // always written here
    joined += Unpacked(q.msg->Data, static_cast<int>(segmentUdh.size() / 2));
  }
  EXPECT_EQ(joined, text);
}

// npm's gsm7 reads our segments as a handset would, after their header.
TEST_F(SmsBuildTest, Gsm7PeerReadsTheSegments) {
  if (!Gsm7PeerAvailable()) SKIP_WITHOUT_PEER("node with npm peer gsm7 (tools/peers)");
  const std::string text = Repeat("Hello {world} ~ 100\xE2\x82\xAC! ", 12);
  for (int ref16 : {0, 1}) {
    SCOPED_TRACE(ref16 ? "16-bit reference" : "8-bit reference");
    gSettings.concatRef16Bit = ref16;
    const std::string dir = home_ + "/q" + std::to_string(ref16);
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary) << "[TOLVA]\r\nQDir=" << dir << "\r\n";
    ResetQueueDirKeys();
    WebSendFields f = Fields(text);
    Send(f);
    std::vector<QueuedFile> files = Queued(dir);
    ASSERT_GE(files.size(), 2u);
    std::sort(files.begin(), files.end(),
              [](const QueuedFile& a, const QueuedFile& b) { return PartOf(a) < PartOf(b); });
    const int headerOctets = ref16 ? 7 : 6;
    std::vector<std::string> segments;
    for (const QueuedFile& q : files)
      segments.push_back("g" + std::to_string(headerOctets) + ":" + q.msg->Data);
    bool ok = false;
    std::string joined;
    for (std::string decoded : Gsm7PeerDecode(home_, segments, &ok)) {
      // Seven spare bits at the end read as one more '@' (the text has none).
      if (!decoded.empty() && decoded.back() == '@') decoded.pop_back();
      joined += decoded;
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(joined, text);
  }
}

// Above MaxQDirEntries recipients the submission is one bulk job: blocks of
// MaxQDirEntries lines in list order, a template per segment, no build
// lock left, and no queue file yet.
TEST_F(SmsBuildTest, BulkJobHoldsBlocksOfMaxQDirEntries) {
  WebSendFields f = Fields("bulk hello", 25000);
  std::string answer = Send(f);
  EXPECT_EQ(Queued().size(), 0u);
  const fs::path bulk = fs::path(home_) / "BULKQ";
  std::vector<fs::path> jobs;
  for (const auto& e : fs::directory_iterator(bulk)) jobs.push_back(e.path());
  ASSERT_EQ(jobs.size(), 1u);
  const fs::path job = jobs[0];
  EXPECT_FALSE(fs::exists(job / "BUILD.LCK"));
  std::ifstream templ(job / "M1.REQ", std::ios::binary);
  std::stringstream t;
  t << templ.rdbuf();
  EXPECT_EQ(t.str().rfind("[SMS]\r\n", 0), 0u);
  EXPECT_NE(t.str().find("Data=bulk hello\r\n"), std::string::npos);
  EXPECT_EQ(t.str().find("PhoneNumber="), std::string::npos);
  EXPECT_FALSE(fs::exists(job / "M2.REQ"));

  const size_t expected[] = {10000, 10000, 5000};
  std::set<std::string> names;
  int position = 0;
  for (int b = 0; b < 3; ++b) {
    char name[32];
    snprintf(name, sizeof name, "R%07d.BLK", b + 1);
    std::ifstream in(job / name, std::ios::binary);
    ASSERT_TRUE(in) << name;
    std::string line;
    size_t lines = 0;
    while (std::getline(in, line)) {
      ASSERT_EQ(line.back(), '\r');
      line.pop_back();
      const size_t eq = line.find('=');
      ASSERT_NE(eq, std::string::npos);
      EXPECT_EQ(line.substr(eq + 1), "+4477009" + std::to_string(10000 + position));
      names.insert(line.substr(0, eq));
      ++lines;
      ++position;
    }
    EXPECT_EQ(lines, expected[b]) << name;
  }
  EXPECT_FALSE(fs::exists(job / "R0000004.BLK"));
  EXPECT_EQ(names.size(), 25000u);  // one queue-file name each
  // The answer lists every message; the gauge waits for the bulk threads.
  size_t ids = 0;
  for (size_t at = 0; (at = answer.find("MessageID=", at)) != std::string::npos; ++at) ++ids;
  EXPECT_EQ(ids, 25000u);
  EXPECT_EQ(GetCounterValue(kGaugeOutQueue), 0u);
  EXPECT_EQ(GetCounterValue(kCounterSubmit), 25000u);
}

// A long text in a bulk job names its files with the segment mark.
TEST_F(SmsBuildTest, BulkJobOfALongTextMarksTheSegmentNumber) {
  gQueueSettings.maxQDirEntries = 2;
  WebSendFields f = Fields(std::string(200, 'q'), 3);
  Send(f);
  std::vector<fs::path> jobs;
  for (const auto& e : fs::directory_iterator(fs::path(home_) / "BULKQ")) jobs.push_back(e.path());
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(fs::exists(jobs[0] / "M1.REQ"));
  EXPECT_TRUE(fs::exists(jobs[0] / "M2.REQ"));
  std::ifstream in(jobs[0] / "R0000001.BLK", std::ios::binary);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line.rfind("SAR-+447700910000-", 0), 0u) << line;
  EXPECT_NE(line.find("-2-@@CTR@@.req=+447700910000\r"), std::string::npos) << line;
  EXPECT_TRUE(fs::exists(jobs[0] / "R0000002.BLK"));
}

// The bulk threads turn a job into the very files the answer named, each
// holding what a direct write of the same message holds.
TEST_F(SmsBuildTest, BulkJobBecomesTheFilesTheAnswerNamed) {
  const std::string text = std::string(170, 'r') + "{tail}";  // two segments
  gQueueSettings.maxQDirEntries = 2;
  WebSendFields bulk = Fields(text, 3);
  const std::string answer = Send(bulk);
  std::set<std::string> named;
  for (size_t at = 0; (at = answer.find("MessageID=", at)) != std::string::npos;) {
    at += 10;
    named.insert(answer.substr(at, answer.find(',', at) - at));
  }
  ASSERT_EQ(named.size(), 6u) << answer;

  // Expand while a link drains the buckets (the threads wait on a full one).
  std::atomic<bool> done{false};
  std::thread bulkThread([&] {
    for (int pass = 0; pass < 3; ++pass) ProcessBulkQueueOnce(gSettings.stopFlag);
    done = true;
  });
  std::set<std::string> names;
  std::map<std::string, std::pair<std::string, std::string>> byPart;  // recipient#part -> Data, UDH
  auto drain = [&] {
    for (QueuedFile& q : Queued()) {
      const std::string name = fs::path(q.path).filename().string();
      if (IsQueueTemporaryName(name)) continue;
      names.insert(name);
      byPart[std::string(q.msg->PhoneNumber) + "#" + std::to_string(PartOf(q))] = {q.msg->Data,
                                                                                   q.msg->UDH};
      fs::remove(fs::path(QueueRoot()) / q.path);
    }
  };
  for (int i = 0; i < 200 && !done.load(); ++i) {
    drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  bulkThread.join();
  drain();
  EXPECT_EQ(names, named);
  EXPECT_TRUE(fs::is_empty(fs::path(home_) / "BULKQ"));

  gQueueSettings.maxQDirEntries = 10000;
  WebSendFields direct = Fields(text, 3);
  Send(direct);
  std::vector<QueuedFile> files = Queued();
  EXPECT_EQ(files.size(), 6u);
  for (const QueuedFile& q : files) {
    const std::string key = std::string(q.msg->PhoneNumber) + "#" + std::to_string(PartOf(q));
    ASSERT_EQ(byPart.count(key), 1u) << key;
    EXPECT_EQ(byPart[key].first, std::string(q.msg->Data)) << key;
    // The same header but for the reference.
    EXPECT_EQ(byPart[key].second.substr(8), std::string(q.msg->UDH).substr(8)) << key;
  }
}

// A deferred submission lies under the deferred-queue directory of its
// minute and leaves the queue gauge alone; a bulk job carries the flag.
TEST_F(SmsBuildTest, DeferredSubmissionWaitsInTheDelayQueue) {
  const LocalTime later = ToLocalTime(time(nullptr) + 2 * 86400);
  char minute[40];
  snprintf(minute, sizeof minute, "%04d%02d%02d%02d%02d", later.year, later.month, later.day,
           later.hour, later.minute);
  auto deferred = [&](WebSendFields f) {
    f.deferred = true;
    f.delayUntil = later;
    f.delayUntil.second = 0;
    f.delayText = minute;
    return f;
  };
  WebSendFields f = deferred(Fields("later"));
  Send(f);
  std::vector<QueuedFile> files = Queued();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path.rfind(std::string("DELAYQ/") + std::string(minute, 8) + "/" +
                                    std::string(minute + 8, 4) + "/",
                                0),
            0u)
      << files[0].path;
  EXPECT_EQ(GetCounterValue(kGaugeOutQueue), 0u);

  WebSendFields now = Fields("now");
  Send(now);
  EXPECT_EQ(GetCounterValue(kGaugeOutQueue), 1u);

  gQueueSettings.maxQDirEntries = 1;
  WebSendFields many = deferred(Fields("later, to many", 2));
  Send(many);
  std::vector<fs::path> jobs;
  for (const auto& e : fs::directory_iterator(fs::path(home_) / "BULKQ")) jobs.push_back(e.path());
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(fs::exists(jobs[0] / (std::string("QDelay-") + minute + ".FLG")));
}

// A refused submission answers with the rejection page (403 for programs,
// 200 for browsers) and leaves nothing queued or counted.
TEST_F(SmsBuildTest, RefusedSubmissionQueuesNothing) {
  struct Case {
    const char* what;
    int perDay;      // quota
    int64_t credit;  // thousandths; -1: no credit file
    bool browser;
    const char* reason;
  };
  const Case cases[] = {
      {"quota", 1, -1, false, "message quota exceeded"},
      {"credit", -1, 1500, false, "credit limit exceeded"},
      {"credit for a browser", -1, 500, true, "credit limit exceeded"},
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
      FlushCreditCaches();
    }
    WebSendFields f = Fields("refuse me", 2);
    const std::string answer = Send(f, user, c.browser);
    EXPECT_EQ(answer.rfind(c.browser ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.0 403 Forbidden\r\n", 0), 0u)
        << answer;
    EXPECT_NE(answer.find("Content-type: text/html\r\nExpires: Tue, 01 Jan 1980 1:00:00 GMT\r\n"
                          "Cache-Control: no-cache\r\n\r\n<HTML><HEAD><TITLE>\r\n"),
              std::string::npos);
    EXPECT_NE(answer.find("</TITLE></HEAD><BODY><H1>\r\nError:  \r\n"), std::string::npos);
    EXPECT_NE(answer.find(c.reason), std::string::npos) << answer;
    EXPECT_EQ(Queued().size(), 0u);
    EXPECT_EQ(GetCounterValue(kCounterSubmit), 0u);
    if (c.credit >= 0) {
      EXPECT_EQ(AdjustUserCreditBalance(user.c_str(), nullptr, 0, kCreditQuery), c.credit);
    }
  }
}

// Credit is checked and taken in one step: concurrent requests of one
// account queue exactly as many messages as it can pay for.
TEST_F(SmsBuildTest, ConcurrentRequestsCannotOverspendCredit) {
  const char* user = "spender";
  ASSERT_EQ(EnableCreditBalance(user), 1);
  AdjustUserCreditBalance(user, nullptr, -5000, kCreditDebit);  // five messages' worth
  FlushCreditCaches();
  AccountRecord* record = AcquireAccountRecord(user);  // the cached form, as the service runs
  constexpr int kRequests = 12;
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  std::atomic<int> go{0};
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      while (go.load() == 0) std::this_thread::yield();
      WebSendFields f = Fields("pay " + std::to_string(i));
      std::string answer = Send(f, user);
      if (answer.rfind("HTTP/1.0 403", 0) == 0) ++refused;
    });
  }
  go = 1;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(Queued().size(), 5u);
  EXPECT_EQ(refused.load(), kRequests - 5);
  EXPECT_EQ(AdjustUserCreditBalance(user, nullptr, 0, kCreditQuery), 0);
  ReleaseAccountRecord(record);
}

// The credit taken at the authorisation is settled against the files
// really written: a queue that takes no file costs nothing.
TEST_F(SmsBuildTest, CreditIsTakenOnlyForFilesWritten) {
  const char* user = "payer";
  ASSERT_EQ(EnableCreditBalance(user), 1);
  AdjustUserCreditBalance(user, nullptr, -5000, kCreditDebit);
  const std::string blocked = home_ + "/not-a-directory";
  std::ofstream(blocked) << "x";
  std::ofstream(home_ + "/TOLVA.INI", std::ios::binary) << "[TOLVA]\r\nQDir=" << blocked << "\r\n";
  ResetQueueDirKeys();
  WebSendFields f = Fields("nowhere to go", 2);
  Send(f, user);
  EXPECT_EQ(AdjustUserCreditBalance(user, nullptr, 0, kCreditQuery), 5000);

  std::ofstream(home_ + "/TOLVA.INI", std::ios::binary) << "[TOLVA]\r\n";
  ResetQueueDirKeys();
  WebSendFields g = Fields("on its way", 2);
  Send(g, user);
  EXPECT_EQ(Queued().size(), 2u);
  EXPECT_EQ(AdjustUserCreditBalance(user, nullptr, 0, kCreditQuery), 3000);
}

// Values from the request become one line each: no field, and no
// parameter passed on by ExtraHttpArgList, can add a key of its own to the
// queue file; the file names its submitter.
TEST_F(SmsBuildTest, RequestValuesCannotAddQueueKeys) {
  gSettings.extraHttpArgList = {"Custom1", "Missing", "Empty"};
  WebSendFields f = Fields("hi\r\nPhoneNumber=+1999");
  f.sender = "me\r\nSMSCRoute=evil";
  f.serviceType = "x\nBinary=1";
  Send(f, "alice", false,
       "GET /?PhoneNumber=x&Empty=&Custom1=abc%0D%0APhoneNumber%3D%2B1 HTTP/1.0\r\n\r\n");
  std::vector<QueuedFile> files = Queued();
  ASSERT_EQ(files.size(), 1u);
  const std::string& text = files[0].text;
  const size_t phone = text.find("PhoneNumber=+447700910000\r\n");
  ASSERT_NE(phone, std::string::npos);
  EXPECT_EQ(text.substr(phone), "PhoneNumber=+447700910000\r\nCustom1=abc\\r\\nPhoneNumber=+1\r\n");
  const SmsQueueMessage& m = *files[0].msg;
  EXPECT_EQ(std::string(m.PhoneNumber), "+447700910000");
  EXPECT_EQ(std::string(m.SMSCRoute), "");
  EXPECT_EQ(m.Binary, 0);
  EXPECT_EQ(std::string(m.SubmitUser), "alice");
  EXPECT_EQ(std::string(m.SubmittedBy), "192.0.2.7");
  EXPECT_EQ(std::string(m.Data), "hi\r\nPhoneNumber=+1999");
}

// An inbound send goes to the inbound queue as "[SMS-IN]" ".in" files,
// unbilled and counted as received.
TEST_F(SmsBuildTest, InboundSendGoesToTheInboundQueue) {
  WebSendFields f = Fields("to the inbox", 2);
  f.inbound = true;
  f.localUser = "~SMSIN";
  Send(f, "alice");
  EXPECT_EQ(Queued().size(), 0u);
  std::vector<QueuedFile> files = Queued(home_ + "/SMS-IN");
  ASSERT_EQ(files.size(), 2u);
  for (const QueuedFile& q : files) {
    EXPECT_EQ(q.text.rfind("[SMS-IN]\r\n", 0), 0u);
    EXPECT_EQ(q.path.substr(q.path.size() - 3), ".in");
    EXPECT_EQ(std::string(q.msg->RouteToLocalUser), "~SMSIN");
  }
  EXPECT_EQ(GetCounterValue(kCounterReceived), 2u);
  EXPECT_EQ(GetCounterValue(kCounterSubmit), 0u);
}

// WDP adaptation of long messages: the header edit and the joining of GSM
// 7-bit segments (packed by npm's gsm7 as the independent packer), the
// choice of submission mode, and a link thread against npm's smpp SMSC: the
// segments of one message go in one submission and share its outcome, and a
// message with a segment missing waits for it.
#include "gateway/links/wdp_adaptation.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/day_counters.h"
#include "core/base/library_binding.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/unique_names.h"
#include "gateway/links/link_helpers.h"
#include "gateway/links/smpp_link.h"
#include "gateway/links/tests/link_thread_fixture.h"
#include "outside/halden/halden.h"
#include "testing/peers.h"
#include "testing/smpp_peer.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

// --- The header and the data ---------------------------------------------------

TEST(WdpHeaderTest, OnlyTheConcatenationElementsLeaveTheHeader) {
  const struct {
    const char* header;
    const char* remaining;
  } cases[] = {
      {"0B05040B8423F00003030201", "0605040B8423F0"},  // 16-bit ports stay
      {"0b05040b8423f00003030201", "0605040B8423F0"},  // read in any case
      {"0C000303020105040B8423F0", "0605040B8423F0"},  // concatenation first
      {"050003030201", ""},                            // nothing left: no header
      {"0608040ABC0201", ""},                          // 16-bit reference
      {"0B0804ABCD0301000303FF03", ""},                // both kinds at once
      {"070402F0F0000103", "040402F0F0"},              // a 0x00 element goes by its length
      {"0705040B8423F0FF", "0705040B8423F0FF"},        // a stray last octet is content
      {"0500030302010000", ""},                        // octets past the length are not header
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(StripConcatenationElements(c.header), c.remaining);
  }
}

// npm's gsm7 packs from bit 0; septets that follow a header of `octets`
// begin after its fill bits, which is where gsm7's packing of enough "@"
// septets (value 0) to cover the header and its fill ends.  Seven spare
// bits at the end are where gsm7 (CR) and a zero-padding packer differ:
// the texts are chosen to leave none.
std::string Gsm7AfterHeader(const std::string& text, int octets) {
  const int pad = (octets * 8 + 6) / 7;
  EXPECT_NE((pad + static_cast<int>(text.size())) % 8, 7) << "choose another length for " << text;
  const std::string script =
      "const g = require('" + std::string(QUOR_SOURCE_DIR) +
      "/tools/peers/node_modules/gsm7'); const n = Number(process.argv[2]);"
      " process.stdout.write(g.encode('@'.repeat(Math.ceil(n * 8 / 7)) + process.argv[1])"
      ".slice(n).toString('hex').toUpperCase());";
  const std::string command = "node -e \"" + script + "\" '" + text + "' " + std::to_string(octets);
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    pclose(pipe);
  }
  EXPECT_FALSE(out.empty()) << "gsm7 packed nothing for " << text;
  return out;
}

// A GSM 7-bit segment (dcs 0) with its packed data.
SmsQueueMessage Segment(const char* udh, const std::string& data) {
  SmsQueueMessage m{};
  std::snprintf(m.UDH, sizeof m.UDH, "%s", udh);
  std::snprintf(m.Data, sizeof m.Data, "%s", data.c_str());
  m.dcs = 0;
  m.Binary = 1;
  return m;
}

class WdpJoinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's gsm7 package");
  }
};

TEST_F(WdpJoinTest, SevenBitSegmentsAreRepackedForTheHeaderThatRemains) {
  const std::string one = "The first part of a long text,", two = "and its second part.";
  // Segments of 10 header octets (4 fill bits); the 8-bit ports element
  // remains, 5 octets (2 fill bits).
  SmsQueueMessage first = Segment("090402F0F00003070201", Gsm7AfterHeader(one, 10));
  SmsQueueMessage second = Segment("090402F0F00003070202", Gsm7AfterHeader(two, 10));
  WdpMessage joined;
  joined.udh = StripConcatenationElements(first.UDH);
  ASSERT_EQ(joined.udh, "040402F0F0");
  JoinWdpData({&first, &second}, joined);
  EXPECT_EQ(joined.data, Gsm7AfterHeader(one + two, 5));
  EXPECT_EQ(joined.binary, 1);

  // Without a remaining header the message is the text itself.
  first = Segment("050003070201", Gsm7AfterHeader(one, 6));
  second = Segment("050003070202", Gsm7AfterHeader(two, 6));
  WdpMessage text;
  JoinWdpData({&first, &second}, text);
  EXPECT_EQ(text.data, one + two);
  EXPECT_EQ(text.binary, 0);
}

TEST(WdpModeTest, AWdpAdaptingLinkSubmitsOneMessageAtATime) {
  KerrinLibrary bound{};
  bound.SMPPSubmitMessageAsync = [](Socket, void*, const char*, int, const char*, const char*, int,
                                    int, const char*, const char*, uint32_t, int, char*,
                                    const char*, const char*, SmppAsyncSubmit*) { return 0; };
  const KerrinLibrary unbound{};
  const struct {
    uint32_t windowSize;
    bool wdp, tlv;
    const KerrinLibrary* kerrin;
    SmppSubmitMode mode;
  } cases[] = {
      {10, false, false, &bound, SmppSubmitMode::kWindowed},
      {10, true, false, &bound, SmppSubmitMode::kWaiting},  // joins long messages
      {10, true, true, &bound, SmppSubmitMode::kWindowed},  // the SMSC joins them
      {0, false, false, &bound, SmppSubmitMode::kWaiting},
      {10, false, false, &unbound, SmppSubmitMode::kWaiting},
      {10, false, false, nullptr, SmppSubmitMode::kWaiting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.windowSize << c.wdp << c.tlv << (c.kerrin == &bound));
    SmppLinkSettings s;
    s.windowSize = c.windowSize;
    s.wdpAdaptation = c.wdp;
    s.useTLV = c.tlv;
    EXPECT_EQ(ChooseSmppSubmitMode(s, c.kerrin), c.mode);
  }
}

// --- A link against the SMSC -----------------------------------------------------

class WdpLinkTest : public LinkThreadFixture {
 protected:
  WdpLinkTest() : LinkThreadFixture("wdp") {}

  void StartLink(const std::vector<std::string>& smscOptions,
                 const std::string& linkKeys = "WDPAdaptation=Yes\r\n") {
    StartSmscLink(smscOptions, linkKeys);
  }

  // Queues segment `n` of `count` of message `reference` with `keys` after
  // the recipient; result its path.
  std::string QueueSegment(uint32_t reference, uint32_t count, uint32_t n,
                           const std::string& keys) {
    NewQueueFile file;
    std::string name;
    EXPECT_EQ(CreateSarQueueFile(name, GetQueueRootDir(), "+447700900123", reference, count, n,
                                 "REQ", file),
              1);
    const std::string text =
        "[SMS]\r\nPhoneNumber=+447700900456\r\nSender=+447700900123\r\n" + keys;
    EXPECT_EQ(WriteShared(file.file, text.data(), text.size()), static_cast<long>(text.size()));
    EXPECT_EQ(CommitQueueFile(file), 1);
    return name;
  }
  // Segment n of three of the port-addressed binary message: octets 0n 0n.
  std::string QueueDatagram(uint32_t n, uint32_t reference = 3) {
    char keys[200];
    std::snprintf(keys, sizeof keys,
                  "UDH=0B05040B8423F00003%02X03%02X\r\nData=%02X%02X\r\ndcs=F5\r\nBinary=1\r\n",
                  reference, n, n, n);
    return QueueSegment(reference, 3, n, keys);
  }
  std::vector<std::string> QueueDatagrams() {
    return {QueueDatagram(1), QueueDatagram(2), QueueDatagram(3)};
  }
  // The next submission (submit_sm or data_sm), passing over enquire_link.
  bool NextSubmission(SmppPeerLine& line, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !smsc_.NextOf("PDU", line, "", static_cast<int>(left.count())))
        return false;
      if (line.Get("command") == "submit_sm" || line.Get("command") == "data_sm") return true;
    }
  }
  static bool AllGone(const std::vector<std::string>& paths) {
    for (const std::string& path : paths)
      if (fs::exists(path)) return false;
    return true;
  }
  std::string OutLog() {
    std::string out;
    std::error_code ignored;
    const std::string dir = HaldenDirectory(GetLogDirectory);
    for (auto it = fs::recursive_directory_iterator(dir, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored))
      if (it->path().filename().string().rfind("SMSOUT-", 0) == 0) out += ReadTextFile(it->path());
    return out;
  }
};

TEST_F(WdpLinkTest, APortAddressedMessageGoesAsOneDatagramAndAllItsSegmentsGo) {
  ASSERT_NO_FATAL_FAILURE(StartLink({}));
  const std::vector<std::string> paths = QueueDatagrams();
  SmppPeerLine sent;
  ASSERT_TRUE(NextSubmission(sent, 15000));
  ASSERT_EQ(sent.Get("command"), "data_sm");
  EXPECT_EQ(sent.Get("service_type"), "WAP");
  EXPECT_EQ(sent.Number("dest_port"), 2948);
  EXPECT_EQ(sent.Number("source_port"), 9200);
  EXPECT_EQ(sent.Get("message_payload"), "010102020303");
  EXPECT_EQ(sent.Get("destination_addr"), "447700900456");
  EXPECT_TRUE(WaitFor([&] { return AllGone(paths); }, 5000)) << "a segment stayed queued";
  SmppPeerLine again;
  EXPECT_FALSE(NextSubmission(again, 1500)) << "sent again as " << again.Get("command");
  // Each segment is counted and logged as sent under its own name.
  EXPECT_TRUE(WaitFor([] { return GetCounterValue(kCounterSent) == 3; }, 2000))
      << GetCounterValue(kCounterSent);
  const std::string log = OutLog();
  for (const std::string& path : paths)
    EXPECT_NE(log.find(fs::path(path).filename().string()), std::string::npos) << log;
  size_t oks = 0;
  for (size_t at = log.find("OK -- " + link_); at != std::string::npos;
       at = log.find("OK -- " + link_, at + 1))
    ++oks;
  EXPECT_EQ(oks, 3u) << log;
}

TEST_F(WdpLinkTest, AMissingSegmentHoldsTheMessageBackUntilItAppears) {
  ASSERT_NO_FATAL_FAILURE(StartLink({}));
  const std::string first = QueueDatagram(1), third = QueueDatagram(3);
  const std::string firstText = ReadTextFile(first), thirdText = ReadTextFile(third);
  SmppPeerLine sent;
  EXPECT_FALSE(NextSubmission(sent, 3000)) << "sent without segment 2: " << sent.Get("command");
  EXPECT_EQ(ReadTextFile(first), firstText);
  EXPECT_EQ(ReadTextFile(third), thirdText);
  const std::string second = QueueDatagram(2);
  ASSERT_TRUE(NextSubmission(sent, 15000));
  EXPECT_EQ(sent.Get("command"), "data_sm");
  EXPECT_EQ(sent.Get("message_payload"), "010102020303");
  EXPECT_TRUE(WaitFor([&] { return AllGone({first, second, third}); }, 5000));
}

TEST_F(WdpLinkTest, ASevenBitTextInTwoSegmentsIsSentAsOneText) {
  ASSERT_NO_FATAL_FAILURE(StartLink({}));
  // 150 characters each: more than one message holds.
  const std::string one(150, 'a'), two = std::string(149, 'b') + "c";
  const std::vector<std::string> paths = {
      QueueSegment(
          7, 2, 1,
          "UDH=050003070201\r\ndcs=00\r\nBinary=1\r\nData=" + Gsm7AfterHeader(one, 6) + "\r\n"),
      QueueSegment(
          7, 2, 2,
          "UDH=050003070202\r\ndcs=00\r\nBinary=1\r\nData=" + Gsm7AfterHeader(two, 6) + "\r\n"),
  };
  SmppPeerLine sent;
  ASSERT_TRUE(NextSubmission(sent, 15000));
  ASSERT_EQ(sent.Get("command"), "submit_sm");
  EXPECT_EQ(sent.Number("esm_class") & 0x40, 0) << "sent with a header";
  std::string expected;
  for (char c : one + two) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(c));
    expected += hex;
  }
  EXPECT_EQ(sent.Get("short_message") + sent.Get("message_payload"), expected);
  EXPECT_TRUE(WaitFor([&] { return AllGone(paths); }, 5000));
}

TEST_F(WdpLinkTest, APermanentErrorFailsTheWholeMessageOnce) {
  ASSERT_NO_FATAL_FAILURE(StartLink({"submit_status=11"}));
  const std::vector<std::string> paths = QueueDatagrams();
  SmppPeerLine sent;
  ASSERT_TRUE(NextSubmission(sent, 15000));
  EXPECT_EQ(sent.Get("command"), "data_sm");
  EXPECT_TRUE(WaitFor([&] { return AllGone(paths); }, 5000)) << "a segment stayed queued";
  EXPECT_TRUE(WaitFor([] { return GetCounterValue(kCounterFailed) == 1; }, 2000))
      << GetCounterValue(kCounterFailed);
  EXPECT_EQ(GetCounterValue(kCounterSent), 0u);
  EXPECT_EQ(OutLog().find("OK -- "), std::string::npos) << "a segment was logged as sent";
  // The failed message is kept whole.
  for (const std::string& path : paths)
    EXPECT_TRUE(fs::exists(GetFailedQueueFileName(path))) << "no copy of " << path;
  EXPECT_FALSE(NextSubmission(sent, 1500)) << "sent again as " << sent.Get("command");
}

TEST_F(WdpLinkTest, ATemporaryErrorLeavesEverySegmentQueued) {
  ASSERT_NO_FATAL_FAILURE(StartLink({"submit_status=20"}));
  const std::vector<std::string> paths = QueueDatagrams();
  const std::string second = ReadTextFile(paths[1]), third = ReadTextFile(paths[2]);
  SmppPeerLine sent;
  ASSERT_TRUE(NextSubmission(sent, 15000));
  EXPECT_EQ(sent.Get("command"), "data_sm");
  ASSERT_TRUE(WaitFor(
      [&] {
        return ReadTextFile(paths[0]).find("[ErrorDetail]\r\nRetryCount=1\r\n") !=
               std::string::npos;
      },
      5000))
      << ReadTextFile(paths[0]);
  EXPECT_EQ(ReadTextFile(paths[1]), second);
  EXPECT_EQ(ReadTextFile(paths[2]), third);
  EXPECT_EQ(GetCounterValue(kCounterRetry), 1u);
  EXPECT_EQ(GetCounterValue(kCounterSent), 0u);
}

TEST_F(WdpLinkTest, WithUseTlvTheSegmentsGoOneByOne) {
  ASSERT_NO_FATAL_FAILURE(StartLink({}, "WDPAdaptation=Yes\r\nUseTLV=Yes\r\n"));
  const std::vector<std::string> paths = QueueDatagrams();
  for (int n = 1; n <= 3; ++n) {
    SmppPeerLine sent;
    ASSERT_TRUE(NextSubmission(sent, 15000)) << "segment " << n;
    EXPECT_EQ(sent.Number("sar_segment_seqnum"), n) << sent.Get("command");
  }
  EXPECT_TRUE(WaitFor([&] { return AllGone(paths); }, 5000));
}

}  // namespace

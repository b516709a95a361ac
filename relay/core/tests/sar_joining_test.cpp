// Received segments in an SMS account's queue joined into one message: a
// long GSM 7-bit text on a mailbox login, gaps marked after the wait, and a
// WAP push MMS notification from a modem moved on to the gateway's inbound
// queue by the background thread.
#include "relay/core/sar_joining.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/accounts/sms_account_record.h"
#include "core/base/settings_keys.h"
#include "core/base/sms_charsets.h"
#include "core/base/sms_segments.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_file.h"
#include "core/wsp/mms_push.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "relay/core/relay_threads.h"
#include "testing/fake_clock.h"
#include "testing/queued_files.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

// The tests write segment files into one account's queue, run the joining over it and compare the
// directory's files afterwards, by name and by content. Most call the joining directly, with true
// as a login does and false as the background thread does; one starts the thread itself and stops
// it through the shared stop flag. The clock can be replaced, which lets the wait for a lost
// segment pass at once. SetUp removes the queues left by the test before, because the checks count
// files.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("sarjoin"));
namespace fs = std::filesystem;

// The length matters: three segments of 153 septets hold 307 to 459 septets. The braces are in the
// GSM extension table and take two septets each.
const char kText[] =
    "Dear Alice, the meeting moved to Thursday at 10:00 in room 4 {east wing}. Bring the "
    "figures for March and April, and the draft of the plan; Bob will bring coffee & cake. "
    "If you cannot come, call me on +44 7700 900123 before noon. The car park is closed for "
    "repairs, so take the bus (line 12) or walk from the station: it takes ten minutes. "
    "See you there! -- Carol @ HQ";

std::string Queue() {
  return GetUserQueueDir("alice");
}

// Binary mode keeps the line ends as written, and a file of the same name is replaced.
void WriteQueueFile(const std::string& name, const std::string& body) {
  fs::create_directories(Queue());
  std::ofstream(Queue() + name, std::ios::binary) << "[SMS]\r\n" << body;
}

// The text's segments as the gateway's receive path leaves them: packed
// septets behind the concatenation header, written last to first.
std::vector<SmsSegment> TextSegments(uint32_t reference) {
  std::vector<char> septets(kMaxGsmSeptets);
  int count = 0;
  Utf8ToGsm(kText, septets.data(), &count);
  ConcatOptions options;
  options.reference = reference;
  return SegmentSeptets(septets.data(), count, options);
}

// `n` has to be 1 to 9: the name is seven zeros and the number, so 10 would give nine characters
// instead of eight. `extra` adds whole lines after the usual keys.
void QueueSegment(int n, const SmsSegment& s, const std::string& extra = "") {
  WriteQueueFile("0000000" + std::to_string(n) + ".REQ",
                 "Sender=+447700900001\r\nPhoneNumber=alice\r\nUDH=" + s.udh +
                     "\r\nData=" + s.data + "\r\ndcs=00\r\nBinary=1\r\n" + extra);
}

class SarJoining : public ::testing::Test {
 protected:
  void SetUp() override {
    NameSettingsFiles();
    fs::remove_all(HaldenDirectory(GetProgramDataDirectory) + "USERS");
    fs::remove_all(GetSmsInDir());
    SetClockForTests(nullptr);
  }
  // The clock is put back here too, so a test that ends early on a failed assertion does not leave
  // the fake time to others.
  void TearDown() override { SetClockForTests(nullptr); }
};

TEST_F(SarJoining, ALongTextWaitsAsSegmentsUntilALoginJoinsItInSequenceOrder) {
  const std::vector<SmsSegment> segments = TextSegments(0x2A);
  ASSERT_EQ(segments.size(), 3u);
  // Written last to first, so the text can come out right only if the segment numbers decide the
  // order.
  for (int n = 3; n >= 1; --n) QueueSegment(n, segments[n - 1]);

  // The thread joins MMS notifications only: the text stays as segments.
  EXPECT_EQ(RecombineSARMessagesInTree(Queue(), false), 0);
  std::vector<QueuedFile> files = ReadQueuedFiles(Queue());
  ASSERT_EQ(files.size(), 4u);  // three segments and the scan marker
  // The scan renames a segment to its sender, reference in hex, total and number: reference 0x2A,
  // segment 1 of 3, gives "2A-3-1".
  EXPECT_EQ(files[0].name, "SAR-+447700900001-2A-3-1.REQ");
  EXPECT_EQ(files[3].name, "SCAN.FLG");

  EXPECT_EQ(RecombineSARMessagesInTree(Queue(), true), 1);
  files = ReadQueuedFiles(Queue());
  // The three segments are gone; the joined message and the scan marker remain.
  ASSERT_EQ(files.size(), 2u);
  const QueuedFile& joined = files[0];
  EXPECT_STREQ(joined.msg->Data, kText);
  EXPECT_EQ(joined.msg->Binary, 0);
  EXPECT_STREQ(joined.msg->UDH, "");
  EXPECT_STREQ(joined.msg->Sender, "+447700900001");
  EXPECT_STREQ(joined.msg->PhoneNumber, "alice");
  // Twelve characters are eight and ".REQ": the joined message has an ordinary queue name again,
  // not a segment name.
  EXPECT_EQ(joined.name.size(), 12u) << joined.name;
}

// A segment that never came: nothing is joined before the wait is over,
// then a text shows where it is missing; binary data, which cannot show a
// gap, stays as its segments.
TEST_F(SarJoining, AGapAfterTheWaitIsMarkedInATextAndKeepsBinaryDataAsSegments) {
  const std::vector<SmsSegment> segments = TextSegments(7);
  // Segment 2 is left out on purpose, so the set has a gap between two segments that did come.
  QueueSegment(1, segments[0]);
  QueueSegment(3, segments[2]);
  // The header's last three octets, 09 02 01, are reference 9, two segments, number 1; they return
  // in the name expected below, "9-2-1".
  WriteQueueFile("00000009.REQ",
                 "Sender=+447700900002\r\nUDH=050003090201\r\nData=0102\r\nBinary=1\r\ndcs=04\r\n");
  EXPECT_EQ(RecombineSARMessagesInTree(Queue(), true), 0);
  // Three waiting segments and the scan marker: nothing was joined or dropped.
  EXPECT_EQ(ReadQueuedFiles(Queue()).size(), 4u);

  // The clock moves 31 minutes on, which is past the wait, while the files stay as they were.
  gFakeNow = ToLocalTime(time(nullptr) + 31 * 60);
  SetClockForTests(FakeNow);
  EXPECT_EQ(RecombineSARMessagesInTree(Queue(), true), 1);
  const std::vector<QueuedFile> files = ReadQueuedFiles(Queue());
  ASSERT_EQ(files.size(), 3u);
  std::vector<char> first(1024), third(1024);
  // The expected text is built from the segments themselves. The 6 is the header's octets: 48
  // bits, so the first septet starts at bit 49, after one fill bit.
  HexSeptetsToUtf8(segments[0].data.c_str(), first.data(), first.size(), 6);
  HexSeptetsToUtf8(segments[2].data.c_str(), third.data(), third.size(), 6);
  EXPECT_EQ(std::string(files[0].msg->Data),
            std::string(first.data()) + "[segment 2 of 3 missing]" + third.data());
  EXPECT_EQ(files[1].name, "SAR-+447700900002-9-2-1.REQ");
  EXPECT_EQ(files[2].name, "SCAN.FLG");
}

// A sender that cannot stand in a segment name leaves its file alone.
TEST_F(SarJoining, ASenderWithAPathCharacterLeavesItsSegmentUntouched) {
  const std::vector<SmsSegment> segments = TextSegments(3);
  // A segment name separates its fields with "-", so a sender holding one could not be read back
  // from it; a slash or colon could lead out of the directory.
  for (const char* sender : {"../x", "a-b", "c:d"}) {
    SCOPED_TRACE(sender);
    // Each sender starts with an empty queue, so the file found below is its own.
    fs::remove_all(Queue());
    WriteQueueFile("00000001.REQ", std::string("Sender=") + sender + "\r\nUDH=" + segments[0].udh +
                                       "\r\nData=" + segments[0].data + "\r\nBinary=1\r\n");
    RecombineSARMessagesInTree(Queue(), true);
    EXPECT_TRUE(fs::exists(Queue() + "00000001.REQ"));
  }
}

// An m-notification-ind in two push segments, as a handset gets it.
std::vector<PushSegment> NotificationSegments() {
  std::vector<unsigned char> pdu = {0x8C, 0x82, 0x98, 'T',  '1',  0,    0x8D, 0x92, 0x89,
                                    0x01, 0x81, 0x8A, 0x80, 0x8E, 0x02, 0x10, 0x00, 0x88,
                                    0x05, 0x81, 0x03, 0x09, 0x3A, 0x80, 0x83};
  const std::string location = "http://mms.example/20261219/15/0A1B2C3D.MMS?id=%2B447700900123";
  pdu.insert(pdu.end(), location.begin(), location.end());
  pdu.push_back(0);
  const std::string push = BuildMmsPushHex(0x11, pdu.data(), pdu.size(), true);
  // The 120 digits are 60 zero octets that lengthen the push for the two segments the test
  // asserts. They stay in the joined data, which is compared whole.
  return SplitPushIntoSegments(push + std::string(120, '0'), 0x5C, false, false);
}

TEST_F(SarJoining, AModemsTwoSegmentMmsNotificationMovesOnToTheGatewaysInboundQueue) {
  SmsAccountRecord alice;
  alice.SetAccountName("alice");
  alice.SetSmtpLoginAllowed(1);
  ASSERT_EQ(StoreSmsAccountRecord(alice), 1);
  const std::vector<PushSegment> segments = NotificationSegments();
  ASSERT_EQ(segments.size(), 2u);
  for (int n = 2; n >= 1; --n)
    WriteQueueFile("0000000" + std::to_string(n) + ".REQ",
                   "Sender=+447700900001\r\nPhoneNumber=alice\r\nModemName=modem1\r\nUDH=" +
                       segments[n - 1].udh + "\r\nData=" + segments[n - 1].data +
                       "\r\ndcs=F5\r\nBinary=1\r\nReceiptRequested=Yes\r\n");
  // The same from a link that is no modem stays in the account's queue.
  fs::create_directories(Queue() + "00000001");
  // These files name no modem and have another sender, so they form a set of their own in a
  // subdirectory.
  for (int n = 1; n <= 2; ++n)
    std::ofstream(Queue() + "00000001/0000000" + std::to_string(n) + ".REQ")
        << "[SMS]\r\nSender=+447700900002\r\nUDH=" << segments[n - 1].udh
        << "\r\nData=" << segments[n - 1].data << "\r\nBinary=1\r\n";

  // The thread runs until the flag is set, so the flag has to be 0 before it starts.
  gRelayStopFlag.store(0);
  std::thread joiner(ThreadRecombineSARMessages, nullptr);
  const bool moved = WaitFor([] { return !ReadQueuedFiles(GetSmsInDir()).empty(); }, 20000);
  const bool joinedInPlace = WaitFor(
      [] {
        for (const QueuedFile& f : ReadQueuedFiles(Queue() + "00000001"))
          if (f.name.rfind("SAR-", 0) != 0 && f.name != "SCAN.FLG") return true;
        return false;
      },
      20000);
  // Stop and join come before the assertions: a failed one returns at once, and destroying a
  // thread that was not joined ends the whole program.
  gRelayStopFlag.store(1);
  joiner.join();
  gRelayStopFlag.store(0);
  ASSERT_TRUE(moved);
  ASSERT_TRUE(joinedInPlace);

  const std::vector<QueuedFile> inbound = ReadQueuedFiles(GetSmsInDir());
  ASSERT_EQ(inbound.size(), 1u);
  EXPECT_EQ(inbound[0].name.size(), 11u) << inbound[0].name;  // "%08X.in"
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(inbound[0].text.rfind("[SMS-IN]\r\nSender=+447700900001\r\n", 0), 0u)
      << inbound[0].text;
  // Length 06 leaves room for one element, 05 with its four octets; the concatenation element is
  // gone, as nothing is left to join.
  EXPECT_STREQ(inbound[0].msg->UDH, "0605040B8423F0");
  EXPECT_STREQ(inbound[0].msg->ModemName, "modem1");
  EXPECT_EQ(inbound[0].msg->dcs, 0xF5);
  EXPECT_NE(inbound[0].msg->MessageFlags & kFlagReceiptRequested, 0u);
  EXPECT_EQ(std::string(inbound[0].msg->Data), segments[0].data + segments[1].data);
  // In the account's queue only the marker and the other link's subdirectory may remain.
  for (const QueuedFile& f : ReadQueuedFiles(Queue()))
    EXPECT_TRUE(f.name == "SCAN.FLG" || f.path.rfind("00000001/", 0) == 0) << f.path;
}

// Bits 2 and 3 choose the alphabet in the low groups, so 0x18 is 0x10 with the Unicode bit. In the
// 0xF0 group bit 2 alone chooses between septets and 8-bit data. 0x04, 0xF4 and 0xC0 are neither
// septets nor Unicode.
TEST(SarCodingSchemes, SeptetAndUnicodeTestsFollowTheCodingGroups) {
  const struct {
    int dcs;
    bool septet, unicode;
  } cases[] = {{0x00, true, false},  {0x04, false, false}, {0x08, false, true},
               {0x10, true, false},  {0x18, false, true},  {0xF0, true, false},
               {0xF4, false, false}, {0xC0, false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsSeptetDcs(c.dcs), c.septet) << c.dcs;
    EXPECT_EQ(IsUnicodeDcs(c.dcs), c.unicode) << c.dcs;
  }
}

}  // namespace

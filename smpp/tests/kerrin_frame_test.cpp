// The library's frame and transport helpers on their own: sequence numbers
// per connection, the packet trace, the setting rules, dotted addresses
// and connecting.
#include "smpp/kerrin_frame.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "outside/halden/halden.h"
#include "platform/sockets.h"
#include "smpp/kerrin_frame_testing.h"
#include "smpp/pdu.h"
#include "smpp/transport.h"
#include "testing/test_home.h"

namespace {

// Gives each test a private home with a "TOLVA.INI" it can replace while running, and a way to
// read back the trace files the library wrote. Settings replaces the whole file instead of adding
// to it, so a test that calls it twice keeps nothing of the first text. The trace switch and the
// log state live outside the fixture and outlast a test, which is why TearDown resets them before
// it removes the home.
class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("kerrin-frame");
    ASSERT_FALSE(home_.empty());
    Settings("");
  }
  void TearDown() override {
    SetSmppDebugEnabled(false);
    ResetSmppDebugLogState();
    RemoveTestHome(home_);
  }
  void Settings(const std::string& text) {
    const std::string path = home_ + "/TOLVA.INI";
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // library is told of the file.
    std::ofstream(path, std::ios::binary) << text;
    SMSIniSetFilename(path.c_str());
    // Values already looked up are dropped too; without this a second call within one test could
    // still be answered from the first text.
    ResetSmppSettingsCache();
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string home_;
};

TEST_F(FrameTest, SequenceNumbersStayWithinThirtyOneBitsAndNeverZero) {
  const Socket s = CreateTcpSocket();
  ASSERT_NE(s, kInvalidSocket);
  struct Case {
    uint32_t set;
    uint32_t first;
    uint32_t second;
  };
  // Bit 31 is dropped and zero becomes 1: 0xFFFFFFFF starts at 0x7FFFFFFF, while 0x80000000 leaves
  // 0 and so starts at 1. After 0x7FFFFFFF the count goes on at 1, not 0.
  const Case cases[] = {{0x7FFFFFFE, 0x7FFFFFFE, 0x7FFFFFFF},
                        {0x7FFFFFFF, 0x7FFFFFFF, 1},
                        {0xFFFFFFFF, 0x7FFFFFFF, 1},
                        {0x80000000, 1, 2},
                        {0, 1, 2}};
  for (const Case& c : cases) {
    SetSequenceNumber(s, c.set);
    EXPECT_EQ(NextSequenceNumber(s), c.first) << std::hex << c.set;
    EXPECT_EQ(NextSequenceNumber(s), c.second) << std::hex << c.set;
  }
  CloseSocket(s);
}

TEST_F(FrameTest, ASocketNumberUsedAgainStartsAFreshConnection) {
  const Socket first = CreateTcpSocket();
  ASSERT_NE(first, kInvalidSocket);
  SetSequenceNumber(first, 500);
  EXPECT_EQ(NextSequenceNumber(first), 500u);
  // Leaves an unfinished PDU of three bytes behind, so that the old connection has both a number
  // and a fragment which the next one could wrongly inherit.
  StorePartialPdu(first, {0, 0, 0}, 0);
  CloseSocket(first);
  const Socket second = CreateTcpSocket();
  // Fatal on purpose: with a different socket number the checks below would pass without showing
  // anything about reuse.
  ASSERT_EQ(second, first) << "the system is expected to hand out the lowest free number";
  EXPECT_EQ(NextSequenceNumber(second), 1u);
  uint32_t start = 0;
  EXPECT_TRUE(TakePartialPdu(second, &start).empty());
  CloseSocket(second);
}

TEST_F(FrameTest, RandomStartsFollowTheirRecurrence) {
  Settings("[TOLVA]\r\nSMPPSeqRandom=Yes\r\n");
  const uint32_t a = GetInitialSequenceNumber();
  const uint32_t b = GetInitialSequenceNumber();
  // Unsigned arithmetic wraps modulo 2^32 and the mask then drops bit 31. A state of 1, for
  // example, gives 1345 + 9876543 = 9877888.
  auto next = [](uint32_t state) {
    const uint32_t v = (state * 1345u + 9876543u) & 0x7FFFFFFF;
    return v == 0 ? 1u : v;
  };
  EXPECT_TRUE(b == next(a) || b == next(a | 0x80000000u)) << a << " " << b;
  EXPECT_NE(a, 0u);
  Settings("[TOLVA]\r\nSMPPSeqRandom=No\r\n");
  EXPECT_EQ(GetInitialSequenceNumber(), 1u);
}

TEST_F(FrameTest, TheFirstTraceLineAfterLoadRollsTheOldLogOver) {
  const std::string logs = HaldenDirectory(GetDebugLogDirectory);
  std::ofstream(logs + "SMPPDEBUG.LOG", std::ios::binary) << "old line\r\n";
  // Makes the next trace line count as the first since loading, the one that moves the existing
  // log to the .BAK file. The second line must then be appended without another rollover.
  ResetSmppDebugLogState();
  SetSmppDebugRolloverPauseMs(0);
  SetSmppDebugEnabled(true);
  SmppDebugLog("First", "one %d", 1);
  SmppDebugLog("Second", "two");
  EXPECT_EQ(Read(logs + "SMPPDEBUG.BAK"), "old line\r\n");
  const std::string log = Read(logs + "SMPPDEBUG.LOG");
  EXPECT_NE(log.find("First:  one 1\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Second:  two\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("old line"), std::string::npos);
}

TEST_F(FrameTest, DumpsShowSixteenBytesALineAndNeverAPassword) {
  ResetSmppDebugLogState();
  SetSmppDebugRolloverPauseMs(0);
  SetSmppDebugEnabled(true);
  std::vector<uint8_t> twenty(20, 'A');
  // The length overwrites the first four of the twenty bytes, so the dump has a row of sixteen
  // bytes and a second row of four, all 0x41.
  WriteBigEndian32(twenty.data(), 20);
  SmppDumpPacket(true, 5, twenty.size(), twenty.data());
  PduWriter bind(kBindTransmitter, 0, 1);
  bind.AddCString("quor", kMaxSystemIdLength, "system_id");
  bind.AddCString("s3cret", kMaxPasswordLength, "password");
  bind.AddCString("", kMaxSystemTypeLength, "system_type");
  const std::vector<uint8_t> pdu = bind.Finish();
  SmppDumpPacket(true, 5, pdu.size(), pdu.data());
  const std::string log = Read(HaldenDirectory(GetDebugLogDirectory) + "SMPPDEBUG.LOG");

  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[0].find("->:  20 byte packet"), std::string::npos) << lines[0];
  // The second row: four bytes as hex from the start of the field, the
  // same four as characters from column 60 of it.
  const size_t field = lines[2].find(":  ") + 3;
  // Four bytes at three columns each fill the first 12 characters, and the text column starts at
  // 60, so the row ends at 64. getline strips only the LF, hence one more for the CR.
  const std::string row = lines[2].substr(field);
  EXPECT_EQ(row.substr(0, 12), "41 41 41 41 ");
  EXPECT_EQ(row.size(), 64u + 1) << "ends after the last character (and the CR)";
  EXPECT_EQ(row.substr(60, 4), "AAAA");
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  // The password follows the 16-byte header and the five bytes of "quor" with its terminator, so
  // it starts at offset 21. Its first three bytes therefore share the second row and would show up
  // as this run.
  EXPECT_EQ(log.find("73 33 63"), std::string::npos);
  EXPECT_NE(log.find("******"), std::string::npos);
}

TEST_F(FrameTest, SettingsFollowTheirSectionRules) {
  Settings(
      "[SMPP]\r\nSourceTON=1\r\nGSMPack=Yes\r\nCommandTimeout=0\r\n"
      "[SMPP - A]\r\nSourceTON=\r\nCommandTimeout=300\r\nUnicodeDCS=08\r\n");
  // The link's own SourceTON is present but empty, which counts as not set: the lookup goes on to
  // [SMPP] and finds 1 before the default of 255 is needed.
  EXPECT_EQ(SmppSettingNumber(SettingScope::kLinkThenSmpp, "SMPP - A", "SourceTON", 255), 1);
  EXPECT_TRUE(SmppSettingBool(SettingScope::kLink, nullptr, "GSMPack", false));
  // Under kLink a named link does not fall back to [SMPP], so the Yes there is ignored; only a
  // null link reads that section.
  EXPECT_FALSE(SmppSettingBool(SettingScope::kLink, "SMPP - A", "GSMPack", false));
  // A time-out of 0 in [SMPP] is not taken literally but yields 120 seconds.
  EXPECT_EQ(CommandTimeoutSeconds(nullptr), 120);
  EXPECT_EQ(CommandTimeoutSeconds("SMPP - A"), 300);
  uint32_t dcs = 0;
  EXPECT_EQ(SmppSettingHex(SettingScope::kLinkOnly, "SMPP - A", "UnicodeDCS", &dcs), 1);
  EXPECT_EQ(dcs, 8u);
  EXPECT_EQ(SmppSettingHex(SettingScope::kLinkOnly, nullptr, "UnicodeDCS", &dcs), 0);
}

TEST(DottedAddress, CanonicalFormsAndRefusals) {
  struct Case {
    const char* in;
    int result;
    const char* out;
  };
  // Missing parts are filled with zeros and blanks removed, with the port kept. As first part, 256
  // turns into the wildcard, whereas 0 and 300 are refused.
  const Case cases[] = {
      {"10.0.0.5", 1, "10.0.0.5"},
      {" 10.1.*.5 :80", 1, "10.1.*.5:80"},
      {"10.1", 1, "10.1.0.0"},
      {"256.1.1.1", 1, "*.1.1.1"},
      {"0.1.2.3", 0, "0.1.2.3"},
      {"1.2.3.4.5", 0, "1.2.3.4.5"},
      {"300.1.1.1", 0, "300.1.1.1"},
      {"smsc.example", 0, "smsc.example"},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    char text[64];
    std::snprintf(text, sizeof text, "%s", c.in);
    EXPECT_EQ(IsDottedAddress(text, sizeof text), c.result) << c.in;
    if (c.result == 1) {
      EXPECT_STREQ(text, c.out) << c.in;
    }
  }
}

TEST(ConnectToServer, NamesWithAnInstanceNumberAndDottedAddresses) {
  int stage = 0, error = 0;
  const Socket listener = TcpListen("127.0.0.1", 0, 4, &stage, &error);
  ASSERT_NE(listener, kInvalidSocket);
  const int port = SocketLocalPort(listener);
  // Nothing accepts these connections; the listener's backlog is enough for the system to complete
  // them.
  for (const char* host : {"127.0.0.1", "localhost#2"}) {
    const Socket s = CreateTcpSocket();
    EXPECT_EQ(ConnectToServer(s, host, port), 0) << host;
    CloseSocket(s);
  }
  CloseSocket(listener);
  const Socket s = CreateTcpSocket();
  EXPECT_EQ(ConnectToServer(s, "127.0.0.1", port), 1);
  CloseSocket(s);
}

}  // namespace

namespace {

TEST(TlsLayer, ASessionWithoutAUsableTlsLibraryIsNeverSentInClearText) {
  // This program has no libcorvin.so beside it: TLS is not usable.
  const std::string empty = MakeTestHome("kerrin-no-tls");
  setenv("QUOR_LIB_DIR", empty.c_str(), 1);
  ASSERT_EQ(KerrinTls(), nullptr);
  // With both ends in hand, the test can count what was sent at one end and what was left unread
  // at the other.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  void* session = reinterpret_cast<void*>(0x1);  // what a caller's TLS session would be
  const std::vector<uint8_t> pdu = BuildHeaderOnlyPdu(kEnquireLink, 0, 1);
  EXPECT_EQ(SendData(pair[0], session, pdu.data(), pdu.size()), -1);
  EXPECT_EQ(BytesWaiting(pair[1]), 0) << "nothing went out in clear text";
  // Nor is anything read as if it were clear text.
  ASSERT_EQ(SendBytes(pair[1], pdu.data(), pdu.size()), 16);
  uint8_t buffer[kPduBufferSize];
  int error = 0;
  EXPECT_EQ(WaitForResponseSMPP(pair[0], session, "", PduHeader{}, buffer, 0, ReaderMode::kClient,
                                "", &error),
            0);
  EXPECT_EQ(error, 1);
  // The whole 16-byte header is still in the socket, so the failed wait consumed nothing.
  EXPECT_EQ(BytesWaiting(pair[0]), 16);
  close(pair[0]);
  close(pair[1]);
  RemoveTestHome(empty);
}

}  // namespace

namespace {

// The first bytes go out without a wait; what the socket does not take at
// once follows under the send time-out, in order, and the caller's setting
// (none) is left as it was.
TEST(SendData, APduLargerThanTheSocketBufferArrivesWholeAndInOrder) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int small = 4096;
  ASSERT_EQ(setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::vector<uint8_t> big(1 << 20);
  // i * 7 alone repeats every 256 bytes; the i / 251 term shifts the pattern, so a lost or swapped
  // block is noticed. Byte 0 is 0, for instance, and byte 256 is 1.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + i / 251);
  std::vector<uint8_t> got;
  std::thread reader([&] {
    uint8_t buffer[1000];  // small reads, so the sender must wait for room
    while (got.size() < big.size()) {
      const long n = RecvBytes(pair[1], buffer, sizeof buffer);
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
  });
  EXPECT_EQ(SendData(pair[0], nullptr, big.data(), big.size()), static_cast<long>(big.size()));
  // Only after the join may this thread look at what the reader collected.
  reader.join();
  EXPECT_TRUE(got == big) << "every byte once, in order";
  EXPECT_EQ(SocketSendTimeout(pair[0]), 0u);
  close(pair[0]);
  close(pair[1]);
}

TEST(SendData, APeerThatStopsReadingEndsTheSendInsteadOfHoldingIt) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // The caller's own limit stands; without one the library applies its own.
  ASSERT_EQ(SetSocketSendTimeout(pair[0], 200), 1);
  // Nobody reads the other end, and 8 MiB is meant to exceed what the two socket buffers hold, so
  // the send has to stall.
  const std::vector<uint8_t> big(8 << 20, 0x41);
  const auto start = std::chrono::steady_clock::now();
  // Part of the data may already have been taken by the socket; the result is still -1, not a
  // partial count.
  EXPECT_EQ(SendData(pair[0], nullptr, big.data(), big.size()), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(SocketSendTimeout(pair[0]), 200u);
  close(pair[0]);
  close(pair[1]);
}

}  // namespace

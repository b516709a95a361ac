// The mail primitives: the three readers over a socket pair fed in pieces,
// the DNS answer parser over packets built byte by byte (bounds, pointer
// loops, eleven records, a name error), the name-server list of the
// resolver settings, and the servers one look-up asks only once.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/base/settings_keys.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/sockets.h"
#include "relay/connections/dns_mx.h"
#include "relay/connections/mail_sockets.h"
#include "testing/test_home.h"

namespace {

// Registered during static initialisation, because gtest has to know an environment before the
// tests are run. gtest takes ownership of the object, so nothing here may delete it.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("mailprim"));

// A connected pair: [0] is read by the readers, [1] written by the test.
struct Pair {
  // -1 marks an end that is not open; the destructor skips it.
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) CloseSocket(f);
  }
  // The ASSERT leaves Write alone, not the calling test: after a failed send the caller carries
  // on, with the failure recorded.
  void Write(const std::string& text) const {
    ASSERT_EQ(SendBytes(fd[1], text.data(), text.size()), static_cast<long>(text.size()));
  }
  // Setting the slot back to -1 keeps the destructor from closing the same number twice, when it
  // could already belong to another descriptor.
  void CloseWriter() {
    CloseSocket(fd[1]);
    fd[1] = -1;
  }
};

// A line with "-" after its code, or with nothing after it, does not end the reply: in the third
// case "220-a" and the bare "220" are gathered, and "220 ready" decides. The first digit is not
// the whole rule, since 000 gives 1 but 199 gives 0.
TEST(WaitForResponseSMTP, TheFirstFinalLineDecidesAndPiecesAreGathered) {
  const struct {
    std::vector<std::string> pieces;
    int result;
    const char* reply;
  } cases[] = {
      {{"250-first\r\n250 last\r\n"}, 1, "250-first\r\n250 last\r\n"},
      {{"550 no such user\r\n"}, 0, "550 no such user\r\n"},
      {{"22", "0-a\r\n220", "\r\n", "220 ready\n"}, 1, "220-a\r\n220\r\n220 ready\n"},
      {{"000 odd but positive\r\n"}, 1, "000 odd but positive\r\n"},
      {{"199 not positive\r\n"}, 0, "199 not positive\r\n"},
      {{"354 go\r\nDATA-TAIL"}, 1, "354 go\r\n"},
  };
  for (const auto& c : cases) {
    Pair pair;
    // The pause between writes lets the reader meet a line cut in the middle, such as "22" and
    // then "0-a". The thread uses `pair` and `c` by reference, so it is joined before the pass
    // ends.
    std::thread writer([&] {
      for (const std::string& piece : c.pieces) {
        pair.Write(piece);
        SleepMs(20);
      }
    });
    MailConnection connection{pair.fd[0], {}};
    std::string reply;
    // EXPECT rather than ASSERT: leaving the test here would destroy a thread that is still
    // joinable, which ends the whole program.
    EXPECT_EQ(WaitForResponseSMTP(connection, reply, 5), c.result) << c.reply;
    EXPECT_EQ(reply, c.reply);
    writer.join();
  }
  // A closed connection without a final line fails with what came.
  Pair pair;
  pair.Write("220");
  // Closing the end turns "nothing more yet" into end of stream, so the reader can give up on the
  // unfinished "220".
  pair.CloseWriter();
  MailConnection connection{pair.fd[0], {}};
  std::string reply;
  EXPECT_EQ(WaitForResponseSMTP(connection, reply, 5), 0);
  EXPECT_EQ(reply, "220");
}

TEST(WaitForResponsePOP3, LinesArriveOneAtATimeAndPipelinedOnesWait) {
  Pair pair;
  // One write carries a line ended by CRLF, a line ended by a bare LF and the first half of a
  // third, so a single read may take in more than the caller asked for.
  pair.Write("MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\nQU");
  MailConnection connection{pair.fd[0], {}};
  std::string line;
  ASSERT_EQ(WaitForResponsePOP3(connection, line, 5), 1);
  EXPECT_EQ(line, "MAIL FROM:<a@b>");
  ASSERT_EQ(WaitForResponsePOP3(connection, line, 5), 1);
  EXPECT_EQ(line, "RCPT TO:<c@d>");
  // Completes the "QU" of the first write. The line comes out whole only if the earlier calls kept
  // that tail.
  pair.Write("IT\r\n");
  ASSERT_EQ(WaitForResponsePOP3(connection, line, 5), 1);
  EXPECT_EQ(line, "QUIT");
  pair.CloseWriter();
  EXPECT_EQ(WaitForResponsePOP3(connection, line, 5), 0);
}

TEST(WaitForResponseMultiLinePOP3, TheDataEndsAtTheDotLineWithItsExactLength) {
  const struct {
    std::string sent;
    // Decides what a leading -ERR means. When true it is ordinary data and reading goes on to the
    // dot line; when false that first line ends the answer with 0, and what follows it stays
    // pending.
    bool whole;
    int result;
    // The dot line itself is left out, and doubled dots are not undone here: "..b" comes back as
    // "..b".
    std::string text;
    std::string left;
  } cases[] = {
      {"a\r\n..b\r\n.\r\nQUIT\r\n", true, 1, "a\r\n..b\r\n", "QUIT\r\n"},
      {".\r\n", true, 1, "", ""},
      {"x\n.\n", true, 1, "x\n", ""},
      {"-ERR no\r\nmore\r\n.\r\n", true, 1, "-ERR no\r\nmore\r\n", ""},
      {"-ERR no\r\nmore\r\n.\r\n", false, 0, "-ERR no\r\n", "more\r\n.\r\n"},
      {"a\r\n.b\r\n.\r\n", true, 1, "a\r\n.b\r\n", ""},
  };
  for (const auto& c : cases) {
    Pair pair;
    pair.Write(c.sent);
    MailConnection connection{pair.fd[0], {}};
    std::string text;
    EXPECT_EQ(WaitForResponseMultiLinePOP3(connection, text, 5, c.whole), c.result) << c.sent;
    EXPECT_EQ(text, c.text) << c.sent;
    EXPECT_EQ(connection.pending, c.left) << c.sent;
  }
}

TEST(WaitForResponseMultiLinePOP3, DataPastTheLimitIsReadToItsEndButNotKept) {
  Pair pair;
  MailConnection connection{pair.fd[0], {}};
  // The data goes out from a second thread because a socket buffer holds a limited amount: with
  // writer and reader on one thread, the write would block before the reader started.
  std::thread writer([&] {
    const std::string line(1000, 'x');
    std::string block;
    for (int i = 0; i < 1000; ++i) block += line + "\r\n";
    // A block is 1000 lines of 1002 bytes, 1,002,000 in all. The loop runs while the total is not
    // above the limit, so the data sent ends up past it by at most one block.
    for (size_t sent = 0; sent <= kMailDataLimit; sent += block.size()) pair.Write(block);
    pair.Write(".\r\nQUIT\r\n");
  });
  std::string text;
  bool oversized = false;
  // Too much data is not a failed read: the result stays 1, the flag tells of the excess, and the
  // text is empty rather than cut short. Reading to the dot line leaves the next command in place.
  EXPECT_EQ(WaitForResponseMultiLinePOP3(connection, text, 10, true, &oversized), 1);
  writer.join();
  EXPECT_TRUE(oversized);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(connection.pending, "QUIT\r\n");
}

// --- DNS ---------------------------------------------------------------------

std::string Name(const std::string& dotted) {
  // Wire form of a name: a length byte before each label and a zero byte at the end, so
  // "far.example" becomes 3 far 7 example 0, 13 bytes.
  std::string out;
  size_t at = 0;
  while (at < dotted.size()) {
    const size_t dot = dotted.find('.', at);
    const std::string label =
        dotted.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    out += static_cast<char>(label.size());
    out += label;
    // After a trailing dot `at` equals the size and the loop ends without adding an empty label.
    at = dot == std::string::npos ? dotted.size() : dot + 1;
  }
  // The character is appended, not the literal "\0", which would count as an empty C string and
  // add nothing.
  return out + '\0';
}

// High byte first, as DNS orders its numbers: 20 becomes 00 14.
std::string U16(unsigned v) {
  return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

// Twelve bytes, the last count (additional records) fixed at 0. The question therefore starts at
// offset 12, which is what the pointer C0 0C in the records refers to.
std::string Header(unsigned flags, unsigned qd, unsigned an, unsigned ns) {
  return U16(0x1234) + U16(flags) + U16(qd) + U16(an) + U16(ns) + U16(0);
}

// Type 15 is MX and class 1 is IN. For "far.example" this takes 13 + 4 = 17 bytes, so the first
// record starts at offset 29.
std::string Question(const std::string& domain) {
  return Name(domain) + U16(15) + U16(1);
}

// `owner` is already in wire form, unlike the dotted names above. The time to live, 60 seconds,
// starts with zero bytes and so needs its explicit length of 4.
std::string Record(const std::string& owner, unsigned type, const std::string& data) {
  return owner + U16(type) + U16(1) + std::string("\0\0\0\x3c", 4) + U16(data.size()) + data;
}

MxAnswer Parse(const std::string& packet) {
  return ParseMXAnswer(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
}

TEST(ParseMXAnswer, ReadsRecordsWithinThePacketOnly) {
  // Two MX records, the second's name compressed onto the question.
  const std::string question = Question("far.example");
  std::string packet = Header(0x8180, 1, 2, 0) + question +
                       Record("\xC0\x0C", 15, U16(20) + Name("mx2.far.example")) +
                       Record("\xC0\x0C", 15, U16(10) + std::string("\x03mx1\xC0\x0C", 6));
  MxAnswer answer = Parse(packet);
  ASSERT_EQ(answer.kind, MxAnswer::Kind::kAnswers);
  ASSERT_EQ(answer.mx.size(), 2u);
  EXPECT_EQ(answer.mx[1].host, "mx1.far.example");
  // Before this call the records stand in packet order, with mx1 second; sorting puts the lowest
  // preference first.
  SortMxResults(answer.mx);
  EXPECT_EQ(answer.mx[0].preference, 10u);

  // Every shorter copy of it is cut somewhere: none reads past its end.
  for (size_t n = 0; n < packet.size(); ++n) {
    const std::string cut = packet.substr(0, n);
    const MxAnswer partial = ParseMXAnswer(reinterpret_cast<const uint8_t*>(cut.data()), n);
    // This covers cuts after the first complete record too: an answer that is not whole yields
    // nothing, not the part that could be read.
    EXPECT_EQ(partial.kind, MxAnswer::Kind::kNone) << n;
  }
  // A pointer to itself, or forward, is no name.
  // (The exchange name stands at offset 43 = 0x2B.)
  for (const char* pointer : {"\xC0\x2B", "\xC0\x2D"})
    EXPECT_EQ(Parse(Header(0x8180, 1, 1, 0) + question +
                    Record("\xC0\x0C", 15, U16(5) + std::string(pointer, 2) + "\x00\x00"))
                  .kind,
              MxAnswer::Kind::kNone);
  // A name error counts only from an authoritative server.
  EXPECT_EQ(Parse(Header(0x8583, 1, 0, 1) + question).kind, MxAnswer::Kind::kNameError);
  // Both packets carry response code 3. This one lacks the bit 0x0400, which marks an
  // authoritative answer.
  EXPECT_EQ(Parse(Header(0x8183, 1, 0, 0) + question).kind, MxAnswer::Kind::kNone);
  // A CNAME before any MX, and a referral's name servers.
  answer = Parse(Header(0x8180, 1, 1, 0) + question + Record("\xC0\x0C", 5, Name("real.example")));
  EXPECT_EQ(answer.canonicalName, "real.example");
  answer = Parse(Header(0x8100, 1, 0, 2) + question + Record("\xC0\x0C", 2, Name("ns1.example")) +
                 Record("\xC0\x0C", 2, Name("ns2.example")));
  ASSERT_EQ(answer.kind, MxAnswer::Kind::kReferral);
  EXPECT_EQ(answer.referrals, (std::vector<std::string>{"ns1.example", "ns2.example"}));
}

TEST(ParseMXAnswer, ElevenRecordsKeepTheFirstTenThenSortThem) {
  const std::string question = Question("far.example");
  std::string packet = Header(0x8180, 1, 11, 0) + question;
  // Preferences fall from 100 to 90, so the eleventh record is the best one and is still dropped.
  // Of the ten kept, mx9 with 91 sorts first and mx0 with 100 last.
  for (unsigned i = 0; i < 11; ++i)
    packet += Record("\xC0\x0C", 15, U16(100 - i) + Name("mx" + std::to_string(i) + ".example"));
  MxAnswer answer = Parse(packet);
  ASSERT_EQ(answer.mx.size(), 10u);
  SortMxResults(answer.mx);
  EXPECT_EQ(answer.mx.front().host, "mx9.example");
  EXPECT_EQ(answer.mx.back().host, "mx0.example");
}

TEST(BuildMXQuery, OnlyDomainsThatFormAQuestion) {
  EXPECT_EQ(
      BuildMXQuery("a.example.", 0x0102),
      std::string("\x01\x02\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) + Question("a.example"));
  EXPECT_TRUE(BuildMXQuery("", 1).empty());
  // An empty label inside the name would be written as a zero byte and end the name early.
  EXPECT_TRUE(BuildMXQuery("a..example", 1).empty());
  // A label may have 63 bytes at most; this one has 64.
  EXPECT_TRUE(BuildMXQuery(std::string(64, 'a') + ".example", 1).empty());
  std::string longName;
  // Nine labels of 30 characters, with their dots, and "example" make 286 characters: each label
  // is allowed, but the name passes the limit of 255.
  for (int i = 0; i < 9; ++i) longName += std::string(30, 'a') + ".";
  EXPECT_TRUE(BuildMXQuery(longName + "example", 1).empty());
}

TEST(GetDNSServerList, NameserverLinesElseTheRootServers) {
  const std::string path = HaldenDirectory(GetProgramDataDirectory) + "resolv.conf";
  // The unnamed stream is closed at the end of the statement, so the file is complete before it is
  // read. One line holds two addresses separated by a comma, the other uses a tab and a port after
  // "#".
  std::ofstream(path) << "# comment\nsearch example\nnameserver 10.0.0.1,10.0.0.2\n"
                         "nameserver\t127.0.0.1#5353 \n";
  MirelIniWriteProfileString("MIREL", "DNSResolverFile", path.c_str());
  std::vector<std::string> list;
  EXPECT_EQ(GetDNSServerList(list), 3);
  EXPECT_EQ(list, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "127.0.0.1#5353"}));
  std::ofstream(path) << "search example\n";
  list.clear();
  // The result counts the servers found in the file, not the list: it is 0 although five root
  // servers were filled in.
  EXPECT_EQ(GetDNSServerList(list), 0);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0], "a.root-servers.net");
}

TEST(QueryMXRecord, AServerAlreadyAskedInTheLookUpIsNotAskedAgain) {
  std::vector<std::string> asked = {"127.0.0.1#53"};
  std::vector<MxResult> mx;
  // The server already stands in `asked`, so the call returns 1 and adds nothing; a second entry
  // would mean it had been taken as a new server.
  EXPECT_EQ(QueryMXRecord(asked, "far.example", "127.0.0.1#53", mx, 20, 1), 1);
  EXPECT_EQ(asked.size(), 1u);
}

}  // namespace

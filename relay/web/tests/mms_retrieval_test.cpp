// Retrieval over HTTP in process: the target and Range readers by table,
// then stored messages served over a socket pair -- the recipient's version
// fitted, 304, 206 and 416 answers, and the bookkeeping that follows only
// a whole answer.  The process test (relay/mirel/tests) fetches with curl.
#include "relay/web/mms_retrieval.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "core/queue/queue_dirs.h"
#include "outside/halden/halden.h"
#include "platform/shared_file.h"
#include "platform/sockets.h"
#include "relay/core/message_store.h"
#include "relay/core/relay_settings.h"
#include "relay/web/relay_handlers.h"
#include "relay/web/relay_http.h"
#include "testing/test_home.h"

namespace {

// The pointer is there only so that registration runs during static initialization, before the
// first test starts. GoogleTest owns the environment object afterwards, so nothing here may delete
// it.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("ret"));

// Bounds are inclusive, so a file of 5000 bytes ends at 4999. An end past the file is clamped,
// even one of 23 digits that no 64-bit integer holds, and a suffix counts back from the end:
// "-500" gives 5000 - 500 = 4500 to 4999. Of several ranges the first alone is answered. A
// malformed or reversed value yields the whole file, while a well-formed one that selects no byte
// is unsatisfiable.
TEST(RetrievalRange, ValuesAreReadAsHttpSaysOnAFileOf5000Bytes) {
  struct Case {
    const char* value;
    RangeAnswer answer;
    uint64_t first, last;
  } cases[] = {
      {"bytes=0-1023", RangeAnswer::kPartial, 0, 1023},
      {"BYTES=100-", RangeAnswer::kPartial, 100, 4999},
      {"bytes=4999-4999", RangeAnswer::kPartial, 4999, 4999},
      {"bytes=4000-99999999999999999999999", RangeAnswer::kPartial, 4000, 4999},
      {"bytes=-500", RangeAnswer::kPartial, 4500, 4999},  // the last 500 bytes
      {"bytes=-9000", RangeAnswer::kPartial, 0, 4999},
      {"bytes=10-20, 30-40", RangeAnswer::kPartial, 10, 20},
      {"bytes=5000-", RangeAnswer::kUnsatisfiable, 0, 0},
      {"bytes=-0", RangeAnswer::kUnsatisfiable, 0, 0},
      {"bytes=20-10", RangeAnswer::kWhole, 0, 0},  // ignored, as HTTP says
      {"bytes=7", RangeAnswer::kWhole, 0, 0},
      {"bytes=", RangeAnswer::kWhole, 0, 0},
      {"items=0-10", RangeAnswer::kWhole, 0, 0},
  };
  for (const Case& c : cases) {
    ByteRange range;
    EXPECT_EQ(ParseRangeHeader(c.value, 5000, range), c.answer) << c.value;
    // The bounds mean something for a partial answer alone; the zeros in the other rows are
    // placeholders and are not compared.
    if (c.answer == RangeAnswer::kPartial) {
      EXPECT_EQ(range.first, c.first) << c.value;
      EXPECT_EQ(range.last, c.last) << c.value;
    }
  }
  // An empty file has no byte to give, so even a suffix range is unsatisfiable here, although a
  // suffix longer than a file with content is clamped to the whole of it.
  ByteRange range;
  EXPECT_EQ(ParseRangeHeader("bytes=0-10", 0, range), RangeAnswer::kUnsatisfiable);
  EXPECT_EQ(ParseRangeHeader("bytes=-10", 0, range), RangeAnswer::kUnsatisfiable);
}

// A compact name is 13 characters: "1AC5K3FA9C201" reads as hexadecimal 1A = 26 for the year, C =
// 12 for the month, then base-62 5 for the day and K = 20 for the hour, and the last eight
// characters are kept, giving 20261205/20/3FA9C201.mms. A name that fails to expand stays as asked
// and yields no recipient. Parts made of dots are dropped, not resolved, so "x/../" leaves "x/". A
// refused name such as URL.DB still returns 1, but with an empty name, so callers must look at the
// name too.
TEST(RetrievalTarget, NamesStayInsideTheStoreAndCompactNamesAreExpanded) {
  const std::string store = GetMMSDataDir();
  struct Case {
    const char* target;
    const char* name;
    const char* recipient;
    const char* reply;
  } cases[] = {
      {"/20261218/05/3FA9C201.MMS?id=+447700900123", "20261218/05/3FA9C201.MMS", "+447700900123",
       ""},
      {"/1AC5K3FA9C201?I447700900123", "20261205/20/3FA9C201.mms", "+447700900123", ""},
      {"/1AC5K3FA9C2?I447700900123", "1AC5K3FA9C2", "", ""},      // 11 characters: no compact name
      {"/1AC-K3FA9C201?I447700900123", "1AC-K3FA9C201", "", ""},  // "-" is no base-62 digit
      {"/1A05K3FA9C201?I447700900123", "1A05K3FA9C201", "", ""},  // month 0
      {"/../../etc/passwd", "etc/passwd", "", ""},
      {"/....//....//x", "x", "", ""},
      {"/%2e%2e%2fMIREL.INI", "MIREL.INI", "", ""},
      {"/..\\..\\a\\b.mms", "a/b.mms", "", ""},
      {"/URL.DB", "", "", ""},
      {"/a.wml?ID=+44&replytext=Hi%20there", "a.wml", "+44", "Hi"},
      {"/a.wml?id=+44&replytext=Yes&x=1", "a.wml", "+44", "Yes"},
      {"/a.mms?name=x", "a.mms", "", ""},
      {"/a.mms?id=%2B44?more", "a.mms", "+44", ""},
      // Made plain before anything looks at the name: the record checked is
      // the one of the file opened.
      {"/20261218/05/./3FA9C201.MMS?id=+44", "20261218/05/3FA9C201.MMS", "+44", ""},
      {"//20261218//05/3FA9C201.MMS", "20261218/05/3FA9C201.MMS", "", ""},
      {"/20261218/05/%2e/3FA9C201.MMS", "20261218/05/3FA9C201.MMS", "", ""},
      {"/20261218%2F05%2f.%2F3FA9C201.MMS", "20261218/05/3FA9C201.MMS", "", ""},
      {"/20261218/05/x/%2e%2e/3FA9C201.MMS", "20261218/05/x/3FA9C201.MMS", "", ""},
  };
  for (const Case& c : cases) {
    RetrievalTarget t;
    EXPECT_EQ(ParseRetrievalTarget(c.target, store, t), 1) << c.target;
    EXPECT_EQ(t.relativeName, c.name) << c.target;
    EXPECT_EQ(t.recipient, c.recipient) << c.target;
    EXPECT_EQ(t.replyText, c.reply) << c.target;
  }
  RetrievalTarget t;
  // An overlong target is the one case here that returns 0: it is refused outright, not cut to a
  // shorter name that could match another file.
  EXPECT_EQ(ParseRetrievalTarget("/" + std::string(300, 'a'), store, t), 0);
}

// An m-retrieve-conf with fields of 1.1 (Retrieve-Status) and 1.3
// (Applic-ID) before its From, and one text part of `bodySize` (< 128)
// bytes.  The two fields are bytes 9 to 15; the version byte is byte 8.
std::string RetrieveConf(size_t bodySize) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes inside the literals, which a plain C string would end at.
  // "\xB7" stands in a literal of its own because the "a" of "app" is a hexadecimal digit and
  // would be read as part of the escape.
  std::string pdu = "\x8C\x84"s + "\x98T-1\0"s + "\x8D\x93"s + "\x99\x80"s +
                    "\xB7"
                    "app\0"s +
                    "\x89\x01\x81"s;
  pdu += "\x84\xA3\x01\x01"s;  // multipart.mixed, one part, header length 1
  // The length is a variable-length integer whose high bit means that another byte follows, hence
  // the limit of 127. With a body of 100 the whole message is 19 + 4 + 1 + 1 + 100 = 125 bytes.
  pdu += static_cast<char>(bodySize);
  pdu += '\x83';  // text/plain
  return pdu + std::string(bodySize, 'x');
}

// Each test starts with a newly named message that has a record, one pending recipient and a file
// of 125 bytes. Serve runs the real handler on a request built in memory, and Delivered then reads
// the bookkeeping back, so a test can check both what went out and what was marked.
class StoredRetrieval : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings are global to the process, so both are set before each test rather than trusted
    // to hold their values from an earlier one.
    gRelaySettings.convertImages = 0;
    gRelaySettings.msisdnMatchRequiredForReceive = 1;
    ASSERT_EQ(CreateStoredMessageName(name_), 1);
    ASSERT_EQ(WriteStoredMessageInfo(name_, "+447700900001", "Hi", "", "", "", false), 1);
    ASSERT_EQ(SetRecipientPending(name_, "+447700900123"), 1);
    pdu_ = RetrieveConf(100);
    ASSERT_EQ(WriteWholeFile(GetMMSDataDir() + name_ + ".MMS", pdu_), 1);
  }

  // The status stays 0 when no HTTP/1.1 status line came out, as can happen when the reader has
  // hung up.
  struct Answer {
    std::string head;
    std::string body;
    int status = 0;
  };
  // `request` served over a socket pair, from `client`.
  Answer Serve(const std::string& target, const std::string& headers = "",
               const char* method = "GET", const std::string& client = "10.0.0.9",
               bool hangUp = false) {
    RelayRequest request;
    request.client = client;
    // Each line in `headers` must bring its own CRLF, because the final CRLF here is the blank
    // line that ends the header block.
    request.text =
        std::string(method) + " " + target + " HTTP/1.1\r\nHost: mms.test\r\n" + headers + "\r\n";
    // Measured from the finished text, so it has to come after the text is assembled.
    request.headerLength = RequestHeaderLength(request.text);
    request.http11 = true;
    request.keepAlive = true;
    const std::string out = Written(
        [&](Socket s) {
          request.socket = s;
          ProcessRetrieveRequest(request);
        },
        hangUp);
    Answer answer;
    // Without a blank line `blank` is npos: the head then takes all the output and the body stays
    // empty.
    const size_t blank = out.find("\r\n\r\n");
    answer.head = out.substr(0, blank);
    if (blank != std::string::npos) answer.body = out.substr(blank + 4);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The prefix is 9 characters long, so the number begins at offset 9.
    if (out.rfind("HTTP/1.1 ", 0) == 0) answer.status = std::atoi(out.c_str() + 9);
    return answer;
  }
  // What `send` writes on one end of a socket pair (whose reader has gone
  // with `hangUp`).
  static std::string Written(const std::function<void(Socket)>& send, bool hangUp = false) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Closing just the reading direction makes writes at the other end fail, while the descriptor
    // stays valid for the read loop and the close below.
    if (hangUp) shutdown(pair[1], SHUT_RD);
    // Nothing is read until `send` returns, so all it writes must fit in the socket's buffer. A
    // much larger test message could block here, and would need a reader on another thread.
    send(pair[0]);
    // This gives the loop below its end of file. As pair[0] is still open, read would otherwise
    // wait for more data without end.
    shutdown(pair[0], SHUT_WR);
    std::string out;
    char buffer[4096];
    for (long n; (n = read(pair[1], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    close(pair[0]);
    close(pair[1]);
    return out;
  }
  std::string Url() const { return "/" + name_ + ".MMS?id=+447700900123"; }
  bool Delivered() const { return IsRecipientNoLongerPending("+447700900123", name_); }

  std::string name_;
  std::string pdu_;
};

TEST_F(StoredRetrieval, ARecipientOfVersion10GetsTheFieldsOf10AndIsMarkedAfterTheWholeAnswer) {
  // Puts the version in the message's own record, under the key made from the recipient's number,
  // where the handler looks it up for the request.
  IniFileWriteProfileString((GetMMSDataDir() + name_ + ".INI").c_str(), "Recipient MMS Version",
                            RecordKey("+447700900123").c_str(), "1.0");
  // HEAD goes first because the GET below marks the recipient, after which a wrong mark by HEAD
  // could no longer be seen.
  const Answer headOnly = Serve(Url(), "", "HEAD");
  EXPECT_EQ(headOnly.status, 200) << headOnly.head;
  EXPECT_TRUE(headOnly.body.empty());
  EXPECT_FALSE(Delivered()) << "HEAD marked the recipient";

  const Answer whole = Serve(Url());
  ASSERT_EQ(whole.status, 200) << whole.head;
  EXPECT_NE(whole.head.find("Content-Type: application/vnd.wap.mms-message"), std::string::npos);
  // Retrieve-Status (1.1) and Applic-ID (1.3) are gone, the version is 1.0.
  std::string expected = pdu_;
  expected.erase(9, 7);
  expected[8] = '\x90';
  EXPECT_EQ(whole.body, expected);
  // The length announced must be that of the fitted message, 125 - 7 = 118, or the client would
  // wait for seven bytes that do not come.
  EXPECT_NE(whole.head.find("Content-Length: " + std::to_string(expected.size())),
            std::string::npos)
      << whole.head;
  EXPECT_TRUE(Delivered());
}

// The steps share one message, and their order matters: all requests that must not mark come
// before the single check of Delivered, and the piece that does mark comes last.
TEST_F(StoredRetrieval, NotModifiedRangesAndRefusedRangesMarkNothing) {
  // The relay's own address may fetch without a recipient: unchanged.
  const Answer first = Serve("/" + name_ + ".MMS", "", "GET", "127.0.0.1");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body, pdu_);
  const size_t at = first.head.find("Last-Modified: ");
  ASSERT_NE(at, std::string::npos);
  // "Last-Modified: " is 15 characters, so the date runs from there to the carriage return.
  // Sending the relay's own date back tests the equal case, which must count as not modified.
  const std::string since = first.head.substr(at + 15, first.head.find('\r', at) - at - 15);

  const Answer same = Serve(Url(), "If-Modified-Since: " + since + "\r\n");
  EXPECT_EQ(same.status, 304) << same.head;
  EXPECT_TRUE(same.body.empty());
  // Asked with HEAD because a whole GET answer would mark the recipient and spoil the check
  // further down.
  const Answer older = Serve(Url(), "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n", "HEAD");
  EXPECT_EQ(older.status, 200) << older.head;

  const Answer tooFar = Serve(Url(), "Range: bytes=99999-\r\n");
  EXPECT_EQ(tooFar.status, 416) << tooFar.head;
  // A recipient without a recorded version reads as 1.0.
  const std::string size = std::to_string(pdu_.size() - 7);
  EXPECT_NE(tooFar.head.find("Content-Range: bytes */" + size), std::string::npos) << tooFar.head;

  // Ranges count within the fitted message of 118 bytes, not the stored 125, so the total after
  // the slash is 118.
  const Answer piece = Serve(Url(), "Range: bytes=0-9\r\n");
  ASSERT_EQ(piece.status, 206) << piece.head;
  EXPECT_EQ(piece.body.size(), 10u);
  EXPECT_NE(piece.head.find("Content-Range: bytes 0-9/" + size), std::string::npos) << piece.head;
  EXPECT_FALSE(Delivered()) << "a 304, a 416 or a first piece marked the recipient";

  // The suffix selects bytes 98 to 117 of the fitted message. The dropped fields lie near the
  // start, so the stored message has the same last 20 bytes. Reaching the final byte is what marks
  // the recipient: bytes 10 to 97 are not requested in this test.
  const Answer last = Serve(Url(), "Range: bytes=-20\r\n");
  ASSERT_EQ(last.status, 206) << last.head;
  EXPECT_EQ(last.body, pdu_.substr(pdu_.size() - 20));
  EXPECT_TRUE(Delivered()) << "the last piece completes the download";
}

TEST_F(StoredRetrieval, AFileGoesOutWholeAndAMessageForAVersionWithItsLengthRewritten) {
  // One open file serves all three sends, so each must read from the start of the file, wherever
  // the one before left off.
  SharedFile file;
  ASSERT_EQ(OpenShared(GetMMSDataDir() + name_ + ".MMS", kAccessRead, kShareRead,
                       Disposition::kOpenExisting, file),
            1);
  const std::string header =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(pdu_.size()) + "\r\n\r\n";
  EXPECT_EQ(Written([&](Socket s) { EXPECT_EQ(SendAFile(s, nullptr, file, header), 1); }),
            header + pdu_);
  std::string expected = pdu_;
  expected.erase(9, 7);
  expected[8] = '\x90';
  // The caller's header still says 125; the function has to replace that with 118 to agree with
  // the body it sends. 0x90 is the version byte for 1.0, in the same form as byte 8 of the
  // message.
  EXPECT_EQ(Written([&](Socket s) {
              EXPECT_EQ(SendMMSFileSetVersion(s, nullptr, file, header, 0x90), 1);
            }),
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(expected.size()) + "\r\n\r\n" +
                expected);
  // Version 0 leaves the message as it is.
  EXPECT_EQ(
      Written([&](Socket s) { EXPECT_EQ(SendMMSFileSetVersion(s, nullptr, file, header, 0), 1); }),
      header + pdu_);
}

// The second request shows that an aborted send leaves the recipient pending, so the handset can
// try again and is marked then.
TEST_F(StoredRetrieval, AHandsetThatHangsUpIsNotMarked) {
  const Answer cut = Serve(Url(), "", "GET", "10.0.0.9", true);
  EXPECT_FALSE(Delivered()) << "an aborted send marked the recipient";
  const Answer whole = Serve(Url());
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(Delivered());
}

TEST_F(StoredRetrieval, ACompactNameReachesTheStoredMessage) {
  // "yyyymmdd/hh/XXXXXXXX": year and month in hexadecimal, day and hour in
  // base 62.
  const int year = std::stoi(name_.substr(2, 2)), month = std::stoi(name_.substr(4, 2));
  const int day = std::stoi(name_.substr(6, 2)), hour = std::stoi(name_.substr(9, 2));
  // The position of a character is its value, so the order is part of the format: day 18 becomes
  // "I" and hour 5 stays "5". Days and hours stay below 62, so one character is enough for each.
  const char* digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  char compact[16];
  // For 2026-12-18, hour 05, this gives "1ACI5"; with the eight characters from offset 12 of the
  // name it makes the 13 of a compact name.
  std::snprintf(compact, sizeof compact, "%02X%X%c%c", year, month, digits[day], digits[hour]);
  // Expansion ends the name in ".mms" while the file was stored as ".MMS", so this request also
  // depends on the store ignoring case.
  const Answer answer = Serve("/" + std::string(compact) + name_.substr(12) + "?I447700900123");
  ASSERT_EQ(answer.status, 200) << answer.head;
  EXPECT_EQ(answer.body.size(), pdu_.size() - 7) << "not fitted to the recipient's version";
  EXPECT_TRUE(Delivered());
}

TEST_F(StoredRetrieval, ANameAskedInOtherLettersIsCheckedAgainstItsRecord) {
  // The store finds a name ignoring case, so the recipient check must find
  // the record that way too: a name of hexadecimal letters, asked in small
  // letters.
  const std::string name = name_.substr(0, 12) + "ABCDEF12";
  ASSERT_EQ(WriteStoredMessageInfo(name, "+447700900001", "Hi", "", "", "", false), 1);
  ASSERT_EQ(SetRecipientPending(name, "+447700900123"), 1);
  ASSERT_EQ(WriteWholeFile(GetMMSDataDir() + name + ".MMS", pdu_), 1);
  std::string asked = name;
  std::transform(asked.begin(), asked.end(), asked.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The file can be found under the small-letter name, so a 404 here means that the recipient
  // check found the record too and refused the request.
  const Answer stranger = Serve("/" + asked + ".mms");
  EXPECT_EQ(stranger.status, 404) << "served without a recipient: " << stranger.head;
  const Answer recipient = Serve("/" + asked + ".mms?id=+447700900123");
  EXPECT_EQ(recipient.status, 200) << recipient.head;
  // Asked with the original capitals, to show that the mark went into the existing record.
  EXPECT_TRUE(IsRecipientNoLongerPending("+447700900123", name));
}

TEST_F(StoredRetrieval, StrangersGetNotFoundAndCannotReplyNorReadRecords) {
  // The number is that of the rightful recipient, so it is the kind of file that is refused here,
  // not the person asking.
  const Answer record = Serve("/" + name_ + ".INI?id=+447700900123");
  EXPECT_EQ(record.status, 404);
  // This number was not made pending for the message, so neither the page nor its reply form may
  // appear, even with a reply text supplied.
  const Answer stranger =
      Serve("/" + name_ + ".WML?id=+447700900999&replytext=Phish", "", "GET", "10.0.0.66");
  EXPECT_EQ(stranger.status, 404) << stranger.head;
  EXPECT_EQ(stranger.body.find("Reply"), std::string::npos);
  EXPECT_FALSE(Delivered());
}

TEST_F(StoredRetrieval, TheStoresOwnFilesAndMessagesWithoutARecordAreNeverServed) {
  const std::string base = GetMMSDataDir() + name_;
  // Cutting off the eight characters of the message name leaves the hour's directory with its
  // trailing slash.
  const std::string hour = base.substr(0, base.size() - 8);
  ASSERT_EQ(WriteWholeFile(base + ".INI.LCK", ""), 1);
  ASSERT_EQ(WriteWholeFile(base + ".HDR", "Subject: Hi\r\n"), 1);
  ASSERT_EQ(WriteWholeFile(hour + "R0123456789AB.RTY", "store=" + name_), 1);
  const std::string hourName = name_.substr(0, 12);
  for (const std::string& target :
       {"/" + name_ + ".INI.LCK?id=+447700900123", "/" + name_ + ".HDR?id=+447700900123",
        "/" + hourName + "R0123456789AB.RTY", "/" + name_ + ".MMS.INI?id=+447700900123"}) {
    // The relay's own address may fetch a message without naming a recipient, so a 404 to it shows
    // that these files are refused whoever asks.
    const Answer answer = Serve(target, "", "GET", "127.0.0.1");
    EXPECT_EQ(answer.status, 404) << target << "\n" << answer.head;
  }
  // A message whose record is gone: the check fails closed.
  const std::string orphan = name_.substr(0, 12) + "0000ABCD";
  ASSERT_EQ(WriteWholeFile(GetMMSDataDir() + orphan + ".MMS", pdu_), 1);
  const Answer answer = Serve("/" + orphan + ".MMS?id=+447700900123");
  EXPECT_EQ(answer.status, 404) << answer.head;
  EXPECT_FALSE(Delivered());
}

}  // namespace

// The push queues: "[WAPPUSH]" files posted as PAP 2.0 to a python3 push
// proxy gateway (python3's email package splits the multipart/related body,
// xmllint reads the control document), refused pushes backed off, aged and
// set aside; "[IPNotify]" files sent as one datagram from port 9200 to a
// socat listener on port 2948, read by tshark's WSP and MMS dissectors, and
// retried on the schedule until fetched or a day old.
#include "relay/core/push_queues.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/base64.h"
#include "core/base/data_dirs.h"
#include "core/base/text_utils.h"
#include "core/queue/queue_file.h"
#include "outside/halden/halden.h"
#include "relay/core/message_store.h"
#include "testing/fake_clock.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/run_command.h"
#include "testing/test_home.h"
#include "testing/udp_pcap.h"
#include "testing/wait_for.h"

namespace {

// Runs the two push queues one pass at a time over files written by hand, then checks what went
// out and what became of each file. Push proxy posts go to a python3 server that saves them as
// numbered files below out_; IP notifications are caught by socat. Retry state lives in the queue
// file itself, so tests read it back with the queue's own parsers. Once SetClockForTests(FakeNow)
// is called the time is gFakeNow, which lets hours of waiting pass at once; the real clock must be
// put back afterwards.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("pushq"));

namespace fs = std::filesystem;

void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string QueuePath(const char* dir, const std::string& name) {
  return GetProgramDataDir() + dir + "/" + name;
}

void ClearQueue(const char* dir) {
  fs::remove_all(GetProgramDataDir() + dir);
}

// Times fall on 18 December 2026 unless a day is given; the tests pass 19 to step past the one-day
// limit.
LocalTime At(int hour, int minute, int second = 0, int day = 18) {
  LocalTime t = Day(2026, 12, day);
  t.hour = static_cast<uint16_t>(hour);
  t.minute = static_cast<uint16_t>(minute);
  t.second = static_cast<uint16_t>(second);
  return t;
}

// An m-notification-ind as a WSP push: transaction id, Push, headers
// (application/vnd.wap.mms-message, X-Wap-Application-Id mms.ua), then the
// MMS PDU: type, transaction id, version 1.0, class personal, size 3000,
// expiry one day, Content-Location.
const char kPushPdu[] =
    "010603BEAF84"
    "8C82"
    "985431008D908A808E020BB888058103015180"
    "83687474703A2F2F3132372E302E302E312F7800";
// The push without its transaction id, PDU type, header length and headers:
// what a "[WAPPUSH]" file carries.
const std::string kPushBody = std::string(kPushPdu).substr(12);

// Takes the digits in pairs, so an odd last digit would be dropped. The digits are not checked.
std::string DecodeHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(HexDigitValue(hex[i]) << 4 | HexDigitValue(hex[i + 1]));
  return bytes;
}

// Writes no retry lines, so the queue sees a push that has never been tried. An empty appId leaves
// its line out altogether.
std::string WapPushFile(const std::string& phone,
                        const std::string& appId = "x-wap-application:mms.ua",
                        const std::string& data = kPushBody) {
  std::string text =
      "[WAPPUSH]\r\nPhoneNumber=" + phone + "\r\nContentType=application/vnd.wap.mms-message\r\n";
  if (!appId.empty()) text += "XWapApplicationId=" + appId + "\r\n";
  return text + "Data=" + data + "\r\n";
}

class PushProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER("python3");
    REQUIRE_PEER("xmllint");
    ClearQueue(kPushProxyQueueDirName);
    // Each test has a directory named after itself, so Posts cannot count requests saved by
    // another test.
    out_ = GetProgramDataDir() + "/ppg-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(out_);
    fs::create_directories(out_);
  }
  void TearDown() override {
    StopPythonPeer(peer_);
    SetClockForTests(nullptr);
  }

  // The push proxy answering with `statuses` in turn, named by `url` (its
  // port put where "%u" stands).
  void StartProxy(const std::vector<std::string>& statuses,
                  const std::string& url = "127.0.0.1:%u/pap") {
    // The script takes the output directory first and the statuses after it.
    std::vector<std::string> args = {out_};
    args.insert(args.end(), statuses.begin(), statuses.end());
    // A fatal failure inside a helper returns from that helper alone. Without the wrapper this
    // function would go on and write a URL with no server behind it.
    ASSERT_NO_FATAL_FAILURE(StartPythonPeer(QUOR_TEST_DATA "/push_proxy.py", args, peer_));
    std::string text = url;
    const size_t at = text.find("%u");
    if (at != std::string::npos) text.replace(at, 2, std::to_string(peer_.port));
    // Written for each start, because the port is known only once the peer runs.
    MirelIniWriteProfileString("WAPPPG", "URL", text.c_str());
  }

  // Counts request-1, request-2 and so on up to the first missing number, so it relies on the
  // server numbering its files without gaps.
  int Posts() const {
    int n = 0;
    while (fs::exists(out_ + "/request-" + std::to_string(n + 1) + ".txt")) ++n;
    return n;
  }

  std::string out_;
  PythonPeer peer_;
};

TEST_F(PushProxyTest, PostIsPap20MultipartRelatedWithPushIdAddressAndContent) {
  ASSERT_NO_FATAL_FAILURE(StartProxy({"202"}));
  MirelIniWriteProfileString("WAPPPG", "PushAddressDomain", "ppg.example.com");
  MirelIniWriteProfileString("WAPPPG", "User", "relay");
  MirelIniWriteProfileString("WAPPPG", "Password", "s3cret&<");
  const std::string file = QueuePath(kPushProxyQueueDirName, "0A0B0C0D.req");
  WriteFile(file, WapPushFile("+447700900001"));

  // The result counts pushes the gateway accepted, not posts made: a refused push gives 0 in the
  // tests below.
  EXPECT_EQ(ProcessPushProxyQueueOnce(), 1);
  EXPECT_FALSE(fs::exists(file));
  ASSERT_EQ(Posts(), 1);

  const std::string request = ReadTextFile(out_ + "/request-1.txt");
  EXPECT_EQ(request.rfind("POST /pap HTTP/1.0\n", 0), 0u) << request;
  EXPECT_NE(request.find("Host: 127.0.0.1:" + std::to_string(peer_.port) + "\n"),
            std::string::npos);
  // The password goes into the header as it is. Its & and < are escaped only where a value is put
  // into XML.
  EXPECT_NE(request.find("Authorization: Basic " + Base64Encode("relay:s3cret&<") + "\n"),
            std::string::npos);
  EXPECT_NE(request.find("Content-Type: multipart/related; boundary=\"mime-boundary-wap-push-"),
            std::string::npos);
  EXPECT_NE(request.find("; type=\"application/xml\""), std::string::npos);

  const std::string control = out_ + "/control-1.xml";
  bool wellFormed = false;
  RunCommand("xmllint --nonet --noout '" + control + "' 2>&1", &wellFormed);
  EXPECT_TRUE(wellFormed) << ReadTextFile(control);
  const std::string pushId = XmllintXpath(control, "string(/pap/push-message/@push-id)");
  // Eight hexadecimal digits and the six characters of "@mirel" make 14.
  EXPECT_EQ(pushId.size(), 14u) << pushId;
  EXPECT_EQ(pushId.substr(8), "@mirel");
  EXPECT_EQ(XmllintXpath(control, "string(/pap/push-message/address/@address-value)"),
            "WAPPUSH=+447700900001/TYPE=PLMN@ppg.example.com");
  EXPECT_NE(ReadTextFile(control).find("<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.0//EN\""),
            std::string::npos);

  // The queue file holds hexadecimal digits but the part carries the bytes themselves, which is
  // why its Content-Length below is half the number of digits.
  EXPECT_EQ(ReadTextFile(out_ + "/content-1.bin"), DecodeHex(kPushBody));
  const std::string parts = ReadTextFile(out_ + "/parts-1.txt");
  EXPECT_NE(parts.find("Content-Type: application/xml\n"), std::string::npos) << parts;
  EXPECT_NE(parts.find("Content-Type: application/vnd.wap.mms-message\n"), std::string::npos);
  // The name mms.ua goes out as its number 4; an id such as push.sia, in a later test, goes out as
  // text.
  EXPECT_NE(parts.find("X-Wap-Application-id: 4\n"), std::string::npos);
  EXPECT_NE(parts.find("Content-Length: " + std::to_string(kPushBody.size() / 2) + "\n"),
            std::string::npos);
  // The settings file is shared by the tests of this program, so the credentials and the domain
  // are emptied for those that follow.
  MirelIniWriteProfileString("WAPPPG", "User", "");
  MirelIniWriteProfileString("WAPPPG", "Password", "");
  MirelIniWriteProfileString("WAPPPG", "PushAddressDomain", "");
}

TEST_F(PushProxyTest, RefusedPushBacksOffThenIsSetAsideAfterADay) {
  // This one status has to answer all thirteen posts of the test.
  ASSERT_NO_FATAL_FAILURE(StartProxy({"400"}));
  gFakeNow = At(10, 0);
  SetClockForTests(FakeNow);
  const std::string file = QueuePath(kPushProxyQueueDirName, "11223344.req");
  WriteFile(file, WapPushFile("+447700900001"));

  // Attempts at 10:00:00, 10:00:05, 10:00:15, 10:00:35: 5 s, then doubling.
  const struct {
    LocalTime now;
    int posts;
  } passes[] = {{At(10, 0, 0), 1},  {At(10, 0, 4), 1},  {At(10, 0, 5), 2},
                {At(10, 0, 14), 2}, {At(10, 0, 15), 3}, {At(10, 0, 35), 4}};
  // The passes at 4 and 14 seconds come one second too early and must post nothing. The wait runs
  // from the last attempt: 10 seconds from 10:00:05 gives 10:00:15, and 20 from there gives
  // 10:00:35.
  for (const auto& pass : passes) {
    gFakeNow = pass.now;
    EXPECT_EQ(ProcessPushProxyQueueOnce(), 0);
    EXPECT_EQ(Posts(), pass.posts) << pass.now.second;
    ASSERT_TRUE(fs::exists(file));
  }
  WapPushQueueFile push;
  ParseWapPushQueueText(ReadTextFile(file), push);
  EXPECT_EQ(push.phoneNumber, "+447700900001");
  EXPECT_EQ(push.data, kPushBody);
  // Four attempts are counted. The first attempt time stays at 10:00:00, since the one-day limit
  // is measured from it, while the last retry time moves with each post.
  EXPECT_EQ(push.retry.retryCount, 4u);
  EXPECT_EQ(push.retry.firstAttemptTime.minute, 0);
  EXPECT_EQ(push.retry.lastRetryTime.second, 35);

  // The wait stops growing at 10 minutes.
  for (int n = 1; n <= 8; ++n) {
    // The passes run from 12:10 to 13:20, ten minutes apart, and each must post: 4 and 8 make 12.
    // After the eighth post plain doubling would ask for 640 seconds, so without the limit of 600
    // the next pass would be skipped.
    gFakeNow = At(12 + n / 6, n % 6 * 10);
    ProcessPushProxyQueueOnce();
  }
  EXPECT_EQ(Posts(), 12);

  // A day after the first attempt the refused push leaves the queue.
  gFakeNow = At(10, 1, 0, 19);
  // The limit does not stop this last attempt: the push is posted once more, refused, and only
  // then renamed.
  EXPECT_EQ(ProcessPushProxyQueueOnce(), 0);
  EXPECT_EQ(Posts(), 13);
  EXPECT_FALSE(fs::exists(file));
  const std::string kept = QueuePath(kPushProxyQueueDirName, "11223344.ERR");
  ASSERT_TRUE(fs::exists(kept));
  ParseWapPushQueueText(ReadTextFile(kept), push);
  EXPECT_EQ(push.data, kPushBody);
  gFakeNow = At(11, 0, 0, 19);
  // The earlier wait is long over at 11:00, so the unchanged count shows that an .ERR file is no
  // longer picked up.
  ProcessPushProxyQueueOnce();
  EXPECT_EQ(Posts(), 13);
}

TEST_F(PushProxyTest, AnswersAndFilesDecideWhatIsDeleted) {
  // Refused once, then accepted; a file without a number is dropped unsent.
  ASSERT_NO_FATAL_FAILURE(StartProxy({"400", "202"}));
  const std::string file = QueuePath(kPushProxyQueueDirName, "55667788.req");
  // A push body of 3000 bytes goes whole, however long its line.
  std::string longBody;
  // Gives 6000 digits on one line, running through the byte values 00 to FF again and again.
  for (int n = 0; n < 3000; ++n) longBody += HexOctet(static_cast<unsigned>(n & 0xFF));
  WriteFile(file, WapPushFile("+447700900003", "x-wap-application:push.sia", longBody));
  // Larger than any producer writes: set aside unread, never posted.
  const std::string big = QueuePath(kPushProxyQueueDirName, "00BADBAD.req");
  // The push itself is complete and could be sent; the 70000 characters of filler alone put the
  // file over the size limit.
  WriteFile(big, WapPushFile("+447700900003") + "X=" + std::string(70000, 'x') + "\r\n");
  const std::string empty = QueuePath(kPushProxyQueueDirName, "99AABBCC.req");
  WriteFile(empty, "[WAPPUSH]\r\nContentType=application/vnd.wap.sic\r\nData=00\r\n");
  gFakeNow = At(9, 0);
  SetClockForTests(FakeNow);
  // Three files are looked at but just one post is made, the refused one. The file without a
  // number and the oversized one never reach the gateway.
  EXPECT_EQ(ProcessPushProxyQueueOnce(), 0);
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(big));
  EXPECT_TRUE(fs::exists(QueuePath(kPushProxyQueueDirName, "00BADBAD.ERR")));
  EXPECT_EQ(Posts(), 1);
  // A minute is well past the first wait of 5 seconds, so the refused file is due again and meets
  // the second status, 202.
  gFakeNow = At(9, 1);
  EXPECT_EQ(ProcessPushProxyQueueOnce(), 1);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(Posts(), 2);
  EXPECT_NE(ReadTextFile(out_ + "/parts-2.txt")
                .find("X-Wap-Application-id: x-wap-application:push.sia\n"),
            std::string::npos);
}

TEST_F(PushProxyTest, UrlWithoutPathPostsToRootAndOtherSchemesPostNothing) {
  ASSERT_NO_FATAL_FAILURE(StartProxy({"200"}, "http://127.0.0.1:%u"));
  // Calls the sender directly, without a queue file. Its result is 1 for an accepted push and 0
  // for one that was not sent.
  EXPECT_EQ(DeliverWAPPushViaPAP("+447700900004", "application/vnd.wap.sic", "", "0102"), 1);
  ASSERT_EQ(Posts(), 1);
  EXPECT_EQ(ReadTextFile(out_ + "/request-1.txt").rfind("POST / HTTP/1.0\n", 0), 0u);
  // Names the port of the server that is still running, so an attempt to post there would show in
  // the count.
  MirelIniWriteProfileString("WAPPPG", "URL",
                             ("https://127.0.0.1:" + std::to_string(peer_.port) + "/").c_str());
  EXPECT_EQ(DeliverWAPPushViaPAP("+447700900004", "application/vnd.wap.sic", "", "0102"), 0);
  EXPECT_EQ(Posts(), 1);
}

TEST(PushProxyRules, UrlsSplitAsTheSenderPostsThem) {
  // The scheme may be left out or written in capitals, a backslash ends the host like a slash, and
  // a missing port or port 0 means 80. The path is kept without its leading slash. Blanks and line
  // ends are trimmed from the end, but one inside the path refuses the URL, as it would break up
  // the request line.
  const struct {
    const char* url;
    int result;
    const char* host;
    uint16_t port;
    const char* path;
  } cases[] = {
      {"10.0.0.5:9000/pap", 1, "10.0.0.5", 9000, "pap"},
      {"10.0.0.5\\pap", 1, "10.0.0.5", 80, "pap"},
      {"http://ppg.example.com", 1, "ppg.example.com", 80, ""},
      {"HTTP://ppg.example.com:0/a/b \r\n", 1, "ppg.example.com", 80, "a/b"},
      {"https://ppg.example.com/pap", 0, "", 80, ""},
      {"ftp://ppg.example.com/", 0, "", 80, ""},
      {"http:///pap", 0, "", 80, ""},
      {"10.0.0.5/pap x", 0, "", 80, ""},
      {"10.0.0.5/pap\r\nX-Injected: 1", 0, "", 80, ""},
  };
  for (const auto& c : cases) {
    // A fresh target for each case, so a refused URL must leave an empty host and path and port
    // 80.
    PapTarget target;
    EXPECT_EQ(ParsePapUrl(c.url, target), c.result) << c.url;
    EXPECT_EQ(target.host, c.host) << c.url;
    EXPECT_EQ(target.port, c.port) << c.url;
    EXPECT_EQ(target.path, c.path) << c.url;
  }
  EXPECT_EQ(IsPapAnswerAccepted("HTTP/1.1 202 Accepted\r\n\r\n"), 1);
  // The number after the version decides, however many spaces stand before it; the words after it
  // do not matter.
  EXPECT_EQ(IsPapAnswerAccepted("HTTP/1.0   200 OK\r\n"), 1);
  EXPECT_EQ(IsPapAnswerAccepted("HTTP/1.1 400 Bad Request\r\n"), 0);
  EXPECT_EQ(IsPapAnswerAccepted("garbage"), 0);
  EXPECT_EQ(IsPapAnswerAccepted(""), 0);
  // 300 hexadecimal digits make a data part of 150 bytes; an odd last digit
  // is dropped.
  const std::string body =
      BuildPapRequestBody(1, "<pap/>", "application/vnd.wap.sic", "", std::string(301, 'A'));
  EXPECT_NE(body.find("Content-Length: 150\r\n\r\n" + std::string(150, '\xAA') + "\r\n--"),
            std::string::npos);
  // Values reach the XML escaped.
  const std::string doc = BuildPapControlDocument(0xAB, "+1\"<&>", "d", "host");
  // The id is written as eight lower-case digits with leading zeros, so 0xAB becomes 000000ab.
  EXPECT_NE(doc.find("push-id=\"000000ab@host\""), std::string::npos);
  EXPECT_NE(doc.find("WAPPUSH=+1&quot;&lt;&amp;&gt;/TYPE=PLMN@d"), std::string::npos);
}

// --- IP notifications ----------------------------------------------------------

TEST(IPNotifyRules, RetriesFollowTheScheduleOfTheFirstDay) {
  // This test has no fixture to restore the clock, so it does so itself further down.
  SetClockForTests(FakeNow);
  // First attempt at 10:00; every later one when IsIPNotifyRetryDue says so.
  std::vector<int> attempts = {0};
  // Starts at 1 because the attempt at minute 0 has already been made.
  uint32_t count = 1;
  LocalTime last = At(10, 0);
  for (int minute = 1; minute <= 80; ++minute) {
    gFakeNow = At(10 + minute / 60, minute % 60);
    // Count and time move on only when a retry is due, so each wait is measured from the attempt
    // before it and not from 10:00.
    if (IsIPNotifyRetryDue(count, last)) {
      attempts.push_back(minute);
      last = gFakeNow;
      ++count;
    }
  }
  // The gaps grow by one minute with each attempt, 1, 2, 3 up to 10, and then stay at 10: 45, 55,
  // 65, 75.
  EXPECT_EQ(attempts, (std::vector<int>{0, 1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 65, 75}));
  EXPECT_TRUE(IsIPNotifyRetryDue(0, At(10, 0)));
  // A file with a count but no last retry time has nothing to measure a wait from, and is due.
  EXPECT_TRUE(IsIPNotifyRetryDue(5, LocalTime()));
  SetClockForTests(nullptr);

  // 5000 digits would make 2500 bytes; the result is cut at 2000.
  EXPECT_EQ(DecodeIPNotifyPushData(std::string(5000, 'f')).size(), 2000u);
  // Decoding stops at the first character that is not hexadecimal, and the digits after it are not
  // used.
  EXPECT_EQ(DecodeIPNotifyPushData("0102x304"), (std::vector<uint8_t>{1, 2}));
  // A single digit at the end becomes a byte of its own here, 0 or 0x0A, whereas
  // BuildPapRequestBody drops it.
  EXPECT_EQ(DecodeIPNotifyPushData("01020"), (std::vector<uint8_t>{1, 2, 0}));
  EXPECT_EQ(DecodeIPNotifyPushData("0102A"), (std::vector<uint8_t>{1, 2, 0x0A}));
}

// True while some socket holds UDP port 2948 of the loopback address.
bool Port2948Taken() {
  return LoopbackUdpPortTaken(2948);
}

class IPNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER("socat");
    REQUIRE_PEER("tshark");
    ClearQueue(kIPNotifyQueueDirName);
    // This entry gives the address for the number, so the notification goes to the loopback
    // address where socat listens.
    MirelIniWriteProfileString("IPNotify", "+447700900002", "127.0.0.1");
    out_ = GetProgramDataDir() + "/udp";
    fs::remove_all(out_);
    fs::create_directories(out_);
  }
  void TearDown() override { SetClockForTests(nullptr); }

  // socat takes one datagram on 127.0.0.1:2948 and keeps its source port
  // and bytes.
  void Listen() {
    // An earlier listener may still hold the port. The new socat could then not bind, and the wait
    // below would end at once because of the old socket.
    ASSERT_TRUE(WaitFor([] { return !Port2948Taken(); }, 60000)) << "port 2948 stays taken";
    // The port file gets its final name after the data is complete, so a test that sees "port" can
    // read both files. The timeout ends a listener that never receives anything.
    RunCommand("cd '" + out_ +
               "' && (timeout 30 socat -u UDP4-RECVFROM:2948,bind=127.0.0.1 "
               "SYSTEM:'echo $SOCAT_PEERPORT > port.tmp; cat > data; mv port.tmp port' "
               ">/dev/null 2>&1 &)");
    // A datagram sent before socat has bound the port would be lost, so tests may run the queue
    // only after this returns.
    ASSERT_TRUE(WaitFor(Port2948Taken, 5000));
  }

  std::string out_;
};

TEST_F(IPNotifyTest, NotificationIsOneWspPushFromPort9200UntilFetched) {
  std::string store;
  ASSERT_EQ(CreateStoredMessageName(store), 1);
  // The recipient must be pending in the message store, since the queue drops a notification once
  // the message has been fetched.
  ASSERT_EQ(SetRecipientPending(store, "+447700900002/TYPE=PLMN"), 1);
  const std::string file = QueuePath(kIPNotifyQueueDirName, "0F0E0D0C.ipn");
  // OriginalRecipient is spelled exactly as in the calls that mark the recipient pending and
  // delivered, suffix included; PhoneNumber has no suffix.
  WriteFile(file, std::string("[IPNotify]\r\nPhoneNumber=+447700900002\r\n") +
                      "OriginalRecipient=+447700900002/TYPE=PLMN\r\nPushData=" + kPushPdu +
                      "\r\nMessageID=" + store + "\r\n");
  ASSERT_NO_FATAL_FAILURE(Listen());
  gFakeNow = At(10, 0);
  SetClockForTests(FakeNow);
  EXPECT_EQ(ProcessIPNotifyQueueOnce(), 1);
  // The datagram reaches the files through another process, so they may appear a little after the
  // queue pass returns.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(out_ + "/port"); }, 5000));
  EXPECT_EQ(ReadTextFile(out_ + "/port"), "9200\n");
  const std::string datagram = ReadTextFile(out_ + "/data");
  // The datagram is the whole push with its transaction id and headers, unlike a "[WAPPUSH]" file,
  // which carries the body alone.
  EXPECT_EQ(datagram, DecodeHex(kPushPdu));

  const std::string pcap = out_ + "/push.pcap";
  // Puts the received bytes back into a UDP packet with the ports they used, so that tshark reads
  // what was really sent.
  ASSERT_TRUE(WriteUdpPcap(pcap, {std::vector<unsigned char>(datagram.begin(), datagram.end())},
                           9200, 2948));
  const auto packets = TsharkPdmlFields(pcap);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_TRUE(FieldsNamed(packets[0], "_ws.malformed").empty());
  ASSERT_EQ(FieldsNamed(packets[0], "wsp.pdu_type").size(), 1u);
  // 06 is the second byte of kPushPdu, the type Push; 0x82 below is the MMS message type from its
  // 8C82.
  EXPECT_EQ(FieldsNamed(packets[0], "wsp.pdu_type")[0].value, "06");
  ASSERT_EQ(FieldsNamed(packets[0], "mmse.message_type").size(), 1u);
  EXPECT_EQ(FieldsNamed(packets[0], "mmse.message_type")[0].show, "0x82");
  ASSERT_EQ(FieldsNamed(packets[0], "mmse.content_location").size(), 1u);
  EXPECT_EQ(FieldsNamed(packets[0], "mmse.content_location")[0].show, "http://127.0.0.1/x");

  // Attempted once; not due again before a minute; gone without a send
  // once the recipient has fetched the message.
  IPNotifyQueueFile push;
  ParseIPNotifyQueueText(ReadTextFile(file), push);
  EXPECT_EQ(push.retry.retryCount, 1u);
  EXPECT_EQ(push.pushData, kPushPdu);
  EXPECT_EQ(push.messageId, store);
  // Fifty seconds after the attempt is too early for the first retry, so nothing is sent and the
  // file stays.
  gFakeNow = At(10, 0, 50);
  EXPECT_EQ(ProcessIPNotifyQueueOnce(), 0);
  EXPECT_TRUE(fs::exists(file));
  ASSERT_EQ(SetRecipientDelivered(store, "+447700900002/TYPE=PLMN"), 1);
  gFakeNow = At(10, 1);
  // A retry would now be due, so it is the delivered mark that counts: the result is 0 and the
  // file is gone.
  EXPECT_EQ(ProcessIPNotifyQueueOnce(), 0);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(IPNotifyTest, FilesAgeOutWithoutMessageIdOrAfterADay) {
  SetClockForTests(FakeNow);
  std::string store;
  ASSERT_EQ(CreateStoredMessageName(store), 1);
  // The recipient stays pending, so a fetched message cannot be the reason the old file goes.
  ASSERT_EQ(SetRecipientPending(store, "+447700900009"), 1);
  // No message id: one attempt. No [IPNotify] entry: attempted all the same.
  const std::string once = QueuePath(kIPNotifyQueueDirName, "00000001.ipn");
  WriteFile(once, "[IPNotify]\r\nPhoneNumber=+447700900009\r\nPushData=0106\r\n");
  // Pending for more than a day since its first attempt.
  const std::string old = QueuePath(kIPNotifyQueueDirName, "00000002.ipn");
  // First tried at 09:59 the day before, it is one minute over a day old at 10:00. Its last retry
  // at 09:49 is eleven minutes back, longer than the longest wait, so the schedule alone would
  // have allowed another attempt.
  WriteFile(old,
            "[IPNotify]\r\nPhoneNumber=+447700900009\r\nOriginalRecipient=+447700900009\r\n"
            "PushData=0106\r\nMessageID=" +
                store +
                "\r\nRetryCount=40\r\nLastRetryTime=20261218094900\r\n"
                "FirstAttemptTime=20261217095900\r\n");
  gFakeNow = At(10, 0);
  // The result is 0 because nothing is sent: one file is too old, and the number of the other has
  // no address entry.
  EXPECT_EQ(ProcessIPNotifyQueueOnce(), 0);
  EXPECT_FALSE(fs::exists(old));
  IPNotifyQueueFile push;
  ParseIPNotifyQueueText(ReadTextFile(once), push);
  // The attempt is recorded even though there was nowhere to send, so the file cannot stay new for
  // ever.
  EXPECT_EQ(push.retry.retryCount, 1u);
  EXPECT_EQ(push.retry.firstAttemptTime.hour, 10);
  gFakeNow = At(10, 1);
  // The file outlives its first attempt and is removed by the next pass that finds a retry due,
  // one minute later.
  ProcessIPNotifyQueueOnce();
  EXPECT_FALSE(fs::exists(once));
}

TEST(PushRetryLines, RewriteReplacesOnlyTheRetryLinesAtTheEnd) {
  PushRetryState retry;
  retry.retryCount = 3;
  ParseTimeStamp("20261218100500", retry.lastRetryTime);
  ParseTimeStamp("20261218100000", retry.firstAttemptTime);
  const std::string expected =
      "[IPNotify]\r\nPhoneNumber=+1\r\nRetryCount=3\r\nLastRetryTime=20261218100500\r\n"
      "FirstAttemptTime=20261218100000\r\n";
  EXPECT_EQ(ReplacePushRetryLines("[IPNotify]\r\nPhoneNumber=+1\r\n", retry), expected);
  // The text has no line end after its last line; one must be added, or RetryCount would become
  // part of the phone number.
  EXPECT_EQ(ReplacePushRetryLines("[IPNotify]\r\nPhoneNumber=+1", retry), expected);
  // The old retry lines are taken out before the new ones are added, so a file does not grow with
  // each attempt.
  EXPECT_EQ(ReplacePushRetryLines("[IPNotify]\r\nPhoneNumber=+1\r\nRetryCount=2\r\n"
                                  "LastRetryTime=1\r\nFirstAttemptTime=2\r\n",
                                  retry),
            expected);
}

}  // namespace

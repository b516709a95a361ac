// The gateway as a process taking web sends from curl and delivering them
// to npm's smpp SMSC on loopback: a text, a long text in two segments, a
// UCS-2 text and a binary message with a header arrive with the right
// fields; bad input, a blocked address and a failed login get their exact
// answers and queue nothing; a recipient list above MaxQDirEntries becomes
// a bulk job whose messages all arrive; the same send works over HTTPS;
// clients trickling slow bodies cannot keep other requests from answers,
// and a Content-length that is no number or an overlong Text is refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_dirs.h"
#include "gateway/tolvas/tests/curl_answer.h"
#include "gateway/tolvas/tests/gateway_run.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "testing/loopback_connect.h"
#include "testing/peers.h"
#include "testing/self_signed_server_pem.h"
#include "testing/smpp_peer.h"
#include "testing/test_home.h"
#include "testing/tolvas_process.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

long CountQueued(const std::string& dir) {
  long count = 0;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(dir, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    const std::string ext = it->path().extension().string();
    if (it->is_regular_file() && (ext == ".req" || ext == ".REQ")) ++count;
  }
  return count;
}

// Sends `request` on a fresh connection and reads the answer until the
// gateway closes (at most `ms`).
std::string Exchange(uint16_t port, const std::string& request, int ms = 10000) {
  const int fd = ConnectFromLoopback("127.0.0.1", port);
  if (fd < 0) return {};
  std::string answer;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    const uint32_t start = GetTickCount32();
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    while (TicksSince(start) < static_cast<uint32_t>(ms) && ::poll(&p, 1, 100) >= 0) {
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      answer.append(buffer, static_cast<size_t>(got));
    }
  }
  ::close(fd);
  return answer;
}

class TolvasWebSend : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SmppPeerAvailable()) GTEST_SKIP() << "node with npm's smpp package is not installed";
    home_ = MakeTestHome("tolvas-web") + "/";
    ASSERT_TRUE(smsc_.Start("smsc"));
    webPort_ = FreeLoopbackPort();
  }
  void TearDown() override {
    if (pid_ > 0) KillProcess(pid_);
    smsc_.Stop();
    if (!home_.empty()) RemoveTestHome(home_);
  }

  // Starts the gateway with one SMPP link to the SMSC and `keys` in [TOLVA];
  // `withLink` false leaves the link out, so that queued files stay.
  void Start(const std::string& keys, bool withLink = true) {
    const std::string link = "SMPP - 127.0.0.1:" + std::to_string(smsc_.port());
    std::ofstream ini(home_ + "TOLVA.INI", std::ios::binary);
    ini << "[TOLVA]\r\nWebPort=" << webPort_ << "\r\nAccountingExtended=No\r\n" << keys;
    if (withLink) ini << "Modem1=" << link << "\r\n[" << link << "]\r\nKeepAlive=0\r\n";
    ini.close();
    pid_ = StartGateway(home_);
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(WaitFor([&] { return Curl(Url("/")).status != 0; }, 20000))
        << ReadTextFile(home_ + "tolvas.log");
    if (withLink) {
      SmppPeerLine bind;
      ASSERT_TRUE(smsc_.NextOf("PDU", bind, "bind_transmitter", 20000));
    }
  }

  std::string Url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(webPort_) + pathAndQuery;
  }

  // The next submit_sm the SMSC saw.
  SmppPeerLine NextSubmit() {
    SmppPeerLine line;
    EXPECT_TRUE(smsc_.NextOf("PDU", line, "submit_sm", 20000)) << "no submit_sm arrived";
    return line;
  }

  std::string home_;
  SmppPeer smsc_;
  uint16_t webPort_ = 0;
  int pid_ = -1;
};

TEST_F(TolvasWebSend, MessagesOfEveryKindReachTheSmsc) {
  ASSERT_NO_FATAL_FAILURE(Start(""));

  Answer a = Curl(Url("/?PhoneNumber=%2B447700900456&Text=Hello%20web"));
  EXPECT_EQ(a.status, 200) << a.text;
  // The id is the queue file's name alone, as the client may quote it back.
  const size_t id = a.text.find("MessageID=");
  ASSERT_NE(id, std::string::npos) << a.text;
  const std::string named = a.text.substr(id + 10, a.text.find(',', id) - id - 10);
  EXPECT_EQ(named.find('/'), std::string::npos) << named;
  EXPECT_NE(a.text.find(", Recipient=+447700900456"), std::string::npos) << a.text;
  SmppPeerLine s = NextSubmit();
  EXPECT_EQ(s.Get("destination_addr"), "447700900456");
  EXPECT_EQ(s.Get("short_message"), "48656C6C6F20776562");

  // 161 characters: two segments behind one concatenation reference.
  a = Curl(Url("/?PhoneNumber=%2B447700900456&Text=" + std::string(161, 'a')));
  EXPECT_EQ(a.status, 200) << a.text;
  SmppPeerLine first = NextSubmit(), second = NextSubmit();
  const std::string h1 = first.Get("short_message").substr(0, 12);
  const std::string h2 = second.Get("short_message").substr(0, 12);
  EXPECT_EQ(h1.substr(0, 6), "050003") << h1;
  EXPECT_EQ(h1.substr(8), "0201") << h1;
  EXPECT_EQ(h2.substr(8), "0202") << h2;
  EXPECT_EQ(h1.substr(6, 2), h2.substr(6, 2)) << "the segments carry different references";
  EXPECT_NE(first.Number("esm_class") & 0x40, 0);

  // A text outside the GSM alphabet goes as UCS-2.
  a = Curl(Url("/?PhoneNumber=%2B447700900456&Text=%D0%9F%D1%80%D0%B8%D0%B2%D0%B5%D1%82"));
  EXPECT_EQ(a.status, 200) << a.text;
  s = NextSubmit();
  EXPECT_EQ(s.Number("data_coding"), 8);
  EXPECT_EQ(s.Get("short_message"), "041F04400438043204350442");

  // Binary data behind a port header.
  a = Curl(Url("/?PhoneNumber=%2B447700900456&Data=48656C6C6F&UDH=0605040B8423F0"));
  EXPECT_EQ(a.status, 200) << a.text;
  s = NextSubmit();
  EXPECT_NE(s.Number("esm_class") & 0x40, 0);
  EXPECT_EQ(s.Get("short_message"), "0605040B8423F048656C6C6F");

  // Every file went once the SMSC took it.
  EXPECT_TRUE(WaitFor([&] { return CountQueued(GetQueueRootDir()) == 0; }, 10000));
}

TEST_F(TolvasWebSend, BadInputABlockedAddressAndAFailedLoginQueueNothing) {
  ASSERT_NO_FATAL_FAILURE(
      Start("WebAuth=Yes\r\n[IPRestrictions]\r\nBlocked1=127.0.0.2\r\n", /*withLink=*/false));
  const size_t before = CountQueued(GetQueueRootDir());

  // No recipient: the invalid-parameter page, 400 for a program.
  Answer a = Curl(Url("/?PhoneNumber=&Text=x&User=localsystem&Password=wrong"));
  // The login comes before the send: a wrong password is refused first.
  EXPECT_EQ(a.status, 401) << a.text;
  EXPECT_NE(a.text.find("WWW-Authenticate: Basic realm=\""), std::string::npos) << a.text;
  EXPECT_NE(a.text.find("Invalid username and password"), std::string::npos) << a.text;

  a = Curl(Url("/?PhoneNumber=%2B447700900456&Text=x"), {"--interface", "127.0.0.2"});
  EXPECT_EQ(a.status, 403) << a.text;
  EXPECT_NE(a.text.find("ERROR:  Connection not allowed from 127.0.0.2."), std::string::npos)
      << a.text;

  EXPECT_EQ(CountQueued(GetQueueRootDir()), static_cast<long>(before));
}

TEST_F(TolvasWebSend, AnInvalidRequestGetsTheInvalidParameterPage) {
  ASSERT_NO_FATAL_FAILURE(Start("", /*withLink=*/false));
  Answer a = Curl(Url("/?PhoneNumber=&Text=x"));
  EXPECT_EQ(a.status, 400) << a.text;
  EXPECT_NE(a.text.find("Error:  Invalid Parameter"), std::string::npos) << a.text;
  EXPECT_NE(a.text.find("Invalid format for telephone number."), std::string::npos) << a.text;
  // A browser is shown the same page with 200.
  a = Curl(Url("/?PhoneNumber=&Text=x"), {"-A", "Mozilla/5.0"});
  EXPECT_EQ(a.status, 200) << a.text;
  a = Curl(Url("/?PhoneNumber=%2B447700900456&UDH=XYZ&Text=x"));
  EXPECT_EQ(a.status, 400) << a.text;
  EXPECT_NE(a.text.find("Invalid format for UDH"), std::string::npos) << a.text;
  EXPECT_EQ(CountQueued(GetQueueRootDir()), 0);
}

TEST_F(TolvasWebSend, ALargeRecipientListBecomesABulkJobWhoseMessagesAllArrive) {
  ASSERT_NO_FATAL_FAILURE(Start("MaxQDirEntries=5\r\nEnableBulkQ=Yes\r\n"));
  std::string recipients;
  std::set<std::string> expected;
  for (int i = 0; i < 12; ++i) {
    const std::string number = "447700900" + std::to_string(100 + i);
    recipients += (i ? "," : "") + std::string("%2B") + number;
    expected.insert(number);
  }
  Answer a = Curl(Url("/?PhoneNumber=" + recipients + "&Text=to%20many"));
  EXPECT_EQ(a.status, 200) << a.text;
  std::set<std::string> arrived;
  for (int i = 0; i < 12; ++i) {
    SmppPeerLine s = NextSubmit();
    if (s.Get("destination_addr").empty()) break;
    EXPECT_EQ(s.Get("short_message"), "746F206D616E79");
    EXPECT_TRUE(arrived.insert(s.Get("destination_addr")).second)
        << "sent twice: " << s.Get("destination_addr");
  }
  EXPECT_EQ(arrived, expected);
  SmppPeerLine extra;
  EXPECT_FALSE(smsc_.NextOf("PDU", extra, "submit_sm", 1500)) << "a message went twice";
}

TEST_F(TolvasWebSend, TheSameSendWorksOverHttps) {
  const std::string privateDir = home_ + "PRIVATE/";
  ASSERT_TRUE(MakeSelfSignedServerPem(privateDir, privateDir));
  const uint16_t tlsPort = FreeLoopbackPort();
  ASSERT_NO_FATAL_FAILURE(Start("WebPortSSL=" + std::to_string(tlsPort) + "\r\n"));
  const std::string https = "https://127.0.0.1:" + std::to_string(tlsPort);
  ASSERT_TRUE(WaitFor([&] { return Curl(https + "/", {"-k"}).status != 0; }, 20000));
  Answer a = Curl(https + "/?PhoneNumber=%2B447700900456&Text=secure", {"-k"});
  EXPECT_EQ(a.status, 200) << a.text;
  SmppPeerLine s = NextSubmit();
  EXPECT_EQ(s.Get("short_message"), "736563757265");

  // openssl's own client completes the handshake and is answered.
  int code = 0;
  std::string output;
  ASSERT_EQ(RunProcessCapture({"openssl", "s_client", "-quiet", "-connect",
                               "127.0.0.1:" + std::to_string(tlsPort)},
                              "GET /?PhoneNumber=%2B447700900457&Text=viaopenssl HTTP/1.0\r\n\r\n",
                              output, 30000, &code),
            1);
  EXPECT_NE(output.find("HTTP/1.0 200 OK"), std::string::npos) << output;
  s = NextSubmit();
  EXPECT_EQ(s.Get("destination_addr"), "447700900457");
}

// 110 connections from one address send a whole header announcing a long
// body and then a byte now and then: they hold no more than their
// address's share of the threads, and none longer than the request
// deadline, so requests from elsewhere are answered meanwhile.
TEST_F(TolvasWebSend, SlowBodiesCannotKeepOtherRequestsFromAnswers) {
  ASSERT_NO_FATAL_FAILURE(
      Start("WebMaxConnections=20\r\nWebMaxClientConnections=5\r\nWebHeaderTimeout=1\r\n"
            "WebRequestTimeout=3\r\n",
            /*withLink=*/false));
  const std::string head =
      "POST / HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 100000\r\n\r\nP";
  std::vector<int> slow;
  for (int i = 0; i < 110; ++i) {
    const int fd = ConnectFromLoopback("127.0.0.2", webPort_);
    ASSERT_GE(fd, 0) << i;
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  // A byte on every slow connection each second, from another thread.
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (int fd : slow) ::send(fd, "h", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 10 && !done; ++i) SleepMs(100);
    }
  });
  SleepMs(500);
  const uint32_t start = GetTickCount32();
  int answered = 0;
  for (int i = 0; i < 7; ++i) {
    Answer a = Curl(Url("/?PhoneNumber=&Text=x"), {"--max-time", "2"});
    if (a.status == 400) ++answered;
  }
  EXPECT_EQ(answered, 7) << "normal requests went unanswered behind slow bodies";
  EXPECT_LT(TicksSince(start), 10000u);
  // Every slow connection has been closed by the gateway by now (at its
  // deadline, or at once over its address's share).
  SleepMs(4000);
  done = true;
  trickle.join();
  int open = 0;
  for (int fd : slow) {
    char byte;
    pollfd p{fd, POLLIN, 0};
    const bool closed = ::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
    if (!closed) ++open;
    ::close(fd);
  }
  EXPECT_EQ(open, 0) << "slow connections outlived the request deadline";
}

// 110 slow bodies -- a header block announcing a long body, then a byte
// every second -- from `sources` in turn, with `keys` in [TOLVA]; while
// they trickle, nine normal requests from 127.0.0.9 must all be answered.
// The request deadline is far beyond the test, so only the local share or
// the body's minimum rate can free the threads.  Result the slow
// connections the gateway has closed by then.
struct SlowBodies {
  std::vector<int> fds;
  std::atomic<bool> done{false};
  std::thread trickle;
  ~SlowBodies() {
    done = true;
    if (trickle.joinable()) trickle.join();
    for (int fd : fds) ::close(fd);
  }
  int ClosedByGateway() const {
    int closed = 0;
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      char byte;
      if (::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0) ++closed;
    }
    return closed;
  }
};

void StartSlowBodies(SlowBodies& slow, uint16_t port, const std::vector<std::string>& sources) {
  const std::string head =
      "POST / HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 100000\r\n\r\nP";
  for (int i = 0; i < 110; ++i) {
    const int fd = ConnectFromLoopback(sources[static_cast<size_t>(i) % sources.size()], port);
    ASSERT_GE(fd, 0) << i;
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    slow.fds.push_back(fd);
  }
  slow.trickle = std::thread([&slow] {
    while (!slow.done) {
      for (int fd : slow.fds) ::send(fd, "h", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 10 && !slow.done; ++i) SleepMs(100);
    }
  });
}

// The requests answered, up to the first that was not.
int AnsweredFromElsewhere(uint16_t port) {
  int answered = 0;
  for (int i = 0; i < 9; ++i) {
    const Answer a = Curl("http://127.0.0.1:" + std::to_string(port) + "/?PhoneNumber=&Text=x",
                          {"--interface", "127.0.0.9", "--max-time", "30"});
    if (a.status != 400) break;
    ++answered;
  }
  return answered;
}

constexpr const char* kSlowBodyLimits =
    "WebMaxConnections=20\r\nWebMaxClientConnections=5\r\nWebRequestTimeout=3600\r\n";

// From the gateway's own address: its share of the threads leaves room for
// the others, and what comes beyond the share is closed at once.
TEST_F(TolvasWebSend, SlowBodiesFromTheHostItselfLeaveThreadsForOthers) {
  ASSERT_NO_FATAL_FAILURE(Start(std::string(kSlowBodyLimits) + "WebBodyTimeout=3600\r\n",
                                /*withLink=*/false));
  SlowBodies slow;
  ASSERT_NO_FATAL_FAILURE(StartSlowBodies(slow, webPort_, {"127.0.0.1"}));
  EXPECT_EQ(AnsweredFromElsewhere(webPort_), 9) << "normal requests unanswered behind local ones";
  EXPECT_TRUE(WaitFor([&] { return slow.ClosedByGateway() >= 100; }, 20000))
      << slow.ClosedByGateway() << " of 110 closed; the local share is 10";
}

// From six addresses, each within its own cap but together holding every
// thread: bodies slower than the minimum rate are cut at the body's base
// time, and the requests behind them are served.
TEST_F(TolvasWebSend, SlowBodiesFromManyAddressesAreCutAtTheMinimumRate) {
  ASSERT_NO_FATAL_FAILURE(
      Start(std::string(kSlowBodyLimits) + "WebBodyTimeout=2\r\nWebBodyMinRate=100\r\n",
            /*withLink=*/false));
  SlowBodies slow;
  ASSERT_NO_FATAL_FAILURE(StartSlowBodies(
      slow, webPort_,
      {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"}));
  EXPECT_EQ(AnsweredFromElsewhere(webPort_), 9) << "normal requests unanswered behind slow bodies";
  EXPECT_TRUE(WaitFor([&] { return slow.ClosedByGateway() == 110; }, 30000))
      << slow.ClosedByGateway() << " of 110 closed while they still trickle";
}

// A control character in a recipient separates nothing: the number is
// refused with the interface's reason and no part of it is queued.
TEST_F(TolvasWebSend, RecipientsHoldingControlCharactersAreRefusedNotCut) {
  ASSERT_NO_FATAL_FAILURE(Start("", /*withLink=*/false));
  for (const char* phone : {"PhoneNumber=%2B44%0A7700900123", "PhoneNumber=%2B44%0D%0A7700900123",
                            "PhoneNumber=%2B44%097700900123", "PhoneNumber=%2B4477%00900123",
                            "Phone=%2B44%0A7700900123", "PhoneNumber=%2B447700900123,%2B44%7F1"}) {
    Answer a = Curl(Url("/?" + std::string(phone) + "&Text=x"));
    EXPECT_EQ(a.status, 400) << phone << a.text;
    EXPECT_NE(a.text.find("Invalid format for telephone number."), std::string::npos)
        << phone << a.text;
    // Posted as a form, the same.
    a = Curl(Url("/"), {"--data-binary", std::string(phone) + "&Text=x"});
    EXPECT_EQ(a.status, 400) << phone << a.text;
  }
  EXPECT_EQ(CountQueued(GetQueueRootDir()), 0);
  // Trailing line ends are no part of the number: the send goes.
  Answer a = Curl(Url("/"), {"--data-binary", "PhoneNumber=%2B447700900123%0D%0A&Text=x"});
  EXPECT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(CountQueued(GetQueueRootDir()), 1);
}

// A Content-length that is no number gets 400 rather than a body cut to
// its leading digits; a Text beyond its field is refused, not sent cut.
TEST_F(TolvasWebSend, MisreadLengthsAndOverlongTextsAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Start("", /*withLink=*/false));
  const std::string bad =
      Exchange(webPort_, "POST / HTTP/1.0\r\nContent-length: 1e9\r\n\r\nPhoneNumber=1&Text=x");
  EXPECT_EQ(bad.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << bad;

  const std::string body = "PhoneNumber=%2B447700900456&Text=" + std::string(1000000, 'a');
  const std::string form = home_ + "form.txt";
  std::ofstream(form, std::ios::binary) << body;
  Answer a = Curl(Url("/"), {"--data-binary", "@" + form});
  EXPECT_EQ(a.status, 400) << a.text.substr(0, 300);
  EXPECT_NE(a.text.find("Text/Data parameter too long"), std::string::npos)
      << a.text.substr(0, 300);
  EXPECT_EQ(a.text.find("Message Submitted"), std::string::npos);
  a = Curl(Url("/?PhoneNumber=%2B%2B%25&Text=x"));
  EXPECT_EQ(a.status, 400) << a.text;
  EXPECT_NE(a.text.find("Invalid format for telephone number."), std::string::npos) << a.text;
  EXPECT_EQ(CountQueued(GetQueueRootDir()), 0);
}

}  // namespace

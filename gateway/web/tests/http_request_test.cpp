// Reading one request and sending answers over real sockets: requests that
// arrive in pieces, stall, close early, run past the size limit or meet a
// stop; curl as the client whose requests must read back whole; sends that
// the TLS library accepts a few bytes at a time; and the header readers and
// codecs against texts other implementations wrote.
#include "gateway/web/http_request.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/base/socket_utils.h"
#include "core/gateway/gateway_settings.h"
#include "gateway/web/http_request_testing.h"
#include "platform/clock.h"
#include "testing/peers.h"

namespace {

TEST(RequestCompleteness, HeaderEndsBodiesAndNormalising) {
  const struct {
    std::string text;
    int complete;
    std::string normalised;  // empty: unchanged
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", 1, ""},
      {"GET / HTTP/1.0\n\n", 1, ""},
      {"GET / HTTP/1.0\nHost: a\n  \r \nextra", 1, ""},  // blanks and CRs only: empty
      {"GET / HTTP/1.0\r\nHost: a\r\n", 0, ""},
      {"GET / HTTP/1.0\r\nHost: a\r\n\r", 0, ""},  // the last LF may still come
      {"GET / HTTP/1.0\r\nHost: a\n\rX", 1, "GET / HTTP/1.0\r\nHost: a\n\nX"},
      {std::string("GET / HTTP/1.0\r\nX: a\0b\r\n\r\n", 26), 1, "GET / HTTP/1.0\r\nX: a b\r\n\r\n"},
      // A line of NULs is a line of blanks: empty.
      {std::string("GET / HTTP/1.0\r\n\0\0\r\nX", 21), 1, "GET / HTTP/1.0\r\n  \r\nX"},
      {"POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\n1234", 0, ""},
      {"POST / HTTP/1.0\r\ncontent-length:   5\r\n\r\n12345", 1, ""},
      // A length that is no number never makes a request complete: it is
      // refused, not read as its leading digits.
      {"POST / HTTP/1.0\r\nContent-length: 5x\r\n\r\n12345678", 0, ""},
      // Only a header line gives the length: a body line does not.
      {"POST / HTTP/1.0\r\n\r\nContent-length: 99\r\n", 1, ""},
      {"POST / HTTP/1.0\r\nX-Content-length: 99\r\n\r\n", 1, ""},
      {"POST / HTTP/1.0\r\nContent-length: 99999999999999999999\r\n\r\nab", 0, ""},
  };
  for (const auto& c : cases) {
    std::vector<char> buffer(c.text.begin(), c.text.end());
    buffer.push_back('#');  // IsRequestComplete writes its NUL here
    EXPECT_EQ(IsRequestComplete(buffer.data(), c.text.size()), c.complete) << c.text;
    EXPECT_EQ(buffer[c.text.size()], '\0');
    EXPECT_EQ(std::string(buffer.data(), c.text.size()),
              c.normalised.empty() ? c.text : c.normalised);
  }
  EXPECT_EQ(FindHttpHeaderEnd("GET / HTTP/1.0\r\nA: b\r\n\r\nbody"), 24u);
  EXPECT_EQ(FindHttpHeaderEnd("\r\nGET / HTTP/1.0\n\nbody"), 18u);
  EXPECT_EQ(FindHttpHeaderEnd("GET / HTTP/1.0\r\nA: b\r\n"), 0u);
}

// A connected pair of sockets: `server` for the code under test, `client`
// for the test's peer.
struct SocketPair {
  Socket server = kInvalidSocket;
  Socket client = kInvalidSocket;
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      server = fds[0];
      client = fds[1];
    }
  }
  ~SocketPair() {
    if (server != kInvalidSocket) CloseSocket(server);
    if (client != kInvalidSocket) CloseSocket(client);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
};

class ReadRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    gSettings.webHeaderTimeout = 30;
    gSettings.webRequestTimeout = 120;
    gSettings.webMaxRequestSize = 8 * 1024 * 1024;
    gSettings.stopFlag = 0;
  }
  void TearDown() override {
    if (writer_.joinable()) writer_.join();
    SetRequestIdleLimitForTests(0);
    gSettings.webHeaderTimeout = 30;
    gSettings.webRequestTimeout = 120;
    gSettings.webMaxRequestSize = 8 * 1024 * 1024;
    gSettings.stopFlag = 0;
  }
  // Sends the pieces from another thread, `pauseMs` apart; closes the
  // client side afterwards when `close` is set.
  void SendPieces(std::vector<std::string> pieces, uint32_t pauseMs, bool close) {
    writer_ = std::thread([this, pieces = std::move(pieces), pauseMs, close] {
      for (const std::string& piece : pieces) {
        if (stopWriting_) return;
        SendBytes(pair_.client, piece.data(), piece.size());
        SleepMs(pauseMs);
      }
      if (close) ShutdownSend(pair_.client);
    });
  }
  SocketPair pair_;
  std::thread writer_;
  std::atomic<bool> stopWriting_{false};
};

TEST_F(ReadRequest, PiecesOfAGrowingRequestArriveWhole) {
  std::string body(10000, 'b');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  const std::string head = "POST /send HTTP/1.0\r\nContent-length: 10000\r\n\r\n";
  // The split falls between the CR and LF of the empty line, and the body
  // comes in pieces that each grow the buffer.
  SendPieces({head.substr(0, head.size() - 1), head.substr(head.size() - 1), body.substr(0, 1),
              body.substr(1, 2999), body.substr(3000)},
             30, false);
  std::string request;
  bool tooLarge = true;
  ASSERT_EQ(ProcessRead(pair_.server, nullptr, request, &tooLarge), 1);
  EXPECT_FALSE(tooLarge);
  EXPECT_EQ(request, head + body);
  EXPECT_EQ(request.c_str()[request.size()], '\0');
}

TEST_F(ReadRequest, IncompleteRequestsEndWithWhatArrived) {
  // The peer closes in the middle of the body.
  SendPieces({"POST / HTTP/1.0\r\nContent-length: 10\r\n\r\n12345"}, 0, true);
  std::string request;
  EXPECT_EQ(ProcessRead(pair_.server, nullptr, request), 0);
  EXPECT_EQ(request, "POST / HTTP/1.0\r\nContent-length: 10\r\n\r\n12345");
}

TEST_F(ReadRequest, SilenceEndsTheReadAndEveryByteRestartsTheIdleLimit) {
  SetRequestIdleLimitForTests(1000);
  // Body bytes 300 ms apart keep the read going past the idle limit.
  SendPieces({"POST / HTTP/1.0\r\nContent-length: 4\r\n\r\n", "1", "2", "3", "4"}, 300, false);
  std::string request;
  uint32_t start = GetTickCount32();
  EXPECT_EQ(ProcessRead(pair_.server, nullptr, request), 1);
  EXPECT_GE(TicksSince(start), 1100u);
  writer_.join();
  // Then a body that stops coming: dropped after the idle limit.
  SendPieces({"POST / HTTP/1.0\r\nContent-length: 4\r\n\r\n12"}, 0, false);
  start = GetTickCount32();
  EXPECT_EQ(ProcessRead(pair_.server, nullptr, request), 0);
  uint32_t took = TicksSince(start);
  EXPECT_GE(took, 1000u);
  EXPECT_LT(took, 4000u);
  EXPECT_EQ(request, "POST / HTTP/1.0\r\nContent-length: 4\r\n\r\n12");
}

TEST_F(ReadRequest, HeaderBlockMustArriveWithinTheHeaderTimeoutEvenWhenTrickled) {
  gSettings.webHeaderTimeout = 1;
  // A byte every 150 ms never lets the idle limit strike.
  std::vector<std::string> bytes;
  for (char c : std::string("GET / HTTP/1.0\r\nHost: slow-loris.example\r\n")) bytes.push_back({c});
  SendPieces(bytes, 150, false);
  std::string request;
  uint32_t start = GetTickCount32();
  EXPECT_EQ(ProcessRead(pair_.server, nullptr, request), 0);
  uint32_t took = TicksSince(start);
  EXPECT_GE(took, 1000u);
  EXPECT_LT(took, 2500u);
  EXPECT_FALSE(request.empty());
  stopWriting_ = true;
}

TEST_F(ReadRequest, RequestsOverTheSizeLimitAreRefused) {
  gSettings.webMaxRequestSize = 1000;
  const std::string head = "POST / HTTP/1.0\r\nContent-length: ";
  const struct {
    std::string request;
    int result;
    bool tooLarge;
  } cases[] = {
      // Refused from the header alone: no body byte was ever sent.
      {head + "5000\r\n\r\n", 0, true},
      {head + "99999999999999999999999\r\n\r\n", 0, true},
      {"GET /?" + std::string(2000, 'x') + " HTTP/1.0\r\n\r\n", 0, true},
      {head + "960\r\n\r\n" + std::string(960, 'y'), 1, false},  // exactly 1000 bytes
      {head + "961\r\n\r\n" + std::string(961, 'y'), 0, true},
  };
  for (const auto& c : cases) {
    SocketPair pair;
    SendBytes(pair.client, c.request.data(), c.request.size());
    std::string request;
    bool tooLarge = !c.tooLarge;
    EXPECT_EQ(ProcessRead(pair.server, nullptr, request, &tooLarge), c.result) << c.request;
    EXPECT_EQ(tooLarge, c.tooLarge) << c.request;
    EXPECT_LE(request.size(), 1001u);
  }
}

// Read as its leading digits, "1e9" would end the request after one body
// byte; a length that is no decimal number is refused as soon as the
// header block is in.
TEST_F(ReadRequest, ContentLengthsThatAreNoNumberAreRefused) {
  const struct {
    const char* length;
    int result;
    bool malformed;
  } cases[] = {
      {"1e9", 0, true}, {"5x", 0, true},  {"-5", 0, true},   {"0x10", 0, true},
      {"", 0, true},    {"5 6", 0, true}, {" 5 ", 1, false}, {"0", 1, false},
  };
  for (const auto& c : cases) {
    SocketPair pair;
    const std::string sent =
        std::string("POST / HTTP/1.0\r\nContent-length:") + c.length + "\r\n\r\n12345";
    SendBytes(pair.client, sent.data(), sent.size());
    ShutdownSend(pair.client);
    std::string request;
    bool tooLarge = true;
    bool malformed = !c.malformed;
    EXPECT_EQ(ProcessRead(pair.server, nullptr, request, &tooLarge, &malformed), c.result)
        << c.length;
    EXPECT_EQ(malformed, c.malformed) << c.length;
    EXPECT_FALSE(tooLarge) << c.length;
    char copy[64];
    std::snprintf(copy, sizeof copy, "%s", sent.c_str());
    EXPECT_EQ(IsRequestComplete(copy, sent.size()), c.result) << c.length;
  }
}

// A body trickled fast enough for the idle limit still has to be in
// within the request deadline.
TEST_F(ReadRequest, WholeRequestMustArriveWithinTheRequestTimeout) {
  gSettings.webHeaderTimeout = 1;
  gSettings.webRequestTimeout = 2;
  SetRequestIdleLimitForTests(5000);  // bounds the read should the deadline fail
  std::vector<std::string> pieces = {"POST / HTTP/1.0\r\nContent-length: 100000\r\n\r\n"};
  for (int i = 0; i < 40; ++i) pieces.push_back("b");
  SendPieces(pieces, 150, false);
  std::string request;
  const uint32_t start = GetTickCount32();
  EXPECT_EQ(ProcessRead(pair_.server, nullptr, request), 0);
  const uint32_t took = TicksSince(start);
  EXPECT_GE(took, 2000u);
  EXPECT_LT(took, 3500u);
  EXPECT_EQ(request.rfind("POST / HTTP/1.0", 0), 0u);
  stopWriting_ = true;
}

// The body has a second for every WebBodyMinRate bytes beyond its base
// time: a trickle is cut while it still comes (long before the request
// deadline), and a body at a usable rate is read whole though it takes
// longer than the base time.
TEST_F(ReadRequest, ABodyMustKeepUpTheMinimumRate) {
  const struct {
    const char* what;
    size_t pieceBytes;
    int pieces;
    uint32_t pauseMs;
    int complete;
  } cases[] = {
      {"a byte every 150 ms", 1, 40, 150, 0},
      {"2000 bytes a second for 3 s", 200, 30, 100, 1},
  };
  for (const auto& c : cases) {
    SocketPair pair;
    gSettings.webRequestTimeout = 600;
    gSettings.webBodyTimeout = 1;
    gSettings.webBodyMinRate = 1000;
    SetRequestIdleLimitForTests(5000);
    const size_t length = c.pieceBytes * static_cast<size_t>(c.pieces);
    const std::string head =
        "POST / HTTP/1.0\r\nContent-length: " + std::to_string(length) + "\r\n\r\n";
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      SendBytes(pair.client, head.data(), head.size());
      const std::string piece(c.pieceBytes, 'b');
      for (int i = 0; i < c.pieces && !stop; ++i) {
        SleepMs(c.pauseMs);
        SendBytes(pair.client, piece.data(), piece.size());
      }
    });
    std::string request;
    EXPECT_EQ(ProcessRead(pair.server, nullptr, request), c.complete) << c.what;
    if (c.complete == 1) {
      EXPECT_EQ(request.size(), head.size() + length) << c.what;
    } else {
      EXPECT_LT(request.size(), head.size() + length / 2) << c.what << ": read to its end";
    }
    stop = true;
    writer.join();
  }
  gSettings.webBodyTimeout = 20;
  gSettings.webBodyMinRate = 500;
}

TEST_F(ReadRequest, StopFlagEndsAWaitingRead) {
  std::string request;
  writer_ = std::thread([] {
    SleepMs(300);
    gSettings.stopFlag = 1;
  });
  uint32_t start = GetTickCount32();
  EXPECT_EQ(ProcessRead(pair_.server, nullptr, request), 0);
  EXPECT_LT(TicksSince(start), 2500u);
}

// --- curl as the client -----------------------------------------------------

bool HaveCurl() {
  return std::system("curl --version >/dev/null 2>&1") == 0;
}

// Runs curl with `args` against a loopback listener and reads its request
// with ProcessRead.  Result ProcessRead's.
int CurlRequest(const std::string& args, std::string& request, uint16_t* port) {
  int stage = 0;
  int error = 0;
  Socket listener = TcpListen("127.0.0.1", 0, 4, &stage, &error);
  if (listener == kInvalidSocket) return -1;
  *port = SocketLocalPort(listener);
  std::string command = "curl -s -m 10 -H 'Expect:' " + args +
                        " http://127.0.0.1:" + std::to_string(SocketLocalPort(listener)) +
                        "/send?x=1 >/dev/null 2>&1";
  FILE* curl = popen(command.c_str(), "r");
  int result = -1;
  if (curl != nullptr && WaitReadable(listener, 10000) == 1) {
    Socket s = AcceptConnection(listener);
    result = ProcessRead(s, nullptr, request);
    SendLine(s, nullptr, "HTTP/1.0 204 No Content\r\n");
    CloseSocket(s);
  }
  CloseSocket(listener);
  if (curl != nullptr) pclose(curl);
  return result;
}

TEST_F(ReadRequest, CurlRequestsReadBackWithTheirHeaders) {
  if (!HaveCurl()) SKIP_WITHOUT_PEER("curl");
  std::string body(70000, 'z');
  body[0] = 'T';
  body.back() = '!';
  std::string request;
  uint16_t port = 0;
  ASSERT_EQ(CurlRequest("-u 'ann:pa:ss w' -A 'Mozilla/5.0 (X11; test)' --data-binary " + body,
                        request, &port),
            1);
  size_t header = FindHttpHeaderEnd(request.c_str());
  ASSERT_GT(header, 0u);
  EXPECT_EQ(request.substr(header), body);
  std::string user;
  std::string password;
  GetBasicAuthCredentials(request.c_str(), user, password);
  EXPECT_EQ(user, "ann");
  EXPECT_EQ(password, "pa:ss w");
  EXPECT_EQ(GetUserAgentHeader(request.c_str()), "Mozilla/5.0 (X11; test)");
  EXPECT_EQ(GetHostHeader(request.c_str()), "127.0.0.1:" + std::to_string(port));
}

// --- Sending through a TLS session that takes a few bytes at a time --------

struct FakeTls {
  Socket s = kInvalidSocket;
  size_t maxPerSend = 7;
  std::vector<size_t> sends;  // the size of every call
};

long FakeSend(void* session, const void* data, size_t count) {
  auto* tls = static_cast<FakeTls*>(session);
  tls->sends.push_back(count);
  return SendBytes(tls->s, data, std::min(count, tls->maxPerSend));
}
long FakeRecv(void* session, void* buffer, size_t count) {
  return RecvBytes(static_cast<FakeTls*>(session)->s, buffer, count);
}
long FakePending(void*) {
  return 0;
}

class TlsSend : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = gTlsClient;
    gTlsClient.sslSend = FakeSend;
    gTlsClient.sslRecv = FakeRecv;
    gTlsClient.sslDataPending = FakePending;
    gSettings.tlsAvailable = 1;
    tls_.s = pair_.server;
  }
  void TearDown() override {
    gTlsClient = saved_;
    gSettings.tlsAvailable = 0;
  }
  // Everything the client side can read now that the server side is shut.
  std::string Received() {
    ShutdownSend(pair_.server);
    std::string got;
    char buffer[4096];
    while (WaitReadable(pair_.client, 2000) == 1) {
      long n = RecvBytes(pair_.client, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }
  TlsClientTable saved_;
  SocketPair pair_;
  FakeTls tls_;
};

TEST_F(TlsSend, ShortWritesAreRetriedUntilEverythingIsSent) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::string content(40000, 'f');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  std::fwrite(content.data(), 1, content.size(), file);
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    while (WaitReadable(pair_.client, 5000) == 1) {
      long n = RecvBytes(pair_.client, buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
  });
  tls_.maxPerSend = 4093;
  EXPECT_EQ(SendLine(pair_.server, &tls_, "HTTP/1.0 200 OK"), 1);
  EXPECT_EQ(SendAFile(pair_.server, &tls_, file, "Content-type: audio/midi\r\n\r\n"), 1);
  ShutdownSend(pair_.server);
  reader.join();
  std::fclose(file);
  EXPECT_EQ(received, "HTTP/1.0 200 OK\r\nContent-type: audio/midi\r\n\r\n" + content);
  ASSERT_GE(tls_.sends.size(), 2u);
  EXPECT_EQ(tls_.sends[1], 28u + 16384u);  // the header and the first block in one write
}

TEST_F(TlsSend, RequestsAreReadThroughTheSession) {
  const std::string sent =
      "POST /send HTTP/1.0\r\nContent-length: 3000\r\n\r\n" + std::string(3000, 'q');
  std::thread writer([&] {
    for (size_t at = 0; at < sent.size(); at += 700) {
      SendBytes(pair_.client, sent.data() + at, std::min<size_t>(700, sent.size() - at));
      SleepMs(10);
    }
  });
  std::string request;
  EXPECT_EQ(ProcessRead(pair_.server, &tls_, request), 1);
  writer.join();
  EXPECT_EQ(request, sent);
}

TEST_F(TlsSend, EmptyFileSendsNothingAndAFailedSendIsReported) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(SendAFile(pair_.server, &tls_, file, "HTTP/1.0 200 OK\r\n\r\n"), 1);
  EXPECT_EQ(Received(), "");
  std::fputs("data", file);
  EXPECT_EQ(SendAFile(pair_.server, &tls_, file, nullptr), 0);  // the sending side is shut
  EXPECT_EQ(SendLine(pair_.server, &tls_, "x"), 0);
  std::fclose(file);
}

TEST(WaitForClose, EndsWhenThePeerClosesOrTheTimeIsUp) {
  SocketPair pair;
  SendBytes(pair.client, "left over", 9);
  ShutdownSend(pair.client);
  uint32_t start = GetTickCount32();
  WaitForSocketClose(pair.server, 5);
  EXPECT_LT(TicksSince(start), 1000u);
  SocketPair silent;
  start = GetTickCount32();
  WaitForSocketClose(silent.server, 1);
  EXPECT_GE(TicksSince(start), 1000u);
  EXPECT_LT(TicksSince(start), 2500u);
}

// --- Header readers and codecs ----------------------------------------------

TEST(HeaderReaders, FieldsAreFoundAtLineStartsInTheHeaderBlockOnly) {
  const char* request =
      "GET /?Host:x HTTP/1.0\r\nX-Host: wrong\r\nhost:   gw.example:8800 extra\r\n"
      "User-Agent:  Mozilla/4.0 (compatible)\x01tail\r\n\r\nAuthorization: Basic YTpi\r\n";
  EXPECT_EQ(GetHostHeader(request), "gw.example:8800");
  EXPECT_EQ(GetUserAgentHeader(request), "Mozilla/4.0 (compatible)");
  EXPECT_EQ(FindHeaderField(request, "Authorization:"), nullptr);  // only in the body
  std::string user = "stale";
  std::string password = "stale";
  GetBasicAuthCredentials(request, user, password);
  EXPECT_EQ(user, "");
  EXPECT_EQ(password, "");
  EXPECT_EQ(GetUserAgentHeader(
                ("GET / HTTP/1.0\r\nUser-agent: " + std::string(300, 'u') + "\r\n\r\n").c_str()),
            std::string(100, 'u'));
  const struct {
    const char* header;
    const char* user;
    const char* password;
  } auths[] = {
      {"Authorization: basic   YW5uOnNlY3JldA==", "ann", "secret"},
      {"Authorization: Basic YW5u", "ann", ""},  // no colon: no password
      {"Authorization: Bearer YW5uOnNlY3JldA==", "", ""},
      {"Authorization: Basic OnB3", "", "pw"},
  };
  for (const auto& a : auths) {
    std::string text = std::string("GET / HTTP/1.0\r\n") + a.header + "\r\n\r\n";
    GetBasicAuthCredentials(text.c_str(), user, password);
    EXPECT_EQ(user, a.user) << a.header;
    EXPECT_EQ(password, a.password) << a.header;
  }
}

TEST(Codecs, Base64DecodingFollowsTheAlphabetGroupByGroup) {
  const struct {
    const char* text;
    std::string decoded;
  } cases[] = {
      // RFC 4648's test vectors.
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Z!==Zm9v", "foo"},  // a second character outside the alphabet: the group adds nothing
      {"!m9vZm9v", "foo"},
      {"Zm9", "fo"},  // a short last group
      {"Zm=v", "f"},  // no third value: no second or third byte
      {"AA==", std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.text), c.decoded) << c.text;
  EXPECT_EQ(Base64DecodeChar('A'), 0);
  EXPECT_EQ(Base64DecodeChar('/'), 63);
  EXPECT_EQ(Base64DecodeChar('='), -1);
  EXPECT_EQ(Base64DecodeChar(' '), -1);
}

TEST(Codecs, QuotedPrintableEscapesEqualsControlsAndHighBytes) {
  EXPECT_EQ(QuotedPrintableEscape("a=b\r\x1b~\xe9\x7f"), "a=3Db=0D\x1b~=E9\x7f");
  EXPECT_EQ(QuotedPrintableEscape(std::string("\0\x1f\x80", 3)), "=00=1F=80");
}

}  // namespace

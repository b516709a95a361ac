// The relay's web port as a real process on a temporary home: curl and raw
// sockets as clients (curl for what it speaks, raw bytes for pipelining,
// trailers and slow clients), openssl s_client for TLS.  A GET of a path
// that names no file gets retrieval's 404, the administration pages a
// login challenge, "/mm7" without credentials the MM7 server's 401; what is
// checked is the connection's framing and rules (the MM1 post, MM7,
// retrieval and the pages have tests of their own).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/shared_file.h"
#include "platform/sockets.h"
#include "testing/local_exchange.h"
#include "testing/loopback_connect.h"
#include "testing/mirel_process.h"
#include "testing/peers.h"
#include "testing/run_command.h"
#include "testing/self_signed_server_pem.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

constexpr int kReadyLimitMs = 30000;

size_t CountOf(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Sends `bytes` to the port and reads until the relay closes the
// connection (or 5 seconds pass without a byte).
std::string Exchange(uint16_t port, const std::string& bytes) {
  std::string reply;
  ExchangeWithLocalPort(port, bytes, reply);
  return reply;
}

// Sends `header`, then `bodyBytes` of filler in 1 MB pieces (each a chunk
// of its own when `chunked`) until a send fails (the relay may close
// first), then reads what the relay answered.
std::string SendLargeRequest(uint16_t port, const std::string& header, uint64_t bodyBytes,
                             bool chunked) {
  int error = 0;
  const Socket s = TcpConnect("127.0.0.1", port, 2000, &error);
  if (s == kInvalidSocket) return "no connection";
  std::string reply;
  if (SendBytes(s, header.data(), header.size()) == static_cast<long>(header.size())) {
    constexpr size_t kPiece = 1 << 20;
    const std::string piece =
        chunked ? "100000\r\n" + std::string(kPiece, 'z') + "\r\n" : std::string(kPiece, 'z');
    for (uint64_t sent = 0; sent < bodyBytes; sent += kPiece) {
      if (SendBytes(s, piece.data(), piece.size()) <= 0) break;
    }
  }
  char buffer[4096];
  while (WaitReadable(s, 5000) == 1) {
    const long got = RecvBytes(s, buffer, sizeof buffer);
    if (got <= 0) break;
    reply.append(buffer, static_cast<size_t>(got));
  }
  CloseSocket(s);
  return reply;
}

class RelayWebProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER("curl");
    home_ = MakeTestHome("relayweb");
    ASSERT_FALSE(home_.empty());
    home_ += "/";
    port_ = FreeLoopbackPort();
    ASSERT_NE(port_, 0);
    settings_ = "Debug=Yes\r\nWebPort=" + std::to_string(port_) + "\r\n";
    WriteWholeFile(home_ + "TOLVA.INI", "[TOLVA]\r\n");
  }
  void TearDown() override {
    if (pid_ > 0) KillProcess(pid_);
    if (!home_.empty()) RemoveTestHome(home_);
  }

  // Starts the relay with the [MIREL] lines so far and waits for `port`.
  void Start(uint16_t port = 0) {
    WriteWholeFile(home_ + "MIREL.INI", "[MIREL]\r\n" + settings_);
    pid_ = StartMirel(home_, home_ + "mirel.out");
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(WaitFor([&] { return Output().find("service started.") != std::string::npos; },
                        kReadyLimitMs))
        << Output();
    // Each listener binds in its own thread, perhaps after the start line.
    if (port != 0) {
      ASSERT_TRUE(WaitFor([&] { return LoopbackPortListening(port); }, kReadyLimitMs)) << Output();
    }
  }
  int Stop() { return StopMirel(&pid_); }
  std::string Output() const {
    std::string text;
    ReadWholeFile(home_ + "mirel.out", text);
    return text;
  }
  std::string Curl(const std::string& arguments) const {
    return RunCommand("curl -s -i --max-time 20 " + arguments + " 2>&1");
  }
  std::string Url(const std::string& path, uint16_t port = 0) const {
    return "'http://127.0.0.1:" + std::to_string(port == 0 ? port_ : port) + path + "'";
  }

  std::string home_;
  std::string settings_;
  uint16_t port_ = 0;
  int pid_ = 0;
};

TEST_F(RelayWebProcessTest, AnswersCarryTheRequestVersionAndTheConnectionRule) {
  ASSERT_NO_FATAL_FAILURE(Start(port_));
  const struct {
    const char* arguments;
    const char* statusLine;
    const char* connection;
  } cases[] = {
      {"--http1.0", "HTTP/1.0 404", "Connection: close"},
      {"--http1.1", "HTTP/1.1 404", "Connection: Keep-Alive"},
      {"--http1.1 -H 'Connection: close'", "HTTP/1.1 404", "Connection: close"},
      {"--http1.1 -H 'connection: CLOSE'", "HTTP/1.1 404", "Connection: close"},
      // The pages answer HTTP/1.0 and close whatever the request asked.
      {"--http1.1 -X GET", "HTTP/1.0 401", "WWW-Authenticate: Basic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const bool page = std::string(c.arguments).find("-X GET") != std::string::npos;
    const std::string answer =
        Curl(std::string(c.arguments) + " " + Url(page ? "/ADMIN/x" : "/some/message"));
    EXPECT_EQ(answer.rfind(c.statusLine, 0), 0u) << answer;
    EXPECT_NE(answer.find(c.connection), std::string::npos) << answer;
  }
  // Two fetches in one curl run share the kept-alive connection.
  const std::string connects =
      RunCommand("curl -s -o /dev/null -o /dev/null -w '%{num_connects},' --max-time 20 " +
                 Url("/one") + " " + Url("/two"));
  EXPECT_EQ(connects, "1,0,");
  // A POST of another content type to another path: the unknown answer.
  const std::string unknown = Curl("-d x=1 -H 'Content-Type: text/plain' " + Url("/unknown"));
  EXPECT_EQ(unknown.rfind("HTTP/1.0 500 Internal Error", 0), 0u) << unknown;
  EXPECT_NE(unknown.find("Connection: close"), std::string::npos);
  EXPECT_EQ(Stop(), 0);
}

TEST_F(RelayWebProcessTest, PipelinedRequestsAreAnsweredInOrderAndChunkedBodiesWithTrailersEnd) {
  ASSERT_NO_FATAL_FAILURE(Start(port_));
  // Three requests in one send, blank lines between them; the relay's log
  // shows the order it read them in.
  const std::string three =
      "GET /a HTTP/1.1\r\nHost: x\r\nX-Seq: first\r\n\r\n\r\n"
      "GET /b HTTP/1.1\r\nHost: x\r\nX-Seq: second\r\n\r\n"
      "GET /c HTTP/1.1\r\nHost: x\r\nX-Seq: third\r\nConnection: close\r\n\r\n";
  const std::string answers = Exchange(port_, three);
  EXPECT_EQ(CountOf(answers, "HTTP/1.1 404 Not Found"), 3u) << answers;
  EXPECT_EQ(CountOf(answers, "Connection: Keep-Alive"), 2u);
  EXPECT_NE(answers.rfind("Connection: close"), std::string::npos);
  EXPECT_GT(answers.rfind("Connection: close"), answers.rfind("Connection: Keep-Alive"));
  const std::string log = Output();
  const size_t first = log.find("X-Seq: first");
  const size_t second = log.find("X-Seq: second");
  const size_t third = log.find("X-Seq: third");
  ASSERT_NE(third, std::string::npos) << log;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);

  // A chunked upload with a trailer field, then a second request on the
  // same connection: the body ended where its framing said.
  const std::string chunked =
      "POST /mm7 HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n"
      "Transfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Checksum: abc\r\n\r\n"
      "GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string both = Exchange(port_, chunked);
  // The MM7 server asks for the credentials the request did not give.
  EXPECT_EQ(CountOf(both, "HTTP/1.1 401 Auth Required"), 1u) << both;
  EXPECT_EQ(CountOf(both, "HTTP/1.1 404 Not Found"), 1u) << both;
  EXPECT_NE(Output().find("[body of 11 bytes]"), std::string::npos);
  EXPECT_EQ(Stop(), 0);
}

TEST_F(RelayWebProcessTest, RestrictedAddressesGetTheRefusalPageBeforeAnyRead) {
  settings_ += "MIRELIPRestrict=10.*.*.*\r\n";
  ASSERT_NO_FATAL_FAILURE(Start(port_));
  const std::string answer = Curl(Url("/"));
  EXPECT_EQ(answer.rfind("HTTP/1.0 403 Forbidden", 0), 0u) << answer;
  EXPECT_NE(answer.find("ERROR:  Connection not allowed from 127.0.0.1."), std::string::npos);
  EXPECT_EQ(Stop(), 0);
}

TEST_F(RelayWebProcessTest, OversizedRequestsAreRefusedAndOthersStillServed) {
  settings_ += "WebMaxRequestSize=1000\r\n";
  ASSERT_NO_FATAL_FAILURE(Start(port_));
  const std::string big(5000, 'x');
  WriteWholeFile(home_ + "big.txt", big);
  const std::string refused =
      Curl("-H 'Content-Type: text/plain' --data-binary @" + home_ + "big.txt " + Url("/mm7"));
  EXPECT_NE(refused.find("413 Request Entity Too Large"), std::string::npos) << refused;
  // A header block beyond its cap, and a chunked body beyond the limit.
  EXPECT_NE(Exchange(port_, "GET / HTTP/1.1\r\nX-Long: " + std::string(70000, 'a') + "\r\n\r\n")
                .find(" 413 "),
            std::string::npos);
  EXPECT_NE(Exchange(port_,
                     "POST /mm7 HTTP/1.1\r\nContent-Type: text/xml\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n7d0\r\n" +
                         std::string(2000, 'y') + "\r\n")
                .find(" 413 "),
            std::string::npos);
  const std::string small = Curl("-H 'Content-Type: text/plain' -d small " + Url("/mm7"));
  EXPECT_NE(small.find("HTTP/1.1 401"), std::string::npos) << small;
  EXPECT_EQ(Stop(), 0);
}

// A chunk whose size line alone passes the body limit is refused as soon
// as that line is in, like a Content-Length beyond it: the client need not
// send the chunk first, and a size beyond any chunk the reader takes is no
// framing error to hand on.
TEST_F(RelayWebProcessTest, ChunkSizesBeyondTheLimitAreRefusedBeforeTheirData) {
  settings_ += "WebMaxRequestSize=1000\r\n";
  ASSERT_NO_FATAL_FAILURE(Start(port_));
  const std::string head =
      "POST /mm7 HTTP/1.1\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"one chunk above the limit", "100000\r\nsome data"},
      {"a second chunk that passes it", "1f4\r\n" + std::string(500, 'y') + "\r\n1f5\r\nmore"},
      {"a size beyond any chunk", "7fffffffffff\r\nsome data"},
  };
  for (const auto& c : cases) {
    const std::string reply = Exchange(port_, head + c.body);
    EXPECT_EQ(reply.rfind("HTTP/1.0 413 ", 0), 0u) << c.what << ": " << reply.substr(0, 200);
  }
  EXPECT_EQ(Stop(), 0);
}

TEST_F(RelayWebProcessTest, ASlowClientDoesNotHoldOthersBack) {
  ASSERT_NO_FATAL_FAILURE(Start(port_));
  int error = 0;
  const Socket slow = TcpConnect("127.0.0.1", port_, 5000, &error);
  ASSERT_NE(slow, kInvalidSocket);
  const std::string half = "POST /mm7 HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly a part";
  SendBytes(slow, half.data(), half.size());
  for (int i = 0; i < 3; ++i) {
    const std::string answer = Curl(Url("/other"));
    EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << answer;
  }
  CloseSocket(slow);
  EXPECT_EQ(Stop(), 0);
}

TEST_F(RelayWebProcessTest, ABusyPortIsReplacedByTheDynamicPortUntilTheStop) {
  int stage = 0, error = 0;
  const Socket holder = TcpListen("", port_, 1, &stage, &error);
  ASSERT_NE(holder, kInvalidSocket);
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string ini;
  uint16_t dynamic = 0;
  WaitFor(
      [&] {
        ReadWholeFile(home_ + "MIREL.INI", ini);
        const size_t at = ini.find("WebPortDynamic=");
        if (at != std::string::npos)
          dynamic = static_cast<uint16_t>(std::atoi(ini.c_str() + at + 15));
        return dynamic != 0;
      },
      kReadyLimitMs);
  ASSERT_NE(dynamic, 0) << ini << Output();
  EXPECT_NE(Output().find("unable to allocate web port " + std::to_string(port_)),
            std::string::npos);
  const std::string answer = Curl(Url("/x", dynamic));
  EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << answer;
  CloseSocket(holder);
  EXPECT_EQ(Stop(), 0);
  ReadWholeFile(home_ + "MIREL.INI", ini);
  EXPECT_EQ(ini.find("WebPortDynamic"), std::string::npos) << ini;
}

TEST_F(RelayWebProcessTest, TlsPortServesOpensslClients) {
  REQUIRE_PEER("openssl");
  ASSERT_TRUE(MakeSelfSignedServerPem(home_, home_ + "PRIVATE/"));
  const uint16_t tlsPort = FreeLoopbackPort();
  settings_ += "WebPortSSL=" + std::to_string(tlsPort) + "\r\n";
  ASSERT_NO_FATAL_FAILURE(Start(tlsPort));
  const std::string answer = RunCommand(
      "(printf 'GET /a HTTP/1.1\\r\\nHost: x\\r\\n\\r\\nGET /b HTTP/1.1\\r\\nHost: x\\r\\n"
      "Connection: close\\r\\n\\r\\n'; sleep 3) | timeout 20 openssl s_client -quiet -connect "
      "127.0.0.1:" +
      std::to_string(tlsPort) + " 2>/dev/null");
  EXPECT_EQ(CountOf(answer, "HTTP/1.1 404 Not Found"), 2u) << answer << Output();
  // A client that is not speaking TLS: its socket is closed once and the
  // port goes on serving.
  Exchange(tlsPort, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(Curl("-k https://127.0.0.1:" + std::to_string(tlsPort) + "/x").find("HTTP/1.1 404"),
            std::string::npos);
  EXPECT_EQ(Stop(), 0);
}

TEST_F(RelayWebProcessTest, EveryPathToAStoredMessageMeetsTheRecipientCheck) {
  // One stored message for one recipient, and the store's own files beside it.
  const std::string name = "20261218/05/3FA9C201";
  const std::string base = home_ + "MIRELDATA/" + name;
  std::filesystem::create_directories(home_ + "MIRELDATA/20261218/05");
  using namespace std::string_literals;
  const std::string pdu = "\x8C\x84"s + "\x98T-1\0"s + "\x8D\x90"s + "\x89\x01\x81"s +
                          "\x84\xA3\x01\x01\x05\x83"s + "hello";
  ASSERT_EQ(WriteWholeFile(base + ".MMS", pdu), 1);
  const std::string record =
      "[Message]\r\nSender=+447700900001\r\nSubject=Hi\r\nDeliveryNotification=No\r\n"
      "[Recipient Status]\r\n+447700900123=Pending\r\n";
  ASSERT_EQ(WriteWholeFile(base + ".INI", record), 1);
  ASSERT_EQ(WriteWholeFile(base + ".INI.LCK", ""), 1);
  ASSERT_EQ(WriteWholeFile(base + ".HDR", "Subject: Hi\r\n"), 1);
  ASSERT_EQ(WriteWholeFile(home_ + "MIRELDATA/20261218/05/R0123456789AB.RTY", name), 1);
  ASSERT_NO_FATAL_FAILURE(Start(port_));

  // Sent as written, from an address that is not the relay's own.
  const std::string bad[] = {
      "/20261218/05/./3FA9C201.MMS",
      "//20261218/05/3FA9C201.MMS",
      "/20261218//05/3FA9C201.MMS",
      "/20261218/05/%2e/3FA9C201.MMS",
      "/20261218/05/%2E%2E/05/3FA9C201.MMS",
      "/20261218%2F05%2F3FA9C201.MMS",
      "/20261218/05/.%2f3FA9C201.MMS?id=%2B447700900999",
      "/20261218/05/3FA9C201.INI?id=%2B447700900123",
      "/20261218/05/3FA9C201.INI.LCK?id=%2B447700900123",
      "/20261218/05/./3FA9C201.INI.LCK",
      "/20261218/05/3FA9C201.HDR?id=%2B447700900123",
      "/20261218/05/R0123456789AB.RTY",
      "/MIREL.INI",
  };
  std::string command =
      "curl -s --path-as-is --interface 127.0.0.2 --max-time 30 -Z -o /dev/null "
      "-w '%{url_effective} %{http_code}\\n'";
  for (const std::string& path : bad) command += " " + Url(path);
  const std::string answers = RunCommand(command + " 2>/dev/null");
  for (const std::string& path : bad) {
    const std::string line = "http://127.0.0.1:" + std::to_string(port_) + path + " ";
    const size_t at = answers.find(line);
    ASSERT_NE(at, std::string::npos) << path << "\n" << answers;
    EXPECT_EQ(answers.substr(at + line.size(), 3), "404") << path << "\n" << answers;
  }
  std::string now;
  ReadWholeFile(base + ".INI", now);
  EXPECT_NE(now.find("+447700900123=Pending"), std::string::npos) << now;

  // The recipient itself, on a plain path, still gets its message.
  const std::string fetched = RunCommand(
      "curl -s --path-as-is --interface 127.0.0.2 --max-time 20 -o /dev/null -w '%{http_code}' " +
      Url("/20261218/05/3FA9C201.MMS?id=%2B447700900123"));
  EXPECT_EQ(fetched, "200") << Output();
  // The mark follows the answer.
  EXPECT_TRUE(WaitFor(
      [&] {
        ReadWholeFile(base + ".INI", now);
        return now.find("+447700900123=Delivrd") != std::string::npos;
      },
      20000))
      << now;
  EXPECT_EQ(Stop(), 0);
}

TEST_F(RelayWebProcessTest, OneAddressHoldingIdleConnectionsLeavesThePortToOthers) {
  settings_ += "WebHeaderTimeout=2\r\n";
  ASSERT_NO_FATAL_FAILURE(Start(port_));
  // 2,000 connections from one address that never send a byte.
  // (A port whose slots and backlog are full stops answering connects: the
  // loop gives up then rather than wait two seconds for each.)
  std::vector<Socket> idle;
  for (int i = 0, failures = 0; i < 2000 && failures < 5; ++i) {
    const Socket s = ConnectFromLoopback("127.0.0.2", port_);
    if (s != kInvalidSocket) {
      idle.push_back(s);
    } else {
      ++failures;
    }
  }
  EXPECT_GT(idle.size(), 1000u);
  // One that sends its header a byte at a time, never ending it.
  const Socket slow = ConnectFromLoopback("127.0.0.3", port_);
  ASSERT_NE(slow, kInvalidSocket);
  std::atomic<bool> slowClosed{false};
  std::thread trickle([&] {
    const std::string header = "GET /slow HTTP/1.1\r\nX-Pad: " + std::string(400, 'a');
    for (char c : header) {
      if (SendBytes(slow, &c, 1) != 1) break;
      char byte;
      if (WaitReadable(slow, 250) > 0 && RecvBytes(slow, &byte, 1) <= 0) {
        slowClosed = true;
        return;
      }
    }
  });
  // Meanwhile another address is answered, on a fresh connection each time.
  for (int i = 0; i < 3; ++i) {
    const std::string answer =
        RunCommand("curl -s -i --interface 127.0.0.4 --max-time 20 " + Url("/other") + " 2>&1");
    EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << answer;
  }
  trickle.join();
  EXPECT_TRUE(slowClosed) << "the slow header was never cut";
  // A kept-alive connection may idle between requests longer than a header
  // may take, and pipelining still works.
  const Socket kept = ConnectFromLoopback("127.0.0.5", port_);
  ASSERT_NE(kept, kInvalidSocket);
  const std::string first = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  SendBytes(kept, first.data(), first.size());
  std::string got;
  ASSERT_TRUE(WaitFor(
      [&] {
        char buffer[4096];
        if (WaitReadable(kept, 100) > 0) {
          const long n = RecvBytes(kept, buffer, sizeof buffer);
          if (n > 0) got.append(buffer, static_cast<size_t>(n));
        }
        return got.find("\r\n\r\n") != std::string::npos;
      },
      20000));
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  const std::string two =
      "GET /b HTTP/1.1\r\nHost: x\r\n\r\nGET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(SendBytes(kept, two.data(), two.size()), static_cast<long>(two.size()));
  got.clear();
  WaitFor(
      [&] {
        char buffer[4096];
        if (WaitReadable(kept, 100) > 0) {
          const long n = RecvBytes(kept, buffer, sizeof buffer);
          if (n <= 0) return true;
          got.append(buffer, static_cast<size_t>(n));
        }
        return false;
      },
      20000);
  EXPECT_EQ(CountOf(got, "HTTP/1.1 404 Not Found"), 2u) << got;
  CloseSocket(kept);
  CloseSocket(slow);
  for (const Socket s : idle) CloseSocket(s);
  EXPECT_NE(Output().find("Connection from 127.0.0.2 closed: it holds 20 connections already"),
            std::string::npos);
  EXPECT_EQ(Stop(), 0);
}

// A body slower than the minimum rate is cut once its base time is spent,
// one at a usable rate may take longer than that, and the thread a cut body
// held serves others again.
TEST_F(RelayWebProcessTest, SlowBodiesAreCutAtTheMinimumRateAndSteadyOnesServed) {
  settings_ += "WebBodyTimeout=2\r\nWebBodyMinRate=100\r\n";
  ASSERT_NO_FATAL_FAILURE(Start(port_));
  // What the relay answered to a body sent in `pieces` with pauses between,
  // "[closed]" added where it closed the connection.
  const auto trickle = [&](const char* from, size_t bytes, int pieces, int pauseMs) {
    const Socket s = ConnectFromLoopback(from, port_);
    if (s == kInvalidSocket) return std::string("no connection");
    const std::string header =
        "POST /other HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(bytes) +
        "\r\nConnection: close\r\n\r\n";
    SendBytes(s, header.data(), header.size());
    const std::string piece(bytes / pieces, 'b');
    std::string got;
    bool closed = false;
    const auto readWaiting = [&](uint32_t waitMs) {
      char buffer[4096];
      while (!closed && WaitReadable(s, waitMs) == 1) {
        const long n = RecvBytes(s, buffer, sizeof buffer);
        if (n <= 0) {
          closed = true;
        } else {
          got.append(buffer, static_cast<size_t>(n));
        }
      }
    };
    for (int i = 0; i < pieces && !closed && got.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      if (SendBytes(s, piece.data(), piece.size()) <= 0) closed = true;
      readWaiting(0);
    }
    readWaiting(10000);
    CloseSocket(s);
    return closed ? got + "[closed]" : got;
  };
  // Five bytes a second against a hundred: cut, unanswered, before it ends.
  std::string slow;
  std::thread slowClient([&] { slow = trickle("127.0.0.2", 100, 100, 200); });
  // 4,000 bytes over four seconds, twice the base time: served.
  const std::string steady = trickle("127.0.0.3", 4000, 8, 500);
  slowClient.join();
  EXPECT_EQ(slow, "[closed]");
  EXPECT_EQ(steady.rfind("HTTP/1.1 404", 0), 0u) << steady;
  EXPECT_NE(Output().find("Request body slower than 100 bytes a second"), std::string::npos);
  EXPECT_EQ(Stop(), 0);
}

// A header line of a megabyte and bodies of 100 MB, announced or chunked,
// get the 413 without the relay holding them, and the port still serves.
TEST_F(RelayWebProcessTest, MegabyteLinesAndHundredMegabyteBodiesAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Start(port_));
  constexpr uint64_t kHundredMb = uint64_t{100} << 20;
  const struct {
    const char* what;
    std::string header;
    uint64_t body;
  } cases[] = {
      {"a 1 MB header line", "GET / HTTP/1.1\r\nX-Long: " + std::string(1 << 20, 'a'), 0},
      {"an announced 100 MB body",
       "POST /mm7 HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: " +
           std::to_string(kHundredMb) + "\r\n\r\n",
       kHundredMb},
      {"a chunked 100 MB body",
       "POST /mm7 HTTP/1.1\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n",
       kHundredMb},
  };
  for (const auto& c : cases) {
    const bool chunked = c.header.find("chunked") != std::string::npos;
    const std::string reply = SendLargeRequest(port_, c.header, c.body, chunked);
    EXPECT_EQ(reply.rfind("HTTP/1.0 413 ", 0), 0u) << c.what << ": " << reply.substr(0, 200);
  }
  const std::string answer = Curl(Url("/other"));
  EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << answer;
  EXPECT_EQ(Stop(), 0);
}

}  // namespace

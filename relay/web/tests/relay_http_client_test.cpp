// The relay's HTTP client against independent peers: a python3 http.server
// origin (redirect chains, Basic credentials), Debian's tinyproxy (plain
// requests and CONNECT), `openssl s_server` with a certificate for another
// host; the keep-alive pools and ReadHttpReply on loopback sockets.
#include "relay/web/relay_http_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/base/base64.h"
#include "core/base/http_pool.h"
#include "core/base/library_binding.h"
#include "core/base/socket_utils.h"
#include "testing/openssl_peer.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

// Fetches pages through RetrieveRelayURL and checks its return value apart from what HttpResult
// holds, since a refused fetch can still leave a status behind. Each fixture test gets its own
// origin process and scratch directory; a test that needs the proxy starts it itself, because its
// configuration and log live in that directory. The proxy's log is the evidence of the route a
// request took. The ReadHttpReply cases use no fixture, only a listener and a thread that sends
// fixed bytes and closes.
const auto* const kHome =
    ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("relayhttpclient"));

constexpr uint32_t kTimeout = 10;

class RelayHttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER("python3");
    ASSERT_NO_FATAL_FAILURE(StartPythonPeer(
        std::string(QUOR_SOURCE_DIR) + "/relay/web/tests/data/redirect_origin.py", {}, origin_));
    // The trailing slash lets file names be appended directly.
    dir_ = MakeTestHome("relayclient") + "/";
  }
  void TearDown() override {
    StopPythonPeer(origin_);
    // The pid stays -1 when no proxy was started, and kill(-1) would signal every process this
    // user may signal. Waiting for the exit also keeps the proxy from writing into the directory
    // while it is removed.
    if (proxyPid_ > 0) {
      kill(proxyPid_, SIGTERM);
      waitpid(proxyPid_, nullptr, 0);
    }
    // An unfinished SetUp leaves dir_ empty, and an empty name from MakeTestHome makes it "/", so
    // a length of 0 or 1 must not be removed.
    if (dir_.size() > 1) RemoveTestHome(dir_);
  }
  std::string Origin(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(origin_.port) + path;
  }
  void StartProxy() {
    REQUIRE_PEER("tinyproxy");
    proxyPort_ = FreeLoopbackPort();
    const std::string conf = dir_ + "tinyproxy.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the child reads it.
    std::ofstream(conf) << "Port " << proxyPort_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                        << "Timeout 30\nMaxClients 10\nLogLevel Info\nLogFile \"" << dir_
                        << "tinyproxy.log\"\nPidFile \"" << dir_ << "tinyproxy.pid\"\n";
    proxyPid_ = fork();
    ASSERT_GE(proxyPid_, 0);
    if (proxyPid_ == 0) {
      // -d keeps tinyproxy in the foreground, so the forked pid is the proxy itself and TearDown
      // can stop it.
      execlp("tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
      // If exec fails, the child must leave at once without running the test program's exit
      // handlers or remaining tests.
      _exit(127);
    }
    ASSERT_TRUE(WaitFor([&] { return LoopbackPortListening(proxyPort_); }, 10000));
  }
  std::string ProxyLog() const {
    std::ifstream in(dir_ + "tinyproxy.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  PythonPeer origin_;
  std::string dir_;
  pid_t proxyPid_ = -1;
  uint16_t proxyPort_ = 0;
};

TEST_F(RelayHttpClientTest, RedirectsAreFollowedUpToNineAndCredentialsStayWithTheHost) {
  HttpResult result;
  ASSERT_EQ(RetrieveRelayURL(Origin("/hop/8"), "", result, nullptr, kTimeout), 1)
      << result.errorText;
  EXPECT_EQ(result.Body(), "origin body");
  // /hop/9 needs ten redirects: the tenth is not followed.
  EXPECT_EQ(RetrieveRelayURL(Origin("/hop/9"), "", result, nullptr, kTimeout), 0);
  // The result keeps the last reply received, here the redirect that was not followed.
  EXPECT_EQ(result.statusCode, 302);
  ASSERT_EQ(
      RetrieveRelayURL("http://user:pa:ss@127.0.0.1:" + std::to_string(origin_.port) + "/auth", "",
                       result, nullptr, kTimeout),
      1);
  EXPECT_EQ(result.Body(), "Basic " + Base64Encode("user:pa:ss"));
  // No scheme: plain http.
  ASSERT_EQ(RetrieveRelayURL(Origin("/ok").substr(7), "", result, nullptr, kTimeout), 1);
}

TEST_F(RelayHttpClientTest, AKeptConnectionIsParkedTakenAndDroppedWhenClosed) {
  HttpKeptConnection kept;
  HttpResult result;
  ASSERT_EQ(RetrieveRelayURL(Origin("/ok"), "", result, &kept, kTimeout), 1);
  ASSERT_NE(kept.socket, kInvalidSocket);
  HttpPoolKey key;
  ASSERT_EQ(GetHttpPoolKey(Origin("/ok"), 1, key), 1);
  // Parking hands the socket to the pool and clears it in kept.
  ParkKeptConnection(key, kept);
  EXPECT_EQ(kept.socket, kInvalidSocket);
  ASSERT_EQ(GetHttpPoolKey("https://127.0.0.1:" + std::to_string(origin_.port), 1, key), 1);
  EXPECT_EQ(TakeKeptConnection(key, kept), 0);  // another scheme
  // The key was overwritten with the https one, so it is built again to match the parked
  // connection.
  ASSERT_EQ(GetHttpPoolKey(Origin("/ok"), 1, key), 1);
  ASSERT_EQ(TakeKeptConnection(key, kept), 1);
  ASSERT_EQ(RetrieveRelayURL(Origin("/ok"), "", result, &kept, kTimeout), 1);
  ParkKeptConnection(key, kept);
  // The origin goes away: the parked connection is closed by its peer and
  // dropped on the next take.
  StopPythonPeer(origin_);
  // The close is noticed only after a delay, so the pool is polled. A probe that still gets the
  // connection parks it again; otherwise the next take would find an empty pool and pass without
  // the close being seen.
  EXPECT_TRUE(WaitFor(
      [&] {
        HttpKeptConnection probe;
        if (TakeKeptConnection(key, probe) == 0) return true;
        ParkKeptConnection(key, probe);
        return false;
      },
      5000));
  CloseKeptConnections();
}

TEST_F(RelayHttpClientTest, AProxyCarriesPlainRequestsAndTunnels) {
  ASSERT_NO_FATAL_FAILURE(StartProxy());
  // A skip inside StartProxy returns only from that method and is no fatal failure, so the test
  // has to leave here itself.
  if (IsSkipped()) return;
  const std::string proxy = "localhost:" + std::to_string(proxyPort_);
  // 127.0.0.x never goes by the proxy; "localhost" does.
  HttpResult result;
  ASSERT_EQ(RetrieveRelayURL("http://localhost:" + std::to_string(origin_.port) + "/ok", proxy,
                             result, nullptr, kTimeout),
            1)
      << result.errorText;
  EXPECT_EQ(result.Body(), "origin body");
  // The body would be the same on a direct fetch; the log line shows the proxy carried it.
  EXPECT_NE(ProxyLog().find("GET http://localhost:" + std::to_string(origin_.port) + "/ok"),
            std::string::npos)
      << ProxyLog();
}

TEST_F(RelayHttpClientTest, TlsServersAreVerifiedAndHttpsNeverGoesOutPlain) {
  REQUIRE_PEER("openssl");
  setenv("QUOR_LIB_DIR", QUOR_BIN_DIR, 1);  // where Corvin is built
  const int tls = InitSSLLibrary();
  if (tls == 0) SKIP_WITHOUT_PEER("Corvin");
  // The certificate is signed by the CA trusted below, so the host name is what fails to match.
  ASSERT_TRUE(MakeTestCertificates(dir_, {"ca"}, {{"other", "DNS:other.example", "ca"}}));
  OpenSslServer server;
  ASSERT_NO_FATAL_FAILURE(
      StartOpenSslServer(dir_, {"-cert", dir_ + "other.pem", "-key", dir_ + "other.key"}, server));
  std::ofstream(dir_ + "page.txt") << "tls page";
  setenv("SSL_CERT_FILE", (dir_ + "ca.pem").c_str(), 1);
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port) + "/page.txt";
  HttpResult result;
  // The certificate names another host: refused, whether or not TLS is up.
  EXPECT_EQ(RetrieveRelayURL(url, "", result, nullptr, kTimeout), 0);
  {
    // A connection set to accept a self-signed peer takes it.
    EXPECT_EQ(RetrieveRelayURL(url, "", result, nullptr, kTimeout, 0), 1) << result.errorText;
    // Through the proxy's tunnel the same check holds.
    ASSERT_NO_FATAL_FAILURE(StartProxy());
    // Without tinyproxy only this part is left out; returning would pass over StopOpenSslServer.
    if (!IsSkipped()) {
      EXPECT_EQ(
          RetrieveRelayURL("https://localhost:" + std::to_string(server.port) + "/page.txt",
                           "localhost:" + std::to_string(proxyPort_), result, nullptr, kTimeout),
          0);
      // Shows that the tunnel was asked for before the fetch failed.
      EXPECT_NE(ProxyLog().find("CONNECT"), std::string::npos) << ProxyLog();
    }
  }
  StopOpenSslServer(server);
}

// With a length of 2, "okEXTRA" is read as "ok"; without a length the body runs to the close. A
// body of 5 bytes where 9 were announced still returns 1 with what arrived.
TEST(RelayReadHttpReplyTest, RepliesEndAtTheirLengthOrTheClose) {
  const struct {
    const char* sent;
    const char* read;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
      {"HTTP/1.0 200 OK\r\n\r\nuntil close", "HTTP/1.0 200 OK\r\n\r\nuntil close"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort",
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    int stage = 0, error = 0;
    // Port 0 lets the system choose, and listening before the thread starts means the client
    // cannot connect too early.
    const Socket listener = TcpListen("127.0.0.1", 0, 1, &stage, &error);
    ASSERT_NE(listener, kInvalidSocket);
    // The thread borrows the listener and the case by reference, so it is joined within the
    // iteration. Checks before the join are EXPECTs, as an early return would destroy a running
    // thread and end the program.
    std::thread server([&] {
      const Socket s = AcceptConnection(listener);
      SendBytes(s, c.sent, std::strlen(c.sent));
      CloseSocket(s);
    });
    const Socket client = TcpConnect("127.0.0.1", SocketLocalPort(listener), 5000, &error);
    std::string reply;
    EXPECT_EQ(ReadHttpReply(client, reply), 1);
    EXPECT_EQ(reply, c.read);
    server.join();
    CloseSocket(client);
    CloseSocket(listener);
  }
}

}  // namespace

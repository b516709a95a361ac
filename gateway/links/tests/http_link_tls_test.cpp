// The HTTP link through TLS and proxies, against independent peers: the
// python3 SMSC in python's ssl with a test authority that SSL_CERT_FILE
// names, `openssl s_server` with a certificate for another name, and
// Debian's tinyproxy on loopback for plain requests and CONNECT tunnels.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/base/library_binding.h"
#include "core/gateway/gateway_settings.h"
#include "gateway/links/http_link.h"
#include "gateway/links/tests/http_link_fixture.h"
#include "testing/openssl_peer.h"
#include "testing/peers.h"

namespace {

namespace fs = std::filesystem;

class HttpLinkTlsTest : public HttpLinkFixture {
 protected:
  HttpLinkTlsTest() : HttpLinkFixture("http-tls") {}
  void SetUp() override {
    HttpLinkFixture::SetUp();
    // A fatal failure or skip in the base SetUp returns only from that function, so it has to be
    // tested here before home_ is used.
    if (HasFatalFailure() || IsSkipped()) return;
    REQUIRE_PEER("openssl");
    certs_ = home_ + "/certs/";
    fs::create_directories(certs_);
    ASSERT_TRUE(MakeTestCertificates(
        certs_, {"ca"},
        {{"server", "IP:127.0.0.1,DNS:localhost", "ca"}, {"wrong", "DNS:wrong.example", "ca"}}));
    // The authority the link's TLS sessions trust, as OpenSSL finds it.
    setenv("SSL_CERT_FILE", (certs_ + "ca.pem").c_str(), 1);
    // The function-local static runs the initialisation once per process. Later tests see the
    // stored result, so a failed first attempt fails them too.
    static const int tls = InitGatewayTls();
    ASSERT_EQ(tls, 1) << "libcorvin.so did not initialise";
  }
  void TearDown() override {
    HttpLinkFixture::TearDown();
    StopOpenSslServer(wrongServer_);
    // The guard matters because kill(-1, ...) would signal every process this user may signal, and
    // proxyPid_ is -1 when no proxy was started or fork failed.
    if (proxyPid_ > 0) {
      kill(proxyPid_, SIGTERM);
      waitpid(proxyPid_, nullptr, 0);
      proxyPid_ = -1;
    }
    // The environment outlives the test; left set, it would point later tests in this process at
    // this test's authority.
    unsetenv("SSL_CERT_FILE");
  }

  void StartTlsSmsc(const std::string& script = "{}") {
    ASSERT_NO_FATAL_FAILURE(smsc_.Start(
        home_, "smsc", script, {"--cert", certs_ + "server.pem", "--key", certs_ + "server.key"}));
  }

  // tinyproxy in the foreground on a free loopback port with its own
  // configuration and log in the test's home.
  void StartProxy() {
    // A missing tinyproxy skips the test, but that leaves only this helper and is no fatal
    // failure. Callers therefore check IsSkipped() right after the call.
    REQUIRE_PEER("tinyproxy");
    proxyPort_ = FreeLoopbackPort();
    proxyLog_ = home_ + "/tinyproxy.log";
    const std::string conf = home_ + "/tinyproxy.conf";
    // The temporary stream closes at the end of this statement, so the configuration is complete
    // on disk before the child reads it.
    std::ofstream(conf) << "Port " << proxyPort_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                        << "Timeout 30\nMaxClients 10\nLogLevel Info\nLogFile \"" << proxyLog_
                        << "\"\nPidFile \"" << home_ << "/tinyproxy.pid\"\n";
    proxyPid_ = fork();
    ASSERT_GE(proxyPid_, 0);
    if (proxyPid_ == 0) {
      // With -d the process does not detach, so proxyPid_ is the proxy itself and the SIGTERM in
      // TearDown reaches it.
      execlp("tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
      // Reached only if exec failed. _exit ends the child without running the test program's exit
      // handlers or flushing its copied stdio buffers.
      _exit(127);
    }
    ASSERT_TRUE(WaitFor([&] { return LoopbackPortListening(proxyPort_); }, 10000))
        << "tinyproxy did not start";
  }

  std::string certs_;
  OpenSslServer wrongServer_;
  pid_t proxyPid_ = -1;
  uint16_t proxyPort_ = 0;
  std::string proxyLog_;
};

TEST_F(HttpLinkTlsTest, AMessageGoesOverTlsToAServerTheAuthorityVouchesFor) {
  ASSERT_NO_FATAL_FAILURE(StartTlsSmsc());
  const std::string link = "HTTP - 127.0.0.1:" + std::to_string(smsc_.Port());
  WriteIni(link, "UseSSL=Yes\r\n");
  const std::string path = Queue("PhoneNumber=+447700900456\r\nData=Over TLS\r\n");
  ASSERT_NO_FATAL_FAILURE(StartLink(1));
  ASSERT_TRUE(smsc_.WaitRequests(1)) << ReadTextFile(path);
  const LoggedRequest r = smsc_.Requests()[0];
  // The plus must arrive as %2B, since a bare plus in a query is commonly decoded as a space. The
  // queued file gives no sender, yet the parameter is still sent, empty.
  EXPECT_EQ(r.target, "/?PhoneNumber=%2B447700900456&Sender=&Text=Over%20TLS");
  EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(smsc_.Port()));
  // The peer logs the request before the link has handled the reply, so the removal of the queued
  // file needs its own wait.
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(path); }, 5000));
}

TEST_F(HttpLinkTlsTest, AServerWhoseCertificateNamesAnotherHostIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartOpenSslServer(
      certs_, {"-cert", certs_ + "wrong.pem", "-key", certs_ + "wrong.key"}, wrongServer_));
  const std::string link = "HTTP - 127.0.0.1:" + std::to_string(wrongServer_.port);
  WriteIni(link, "UseSSL=Yes\r\n");
  const std::string path = Queue("PhoneNumber=+447700900456\r\nData=Hello\r\n");
  ASSERT_NO_FATAL_FAILURE(StartLink(1));
  ASSERT_TRUE(WaitFor(
      [&] { return ReadTextFile(path).find("LastErrorInfo=") != std::string::npos; }, 15000));
  EXPECT_NE(ReadTextFile(path).find("LastErrorInfo=HTTPSMSC:  Unable to negotiate SSL/TLS "
                                    "connection to 127.0.0.1:" +
                                    std::to_string(wrongServer_.port)),
            std::string::npos)
      << ReadTextFile(path);
}

TEST_F(HttpLinkTlsTest, AProxyCarriesPlainRequests) {
  ASSERT_NO_FATAL_FAILURE(StartProxy());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(smsc_.Start(home_, "plain", "{}"));
  const std::string link = "HTTP - 127.0.0.1:" + std::to_string(smsc_.Port());
  WriteIni(link, "HTTPProxy=127.0.0.1:" + std::to_string(proxyPort_) + "\r\n");
  const std::string path = Queue("PhoneNumber=+447700900456\r\nData=By proxy\r\n");
  ASSERT_NO_FATAL_FAILURE(StartLink(1));
  ASSERT_TRUE(smsc_.WaitRequests(1)) << ReadTextFile(path);
  const LoggedRequest r = smsc_.Requests()[0];
  // A client sends a proxy the absolute URL; the server behind it sees only path and query, the
  // same form as without a proxy.
  EXPECT_EQ(r.target, "/?PhoneNumber=%2B447700900456&Sender=&Text=By%20proxy");
  EXPECT_NE(r.Header("Via"), "") << r.line;  // tinyproxy's mark
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(path); }, 5000));
}

TEST_F(HttpLinkTlsTest, AProxyTunnelsTlsAndTheServerIsStillVerified) {
  ASSERT_NO_FATAL_FAILURE(StartProxy());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartTlsSmsc());
  const std::string link = "HTTP - 127.0.0.1:" + std::to_string(smsc_.Port());
  WriteIni(link, "UseSSL=Yes\r\nHTTPProxy=127.0.0.1:" + std::to_string(proxyPort_) + "\r\n");
  const std::string path = Queue("PhoneNumber=+447700900456\r\nData=Tunnelled\r\n");
  ASSERT_NO_FATAL_FAILURE(StartLink(1));
  ASSERT_TRUE(smsc_.WaitRequests(1)) << ReadTextFile(path);
  EXPECT_EQ(smsc_.Requests()[0].target, "/?PhoneNumber=%2B447700900456&Sender=&Text=Tunnelled");
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(path); }, 5000));
  // A direct connection would pass the checks above as well. Only the proxy's log proves that the
  // tunnel was used.
  EXPECT_NE(ReadTextFile(proxyLog_).find("CONNECT"), std::string::npos) << ReadTextFile(proxyLog_);
}

TEST_F(HttpLinkTlsTest, ThroughAProxyAWrongNameIsStillRefused) {
  ASSERT_NO_FATAL_FAILURE(StartProxy());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartOpenSslServer(
      certs_, {"-cert", certs_ + "wrong.pem", "-key", certs_ + "wrong.key"}, wrongServer_));
  const std::string link = "HTTP - 127.0.0.1:" + std::to_string(wrongServer_.port);
  WriteIni(link, "UseSSL=Yes\r\nHTTPProxy=127.0.0.1:" + std::to_string(proxyPort_) + "\r\n");
  const std::string path = Queue("PhoneNumber=+447700900456\r\nData=Hello\r\n");
  ASSERT_NO_FATAL_FAILURE(StartLink(1));
  ASSERT_TRUE(WaitFor(
      [&] { return ReadTextFile(path).find("LastErrorInfo=") != std::string::npos; }, 15000));
  EXPECT_NE(ReadTextFile(path).find("LastErrorInfo=HTTPSMSC:  Unable to negotiate SSL/TLS"),
            std::string::npos)
      << ReadTextFile(path);
  // Shows that the link asked the proxy for a tunnel, so the refusal was not met on a direct
  // connection.
  EXPECT_NE(ReadTextFile(proxyLog_).find("CONNECT"), std::string::npos);
}

}  // namespace

// The HTTP client against servers that are not ours, each body checked
// against curl's for the same URL: python3's http.server
// (tests/data/http_server_peer.py) for framing, redirects, keep-alive and
// error statuses; the same script as a proxy for absolute-form requests and
// CONNECT tunnels; and `openssl s_server -WWW` with a test authority made
// here for https, its chain, its host-name check and SNI.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/http_client.h"
#include "core/base/library_binding.h"
#include "core/base/memory.h"
#include "core/base/socket_utils.h"
#include "outside/halden/halden.h"
#include "testing/openssl_peer.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

const std::string kPeerScript = QUOR_TEST_DATA "/http_server_peer.py";
const std::string kTlsFile = "hello.txt";
const std::string kTlsBody = "hello over TLS\n";

// The peers, started once for the program: the http.server peer, the
// proxy, and three s_server peers.  "sni" shows a certificate for
// "elsewhere.example" unless the client asks for "localhost" by SNI;
// "elsewhere" always shows that one; "stranger" shows a certificate for
// localhost from an authority the client does not trust.  Only "test" (the
// authority of the first two) is trusted, through SSL_CERT_FILE.
class PeersEnvironment : public TestHomeEnvironment {
 public:
  PeersEnvironment() : TestHomeEnvironment("http-peers") {}
  void SetUp() override {
    TestHomeEnvironment::SetUp();
    dir_ = Home() + "/";
    SMSIniSetFilename((dir_ + "TOLVA.INI").c_str());
    setenv("QUOR_LIB_DIR", QUOR_BIN_DIR, 1);
    setenv("SSL_CERT_FILE", (dir_ + "test.pem").c_str(), 1);
    unsetenv("SSL_CERT_DIR");
    present_ = CommandSucceeds("python3 --version") && CommandSucceeds("curl --version") &&
               CommandSucceeds("openssl version");
    if (!present_) return;
    ASSERT_TRUE(MakeTestCertificates(dir_, {"test", "other"},
                                     {{"localhost", "DNS:localhost", "test"},
                                      {"elsewhere", "DNS:elsewhere.example", "test"},
                                      {"stranger", "DNS:localhost,IP:127.0.0.1", "other"}}));
    std::ofstream(dir_ + kTlsFile) << kTlsBody;
    ASSERT_NO_FATAL_FAILURE(StartPythonPeer(kPeerScript, {"server", ServerLog()}, server_));
    ASSERT_NO_FATAL_FAILURE(StartPythonPeer(kPeerScript, {"proxy", ProxyLog()}, proxy_));
    const auto pair = [this](const std::string& name) {
      return std::vector<std::string>{"-cert", dir_ + name + ".pem", "-key", dir_ + name + ".key"};
    };
    std::vector<std::string> sni = pair("elsewhere");
    for (const char* extra : {"-servername", "localhost"}) sni.push_back(extra);
    for (const std::string& word : {std::string("-cert2"), dir_ + "localhost.pem",
                                    std::string("-key2"), dir_ + "localhost.key"}) {
      sni.push_back(word);
    }
    ASSERT_NO_FATAL_FAILURE(StartOpenSslServer(dir_, sni, sni_));
    ASSERT_NO_FATAL_FAILURE(StartOpenSslServer(dir_, pair("elsewhere"), elsewhere_));
    ASSERT_NO_FATAL_FAILURE(StartOpenSslServer(dir_, pair("stranger"), stranger_));
  }
  void TearDown() override {
    for (OpenSslServer* s : {&sni_, &elsewhere_, &stranger_}) StopOpenSslServer(*s);
    StopPythonPeer(server_);
    StopPythonPeer(proxy_);
    TestHomeEnvironment::TearDown();
  }

  bool Present() const { return present_; }
  const std::string& Dir() const { return dir_; }
  std::string ServerLog() const { return dir_ + "server.log"; }
  std::string ProxyLog() const { return dir_ + "proxy.log"; }
  uint16_t ServerPort() const { return server_.port; }
  uint16_t ProxyPort() const { return proxy_.port; }
  uint16_t SniPort() const { return sni_.port; }
  uint16_t ElsewherePort() const { return elsewhere_.port; }
  uint16_t StrangerPort() const { return stranger_.port; }

 private:
  std::string dir_;
  bool present_ = false;
  PythonPeer server_;
  PythonPeer proxy_;
  OpenSslServer sni_;
  OpenSslServer elsewhere_;
  OpenSslServer stranger_;
};

auto* const gPeers =
    static_cast<PeersEnvironment*>(::testing::AddGlobalTestEnvironment(new PeersEnvironment));

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The client ports of the server's log lines for `path`, in order.
std::vector<std::string> ClientPortsOf(const std::string& path) {
  std::vector<std::string> ports;
  for (const std::string& line : Lines(gPeers->ServerLog())) {
    size_t blank = line.find(' ');
    if (line.find(" GET " + path + " ") == blank) ports.push_back(line.substr(0, blank));
  }
  return ports;
}

std::string ClientPortOf(const std::string& path) {
  std::vector<std::string> ports = ClientPortsOf(path);
  return ports.empty() ? "" : ports.back();
}

struct Options {
  bool acceptErrors = false;
  std::string proxy;
  HttpKeptConnection* keep = nullptr;
};

int Fetch(const std::string& url, HttpResult& result, const Options& options = {}) {
  HttpRequest request;
  request.url = url;
  request.acceptErrors = options.acceptErrors;
  request.proxy = options.proxy;
  request.keepAlive = options.keep;
  request.idleSeconds = 5;
  request.totalSeconds = 20;
  return RetrieveURL(request, result);
}

std::string Curl(const std::string& arguments) {
  return CommandOutput("curl -s --max-time 10 " + arguments);
}

class HttpClientPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gPeers->Present()) SKIP_WITHOUT_PEER("python3, curl or openssl");
    ASSERT_NE(gPeers->ServerPort(), 0);
    blocksBefore_ = GetMemoryBlockCount();
  }
  void TearDown() override {
    CloseKept();
    EXPECT_EQ(GetMemoryBlockCount(), blocksBefore_) << "a response buffer was not freed";
  }
  void CloseKept() {
    FreeTlsSession(kept_.tlsSession);
    if (kept_.socket != kInvalidSocket) CloseSocket(kept_.socket);
    kept_ = HttpKeptConnection();
  }
  static std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(gPeers->ServerPort()) + "/" + path;
  }

  HttpKeptConnection kept_;
  uint32_t blocksBefore_ = 0;
};

// Every fetch offers keep-alive, so the server holds the connection open
// unless the response says otherwise: a reader that waited for the close
// instead of going by the framing would take the idle limit, and fail.
TEST_F(HttpClientPeersTest, ResponsesAgreeWithCurl) {
  struct Case {
    const char* path;
    bool acceptErrors;
    int result;
    int status;
    bool handedBack;
  };
  const Case cases[] = {
      {"chunked", false, 1, 200, true},     {"continue", false, 1, 200, true},
      {"nocontent", false, 1, 204, true},   {"notmodified", true, 1, 304, true},
      {"notmodified", false, 0, 304, true}, {"untilclose", false, 1, 200, false},
      {"old", false, 1, 200, false},        {"closing", false, 1, 200, false},
      {"redirect/9", false, 1, 200, false}, {"redirect/10", false, 0, 302, false},
      {"missing", true, 1, 404, true},      {"missing", false, 0, 404, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.acceptErrors ? ", errors accepted" : ""));
    CloseKept();
    HttpResult result;
    Options options;
    options.acceptErrors = c.acceptErrors;
    options.keep = &kept_;
    const size_t arrivals = ClientPortsOf("/redirect/0").size();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Fetch(Url(c.path), result, options), c.result) << result.errorText;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(result.statusCode, c.status);
    ASSERT_NE(result.response, nullptr);
    // Redirects are followed without the caller's connection.
    if (std::string(c.path).rfind("redirect", 0) != 0) {
      EXPECT_EQ(kept_.socket != kInvalidSocket, c.handedBack);
    }
    if (c.result == 1) {
      EXPECT_EQ(result.Body(), Curl("-L --max-redirs 9 --noproxy '*' '" + Url(c.path) + "'"));
      EXPECT_EQ(std::string(result.Text()).find(" 100 "), std::string::npos);
    } else {
      EXPECT_EQ(result.errorText, "HTTP Response Error Code " + std::to_string(c.status));
    }
    if (std::string(c.path) == "redirect/10") {
      EXPECT_EQ(ClientPortsOf("/redirect/0").size(), arrivals) << "a tenth redirect was followed";
    }
  }
}

TEST_F(HttpClientPeersTest, KeptConnectionIsReusedUntilTheServerCloses) {
  HttpResult result;
  Options options;
  options.keep = &kept_;
  ASSERT_EQ(Fetch(Url("keep/1"), result, options), 1) << result.errorText;
  ASSERT_NE(kept_.socket, kInvalidSocket);
  ASSERT_EQ(Fetch(Url("keep/2"), result, options), 1) << result.errorText;
  EXPECT_EQ(result.Body(), "kept /keep/2\n");
  ASSERT_EQ(Fetch(Url("closing"), result, options), 1) << result.errorText;
  EXPECT_EQ(kept_.socket, kInvalidSocket);
  ASSERT_EQ(Fetch(Url("keep/3"), result, options), 1) << result.errorText;
  const std::string first = ClientPortOf("/keep/1");
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(ClientPortOf("/keep/2"), first);
  EXPECT_EQ(ClientPortOf("/closing"), first);
  EXPECT_NE(ClientPortOf("/keep/3"), first);
}

// The proxy sees what it should carry: plain requests in absolute form,
// https as a CONNECT tunnel; addresses 127.0.0.x go around it.
TEST_F(HttpClientPeersTest, ProxyCarriesRequestsAndTunnels) {
  InitSSLLibrary();
  ASSERT_NE(IsTlsUsable(), 0) << "libcorvin.so not bound from " QUOR_BIN_DIR;
  const std::string proxy = "127.0.0.1:" + std::to_string(gPeers->ProxyPort());
  const std::string server = std::to_string(gPeers->ServerPort());
  const std::string tls = std::to_string(gPeers->SniPort());
  struct Case {
    std::string url;
    std::string proxyLine;  // empty: the proxy must see nothing
    int result;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"http://localhost:" + server + "/keep/proxied",
       "GET http://localhost:" + server + "/keep/proxied HTTP/1.1", 1, ""},
      {"https://localhost:" + tls + "/" + kTlsFile, "CONNECT localhost:" + tls + " HTTP/1.1", 1,
       ""},
      {"http://127.0.0.1:" + server + "/keep/around", "", 1, ""},
      // A name that only looks like a loopback address is a name.
      {"http://127.0.0.1.invalid:" + server + "/keep/x",
       "GET http://127.0.0.1.invalid:" + server + "/keep/x HTTP/1.1", 0,
       "HTTP Response Error Code 502"},
      {"https://nowhere.invalid:1/", "CONNECT nowhere.invalid:1 HTTP/1.1", 0,
       "Proxy Server rejected SSL/TLS connection attempt"},
      // A reply without a status line opens no tunnel.
      {"https://garbage.invalid/", "CONNECT garbage.invalid:443 HTTP/1.1", 0,
       "Proxy Server rejected SSL/TLS connection attempt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const size_t before = Lines(gPeers->ProxyLog()).size();
    HttpResult result;
    Options options;
    options.proxy = proxy;
    EXPECT_EQ(Fetch(c.url, result, options), c.result) << result.errorText;
    EXPECT_EQ(result.errorText, c.error);
    std::vector<std::string> lines = Lines(gPeers->ProxyLog());
    if (c.proxyLine.empty()) {
      EXPECT_EQ(lines.size(), before);
    } else {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back(), c.proxyLine);
    }
    if (c.result == 1) {
      const std::string curlProxy = c.proxyLine.empty() ? "--noproxy '*'" : "-x " + proxy;
      EXPECT_EQ(result.Body(),
                Curl(curlProxy + " --cacert '" + gPeers->Dir() + "test.pem' '" + c.url + "'"));
    }
  }
}

// https verifies the chain and the host name unless the setting turns that
// off; the name goes out by SNI, or the "sni" server would show the
// certificate of another name.
TEST_F(HttpClientPeersTest, HttpsChecksChainAndHostName) {
  InitSSLLibrary();
  ASSERT_NE(IsTlsUsable(), 0) << "libcorvin.so not bound from " QUOR_BIN_DIR;
  struct Case {
    const char* name;
    std::string url;
    bool valid;
  };
  const auto url = [](const char* host, uint16_t port) {
    return "https://" + std::string(host) + ":" + std::to_string(port) + "/" + kTlsFile;
  };
  const std::vector<Case> cases = {
      {"valid, chosen by SNI", url("localhost", gPeers->SniPort()), true},
      {"an address gets no SNI, and the other name", url("127.0.0.1", gPeers->SniPort()), false},
      {"another host's name", url("localhost", gPeers->ElsewherePort()), false},
      {"an authority not trusted", url("localhost", gPeers->StrangerPort()), false},
  };
  for (bool verify : {true, false}) {
    ASSERT_NE(SMSIniWriteProfileString("TOLVA", "HttpVerifyCertificates", verify ? nullptr : "No"),
              0);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (verify ? "" : ", not verified"));
      HttpResult result;
      const bool fetched = verify ? c.valid : true;
      EXPECT_EQ(Fetch(c.url, result), fetched ? 1 : 0) << result.errorText;
      if (fetched) {
        EXPECT_EQ(result.Body(), kTlsBody);
        EXPECT_EQ(result.errorText, "");
      } else {
        EXPECT_EQ(result.response, nullptr);
        EXPECT_EQ(result.errorText.rfind("SSL/TLS Error - ", 0), 0u) << result.errorText;
      }
    }
  }
  ASSERT_NE(SMSIniWriteProfileString("TOLVA", "HttpVerifyCertificates", nullptr), 0);
  HttpResult result;
  ASSERT_EQ(Fetch(cases[0].url, result), 1) << result.errorText;
  EXPECT_EQ(result.Body(), Curl("--cacert '" + gPeers->Dir() + "test.pem' '" + cases[0].url + "'"));
}

}  // namespace

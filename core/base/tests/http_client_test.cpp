// The HTTP client against a scripted loopback server that answers with
// exact bytes: response framing (lengths, chunks, interim and empty
// responses), error statuses, redirects with and without credentials,
// keep-alive hand-back and reuse, the TLS refusal, and the socket helpers.
// Then against python3 running tests/data/http_peer.py, the replies of a
// careless or hostile server: trickling past the total limit, floods of
// interim replies, bad chunk sizes and lengths, bytes after the body, and a
// "Location:" outside the header block.
#include "core/base/http_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/base64.h"
#include "core/base/base_settings.h"
#include "core/base/memory.h"
#include "core/base/socket_utils.h"
#include "core/base/socket_utils_testing.h"
#include "core/base/text_utils.h"
#include "outside/halden/halden.h"
#include "testing/python_peer.h"
#include "testing/test_home.h"

namespace {

namespace fs = std::filesystem;

// One reply: pieces sent with a short pause between them.
using Reply = std::vector<std::string>;

// Accepts connections one after another; on each it answers the requests
// with the next replies of its script, then closes.
class ScriptedServer {
 public:
  // Listens at once; serves from Start (the script may need the port).
  ScriptedServer() {
    int stage = 0;
    int error = 0;
    listener_ = TcpListen("127.0.0.1", 0, 16, &stage, &error);
    port_ = SocketLocalPort(listener_);
  }
  explicit ScriptedServer(std::vector<std::vector<Reply>> script) : ScriptedServer() {
    Start(std::move(script));
  }
  ~ScriptedServer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    CloseSocket(listener_);
  }
  void Start(std::vector<std::vector<Reply>> script) {
    script_ = std::move(script);
    thread_ = std::thread([this] { Serve(); });
  }
  uint16_t Port() const { return port_; }
  std::string Url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }
  int Connections() const { return connections_.load(); }

 private:
  void Serve() {
    for (const std::vector<Reply>& replies : script_) {
      Socket s = kInvalidSocket;
      while (!stop_.load() && s == kInvalidSocket) {
        if (WaitReadable(listener_, 100) > 0) s = AcceptConnection(listener_);
      }
      if (s == kInvalidSocket) return;
      ++connections_;
      for (const Reply& reply : replies) {
        if (!ReadRequest(s)) break;
        for (const std::string& piece : reply) {
          SendBytes(s, piece.data(), piece.size());
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      CloseSocket(s);
    }
  }
  bool ReadRequest(Socket s) {
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (WaitReadable(s, 3000) <= 0) return false;
      long got = RecvBytes(s, buffer, sizeof buffer);
      if (got <= 0) return false;
      request.append(buffer, static_cast<size_t>(got));
    }
    std::lock_guard<std::mutex> hold(lock_);
    requests_.push_back(request);
    return true;
  }

  std::vector<std::vector<Reply>> script_;
  Socket listener_ = kInvalidSocket;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex lock_;
  std::vector<std::string> requests_;
};

struct Fetch {
  int result = 0;
  std::string response;
  size_t headerLength = 0;
  size_t bodyLength = 0;
  std::string contentType;
  std::string error;
  bool gotBuffer = false;
};

Fetch Get(const std::string& url, int acceptErrors = 0, Socket* keep = nullptr,
          void** keepSession = nullptr, uint32_t seconds = 5, uint32_t totalSeconds = 0) {
  HttpKeptConnection kept;
  HttpRequest request;
  request.url = url;
  request.acceptErrors = acceptErrors != 0;
  request.idleSeconds = seconds;
  request.totalSeconds = totalSeconds;
  if (keep != nullptr) {
    kept = {*keep, keepSession != nullptr ? *keepSession : nullptr};
    request.keepAlive = &kept;
  }
  HttpResult result;
  Fetch f;
  f.result = RetrieveURL(request, result);
  if (keep != nullptr) *keep = kept.socket;
  if (keepSession != nullptr) *keepSession = kept.tlsSession;
  f.gotBuffer = result.response != nullptr;
  f.response = result.Text();
  f.headerLength = result.headerLength;
  f.bodyLength = result.bodyLength;
  f.contentType = result.contentType;
  f.error = result.errorText;
  if (f.result == 1) {
    EXPECT_EQ(result.Body(), f.response.substr(f.headerLength));
  }
  return f;
}

std::string Body(const Fetch& f) {
  return f.response.substr(f.headerLength);
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("http");
    ASSERT_FALSE(home_.empty());
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    blocksBefore_ = GetMemoryBlockCount();
  }
  void TearDown() override {
    EXPECT_EQ(GetMemoryBlockCount(), blocksBefore_) << "a response buffer was not freed";
    RemoveTestHome(home_);
  }
  std::string home_;
  uint32_t blocksBefore_ = 0;
};

TEST_F(HttpClientTest, ResponsesAreCompleteWhenTheirFramingSaysSo) {
  struct Case {
    const char* name;
    Reply reply;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"content length",
       {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\nhello", " world"},
       "hello world"},
      {"chunked over many reads",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "lo\r\n6;ext=1\r\n wor",
        "ld\r\n0\r\n", "\r\n"},
       "hello world"},
      {"interim 100 first",
       {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
       "ok"},
      {"204 without body", {"HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\n\r\n"}, ""},
      {"ended by close",
       {"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil close"},
       "until close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({{c.reply}});
    Fetch f = Get(server.Url("path?a=1"));
    EXPECT_EQ(f.result, 1) << f.error;
    EXPECT_EQ(Body(f), c.body);
    EXPECT_EQ(f.bodyLength, c.body.size());
    EXPECT_EQ(f.response.find("HTTP/1.1 100"), std::string::npos);
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].rfind("GET /path?a=1 HTTP/1.1\r\n", 0), 0u);
  }
}

TEST_F(HttpClientTest, ContentLengthCutShortByCloseIsNoResponse) {
  ScriptedServer server({{{"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort"}}});
  Fetch f = Get(server.Url());
  EXPECT_EQ(f.result, 0);
  EXPECT_FALSE(f.gotBuffer);
  EXPECT_EQ(f.error, "HTTP timeout error or invalid server response");
}

// Two Content-Length lines that disagree leave the body's end unknown (a
// peer on the way may go by the other): no response, and the connection is
// not kept.  The same value twice is one length.
TEST_F(HttpClientTest, DisagreeingContentLengthsAreNoResponse) {
  const std::pair<const char*, int> cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 1\r\n\r\nabc", 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\ncontent-length: 3\r\n\r\nabc", 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length:  3\r\n\r\nabc", 1}};
  for (const auto& [reply, result] : cases) {
    SCOPED_TRACE(reply);
    ScriptedServer server({{{reply}}});
    Socket kept = kInvalidSocket;
    void* session = nullptr;
    Fetch f = Get(server.Url(), 0, &kept, &session);
    EXPECT_EQ(f.result, result) << f.response;
    if (result == 1) {
      EXPECT_EQ(Body(f), "abc");
    } else {
      EXPECT_EQ(kept, kInvalidSocket);
    }
    if (kept != kInvalidSocket) CloseSocket(kept);
  }
}

TEST_F(HttpClientTest, ResponseBeyondTheSizeLimitIsRefused) {
  // A hostile server that announces or streams more than any reply may hold
  // must not make the reader grow its buffer without end.
  struct Case {
    const char* name;
    std::string head;
    bool stream;  // then keep sending body bytes until the reader gives up
  };
  const std::vector<Case> cases = {
      {"announced length", "HTTP/1.1 200 OK\r\nContent-Length: 4294967295\r\n\r\n", false},
      {"endless body", "HTTP/1.1 200 OK\r\n\r\n", true},
      {"endless chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFF\r\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::atomic<bool> done{false};
    std::thread peer([&] {
      size_t sent = 0;
      send(pair[1], c.head.data(), c.head.size(), MSG_NOSIGNAL);
      const std::string block(1 << 20, 'x');
      while (c.stream && !done.load() && sent < kMaxHttpResponseBytes + (8u << 20)) {
        ssize_t n = send(pair[1], block.data(), block.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      // Held open: only the limit may end the wait early.
      while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    auto start = std::chrono::steady_clock::now();
    char* response = nullptr;
    // Without the limit the reader would wait out the idle minute; a loaded
    // machine moves 64 MiB in well under 45 s even under the sanitizers.
    EXPECT_EQ(HttpResponseWait(pair[0], nullptr, &response, 0, nullptr, 60), 0u);
    EXPECT_EQ(response, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(45));
    close(pair[0]);
    done.store(true);
    peer.join();
    close(pair[1]);
  }
}

TEST_F(HttpClientTest, ChunkStripHandsBackWhatItCouldDecode) {
  std::string text = "HTTP/1.1 200 OK\r\n\r\n3\r\nabc\r\nZZ\r\n";
  char* buffer = static_cast<char*>(GWmalloc(text.size()));
  memcpy(buffer, text.data(), text.size());
  size_t count = text.size();
  int error = 0;
  EXPECT_EQ(HttpChunkComplete(buffer, count, &error), 1);
  EXPECT_EQ(error, 1);
  EXPECT_EQ(HttpChunkStrip(buffer, &count, &error), 1);
  EXPECT_EQ(std::string(buffer, count), "HTTP/1.1 200 OK\r\n\r\nabcZZ\r\n");
  GWfree(buffer);
}

// A caller's buffer holds the bytes and their NUL, nothing more: a bad
// size byte at its very end must not make the walk read past the NUL.
TEST_F(HttpClientTest, BadChunkSizeAtTheEndStaysWithinTheBuffer) {
  for (const char* text : {"HTTP/1.1 200 OK\r\n\r\nZ", "HTTP/1.1 200 OK\r\n\r\n3\r\nabc\r\nZ"}) {
    SCOPED_TRACE(text);
    std::vector<char> exact(text, text + std::strlen(text) + 1);
    int error = 0;
    EXPECT_EQ(HttpChunkComplete(exact.data(), exact.size() - 1, &error), 1);
    EXPECT_EQ(error, 1);
    size_t count = exact.size() - 1;
    EXPECT_EQ(HttpChunkStrip(exact.data(), &count, &error), 1);
    EXPECT_EQ(error, 1);
  }
}

TEST_F(HttpClientTest, ErrorStatusIsAResponseOnlyWhenAccepted) {
  const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone";
  {
    ScriptedServer server({{{notFound}}});
    Fetch f = Get(server.Url());
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(f.error, "HTTP Response Error Code 404");
    EXPECT_TRUE(f.gotBuffer);
    EXPECT_EQ(f.bodyLength, 0u);
  }
  {
    ScriptedServer server({{{notFound}}});
    Fetch f = Get(server.Url(), 1);
    EXPECT_EQ(f.result, 1);
    EXPECT_EQ(Body(f), "gone");
  }
  {
    ScriptedServer server({{{"garbage\r\n\r\n"}}});
    Fetch f = Get(server.Url());
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(f.error, "HTTP Response Error Code unknown");
  }
}

TEST_F(HttpClientTest, RequestCarriesAgentHostAndCredentials) {
  ScriptedServer server({{{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}}});
  std::string url = "127.0.0.1:" + std::to_string(server.Port()) + "/a b\r\nX-Evil: 1";
  Fetch f = Get("http://user:pa:ss@" + url);
  ASSERT_EQ(f.result, 1) << f.error;
  std::string request = server.Requests().at(0);
  std::string expected =
      "GET /a%20b%0D%0AX-Evil:%201 HTTP/1.1\r\nUser-Agent: " + gBaseSettings.productTitle +
      "\r\nAccept: */*\r\nConnection: close\r\n"
      "Authorization: Basic " +
      Base64Encode("user:pa:ss") + "\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) +
      "\r\n\r\n";
  EXPECT_EQ(request, expected);
}

Reply RedirectTo(const std::string& location) {
  return Reply{"HTTP/1.1 302 Found\r\nLocation:  " + location + "\r\nContent-Length: 0\r\n\r\n"};
}

TEST_F(HttpClientTest, NineRedirectsAreFollowedAndTheTenthFails) {
  for (int redirects : {9, 10}) {
    SCOPED_TRACE(redirects);
    ScriptedServer server;
    std::vector<std::vector<Reply>> script;
    for (int i = 1; i <= redirects; ++i)
      script.push_back({RedirectTo(server.Url("r" + std::to_string(i)))});
    script.push_back({{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"}});
    server.Start(script);
    Fetch f = Get(server.Url("r0"));
    if (redirects == 9) {
      EXPECT_EQ(f.result, 1) << f.error;
      EXPECT_EQ(Body(f), "done");
      EXPECT_EQ(server.Requests().back().rfind("GET /r9 ", 0), 0u);
    } else {
      EXPECT_EQ(f.result, 0);
      EXPECT_NE(f.response.find("302 Found"), std::string::npos);
      EXPECT_EQ(server.Connections(), 10);
    }
  }
}

// The URL's credentials, and those given apart from it, follow a redirect
// only to the same host and port: another port of the same machine may be
// another service, and "localhost" is another host by name, although it
// leads to the same one.
TEST_F(HttpClientTest, RedirectKeepsCredentialsOnlyForTheSameHostAndPort) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const char* name;
    bool otherServer;  // the target is a second server, on another port
    std::string host;  // of the target; empty: a Location of the path alone
    bool carried;
  };
  const Case cases[] = {
      {"same host and port", false, "127.0.0.1", true},
      {"the path alone", false, "", true},
      {"same host, other port", true, "127.0.0.1", false},
      {"other host name", false, "localhost", false},
  };
  for (const bool apart : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (apart ? ", given apart" : ", in the URL"));
      ScriptedServer first;
      ScriptedServer second({{{ok}}});
      const std::string port = std::to_string((c.otherServer ? second : first).Port());
      const std::string target =
          c.host.empty() ? "/next" : "http://" + c.host + ":" + port + "/next";
      std::vector<std::vector<Reply>> script = {{RedirectTo(target)}};
      if (!c.otherServer) script.push_back({{ok}});
      first.Start(script);
      const std::string start = "127.0.0.1:" + std::to_string(first.Port()) + "/start";
      HttpRequest request;
      request.url = apart ? "http://" + start : "http://joe:secret@" + start;
      if (apart) {
        request.user = "joe";
        request.password = "se/cr@t";  // no URL could carry it
      }
      request.idleSeconds = 5;
      HttpResult result;
      ASSERT_EQ(RetrieveURL(request, result), 1) << result.errorText;
      std::vector<std::string> requests = first.Requests();
      for (const std::string& r : second.Requests()) requests.push_back(r);
      ASSERT_EQ(requests.size(), 2u);
      const std::string auth =
          "Authorization: Basic " + Base64Encode(apart ? "joe:se/cr@t" : "joe:secret");
      EXPECT_NE(requests[0].find(auth), std::string::npos) << requests[0];
      EXPECT_EQ(requests[1].rfind("GET /next ", 0), 0u);
      EXPECT_EQ(requests[1].find("Authorization:") != std::string::npos, c.carried);
      EXPECT_EQ(requests[1].find(auth) != std::string::npos, c.carried);
    }
  }
}

// A URL that cannot be used as written is refused before anything is
// sent: a port beyond 65535 must not fall back to the default one, and a
// host with blanks or line ends would write header lines of its own.
TEST_F(HttpClientTest, UnusableUrlsAreRefusedWithoutConnecting) {
  ScriptedServer server;
  const std::string port = std::to_string(server.Port());
  const std::vector<std::string> urls = {
      "ftp://127.0.0.1:" + port + "/", "http://127.0.0.1:99999/",
      "http://127.0.0.1:" + std::to_string(65536 + server.Port()) + "/",
      "http://127.0.0.1\r\nX-Evil: 1:" + port + "/", "http://127.0.0.1 x:" + port + "/"};
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    Fetch f = Get(url);
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(f.error, "Invalid URL");
    EXPECT_FALSE(f.gotBuffer);
  }
  EXPECT_EQ(server.Connections(), 0);
}

TEST_F(HttpClientTest, KeptAliveConnectionIsHandedBackAndReused) {
  const std::string keep = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na";
  ScriptedServer server({{{keep}, {keep}}, {{keep}}});
  Socket kept = kInvalidSocket;
  void* session = nullptr;
  Fetch first = Get(server.Url("one"), 0, &kept, &session);
  ASSERT_EQ(first.result, 1) << first.error;
  ASSERT_NE(kept, kInvalidSocket);
  EXPECT_EQ(server.Requests()[0].find("Connection: close"), std::string::npos);
  Fetch second = Get(server.Url("two"), 0, &kept, &session);
  ASSERT_EQ(second.result, 1) << second.error;
  EXPECT_EQ(server.Connections(), 1);
  // The server drops the connection right after its second answer.  The
  // client may already have seen the close and let the socket go; if not,
  // the third request notices.  Either way it opens a new connection
  // without an error.
  Fetch third = Get(server.Url("three"), 0, &kept, &session);
  EXPECT_EQ(third.result, 1) << third.error;
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(server.Requests().size(), 3u);
  if (kept != kInvalidSocket) CloseSocket(kept);
}

// A stand-in TLS library whose sessions pass the bytes through unchanged,
// so that the scripted server can answer either kind of connection; it
// counts the sessions started.
struct PassThroughTls {
  PassThroughTls() {
    saved_ = gTlsClient;
    gTlsClient.sslInitSession = [](Socket s, char* text) -> void* {
      std::strcpy(text, "pass-through");
      sessions_.push_back(s);
      return &sessions_.back();
    };
    gTlsClient.sslFreeSession = [](void*) {};
    gTlsClient.sslSend = [](void* session, const void* data, size_t count) {
      return SendBytes(*static_cast<Socket*>(session), data, count);
    };
    gTlsClient.sslRecv = [](void* session, void* buffer, size_t count) {
      return RecvBytes(*static_cast<Socket*>(session), buffer, count);
    };
    gTlsClient.sslDataPending = [](void*) -> long { return 0; };
    sessions_.clear();
  }
  ~PassThroughTls() { gTlsClient = saved_; }
  static size_t Started() { return sessions_.size(); }

  static inline std::deque<Socket> sessions_;
  TlsClientTable saved_;
};

// A kept connection serves only a URL of its own kind: a plain one never
// carries an https request in the clear, a TLS one never a plain request.
TEST_F(HttpClientTest, KeptConnectionIsNotReusedForTheOtherScheme) {
  PassThroughTls tls;
  const std::string keep = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na";
  for (bool firstHttps : {false, true}) {
    SCOPED_TRACE(firstHttps ? "https, then http" : "http, then https");
    ScriptedServer server({{{keep}, {keep}}, {{keep}}});
    std::string hostPort = "127.0.0.1:" + std::to_string(server.Port()) + "/";
    std::string plain = "http://" + hostPort;
    std::string secure = "https://" + hostPort;
    Socket kept = kInvalidSocket;
    void* session = nullptr;
    ASSERT_EQ(Get(firstHttps ? secure : plain, 0, &kept, &session).result, 1);
    ASSERT_NE(kept, kInvalidSocket);
    size_t startedBefore = PassThroughTls::Started();
    Fetch second = Get(firstHttps ? plain : secure, 0, &kept, &session);
    EXPECT_EQ(second.result, 1) << second.error;
    EXPECT_EQ(server.Connections(), 2);
    EXPECT_EQ(PassThroughTls::Started(), startedBefore + (firstHttps ? 0 : 1));
    if (kept != kInvalidSocket) CloseSocket(kept);
  }
}

// Credentials follow a redirect to the same host only over the same scheme:
// an https URL's password never goes on to a plain URL in the clear.
TEST_F(HttpClientTest, RedirectKeepsCredentialsOnlyForTheSameScheme) {
  PassThroughTls tls;
  const struct {
    const char* from;
    const char* to;
    bool carried;
  } cases[] = {{"https", "http", false}, {"https", "https", true}, {"http", "https", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " to " + c.to);
    ScriptedServer server;
    std::string hostPort = "127.0.0.1:" + std::to_string(server.Port());
    server.Start({{RedirectTo(std::string(c.to) + "://" + hostPort + "/next")},
                  {{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}}});
    Fetch f = Get(std::string(c.from) + "://joe:secret@" + hostPort + "/start");
    ASSERT_EQ(f.result, 1) << f.error;
    std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].find("Authorization:"), std::string::npos);
    EXPECT_EQ(requests[1].find("Authorization:") != std::string::npos, c.carried);
  }
}

TEST_F(HttpClientTest, ClosingResponsesAreNotHandedBack) {
  for (const char* reply : {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\na",
                            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\na"}) {
    SCOPED_TRACE(reply);
    ScriptedServer server({{{reply}}});
    Socket kept = kInvalidSocket;
    void* session = nullptr;
    EXPECT_EQ(Get(server.Url(), 0, &kept, &session).result, 1);
    EXPECT_EQ(kept, kInvalidSocket);
  }
}

TEST_F(HttpClientTest, HttpsWithoutTlsFailsWithoutConnecting) {
  ScriptedServer server;
  Fetch f = Get("https://127.0.0.1:" + std::to_string(server.Port()) + "/");
  EXPECT_EQ(f.result, 0);
  EXPECT_EQ(f.error.rfind("SSL/TLS Error - ", 0), 0u);
  EXPECT_EQ(server.Connections(), 0);
}

TEST_F(HttpClientTest, ConnectFailuresNameTheDestination) {
  int stage = 0, error = 0;
  Socket s = TcpListen("127.0.0.1", 0, 1, &stage, &error);
  uint16_t port = SocketLocalPort(s);
  CloseSocket(s);  // nothing listens there now
  Fetch refused = Get("http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(refused.error, "HTTP Connection failed for 127.0.0.1");
  Fetch unknown = Get("http://no-such-host.invalid/");
  EXPECT_EQ(unknown.error, "DNS Lookup failed for no-such-host.invalid");
}

TEST_F(HttpClientTest, HeaderReaders) {
  const char* reply =
      "  http/1.1 301 Moved\r\ncontent-TYPE:   text/html; x\r\nX: 1\r\n\r\nContent-Type: body";
  char value[8];
  GetHttpHeaderValue(reply, "Content-Type:", value, sizeof value);
  EXPECT_STREQ(value, "text/ht");
  GetHttpHeaderValue(reply, "Location:", value, sizeof value);
  EXPECT_STREQ(value, "");
  EXPECT_EQ(GetHttpStatusCode(reply, reply + std::strlen(reply)), 301);
  EXPECT_EQ(GetHttpStatusCode(reply, reply + 12), 3);  // nothing past the end is read
  EXPECT_EQ(GetHttpStatusCode("FTP/1 200", nullptr), 0);
  EXPECT_EQ(GetHttpHeaderLength("HTTP/1.0 200\n\nbody"), 14u);
  EXPECT_EQ(GetHttpHeaderLength("HTTP/1.0 200\r\n\r\nbody"), 16u);
  EXPECT_EQ(GetHttpHeaderLength("HTTP/1.0 200\r\n"), 0u);
  // A server's line of blanks ends the block as a browser's does.
  EXPECT_EQ(GetHttpHeaderLength("HTTP/1.0 200\n \r\nbody"), 16u);
  EXPECT_EQ(GetURLBase("http://u:p@host:81/path/x"), "http://u:p@host:81");
  EXPECT_EQ(GetURLBase("host/path"), "host/path");
}

TEST_F(HttpClientTest, SocketAliveSeesPendingDataAndClose) {
  int stage = 0, error = 0;
  Socket listener = TcpListen("127.0.0.1", 0, 1, &stage, &error);
  Socket client = kInvalidSocket;
  ASSERT_EQ(ConnectToHost(&client, "127.0.0.1#7", SocketLocalPort(listener)), 0);
  Socket server = AcceptConnection(listener);
  EXPECT_EQ(IsSocketAlive(client), 1);
  SendBytes(server, "x", 1);
  WaitReadable(client, 1000);
  EXPECT_EQ(IsSocketAlive(client), 1);
  CloseSocket(server);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  char buffer[4];
  EXPECT_EQ(RecvBytes(client, buffer, sizeof buffer), 1);
  EXPECT_EQ(IsSocketAlive(client), 0);
  CloseSocket(client);
  CloseSocket(listener);
}

// python3 running tests/data/http_peer.py: a server that is not ours and
// sends exactly the bytes a test asks for, including the careless ones.
class HttpPeerTest : public HttpClientTest {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/quor-http-peer-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    log_ = dir_ + "/requests.log";
    ASSERT_NO_FATAL_FAILURE(StartPythonPeer(QUOR_TEST_DATA "/http_peer.py", {log_}, peer_));
    port_ = peer_.port;
  }
  static void TearDownTestSuite() {
    StopPythonPeer(peer_);
    fs::remove_all(dir_);
  }
  void SetUp() override {
    HttpClientTest::SetUp();
    ASSERT_GT(port_, 0);
  }
  static std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }
  static std::vector<std::string> Paths() {
    std::vector<std::string> paths;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) paths.push_back(line);
    return paths;
  }

  static std::string dir_;
  static std::string log_;
  static PythonPeer peer_;
  static uint16_t port_;
};

std::string HttpPeerTest::dir_;
std::string HttpPeerTest::log_;
PythonPeer HttpPeerTest::peer_;
uint16_t HttpPeerTest::port_ = 0;

TEST_F(HttpPeerTest, EveryCallEndsWithinItsTotalLimit) {
  // A byte every half second: the idle limit never ends this reply, only
  // the total limit does.
  auto start = std::chrono::steady_clock::now();
  Fetch f = Get(Url("trickle"), 0, nullptr, nullptr, 5, 2);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(f.result, 0);
  EXPECT_FALSE(f.gotBuffer);
  EXPECT_EQ(f.error, "HTTP timeout error or invalid server response");
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::milliseconds(4000));
}

TEST_F(HttpPeerTest, InterimRepliesAreCapped) {
  // A server that floods "100 Continue" must not hold the call: each one
  // restarts the idle time.
  const std::pair<int, int> cases[] = {{10, 1}, {11, 0}, {40, 0}};
  for (const auto& [interims, result] : cases) {
    SCOPED_TRACE(interims);
    Fetch f = Get(Url("interim/" + std::to_string(interims)));
    EXPECT_EQ(f.result, result) << f.error;
    if (result == 1) {
      EXPECT_EQ(Body(f), "late");
    }
    if (result == 0) {
      EXPECT_EQ(f.error, "HTTP timeout error or invalid server response");
    }
  }
}

TEST_F(HttpPeerTest, BadChunkSizeFailsTheCall) {
  struct Case {
    const char* sizeLine;
    int result;
  };
  const Case cases[] = {
      {"5", 1},
      {"5;name=v", 1},
      {"zz", 0},
      {"-5", 0},
      {"5zz", 0},
      {"0x5", 0},
      {"FFFFFFFFFFFFFFFFFFFFFFFF", 0},
      {"10000000000", 0},  // beyond any response the client takes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sizeLine);
    Fetch f = Get(Url(std::string("chunked/") + c.sizeLine));
    EXPECT_EQ(f.result, c.result) << Body(f);
    if (c.result == 1) {
      EXPECT_EQ(Body(f), "helloworld");
    }
    if (c.result == 0) {
      EXPECT_FALSE(f.gotBuffer);
    }
  }
}

TEST_F(HttpPeerTest, TrailerFieldsEndAChunkedBody) {
  Fetch f = Get(Url("trailer"), 0, nullptr, nullptr, 2);
  EXPECT_EQ(f.result, 1) << f.error;
  EXPECT_EQ(Body(f), "hello");
}

TEST_F(HttpPeerTest, ContentLengthMustBeADecimalNumber) {
  const std::pair<const char*, int> cases[] = {{"5", 1},   {" 5 ", 1}, {"-5", 0},
                                               {"abc", 0}, {"5x", 0},  {"", 0}};
  for (const auto& [length, result] : cases) {
    SCOPED_TRACE(length);
    Fetch f = Get(Url(std::string("length/") + length));
    EXPECT_EQ(f.result, result) << f.response;
    if (result == 1) {
      EXPECT_EQ(Body(f), "hello");
    }
  }
}

TEST_F(HttpPeerTest, BytesAfterTheBodyAreNeitherBodyNorTheNextResponse) {
  {
    SCOPED_TRACE("in the same write");
    Socket kept = kInvalidSocket;
    void* session = nullptr;
    Fetch f = Get(Url("extra"), 0, &kept, &session);
    ASSERT_EQ(f.result, 1) << f.error;
    EXPECT_EQ(Body(f), "ok");
    EXPECT_EQ(f.bodyLength, 2u);
    EXPECT_EQ(kept, kInvalidSocket) << "a connection holding stray bytes was kept";
    if (kept != kInvalidSocket) CloseSocket(kept);
  }
  {
    // Which framing a peer on the way took is unknown, so the connection
    // is not trusted with another request.
    SCOPED_TRACE("chunks and a Content-Length");
    Socket kept = kInvalidSocket;
    void* session = nullptr;
    Fetch f = Get(Url("chunkedlength"), 0, &kept, &session);
    ASSERT_EQ(f.result, 1) << f.error;
    EXPECT_EQ(Body(f), "hello");
    EXPECT_EQ(kept, kInvalidSocket) << "a connection of doubtful framing was kept";
    if (kept != kInvalidSocket) CloseSocket(kept);
  }
  {
    SCOPED_TRACE("arriving after the body");
    Socket kept = kInvalidSocket;
    void* session = nullptr;
    Fetch first = Get(Url("extralate"), 0, &kept, &session);
    ASSERT_EQ(first.result, 1) << first.error;
    EXPECT_EQ(Body(first), "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    Fetch second = Get(Url("ok"), 0, &kept, &session);
    ASSERT_EQ(second.result, 1) << second.error;
    EXPECT_EQ(Body(second), "ok") << "the stray bytes were read as the next response";
    if (kept != kInvalidSocket) CloseSocket(kept);
  }
}

TEST_F(HttpPeerTest, LocationIsReadFromTheHeaderBlockOnly) {
  Fetch f = Get(Url("bodylocation"));
  EXPECT_EQ(f.result, 0);
  EXPECT_EQ(f.error, "HTTP Response Error Code 302");
  std::vector<std::string> paths = Paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/evil"), 0)
      << "followed a Location that is no header";
}

std::vector<std::string> ThreeAddresses(const std::string&) {
  return {"127.0.0.2", "127.0.0.3", "127.0.0.1"};
}

TEST_F(HttpClientTest, ConnectToHostTriesEveryAddressOfAName) {
  int stage = 0, error = 0;
  Socket listener = TcpListen("127.0.0.1", 0, 4, &stage, &error);
  SetHostResolver(ThreeAddresses);
  Socket s = kInvalidSocket;
  EXPECT_EQ(ConnectToHost(&s, "three.example", SocketLocalPort(listener)), 0);
  EXPECT_NE(s, kInvalidSocket);
  if (s != kInvalidSocket) CloseSocket(s);
  SetHostResolver(nullptr);
  int dnsFailed = 0;
  EXPECT_EQ(ConnectToHost(&s, "no-such-host.invalid", 80, 1000, &dnsFailed), 1);
  EXPECT_EQ(s, kInvalidSocket);
  EXPECT_EQ(dnsFailed, 1);
  CloseSocket(listener);
}

}  // namespace

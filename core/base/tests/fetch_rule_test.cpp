// The rule of fetches named from outside: the address ranges, the allow
// list's names, wildcards and addresses, and the fetch itself against a
// loopback server: refused before any connection unless the rule admits
// it, a name resolving to loopback refused like the address, a redirect
// into a refused range refused, and a response beyond the cap dropped.
#include "core/base/fetch_rule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/base/memory.h"
#include "outside/halden/halden.h"
#include "platform/sockets.h"
#include "testing/test_home.h"

namespace {

TEST(FetchRuleTest, AddressRangesAreJudgedByTheirBytes) {
  struct Case {
    const char* address;
    int isPublic;
  };
  const std::vector<Case> cases = {
      {"8.8.8.8", 1},
      {"93.184.216.34", 1},
      {"127.0.0.1", 0},
      {"127.255.0.9", 0},
      {"10.0.0.1", 0},
      {"172.16.0.1", 0},
      {"172.31.255.255", 0},
      {"172.32.0.1", 1},
      {"192.168.1.1", 0},
      {"169.254.169.254", 0},
      {"100.64.0.1", 0},
      {"100.128.0.1", 1},
      {"0.0.0.0", 0},
      {"224.0.0.1", 0},
      {"255.255.255.255", 0},
      {"198.18.0.1", 0},
      {"192.0.0.8", 0},
      {"0177.0.0.1", 0},
      {"127.1", 0},
      {"2130706433", 0},
      {"1.2.3.4.5", 0},
      {"256.1.1.1", 0},
      {"", 0},
      {"localhost", 0},
      {"2001:4860::8888", 1},
      {"[2001:4860::8888]", 1},
      {"::1", 0},
      {"[::1]", 0},
      {"::", 0},
      {"fe80::1%eth0", 0},
      {"fc00::1", 0},
      {"fd12:3456::1", 0},
      {"ff02::1", 0},
      {"::ffff:127.0.0.1", 0},
      {"::ffff:8.8.8.8", 1},
      {"64:ff9b::10.0.0.1", 0},
      {"64:ff9b::8.8.8.8", 1},
      {"1::2::3", 0},
      {"12345::1", 0},
      {"1:2:3:4:5:6:7:8", 1},
      {"1:2:3:4:5:6:7:8:9", 0},
      {"2001:db8:", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPublicAddress(c.address), c.isPublic) << c.address;
  }
}

TEST(FetchRuleTest, TheListAdmitsWhatItNamesAndNothingElse) {
  struct Case {
    const char* rule;
    const char* host;
    const char* address;
    int admitted;
  };
  const std::vector<Case> cases = {
      // Empty: public addresses only, whatever the name.
      {"", "example.com", "93.184.216.34", 1},
      {"", "127.0.0.1", "127.0.0.1", 0},
      {" , ", "127.0.0.1", "127.0.0.1", 0},
      {"", "evil.example", "127.0.0.1", 0},  // a name resolving to loopback
      {"", "metadata", "169.254.169.254", 0},
      {"", "[::1]", "::1", 0},
      // A listed host is admitted whatever its range; others are not.
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", 1},
      {"127.0.0.1", "example.com", "93.184.216.34", 0},
      {"mms.operator.test", "MMS.Operator.Test", "10.1.2.3", 1},
      {"mms.operator.test", "other.test", "10.1.2.3", 0},
      // Wildcards, blanks around entries, names or resolved addresses.
      {"*.operator.test", "mms.operator.test", "10.1.2.3", 1},
      {"*.operator.test", "operator.test.evil", "10.1.2.3", 0},
      {"a.test, 10.1.2.*", "name.test", "10.1.2.3", 1},
      {"a.test, 10.1.2.*", "name.test", "10.1.20.3", 0},
      {"10.*.3", "10.1.2.3", "10.1.2.3", 1},
      // An entry written as an address is held against the address alone:
      // a name that merely begins like one may resolve anywhere.
      {"10.1.2.*", "10.1.2.evil.example", "127.0.0.1", 0},
      {"192.168.*", "192.168.evil.example", "169.254.169.254", 0},
      {"10.1.2.*", "10.1.2.evil.example", "10.1.2.9", 1},
      {"*", "anything", "127.0.0.1", 1},
      {"[::1]", "[::1]", "::1", 1},
      {"localhost", "localhost", "127.0.0.1", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsFetchAdmitted(c.rule, c.host, c.address), c.admitted)
        << "rule '" << c.rule << "' host " << c.host << " address " << c.address;
  }
}

// Answers each connection with `reply` and counts the connections.
class OneReplyServer {
 public:
  explicit OneReplyServer(std::string reply) : reply_(std::move(reply)) {
    int stage = 0;
    int error = 0;
    listener_ = TcpListen("127.0.0.1", 0, 8, &stage, &error);
    port_ = SocketLocalPort(listener_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~OneReplyServer() {
    stop_.store(true);
    thread_.join();
    CloseSocket(listener_);
  }
  uint16_t Port() const { return port_; }
  int Connections() const { return connections_.load(); }

 private:
  void Serve() {
    while (!stop_.load()) {
      if (WaitReadable(listener_, 50) <= 0) continue;
      Socket s = AcceptConnection(listener_);
      if (s == kInvalidSocket) continue;
      ++connections_;
      char request[4096];
      RecvBytes(s, request, sizeof request);
      size_t sent = 0;
      while (sent < reply_.size()) {
        long n = SendBytes(s, reply_.data() + sent, reply_.size() - sent);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      CloseSocket(s);
    }
  }

  std::string reply_;
  Socket listener_ = kInvalidSocket;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

class OutsideFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("fetchrule");
    ASSERT_FALSE(home_.empty());
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    blocksBefore_ = GetMemoryBlockCount();
  }
  void TearDown() override {
    EXPECT_EQ(GetMemoryBlockCount(), blocksBefore_) << "a response buffer was not freed";
    RemoveTestHome(home_);
  }
  void SetRule(const char* rule) {
    SMSIniWriteProfileString("TOLVA", kUrlFetchAllowHostsKey, rule);
  }

  std::string home_;
  uint32_t blocksBefore_ = 0;
};

std::string Ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(OutsideFetchTest, LoopbackIsRefusedBeforeAnyConnectionUnlessListed) {
  OneReplyServer server(Ok("content"));
  const std::string port = std::to_string(server.Port());
  struct Case {
    const char* rule;
    std::string url;
    int result;
  };
  const std::vector<Case> cases = {
      {"", "http://127.0.0.1:" + port + "/m", 0},
      {"", "http://localhost:" + port + "/m", 0},  // the name resolves to loopback
      {"mms.example.test", "http://127.0.0.1:" + port + "/m", 0},
      {"127.0.0.1", "http://127.0.0.1:" + port + "/m", 1},
      {"localhost", "http://localhost:" + port + "/m", 1},
      {"127.0.0.*", "http://localhost:" + port + "/m", 1},  // matched by the address
  };
  int expectedConnections = 0;
  for (const Case& c : cases) {
    SetRule(c.rule);
    HttpResult result;
    EXPECT_EQ(RetrieveOutsideURL(c.url, 0, nullptr, result), c.result) << c.rule << " " << c.url;
    if (c.result == 1) {
      ++expectedConnections;
      EXPECT_EQ(result.Body(), "content");
    } else {
      EXPECT_EQ(result.errorText.rfind("Fetch refused for ", 0), 0u) << result.errorText;
      EXPECT_EQ(result.response, nullptr);
    }
    EXPECT_EQ(server.Connections(), expectedConnections) << c.rule << " " << c.url;
  }
}

TEST_F(OutsideFetchTest, ARedirectIsCheckedLikeTheFirstURL) {
  OneReplyServer target(Ok("secret"));
  OneReplyServer redirect("HTTP/1.1 302 Found\r\nLocation: http://localhost:" +
                          std::to_string(target.Port()) + "/x\r\nContent-Length: 0\r\n\r\n");
  // The first host is listed by address; the redirect's name is not.
  SetRule("127.0.0.1");
  HttpResult result;
  EXPECT_EQ(RetrieveOutsideURL("http://127.0.0.1:" + std::to_string(redirect.Port()) + "/", 0,
                               nullptr, result),
            1);
  EXPECT_EQ(result.Body(), "secret");  // localhost resolves to the listed 127.0.0.1
  // A redirect to an address the list does not name is refused.
  HttpResult narrow;
  OneReplyServer away("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.2:" +
                      std::to_string(target.Port()) + "/x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(RetrieveOutsideURL("http://127.0.0.1:" + std::to_string(away.Port()) + "/", 0, nullptr,
                               narrow),
            0);
  EXPECT_EQ(narrow.errorText, "Fetch refused for 127.0.0.2");
  EXPECT_EQ(target.Connections(), 1);
}

TEST_F(OutsideFetchTest, AResponseBeyondTheCapIsNoResponse) {
  SetRule("127.0.0.1");
  const std::string body(64 * 1024, 'x');
  OneReplyServer announced(Ok(body));
  OneReplyServer unannounced("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body);
  for (const OneReplyServer* server : {&announced, &unannounced}) {
    const std::string url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/";
    HttpResult small;
    EXPECT_EQ(RetrieveOutsideURL(url, 16 * 1024, nullptr, small), 0);
    EXPECT_EQ(small.response, nullptr);
    HttpResult enough;
    EXPECT_EQ(RetrieveOutsideURL(url, 128 * 1024, nullptr, enough), 1);
    EXPECT_EQ(enough.Body().size(), body.size());
  }
}

}  // namespace

// The one POST to a service: the head as the caller lays it out (checked
// byte for byte), and the post against python3's http.server
// (testing/http_smsc.py), which logs every request as it parsed it: the
// header lines in order, the body, and the connection it came on.
#include "core/base/http_post.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/base64.h"
#include "core/base/base_settings.h"
#include "core/base/http_pool.h"
#include "testing/peers.h"
#include "testing/scripted_http_service.h"
#include "testing/test_home.h"

namespace {

// The cases share one post and differ in the header lines listed. A listed name with an empty
// value is filled in from the post, or for Host from the host argument, while a value already
// given is kept, except that the log form hides credentials.
TEST(HttpPostHead, TheCallersLayoutIsKeptAndItsEmptyLinesFilled) {
  HttpPost post;
  post.user = "localsystem";
  post.password = "pa/ss:word";
  post.contentType = "application/vnd.wap.mms-message";
  // The pieces are sent as one body, so the announced length is their sum: 3 + 0 + 2 = 5.
  post.body = {"abc", "", "de"};
  const std::string basic = "Basic " + Base64Encode("localsystem:pa/ss:word");
  struct Case {
    const char* label;
    std::vector<HttpHeaderLine> headers;
    bool withCredentials;
    bool forLog;
    std::string head;
  } cases[] = {
      {"own values in the caller's order, names as written",
       {{"Authorization", ""}, {"Content-type", ""}, {"Content-length", ""}},
       true,
       false,
       "Authorization: " + basic +
           "\r\nContent-type: application/vnd.wap.mms-message\r\n"
           "Content-length: 5\r\n\r\n"},
      {"a value given is kept, and Host is only written where listed",
       {{"Host", "mmsc.example:80"}, {"Accept", "x/y"}, {"Content-Length", ""}},
       true,
       false,
       "Host: mmsc.example:80\r\nAccept: x/y\r\nContent-Length: 5\r\n\r\n"},
      {"without credentials the Authorization line is left out",
       {{"Connection", "Close"}, {"Authorization", ""}, {"Host", ""}},
       false,
       false,
       "Connection: Close\r\nHost: h.example:8080\r\n\r\n"},
      {"the log never shows the credentials, even given ones",
       {{"Authorization", ""}, {"X", "1"}, {"Authorization", "Basic given"}},
       true,
       true,
       "Authorization: Basic (not shown)\r\nX: 1\r\nAuthorization: Basic (not shown)\r\n\r\n"},
      {"a Digest answer, to a server or a proxy, is no more shown than a password",
       {{"Authorization", "Digest username=\"u\", response=\"0123\""},
        {"Proxy-Authorization", "Digest username=\"u\", response=\"4567\""}},
       true,
       true,
       "Authorization: Digest (not shown)\r\nProxy-Authorization: Digest (not shown)\r\n\r\n"},
  };
  for (const Case& c : cases) {
    HttpPost p = post;
    p.headers = c.headers;
    // Clearing the user and password is what makes a post without credentials. An empty
    // Authorization line is then dropped, not written with no value.
    if (!c.withCredentials) p.user = p.password = "";
    p.http10 = true;
    // The target comes without its leading slash, which the request line gains, and its %20 must
    // pass through without being escaped again. The false for pooling adds no Connection line
    // here, because a caller's own header list is taken as complete.
    EXPECT_EQ(BuildHttpPostHead(p, "a/b?c=%20", "h.example:8080", false, c.forLog),
              "POST /a/b?c=%20 HTTP/1.0\r\n" + c.head)
        << c.label;
  }
}

// With no header list the builder writes its own lines, and an empty target becomes "/". The post
// has no user, so no Authorization line appears.
TEST(HttpPostHead, TheDefaultLayoutClosesAConnectionThatIsNotPooled) {
  HttpPost post;
  post.contentType = "text/plain";
  post.body = {"hi"};
  const std::string rest = "Host: h\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n";
  EXPECT_EQ(BuildHttpPostHead(post, "", "h", false, false),
            "POST / HTTP/1.1\r\nUser-Agent: " + gBaseSettings.productTitle +
                "\r\nAccept: */*\r\nConnection: close\r\n" + rest);
  // Only the pooling argument differs from the call above. An HTTP/1.1 connection stays open
  // unless told otherwise, so leaving out the close line is enough.
  EXPECT_EQ(BuildHttpPostHead(post, "", "h", true, false),
            "POST / HTTP/1.1\r\nUser-Agent: " + gBaseSettings.productTitle + "\r\nAccept: */*\r\n" +
                rest);
}

class HttpPostPeer : public ::testing::Test {
 protected:
  // GoogleTest runs TearDown even after a skip or a failed assertion here, so the cleanup can meet
  // an empty home_ and a service that was not started.
  void SetUp() override {
    if (!HavePythonHttpServer()) SKIP_WITHOUT_PEER("python3 http.server");
    home_ = MakeTestHome("http-post");
    ASSERT_FALSE(home_.empty());
    // A fatal failure inside a helper returns only from that helper. The wrapper makes it end
    // SetUp too, so no test body runs without its service.
    ASSERT_NO_FATAL_FAILURE(StartScriptedHttpService(home_ + "/svc", "OK", service_));
  }
  void TearDown() override {
    // The pool outlives a single test, so its connections to this service are closed before the
    // service stops. The home goes last because the service keeps its files there.
    CloseKeptConnections();
    StopScriptedHttpService(service_);
    RemoveTestHome(home_);
  }
  // The temporary stream is closed at the end of the statement, so the whole script is on disk
  // before the next post. Each call replaces the script before it.
  void Script(const std::string& json) const { std::ofstream(service_.script) << json; }
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    std::istringstream log(service_.Log());
    for (std::string line; std::getline(log, line);)
      if (!line.empty()) lines.push_back(line);
    return lines;
  }
  std::string home_;
  ScriptedHttpService service_;
};

TEST_F(HttpPostPeer, TheBodyGoesWholeWithTheCredentialsInTheHeaderOnly) {
  Script(R"({"default": {"status": 202, "reason": "Accepted", "body": "taken"}})");
  HttpPost post;
  // Longer than a fetched URL may be: a post goes to its whole target.
  const std::string target = "/submit?to=%2B44&pad=" + std::string(5000, 'x');
  post.url = service_.Url() + target;
  post.user = "localsystem";
  post.password = "se/cr@t";  // would end the host part of a URL
  post.contentType = "text/plain";
  post.body = {"first ", "second"};
  HttpResult answer;
  ASSERT_EQ(PostToService(post, answer), 1) << answer.errorText;
  EXPECT_EQ(answer.statusCode, 202);
  EXPECT_EQ(answer.Body(), "taken");
  EXPECT_EQ(answer.contentType, "text/plain");
  const std::vector<std::string> requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& r = requests[0];
  EXPECT_NE(r.find(R"("method": "POST", "target": ")" + target + "\""), std::string::npos) << r;
  EXPECT_NE(r.find(R"(["Authorization", "Basic )" + Base64Encode("localsystem:se/cr@t") + "\"]"),
            std::string::npos)
      << r;
  EXPECT_EQ(r.find("se/cr@t"), std::string::npos) << "the password in clear: " << r;
  // One search covers both headers and the body, which also pins the two headers as the last ones
  // and in this order. The length is 6 + 6 = 12 for the two pieces.
  EXPECT_NE(
      r.find(
          R"(["Content-Type", "text/plain"], ["Content-Length", "12"]], "body": "first second")"),
      std::string::npos)
      << r;
}

TEST_F(HttpPostPeer, EveryStatusIsAnAnswerAndARedirectIsNotFollowed) {
  for (const int status : {500, 302}) {
    Script(R"({"default": {"status": )" + std::to_string(status) +
           R"(, "body": "no", "headers": {"Location": "/elsewhere"}}})");
    HttpPost post;
    post.url = service_.Url() + "/post";
    post.body = {"x"};
    HttpResult answer;
    // The result says whether an answer arrived, not whether it was a success, so 500 and 302 both
    // give 1 and callers must look at statusCode.
    ASSERT_EQ(PostToService(post, answer), 1) << status;
    EXPECT_EQ(answer.statusCode, status);
    EXPECT_EQ(answer.Body(), "no");
  }
  // One request for each status makes two. Following the Location header would have logged a third
  // at the same service.
  EXPECT_EQ(Requests().size(), 2u) << "a redirect was followed";
  // Nothing listening: no answer, and the text says so.
  HttpPost post;
  post.url = "http://127.0.0.1:1/post";
  HttpResult answer;
  EXPECT_EQ(PostToService(post, answer), 0);
  EXPECT_EQ(IsHttpConnectFailure(answer.errorText), 1) << answer.errorText;
  EXPECT_FALSE(answer.response);
}

TEST_F(HttpPostPeer, PooledPostsShareAConnectionOthersDoNot) {
  for (const bool keepAlive : {true, false}) {
    // The log keeps growing over both rounds, so this round's requests start at this index: 0 in
    // the first round, 2 in the second.
    const size_t before = Requests().size();
    for (int i = 0; i < 2; ++i) {
      HttpPost post;
      post.url = service_.Url() + "/post";
      post.body = {"x"};
      post.keepAlive = keepAlive;
      HttpResult answer;
      ASSERT_EQ(PostToService(post, answer), 1) << answer.errorText;
    }
    const std::vector<std::string> r = Requests();
    ASSERT_EQ(r.size(), before + 2);
    const auto conn = [](const std::string& line) {
      // The searched text, with its quotes, colon and space, is 8 characters long, so atoi starts
      // at the number itself and stops at the first character after it.
      return std::atoi(line.c_str() + line.find("\"conn\": ") + 8);
    };
    // Comparing with keepAlive checks both directions: the two connection numbers must be equal in
    // the pooled round and different in the other.
    EXPECT_EQ(conn(r[before]) == conn(r[before + 1]), keepAlive) << r[before] << "\n"
                                                                 << r[before + 1];
    EXPECT_EQ(r[before].find("\"Connection\", \"close\"") == std::string::npos, keepAlive);
  }
}

}  // namespace

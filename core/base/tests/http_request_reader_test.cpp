// The request reader's header check on a socket pair: it sees each
// request's header block once, as soon as the block is in, and its refusal
// ends the read while the announced body is still unsent.
#include "core/base/http_request_reader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Records each header block it is shown; refuses those with "X-Refuse".
struct Check {
  std::vector<std::string> seen;
  static int Run(void* context, std::string_view header) {
    auto* check = static_cast<Check*>(context);
    check->seen.emplace_back(header);
    return header.find("X-Refuse") != std::string_view::npos ? 1 : 0;
  }
};

struct Pair {
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~Pair() {
    close(fd[0]);
    close(fd[1]);
  }
  void Send(const std::string& bytes) const {
    ASSERT_EQ(send(fd[1], bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
};

TEST(HttpRequestReader, HeaderCheckSeesEachBlockOnceAndItsRefusalEndsTheReadBeforeTheBody) {
  const std::string big = "POST /in HTTP/1.1\r\nContent-Length: 52428800\r\n";
  const std::string small = "POST /in HTTP/1.1\r\nContent-Length: 4\r\n";
  const struct {
    const char* what;
    std::vector<std::string> sends;  // the peer's sends, the socket then held open
    int result;
    HttpReadStatus status;
    std::string header;  // what the check saw, once
  } cases[] = {
      // The block in two sends, then a few bytes of a 50 MB body: a reader
      // that waited for the body would end only at its idle limit.
      {"refused",
       {big, "X-Refuse: 1\r\n\r\nabc"},
       0,
       HttpReadStatus::kRefused,
       big + "X-Refuse: 1\r\n\r\n"},
      {"refused, nothing of the body sent",
       {big + "X-Refuse: 1\r\n\r\n"},
       0,
       HttpReadStatus::kRefused,
       big + "X-Refuse: 1\r\n\r\n"},
      {"admitted, the body in the same send",
       {small + "\r\nbody"},
       1,
       HttpReadStatus::kRequest,
       small + "\r\n"},
      {"admitted, the body later",
       {small + "\r\n", "bo", "dy"},
       1,
       HttpReadStatus::kRequest,
       small + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair pair;
    for (const std::string& bytes : c.sends) pair.Send(bytes);
    Check check;
    HttpReadOptions options;
    options.idleMs = 20000;
    options.waitStepMs = 100;
    options.headerCheck = Check::Run;
    options.headerCheckContext = &check;
    std::string request, pipeline;
    HttpReadStatus status = HttpReadStatus::kClosed;
    EXPECT_EQ(ReadHttpRequest(pair.fd[0], nullptr, options, request, &pipeline, &status), c.result);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(check.seen, std::vector<std::string>{c.header});
    if (c.result == 1) {
      EXPECT_EQ(request, c.header + "body");
    }
  }
}

TEST(HttpRequestReader, HeaderCheckSeesEveryRequestOfAPipeline) {
  Pair pair;
  const std::string first = "GET /a HTTP/1.1\r\n\r\n";
  const std::string second = "GET /b HTTP/1.1\r\nX-Refuse: 1\r\n\r\n";
  pair.Send(first + "\r\n" + second);
  Check check;
  HttpReadOptions options;
  options.idleMs = 20000;
  options.headerCheck = Check::Run;
  options.headerCheckContext = &check;
  std::string request, pipeline;
  HttpReadStatus status = HttpReadStatus::kClosed;
  ASSERT_EQ(ReadHttpRequest(pair.fd[0], nullptr, options, request, &pipeline, &status), 1);
  EXPECT_EQ(request, first);
  EXPECT_EQ(ReadHttpRequest(pair.fd[0], nullptr, options, request, &pipeline, &status), 0);
  EXPECT_EQ(status, HttpReadStatus::kRefused);
  EXPECT_EQ(check.seen, (std::vector<std::string>{first, second}));
}

}  // namespace

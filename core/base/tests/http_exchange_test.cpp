// The request record's parts of odd and ordinary request lines, and the
// bytes of an answer built line by line.
#include "core/base/http_exchange.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HttpExchange, RequestLinesSplitIntoTheirWordsAndTheBlockEndsAtItsEmptyLine) {
  const struct {
    std::string text;
    const char* method;
    const char* path;
    const char* query;
    const char* version;
    bool http11;
    size_t headers;  // std::string::npos: the whole text
  } cases[] = {
      {"GET /a/b?x=1&y HTTP/1.1\r\nHost: h\r\n\r\nbody", "GET", "/a/b", "x=1&y", "HTTP/1.1", true,
       36},
      {"POST  /mm7  http/1.1\n\n", "POST", "/mm7", "", "http/1.1", true, 22},
      {"GET /x HTTP/1.0\r\n\r\n", "GET", "/x", "", "HTTP/1.0", false, 19},
      // A line end after the method: no target is taken from a header line.
      {"GET\r\nHost: a b\r\n\r\n", "GET", "", "", "", false, 18},
      {"GET /only\r\nX: y", "GET", "/only", "", "", false, std::string::npos},
      {"", "", "", "", "", false, std::string::npos},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const HttpRequestRecord record = ReadHttpRequestRecord(c.text, "10.0.0.1");
    EXPECT_EQ(record.method, c.method);
    EXPECT_EQ(record.path, c.path);
    EXPECT_EQ(record.query, c.query);
    EXPECT_EQ(record.version, c.version);
    EXPECT_EQ(record.http11, c.http11);
    const size_t headers = c.headers == std::string::npos ? c.text.size() : c.headers;
    EXPECT_EQ(record.headers.size(), headers);
    EXPECT_EQ(record.body, std::string_view(c.text).substr(headers));
    EXPECT_EQ(record.client, "10.0.0.1");
  }
  EXPECT_EQ(ReadHttpRequestRecord("GET /p?q HTTP/1.1\r\n\r\n").target, "/p?q");
}

TEST(HttpExchange, AnswersKeepTheirLinesInOrderAsGiven) {
  const std::string page = "<HTML></HTML>\r\n";
  EXPECT_EQ(HttpAnswer(AnswerStatusLine(true, "500 Internal Error"))
                .Line("Content-Type: text/html")
                .Line("")
                .KeepAlive(true)
                .ContentLength(page.size())
                .Build(page),
            "HTTP/1.1 500 Internal Error\r\nContent-Type: text/html\r\nConnection: Keep-Alive\r\n"
            "Content-Length: 15\r\n\r\n" +
                page);
  const HttpAnswer redirect =
      HttpAnswer(AnswerStatusLine(false, "302 Redirect")).ContentLength(0, "Content-length");
  EXPECT_EQ(redirect.Head(), "HTTP/1.0 302 Redirect\r\nContent-length: 0\r\n\r\n");
  EXPECT_EQ(HttpAnswer("HTTP/1.0 404 Not Found").KeepAlive(false).Build(),
            "HTTP/1.0 404 Not Found\r\nConnection: close\r\n\r\n");
}

}  // namespace

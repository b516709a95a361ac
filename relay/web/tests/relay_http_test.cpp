// The request primitives on bytes alone: where a request ends (Content-Length,
// chunks with trailers, pipelined bytes after it), header values, and the
// list reader of Accept-like headers.
#include "relay/web/relay_http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(RelayHttpTest, RequestsEndWhereTheirFramingSays) {
  const std::string chunked =
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n";
  const struct {
    std::string bytes;
    size_t end;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /next", 27},
      {"GET / HTTP/1.0\n\n", 16},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nab", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET", 41},
      {"POST / HTTP/1.1\r\nContent-Length: 3x\r\n\r\nabc", 39},  // no number: no body
      {chunked, 0},
      {chunked + "\r\n", chunked.size() + 2},
      {chunked + "X-Sum: 1\r\n", 0},
      {chunked + "X-Sum: 1\r\n\r\nGET /", chunked.size() + 12},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 51},  // bad framing: all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(IsHttpRequestComplete(c.bytes), c.end);
    // Read a byte at a time, resuming the chunk walk, every prefix ends
    // where a fresh walk of it says.
    size_t resume = 0;
    for (size_t held = 1; held <= c.bytes.size(); ++held) {
      const std::string_view prefix = std::string_view(c.bytes).substr(0, held);
      ASSERT_EQ(IsHttpRequestComplete(prefix, &resume), IsHttpRequestComplete(prefix)) << held;
    }
  }
}

TEST(RelayHttpTest, AChunkedBodyResumesAtItsFirstChunkNotYetWhole) {
  const std::string header = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string held = header + "5\r\nhello\r\n3\r\nab";
  size_t resume = 0;
  EXPECT_EQ(IsHttpRequestComplete(held, &resume), 0u);
  EXPECT_EQ(resume, header.size() + 10);  // at "3", past the whole chunk
  const std::string whole = held + "c\r\n0\r\n\r\n";
  EXPECT_EQ(IsHttpRequestComplete(whole, &resume), whole.size());
}

TEST(RelayHttpTest, HeaderValuesAndListsComeFromTheHeaderBlockOnly) {
  const std::string request =
      "GET / HTTP/1.1\r\nX-Accept: no\r\naccept: image/gif;q=0.5, image/jpeg,\r\n"
      "\ttext/plain\r\nAccept: application/smil\r\nHost:  h:80\r\nX-Tab:\t v\r\n\r\n"
      "Accept: body/x";
  EXPECT_EQ(GetRequestHeader(request, "Host"), "h:80");
  EXPECT_EQ(GetRequestHeader(request, "host:", 2), "h");
  EXPECT_EQ(GetRequestHeader(request, "Missing"), "");
  EXPECT_EQ(GetRequestHeader(request, "X-Tab"), "v");
  std::vector<std::string> items;
  ParseHeaderValueToArray(request, "Accept:", "T:", items, 10);
  EXPECT_EQ(items, (std::vector<std::string>{"T:image/gif", "T:image/jpeg", "T:text/plain",
                                             "T:application/smil"}));
  items.clear();
  ParseHeaderValueToArray(request, "Accept:", "", items, 2);
  EXPECT_EQ(items.size(), 2u);
  EXPECT_EQ(IsAllDigits("0123"), 1);
  EXPECT_EQ(IsAllDigits(""), 0);
  EXPECT_EQ(IsAllDigits("12a"), 0);
}

}  // namespace

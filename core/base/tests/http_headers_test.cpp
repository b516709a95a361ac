// The header-block scanner the HTTP client and the web interface share:
// every case either end relied on before they shared it, in one table.

#include "core/base/http_headers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/base64.h"

namespace {

using namespace std::string_literals;

TEST(HttpHeaderScan, BlockEndsAtTheFirstEmptyLineByEitherEndsRules) {
  const struct {
    std::string bytes;
    size_t end;  // 0: not complete yet
  } cases[] = {
      // Responses the client reads.
      {"HTTP/1.0 200\n\nbody", 14},
      {"HTTP/1.0 200\r\n\r\nbody", 16},
      {"HTTP/1.0 200\r\n", 0},
      {"HTTP/1.1 200 OK\r\nA: b\n\r\nbody", 24},
      // Requests the web interface reads.
      {"GET / HTTP/1.0\r\n\r\n", 18},
      {"GET / HTTP/1.0\n\n", 16},
      {"GET / HTTP/1.0\nHost: a\n  \r \nextra", 28},  // blanks and CRs only: empty
      {"GET / HTTP/1.0\r\nHost: a\r\n", 0},
      {"GET / HTTP/1.0\r\nHost: a\r\n\r", 0},  // the last LF may still come
      {"GET / HTTP/1.0\r\nHost: a\n  ", 0},
      {"GET / HTTP/1.0\r\nHost: a\n\rX", 25},  // a lone CR ends it after the CR
      {"GET / HTTP/1.0\r\nA: b\r\n\r\nbody", 24},
      {"\r\nGET / HTTP/1.0\n\nbody", 18},    // the line before the first LF is never the empty one
      {"GET / HTTP/1.0\r\n\0\0\r\nX"s, 20},  // a line of NULs is a line of blanks
      {"GET / HTTP/1.0\r\nX: a\0b\r\n\r\n"s, 26},
      {"POST / HTTP/1.0\r\n\r\nContent-length: 99\r\n", 19},
      {"GET / HTTP/1.0\r\nX: \ta\r\n\t\r\n\r\n", 28},  // a tab is no blank of an empty line
      {"", 0},
      {"\n", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindHttpHeaderEnd(c.bytes), c.end) << c.bytes;
    // Fed a byte at a time and resumed, the scan finds the same end.
    size_t resume = 0;
    size_t found = 0;
    for (size_t held = 0; held <= c.bytes.size() && found == 0; ++held) {
      found = FindHttpHeaderEnd(std::string_view(c.bytes).substr(0, held), &resume);
      EXPECT_LE(resume, held) << c.bytes;
    }
    EXPECT_EQ(found, c.end) << c.bytes;
  }
}

TEST(HttpHeaderScan, FieldsAreFoundAtLineStartsIgnoringCaseAndValuesAreTrimmed) {
  const std::string_view block =
      "GET /?Host:x HTTP/1.0\r\nX-Host: wrong\r\nhost:   gw.example:8800 extra\r\n"
      "User-Agent:\t Mozilla/4.0\x01tail\r\ncontent-TYPE:   text/html; x\rLocation: /next\n"
      "Empty:\r\n\r\n";
  const struct {
    const char* name;
    const char* value;  // null: not found
  } cases[] = {
      {"Host:", "gw.example:8800 extra"},
      {"USER-AGENT:", "Mozilla/4.0"},
      {"Content-Type:", "text/html; x"},
      {"Location:", "/next"},  // after a bare CR, as after an LF
      {"Empty:", ""},
      {"GET", "/?Host:x HTTP/1.0"},
      {"Authorization:", nullptr},
      {"Host", ":   gw.example:8800 extra"},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> value = FindHttpHeaderValue(block, c.name);
    ASSERT_EQ(value.has_value(), c.value != nullptr) << c.name;
    if (value) {
      EXPECT_EQ(*value, c.value) << c.name;
    }
  }
  // Every further field of one name is found from the end of the last.
  const std::string_view twice = "HTTP/1.1 200\r\nA: 1\r\nB: 2\r\na: 3\r\n\r\n";
  const size_t first = FindHttpHeaderField(twice, "A:");
  ASSERT_NE(first, std::string_view::npos);
  EXPECT_EQ(GetHttpHeaderValueAt(twice, first), "1");
  const size_t second = FindHttpHeaderField(twice, "A:", first);
  ASSERT_NE(second, std::string_view::npos);
  EXPECT_EQ(GetHttpHeaderValueAt(twice, second), "3");
  EXPECT_EQ(FindHttpHeaderField(twice, "A:", second), std::string_view::npos);
}

TEST(HttpHeaderScan, BasicCredentialsAreDecodedAndCutAtTheCallersLengths) {
  constexpr size_t kAll = std::string::npos;
  const struct {
    std::string field;
    size_t encodedMax;
    size_t partMax;
    const char* user;
    const char* password;
  } cases[] = {
      {"Authorization:\tbasic   " + Base64Encode("ann:pa:ss"), kAll, kAll, "ann", "pa:ss"},
      {"Authorization: Basic " + Base64Encode("alone"), kAll, kAll, "alone", ""},
      {"Authorization: Bearer " + Base64Encode("ann:pw"), kAll, kAll, "", ""},
      {"X-Authorization: Basic " + Base64Encode("ann:pw"), kAll, kAll, "", ""},
      // 8 characters of base64 are "abcdef": the colon is cut off.
      {"Authorization: Basic " + Base64Encode("abcdef:xyz"), 8, kAll, "abcdef", ""},
      {"Authorization: Basic " + Base64Encode("abcdef:uvwxyz"), kAll, 3, "abc", "uvw"},
  };
  for (const auto& c : cases) {
    const std::string block = "GET / HTTP/1.0\r\n" + c.field + "\r\n\r\n";
    std::string user = "stale";
    std::string password = "stale";
    ReadBasicCredentials(block, c.encodedMax, c.partMax, user, password);
    EXPECT_EQ(user, c.user) << c.field;
    EXPECT_EQ(password, c.password) << c.field;
  }
}

TEST(HttpHeaderScan, HeaderItemsComeFromFieldsAtLineStartsFoldedAndCut) {
  using Items = std::vector<std::string>;
  const struct {
    const char* block;
    size_t itemMax;
    size_t maximum;
    Items items;
  } cases[] = {
      {"A: x;q=1, y ,z\r\n\r\n", 500, 10, {"P:x", "P:y", "P:z"}},
      {"A: x,\r\n\ty\r\nB: no\r\na:w\r\n\r\n", 500, 10, {"P:x", "P:y", "P:w"}},
      {"XA: no\r\nB: A: no\r\nA: yes\r\n\r\n", 500, 10, {"P:yes"}},
      // A longer item is cut, and what is left of it is no item of its own.
      {"A: abcdef, gh\r\n\r\n", 3, 10, {"P:abc", "P:gh"}},
      {"A: a, b, c\r\nA: d\r\n\r\n", 500, 2, {"P:a", "P:b"}},
      {"A:\r\nA: ;x, v\r\n\r\n", 500, 10, {"P:v"}},
  };
  for (const auto& c : cases) {
    Items items;
    AppendHttpHeaderItems(c.block, "A:", "P:", c.itemMax, c.maximum, items);
    EXPECT_EQ(items, c.items) << c.block;
  }
}

TEST(HttpHeaderScan, ContentLengthIsDigitsAloneAndItsLeadingDigitsEitherWay) {
  const struct {
    const char* value;
    int number;
    uint64_t length;
  } cases[] = {
      {"5", 1, 5},
      {"  17 \t", 1, 17},
      {"0", 1, 0},
      {"18446744073709551615", 1, UINT64_MAX},
      {"18446744073709551616", 0, UINT64_MAX},  // beyond 64 bits
      {"99999999999999999999", 0, UINT64_MAX},
      {"5x", 0, 5},
      {"5 6", 0, 5},
      {"-5", 0, 0},
      {"", 0, 0},
      {"0x10", 0, 0},
  };
  for (const auto& c : cases) {
    uint64_t length = 12345;
    EXPECT_EQ(ParseHttpContentLength(c.value, length), c.number) << c.value;
    EXPECT_EQ(length, c.length) << c.value;
  }
}

}  // namespace

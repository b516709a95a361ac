// Push header lines to WSP fields, line by line, and the developer tool
// that shows them.
#include "gateway/wap/wsp_push_headers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "testing/run_command.h"
#include "testing/test_home.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Checking for failure here separates a line that is dropped on purpose, which gives no bytes,
// from one that ran out of room. Tests that expect a failure therefore call the encoder directly.
Bytes Encode(const std::string& text, int version = 3, size_t capacity = 4096) {
  BoundedBuffer buffer(capacity);
  EncodeWspPushHeaders(text, buffer.out(), version);
  EXPECT_FALSE(buffer.out().failed()) << text;
  return buffer.Take();
}

// Appends the zero byte that ends a WSP text.
Bytes Text(const std::string& text) {
  Bytes bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// An empty expectation means that the line yields no field and does not fail the output either.
struct LineCase {
  const char* line;
  Bytes expected;
};

// Dates are HTTP dates, which state GMT: they must come out the same in any
// zone, so the table runs in one far from UTC.
class PushHeaderLines : public ::testing::Test {
 protected:
  // The C library keeps its zone until tzset reads TZ again. A conversion through local time would
  // then shift the expected seconds by hours.
  void SetUp() override {
    setenv("TZ", "EST5EDT", 1);
    tzset();
  }
  // Without the second tzset the zone could linger for later tests in the same process.
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

// A field opens with its code plus 0x80, and small values are one byte with the high bit set: 60
// is 0xBC, and flag 259 keeps its low seven bits, 0x83. Larger integers have a length first: 127
// is 0xFF, 128 is 0x01 0x80, and 3600 is 0x02 0x0E 0x10. Content-Range writes the first position
// and the total but not the last position: 200 is 1 * 128 + 72, so 0x81 0x48, and an unknown total
// is 0x80.
TEST_F(PushHeaderLines, EachKindOfLineGivesItsField) {
  const LineCase cases[] = {
      {"Push-Flag: 1", {0xB4, 0x81}},
      {"Push-Flag: 0", {0xB4, 0x80}},
      {"push-flag:259", {0xB4, 0x83}},
      {"Push-Flag", {0xB4, 0x80}},
      {"Date: Sun, 06 Nov 1994 08:49:37 GMT", {0x92, 0x04, 0x2E, 0xBC, 0x98, 0xA1}},
      {"Expires: Sun, 06 Nov 1994 08:49:37 GMT", {0x94, 0x04, 0x2E, 0xBC, 0x98, 0xA1}},
      {"If-Modified-Since: Sunday, 06-Nov-94 08:49:37 GMT", {0x97, 0x04, 0x2E, 0xBC, 0x98, 0xA1}},
      {"Last-modified: Tue, 01 Jan 1980 1:00:00 GMT", {0x9D, 0x04, 0x12, 0xCE, 0xB4, 0x10}},
      {"Cache-Control: max-age=3600", {0x88, 0x04, 0x82, 0x02, 0x0E, 0x10}},
      {"Cache-Control: max-age=60", {0x88, 0x02, 0x82, 0xBC}},
      {"Cache-Control: Max-Stale= 127", {0x88, 0x02, 0x83, 0xFF}},
      {"Cache-Control: min-fresh=128", {0x88, 0x03, 0x84, 0x01, 0x80}},
      {"Cache-Control: s-maxage=0", {0x88, 0x02, 0x8B, 0x80}},
      {"Cache-Control: no-cache, no-store", {0x88, 0x80}},
      {"Cache-Control: No-Store", {0x88, 0x81}},
      {"Cache-Control: only-if-cached", {0x88, 0x85}},
      {"Cache-Control: public", {0x88, 0x86}},
      {"Cache-Control: private", {0x88, 0x87}},
      {"Cache-Control: no-transform", {0x88, 0x88}},
      {"Cache-Control: must-revalidate", {0x88, 0x89}},
      {"Cache-Control: proxy-revalidate", {}},
      {"Pragma: no-cache", {0x9F, 0x80}},
      {"Pragma: x", {}},
      {"Content-base: http://a/", Concat({{0x8A}, Text("http://a/")})},
      {"ETag: \"v1\"", Concat({{0x93}, Text("\"v1\"")})},
      {"Referer: http://r/", Concat({{0xA4}, Text("http://r/")})},
      {"Location: http://l/", Concat({{0x9C}, Text("http://l/")})},
      {"X-WAP-Content-URI: http://c/", Concat({{0xB0}, Text("http://c/")})},
      {"x-wap-initiator-uri: http://a", Concat({{0xB1}, Text("http://a")})},
      {"Content-Range: bytes 0-99/200", {0xBE, 0x03, 0x00, 0x81, 0x48}},
      {"Content-Range: bytes 0-99/*", {0xBE, 0x02, 0x00, 0x80}},
      {"Content-Range: bytes 200-299/1000", {0xBE, 0x04, 0x81, 0x48, 0x87, 0x68}},
      {"Content-Range: bytes x-99/200", {}},
      {"Content-Range: bytes 0-99", {}},
      {"Content-Range: bytes 0-99/x", {}},
      {"Content-Range: items 0-99/200", {}},
      {"Accept-ranges: bytes", {0x84, 0x81}},
      {"Accept-ranges: none", {}},
      {"WWW-Authenticate: Basic realm=\"Push\"", {0xAD, 0x06, 0x80, 'P', 'u', 's', 'h', 0x00}},
      {"Proxy-Authenticate: Basic Realm='Gate' x", {0xA0, 0x06, 0x80, 'G', 'a', 't', 'e', 0x00}},
      {"WWW-Authenticate: Basic other", {0xAD, 0x07, 0x80, 'o', 't', 'h', 'e', 'r', 0x00}},
      {"WWW-Authenticate: Digest x", {}},
      {"WWW-Authenticate:", {}},
      {"X-WAP-Application-ID: x-wap-application:mms.ua", {0xAF, 0x84}},
      {"X-WAP-Application-ID: X-WAP-Application:push.sia", {0xAF, 0x81}},
      {"X-WAP-Application-ID: x-wap-application:emn.ua", {0xAF, 0x89}},
      {"X-WAP-Application-ID: x-wap-application:wv.ua", {0xAF, 0x8A}},
      {"X-WAP-Application-ID: 0x8000", {0xAF, 0x02, 0x80, 0x00}},
      {"X-WAP-Application-ID: 0x0", {0xAF, 0x00}},
      {"X-WAP-Application-ID: 127", {0xAF, 0x01, 0x7F}},
      {"X-WAP-Application-ID: 0", Concat({{0xAF}, Text("0")})},
      {"X-WAP-Application-ID: abc.ua", Concat({{0xAF}, Text("abc.ua")})},
      {"X-Custom: abc", Concat({Text("X-Custom"), Text("abc")})},
      {"J-Thing:x", Concat({Text("J-Thing"), Text("x")})},
      {"Set-Cookie: a=b", Concat({Text("Set-Cookie"), Text("a=b")})},
      {"Other-Header: v: w", Concat({Text("Other-Header"), Text("v: w")})},
      {"Content-type: text/plain", {}},
      {"0102AB", {0x01, 0x02, 0xAB}},
      {"0102A", {0x01, 0x02}},
      {"hello", {}},
  };
  for (const LineCase& c : cases) EXPECT_EQ(Encode(c.line), c.expected) << c.line;
  // Version 2 changes only the field code, 0x90 in place of 0xBE; the value is the same.
  EXPECT_EQ(Encode("Content-Range: bytes 0-99/200", 2), (Bytes{0x90, 0x03, 0x00, 0x81, 0x48}));
}

TEST_F(PushHeaderLines, LinesEndInLfOrCrLfAndBlankLinesAreSkipped) {
  const Bytes expected = {0xB4, 0x81, 0x88, 0x80, 0x84, 0x81};
  EXPECT_EQ(Encode("Push-Flag: 1\r\nCache-Control: no-cache\r\nAccept-ranges: bytes\r\n"),
            expected);
  // Also covers blanks before a name, a line of only a blank, and a last line without a line end.
  EXPECT_EQ(Encode("\n\n  Push-Flag: 1\nCache-Control: no-cache\n\r\n \nAccept-ranges: bytes"),
            expected);
  // The text ends at its NUL.
  EXPECT_EQ(Encode(std::string("Push-Flag: 1\n\0Pragma: no-cache\n", 31)), (Bytes{0xB4, 0x81}));
}

// A value can be protected by the 0x7F quote, but a name cannot, so a line whose name starts with
// a high byte is dropped whole.
TEST_F(PushHeaderLines, TextsStayReadableAsWspTexts) {
  // A tab between name and value is a blank, not a length byte.
  EXPECT_EQ(Encode("ETag:\t\"v1\""), Concat({{0x93}, Text("\"v1\"")}));
  // A text beginning with a byte above 0x7F is quoted, so no reader takes
  // it for a field code or a Short-integer.
  EXPECT_EQ(Encode("X-Name: \xC3\xA9t\xC3\xA9"),
            Concat({Text("X-Name"), {0x7F}, Text("\xC3\xA9t\xC3\xA9")}));
  // A name a reader would take for a field code, or no name, is no header.
  EXPECT_EQ(Encode("\xC3\xA9: x"), Bytes{});
  // All that could be written for an empty name is its terminator, a bare zero byte.
  EXPECT_EQ(Encode(": x"), Bytes{});
}

// The first field needs 35 bytes: the code, 33 characters and the terminator. The short flag after
// it must not hide the failure, which is checked once both lines are through.
TEST_F(PushHeaderLines, FieldsThatDoNotFitFailTheOutputWithoutPassingIt) {
  const std::string lines =
      "X-WAP-Initiator-URI: http://push.example.com/initiator\nPush-Flag: 1\n";
  // Four bytes more than the output may use; they keep the fill value unless something writes past
  // the limit.
  unsigned char buffer[24];
  std::fill(std::begin(buffer), std::end(buffer), 0xEE);
  BoundedOutput out(buffer, 20);
  EncodeWspPushHeaders(lines, out, 3);
  EXPECT_TRUE(out.failed());
  EXPECT_LE(out.size(), 20u);
  for (size_t i = 20; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0xEE);
}

// Runs the built tool as a separate process, so reading its input and its exit status are covered
// along with the encoding.
TEST(QuorWspHeaders, WritesTheFieldsOfFileOrStandardInput) {
  const std::string home = MakeTestHome("wsp-headers");
  // Stops here because an empty home would put lines.txt in the root directory.
  ASSERT_FALSE(home.empty());
  const std::string lines = "X-WAP-Application-ID: x-wap-application:mms.ua\r\nPush-Flag: 1\r\n";
  std::ofstream(home + "/lines.txt", std::ios::binary) << lines;
  const std::string tool = std::string(QUOR_BIN_DIR) + "/quor-wsp-headers";
  bool ok = false;
  // In a pipeline the status is that of od, so the tool itself is judged by the bytes. od prints a
  // blank before each of them.
  EXPECT_EQ(RunCommand("TZ=EST5 " + tool + " " + home + "/lines.txt | od -An -tx1", &ok),
            " af 84 b4 81\n");
  EXPECT_TRUE(ok);
  // With no file argument the tool reads standard input. The line has no line end and must still
  // be taken, and the zone must not shift the date.
  EXPECT_EQ(
      RunCommand(
          "printf 'Date: Sun, 06 Nov 1994 08:49:37 GMT' | TZ=EST5 " + tool + " | od -An -tx1", &ok),
      " 92 04 2e bc 98 a1\n");
  EXPECT_TRUE(ok);
  // No pipe here, so the status is the tool's own: a file that cannot be opened must make it fail.
  RunCommand(tool + " " + home + "/missing.txt 2>/dev/null", &ok);
  EXPECT_FALSE(ok);
  // The checks above are EXPECTs, which let the test go on, so the home is removed even after a
  // mismatch.
  RemoveTestHome(home);
}

}  // namespace

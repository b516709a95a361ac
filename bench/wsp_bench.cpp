// How fast the WSP primitives and the push header encoder run on one core,
// each beside a plain reference measured in the same run.  Prints figures;
// never passes or fails on time.
//
//   wsp_bench [seconds]     (per figure, default 1)
//
// - uintvar encodes and decodes per second, over values spread evenly across
//   the one- to five-byte forms; beside them, the same values written and
//   read as plain four-byte big-endian words (what any binary form costs).
// - push header lines encoded per second (EncodeWspPushHeaders through a
//   BoundedOutput, a typical set of 16 lines of a push); beside it, the same
//   text only split into its lines and each line copied.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/wsp/bounded_output.h"
#include "core/wsp/wsp_primitives.h"
#include "gateway/wap/wsp_push_headers.h"

namespace {

using Clock = std::chrono::steady_clock;

volatile uint32_t gSink;  // keeps the optimiser from dropping the work

// Runs `round` (which does `perRound` operations) until `seconds` passed;
// result operations per second.
template <typename Round>
double Rate(double seconds, uint64_t perRound, Round round) {
  uint64_t done = 0;
  const Clock::time_point start = Clock::now();
  double elapsed = 0;
  do {
    round();
    done += perRound;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  return static_cast<double>(done) / elapsed;
}

void Print(const char* what, double figure, const char* reference, double referenceFigure) {
  std::printf("%-34s %12.0f /s   %-28s %12.0f /s   (%.2fx)\n", what, figure, reference,
              referenceFigure, referenceFigure > 0 ? figure / referenceFigure : 0.0);
}

std::vector<uint32_t> SpreadValues(size_t count) {
  // Each of the five lengths of a uintvar equally often.
  const uint32_t limits[5] = {0x7F, 0x3FFF, 0x1FFFFF, 0xFFFFFFF, 0xFFFFFFFF};
  std::vector<uint32_t> values(count);
  uint32_t x = 12345;
  for (size_t i = 0; i < count; ++i) {
    x = x * 1103515245u + 12345u;
    const uint32_t limit = limits[i % 5];
    const uint32_t floor = i % 5 == 0 ? 0 : limits[i % 5 - 1] + 1;
    values[i] = floor + x % (limit - floor);
  }
  return values;
}

constexpr const char* kHeaderLines =
    "X-WAP-Application-ID: x-wap-application:mms.ua\r\n"
    "X-WAP-Initiator-URI: http://push.example.com/initiator\r\n"
    "Push-Flag: 1\r\n"
    "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
    "Expires: Mon, 07 Nov 1994 08:49:37 GMT\r\n"
    "Cache-Control: max-age=3600\r\n"
    "Content-Range: bytes 200-299/1000\r\n"
    "WWW-Authenticate: Basic realm=\"Push\"\r\n"
    "ETag: \"xyzzy\"\r\n"
    "Location: http://push.example.com/here\r\n"
    "Content-base: http://push.example.com/\r\n"
    "X-WAP-Content-URI: http://push.example.com/content\r\n"
    "Accept-ranges: bytes\r\n"
    "Pragma: no-cache\r\n"
    "X-Custom-Header: custom value\r\n"
    "0102AB\r\n";
constexpr uint64_t kHeaderLineCount = 16;

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: wsp_bench [seconds]\n");
    return 2;
  }

  const std::vector<uint32_t> values = SpreadValues(4000);
  std::vector<unsigned char> encoded(values.size() * 5);
  std::vector<unsigned char> words(values.size() * 4);

  uint32_t encodedSize = 0;
  const double encodes = Rate(seconds, values.size(), [&] {
    encodedSize = 0;
    for (uint32_t v : values) EncodeWspUintvar(v, encoded.data(), &encodedSize);
    gSink = gSink + encoded[encodedSize - 1];
  });
  const double wordWrites = Rate(seconds, values.size(), [&] {
    unsigned char* p = words.data();
    for (uint32_t v : values) {
      p[0] = static_cast<unsigned char>(v >> 24);
      p[1] = static_cast<unsigned char>(v >> 16);
      p[2] = static_cast<unsigned char>(v >> 8);
      p[3] = static_cast<unsigned char>(v);
      p += 4;
    }
    gSink = gSink + words[words.size() - 1];
  });
  Print("uintvar encodes", encodes, "four-byte word writes", wordWrites);

  const unsigned char* const end = encoded.data() + encodedSize;
  const double decodes = Rate(seconds, values.size(), [&] {
    uint32_t sum = 0;
    for (const unsigned char* p = encoded.data(); p < end;) sum += DecodeWspUintvar(&p, end);
    gSink = gSink + sum;
  });
  const double wordReads = Rate(seconds, values.size(), [&] {
    uint32_t sum = 0;
    for (const unsigned char* p = words.data(); p < words.data() + words.size(); p += 4)
      sum += static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
             static_cast<uint32_t>(p[2]) << 8 | p[3];
    gSink = gSink + sum;
  });
  Print("uintvar decodes (bounded)", decodes, "four-byte word reads", wordReads);

  const std::string_view lines(kHeaderLines);
  std::vector<unsigned char> fields(2048);
  const double headerLines = Rate(seconds, kHeaderLineCount, [&] {
    BoundedOutput out(fields.data(), fields.size());
    EncodeWspPushHeaders(lines, out, 3);
    gSink = gSink + static_cast<uint32_t>(out.size());
  });
  std::vector<char> copies(lines.size());
  const double lineCopies = Rate(seconds, kHeaderLineCount, [&] {
    size_t at = 0;
    size_t written = 0;
    while (at < lines.size()) {
      size_t lineEnd = lines.find('\n', at);
      if (lineEnd == std::string_view::npos) lineEnd = lines.size();
      std::memcpy(copies.data() + written, lines.data() + at, lineEnd - at);
      written += lineEnd - at;
      at = lineEnd + 1;
    }
    gSink = gSink + static_cast<uint32_t>(written);
  });
  Print("push header lines encoded", headerLines, "lines split and copied", lineCopies);
  return 0;
}

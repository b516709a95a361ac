// libFuzzer target for push header lines as web requests and PAP
// submissions bring them: the lines encoded into outputs of a capacity the
// input picks (the first byte), and into one large enough for any lines.
// The two encodings are compared byte for byte, and a date the encoder
// cannot take becomes the current time: the target runs on a fixed clock,
// so that a second turning between the two calls is not a difference.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/wsp/bounded_output.h"
#include "gateway/wap/wsp_push_headers.h"
#include "platform/clock_testing.h"

namespace {

LocalTime FixedNow() {
  LocalTime t;
  t.year = 2024;
  t.month = 3;
  t.day = 15;
  t.hour = 12;
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetClockForTests(FixedNow);
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const int version = data[0] & 1 ? 3 : 2;

  // Sized exactly, so that a write past the capacity is a sanitizer report.
  std::vector<unsigned char> small(data[0]);
  BoundedOutput bounded(small.data(), small.size());
  EncodeWspPushHeaders(text, bounded, version);
  if (bounded.size() > small.size()) std::abort();

  // No line's fields are longer than twice the line and a few bytes.
  std::vector<unsigned char> large(text.size() * 2 + 64);
  BoundedOutput out(large.data(), large.size());
  EncodeWspPushHeaders(text, out, version);
  if (out.failed()) std::abort();
  // What fitted in the small output is the start of the whole.
  if (!bounded.failed() && (bounded.size() != out.size())) std::abort();
  for (size_t i = 0; i < bounded.size(); ++i)
    if (small[i] != large[i]) std::abort();
  return 0;
}

// libFuzzer target for the push PDU builder's readers of outside input: the
// content-type parameters and the hexadecimal content of a web request's
// advanced push, with a PIN or none and the maximum the input picks.  The
// first byte chooses the maximum and the PIN, the text up to the first
// newline is the content type, the rest the content; the output is sized
// exactly, so that a write past the maximum is a sanitizer report.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/fuzz/fuzz_home.h"
#include "gateway/wap/wap_push_pdu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  UseFuzzHome();
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t newline = text.find('\n');
  const std::string contentType = text.substr(0, newline);
  const std::string content = newline == std::string::npos ? "" : text.substr(newline + 1);
  const uint32_t maximum = static_cast<uint32_t>(data[0] & 0x3F) * 16;
  const char* pin = data[0] & 0x40 ? "262019876543210:1234" : "";
  const char* pinType = data[0] & 0x80 ? "USERNETWPIN" : "USERPIN";

  std::vector<unsigned char> out(maximum == 0 ? kDefaultMaxPushPdu : maximum);
  uint32_t length = maximum;
  std::string error;
  const int result =
      CreateWAPPushBinary(contentType.c_str(), content.c_str(), kPushContentHex, nullptr, nullptr,
                          pin, pinType, error, out.data(), &length);
  if (length > out.size()) std::abort();
  if (result == 1 && (length < 3 || out[1] != 0x06 || !error.empty())) std::abort();
  if (result == 0 && error.empty()) std::abort();
  return 0;
}

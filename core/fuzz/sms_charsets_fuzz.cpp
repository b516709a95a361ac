// Fuzzes the decoders of text that arrives from outside (SMSC and modem
// user data, web parameters): UTF-8, packed hex septets, raw septets and
// UCS-2 hex.  Every output must stay inside its buffer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/sms_charsets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int headerOffset = data[0] % 8;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);  // NUL-terminated copy

  std::vector<char> out(4 * text.size() + 16);
  std::vector<char> septets(kMaxGsmSeptets);
  int count = 0;
  Utf8ToGsm(text.c_str(), septets.data(), &count);
  GsmToUtf8(text.data(), static_cast<int>(text.size()), out.data(), out.size());
  HexSeptetsToUtf8(text.c_str(), out.data(), out.size(), headerOffset);
  HexSeptetsToLatin(text.c_str(), out.data(), out.size(), headerOffset);
  Ucs2HexToUtf8(text.c_str(), out.data(), out.size());
  UTF8StringRequiresUnicodeEncoding(text.c_str());

  std::vector<char> inPlace(text.begin(), text.end());
  inPlace.resize(text.size() + 9, '\0');
  FoldGreekCapitals(inPlace.data(), inPlace.size());
  CodePageToUtf8(inPlace.data(), inPlace.size(), 932);
  UTF8ToLocalString(inPlace.data(), inPlace.size(), 1252);
  return 0;
}

// Fuzzes the charset decoders of MMS and mail text from outside: RFC 2047
// encoded words, XML references, UTF-16 units and ISO-2022-JP.  The first
// byte picks the slack of the exact buffers; each buffer is a heap block of
// its exact size, so a byte written past it is caught.  The decoders that
// promise never to grow a text are held to it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/base/mime_charsets.h"

namespace {

std::unique_ptr<char[]> ExactCopy(const std::string& text, size_t size) {
  auto buffer = std::make_unique<char[]>(size);
  const size_t length = std::min(text.size(), size - 1);
  std::memcpy(buffer.get(), text.data(), length);
  buffer[length] = 0;
  return buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t slack = data[0] % 16;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string cText(text.c_str());  // what the C-string forms see
  const size_t exact = cText.size() + 1 + slack;

  std::string header = text;
  DecodeRFC2047ToUTF8(header, exact);
  if (header.size() >= exact) std::abort();
  auto headerBuffer = ExactCopy(cText, exact);
  DecodeRFC2047ToUTF8(headerBuffer.get(), exact);

  std::string entities = text;
  DecodeXmlEntities(entities);
  if (entities.size() > text.size()) std::abort();
  auto entityBuffer = ExactCopy(cText, cText.size() + 1);
  DecodeXmlEntities(entityBuffer.get());

  std::string jis = text;
  ConvertISO2022JPToShiftJIS(jis);
  if (jis.size() > text.size()) std::abort();
  auto jisBuffer = ExactCopy(cText, cText.size() + 1);
  ConvertISO2022JPToShiftJIS(jisBuffer.get());
  std::string charset = "ISO-2022-JP";
  auto charsetBuffer = ExactCopy(cText, exact);
  ConvertCharsetToUTF8(charset, charsetBuffer.get(), exact);

  std::vector<uint16_t> units(text.size() / 2);
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<uint16_t>(static_cast<uint8_t>(text[2 * i]) << 8 |
                                     static_cast<uint8_t>(text[2 * i + 1]));
  ConvertUTF16ToUTF8(units);
  auto utf8 = std::make_unique<char[]>(slack + 1);
  ConvertUTF16ToUTF8(units, utf8.get(), slack + 1);

  auto escaped = ExactCopy(cText, exact);
  EscapeXmlInPlace(escaped.get(), exact);
  if (std::strlen(escaped.get()) >= exact) std::abort();
  return 0;
}

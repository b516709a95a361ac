// libFuzzer target for placeholder filling: a fuzzed template, placeholder
// name and value, in the plain, URL-encoded and XML forms, on strings and on
// fixed buffers.  Results stay within their maximum, and the buffer form
// gives what the string form gives on the same text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/placeholders.h"

namespace {

using StringForm = int (*)(std::string&, std::string_view, std::string_view, size_t);
using BufferForm = int (*)(char*, const char*, const char*, size_t);

void CheckForm(StringForm onString, BufferForm onBuffer, const std::string& text,
               const std::string& placeholder, const std::string& value, size_t maximum) {
  std::string unlimited = text;
  const int count = onString(unlimited, placeholder, value, std::string::npos);
  if (count < 0) abort();

  // The buffer form works on the text up to its first NUL, cut to fit.
  std::string cut(text.c_str(), strnlen(text.c_str(), maximum - 1));
  const std::string cutPlaceholder(placeholder.c_str());
  const std::string cutValue(value.c_str());
  std::string expected = cut;
  const int expectedCount = onString(expected, cutPlaceholder, cutValue, maximum);
  if (expectedCount > 0 && expected.size() > maximum - 1) abort();

  std::vector<char> buffer(maximum);
  std::memcpy(buffer.data(), cut.c_str(), cut.size() + 1);
  const int bufferCount = onBuffer(buffer.data(), placeholder.c_str(), value.c_str(), maximum);
  if (bufferCount != expectedCount) abort();
  if (std::memchr(buffer.data(), '\0', maximum) == nullptr) abort();
  if (bufferCount > 0 && expected != std::string(buffer.data(), expected.size())) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t maximum = in.ConsumeIntegralInRange<size_t>(1, 2048);
  // Placeholder names are the callers' own C texts ("@@TEXT@@"); one
  // holding a NUL is not a name.
  const std::string placeholder = in.ConsumeRandomLengthString(24).c_str();
  const std::string value = in.ConsumeRandomLengthString(300);
  const std::string text = in.ConsumeRemainingBytesAsString();

  CheckForm(ReplacePlaceholder, ReplacePlaceholder, text, placeholder, value, maximum);
  CheckForm(ReplacePlaceholderUrlEncoded, ReplacePlaceholderUrlEncoded, text, placeholder, value,
            maximum);
  CheckForm(ReplacePlaceholderXml, ReplacePlaceholderXml, text, placeholder, value, maximum);

  // The encoded value holds nothing a query or request line would misread;
  // every "%" starts an escape.
  const std::string encoded = UrlEncodeValue(value);
  if (encoded.find_first_of(std::string(" \r\n\"&<>+#?\0", 11)) != std::string::npos) abort();
  for (size_t at = encoded.find('%'); at != std::string::npos; at = encoded.find('%', at + 1)) {
    if (at + 2 >= encoded.size() || !std::isxdigit(static_cast<unsigned char>(encoded[at + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(encoded[at + 2]))) {
      abort();
    }
  }
  return 0;
}

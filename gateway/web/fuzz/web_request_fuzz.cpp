// libFuzzer target for what a web client sends before any handler looks at
// it: the completeness test and its normalising of the header block, the
// parameter readers with names and sizes taken from the input, and the
// header readers and codecs on the same request.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/web/http_request.h"
#include "gateway/web/request_params.h"

namespace {

void CheckCompleteness(const std::string& bytes) {
  std::vector<char> buffer(bytes.begin(), bytes.end());
  buffer.push_back('#');
  const int complete = IsRequestComplete(buffer.data(), bytes.size());
  if (complete != 0 && complete != 1) abort();
  if (buffer[bytes.size()] != '\0') abort();
  // Normalising only ever writes blanks and LFs, and only within the
  // header block.
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (buffer[i] != bytes[i] && buffer[i] != ' ' && buffer[i] != '\n') abort();
  }
  // Done twice, it changes nothing more.
  std::vector<char> again = buffer;
  if (IsRequestComplete(again.data(), bytes.size()) != complete) abort();
  if (again != buffer) abort();
  if (complete) {
    const size_t header = FindHttpHeaderEnd(buffer.data());
    if (header == 0 || header > bytes.size()) abort();
  }
}

// A value the reader gave: terminated within the buffer.
void CheckValue(const std::vector<char>& value, size_t limit) {
  if (::strnlen(value.data(), value.size()) > limit) abort();
}

void CheckReaders(const std::string& request, const std::string& name, size_t size, int n) {
  const std::string before = request;
  std::vector<char> value(size + 1, 'x');
  const char* text = request.c_str();
  if (GetRequestParameter(text, name.c_str(), value.data(), size) > 1) abort();
  CheckValue(value, size - 1);
  GetRequestParameterN(text, name.c_str(), n, value.data(), size);
  CheckValue(value, size - 1);
  const int named = GetRequestParameterName(text, name.c_str(), n, value.data(), size);
  CheckValue(value, size - 1);
  if (named != (value[0] != '\0' ? 1 : 0)) abort();
  const int form = GetFormParameter(text, name.c_str(), value.data(), size);
  CheckValue(value, size);
  if (form != (value[0] != '\0' ? 1 : 0)) abort();
  GetFormParameterN(text, name.c_str(), n, value.data(), size);
  CheckValue(value, size);
  bool found = false;
  if (RequestParameter(text, name.c_str(), size, &found).size() >= size) abort();
  if (request != before) abort();
}

void CheckHeaders(const std::string& request) {
  const char* text = request.c_str();
  if (GetUserAgentHeader(text).size() > 100 || GetHostHeader(text).size() > 100) abort();
  std::string user;
  std::string password;
  GetBasicAuthCredentials(text, user, password);
  if (user.size() + password.size() > 250) abort();
  const char* field = FindHeaderField(text, "Content-type:");
  if (field != nullptr && (field < text || field > text + request.size())) abort();
  if (Base64Decode(text).size() > request.size()) abort();
  if (QuotedPrintableEscape(request).size() > 3 * request.size()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  FuzzedDataProvider provider(data, size);
  const std::string name = provider.ConsumeRandomLengthString(40);
  const size_t valueSize = provider.ConsumeIntegralInRange<size_t>(1, 300);
  const int n = provider.ConsumeIntegralInRange<int>(-1, 5);
  const std::string bytes = provider.ConsumeRemainingBytesAsString();
  CheckCompleteness(bytes);
  // The readers take a request as ProcessRead leaves it: normalised, one
  // C text.
  std::vector<char> buffer(bytes.begin(), bytes.end());
  buffer.push_back('\0');
  IsRequestComplete(buffer.data(), bytes.size());
  const std::string request(buffer.data());
  CheckReaders(request, name, valueSize, n);
  CheckHeaders(request);
  return 0;
}

// libFuzzer target for the rewriting of multipart form bodies: a body under
// a boundary taken from the input (and the raw input as a whole request),
// which must come out as the same header block followed by form fields, or
// be left exactly as it was; uploads land in the request's directory only.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/fuzz/fuzz_home.h"
#include "gateway/web/http_request.h"
#include "gateway/web/request_params.h"

namespace {

// Every file below the program-data directory is inside the upload
// directory; the upload directory is emptied for the next input.
void CheckUploads(const std::string& home, const std::string& uploads) {
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home, error)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().string();
    if (path == home + "TOLVA.INI") continue;
    if (path.compare(0, uploads.size() + 1, uploads + "/") != 0) abort();
  }
  std::filesystem::remove_all(uploads, error);
}

void CheckRewrite(std::string request, const std::string& home, const std::string& uploads) {
  const std::string before = request;
  const size_t header = FindHttpHeaderEnd(before.c_str());
  const int result = ParseMultipart(request, uploads);
  if (result != 1) {
    if (result != 0 && result != -1) abort();
    if (request != before) abort();
  } else {
    if (header == 0 || request.compare(0, header, before, 0, header) != 0) abort();
    // The fields are one C text that ends in "&".
    if (request.find('\0') != std::string::npos) abort();
    if (request.size() > header && request.back() != '&') abort();
    char value[64];
    GetRequestParameterN(request.c_str(), "f", 2, value, sizeof value);
  }
  CheckUploads(home, uploads);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  const std::string home = UseFuzzHome();
  const std::string uploads = home + "TEMP/request";
  FuzzedDataProvider provider(data, size);
  const std::string boundary = provider.ConsumeRandomLengthString(80);
  const std::string body = provider.ConsumeRemainingBytesAsString();
  CheckRewrite("POST /send HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=\"" + boundary +
                   "\"\r\n\r\n" + body,
               home, uploads);
  CheckRewrite(std::string(reinterpret_cast<const char*>(data), size), home, uploads);
  return 0;
}

// libFuzzer target for web views over a message from outside: the first
// byte picks the view (SMS-only copy or web view) and whether a template
// of the input's is used; then come a template and a DRM message (both
// read up to a NUL) and the PDU, rendered in a private program-data
// directory.  The DRM reader reads the DRM text alone too, and a page
// value escaped never holds a character that could start markup.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fuzz/fuzz_home.h"
#include "platform/shared_file.h"
#include "relay/core/web_views.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& home = UseFuzzHome();
  FuzzedDataProvider input(data, size);
  const uint8_t mode = input.ConsumeIntegral<uint8_t>();
  const std::string templateText = input.ConsumeRandomLengthString(2000);
  const std::string drm = input.ConsumeRandomLengthString(2000);
  const std::string rest = input.ConsumeRemainingBytesAsString();

  const DrmContent content = ReadDrmMessage(drm);
  if (content.body.size() > drm.size()) abort();
  for (bool wml : {true, false}) {
    const std::string escaped = EscapePageText(drm, wml);
    if (escaped.find_first_of("<>\"'") != std::string::npos) abort();
  }

  std::error_code ignored;
  std::filesystem::remove_all(home + "view", ignored);
  std::filesystem::create_directories(home + "view", ignored);
  WebViewRequest request;
  request.smsOnly = (mode & 1) != 0;
  request.basePath = home + "view/M0001";
  request.webName = "view/M0001";
  request.templateDirectory = home + "view/";
  request.accessCode = 42;
  request.recipient = "+447700900123";
  request.from = "Fuzz";
  if ((mode & 2) != 0) {
    request.templateName = "t.wml";
    WriteWholeFile(home + "view/t.wml", templateText);
  }
  // A block of the PDU's exact size, so that a read past its end is caught.
  std::vector<unsigned char> pdu(rest.begin(), rest.end());
  RenderWebView(pdu.data(), pdu.size(), "+447700900001", request);
  return 0;
}

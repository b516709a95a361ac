// libFuzzer target for the Push Access Protocol request reader: the whole
// request as a push initiator sends it (request line, headers, the
// multipart body with its control document and content part), and the
// push text built from what was read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/fuzz/fuzz_home.h"
#include "gateway/web/pap_entry.h"
#include "gateway/web/wap_push_send.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  UseFuzzHome();
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  PapRequest pap;
  std::string error;
  if (ReadPapRequest(request, pap, error) != 1) {
    if (error.empty()) std::abort();
    return 0;
  }
  if (pap.recipients.empty() || pap.body.empty() || pap.body.size() > size) std::abort();
  std::string pushText;
  if (BuildPapPushText(pap, 0x42, pushText, error) == 1) {
    if (pushText.size() > kMaxPushText || pushText.compare(0, 4, "4206") != 0) std::abort();
  } else if (error.empty()) {
    std::abort();
  }
  return 0;
}

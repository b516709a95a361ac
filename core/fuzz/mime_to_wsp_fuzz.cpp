// libFuzzer target for the conversion of MIME entities to WSP: an MM7
// attachment from an application.  The input is copied into a buffer of
// its exact size, so that a read past the end is a sanitizer report; the
// conversion runs with and without the request's application ids.  What
// no input may break: a refusal leaves every output empty, and a
// converted multipart, carried as the content of an m-retrieve-conf, is a
// PDU the MMS decoder reads whole (every entry's lengths inside the body,
// the last ending with it).
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/fuzz/fuzz_home.h"
#include "core/mms/mime_to_wsp.h"
#include "core/mms/mms_decode.h"

namespace {

uint32_t FuzzRandom() {
  return 0x0123ABCD;
}

void CheckEntity(const std::vector<char>& exact, const char* reply, const char* applic) {
  WspEntity out;
  const int converted = ConvertMultipartMIMEToWSP(std::string_view(exact.data(), exact.size()), out,
                                                  reply, applic, FuzzRandom);
  if (converted != 0 && converted != 1) std::abort();
  if (converted == 0) {
    if (!out.headers.empty() || !out.contentType.empty() || !out.body.empty()) std::abort();
    return;
  }
  if (out.entryCount == 0) return;
  std::vector<unsigned char> pdu = {0x8C, 0x84, 0x8D, 0x92, 0x84};
  pdu.insert(pdu.end(), out.contentType.begin(), out.contentType.end());
  pdu.insert(pdu.end(), out.body.begin(), out.body.end());
  if (CheckMmsPduWhole(pdu.data(), pdu.size()) != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  UseFuzzHome();
  const std::vector<char> exact(data, data + size);
  CheckEntity(exact, nullptr, nullptr);
  CheckEntity(exact, "reply-to", "application");
  return 0;
}

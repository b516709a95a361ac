// libFuzzer target for the XML to WBXML compilers: the fuzzed text goes
// through every compiler kind into a bounded output of a fuzzed capacity
// (from none to plenty), with UTF-8 and code-page input and, through the
// settings, code-page output and provisioning 1.2.  A result is never more
// than the capacity and always the bytes written; the output buffer is
// exactly the capacity, so the sanitizer sees any write past it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/fuzz/fuzz_home.h"
#include "core/gateway/gateway_settings.h"
#include "core/wsp/bounded_output.h"
#include "gateway/wap/drm_emn_syncml_compilers.h"
#include "gateway/wap/oma_prov_compiler.h"
#include "gateway/wap/wbxml_compiler.h"

namespace {

using Compiler = uint32_t (*)(const char*, BoundedOutput&, bool, bool);
constexpr Compiler kCompilers[] = {
    PushSICompile,   PushSLCompile, PushCOCompile, OTACompile,     OTASyncMLCompile, OTAWVCompile,
    NokiaPoCCompile, OTAOMACompile, OMADRMCompile, OMAROAPCompile, OMAEMNCompile,    SyncMLCompile};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  UseFuzzHome("[TOLVA]\r\nWAPPushUseUTF8=No\r\nUseOMAProvCont12=Yes\r\n");
  FuzzedDataProvider provider(data, size);
  const size_t capacity = provider.ConsumeBool()
                              ? provider.ConsumeIntegralInRange<size_t>(0, 64)
                              : provider.ConsumeIntegralInRange<size_t>(0, 70000);
  const bool inputUtf8 = provider.ConsumeBool();
  gSettings.omaProvisioningContentDisableLiterals = provider.ConsumeBool() ? 1 : 0;
  const std::string xml = provider.ConsumeRemainingBytesAsString();  // NUL-terminated copy
  for (Compiler compile : kCompilers) {
    std::vector<unsigned char> buffer(capacity);
    BoundedOutput out(buffer.data(), capacity);
    const uint32_t length = compile(xml.c_str(), out, inputUtf8, true);
    if (length > capacity || (length != 0 && length != out.size())) abort();
  }
  return 0;
}

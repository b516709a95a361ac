// libFuzzer target for XML posted with an OTA send (and OTA files): the
// kind detection, the three orders, the compiler they pick with its output
// of twice the document's length plus 2, and the push text with a PIN
// taken from the input.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gateway/web/ota_send.h"
#include "gateway/web/wap_push_send.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  OtaRequestValues values;
  values.transactionId = in.ConsumeIntegral<uint8_t>();
  values.pin = in.ConsumeRandomLengthString(40);
  values.pinType = in.PickValueInArray({"", "NETWPIN", "USERNETWPIN", "USERPIN"});
  const OtaKindSet preset = in.ConsumeIntegralInRange<OtaKindSet>(0, (1u << kOtaKindCount) - 1);
  const std::string xml = in.ConsumeRemainingBytesAsString();
  const std::string text(xml.c_str());  // as a file or a form field is read: up to a NUL

  const OtaPushPlan plan = PlanOtaPush(DetectOtaKinds(text.c_str(), preset));
  std::vector<unsigned char> wbxml;
  bool overflow = false;
  if (CompileOtaDocument(plan.compiler, text, wbxml, &overflow) != 1) return 0;
  if (wbxml.size() > 2 * text.size() + 2) abort();
  const std::string push = BuildOtaPushText(plan, values, wbxml);
  if (push.size() < 2 * wbxml.size()) abort();
  if (push.size() % 2 != 0) abort();
  if (GetOtaDocumentKind(plan.header).noHeader && push.size() != 2 * wbxml.size()) abort();
  return 0;
}

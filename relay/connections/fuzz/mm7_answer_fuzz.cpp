// libFuzzer target for the reader of an MM7 server's answer: any body a
// peer sends back to a DeliverReq or SubmitReq.  The input is copied into a
// block of its exact size, so a read past the answer is caught; the texts
// keep their bounds and the judgement gives one outcome.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "relay/connections/mm7_exchange.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<char> body(data, data + size);
  for (bool early : {false, true}) {
    Mm7Answer answer;
    ReadMm7Answer(std::string_view(body.data(), body.size()), early, answer);
    if (answer.messageId.size() > 2047 || answer.statusCode.size() > 63 ||
        answer.statusText.size() > 1023 || answer.details.size() > 499) {
      abort();
    }
    VaspOutSettings settings;
    Mm7Outcome outcome;
    JudgeMm7Answer(answer, settings, outcome);
    if (outcome.errorText.size() > 500) abort();
    if (outcome.kind == Mm7OutcomeKind::kConnectionFailure) abort();
  }
  return 0;
}

// libFuzzer target for the retrieval's readers of a request: the Range
// value on a file of a size the input chooses, the If-Modified-Since date,
// and the request target against a store directory that does not exist.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/wsp/wsp_primitives.h"
#include "platform/clock.h"
#include "relay/web/mms_retrieval.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const uint64_t fileSize = input.ConsumeIntegral<uint32_t>();
  const std::string text = input.ConsumeRemainingBytesAsString();

  ByteRange range;
  const RangeAnswer answer = ParseRangeHeader(text, fileSize, range);
  if (answer == RangeAnswer::kPartial && (range.first > range.last || range.last >= fileSize))
    abort();

  LocalTime since;
  ParseHttpDate(text, &since);
  if (since.month > 12 || since.hour > 23 || since.minute > 59 || since.second > 59) abort();

  RetrievalTarget target;
  ParseRetrievalTarget(text, "/nonexistent-store/", target);
  const std::string& name = target.relativeName;
  if (name.find("../") != std::string::npos || name.find('\\') != std::string::npos) abort();
  if (!name.empty() && name[0] == '/') abort();
  for (char c : name)
    if (static_cast<unsigned char>(c) <= 0x20) abort();
  return 0;
}

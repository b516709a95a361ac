// libFuzzer target for the EMS formatted-text builder: the marked-up text
// of a web request in GSM or UCS-2 mode, with 8- or 16-bit references (the
// first byte chooses).  Every segment must fit one SMS (header and data
// within 140 octets, a plain text within 160 septets), at most 20 of
// them, and every header must be a walk of whole elements.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/sms_charsets.h"
#include "core/base/text_utils.h"
#include "gateway/wap/ems_text.h"

namespace {

void CheckElements(const std::string& udh) {
  std::vector<uint8_t> octets;
  if (DecodeHexOctets(udh, octets) != udh.size()) std::abort();
  if (octets.empty()) return;
  if (octets[0] + 1u != octets.size()) std::abort();
  size_t at = 1;
  while (at < octets.size()) {
    if (at + 2 > octets.size() || at + 2 + octets[at + 1] > octets.size()) std::abort();
    at += 2 + octets[at + 1];
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 8192) return 0;
  const bool ucs2 = (data[0] & 1) != 0;
  const bool ref16 = (data[0] & 2) != 0;
  const std::string markup(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::vector<EmsTextSegment> segments = BuildEmsTextSegments(markup, ucs2, ref16);
  if (segments.empty() || segments.size() > static_cast<size_t>(kMaxEmsSegments)) std::abort();
  const int total = static_cast<int>(segments.size());
  for (int part = 1; part <= total; ++part) {
    const EmsSegmentValues v = EmsSegmentQueueValues(segments[static_cast<size_t>(part - 1)], ucs2,
                                                     0x42, total, part, ref16);
    CheckElements(v.udh);
    if (v.binary) {
      if (!IsHexText(v.data) || v.udh.size() + v.data.size() > 280) std::abort();
    } else if (CountGsmSeptets(v.data.c_str()) > 160) {
      std::abort();
    }
  }
  return 0;
}

// The MMS push wrapper and the segments of a long push.
#include "core/wsp/mms_push.h"

#include <cstdio>

#include "core/base/text_utils.h"

namespace {

constexpr const char* kTextualHeaders =
    "22"
    "6170706C69636174696F6E2F766E"
    "642E7761702E6D6D732D6D657373"
    "61676500"
    "AF84";
constexpr const char* kCompactHeaders = "03BEAF84";

}  // namespace

std::string BuildMmsPushText(uint8_t pushId, bool textualContentType, std::string_view pdu) {
  std::string text = HexOctet(pushId) + "06";
  text += textualContentType ? kTextualHeaders : kCompactHeaders;
  AppendHexOctets(text, pdu);
  return text;
}

int PushSegmentCount(size_t hexLength, bool sendLongAsIs, bool concatRef16Bit) {
  if (sendLongAsIs || hexLength <= kMaxOneSegmentPushText) return 1;
  const size_t per = PushSegmentChars(concatRef16Bit);
  return static_cast<int>((hexLength - 1) / per + 1);
}

size_t PushSegmentChars(bool concatRef16Bit) {
  return concatRef16Bit ? 254 : 256;
}

std::string PushSegmentHeader(std::string_view portHeader, uint32_t reference, int total,
                              int number, bool concatRef16Bit) {
  const std::string ports(portHeader.size() > 2 ? portHeader.substr(2) : std::string_view());
  char concat[32];
  if (concatRef16Bit) {
    std::snprintf(concat, sizeof concat, "0804%04X%02X%02X", reference & 0xFFFF, total & 0xFF,
                  number & 0xFF);
    return "0C" + ports + concat;
  }
  std::snprintf(concat, sizeof concat, "0003%02X%02X%02X", reference & 0xFF, total & 0xFF,
                number & 0xFF);
  return "0B" + ports + concat;
}

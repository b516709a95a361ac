// The MMS push wrapper and its SMS segments (see mms_push.h).
#include "core/wsp/mms_push.h"

#include <cstdio>

#include "core/base/text_utils.h"

namespace {

constexpr char kMmsContentTypeText[] = "application/vnd.wap.mms-message";
constexpr size_t kSinglePushLimit = 266;
constexpr size_t kSegmentHex = 256;
constexpr size_t kSegmentHex16 = 254;

void AppendByte(std::string& text, unsigned char byte) {
  AppendHexOctets(text, std::string_view(reinterpret_cast<const char*>(&byte), 1));
}

}  // namespace

std::string BuildMmsPushHex(uint8_t pushId, const unsigned char* pdu, size_t length,
                            bool textualContentType) {
  std::string push;
  push.reserve(80 + length * 2);
  AppendByte(push, pushId);
  AppendByte(push, 0x06);
  if (textualContentType) {
    AppendByte(push, static_cast<unsigned char>(sizeof kMmsContentTypeText + 2));
    AppendHexOctets(push, std::string_view(kMmsContentTypeText, sizeof kMmsContentTypeText));
  } else {
    AppendByte(push, 0x03);
    AppendByte(push, 0xBE);
  }
  AppendByte(push, 0xAF);
  AppendByte(push, 0x84);
  if (pdu != nullptr)
    AppendHexOctets(push, std::string_view(reinterpret_cast<const char*>(pdu), length));
  return push;
}

std::string PushHexBody(std::string_view pushHex) {
  // Push id, PDU type and the one-byte headers length come first.
  if (pushHex.size() < 6 || !IsHexDigit(pushHex[4]) || !IsHexDigit(pushHex[5])) return {};
  const size_t headers =
      static_cast<size_t>(HexDigitValue(pushHex[4]) * 16 + HexDigitValue(pushHex[5]));
  const size_t start = 6 + headers * 2;
  if (start > pushHex.size()) return {};
  return std::string(pushHex.substr(start));
}

std::vector<PushSegment> SplitPushIntoSegments(std::string_view pushHex, uint8_t reference,
                                               bool sendLongAsIs, bool concatRef16Bit) {
  std::vector<PushSegment> segments;
  if (sendLongAsIs || pushHex.size() <= kSinglePushLimit) {
    segments.push_back({kWapPushSinglePortHeader, std::string(pushHex)});
    return segments;
  }
  const size_t piece = concatRef16Bit ? kSegmentHex16 : kSegmentHex;
  const size_t count = (pushHex.size() + piece - 1) / piece;
  // The element counts only up to 255 segments; a longer push is no SMS push.
  if (count > 255) return segments;
  for (size_t n = 0; n < count; ++n) {
    char udh[32];
    if (concatRef16Bit) {
      std::snprintf(udh, sizeof udh, "0C05040B8423F00804%04X%02X%02X", reference,
                    static_cast<unsigned>(count), static_cast<unsigned>(n + 1));
    } else {
      std::snprintf(udh, sizeof udh, "0B05040B8423F00003%02X%02X%02X", reference,
                    static_cast<unsigned>(count), static_cast<unsigned>(n + 1));
    }
    segments.push_back({udh, std::string(pushHex.substr(n * piece, piece))});
  }
  return segments;
}

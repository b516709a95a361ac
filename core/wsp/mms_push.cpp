// The MMS push wrapper and its SMS segments (see mms_push.h).
#include "core/wsp/mms_push.h"

#include <cstdio>

#include "core/base/text_utils.h"

namespace {

// Builds an MMS push as hexadecimal text, takes the body out of such a text, and cuts it into SMS
// segments. Text lengths count hexadecimal characters, two to a byte. SplitPushIntoSegments takes
// the count, the piece size and the headers from the three PushSegment functions, which must all
// get the same concatRef16Bit or pieces and headers will not match.
constexpr char kMmsContentTypeText[] = "application/vnd.wap.mms-message";
constexpr int kMaxSegments = 255;

void AppendByte(std::string& text, unsigned char byte) {
  AppendHexOctets(text, std::string_view(reinterpret_cast<const char*>(&byte), 1));
}

}  // namespace

std::string BuildMmsPushHex(uint8_t pushId, const unsigned char* pdu, size_t length,
                            bool textualContentType) {
  std::string push;
  // The longest header is 37 bytes (3 to start, 32 of text with its NUL, 2 for the application
  // id), 74 characters, so 80 spares a reallocation.
  push.reserve(80 + length * 2);
  AppendByte(push, pushId);
  AppendByte(push, 0x06);
  if (textualContentType) {
    // sizeof counts the NUL: 32 bytes of text plus the two of AF84 give 34, written as 22. The
    // value must stay below 128 to be a uintvar of one octet.
    AppendByte(push, static_cast<unsigned char>(sizeof kMmsContentTypeText + 2));
    AppendHexOctets(push, std::string_view(kMmsContentTypeText, sizeof kMmsContentTypeText));
  } else {
    // Three header bytes: BE, AF and 84.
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
  // Push id and PDU type, then the headers length as a uintvar: one octet
  // up to 127, two from 128 on (a long X-Wap-Initiator-URI makes it so).
  size_t at = 4;
  size_t headers = 0;
  for (int octets = 0;; ++octets) {
    // A sixth length octet, text that runs out and a character that is no digit all give the empty
    // result.
    if (octets == 5 || at + 2 > pushHex.size() || !IsHexDigit(pushHex[at]) ||
        !IsHexDigit(pushHex[at + 1]))
      return {};
    const int octet = HexDigitValue(pushHex[at]) * 16 + HexDigitValue(pushHex[at + 1]);
    at += 2;
    // Seven bits per octet, highest first: "8105" gives 1 * 128 + 5 = 133.
    headers = headers * 128 + static_cast<size_t>(octet & 0x7F);
    if ((octet & 0x80) == 0) break;
  }
  // Halving what is left, rather than doubling headers, cannot overflow, and it keeps the substr
  // below within the text.
  if (headers > (pushHex.size() - at) / 2) return {};
  return std::string(pushHex.substr(at + headers * 2));
}

int PushSegmentCount(size_t hexLength, bool sendLongAsIs, bool concatRef16Bit) {
  if (sendLongAsIs || hexLength <= kMaxOneSegmentPushText) return 1;
  const size_t per = PushSegmentChars(concatRef16Bit);
  // Rounds up: with pieces of 256, 512 characters take 2 segments and 513 take 3.
  return static_cast<int>((hexLength - 1) / per + 1);
}

size_t PushSegmentChars(bool concatRef16Bit) {
  // An SMS holds 140 octets. The header takes 12 and leaves 128, or 13 with the wider reference
  // and leaves 127.
  return concatRef16Bit ? 254 : 256;
}

std::string PushSegmentHeader(std::string_view portHeader, uint32_t reference, int total,
                              int number, bool concatRef16Bit) {
  // Drops the old length octet: "0605040B8423F0" leaves six octets of ports. The fixed lengths
  // below count on those six: 0B is 6 + 5, 0C is 6 + 6.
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

std::vector<PushSegment> SplitPushIntoSegments(std::string_view pushHex, uint32_t reference,
                                               bool sendLongAsIs, bool concatRef16Bit) {
  std::vector<PushSegment> segments;
  const int count = PushSegmentCount(pushHex.size(), sendLongAsIs, concatRef16Bit);
  if (count == 1) {
    segments.push_back({kWapPushSinglePortHeader, std::string(pushHex)});
    return segments;
  }
  // The header has two digits for the total, so 256 would be written as 00; the caller gets an
  // empty list instead.
  if (count > kMaxSegments) return segments;
  const size_t piece = PushSegmentChars(concatRef16Bit);
  for (int n = 0; n < count; ++n) {
    // Segment numbers start at 1, and substr shortens the last piece: 267 characters give 256 and
    // 11.
    segments.push_back(
        {PushSegmentHeader(kWapPushSinglePortHeader, reference, count, n + 1, concatRef16Bit),
         std::string(pushHex.substr(static_cast<size_t>(n) * piece, piece))});
  }
  return segments;
}

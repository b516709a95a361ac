// The hexadecimal WSP push header of SMS pushes (see sms_push_header.h).
#include "core/wsp/sms_push_header.h"

#include <cstdint>
#include <limits>

#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "core/wsp/wsp_primitives.h"
#include "platform/clock.h"

namespace {

// Appends the WSP headers of an SMS push to a hexadecimal text. The headers length comes first in
// the output, so the date is encoded and all sizes are summed before anything is appended. The
// fields then follow in the order content type, Date, initiator URI, Push-Flag. The conditions
// that add to the length are repeated where the fields are written; a change to one must be made
// to the other.
constexpr const char* kSection = "TOLVA";
// Each field byte is the field's well-known number with the top bit set: 0x12, 0x31 and 0x34.
constexpr unsigned char kDateField = 0x92;
constexpr unsigned char kInitiatorUriField = 0xB1;
constexpr unsigned char kPushFlagField = 0xB4;

void AppendHex(std::string& text, const unsigned char* bytes, size_t count) {
  AppendHexOctets(text, std::string_view(reinterpret_cast<const char*>(bytes), count));
}

void AppendHexByte(std::string& text, unsigned char byte) {
  AppendHex(text, &byte, 1);
}

// The Push-Flag value byte of a flag text.
unsigned char PushFlagByte(std::string_view flag) {
  // "4" gives 84 and "1F" gives 9F; the top bit marks a one-byte value.
  if (flag.size() == 1 && IsHexDigit(flag[0]))
    return static_cast<unsigned char>(0x80 | HexDigitValue(flag[0]));
  if (flag.size() == 2 && IsHexDigit(flag[0]) && IsHexDigit(flag[1]))
    return static_cast<unsigned char>(0x80 |
                                      (HexDigitValue(flag[0]) * 16 + HexDigitValue(flag[1])));
  return 0x80;
}

}  // namespace

void BuildSmsPushHeader(std::string& pushText, std::string_view contentTypeHex,
                        std::string_view initiatorUri, std::string_view pushFlag) {
  const std::string uriSetting =
      ReadSettingText(SettingsFile::kTolva, kSection, "WAPPushInitiatorURI", "", 250);
  const std::string flagSetting =
      ReadSettingText(SettingsFile::kTolva, kSection, "WAPPushFlag", "", 50);
  const std::string dateSetting =
      ReadSettingText(SettingsFile::kTolva, kSection, "WAPPushIncludeDate", "", 50);
  // The views may now point into the setting strings, which therefore have to live until the end
  // of the function.
  if (initiatorUri.empty()) initiatorUri = uriSetting;
  if (pushFlag.empty()) pushFlag = flagSetting;

  // Room for the field byte, a length octet and up to four octets of time.
  unsigned char date[6];
  uint32_t dateSize = 0;
  if (ParseBoolSetting(dateSetting.c_str())) {
    const time_t now = GetClockSeconds();
    // The encoder takes 32 bits, so a time outside that range leaves the Date out instead of being
    // cut to a wrong one.
    if (now >= 0 && static_cast<uint64_t>(now) <= std::numeric_limits<uint32_t>::max()) {
      date[dateSize++] = kDateField;
      EncodeWspLongInteger(static_cast<uint32_t>(now), date, &dateSize);
    }
  }

  // Whole digit pairs only: the headers length counts bytes.
  const size_t typeBytes = contentTypeHex.size() / 2;
  uint32_t headersLength = static_cast<uint32_t>(typeBytes + dateSize);
  // The 2 covers the field byte and the closing NUL. Type "AE", a URI of 10 characters and a flag,
  // without a date, give 1 + 12 + 2 = 15, written "0F".
  if (!initiatorUri.empty()) headersLength += static_cast<uint32_t>(initiatorUri.size() + 2);
  if (!pushFlag.empty()) headersLength += 2;

  unsigned char length[5];
  uint32_t lengthSize = 0;
  EncodeWspUintvar(headersLength, length, &lengthSize);
  AppendHex(pushText, length, lengthSize);
  // Stops after the last whole pair, so an odd final digit is dropped here just as it was left out
  // of the length.
  for (size_t i = 0; i < typeBytes * 2; ++i)
    pushText += static_cast<char>(ToUpperChar(contentTypeHex[i]));
  AppendHex(pushText, date, dateSize);
  if (!initiatorUri.empty()) {
    AppendHexByte(pushText, kInitiatorUriField);
    AppendHex(pushText, reinterpret_cast<const unsigned char*>(initiatorUri.data()),
              initiatorUri.size());
    AppendHexByte(pushText, 0);
  }
  if (!pushFlag.empty()) {
    AppendHexByte(pushText, kPushFlagField);
    AppendHexByte(pushText, PushFlagByte(pushFlag));
  }
}

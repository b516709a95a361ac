// The message-waiting indication SMS (see the header).
#include "gateway/wap/voice_mail_sms.h"

#include <cstdio>
#include <string>
#include <vector>

#include "core/base/sms_charsets.h"
#include "core/base/text_utils.h"

namespace {

struct IndicationKind {
  const char* value;
  int dcs;
  int type;
};

// The message waiting group: bits 7-4 1100 (discard), bit 3 active, bits
// 1-0 voice mail, fax, e-mail, other.  Video messages are "other" in the
// data coding and type 07 (extended type) in the header element.
constexpr IndicationKind kKinds[] = {
    {"FaxOn", 0xC9, 0x01},    {"FaxOff", 0xC1, 0x01},   {"EMailOn", 0xCA, 0x02},
    {"EMailOff", 0xC2, 0x02}, {"OtherOn", 0xCB, 0x03},  {"OtherOff", 0xC3, 0x03},
    {"VideoOn", 0xCB, 0x07},  {"VideoOff", 0xC3, 0x07},
};

constexpr size_t kMaxUcs2Units = 60;
constexpr int kMaxSeptets = 140;
constexpr int kHeaderOctets = 5;  // 04 01 02 tt cc

unsigned ParseCount(std::string_view text) {
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return 255;
  }
  return value;
}

}  // namespace

VoiceMailSms BuildVoiceMailSms(std::string_view indication, std::string_view countText,
                               const std::string& text) {
  VoiceMailSms sms;
  int type = 0x00;
  bool known = false;
  for (const IndicationKind& kind : kKinds) {
    if (EqualsNoCase(indication, kind.value)) {
      sms.dcs = kind.dcs;
      type = kind.type;
      known = true;
      break;
    }
  }
  if (!known) sms.dcs = ParseBoolSetting(std::string(indication).c_str()) ? 0xC8 : 0xC0;

  const bool active = (sms.dcs & 0x08) != 0;
  unsigned count = 0;
  if (active) {
    count = ParseCount(countText);
    if (count == 0) count = 1;
  }
  sms.udh = "040102" + HexOctet(static_cast<unsigned>(type)) + HexOctet(count);

  if (text.empty()) return sms;
  if (UTF8StringRequiresUnicodeEncoding(text.c_str())) {
    std::vector<uint16_t> units(kMaxUcs2Units + 1);
    Utf8ToUcs2(text.c_str(), units.data(), kMaxUcs2Units);
    char unit[8];
    for (size_t i = 0; i < kMaxUcs2Units && units[i] != 0; ++i) {
      std::snprintf(unit, sizeof unit, "%04X", units[i]);
      sms.data += unit;
    }
    sms.dcs |= 0x20;  // store message, UCS-2
  } else {
    std::vector<char> septets(kMaxGsmSeptets + 1);
    int count7 = kMaxSeptets;
    Utf8ToGsm(text.c_str(), septets.data(), &count7);
    sms.data = PackGsm7BitHex(septets.data(), count7, kHeaderOctets);
    sms.dcs |= 0x10;  // store message, GSM 7-bit
  }
  return sms;
}

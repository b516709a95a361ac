// GSM 7-bit packing into hexadecimal text.
#include "smpp/gsm_packing.h"

#include <vector>

#include "core/base/sms_charsets.h"

std::string PackGsm7BitHex(const char* septets, int count, int headerOctets) {
  if (count <= 0) return {};
  const int octets = PackedSeptetOctets(count, headerOctets);
  std::vector<char> hex(2 * static_cast<size_t>(octets) + 1);
  if (PackSeptetsToHex(septets, count, hex.data(), hex.size(), headerOctets) < 0) return {};
  std::string text(hex.data());
  const int fillBits = (7 - headerOctets % 7) % 7;
  const int spareBits = octets * 8 - (fillBits + 7 * count);
  if (spareBits == 7 && text.size() >= 2) {
    // The spare bits would read as one more septet, "@"; a space is what a
    // handset drops.
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const int last = std::stoi(text.substr(text.size() - 2), nullptr, 16) | 0x40;
    text[text.size() - 2] = kDigits[last >> 4];
    text[text.size() - 1] = kDigits[last & 15];
  }
  return text;
}

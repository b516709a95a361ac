// PDU bytes written in tests as hexadecimal digits with text pieces in
// single quotes: "8C84 98 'T1' 00" is 8C 84 98 54 31 00.  Blanks and any
// other character that is no hexadecimal digit outside the quotes are
// ignored; a text piece stands for its bytes as they are.  Header-only.
#pragma once

#include <string>

// `spec` as upper-case hexadecimal digits, two an octet.
inline std::string HexWithTexts(const std::string& spec) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (size_t i = 0; i < spec.size(); ++i) {
    const char c = spec[i];
    if (c == '\'') {
      size_t close = spec.find('\'', i + 1);
      if (close == std::string::npos) close = spec.size();
      for (size_t k = i + 1; k < close; ++k) {
        const auto octet = static_cast<unsigned char>(spec[k]);
        hex += kDigits[octet >> 4];
        hex += kDigits[octet & 15];
      }
      i = close;
    } else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) {
      hex += c;
    } else if (c >= 'a' && c <= 'f') {
      hex += static_cast<char>(c - 'a' + 'A');
    }
  }
  return hex;
}

// `spec` as its octets.  A lone last digit is dropped.
inline std::string OctetsWithTexts(const std::string& spec) {
  const std::string hex = HexWithTexts(spec);
  auto value = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
  std::string octets;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    octets += static_cast<char>(value(hex[i]) << 4 | value(hex[i + 1]));
  return octets;
}

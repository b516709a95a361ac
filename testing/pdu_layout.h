// PDUs as tests lay them out: hexadecimal digits with text pieces in single
// quotes, so that a field reads as it is laid out ("8C84 98 'T1' 00" is the
// octets 8C 84 98 54 31 00).  Outside the quotes everything that is no hex
// digit (blanks, the line breaks of a long layout) is ignored; a quote that
// is never closed runs to the end of the layout.  Header-only.
#pragma once

#include <string>
#include <vector>

// The layout's octets as upper-case hexadecimal digits, two an octet.
inline std::string PduLayoutHex(const std::string& layout) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (size_t i = 0; i < layout.size(); ++i) {
    const char c = layout[i];
    if (c == '\'') {
      size_t close = layout.find('\'', i + 1);
      if (close == std::string::npos) close = layout.size();
      for (size_t t = i + 1; t < close; ++t) {
        const auto octet = static_cast<unsigned char>(layout[t]);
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

// The layout's octets (a last lone digit is dropped).
inline std::vector<unsigned char> PduLayoutOctets(const std::string& layout) {
  const std::string hex = PduLayoutHex(layout);
  auto value = [](char digit) { return digit <= '9' ? digit - '0' : digit - 'A' + 10; };
  std::vector<unsigned char> octets;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    octets.push_back(static_cast<unsigned char>(value(hex[i]) << 4 | value(hex[i + 1])));
  return octets;
}

// The same octets in a string, for code that takes the PDU as text.
inline std::string PduLayoutText(const std::string& layout) {
  const std::vector<unsigned char> octets = PduLayoutOctets(layout);
  return std::string(octets.begin(), octets.end());
}

// PDUs as tests write them: hexadecimal digits with text pieces in single
// quotes, so that a field reads as it is laid out ("8C84 98 'T1' 00" is the
// octets 8C 84 98 54 31 00).  Outside the quotes everything that is no hex
// digit (blanks, line breaks of a long spec) is ignored; a quote that is
// never closed runs to the end of the spec.  Header-only.
#pragma once

#include <string>
#include <vector>

// The spec's octets as upper-case hexadecimal digits, two an octet.
inline std::string PduSpecHex(const std::string& spec) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (size_t i = 0; i < spec.size(); ++i) {
    const char c = spec[i];
    if (c == '\'') {
      size_t close = spec.find('\'', i + 1);
      if (close == std::string::npos) close = spec.size();
      for (size_t t = i + 1; t < close; ++t) {
        const auto octet = static_cast<unsigned char>(spec[t]);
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

// The spec's octets (a last lone digit is dropped).
inline std::vector<unsigned char> PduSpecOctets(const std::string& spec) {
  const std::string hex = PduSpecHex(spec);
  auto value = [](char digit) { return digit <= '9' ? digit - '0' : digit - 'A' + 10; };
  std::vector<unsigned char> octets;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    octets.push_back(static_cast<unsigned char>(value(hex[i]) << 4 | value(hex[i + 1])));
  return octets;
}

// The same octets in a string, for code that takes the PDU as text.
inline std::string PduSpecText(const std::string& spec) {
  const std::vector<unsigned char> octets = PduSpecOctets(spec);
  return std::string(octets.begin(), octets.end());
}

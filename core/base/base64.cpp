// Base64 encoding and the one group decoder behind every reader.
#include "core/base/base64.h"

#include <cstdint>
#include <cstring>

namespace {

// Decodes up to `length` characters of `text` (or to its first NUL) by the
// group rules of base64.h, handing each octet to `put`, which returns false
// to stop.  With `skipBlanks` bytes up to 0x20 take no place in a group.
// Result false when `put` stopped the decoding.
template <typename Put>
bool DecodeBase64Groups(const char* text, size_t length, bool skipBlanks, Put put) {
  size_t i = 0;
  for (;;) {
    // -1 marks a missing character as well as an invalid one, so a short last group is handled
    // like a padded one.
    int v[4] = {-1, -1, -1, -1};
    int got = 0;
    while (got < 4 && i < length && text[i] != 0) {
      const auto c = static_cast<unsigned char>(text[i++]);
      // '=' has no value in the alphabet and takes its place as -1, as does a blank when blanks
      // are not skipped.
      if (!skipBlanks || c > 0x20) v[got++] = Base64DecodeChar(c);
    }
    if (got == 0) return true;
    // The first invalid place decides how many octets the group gives: "TWFu" gives 3, "TWE=" 2,
    // "TQ==" 1, and a fault in the first two places none. Decoding then goes on with the next
    // group.
    const int octets = v[0] < 0 || v[1] < 0 ? 0 : v[2] < 0 ? 1 : v[3] < 0 ? 2 : 3;
    // An invalid place adds 63 here, but its bits lie below the octets counted above and are not
    // output.
    const unsigned bits =
        static_cast<unsigned>(v[0] & 0x3F) << 18 | static_cast<unsigned>(v[1] & 0x3F) << 12 |
        static_cast<unsigned>(v[2] & 0x3F) << 6 | static_cast<unsigned>(v[3] & 0x3F);
    for (int k = 0; k < octets; ++k) {
      if (!put(static_cast<unsigned char>(bits >> (16 - 8 * k)))) return false;
    }
  }
}

}  // namespace

// Only the low six bits count, so the encoder can pass a shifted group without masking it.
char Base64EncodeChar(int value) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  return kAlphabet[value & 0x3F];
}

int Base64DecodeChar(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string Base64Encode(std::string_view text) {
  std::string out;
  // Four characters for every three octets begun: 1 octet needs 4, 4 octets need 8.
  out.reserve((text.size() + 2) / 3 * 4);
  for (size_t i = 0; i < text.size(); i += 3) {
    // The cast to unsigned char keeps an octet from 0x80 up from being sign-extended over the rest
    // of the group.
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(text[i])) << 16;
    if (i + 1 < text.size())
      group |= static_cast<uint32_t>(static_cast<unsigned char>(text[i + 1])) << 8;
    if (i + 2 < text.size()) group |= static_cast<unsigned char>(text[i + 2]);
    out += Base64EncodeChar(static_cast<int>(group >> 18));
    out += Base64EncodeChar(static_cast<int>(group >> 12));
    // Missing octets become '=': "M" alone gives "TQ==".
    out += i + 1 < text.size() ? Base64EncodeChar(static_cast<int>(group >> 6)) : '=';
    out += i + 2 < text.size() ? Base64EncodeChar(static_cast<int>(group)) : '=';
  }
  return out;
}

std::string Base64EncodeUnpadded(std::string_view bytes) {
  std::string out = Base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string Base64EncodeLines(std::string_view bytes, size_t lineLength) {
  const std::string text = Base64Encode(bytes);
  // A length of 0 means no line breaks; it must leave before the division and the loop step below.
  if (lineLength == 0) return text;
  std::string out;
  out.reserve(text.size() + text.size() / lineLength * 2);
  for (size_t at = 0; at < text.size(); at += lineLength) {
    out.append(text, at, lineLength);
    // Every full line gets a break, the last one too; a shorter last line gets none.
    if (at + lineLength <= text.size()) out += "\r\n";
  }
  return out;
}

int Base64DecodeLength(const char* text, size_t length, unsigned char* output, size_t size,
                       size_t* count) {
  *count = 0;
  if (size == 0) return 0;
  // One byte stays reserved for the closing NUL.
  const size_t room = size - 1;
  size_t written = 0;
  const bool all = DecodeBase64Groups(text, length, true, [&](unsigned char octet) {
    // Stops only when an octet arrives with no room left, so an exact fit still returns 1: "TWFu"
    // with size 4. On a stop, the octets that fitted stay in the output and are counted.
    if (written == room) return false;
    output[written++] = octet;
    return true;
  });
  output[written] = 0;
  *count = written;
  return all ? 1 : 0;
}

std::string Base64Decode(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  const size_t length = std::strlen(text);
  out.reserve(length / 4 * 3 + 3);
  // Blanks are not skipped here, so one inside the text takes a place in its group and cuts that
  // group short.
  DecodeBase64Groups(text, length, false, [&out](unsigned char octet) {
    out += static_cast<char>(octet);
    return true;
  });
  return out;
}

std::string Base64DecodeUnpadded(std::string_view text, bool& ok) {
  ok = false;
  // One character left over carries six bits, too few for an octet.
  if (text.size() % 4 == 1) return {};
  for (char c : text)
    if (Base64DecodeChar(static_cast<unsigned char>(c)) < 0) return {};
  // Clean characters only, so no NUL stops the group decoder early.
  const std::string clean(text);
  std::string out = Base64Decode(clean.c_str());
  // Set only once every check has passed, which tells an empty text (ok, empty result) from a
  // refused one.
  ok = true;
  return out;
}

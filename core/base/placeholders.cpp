// "@@NAME@@" placeholder filling in its plain, URL-encoded and XML forms.
#include "core/base/placeholders.h"

#include <cstring>

#include "core/base/text_utils.h"

namespace {

// Cap on a width written after a placeholder in the XML form; the result is
// cut to its maximum anyway, so larger widths only cost memory.
constexpr size_t kMaxWidth = 65536;

// How one form turns the value into the inserted text.  `after` is the text
// following the placeholder; the XML form consumes its width suffix from it
// and reports how many bytes it took.
using ConvertValue = std::string (*)(std::string_view value, const char* after,
                                     size_t* suffixLength);

std::string PlainValue(std::string_view value, const char*, size_t* suffixLength) {
  *suffixLength = 0;
  return std::string(value);
}

std::string UrlEncodedValue(std::string_view value, const char*, size_t* suffixLength) {
  *suffixLength = 0;
  return UrlEncodeValue(value);
}

// ":w" or ":-w" directly after the placeholder.  ":" without digits or a
// width of 0 removes the suffix and applies no width.
std::string XmlValue(std::string_view value, const char* after, size_t* suffixLength) {
  *suffixLength = 0;
  if (after[0] != ':') return XmlEscape(value);
  size_t at = 1;
  bool padBefore = false;
  if (after[at] == '-') {
    padBefore = true;
    ++at;
  }
  size_t width = 0;
  while (after[at] >= '0' && after[at] <= '9') {
    if (width < kMaxWidth) width = width * 10 + static_cast<size_t>(after[at] - '0');
    ++at;
  }
  *suffixLength = at;
  if (width == 0) return XmlEscape(value);
  if (width > kMaxWidth) width = kMaxWidth;
  std::string_view used = value.substr(0, width);
  std::string padding(width - used.size(), ' ');
  return padBefore ? padding + XmlEscape(used) : XmlEscape(used) + padding;
}

int ReplaceAll(std::string& text, std::string_view placeholder, std::string_view value,
               size_t maximum, ConvertValue convert) {
  // The search works on NUL-terminated texts: a name that starts with a NUL
  // would be searched as the empty text and match everywhere, forever.
  if (placeholder.empty() || placeholder[0] == '\0' || maximum == 0) return 0;
  const std::string pattern(placeholder.substr(0, placeholder.find('\0')));
  int replaced = 0;
  size_t from = 0;
  while (from <= text.size()) {
    const char* base = text.c_str();
    const char* hit = FindText(base + from, pattern.c_str());
    if (hit == nullptr) break;
    const size_t at = static_cast<size_t>(hit - base);
    const size_t afterAt = at + pattern.size();
    size_t suffixLength = 0;
    std::string inserted = convert(value, base + afterAt, &suffixLength);
    text.replace(at, pattern.size() + suffixLength, inserted);
    if (maximum != std::string::npos && text.size() > maximum - 1) text.resize(maximum - 1);
    ++replaced;
    // Go on after the inserted value so that it is never searched itself.
    from = at + inserted.size();
  }
  return replaced;
}

int ReplaceInBuffer(char* text, const char* placeholder, const char* value, size_t maximum,
                    ConvertValue convert) {
  if (text == nullptr || placeholder == nullptr || maximum == 0) return 0;
  std::string work(text, strnlen(text, maximum - 1));
  int replaced = ReplaceAll(work, placeholder, value ? value : "", maximum, convert);
  if (replaced > 0) std::memcpy(text, work.c_str(), work.size() + 1);
  return replaced;
}

}  // namespace

std::string XmlEscape(std::string_view value, bool apostrophe) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        if (apostrophe) {
          out += "&apos;";
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string UrlDecodeValue(std::string_view value, bool plusIsBlank) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '%' && i + 2 < value.size() && IsHexDigit(value[i + 1]) != 0 &&
        IsHexDigit(value[i + 2]) != 0) {
      out += static_cast<char>(HexDigitValue(value[i + 1]) * 16 + HexDigitValue(value[i + 2]));
      i += 2;
    } else {
      out += plusIsBlank && c == '+' ? ' ' : c;
    }
  }
  return out;
}

std::string UrlEncodeValue(std::string_view value) {
  static const char kSafe[] = "$'()-./:=@[]^_`{|}~\x7F";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    const unsigned char byte = static_cast<unsigned char>(c);
    const bool alphaNumeric = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
                              (byte >= 'a' && byte <= 'z');
    if (alphaNumeric || (byte != 0 && std::strchr(kSafe, byte) != nullptr)) {
      out += c;
    } else {
      out += '%';
      out += HexDigitChar(byte >> 4);
      out += HexDigitChar(byte & 0x0F);
    }
  }
  return out;
}

int ReplacePlaceholder(std::string& text, std::string_view placeholder, std::string_view value,
                       size_t maximum) {
  return ReplaceAll(text, placeholder, value, maximum, PlainValue);
}

int ReplacePlaceholderUrlEncoded(std::string& text, std::string_view placeholder,
                                 std::string_view value, size_t maximum) {
  return ReplaceAll(text, placeholder, value, maximum, UrlEncodedValue);
}

int ReplacePlaceholderXml(std::string& text, std::string_view placeholder, std::string_view value,
                          size_t maximum) {
  return ReplaceAll(text, placeholder, value, maximum, XmlValue);
}

int ReplacePlaceholder(char* text, const char* placeholder, const char* value, size_t maximum) {
  return ReplaceInBuffer(text, placeholder, value, maximum, PlainValue);
}

int ReplacePlaceholderUrlEncoded(char* text, const char* placeholder, const char* value,
                                 size_t maximum) {
  return ReplaceInBuffer(text, placeholder, value, maximum, UrlEncodedValue);
}

int ReplacePlaceholderXml(char* text, const char* placeholder, const char* value, size_t maximum) {
  return ReplaceInBuffer(text, placeholder, value, maximum, XmlValue);
}

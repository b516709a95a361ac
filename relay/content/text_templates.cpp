// Token replacement, escaping and URL encoding for the relay's templates.
#include "relay/content/text_templates.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/base/mime_charsets.h"
#include "core/base/text_utils.h"
#include "platform/shared_file.h"

namespace {

// The three spellings a token is found in: as given, lower case, upper case.
struct TokenSpellings {
  std::string given, lower, upper;
  explicit TokenSpellings(std::string_view token) : given(token), lower(token), upper(token) {
    for (char& c : lower) c = static_cast<char>(ToLowerChar(static_cast<unsigned char>(c)));
    for (char& c : upper) c = static_cast<char>(ToUpperChar(static_cast<unsigned char>(c)));
  }
  // Position of the first occurrence of any spelling at or after `from`.
  size_t FindIn(const std::string& text, size_t from) const {
    size_t best = text.find(given, from);
    for (const std::string* s : {&lower, &upper}) {
      const size_t at = text.find(*s, from);
      if (at < best) best = at;
    }
    return best;
  }
};

// A width beyond any page's length only costs memory.
constexpr size_t kMaxWidth = 65536;

enum class EscapeFor { kWml, kTemplate };

// The escaped value as one piece per character of the value, so that a
// width can count characters, not bytes.
std::vector<std::string> EscapePieces(std::string_view text, EscapeFor target) {
  std::vector<std::string> pieces;
  int rawLevel = 0;
  for (size_t at = 0; at < text.size();) {
    const std::string_view rest = text.substr(at);
    if (rest.starts_with("[[[")) {
      pieces.emplace_back("<");
      ++rawLevel;
      at += 3;
      continue;
    }
    if (rest.starts_with("]]]")) {
      pieces.emplace_back(">");
      if (rawLevel > 0) --rawLevel;
      at += 3;
      continue;
    }
    const size_t start = at;
    const char32_t c = ReadUtf8Char(text, at);
    if (rawLevel > 0) {
      // Markup goes into the page as written, UTF-8 and all.
      pieces.emplace_back(text.substr(start, at - start));
      continue;
    }
    switch (c) {
      case '&':
        pieces.emplace_back("&amp;");
        break;
      case '"':
        pieces.emplace_back("&quot;");
        break;
      case '\'':
        pieces.emplace_back("&apos;");
        break;
      case '<':
        pieces.emplace_back("&lt;");
        break;
      case '>':
        pieces.emplace_back("&gt;");
        break;
      case '$':
        pieces.emplace_back(target == EscapeFor::kWml ? "$$" : "$");
        break;
      case '\t':
        pieces.emplace_back(target == EscapeFor::kWml ? " " : "\t");
        break;
      default:
        if (c < 0x80) {
          pieces.emplace_back(1, static_cast<char>(c));
        } else {
          pieces.push_back("&#" + std::to_string(static_cast<unsigned long>(c)) + ";");
        }
    }
  }
  return pieces;
}

std::string JoinPieces(const std::vector<std::string>& pieces, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < pieces.size(); ++i) out += pieces[i];
  return out;
}

// The URL encoding of callback and link URLs.  It keeps "/", "?", "=",
// "@", ":" and the like, unlike UrlEncodeValue of core/base, because the
// relay's link templates put whole paths and queries in one token and the
// peers that read them expect them so.
std::string UrlEncodeTokenValue(std::string_view value) {
  static constexpr std::string_view kEncoded = " !\"#%&*+,<>\\";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || byte < 0x20 || kEncoded.find(c) != std::string_view::npos) {
      out += '%';
      out += HexOctet(byte);
    } else {
      out += c;
    }
  }
  return out;
}

void CutToMaximum(std::string& text, size_t maximumLength) {
  if (maximumLength == 0) {
    text.clear();
  } else if (text.size() > maximumLength - 1) {
    text.resize(maximumLength - 1);
  }
}

}  // namespace

int ReplaceAllNoCase(std::string& text, std::string_view token, std::string_view value,
                     size_t maximumLength) {
  int replaced = 0;
  if (!token.empty()) {
    const TokenSpellings spellings(token);
    size_t from = 0;
    for (size_t at; (at = spellings.FindIn(text, from)) != std::string::npos;) {
      text.replace(at, token.size(), value);
      ++replaced;
      from = at + value.size();
      // Once the scan is past the maximum nothing it could still find stays.
      if (maximumLength != 0 && from >= maximumLength - 1) break;
    }
  }
  CutToMaximum(text, maximumLength);
  return replaced;
}

int ReplaceAllNoCase(char* text, const char* token, const char* value, size_t maximumLength) {
  if (text == nullptr || maximumLength == 0) return 0;
  std::string work(text, strnlen(text, maximumLength - 1));
  const int replaced =
      ReplaceAllNoCase(work, token ? token : "", value ? value : "", maximumLength);
  std::memcpy(text, work.c_str(), work.size() + 1);
  return replaced;
}

std::string EscapeWmlText(std::string_view text) {
  const std::vector<std::string> pieces = EscapePieces(text, EscapeFor::kWml);
  return JoinPieces(pieces, pieces.size());
}

long WriteXmlEscapedText(SharedFile& file, std::string_view text) {
  const std::string escaped = EscapeWmlText(text);
  size_t written = 0;
  while (written < escaped.size()) {
    const long got = WriteShared(file, escaped.data() + written, escaped.size() - written);
    if (got <= 0) return 0;
    written += static_cast<size_t>(got);
  }
  return static_cast<long>(written);
}

int SubstituteTemplateField(std::string& text, std::string_view token, std::string_view value,
                            size_t maximumLength) {
  int replaced = 0;
  if (!token.empty()) {
    const TokenSpellings spellings(token);
    const std::vector<std::string> pieces = EscapePieces(value, EscapeFor::kTemplate);
    size_t from = 0;
    for (size_t at; (at = spellings.FindIn(text, from)) != std::string::npos;) {
      // The width form belongs to the token and goes with it.
      size_t end = at + token.size();
      bool padBefore = false;
      size_t width = 0;
      if (end < text.size() && text[end] == ':') {
        ++end;
        if (end < text.size() && text[end] == '-') {
          padBefore = true;
          ++end;
        }
        for (; end < text.size() && text[end] >= '0' && text[end] <= '9'; ++end) {
          width = std::min(kMaxWidth, width * 10 + static_cast<size_t>(text[end] - '0'));
        }
      }
      std::string inserted = JoinPieces(pieces, width > 0 ? width : pieces.size());
      if (width > pieces.size()) {
        const std::string padding(width - pieces.size(), ' ');
        inserted = padBefore ? padding + inserted : inserted + padding;
      }
      text.replace(at, end - at, inserted);
      ++replaced;
      from = at + inserted.size();
      if (maximumLength != 0 && from >= maximumLength - 1) break;
    }
  }
  CutToMaximum(text, maximumLength);
  return replaced;
}

int ReplaceTokenUrlEncoded(std::string& text, std::string_view token, std::string_view value,
                           size_t maximumLength) {
  int replaced = 0;
  // FindText reads C strings: a token with a NUL would be searched cut.
  if (!token.empty() && token.find('\0') == std::string_view::npos) {
    const std::string pattern(token);
    const std::string encoded = UrlEncodeTokenValue(value);
    size_t from = 0;
    while (from <= text.size()) {
      const char* hit = FindText(text.c_str() + from, pattern.c_str());
      if (hit == nullptr) break;
      const size_t at = static_cast<size_t>(hit - text.c_str());
      text.replace(at, pattern.size(), encoded);
      ++replaced;
      from = at + encoded.size();
      if (maximumLength != 0 && from >= maximumLength - 1) break;
    }
  }
  CutToMaximum(text, maximumLength);
  return replaced;
}

bool IsPhoneNumber(std::string_view address) {
  if (address.starts_with('+')) address.remove_prefix(1);
  size_t digits = 0;
  while (digits < address.size() && address[digits] >= '0' && address[digits] <= '9') ++digits;
  if (digits == 0) return false;
  const std::string_view rest = address.substr(digits);
  return rest.empty() || StartsWithNoCase(rest, "/TYPE=");
}

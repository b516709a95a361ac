// The CIMD2 special combinations, one table from GSM septet to its form.
#include "outside/fenwick/cimd_text.h"

#include <algorithm>
#include <cstring>

#include "core/base/sms_charsets.h"

namespace {

constexpr char kEscape = 0x1B;

// The form of each GSM default-alphabet septet; null for the septets that
// are the ASCII character of the same code.
const char* const kForms[128] = {
    "_Oa",   "_L-",   "$",     "_Y-",   "_e`",   "_e'",   "_u`",   "_i`",    // 00
    "_o`",   "_C,",   "\n",    "_O/",   "_o/",   "\r",    "_A*",   "_a*",    // 08
    "_gd",   "_--",   "_gf",   "_gg",   "_gl",   "_go",   "_gp",   "_gi",    // 10
    "_gs",   "_gt",   "_gx",   "_XX",   "_AE",   "_ae",   "_ss",   "_E'",    // 18
    nullptr, nullptr, nullptr, nullptr, "_ox",   nullptr, nullptr, nullptr,  // 20
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 30
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "_!!",   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 40
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 50
    nullptr, nullptr, nullptr, "_A\"",  "_O\"",  "_N~",   "_U\"",  "_so",
    "_??",   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 60
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 70
    nullptr, nullptr, nullptr, "_a\"",  "_o\"",  "_n~",   "_u\"",  "_a`",
};

void AppendForm(std::string& out, unsigned char septet) {
  septet &= 0x7F;
  if (kForms[septet] != nullptr)
    out += kForms[septet];
  else
    out += static_cast<char>(septet);
}

// The septet of a "_" combination (the two characters after "_"), or -1.
int CombinationSeptet(char first, char second) {
  if (first == 'q' && second == 'q') return 0x22;
  for (int s = 0; s < 128; ++s) {
    const char* form = kForms[s];
    if (form != nullptr && form[0] == '_' && form[1] == first && form[2] == second) return s;
  }
  return -1;
}

// The septet of a character written as itself, or -1 when the GSM default
// alphabet has no septet of that code for it.
int PlainSeptet(unsigned char c) {
  if (c == '@') return 0x00;
  if (c == '$') return 0x02;
  if (c == '\n' || c == '\r') return c;
  if (c < 0x20 || c > 0x7F) return -1;
  return kForms[c] == nullptr ? c : -1;
}

void AppendUtf8(std::string& out, unsigned codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

void AppendSeptets(std::string& out, const char* septets, int count) {
  char utf8[16];
  GsmToUtf8(septets, count, utf8, sizeof utf8);
  out += utf8;
}

}  // namespace

std::string Utf8ToCimdText(const char* text, size_t maxSeptets) {
  if (text == nullptr) text = "";
  // A character takes at most two septets, and at least one byte.
  const size_t room = std::min<size_t>(2 * std::strlen(text) + 2, kMaxGsmSeptets);
  std::string septets(room, '\0');
  int count = static_cast<int>(room);
  Utf8ToGsm(text, septets.data(), &count);
  std::string out;
  size_t used = 0;
  for (int i = 0; i < count; ++i) {
    const unsigned char s = static_cast<unsigned char>(septets[i]);
    const bool pair = s == kEscape;
    if (pair && i + 1 >= count) break;
    used += pair ? 2 : 1;
    if (used > maxSeptets) break;
    if (pair) {
      out += "_XX";
      AppendForm(out, static_cast<unsigned char>(septets[++i]));
    } else {
      AppendForm(out, s);
    }
  }
  return out;
}

std::string SeptetsToCimdText(std::string_view septets) {
  std::string out;
  for (size_t i = 0; i < septets.size(); ++i) {
    const unsigned char s = static_cast<unsigned char>(septets[i]);
    if (s != kEscape) {
      AppendForm(out, s);
    } else if (i + 1 < septets.size()) {
      out += "_XX";
      AppendForm(out, static_cast<unsigned char>(septets[++i]));
    }
  }
  return out;
}

std::string CimdTextToUtf8(std::string_view text) {
  std::string out;
  bool escaped = false;  // "_XX" was read: the next septet is from the extension table
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    int septet = -1;
    size_t used = 1;
    if (c == '_' && i + 2 < text.size()) {
      septet = CombinationSeptet(text[i + 1], text[i + 2]);
      if (septet >= 0) used = 3;
    }
    if (septet < 0 && c != '_') septet = PlainSeptet(c);
    if (septet == kEscape) {
      escaped = true;
      i += used;
      continue;
    }
    if (escaped) {
      escaped = false;
      if (septet >= 0) {
        const char pair[2] = {kEscape, static_cast<char>(septet)};
        AppendSeptets(out, pair, 2);
        i += used;
        continue;
      }
    }
    if (septet >= 0) {
      const char one[1] = {static_cast<char>(septet)};
      AppendSeptets(out, one, 1);
    } else if (c == '_' && i + 2 < text.size()) {
      // Not a combination this alphabet knows: kept as it stands.
      out.append(text.substr(i, 3));
      used = 3;
    } else {
      AppendUtf8(out, c);  // ASCII the alphabet lacks, or Latin-1
    }
    i += used;
  }
  return out;
}

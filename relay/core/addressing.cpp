// Number normalisation, prefixes, suffixes and patterns (addressing.h).
#include "relay/core/addressing.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/base/debug_log.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "relay/core/relay_settings.h"

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The country codes: +1 and +7; the listed two-digit codes; and for every
// other two-digit start its ten three-digit codes.  Built once; the table
// is prefix-free.
const std::vector<std::string>& CountryCodes() {
  // A function-local static is filled on the first call and only read afterwards, so the reference
  // returned stays valid for the rest of the run.
  static const std::vector<std::string> codes = [] {
    static constexpr int kTwoDigit[] = {20, 27, 28, 30, 31, 32, 33, 34, 36, 39, 40, 41,
                                        42, 43, 44, 45, 46, 47, 48, 49, 51, 52, 53, 54,
                                        55, 56, 57, 58, 60, 61, 62, 63, 64, 65, 66, 81,
                                        82, 83, 84, 86, 89, 90, 91, 92, 93, 94, 95, 98};
    static constexpr int kThreeDigitStarts[] = {21, 22, 23, 24, 25, 26, 29, 35, 37, 38, 50,
                                                59, 67, 68, 69, 80, 85, 87, 88, 96, 97, 99};
    std::vector<std::string> out = {"+1", "+7"};
    for (int code : kTwoDigit) out.push_back("+" + std::to_string(code));
    // 35 gives "+350" to "+359". A start must stand in just one of the two lists: with 35 in both,
    // "+35" would be found first and hide all ten.
    for (int start : kThreeDigitStarts)
      for (int last = 0; last < 10; ++last) out.push_back("+" + std::to_string(start * 10 + last));
    return out;
  }();
  return codes;
}

void LogRewrite(const std::string& before, const std::string& after) {
  DebugLog("NormalizePhoneNumber", "Normalized %s to %s", before.c_str(), after.c_str());
}

// The views need not end in a NUL, so their lengths are passed with "%.*s".
void LogPattern(const char* what, std::string_view pattern, std::string_view address) {
  std::fprintf(stderr, "CheckPatternMatch:  %s - patternString=%.*s - inString=%.*s\r\n", what,
               static_cast<int>(pattern.size()), pattern.data(), static_cast<int>(address.size()),
               address.data());
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool IsVaspAccount(std::string_view account) {
  return StartsWithNoCase(account, "VASP:") != 0;
}

// The result is a view into `address` and lives no longer than its text. "123/TYPE=PLMN" gives
// "123"; RoutingSuffixOf cuts at the same place, so the two results together make up the whole
// address.
std::string_view WithoutRoutingSuffix(std::string_view address) {
  size_t at = FindTextNoCase(address, kRoutingSuffixStart);
  return at == std::string_view::npos ? address : address.substr(0, at);
}

std::string_view RoutingSuffixOf(std::string_view address) {
  size_t at = FindTextNoCase(address, kRoutingSuffixStart);
  return at == std::string_view::npos ? std::string_view() : address.substr(at);
}

std::string GetCountryCode(std::string_view number) {
  if (number.empty() || number[0] != '+') return "";
  // A number shorter than a code cannot equal it, so "+4" yields "". Since no code begins another,
  // the order of the table does not matter.
  for (const std::string& code : CountryCodes())
    if (number.substr(0, code.size()) == code) return code;
  return "";
}

// The "+" counts as one, so "+4412" gives 5 and "4412" gives 4. Anything behind the first other
// character, such as a routing suffix, is not counted.
size_t CountNumberDigits(std::string_view text) {
  size_t count = 0;
  size_t i = 0;
  if (!text.empty() && text[0] == '+') {
    count = 1;
    i = 1;
  }
  while (i < text.size() && IsDigit(text[i])) {
    ++count;
    ++i;
  }
  return count;
}

int GetMsisdnLocalPrefix(std::string_view countryCode, std::string& prefix) {
  if (!countryCode.empty() && countryCode[0] == '+') countryCode.remove_prefix(1);
  // The general prefix goes in first because it is also the default for the lookup below.
  // `countryCode` must not be a view into `prefix`, which is overwritten here before the key is
  // built.
  prefix = gRelaySettings.msisdnHeaderLocalPrefix;
  if (!countryCode.empty()) {
    const std::string key = "MSISDNHeaderLocalPrefix" + std::string(countryCode.substr(0, 40));
    prefix = ReadMirelKey(key.c_str(), prefix.c_str(), 41);
  }
  return prefix.empty() ? 0 : 1;
}

void NormalizePhoneNumber(std::string_view reference, std::string& number) {
  const RelaySettings& s = gRelaySettings;
  if (number.empty() || number[0] == '+') return;
  const size_t count = CountNumberDigits(number);
  // `count` covers leading digits only, so while a short code length is set, text that starts with
  // no digit counts 0 and is left alone too.
  if (s.shortCodeMaxLength != 0 && count <= s.shortCodeMaxLength) return;

  const std::string code = GetCountryCode(reference);
  if (s.localNumberMaxLength != 0 && !s.localNumberPrefix.empty() &&
      count <= s.localNumberMaxLength) {
    // This needs no country code: the prefix stays on the number even when the function returns
    // below because `code` is empty.
    number = s.localNumberPrefix + number;
  } else if (s.localNumberMaxLength != 0 && s.cityCodeLength != 0 &&
             count == s.localNumberMaxLength && !code.empty()) {
    // Reached for a full-length local number when no local prefix is configured. The city code is
    // borrowed from the reference, if that has exactly city plus local digits. With lengths 3 and
    // 7, reference "+12125550100" turns "5550123" into "2125550123", and the steps below make it
    // "+12125550123".
    std::string_view national = reference.substr(code.size());
    if (CountNumberDigits(national) == s.localNumberMaxLength + s.cityCodeLength)
      number = std::string(national.substr(0, s.cityCodeLength)) + number;
  }
  if (code.empty()) return;

  // Taken after the local steps, so the log shows the number with any local prefix or city code
  // already added.
  const std::string before = number;
  const std::string_view digits = std::string_view(code).substr(1);
  // The tests run from the most to the least complete form, and the first that fits decides. For
  // "+44", "447700900123" only gains its "+", and "0049301234" becomes "+49301234", keeping its
  // own country. "00" has to be tested before the local prefix, since a prefix of "0" would match
  // it as well.
  if (number.compare(0, digits.size(), digits) == 0) {
    number = "+" + number;
  } else if (number.compare(0, 2, "00") == 0) {
    number = "+" + number.substr(2);
  } else if (code == "+1" && number.compare(0, 3, "011") == 0) {
    number = "+" + number.substr(3);
  } else {
    std::string localPrefix;
    GetMsisdnLocalPrefix(code, localPrefix);
    if (!localPrefix.empty() && number.compare(0, localPrefix.size(), localPrefix) == 0) {
      if (!s.msisdnHeaderDNCode.empty()) {
        // Only the first occurrence of the DN code is considered, and its offset is counted with
        // the local prefix still in front.
        size_t at = number.find(s.msisdnHeaderDNCode);
        if (at != std::string::npos && at >= s.msisdnHeaderDNOffsetMin &&
            at <= s.msisdnHeaderDNOffsetMax) {
          number.erase(at, s.msisdnHeaderDNCode.size());
        }
      }
      // Tested again because erasing the DN code may have changed how the number begins. With
      // prefix "0", "07700900123" becomes "7700900123" and then "+447700900123" for "+44".
      if (number.compare(0, localPrefix.size(), localPrefix) == 0)
        number.erase(0, localPrefix.size());
    }
    number = code + number;
  }
  LogRewrite(before, number);
}

// With the rules "00:+, 0:+44", "0049301" becomes "+49301" and "07700" becomes "+447700". The
// first hit ends the search, so a longer prefix must stand before a shorter one that begins it,
// and a replacement is never converted again.
void ConvertRecipientPrefix(std::string& number) {
  const std::string& rules = gRelaySettings.msisdnRecipientPrefixConvert;
  if (number.empty() || rules.empty()) return;
  size_t start = 0;
  while (start <= rules.size()) {
    size_t comma = rules.find(',', start);
    std::string_view rule(rules.data() + start,
                          (comma == std::string::npos ? rules.size() : comma) - start);
    while (!rule.empty() && rule.front() == ' ') rule.remove_prefix(1);
    size_t colon = rule.find(':');
    // A rule without a colon or with nothing before it is skipped. An empty replacement is allowed
    // and just removes the prefix.
    if (colon != std::string_view::npos && colon > 0) {
      std::string_view prefix = rule.substr(0, colon);
      if (StartsWithNoCase(number, prefix)) {
        number = std::string(rule.substr(colon + 1)) + number.substr(prefix.size());
        return;
      }
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

bool IsDefaultCountryNumber(std::string_view number) {
  const std::string& code = gRelaySettings.msisdnHeaderDefaultCountryCode;
  // The setting holds the code without "+", so the comparison starts at the number's second
  // character.
  return !code.empty() && number.size() > code.size() && number[0] == '+' &&
         number.substr(1, code.size()) == code;
}

// With code "44" and local prefix "0", "+447700900123" becomes "07700900123".
std::string ConvertToLocalNumber(std::string_view number) {
  if (!IsDefaultCountryNumber(number)) return std::string(number);
  return gRelaySettings.msisdnHeaderLocalPrefix +
         std::string(number.substr(1 + gRelaySettings.msisdnHeaderDefaultCountryCode.size()));
}

// `i` walks the pattern and `j` the address; the result is a match only when both reach their ends
// together, unless a "*" decides earlier. "+44*" matches "+441" but not "+44", as a final "*"
// needs a character.
bool CheckPatternMatch(std::string_view pattern, std::string_view address) {
  size_t i = 0;
  size_t j = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '*') {
      if (i + 1 == pattern.size() || pattern[i + 1] == '*' || pattern[i + 1] == '?') {
        const bool left = j < address.size();
        LogPattern(left ? "Found Match1" : "No Match", pattern, address);
        return left;
      }
      size_t runEnd = pattern.find_first_of("*?", i + 1);
      if (runEnd == std::string_view::npos) runEnd = pattern.size();
      std::string_view run = pattern.substr(i + 1, runEnd - i - 1);
      // The first place of the run is final. "*12" fails on "1212": the run is found at 0, `j`
      // becomes 2 and two characters are left over. The "*" may cover nothing, so "*12" does match
      // "12".
      size_t at = address.find(run, j);
      // Leaving here keeps `i` on the "*", short of the pattern's end, so the test below reports
      // no match.
      if (at == std::string_view::npos) break;
      j = at + run.size();
      i = runEnd;
      continue;
    }
    if (j >= address.size() || (c != '?' && address[j] != c)) break;
    ++i;
    ++j;
  }
  const bool match = i == pattern.size() && j == address.size();
  LogPattern(match ? "Found Match2" : "No Match", pattern, address);
  return match;
}

bool MatchPatternList(std::string_view address, std::string_view patterns) {
  size_t start = 0;
  // `start` may equal the size, after a final comma or for an empty list; the pattern is then
  // empty and ends the search without a match.
  while (start <= patterns.size()) {
    size_t comma = patterns.find(',', start);
    std::string_view one = TrimBlanks(patterns.substr(
        start, (comma == std::string_view::npos ? patterns.size() : comma) - start));
    if (one.empty()) return false;
    if (CheckPatternMatch(one, address)) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

namespace {

// Removes matching pairs around the whole text, as long as there are any.
std::string StripEnclosingPairs(std::string text) {
  static constexpr const char* kPairs[] = {"\"\"", "''", "<>", "()", "[]"};
  bool changed = true;
  while (changed && text.size() >= 2) {
    changed = false;
    for (const char* pair : kPairs) {
      if (text.front() == pair[0] && text.back() == pair[1]) {
        text = text.substr(1, text.size() - 2);
        changed = true;
        break;
      }
    }
  }
  return text;
}

// The end loses blanks and control characters, the front blanks only. The cast keeps UTF-8 bytes,
// which may be negative as plain char, from being cut as control characters.
std::string TrimAddress(std::string text) {
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.pop_back();
  size_t lead = 0;
  while (lead < text.size() && text[lead] == ' ') ++lead;
  return text.substr(lead);
}

// The text from `open` (an "<") to its matching ">" (nested "<" counted),
// or to the end.
std::string AngleContent(const std::string& text, size_t open) {
  // `open` must be the place of a "<", so that the depth starts at 1. "<a<b>c>" gives "a<b>c".
  int depth = 0;
  for (size_t k = open; k < text.size(); ++k) {
    if (text[k] == '<') ++depth;
    if (text[k] == '>' && --depth == 0) return text.substr(open + 1, k - open - 1);
  }
  return text.substr(open + 1);
}

// The header value up to its first control character, at most 250
// characters.
std::string HeaderValueText(std::string_view headerValue) {
  std::string value;
  for (char c : headerValue.substr(0, 250)) {
    // Bytes 0 to 13 end the value, which includes tab as well as CR and LF, so nothing from a
    // following header line gets in. The limit of 250 counts bytes.
    if (static_cast<unsigned char>(c) <= 13) break;
    value += c;
  }
  return value;
}

// The place of the ")" that closes the comment opened at `open` (nested
// comments counted), or the text's size when it is not closed.
size_t CommentClose(const std::string& text, size_t open) {
  int depth = 0;
  size_t close = open;
  for (; close < text.size(); ++close) {
    if (text[close] == '(') ++depth;
    if (text[close] == ')' && --depth == 0) break;
  }
  return close;
}

// The place of the first "<" outside quoted texts and comments, or npos.
size_t FindAddressAngle(const std::string& value) {
  bool quoted = false;
  int comment = 0;
  for (size_t k = 0; k < value.size(); ++k) {
    const char c = value[k];
    if (c == '"' && comment == 0) quoted = !quoted;
    if (quoted) continue;
    if (c == '(') ++comment;
    if (c == ')' && comment > 0) --comment;
    if (c == '<' && comment == 0) return k;
  }
  return std::string::npos;
}

}  // namespace

std::string ExtractEMailAddress(std::string_view headerValue) {
  const std::string value = HeaderValueText(headerValue);
  std::string result;
  if (const size_t angle = FindAddressAngle(value); angle != std::string::npos) {
    result = AngleContent(value, angle);
  } else {
    // Without such an angle the whole value is the starting point, and text between braces is
    // passed over in the search for a comment.
    result = value;
    int braces = 0;
    for (size_t k = 0; k < value.size(); ++k) {
      const char c = value[k];
      if (c == '{') ++braces;
      if (c == '}' && braces > 0) --braces;
      if (braces != 0) continue;
      if (c == '(') {
        const size_t close = CommentClose(value, k);
        result = value.substr(0, k) + (close < value.size() ? value.substr(close + 1) : "");
        break;
      }
      // Quotes are not tracked in this scan, so an angle address that sits wholly inside quotes is
      // still found here.
      if (c == '<') {
        result = AngleContent(value, k);
        break;
      }
    }
  }
  result = StripEnclosingPairs(TrimAddress(result));
  // Removes escaped quotes around the first part of the address. The first form still has its
  // outer quotes because text such as "@x.org" follows them; the second is what remains when
  // StripEnclosingPairs has already taken the outer pair. Without a closing mark the result stays
  // as it is.
  if (result.compare(0, 3, "\"\\\"") == 0) {
    size_t close = result.find("\\\"\"", 3);
    if (close != std::string::npos) result = result.substr(3, close - 3) + result.substr(close + 3);
  } else if (result.compare(0, 2, "\\\"") == 0) {
    size_t close = result.find("\\\"", 2);
    if (close != std::string::npos) result = result.substr(2, close - 2) + result.substr(close + 2);
  }
  return result;
}

std::string ExtractEMailDisplayName(std::string_view headerValue) {
  const std::string value = HeaderValueText(headerValue);
  if (const size_t angle = FindAddressAngle(value); angle != std::string::npos) {
    const std::string inside = AngleContent(value, angle);
    // The 2 stands for the "<" and ">". An unclosed "<" has no ">" to skip, and without the
    // minimum the position would lie one past the end and substr would throw.
    const size_t after = std::min(value.size(), angle + inside.size() + 2);
    return StripEnclosingPairs(TrimAddress(value.substr(0, angle) + value.substr(after)));
  }
  int braces = 0;
  for (size_t k = 0; k < value.size(); ++k) {
    const char c = value[k];
    if (c == '{') ++braces;
    if (c == '}' && braces > 0) --braces;
    if (braces != 0 || c != '(') continue;
    const size_t close = CommentClose(value, k);
    return StripEnclosingPairs(TrimAddress(value.substr(k + 1, close - k - 1)));
  }
  // With neither angle nor comment the whole value is the name, so a bare address is returned as
  // its own display name.
  return StripEnclosingPairs(TrimAddress(value));
}

// The address changes only when the result is true. The new value is not looked up again, so one
// short code cannot lead to another.
bool MapShortCode(std::string& address) {
  const std::string key(WithoutRoutingSuffix(address));
  if (key.empty()) return false;
  std::string value = ReadSettingText(SettingsFile::kMirel, "ShortCode", key.c_str(), "", 500);
  if (value.empty()) return false;
  address = value;
  return true;
}

bool IsSafeTemplateName(std::string_view name) {
  // Dots are allowed singly, so ".." needs its own test; slashes, backslashes, colons, NULs and
  // bytes of 0x80 and above fail the character test below.
  if (name.empty() || name.size() > 64 || name.find("..") != std::string_view::npos) return false;
  for (char c : name)
    if (!IsDigit(c) && !(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z') && c != '.' && c != '_' &&
        c != '-')
      return false;
  return true;
}

bool StripOutsideRoutingSuffix(std::string& recipient, bool trusted) {
  const bool email = recipient.find('@') != std::string::npos;
  if (trusted && !email) {
    const size_t at = FindTextNoCase(recipient, "/TYPE=WAPP:");
    // "/TYPE=WAPP:" has 11 characters, so the name starts at `at` + 11, and erasing from `at` + 10
    // removes the colon too. An empty name is refused, so a bare "/TYPE=WAPP:" also shrinks to
    // "/TYPE=WAPP". Other suffixes of a trusted number stay untouched.
    if (at == std::string::npos || IsSafeTemplateName(std::string_view(recipient).substr(at + 11)))
      return false;
    recipient.erase(at + 10);
    return true;
  }
  size_t at = FindTextNoCase(recipient, kRoutingSuffixStart);
  if (at == std::string::npos) return false;
  // An e-mail address's "/TYPE=" may be part of the address itself; only a
  // suffix after the domain is cut.
  if (email && recipient.find('@') > at) return false;
  recipient.erase(at);
  return true;
}

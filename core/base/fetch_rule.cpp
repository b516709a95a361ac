// The rule of fetches named from outside (fetch_rule.h): address ranges,
// the allow list, and the fetch that applies both.
#include "core/base/fetch_rule.h"

#include <array>
#include <cstdint>
#include <optional>

#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"

namespace {

constexpr unsigned kAllowHostsBound = 2000;

using IPv4 = std::array<uint8_t, 4>;
using IPv6 = std::array<uint8_t, 16>;

// Only a complete pair is removed, so "[::1]" becomes "::1" while "[::1" stays as it is and later
// fails to parse. The size test comes first because front() and back() must not be called on an
// empty view.
std::string_view StripBrackets(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// Four decimal numbers of at most 255 between three dots.  Leading zeros are
// refused: some resolvers read them as octal, so "0177.0.0.1" must not pass
// as the public-looking 177.0.0.1.
std::optional<IPv4> ParseIPv4(std::string_view text) {
  IPv4 bytes{};
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    size_t start = at;
    unsigned value = 0;
    // At most three digits are taken, so the value cannot exceed 999 or overflow. In "1234.0.0.1"
    // the scan stops before the 4, and the next part then fails because it finds no dot there.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
    }
    size_t digits = at - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    bytes[part] = static_cast<uint8_t>(value);
  }
  // Text left over after the fourth number, as in "1.2.3.4.5", refuses the whole address.
  if (at != text.size()) return std::nullopt;
  return bytes;
}

// IPv6 text: groups of one to four hexadecimal digits, one "::" at most, an
// IPv4 tail allowed in the last 32 bits, a zone ("%eth0") ignored.
std::optional<IPv6> ParseIPv6(std::string_view text) {
  text = text.substr(0, text.find('%'));
  std::array<uint16_t, 8> groups{};
  int count = 0;
  int gap = -1;  // where "::" stands, in groups
  size_t at = 0;
  if (text.substr(0, 2) == "::") {
    gap = 0;
    at = 2;
  } else if (!text.empty() && text[0] == ':') {
    return std::nullopt;
  }
  while (at < text.size()) {
    size_t end = text.find(':', at);
    std::string_view piece = text.substr(at, end == std::string_view::npos ? end : end - at);
    if (piece.find('.') != std::string_view::npos) {
      std::optional<IPv4> tail = ParseIPv4(piece);
      // The tail fills two of the eight groups, so at most six may stand before it and no colon
      // may follow.
      if (!tail || end != std::string_view::npos || count > 6) return std::nullopt;
      groups[count++] = static_cast<uint16_t>((*tail)[0] << 8 | (*tail)[1]);
      groups[count++] = static_cast<uint16_t>((*tail)[2] << 8 | (*tail)[3]);
      at = text.size();
      break;
    }
    // An empty piece means a colon where a group should begin, as the third one in ":::". The
    // count test keeps the write below inside the array.
    if (piece.empty() || piece.size() > 4 || count >= 8) return std::nullopt;
    unsigned value = 0;
    for (char c : piece) {
      if (!IsHexDigit(c)) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(HexDigitValue(static_cast<unsigned char>(c)));
    }
    groups[count++] = static_cast<uint16_t>(value);
    if (end == std::string_view::npos) {
      at = text.size();
    } else if (text.substr(end, 2) == "::") {
      if (gap >= 0) return std::nullopt;
      // The gap is the number of groups read before "::". Text may end right after it, as in
      // "fe80::".
      gap = count;
      at = end + 2;
    } else {
      at = end + 1;
      if (at == text.size()) return std::nullopt;  // a trailing single ":"
    }
  }
  // Without "::" all eight groups must be written out, which also refuses empty text. With it at
  // most seven may be, so the gap stands for at least one zero group.
  if (gap < 0 ? count != 8 : count > 7) return std::nullopt;
  IPv6 bytes{};
  int out = 0;
  for (int i = 0; i < count; ++i) {
    // Groups after the gap move to the end of the address. For "fe80::1" count is 2 and gap is 1,
    // so the second group skips six places and lands in group 7. When "::" ends the text this
    // never fires, and the remaining bytes keep their initial zeros.
    if (i == gap) out += 8 - count;
    bytes[2 * out] = static_cast<uint8_t>(groups[i] >> 8);
    bytes[2 * out + 1] = static_cast<uint8_t>(groups[i] & 0xFF);
    ++out;
  }
  return bytes;
}

bool IsPublicIPv4(const IPv4& a) {
  if (a[0] == 0 || a[0] == 10 || a[0] == 127 || a[0] >= 224) return false;
  // The mask keeps the top two bits, so this covers second bytes 64 to 127. Likewise the masks
  // below cover 172.16 to 172.31 and 198.18 to 198.19.
  if (a[0] == 100 && (a[1] & 0xC0) == 64) return false;  // shared address space
  if (a[0] == 169 && a[1] == 254) return false;
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return false;
  if (a[0] == 192 && a[1] == 0 && a[2] == 0) return false;
  if (a[0] == 192 && a[1] == 168) return false;
  if (a[0] == 198 && (a[1] & 0xFE) == 18) return false;  // benchmarking
  return true;
}

bool IsPublicIPv6(const IPv6& a) {
  bool zeroTo10 = true;  // the first 80 bits are zero
  for (int i = 0; i < 10; ++i) zeroTo10 = zeroTo10 && a[i] == 0;
  const IPv4 tail{a[12], a[13], a[14], a[15]};
  if (zeroTo10 && a[10] == 0xFF && a[11] == 0xFF) return IsPublicIPv4(tail);  // mapped
  if (zeroTo10 && a[10] == 0 && a[11] == 0) return false;  // ::, ::1, IPv4-compatible
  const bool nat64 = a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xFF && a[3] == 0x9B;
  if (nat64) {
    bool zeros = true;
    for (int i = 4; i < 12; ++i) zeros = zeros && a[i] == 0;
    if (zeros) return IsPublicIPv4(tail);
  }
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;  // link-local
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0) return false;  // old site-local
  if ((a[0] & 0xFE) == 0xFC) return false;                  // unique local
  if (a[0] == 0xFF) return false;                           // multicast
  return true;
}

// "*" matches any run (none included); everything else one character,
// ignoring case.
bool MatchHostPattern(std::string_view pattern, std::string_view text) {
  // On a mismatch the scan returns to the latest "*" and lets it swallow one more character;
  // earlier stars need no second try. With "*ab" on "aab", the b fails against the second a, so
  // resume goes from 0 to 1 and the rest matches.
  size_t p = 0;
  size_t t = 0;
  size_t star = std::string_view::npos;
  size_t resume = 0;
  while (t < text.size()) {
    // Tested before the literal comparison, so that a "*" in the pattern acts as a wildcard even
    // where the text itself holds one.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && ToLowerChar(static_cast<unsigned char>(pattern[p])) ==
                                         ToLowerChar(static_cast<unsigned char>(text[t]))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up here; any pattern character still left, other than trailing stars, means
  // no match.
  return p == pattern.size();
}

// Only the view is narrowed, so the result points into the caller's text and must not outlive it.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An entry written as an address: digits, dots and "*" ("10.1.2.*", "*"),
// or anything with a ":" (IPv6).  Such an entry is held against the
// address alone, never against the name: "10.1.2.*" must not admit the
// name "10.1.2.example.net", which may resolve anywhere.
bool IsAddressPattern(std::string_view entry) {
  if (entry.find(':') != std::string_view::npos) return true;
  for (char c : entry) {
    if ((c < '0' || c > '9') && c != '.' && c != '*') return false;
  }
  return true;
}

// A rule of nothing but separators, such as " , ", counts as not set, so the public-address
// default applies instead of a list that admits nobody.
bool IsBlankRule(std::string_view rule) {
  for (char c : rule) {
    if (c != ' ' && c != '\t' && c != ',') return false;
  }
  return true;
}

}  // namespace

// Text that parses as neither form gives 0, so an unreadable address is refused under the default
// rule.
int IsPublicAddress(std::string_view address) {
  address = StripBrackets(TrimBlanks(address));
  if (std::optional<IPv4> v4 = ParseIPv4(address)) return IsPublicIPv4(*v4) ? 1 : 0;
  if (std::optional<IPv6> v6 = ParseIPv6(address)) return IsPublicIPv6(*v6) ? 1 : 0;
  return 0;
}

int IsFetchAdmitted(std::string_view allowHosts, std::string_view host, std::string_view address) {
  host = StripBrackets(TrimBlanks(host));
  address = StripBrackets(TrimBlanks(address));
  // The public-address test applies only here; once the list has an entry, the list alone decides.
  if (IsBlankRule(allowHosts)) return IsPublicAddress(address);
  while (!allowHosts.empty()) {
    size_t comma = allowHosts.find(',');
    std::string_view entry = StripBrackets(TrimBlanks(allowHosts.substr(0, comma)));
    // Empty entries, as between two commas, are skipped: an empty pattern counts as an address
    // pattern and would match an empty address.
    if (!entry.empty() && MatchHostPattern(entry, IsAddressPattern(entry) ? address : host)) {
      return 1;
    }
    // Without this exit the last entry would repeat forever, since npos + 1 wraps to 0 and nothing
    // would be removed.
    if (comma == std::string_view::npos) break;
    allowHosts.remove_prefix(comma + 1);
  }
  return 0;
}

std::string ReadUrlFetchAllowHosts() {
  return ReadTolvaKey(kUrlFetchAllowHostsKey, "", kAllowHostsBound);
}

int RetrieveOutsideURL(const std::string& url, size_t maxBytes, const std::atomic<int>* stop,
                       HttpResult& result) {
  HttpRequest request;
  request.url = url;
  request.idleSeconds = kOutsideFetchIdleSeconds;
  request.stop = stop;
  // The rule travels with the request instead of being applied here, because the address is not
  // known before the name is resolved.
  request.checkAdmission = true;
  // Read once for each fetch, so a changed setting takes effect from the next call.
  request.allowHosts = ReadUrlFetchAllowHosts();
  request.maxBytes = maxBytes != 0 ? maxBytes : kMaxFetchedContentBytes;
  return RetrieveURL(request, result);
}

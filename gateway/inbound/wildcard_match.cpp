// WildcardMatch: one pass over the text that remembers the last "*" and,
// on a mismatch, lets that star take one more character.  Each star only
// moves forward, so a pattern of many stars costs at most pattern length
// times text length steps, never an exponential search.
#include "gateway/inbound/wildcard_match.h"

#include <cstddef>

#include "core/base/text_utils.h"

int WildcardMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0;
  size_t t = 0;
  size_t starAt = std::string_view::npos;  // pattern position just after the last "*"
  size_t starText = 0;                     // text position that star has reached
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starAt = ++p;
      starText = t;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || ToLowerChar(static_cast<unsigned char>(pattern[p])) ==
                                         ToLowerChar(static_cast<unsigned char>(text[t])))) {
      ++p;
      ++t;
    } else if (starAt != std::string_view::npos) {
      p = starAt;
      t = ++starText;
    } else {
      return 0;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size() ? 1 : 0;
}

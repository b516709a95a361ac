// Token replacement, escaping and URL encoding for the relay's templates.
#include "relay/content/text_templates.h"

#include <cstring>

#include "core/base/text_utils.h"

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
  const int replaced = ReplaceAllNoCase(work, token ? token : "", value ? value : "", maximumLength);
  std::memcpy(text, work.c_str(), work.size() + 1);
  return replaced;
}

// The readers of modem answers (modem_replies.h).  Each walks the answer
// with pointers that stop at its NUL; nothing is copied beyond the limits
// the header names.
#include "gateway/links/modem_replies.h"

#include <strings.h>

#include <cctype>
#include <cstring>

namespace {

// The limit counts the leading "+", so at most 49 digits are kept; a longer number comes back cut,
// not refused.
constexpr size_t kMaxOwnNumber = 50;
// Counts the "+" as well: "+1234" is refused, "+12345" passes.
constexpr size_t kMinSmsc = 6;

bool IsDigit(char c) {
  // The cast matters because isdigit is undefined for a negative char, which a byte above 127
  // becomes where char is signed.
  return isdigit(static_cast<unsigned char>(c)) != 0;
}

const char* SkipBlanks(const char* at) {
  while (*at == ' ' || *at == '\t') ++at;
  return at;
}

// Just past `tag` in `answer`, or null.
const char* After(const char* answer, const char* tag, bool ignoreCase) {
  // A null answer thus reads as a missing tag, so the parsers that start here need no null check
  // of their own.
  if (answer == nullptr) return nullptr;
  const char* at = ignoreCase ? strcasestr(answer, tag) : strstr(answer, tag);
  return at == nullptr ? nullptr : at + strlen(tag);
}

}  // namespace

int ParseCmgsReference(const char* answer) {
  const char* at = After(answer, "+CMGS:", true);
  if (at == nullptr) return -1;
  at = SkipBlanks(at);
  if (!IsDigit(*at)) return -1;
  // The loop stops once the value passes 255, so no run of digits can overflow it: "2560" stops at
  // 256 and gives -1.
  long reference = 0;
  while (IsDigit(*at) && reference <= 255) reference = reference * 10 + (*at++ - '0');
  return reference > 255 ? -1 : static_cast<int>(reference);
}

std::string ParseCscaNumber(const char* answer) {
  const char* at = After(answer, "+CSCA:", true);
  if (at == nullptr) return "";
  at = SkipBlanks(at);
  if (*at == '"') ++at;
  // A number without "+" is refused here, whereas ParseCnumNumber supplies the sign itself.
  if (*at != '+') return "";
  std::string number = "+";
  for (++at; IsDigit(*at); ++at) number += *at;
  const bool ended = *at == '"' || *at == ',' || *at == ' ' || *at == '\0';
  if (number.size() < kMinSmsc || !ended) return "";
  return number;
}

std::string ParseCnumNumber(const char* answer) {
  const char* at = After(answer, "+CNUM:", false);
  if (at == nullptr) return "";
  while (*at != '\0' && *at != ',' && *at != '\r' && *at != '\n') ++at;
  // The scan also stops at the line end, so a comma on a later line is never taken for this one's.
  if (*at != ',') return "";
  ++at;
  if (*at == '"') ++at;
  if (*at == '+') ++at;
  std::string number = "+";
  for (; IsDigit(*at) && number.size() < kMaxOwnNumber; ++at) number += *at;
  return number.size() > 1 ? number : "";
}

std::vector<std::string> ParseCnmiValues(const char* answer) {
  std::vector<std::string> values;
  const char* at = After(answer, "+CNMI:", true);
  if (at == nullptr) return values;
  std::string value;
  // Each comma or line end closes a value, and an empty one keeps its place: "2,1,,0" gives "2",
  // "1", "" and "0".
  for (;; ++at) {
    const char c = *at;
    if (c == ',' || c == '\0' || c == '\r' || c == '\n') {
      size_t b = value.find_first_not_of(' ');
      size_t e = value.find_last_not_of(' ');
      values.push_back(b == std::string::npos ? "" : value.substr(b, e - b + 1));
      value.clear();
      if (c != ',') break;
      if (values.size() >= 16) break;  // no modem reports more
      continue;
    }
    // Characters past the 16th are dropped, leading blanks included in the count.
    if (value.size() < 16) value += c;
  }
  // A bare tag yields one empty value, which means no settings; "," yields two and is kept.
  if (values.size() == 1 && values[0].empty()) values.clear();
  return values;
}

CpmsStorages ParseCpmsStorages(const char* answer) {
  CpmsStorages s;
  if (answer == nullptr || strstr(answer, "+CPMS:") == nullptr) return s;
  s.found = true;
  // The quotes are part of the search, so SM inside a longer word does not match.
  s.sm = strstr(answer, "\"SM\"") != nullptr;
  s.me = strstr(answer, "\"ME\"") != nullptr;
  s.sr = strstr(answer, "\"SR\"") != nullptr;
  s.mt = strstr(answer, "\"MT\"") != nullptr;
  return s;
}

int ParseCfunValue(const char* answer) {
  const char* at = After(answer, "+CFUN:", true);
  if (at == nullptr) return -1;
  at = SkipBlanks(at);
  if (!IsDigit(*at)) return -1;
  // The loop ends at 1000 or more, which prevents overflow: "12345" returns 1234, not -1.
  int value = 0;
  while (IsDigit(*at) && value < 1000) value = value * 10 + (*at++ - '0');
  return value;
}

bool CfunTakesResetParameter(const char* answer) {
  const char* at = After(answer, "+CFUN:", true);
  if (at == nullptr) return false;
  at = SkipBlanks(at);
  if (*at != '(') return false;
  while (*at != '\0' && *at != ')' && *at != '\r' && *at != '\n') ++at;
  if (*at != ')') return false;
  // "(0,1,4),(0,1)" gives true, "(0,1)" alone false; commas inside the first list do not count.
  return *SkipBlanks(at + 1) == ',';
}

bool CopsAnswered(const char* answer) {
  return After(answer, "+COPS:", true) != nullptr;
}

bool CopsHasOperator(const char* answer) {
  const char* at = After(answer, "+COPS:", true);
  if (at == nullptr) return false;
  at = SkipBlanks(at);
  if (!IsDigit(*at)) return false;
  while (IsDigit(*at)) ++at;
  // "0,0" gives true, a lone "0" false.
  return *SkipBlanks(at) == ',';
}

bool CregNotRegistered(const char* answer) {
  const char* at = After(answer, "+CREG:", true);
  if (at == nullptr) return false;
  at = SkipBlanks(at);
  if (!IsDigit(*at)) return false;
  while (IsDigit(*at)) ++at;
  at = SkipBlanks(at);
  if (*at != ',') return false;
  at = SkipBlanks(at + 1);
  // The second test rejects a longer number such as "01"; at[1] is read only when at[0] is not the
  // NUL.
  return at[0] == '0' && !IsDigit(at[1]);
}

bool CsmsPhase2Plus(const char* answer) {
  const char* at = After(answer, "+CSMS:", true);
  if (at == nullptr) return false;
  at = SkipBlanks(at);
  return at[0] == '1' && at[1] == ',';
}

bool IsWavecomAnswer(const char* answer) {
  return answer != nullptr && strcasestr(answer, "WAVECOM") != nullptr;
}

bool IsNokiaAnswer(const char* answer) {
  return answer != nullptr && strcasestr(answer, "Nokia") != nullptr;
}

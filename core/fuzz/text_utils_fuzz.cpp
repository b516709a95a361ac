// libFuzzer target for the small text parsers that read outside text: host
// and port splitting, URL hosts, dotted IPv4 tests and IP patterns, comma
// and name lists, the case-blind searches, the CR/LF escapes of queue files,
// the settings value rules and header-block lengths, the hexadecimal and
// base64 decoders; and the date writers on calendar fields that may be out
// of range.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/base64.h"
#include "core/base/file_utils.h"
#include "core/base/settings_keys.h"
#include "core/base/string_list.h"
#include "core/base/text_utils.h"
#include "core/base/time_utils.h"

namespace {

// Draws two strings of up to 600 characters from each fuzzer input and runs them through the
// checks below, then gives the bytes left over to the date checks. A check calls one group of
// parsers and aborts when a result breaks a bound or when two forms of the same parser disagree;
// libFuzzer reports the abort as a crash. Where a result is ignored, the call can fail only by
// crashing or hanging. The strings may hold null bytes, so many checks first cut them at the first
// one.
void CheckSearches(const std::string& text, const std::string& pattern) {
  const char* begin = text.c_str();
  const size_t length = std::strlen(begin);
  if (const char* hit = FindText(begin, pattern.c_str())) {
    if (hit < begin || hit + std::strlen(pattern.c_str()) > begin + length) abort();
    if (strncasecmp(hit, pattern.c_str(), std::strlen(pattern.c_str())) != 0) abort();
  }
  if (const char* after = FindTextAfter(begin, pattern.c_str())) {
    if (after < begin || after > begin + length) abort();
  }
  // This search is given a length, so its bound is the full size of the text, null bytes included;
  // the pattern still ends at its first null.
  if (const char* hit = FindInBuffer(text.data(), pattern.c_str(), text.size())) {
    if (hit < text.data() || hit + std::strlen(pattern.c_str()) > text.data() + text.size())
      abort();
  }
  if (SkipSpaces(begin) > begin + length || SkipBlanks(begin) > begin + length) abort();
}

void CheckAddresses(const std::string& a, const std::string& b) {
  std::string host;
  int port = -7;
  // -7 is no port number, so a port that still holds it shows that a result of 0 left the argument
  // alone.
  if (SplitHostPort(a, host, port) == 0 && port != -7) abort();
  if (host.size() > a.size()) abort();
  if (GetHostFromURL(a).size() > a.size()) abort();

  std::string copy(a.c_str());
  const int dotted = IsDottedIPAddress(std::string_view(copy));
  if (IsDottedIPAddress(copy.data()) != dotted) abort();
  // An address is matched by itself.
  if (dotted && MatchIPPattern(copy.c_str(), copy.c_str()) != 1) abort();
  MatchIPPattern(a.c_str(), b.c_str());
  MatchIPAddressList(b.c_str(), a.c_str());
  IsInCommaList(a.c_str(), b.c_str());
}

void CheckEscapes(const std::string& text) {
  std::string escaped(text.c_str());
  const std::string original = escaped;
  EscapeLineBreaks(escaped);
  // A text without backslashes comes back as it was.
  std::string back = escaped;
  UnescapeLineBreaks(back);
  if (original.find('\\') == std::string::npos && back != original) abort();

  // Leaves 0 to 6 spare bytes, so that some escapes fit and others do not: 20 characters get 20 +
  // 1 + 6 = 27 bytes, 21 characters get only 22.
  std::vector<char> buffer(original.size() + 1 + original.size() % 7);
  std::memcpy(buffer.data(), original.c_str(), original.size() + 1);
  if (EscapeLineBreaks(buffer.data(), buffer.size()) == 1) {
    if (escaped != buffer.data()) abort();
  } else if (original != buffer.data()) {
    abort();
  }
  std::vector<char> raw(escaped.begin(), escaped.end());
  raw.push_back('\0');
  UnescapeLineBreaks(raw.data());
  if (back != raw.data()) abort();

  std::string trimmed = original;
  TrimTrailingBlanks(trimmed);
  std::vector<char> trimmedBuffer(original.begin(), original.end());
  trimmedBuffer.push_back('\0');
  TrimTrailingBlanks(trimmedBuffer.data());
  if (trimmed != trimmedBuffer.data()) abort();
  CutAtBlank(trimmedBuffer.data());

  std::vector<char> headers(original.begin(), original.end());
  headers.push_back('\0');
  if (GetHeaderBlockLength(headers.data()) > original.size()) abort();
}

void CheckSmallParsers(const std::string& a, const std::string& b) {
  ParseBoolSetting(a.c_str());
  ParseLeadingNumber(a.c_str());
  ParseHexByteSetting(a.c_str(), 7);
  if (GetFileNamePart(a).size() > a.size() || GetLastPathComponent(a).size() > a.size()) abort();
  std::string safe = a;
  ReplacePathChars(safe);
  if (safe.find_first_of(":/\\") != std::string::npos) abort();

  char bounded[24];
  // strncpy writes no terminator when `b` has 23 characters or more, hence the last byte set by
  // hand; AppendBounded is then given the size of the whole buffer, not the room left in it.
  std::strncpy(bounded, b.c_str(), sizeof bounded - 1);
  bounded[sizeof bounded - 1] = '\0';
  AppendBounded(bounded, a.c_str(), sizeof bounded);
  if (std::strlen(bounded) >= sizeof bounded) abort();

  StringList list;
  size_t at = 0;
  // With `<=`, an empty `b` and a closing line break each yield one empty last item. `at` moves
  // forward on every pass, so the loop ends even if an item is not added.
  while (at <= b.size() && list.count < 16) {
    size_t end = b.find('\n', at);
    if (end == std::string::npos) end = b.size();
    StringListAdd(list, std::string_view(b).substr(at, end - at));
    at = end + 1;
  }
  FindNameInList(&list, a.c_str());

  char md5[kMD5HexSize];
  ComputeMD5Hex(a.c_str(), md5);
  if (ComputeMD5Hex(std::string_view(a.c_str())) != md5) abort();
}

void CheckDates(FuzzedDataProvider& in) {
  LocalTime t;
  // The order of these draws fixes which input bytes fill which field; changing it changes what a
  // saved input tests.
  t.year = in.ConsumeIntegral<uint16_t>();
  t.month = in.ConsumeIntegral<uint16_t>();
  t.dayOfWeek = in.ConsumeIntegral<uint16_t>();
  t.day = in.ConsumeIntegral<uint16_t>();
  t.hour = in.ConsumeIntegral<uint16_t>();
  t.minute = in.ConsumeIntegral<uint16_t>();
  t.second = in.ConsumeIntegral<uint16_t>();
  t.milliseconds = in.ConsumeIntegral<uint16_t>();
  if (FormatLongDate(t).size() > 99 || FormatShortTime(t).size() > 19) abort();
  FormatHttpDate(t);
  FormatHttpDateFromLocal(t);
  const int64_t instant = in.ConsumeIntegral<int64_t>();
  FormatHttpDateAt(static_cast<time_t>(instant));
  FormatRFC822DateAt(static_cast<time_t>(instant));
  uint64_t fileTime = in.ConsumeIntegral<uint64_t>();
  const uint64_t before = fileTime;
  SubtractMinutesFromFileTime(fileTime, in.ConsumeIntegral<uint32_t>());
  // The type is unsigned, so a subtraction that wrapped below zero would show up as a larger
  // value.
  if (fileTime > before) abort();
}

}  // namespace

// The decoders of outside hex and base64: never past their input or
// output, and the hex ones agree with each other.
void CheckDecoders(const std::string& text) {
  std::vector<uint8_t> octets;
  const size_t used = DecodeHexOctets(text, octets);
  if (used > text.size() || used % 2 != 0 || octets.size() != used / 2) abort();
  // Written back, the octets are the digits read, in upper case.
  const std::string again =
      HexOctetsText(std::string_view(reinterpret_cast<const char*>(octets.data()), octets.size()));
  if (strncasecmp(again.c_str(), text.c_str(), used) != 0 || again.size() != used) abort();
  // When nothing was decoded this passes an empty text, which must count as hexadecimal too.
  if (IsHexText(text.substr(0, used)) != 1) abort();
  unsigned char out[64];
  size_t count = 99;
  const int all = Base64DecodeLength(text.data(), text.size(), out, sizeof out, &count);
  // The starting 99 lies outside `out`, so a count never written fails here. A result of 0 is
  // accepted only with the output full, at 63 bytes and the terminator.
  if (count >= sizeof out || out[count] != 0 || (all == 0 && count != sizeof out - 1)) abort();
  const std::string decoded = Base64Decode(text.c_str());
  // A group of four characters gives three bytes at most, and the 3 added covers a short last
  // group: 10 characters allow 10 / 4 * 3 + 3 = 9.
  if (decoded.size() > text.size() / 4 * 3 + 3) abort();
  bool ok = false;
  const std::string strict = Base64DecodeUnpadded(text, ok);
  // Only the spare low bits of a short last group may be written otherwise.
  if (ok && Base64EncodeUnpadded(strict).size() != text.size()) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string a = in.ConsumeRandomLengthString(600);
  const std::string b = in.ConsumeRandomLengthString(600);
  CheckSearches(a, b);
  CheckSearches(b, a);
  CheckAddresses(a, b);
  CheckEscapes(a);
  CheckSmallParsers(a, b);
  CheckDecoders(a);
  CheckDates(in);
  return 0;
}

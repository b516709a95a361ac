// Form fields, request parameters, Basic credentials and address forms.
#include "relay/web/form_fields.h"

#include <algorithm>
#include <array>

#include "core/base/http_headers.h"
#include "core/base/placeholders.h"
#include "core/base/text_utils.h"
#include "relay/core/relay_logs.h"

namespace {

constexpr size_t kCredentialTextMax = 500;
constexpr size_t kCredentialPartMax = 250;
// Longer input is not refused: only the first 251 characters are examined, and a successful result
// replaces the whole text.
constexpr size_t kAddressTextMax = 251;

std::string_view BodyOf(std::string_view request) {
  const size_t header = FindHttpHeaderEnd(request);
  return header == 0 ? std::string_view() : request.substr(header);
}

// The cast to unsigned keeps bytes from 0x80 up, which would compare as negative where char is
// signed.
void TrimTrailing(std::string& value) {
  while (!value.empty() && static_cast<unsigned char>(value.back()) <= 0x20) value.pop_back();
}

// The start of the value of the `occurrence`-th "name=" of `text` that
// stands at its start or after one of `separators`; npos when there is none.
size_t FindField(std::string_view text, std::string_view name, int occurrence,
                 std::string_view separators) {
  size_t from = 0;
  int found = 0;
  // "from" may equal the text's size, where substr still gives an empty view; one step further it
  // would throw.
  while (from <= text.size()) {
    const size_t at = FindTextNoCase(text.substr(from), name);
    if (at == std::string_view::npos) return std::string_view::npos;
    const size_t start = from + at;
    const size_t afterName = start + name.size();
    const bool atBoundary =
        start == 0 || separators.find(text[start - 1]) != std::string_view::npos;
    // For "Number", the text "OldNumber=1&Number=2" passes over the first hit, which follows "d",
    // and counts the second, which follows "&".
    if (atBoundary && afterName < text.size() && text[afterName] == '=') {
      if (++found == occurrence) return afterName + 1;
    }
    // Moving on by one character, not by the whole name, also finds a match that overlaps a
    // rejected one.
    from = start + 1;
  }
  return std::string_view::npos;
}

// The raw value from `at` up to one of `enders` or the end, at most `size`.
std::string_view RawValue(std::string_view text, size_t at, std::string_view enders, size_t size) {
  size_t end = at;
  while (end < text.size() && enders.find(text[end]) == std::string_view::npos) ++end;
  std::string_view raw = text.substr(at, end - at);
  // At most `size` characters once decoded: an escape is three raw bytes.
  size_t taken = 0;
  size_t chars = 0;
  while (taken < raw.size() && chars < size) {
    // With size 2, "a%41b" yields "a%41", four raw bytes that decode to "aA". A "%" without two
    // hex digits after it counts as one character.
    taken += raw[taken] == '%' && taken + 2 < raw.size() && IsHexDigit(raw[taken + 1]) != 0 &&
                     IsHexDigit(raw[taken + 2]) != 0
                 ? 3
                 : 1;
    ++chars;
  }
  return raw.substr(0, taken);
}

int ReadPostValue(const char* tag, std::string_view request, std::string_view name, int occurrence,
                  std::string& value, size_t size) {
  value.clear();
  size = std::min(size, kFormValueMax);
  const std::string_view body = BodyOf(request);
  size_t at = 0;
  // Occurrence 0 skips the search, so the value starts at the body's first byte and the name
  // serves only the log.
  if (occurrence > 0) {
    at = FindField(body, name, occurrence, "&");
    if (at == std::string_view::npos) return 0;
  }
  // The enders are sought in the raw text before decoding, so an escaped "%26" stays in the value
  // as "&".
  value = UrlDecodeValue(RawValue(body, at, " ?&", size), true);
  // Trimming follows decoding, so an escaped line end such as "%0D%0A" at the end goes too, and a
  // value of blanks alone gives 0.
  TrimTrailing(value);
  const bool secret = FindTextNoCase(name, "password") != std::string_view::npos;
  const std::string shown = std::string(name) + "=" + (secret ? std::string() : value);
  WriteRelayDebugLog(tag, shown.c_str());
  return value.empty() ? 0 : 1;
}

}  // namespace

void ParseBasicAuthorization(std::string_view request, std::string& user, std::string& password) {
  const size_t header = FindHttpHeaderEnd(request);
  // Without an empty line the whole request is searched; with one, a matching line in the body is
  // never taken for the header.
  ReadBasicCredentials(header == 0 ? request : request.substr(0, header), kCredentialTextMax,
                       kCredentialPartMax, user, password);
}

int ParsePostValue(std::string_view request, std::string_view name, std::string& value,
                   size_t size) {
  return ReadPostValue("ParsePostValue", request, name, 1, value, size);
}

int ParsePostValueMulti(std::string_view request, std::string_view name, int occurrence,
                        std::string& value, size_t size) {
  // Without this check a negative occurrence would act like 0 and return the start of the body.
  if (occurrence < 0) {
    value.clear();
    return 0;
  }
  return ReadPostValue("ParsePostValueMulti", request, name, occurrence, value, size);
}

int GetRelayRequestParameter(std::string_view request, std::string_view name, std::string& value,
                             size_t size) {
  value.clear();
  size = std::min(size, kFormValueMax);
  size_t lineEnd = 0;
  // The request line ends at the first control byte, normally its CR.
  while (lineEnd < request.size() && static_cast<unsigned char>(request[lineEnd]) >= 0x20) {
    ++lineEnd;
  }
  const std::string_view line = request.substr(0, lineEnd);
  // The request line wins: a parameter present there, even empty, keeps the body from being
  // searched.
  size_t at = FindField(line, name, 1, "/\\?&");
  if (at != std::string_view::npos) {
    value = UrlDecodeValue(RawValue(line, at, "?& ", size), true);
  } else {
    const std::string_view body = BodyOf(request);
    at = FindField(body, name, 1, "&");
    if (at == std::string_view::npos) return 0;
    value = UrlDecodeValue(RawValue(body, at, "?&", size), false);
  }
  TrimTrailing(value);
  return 1;
}

int NormalizeIPAddress(std::string& text) {
  const std::string_view whole = std::string_view(text).substr(0, kAddressTextMax);
  const size_t colon = whole.find(':');
  std::string_view host = whole.substr(0, colon);
  uint32_t port = 0;
  if (colon != std::string_view::npos) {
    for (char c : whole.substr(colon + 1)) {
      if (c < '0' || c > '9' || port > 65535) {
        port = 0;
        break;
      }
      port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    // The loop tests only before adding a digit, so a port such as 65536 is caught here.
    if (port > 65535) port = 0;
  }
  while (!host.empty() && static_cast<unsigned char>(host.back()) <= 0x20) host.remove_suffix(1);
  while (!host.empty() && host.front() == ' ') host.remove_prefix(1);
  if (host.empty()) return 0;
  std::array<uint32_t, 4> octets{};
  std::array<bool, 4> digits{};
  std::array<bool, 4> any{};
  size_t index = 0;
  for (char c : host) {
    if (c == '.') {
      if (++index >= octets.size()) return 0;
    } else if (c == '*') {
      any[index] = true;
    } else if (c >= '0' && c <= '9') {
      digits[index] = true;
      octets[index] = octets[index] * 10 + static_cast<uint32_t>(c - '0');
      // Checked after every digit, so the sum never exceeds 2559.
      if (octets[index] > 255) return 0;
    } else {
      return 0;
    }
  }
  for (size_t i = 0; i < octets.size(); ++i) {
    if (any[i] && digits[i]) return 0;  // "1*" is neither a number nor any
    // 256 marks "*" and cannot clash with a number, as those stop at 255.
    if (any[i]) octets[i] = 256;
  }
  // Runs after the marking, so a leading "*" passes while a zero or missing first octet fails.
  if (octets[0] == 0) return 0;
  std::string out;
  for (size_t i = 0; i < octets.size(); ++i) {
    if (i > 0) out += '.';
    out += octets[i] == 256 ? std::string("*") : std::to_string(octets[i]);
  }
  if (port != 0) out += ":" + std::to_string(port);
  // The text is written only here, after the last failure exit; "whole" and "host" view its buffer
  // until then.
  text = out;
  return 1;
}

// WAP request headers and the MSISDN of the handset.
#include "relay/web/wap_headers.h"

#include <vector>

#include "core/base/http_headers.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "relay/core/addressing.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_settings.h"
#include "relay/web/form_fields.h"
#include "relay/web/relay_http.h"

namespace {

// Reads the host, the profile, the user agent and the handset's number from the raw request text,
// after cutting it down to its header block. ParseMsisdnHeader goes through the given header names
// in order, unpacks the Nokia or Ericsson form when its setting is on, converts the prefix and
// returns the first number left. The gateway check and the conversion to international form are
// separate steps that it does not call itself.
constexpr char kTag[] = "ParseMsisdnHeader";
constexpr size_t kHostMax = 100;
constexpr size_t kProfileMax = 250;
constexpr size_t kNameListMax = 500;

// Only the header block: a body can hold any text, and no header value may
// come from it.
std::string_view HeaderBlock(std::string_view request) {
  return request.substr(0, RequestHeaderLength(request));
}

// The value after the first `name` anywhere in the header block: blanks
// skipped, then bytes above 0x20 (or from 0x20 up with `blanks`), at most
// `limit`.  Empty when the name is absent.
std::string ValueAfter(std::string_view block, std::string_view name, size_t limit, bool blanks,
                       bool* found = nullptr) {
  const size_t at = FindTextNoCase(block, name);
  // Lets the caller tell a missing header from one with an empty value.
  if (found != nullptr) *found = at != std::string_view::npos;
  if (at == std::string_view::npos) return {};
  size_t p = at + name.size();
  while (p < block.size() && block[p] == ' ') ++p;
  // CR and LF lie below both limits, so the value ends with its line at the latest; with 0x21 it
  // also ends at the first blank.
  const unsigned char lowest = blanks ? 0x20 : 0x21;
  size_t end = p;
  while (end < block.size() && static_cast<unsigned char>(block[end]) >= lowest &&
         end - p < limit) {
    ++end;
  }
  return std::string(block.substr(p, end - p));
}

// Blanks after a comma are skipped, so "a, b" gives "a" and "b". An empty item between two commas
// is kept, while a comma at the very end adds none.
std::vector<std::string_view> SplitList(std::string_view list) {
  std::vector<std::string_view> items;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    items.push_back(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
    while (!list.empty() && list.front() == ' ') list.remove_prefix(1);
  }
  return items;
}

bool IsPlusDigits(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return IsAllDigits(text) != 0;
}

void TrimBlanks(std::string& text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
}

// The Nokia form: fields separated by ",", the number the second.
std::string ReadNokiaValue(const std::string& value) {
  RelayDebugLog(kTag, "Parsing Nokia MSISDN Format: %s", value.c_str());
  const size_t comma = value.find(',');
  std::string field = comma == std::string::npos ? std::string() : value.substr(comma + 1);
  field.erase(0, field.find_first_not_of(' ') == std::string::npos ? field.size()
                                                                   : field.find_first_not_of(' '));
  // The field must begin with a digit, so one written with a leading "+" is not taken.
  if (field.empty() || field[0] < '0' || field[0] > '9') {
    WriteRelayDebugLog(kTag, "Phone number not present in header (2)");
    return {};
  }
  field = field.substr(0, field.find(','));
  TrimBlanks(field);
  std::string address = field;
  // An address in the number's place also begins with a digit, so it is told apart here.
  if (IsDottedIPAddress(address) != 0 && NormalizeIPAddress(address) == 1) {
    WriteRelayDebugLog(kTag, "No MSISDN is present, header contains IP address");
    return {};
  }
  if (!IsPlusDigits(field)) {
    WriteRelayDebugLog(kTag, "Phone number not present in header");
    return {};
  }
  RelayDebugLog(kTag, "MSISDN: %s", field.c_str());
  return field;
}

// The Ericsson form: an optional address and a blank first, the number
// possibly written as hexadecimal pairs.
std::string ReadEricssonValue(std::string value) {
  RelayDebugLog(kTag, "Parsing Ericsson MSISDN Format: %s", value.c_str());
  const size_t blank = value.find(' ');
  // The first word is dropped only when it is an address; otherwise it is itself the number.
  if (blank != std::string::npos && IsDottedIPAddress(value.substr(0, blank)) != 0) {
    WriteRelayDebugLog(kTag, "Valid IP Address at start of MSISDN");
    const size_t rest = value.find_first_not_of(' ', blank);
    value = rest == std::string::npos ? std::string() : value.substr(rest);
  }
  value = value.substr(0, value.find(' '));
  if (value.empty()) return value;
  RelayDebugLog(kTag, "MSISDN: %s", value.c_str());
  std::string decoded;
  // "2B3434" decodes to "+44". A plain "447700" decodes to "D", "w" and a zero byte, which are not
  // all digits or "+", so the test below keeps the value as written.
  for (size_t i = 0; i + 1 < value.size(); i += 2) {
    if (IsHexDigit(value[i]) != 0 && IsHexDigit(value[i + 1]) != 0) {
      decoded += static_cast<char>(HexDigitValue(value[i]) * 16 + HexDigitValue(value[i + 1]));
    }
  }
  if (!decoded.empty() && decoded.find_first_not_of("0123456789+") == std::string::npos) {
    RelayDebugLog(kTag, "Decoded MSISDN: %s", decoded.c_str());
    return decoded;
  }
  return value;
}

void ApplyPrefixConversion(std::string& number) {
  for (std::string_view entry : SplitList(gRelaySettings.msisdnHeaderPrefixConvert)) {
    const size_t colon = entry.find(':');
    // An entry has the form prefix:replacement. With "0:+44" the number "07700900123" becomes
    // "+447700900123". The first matching entry ends the search, so a longer prefix must be listed
    // before a shorter one that it starts with.
    if (colon == std::string_view::npos) continue;
    const std::string_view prefix = entry.substr(0, colon);
    if (StartsWithNoCase(number, prefix) == 0) continue;
    number = std::string(entry.substr(colon + 1)) + number.substr(prefix.size());
    return;
  }
}

}  // namespace

std::string ReadHostHeader(std::string_view request) {
  return ValueAfter(HeaderBlock(request), "Host:", kHostMax, false);
}

std::string ReadProfileHeader(std::string_view request) {
  const std::string_view block = HeaderBlock(request);
  bool found = false;
  std::string value = ValueAfter(block, "Profile:", kProfileMax, false, &found);
  if (!found) value = ValueAfter(block, "x-wap-profile:", kProfileMax, false);
  // A quoted profile is cut to the text between its quotes.
  if (!value.empty() && value.front() == '"') {
    value.erase(0, 1);
    value = value.substr(0, value.find('"'));
  }
  return value;
}

std::string ReadUserAgentHeader(std::string_view request) {
  return ValueAfter(HeaderBlock(request), "User-Agent:", kProfileMax, true);
}

int ParseMsisdnHeader(std::string_view request, std::string_view names, std::string& number,
                      size_t size) {
  number.clear();
  const std::string_view block = HeaderBlock(request);
  const bool nokia = gRelaySettings.msisdnHeaderNokiaFormat != 0;
  const bool ericsson = gRelaySettings.msisdnHeaderEricssonFormat != 0;
  for (std::string_view listed : SplitList(names.substr(0, std::min(names.size(), kNameListMax)))) {
    // An empty name ends the whole list; names after it are not tried.
    if (listed.empty()) break;
    std::string name(listed);
    if (name.back() != ':') name += ':';
    // Goes on to the next field of the same name when one yields no number, and then to the next
    // listed name.
    for (size_t at = FindHttpHeaderField(block, name); at != std::string_view::npos;
         at = FindHttpHeaderField(block, name, at)) {
      size_t p = at;
      while (p < block.size() && block[p] == ' ') ++p;
      // The Nokia and Ericsson forms may hold blanks between their parts, so a blank must not end
      // the value there.
      const unsigned char lowest = nokia || ericsson ? 0x20 : 0x21;
      size_t end = p;
      while (end < block.size() && static_cast<unsigned char>(block[end]) >= lowest &&
             end - p < size) {
        ++end;
      }
      std::string value(block.substr(p, end - p));
      // With both settings on, the Nokia form is used.
      if (nokia && !value.empty()) {
        value = ReadNokiaValue(value);
      } else if (ericsson && !value.empty()) {
        value = ReadEricssonValue(value);
      }
      if (value.empty()) continue;
      if (!gRelaySettings.msisdnHeaderPrefixConvert.empty()) ApplyPrefixConversion(value);
      // Cut again, since the prefix conversion may have made it longer than `size`.
      number = value.substr(0, size);
      // The result is the number's first character, so nonzero means found; 0 comes with an empty
      // `number`.
      if (!number.empty()) return static_cast<unsigned char>(number[0]);
    }
  }
  return 0;
}

void ConvertMsisdnToInternational(std::string& number) {
  const std::string& code = gRelaySettings.msisdnHeaderDefaultCountryCode;
  // A number that already has its "+" stays as it is, and so does every number when no default
  // country code is set.
  if ((!number.empty() && number.front() == '+') || code.empty()) return;
  std::string prefix;
  if (GetMsisdnLocalPrefix(code, prefix) == 1) {
    // One character per test: a prefix "0" removes every leading zero.
    while (!number.empty() && StartsWithNoCase(number, prefix) != 0) number.erase(0, 1);
  }
  // With code "44" and local prefix "0", "07700900123" loses its zero and becomes "+447700900123";
  // "447700900123" already has the code and gets just the "+".
  number = (StartsWithNoCase(number, code) != 0 ? "+" : "+" + code) + number;
}

int CheckMsisdnHeaderGateway(const char* address) {
  const std::vector<std::string>& gateways = gRelaySettings.msisdnHeaderGateways;
  // With no gateways listed the answer is 0, whatever the address.
  if (gateways.empty()) return 0;
  return CheckIPAddressList(gateways, address);
}

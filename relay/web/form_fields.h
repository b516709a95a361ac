// The small readers of what a browser or an application sends in a relay
// request: the Basic credentials of the "Authorization" header, a field of
// a posted form (its first or n-th occurrence), a parameter of the request
// line or body, and the normal form of a dotted IPv4 address or pattern.
//
// Each reads the request text as ProcessRead delivered it (request line,
// headers, empty line, body) and reads nothing past its end; a request
// without an empty line has no body.  A field name is matched, ignoring
// case, only at the start of the body or right after "&": PhoneNumber never
// reads OldPhoneNumber.
//
//   std::string number;
//   if (ParsePostValue(request, "PhoneNumber", number) == 1) ...
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr size_t kFormValueMax = 1000;

// User name and password of "Authorization: Basic" in the header block,
// split at the first ":" (none: all of it is the user name); each cut at
// 250 characters.  Both empty without such a header.
void ParseBasicAuthorization(std::string_view request, std::string& user, std::string& password);

// The value of the form field `name` of the body: up to "&", a blank, "?"
// or the end, at most `size` (capped at 1000) characters, percent escapes
// decoded and "+" a blank, trailing control bytes and blanks cut.  Result 1
// when the value is not empty; 0 with `value` empty otherwise (a present
// but empty field counts as missing).  The debug log shows "name=value",
// or only "name=" for a field whose name contains "password".
int ParsePostValue(std::string_view request, std::string_view name, std::string& value,
                   size_t size = kFormValueMax);
// The same for the `occurrence`-th field of that name (1 the first); 0
// reads the body from its first byte as a value.
int ParsePostValueMulti(std::string_view request, std::string_view name, int occurrence,
                        std::string& value, size_t size = kFormValueMax);

// A parameter of the request line (after "/", "\", "?" or "&", ending at
// "&", "?" or a blank; "+" a blank), else of the body (after "&" or at its
// start, ending at "&" or "?"; "+" kept).  Result 1 when the parameter is
// present, its value possibly empty.  Nothing is logged.
int GetRelayRequestParameter(std::string_view request, std::string_view name, std::string& value,
                             size_t size = kFormValueMax);

// Rewrites a dotted IPv4 address or pattern ("*" for any octet, missing
// octets 0, an optional ":port") in normal form: "10.1.2.3:8080",
// "192.168.*.0".  Result 1; 0 with the text unchanged for anything else
// (a name, a first octet 0, an octet above 255, more than four octets).
int NormalizeIPAddress(std::string& text);

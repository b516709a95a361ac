// Addresses as the relay handles them: phone numbers brought to
// international form, recipient prefixes rewritten, the routing suffix
// ("/TYPE=PLMN", "/TYPE=VASP:<route>" ...) cut or checked, recipient
// patterns matched, and the bare address of an e-mail header value.
//
//   std::string number = "07700900123";
//   NormalizePhoneNumber("+447700900001", number);   // "+447700900123"
//
// Settings come from gRelaySettings (read at start) and, for the keys the
// relay reads on every use, from "MIREL.INI" through core/base's readers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr char kRoutingSuffixStart[] = "/TYPE=";
inline constexpr char kRouteLocal[] = "/TYPE=PLMN";
inline constexpr char kRouteWapPush[] = "/TYPE=WAPP";
inline constexpr char kRouteSmsPush[] = "/TYPE=SMSP";
inline constexpr char kRouteDeny[] = "/TYPE=DENY";
inline constexpr char kRouteVaspPrefix[] = "/TYPE=VASP:";
inline constexpr char kRouteSmsPrefix[] = "/TYPE=SMS::";

// True when the account begins "VASP:" (case ignored).
bool IsVaspAccount(std::string_view account);
// The address before its routing suffix ("/TYPE=", case ignored).
std::string_view WithoutRoutingSuffix(std::string_view address);
// The suffix from "/TYPE=" on (case ignored), "" when there is none.
std::string_view RoutingSuffixOf(std::string_view address);

// The E.164 country code that begins `number` ("+44"), with its "+"; ""
// when the number does not begin "+" or no code matches.  The table is
// prefix-free, so at most one code matches.
std::string GetCountryCode(std::string_view number);
// 1 for a leading "+", plus the digits that follow up to the first other
// character.
size_t CountNumberDigits(std::string_view text);

// The national prefix for `countryCode` ("+" optional): [MIREL]
// "MSISDNHeaderLocalPrefix" followed by the code (at most 40 characters of
// it), else the general `MSISDNHeaderLocalPrefix`; the general one for an
// empty code.  Result 1 when it is not empty.
int GetMsisdnLocalPrefix(std::string_view countryCode, std::string& prefix);

// Brings `number` to international form with the submitter's own number
// `reference` giving the country (and city) code: short codes, numbers
// already beginning "+" and numbers with a reference lacking a country code
// are left alone; "00" and, for +1, "011" become "+"; a national number
// loses its local prefix (and the DN code where configured) and gains the
// country code.  Each rewrite is written to the debug log.
void NormalizePhoneNumber(std::string_view reference, std::string& number);

// Applies [MIREL] `MSISDNRecipientPrefixConvert` ("prefix:replacement,
// ..."; the first rule whose prefix begins the number, case ignored).
void ConvertRecipientPrefix(std::string& number);

// True when `MSISDNHeaderDefaultCountryCode` is set and the number begins
// "+" and that code.
bool IsDefaultCountryNumber(std::string_view number);
// For such a number `MSISDNHeaderLocalPrefix` and the digits after the
// code; otherwise the number unchanged.
std::string ConvertToLocalNumber(std::string_view number);

// The relay's recipient patterns: characters compare exactly, "?" is any
// one character, "*" followed by a literal run moves to the first place of
// that run in the rest (no backtracking); a "*" at the end or before "*"
// or "?" matches at once when at least one character is left.  Each test
// writes its line to standard error.
bool CheckPatternMatch(std::string_view pattern, std::string_view address);
// True at the first matching pattern of a comma-separated list (blanks
// after a comma skipped, trailing blanks cut; the list ends at its first
// empty pattern).
bool MatchPatternList(std::string_view address, std::string_view patterns);

// The address inside a mail header value: the first "<...>" outside quotes
// and comments, else the value with its first comment removed, without
// enclosing quotes, brackets or parentheses.  At most 250 characters.
std::string ExtractEMailAddress(std::string_view headerValue);

// The display name of a mail header value: the value without its first
// "<...>" outside quotes and comments, else the content of its first
// comment; without enclosing quotes or brackets.  At most 250 characters.
std::string ExtractEMailDisplayName(std::string_view headerValue);

// True when [ShortCode] has a non-empty value for the address without its
// suffix; the value then replaces the whole address, suffix included.
bool MapShortCode(std::string& address);

// A template name of "/TYPE=WAPP:<template>": letters, digits, ".", "_" and
// "-", no "..", at most 64 characters, so that it names a file inside the
// store's template directory and nothing else.
bool IsSafeTemplateName(std::string_view name);

// An outside sender may not choose how the relay delivers: the recipient
// loses any "/TYPE=" suffix it came with, unless `trusted` (the internal
// account, or an account flagged to route its own recipients).  E-mail
// addresses keep nothing either way.  A trusted "/TYPE=WAPP:<template>"
// whose template is not a safe name keeps only "/TYPE=WAPP".  Result true
// when a suffix (or a template) was cut.
bool StripOutsideRoutingSuffix(std::string& recipient, bool trusted);

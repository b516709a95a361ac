// The relay's small text tools for pages, WML, callback URLs and header
// values: tokens ("@@FROM@@", "@@SUBJECT@@", ...) replaced by values as they
// are, URL-encoded or XML-escaped with raw passages and a width form, and
// the test that tells a phone number from other addresses.
//
// Every replacing function scans from the start of the text and goes on
// behind each inserted value, so a value that itself holds the token is
// never replaced again.  `maximumLength` bounds the whole text with its
// terminating NUL, as in the buffers the pages are built in: afterwards the
// text holds at most maximumLength - 1 characters, the rest cut
// (std::string::npos: no limit).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class SharedFile;

// --- Escaping ------------------------------------------------------------------
// A value is escaped for a page character by character: "&", double quote,
// "'", "<" and ">" as their entities, every character of U+0080 and above
// as "&#N;" with its decimal code point.  "[[[" stands for "<" and opens a
// raw passage, "]]]" for ">" and closes one (passages nest; the level never
// goes below 0): inside one nothing is escaped, so a value can carry markup
// such as a link into a page.

// The value escaped for a WML page, where "$" is doubled (WML reads "$" as
// a variable) and a tab becomes a blank.
std::string EscapeWmlText(std::string_view text);
// The escaped text (as EscapeWmlText) written to `file` at its position.
// Result the bytes written, 0 when the write fails.
long WriteXmlEscapedText(SharedFile& file, std::string_view text);

// Puts the escaped `value` (as EscapeWmlText, but "$" and tab unchanged) in
// place of every occurrence of `token`, found as ReplaceAllNoCase finds it.
// A width form may follow the token: ":" then an optional "-" then decimal
// digits N, all removed.  With N above 0 exactly N characters of the value
// are taken (an entity, a "[[[" or "]]]" counting as one), a shorter value
// padded with blanks after it, or before it with "-".  Result the number of
// occurrences replaced.
int SubstituteTemplateField(std::string& text, std::string_view token, std::string_view value,
                            size_t maximumLength);

// Puts `value` URL-encoded in place of every occurrence of `token`, found
// ignoring case as FindText finds it (a token starting "@@" only at the
// start of a template token).  Every byte of 0x80 and above, every control
// byte, and blank ! " # % & * + , < > \ become "%XX"; all else is copied,
// so a value can carry a path or a query of its own into a callback URL.
// Result the number of occurrences replaced.
int ReplaceTokenUrlEncoded(std::string& text, std::string_view token, std::string_view value,
                           size_t maximumLength);

// Puts `value` as it is in place of every occurrence of `token` spelled as
// given, all in lower case or all in upper case (other mixtures of case are
// not found).  Result the number of occurrences replaced; an empty token
// replaces nothing.  The text is cut to the maximum even when nothing was
// replaced.
int ReplaceAllNoCase(std::string& text, std::string_view token, std::string_view value,
                     size_t maximumLength);
// The same on a NUL-terminated text in a buffer of `maximumLength` bytes
// (a buffer of 0 bytes is left alone).
int ReplaceAllNoCase(char* text, const char* token, const char* value, size_t maximumLength);

// True for a phone number: an optional "+", then one or more decimal digits,
// then nothing or a route suffix starting "/TYPE=" (case ignored).
bool IsPhoneNumber(std::string_view address);

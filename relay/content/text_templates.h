// The relay's small text tools for pages, WML, callback URLs and header
// values: tokens ("@@FROM@@", "@@SUBJECT@@", ...) replaced by values as they
// are, URL-encoded or XML-escaped with raw passages and a width form, and
// the test that tells a phone number from other addresses.
//
// Every replacing function scans from the start of the text and goes on
// behind each inserted value, so a value that itself holds the token is
// never replaced again.  `maximumLength` bounds the whole text with its
// terminating NUL, as in the buffers the pages are built in: afterwards the
// text holds at most maximumLength - 1 characters, the rest cut.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

// Filling of "@@NAME@@" placeholders in web templates, two-way command lines,
// callback URLs and bulk message templates.  Names are matched ignoring case;
// every occurrence is replaced once, and the search goes on after the
// inserted value, so a value that itself holds the placeholder is never
// expanded again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Replaces every occurrence of `placeholder` in `text` by `value`; the result
// is cut to `maximum` - 1 characters (npos: no limit).  Result the number of
// occurrences replaced.
int ReplacePlaceholder(std::string& text, std::string_view placeholder, std::string_view value,
                       size_t maximum = std::string::npos);
// The same with the value URL-encoded ("%" and two upper-case hex digits;
// a blank becomes "%20").
int ReplacePlaceholderUrlEncoded(std::string& text, std::string_view placeholder,
                                 std::string_view value, size_t maximum = std::string::npos);
// The same with the value XML-escaped (double quote, "&", "<", ">") and an
// optional width written after the placeholder: ":w" pads with blanks after
// the value, ":-w" before it; at most w characters of the value are used.
int ReplacePlaceholderXml(std::string& text, std::string_view placeholder, std::string_view value,
                          size_t maximum = std::string::npos);

// The same on a NUL-terminated text in a buffer of `maximum` bytes.
int ReplacePlaceholder(char* text, const char* placeholder, const char* value, size_t maximum);
int ReplacePlaceholderUrlEncoded(char* text, const char* placeholder, const char* value,
                                 size_t maximum);
int ReplacePlaceholderXml(char* text, const char* placeholder, const char* value, size_t maximum);

// The URL encoding used above, for callers that build a query themselves.
std::string UrlEncodeValue(std::string_view value);
// The reverse of form and query encoding: "%" and two hexadecimal digits
// (either case) become that byte, and with `plusIsBlank` a "+" a blank; a
// byte made from an escape is never turned into a blank, and a "%" without
// two digits after it stays as it is.
std::string UrlDecodeValue(std::string_view value, bool plusIsBlank);
// `"`, "&", "<" and ">" as their character entities, for text in a page;
// with `apostrophe` "'" as "&apos;" too (attribute values a peer may quote
// either way).
std::string XmlEscape(std::string_view value, bool apostrophe = false);

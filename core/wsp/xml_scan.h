// Tolerant scanners for simple, machine-written XML: a tag finder and an
// attribute reader for the control documents of Push Access Protocol
// submissions, and the streaming attribute readers of the XML to WBXML
// compilers.  They decode no entities and know no namespaces.  Texts are
// NUL-terminated and never changed.
#pragma once

#include <cstddef>
#include <string>

// The position of the next tag's name at or after `position`, with the name
// (at most 100 characters) in `name`; null at the end of the text.  An end
// tag's name begins with "/", a processing instruction's with "?"; comments
// and declarations ("<!...>", with nested angle brackets) are skipped; a
// CDATA section is returned as the name "![CDATA[" and stepped over by the
// next call.  Each call may start where the previous one returned.
const char* XmlFindNextTag(const char* position, std::string& name);

// 1 when the tag whose name starts at `tag` has an n-th attribute (counting
// from 1) with a non-empty name, which goes to `name` and its value to
// `value` (at most 8192 characters each, trailing blanks removed); else 0.
// Values may be double-quoted, single-quoted or bare (a bare value ends at
// a blank, ">" or "/").  An attribute without "=" takes in the next name:
// 'a x y=2' has the one attribute "x y" = "2".
int XmlGetAttribute(const char* tag, int n, std::string& name, std::string& value);

// `position` points at the "=" of an attribute.  Reads the value behind it
// (blanks skipped; quoted by " or ', or unquoted up to " ' > or /) into
// `value`, at most `maximum` characters: a longer value is cut there and
// the rest of it skipped.  Result the position just behind the value and
// its closing quote.
const char* ReadXmlAttributeValue(const char* position, std::string& value, size_t maximum);

// Reads the next attribute name of a start tag (blanks skipped; quoted, or
// unquoted up to a quote, a blank, "=", ">" or "/") into `name`, at most
// `maximum` characters, the rest of a longer name skipped.  At an "=" the
// value behind it is read and thrown away and the name is empty.  Result
// the position of the next non-blank byte behind the name.
const char* ReadXmlAttributeName(const char* position, std::string& name, size_t maximum);

// Tolerant XML tag and attribute scanners (see xml_scan.h).
#include "core/wsp/xml_scan.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/base/text_utils.h"

namespace {

// Reads tags and attributes straight from a NUL-terminated text with plain pointers, keeping no
// state between calls. XmlFindNextTag returns the start of a tag's name, which XmlGetAttribute
// takes to fetch attributes by number and which also serves as the start of the next search. The
// two ReadXmlAttribute functions instead move through a start tag step by step, each returning the
// position where the next read begins. Length limits cut what is stored, not what is scanned, so
// positions stay right after an overlong name or value.
constexpr const char* kCdataStart = "![CDATA[";
constexpr size_t kTagNameLimit = 100;
constexpr size_t kAttributeLimit = 8192;

// NUL is not a blank, so the scanning loops still see the end of the text. The cast keeps UTF-8
// bytes of 0x80 and above from comparing as negative numbers.
bool IsBlank(char c) {
  return c != '\0' && static_cast<unsigned char>(c) <= 0x20;
}
bool AtCdata(const char* p) {
  return strncasecmp(p, kCdataStart, std::strlen(kCdataStart)) == 0;
}

}  // namespace

const char* XmlFindNextTag(const char* position, std::string& name) {
  name.clear();
  const char* p = position;
  // The previous call returned this position for a CDATA section. Jumping to its "]]>" keeps a "<"
  // inside the data from being taken for a tag; an unclosed section runs to the end and gives
  // null.
  if (AtCdata(p)) {
    const char* close = std::strstr(p, "]]>");
    p = close != nullptr ? close : p + std::strlen(p);
  }
  int depth = 0;
  while (*p != '\0') {
    if (depth > 0) {
      if (*p == '<') ++depth;
      if (*p == '>') --depth;
      ++p;
      continue;
    }
    if (*p != '<') {
      ++p;
      continue;
    }
    p = SkipBlanks(p + 1);
    if (AtCdata(p)) {
      name = kCdataStart;
      return p;
    }
    if (*p == '!') {
      depth = 1;  // a comment or declaration, with all its nested brackets
      ++p;
      continue;
    }
    // `p` stays on the ">", which the next pass steps over as ordinary text.
    if (*p == '>') continue;  // an empty tag
    if (*p == '\0') return nullptr;
    // A "/" ends the name except in first place: "</a>" gives "/a" and "<br/>" gives "br".
    const char* start = p;
    while (*p != '\0' && *p != '>' && !IsBlank(*p) && !(*p == '/' && p != start)) ++p;
    name.assign(start, std::min(static_cast<size_t>(p - start), kTagNameLimit));
    return start;
  }
  return nullptr;
}

int XmlGetAttribute(const char* tag, int n, std::string& name, std::string& value) {
  name.clear();
  value.clear();
  if (AtCdata(tag)) return 0;
  const char* p = tag;
  while (*p != '\0' && *p != '>' && *p != '/' && !IsBlank(*p)) ++p;
  if (n <= 0) return 0;
  // Each pass reads one whole attribute, even those before the wanted one, because a quoted value
  // may itself hold ">" or "/". Asking for n = 1, 2, 3 therefore starts again from the tag name
  // each time.
  for (;;) {
    name.clear();
    value.clear();
    p = SkipBlanks(p);
    if (*p == '\0' || *p == '>' || *p == '/') return 0;
    --n;
    const char* start = p;
    while (*p != '\0' && *p != '>' && *p != '/' && *p != '=') ++p;
    name.assign(start, std::min(static_cast<size_t>(p - start), kAttributeLimit));
    TrimTrailingBlanks(name);
    if (*p == '=') {
      p = SkipBlanks(p + 1);
      const bool doubleQuoted = *p == '"';
      if (doubleQuoted) ++p;
      const bool singleQuoted = *p == '\'';
      if (singleQuoted) ++p;
      const bool bare = !doubleQuoted && !singleQuoted;
      start = p;
      // In a=b/> the slash ends the bare value "b"; in a="b/c" it belongs to the value.
      while (*p != '\0' && !(bare && (*p == '>' || *p == '/' || IsBlank(*p))) &&
             !(!doubleQuoted && *p == '\'') && !(!singleQuoted && *p == '"'))
        ++p;
      value.assign(start, std::min(static_cast<size_t>(p - start), kAttributeLimit));
      if (doubleQuoted && *p == '"') ++p;
      if (singleQuoted && *p == '\'') ++p;
      TrimTrailingBlanks(value);
    }
    // An attribute without a name, as in ="x", still counts towards n but gives 0 when it is the
    // one asked for.
    if (n == 0) return name.empty() ? 0 : 1;
  }
}

const char* ReadXmlAttributeValue(const char* position, std::string& value, size_t maximum) {
  value.clear();
  const char* p = SkipBlanks(position + (*position != 0 ? 1 : 0));
  char quote = 0;
  if (*p == '"' || *p == '\'') quote = *p++;
  auto ends = [quote](char c) {
    if (c == 0) return true;
    if (quote != 0) return c == quote;
    // A blank does not end an unquoted value here, unlike in XmlGetAttribute: a=b c> reads as "b
    // c".
    return c == '"' || c == '\'' || c == '>' || c == '/';
  };
  while (!ends(*p)) {
    if (value.size() < maximum) value.push_back(*p);
    ++p;
  }
  if (quote != 0 && *p == quote) ++p;
  return p;
}

// At ">", "/" or the end of the text the name is empty and the position does not move, so a
// caller's loop must check the character there to finish.
const char* ReadXmlAttributeName(const char* position, std::string& name, size_t maximum) {
  name.clear();
  const char* p = SkipBlanks(position);
  if (*p == '=') {
    std::string ignored;
    return ReadXmlAttributeValue(p, ignored, SIZE_MAX);
  }
  char quote = 0;
  if (*p == '"' || *p == '\'') quote = *p++;
  auto ends = [quote](char c) {
    if (c == 0) return true;
    if (quote != 0) return c == quote;
    return c == '"' || c == '\'' || static_cast<unsigned char>(c) <= 0x20 || c == '=' || c == '>' ||
           c == '/';
  };
  while (!ends(*p)) {
    if (name.size() < maximum) name.push_back(*p);
    ++p;
  }
  if (quote != 0 && *p == quote) ++p;
  // Skipping blanks here leaves the position on the "=" in 'a = "x"', where ReadXmlAttributeValue
  // expects to start.
  return SkipBlanks(p);
}

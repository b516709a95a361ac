// The MM7 readers (see mm7_xml.h).
#include "relay/web/mm7_xml.h"

#include <algorithm>
#include <cctype>

#include "core/base/mime_charsets.h"
#include "core/base/text_utils.h"

namespace {

// A path longer than this finds nothing, as FindXmlElement returns 0 before it looks at the text.
constexpr size_t kMaxPathLength = 1023;

// The cast keeps bytes of 0x80 and above, as in UTF-8 text, from counting as blank where char is
// signed.
bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}
// std::isalnum is undefined for negative values other than EOF, hence the cast.
bool IsAlnum(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// Skips a quoted value whose opening quote is at `p`; the position after
// its closing quote (the end when it has none).
size_t SkipQuoted(std::string_view text, size_t p) {
  // Only the same kind of quote closes the value, so an apostrophe inside double quotes is passed
  // over.
  const size_t close = text.find(text[p], p + 1);
  return close == std::string_view::npos ? text.size() : close + 1;
}

// From inside a tag at `p`: the position of the "/" or ">" that ends its
// attributes, quoted values skipped whole; the end when there is none.
size_t ScanTag(std::string_view text, size_t p) {
  while (p < text.size()) {
    const char c = text[p];
    if (c == '"' || c == '\'') {
      p = SkipQuoted(text, p);
    } else if (c == '/' || c == '>') {
      return p;
    } else {
      ++p;
    }
  }
  return text.size();
}

// Whether the tag whose "<" is at `lt` is named `name`; `after` receives
// the position after the name.
bool TagNamed(std::string_view text, size_t lt, std::string_view name, size_t& after) {
  size_t p = lt + 1;
  while (p < text.size() && IsBlank(text[p])) ++p;
  // A letter or digit right after the name rules the match out: "To" does not match "<Token>".
  auto matchesAt = [&](size_t at) {
    if (at + name.size() > text.size()) return false;
    if (EqualsNoCase(text.substr(at, name.size()), name) == 0) return false;
    const size_t end = at + name.size();
    if (end < text.size() && IsAlnum(text[end])) return false;
    after = end;
    return true;
  };
  if (matchesAt(p)) return true;
  // Tries again after a prefix: in "<mm7:To>" q stops at the colon and "To" is compared after it.
  // An end tag never matches, since its "/" is neither the name nor a prefix.
  size_t q = p;
  while (q < text.size() && IsAlnum(text[q])) ++q;
  return q > p && q < text.size() && text[q] == ':' && matchesAt(q + 1);
}

// The content of the element whose start tag's name ends at `after`.
// False when the element is never closed.
bool ElementContent(std::string_view text, size_t after, std::string_view& content) {
  size_t p = ScanTag(text, after);
  if (p >= text.size()) return false;
  if (text[p] == '/') {
    content = text.substr(p, 0);
    return true;
  }
  size_t start = p + 1;
  while (start < text.size() && IsBlank(text[start])) ++start;
  // Counts the child elements still open; names are not compared. In "<To><Number>1</Number></To>"
  // the Number tag raises it to 1, its end tag lowers it to 0, and the next end tag closes To.
  int depth = 0;
  for (size_t q = start; (q = text.find('<', q)) != std::string_view::npos;) {
    size_t r = q + 1;
    while (r < text.size() && IsBlank(text[r])) ++r;
    if (r < text.size() && text[r] == '/') {
      if (depth == 0) {
        size_t end = q;
        while (end > start && IsBlank(text[end - 1])) --end;
        content = text.substr(start, end - start);
        return true;
      }
      --depth;
      q = r;
      continue;
    }
    const size_t stop = ScanTag(text, r);
    if (stop >= text.size()) return false;
    // A child such as "<x/>" has no end tag to lower the depth again, so it must not raise it.
    if (text[stop] != '/') ++depth;
    q = stop;
  }
  return false;
}

// Removes every tag with the blanks after it.
std::string StripTags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t p = 0; p < text.size();) {
    if (text[p] != '<') {
      out += text[p++];
      continue;
    }
    size_t q = p + 1;
    while (q < text.size() && text[q] != '>') {
      if (text[q] == '"' || text[q] == '\'')
        q = SkipQuoted(text, q);
      else
        ++q;
    }
    // A tag that is never finished takes the rest of the text with it.
    p = q < text.size() ? q + 1 : text.size();
    while (p < text.size() && IsBlank(text[p])) ++p;
  }
  return out;
}

// "/TYPE=PLMN" on a number.
std::string WithPlmn(std::string address) {
  // "+447700900123" becomes "+447700900123/TYPE=PLMN"; an e-mail address or one that already names
  // its type stays as it is.
  if (address.find('@') == std::string::npos &&
      FindTextNoCase(address, "/TYPE=") == std::string::npos)
    address += "/TYPE=PLMN";
  return address;
}

// Whether the attributes of the tag from `p` to `stop` mark it
// displayOnly="true".
bool MarkedDisplayOnly(std::string_view tag) {
  for (size_t p = 0; p < tag.size();) {
    const char c = tag[p];
    if (c == '"' || c == '\'') {
      p = SkipQuoted(tag, p);
      continue;
    }
    // 11 is the length of "displayOnly"; the character before it must not be a letter or digit, so
    // a longer name that ends the same way is passed over.
    if ((p == 0 || !IsAlnum(tag[p - 1])) && p + 11 <= tag.size() &&
        EqualsNoCase(tag.substr(p, 11), "displayOnly") != 0) {
      size_t v = p + 11;
      while (v < tag.size() && IsBlank(tag[v])) ++v;
      if (v < tag.size() && tag[v] == '=') ++v;
      while (v < tag.size() && IsBlank(tag[v])) ++v;
      if (v < tag.size() && (tag[v] == '"' || tag[v] == '\'')) ++v;
      // The first displayOnly found decides, and only the first four characters of its value are
      // compared.
      return v + 4 <= tag.size() && EqualsNoCase(tag.substr(v, 4), "True") != 0;
    }
    ++p;
  }
  return false;
}

// Each text run of one element's content as an entry; `prefix` and
// `displayPrefix` ("" drops a marked address).  Result the entries added.
size_t AddRuns(std::string_view content, const char* prefix, const char* displayPrefix,
               bool readMarks, MmsRecipientList& table) {
  size_t added = 0;
  // Set anew by each tag, so a mark covers just the text up to the next tag. With
  // displayOnly="true" on the first of two Number elements, the first gives "D-TO: " and the
  // second "TO: ", as the end tag between them clears it.
  bool displayOnly = false;
  for (size_t p = 0; p < content.size();) {
    if (content[p] == '<') {
      const size_t stop = ScanTag(content, p + 1);
      const size_t close = content.find('>', stop);
      displayOnly = readMarks && MarkedDisplayOnly(content.substr(p + 1, stop - p - 1));
      p = close == std::string_view::npos ? content.size() : close + 1;
      while (p < content.size() && IsBlank(content[p])) ++p;
      continue;
    }
    size_t end = content.find('<', p);
    if (end == std::string_view::npos) end = content.size();
    // The cut applies to the raw text, before entities are decoded and "/TYPE=PLMN" is added.
    std::string address(content.substr(p, std::min(end - p, kMaxMM7AddressLength)));
    p = end;
    while (!address.empty() && IsBlank(address.back())) address.pop_back();
    if (address.empty()) continue;
    // Decoded only after the run was split at "<", so an escaped "<" in an address cannot start a
    // tag.
    DecodeXmlEntities(address);
    const char* chosen = displayOnly ? displayPrefix : prefix;
    // A dropped address is not counted in the result, which ParseMM7Recipients uses to decide on
    // its fallback.
    if (*chosen == '\0' || table.size() >= kMaxMM7Recipients) continue;
    table.push_back(chosen + WithPlmn(std::move(address)));
    ++added;
  }
  return added;
}

}  // namespace

int FindXmlElement(std::string_view path, size_t index, std::string_view text,
                   std::string_view& content) {
  content = {};
  if (path.empty() || path.size() > kMaxPathLength) return 0;
  const size_t slash = path.find('/');
  const std::string_view name = path.substr(0, slash);
  const std::string_view rest = slash == std::string_view::npos ? "" : path.substr(slash + 1);
  if (name.empty()) return 0;
  size_t count = 0;
  // The search moves on by one character, not past the whole element, so matches at any depth are
  // found and counted.
  for (size_t lt = 0; (lt = text.find('<', lt)) != std::string_view::npos; ++lt) {
    size_t after = 0;
    if (!TagNamed(text, lt, name, after)) continue;
    std::string_view inner;
    // A match that is never closed ends the search; later matches are not tried.
    if (!ElementContent(text, after, inner)) return 0;
    // Only the first match of a parent name is entered, and `index` is handed down unchanged to
    // count matches of the last name.
    if (!rest.empty()) return FindXmlElement(rest, index, inner, content);
    if (count++ == index) {
      content = inner;
      return 1;
    }
  }
  return 0;
}

int GetXmlElementText(std::string_view path, bool stripTags, std::string_view text,
                      std::string& output, size_t outputSize) {
  // `text` must not be a view of `output`, which is emptied before the search.
  output.clear();
  std::string_view content;
  if (FindXmlElement(path, 0, text, content) == 0) return 0;
  // A size of 0 is kept apart because subtracting 1 would wrap round to a huge limit.
  const size_t limit = outputSize == 0 ? 0 : outputSize - 1;
  output.assign(content.substr(0, std::min(content.size(), limit)));
  // Tags are removed after the cut, so they use up part of the limit; a tag the cut broke is
  // dropped whole.
  if (stripTags) output = StripTags(output);
  return 1;
}

void ParseMM7Recipients(std::string_view text, MmsRecipientList& table) {
  struct Walk {
    const char* path;
    const char* prefix;
    const char* displayPrefix;
  };
  constexpr Walk kWalks[] = {{"Recipients/To", "TO: ", "D-TO: "},
                             {"Recipients/Cc", "CC: ", "D-CC: "},
                             {"Recipients/Bcc", "BCC: ", ""}};
  size_t added = 0;
  std::string_view content;
  for (const Walk& walk : kWalks) {
    // The index rises until no further match is found, so repeated To elements are all read.
    for (size_t i = 0; FindXmlElement(walk.path, i, text, content) == 1; ++i)
      added += AddRuns(content, walk.prefix, walk.displayPrefix, true, table);
  }
  if (added != 0) return;
  // Marks are not read here, so a displayOnly address becomes a plain "TO: " entry.
  for (size_t i = 0; FindXmlElement("Recipient", i, text, content) == 1; ++i)
    AddRuns(content, "TO: ", "TO: ", false, table);
}

// Works in place, as the write position never passes the read position. "<a>", CR, LF, two blanks,
// "<b>" becomes "<a><b>"; blanks before a line break stay.
void RemoveCRLF(std::string& text) {
  size_t out = 0;
  for (size_t p = 0; p < text.size();) {
    if (text[p] == '\r' || text[p] == '\n') {
      while (p < text.size() && IsBlank(text[p])) ++p;
      continue;
    }
    text[out++] = text[p++];
  }
  text.resize(out);
}

bool HasXmlDeclarations(std::string_view text) {
  // The raw text is searched, so a declaration inside a comment or CDATA section counts too.
  for (size_t p = 0; (p = text.find("<!", p)) != std::string_view::npos; p += 2) {
    const std::string_view rest = text.substr(p + 2);
    if ((rest.size() >= 7 && EqualsNoCase(rest.substr(0, 7), "DOCTYPE") != 0) ||
        (rest.size() >= 6 && EqualsNoCase(rest.substr(0, 6), "ENTITY") != 0))
      return true;
  }
  return false;
}

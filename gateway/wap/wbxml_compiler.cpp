// The compiler engine and the kinds of wbxml_compiler.h.
//
// A compilation reads the XML declaration (its encoding names the code page
// of the input; "UTF-8" in it makes the input UTF-8), starts at the kind's
// root text, writes the header (version, public identifier, charset) and then
// walks the text: end tags write END and close what they skipped, CDATA and
// text runs go to the kind's text writer, comments and declarations are
// skipped, start tags of known elements are written as their token with the
// attribute and content bits, followed by the attribute bytes and END.  At
// the end the elements still open are closed and the string table is put in
// behind the header.  Attribute bytes are written straight into the output
// behind a placeholder for the element token, which is set once the
// attributes are known.
#include "gateway/wap/wbxml_compiler.h"

#include <strings.h>

#include <cstring>

#include "core/base/debug_log.h"
#include "core/base/sms_charsets.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "core/wsp/wsp_primitives.h"
#include "core/wsp/xml_scan.h"

namespace {

bool IsBlank(char c) {
  // NUL is excluded so that loops skipping blanks stop at the end of the text, and the unsigned
  // cast keeps bytes from 0x80 up, such as UTF-8 lead bytes, from counting as blanks.
  return c != 0 && static_cast<unsigned char>(c) <= 0x20;
}

// Behind the next ">" (or at the end of the text).
const char* PastNextGreater(const char* p) {
  // Without a ">" the result points at the terminating NUL, so callers can test the byte there
  // without a null check and their loops end.
  const char* gt = std::strchr(p, '>');
  return gt != nullptr ? gt + 1 : p + std::strlen(p);
}

// Blanks are skipped when the byte at `p` is a control byte.
const char* SkipBlanksAfterControl(const char* p) {
  // Only a control byte starts the skipping, because a plain space may be the first character of
  // content. A line break with its indentation is passed over whole, while " text" keeps its
  // space.
  return *p != 0 && static_cast<unsigned char>(*p) < 0x20 ? SkipBlanks(p) : p;
}

// Reads a name up to NUL, a blank, ">" and (for start tags) "/"; names
// longer than kMaxXmlNameLength are cut there and the rest skipped.
const char* ReadTagName(const char* p, std::string& name, bool stopAtSlash) {
  name.clear();
  while (*p != 0 && *p != '>' && !IsBlank(*p) && !(stopAtSlash && *p == '/')) {
    // Characters beyond the limit are dropped but still passed, so the caller resumes behind the
    // whole name and not in the middle of it.
    if (name.size() < kMaxXmlNameLength) name.push_back(*p);
    ++p;
  }
  return p;
}

// The XML declaration: the code page its encoding names, and whether it
// speaks of UTF-8.
void ReadXmlDeclaration(const char* xml, WbxmlTextCoding& coding) {
  // The declaration is looked for anywhere in the text, and a missing or unclosed one leaves the
  // coding as the caller set it.
  const char* start = std::strstr(xml, "<?xml");
  if (start == nullptr) return;
  const char* end = std::strchr(start, '>');
  if (end == nullptr) return;
  // Working on a copy that stops before the ">" keeps the searches below inside the declaration;
  // the word "encoding" later in the document cannot be found by mistake.
  const std::string declaration(start, end);
  const char* p = FindTextAfter(declaration.c_str(), "encoding");
  if (p != nullptr) {
    p = SkipSpaces(p);
    if (*p == '=') p = SkipSpaces(p + 1);
    char quote = 0;
    if (*p == '"' || *p == '\'') quote = *p++;  // XML allows either quote
    std::string name;
    // A quoted name ends at either kind of quote. An unquoted one also ends at a space or "?", so
    // encoding=utf-8?> gives "utf-8". At most 99 characters are taken.
    while (*p != 0 && static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\'' &&
           !(quote == 0 && (*p == ' ' || *p == '?')) && name.size() < 99)
      name.push_back(*p++);
    if (!name.empty()) coding.codePage = GetCodePageForCharset(name.c_str());
  }
  // The flag is only ever raised here. When the caller has already asked for UTF-8 input, a
  // declaration naming another charset does not take that back.
  if (FindText(declaration.c_str(), "UTF-8") != nullptr) coding.inputUtf8 = true;
}

// Whole names are compared, ignoring case, so a name that merely begins like another does not
// match it. The pointer refers into the kind's own table; null means the element is unknown.
const WbxmlTag* FindTag(const WbxmlKind& kind, std::string_view name) {
  for (const WbxmlTag& tag : kind.tags) {
    if (EqualsNoCase(tag.name, name)) return &tag;
  }
  return nullptr;
}

// A stop name is an element whose end tag finishes the document. A kind with an empty list never
// stops this way.
bool IsStopName(const WbxmlKind& kind, std::string_view name) {
  for (std::string_view stop : kind.stopNames) {
    if (EqualsNoCase(stop, name)) return true;
  }
  return false;
}

// An empty run writes nothing, so no empty string token appears between adjacent tags. The CDATA
// flag reaches only a kind's own writer; the default encoder treats both sorts of text alike.
void WriteText(WbxmlCompilation& c, std::string& text, bool cdata) {
  if (text.empty()) return;
  if (c.kind.writeText != nullptr) {
    c.kind.writeText(c, text, cdata);
  } else {
    EncodeWbxmlContentText(c.table, text, c.out, c.coding);
  }
}

// An end tag; `p` is behind its "/".
const char* CompileEndTag(WbxmlCompilation& c, const char* p, bool& ends) {
  std::string name;
  p = ReadTagName(p, name, false);
  // This must stay the same test that CompileBody applies to start tags. If the two differed, an
  // END would be written for an element that was never opened, or an open element would miss its
  // END.
  const bool known = FindTag(c.kind, name) != nullptr || (c.kind.literalTags && !c.disableLiterals);
  if (known) {
    // One END is written for the named element and one more for each element skipped below. With
    // a, b and c open, </a> writes END, then pops c and b with an END each, and finally pops a:
    // three ENDs for three elements.
    c.out.Put(kWbxmlEnd);
    // The page is reset directly behind the first END, and c.page follows, so the next start tag
    // compares its page with the right one.
    if (c.kind.switchBackAfterEnd) EmitWbxmlSwitchPage(c.page, c.out, 0);
    // Setting the flag makes CompileBody stop after this tag, so anything behind the root element
    // is ignored.
    if (IsStopName(c.kind, name)) ends = true;
    while (!c.stack.empty() && !EqualsNoCase(c.stack.back(), name)) {
      DebugLog(c.kind.realm, "Closing incomplete tag -- %s (did not expect %s)",
               c.stack.back().c_str(), name.c_str());
      c.stack.pop_back();
      c.out.Put(kWbxmlEnd);
    }
    // An empty stack means that no open element had this name, so the walk ends here too.
    if (c.stack.empty()) {
      ends = true;
    } else {
      c.stack.pop_back();
    }
  }
  p = PastNextGreater(p);
  // Whitespace behind an end tag is dropped when it starts with a control byte, or when it
  // consists of blanks up to the next "<". In "</b> more" the space belongs to the content and
  // stays.
  if (*p != 0 && static_cast<unsigned char>(*p) < 0x20) {
    p = SkipBlanks(p);
  } else if (*p == ' ') {
    const char* next = SkipBlanks(p);
    if (*next == '<') p = next;
  }
  return p;
}

// A CDATA section; `p` is behind "<![CDATA[".  "[" and "]" nest inside it.
const char* CompileCdata(WbxmlCompilation& c, const char* p) {
  // The depth lives outside the loop because a long section is written in several runs and a
  // bracket may open in one run and close in a later one. For "a[1]b]]>" the depth goes to 1 and
  // back to 0, the next "]" ends the section, and "a[1]b" is written.
  int depth = 0;
  for (;;) {
    c.run.clear();
    // The limit bounds the size of one run, not of the section; the outer loop goes on with the
    // next piece.
    while (*p != 0 && c.run.size() < kMaxWbxmlTextRun) {
      if (*p == ']') {
        if (depth == 0) break;
        --depth;
      } else if (*p == '[') {
        ++depth;
      }
      c.run.push_back(*p++);
    }
    WriteText(c, c.run, true);
    if (*p == 0 || *p == ']') break;
  }
  while (*p == ']' || IsBlank(*p)) ++p;
  // The closing brackets and any blanks among them have been passed by now, so a ">" here is the
  // last character of the section.
  if (*p == '>') ++p;
  return SkipBlanksAfterControl(p);
}

// A comment or declaration at its "<": it ends at the first ">" outside the
// "<" ... ">" pairs nested in it.
const char* SkipDeclaration(const char* p) {
  // The opening "<" itself raises the depth to 1. A DOCTYPE with one entity declaration inside
  // goes 1, 2, 1, 0 and ends at its own last ">", not at that of the entity. If the depth never
  // returns to 0, the rest of the text is skipped.
  int depth = 0;
  for (; *p != 0; ++p) {
    if (*p == '<') {
      ++depth;
    } else if (*p == '>' && --depth == 0) {
      break;
    }
  }
  if (*p == '>') ++p;
  return SkipBlanksAfterControl(p);
}

// The caller makes sure that `p` is neither at "<" nor at NUL, so at least one character is
// consumed and the walk always advances.
const char* CompileText(WbxmlCompilation& c, const char* p) {
  c.run.clear();
  while (*p != 0 && *p != '<' && c.run.size() < kMaxWbxmlTextRun) {
    // A control byte and the blanks behind it become one space, so "a", a line break, indentation
    // and "b" give "a b". Ordinary spaces are copied one by one.
    if (static_cast<unsigned char>(*p) < 0x20) {
      c.run.push_back(' ');
      p = SkipBlanks(p);
    } else {
      c.run.push_back(*p++);
    }
  }
  WriteText(c, c.run, false);
  return *p == '<' || *p == 0 ? SkipBlanks(p) : p;  // a run cut at its limit goes on as it is
}

// The attributes of a start tag by the kind's name table.
const char* ReadTableAttributes(WbxmlCompilation& c, const char* p) {
  std::string value;
  for (;;) {
    // This check comes first in each round because it also skips the blanks in front of the next
    // name and handles the "/" of an empty element.
    if (AtEndOfAttributes(c, p)) return p;
    size_t index = 0;
    for (; index < c.kind.attributes.size(); ++index) {
      const WbxmlAttributeName& a = c.kind.attributes[index];
      // Only the length of the table name is compared and the first match wins. In a table where
      // one name begins with another, the longer must therefore stand first. Neither comparison
      // reads past the NUL of the text.
      const bool matches = a.matchCase ? std::strncmp(p, a.name.data(), a.name.size()) == 0
                                       : strncasecmp(p, a.name.data(), a.name.size()) == 0;
      if (matches) break;
    }
    if (index < c.kind.attributes.size()) {
      // This is set even if the writer then writes nothing, which is why CompileStartTag also
      // checks that attribute bytes exist.
      c.knownAttributeSeen = true;
      p = SkipBlanks(p + c.kind.attributes[index].name.size());
      if (*p == '=') {
        p = ReadXmlAttributeValue(p, value, kMaxXmlValueLength);
        c.kind.writeAttribute(c, index, &value);
      } else {
        // An attribute without "=" reaches the writer as a null value, so each kind's writer has
        // to accept null.
        c.kind.writeAttribute(c, index, nullptr);
      }
    } else if (*p == '"' || *p == '\'') {
      // The quoted value of an unknown attribute is jumped over as a whole; otherwise an attribute
      // name occurring inside the value would be compiled as a real one. An unclosed quote takes
      // the rest of the text.
      const char* close = std::strchr(p + 1, *p);
      p = close != nullptr ? close + 1 : p + std::strlen(p);
    } else {
      ++p;
    }
  }
}

// A start tag of a known element (or a LITERAL one when `tag` is null);
// `p` is behind its name.
const char* CompileStartTag(WbxmlCompilation& c, const WbxmlTag* tag, const std::string& name,
                            const char* p) {
  // The switch must come before the element token, because a token is read on the page current at
  // that point. Tags marked kCurrentPage are written on whichever page is set.
  if (tag != nullptr && tag->page != kCurrentPage) EmitWbxmlSwitchPage(c.page, c.out, tag->page);
  // The name is pushed before the attributes are read, since AtEndOfAttributes pops it again for
  // "/>". It is kept as the document spells it; end tags match it ignoring case.
  c.stack.push_back(name);
  c.knownAttributeSeen = false;
  c.hasContent = true;
  // The position is kept as an offset because the token's two flag bits are known only after the
  // attributes have been read.
  const size_t tokenAt = c.out.size();
  c.out.Put(0);  // the element token, set below
  const unsigned char token = tag != nullptr ? tag->token : kWbxmlLiteral;
  if (tag == nullptr) {
    // A LITERAL element carries the string table offset of its name right behind the token. A
    // negative offset means the table is full: c.failure is then set and CompileBody gives up
    // before the next tag.
    const long offset = StringTableOffsetFor(c, std::string_view(name).substr(0, 499));
    if (offset >= 0) c.out.PutUintvar(static_cast<uint32_t>(offset));
  }
  // Attribute bytes are counted from here, behind the offset of a LITERAL name, so that offset
  // does not make an element look as if it had attributes.
  c.attributeStart = c.out.size();
  p = c.kind.readAttributes != nullptr ? c.kind.readAttributes(c, p) : ReadTableAttributes(c, p);
  // For kinds that ask for it, an element followed directly by its own end tag is written like
  // "/>": no content bit and no END. The test of c.hasContent keeps an element already closed by
  // "/>" from being popped a second time.
  if (c.kind.collapseEmpty && c.hasContent && *p == '>') {
    const char* q = SkipBlanks(p + 1);
    // The character behind the name is read only after the name has matched in full, so the index
    // stays within the text. Requiring ">" there keeps a longer name with the same beginning from
    // matching.
    if (q[0] == '<' && q[1] == '/' && strncasecmp(q + 2, name.c_str(), name.size()) == 0 &&
        q[2 + name.size()] == '>') {
      c.hasContent = false;
      c.stack.pop_back();
      // `p` is left on the ">" of the end tag, which the common code below steps over just as it
      // does for a start tag.
      p = q + 2 + name.size();
    }
  }
  // Both conditions are needed: a known attribute may have written nothing, as a date without
  // digits does. A set attribute bit without any attributes would make a decoder misread what
  // follows.
  const bool attributes = WbxmlAttributeBytes(c) > 0 && c.knownAttributeSeen;
  unsigned char written = token;
  // Bit 7 announces attributes and bit 6 content. An "indication" (0x06) with both becomes 0xC6,
  // with attributes alone 0x86, and with neither it stays 0x06.
  if (attributes) written |= 0x80;
  if (c.hasContent) written |= 0x40;
  c.out.SetAt(tokenAt, written);
  // This END closes the attribute list, not the element; the END of the element comes from its end
  // tag or from the repair at the end of CompileBody.
  if (attributes) c.out.Put(kWbxmlEnd);
  // The token is remembered without its flag bits, so it can be compared directly with the values
  // in a tag table.
  c.lastStartToken = token;
  if (*p == '>') ++p;
  return SkipBlanks(p);
}

// The walk ends at the NUL, behind the end tag that finishes the document, or as soon as a failure
// is recorded. Each branch moves `p` forward.
void CompileBody(WbxmlCompilation& c, const char* p) {
  std::string name;
  bool ends = false;
  while (*p != 0 && !ends && c.failure.empty()) {
    if (*p != '<') {
      p = CompileText(c, p);
      continue;
    }
    const char* q = SkipBlanks(p + 1);
    if (*q == '!') {
      // The test uses p + 1, not q, so a CDATA section is recognised only when "!" directly
      // follows "<". The nine characters skipped are "<![CDATA[".
      if (strncasecmp(p + 1, "![CDATA[", 8) == 0) {
        p = CompileCdata(c, p + 9);
      } else {
        p = SkipDeclaration(p);
      }
      continue;
    }
    q = ReadTagName(q, name, true);
    // ReadTagName stops at "/" here, so an empty name with "/" behind it is an end tag, whereas
    // "<a/>" gives the name "a".
    if (name.empty() && *q == '/') {
      p = CompileEndTag(c, q + 1, ends);
      continue;
    }
    const WbxmlTag* tag = FindTag(c.kind, name);
    if (tag != nullptr || (c.kind.literalTags && !c.disableLiterals && !name.empty())) {
      p = CompileStartTag(c, tag, name, q);
    } else {
      // Only the tag of an unknown element is dropped. Its text and its known children are still
      // compiled, as content of the enclosing element.
      p = SkipBlanksAfterControl(PastNextGreater(q));
    }
  }
  if (!c.failure.empty()) return;  // the document is given up: nothing to repair
  // Elements still open, because the text ended early or an outer end tag is missing, get their
  // END here, so each start token with content is closed.
  while (!c.stack.empty()) {
    DebugLog(c.kind.realm, "Closing incomplete tag -- %s", c.stack.back().c_str());
    c.stack.pop_back();
    c.out.Put(kWbxmlEnd);
  }
}

}  // namespace

// The result counts the bytes of this document alone, and 0 means there is none. Except when the
// root is missing, `out` may already hold a partial document at that point, so the caller has to
// discard it.
uint32_t CompileWbxmlDocument(const WbxmlKind& kind, const WbxmlDocumentSetup& setup,
                              const char* xml, BoundedOutput& out, bool inputUtf8,
                              bool outputUtf8) {
  WbxmlCompilation c(kind, out);
  c.coding.inputUtf8 = inputUtf8;
  // A setup that forces code page output overrides the caller's wish for UTF-8, so the text agrees
  // with the charset byte the setup puts in the header.
  c.coding.outputUtf8 = outputUtf8 && !setup.forceCodePageOutput;
  c.provisioning12 = setup.provisioning12;
  c.disableCodePageSwitch = setup.disableCodePageSwitch;
  c.disableLiterals = setup.disableLiterals;
  // This runs after the caller's flags are set because the declaration may add UTF-8 input to
  // them.
  ReadXmlDeclaration(xml, c.coding);
  const char* root = nullptr;
  for (std::string_view text : kind.roots) {
    // The roots are tried in table order, not by their position in the document, and the case must
    // match. No length is passed, so a root has to be a view of a whole NUL-terminated literal.
    root = std::strstr(xml, text.data());
    if (root != nullptr) break;
  }
  if (root == nullptr) return 0;

  // `out` may already hold bytes of the caller; remembering the start keeps them out of the
  // returned length.
  const size_t start = out.size();
  out.Put(setup.version);
  // A public identifier of 0 announces that its text is in the string table, so the offset of that
  // text follows. The text is added before anything else enters the table.
  if (setup.publicId == 0) {
    out.Put(0);
    out.PutUintvar(static_cast<uint32_t>(c.table.Add(setup.publicIdText)));
  } else {
    out.Put(setup.publicId);
  }
  out.Put(setup.charset);
  // The string table belongs here but is complete only after the body, since LITERAL names are
  // added during the walk. It is inserted later, and its offsets stay valid because they count
  // from the start of the table.
  const size_t tableAt = out.size();
  if (setup.fillStringTable != nullptr) setup.fillStringTable(c, xml);

  CompileBody(c, root);

  // Five bytes hold any 32-bit number at seven bits per byte.
  unsigned char length[5];
  uint32_t lengthBytes = 0;
  EncodeWspUintvar(static_cast<uint32_t>(c.table.size()), length, &lengthBytes);
  // The insertion shifts the whole body, so positions noted during the walk are no longer valid
  // after it. A table of 130 bytes gives the length 0x81 0x02, and its bytes then go in at tableAt
  // + 2.
  out.Insert(tableAt, length, lengthBytes);
  out.Insert(tableAt + lengthBytes, c.table.bytes().data(), c.table.size());
  if (!c.failure.empty()) {
    WriteDebugLog(kind.realm, c.failure.c_str());
    return 0;
  }
  // The output remembers that something did not fit, so one test at the end replaces a check after
  // each write.
  if (out.failed()) {
    DebugLog(kind.realm, "The WBXML document does not fit in the %zu bytes of its output",
             out.capacity());
    return 0;
  }
  return static_cast<uint32_t>(out.size() - start);
}

// On true, `p` is at ">" or at the end of the text, which CompileStartTag relies on. For "/" the
// element is popped and marked as having no content; a second call then finds ">" and does not pop
// again.
bool AtEndOfAttributes(WbxmlCompilation& c, const char*& p) {
  p = SkipBlanks(p);
  if (*p == 0 || *p == '>') return true;
  if (*p != '/') return false;
  c.stack.pop_back();
  c.hasContent = false;
  const char* gt = std::strchr(p, '>');
  p = gt != nullptr ? gt : p + std::strlen(p);
  return true;
}

void WriteWbxmlAttributeText(WbxmlCompilation& c, std::string& value) {
  EncodeWbxmlAttributeText(c.table, value, c.out, c.coding, false);
}

// The length in front lets the bytes hold any value, zero included, which a terminated string
// could not.
void WriteWbxmlOpaque(WbxmlCompilation& c, const void* bytes, size_t count) {
  c.out.Put(kWbxmlOpaque);
  c.out.PutUintvar(static_cast<uint32_t>(count));
  c.out.Append(bytes, count);
}

// `currentPage` is updated together with the bytes written; a page switch written elsewhere
// without that update would make later calls skip a switch that is needed.
void EmitWbxmlSwitchPage(int& currentPage, BoundedOutput& out, int page) {
  if (page == currentPage) return;
  out.Put(kWbxmlSwitchPage);
  out.Put(static_cast<unsigned char>(page));
  currentPage = page;
}

long StringTableOffsetFor(WbxmlCompilation& c, std::string_view name) {
  long offset = c.table.Find(name);
  if (offset < 0) offset = c.table.Add(name);
  // The first failure is kept, since a later one would only hide its cause. The name is cut to 100
  // characters for the message, and the negative offset still goes back to the caller.
  if (offset < 0 && c.failure.empty()) {
    c.failure = "The name " + std::string(name.substr(0, 100)) +
                " no longer fits in the string table of " + std::to_string(kMaxWbxmlStringTable) +
                " bytes";
  }
  return offset;
}

unsigned char TakeWbxmlPrefix(std::string& value, std::span<const WbxmlPrefix> prefixes,
                              unsigned char otherwise) {
  for (const WbxmlPrefix& p : prefixes) {
    if (StartsWithNoCase(value, p.prefix)) {
      value.erase(0, p.prefix.size());
      return p.token;
    }
  }
  return otherwise;
}

// --- The kinds of this file ---------------------------------------------------------------

namespace {

// Reads a [TOLVA] key at every call, as the WAP push compilers do.
std::string ReadPushSetting(const char* key, const char* def) {
  return ReadTolvaKey(key, def, 8192);
}

// `WAPPushWBXMLVersion` and `WAPPushUseUTF8`: "major.minor" gives the minor
// number (7 bits) as the version when the major is not 0; the default 0x02.
WbxmlDocumentSetup ReadWapPushSetup(unsigned char publicId) {
  WbxmlDocumentSetup setup;
  setup.version = 0x02;
  setup.publicId = publicId;
  const std::string version = ReadPushSetting("WAPPushWBXMLVersion", "");
  // An empty setting parses as 0 and keeps 0x02. "1.3" gives 0x03, and a major number without a
  // dot gives 0.
  if ((ParseLeadingNumber(version.c_str()) & 0xFF) != 0) {
    const size_t dot = version.find('.');
    setup.version =
        dot == std::string::npos
            ? 0
            : static_cast<unsigned char>(ParseLeadingNumber(version.c_str() + dot + 1) & 0x7F);
  }
  // The charset byte and the output coding change together; changing only one would label the text
  // with a charset it is not written in.
  if (!ParseBoolSetting(ReadPushSetting("WAPPushUseUTF8", "Yes").c_str())) {
    setup.charset = 0x04;
    setup.forceCodePageOutput = true;
  }
  return setup;
}

// A date as opaque octets behind `token`; nothing when it holds no digit.
void WriteDateAttribute(WbxmlCompilation& c, unsigned char token, std::string* value) {
  if (value == nullptr) return;
  // The digits are packed in place, so from here on the string holds binary octets and no longer
  // the date text.
  const int octets = PackDateTimeOctets(value->data());
  // The test comes before the token is written, so a date without digits leaves no attribute
  // behind instead of a token with an empty value.
  if (octets == 0) return;
  c.out.Put(token);
  WriteWbxmlOpaque(c, value->data(), static_cast<size_t>(octets));
}

// `token`, which a value found in `values` (ignoring case) replaces.
struct ValueToken {
  std::string_view value;
  unsigned char token;
};
void WriteTokenChosenByValue(WbxmlCompilation& c, unsigned char token, const std::string* value,
                             std::span<const ValueToken> values) {
  // An absent or unknown value leaves the default token, so an attribute is written in either
  // case. For a Service Indication, "delete" gives 0x09 and an unknown action 0x07, the same as
  // "signal-medium".
  if (value != nullptr) {
    for (const ValueToken& v : values) {
      if (EqualsNoCase(v.value, *value)) token = v.token;
    }
  }
  c.out.Put(token);
}

// A URL behind the token of its prefix.
void WriteUrlAttribute(WbxmlCompilation& c, std::string* value,
                       std::span<const WbxmlPrefix> prefixes, unsigned char otherwise) {
  // A missing value is treated as an empty one: the token `otherwise` is written, followed by
  // empty attribute text.
  std::string empty;
  std::string& text = value != nullptr ? *value : empty;
  // The prefix has to be taken off before the text is written below; in the other order it would
  // appear twice, as token and as text.
  c.out.Put(TakeWbxmlPrefix(text, prefixes, otherwise));
  WriteWbxmlAttributeText(c, text);
}

// A token and the value as attribute text.
void WriteTokenAndText(WbxmlCompilation& c, unsigned char token, std::string* value) {
  c.out.Put(token);
  if (value != nullptr) WriteWbxmlAttributeText(c, *value);
}

// --- Service Indication -----------------------------------------------------------------

constexpr std::string_view kSiRoots[] = {"<si"};
constexpr std::string_view kSiStop[] = {"si"};
constexpr WbxmlTag kSiTags[] = {{"si", 0x05}, {"indication", 0x06}, {"info", 0x07}, {"item", 0x08}};
// The position in this table is the index WriteSiAttribute switches on, so an entry added or moved
// here has to be matched there.
constexpr WbxmlAttributeName kSiAttributes[] = {{"action"}, {"created"}, {"si-expires"},
                                                {"si-id"},  {"class"},   {"href"}};
constexpr ValueToken kSiActions[] = {{"signal-none", 0x05},
                                     {"signal-low", 0x06},
                                     {"signal-medium", 0x07},
                                     {"signal-high", 0x08},
                                     {"delete", 0x09}};
constexpr WbxmlPrefix kSiHrefs[] = {
    {"http://www.", 0x0D}, {"http://", 0x0C}, {"https://www.", 0x0F}, {"https://", 0x0E}};

void WriteSiAttribute(WbxmlCompilation& c, size_t index, std::string* value) {
  switch (index) {
    case 0:
      WriteTokenChosenByValue(c, 0x07, value, kSiActions);
      break;
    case 1:
      // For "created" and "si-expires" the token is followed by opaque octets rather than text.
      WriteDateAttribute(c, 0x0A, value);
      break;
    case 2:
      WriteDateAttribute(c, 0x10, value);
      break;
    case 3:
      WriteTokenAndText(c, 0x11, value);
      break;
    case 4:
      WriteTokenAndText(c, 0x12, value);
      break;
    default:
      WriteUrlAttribute(c, value, kSiHrefs, 0x0B);
      break;
  }
}

constexpr WbxmlKind kSiKind = {.realm = "PushSICompile",
                               .roots = kSiRoots,
                               .stopNames = kSiStop,
                               .tags = kSiTags,
                               .attributes = kSiAttributes,
                               .writeAttribute = WriteSiAttribute};

// --- Service Loading ---------------------------------------------------------------------

constexpr std::string_view kSlRoots[] = {"<sl"};
constexpr std::string_view kSlStop[] = {"sl"};
constexpr WbxmlTag kSlTags[] = {{"sl", 0x05}};
constexpr WbxmlAttributeName kSlAttributes[] = {{"action"}, {"href"}};
constexpr ValueToken kSlActions[] = {
    {"execute-low", 0x05}, {"execute-high", 0x06}, {"cache", 0x07}};
constexpr WbxmlPrefix kSlHrefs[] = {
    {"http://www.", 0x0A}, {"http://", 0x09}, {"https://www.", 0x0C}, {"https://", 0x0B}};

void WriteSlAttribute(WbxmlCompilation& c, size_t index, std::string* value) {
  // Index 0 is "action", whose default 0x06 equals "execute-high"; the one other entry of the
  // table is "href".
  if (index == 0) {
    WriteTokenChosenByValue(c, 0x06, value, kSlActions);
  } else {
    WriteUrlAttribute(c, value, kSlHrefs, 0x08);
  }
}

constexpr WbxmlKind kSlKind = {.realm = "PushSLCompile",
                               .roots = kSlRoots,
                               .stopNames = kSlStop,
                               .tags = kSlTags,
                               .attributes = kSlAttributes,
                               .writeAttribute = WriteSlAttribute};

// --- Cache Operation ------------------------------------------------------------------------

constexpr std::string_view kCoRoots[] = {"<co"};
constexpr std::string_view kCoStop[] = {"co"};
constexpr WbxmlTag kCoTags[] = {
    {"co", 0x05}, {"invalidate-object", 0x06}, {"invalidate-service", 0x07}};
constexpr WbxmlAttributeName kCoAttributes[] = {{"uri"}};
constexpr WbxmlPrefix kCoUris[] = {
    {"http://www.", 0x07}, {"http://", 0x06}, {"https://www.", 0x09}, {"https://", 0x08}};

// The table has a single name, so the index carries no information.
void WriteCoAttribute(WbxmlCompilation& c, size_t, std::string* value) {
  WriteUrlAttribute(c, value, kCoUris, 0x05);
}

constexpr WbxmlKind kCoKind = {.realm = "PushCOCompile",
                               .roots = kCoRoots,
                               .stopNames = kCoStop,
                               .tags = kCoTags,
                               .attributes = kCoAttributes,
                               .writeAttribute = WriteCoAttribute};

// --- Over-the-air browser settings -------------------------------------------------------------

constexpr std::string_view kOtaRoots[] = {"<CHARACTERISTIC-LIST"};
// The stop name is matched ignoring case, unlike the root text, which has to be in upper case for
// the document to be found.
constexpr std::string_view kOtaStop[] = {"CHARACTERISTIC-LIST"};
constexpr WbxmlTag kOtaTags[] = {
    {"CHARACTERISTIC-LIST", 0x05}, {"CHARACTERISTIC", 0x06}, {"PARM", 0x07}};
constexpr WbxmlAttributeName kOtaAttributes[] = {{"TYPE"}, {"NAME"}, {"VALUE"}};
constexpr ValueToken kOtaTypes[] = {{"ADDRESS", 0x06}, {"URL", 0x07}, {"NAME", 0x08},
                                    {"MMSURL", 0x7C},  {"ID", 0x7D},  {"BOOKMARK", 0x7F}};
// Several PPP and CSD names share a token: PPP_AUTHTYPE and CSD_AUTHTYPE both give 0x22. Their
// values are therefore looked up in the same way.
constexpr ValueToken kOtaNames[] = {{"BEARER", 0x12},
                                    {"PROXY", 0x13},
                                    {"PORT", 0x14},
                                    {"NAME", 0x15},
                                    {"PROXY_TYPE", 0x16},
                                    {"URL", 0x17},
                                    {"PROXY_AUTHNAME", 0x18},
                                    {"PROXY_AUTHSECRET", 0x19},
                                    {"SMS_SMSC_ADDRESS", 0x1A},
                                    {"USSD_SERVICE_CODE", 0x1B},
                                    {"GPRS_ACCESSPOINTNAME", 0x1C},
                                    {"PPP_LOGINTYPE", 0x1D},
                                    {"PROXY_LOGINTYPE", 0x1E},
                                    {"CSD_DIALSTRING", 0x21},
                                    {"CSD_CALLTYPE", 0x28},
                                    {"CSD_CALLSPEED", 0x29},
                                    {"PPP_AUTHTYPE", 0x22},
                                    {"PPP_AUTHNAME", 0x23},
                                    {"PPP_AUTHSECRET", 0x24},
                                    {"CSD_AUTHTYPE", 0x22},
                                    {"CSD_AUTHNAME", 0x23},
                                    {"CSD_AUTHSECRET", 0x24},
                                    {"ISP_NAME", 0x7E}};
constexpr ValueToken kOtaValues[] = {
    {"GSM/CSD", 0x45}, {"GSM/SMS", 0x46},   {"GSM/USSD", 0x47}, {"IS-136/CSD", 0x48},
    {"GPRS", 0x49},    {"9200", 0x60},      {"9201", 0x61},     {"9202", 0x62},
    {"9203", 0x63},    {"AUTOMATIC", 0x64}, {"MANUAL", 0x65},   {"AUTO", 0x6A},
    {"9600", 0x6B},    {"14400", 0x6C},     {"19200", 0x6D},    {"28800", 0x6E},
    {"38400", 0x6F},   {"PAP", 0x70},       {"CHAP", 0x71},     {"ANALOGUE", 0x72},
    {"ISDN", 0x73},    {"43200", 0x74},     {"57600", 0x75},    {"MSISDN_NO", 0x76},
    {"IPV4", 0x77},    {"MS_CHAP", 0x78}};
// The names whose values have tokens.
constexpr unsigned char kOtaNamesWithValueTokens[] = {0x12, 0x14, 0x16, 0x1D,
                                                      0x1E, 0x28, 0x29, 0x22};

const ValueToken* FindValueToken(std::span<const ValueToken> table, const std::string& value) {
  for (const ValueToken& v : table) {
    if (EqualsNoCase(v.value, value)) return &v;
  }
  return nullptr;
}

void WriteOtaAttribute(WbxmlCompilation& c, size_t index, std::string* value) {
  std::string empty;
  std::string& text = value != nullptr ? *value : empty;
  if (index == 0) {
    WriteTokenChosenByValue(c, 0x06, value, kOtaTypes);
    return;
  }
  if (index == 1) {
    // A known name is one token without text. An unknown one is written as 0x10 with the name as
    // text, and its value then normally goes out as text too.
    if (const ValueToken* name = FindValueToken(kOtaNames, text)) {
      c.out.Put(name->token);
    } else {
      WriteTokenAndText(c, 0x10, &text);
    }
    return;
  }
  // How a VALUE is written depends on the NAME just before it, which is recognised by the last
  // attribute byte. BEARER leaves 0x12, so "GPRS" becomes 0x49; PROXY leaves 0x13, which is not in
  // the list, so its value becomes 0x11 and text. The count ensures that the byte read belongs to
  // this element; a VALUE standing before its NAME is written as text.
  const size_t count = WbxmlAttributeBytes(c);
  const unsigned char last = count > 0 ? c.out.data()[c.out.size() - 1] : 0;
  const bool tokenised = count > 0 && std::memchr(kOtaNamesWithValueTokens, last,
                                                  sizeof kOtaNamesWithValueTokens) != nullptr;
  // A value missing from the table, such as an unusual port number, still goes out in full as
  // text.
  const ValueToken* found = tokenised ? FindValueToken(kOtaValues, text) : nullptr;
  if (found != nullptr) {
    c.out.Put(found->token);
  } else {
    WriteTokenAndText(c, 0x11, &text);
  }
}

constexpr WbxmlKind kOtaKind = {.realm = "OTACompile",
                                .roots = kOtaRoots,
                                .stopNames = kOtaStop,
                                .tags = kOtaTags,
                                .attributes = kOtaAttributes,
                                .writeAttribute = WriteOtaAttribute};

// --- SyncSettings and WVSettings -----------------------------------------------------------------

constexpr std::string_view kSyncSettingsRoots[] = {"<SyncSettings"};
constexpr std::string_view kSyncSettingsStop[] = {"SyncSettings"};
constexpr WbxmlTag kSyncSettingsTags[] = {
    {"Addr", 0x05},         {"AddrType", 0x06}, {"Auth", 0x07},     {"AuthLevel", 0x08},
    {"AuthScheme", 0x09},   {"Bearer", 0x0A},   {"ConRef", 0x0B},   {"ConType", 0x0C},
    {"Cred", 0x0D},         {"CTType", 0x0E},   {"CTVer", 0x0F},    {"HostAddr", 0x10},
    {"Name", 0x11},         {"Port", 0x12},     {"RefID", 0x13},    {"RemoteDB", 0x14},
    {"SyncSettings", 0x15}, {"URI", 0x16},      {"Username", 0x17}, {"Version", 0x18}};

// This kind has elements only. With no attribute names to match, ReadTableAttributes never calls a
// writer, and the elements get no attribute bit.
constexpr WbxmlKind kSyncSettingsKind = {.realm = "OTASyncMLCompile",
                                         .roots = kSyncSettingsRoots,
                                         .stopNames = kSyncSettingsStop,
                                         .tags = kSyncSettingsTags};

constexpr std::string_view kWvRoots[] = {"<WVSettings"};
constexpr std::string_view kWvStop[] = {"WVSettings"};
constexpr WbxmlTag kWvTags[] = {{"WVCommon", 0x05},
                                {"WVHTTP", 0x06},
                                {"WVOTAVersion", 0x07},
                                {"WVPassword", 0x08},
                                {"WVPreferredProtocol", 0x09},
                                {"WVProxy", 0x0A},
                                {"WVProxyAddress", 0x0B},
                                {"WVProxyPassword", 0x0C},
                                {"WVProxyPort", 0x0D},
                                {"WVProxyUser", 0x0E},
                                {"WVRefName", 0x0F},
                                {"WVSAPFourWaySupported", 0x10},
                                {"WVSAPMobileNumber", 0x11},
                                {"WVSAPURI", 0x12},
                                {"WVSettings", 0x13},
                                {"WVSettingsName", 0x14},
                                {"WVSMS", 0x15},
                                {"WVSMSCMobileNumber", 0x16},
                                {"WVSupportedVersion", 0x17},
                                {"WVUserID", 0x18}};

// As with SyncSettings, the settings are carried as element text, and attributes in the document
// are passed over.
constexpr WbxmlKind kWvKind = {
    .realm = "OTAWVCompile", .roots = kWvRoots, .stopNames = kWvStop, .tags = kWvTags};

// --- Push-to-talk settings
// ------------------------------------------------------------------------

constexpr std::string_view kPocRoots[] = {"<characteristic"};
constexpr WbxmlTag kPocTags[] = {{"characteristic", 0x0F}, {"parm", 0x0E}};
// The order fixes the tokens, because WritePocAttribute adds the index to 0x0F: name 0x0F, type
// 0x10, value 0x11.
constexpr WbxmlAttributeName kPocAttributes[] = {{"name"}, {"type"}, {"value"}};

void WritePocAttribute(WbxmlCompilation& c, size_t index, std::string* value) {
  // The 0x0F of "name" does not clash with the element token 0x0F of "characteristic", since a
  // decoder reads attribute and element tokens in separate spaces.
  WriteTokenAndText(c, static_cast<unsigned char>(0x0F + index), value);
}

// Without a stop name the walk goes on behind the end of a top-level "characteristic", so several
// of them side by side are all compiled.
constexpr WbxmlKind kPocKind = {.realm = "NokiaPoCCompile",
                                .roots = kPocRoots,
                                .stopNames = {},
                                .tags = kPocTags,
                                .attributes = kPocAttributes,
                                .writeAttribute = WritePocAttribute};

}  // namespace

uint32_t PushSICompile(const char* xml, BoundedOutput& out, bool inputUtf8, bool outputUtf8) {
  // The setup is read anew for each document, so a changed push setting applies to the next call.
  // The three push kinds differ here in their table and public identifier.
  return CompileWbxmlDocument(kSiKind, ReadWapPushSetup(0x05), xml, out, inputUtf8, outputUtf8);
}

uint32_t PushSLCompile(const char* xml, BoundedOutput& out, bool inputUtf8, bool outputUtf8) {
  return CompileWbxmlDocument(kSlKind, ReadWapPushSetup(0x06), xml, out, inputUtf8, outputUtf8);
}

uint32_t PushCOCompile(const char* xml, BoundedOutput& out, bool inputUtf8, bool outputUtf8) {
  return CompileWbxmlDocument(kCoKind, ReadWapPushSetup(0x07), xml, out, inputUtf8, outputUtf8);
}

uint32_t OTACompile(const char* xml, BoundedOutput& out, bool inputUtf8, bool outputUtf8) {
  // The setup is the default one, so the WAPPush settings for version and charset do not affect
  // this kind or those below.
  return CompileWbxmlDocument(kOtaKind, {}, xml, out, inputUtf8, outputUtf8);
}

uint32_t OTASyncMLCompile(const char* xml, BoundedOutput& out, bool inputUtf8, bool outputUtf8) {
  return CompileWbxmlDocument(kSyncSettingsKind, {}, xml, out, inputUtf8, outputUtf8);
}

uint32_t OTAWVCompile(const char* xml, BoundedOutput& out, bool inputUtf8, bool outputUtf8) {
  return CompileWbxmlDocument(kWvKind, {}, xml, out, inputUtf8, outputUtf8);
}

uint32_t NokiaPoCCompile(const char* xml, BoundedOutput& out, bool inputUtf8, bool outputUtf8) {
  return CompileWbxmlDocument(kPocKind, {}, xml, out, inputUtf8, outputUtf8);
}

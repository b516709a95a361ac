// The XML to WBXML compilers.  Every document kind the gateway pushes (WAP
// Service Indication, Service Loading and Cache Operation, over-the-air
// browser settings, SyncSettings, WVSettings, push-to-talk settings, and the
// OMA kinds of oma_prov_compiler.h and drm_emn_syncml_compilers.h) is one
// table-driven description, a WbxmlKind, run by one engine: a single
// forward pass over the XML with a stack of open elements, token tables for
// element and attribute names, and the text encoder of wbxml_text.h for
// character data.  Elements and attributes outside a kind's tables are
// dropped (their content kept); mismatched and unclosed elements are closed
// with END tokens and a debug-log line "Closing incomplete tag -- ...".
//
// Every compiler takes the NUL-terminated XML text (left unchanged) and a
// bounded output, and returns the length of the document written there, or
// 0 when the document's root text does not occur, when the document does
// not fit in the output (a debug-log line says so) or when it cannot be
// compiled for a reason the compiler logs.  Callers use the bytes only when
// the result is not 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/wsp/bounded_output.h"
#include "gateway/wap/wbxml_text.h"

// --- The compilers ------------------------------------------------------------------
// `inputUtf8` forces the UTF-8 reading of non-ASCII input (otherwise the XML
// declaration decides); `outputUtf8` asks for UTF-8 text in the document.
// The WAP push kinds (SI, SL, CO) read [TOLVA] `WAPPushWBXMLVersion` and
// `WAPPushUseUTF8` at every call.

uint32_t PushSICompile(const char* xml, BoundedOutput& out, bool inputUtf8, bool outputUtf8);
uint32_t PushSLCompile(const char* xml, BoundedOutput& out, bool inputUtf8, bool outputUtf8);
uint32_t PushCOCompile(const char* xml, BoundedOutput& out, bool inputUtf8, bool outputUtf8);
// Over-the-air browser settings, root CHARACTERISTIC-LIST.
uint32_t OTACompile(const char* xml, BoundedOutput& out, bool inputUtf8, bool outputUtf8);
uint32_t OTASyncMLCompile(const char* xml, BoundedOutput& out, bool inputUtf8, bool outputUtf8);
uint32_t OTAWVCompile(const char* xml, BoundedOutput& out, bool inputUtf8, bool outputUtf8);
// Push-to-talk settings, root characteristic.  It has no stop name: it
// compiles to the end of the text or to an end tag met with no element open.
uint32_t NokiaPoCCompile(const char* xml, BoundedOutput& out, bool inputUtf8, bool outputUtf8);

// --- The engine -----------------------------------------------------------------------
// For the compilers' own files; nothing else needs it.

// Limits of the input the engine takes at a time.
inline constexpr size_t kMaxWbxmlTextRun = 8191;       // text and CDATA, per run
inline constexpr size_t kMaxXmlNameLength = 8192;      // element and attribute names
inline constexpr size_t kMaxXmlValueLength = 8192;     // attribute values
inline constexpr size_t kMaxWbxmlStringTable = 16384;  // the string table of a document

// An element of a kind's table.  `page` is the code page the token belongs
// to, or kCurrentPage for a token that every page of the kind carries.
struct WbxmlTag {
  std::string_view name;
  unsigned char token;
  int page = 0;
};
inline constexpr int kCurrentPage = -1;

// A known attribute name, matched at the start of the attribute over the
// name's length (so a longer name beginning with it matches too).
struct WbxmlAttributeName {
  std::string_view name;
  bool matchCase = false;
};

struct WbxmlCompilation;

// One document kind.
struct WbxmlKind {
  const char* realm;                            // the debug-log realm, the compiler's name
  std::span<const std::string_view> roots;      // the first one found starts the document
  std::span<const std::string_view> stopNames;  // end tags after which compilation ends
  std::span<const WbxmlTag> tags;               // looked up in order, ignoring case
  // The attributes of a known start tag: a table of names and the writer of
  // the one found (its index; the value, or null without one), or a reader
  // of its own for kinds whose attributes need more.
  std::span<const WbxmlAttributeName> attributes;
  void (*writeAttribute)(WbxmlCompilation& c, size_t index, std::string* value) = nullptr;
  const char* (*readAttributes)(WbxmlCompilation& c, const char* position) = nullptr;
  // Element names outside the table become LITERAL elements.
  bool literalTags = false;
  // A text run or CDATA section; null: the content text encoder.
  void (*writeText)(WbxmlCompilation& c, std::string& text, bool cdata) = nullptr;
  // A start tag directly followed by its end tag is written as empty.
  bool collapseEmpty = false;
  // After the END of an end tag the code page goes back to 0.
  bool switchBackAfterEnd = false;
};

// The header and the settings of one compilation.
struct WbxmlDocumentSetup {
  unsigned char version = 0x01;
  unsigned char publicId = 0x01;  // 0: carried as the string-table entry 0
  unsigned char charset = 0x6A;   // 0x6A UTF-8, 0x04 ISO-8859-1
  bool forceCodePageOutput = false;
  std::string_view publicIdText;  // the first table entry when publicId is 0
  // Provisioning: the starting value of provisioning 1.2, and its switches.
  bool provisioning12 = false;
  bool disableCodePageSwitch = false;
  bool disableLiterals = false;
  // Fills the string table before compilation, from the whole XML text.
  void (*fillStringTable)(WbxmlCompilation& c, const char* xml) = nullptr;
};

// The state of one compilation, for the kinds' writers.
struct WbxmlCompilation {
  WbxmlCompilation(const WbxmlKind& k, BoundedOutput& o) : kind(k), out(o) {}
  const WbxmlKind& kind;
  BoundedOutput& out;
  WbxmlStringTable table{kMaxWbxmlStringTable};
  WbxmlTextCoding coding;
  int page = 0;                     // the current code page
  std::vector<std::string> stack;   // names of the open elements, whole
  bool knownAttributeSeen = false;  // of the start tag being read
  bool hasContent = true;
  size_t attributeStart = 0;         // where its attribute bytes begin in `out`
  unsigned char lastStartToken = 0;  // of the last start tag written, without its bits
  bool provisioning12 = false;
  bool disableCodePageSwitch = false;
  bool disableLiterals = false;
  std::string failure;  // set when the document cannot be compiled: logged, result 0
  std::string run;      // the text run being collected
};

uint32_t CompileWbxmlDocument(const WbxmlKind& kind, const WbxmlDocumentSetup& setup,
                              const char* xml, BoundedOutput& out, bool inputUtf8, bool outputUtf8);

// Writers for the kinds.
// The value as attribute text (no escaping by default).
void WriteWbxmlAttributeText(WbxmlCompilation& c, std::string& value);
// OPAQUE, the length and the bytes.
void WriteWbxmlOpaque(WbxmlCompilation& c, const void* bytes, size_t count);
// Writes SWITCH_PAGE and `page` when it differs from the current page, and
// makes it current.
void EmitWbxmlSwitchPage(int& currentPage, BoundedOutput& out, int page);
// The offset of `name` in the string table, added when no entry equals it;
// -1, with the compilation failed and the reason set, when it does not fit.
long StringTableOffsetFor(WbxmlCompilation& c, std::string_view name);
// Skips blanks in a start tag; true at its end: at ">" or the end of the
// text, or at a "/", which makes the element empty (it is popped, and `p`
// moves on to the ">").  False where an attribute begins.
bool AtEndOfAttributes(WbxmlCompilation& c, const char*& p);
// The attribute bytes of the current start tag, written so far.
inline size_t WbxmlAttributeBytes(const WbxmlCompilation& c) {
  return c.out.size() > c.attributeStart ? c.out.size() - c.attributeStart : 0;
}
// The prefix token of a value that begins with one of `prefixes` (tested in
// order, ignoring case), the prefix removed from `value`; `otherwise` when
// none matches.
struct WbxmlPrefix {
  std::string_view prefix;
  unsigned char token;
};
unsigned char TakeWbxmlPrefix(std::string& value, std::span<const WbxmlPrefix> prefixes,
                              unsigned char otherwise);

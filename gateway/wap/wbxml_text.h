// The text encoder of the XML to WBXML compilers: every attribute value and
// every piece of element content goes through EncodeWbxmlText, which makes
// WBXML string tokens of it (inline strings, string-table references,
// character entities, WML variable references) and converts its characters
// from the document's encoding (UTF-8 or a Windows code page) to the
// output's.  Beside it the packing of dates into octets.  (The readers
// that pick attribute names and values out of a start tag are in
// core/wsp/xml_scan.h.)
//
// Nothing here keeps state between calls.  Every writer appends to a
// BoundedOutput: what does not fit fails the output (sticky) and is not
// written, so a compiler tests the output once at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/wsp/bounded_output.h"

// The WBXML global tokens.
inline constexpr unsigned char kWbxmlSwitchPage = 0x00;
inline constexpr unsigned char kWbxmlEnd = 0x01;
inline constexpr unsigned char kWbxmlEntity = 0x02;
inline constexpr unsigned char kWbxmlStrI = 0x03;
inline constexpr unsigned char kWbxmlLiteral = 0x04;
inline constexpr unsigned char kWbxmlStrT = 0x83;
inline constexpr unsigned char kWbxmlOpaque = 0xC3;

// The longest variable name a reference keeps; longer names are cut here
// (the rest of the name is still taken as part of the reference).
inline constexpr size_t kMaxWbxmlVariableName = 1023;

// The string table of one WBXML document under construction: NUL-terminated
// strings back to back, each referred to by the offset of its first byte.
// The compiler that owns it fills it; the text encoder only searches it.
class WbxmlStringTable {
 public:
  // A table of at most `maximum` bytes, terminators included.
  explicit WbxmlStringTable(size_t maximum) : maximum_(maximum) {}

  // The offset of an entry equal to `text` (the whole entry, case
  // sensitive), or -1.
  long Find(std::string_view text) const;
  // The same ignoring the case of ASCII letters.
  long FindNoCase(std::string_view text) const;
  // Appends `text` as a new entry; its offset, or -1 (the table unchanged)
  // when the table would then hold more than its maximum.
  long Add(std::string_view text);

  // The table's bytes, as the document carries them.
  const std::string& bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  struct Entry {
    uint32_t offset;
    uint32_t length;
  };
  size_t maximum_;
  std::string bytes_;
  std::vector<Entry> entries_;  // in offset order, for the searches
};

// How the encoder's input and output are coded.  A code page of 0 means the
// system's ANSI code page.
struct WbxmlTextCoding {
  unsigned codePage = 0;
  bool inputUtf8 = true;
  bool outputUtf8 = true;
};

// Appends the WBXML form of `text` to `out`.  The text is rewritten in place
// (entities become their characters).  `attributeMode` is true for attribute
// values (entities stay inside the inline string, and "MAXPTIME" is never a
// table reference) and false for element content (entities become ENTITY
// tokens).  `escapeByDefault` gives a variable reference without a suffix
// the escape mode (true) or the no-escape mode (false).
//
// Character conversion: a byte below 0x80, or any byte of a code-page input,
// is taken by the code page (numeric references "&#...;" included); UTF-8
// sequences are copied to UTF-8 output and turned into the ANSI code page
// for code-page output.  What a target lacks falls back to the low byte of
// the character, or "-" where that byte would be 0 (which would end the
// inline string).  A UTF-8 sequence cut by the end of the text stops there.
void EncodeWbxmlText(const WbxmlStringTable& table, std::string& text, BoundedOutput& out,
                     bool attributeMode, const WbxmlTextCoding& coding, bool escapeByDefault);
void EncodeWbxmlAttributeText(const WbxmlStringTable& table, std::string& text, BoundedOutput& out,
                              const WbxmlTextCoding& coding, bool escapeByDefault);
void EncodeWbxmlContentText(const WbxmlStringTable& table, std::string& text, BoundedOutput& out,
                            const WbxmlTextCoding& coding);

// Keeps only the decimal digits of `text` (NUL-terminated, rewritten in
// place) and packs them two to an octet, high digit first, over the start
// of the text; an odd last digit fills the high half of a last octet.
// Trailing zero octets are dropped but never the first.  Result the number
// of octets, 0 when the text holds no digit.
int PackDateTimeOctets(char* text);

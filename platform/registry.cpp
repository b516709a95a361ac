// Built-in stand-ins for the registry's MIME charset database and the
// system's code-page conversions.  The database holds the names Windows
// ships under MIME\Database\Charset, as keys with either "Codepage" or
// "AliasForCharset"; the conversions run through glibc's iconv.
#include "platform/registry.h"

#include <iconv.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "platform/file_names.h"

namespace {

// Windows' own charset keys.  An alias may point at another alias.
constexpr CharsetEntry kCharsetDatabase[] = {
    // ASCII and the Unicode forms
    {"us-ascii", nullptr, 20127},
    {"ascii", "us-ascii", 0},
    {"ansi_x3.4-1968", "us-ascii", 0},
    {"ansi_x3.4-1986", "us-ascii", 0},
    {"iso646-us", "us-ascii", 0},
    {"iso-ir-6", "us-ascii", 0},
    {"iso_646.irv:1991", "us-ascii", 0},
    {"us", "us-ascii", 0},
    {"ibm367", "us-ascii", 0},
    {"cp367", "us-ascii", 0},
    {"csascii", "us-ascii", 0},
    {"utf-8", nullptr, 65001},
    {"unicode-1-1-utf-8", "utf-8", 0},
    {"unicode-2-0-utf-8", "utf-8", 0},
    {"x-unicode20utf8", "utf-8", 0},
    {"utf-7", nullptr, 65000},
    {"unicode-1-1-utf-7", "utf-7", 0},
    {"unicode-2-0-utf-7", "utf-7", 0},
    {"x-unicode20utf7", "utf-7", 0},
    {"utf-16", nullptr, 1200},
    {"utf-16le", "utf-16", 0},
    {"unicode", "utf-16", 0},
    {"iso-10646-ucs-2", "utf-16", 0},
    {"ucs-2", "utf-16", 0},
    {"utf-16be", nullptr, 1201},
    {"unicodefffe", "utf-16be", 0},
    {"utf-32", nullptr, 12000},
    {"utf-32le", "utf-32", 0},
    {"utf-32be", nullptr, 12001},
    // Windows code pages
    {"windows-1250", nullptr, 1250},
    {"x-cp1250", "windows-1250", 0},
    {"cp1250", "windows-1250", 0},
    {"windows-1251", nullptr, 1251},
    {"x-cp1251", "windows-1251", 0},
    {"cp1251", "windows-1251", 0},
    {"windows-1252", nullptr, 1252},
    {"x-ansi", "windows-1252", 0},
    {"cp1252", "windows-1252", 0},
    {"windows-1253", nullptr, 1253},
    {"cp1253", "windows-1253", 0},
    {"windows-1254", nullptr, 1254},
    {"cp1254", "windows-1254", 0},
    {"windows-1255", nullptr, 1255},
    {"cp1255", "windows-1255", 0},
    {"windows-1256", nullptr, 1256},
    {"cp1256", "windows-1256", 0},
    {"windows-1257", nullptr, 1257},
    {"cp1257", "windows-1257", 0},
    {"windows-1258", nullptr, 1258},
    {"cp1258", "windows-1258", 0},
    {"windows-874", nullptr, 874},
    {"tis-620", "windows-874", 0},
    {"iso-8859-11", "windows-874", 0},
    {"dos-874", "windows-874", 0},
    // ISO 8859
    {"iso-8859-1", nullptr, 28591},
    {"iso_8859-1", "iso-8859-1", 0},
    {"iso_8859-1:1987", "iso-8859-1", 0},
    {"iso8859-1", "iso-8859-1", 0},
    {"iso-ir-100", "iso-8859-1", 0},
    {"latin1", "iso-8859-1", 0},
    {"l1", "iso-8859-1", 0},
    {"ibm819", "iso-8859-1", 0},
    {"cp819", "iso-8859-1", 0},
    {"csisolatin1", "iso-8859-1", 0},
    {"iso-8859-2", nullptr, 28592},
    {"iso_8859-2", "iso-8859-2", 0},
    {"iso_8859-2:1987", "iso-8859-2", 0},
    {"iso-ir-101", "iso-8859-2", 0},
    {"latin2", "iso-8859-2", 0},
    {"l2", "iso-8859-2", 0},
    {"csisolatin2", "iso-8859-2", 0},
    {"iso-8859-3", nullptr, 28593},
    {"iso_8859-3", "iso-8859-3", 0},
    {"latin3", "iso-8859-3", 0},
    {"l3", "iso-8859-3", 0},
    {"iso-8859-4", nullptr, 28594},
    {"iso_8859-4", "iso-8859-4", 0},
    {"latin4", "iso-8859-4", 0},
    {"l4", "iso-8859-4", 0},
    {"iso-8859-5", nullptr, 28595},
    {"iso_8859-5", "iso-8859-5", 0},
    {"cyrillic", "iso-8859-5", 0},
    {"csisolatincyrillic", "iso-8859-5", 0},
    {"iso-8859-6", nullptr, 28596},
    {"iso_8859-6", "iso-8859-6", 0},
    {"arabic", "iso-8859-6", 0},
    {"ecma-114", "iso-8859-6", 0},
    {"csisolatinarabic", "iso-8859-6", 0},
    {"asmo-708", nullptr, 708},
    {"iso-8859-7", nullptr, 28597},
    {"iso_8859-7", "iso-8859-7", 0},
    {"greek", "iso-8859-7", 0},
    {"greek8", "iso-8859-7", 0},
    {"elot_928", "iso-8859-7", 0},
    {"ecma-118", "iso-8859-7", 0},
    {"csisolatingreek", "iso-8859-7", 0},
    {"iso-8859-8", nullptr, 28598},
    {"iso_8859-8", "iso-8859-8", 0},
    {"hebrew", "iso-8859-8", 0},
    {"visual", "iso-8859-8", 0},
    {"csisolatinhebrew", "iso-8859-8", 0},
    {"iso-8859-8-i", nullptr, 38598},
    {"logical", "iso-8859-8-i", 0},
    {"iso-8859-9", nullptr, 28599},
    {"iso_8859-9", "iso-8859-9", 0},
    {"latin5", "iso-8859-9", 0},
    {"l5", "iso-8859-9", 0},
    {"csisolatin5", "iso-8859-9", 0},
    {"iso-8859-13", nullptr, 28603},
    {"iso-8859-15", nullptr, 28605},
    {"iso_8859-15", "iso-8859-15", 0},
    {"latin-9", "iso-8859-15", 0},
    {"latin9", "iso-8859-15", 0},
    {"l9", "iso-8859-15", 0},
    {"csisolatin9", "iso-8859-15", 0},
    // Cyrillic and DOS
    {"koi8-r", nullptr, 20866},
    {"koi", "koi8-r", 0},
    {"koi8", "koi8-r", 0},
    {"koi8r", "koi8-r", 0},
    {"cskoi8r", "koi8-r", 0},
    {"koi8-u", nullptr, 21866},
    {"koi8-ru", "koi8-u", 0},
    {"ibm866", nullptr, 866},
    {"cp866", "ibm866", 0},
    {"ibm437", nullptr, 437},
    {"cp437", "ibm437", 0},
    {"ibm850", nullptr, 850},
    {"cp850", "ibm850", 0},
    {"ibm852", nullptr, 852},
    {"cp852", "ibm852", 0},
    {"x-mac-cyrillic", nullptr, 10007},
    {"macintosh", nullptr, 10000},
    // Japanese
    {"shift_jis", nullptr, 932},
    {"shift-jis", "shift_jis", 0},
    {"sjis", "shift_jis", 0},
    {"x-sjis", "shift_jis", 0},
    {"ms_kanji", "shift_jis", 0},
    {"csshiftjis", "shift_jis", 0},
    {"windows-31j", "shift_jis", 0},
    {"x-ms-cp932", "shift_jis", 0},
    {"euc-jp", nullptr, 51932},
    {"x-euc-jp", "euc-jp", 0},
    {"x-euc", "euc-jp", 0},
    {"cseucpkdfmtjapanese", "euc-jp", 0},
    {"iso-2022-jp", nullptr, 50220},
    {"csiso2022jp", "iso-2022-jp", 0},
    // Chinese
    {"gb2312", nullptr, 936},
    {"gbk", "gb2312", 0},
    {"cp936", "gb2312", 0},
    {"chinese", "gb2312", 0},
    {"csgb2312", "gb2312", 0},
    {"gb_2312-80", "gb2312", 0},
    {"iso-ir-58", "gb2312", 0},
    {"csiso58gb231280", "gb2312", 0},
    {"x-gbk", "gb2312", 0},
    {"gb18030", nullptr, 54936},
    {"big5", nullptr, 950},
    {"big-5", "big5", 0},
    {"cn-big5", "big5", 0},
    {"csbig5", "big5", 0},
    {"x-x-big5", "big5", 0},
    // Korean
    {"ks_c_5601-1987", nullptr, 949},
    {"ks_c_5601", "ks_c_5601-1987", 0},
    {"ks_c_5601-1989", "ks_c_5601-1987", 0},
    {"ksc_5601", "ks_c_5601-1987", 0},
    {"ksc5601", "ks_c_5601-1987", 0},
    {"korean", "ks_c_5601-1987", 0},
    {"csksc56011987", "ks_c_5601-1987", 0},
    {"iso-ir-149", "ks_c_5601-1987", 0},
    {"euc-kr", nullptr, 51949},
    {"cseuckr", "euc-kr", 0},
    {"iso-2022-kr", nullptr, 50225},
    {"csiso2022kr", "iso-2022-kr", 0},
    {"johab", nullptr, 1361},
};

// Ties a Windows code page number to the name under which glibc's iconv knows the same encoding.
// The names are string literals, so a pointer handed out from the table stays valid for the whole
// run.
struct CodePageName {
  unsigned codePage;
  const char* iconvName;
};

// A code page without a row here counts as unknown in every conversion below, so each number used
// in kCharsetDatabase has its row. 28598 and 38598 share one iconv name and therefore convert
// alike. The two-byte and four-byte Unicode rows spell out LE or BE, which keeps iconv from adding
// a byte order mark.
constexpr CodePageName kCodePageNames[] = {
    {437, "IBM437"},       {708, "ASMO-708"},      {850, "IBM850"},        {852, "IBM852"},
    {866, "IBM866"},       {874, "CP874"},         {932, "CP932"},         {936, "CP936"},
    {949, "CP949"},        {950, "CP950"},         {1200, "UTF-16LE"},     {1201, "UTF-16BE"},
    {1250, "CP1250"},      {1251, "CP1251"},       {1252, "CP1252"},       {1253, "CP1253"},
    {1254, "CP1254"},      {1255, "CP1255"},       {1256, "CP1256"},       {1257, "CP1257"},
    {1258, "CP1258"},      {1361, "JOHAB"},        {10000, "MACINTOSH"},   {10007, "MAC-CYRILLIC"},
    {12000, "UTF-32LE"},   {12001, "UTF-32BE"},    {20127, "ASCII"},       {20866, "KOI8-R"},
    {21866, "KOI8-U"},     {28591, "ISO-8859-1"},  {28592, "ISO-8859-2"},  {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"}, {28595, "ISO-8859-5"},  {28596, "ISO-8859-6"},  {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"}, {28599, "ISO-8859-9"},  {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"},
    {38598, "ISO-8859-8"}, {50220, "ISO-2022-JP"}, {50225, "ISO-2022-KR"}, {51932, "EUC-JP"},
    {51949, "EUC-KR"},     {54936, "GB18030"},     {65000, "UTF-7"},       {65001, "UTF-8"},
};

// Walks the table from the front, so the first of two equal names wins. The result points into the
// caller's table and lives as long as that does.
const CharsetEntry* FindCharset(std::span<const CharsetEntry> table, std::string_view name) {
  for (const CharsetEntry& entry : table) {
    // The lengths are compared first because `name` need not end in a NUL and strncasecmp alone
    // would accept a mere prefix: "utf-16" would match the key "utf-16le".
    if (std::strlen(entry.name) == name.size() &&
        strncasecmp(entry.name, name.data(), name.size()) == 0) {
      return &entry;
    }
  }
  return nullptr;
}

// One iconv descriptor, closed on every path out.
struct IconvHandle {
  // Holds iconv_open's error value, -1 cast to iconv_t, when the pair of encodings is not
  // supported; IsOpen must be asked before any use.
  iconv_t handle;
  IconvHandle(const char* to, const char* from) : handle(iconv_open(to, from)) {}
  ~IconvHandle() {
    if (IsOpen()) iconv_close(handle);
  }
  // A copy would close the same descriptor a second time, so the handle is passed by reference
  // only.
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  bool IsOpen() const { return handle != reinterpret_cast<iconv_t>(-1); }
};

// Converts as much of the input as iconv takes, appending to `out`.  Result
// 0 when it is all consumed, else the errno iconv stopped with.
int ConvertAvailable(IconvHandle& cd, char*& in, size_t& inLeft, std::string& out) {
  char chunk[1024];
  // Each round fills at most one chunk. 3000 ASCII bytes going to UTF-16LE need 6000 bytes of
  // output, so it takes at least six rounds, all but the last ending with E2BIG.
  while (inLeft > 0) {
    char* outPos = chunk;
    size_t outLeft = sizeof chunk;
    const char* before = in;
    const size_t rc = iconv(cd.handle, &in, &inLeft, &outPos, &outLeft);
    // errno is read at once, before another call can change it. A positive result from iconv
    // counts irreversible conversions and is not a failure.
    const int failure = rc == static_cast<size_t>(-1) ? errno : 0;
    // iconv moves outPos even when it stops with an error, so the chunk is saved before the
    // failure is looked at; otherwise the good text ahead of a bad sequence would be lost.
    out.append(chunk, static_cast<size_t>(outPos - chunk));
    if (failure == E2BIG) continue;
    if (failure != 0) return failure;
    // Without this check a call that consumes nothing yet reports success would repeat forever.
    if (in == before) break;  // no progress and no complaint
  }
  return 0;
}

// Runs the whole input through the descriptor, appending to `out`.  In place
// of a sequence the source does not define, `replaceSource` is converted
// through the same descriptor (so a stateful target stays in step) and
// `replaceRaw` is appended as it is; the conversion goes on one source unit
// later.  A sequence cut short at the end is replaced and ends the input.
void RunIconv(IconvHandle& cd, std::string_view input, std::string& out, size_t unitSize,
              std::string_view replaceSource, std::string_view replaceRaw) {
  // iconv takes a pointer to non-const text but only reads from it, hence the cast.
  char* in = const_cast<char*>(input.data());
  size_t inLeft = input.size();
  while (inLeft > 0) {
    const int failure = ConvertAvailable(cd, in, inLeft, out);
    // Zero normally means that all input is used up. It can also mean that iconv stopped moving,
    // and then the loop has to end here as well.
    if (failure == 0) break;
    // The replacement gets its own position and length, so that converting it does not disturb the
    // place reached in the real input.
    char* replaceIn = const_cast<char*>(replaceSource.data());
    size_t replaceLeft = replaceSource.size();
    ConvertAvailable(cd, replaceIn, replaceLeft, out);
    out += replaceRaw;
    // EILSEQ marks a bad sequence with more input possibly behind it, so only one unit is passed
    // over; the minimum keeps a short tail from wrapping inLeft below zero. Another failure, such
    // as EINVAL for a sequence cut short, drops the rest, because nothing further can complete it.
    const size_t skip = failure == EILSEQ ? std::min(unitSize, inLeft) : inLeft;
    in += skip;
    inLeft -= skip;
  }
  // Stateful targets (ISO-2022-JP) write their return to the initial state.
  char chunk[64];
  char* outPos = chunk;
  size_t outLeft = sizeof chunk;
  iconv(cd.handle, nullptr, nullptr, &outPos, &outLeft);
  out.append(chunk, static_cast<size_t>(outPos - chunk));
}

// Runs the whole input through the descriptor, appending to `out`; false at
// the first sequence the source does not define or the target lacks, or at
// one cut short by the end.
bool RunIconvNoDefault(IconvHandle& cd, std::string_view input, std::string& out) {
  char* in = const_cast<char*>(input.data());
  size_t inLeft = input.size();
  // The second test catches the case where ConvertAvailable returns 0 because iconv made no
  // progress, so that a partial conversion is not reported as complete.
  if (ConvertAvailable(cd, in, inLeft, out) != 0 || inLeft != 0) return false;
  char chunk[64];
  char* outPos = chunk;
  size_t outLeft = sizeof chunk;
  // A null input asks iconv for the bytes that return a stateful target to its initial state. Text
  // in such an encoding is not complete without them, so failing here fails the conversion.
  if (iconv(cd.handle, nullptr, nullptr, &outPos, &outLeft) == static_cast<size_t>(-1))
    return false;
  out.append(chunk, static_cast<size_t>(outPos - chunk));
  return true;
}

// WorkOutLeadBytes leaves these out because its test would misread them: a lone 0xC3 is an
// incomplete sequence in UTF-8, yet it is no lead byte of a double-byte set.
bool IsUnicodeCodePage(unsigned codePage) {
  return codePage == 1200 || codePage == 1201 || codePage == 12000 || codePage == 12001 ||
         codePage == 65000 || codePage == 65001;
}

using LeadByteTable = std::array<bool, 256>;

// The lead bytes of a code page: each byte from 0x80 up that iconv calls an
// incomplete sequence when it stands alone.
LeadByteTable WorkOutLeadBytes(unsigned codePage) {
  LeadByteTable table{};
  const char* name = GetIconvNameForCodePage(codePage);
  if (name == nullptr || IsUnicodeCodePage(codePage)) return table;
  for (int byte = 0x80; byte <= 0xFF; ++byte) {
    // A new descriptor for each byte keeps the state left by one trial from affecting the next.
    IconvHandle cd("UTF-16LE", name);
    if (!cd.IsOpen()) return table;
    char source = static_cast<char>(byte);
    char* in = &source;
    size_t inLeft = 1;
    char target[16];
    char* outPos = target;
    size_t outLeft = sizeof target;
    // Only EINVAL means that more bytes are awaited. EILSEQ says the byte is not defined at all,
    // so it must not count as a lead byte.
    if (iconv(cd.handle, &in, &inLeft, &outPos, &outLeft) == static_cast<size_t>(-1) &&
        errno == EINVAL)
      table[static_cast<size_t>(byte)] = true;
  }
  return table;
}

}  // namespace

// Lays the units out as UTF-16LE bytes and converts them strictly. The unit 0x20AC becomes the
// bytes AC 20, which code page 1252 turns into the single byte 0x80.
int WideCharToCodePageNoDefault(unsigned codePage, std::span<const uint16_t> units,
                                std::string& out) {
  out.clear();
  const char* name = GetIconvNameForCodePage(codePage);
  if (name == nullptr) return 0;
  IconvHandle cd(name, "UTF-16LE");
  if (!cd.IsOpen()) return 0;
  std::string input;
  input.reserve(units.size() * 2);
  for (uint16_t unit : units) {
    // The low byte goes first whatever the byte order of the machine, to agree with the encoding
    // named to iconv.
    input.push_back(static_cast<char>(unit & 0xFF));
    input.push_back(static_cast<char>(unit >> 8));
  }
  if (RunIconvNoDefault(cd, input, out)) return 1;
  // Removes the text that was converted before the failure, so a caller never sees half a result.
  out.clear();
  return 0;
}

int CodePageToWideCharNoDefault(unsigned codePage, std::string_view bytes,
                                std::vector<uint16_t>& out) {
  out.clear();
  const char* name = GetIconvNameForCodePage(codePage);
  if (name == nullptr) return 0;
  IconvHandle cd("UTF-16LE", name);
  if (!cd.IsOpen()) return 0;
  // Converting into a local string keeps `out` empty on failure, and the units are copied over
  // only after everything has succeeded.
  std::string wide;
  if (!RunIconvNoDefault(cd, bytes, wide)) return 0;
  for (size_t i = 0; i + 1 < wide.size(); i += 2) {
    // The casts to unsigned char matter: a plain char may be signed, and a byte such as 0xFD would
    // then spread its sign bit over the upper half of the unit.
    out.push_back(static_cast<uint16_t>(static_cast<unsigned char>(wide[i]) |
                                        static_cast<unsigned char>(wide[i + 1]) << 8));
  }
  return 1;
}

int IsCodePageLeadByte(unsigned codePage, unsigned char byte) {
  // Bytes in the ASCII range are answered without the lock and without building a table.
  if (byte < 0x80) return 0;
  static std::mutex lock;
  static std::map<unsigned, LeadByteTable> tables;
  // The lock is held while a table is built too, so two threads asking for the same new code page
  // do not both do the work.
  std::lock_guard<std::mutex> hold(lock);
  auto found = tables.find(codePage);
  // A table is kept even when it has no lead bytes, as for an unknown code page, so the trials are
  // not repeated on each call.
  if (found == tables.end()) found = tables.emplace(codePage, WorkOutLeadBytes(codePage)).first;
  return found->second[byte] ? 1 : 0;
}

unsigned GetAnsiCodePage() {
  return 1252;
}

std::span<const CharsetEntry> GetCharsetDatabase() {
  return kCharsetDatabase;
}

// Follows the chain one name at a time. "x-sjis" is found as an alias of "shift_jis", whose own
// entry has no alias and yields 932.
unsigned LookUpCharsetCodePageIn(std::span<const CharsetEntry> table, std::string_view name) {
  std::string current(name);
  for (int aliases = 0;; ++aliases) {
    const CharsetEntry* entry = FindCharset(table, current);
    if (entry == nullptr) return 0;
    if (entry->aliasFor == nullptr) return entry->codePage;
    // The count is checked only after an entry with a code page has returned, so a chain of
    // exactly ten aliases still resolves and an eleventh gives 0. This also ends a chain that runs
    // in a circle.
    if (aliases == kMaxCharsetAliases) return 0;
    // An alias longer than the limit is cut, and the next round then searches for the cut name.
    current.assign(entry->aliasFor, strnlen(entry->aliasFor, kMaxCharsetAliasLength));
  }
}

unsigned LookUpCharsetCodePage(std::string_view name) {
  return LookUpCharsetCodePageIn(kCharsetDatabase, name);
}

const char* GetIconvNameForCodePage(unsigned codePage) {
  for (const CodePageName& entry : kCodePageNames) {
    if (entry.codePage == codePage) return entry.iconvName;
  }
  return nullptr;
}

// Having a row in kCodePageNames is not enough: the iconv on this machine must also be able to
// open the conversion, so a descriptor is opened as a trial and closed again.
int IsCodePageValid(unsigned codePage) {
  const char* name = GetIconvNameForCodePage(codePage);
  if (name == nullptr) return 0;
  IconvHandle cd(name, "UTF-16LE");
  return cd.IsOpen() ? 1 : 0;
}

// Fails only when the conversion cannot be opened. Characters the code page lacks are replaced,
// and on success `error` is left as it was.
int WideCharToCodePage(unsigned codePage, std::span<const uint16_t> units, std::string& out,
                       unsigned& error) {
  out.clear();
  const char* name = GetIconvNameForCodePage(codePage);
  if (name == nullptr) {
    error = kErrorInvalidParameter;
    return 0;
  }
  IconvHandle cd(name, "UTF-16LE");
  if (!cd.IsOpen()) {
    error = kErrorInvalidParameter;
    return 0;
  }
  std::string input;
  input.reserve(units.size() * 2);
  for (uint16_t unit : units) {
    input.push_back(static_cast<char>(unit & 0xFF));
    input.push_back(static_cast<char>(unit >> 8));
  }
  // The default character "?" goes through the target's own form (two bytes
  // in UTF-16, inside the current shift state of ISO-2022).
  RunIconv(cd, input, out, 2, std::string_view("?\0", 2), {});
  return 1;
}

int CodePageToWideChar(unsigned codePage, std::string_view bytes, std::vector<uint16_t>& out,
                       unsigned& error) {
  out.clear();
  const char* name = GetIconvNameForCodePage(codePage);
  if (name == nullptr) {
    error = kErrorInvalidParameter;
    return 0;
  }
  IconvHandle cd("UTF-16LE", name);
  if (!cd.IsOpen()) {
    error = kErrorInvalidParameter;
    return 0;
  }
  std::string wide;
  // How far RunIconv moves past a bad sequence. In the two-byte and four-byte Unicode forms it
  // must be a whole unit, since a step of one byte would misalign all the text that follows.
  size_t unitSize = 1;
  if (codePage == 1200 || codePage == 1201) unitSize = 2;
  if (codePage == 12000 || codePage == 12001) unitSize = 4;
  // The replacement is already UTF-16LE, low byte first, and is appended raw because a source code
  // page may have no way to express U+FFFD. In UTF-8 the bytes 41 FF 42 become the units 0x41,
  // 0xFFFD, 0x42.
  RunIconv(cd, bytes, wide, unitSize, {}, std::string_view("\xFD\xFF", 2));  // U+FFFD
  out.reserve(wide.size() / 2);
  for (size_t i = 0; i + 1 < wide.size(); i += 2) {
    out.push_back(static_cast<uint16_t>(static_cast<unsigned char>(wide[i]) |
                                        static_cast<unsigned char>(wide[i + 1]) << 8));
  }
  return 1;
}

namespace {

// A cached copy of one MIME types file with an index in each direction. The path and stamp
// describe the file as it was when the maps were filled, and RefreshMimeTableLocked compares them
// on each lookup.
struct MimeTable {
  std::mutex lock;  // guards everything below
  std::string path;
  FileStamp stamp;
  // Set even when the file could not be read, so that a missing file is not opened again until its
  // path or stamp changes.
  bool loaded = false;
  std::unordered_map<std::string, std::string> types;       // lower-case extension -> type
  std::unordered_map<std::string, std::string> extensions;  // lower-case type -> first extension
};
MimeTable gMime;
std::string gMimeTypesPathForTests;

std::string LowerText(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values, so a char above 0x7F has to pass through unsigned
  // char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The caller holds gMime.lock. The old entries go first, so a file that cannot be opened leaves
// both maps empty.
void LoadMimeTableLocked(const std::string& path) {
  gMime.types.clear();
  gMime.extensions.clear();
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type;
    // Skips blank lines, lines that were only a comment, and lines whose first word has no slash
    // and so is not a content type.
    if (!(words >> type) || type.find('/') == std::string::npos) continue;
    std::string extension;
    // The first type that names an extension keeps it.
    while (words >> extension) {
      // emplace leaves an existing key alone. From the line "image/jpeg jpeg jpg" both extensions
      // lead to image/jpeg, and the type leads back to "jpeg", the first one listed. Only the keys
      // are lowered; the values keep the file's spelling.
      gMime.types.emplace(LowerText(extension), type);
      // A type listed twice keeps the extension of its first line.
      gMime.extensions.emplace(LowerText(type), extension);
    }
  }
}

}  // namespace

namespace {

// Reads the table again when the file changed since the last look; called
// with gMime.lock held.
void RefreshMimeTableLocked() {
  const std::string path =
      gMimeTypesPathForTests.empty() ? std::string("/etc/mime.types") : gMimeTypesPathForTests;
  FileStamp stamp;
  // The stamp is taken before the file is read. If the file changes in between, the next lookup
  // sees a different stamp and loads again.
  GetFileStamp(path, stamp);
  if (!gMime.loaded || gMime.path != path || !(gMime.stamp == stamp)) {
    LoadMimeTableLocked(path);
    gMime.path = path;
    gMime.stamp = stamp;
    gMime.loaded = true;
  }
}

}  // namespace

std::string GetSystemContentType(std::string_view extension) {
  // Removes one leading dot only, so ".tar.gz" is looked up as "tar.gz" and not as "gz".
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  if (extension.empty()) return {};
  std::lock_guard<std::mutex> hold(gMime.lock);
  RefreshMimeTableLocked();
  const auto found = gMime.types.find(LowerText(extension));
  // The result is a copy made under the lock, so a later reload cannot invalidate it.
  return found == gMime.types.end() ? std::string() : found->second;
}

// The whole text is the key, parameters included: "text/html; charset=utf-8" finds nothing, since
// types in the table are single words. Callers pass the bare type.
std::string GetSystemExtension(std::string_view contentType) {
  if (contentType.empty()) return {};
  std::lock_guard<std::mutex> hold(gMime.lock);
  RefreshMimeTableLocked();
  const auto found = gMime.extensions.find(LowerText(contentType));
  return found == gMime.extensions.end() ? std::string() : "." + found->second;
}

void SetMimeTypesPathForTests(const std::string& path) {
  // The next lookup notices that the path differs from the one loaded and reads the new file.
  gMimeTypesPathForTests = path;
}

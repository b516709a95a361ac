// Content types to file extensions (see content_extensions.h).
#include "core/wsp/content_extensions.h"

#include <vector>

#include "core/base/text_utils.h"
#include "outside/halden/halden.h"
#include "platform/registry.h"

namespace {

// Translates between content types and file extensions by asking several sources in a fixed order
// and returning the first answer. The compiled-in tables come first, then, except in
// GetExtensionForMimeType, the INI table, then the system's MIME database. An empty string stands
// for "not found" at each step, so an INI key with an empty value also falls through to the
// database.
struct BuiltinExtension {
  const char* type;
  const char* extension;
};

// The types both services name without asking anyone.
constexpr BuiltinExtension kBuiltinExtensions[] = {
    {"image/jpeg", ".jpg"}, {"image/gif", ".gif"},         {"image/vnd.wap.wbmp", ".wbmp"},
    {"text/plain", ".txt"}, {"application/smil", ".smil"},
};

// Returns a pointer to a string literal, valid for the life of the program, or nullptr so that
// callers can test and use it in one condition.
const char* BuiltinExtensionFor(std::string_view contentType) {
  for (const BuiltinExtension& b : kBuiltinExtensions)
    if (EqualsNoCase(contentType, b.type)) return b.extension;
  return nullptr;
}

struct BuiltinType {
  const char* extension;
  const char* type;
};

// The extensions the web pages have always sent as these types, whatever
// the table files say.
constexpr BuiltinType kBuiltinTypes[] = {
    {".dm", "application/vnd.oma.drm.message"},
    {".mms", "application/vnd.wap.mms-message"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".wbmp", "image/vnd.wap.wbmp"},
    {".txt", "text/plain"},
    {".smil", "application/smil"},
    {".wml", "text/vnd.wap.wml"},
};

// Gives database answers the 49-byte limit that INI answers get from the size of their read
// buffer.
std::string Bounded(std::string text) {
  if (text.size() > kMaxExtensionLength) text.resize(kMaxExtensionLength);
  return text;
}

}  // namespace

std::string MirelTypeIniPath() {
  char directory[1024] = "";
  GetRealProgramDirectory(directory);
  // The name is appended without a separator, so the directory has to end in one already.
  return std::string(directory) + kMirelTypeIniName;
}

std::string ReadMirelTypeValue(const std::string& path, const char* section, std::string_view key,
                               size_t maxLength) {
  // The type lookups pass their argument on unchecked, so an empty content type stops here and
  // goes on to the database.
  if (key.empty()) return {};
  // One byte more than maxLength leaves room for the NUL: 49 gives a buffer of 50. The zero fill
  // makes the result empty should nothing be written.
  std::vector<char> value(maxLength + 1, '\0');
  // A string_view need not end in a NUL, so the key is copied to get a C string.
  const std::string name(key);
  IniFileGetProfileString(path.c_str(), section, name.c_str(), "", value.data(),
                          static_cast<unsigned>(value.size()));
  return value.data();
}

std::string GetExtensionForMimeType(std::string_view contentType) {
  if (const char* builtin = BuiltinExtensionFor(contentType)) return builtin;
  return Bounded(GetSystemExtension(contentType));
}

std::string GetExtensionForContentType(std::string_view contentType) {
  return GetExtensionForContentTypeIn(MirelTypeIniPath(), contentType);
}

std::string GetExtensionForContentTypeIn(const std::string& typesIniPath,
                                         std::string_view contentType) {
  // Asked before the INI file, so a line there for a built-in type such as image/jpeg has no
  // effect.
  if (const char* builtin = BuiltinExtensionFor(contentType)) return builtin;
  std::string fromTable = ReadMirelTypeValue(typesIniPath, kMirelTypeContentTypesSection,
                                             contentType, kMaxExtensionLength);
  if (!fromTable.empty()) return fromTable;
  return Bounded(GetSystemExtension(contentType));
}

std::string FindContentTypeForExtensionIn(const std::string& typesIniPath,
                                          std::string_view extension) {
  if (extension.empty() || extension == ".") return {};
  // The built-in table and the INI keys are written with the dot, so "amr" and ".amr" must become
  // the same key before either is searched.
  const std::string dotted =
      extension.front() == '.' ? std::string(extension) : "." + std::string(extension);
  for (const BuiltinType& b : kBuiltinTypes)
    if (EqualsNoCase(dotted, b.extension)) return b.type;
  std::string value =
      ReadMirelTypeValue(typesIniPath, kMirelTypeExtensionsSection, dotted, kMaxContentTypeLength);
  if (!value.empty()) return value;
  return GetSystemContentType(dotted);
}

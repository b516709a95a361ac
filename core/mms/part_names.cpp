// Part file names of a decoded MMS (see part_names.h).
#include "core/mms/part_names.h"

#include "platform/file_names.h"

namespace {

constexpr std::string_view kUnsafeChars = "?*:/\\|";
constexpr int kMaxUniqueNumber = 100;
// An extension longer than this is cut with the stem.
constexpr size_t kMaxKeptExtension = 20;

}  // namespace

int IsValidFileName(std::string_view text) {
  return text.find_first_of(kUnsafeChars) == std::string_view::npos ? 1 : 0;
}

void SanitizeFileName(std::string& text, bool alsoAngleBrackets) {
  for (char& c : text) {
    if (kUnsafeChars.find(c) != std::string_view::npos ||
        (alsoAngleBrackets && (c == '<' || c == '>')))
      c = '-';
  }
}

void StripQuotes(std::string& text) {
  // Peels one pair per round, so a name in double quotes around "<img1>" ends as "img1". The size
  // test keeps a lone quote character from counting as a pair with itself.
  while (text.size() >= 2) {
    const char first = text.front();
    const char last = text.back();
    const bool quoted = (first == '"' && last == '"') || (first == '\'' && last == '\'') ||
                        (first == '<' && last == '>');
    if (!quoted) break;
    text = text.substr(1, text.size() - 2);
  }
}

void MakeUniqueFileName(std::string& path) {
  if (!PathExists(path)) return;
  const size_t slash = path.find_last_of('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.find_last_of('.');
  // A dot in a directory name is no extension: "/a.b/photo" becomes "/a.b/photo1", not
  // "/a1.b/photo".
  if (dot == std::string::npos || dot < nameStart) dot = path.size();
  const std::string base = path.substr(0, dot);
  const std::string extension = path.substr(dot);
  for (int number = 1; number <= kMaxUniqueNumber; ++number) {
    std::string candidate = base + std::to_string(number) + extension;
    if (!PathExists(candidate)) {
      path = std::move(candidate);
      return;
    }
  }
}

std::string MakePartFileName(std::string_view name, bool alsoAngleBrackets) {
  std::string text(name);
  StripQuotes(text);
  // Each cut works on what the one before left: "C:\dir/photo.jpg" becomes "dir/photo.jpg", then
  // "photo.jpg". A name that ends in a separator becomes empty.
  for (char separator : {'\\', '/', ':'}) {
    const size_t at = text.find_last_of(separator);
    if (at != std::string::npos) text.erase(0, at + 1);
  }
  SanitizeFileName(text, alsoAngleBrackets);
  for (char& c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == ';') c = '-';
  }
  // Also catches an empty text, where the search finds nothing either.
  if (text.find_first_not_of('.') == std::string::npos) return {};
  if (text.size() > kMaxPartFileNameLength) {
    const size_t dot = text.find_last_of('.');
    // The length includes the dot. A name of 205 characters ending in ".jpeg" keeps 195 of its
    // stem and the 5 of the extension, 200 in all.
    const size_t extensionLength = dot == std::string::npos ? 0 : text.size() - dot;
    if (extensionLength > 0 && extensionLength <= kMaxKeptExtension)
      text = text.substr(0, kMaxPartFileNameLength - extensionLength) + text.substr(dot);
    else
      text.resize(kMaxPartFileNameLength);
  }
  return text;
}

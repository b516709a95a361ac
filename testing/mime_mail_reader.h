// A MIME mail as python3's email package reads it (testing/data/
// read_mime_mail.py): the top-level headers with their values decoded
// (encoded words included), every leaf part with its type, charset, file
// name (RFC 2231 and encoded words decoded), Content-ID, location and its
// transfer-decoded bytes, and the parser's defects.  Header-only; the
// including target defines QUOR_SOURCE_DIR.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/python_peer.h"

struct MimeMailPart {
  std::string type, charset, fileName, contentId, location;
  std::string bytes;
};

struct MimeMail {
  bool read = false;  // the reader ran and printed at least one header
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<MimeMailPart> parts;
  std::vector<std::string> defects;

  // The values of every header of that name (case ignored), in order.
  std::vector<std::string> All(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : headers)
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          }))
        out.push_back(value);
    return out;
  }
  std::string One(std::string_view name) const {
    const std::vector<std::string> all = All(name);
    return all.size() == 1 ? all[0] : "<" + std::to_string(all.size()) + " headers>";
  }
};

namespace mime_mail_detail {

inline std::string Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    out += next == 't' ? '\t' : next == 'r' ? '\r' : next == 'n' ? '\n' : next;
  }
  return out;
}

inline std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t tab; (tab = line.find('\t', start)) != std::string_view::npos; start = tab + 1)
    out.push_back(Unescape(line.substr(start, tab - start)));
  out.push_back(Unescape(line.substr(start)));
  return out;
}

inline std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace mime_mail_detail

inline MimeMail ReadMimeMail(const std::string& path) {
  MimeMail mail;
  const std::string text =
      PythonOutput(std::string(QUOR_SOURCE_DIR) + "/testing/data/read_mime_mail.py", {path});
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::vector<std::string> f =
        mime_mail_detail::Fields(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (f[0] == "H" && f.size() == 3) mail.headers.emplace_back(f[1], f[2]);
    if (f[0] == "D" && f.size() == 2) mail.defects.push_back(f[1]);
    if (f[0] == "P" && f.size() == 8) {
      mail.parts.push_back({f[2], f[3], f[4], f[5], f[6], mime_mail_detail::FromHex(f[7])});
    }
  }
  mail.read = !mail.headers.empty();
  return mail;
}

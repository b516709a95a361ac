// The HTTP header-block scanner: where the block ends, where a field is,
// what its value and a content length are.
#include "core/base/http_headers.h"

#include <algorithm>

#include "core/base/base64.h"
#include "core/base/text_utils.h"

namespace {

// The bytes an empty line may hold before its LF.  A NUL counts: the web
// interface turns NULs of a header block into blanks, and a second scan of
// the changed bytes must find the same end.
bool IsEmptyLineByte(char c) {
  return c == ' ' || c == '\r' || c == '\0';
}

}  // namespace

size_t FindHttpHeaderEnd(std::string_view bytes, size_t* resume) {
  const size_t count = bytes.size();
  size_t i = resume != nullptr ? *resume : 0;
  for (; i + 1 < count; ++i) {
    if (bytes[i] != '\n') continue;
    if (bytes[i + 1] == '\r') {
      if (i + 2 >= count) break;  // is the CR alone?  Its next byte tells.
      if (bytes[i + 2] != '\n') return i + 2;
    }
    size_t j = i + 1;
    while (j < count && IsEmptyLineByte(bytes[j])) ++j;
    if (j >= count) break;
    if (bytes[j] == '\n') return j + 1;
  }
  if (resume != nullptr) *resume = i;
  return 0;
}

size_t FindHttpHeaderField(std::string_view block, std::string_view name, size_t from) {
  if (name.empty()) return std::string_view::npos;
  for (size_t at = from; at + name.size() <= block.size(); ++at) {
    if (at > 0 && block[at - 1] != '\n' && block[at - 1] != '\r') continue;
    if (StartsWithNoCase(block.substr(at), name)) return at + name.size();
  }
  return std::string_view::npos;
}

std::string_view GetHttpHeaderValueAt(std::string_view block, size_t offset) {
  size_t start = offset;
  while (start < block.size() && (block[start] == ' ' || block[start] == '\t')) ++start;
  size_t end = start;
  while (end < block.size() && static_cast<unsigned char>(block[end]) >= 0x20) ++end;
  return block.substr(start, end - start);
}

std::optional<std::string_view> FindHttpHeaderValue(std::string_view block, std::string_view name) {
  const size_t at = FindHttpHeaderField(block, name);
  if (at == std::string_view::npos) return std::nullopt;
  return GetHttpHeaderValueAt(block, at);
}

void AppendHttpHeaderItems(std::string_view block, std::string_view name, std::string_view prefix,
                           size_t itemMax, size_t maximum, std::vector<std::string>& items) {
  for (size_t at = FindHttpHeaderField(block, name); at != std::string_view::npos;
       at = FindHttpHeaderField(block, name, at)) {
    size_t p = at;
    for (;;) {
      // Blanks, and a line end followed by a folded line.
      while (p < block.size() && (block[p] == ' ' || block[p] == '\t' || block[p] == ',')) ++p;
      if (p < block.size() && (block[p] == '\r' || block[p] == '\n')) {
        size_t next = p;
        while (next < block.size() && (block[next] == '\r' || block[next] == '\n')) ++next;
        if (next >= block.size() || (block[next] != ' ' && block[next] != '\t')) break;
        p = next;
        continue;
      }
      if (p >= block.size() || static_cast<unsigned char>(block[p]) < 0x20) break;
      size_t end = p;
      while (end < block.size() && static_cast<unsigned char>(block[end]) > 0x20 &&
             block[end] != ',' && block[end] != ';' && end - p < itemMax) {
        ++end;
      }
      if (end > p && items.size() < maximum)
        items.push_back(std::string(prefix) + std::string(block.substr(p, end - p)));
      p = end;
      // Parameters after ";" up to the next "," or the line end.
      if (p < block.size() && block[p] == ';') {
        while (p < block.size() && block[p] != ',' && block[p] != '\r' && block[p] != '\n') ++p;
      }
      // An over-long item: the rest of it is skipped.
      while (p < block.size() && static_cast<unsigned char>(block[p]) > 0x20 && block[p] != ',' &&
             block[p] != ';') {
        ++p;
      }
    }
  }
}

void ReadBasicCredentials(std::string_view block, size_t encodedMax, size_t partMax,
                          std::string& user, std::string& password) {
  user.clear();
  password.clear();
  const auto field = FindHttpHeaderValue(block, "Authorization:");
  if (!field || StartsWithNoCase(*field, "Basic") == 0) return;
  std::string_view value = field->substr(5);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  const std::string encoded(value.substr(0, std::min(value.size(), encodedMax)));
  const std::string decoded = Base64Decode(encoded.c_str());
  const size_t colon = decoded.find(':');
  user = decoded.substr(0, std::min(colon, partMax));
  if (colon != std::string::npos) password = decoded.substr(colon + 1, partMax);
}

int ParseHttpContentLength(std::string_view value, uint64_t& length) {
  size_t p = 0;
  while (p < value.size() && (value[p] == ' ' || value[p] == '\t')) ++p;
  const size_t digits = p;
  bool overflow = false;
  length = 0;
  for (; p < value.size() && value[p] >= '0' && value[p] <= '9'; ++p) {
    const uint64_t digit = static_cast<uint64_t>(value[p] - '0');
    if (length > (UINT64_MAX - digit) / 10) {
      length = UINT64_MAX;
      overflow = true;
    } else if (!overflow) {
      length = length * 10 + digit;
    }
  }
  if (p == digits || overflow) return 0;
  while (p < value.size() && (value[p] == ' ' || value[p] == '\t')) ++p;
  return p == value.size() ? 1 : 0;
}

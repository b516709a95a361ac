// The header-file reader (see mms_header_file.h).
#include "core/mms/mms_header_file.h"

#include "core/base/text_utils.h"
#include "platform/shared_file.h"

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// Only blanks and tabs go, and the result is a view into the argument, so the text behind it must
// outlive it.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Control bytes other than ESC become blanks.
void CleanControlBytes(std::string& text) {
  for (char& c : text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative, pass the test
    // below 0x20 and be blanked, which would ruin UTF-8 text.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != 0x1B) || byte == 0x7F) c = ' ';
  }
}

std::string StripIdBrackets(std::string_view id) {
  id = Trim(id);
  if (!id.empty() && id.front() == '"') id.remove_prefix(1);
  if (!id.empty() && id.back() == '"') id.remove_suffix(1);
  // Quotes come off first, so "<a1>" in quotes ends as a1. Angle brackets are removed only as a
  // pair; a lone one stays.
  if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
  return std::string(id);
}

MmsPartLine ParsePartLocation(std::string_view value) {
  MmsPartLine part;
  size_t semi = value.find(';');
  part.location = Trim(value.substr(0, semi));
  bool typeTaken = false;
  // Each turn cuts off what was already read, up to and including the semicolon. For "a.jpg;
  // image/jpeg; charset=utf-8" the location is a.jpg, then come the type and the charset, which
  // may stand in either order.
  while (semi != std::string_view::npos) {
    value.remove_prefix(semi + 1);
    semi = value.find(';');
    const std::string_view piece = Trim(value.substr(0, semi));
    if (StartsWithNoCase(piece, "charset=")) {
      std::string_view charset = Trim(piece.substr(8));
      if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"')
        charset = charset.substr(1, charset.size() - 2);
      part.charset = charset;
    } else if (!typeTaken) {
      part.contentType = piece;
      typeTaken = true;
    }
  }
  return part;
}

void AddLine(std::string_view raw, MmsHeaderFile& out) {
  const size_t colon = raw.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = Trim(raw.substr(0, colon));
  if (name.empty()) return;
  std::string value(Trim(raw.substr(colon + 1)));
  CleanControlBytes(value);
  // Trimmed again because a control byte at either end has just become a blank.
  value = std::string(Trim(value));
  if (EqualsNoCase(name, kPartLocationHeader)) {
    out.parts.push_back(ParsePartLocation(value));
  } else if (EqualsNoCase(name, kPartIdHeader)) {
    // An id belongs to the part opened by the latest location line; before the first such line
    // there is no part to hold it, and it is dropped.
    if (!out.parts.empty()) out.parts.back().contentId = StripIdBrackets(value);
  } else if (EqualsNoCase(name, kPartHeaderHeader)) {
    const size_t inner = value.find(':');
    // The value is already trimmed, so a colon past position 0 means the inner name isn't empty.
    if (!out.parts.empty() && inner != std::string::npos && inner > 0)
      out.parts.back().headers.push_back(
          {std::string(Trim(std::string_view(value).substr(0, inner))),
           std::string(Trim(std::string_view(value).substr(inner + 1)))});
  } else {
    out.lines.push_back({std::string(name), std::move(value)});
  }
}

}  // namespace

void ParseMmsHeaderText(std::string_view text, MmsHeaderFile& out) {
  out = MmsHeaderFile{};
  // Lines are gathered with their continuations before they are read, so
  // a folded value arrives whole.
  std::string pending;
  bool havePending = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line of blanks alone adds nothing but leaves the pending line open; a truly empty line
    // closes it, and a continuation after that is ignored.
    if (!line.empty() && IsBlank(line.front())) {
      if (havePending && !Trim(line).empty()) {
        pending += ' ';
        pending += Trim(line);
      }
      continue;
    }
    if (havePending) AddLine(pending, out);
    pending.assign(line);
    havePending = !line.empty();
  }
  // A line is read only when the next one starts, so the last is still waiting here.
  if (havePending) AddLine(pending, out);
}

int ReadMmsHeaderFile(const std::string& path, size_t limit, bool refuseLonger, MmsHeaderFile& out,
                      std::string& error) {
  SharedFile file;
  int code = 0;
  if (!OpenShared(path, kAccessRead, kShareRead | kShareWrite | kShareDelete,
                  Disposition::kOpenExisting, file, &code)) {
    error = "cannot open the header file " + path + " (error " + std::to_string(code) + ")";
    return 0;
  }
  // The one extra byte shows that a file is too long without asking its size: with a limit of
  // 1000, reading 1001 bytes proves it.
  std::string text(limit + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const long n = ReadShared(file, text.data() + got, text.size() - got, &code);
    if (n < 0) {
      error = "cannot read the header file " + path + " (error " + std::to_string(code) + ")";
      return 0;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > limit) {
    if (refuseLonger) {
      error = "the header file " + path + " is longer than " + std::to_string(limit) + " bytes";
      return 0;
    }
    // Cutting at the limit may leave the last line incomplete, and it is parsed as it stands.
    got = limit;
  }
  text.resize(got);
  ParseMmsHeaderText(text, out);
  return 1;
}

// Names are compared whole, with no "X-Mms-" dropped, and part lines aren't found since AddLine
// keeps them in parts. The pointer goes into file and holds only while its lines are unchanged.
const std::string* FindLastMmsHeaderLine(const MmsHeaderFile& file, std::string_view name) {
  const std::string* found = nullptr;
  for (const MmsHeaderLine& line : file.lines)
    if (EqualsNoCase(line.name, name)) found = &line.value;
  return found;
}

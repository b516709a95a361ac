// Request parameters: the readers every web handler takes its input with,
// the rewriting of multipart form bodies into form fields, and the two sort
// orders of address lists.
//
// A request is searched in two regions that never overlap the header lines:
// the request line (up to its first control character) and the body (after
// the empty line that ends the header block).  The readers take the request
// as a const text and work with bounds, so they never write into it, and a
// lookup copies nothing: it finds the two regions and scans them once.
//
// An occurrence is the name and "=" (any case).  In the request line it
// counts at the start of the request or after "/", "\", "?" or "&"; in the
// body at the start of the body or after "?" or "&".  So "Text" is never
// found inside "RingToneDataText=", and a form field's value cannot pass
// for another parameter.
#include "gateway/web/request_params.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/base/debug_log.h"
#include "core/base/text_utils.h"
#include "gateway/web/http_request.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"

namespace {

constexpr size_t kMaxNameLength = 1023;
constexpr size_t kMaxHeaderValue = 200;  // boundary, name and filename values
constexpr size_t kMaxStoredNameTail = 100;

struct Regions {
  std::string_view line;  // the request line
  std::string_view body;  // after the header block; empty when it has no end
};

Regions SplitRequest(const char* request) {
  Regions r;
  if (request == nullptr) return r;
  std::string_view all(request);
  size_t lineEnd = 0;
  while (lineEnd < all.size() && static_cast<unsigned char>(all[lineEnd]) >= 0x20) ++lineEnd;
  r.line = all.substr(0, lineEnd);
  size_t headerEnd = FindHttpHeaderEnd(request);
  if (headerEnd != 0) r.body = all.substr(headerEnd);
  return r;
}

// ASCII case folding, as ToLowerChar, kept inline for the search loop.
inline unsigned char FoldCase(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + 32) : u;
}

// Position of `needle` in `text` at or after `from`, ignoring the case of
// ASCII letters; npos when absent.
size_t FindNoCase(std::string_view text, std::string_view needle, size_t from) {
  if (needle.empty() || needle.size() > text.size()) return std::string_view::npos;
  const unsigned char first = FoldCase(needle[0]);
  const size_t last = text.size() - needle.size();
  for (size_t i = from; i <= last; ++i) {
    if (FoldCase(text[i]) != first) continue;
    size_t k = 1;
    while (k < needle.size() && FoldCase(text[i + k]) == FoldCase(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool StartsParameterInLine(std::string_view line, size_t at) {
  if (at == 0) return true;
  char before = line[at - 1];
  return before == '/' || before == '\\' || before == '?' || before == '&';
}

bool StartsParameterInBody(std::string_view body, size_t at) {
  if (at == 0) return true;
  char before = body[at - 1];
  return before == '?' || before == '&';
}

// One found occurrence: the region it is in and where the matched text
// starts there.
struct Occurrence {
  std::string_view region;
  size_t at = 0;
  bool inLine = false;
};

// The n-th (from 1) occurrence of `needle` in one region; `n` is lowered by
// the occurrences seen, so the search can go on in the next region.
bool FindInRegion(std::string_view region, std::string_view needle, bool inLine, int& n,
                  Occurrence& found) {
  size_t from = 0;
  for (;;) {
    size_t at = FindNoCase(region, needle, from);
    if (at == std::string_view::npos) return false;
    from = at + 1;
    bool counts = inLine ? StartsParameterInLine(region, at) : StartsParameterInBody(region, at);
    if (!counts) continue;
    if (--n > 0) continue;
    found = Occurrence{region, at, inLine};
    return true;
  }
}

enum class Scope { kLineThenBody, kBodyOnly };

bool FindOccurrence(const char* request, std::string_view needle, int n, Scope scope,
                    Occurrence& found) {
  if (n < 1) n = 1;
  Regions r = SplitRequest(request);
  if (scope == Scope::kLineThenBody && FindInRegion(r.line, needle, true, n, found)) return true;
  return FindInRegion(r.body, needle, false, n, found);
}

std::string MakeNeedle(const char* name, bool withEquals) {
  std::string needle(name == nullptr ? "" : name);
  if (needle.size() > kMaxNameLength) needle.resize(kMaxNameLength);
  if (withEquals) needle += '=';
  return needle;
}

// Decodes the value that starts at `from` in `region` into `out` (at most
// `limit` bytes), up to the first byte of `stops` or the end of the region.
// Result the number of bytes written; no NUL is added.
size_t DecodeBytes(std::string_view region, size_t from, const char* stops, char* out,
                   size_t limit) {
  size_t held = 0;
  for (size_t i = from; i < region.size() && held < limit; ++i) {
    char c = region[i];
    if (std::strchr(stops, c) != nullptr) break;
    if (c == '%' && i + 2 < region.size() && IsHexDigit(region[i + 1]) &&
        IsHexDigit(region[i + 2])) {
      c = static_cast<char>(HexDigitValue(region[i + 1]) * 16 + HexDigitValue(region[i + 2]));
      i += 2;
    } else if (c == '+') {
      c = ' ';
    }
    out[held++] = c;
  }
  return held;
}

// DecodeBytes with a NUL after the bytes (`out` holds limit + 1), and
// trailing bytes of 0x20 and below cut.
void DecodeValue(std::string_view region, size_t from, const char* stops, char* out, size_t limit) {
  out[DecodeBytes(region, from, stops, out, limit)] = '\0';
  TrimTrailingBlanks(out);
}

// Value ends of the readers: the request line ends a value at a blank;
// the body of GetRequestParameter keeps blanks, the form readers do not.
constexpr const char* kLineStops = " ?&";
constexpr const char* kBodyStops = "?&";
constexpr const char* kFormStops = " ?&";

int ReadRequestParameter(const char* request, const char* name, int n, char* value, size_t size) {
  if (value == nullptr || size == 0) return 0;
  value[0] = '\0';
  Occurrence o;
  std::string needle = MakeNeedle(name, true);
  if (!FindOccurrence(request, needle, n, Scope::kLineThenBody, o)) return 0;
  DecodeValue(o.region, o.at + needle.size(), o.inLine ? kLineStops : kBodyStops, value, size - 1);
  return 1;
}

int ReadFormParameter(const char* request, const char* name, int n, char* value, size_t size) {
  if (value == nullptr) return 0;
  value[0] = '\0';
  Occurrence o;
  std::string needle = MakeNeedle(name, true);
  if (!FindOccurrence(request, needle, n, Scope::kBodyOnly, o)) return 0;
  DecodeValue(o.region, o.at + needle.size(), kFormStops, value, size);
  return value[0] != '\0' ? 1 : 0;
}

}  // namespace

int GetRequestParameter(const char* request, const char* name, char* value, size_t size) {
  return ReadRequestParameter(request, name, 1, value, size);
}

int GetRequestParameterN(const char* request, const char* name, int n, char* value, size_t size) {
  return ReadRequestParameter(request, name, n, value, size);
}

int GetRequestParameterName(const char* request, const char* prefix, int n, char* name,
                            size_t size) {
  if (name == nullptr || size == 0) return 0;
  name[0] = '\0';
  Occurrence o;
  std::string needle = MakeNeedle(prefix, false);
  if (!FindOccurrence(request, needle, n, Scope::kLineThenBody, o)) return 0;
  // In the request line a blank ends the name too: it starts the version.
  const char* stops = o.inLine ? "=?& " : "=?&";
  size_t held = 0;
  for (size_t i = o.at; i < o.region.size() && held + 1 < size; ++i) {
    if (std::strchr(stops, o.region[i]) != nullptr) break;
    name[held++] = o.region[i];
  }
  name[held] = '\0';
  return held > 0 ? 1 : 0;
}

int GetFormParameter(const char* request, const char* name, char* value, size_t size) {
  return ReadFormParameter(request, name, 1, value, size);
}

int GetFormParameterN(const char* request, const char* name, int n, char* value, size_t size) {
  return ReadFormParameter(request, name, n, value, size);
}

std::string RequestParameter(const char* request, const char* name, size_t size, bool* found) {
  // As GetRequestParameter into a buffer of `size`, but the string is only
  // as long as the encoded value: a web send reads a score of parameters
  // with limits of kilobytes, most of them absent or a few bytes long.
  std::string value;
  Occurrence o;
  const std::string needle = MakeNeedle(name, true);
  const bool got = FindOccurrence(request, needle, 1, Scope::kLineThenBody, o);
  if (found) *found = got;
  if (!got) return value;
  const size_t from = o.at + needle.size();
  const char* stops = o.inLine ? kLineStops : kBodyStops;
  size_t end = from;
  while (end < o.region.size() && std::strchr(stops, o.region[end]) == nullptr) ++end;
  // Decoding never lengthens a value, so this bound cuts nothing the
  // buffer of `size` would have kept.
  const size_t limit = std::min(end - from, size == 0 ? 0 : size - 1);
  value.resize(limit + 1);
  DecodeValue(o.region, from, stops, value.data(), limit);
  value.resize(std::strlen(value.c_str()));
  return value;
}

int RequestParameterHoldsControl(const char* request, const char* name, size_t size) {
  if (size < 2) return 0;
  Occurrence o;
  std::string needle = MakeNeedle(name, true);
  if (!FindOccurrence(request, needle, 1, Scope::kLineThenBody, o)) return 0;
  std::string value(size - 1, '\0');
  size_t held = DecodeBytes(o.region, o.at + needle.size(), o.inLine ? kLineStops : kBodyStops,
                            value.data(), value.size());
  while (held > 0 && static_cast<unsigned char>(value[held - 1]) <= 0x20) --held;
  for (size_t i = 0; i < held; ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte < 0x20 || byte == 0x7F) return 1;
  }
  return 0;
}

// --- Multipart bodies --------------------------------------------------------
//
// The body is taken apart as RFC 2046 says: a delimiter is "--" and the
// boundary at the start of a line; the part ends before the CR LF that
// precedes the next delimiter; "--" after a delimiter closes the body.
// Every part is found and checked before anything is written, so a
// malformed body changes nothing and saves no file.

namespace {

struct Part {
  std::string_view headers;
  std::string_view content;
};

// The value of `key` ("boundary=", "name=") in a header text: blanks and an
// opening quote skipped; a quoted value ends at its closing quote, a bare
// one at ";" or a blank; either at a control character, and at most 200
// bytes.  The key must start a word, so "name=" is not found inside
// "filename=".  `found` says whether the key occurs.
std::string HeaderValue(std::string_view text, std::string_view key, bool* found = nullptr) {
  if (found) *found = false;
  size_t from = 0;
  for (;;) {
    size_t at = FindNoCase(text, key, from);
    if (at == std::string_view::npos) return {};
    from = at + 1;
    if (at > 0) {
      unsigned char before = static_cast<unsigned char>(text[at - 1]);
      if (std::isalnum(before) || before == '_' || before == '-' || before == '*') continue;
    }
    if (found) *found = true;
    size_t i = at + key.size();
    while (i < text.size() && text[i] == ' ') ++i;
    bool quoted = i < text.size() && text[i] == '"';
    if (quoted) ++i;
    std::string value;
    for (; i < text.size() && value.size() < kMaxHeaderValue; ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c == '"') break;
      if (!quoted && (c == ';' || c == ' ')) break;
      value += static_cast<char>(c);
    }
    return value;
  }
}

// The line of header field `name` (with colon) in a header block: from
// after the colon to the line's end; empty when absent.
std::string_view HeaderLine(std::string_view headers, std::string_view name) {
  size_t from = 0;
  for (;;) {
    size_t at = FindNoCase(headers, name, from);
    if (at == std::string_view::npos) return {};
    from = at + 1;
    if (at > 0 && static_cast<unsigned char>(headers[at - 1]) >= 0x20) continue;
    size_t end = headers.find('\n', at);
    if (end == std::string_view::npos) end = headers.size();
    return headers.substr(at + name.size(), end - at - name.size());
  }
}

// The length of the delimiter line at `at` (the delimiter, transport
// padding and its line end), 2 more than the delimiter for the closing one
// ("--" after it), or 0 when the bytes there are no delimiter: content may
// hold a line that only begins with one.
size_t DelimiterLineLength(std::string_view body, size_t at, std::string_view delimiter) {
  if (body.substr(at, delimiter.size()) != delimiter) return 0;
  size_t i = at + delimiter.size();
  if (body.substr(i, 2) == "--") return i + 2 - at;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;
  if (body.substr(i, 2) == "\r\n") return i + 2 - at;
  if (body.substr(i, 1) == "\n") return i + 1 - at;
  return 0;
}

// The next delimiter at the start of a line, at or after `from`; npos when
// there is none.
size_t FindDelimiter(std::string_view body, size_t from, std::string_view delimiter) {
  if (from == 0 && DelimiterLineLength(body, 0, delimiter) > 0) return 0;
  for (size_t at = from; at < body.size(); ++at) {
    at = body.find('\n', at);
    if (at == std::string_view::npos) return at;
    if (DelimiterLineLength(body, at + 1, delimiter) > 0) return at + 1;
  }
  return std::string_view::npos;
}

// The parts of `body` between delimiters "--boundary"; false when the body
// holds no delimiter, a part has no empty line after its headers, or the
// last part is not closed.
bool SplitParts(std::string_view body, std::string_view boundary, std::vector<Part>& parts) {
  const std::string delimiter = "--" + std::string(boundary);
  size_t at = FindDelimiter(body, 0, delimiter);
  if (at == std::string_view::npos) return false;
  for (;;) {
    size_t line = DelimiterLineLength(body, at, delimiter);
    // The closing delimiter; a body needs at least one part before it.
    if (body.substr(at + delimiter.size(), 2) == "--") return !parts.empty();
    size_t start = at + line;
    // The LF that ends this delimiter line may also start the next one (a
    // part with neither headers nor content).
    size_t next = FindDelimiter(body, start - 1, delimiter);
    if (next == std::string_view::npos) return false;
    size_t end = next - 1;  // the LF before the next delimiter
    if (end > start && body[end - 1] == '\r') --end;
    if (end < start) end = start;
    std::string_view part = body.substr(start, end - start);
    size_t contentStart;
    if (part.substr(0, 2) == "\r\n") {
      contentStart = 2;
    } else if (part.substr(0, 1) == "\n") {
      contentStart = 1;
    } else {
      size_t crlf = part.find("\n\r\n");
      size_t bare = part.find("\n\n");
      if (crlf == std::string_view::npos && bare == std::string_view::npos) return false;
      contentStart =
          crlf != std::string_view::npos && (bare == std::string_view::npos || crlf < bare)
              ? crlf + 3
              : bare + 2;
    }
    parts.push_back(Part{part.substr(0, contentStart), part.substr(contentStart)});
    at = next;
  }
}

// The stored name of the k-th uploaded file: its number and the last path
// component of the client's name with every byte outside letters, digits,
// ".", "_" and "-" made "_" and leading dots removed, so that the name
// keeps its extension (handlers tell media types by it) and can neither
// leave the upload directory nor name a hidden file.
std::string StoredUploadName(int k, const std::string& clientName) {
  std::string tail = GetLastPathComponent(clientName);
  size_t dots = 0;
  while (dots < tail.size() && tail[dots] == '.') ++dots;
  tail.erase(0, dots);
  if (tail.size() > kMaxStoredNameTail) tail.erase(0, tail.size() - kMaxStoredNameTail);
  for (char& c : tail) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '.' && c != '_' && c != '-') c = '_';
  }
  if (tail.empty()) tail = "upload";
  return std::to_string(k) + "-" + tail;
}

// Appends `text` as a form value: a blank becomes "+", and "+", "&", "?",
// "=", "%" and NUL their %XX escapes, so that the readers give back
// exactly the bytes the client sent.
void AppendFormEncoded(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == ' ') {
      out += '+';
    } else if (c == '+' || c == '&' || c == '?' || c == '=' || c == '%' || c == '\0') {
      unsigned char u = static_cast<unsigned char>(c);
      out += '%';
      out += HexDigitChar(u >> 4);
      out += HexDigitChar(u & 15);
    } else {
      out += c;
    }
  }
}

std::string_view TrimBlanks(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && static_cast<unsigned char>(text[start]) <= 0x20) ++start;
  size_t end = text.size();
  while (end > start && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  return text.substr(start, end - start);
}

}  // namespace

int ParseMultipart(std::string& request, const std::string& uploadDir) {
  std::string_view all(request);
  size_t headerEnd = FindHttpHeaderEnd(request.c_str());
  if (headerEnd == 0) return 0;
  std::string_view headers = all.substr(0, headerEnd);
  std::string_view contentType = HeaderLine(headers, "Content-type:");
  if (FindNoCase(contentType, "multipart/form-data", 0) == std::string_view::npos &&
      FindNoCase(contentType, "multipart\\form-data", 0) == std::string_view::npos)
    return 0;
  bool hasBoundary = false;
  std::string boundary = HeaderValue(contentType, "boundary=", &hasBoundary);
  if (!hasBoundary || boundary.empty()) {
    DebugLog("ParseMultipart", "No boundary in a multipart request");
    return -1;
  }
  std::vector<Part> parts;
  if (!SplitParts(all.substr(headerEnd), boundary, parts)) {
    DebugLog("ParseMultipart", "Malformed multipart body (%u bytes)",
             static_cast<unsigned>(all.size() - headerEnd));
    return -1;
  }

  std::string fields;
  fields.reserve(all.size() - headerEnd + 64);
  int files = 0;
  bool dirReady = false;
  for (const Part& part : parts) {
    std::string_view disposition = HeaderLine(part.headers, "Content-disposition:");
    std::string name = HeaderValue(disposition, "name=");
    if (name.empty()) continue;
    AppendFormEncoded(fields, name);
    fields += '=';
    std::string clientFile = HeaderValue(disposition, "filename=");
    if (!clientFile.empty()) {
      std::string stored;
      if (!uploadDir.empty()) {
        if (!dirReady) dirReady = CreateDirectoriesShared(uploadDir) == 1;
        std::string path = uploadDir;
        if (path.back() != '/') path += '/';
        path += StoredUploadName(++files, clientFile);
        if (dirReady && WriteWholeFile(path, part.content)) stored = path;
      }
      // A file that could not be stored leaves its field empty, so no
      // handler goes looking for it.
      AppendFormEncoded(fields, stored);
    } else {
      AppendFormEncoded(fields, TrimBlanks(part.content));
    }
    fields += '&';
  }
  request.resize(headerEnd);
  request += fields;
  // The rewritten request itself is not logged: it holds passwords.
  DebugLog("ParseMultipart", "%u parts, %d files stored", static_cast<unsigned>(parts.size()),
           files);
  return 1;
}

// --- Sort orders -------------------------------------------------------------

namespace {

int CompareNoCase(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    int ca = ToLowerChar(static_cast<unsigned char>(a[i]));
    int cb = ToLowerChar(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// The name of an entry "number - name": after the first blank, with the
// blanks and one "-" that follow it skipped; empty without a blank.
std::string_view EntryName(std::string_view entry) {
  size_t blank = entry.find(' ');
  if (blank == std::string_view::npos) return {};
  size_t i = blank;
  while (i < entry.size() && entry[i] == ' ') ++i;
  if (i < entry.size() && entry[i] == '-') ++i;
  while (i < entry.size() && entry[i] == ' ') ++i;
  return entry.substr(i);
}

}  // namespace

int CompareTextNoCase(const std::string& a, const std::string& b) {
  return CompareNoCase(a, b);
}

int CompareEntryName(const std::string& a, const std::string& b) {
  return CompareNoCase(EntryName(a), EntryName(b));
}

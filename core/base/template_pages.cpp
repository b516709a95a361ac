// Page buffers, template pages, the list order and the shared answers of
// the administration areas (template_pages.h).
#include "core/base/template_pages.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <new>
#include <vector>

#include "core/base/debug_log.h"
#include "core/base/http_headers.h"
#include "core/base/placeholders.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "platform/file_names.h"

namespace {

// Turns a raw request into a record, builds the answer in memory and sends it. BuildTemplatePage
// loads the template, runs each line through the directives, the placeholders and the page's own
// fill, and emits the results into a PageBuffer. Full pages and short answers both leave through
// SendAdminPage, so the session cookie is added in one place. A failed allocation marks the buffer
// dropped, and the later steps check that flag instead of handling exceptions.
constexpr size_t kFirstPageRoom = 8192;
constexpr size_t kTemplateLineMax = 999;
constexpr const char* kTokenField = "AdminToken";

// Where a directive's name ends: the "@@" after `from`.
bool DirectiveName(const std::string& line, const char* prefix, std::string& name) {
  // The name is what lies between the prefix and the next "@@": "@@BeginIfUserStats@@" gives
  // "UserStats". Without a closing "@@" the line is not taken as a directive.
  const char* at = FindText(line.c_str(), prefix);
  if (at == nullptr) return false;
  const char* start = at + std::strlen(prefix);
  const char* end = std::strstr(start, "@@");
  if (end == nullptr) return false;
  name.assign(start, static_cast<size_t>(end - start));
  return true;
}

bool ConditionHolds(const AdminTemplatePage& page, const std::string& name) {
  // "Error" is answered first, so an entry of that name in the page's conditions has no effect.
  if (EqualsNoCase(name, "Error") != 0) return !page.errorMessage.empty();
  // The map orders its keys by case, so a lookup could miss a name spelled differently; hence the
  // walk over the entries.
  for (const auto& [key, value] : page.conditions) {
    if (EqualsNoCase(key, name) != 0) return value;
  }
  return false;
}

int CharacterClass(unsigned char c) {
  // Tested first so that isalpha and isdigit see ASCII bytes alone and the locale can't move other
  // bytes into the letters.
  if (c >= 0x80) return 3;
  if (std::isalpha(c) != 0) return 2;
  if (std::isdigit(c) != 0) return 1;
  return 0;
}

}  // namespace

AdminRequest MakeAdminRequest(Socket s, void* tls, const char* request, size_t headerLength,
                              size_t length) {
  AdminRequest r;
  r.socket = s;
  r.tls = tls;
  // The pointer is kept, not a copy, so the caller's request buffer must outlive the record.
  r.text = request != nullptr ? request : "";
  r.headerLength = headerLength;
  r.length = length;
  r.clientAddress = SocketPeerIPv4(s);
  r.post = StartsWithNoCase(r.text, "POST ") != 0;
  // The path runs from the first blank to the next blank or line end: "GET /ADMIN/USERS?x=1
  // HTTP/1.0" gives "/ADMIN/USERS?x=1". A text without a blank leaves it empty.
  const char* p = std::strchr(r.text, ' ');
  if (p != nullptr) {
    while (*p == ' ') ++p;
    const char* end = p;
    while (*end != '\0' && *end != ' ' && *end != '\r' && *end != '\n') ++end;
    r.path.assign(p, static_cast<size_t>(end - p));
  }
  return r;
}

void AppendPageText(PageBuffer& page, const char* text, long length) {
  if (text == nullptr) return;
  // A length of 0 means the whole text, so a caller whose piece may be empty should use the
  // string_view overload.
  const size_t n = length <= 0 ? std::strlen(text) : static_cast<size_t>(length);
  AppendPageText(page, std::string_view(text, n));
}

void AppendPageText(PageBuffer& page, std::string_view text) {
  if (page.dropped || text.empty()) return;
  const size_t fill = page.bytes.size();
  try {
    if (page.capacity == 0) {
      page.capacity = std::max(kFirstPageRoom, text.size() + 1);
      page.bytes.reserve(page.capacity);
    } else if (fill + text.size() + 1 > page.capacity) {
      // With 8000 bytes in a room of 8192, adding 500 needs 8501 and gets 12288 (one and a half
      // times); adding 20000 gets exactly 28001. The extra 1 is for the NUL.
      page.capacity = std::max(fill + text.size() + 1, page.capacity + page.capacity / 2);
      page.bytes.reserve(page.capacity);
    }
    page.bytes.append(text);
  } catch (const std::bad_alloc&) {
    // Assigning a fresh string lets go of the partial page, which must not be sent cut short.
    page.bytes = std::string();
    page.capacity = 0;
    page.dropped = true;
  }
}

int SendAdminPage(AdminRequest& request, PageBuffer& page) {
  if (page.dropped) return 0;
  // The cookie line goes right behind the first CR LF, that is between the status line and the
  // first header. A page that doesn't begin with a status line is left as it is.
  if (!request.setCookie.empty() && StartsWithNoCase(page.bytes, "HTTP/") != 0) {
    const size_t lineEnd = page.bytes.find("\r\n");
    if (lineEnd != std::string::npos) {
      page.bytes.insert(lineEnd + 2, request.setCookie + "\r\n");
    }
  }
  const int sent = SendData(request.socket, request.tls, page.bytes.data(), page.bytes.size());
  // Emptied even when the send failed, so a page can't be sent a second time.
  page = PageBuffer();
  return sent > 0 ? 1 : 0;
}

void SendAdminAnswer(AdminRequest& request, std::string_view answer) {
  PageBuffer page;
  AppendPageText(page, answer);
  SendAdminPage(request, page);
}

int LoadTemplateLines(const std::string& path, std::vector<std::string>& lines) {
  lines.clear();
  std::ifstream in(ResolvePath(path), std::ios::binary);
  if (!in) return 0;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The line reader hands a long line over in pieces.
    while (line.size() > kTemplateLineMax) {
      // A line of 2500 bytes becomes pieces of 999, 999 and 502. Each piece then counts as a
      // template line of its own, with its own directive search and CR LF.
      lines.push_back(line.substr(0, kTemplateLineMax));
      line.erase(0, kTemplateLineMax);
    }
    lines.push_back(line);
  }
  return 1;
}

std::string InsertFormToken(const std::string& line, const std::string& token,
                            bool& insideFormTag) {
  const std::string input = std::string("<input type=\"hidden\" name=\"") + kTokenField +
                            "\" value=\"" + XmlEscape(token) + "\">";
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    // Copies up to the tag's ">" and puts the input behind it. If the line ends first, the flag
    // stays set and the next emitted line goes on from here.
    if (insideFormTag) {
      const size_t close = line.find('>', i);
      if (close == std::string::npos) {
        out.append(line, i, std::string::npos);
        return out;
      }
      out.append(line, i, close + 1 - i);
      out += input;
      insideFormTag = false;
      i = close + 1;
      continue;
    }
    const char* found = FindText(line.c_str() + i, "<form");
    if (found == nullptr) {
      out.append(line, i, std::string::npos);
      return out;
    }
    const size_t at = static_cast<size_t>(found - line.c_str());
    // A line ending right after "<form" counts as an open tag whose attributes follow on the next
    // line.
    const char after = at + 5 < line.size() ? line[at + 5] : ' ';
    out.append(line, i, at + 5 - i);
    i = at + 5;
    // "<formula>" is no form; "<form>" and "<form ...>" are.
    if (after == '>' || after == ' ' || after == '\t' || at + 5 >= line.size()) {
      insideFormTag = true;
    }
  }
  return out;
}

int BuildTemplatePage(AdminRequest& request, const AdminTemplatePage& page,
                      const std::string& directory) {
  std::vector<std::string> lines;
  if (LoadTemplateLines(directory + page.templateName, lines) == 0) {
    SendAdminAnswer(request, page.missingAnswer);
    return 0;
  }
  PageBuffer out;
  AppendPageText(out, page.header);
  bool crlf = true;
  bool insideFormTag = false;
  std::vector<bool> blocks;  // the If-blocks open around the current line
  const auto showing = [&] {
    for (bool shown : blocks) {
      if (!shown) return false;
    }
    return true;
  };
  const TemplateEmit emit = [&](const std::string& line) {
    std::string copy = line;
    // The cut comes before the token is added, so the hidden input is not shortened by it. A limit
    // of 1024 leaves 1023 bytes; 0 turns the cut off.
    if (page.lineLimit > 0 && copy.size() > page.lineLimit - 1) copy.resize(page.lineLimit - 1);
    if (!request.token.empty()) copy = InsertFormToken(copy, request.token, insideFormTag);
    AppendPageText(out, copy);
    if (crlf) AppendPageText(out, "\r\n");
  };
  for (std::string& line : lines) {
    // Tested before the If-blocks, so this switch works even inside a hidden block.
    if (FindText(line.c_str(), "@@BeginNoCrlf@@") != nullptr) {
      crlf = false;
      continue;
    }
    if (FindText(line.c_str(), "@@EndNoCrlf@@") != nullptr) {
      crlf = true;
      continue;
    }
    std::string name;
    if (DirectiveName(line, "@@BeginIf", name)) {
      // Pushed even inside a hidden block, so that its "@@EndIf" closes this entry and not the
      // outer one.
      blocks.push_back(ConditionHolds(page, name));
      continue;
    }
    if (DirectiveName(line, "@@EndIf", name)) {
      // Closes the innermost block; the name on the line is not compared. A surplus "@@EndIf" is
      // ignored.
      if (!blocks.empty()) blocks.pop_back();
      continue;
    }
    if (!showing()) continue;
    ReplacePlaceholderXml(line, "@@PostURL@@", page.postUrl);
    ReplacePlaceholderXml(line, "@@QuitURL@@", page.quitUrl);
    ReplacePlaceholderXml(line, "@@ErrorMessage@@", page.errorMessage);
    // The fill may emit the line once, several times or not at all. The emitter refers to locals
    // of this call, so it must not be kept for later.
    if (page.fill) {
      page.fill(line, emit);
    } else {
      emit(line);
    }
    if (out.dropped) return 0;
  }
  return SendAdminPage(request, out);
}

bool EmitLinePerValue(const std::string& line, const char* placeholder,
                      const std::vector<std::string>& values, const TemplateEmit& emit) {
  // The result tells whether the placeholder was there, not whether anything was emitted: with no
  // values the line vanishes and the result is still true.
  if (FindText(line.c_str(), placeholder) == nullptr) return false;
  for (const std::string& value : values) {
    std::string copy = line;
    ReplacePlaceholderXml(copy, placeholder, value);
    emit(copy);
  }
  return true;
}

std::vector<AdminListGroup> MakeAdminListGroups(long count, long groupSize,
                                                const std::function<std::string(long)>& nameAt,
                                                const std::string& selected, long& group) {
  std::vector<AdminListGroup> groups;
  bool found = false;
  // With 25 entries in groups of 10 the tops are 0, 10 and 20, and the last group ends at 24. The
  // group size must be above 0, or the loop would not advance.
  for (long top = 0; top < count; top += groupSize) {
    const long last = std::min<long>(top + groupSize, count) - 1;
    const std::string first = nameAt(top);
    const std::string lastName = nameAt(last);
    // Relies on the entries being in CompareUserNames order. `found` is needed because a match in
    // the first group leaves `group` at 0, and a later group could otherwise replace it.
    if (group == 0 && !found && !selected.empty() && CompareUserNames(first, selected) <= 0 &&
        CompareUserNames(lastName, selected) >= 0) {
      group = top;
      found = true;
    }
    groups.push_back({top, "User " + first + " - " + lastName});
  }
  return groups;
}

// The first differing character decides, by class and then by lower-case value: "a_b" sorts before
// "a1", and "User10" before "User9" because digits aren't read as numbers. If one name is the
// start of the other, the shorter comes first.
int CompareUserNames(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[i]);
    const int cx = CharacterClass(x);
    const int cy = CharacterClass(y);
    if (cx != cy) return cx < cy ? -1 : 1;
    const int fx = std::tolower(x);
    const int fy = std::tolower(y);
    if (fx != fy) return fx < fy ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

namespace {

// A header's value in the request's header block, trailing blanks cut.
std::string HeaderValue(const AdminRequest& request, std::string_view name) {
  std::string_view text(request.text);
  const size_t end = FindHttpHeaderEnd(text);
  // Limits the search to the header block, so that text in a posted body isn't taken for a header.
  if (end != 0) text = text.substr(0, end);
  const auto value = FindHttpHeaderValue(text, name);
  if (!value) return {};
  std::string out(value->substr(0, 1024));
  TrimTrailingBlanks(out);
  return out;
}

}  // namespace

void SendAdminLoginRequired(AdminRequest& request, const char* realm) {
  SendAdminAnswer(request, std::string("HTTP/1.0 401 Auth Required\r\n"
                                       "WWW-Authenticate: Basic realm=\"") +
                               realm + "\"\r\n\r\n");
}

int IsForeignRequestOrigin(const AdminRequest& request) {
  if (EqualsNoCase(HeaderValue(request, "Sec-Fetch-Site:"), "cross-site") != 0) return 1;
  const std::string origin = HeaderValue(request, "Origin:");
  // A request without an "Origin:" is not treated as foreign, but one that has it and lacks a
  // "Host:" is, as there is nothing to compare with.
  if (origin.empty()) return 0;
  const std::string host = HeaderValue(request, "Host:");
  if (host.empty()) return 1;
  const std::string own = std::string(request.tls != nullptr ? "https://" : "http://") + host;
  return EqualsNoCase(origin, own) != 0 ? 0 : 1;
}

void SendAdminForbidden(AdminRequest& request, const char* reason) {
  DebugLog("ProcessAdminRequest", "Refused from %s: %s", request.clientAddress.c_str(), reason);
  SendAdminAnswer(request, std::string("HTTP/1.0 403 Forbidden\r\n"
                                       "Content-Type: text/html\r\n\r\n"
                                       "<HTML><HEAD><TITLE>Forbidden</TITLE></HEAD><BODY>\r\n"
                                       "ERROR:  ") +
                               XmlEscape(reason) + "\r\n</BODY></HTML>\r\n");
}

void SendAdminMethodNotAllowed(AdminRequest& request) {
  // HTTP requires a 405 answer to name the permitted methods, hence the "Allow:" line.
  SendAdminAnswer(request,
                  "HTTP/1.0 405 Method Not Allowed\r\n"
                  "Allow: POST\r\n"
                  "Content-Type: text/html\r\n\r\n"
                  "<HTML><HEAD><TITLE>Method Not Allowed</TITLE></HEAD><BODY>\r\n"
                  "ERROR:  This request changes something and must be a form POST.\r\n"
                  "</BODY></HTML>\r\n");
}

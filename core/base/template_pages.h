// The pages of an administration area built from HTML templates, as both
// services' administration, sign-up and subscriber pages build them: the
// record of one page request, the growable page buffer, the template
// directives, the name order and groups of list pages, and the answers the
// areas share (a login challenge, a refusal, a change asked for by GET or
// from a foreign page).
//
// A page is built into a PageBuffer, response header first, and sent with
// one write by SendAdminPage, which also adds the session cookie line of
// the request when it has one.  A template page is one call:
//
//   AdminTemplatePage page;
//   page.templateName = "USERS.HTM";
//   page.postUrl = "/ADMIN/USERS";
//   page.conditions["UserStats"] = hasStats;      // @@BeginIfUserStats@@ ...
//   page.fill = [&](std::string& line, const TemplateEmit& emit) {
//     if (EmitLinePerValue(line, "@@DefinedUsers@@", numbers, emit)) return;
//     emit(line);
//   };
//   BuildTemplatePage(request, page, templateDirectory);
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sockets.h"

// One request of an administration area as its pages hold it.
struct AdminRequest {
  Socket socket = kInvalidSocket;
  void* tls = nullptr;        // Corvin session, or null for plain HTTP
  const char* text = "";      // the whole request, NUL-terminated
  size_t headerLength = 0;    // request line and header block
  size_t length = 0;          // all bytes of the request
  std::string clientAddress;  // dotted IPv4 address
  bool post = false;          // the request line begins with "POST "
  std::string path;           // the path with its query, up to the blank before the version
  // Filled by the login: the credentials that passed (the delete and modify
  // rules compare the password again).
  std::string user;
  std::string password;
  // A session's form token (put after every <form> tag of a template page)
  // and, for a session made by this request, the "Set-Cookie:" line
  // (without CR LF) every answer carries.  Both empty without sessions.
  std::string token;
  std::string setCookie;
};

// The record of a request as the connection handler hands it over.
AdminRequest MakeAdminRequest(Socket s, void* tls, const char* request, size_t headerLength,
                              size_t length);

// The answer header of the template pages.
inline constexpr const char* kAdminPageHeader =
    "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";
// The answers to a missing template.
inline constexpr const char* kTemplateNotFound = "HTTP/1.0 404 Not Found\r\n\r\n";
inline constexpr const char* kTemplateFileNotFound = "HTTP/1.0 404 File Not Found\r\n\r\n";

// A page being built.  The first append reserves 8192 bytes; one that does
// not fit grows the room to the larger of what it needs and one and a half
// times the room.  When memory runs out the page is dropped (empty,
// `dropped` set) and later appends do nothing.
struct PageBuffer {
  std::string bytes;
  size_t capacity = 0;
  bool dropped = false;
};
// Appends `length` bytes of `text`; 0 or -1 means the whole NUL-terminated text.
void AppendPageText(PageBuffer& page, const char* text, long length);
void AppendPageText(PageBuffer& page, std::string_view text);
// Sends the page with one write (the request's "Set-Cookie:" line put
// behind its status line) and empties it.  A dropped page sends nothing.
// Result 1 when sent.
int SendAdminPage(AdminRequest& request, PageBuffer& page);
// Sends a short fixed answer (a status line and headers ending in the
// empty line, maybe a body), with the cookie line added like a page.
void SendAdminAnswer(AdminRequest& request, std::string_view answer);

// Emits one output copy of a template line.
using TemplateEmit = std::function<void(const std::string& line)>;

// A page made from a template file.
//
// Directives, found ignoring case anywhere on a line: a line holding
// "@@BeginNoCrlf@@" or "@@EndNoCrlf@@" is not output and switches the CR LF
// after each line off or on (on at the start); "@@BeginIf<Name>@@" and
// "@@EndIf<Name>@@" lines are not output and enclose a block shown only
// when `conditions[Name]` is true ("Error" is true when `errorMessage` is
// not empty; a name the page does not set hides its block).  Blocks nest.
// On every other line "@@PostURL@@", "@@QuitURL@@" and "@@ErrorMessage@@"
// are replaced (XML-escaped), then `fill` (or, without one, the line as it
// stands) emits it.  Each emitted copy is cut to `lineLimit` - 1 bytes and,
// when the request has a form token, gets the hidden "AdminToken" input
// after every <form> tag.
struct AdminTemplatePage {
  std::string templateName;               // "INDEX.HTM"
  std::string header = kAdminPageHeader;  // sent before the first line
  std::string missingAnswer = kTemplateNotFound;
  std::string postUrl;
  std::string quitUrl;
  std::string errorMessage;
  size_t lineLimit = 1024;
  std::map<std::string, bool, std::less<>> conditions;  // names as written, compared ignoring case
  std::function<void(std::string& line, const TemplateEmit& emit)> fill;
};
// Builds and sends the page from `directory` (ending in "/") +
// `templateName`.  Result 1 when sent; 0 when the template is missing (the
// missing answer is sent) or the page was dropped (nothing).
int BuildTemplatePage(AdminRequest& request, const AdminTemplatePage& page,
                      const std::string& directory);

// The lines of a template file (found ignoring case), each without its line
// end; lines longer than 999 bytes are wrapped as the line reader does.
// Result 0 when the file cannot be read.
int LoadTemplateLines(const std::string& path, std::vector<std::string>& lines);

// When `line` holds `placeholder` (found ignoring case): one copy of the
// line per value, the placeholder replaced by it (XML-escaped), and true;
// else false and nothing emitted.  For the list lines of template pages.
bool EmitLinePerValue(const std::string& line, const char* placeholder,
                      const std::vector<std::string>& values, const TemplateEmit& emit);

// One group of a list page's group choice: the index of its first entry
// and its text, "User <first name> - <last name>".
struct AdminListGroup {
  long top;
  std::string text;
};
// The groups of `count` entries, `groupSize` each; `nameAt(i)` is the name
// of entry i.  When `group` is 0 and `selected` is not empty, `group`
// becomes the top of the first group whose first and last names enclose
// `selected` (CompareUserNames).
std::vector<AdminListGroup> MakeAdminListGroups(long count, long groupSize,
                                                const std::function<std::string(long)>& nameAt,
                                                const std::string& selected, long& group);

// The order of the list pages: -1, 0 or 1.  Letters compare ignoring case
// (English), and every character counts (string sort): blanks, punctuation
// and symbols sort before digits, digits before letters; bytes of other
// scripts after the letters, by value.
int CompareUserNames(std::string_view a, std::string_view b);

// "<input type="hidden" name="AdminToken" value="...">" put after every
// <form ...> tag of `line`.  `insideFormTag` carries a tag left open at the
// end of one line to the next.
std::string InsertFormToken(const std::string& line, const std::string& token, bool& insideFormTag);

// "HTTP/1.0 401 Auth Required" with the Basic realm, and an empty line.
void SendAdminLoginRequired(AdminRequest& request, const char* realm);
// 1 when the request was sent from a foreign page: an "Origin:" that is
// not this server's scheme and "Host:", or "Sec-Fetch-Site: cross-site".
// A change (a form that saves or deletes) is refused when it is.
int IsForeignRequestOrigin(const AdminRequest& request);
// "HTTP/1.0 403 Forbidden" with a short page naming `reason`.
void SendAdminForbidden(AdminRequest& request, const char* reason);
// "HTTP/1.0 405 Method Not Allowed", allowing POST: the answer to a change
// asked for by GET.
void SendAdminMethodNotAllowed(AdminRequest& request);

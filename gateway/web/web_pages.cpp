// Answer pages: the confirmation that lists the queued message ids, the
// static menu pages served from the "html" directories with the blocks an
// account's web options allow, and the answer when the menu is off.
//
// The request path names a file to read, so it is cleaned before use: the
// path is decoded, every "." and ".." step is dropped, and only regular
// files are served whose real path (symbolic links followed) lies inside
// the account's or the program's "html" directory, so that a link placed
// there cannot lead anywhere else.
#include "gateway/web/web_pages.h"

#include <cctype>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/accounts/accounts.h"
#include "core/base/data_dirs.h"
#include "core/base/file_utils.h"
#include "core/base/placeholders.h"
#include "core/base/request_path.h"
#include "core/base/settings_keys.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"

namespace {

constexpr const char* kHeaderLines =
    "HTTP/1.0 200 OK\r\n"
    "Content-type: text/html\r\n"
    "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\n"
    "Cache-Control: no-cache\r\n"
    "\r\n";
constexpr const char* kConfirmationTemplate = "HTML/SUBMITOK.HTM";
constexpr const char* kMenuDir = "html/";
constexpr const char* kStartPage = "default.htm";
constexpr const char* kContinuePlaceholder = "@@ContinueURL@@";
constexpr const char* kSubmitInfoPlaceholder = "@@SubmitInfo@@";
constexpr const char* kCreditsPlaceholder = "@@AvailableCredits@@";
constexpr size_t kTemplateLineSize = 2048;
constexpr size_t kContinueLineSize = 2048;
constexpr size_t kSubmitInfoLineSize = 1024;
constexpr size_t kRequestPathKept = 1024;
// A page larger than this is not read into memory.
constexpr int64_t kMaxPageBytes = 64 * 1024 * 1024;

std::string gPageDirectoryForTests;

// The confirmation template is read at every accepted send, so its lines
// are kept and read again only when the file's stamp changes.  The stamp
// itself is looked at no more than once a second (an edit, or a template
// put in place, shows within a second), since finding the file, or that
// there is none, costs a walk of its path.
constexpr uint32_t kTemplateCheckMs = 1000;
struct TemplateCache {
  std::mutex lock;
  std::string path;
  FileStamp stamp;
  std::shared_ptr<const std::vector<std::string>> lines;
  bool checked = false;
  uint32_t checkedAt = 0;  // tick of the last look at the stamp
};
TemplateCache gConfirmationCache;

std::string PageBaseDirectory() {
  if (!gPageDirectoryForTests.empty()) return gPageDirectoryForTests;
  return HaldenDirectory(GetRealProgramDirectory);
}

void Send(WebRequest& r, const std::string& text) {
  SendData(r.socket, r.tls, text.data(), text.size());
}

// The web options types of the accounts (0: not set, as for a visitor).
constexpr int kOptionsAll = 0xB0;
constexpr int kOptionsSmsMms = 0xB2;
constexpr int kOptionsSmsWapMm = 0xB3;
constexpr int kOptionsSmsMmsWapMm = 0xB4;

enum class BlockKind { kTextSms, kMms, kWapMm, kAdvanced, kHeavy, kAvailableCredits };

struct Block {
  BlockKind kind;
  const char* start;
  const char* end;
};

constexpr Block kBlocks[] = {
    {BlockKind::kTextSms, "<!@@StartBlockTextSMS@@>", "<!@@EndBlockTextSMS@@>"},
    {BlockKind::kMms, "<!@@StartBlockMMS@@>", "<!@@EndBlockMMS@@>"},
    {BlockKind::kWapMm, "<!@@StartBlockWAPMM@@>", "<!@@EndBlockWAPMM@@>"},
    {BlockKind::kAdvanced, "<!@@StartBlockAdvanced@@>", "<!@@EndBlockAdvanced@@>"},
    {BlockKind::kHeavy, "<!@@StartBlockHeavy@@>", "<!@@EndBlockHeavy@@>"},
    {BlockKind::kAvailableCredits, "<!@@StartBlockAvailableCredits@@>",
     "<!@@EndBlockAvailableCredits@@>"},
};

bool IsBlockShown(BlockKind kind, const WebRequest& r) {
  const int o = r.user.empty() ? 0 : r.webOptions;
  switch (kind) {
    case BlockKind::kTextSms:
    case BlockKind::kHeavy:
      return true;
    case BlockKind::kMms:
      return o == 0 || o == kOptionsAll || o == kOptionsSmsMms || o == kOptionsSmsMmsWapMm;
    case BlockKind::kWapMm:
      return o == 0 || o == kOptionsAll || o == kOptionsSmsWapMm || o == kOptionsSmsMmsWapMm;
    case BlockKind::kAdvanced:
      return o == 0 || o == kOptionsAll;
    case BlockKind::kAvailableCredits:
      return !r.user.empty() && IsCreditBalanceEnabled(r.user.c_str());
  }
  return false;
}

// Position of `pattern` in `text` from `from`, ignoring case; npos when
// absent.  Pages may hold NUL bytes, so this does not stop at one.
size_t FindNoCase(std::string_view text, std::string_view pattern, size_t from) {
  if (pattern.empty() || text.size() < pattern.size()) return std::string_view::npos;
  for (size_t i = from; i + pattern.size() <= text.size(); ++i) {
    if (EqualsNoCase(text.substr(i, pattern.size()), pattern)) return i;
  }
  return std::string_view::npos;
}

std::string CreditBalanceText(const std::string& user) {
  const int64_t balance = AdjustUserCreditBalance(user.c_str(), nullptr, 0, kCreditQuery);
  return balance == kCreditUnavailable ? std::string("unavailable") : FormatCredits(balance);
}

void ProcessBlocks(std::string& page, const WebRequest& r) {
  for (const Block& block : kBlocks) {
    const size_t startLength = std::strlen(block.start);
    const size_t endLength = std::strlen(block.end);
    const bool shown = IsBlockShown(block.kind, r);
    std::string credits;
    bool creditsRead = false;
    size_t at = 0;
    while ((at = FindNoCase(page, block.start, at)) != std::string::npos) {
      const size_t end = FindNoCase(page, block.end, at + startLength);
      if (!shown) {
        page.erase(at, end == std::string::npos ? startLength : end + endLength - at);
        continue;
      }
      size_t innerEnd = page.size();
      if (end != std::string::npos) {
        page.erase(end, endLength);
        innerEnd = end;
      }
      page.erase(at, startLength);
      innerEnd -= startLength;
      if (block.kind == BlockKind::kAvailableCredits) {
        if (!creditsRead) {
          credits = CreditBalanceText(r.user);
          creditsRead = true;
        }
        std::string inner = page.substr(at, innerEnd - at);
        ReplacePlaceholder(inner, kCreditsPlaceholder, credits);
        page.replace(at, innerEnd - at, inner);
      }
      // On from the block's start, so that markers inside it are handled too.
    }
  }
}

// The request path as a file name below an "html" directory: the path of
// the request line cut at "?", "%xx" decoded, "\" taken as "/", and every
// empty, "." and ".." step dropped.
std::string CleanRequestPath(const std::string& request) {
  size_t begin = request.find(' ');
  begin = begin == std::string::npos ? request.size() : begin + 1;
  size_t end = begin;
  while (end < request.size() &&
         end - begin<kRequestPathKept&& static_cast<unsigned char>(request[end])> 0x20 &&
         request[end] != '?') {
    ++end;
  }
  std::string decoded;
  for (size_t i = begin; i < end; ++i) {
    if (request[i] == '%' && i + 2 < end &&
        IsHexDigit(static_cast<unsigned char>(request[i + 1])) &&
        IsHexDigit(static_cast<unsigned char>(request[i + 2]))) {
      decoded +=
          static_cast<char>(HexDigitValue(request[i + 1]) * 16 + HexDigitValue(request[i + 2]));
      i += 2;
    } else {
      decoded += request[i];
    }
  }
  std::string path;
  CleanPathSteps(decoded, path);
  return path;
}

// The real path of the page `name` in the pages directory `dir`, every
// symbolic link followed; empty when there is no such page or its real
// path leaves the real `dir`.
std::string RealPagePath(const std::string& dir, const std::string& name) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path realDir = fs::canonical(ResolvePath(dir), error);
  if (error) return {};
  const fs::path realPage = fs::canonical(ResolvePath(dir + name), error);
  if (error) return {};
  const std::string inside = realDir.string() + "/";
  if (realPage.string().compare(0, inside.size(), inside) != 0) return {};
  return realPage.string();
}

// Opens the page `name` of the account's "html" directory, else of the
// program's.  Result 1 with `file` open.
int OpenMenuFile(const WebRequest& r, const std::string& name, SharedFile& file) {
  if (name.empty()) return 0;
  std::string dirs[2];
  int count = 0;
  if (!r.user.empty()) {
    const std::string users = GetUsersDir(r.user.c_str());
    if (!users.empty()) dirs[count++] = users + kMenuDir;
  }
  dirs[count++] = WithTrailingSlash(PageBaseDirectory()) + kMenuDir;
  for (int i = 0; i < count; ++i) {
    const std::string page = RealPagePath(dirs[i], name);
    if (!page.empty() && IsRegularFile(page) &&
        OpenShared(page, kAccessRead, kShareRead | kShareWrite, Disposition::kOpenExisting, file)) {
      return 1;
    }
  }
  return 0;
}

const char* ContentTypeLine(const std::string& path) {
  if (FindText(path.c_str(), ".gif") != nullptr) return "Content-type: image/gif";
  if (FindText(path.c_str(), ".jpg") != nullptr) return "Content-type: image/jpeg";
  return "Content-type: text/html";
}

// The template's lines as ReadFileLine gives them; null when it cannot be
// opened.
std::shared_ptr<const std::vector<std::string>> LoadConfirmationTemplate(const std::string& path) {
  {
    std::lock_guard<std::mutex> hold(gConfirmationCache.lock);
    if (gConfirmationCache.checked && gConfirmationCache.path == path &&
        TicksSince(gConfirmationCache.checkedAt) < kTemplateCheckMs) {
      return gConfirmationCache.lines;
    }
  }
  FileStamp stamp;
  if (!GetFileStamp(path, stamp)) {
    std::lock_guard<std::mutex> hold(gConfirmationCache.lock);
    gConfirmationCache.path = path;
    gConfirmationCache.lines = nullptr;
    gConfirmationCache.checked = true;
    gConfirmationCache.checkedAt = GetTickCount32();
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> hold(gConfirmationCache.lock);
    if (gConfirmationCache.lines && gConfirmationCache.path == path &&
        gConfirmationCache.stamp == stamp) {
      gConfirmationCache.checked = true;
      gConfirmationCache.checkedAt = GetTickCount32();
      return gConfirmationCache.lines;
    }
  }
  SharedFile file;
  if (!OpenShared(path, kAccessRead, kShareRead | kShareWrite, Disposition::kOpenExisting, file)) {
    return nullptr;
  }
  auto lines = std::make_shared<std::vector<std::string>>();
  char line[kTemplateLineSize];
  while (ReadFileLine(file, line, sizeof line)) lines->emplace_back(line);
  std::lock_guard<std::mutex> hold(gConfirmationCache.lock);
  gConfirmationCache.path = path;
  gConfirmationCache.stamp = stamp;
  gConfirmationCache.lines = lines;
  gConfirmationCache.checked = true;
  gConfirmationCache.checkedAt = GetTickCount32();
  return lines;
}

}  // namespace

std::string WebPageDirectory() {
  return PageBaseDirectory();
}

void SetPageDirectoryForTests(const std::string& directory) {
  gPageDirectoryForTests = directory;
}

void SendSubmitConfirmation(WebRequest& request, const std::vector<std::string>& messageIds,
                            const std::string& continueUrl) {
  std::string page = kHeaderLines;
  const std::string templatePath = WithTrailingSlash(PageBaseDirectory()) + kConfirmationTemplate;
  if (auto lines = LoadConfirmationTemplate(templatePath)) {
    for (const std::string& text : *lines) {
      const char* line = text.c_str();
      if (FindText(line, kContinuePlaceholder) != nullptr) {
        std::string filled = line;
        ReplacePlaceholderUrlEncoded(filled, kContinuePlaceholder, continueUrl, kContinueLineSize);
        page += filled + "\r\n";
      } else if (FindText(line, kSubmitInfoPlaceholder) != nullptr) {
        for (const std::string& id : messageIds) {
          std::string filled = line;
          ReplacePlaceholderXml(filled, kSubmitInfoPlaceholder, id, kSubmitInfoLineSize);
          page += filled + "\r\n";
        }
      } else {
        page += line;
        page += "\r\n";
      }
    }
  } else {
    page +=
        "<HTML>\r\n"
        "<HEAD><TITLE>Message Submitted</TITLE></HEAD>\r\n"
        "<BODY>\r\n"
        "<p>Message Submitted<p>\r\n"
        "<a href=\"" +
        UrlEncodeValue(continueUrl) + "\">Continue</a>\r\n";
    // The ids are the gateway's own, the recipients the client's: escaped.
    for (const std::string& id : messageIds) {
      std::string filled = "@@Id@@";
      ReplacePlaceholderXml(filled, "@@Id@@", id);
      page += filled + "\r\n";
    }
    page += "<p>\r\n</BODY></HTML>\r\n";
  }
  Send(request, page);
}

void SendHtmlErrorPage(WebRequest& request, const char* status, const std::string& title,
                       const std::string& heading, const std::string& body) {
  const std::string page = ErrorStatusLine(request, status) +
                           "\r\nContent-type: text/html\r\n"
                           "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\n"
                           "Cache-Control: no-cache\r\n\r\n"
                           "<HTML><HEAD><TITLE>\r\n" +
                           XmlEscape(title) + "\r\n</TITLE></HEAD><BODY><H1>\r\n" +
                           XmlEscape(heading) + "\r\n</H1>\r\n" + XmlEscape(body) +
                           "\r\n</BODY></HTML>\r\n";
  SendData(request.socket, request.tls, page.data(), page.size());
}

void ServeMenuPage(WebRequest& request) {
  if (!ParseBoolSetting(ReadTolvaKey("WebMenu", "Yes", 16).c_str())) {
    Send(request, ErrorStatusLine(request, "400 Bad Request") +
                      "\r\nContent-type: text/html\r\n"
                      "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\n"
                      "Cache-Control: no-cache\r\n"
                      "\r\n"
                      "<HTML><HEAD><TITLE>\r\n"
                      "Unknown Request\r\n"
                      "</TITLE></HEAD><BODY><H1>\r\n"
                      "Error: No valid parameters specified, menu not enabled\r\n"
                      "</H1></BODY></HTML>\r\n");
    return;
  }

  std::string path = CleanRequestPath(request.text);
  SharedFile file;
  if (!OpenMenuFile(request, path, file)) {
    path = kStartPage;
    if (!OpenMenuFile(request, path, file)) {
      Send(request, "HTTP/1.0 404 Not Found\r\n\r\n");
      return;
    }
  }
  const char* contentType = ContentTypeLine(path);
  std::string answer = std::string("HTTP/1.0 200 OK\r\n") + contentType + "\r\n\r\n";
  const int64_t size = SizeShared(file);
  if (size < 0 || size > kMaxPageBytes) {
    Send(request, answer);
    return;
  }
  std::string page(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < page.size()) {
    const long n = ReadShared(file, page.data() + got, page.size() - got);
    if (n < 0) {
      Send(request, answer);
      return;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  page.resize(got);
  // Markers are HTML comments: images are sent as they are.
  if (std::strcmp(contentType, "Content-type: text/html") == 0) ProcessBlocks(page, request);
  answer += page;
  Send(request, answer);
}

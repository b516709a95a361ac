// Files served from "WEBADMIN" (images and style sheets of the templates)
// and the content types of file extensions.
//
// A request names a file only inside the directory: a name with "\",
// control characters, a "." or ".." component (or a component beginning
// with "."), any of those written as %-escapes, or longer than a path may
// be is answered 404 without looking at the disk; a name that passes is
// followed through the file system, and a link that leads out of the
// directory is answered 404 as well.
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/base/debug_log.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "core/wsp/content_extensions.h"
#include "gateway/web/http_request.h"
#include "gateway/web/web_admin.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"

namespace {

constexpr const char* kRealm = "ProcessAdminRequest";
constexpr size_t kServedPathMax = 261;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::string AdminServedFileName(const std::string& rest) {
  if (rest.empty() || rest.size() > kServedPathMax) return {};
  std::string decoded;
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (c == '%') {
      if (i + 2 >= rest.size() || IsHexDigit(static_cast<unsigned char>(rest[i + 1])) == 0 ||
          IsHexDigit(static_cast<unsigned char>(rest[i + 2])) == 0) {
        return {};
      }
      c = static_cast<unsigned char>(HexDigitValue(rest[i + 1]) * 16 + HexDigitValue(rest[i + 2]));
      // What may not be written plainly may not be escaped either; and an
      // escaped dot or slash has no business in a file name here.
      if (c == '.' || c == '/' || c == '\\' || c == '%') return {};
      i += 2;
    }
    if (c < 0x20 || c == 0x7F || c == '\\') return {};
    decoded += static_cast<char>(c);
  }
  size_t at = 0;
  while (at <= decoded.size()) {
    size_t end = decoded.find('/', at);
    if (end == std::string::npos) end = decoded.size();
    const std::string component = decoded.substr(at, end - at);
    if (component.empty() || component.front() == '.') return {};
    at = end + 1;
  }
  return decoded;
}

namespace {

// The real path of `path` when it lies inside `directory` (both followed
// through links), else empty.
std::string InsideDirectory(const std::string& directory, const std::string& path) {
  char base[PATH_MAX];
  char target[PATH_MAX];
  if (realpath(directory.c_str(), base) == nullptr) return {};
  if (realpath(path.c_str(), target) == nullptr) return {};
  const std::string prefix = std::string(base) + "/";
  const std::string real = target;
  if (real.compare(0, prefix.size(), prefix) != 0) return {};
  return real;
}

void SendNotFound(AdminRequest& request, const std::string& what) {
  DebugLog(kRealm, "Not found:  %s", what.c_str());
  SendAdminAnswer(request, "HTTP/1.0 404 Not Found\r\n");
}

}  // namespace

std::string GetContentTypeForExtension(const std::string& extensionOrType) {
  if (extensionOrType.find('/') != std::string::npos) return extensionOrType;
  const std::string extension = (!extensionOrType.empty() && extensionOrType.front() == '.')
                                    ? extensionOrType
                                    : "." + extensionOrType;
  const std::string type =
      FindContentTypeForExtensionIn(GetAdminProgramDirectory() + kMirelTypeIniName, extension);
  if (!type.empty()) return type;
  return "application/" + extension.substr(1);
}

int SendAFileAdmin(AdminRequest& request, std::FILE* file, const std::string& header) {
  std::string text = header;
  if (!request.setCookie.empty()) {
    const size_t lineEnd = text.find("\r\n");
    if (lineEnd != std::string::npos) text.insert(lineEnd + 2, request.setCookie + "\r\n");
  }
  // An empty file (a command that printed nothing) still gets its answer.
  std::fseek(file, 0, SEEK_END);
  if (std::ftell(file) == 0)
    return SendData(request.socket, request.tls, text.data(), text.size()) > 0 ? 1 : 0;
  return SendAFile(request.socket, request.tls, file, text.c_str());
}

void ServeAdminFile(AdminRequest& request) {
  // The rest of the path after its first component and "/", up to "?".
  std::string rest;
  const size_t slash = request.path.find('/', 1);
  if (slash != std::string::npos) {
    rest = request.path.substr(slash + 1);
    const size_t query = rest.find('?');
    if (query != std::string::npos) rest.resize(query);
  }
  const std::string name = AdminServedFileName(rest);
  const std::string directory = GetAdminTemplateDirectory();
  if (name.empty()) {
    SendNotFound(request, directory + rest);
    return;
  }
  const std::string real = InsideDirectory(directory, ResolvePath(directory + name));
  if (real.empty() || IsRegularFile(real) == 0) {
    SendNotFound(request, directory + name);
    return;
  }
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(real.c_str(), "rb"));
  if (!file) {
    SendNotFound(request, directory + name);
    return;
  }
  std::fseek(file.get(), 0, SEEK_END);
  const long size = std::ftell(file.get());
  const size_t dot = name.rfind('.');
  const size_t lastSlash = name.rfind('/');
  const bool hasExtension =
      dot != std::string::npos && (lastSlash == std::string::npos || dot > lastSlash);
  const std::string type =
      hasExtension ? GetContentTypeForExtension(name.substr(dot)) : "application/octet-stream";
  const std::string header = "HTTP/1.0 200 OK\r\nContent-Type: " + type +
                             "\r\nContent-Length: " + std::to_string(size < 0 ? 0 : size) +
                             "\r\n\r\n";
  DebugLog(kRealm, "%s", header.c_str());
  SendAFileAdmin(request, file.get(), header);
}

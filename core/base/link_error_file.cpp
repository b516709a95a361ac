// The link error marker and its notes (link_error_file.h).
#include "core/base/link_error_file.h"

#include <cstring>

#include "outside/halden/halden.h"
#include "platform/shared_file.h"

namespace {

// What the status pages show of a marker; a longer text is a failure's.
constexpr size_t kMarkerReadSize = 250;

constexpr int kShareAll = kShareRead | kShareWrite | kShareDelete;

// The marker's first bytes, empty when it is missing.
std::string ReadMarker(const std::string& path) {
  SharedFile file;
  if (!OpenShared(path, kAccessRead, kShareAll, Disposition::kOpenExisting, file)) return "";
  char buffer[kMarkerReadSize];
  const long got = ReadShared(file, buffer, sizeof buffer);
  // A failed read and an empty file both end here, which also keeps a negative count out of the
  // cast to size_t below.
  if (got <= 0) return "";
  std::string text(buffer, static_cast<size_t>(got));
  // Without a NUL, find gives npos and substr keeps every byte read.
  return text.substr(0, text.find('\0'));
}

}  // namespace

std::string GetLinkErrorFilePath(const char* linkName) {
  std::string name = linkName ? linkName : "";
  // Keeps the name a single path component: "a:b/c" becomes "a-b-c.ERR", so "a-b/c" shares that
  // marker.
  for (char& c : name) {
    if (c == ':' || c == '/' || c == '\\') c = '-';
  }
  return HaldenDirectory(GetPrivateDataDirectory) + name + kLinkErrorFileExtension;
}

int WriteLinkErrorFile(const char* linkName, const char* text) {
  const std::string path = GetLinkErrorFilePath(linkName);
  if (text == nullptr || text[0] == '\0') {
    int error = kErrNone;
    if (DeleteSharedFile(path, &error)) return 1;
    // A marker already gone counts as cleared, so clearing twice still succeeds.
    return error == kErrFileNotFound ? 1 : 0;
  }
  SharedFile file;
  if (!OpenShared(path, kAccessRead | kAccessWrite, kShareAll, Disposition::kOpenAlways, file)) {
    return 0;
  }
  const long length = static_cast<long>(strlen(text));
  if (WriteShared(file, text, static_cast<size_t>(length)) != length) return 0;
  // Cuts off what a longer earlier text leaves behind: 10 bytes written over 40 would otherwise
  // keep the last 30 old ones.
  return TruncateShared(file, length);
}

int WriteLinkStatusNote(const char* linkName, const char* note) {
  if (!ReadMarker(GetLinkErrorFilePath(linkName)).empty()) return 1;
  return WriteLinkErrorFile(linkName, note);
}

int IsLinkErrorMarkerClear(const char* linkName) {
  const std::string text = ReadMarker(GetLinkErrorFilePath(linkName));
  // The whole text must equal this one note; a different note passed to WriteLinkStatusNote would
  // count as a failure here.
  return text.empty() || text == kWapGatewayUnavailableNote ? 1 : 0;
}

std::string ReadLinkErrorText(const char* linkName) {
  return ReadMarker(GetLinkErrorFilePath(linkName));
}

std::string ReadRelayRouteErrorText(const char* connection) {
  // The prefix goes through the same character replacement as the name: "gw:1" reads
  // "MIRELROUTE--gw-1.ERR".
  const std::string name = std::string(kRelayRouteFilePrefix) + (connection ? connection : "");
  return ReadMarker(GetLinkErrorFilePath(name.c_str()));
}

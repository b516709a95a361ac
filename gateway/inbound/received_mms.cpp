// Storing a received MMS as a header file with its part files, and the
// operator's hook that is told about it.  The decoding itself is the
// codec's gateway profile (core/mms); this file chooses the name, puts the
// header block together from the two sources and makes the result appear
// whole.
#include "gateway/inbound/received_mms.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/base/debug_log.h"
#include "core/base/file_utils.h"
#include "core/base/http_client.h"
#include "core/base/placeholders.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "core/mms/mms_decode.h"
#include "core/mms/mms_fields.h"
#include "core/queue/unique_names.h"
#include "core/wsp/wsp_header_scan.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "platform/process.h"
#include "platform/shared_file.h"

namespace {

constexpr const char* kStoreRealm = "ParseInboundMMS";
constexpr const char* kCallbackRealm = "ExecReceiveMMSCallback";
constexpr const char* kFilenamePlaceholder = "@@Filename@@";
constexpr size_t kMaxCallbackText = 500;  // the setting and its filled form
constexpr uint32_t kCallbackIdleSeconds = 120;
constexpr uint32_t kWaitSliceMs = 500;
// Names tried before the store gives up (each a fresh number).
constexpr int kMaxNameTries = 100;

// Appends the field `code` of `primary`, else of `secondary`, when it fits
// the room left in `block`.
void TakeField(std::string& block, unsigned char code, const unsigned char* primary,
               size_t primaryLength, const unsigned char* secondary, size_t secondaryLength) {
  if (block.size() >= kMaxInboundHeaderBlock) return;
  const size_t room = kMaxInboundHeaderBlock - block.size();
  std::vector<unsigned char> field(room);
  size_t got = 0;
  if ((primary == nullptr ||
       FindMmsHeaderField(primary, primaryLength, code, field.data(), &got, room) == 0) &&
      (secondary == nullptr ||
       FindMmsHeaderField(secondary, secondaryLength, code, field.data(), &got, room) == 0))
    return;
  block.append(reinterpret_cast<const char*>(field.data()), got);
}

int Stopping() {
  return gSettings.stopFlag.load() != 0 ? 1 : 0;
}

// A fresh stem whose header file and part directory are both unused; the
// part directory is made here (when `withParts`), which claims the stem
// against any other maker.  Result 1 with `stem` set.
int ClaimStem(const std::string& dir, bool withParts, std::string& stem) {
  for (int tries = 0; tries < kMaxNameTries; ++tries) {
    char name[16];
    std::snprintf(name, sizeof name, "%08X", NextUniqueId());
    if (PathExists(dir + name) || PathExists(dir + name + "." + kHeaderFileExtension)) continue;
    if (withParts && !CreateDirectoryShared(dir + name)) continue;
    stem = name;
    return 1;
  }
  return 0;
}

// The header file without a name yet (or, where the file system has no
// unnamed files, under its name and held without sharing).
int CreateHeaderFile(const std::string& dir, const std::string& path, SharedFile& file) {
  int error = 0;
  if (CreateUnnamedShared(dir, 0, file, &error)) return 1;
  if (error != kErrNotSupported) return 0;
  return OpenShared(path, kAccessRead | kAccessWrite, 0, Disposition::kCreateNew, file, &error);
}

void RunCallbackProgram(const std::string& command) {
  ProcessOptions options;
  options.newProcessGroup = true;
  const int pid = StartProcess(SplitCommandLine(command), options);
  if (pid < 0) return;  // the line logged before the attempt is all that is said
  const uint32_t limit = kReceiveMmsCallbackSeconds * 1000;
  const uint32_t start = GetTickCount32();
  int exitCode = 0;
  for (;;) {
    const int r = WaitProcess(pid, kWaitSliceMs, &exitCode);
    if (r != 0) return;
    // A hook that hangs would hold the storing thread, and with it the
    // service's stop, for ever: it goes with everything it started.
    if (GetTickCount32() - start >= limit || Stopping()) {
      DebugLog(kCallbackRealm, "Callback still running, stopping it");
      KillProcessGroup(pid);
      return;
    }
  }
}

}  // namespace

std::string AssembleInboundHeaderBlock(const std::string& recipient, const unsigned char* second,
                                       size_t secondLength, const unsigned char* message,
                                       size_t messageLength) {
  std::string block;
  // The text ends at a NUL it may hold: it becomes one Text-string.
  const std::string to = recipient.substr(0, recipient.find('\0'));
  const bool replaceTo = !to.empty();
  TakeField(block, kMmsFieldMessageType, message, messageLength, second, secondLength);
  if (block.empty()) {
    block += static_cast<char>(kMmsFieldMessageType);
    block += static_cast<char>(kMmsRetrieveConf);
  }
  TakeField(block, kMmsFieldTransactionId, message, messageLength, second, secondLength);
  TakeField(block, kMmsFieldVersion, message, messageLength, second, secondLength);
  if (replaceTo) {
    std::string field(1, static_cast<char>(kMmsFieldTo));
    // A text beginning with an octet above 0x7F is quoted, as WSP writes it.
    if (static_cast<unsigned char>(to[0]) >= 0x80) field += '\x7F';
    field += to;
    field += '\0';
    if (block.size() + field.size() <= kMaxInboundHeaderBlock) block += field;
  }
  TakeField(block, kMmsFieldFrom, message, messageLength, second, secondLength);
  for (unsigned code = 0x81; code <= 0xBF; ++code) {
    const auto c = static_cast<unsigned char>(code);
    if (c == kMmsFieldContentLocation || c == kMmsFieldContentType || c == kMmsFieldMessageType ||
        c == kMmsFieldTransactionId || c == kMmsFieldVersion || c == kMmsFieldFrom)
      continue;
    if (c == kMmsFieldTo && replaceTo) continue;
    TakeField(block, c, message, messageLength, second, secondLength);
  }
  TakeField(block, kMmsFieldContentType, message, messageLength, second, secondLength);
  return block;
}

int ParseInboundMMS(const std::string& recipient, const unsigned char* notification,
                    size_t notificationLength, const unsigned char* buffer, size_t offset,
                    size_t length) {
  const unsigned char* message = buffer != nullptr ? buffer + offset : nullptr;
  const size_t messageLength = buffer != nullptr ? length : 0;
  const std::string block = AssembleInboundHeaderBlock(recipient, notification, notificationLength,
                                                       message, messageLength);

  const std::string dir = GetMMSInDir();
  CreateDirectoriesShared(dir);
  std::string stem;
  if (!ClaimStem(dir, message != nullptr, stem)) {
    DebugLog(kStoreRealm, "No new header file could be created in %s", dir.c_str());
    return 0;
  }
  const std::string headerPath = dir + stem + "." + kHeaderFileExtension;
  SharedFile header;
  if (!CreateHeaderFile(dir, headerPath, header)) {
    DebugLog(kStoreRealm, "Unable to create %s", headerPath.c_str());
    if (message != nullptr) RemoveDirectoryShared(dir + stem);
    return 0;
  }
  DecodeMMSHeaders(reinterpret_cast<const unsigned char*>(block.data()), block.size(), header);
  if (message != nullptr)
    StoreInboundMmsParts(message, messageLength, headerPath, header, WriteDebugLog);

  int error = 0;
  if (header.Path().empty() && !LinkHeldFile(header, headerPath, &error)) {
    DebugLog(kStoreRealm, "Unable to name %s (error %d)", headerPath.c_str(), error);
    header.Close();
    if (message != nullptr) DeleteDirectoryTree(dir + stem);
    return 0;
  }
  header.Close();
  ExecReceiveMMSCallback(headerPath);
  return 1;
}

void ExecReceiveMMSCallback(const std::string& headerPath) {
  std::string callback = ReadTolvaKey(kReceiveMmsCallbackKey, "", kMaxCallbackText);
  if (callback.empty()) return;
  const std::string fileName = GetLastPathComponent(headerPath);
  if (StartsWithNoCase(callback, "http://") || StartsWithNoCase(callback, "https://")) {
    ReplacePlaceholderUrlEncoded(callback, kFilenamePlaceholder, fileName, kMaxCallbackText + 1);
    WriteDebugLog(kCallbackRealm, callback.c_str());
    // The URL is the operator's own setting, not outside input, and
    // usually names a local service: the fetch rule for URLs that outside
    // input names (core/base/fetch_rule.h) does not apply to it.
    HttpRequest request;
    request.url = callback;
    request.idleSeconds = kCallbackIdleSeconds;
    request.stop = &gSettings.stopFlag;
    HttpResult result;
    RetrieveURL(request, result);
    return;
  }
  ReplacePlaceholder(callback, kFilenamePlaceholder, fileName, kMaxCallbackText + 1);
  WriteDebugLog(kCallbackRealm, callback.c_str());
  RunCallbackProgram(callback);
}

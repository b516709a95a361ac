// The blocked-content list and its checks (blocked_content.h).
#include "relay/content/blocked_content.h"

#include <mutex>
#include <string>
#include <vector>

#include "core/base/debug_log.h"
#include "core/base/text_utils.h"
#include "core/mms/mms_decode.h"
#include "core/wsp/content_extensions.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"
#include "relay/content/blocked_content_testing.h"

namespace {

// Keeps one lower-case list of refused content types for the process and tests single types, the
// parts of an MMS and e-mail attachments against it. A test locks the cache, lets the refresh
// reread the file when due, and searches under the same lock, so a list is not replaced during a
// search. Entries and the tested type are lower-cased and cut to the same length, so the splitting
// and the lookup must change together.
constexpr uint32_t kCheckIntervalMs = 15000;
constexpr size_t kMaxEntryLength = 1023;
constexpr const char* kEMailBasicTypes[] = {"image/jpeg", "image/gif", "image/vnd.wap.wbmp",
                                            "text/plain", "application/smil"};

struct BlockedContentCache {
  std::mutex mutex;
  bool loaded = false;   // a list was read at least once
  bool checked = false;  // the file was looked for at least once
  // Has meaning only once `checked` is set, since 0 is also a possible tick.
  uint32_t lastCheckTick = 0;
  // Belongs to the file the entries came from, so it changes only together with them.
  FileStamp stamp;
  std::vector<std::string> entries;  // lower case
};

BlockedContentCache& Cache() {
  static BlockedContentCache cache;
  return cache;
}

std::vector<std::string> SplitEntries(const std::string& text) {
  std::vector<std::string> entries;
  std::string entry;
  // Unsigned, so that bytes from 0x80 up are not negative and taken for separators.
  for (unsigned char c : text) {
    if (c <= 0x20) {
      // Runs of separators add no empty entries: "A/B", a line break, a blank and "c/d" give "a/b"
      // and "c/d".
      if (!entry.empty()) entries.push_back(std::move(entry));
      entry.clear();
    } else if (entry.size() < kMaxEntryLength) {
      entry += static_cast<char>(ToLowerChar(c));
    }
  }
  if (!entry.empty()) entries.push_back(std::move(entry));
  return entries;
}

// Under the cache's lock: looks at the file when the interval has passed.
void RefreshLocked(BlockedContentCache& cache) {
  // At exactly 15000 ms the file is still left alone; the look comes at 15001.
  if (cache.checked && TicksSince(cache.lastCheckTick) <= kCheckIntervalMs) return;
  cache.checked = true;
  // Set before the file is touched, so a missing or unreadable file also waits out the interval
  // instead of being tried at each test.
  cache.lastCheckTick = GetTickCount32();
  const std::string path = HaldenDirectory(GetProgramDataDirectory) + kBlockedContentFileName;
  FileStamp stamp;
  if (!GetFileStamp(ResolvePath(path), stamp)) return;
  if (cache.loaded && stamp == cache.stamp) return;
  std::string text;
  // Returning before the stamp is stored means that a failed read is tried again at the next look,
  // even if the file has not changed since.
  if (!ReadWholeFile(ResolvePath(path), text)) return;
  cache.entries = SplitEntries(text);
  cache.stamp = stamp;
  cache.loaded = true;
}

bool IsListedLocked(const BlockedContentCache& cache, std::string_view contentType) {
  std::string wanted;
  // Cut like the entries, or a type longer than the limit could not match its shortened entry.
  for (char c : contentType.substr(0, kMaxEntryLength)) wanted += static_cast<char>(ToLowerChar(c));
  for (const std::string& entry : cache.entries)
    if (entry == wanted) return true;
  return false;
}

}  // namespace

int IsContentTypeBlocked(std::string_view contentType) {
  BlockedContentCache& cache = Cache();
  std::lock_guard<std::mutex> hold(cache.mutex);
  RefreshLocked(cache);
  return cache.loaded && IsListedLocked(cache, contentType) ? 1 : 0;
}

void ReloadBlockedContentIfChanged() {
  BlockedContentCache& cache = Cache();
  std::lock_guard<std::mutex> hold(cache.mutex);
  RefreshLocked(cache);
}

void ExpireBlockedContentCheckForTests() {
  BlockedContentCache& cache = Cache();
  std::lock_guard<std::mutex> hold(cache.mutex);
  // The entries and their stamp stay, so an unchanged file is looked at but not read again.
  cache.checked = false;
}

int CheckMMSBlockedContent(const unsigned char* pdu, size_t length) {
  if (pdu == nullptr || length == 0) return 0;
  const size_t bodyOffset = FindMmsBody(pdu, length);
  // An offset at or past the end means there is no body, hence no part to test.
  if (bodyOffset >= length) return 0;
  const std::vector<std::string> types =
      ListMmsPartContentTypes(kRelayMmsProfile, pdu + bodyOffset, pdu + length);
  for (size_t i = 0; i < types.size(); ++i) {
    DebugLog("CheckMMSBlockedContent", "body part #%u Content-Type = %s",
             static_cast<unsigned>(i + 1), types[i].c_str());
    // The lock is taken anew for each type, so the list may be refreshed between two parts.
    if (!types[i].empty() && IsContentTypeBlocked(types[i])) return 1;
  }
  return 0;
}

int IsContentTypeAllowedForEMail(std::string_view contentType) {
  // The block list comes first and overrides the basic types, the type table and the allow-all
  // setting below.
  if (contentType.empty() || IsContentTypeBlocked(contentType)) return 0;
  for (const char* basic : kEMailBasicTypes)
    if (EqualsNoCase(contentType, basic)) return 1;
  if (!ReadMirelTypeValue(MirelTypeIniPath(), kMirelTypeContentTypesSection, contentType, 255)
           .empty()) {
    return 1;
  }
  char value[64] = "";
  MirelIniGetProfileString("MIREL", "SMTPAllowAllContentTypes", "", value, sizeof value);
  return ParseBoolSetting(value) ? 1 : 0;
}

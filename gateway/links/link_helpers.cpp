// Link helpers: failed-file copies, reject-code lists, the SkipQ, the send
// limit and the link error marker.  Every setting is read at the call, so
// a changed "TOLVA.INI" applies to the next decision without a restart.
#include "gateway/links/link_helpers.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/base/debug_log.h"
#include "core/base/file_utils.h"
#include "core/base/recipients.h"
#include "core/base/settings_keys.h"
#include "core/gateway/gateway_settings.h"
#include "outside/halden/halden.h"

namespace {

constexpr size_t kSkipQStep = 1000;  // entries by which a SkipQ grows and shrinks
// The size counts the terminating NUL, so the longest name that fits has 47 characters.
constexpr size_t kSkipQNameSize = sizeof(SkipQEntry{}.name);
constexpr unsigned kLinkNameSize = 500;
constexpr unsigned kSendLimitSize = 100;
constexpr unsigned kRouteNameSize = 150;
constexpr unsigned kBackupForRouteSize = 500;
constexpr const char* kSkipQSizeFormat = "Debug:  SkipQSize = %u, SkipQCount = %u";

// SMPP results worth a retry even under "All": throttled, message queue full.
constexpr int kSmppThrottled = 88;
constexpr int kSmppQueueFull = 20;

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// Whether the [TOLVA] list `key` names `code`.  `hex` for SMPP: items and
// the code in hexadecimal, and the two SMPP retry codes outside "All".
int IsListedCode(const char* key, int code, bool hex) {
  const std::string list = ReadTolvaKey(key);
  if (list.empty()) return 0;
  char formatted[16];
  // The code is compared as text: 88 becomes "58" for SMPP and "88" for the decimal lists. A
  // negative code is printed as its unsigned value, so -1 reads "FFFFFFFF" or "4294967295".
  snprintf(formatted, sizeof formatted, hex ? "%X" : "%u", static_cast<unsigned>(code));
  const bool local = code == -1 || code == -2 || code == -3;
  // This limits only what "All" covers. A code left out here still matches when an item names it,
  // such as "58" for 88 or "14" for 20 in the SMPP list.
  const bool allCovers = !local && !(hex && (code == kSmppThrottled || code == kSmppQueueFull));

  size_t pos = 0;
  // The last item ends at list.size(), which moves pos one past it and ends the loop. A trailing
  // separator yields one more, empty item, which is skipped.
  while (pos <= list.size()) {
    size_t end = list.find_first_of(",;", pos);
    if (end == std::string::npos) end = list.size();
    size_t first = pos;
    size_t last = end;
    while (first < last && IsBlank(list[first])) ++first;
    while (last > first && IsBlank(list[last - 1])) --last;
    std::string item = list.substr(first, last - first);
    pos = end + 1;
    if (item.empty()) continue;
    if (strcasecmp(item.c_str(), "All") == 0) {
      if (allCovers) return 1;
      // A later item may still name the code: "All;58" lists 88.
      continue;
    }
    if (hex) {
      if (item.size() > 2 && item[0] == '0' && (item[1] == 'x' || item[1] == 'X')) item.erase(0, 2);
      // The last digit is kept even when it is 0, so "0x00" becomes "0" and matches code 0, while
      // "0x0058" becomes "58".
      size_t zeros = 0;
      while (zeros + 1 < item.size() && item[zeros] == '0') ++zeros;
      item.erase(0, zeros);
    }
    if (strcasecmp(item.c_str(), formatted) == 0) return 1;
  }
  return 0;
}

void LogSkipQSize(const char* realm, const SkipQ& q) {
  DebugLog(realm, kSkipQSizeFormat, static_cast<unsigned>(q.Capacity()),
           static_cast<unsigned>(q.Count()));
}

}  // namespace

// --- Failed messages ---------------------------------------------------------

std::string GetFailedQueueFileName(const std::string& queuePath) {
  const size_t slash = queuePath.find_last_of("/\\");
  const size_t dot = queuePath.find_last_of('.');
  // A dot counts only after the last slash of either kind. "q.1/abc" has its dot in the directory
  // and becomes "q.1/abc.ERR", while "q/abc.x" becomes "q/abc.ERR".
  const bool hasDot = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (hasDot ? queuePath.substr(0, dot) : queuePath) + kFailedQueueFileExtension;
}

int CopyToErrorFile(SharedFile& file, const std::string& queuePath) {
  const std::string days = ReadTolvaKey("ErrorQRetainDays");
  // The leading "0" is required as well as the value 0, so an unset key or a text that does not
  // start with a number does not turn the copies off.
  if (!days.empty() && days[0] == '0' && ParseLeadingNumber(days.c_str()) == 0) return 0;
  // The caller may be in the middle of the file. The position is taken before anything moves it
  // and put back below whether or not the copy succeeded.
  const int64_t position = SeekShared(file, 0, 1);
  if (position < 0) return 0;
  SharedFile copy;
  if (!OpenShared(GetFailedQueueFileName(queuePath), kAccessRead | kAccessWrite, kShareRead,
                  Disposition::kOpenAlways, copy)) {
    return 0;
  }
  int copied =
      SeekShared(file, 0, 0) == 0 && SeekShared(copy, 0, 0) == 0 && CopyFileRemainder(file, copy);
  SeekShared(file, position, 0);
  // Half a message under the failed file's name would pass for the message.
  if (!copied) DeleteHeldFile(copy);
  return copied ? 1 : 0;
}

// --- Reject codes ------------------------------------------------------------

int IsSmppRejectCode(int code) {
  return IsListedCode("SMPPRejectErrorCodes", code, true);
}
int IsUcpRejectCode(int code) {
  return IsListedCode("UCPRejectErrorCodes", code, false);
}
int IsCimdRejectCode(int code) {
  return IsListedCode("CIMDRejectErrorCodes", code, false);
}

// --- SkipQ -------------------------------------------------------------------

int SkipQAdd(SkipQ& q, const char* name) {
  // The name is not checked against those already held. Of two equal searchable entries SkipQFind
  // marks the first only, so the next SkipQClean after a clearing drops the other.
  if (gSettings.oldRoutingLogic || name == nullptr) return 0;
  const size_t length = strlen(name);
  if (length >= kSkipQNameSize) return 0;
  // Room is reserved before the entry is built, so the push_back below has no need to allocate.
  // The first add to an empty SkipQ goes from 0 to 1000 entries.
  if (q.entries_.size() >= q.capacity_) {
    try {
      q.entries_.reserve(q.capacity_ + kSkipQStep);
      q.capacity_ += kSkipQStep;
    } catch (const std::bad_alloc&) {
      // Running out of memory empties the whole SkipQ, not just this add. The names are only a
      // saving of work, so losing them means those files are looked at again.
      SkipQFree(q);
      return 0;
    }
    LogSkipQSize("SkipQAdd", q);
  }
  SkipQEntry entry{};
  memcpy(entry.name, name, length + 1);
  // Set at once so that a SkipQClean at the end of the same pass keeps the new entry.
  entry.seen = 1;
  q.entries_.push_back(entry);
  return 1;
}

void SkipQSort(SkipQ& q) {
  // SkipQFind searches with the same strcmp order; the two must change together or the binary
  // search misses names.
  std::sort(q.entries_.begin(), q.entries_.end(),
            [](const SkipQEntry& a, const SkipQEntry& b) { return strcmp(a.name, b.name) < 0; });
  q.searchable_ = q.entries_.size();
}

int SkipQFind(SkipQ& q, const char* name) {
  if (name == nullptr) return 0;
  // The search stops at the sorted prefix, because entries appended since the last SkipQSort lie
  // behind it in no order.
  auto end = q.entries_.begin() + static_cast<std::ptrdiff_t>(q.searchable_);
  auto hit =
      std::lower_bound(q.entries_.begin(), end, name,
                       [](const SkipQEntry& e, const char* n) { return strcmp(e.name, n) < 0; });
  if (hit == end || strcmp(hit->name, name) != 0) return 0;
  hit->seen = 1;
  return 1;
}

void SkipQClearSeen(SkipQ& q) {
  for (SkipQEntry& e : q.entries_) e.seen = 0;
}

void SkipQClean(SkipQ& q) {
  size_t kept = 0;
  size_t keptSearchable = 0;
  // Entries move down within the same array; kept never exceeds i, so no entry is overwritten
  // before it is read. With 3 searchable entries of 4 and the second unseen, 3 stay and 2 are
  // searchable.
  for (size_t i = 0; i < q.entries_.size(); ++i) {
    if (!q.entries_[i].seen) continue;
    if (i < q.searchable_) ++keptSearchable;
    q.entries_[kept++] = q.entries_[i];
  }
  q.entries_.resize(kept);
  q.searchable_ = keptSearchable;  // dropping entries keeps the sorted prefix sorted
  // Shrinking leaves 1000 free entries, so the next adds need no growth. A capacity of 3000 with
  // 500 kept falls to 1500; one of 2000 with 1000 kept stays.
  if (q.capacity_ > kept + kSkipQStep) {
    try {
      std::vector<SkipQEntry> smaller;
      smaller.reserve(kept + kSkipQStep);
      smaller.assign(q.entries_.begin(), q.entries_.end());
      q.entries_.swap(smaller);
      q.capacity_ = kept + kSkipQStep;
    } catch (const std::bad_alloc&) {
      return;  // keeps the larger array
    }
    LogSkipQSize("SkipQClean", q);
  }
}

void SkipQFree(SkipQ& q) {
  DebugLog("SkipQFree", "Enter");
  // Swapping with an empty vector gives the memory back, which clear() would not.
  std::vector<SkipQEntry>().swap(q.entries_);
  q.searchable_ = 0;
  q.capacity_ = 0;
  DebugLog("SkipQFree", "Exit");
}

// --- Send rate ---------------------------------------------------------------

uint32_t GetSMSCSendLimit(const char* linkName) {
  const std::string text =
      ReadSettingText(SettingsFile::kTolva, MakeLinkSectionName(linkName ? linkName : "").c_str(),
                      "SMSCSendLimit", "", kSendLimitSize);
  const char* p = text.c_str();
  // A text that does not start with a digit sets no limit.
  if (*p < '0' || *p > '9') return 0;
  const uint64_t count = ParseLeadingNumber(p);
  if (count == 0) return 0;
  while (*p >= '0' && *p <= '9') ++p;
  while (IsBlank(*p)) ++p;
  uint64_t seconds = 0;
  if (*p == '/') {
    ++p;
    while (IsBlank(*p)) ++p;
    seconds = ParseLeadingNumber(p);
  }
  if (seconds == 0) seconds = 1;
  // "30/60" gives 60 * 1000 / 30 = 2000 ms and "5" gives 200 ms. The division rounds down, and the
  // 64-bit result is capped before it is narrowed.
  return static_cast<uint32_t>(std::min<uint64_t>(seconds * 1000 / count, UINT32_MAX));
}

// --- Link error marker -------------------------------------------------------

int IsPrimaryRouteInError(const char* name) {
  if (name == nullptr || name[0] == '\0') return 0;
  int primaries = 0;
  // The links are read as Modem1, Modem2 and so on up to the first empty key, so a gap in the
  // numbering ends the list.
  for (unsigned n = 1;; ++n) {
    const std::string key = "Modem" + std::to_string(n);
    const std::string link = ReadTolvaKey(key.c_str(), "", kLinkNameSize);
    if (link.empty()) break;
    // A match by link name decides alone, whatever route matches were counted before it.
    if (strcasecmp(link.c_str(), name) == 0) return IsLinkErrorMarkerClear(link.c_str()) ? 0 : 1;
    const std::string section = MakeLinkSectionName(link);
    if (!ReadSettingText(SettingsFile::kTolva, section.c_str(), "BackupForRoute", "",
                         kBackupForRouteSize)
             .empty())
      continue;
    if (strcasecmp(
            ReadSettingText(SettingsFile::kTolva, section.c_str(), "RouteName", "", kRouteNameSize)
                .c_str(),
            name) != 0)
      continue;
    ++primaries;
    // One primary without an error is enough to carry the route, so the remaining links need not
    // be read.
    if (IsLinkErrorMarkerClear(link.c_str())) return 0;
  }
  return primaries > 0 ? 1 : 0;
}

// Long-message locks.  The claim protocol of SarLockAcquire:
//   1. Names that are no segment, or the check switched off: no lock.
//   2. Open (or create) the lock sharing reads only -- nobody else can write
//      it now.  This link's claim, pending or firm: go to 4.  Another link's
//      firm claim: refused.  Another link's pending claim or none: 3.
//   3. Write "Pending:" + link name + NUL at the start, close.
//   4. Open it again sharing reads and writes, as every sender of a segment
//      of this message does, and keep it open while the segment is sent:
//      empty or this link's claim is granted, anything else refused.
// A step 2 open that fails (another link is sending a segment and holds the
// lock for writing) leaves the decision to step 4.
//
// The address part of a segment name is the sender, which may hold dashes
// itself; the fields that follow it are therefore counted from the end of
// the name (reference, count, number), and a name with the usual four
// dashes cuts exactly where the third one stands.
#include "gateway/links/sar_locks.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <vector>

#include "core/base/debug_log.h"
#include "core/base/file_utils.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/unique_names.h"
#include "platform/clock.h"

namespace {

constexpr const char* kSegmentMaskTail = "-*.REQ";
constexpr size_t kLockTextSize = 512;  // link names are far shorter

// The fields of a segment name, as offsets into it.
struct SegmentName {
  size_t baseEnd = 0;      // end of "SAR-<address>-<ref>" (the dash before the count)
  size_t numberStart = 0;  // first character of the segment number; 0: none
};

// Result 1 with `out` filled when `name` begins "SAR-" (ignoring case) and
// has the two dashes after it.
int ParseSegmentName(const std::string& name, SegmentName& out) {
  const size_t prefix = strlen(kSarNamePrefix);
  if (name.size() < prefix || strncasecmp(name.c_str(), kSarNamePrefix, prefix) != 0) return 0;
  std::vector<size_t> dashes;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '-') dashes.push_back(i);
  }
  if (dashes.size() < 3) return 0;
  // The dash before the count: the third one, or the last but one when the
  // address part holds dashes of its own.
  const size_t countDash = std::max<size_t>(2, dashes.size() - 2);
  out.baseEnd = dashes[countDash];
  out.numberStart = countDash + 1 < dashes.size() ? dashes[countDash + 1] + 1 : 0;
  return 1;
}

std::string SegmentDir(const std::string& subdir) {
  std::string dir = GetQueueRootDir();
  if (!subdir.empty()) dir += subdir + "/";
  return dir;
}

// The NUL-terminated text at the start of the open lock.  Result 1, or 0
// when it cannot be read.
int ReadLockText(SharedFile& lock, std::string& text) {
  char buffer[kLockTextSize];
  text.clear();
  if (SeekShared(lock, 0, 0) != 0) return 0;
  long got = ReadShared(lock, buffer, sizeof buffer - 1);
  if (got < 0) return 0;
  buffer[got] = '\0';
  text = buffer;
  return 1;
}

// Writes `text` + NUL at the start and cuts the file after it, so that no
// bytes of a longer earlier claim remain.
int WriteLockText(SharedFile& lock, const std::string& text) {
  if (SeekShared(lock, 0, 0) != 0) return 0;
  const long size = static_cast<long>(text.size()) + 1;
  if (WriteShared(lock, text.c_str(), static_cast<size_t>(size)) != size) return 0;
  TruncateShared(lock, size);
  return 1;
}

int IsOwnClaim(const std::string& text, const std::string& linkName) {
  return text == linkName || text == kSarPendingPrefix + linkName ? 1 : 0;
}

int IsPendingClaim(const std::string& text) {
  return text.compare(0, strlen(kSarPendingPrefix), kSarPendingPrefix) == 0 ? 1 : 0;
}

int LongMessageCheckDisabled() {
  return ParseBoolSetting(ReadTolvaKey("DisableLongMessageSMSCCheck", "No").c_str());
}

// Steps 2 and 3.  Result 0 when another link's firm claim refuses.
int ClaimLock(const std::string& lockPath, const std::string& linkName) {
  SharedFile lock;
  if (!OpenShared(lockPath, kAccessRead | kAccessWrite, kShareRead, Disposition::kOpenAlways,
                  lock)) {
    return 1;  // in use by a sender: step 4 decides
  }
  std::string text;
  if (!ReadLockText(lock, text)) return 1;
  if (!text.empty()) {
    if (IsOwnClaim(text, linkName)) return 1;
    if (!IsPendingClaim(text)) return 0;
  }
  // Nobody's yet, or another link's claim that has sent nothing: ours now.
  WriteLockText(lock, kSarPendingPrefix + linkName);
  return 1;
}

struct DeferredLock {
  uint32_t lastCheck = 0;  // tick
  std::string pattern;     // the message's segments
  std::string lockPath;
};

std::mutex gDeferredLock;
std::list<DeferredLock> gDeferredLocks;  // oldest first

}  // namespace

std::string SarLockFileName(const std::string& fileName) {
  SegmentName parts;
  if (!ParseSegmentName(fileName, parts)) return std::string();
  return fileName.substr(0, parts.baseEnd) + kSarLockExtension;
}

std::string SarSegmentPattern(const std::string& fileName) {
  SegmentName parts;
  if (!ParseSegmentName(fileName, parts)) return std::string();
  return fileName.substr(0, parts.baseEnd) + kSegmentMaskTail;
}

int SarLockAcquire(const std::string& fileName, const std::string& subdir,
                   const std::string& linkName, SharedFile& lock) {
  lock.Close();
  const std::string lockName = SarLockFileName(fileName);
  if (lockName.empty() || LongMessageCheckDisabled()) return 1;
  const std::string lockPath = SegmentDir(subdir) + lockName;
  if (!ClaimLock(lockPath, linkName)) return 0;

  // Step 4.
  if (!OpenShared(lockPath, kAccessRead | kAccessWrite, kShareRead | kShareWrite,
                  Disposition::kOpenAlways, lock)) {
    return 0;
  }
  std::string text;
  if (ReadLockText(lock, text) && (text.empty() || IsOwnClaim(text, linkName))) return 1;
  lock.Close();
  return 0;
}

void SarLockRelease(const std::string& fileName, const std::string& subdir,
                    const std::string& linkName, int failed, SharedFile& lock) {
  if (!lock.IsOpen()) return;
  if (!failed) {
    std::string text;
    if (ReadLockText(lock, text) && (text.empty() || IsPendingClaim(text))) {
      WriteLockText(lock, linkName);
    }
  }
  lock.Close();
  const std::string dir = SegmentDir(subdir);
  const std::string pattern = SarSegmentPattern(fileName);
  if (pattern.empty()) return;
  if (CountMatchingFiles(dir + pattern) == 0) {
    DeferredLockAdd(dir + pattern, dir + SarLockFileName(fileName));
  }
}

void DeferredLockAddAt(const std::string& pattern, const std::string& lockPath, uint32_t now) {
  DeferredLock node;
  node.lastCheck = now;
  node.pattern = pattern;
  node.lockPath = lockPath;
  std::lock_guard<std::mutex> hold(gDeferredLock);
  gDeferredLocks.push_back(std::move(node));
}

void DeferredLockAdd(const std::string& pattern, const std::string& lockPath) {
  DeferredLockAddAt(pattern, lockPath, GetTickCount32());
}

void DeferredLockFlushAt(int all, uint32_t now) {
  std::lock_guard<std::mutex> hold(gDeferredLock);
  for (auto node = gDeferredLocks.begin(); node != gDeferredLocks.end();) {
    if (!all && now - node->lastCheck <= kDeferredLockDelayMs) break;
    if (CountMatchingFiles(node->pattern) > 0) {
      node->lastCheck = now;  // the message was queued again
      ++node;
      continue;
    }
    int error = kErrNone;
    if (!DeleteSharedFile(node->lockPath, &error) && error == kErrSharingViolation && !all) {
      // A link is sending a segment that has just come back: look again later.
      node->lastCheck = now;
      ++node;
      continue;
    }
    node = gDeferredLocks.erase(node);
  }
}

void DeferredLockFlush(int all) {
  DeferredLockFlushAt(all, GetTickCount32());
}

size_t DeferredLockCount() {
  std::lock_guard<std::mutex> hold(gDeferredLock);
  return gDeferredLocks.size();
}

int SplitSarSegmentName(const std::string& fileName, SarSegmentName& out) {
  SegmentName parts;
  if (!ParseSegmentName(fileName, parts) || parts.numberStart == 0) return 0;
  const char* text = fileName.c_str();
  char* end = nullptr;
  out.count = strtoul(text + parts.baseEnd + 1, &end, 10);
  out.number = strtoul(text + parts.numberStart, &end, 10);
  out.head = fileName.substr(0, parts.numberStart);
  out.tail = end;
  return 1;
}

int SarSegmentReady(const std::string& queueDir, const std::string& fileName) {
  SarSegmentName name;
  if (!SplitSarSegmentName(fileName, name) || name.count == 0 || name.number == 0) return 1;
  // Lower segments carry the same spelling of address, reference and count
  // (one producer names them all), so each is looked for exactly as it
  // would be written: a name gone costs one failed open, not a scan of a
  // queue directory that may hold thousands of files.
  for (unsigned long i = 1; i < name.number; ++i) {
    SharedFile probe;
    const std::string path = queueDir + name.head + std::to_string(i) + name.tail;
    if (OpenSharedAsListed(path, 0, kShareRead | kShareWrite | kShareDelete,
                           Disposition::kOpenExisting, probe)) {
      return 0;
    }
  }
  return 1;
}

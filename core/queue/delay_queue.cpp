// The delay queue thread: once a second, every minute directory of
// "DELAYQ" whose minute has come is emptied into the outbound queue.
//
// A deferred file is opened by its listed name with reads shared only, and
// the mover renames its own open (RenameHeldFile, never replacing).  A
// producer still writing the file holds it without sharing, so that open
// fails and the file is met again on the next pass; and while the mover
// holds it, nobody can start writing it, so what arrives in the outbound
// queue is always the whole file.  Queue temporaries ("~...tmp") are not
// looked at: their producer commits them under their final name itself.
#include "core/queue/delay_queue.h"

#include <string>
#include <string_view>
#include <vector>

#include "core/base/day_counters.h"
#include "core/base/debug_log.h"
#include "core/base/text_utils.h"
#include "core/base/thread_table.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/unique_names.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"

namespace {

constexpr const char* kRealm = "ThreadProcessDelayQ";

// The number that the first `length` characters of `name` spell when they
// are all digits, else -1.
long LeadingNumber(std::string_view name, size_t length) {
  if (name.size() < length) return -1;
  long value = 0;
  for (size_t i = 0; i < length; ++i) {
    const char ch = name[i];
    if (ch < '0' || ch > '9') return -1;
    value = value * 10 + (ch - '0');
  }
  return value;
}

// Moves one deferred file to `targetDir` under its own name.  Result 1
// when it moved; 0 when it stays (held by its producer, a file of its name
// at the target, or any other failure), to be tried on the next pass.
int MoveDeferredFile(const std::string& sourceDir, const std::string& name,
                     const std::string& targetDir) {
  const std::string from = sourceDir + name;
  const std::string to = targetDir + name;
  SharedFile held;
  int error = kErrNone;
  if (!OpenSharedAsListed(from, kAccessRead, kShareRead, Disposition::kOpenExisting, held, &error))
    return 0;  // still being written, or gone
  int moved = RenameHeldFile(held, to, &error);
  if (!moved && (error == kErrPathNotFound || error == kErrFileNotFound) &&
      CreateDirectoriesShared(targetDir)) {
    // The target subdirectory was removed as empty since it was made.
    moved = RenameHeldFile(held, to, &error);
  }
  if (!moved && error == kErrNotSameDevice) {
    // The outbound queue lies on another volume: copy, then delete.  The
    // move holds the source against writers for its whole length, and
    // fails while the producer holds it.
    held.Close();
    moved = MoveFileAnywhere(from, to, false, &error);
  }
  if (!moved) {
    if (error != kErrFileExists && error != kErrSharingViolation)
      DebugLog(kRealm, "Cannot move %s to %s (error %d)", from.c_str(), to.c_str(), error);
    return 0;
  }
  AddCounter(kGaugeOutQueue, 1);
  return 1;
}

// Moves every file directly in `sourceDir` (directories passed over) to
// `targetDir`, made when missing.  Result the number moved.
int MoveDeferredFiles(const std::string& sourceDir, const std::string& targetDir,
                      const std::atomic<int>& stop) {
  std::vector<FoundFile> entries;
  FindFiles(sourceDir, "*", entries);
  int moved = 0;
  bool targetMade = false;
  for (const FoundFile& entry : entries) {
    if (stop.load() != 0) break;
    if (entry.isDirectory || IsQueueTemporaryName(entry.name)) continue;
    if (!targetMade) targetMade = CreateDirectoriesShared(targetDir) != 0;
    moved += MoveDeferredFile(sourceDir, entry.name, targetDir);
  }
  return moved;
}

// Empties one minute directory into the outbound queue and removes what it
// emptied.  Result the number of files moved.
int ProcessMinuteDirectory(const std::string& minuteDir, const std::string& queueRoot,
                           const std::atomic<int>& stop) {
  int moved = MoveDeferredFiles(minuteDir, queueRoot, stop);
  std::vector<FoundFile> entries;
  FindFiles(minuteDir, "*", entries);
  for (const FoundFile& entry : entries) {
    if (stop.load() != 0) break;
    if (!entry.isDirectory) continue;
    // Files under "DELAYQ" of the outbound queue would be lost to every
    // walker: such a subdirectory is no route or account and stays.
    if (EqualsNoCase(entry.name, kDelayQueueDirName)) continue;
    const std::string subdir = minuteDir + entry.name + "/";
    moved += MoveDeferredFiles(subdir, queueRoot + entry.name + "/", stop);
    RemoveDirectoryShared(subdir);  // fails while files remain
  }
  RemoveDirectoryShared(minuteDir);
  return moved;
}

}  // namespace

int ProcessDelayQueuePass(const LocalTime& now, const std::atomic<int>& stop) {
  const std::string queueRoot = GetQueueRootDir();
  const std::string delayRoot = queueRoot + kDelayQueueDirName + "/";
  const long today = now.year * 10000L + now.month * 100L + now.day;
  const long thisMinute = now.hour * 100L + now.minute;
  int moved = 0;
  std::vector<FoundFile> dates;
  FindFiles(delayRoot, "*", dates);
  for (const FoundFile& date : dates) {
    if (stop.load() != 0) break;
    if (!date.isDirectory || date.name.size() != 8) continue;
    const long day = LeadingNumber(date.name, 8);
    if (day < 0 || day > today) continue;
    const std::string dateDir = delayRoot + date.name + "/";
    std::vector<FoundFile> minutes;
    FindFiles(dateDir, "*", minutes);
    for (const FoundFile& minute : minutes) {
      if (stop.load() != 0) break;
      if (!minute.isDirectory) continue;
      const long hhmm = LeadingNumber(minute.name, 4);
      if (hhmm < 0 || (day == today && hhmm > thisMinute)) continue;
      moved += ProcessMinuteDirectory(dateDir + minute.name + "/", queueRoot, stop);
    }
    RemoveDirectoryShared(dateDir);  // fails while later minutes wait
  }
  return moved;
}

void ThreadProcessDelayQ(void* stopFlag) {
  const std::atomic<int>& stop = *static_cast<const std::atomic<int>*>(stopFlag);
  BeginWorkerThread(kRealm);
  while (stop.load() == 0) {
    ProcessDelayQueuePass(GetClockLocalTime(), stop);
    if (SleepUnlessStopping(1000, stop)) break;
  }
  EndWorkerThread();
}

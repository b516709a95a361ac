// Unique numbers, queue-file names and the write-then-rename of new queue
// files.  See unique_names.h for the two guarantees this file keeps: no
// half-written queue file under a final name, and no number handed out
// twice across a crash.
#include "core/queue/unique_names.h"

#include <strings.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "core/base/debug_log.h"
#include "core/base/file_retry.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_settings.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"

namespace {

constexpr uint32_t kUniqueBlock = 1000;  // numbers a start skips past the stored value
constexpr size_t kSarSenderBytes = 50;
constexpr int kStaleScanDepth = 4;  // DELAYQ/date/minute/subdirectory

// --- The unique sequence -------------------------------------------------------
// gStored is what "UID.DAT" is known to hold: a store of it has finished.  A
// number n is handed out only while n - gStored < kUniqueBlock, so a start
// (stored value + kUniqueBlock) lies above every number used before a crash.
//
// The store (a write and a flush to the disk) is kept off the sequence
// lock: once half a block is used, the thread that takes the next number
// stores the sequence ahead while the others go on taking numbers from the
// rest of the block.  Only a thread that would pass the block's end waits.
// Stores run one at a time (gStoreLock), each writing the sequence as it
// stands then, so the file never goes back.

constexpr uint32_t kStoreAhead = kUniqueBlock / 2;

std::mutex gUidLock;  // the fields below
std::condition_variable gStoreDone;
int gUidStarted = 0;
uint32_t gUid = 0;
uint32_t gStored = 0;
int gStoring = 0;  // a thread is storing the sequence
int gStoreFailed = 0;
std::mutex gStoreLock;  // one write of "UID.DAT" at a time

std::string UniqueIdPath() {
  std::string path = HaldenDirectory(GetPrivateDataDirectory);
  if (!path.empty() && path.back() != '/') path += '/';
  return path + kUniqueIdFileName;
}

uint32_t FromLittleEndian(const unsigned char* b) {
  return b[0] | b[1] << 8 | b[2] << 16 | uint32_t{b[3]} << 24;
}

// The stored value; 0 with `*found` 0 when the file is missing or not 4 bytes.
uint32_t ReadStoredId(SharedFile& file, int* found) {
  *found = 0;
  unsigned char bytes[4] = {};
  size_t done = 0;
  if (SeekShared(file, 0, 0) != 0) return 0;
  if (!ReadFileWithRetry(file, bytes, sizeof bytes, &done) || done != sizeof bytes) return 0;
  *found = 1;
  return FromLittleEndian(bytes);
}

// Writes `value` at offset 0 and pushes it to the disk.
int StoreId(uint32_t value) {
  SharedFile file;
  int error = 0;
  if (!OpenShared(UniqueIdPath(), kAccessRead | kAccessWrite, kShareRead | kShareWrite,
                  Disposition::kOpenAlways, file, &error))
    return 0;
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
      static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  size_t done = 0;
  if (SeekShared(file, 0, 0) != 0 || !WriteFileWithRetry(file, bytes, sizeof bytes, &done))
    return 0;
  TruncateShared(file, sizeof bytes);
  return FlushShared(file);
}

// Notes a finished (or failed) store of `value`.  Under gUidLock.
void NoteStore(uint32_t value, int stored) {
  if (stored) {
    // Stores finish in order, but a later one may have noted a larger value.
    if (value - gStored < 0x80000000u) gStored = value;
    gStoreFailed = 0;
    return;
  }
  // Tried again with the next store; logged once per failing spell.
  if (!gStoreFailed) DebugLog("NextUniqueId", "Cannot write %s", UniqueIdPath().c_str());
  gStoreFailed = 1;
}

// Stores the sequence as it stands.  The caller set gStoring and does not
// hold gUidLock (`lock`, released here and taken again).
void StoreSequence(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  {
    std::lock_guard<std::mutex> file(gStoreLock);
    uint32_t value = 0;
    {
      std::lock_guard<std::mutex> sequence(gUidLock);
      value = gUid;
    }
    const int stored = StoreId(value);
    std::lock_guard<std::mutex> sequence(gUidLock);
    NoteStore(value, stored);
    gStoring = 0;
  }
  gStoreDone.notify_all();
  lock.lock();
}

// --- Names ----------------------------------------------------------------------

std::string HexNumber(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "%08lX", static_cast<unsigned long>(value));
  return text;
}

std::string WithExtension(const std::string& base, const char* ext) {
  if (!ext || !*ext) return base;
  return base + "." + ext;
}

std::string FileNamePart(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirectoryPart(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string TempNameFor(const std::string& finalName, const char* distinct) {
  std::string name = DirectoryPart(finalName) + kQueueTempPrefix + FileNamePart(finalName);
  if (distinct) name += std::string(".") + distinct;
  return name + kQueueTempSuffix;
}

// Creates a new file without any sharing, so that no other open of it
// succeeds while the producer writes.  Result 1, or 0 with `*missingDir` 1
// when the failure was a missing directory.
int CreateUnshared(const std::string& path, SharedFile& out, int* missingDir) {
  int error = 0;
  if (OpenShared(path, kAccessRead | kAccessWrite, 0, Disposition::kCreateNew, out, &error))
    return 1;
  *missingDir = error == kErrPathNotFound || error == kErrFileNotFound;
  return 0;
}

// The retry rule of the unique-file functions after a failed create: the
// first failure makes the directory path and tries the same name once
// more.  Walkers remove empty subdirectories at any moment, also one just
// made again for this file, so a directory found missing later is made
// again too, and the same name stays free for the next try.  Any other
// failure moves on to a new name.  Result 1 when the next try keeps the name.
int PrepareNextTry(const std::string& path, int firstTry, int missingDir) {
  if (firstTry || missingDir) CreateDirectoryPath(path);
  return firstTry || missingDir;
}

}  // namespace

uint32_t NextUniqueId() {
  std::unique_lock<std::mutex> lock(gUidLock);
  if (!gUidStarted) {
    // The first number of the process is on the disk before it is handed out.
    gUid = static_cast<uint32_t>(time(nullptr));
    SharedFile file;
    if (OpenShared(UniqueIdPath(), kAccessRead, kShareRead | kShareWrite,
                   Disposition::kOpenExisting, file) &&
        SizeShared(file) == 4) {
      int found = 0;
      uint32_t stored = ReadStoredId(file, &found);
      if (found) gUid = stored + kUniqueBlock;
    }
    file.Close();
    gStored = gUid - kUniqueBlock;  // nothing of this run is stored yet
    NoteStore(gUid, StoreId(gUid));
    gUidStarted = 1;
    return gUid;
  }
  // The block is used up: wait for the store under way, or, when none is
  // (the last one failed), store now.  A store that keeps failing does not
  // stop the sequence; it is logged and tried again.
  while (gUid + 1 - gStored >= kUniqueBlock) {
    if (gStoring) {
      gStoreDone.wait(lock);
      continue;
    }
    gStoring = 1;
    StoreSequence(lock);
    if (gStoreFailed) break;
  }
  const uint32_t id = ++gUid;
  if (!gStoring && id - gStored >= kStoreAhead) {
    gStoring = 1;
    StoreSequence(lock);
  }
  return id;
}

void SaveUniqueId() {
  std::lock_guard<std::mutex> file(gStoreLock);
  uint32_t value = 0;
  {
    std::lock_guard<std::mutex> sequence(gUidLock);
    if (!gUidStarted) return;
    value = gUid;
  }
  SharedFile stored;
  if (!OpenShared(UniqueIdPath(), kAccessRead | kAccessWrite, kShareRead | kShareWrite,
                  Disposition::kOpenAlways, stored))
    return;  // tried again at the next save
  int found = 0;
  const uint32_t onDisk = ReadStoredId(stored, &found);
  stored.Close();
  if (found && onDisk == value) return;
  const int ok = StoreId(value);
  std::lock_guard<std::mutex> sequence(gUidLock);
  if (ok) NoteStore(value, ok);
}

void ResetUniqueIdState() {
  std::lock_guard<std::mutex> file(gStoreLock);
  std::lock_guard<std::mutex> lock(gUidLock);
  gUidStarted = 0;
  gUid = 0;
  gStored = 0;
  gStoring = 0;
  gStoreFailed = 0;
}

uint8_t NextMessageReference() {
  static std::mutex referenceLock;
  static int started = 0;
  static uint8_t reference = 0;
  std::lock_guard<std::mutex> lock(referenceLock);
  if (!started) {
    started = 1;
    reference = static_cast<uint8_t>(time(nullptr) & 0xFF);
  } else {
    ++reference;
  }
  return reference;
}

// --- NewQueueFile -----------------------------------------------------------------

NewQueueFile::~NewQueueFile() {
  AbandonQueueFile(*this);
}

NewQueueFile::NewQueueFile(NewQueueFile&& other) noexcept
    : file(std::move(other.file)),
      name(std::move(other.name)),
      tempName(std::move(other.tempName)),
      replaceExisting(other.replaceExisting),
      keepName(other.keepName),
      unnamed(other.unnamed),
      directory(std::move(other.directory)),
      extension(std::move(other.extension)) {
  other.tempName.clear();
  other.unnamed = 0;
}

NewQueueFile& NewQueueFile::operator=(NewQueueFile&& other) noexcept {
  if (this != &other) {
    AbandonQueueFile(*this);
    file = std::move(other.file);
    name = std::move(other.name);
    tempName = std::move(other.tempName);
    replaceExisting = other.replaceExisting;
    keepName = other.keepName;
    unnamed = other.unnamed;
    directory = std::move(other.directory);
    extension = std::move(other.extension);
    other.tempName.clear();
    other.unnamed = 0;
  }
  return *this;
}

void AbandonQueueFile(NewQueueFile& file) {
  // An unnamed file goes with its descriptor.
  if (!file.tempName.empty()) {
    // Deleted while still held, so no sweep or walker meets it in between.
    if (!file.file.IsOpen() || !DeleteHeldFile(file.file)) {
      file.file.Close();
      DeleteSharedFile(file.tempName);
    }
  }
  file.file.Close();
  file.tempName.clear();
  file.unnamed = 0;
}

namespace {

// An unnamed file of `dir` for a new queue file, made where the file
// system allows it; a missing directory is made (again, should a walker
// remove it meanwhile).  Result 1, or 0 when the caller makes a named
// temporary instead.
int CreateUnnamedQueueFile(const std::string& dir, NewQueueFile& out) {
  int error = 0;
  for (int tries = 0; tries < kMaxUniqueTries; ++tries) {
    if (CreateUnnamedShared(dir, 0, out.file, &error)) return 1;
    if (error != kErrPathNotFound) return 0;
    CreateDirectoryPath(dir);
  }
  return 0;
}

}  // namespace

int CreateUniqueQueueFile(std::string& name, const std::string& dir, const char* ext,
                          NewQueueFile& out) {
  AbandonQueueFile(out);
  const std::string& prefix = gQueueSettings.messageIDPrefix;
  out.replaceExisting = 0;
  out.keepName = 0;
  out.directory = dir;
  out.extension = ext ? ext : "";
  if (CreateUnnamedQueueFile(dir, out)) {
    // Whether the name is free is settled by the link at the commit.
    out.name = name = WithExtension(dir + prefix + HexNumber(NextUniqueId()), ext);
    out.unnamed = 1;
    return 1;
  }
  uint32_t number = NextUniqueId();
  int firstTry = 1;
  for (int tries = 0; tries < kMaxUniqueTries; ++tries) {
    std::string finalName = WithExtension(dir + prefix + HexNumber(number), ext);
    std::string tempName = TempNameFor(finalName, nullptr);
    // Whether the final name is free is settled by the rename at the commit
    // (it never replaces); a lookup here would cost one more directory scan.
    int missingDir = 0;
    if (CreateUnshared(tempName, out.file, &missingDir)) {
      out.name = name = finalName;
      out.tempName = tempName;
      return 1;
    }
    if (!PrepareNextTry(tempName, firstTry, missingDir)) number = NextUniqueId();
    firstTry = 0;
  }
  DebugLog("CreateUniqueQueueFile", "No new file could be created in %s", dir.c_str());
  return 0;
}

int CreateNamedQueueFile(const std::string& path, NewQueueFile& out, bool replace) {
  AbandonQueueFile(out);
  out.replaceExisting = replace ? 1 : 0;
  out.keepName = replace ? 0 : 1;
  out.directory = DirectoryPart(path);
  out.extension.clear();
  out.name = path;
  if (CreateUnnamedQueueFile(out.directory, out)) {
    out.unnamed = 1;
    return 1;
  }
  // A temporary of its own for each maker: two makers of one name each
  // write theirs, and the first commit wins.
  const std::string tempName = TempNameFor(path, HexNumber(NextUniqueId()).c_str());
  int missingDir = 0;
  for (int tries = 0; !CreateUnshared(tempName, out.file, &missingDir); ++tries) {
    if (tries + 1 >= kMaxUniqueTries || !PrepareNextTry(tempName, tries == 0, missingDir)) {
      DebugLog("CreateNamedQueueFile", "Cannot create %s", tempName.c_str());
      return 0;
    }
  }
  out.tempName = tempName;
  return 1;
}

std::string SarNameStem(const char* sender) {
  std::string cleanSender(sender ? sender : "");
  if (cleanSender.size() > kSarSenderBytes) cleanSender.resize(kSarSenderBytes);
  SanitizeSarName(cleanSender);
  return kSarNamePrefix + gQueueSettings.messageIDPrefix + cleanSender + "-";
}

int CreateSarQueueFile(std::string& name, const std::string& dir, const char* sender,
                       uint32_t reference, uint32_t totalSegments, uint32_t segment,
                       const char* ext, NewQueueFile& out) {
  AbandonQueueFile(out);
  char numbers[48];
  snprintf(numbers, sizeof numbers, "%x-%u-%u", reference, totalSegments & 0xFF, segment & 0xFF);
  std::string finalName = WithExtension(dir + SarNameStem(sender) + numbers, ext);
  out.replaceExisting = 1;
  out.keepName = 0;
  out.directory = dir;
  out.extension = ext ? ext : "";
  if (CreateUnnamedQueueFile(dir, out)) {
    out.name = name = finalName;
    out.unnamed = 1;
    return 1;
  }
  // Two producers of one segment each get a temporary of their own; the
  // later commit wins, as a later create replaced the waiting file.
  std::string tempName = TempNameFor(finalName, HexNumber(NextUniqueId()).c_str());
  int missingDir = 0;
  for (int tries = 0; !CreateUnshared(tempName, out.file, &missingDir); ++tries) {
    if (tries + 1 >= kMaxUniqueTries || !PrepareNextTry(tempName, tries == 0, missingDir)) {
      DebugLog("CreateSarQueueFile", "Cannot create %s", tempName.c_str());
      return 0;
    }
  }
  out.name = name = finalName;
  out.tempName = tempName;
  return 1;
}

namespace {

// The commit of a file written without a name: one link, never replacing,
// straight to the final name, the producer's share state already in it.
// A taken unique name moves on to a fresh number; a segment whose waiting
// copy stands there gets a temporary name of its own and replaces the copy
// from it, as a named temporary would.  A directory removed meanwhile is
// made again.  Result 1, or 0 with the file still unnamed (or its
// temporary still held) for AbandonQueueFile.
int LinkQueueFile(NewQueueFile& file, int* error) {
  for (int tries = 0; tries < kMaxUniqueTries; ++tries) {
    if (LinkHeldFile(file.file, file.name, error)) {
      file.unnamed = 0;
      return 1;
    }
    if (*error == kErrPathNotFound) {
      CreateDirectoryPath(file.name);
    } else if (*error != kErrFileExists || file.keepName) {
      return 0;
    } else if (!file.replaceExisting) {
      file.name =
          WithExtension(file.directory + gQueueSettings.messageIDPrefix + HexNumber(NextUniqueId()),
                        file.extension.c_str());
    } else {
      const std::string tempName = TempNameFor(file.name, HexNumber(NextUniqueId()).c_str());
      if (!LinkHeldFile(file.file, tempName, error)) return 0;
      file.unnamed = 0;
      file.tempName = tempName;
      return ReplaceWithHeldFile(file.file, file.name, error);
    }
  }
  return 0;
}

}  // namespace

int CommitQueueFile(NewQueueFile& file) {
  if (!file.file.IsOpen()) return 0;
  if (file.unnamed) {
    int error = 0;
    if (LinkQueueFile(file, &error)) {
      file.file.Close();
      file.tempName.clear();
      return 1;
    }
    DebugLog("CommitQueueFile", "Error %d linking %s", error, file.name.c_str());
    AbandonQueueFile(file);
    return 0;
  }
  if (file.tempName.empty()) return 0;
  // The producer renames the temporary it still holds and closes it only
  // then: the whole file is never closed under its temporary name, where the
  // stale-temporary sweep could take it, and it is held without sharing until
  // it stands under its final name.
  int error = 0;
  if (RenameHeldFile(file.file, file.name, &error)) {
    file.file.Close();
    file.tempName.clear();
    return 1;
  }
  // Another program made a file of this name after we looked: a unique file
  // takes a fresh number (a segment's name is fixed).
  for (int tries = 1; !file.replaceExisting && !file.keepName && error == kErrFileExists &&
                      tries < kMaxUniqueTries;
       ++tries) {
    std::string fresh =
        WithExtension(file.directory + gQueueSettings.messageIDPrefix + HexNumber(NextUniqueId()),
                      file.extension.c_str());
    if (RenameHeldFile(file.file, fresh, &error)) {
      file.name = fresh;
      file.file.Close();
      file.tempName.clear();
      return 1;
    }
  }
  // A segment replaces its waiting copy, still held; refused while a worker
  // holds the waiting copy.
  if (file.replaceExisting && error == kErrFileExists &&
      ReplaceWithHeldFile(file.file, file.name, &error)) {
    file.file.Close();
    file.tempName.clear();
    return 1;
  }
  DebugLog("CommitQueueFile", "Error %d renaming %s to %s", error, file.tempName.c_str(),
           file.name.c_str());
  AbandonQueueFile(file);
  return 0;
}

int WriteUniqueQueueFile(std::string& name, const std::string& dir, const char* ext,
                         std::string_view text) {
  NewQueueFile file;
  if (!CreateUniqueQueueFile(name, dir, ext, file)) return 0;
  size_t done = 0;
  if (!WriteFileWithRetry(file.file, text.data(), text.size(), &done)) return 0;  // abandoned
  if (!CommitQueueFile(file)) return 0;
  name = file.name;
  return 1;
}

int CreateUniqueFile(std::string& name, const std::string& dir, const char* ext, SharedFile& out) {
  out.Close();
  uint32_t number = NextUniqueId();
  int firstTry = 1;
  for (int tries = 0; tries < kMaxUniqueTries; ++tries) {
    std::string candidate = WithExtension(dir + HexNumber(number), ext);
    int missingDir = 0;
    if (CreateUnshared(candidate, out, &missingDir)) {
      name = candidate;
      return 1;
    }
    if (!PrepareNextTry(candidate, firstTry, missingDir)) number = NextUniqueId();
    firstTry = 0;
  }
  DebugLog("CreateUniqueFile", "No new file could be created in %s", dir.c_str());
  return 0;
}

void SanitizeSarName(char* text) {
  if (!text) return;
  for (; *text; ++text) {
    if (strchr("?*:/\\|", *text)) *text = '!';
  }
}

void SanitizeSarName(std::string& text) {
  for (char& c : text) {
    if (c != '\0' && strchr("?*:/\\|", c)) c = '!';
  }
}

int IsQueueTemporaryName(std::string_view name) {
  const size_t prefix = strlen(kQueueTempPrefix);
  const size_t suffix = strlen(kQueueTempSuffix);
  if (name.size() < prefix + suffix) return 0;
  if (name.compare(0, prefix, kQueueTempPrefix) != 0) return 0;
  return strncasecmp(name.data() + name.size() - suffix, kQueueTempSuffix, suffix) == 0 ? 1 : 0;
}

namespace {

int DeleteStaleIn(const std::string& dir, uint32_t minAgeSeconds, int depth) {
  int deleted = 0;
  std::vector<FoundFile> found;
  FindFiles(dir, "*", found, FindDetail::kSizesAndTimes);  // the age decides
  const time_t now = time(nullptr);
  for (const FoundFile& f : found) {
    std::string path = dir + f.name;
    if (f.isDirectory) {
      if (depth < kStaleScanDepth) deleted += DeleteStaleIn(path + "/", minAgeSeconds, depth + 1);
      continue;
    }
    if (!IsQueueTemporaryName(f.name)) continue;
    if (now - f.modified < static_cast<time_t>(minAgeSeconds)) continue;
    // A live producer holds its temporary without sharing, from its create
    // to its rename: this open fails.  One that succeeds holds the dead
    // producer's file against everyone and deletes it before letting go.
    SharedFile held;
    if (!OpenSharedAsListed(path, kAccessRead | kAccessWrite, 0, Disposition::kOpenExisting, held))
      continue;
    if (DeleteHeldFile(held)) {
      DebugLog("DeleteStaleQueueTemporaries", "Deleted %s", path.c_str());
      ++deleted;
    }
  }
  return deleted;
}

}  // namespace

int DeleteStaleQueueTemporaries(const std::string& dir, uint32_t minAgeSeconds) {
  std::string root = dir;
  if (!root.empty() && root.back() != '/') root += '/';
  return DeleteStaleIn(root, minAgeSeconds, 0);
}

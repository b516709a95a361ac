// Whole-file replacement under a writer lock, and fixed-size record files.
#include "outside/halden/record_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "platform/clock.h"
#include "platform/file_names.h"

namespace {

constexpr uint32_t kRetryStepMs = 5;
// A rename over a file that some other program holds open without delete
// sharing fails; such opens are short, so the writer waits a little.
constexpr uint32_t kRenameTimeoutMs = 5000;

// The file's stamp (inode, size, nanosecond times) tells a change; on a file
// system that keeps whole seconds only, a file changed within this many
// seconds of being read may still have changed again unseen, so it is read
// anew until then.
constexpr time_t kUnsureSeconds = 2;

struct CachedRecords {
  size_t recordSize = 0;
  FileStamp stamp;
  time_t modified = 0;
  time_t readAt = 0;
  std::shared_ptr<const std::vector<std::string>> records;
};

std::mutex gRecordCacheMutex;
std::map<std::string, CachedRecords> gRecordCache;

void ForgetCachedRecords(const std::string& path) {
  std::lock_guard<std::mutex> lock(gRecordCacheMutex);
  gRecordCache.erase(path);
}

}  // namespace

int RecordFileLock::Acquire(const std::string& path, uint32_t timeoutMs) {
  const std::string lockPath = path + ".LCK";
  const uint32_t start = GetTickCount32();
  for (;;) {
    int error = kErrNone;
    if (OpenShared(lockPath, kAccessRead | kAccessWrite, 0, Disposition::kOpenAlways, file_,
                   &error)) {
      return 1;
    }
    if (error != kErrSharingViolation || TicksSince(start) >= timeoutMs) return 0;
    SleepMs(kRetryStepMs);
  }
}

int ReadFileShared(const std::string& path, std::string& out, int* exists) {
  out.clear();
  if (exists) *exists = 0;
  SharedFile file;
  int error = kErrNone;
  if (!OpenShared(path, kAccessRead, kShareRead | kShareWrite | kShareDelete,
                  Disposition::kOpenExisting, file, &error)) {
    return error == kErrFileNotFound || error == kErrPathNotFound ? 1 : 0;
  }
  if (exists) *exists = 1;
  char chunk[16384];
  for (;;) {
    long got = ReadShared(file, chunk, sizeof chunk);
    if (got < 0) return 0;
    if (got == 0) return 1;
    out.append(chunk, static_cast<size_t>(got));
  }
}

int ReplaceFileAtomically(const std::string& path, std::string_view content, bool sync) {
  const std::string temp = path + ".TMP";
  // The new file takes the old one's owner, group and mode: a rewrite by
  // root (the configuration program) must not leave the services a file
  // they cannot read.
  struct stat old {};
  const bool replacing = ::stat(path.c_str(), &old) == 0;
  {
    SharedFile file;
    if (!OpenShared(temp, kAccessWrite, 0, Disposition::kCreateAlways, file)) return 0;
    size_t done = 0;
    while (done < content.size()) {
      long put = WriteShared(file, content.data() + done, content.size() - done);
      if (put <= 0) {
        file.Close();
        DeleteSharedFile(temp);
        return 0;
      }
      done += static_cast<size_t>(put);
    }
    if (sync && !FlushShared(file)) {
      file.Close();
      DeleteSharedFile(temp);
      return 0;
    }
  }
  if (replacing) {
    // Only root may give the file away; anyone else keeps what it can.
    if (::chown(temp.c_str(), old.st_uid, old.st_gid) != 0) {
      [[maybe_unused]] int ignored = ::chown(temp.c_str(), static_cast<uid_t>(-1), old.st_gid);
    }
    ::chmod(temp.c_str(), old.st_mode & 07777);
  }
  const uint32_t start = GetTickCount32();
  for (;;) {
    int error = kErrNone;
    if (RenameSharedFile(temp, path, true, &error)) return 1;
    if (error != kErrSharingViolation || TicksSince(start) >= kRenameTimeoutMs) break;
    SleepMs(kRetryStepMs);
  }
  DeleteSharedFile(temp);
  return 0;
}

namespace {

int WriteWhole(SharedFile& file, std::string_view content) {
  size_t done = 0;
  while (done < content.size()) {
    const long put = WriteShared(file, content.data() + done, content.size() - done);
    if (put <= 0) return 0;
    done += static_cast<size_t>(put);
  }
  return 1;
}

}  // namespace

int CreateFileWhole(const std::string& path, std::string_view content) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
  SharedFile file;
  int error = kErrNone;
  if (CreateUnnamedShared(dir, 0, file, &error)) {
    if (!WriteWhole(file, content)) return -1;  // the unnamed file goes with the close
    if (LinkHeldFile(file, path, &error)) return 1;
    return error == kErrFileExists ? 0 : -1;
  }
  if (error != kErrNotSupported) return -1;
  // No unnamed files here: a temporary of this maker's own, renamed to the
  // name (never replacing) while still held.
  static std::atomic<uint32_t> sequence{0};
  const std::string temp =
      path + "." + std::to_string(getpid()) + "-" + std::to_string(sequence.fetch_add(1)) + ".TMP";
  if (!OpenShared(temp, kAccessRead | kAccessWrite, 0, Disposition::kCreateNew, file, &error))
    return -1;
  if (WriteWhole(file, content) && RenameHeldFile(file, path, &error)) return 1;
  const int taken = error == kErrFileExists ? 0 : -1;
  DeleteHeldFile(file);
  return taken;
}

int LoadRecords(const std::string& path, size_t recordSize, std::vector<std::string>& records) {
  records.clear();
  std::string bytes;
  if (!ReadFileShared(path, bytes)) return 0;
  const size_t count = bytes.size() / recordSize;
  records.reserve(count);
  for (size_t i = 0; i < count; ++i) records.push_back(bytes.substr(i * recordSize, recordSize));
  return 1;
}

int SaveRecords(const std::string& path, const std::vector<std::string>& records) {
  std::string bytes;
  for (const std::string& r : records) bytes += r;
  int result = ReplaceFileAtomically(path, bytes);
  ForgetCachedRecords(path);
  return result;
}

std::shared_ptr<const std::vector<std::string>> LoadRecordsCached(const std::string& path,
                                                                  size_t recordSize) {
  FileStamp stamp;
  GetFileStamp(path, stamp);
  const time_t modified = static_cast<time_t>(stamp.modifiedNs / 1000000000);
  {
    std::lock_guard<std::mutex> lock(gRecordCacheMutex);
    auto found = gRecordCache.find(path);
    if (found != gRecordCache.end() && found->second.recordSize == recordSize &&
        found->second.stamp == stamp && found->second.readAt > modified + kUnsureSeconds) {
      return found->second.records;
    }
  }
  CachedRecords fresh;
  fresh.recordSize = recordSize;
  fresh.stamp = stamp;
  fresh.modified = modified;
  fresh.readAt = time(nullptr);
  auto records = std::make_shared<std::vector<std::string>>();
  if (!LoadRecords(path, recordSize, *records)) return nullptr;
  fresh.records = records;
  std::lock_guard<std::mutex> lock(gRecordCacheMutex);
  gRecordCache[path] = fresh;
  return records;
}

std::string_view RecordText(std::string_view record, size_t offset, size_t size) {
  if (offset >= record.size()) return {};
  std::string_view field = record.substr(offset, size);
  size_t end = field.find('\0');
  return end == std::string_view::npos ? field : field.substr(0, end);
}

int FindRecordByKey(const std::vector<std::string>& records, size_t offset, size_t size,
                    std::string_view key) {
  for (size_t i = 0; i < records.size(); ++i) {
    if (EqualsIgnoringCase(RecordText(records[i], offset, size), key)) return static_cast<int>(i);
  }
  return -1;
}

int EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return 0;
    }
  }
  return 1;
}

std::string LowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int ContainsIgnoringCase(std::string_view text, std::string_view part) {
  return LowerCase(text).find(LowerCase(part)) != std::string::npos ? 1 : 0;
}

size_t CopyCut(std::string_view text, char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  // Callers read the result as a NUL-terminated text: a NUL inside the text
  // ends it, and the length says so.
  text = text.substr(0, text.find('\0'));
  size_t n = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return n;
}

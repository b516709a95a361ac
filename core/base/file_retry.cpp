// Reads, writes and opens with retry.  The services share their data files
// between threads and with the relay, so an open that meets a sharing
// violation waits for the holder; reads and writes ride out a short lack of
// kernel buffers or memory.
#include "core/base/file_retry.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/base/debug_log.h"
#include "platform/clock.h"
#include "platform/file_names.h"

namespace {

constexpr int kMaxResourceFailures = 20;
// The waits of an open that meets a held file: the first, and the most.
constexpr uint32_t kFirstOpenWaitMs = 10;
constexpr uint32_t kMaxOpenWaitMs = 250;
std::atomic<uint32_t> gRetryStepMs{100};

// The platform reports what it recognises; a lack of buffers or memory the
// kernel signals by errno counts the same for the retry rule.
int ResourceAwareError(int error, int systemErrno) {
  if (systemErrno == ENOBUFS || systemErrno == ENOMEM || systemErrno == EAGAIN) {
    return kErrNoSystemResources;
  }
  return error;
}

std::string ParentDirectory(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return std::string();
  return path.substr(0, slash);
}

}  // namespace

void SetFileRetryStepMs(uint32_t milliseconds) {
  gRetryStepMs.store(milliseconds);
}

int RetryWhileNoSystemResources(const char* realm, const std::function<int(int* error)>& attempt,
                                int* error) {
  int failures = 0;
  int lastError = kErrNone;
  int result = 0;
  for (;;) {
    lastError = kErrNone;
    result = attempt(&lastError);
    if (result || lastError != kErrNoSystemResources) break;
    ++failures;
    SleepMs(static_cast<uint32_t>(failures) * gRetryStepMs.load());
    if (failures >= kMaxResourceFailures) break;
  }
  if (failures > 0) {
    if (result) {
      DebugLog(realm, "Debug:  ERROR_NO_SYSTEM_RESOURCES triggered %u retry attempt%s",
               static_cast<unsigned>(failures), failures == 1 ? "" : "s");
    } else {
      WriteDebugLog(realm, "Debug:  ERROR_NO_SYSTEM_RESOURCES failed");
    }
  }
  if (error) *error = result ? kErrNone : lastError;
  return result;
}

int ReadFileWithRetry(SharedFile& file, void* buffer, size_t count, size_t* done, int* error) {
  if (done) *done = 0;
  return RetryWhileNoSystemResources(
      "ReadFileWithRetry",
      [&](int* attemptError) {
        errno = 0;
        long n = ReadShared(file, buffer, count, attemptError);
        if (n < 0) {
          *attemptError = ResourceAwareError(*attemptError, errno);
          return 0;
        }
        if (done) *done = static_cast<size_t>(n);
        return 1;
      },
      error);
}

int WriteFileWithRetry(SharedFile& file, const void* data, size_t count, size_t* done, int* error) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  size_t written = 0;
  // A write that moved only part of the data goes on from where it stopped,
  // also across retries, so nothing is written twice.
  int result = RetryWhileNoSystemResources(
      "WriteFileWithRetry",
      [&](int* attemptError) {
        while (written < count) {
          errno = 0;
          long n = WriteShared(file, bytes + written, count - written, attemptError);
          if (n < 0) {
            *attemptError = ResourceAwareError(*attemptError, errno);
            return 0;
          }
          if (n == 0) {
            *attemptError = kErrDiskFull;
            return 0;
          }
          written += static_cast<size_t>(n);
        }
        return 1;
      },
      error);
  if (done) *done = written;
  return result;
}

size_t WriteFileString(SharedFile& file, const char* text) {
  if (text == nullptr) return 0;
  size_t length = std::strlen(text);
  size_t done = 0;
  if (!WriteFileWithRetry(file, text, length, &done)) return 0;
  return done;
}

SharedFile CreateFileWithRetry(const std::string& path, unsigned access, unsigned share,
                               Disposition disposition, uint32_t timeoutMs, int* error,
                               const std::function<bool()>& keepWaiting) {
  const uint32_t start = GetTickCount32();
  SharedFile file;
  int lastError = kErrNone;
  uint32_t waitMs = kFirstOpenWaitMs;
  for (;;) {
    if (OpenShared(path, access, share, disposition, file, &lastError)) break;
    if (disposition != Disposition::kOpenExisting &&
        (lastError == kErrFileNotFound || lastError == kErrPathNotFound)) {
      std::string directory = ParentDirectory(path);
      if (!directory.empty() && CreateDirectoriesShared(directory) &&
          OpenShared(path, access, share, disposition, file, &lastError)) {
        break;
      }
    }
    // Only a holder that may let go is worth waiting for; a missing file,
    // a refused access or a directory in the file's place stays as it is.
    if (lastError != kErrSharingViolation) break;
    const uint32_t spent = TicksSince(start);
    if (spent >= timeoutMs) break;
    if (keepWaiting && !keepWaiting()) break;
    SleepMs(std::min(waitMs, timeoutMs - spent));
    waitMs = std::min(waitMs * 2, kMaxOpenWaitMs);
  }
  if (error) *error = file.IsOpen() ? kErrNone : lastError;
  return file;
}

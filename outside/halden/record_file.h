// Files that several processes read while one of them rewrites them: the
// settings files, the SMS account file and Ardent's user files.  A writer
// holds the file's writer lock, writes the new contents to a temporary file
// beside it and renames that over the old one, so a reader sees either the
// old file or the new one, never a half-written one.  Readers open with
// read, write and delete sharing so that the rename can replace the file
// under them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shared_file.h"

// The writer lock of `path`: an exclusive open of `path` + ".LCK".  Waits
// at most `timeoutMs` for another writer (thread or process) to finish.
class RecordFileLock {
 public:
  RecordFileLock() = default;
  RecordFileLock(const RecordFileLock&) = delete;
  RecordFileLock& operator=(const RecordFileLock&) = delete;
  RecordFileLock(RecordFileLock&&) = default;
  RecordFileLock& operator=(RecordFileLock&&) = default;

  // Result 1 when the lock is held, 0 after the time-out.
  int Acquire(const std::string& path, uint32_t timeoutMs);
  bool IsHeld() const { return file_.IsOpen(); }
  void Release() { file_.Close(); }

 private:
  SharedFile file_;
};

inline constexpr uint32_t kWriterLockTimeoutMs = 10000;

// The whole file; a missing file gives 1 with `out` empty and `*exists` 0.
// Result 0 when it exists but cannot be read.
int ReadFileShared(const std::string& path, std::string& out, int* exists = nullptr);

// Writes `content` to `path` + ".TMP", flushes it to the disk (unless
// `sync` is false) and renames it over `path`.  The caller holds the writer
// lock.  Result 1 or 0.
int ReplaceFileAtomically(const std::string& path, std::string_view content, bool sync = true);

// Makes `path` holding `content`, complete before it has the name and
// never in place of a file that has it (no lock file, no sync: the maker
// holds the name's turn itself).  Result 1 made, 0 when the name was taken
// (nothing changed), -1 on failure.
int CreateFileWhole(const std::string& path, std::string_view content);

// Fixed-size records: every whole record of the file (a torn tail left by
// an older writer is not a record).  Result as ReadFileShared.
int LoadRecords(const std::string& path, size_t recordSize, std::vector<std::string>& records);
// Replaces the file with the records (under the writer lock).
int SaveRecords(const std::string& path, const std::vector<std::string>& records);
// The records from a copy kept in memory while the file's size and time
// stay as they were (files written by this process are always read
// again).  Null when the file exists but cannot be read.
std::shared_ptr<const std::vector<std::string>> LoadRecordsCached(const std::string& path,
                                                                  size_t recordSize);

// The NUL-terminated text at `offset` of a record, at most `size` bytes.
std::string_view RecordText(std::string_view record, size_t offset, size_t size);
// Index of the first record whose text at `offset` equals `key` ignoring
// case, or -1.
int FindRecordByKey(const std::vector<std::string>& records, size_t offset, size_t size,
                    std::string_view key);

int EqualsIgnoringCase(std::string_view a, std::string_view b);
int ContainsIgnoringCase(std::string_view text, std::string_view part);
std::string LowerCase(std::string_view text);
// Copies `text` into a buffer of `size` bytes, cut to size - 1, always
// NUL-terminated (nothing written when size is 0).  Result the length.
size_t CopyCut(std::string_view text, char* buffer, size_t size);

// Files opened the way the services expect of the data directories: an open
// carries an access (read, write) and a share mode (which accesses it lets
// others have), and a second open that the first does not allow fails with
// a sharing violation -- between threads of one process and between
// processes, which is how queue files, lock files and logs are kept apart.
//
// The share state of a file lives in open-file-description locks on reserved
// byte ranges far beyond any real data, so it holds across processes and on
// NFSv4 volumes shared by several machines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Access and share bits, as the callers combine them.
inline constexpr unsigned kAccessRead = 1;
inline constexpr unsigned kAccessWrite = 2;
inline constexpr unsigned kShareRead = 1;
inline constexpr unsigned kShareWrite = 2;
inline constexpr unsigned kShareDelete = 4;

// What an open does when the file exists or not.
enum class Disposition {
  kCreateNew,         // fails with kErrFileExists when it exists as written (a name
                      // differing only in case is not looked for: see OpenShared)
  kCreateAlways,      // creates or truncates
  kOpenExisting,      // fails with kErrFileNotFound when missing
  kOpenAlways,        // opens or creates
  kTruncateExisting,  // opens and truncates; fails when missing
};

// Error numbers the platform calls report, with Windows' values so that
// texts and logs that print them stay familiar.
inline constexpr int kErrNone = 0;
inline constexpr int kErrFileNotFound = 2;
inline constexpr int kErrPathNotFound = 3;
inline constexpr int kErrAccessDenied = 5;
inline constexpr int kErrNoSystemResources = 1450;
inline constexpr int kErrSharingViolation = 32;
inline constexpr int kErrNotSameDevice = 17;  // a rename across file systems
inline constexpr int kErrFileExists = 80;
inline constexpr int kErrDiskFull = 112;
inline constexpr int kErrOther = 31;

// An open file.  Move-only; closing releases its share state.
class SharedFile {
 public:
  SharedFile() = default;
  ~SharedFile();
  SharedFile(SharedFile&& other) noexcept;
  SharedFile& operator=(SharedFile&& other) noexcept;
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }
  void Close();

 private:
  friend int OpenShared(const std::string&, unsigned, unsigned, Disposition, SharedFile&, int*);
  int fd_ = -1;
  std::string path_;
};

// Opens `path` (found ignoring case when it does not exist as written; a new
// file gets the name as written, mode 0660).  Result 1 with `out` open, or 0
// with `*error` set (kErrSharingViolation when another open forbids it).  An
// open with neither read nor write access takes no part in sharing.  A
// refused kCreateAlways or kTruncateExisting leaves the data untouched.
// The descriptor is close-on-exec; a forked child that keeps it shares this
// open's share state.
int OpenShared(const std::string& path, unsigned access, unsigned share, Disposition disposition,
               SharedFile& out, int* error = nullptr);

// For tests: `pause` runs inside every OpenShared once the file is open and
// before its share state is taken, with the path opened (null: none).
void SetOpenSharedPauseForTests(void (*pause)(const std::string& path));

// Reads and writes at the current position.  Results: bytes moved, -1 on
// failure with `*error`.
long ReadShared(SharedFile& file, void* buffer, size_t count, int* error = nullptr);
long WriteShared(SharedFile& file, const void* data, size_t count, int* error = nullptr);
// Moves the position: whence 0 from the start, 1 from the current place,
// 2 from the end.  Result the new position or -1.
int64_t SeekShared(SharedFile& file, int64_t offset, int whence);
int64_t SizeShared(SharedFile& file);
int TruncateShared(SharedFile& file, int64_t size);  // 1 or 0
int FlushShared(SharedFile& file);                    // 1 or 0

// Locks `length` bytes of the data at `offset` for writing against every
// other open of the file -- other threads, other processes, other machines
// sharing the volume -- retrying for at most `waitMs` (n x 100 ms before the
// n-th retry).  The file must be open for writing.  The share-mode state
// lives far beyond any data, so the two never meet.  Result 1 locked, 0 not.
int LockSharedRange(SharedFile& file, int64_t offset, int64_t length, uint32_t waitMs);
void UnlockSharedRange(SharedFile& file, int64_t offset, int64_t length);

// Whole-file helpers for the common cases.  Each honours the share state of
// the file.  Result 1 or 0 with `*error`.
int ReadWholeFile(const std::string& path, std::string& out, int* error = nullptr);
int WriteWholeFile(const std::string& path, std::string_view data, int* error = nullptr);

// Deletes a file; fails with kErrSharingViolation while any open lacks
// kShareDelete.  Result 1 or 0.
int DeleteSharedFile(const std::string& path, int* error = nullptr);
// Renames within one file system, replacing the target when `replace`;
// fails like DeleteSharedFile while the source (or a replaced target) is
// open without kShareDelete.  Result 1 or 0.
int RenameSharedFile(const std::string& from, const std::string& to, bool replace,
                     int* error = nullptr);
// Moves a file anywhere: rename, or across file systems copy, flush and
// delete.  Result 1 or 0.
int MoveFileAnywhere(const std::string& from, const std::string& to, bool replace,
                     int* error = nullptr);
// Copies a file, replacing the target unless `failIfExists`.  Result 1 or 0.
int CopyFileShared(const std::string& from, const std::string& to, bool failIfExists,
                   int* error = nullptr);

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
inline constexpr int kErrInvalidHandle = 6;  // a call on a SharedFile that is not open
inline constexpr int kErrNoSystemResources = 1450;
inline constexpr int kErrSharingViolation = 32;
inline constexpr int kErrNotSameDevice = 17;  // a rename across file systems
inline constexpr int kErrFileExists = 80;
inline constexpr int kErrNotSupported = 50;  // the file system cannot do what was asked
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
  friend struct SharedFileInternals;  // the open, rename and delete calls below
  int fd_ = -1;
  std::string path_;
  unsigned access_ = 0;  // as admitted: what this open does and what it lets others do
  unsigned share_ = 0;
  uint64_t device_ = 0;  // the file the name led to when this open was admitted
                         // (0 and 0 for a file made unnamed, until looked up)
  uint64_t inode_ = 0;
  // The size and modification time (seconds) once admitted, while nobody
  // else may write and this open has not written since (SizeShared and
  // ModifiedTimeShared then need no call); -1 otherwise.
  int64_t size_ = -1;
  int64_t modified_ = -1;
};

// Opens `path` (found ignoring case when it does not exist as written; a new
// file gets the name as written, mode 0660).  Result 1 with `out` open, or 0
// with `*error` set (kErrSharingViolation when another open forbids it).  An
// open with neither read nor write access takes no part in sharing.  A
// refused kCreateAlways or kTruncateExisting leaves the data untouched.
// A new file appears under its name only with this open admitted, so a
// racing opener of the name gets either nothing or a file held by its
// maker (on file systems without unnamed files, see shared_file.cpp).
// The descriptor is close-on-exec; a forked child that keeps it shares this
// open's share state.
// The share state lives in locks the file system must grant: where it
// refuses them (a descriptor that cannot be read, no lock space, a file
// system without open-file-description locks) the open is backed out and
// fails with kErrAccessDenied, kErrNoSystemResources or kErrOther rather
// than being admitted without share state.
int OpenShared(const std::string& path, unsigned access, unsigned share, Disposition disposition,
               SharedFile& out, int* error = nullptr);

// OpenShared for a name exactly as a directory listing gave it (or as this
// program made it): no case-blind look-up at all, so a name that is already
// gone costs one failed open, not a scan of its whole directory -- walkers
// racing through one queue would otherwise each scan it for every file
// another walker took first.  A new file is made under the name as written.
int OpenSharedAsListed(const std::string& path, unsigned access, unsigned share,
                       Disposition disposition, SharedFile& out, int* error = nullptr);

// The claim of a queued file by its worker: OpenSharedAsListed with read
// and write access, sharing reads only, of an existing file, admitted
// without waiting for the guard that orders other openers' admissions.  The
// share state decides exactly as for OpenSharedAsListed (of two opens that
// exclude each other, never both are let in); what the guard would add is
// only that of two such opens racing one of them surely wins: here both
// may be refused, and the file is met again on a later pass.  A delete by
// name that meets a claim backing out at that instant may be refused the
// same way.  Worth it because a claim is made for every message sent, and
// the claimers of one process never race one another for a name (QueueClaim
// notes names in memory first).  Results as for OpenSharedAsListed.
int ClaimSharedAsListed(const std::string& path, SharedFile& out, int* error = nullptr);

// A new file without a name in the directory `dir`, read and write access,
// sharing only `share`, already holding its share state: nobody can open it
// at all until LinkHeldFile gives it a name, and a maker killed before that
// leaves nothing behind.  A directory missing as written is looked for
// ignoring case.  Result 1 with `out` open (Path() empty), or 0 with
// `*error`: kErrNotSupported where the file system cannot make unnamed files
// (the caller creates a named file instead), kErrPathNotFound for a missing
// directory.
int CreateUnnamedShared(const std::string& dir, unsigned share, SharedFile& out,
                        int* error = nullptr);
// Gives the unnamed file `file` holds (see CreateUnnamedShared) the name
// `to`, never replacing: kErrFileExists when the name is taken,
// kErrPathNotFound when its directory is missing (a directory in another
// case is found).  The file appears under the name with the holder's share
// state already in it.  On success `file.Path()` is the name; on failure
// the file is still unnamed and held.  Result 1 or 0.
int LinkHeldFile(SharedFile& file, const std::string& to, int* error = nullptr);

// The holder renames its own open file (typically the writer of a new
// "~name.tmp" it opened without sharing), never replacing an existing
// target: kErrFileExists then.  Fails with kErrSharingViolation while
// another open of the file lacks kShareDelete, and with kErrFileNotFound
// when the name no longer leads to this file.  A target directory missing
// as written is looked for ignoring case.  On success `file.Path()` is the
// new name and the open, with its share state, is unchanged; on failure
// nothing has moved.  Result 1 or 0.
int RenameHeldFile(SharedFile& file, const std::string& to, int* error = nullptr);
// RenameHeldFile that replaces an existing target (a later copy of a file
// wins), refused with kErrSharingViolation while the target is open
// without kShareDelete; the target is found ignoring case.  Result 1 or 0.
int ReplaceWithHeldFile(SharedFile& file, const std::string& to, int* error = nullptr);

// The holder deletes its own open file before it closes it (a queue worker
// that has sent the message it claimed): result 1 with the name gone, or 0
// with kErrSharingViolation while another open denies delete (the caller
// then empties the file instead), or kErrFileNotFound when the name no
// longer leads to this file.  The caller still closes `file` afterwards;
// until then it keeps its share state (and, after a delete, the delete
// mark that turns away openers refusing delete sharing).
int DeleteHeldFile(SharedFile& file, int* error = nullptr);

// Reads and writes at the current position.  Results: bytes moved, -1 on
// failure with `*error`.
long ReadShared(SharedFile& file, void* buffer, size_t count, int* error = nullptr);
long WriteShared(SharedFile& file, const void* data, size_t count, int* error = nullptr);
// Moves the position: whence 0 from the start, 1 from the current place,
// 2 from the end.  Result the new position or -1.
int64_t SeekShared(SharedFile& file, int64_t offset, int whence);
// SizeShared costs no call while the open refuses writers to others and has
// not written since it was opened: the size seen then still holds.
int64_t SizeShared(SharedFile& file);
// The file's modification time in seconds since 1970, or -1 when it cannot
// be read; under the same rule as SizeShared it costs no call (a time set
// on the file meanwhile, as RestoreFileTimes does, is then not seen: ask
// before setting one).
int64_t ModifiedTimeShared(const SharedFile& file);
int TruncateShared(SharedFile& file, int64_t size);  // 1 or 0
int FlushShared(SharedFile& file);                   // 1 or 0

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
// kShareDelete.  Result 1 or 0.  The AsListed form takes the name exactly
// as written (see OpenSharedAsListed).
int DeleteSharedFile(const std::string& path, int* error = nullptr);
int DeleteSharedFileAsListed(const std::string& path, int* error = nullptr);
// Renames within one file system, replacing the target when `replace`;
// fails like DeleteSharedFile while the source (or a replaced target) is
// open without kShareDelete.  Result 1 or 0.
int RenameSharedFile(const std::string& from, const std::string& to, bool replace,
                     int* error = nullptr);
// Moves a file anywhere: a rename, or across file systems a copy into
// "~<name>.tmp" beside the target, flushed, renamed into place (replacing
// only when `replace`) and then the source deleted.  The source is held
// against writers and deleters for the whole move.  Any failure removes the
// temporary and leaves the source where it was, so no part of a file ever
// appears under the target's name; a target it replaced keeps a second
// name "~<name>.old" until the source is gone, and takes its name back
// when the source cannot be deleted.  Result 1 or 0.
int MoveFileAnywhere(const std::string& from, const std::string& to, bool replace,
                     int* error = nullptr);
// Copies a file, replacing the target unless `failIfExists`, through a
// temporary as MoveFileAnywhere does: the target holds the old file or the
// whole copy, never a part.  Result 1 or 0.
int CopyFileShared(const std::string& from, const std::string& to, bool failIfExists,
                   int* error = nullptr);

// Share modes on Linux.  Every open holds open-file-description read locks
// on reserved bytes far beyond any data: one byte per access it has and one
// per access it refuses to share.  An open is admitted when no other open
// holds a "deny" byte for an access it wants and none holds an "access" byte
// it wants to deny.  OFD locks belong to the open file description, so two
// opens in one process conflict exactly as two processes do, they vanish
// with the descriptor (or a killed process), and NFSv4 carries them between
// machines.
//
// Admission is lock-then-check: an opener takes its own bytes first and then
// looks for conflicts, backing out when it finds one.  Two racing openers
// can therefore both back out, never both get in.  Openers that can write
// the descriptor also take a guard byte around the step, so among them the
// race does not arise at all.  A delete or rename holds the source's delete
// byte until it is done, and an admitted open checks last that its name
// still leads to the file it opened, so no open ends up holding a file that
// was taken away between its open and its admission.
#include "platform/shared_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/clock.h"
#include "platform/file_names.h"

namespace {

constexpr off_t kLockBase = 0x7FFFFFFF00000000LL;
constexpr off_t kGuardByte = kLockBase + 0;
constexpr off_t kAccessReadByte = kLockBase + 1;
constexpr off_t kAccessWriteByte = kLockBase + 2;
constexpr off_t kAccessDeleteByte = kLockBase + 3;  // held by a delete or rename in progress
constexpr off_t kDenyReadByte = kLockBase + 4;
constexpr off_t kDenyWriteByte = kLockBase + 5;
constexpr off_t kDenyDeleteByte = kLockBase + 6;

std::atomic<void (*)(const std::string&)> gOpenPause{nullptr};

int ErrorFromErrno(int e) {
  switch (e) {
    case 0:
      return kErrNone;
    case ENOENT:
      return kErrFileNotFound;
    case ENOTDIR:
      return kErrPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY:
      return kErrAccessDenied;
    case EEXIST:
    case ENOTEMPTY:
      return kErrFileExists;
    case ENOSPC:
    case EDQUOT:
      return kErrDiskFull;
    case ENOMEM:
    case ENFILE:
    case EMFILE:
    case ENOLCK:
    case ENOBUFS:
      return kErrNoSystemResources;
    case EXDEV:
      return kErrNotSameDevice;
    default:
      return kErrOther;
  }
}

void SetError(int* error, int value) {
  if (error) *error = value;
}

// A missing file in an existing directory is "file not found", a missing
// directory "path not found".
int NotFoundError(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return kErrFileNotFound;
  return IsDirectory(path.substr(0, slash)) ? kErrFileNotFound : kErrPathNotFound;
}

int LockByte(int fd, short type, off_t offset, bool wait) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = 1;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return 1;
    if (errno != EINTR) return 0;
  }
}

void UnlockByte(int fd, off_t offset) {
  LockByte(fd, F_UNLCK, offset, false);
}

// 1 when another open file description holds a lock on the byte.
int OthersHold(int fd, off_t offset) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return 0;
  return lock.l_type != F_UNLCK ? 1 : 0;
}

// The guard serialises admission among openers whose descriptor can write.
struct Guard {
  int fd = -1;
  explicit Guard(int f, bool canWrite) {
    if (canWrite && LockByte(f, F_WRLCK, kGuardByte, true)) fd = f;
  }
  ~Guard() {
    if (fd >= 0) UnlockByte(fd, kGuardByte);
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() {
    if (fd >= 0) close(fd);
  }
  int Release() {
    int f = fd;
    fd = -1;
    return f;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
};

// Opens read-write where the file allows it, so that the descriptor can
// take both kinds of lock, else with the access the caller asked for.
int OpenForLocks(const std::string& path, int extraFlags, unsigned access, bool* canWrite) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | extraFlags, 0660);
  if (fd >= 0) {
    *canWrite = true;
    return fd;
  }
  if (errno != EACCES && errno != EROFS && errno != ETXTBSY && errno != EPERM) return -1;
  int mode = (access & kAccessWrite) && !(access & kAccessRead) ? O_WRONLY : O_RDONLY;
  if ((access & kAccessWrite) && mode == O_RDONLY) return -1;  // write wanted, not allowed
  *canWrite = mode == O_WRONLY;
  return open(path.c_str(), mode | O_CLOEXEC | extraFlags, 0660);
}

// Takes this open's bytes and checks the others'.  Result 1 admitted, 0 a
// sharing violation (nothing of this open held afterwards).
int AdmitOpen(int fd, bool canWrite, unsigned access, unsigned share) {
  struct Want {
    bool on;
    off_t mine;
    off_t theirs;
  };
  const Want wants[] = {
      {(access & kAccessRead) != 0, kAccessReadByte, kDenyReadByte},
      {(access & kAccessWrite) != 0, kAccessWriteByte, kDenyWriteByte},
      {(share & kShareRead) == 0, kDenyReadByte, kAccessReadByte},
      {(share & kShareWrite) == 0, kDenyWriteByte, kAccessWriteByte},
      {(share & kShareDelete) == 0, kDenyDeleteByte, kAccessDeleteByte},
  };
  // An open that neither reads nor writes takes no part in sharing, as on
  // Windows: it is refused by nobody and refuses nobody.
  if ((access & (kAccessRead | kAccessWrite)) == 0) return 1;
  Guard guard(fd, canWrite);
  for (const Want& w : wants)
    if (w.on) LockByte(fd, F_RDLCK, w.mine, false);
  for (const Want& w : wants) {
    if (w.on && OthersHold(fd, w.theirs)) {
      for (const Want& u : wants)
        if (u.on) UnlockByte(fd, u.mine);
      return 0;
    }
  }
  return 1;
}

// The file at `path` held for a delete or rename: its delete byte taken and
// nobody denying delete.  Result 1 (fd kept in `holder`), 0 with `*error`.
int HoldForDelete(const std::string& path, OwnedFd& holder, int* error) {
  bool canWrite = false;
  int fd = OpenForLocks(path, O_NOFOLLOW | O_NONBLOCK, kAccessRead, &canWrite);
  if (fd < 0 && (errno == EACCES || errno == ELOOP))
    return 1;  // unreadable or a link: nothing to honour
  if (fd < 0) {
    SetError(error, errno == ENOENT ? NotFoundError(path) : ErrorFromErrno(errno));
    return 0;
  }
  holder.fd = fd;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    SetError(error, kErrAccessDenied);
    return 0;
  }
  Guard guard(fd, canWrite);
  LockByte(fd, F_RDLCK, kAccessDeleteByte, false);
  if (OthersHold(fd, kDenyDeleteByte)) {
    SetError(error, kErrSharingViolation);
    return 0;
  }
  return 1;
}

int RenameResolved(const std::string& from, const std::string& to, bool replace, int* error) {
  OwnedFd source(-1);
  if (!HoldForDelete(from, source, error)) return 0;
  OwnedFd target(-1);
  struct stat fromSt, toSt;
  bool targetExists = lstat(to.c_str(), &toSt) == 0;
  bool sameFile = targetExists && lstat(from.c_str(), &fromSt) == 0 &&
                  fromSt.st_ino == toSt.st_ino && fromSt.st_dev == toSt.st_dev;
  if (targetExists && !sameFile) {
    if (!replace) {
      SetError(error, kErrFileExists);
      return 0;
    }
    if (!HoldForDelete(to, target, error)) return 0;
  }
  int rc = replace || sameFile
               ? rename(from.c_str(), to.c_str())
               : renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && !replace && !sameFile && errno == EINVAL) {
    // A file system without RENAME_NOREPLACE: link refuses an existing name.
    rc = link(from.c_str(), to.c_str());
    if (rc == 0) unlink(from.c_str());
  }
  if (rc != 0) {
    SetError(error, errno == ENOENT ? NotFoundError(to) : ErrorFromErrno(errno));
    return 0;
  }
  SetError(error, kErrNone);
  return 1;
}

}  // namespace

SharedFile::~SharedFile() {
  Close();
}

SharedFile::SharedFile(SharedFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

SharedFile& SharedFile::operator=(SharedFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

void SharedFile::Close() {
  if (fd_ >= 0) close(fd_);  // releases every lock of this open
  fd_ = -1;
  path_.clear();
}

// The directory found ignoring case, the last name as written.  New queue
// files are created by the thousand with names that never collide but in
// their one spelling; looking for another spelling of a name that is about
// to be created would cost a scan of the whole directory each time.
static std::string ResolveParentOnly(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return path;
  return ResolvePath(path.substr(0, slash)) + path.substr(slash);
}

// Removes `path` when it is still the file `st` describes.
static void UnlinkIfSame(const std::string& path, const struct stat& st) {
  struct stat now;
  if (stat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev)
    unlink(path.c_str());
}

// One try of OpenShared.  Result 1 open, 0 refused (`*error` set), -1 when
// another file took the name while this try was being admitted.
static int TryOpenShared(const std::string& path, unsigned access, unsigned share,
                         Disposition disposition, int* fdOut, std::string* pathOut, int* error) {
  std::string resolved =
      disposition == Disposition::kCreateNew ? ResolveParentOnly(path) : ResolvePath(path);
  int createFlags = 0;
  switch (disposition) {
    case Disposition::kCreateNew:
      createFlags = O_CREAT | O_EXCL;
      break;
    case Disposition::kCreateAlways:
    case Disposition::kOpenAlways:
      createFlags = O_CREAT;
      break;
    case Disposition::kOpenExisting:
    case Disposition::kTruncateExisting:
      createFlags = 0;
      break;
  }
  bool canWrite = false;
  bool created = false;
  int fd = -1;
  if (createFlags & O_CREAT) {
    // Try to create first, to know whether the file is new.
    fd = OpenForLocks(resolved, O_CREAT | O_EXCL, access, &canWrite);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST && !(createFlags & O_EXCL))
      fd = OpenForLocks(resolved, 0, access, &canWrite);
  } else {
    fd = OpenForLocks(resolved, 0, access, &canWrite);
  }
  if (fd < 0) {
    SetError(error, errno == ENOENT ? NotFoundError(resolved) : ErrorFromErrno(errno));
    return 0;
  }
  OwnedFd owned(fd);
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    SetError(error, kErrAccessDenied);
    return 0;
  }
  if (created) fchmod(fd, 0660);  // shared between the services by group
  if (auto pause = gOpenPause.load()) pause(resolved);
  if (!AdmitOpen(fd, canWrite, access, share)) {
    // Someone opened the file in the instant after this open made it.  The
    // file is of no use to anyone then: take it away again, or it would be
    // left behind empty.
    if (created) UnlinkIfSame(resolved, st);
    SetError(error, kErrSharingViolation);
    return 0;
  }
  // The name may have gone meanwhile: a delete or rename that checked the
  // file before this open held anything finished unhindered.  Such an open
  // would hold a file that is no longer there, or no longer under this
  // name, while the one who took it away believes nobody has it.
  struct stat now;
  if (stat(resolved.c_str(), &now) != 0) {
    SetError(error, NotFoundError(resolved));
    return 0;
  }
  if (now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
    SetError(error, kErrSharingViolation);
    return -1;
  }
  // Truncation only once admitted: a refused open must not touch the data.
  bool truncate = !created && (disposition == Disposition::kCreateAlways ||
                               disposition == Disposition::kTruncateExisting);
  if (truncate && ftruncate(fd, 0) != 0) {
    SetError(error, ErrorFromErrno(errno));
    return 0;
  }
  *fdOut = owned.Release();
  *pathOut = resolved;
  SetError(error, kErrNone);
  return 1;
}

// A file replaced under its name (a new file renamed over it, as settings
// and account files are rewritten) is opened anew, so the opener gets what
// the name holds now.  A name that keeps changing is given up on as a
// sharing violation, to be met again later.
int OpenShared(const std::string& path, unsigned access, unsigned share, Disposition disposition,
               SharedFile& out, int* error) {
  constexpr int kTries = 8;
  out.Close();
  for (int attempt = 1;; ++attempt) {
    int fd = -1;
    std::string resolved;
    const int result = TryOpenShared(path, access, share, disposition, &fd, &resolved, error);
    if (result == 1) {
      out.fd_ = fd;
      out.path_ = std::move(resolved);
    }
    if (result >= 0) return result;
    if (attempt == kTries) return 0;
  }
}

int LockSharedRange(SharedFile& file, int64_t offset, int64_t length, uint32_t waitMs) {
  if (!file.IsOpen() || length <= 0) return 0;
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  const uint32_t start = GetTickCount32();
  for (uint32_t retry = 1;; ++retry) {
    if (fcntl(file.Fd(), F_OFD_SETLK, &lock) == 0) return 1;
    if (errno != EINTR && errno != EAGAIN && errno != EACCES) return 0;
    if (errno != EINTR) {
      if (TicksSince(start) >= waitMs) return 0;
      SleepMs(std::min<uint32_t>(retry * 100, waitMs - TicksSince(start) + 1));
    }
  }
}

void UnlockSharedRange(SharedFile& file, int64_t offset, int64_t length) {
  if (!file.IsOpen() || length <= 0) return;
  struct flock lock = {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  fcntl(file.Fd(), F_OFD_SETLK, &lock);
}

void SetOpenSharedPauseForTests(void (*pause)(const std::string& path)) {
  gOpenPause.store(pause);
}

long ReadShared(SharedFile& file, void* buffer, size_t count, int* error) {
  for (;;) {
    ssize_t n = read(file.Fd(), buffer, count);
    if (n >= 0) {
      SetError(error, kErrNone);
      return static_cast<long>(n);
    }
    if (errno != EINTR) {
      SetError(error, ErrorFromErrno(errno));
      return -1;
    }
  }
}

long WriteShared(SharedFile& file, const void* data, size_t count, int* error) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < count) {
    ssize_t n = write(file.Fd(), p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetError(error, ErrorFromErrno(errno));
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  SetError(error, kErrNone);
  return static_cast<long>(done);
}

int64_t SeekShared(SharedFile& file, int64_t offset, int whence) {
  int how = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END;
  off_t r = lseek(file.Fd(), static_cast<off_t>(offset), how);
  return r < 0 ? -1 : static_cast<int64_t>(r);
}

int64_t SizeShared(SharedFile& file) {
  struct stat st;
  if (fstat(file.Fd(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int TruncateShared(SharedFile& file, int64_t size) {
  return ftruncate(file.Fd(), static_cast<off_t>(size)) == 0 ? 1 : 0;
}

int FlushShared(SharedFile& file) {
  return fsync(file.Fd()) == 0 ? 1 : 0;
}

int ReadWholeFile(const std::string& path, std::string& out, int* error) {
  out.clear();
  SharedFile file;
  if (!OpenShared(path, kAccessRead, kShareRead | kShareWrite, Disposition::kOpenExisting, file,
                  error))
    return 0;
  char buffer[65536];
  for (;;) {
    long n = ReadShared(file, buffer, sizeof buffer, error);
    if (n < 0) {
      out.clear();
      return 0;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return 1;
}

int WriteWholeFile(const std::string& path, std::string_view data, int* error) {
  SharedFile file;
  if (!OpenShared(path, kAccessWrite, 0, Disposition::kCreateAlways, file, error)) return 0;
  return WriteShared(file, data.data(), data.size(), error) == static_cast<long>(data.size()) ? 1
                                                                                              : 0;
}

int DeleteSharedFile(const std::string& path, int* error) {
  std::string resolved = ResolvePath(path);
  OwnedFd holder(-1);
  if (!HoldForDelete(resolved, holder, error)) return 0;
  if (unlink(resolved.c_str()) != 0) {
    SetError(error, errno == ENOENT ? NotFoundError(resolved) : ErrorFromErrno(errno));
    return 0;
  }
  SetError(error, kErrNone);
  return 1;
}

int RenameSharedFile(const std::string& from, const std::string& to, bool replace, int* error) {
  std::string source = ResolvePath(from);
  // A rename that may not replace takes the target as written (see
  // ResolveParentOnly); the rename itself refuses an existing target.
  std::string target = replace ? ResolvePath(to) : ResolveParentOnly(to);
  struct stat a, b;
  if (lstat(source.c_str(), &a) == 0 && lstat(target.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
      a.st_dev == b.st_dev && target != to) {
    // The target names the source itself in another case: a change of case,
    // so the new name keeps the spelling given.
    size_t slash = to.rfind('/');
    target = slash == std::string::npos ? to : ResolvePath(to.substr(0, slash)) + to.substr(slash);
  }
  return RenameResolved(source, target, replace, error);
}

int MoveFileAnywhere(const std::string& from, const std::string& to, bool replace, int* error) {
  int e = kErrNone;
  if (RenameSharedFile(from, to, replace, &e)) {
    SetError(error, kErrNone);
    return 1;
  }
  if (e != kErrNotSameDevice) {
    SetError(error, e);
    return 0;
  }
  time_t created = 0, modified = 0;
  GetFileTimes(from, created, modified);
  if (!CopyFileShared(from, to, !replace, error)) return 0;
  // The source must go, or the move did not happen: take the copy back
  // rather than leave the file in two places.
  if (!DeleteSharedFile(from, error)) {
    int keep = error ? *error : kErrOther;
    DeleteSharedFile(to);
    SetError(error, keep);
    return 0;
  }
  SetFileTimes(to, modified);
  SetError(error, kErrNone);
  return 1;
}

int CopyFileShared(const std::string& from, const std::string& to, bool failIfExists, int* error) {
  SharedFile source;
  if (!OpenShared(from, kAccessRead, kShareRead, Disposition::kOpenExisting, source, error))
    return 0;
  SharedFile target;
  if (!OpenShared(to, kAccessWrite, 0,
                  failIfExists ? Disposition::kCreateNew : Disposition::kCreateAlways, target,
                  error))
    return 0;
  char buffer[65536];
  for (;;) {
    long n = ReadShared(source, buffer, sizeof buffer, error);
    if (n < 0) return 0;
    if (n == 0) break;
    if (WriteShared(target, buffer, static_cast<size_t>(n), error) != n) return 0;
  }
  if (!FlushShared(target)) {
    SetError(error, ErrorFromErrno(errno));
    return 0;
  }
  struct stat st;
  if (fstat(source.Fd(), &st) == 0) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(target.Fd(), times);
  }
  SetError(error, kErrNone);
  return 1;
}

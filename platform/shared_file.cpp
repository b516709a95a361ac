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
// can therefore both back out, never both get in.  Openers of an existing
// file whose descriptor can write also take a guard byte around the step,
// so among them the race does not arise at all.  A new file is made without
// a name (O_TMPFILE), admitted, and only then linked under its name, so
// nobody can open it before its maker holds its share state, as a create on
// Windows is one step.  Where the file system cannot make unnamed files the
// file is made under its name, and a maker refused because another open got
// in first leaves the file to that open (see RemoveUnlessHeld).  A lock the
// file system refuses backs the open out: an open without its share state
// would let in what it should keep out.
//
// Bytes next to each other are locked, and tested, with one call per run:
// the locks other programs see are the same bytes, with the same meaning,
// as when each byte was taken on its own.
//
// A delete or rename holds the file's delete byte until it is done (a write
// lock where its descriptor can write, so that two never overlap) and,
// once it holds it, checks that the name still leads to that file; an
// admitted open checks last that its name still leads to the file it
// opened, so no open ends up holding a file that was taken away between its
// open and its admission, and no delete removes a file renamed over the
// name under the share state of the one it looked at.  A file the caller
// may not read is looked at through a descriptor that can only write; one
// it cannot open at all is not deleted, its share state being unknown.  A holder that denies delete
// keeps its name from then on: nobody who honours the share state can remove or rename it.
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
constexpr int kShareBytes = 7;  // the guard and the six share bytes

// A set of share bytes: bit i stands for kLockBase + i.
using ByteSet = unsigned;
constexpr ByteSet Bit(off_t byte) {
  return 1u << (byte - kLockBase);
}

std::atomic<void (*)(const std::string&)> gOpenPause{nullptr};
std::atomic<int> gLockFailure{0};
std::atomic<bool> gGuardOn{true};
std::atomic<bool> gNoReplaceMissing{false};
std::atomic<bool> gUnnamedMissing{false};  // no unnamed files here: new files are made named
std::atomic<unsigned> gOpenDenied{0};      // accesses an open of an existing file is denied
std::atomic<int> gMoveSourceDeleteFailure{0};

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
    case EFBIG:  // past the file-size limit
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

// A refused share lock: a descriptor that cannot be read cannot hold read
// locks; the others are the file system's.
int ErrorFromLockErrno(int e) {
  return e == EBADF ? kErrAccessDenied : ErrorFromErrno(e);
}

void SetError(int* error, int value) {
  if (error) *error = value;
}

// A missing file in an existing directory is "file not found", a missing
// directory "path not found".  Names taken as listed are not looked up
// ignoring case here either.
int NotFoundError(const std::string& path, bool asListed) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return kErrFileNotFound;
  const std::string parent = path.substr(0, slash);
  struct stat st;
  const bool isDirectory =
      asListed ? stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) : IsDirectory(parent) != 0;
  return isDirectory ? kErrFileNotFound : kErrPathNotFound;
}

// fcntl for the share state, retried on EINTR; a test can make every lock
// and test fail.  Result 0 or -1 with errno.
int ShareFcntl(int fd, int command, struct flock& lock) {
  if (const int injected = gLockFailure.load(std::memory_order_relaxed);
      injected != 0 && lock.l_type != F_UNLCK) {
    errno = injected;
    return -1;
  }
  for (;;) {
    if (fcntl(fd, command, &lock) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

struct flock ByteRange(short type, off_t start, off_t length) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return lock;
}

// Calls `each(start, length)` for every run of adjacent bytes of `bytes`
// until one returns non-zero; result that value, else 0.
template <typename Each>
int ForEachRun(ByteSet bytes, Each each) {
  for (int i = 0; i < kShareBytes;) {
    if (!(bytes & (1u << i))) {
      ++i;
      continue;
    }
    int last = i;
    while (last + 1 < kShareBytes && (bytes & (1u << (last + 1)))) ++last;
    if (int r = each(kLockBase + i, off_t{last - i + 1})) return r;
    i = last + 1;
  }
  return 0;
}

// Takes read locks on `bytes`, one call per run.  Result 1, or 0 with errno.
int LockBytes(int fd, ByteSet bytes) {
  return ForEachRun(bytes,
                    [fd](off_t start, off_t length) {
                      struct flock lock = ByteRange(F_RDLCK, start, length);
                      return ShareFcntl(fd, F_OFD_SETLK, lock) == 0 ? 0 : 1;
                    }) == 0
             ? 1
             : 0;
}

// Releases `length` bytes from `start` (bytes not held are no matter).
void UnlockBytes(int fd, off_t start, off_t length) {
  struct flock lock = ByteRange(F_UNLCK, start, length);
  ShareFcntl(fd, F_OFD_SETLK, lock);
}

// 1 when another open file description holds a lock on a byte of the
// range, 0 when none does, -1 with errno when the test failed.
int OthersHoldRange(int fd, off_t start, off_t length) {
  struct flock lock = ByteRange(F_WRLCK, start, length);
  if (ShareFcntl(fd, F_OFD_GETLK, lock) != 0) return -1;
  return lock.l_type != F_UNLCK ? 1 : 0;
}

// Whether another open holds any byte of `bytes`: one test of the whole
// span, and only when that finds a lock, one test per run of the bytes
// asked about (the span may hold others' locks on bytes in between that do
// not count).  Result 1, 0, or -1 with errno.
int OthersHoldAny(int fd, ByteSet bytes) {
  if (bytes == 0) return 0;
  int low = 0, high = kShareBytes - 1;
  while (!(bytes & (1u << low))) ++low;
  while (!(bytes & (1u << high))) --high;
  const int inSpan = OthersHoldRange(fd, kLockBase + low, high - low + 1);
  const ByteSet span = ((2u << high) - 1) & ~((1u << low) - 1);
  if (inSpan <= 0 || span == bytes) return inSpan;
  return ForEachRun(bytes,
                    [fd](off_t start, off_t length) { return OthersHoldRange(fd, start, length); });
}

// The guard serialises admission among openers whose descriptor can write.
class Guard {
 public:
  Guard() = default;
  ~Guard() {
    if (fd_ >= 0) UnlockBytes(fd_, kGuardByte, 1);
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  // Waits for the guard.  Result 1, or 0 with errno.
  int Take(int fd) {
    struct flock lock = ByteRange(F_WRLCK, kGuardByte, 1);
    if (ShareFcntl(fd, F_OFD_SETLKW, lock) != 0) return 0;
    fd_ = fd;
    return 1;
  }
  // The guard stays held until its descriptor is closed, which the caller
  // is about to do: no unlock call of its own.
  void LeaveToClose() { fd_ = -1; }

 private:
  int fd_ = -1;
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

// open(2), failing with EACCES where a test denies the access `flags` want.
int OpenFile(const std::string& path, int flags) {
  const unsigned denied = gOpenDenied.load(std::memory_order_relaxed);
  if (denied != 0 && !(flags & O_CREAT)) {
    const int mode = flags & O_ACCMODE;
    if (((denied & kAccessRead) && mode != O_WRONLY) ||
        ((denied & kAccessWrite) && mode != O_RDONLY)) {
      errno = EACCES;
      return -1;
    }
  }
  return open(path.c_str(), flags, 0660);
}

// A refusal of the access asked for, after which a lesser access may do.
bool AccessRefused(int e) {
  return e == EACCES || e == EROFS || e == ETXTBSY || e == EPERM;
}

// Opens read-write where the file allows it, so that the descriptor can
// take both kinds of lock, else with the access the caller asked for.
int OpenForLocks(const std::string& path, int extraFlags, unsigned access, bool* canWrite) {
  int fd = OpenFile(path, O_RDWR | O_CLOEXEC | extraFlags);
  if (fd >= 0) {
    *canWrite = true;
    return fd;
  }
  if (!AccessRefused(errno)) return -1;
  int mode = (access & kAccessWrite) && !(access & kAccessRead) ? O_WRONLY : O_RDONLY;
  if ((access & kAccessWrite) && mode == O_RDONLY) return -1;  // write wanted, not allowed
  *canWrite = mode == O_WRONLY;
  return OpenFile(path, mode | O_CLOEXEC | extraFlags);
}

// A descriptor of `path` that can take locks for a delete or rename,
// whatever the caller may do with the data: read-write, else read-only,
// else write-only.  A file the caller may not read still has share state
// that its holders count on; only a file that cannot be opened at all
// leaves it unknown.  Result the descriptor, or -1 with errno.
int OpenForDelete(const std::string& path, bool* canWrite) {
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int e = 0;
  for (const int mode : {O_RDWR, O_RDONLY, O_WRONLY}) {
    const int fd = OpenFile(path, mode | kFlags);
    if (fd >= 0) {
      *canWrite = mode != O_RDONLY;
      return fd;
    }
    e = errno;
    if (!AccessRefused(e)) break;
  }
  errno = e;
  return -1;
}

// Takes this open's bytes and checks the others'.  Result 1 admitted, 0 a
// sharing violation, -1 a lock the file system refused (`*error` set).
// Unless admitted, the caller closes `fd` without handing it on: the close
// lets go of whatever bytes and guard it took, so they are not unlocked
// one by one first (OFD locks go with the last descriptor of the open, and
// this one is the open's only descriptor but for an instant in a child
// forked meanwhile, whose exec closes it).
int AdmitOpen(int fd, bool guarded, unsigned access, unsigned share, int* error) {
  // An open that neither reads nor writes takes no part in sharing, as on
  // Windows: it is refused by nobody and refuses nobody.
  if ((access & (kAccessRead | kAccessWrite)) == 0) return 1;
  ByteSet mine = 0, theirs = 0;
  if (access & kAccessRead) mine |= Bit(kAccessReadByte), theirs |= Bit(kDenyReadByte);
  if (access & kAccessWrite) mine |= Bit(kAccessWriteByte), theirs |= Bit(kDenyWriteByte);
  if (!(share & kShareRead)) mine |= Bit(kDenyReadByte), theirs |= Bit(kAccessReadByte);
  if (!(share & kShareWrite)) mine |= Bit(kDenyWriteByte), theirs |= Bit(kAccessWriteByte);
  if (!(share & kShareDelete)) mine |= Bit(kDenyDeleteByte), theirs |= Bit(kAccessDeleteByte);
  Guard guard;
  if (guarded && gGuardOn.load(std::memory_order_relaxed) && !guard.Take(fd)) {
    SetError(error, ErrorFromLockErrno(errno));
    return -1;
  }
  if (!LockBytes(fd, mine)) {
    guard.LeaveToClose();
    // A share byte's read lock is refused only by a write lock, which only
    // a delete of the file in progress holds (see MarkHeldAtOnce).
    if (errno == EAGAIN || errno == EACCES) {
      SetError(error, kErrSharingViolation);
      return 0;
    }
    SetError(error, ErrorFromLockErrno(errno));
    return -1;
  }
  const int held = OthersHoldAny(fd, theirs);
  if (held == 0) return 1;
  guard.LeaveToClose();
  SetError(error, held > 0 ? kErrSharingViolation : ErrorFromLockErrno(errno));
  return held > 0 ? 0 : -1;
}

// Takes the delete byte.  A write lock where the descriptor can write, so
// that two deletes or renames of one file never hold it together: each
// checks that the name leads to its file once it holds the byte, and with
// the byte exclusive nobody honouring it can change what the name leads to
// before the check's unlink or rename.  A read-only descriptor can hold
// only a read lock, shared with other read-only deleters; those still
// check the name after taking the byte, which leaves the instant between
// that check and the unlink.  Another delete or rename holds the byte for
// an instant only, so a conflict is waited out for a while (never blocking
// in the kernel: two renames over each other hold one byte each and want
// the other's).  Result 1, or 0 with errno (EAGAIN: still held).
int LockDeleteByte(int fd) {
  struct flock lock = ByteRange(F_WRLCK, kAccessDeleteByte, 1);
  for (int tries = 1;; ++tries) {
    if (ShareFcntl(fd, F_OFD_SETLK, lock) == 0) return 1;
    if (errno == EBADF && lock.l_type == F_WRLCK) {
      lock.l_type = F_RDLCK;  // a read-only descriptor
      --tries;
      continue;
    }
    if ((errno != EAGAIN && errno != EACCES) || tries == 50) {
      if (errno == EACCES) errno = EAGAIN;
      return 0;
    }
    SleepMs(1);
  }
}

constexpr int kBackingOutLooks = 5;

// The delete byte taken on `fd` with nobody else denying delete.  An opener
// in the middle of its admission holds its bytes for an instant even when
// it is about to back out; with `recheckUnderGuard` a conflict is looked at
// once more after waiting for the guard, which such an opener (when it can
// write) holds until it is done, and then a few times more for a claim,
// which takes no guard.  Result 1, or 0 with `*error` (the byte
// released again).
int MarkForDelete(int fd, bool recheckUnderGuard, int* error) {
  if (!LockDeleteByte(fd)) {
    SetError(error, errno == EAGAIN ? kErrSharingViolation : ErrorFromLockErrno(errno));
    return 0;
  }
  int held = OthersHoldAny(fd, Bit(kDenyDeleteByte));
  if (held > 0 && recheckUnderGuard && gGuardOn.load(std::memory_order_relaxed)) {
    {
      Guard guard;
      if (guard.Take(fd)) held = OthersHoldAny(fd, Bit(kDenyDeleteByte));
    }
    // A claim (ClaimSharedAsListed) is admitted without the guard: one that
    // is backing out lets go of its bytes a moment later, so a few more
    // looks, a millisecond apart, tell it from a holder that stays.
    for (int look = 0; held > 0 && look < kBackingOutLooks; ++look) {
      SleepMs(1);
      held = OthersHoldAny(fd, Bit(kDenyDeleteByte));
    }
  }
  if (held == 0) return 1;
  const int e = errno;
  UnlockBytes(fd, kAccessDeleteByte, 1);
  SetError(error, held > 0 ? kErrSharingViolation : ErrorFromLockErrno(e));
  return 0;
}

// One try of HoldForDelete.  Result 1 held, 0 refused (`*error` set), -1
// when the name led to another file by the time the byte was held.
int TryHoldForDelete(const std::string& path, OwnedFd& holder, int* error) {
  bool canWrite = false;
  const int fd = OpenForDelete(path, &canWrite);
  if (fd < 0 && errno == ELOOP) return 1;  // a link: nobody holds share state in it
  if (fd < 0) {
    // A file that cannot be opened at all keeps its share state from us:
    // refused rather than deleted under whoever holds it.
    SetError(error, ErrorFromErrno(errno));
    return 0;
  }
  holder.fd = fd;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    SetError(error, kErrAccessDenied);
    return 0;
  }
  if (auto pause = gOpenPause.load()) pause(path);
  Guard guard;
  if (canWrite && gGuardOn.load(std::memory_order_relaxed) && !guard.Take(fd)) {
    SetError(error, ErrorFromLockErrno(errno));
    return 0;
  }
  if (!MarkForDelete(fd, false, error)) return 0;  // under the guard already where it can be
  // The name may have been given to another file (renamed over it) between
  // the open and the byte: that file's own share state decides, not this one's.
  struct stat now;
  if (lstat(path.c_str(), &now) != 0) {
    SetError(error, ErrorFromErrno(errno));
    return 0;
  }
  if (now.st_ino == st.st_ino && now.st_dev == st.st_dev) return 1;
  SetError(error, kErrSharingViolation);
  return -1;
}

// The file at `path` held for a delete or rename: its delete byte taken,
// nobody denying delete, and the name still leading to it.  Result 1 (fd
// kept in `holder`), 0 with `*error` (kErrFileNotFound for any missing
// name: the caller tells which).
int HoldForDelete(const std::string& path, OwnedFd& holder, int* error) {
  for (int tries = 1;; ++tries) {
    const int held = TryHoldForDelete(path, holder, error);
    if (held >= 0) return held;
    if (holder.fd >= 0) close(holder.Release());
    if (tries == 8) return 0;  // a name that keeps changing
  }
}

// A rename that never replaces: renameat2, or link and unlink where the
// file system does not know RENAME_NOREPLACE.  Result 0 or -1 with errno.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (gNoReplaceMissing.load(std::memory_order_relaxed)) {
    errno = EINVAL;
  } else {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
  }
  if (link(from.c_str(), to.c_str()) != 0) return -1;  // refuses an existing name
  if (unlink(from.c_str()) != 0) {
    const int e = errno;
    unlink(to.c_str());
    errno = e;
    return -1;
  }
  return 0;
}

int RenameResolved(const std::string& from, const std::string& to, bool replace, int* error) {
  OwnedFd source(-1);
  if (!HoldForDelete(from, source, error)) {
    if (error && *error == kErrFileNotFound) *error = NotFoundError(from, false);
    return 0;
  }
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
  int rc = replace || sameFile ? rename(from.c_str(), to.c_str()) : RenameNoReplace(from, to);
  if (rc != 0) {
    SetError(error, errno == ENOENT ? NotFoundError(to, false) : ErrorFromErrno(errno));
    return 0;
  }
  SetError(error, kErrNone);
  return 1;
}

// The directory found ignoring case, the last name as written.  New queue
// files are created by the thousand with names that never collide but in
// their one spelling; looking for another spelling of a name that is about
// to be created would cost a scan of the whole directory each time.
std::string ResolveParentOnly(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return path;
  return ResolvePath(path.substr(0, slash)) + path.substr(slash);
}

// "dir/~name<suffix>" beside `target`.
std::string Beside(const std::string& target, const char* suffix) {
  const size_t slash = target.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  return target.substr(0, nameStart) + "~" + target.substr(nameStart) + suffix;
}

// Gives the file at `target` (held for delete by the caller) the second
// name "~<name>.old", replacing one a move that did not finish left.
// Result 1 with `*second` the name (empty on a file system without hard
// links), 0 with `*error`.
int KeepUnderSecondName(const std::string& target, std::string& second, int* error) {
  const std::string name = Beside(target, ".old");
  int rc = link(target.c_str(), name.c_str());
  if (rc != 0 && errno == EEXIST) {
    int e = kErrNone;
    if (!DeleteSharedFileAsListed(name, &e)) {
      SetError(error, e);
      return 0;
    }
    rc = link(target.c_str(), name.c_str());
  }
  if (rc != 0 && (errno == EPERM || errno == EOPNOTSUPP)) return 1;  // no hard links here
  if (rc != 0) {
    SetError(error, ErrorFromErrno(errno));
    return 0;
  }
  second = name;
  return 1;
}

// Removes `path` when it is still the file `st` describes.
void UnlinkIfSame(const std::string& path, const struct stat& st) {
  struct stat now;
  if (stat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev)
    unlink(path.c_str());
}

// A file this open made under its name (where the file system cannot make
// unnamed files) and was then refused: refused because another open got in
// between the creation and this admission, and that open may hold the file
// now, or may have written into it and gone.  The file goes only when it is
// still empty and no other open holds share state in it, tested under the
// guard and removed before the guard is let go: an opener that can write
// takes its bytes only under the guard, so it either shows in the test (and
// keeps the file) or takes its bytes after the name is gone and then finds
// the name missing.  Where the file system refuses the test, nobody could
// have been admitted with share state either, and the empty file goes.
void RemoveUnlessHeld(int fd, bool canWrite, const std::string& path, const struct stat& st) {
  Guard guard;
  const bool guardable = canWrite && gGuardOn.load(std::memory_order_relaxed);
  const int held =
      guardable && !guard.Take(fd)
          ? -1
          : OthersHoldRange(fd, kAccessReadByte, kDenyDeleteByte - kAccessReadByte + 1);
  struct stat now;
  if (held <= 0 && fstat(fd, &now) == 0 && now.st_size == 0) UnlinkIfSame(path, st);
}

// What an open made: nothing, a file under its name, or a file without a
// name yet that it links under the name once admitted.
enum class Made { kNothing, kNamed, kUnnamed };

// A new file without a name in the directory of `path` (O_TMPFILE), so that
// nobody can open it before its maker holds its share state.  Result the
// descriptor, or -1 with errno.
int OpenUnnamed(const std::string& path) {
  if (gUnnamedMissing.load(std::memory_order_relaxed)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  return open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0660);
}

// Gives the unnamed file `fd` the name `path`, never replacing a file there.
// Result 0 or -1 with errno (EEXIST: the name is taken; EOPNOTSUPP: no
// /proc to link through).
int LinkUnnamed(int fd, const std::string& path) {
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno == ENOENT && access("/proc/self/fd", F_OK) != 0) errno = EOPNOTSUPP;
  return -1;
}

// A new file for `path`: unnamed where the file system allows it, else
// created under the name (refusing an existing one).  An unnamed file that
// cannot be made for another reason (a directory removed meanwhile gives
// EPERM) is made named, so that the caller meets the errors of a plain
// create.  Result the descriptor, or -1 with errno.
int CreateForLocks(const std::string& path, unsigned access, bool* canWrite, Made* made) {
  int fd = OpenUnnamed(path);
  if (fd >= 0) {
    *canWrite = true;
    *made = Made::kUnnamed;
    return fd;
  }
  fd = OpenForLocks(path, O_CREAT | O_EXCL, access, canWrite);
  if (fd >= 0) *made = Made::kNamed;
  return fd;
}

// Opens `path` as the disposition says, without any look-up.  Result the
// descriptor, or -1 with errno; `*made` tells a file this call made.  An
// unnamed new file has not been looked for under its name: its link tells.
int OpenByDisposition(const std::string& path, Disposition disposition, unsigned access,
                      bool* canWrite, Made* made) {
  *made = Made::kNothing;
  switch (disposition) {
    case Disposition::kCreateNew:
      return CreateForLocks(path, access, canWrite, made);
    case Disposition::kOpenExisting:
    case Disposition::kTruncateExisting:
      return OpenForLocks(path, 0, access, canWrite);
    case Disposition::kCreateAlways:
    case Disposition::kOpenAlways:
      break;
  }
  // Existing or new: exclusive creation tells the two apart, and a file
  // that appears or goes between the two tries is tried again.
  for (int tries = 0; tries < 8; ++tries) {
    int fd = OpenForLocks(path, 0, access, canWrite);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = CreateForLocks(path, access, canWrite, made);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Opens the descriptor: the name as written first, and only when it is not
// there (and the caller did not take it from a listing) the name found
// ignoring case.  Result the descriptor, or -1 with errno; `*name` is the
// name opened.
int OpenDescriptor(const std::string& path, Disposition disposition, unsigned access, bool asListed,
                   std::string* name, bool* canWrite, Made* made) {
  *name = path;
  *made = Made::kNothing;
  const bool mayCreate =
      disposition == Disposition::kCreateAlways || disposition == Disposition::kOpenAlways;
  if (asListed) return OpenByDisposition(path, disposition, access, canWrite, made);
  if (disposition == Disposition::kCreateNew) {
    int fd = OpenByDisposition(path, disposition, access, canWrite, made);
    if (fd >= 0 || errno != ENOENT) return fd;
    *name = ResolveParentOnly(path);  // the directory in another case
    if (*name == path) {
      errno = ENOENT;
      return -1;
    }
    return OpenByDisposition(*name, disposition, access, canWrite, made);
  }
  // An existing file as written, before any look-up and before anything is
  // made under a spelling that exists in another case.
  int fd = OpenForLocks(path, 0, access, canWrite);
  if (fd >= 0 || errno != ENOENT) return fd;
  *name = ResolvePath(path);
  if (*name == path && !mayCreate) {
    errno = ENOENT;
    return -1;
  }
  return OpenByDisposition(*name, disposition, access, canWrite, made);
}

}  // namespace

// The calls that read and set SharedFile's private state.
struct SharedFileInternals {
  // Result 1 open, 0 refused (`*error` set), -1 when another file took the
  // name while this try was being admitted.
  // `guarded`: admission waits for the guard (see AdmitOpen); a claim goes
  // without it.
  static int TryOpen(const std::string& path, unsigned access, unsigned share,
                     Disposition disposition, bool asListed, bool guarded, SharedFile& out,
                     int* error) {
    std::string name;
    bool canWrite = false;
    Made made = Made::kNothing;
    const int fd = OpenDescriptor(path, disposition, access, asListed, &name, &canWrite, &made);
    const bool created = made != Made::kNothing;
    if (fd < 0) {
      SetError(error, errno == ENOENT ? NotFoundError(name, asListed) : ErrorFromErrno(errno));
      return 0;
    }
    OwnedFd owned(fd);
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      SetError(error, kErrAccessDenied);
      return 0;
    }
    // Shared between the services by group, whatever the creator's mask.
    if (created && (st.st_mode & 07777) != 0660) fchmod(fd, 0660);
    if (auto pause = gOpenPause.load()) pause(name);
    const int admitted = AdmitOpen(fd, guarded && canWrite && !created, access, share, error);
    if (admitted != 1) {
      // Refused in the instant after this open made the file: unless the
      // open that got in holds it, it would be left behind empty.
      if (made == Made::kNamed) RemoveUnlessHeld(fd, canWrite, name, st);
      return 0;
    }
    // A new file gets its name only now, with this open's share state held:
    // nobody can have opened it before.  A name taken meanwhile is an
    // existing file after all.
    if (made == Made::kUnnamed && LinkUnnamed(fd, name) != 0) {
      const int e = errno;
      if (e == EEXIST && disposition == Disposition::kCreateNew) {
        SetError(error, kErrFileExists);
        return 0;
      }
      if (e == EOPNOTSUPP) gUnnamedMissing.store(true);  // made named from now on
      if (e == EEXIST || e == EOPNOTSUPP) {
        SetError(error, kErrSharingViolation);
        return -1;
      }
      SetError(error, e == ENOENT ? NotFoundError(name, asListed) : ErrorFromErrno(e));
      return 0;
    }
    // The name may have gone meanwhile: a delete or rename that checked the
    // file before this open held anything finished unhindered, or a refused
    // maker took its new file away again.  Such an open would hold a file
    // that is no longer there, or no longer under this name, while the one
    // who took it away believes nobody has it.  An open that may create
    // tries again and makes the file anew.
    // A file this open linked itself had no name before it was admitted:
    // nobody can have taken it away unseen.
    struct stat now = st;
    if (made != Made::kUnnamed && stat(name.c_str(), &now) != 0) {
      const bool mayCreate = disposition == Disposition::kCreateNew ||
                             disposition == Disposition::kCreateAlways ||
                             disposition == Disposition::kOpenAlways;
      if (errno == ENOENT && mayCreate) {
        SetError(error, kErrSharingViolation);
        return -1;
      }
      SetError(error, NotFoundError(name, asListed));
      return 0;
    }
    if (now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
      SetError(error, kErrSharingViolation);
      return -1;
    }
    // Truncation only once admitted: a refused open must not touch the data.
    const bool truncate = !created && (disposition == Disposition::kCreateAlways ||
                                       disposition == Disposition::kTruncateExisting);
    if (truncate && ftruncate(fd, 0) != 0) {
      SetError(error, ErrorFromErrno(errno));
      return 0;
    }
    out.fd_ = owned.Release();
    out.path_ = std::move(name);
    out.access_ = access;
    out.share_ = share;
    out.device_ = static_cast<uint64_t>(st.st_dev);
    out.inode_ = static_cast<uint64_t>(st.st_ino);
    // The size looked at after admission stays while this open refuses
    // writers to everyone else (an open without access takes no part).
    const bool othersMayWrite = (share & kShareWrite) || !(access & (kAccessRead | kAccessWrite));
    out.size_ = othersMayWrite ? -1 : truncate ? 0 : static_cast<int64_t>(now.st_size);
    out.modified_ = othersMayWrite || truncate ? -1 : static_cast<int64_t>(now.st_mtime);
    SetError(error, kErrNone);
    return 1;
  }

  // An unnamed file cannot have been opened by anyone else, so its share
  // state is taken without looking for others' (no check, no guard).
  static int CreateUnnamed(const std::string& dir, unsigned share, SharedFile& out, int* error) {
    out.Close();
    // The link goes through /proc: without it an unnamed file, written in
    // full, could never be given its name.
    static const bool procThere = access("/proc/self/fd", F_OK) == 0;
    if (!procThere || gUnnamedMissing.load(std::memory_order_relaxed)) {
      SetError(error, kErrNotSupported);
      return 0;
    }
    std::string where = dir.empty() ? std::string(".") : dir;
    int fd = open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0660);
    if (fd < 0 && errno == ENOENT) {
      const std::string resolved = ResolvePath(where);
      if (resolved != where) fd = open(resolved.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0660);
    }
    if (fd < 0) {
      const int e = errno;
      // EISDIR and EOPNOTSUPP: a kernel or file system without O_TMPFILE.
      SetError(error, e == EISDIR || e == EOPNOTSUPP || e == EINVAL ? kErrNotSupported
                      : e == ENOENT                                 ? kErrPathNotFound
                                                                    : ErrorFromErrno(e));
      return 0;
    }
    OwnedFd owned(fd);
    // Under the program's group mask the mode is right as made; the file's
    // identity is looked up only if ever needed (NameStillLeadsHere).
    if (!GroupAccessInUse()) {
      struct stat st;
      if (fstat(fd, &st) != 0) {
        SetError(error, ErrorFromErrno(errno));
        return 0;
      }
      if ((st.st_mode & 07777) != 0660) fchmod(fd, 0660);
    }
    const unsigned access = kAccessRead | kAccessWrite;
    ByteSet mine = Bit(kAccessReadByte) | Bit(kAccessWriteByte);
    if (!(share & kShareRead)) mine |= Bit(kDenyReadByte);
    if (!(share & kShareWrite)) mine |= Bit(kDenyWriteByte);
    if (!(share & kShareDelete)) mine |= Bit(kDenyDeleteByte);
    // Sharing nothing, the file turns away every opener and deleter already,
    // so the delete byte can join the others in one lock: a deleter meeting
    // it retries a few milliseconds and is then refused, as it would be at
    // once by the deny byte.
    if (share == 0) mine |= Bit(kAccessDeleteByte);
    if (!LockBytes(fd, mine)) {
      SetError(error, ErrorFromLockErrno(errno));
      return 0;
    }
    out.fd_ = owned.Release();
    out.path_.clear();
    out.access_ = access;
    out.share_ = share;
    out.device_ = out.inode_ = 0;  // not known yet
    out.size_ = share & kShareWrite ? -1 : 0;
    SetError(error, kErrNone);
    return 1;
  }

  static int Link(SharedFile& file, const std::string& to, int* error) {
    if (!file.IsOpen() || !file.path_.empty()) {
      SetError(error, kErrInvalidHandle);
      return 0;
    }
    std::string target = to;
    int rc = LinkUnnamed(file.fd_, target);
    if (rc != 0 && errno == ENOENT) {
      std::string resolved = ResolveParentOnly(to);  // the directory in another case
      if (resolved != target) {
        target = std::move(resolved);
        rc = LinkUnnamed(file.fd_, target);
      }
    }
    if (rc != 0) {
      const int e = errno;
      if (e == EOPNOTSUPP) gUnnamedMissing.store(true);  // made named from now on
      SetError(error, e == EOPNOTSUPP ? kErrNotSupported
                      : e == ENOENT   ? kErrPathNotFound
                                      : ErrorFromErrno(e));
      return 0;
    }
    file.path_ = std::move(target);
    SetError(error, kErrNone);
    return 1;
  }

  static int64_t Size(SharedFile& file) {
    if (file.size_ >= 0 && file.IsOpen()) return file.size_;
    struct stat st;
    if (fstat(file.fd_, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
  }
  static int64_t Modified(const SharedFile& file) {
    if (file.modified_ >= 0 && file.IsOpen()) return file.modified_;
    struct stat st;
    if (fstat(file.fd_, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_mtime);
  }
  // A write or truncation of this open's own: the size and time are looked
  // at anew.
  static void SizeChanged(SharedFile& file) { file.size_ = file.modified_ = -1; }

  // A file replaced under its name (a new file renamed over it, as settings
  // and account files are rewritten) is opened anew, so the opener gets what
  // the name holds now.  A name that keeps changing is given up on as a
  // sharing violation, to be met again later.
  static int Open(const std::string& path, unsigned access, unsigned share, Disposition disposition,
                  bool asListed, SharedFile& out, int* error, bool guarded = true) {
    constexpr int kTries = 8;
    out.Close();
    for (int attempt = 1;; ++attempt) {
      const int result = TryOpen(path, access, share, disposition, asListed, guarded, out, error);
      if (result >= 0) return result;
      if (attempt == kTries) return 0;
    }
  }

  // An open that has access and shares nothing: every other open with
  // access was refused or refused it, so nobody else holds share state in
  // the file and nobody who honours it can take the name away.
  static bool HoldsAlone(const SharedFile& file) {
    return (file.access_ & (kAccessRead | kAccessWrite)) != 0 && file.share_ == 0;
  }

  // Whether the name still leads to the file: needed only where this open
  // lets others delete (and so rename) it.
  static bool NameStillLeadsHere(SharedFile& file) {
    if (!(file.share_ & kShareDelete)) return true;
    struct stat st;
    if (file.inode_ == 0) {  // a file made unnamed: its identity not asked for yet
      if (fstat(file.fd_, &st) != 0) return false;
      file.device_ = static_cast<uint64_t>(st.st_dev);
      file.inode_ = static_cast<uint64_t>(st.st_ino);
    }
    return stat(file.path_.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_ino) == file.inode_ &&
           static_cast<uint64_t>(st.st_dev) == file.device_;
  }

  // Takes the delete byte where others may hold share state.  Result 1
  // (`*marked` telling whether a byte was taken), 0 with `*error`.
  static int Mark(SharedFile& file, bool* marked, int* error) {
    *marked = false;
    if (!file.IsOpen()) {
      SetError(error, kErrInvalidHandle);
      return 0;
    }
    if (HoldsAlone(file)) return 1;
    if (!MarkForDelete(file.fd_, true, error)) return 0;
    *marked = true;
    if (NameStillLeadsHere(file)) return 1;
    UnlockBytes(file.fd_, kAccessDeleteByte, 1);
    *marked = false;
    SetError(error, kErrFileNotFound);
    return 0;
  }

  // With `keptOld` (and `replace`), a target that is replaced first gets a
  // second name, "~<name>.old" beside it, kept in `*keptOld` (left empty
  // when there was no target), so that the caller can put it back.
  static int Rename(SharedFile& file, const std::string& to, bool replace, int* error,
                    std::string* keptOld = nullptr) {
    if (keptOld) keptOld->clear();
    bool marked = false;
    if (!Mark(file, &marked, error)) return 0;
    struct Unmark {
      int fd;
      bool on;
      ~Unmark() {
        if (on) UnlockBytes(fd, kAccessDeleteByte, 1);
      }
    } unmark{file.fd_, marked};
    std::string target = to;
    bool refused = false;  // a replaced target's opens forbid it: `*error` set
    auto attempt = [&]() -> int {
      if (!replace) return RenameNoReplace(file.path_, target);
      OwnedFd old(-1);
      int e = kErrNone;
      const int held = HoldForDelete(target, old, &e);
      if (!held && e != kErrFileNotFound) {
        SetError(error, e);
        refused = true;
        return -1;
      }
      if (held && keptOld && !KeepUnderSecondName(target, *keptOld, error)) {
        refused = true;
        return -1;
      }
      if (rename(file.path_.c_str(), target.c_str()) == 0) return 0;
      const int renameErrno = errno;
      if (keptOld && !keptOld->empty()) {
        unlink(keptOld->c_str());
        keptOld->clear();
      }
      errno = renameErrno;
      return -1;
    };
    int rc = attempt();
    if (rc != 0 && !refused && errno == ENOENT) {
      // The target's directory may exist in another case.
      std::string resolved = ResolveParentOnly(to);
      if (resolved != target) {
        target = std::move(resolved);
        rc = attempt();
      }
    }
    if (rc != 0) {
      if (refused) return 0;
      const int e = errno;
      struct stat st;
      SetError(error, e != ENOENT                          ? ErrorFromErrno(e)
                      : stat(file.path_.c_str(), &st) != 0 ? kErrFileNotFound
                                                           : kErrPathNotFound);
      return 0;
    }
    file.path_ = std::move(target);
    SetError(error, kErrNone);
    return 1;
  }

  // The delete mark in one call, for a holder that refuses delete to
  // others (so its name cannot have been taken away, and no other holder
  // can be one that lets the holder write but denies reading or writing):
  // a write lock from the delete byte through the deny-delete byte is
  // granted only while nobody else holds any of them, which is just what
  // MarkForDelete's lock and test establish -- no other delete in
  // progress, nobody denying delete.  Meanwhile the holder's own bytes in
  // that span are write locks too, which refuse new openers as a delete
  // in progress does.  Result 1 marked so (undo with UnmarkHeldAtOnce), 0
  // when the one call was refused and the two-step mark must decide.
  static int MarkHeldAtOnce(SharedFile& file) {
    if ((file.share_ & kShareDelete) || !(file.access_ & (kAccessRead | kAccessWrite))) return 0;
    if (gLockFailure.load(std::memory_order_relaxed) != 0) return 0;
    struct flock lock =
        ByteRange(F_WRLCK, kAccessDeleteByte, kDenyDeleteByte - kAccessDeleteByte + 1);
    return ShareFcntl(file.fd_, F_OFD_SETLK, lock) == 0 ? 1 : 0;
  }
  // Puts back the holder's own bytes after MarkHeldAtOnce when the delete
  // did not happen: the span released, and its own read locks taken again.
  static void UnmarkHeldAtOnce(SharedFile& file) {
    UnlockBytes(file.fd_, kAccessDeleteByte, kDenyDeleteByte - kAccessDeleteByte + 1);
    ByteSet own = 0;
    if (!(file.share_ & kShareRead)) own |= Bit(kDenyReadByte);
    if (!(file.share_ & kShareWrite)) own |= Bit(kDenyWriteByte);
    own |= Bit(kDenyDeleteByte);  // MarkHeldAtOnce is only for holders denying delete
    LockBytes(file.fd_, own);
  }

  static int Delete(SharedFile& file, int* error) {
    bool marked = false;
    bool atOnce = false;
    if (!file.IsOpen()) {
      SetError(error, kErrInvalidHandle);
      return 0;
    }
    if (!HoldsAlone(file) && MarkHeldAtOnce(file))
      atOnce = true;
    else if (!Mark(file, &marked, error))
      return 0;
    if (unlink(file.path_.c_str()) != 0) {
      const int e = errno;
      if (atOnce) UnmarkHeldAtOnce(file);
      if (marked) UnlockBytes(file.fd_, kAccessDeleteByte, 1);
      SetError(error, ErrorFromErrno(e));
      return 0;
    }
    SetError(error, kErrNone);
    return 1;
  }
};

SharedFile::~SharedFile() {
  Close();
}

SharedFile::SharedFile(SharedFile&& other) noexcept
    : fd_(other.fd_),
      path_(std::move(other.path_)),
      access_(other.access_),
      share_(other.share_),
      device_(other.device_),
      inode_(other.inode_),
      size_(other.size_),
      modified_(other.modified_) {
  other.fd_ = -1;
}

SharedFile& SharedFile::operator=(SharedFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    access_ = other.access_;
    share_ = other.share_;
    device_ = other.device_;
    inode_ = other.inode_;
    size_ = other.size_;
    modified_ = other.modified_;
    other.fd_ = -1;
  }
  return *this;
}

void SharedFile::Close() {
  if (fd_ >= 0) close(fd_);  // releases every lock of this open
  fd_ = -1;
  path_.clear();
  access_ = share_ = 0;
  device_ = inode_ = 0;
  size_ = -1;
  modified_ = -1;
}

int OpenShared(const std::string& path, unsigned access, unsigned share, Disposition disposition,
               SharedFile& out, int* error) {
  return SharedFileInternals::Open(path, access, share, disposition, false, out, error);
}

int OpenSharedAsListed(const std::string& path, unsigned access, unsigned share,
                       Disposition disposition, SharedFile& out, int* error) {
  return SharedFileInternals::Open(path, access, share, disposition, true, out, error);
}

int ClaimSharedAsListed(const std::string& path, SharedFile& out, int* error) {
  return SharedFileInternals::Open(path, kAccessRead | kAccessWrite, kShareRead,
                                   Disposition::kOpenExisting, true, out, error, false);
}

int CreateUnnamedShared(const std::string& dir, unsigned share, SharedFile& out, int* error) {
  return SharedFileInternals::CreateUnnamed(dir, share, out, error);
}

int LinkHeldFile(SharedFile& file, const std::string& to, int* error) {
  return SharedFileInternals::Link(file, to, error);
}

int RenameHeldFile(SharedFile& file, const std::string& to, int* error) {
  return SharedFileInternals::Rename(file, to, false, error);
}

int ReplaceWithHeldFile(SharedFile& file, const std::string& to, int* error) {
  return SharedFileInternals::Rename(file, ResolvePath(to), true, error);
}

int DeleteHeldFile(SharedFile& file, int* error) {
  return SharedFileInternals::Delete(file, error);
}

int LockSharedRange(SharedFile& file, int64_t offset, int64_t length, uint32_t waitMs) {
  if (!file.IsOpen() || length <= 0) return 0;
  struct flock lock = ByteRange(F_WRLCK, static_cast<off_t>(offset), static_cast<off_t>(length));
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
  struct flock lock = ByteRange(F_UNLCK, static_cast<off_t>(offset), static_cast<off_t>(length));
  fcntl(file.Fd(), F_OFD_SETLK, &lock);
}

void SetOpenSharedPauseForTests(void (*pause)(const std::string& path)) {
  gOpenPause.store(pause);
}

void SetShareLockFailureForTests(int errnoValue) {
  gLockFailure.store(errnoValue);
}

void SetAdmissionGuardForTests(bool on) {
  gGuardOn.store(on);
}

void SetNoReplaceRenameMissingForTests(bool missing) {
  gNoReplaceMissing.store(missing);
}

void SetUnnamedFilesMissingForTests(bool missing) {
  gUnnamedMissing.store(missing);
}

void SetOpenAccessDeniedForTests(unsigned access) {
  gOpenDenied.store(access);
}

void SetMoveSourceDeleteFailureForTests(int errnoValue) {
  gMoveSourceDeleteFailure.store(errnoValue);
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
  SharedFileInternals::SizeChanged(file);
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
  return SharedFileInternals::Size(file);
}

int64_t ModifiedTimeShared(const SharedFile& file) {
  return SharedFileInternals::Modified(file);
}

int TruncateShared(SharedFile& file, int64_t size) {
  SharedFileInternals::SizeChanged(file);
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

namespace {

int DeleteByName(const std::string& path, bool asListed, int* error) {
  std::string name = path;
  OwnedFd holder(-1);
  int e = kErrNone;
  if (!HoldForDelete(name, holder, &e)) {
    // Not there as written: the name found ignoring case, unless the
    // caller took it from a listing and it is simply gone.
    if (e == kErrFileNotFound && !asListed) {
      name = ResolvePath(path);
      if (name != path && HoldForDelete(name, holder, &e)) e = kErrNone;
    }
    if (e != kErrNone) {
      SetError(error, e == kErrFileNotFound ? NotFoundError(name, asListed) : e);
      return 0;
    }
  }
  if (unlink(name.c_str()) != 0) {
    SetError(error, errno == ENOENT ? NotFoundError(name, asListed) : ErrorFromErrno(errno));
    return 0;
  }
  SetError(error, kErrNone);
  return 1;
}

// Copies the open `source` into a new temporary beside `to`, flushed and
// with the source's times, and renames it into place (over an existing
// target only when `replace`).  `placed` is left holding the new file,
// unshared.  Any failure removes the temporary.  With `keptOld` a replaced
// target is kept under a second name (see SharedFileInternals::Rename).
// Result 1 or 0.
int CopyIntoPlace(SharedFile& source, const std::string& to, bool replace, SharedFile& placed,
                  int* error, std::string* keptOld = nullptr) {
  const std::string target = replace ? ResolvePath(to) : ResolveParentOnly(to);
  const std::string temporary = Beside(target, ".tmp");
  int e = kErrNone;
  if (!OpenSharedAsListed(temporary, kAccessRead | kAccessWrite, 0, Disposition::kCreateNew, placed,
                          &e)) {
    // One left by a copy that did not finish goes; a copy still running
    // holds its temporary unshared and keeps it.
    if (e != kErrFileExists || !DeleteSharedFileAsListed(temporary, error) ||
        !OpenSharedAsListed(temporary, kAccessRead | kAccessWrite, 0, Disposition::kCreateNew,
                            placed, error)) {
      if (e != kErrFileExists) SetError(error, e);
      return 0;
    }
  }
  struct Remover {
    SharedFile& file;
    bool armed = true;
    ~Remover() {
      if (armed) DeleteHeldFile(file);
      if (armed) file.Close();
    }
  } remover{placed};
  if (SeekShared(source, 0, 0) != 0) {
    SetError(error, kErrOther);
    return 0;
  }
  char buffer[65536];
  for (;;) {
    const long n = ReadShared(source, buffer, sizeof buffer, error);
    if (n < 0) return 0;
    if (n == 0) break;
    if (WriteShared(placed, buffer, static_cast<size_t>(n), error) != n) return 0;
  }
  struct stat st;
  if (fstat(source.Fd(), &st) == 0) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(placed.Fd(), times);
  }
  if (!FlushShared(placed)) {
    SetError(error, ErrorFromErrno(errno));
    return 0;
  }
  if (!SharedFileInternals::Rename(placed, target, replace, error, keptOld)) return 0;
  remover.armed = false;
  return 1;
}

}  // namespace

int DeleteSharedFile(const std::string& path, int* error) {
  return DeleteByName(path, false, error);
}

int DeleteSharedFileAsListed(const std::string& path, int* error) {
  return DeleteByName(path, true, error);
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
  // Across file systems.  The source is held against writers and deleters
  // from before the copy until it is gone, so what arrives is what left.
  SharedFile source;
  if (!OpenShared(from, kAccessRead, kShareRead, Disposition::kOpenExisting, source, error))
    return 0;
  // A source whose directory this caller may not change could not go after
  // the copy: refused before anything is copied (where the target's file
  // system cannot keep a replaced target under a second name, this is what
  // keeps it).
  const size_t slash = source.Path().rfind('/');
  const std::string sourceDir = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                                           : source.Path().substr(0, slash);
  if (faccessat(AT_FDCWD, sourceDir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    SetError(error, ErrorFromErrno(errno));
    return 0;
  }
  bool marked = false;
  if (!SharedFileInternals::Mark(source, &marked, error)) return 0;
  // A target the copy replaces stays reachable under a second name until
  // the source is gone: a source that will not go means the move did not
  // happen, and the old target is put back.
  SharedFile placed;
  std::string keptOld;
  if (!CopyIntoPlace(source, to, replace, placed, error, &keptOld)) return 0;
  int deleted = 0;
  if (const int injected = gMoveSourceDeleteFailure.load(std::memory_order_relaxed)) {
    SetError(error, ErrorFromErrno(injected));
  } else {
    deleted = DeleteHeldFile(source, error);
  }
  if (!deleted) {
    // The copy goes rather than leave the file in two places; the old
    // target's second name takes its place again in one step.
    // (Where even that rename fails, the old target stays under its second name.)
    if (keptOld.empty())
      DeleteHeldFile(placed);
    else
      rename(keptOld.c_str(), placed.Path().c_str());
    return 0;
  }
  if (!keptOld.empty()) unlink(keptOld.c_str());
  SetError(error, kErrNone);
  return 1;
}

int CopyFileShared(const std::string& from, const std::string& to, bool failIfExists, int* error) {
  SharedFile source;
  if (!OpenShared(from, kAccessRead, kShareRead, Disposition::kOpenExisting, source, error))
    return 0;
  SharedFile placed;
  if (!CopyIntoPlace(source, to, !failIfExists, placed, error)) return 0;
  SetError(error, kErrNone);
  return 1;
}

// Status blocks in POSIX shared memory.  A Windows mapping dies with its last
// process; a POSIX object outlives a crash.  So the creator holds an OFD
// write lock on the object for as long as it lives: a later creator that can
// take the lock knows the owner is gone and takes the block over, and
// readers treat an unlocked block as absent.
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/file_names.h"
#include "platform/shared_file.h"

namespace {

constexpr off_t kOwnerByte = 0;

// FNV-1a is written out rather than taken from std::hash, whose values may
// differ between builds: every program must compute the same name.
constexpr uint64_t kFnvOffsetBasis = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

uint64_t Fnv1a64(const std::string& text) {
  uint64_t hash = kFnvOffsetBasis;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= kFnvPrime;
  }
  return hash;
}

std::string CanonicalDirectory(const std::string& dataDir) {
  std::error_code error;
  std::filesystem::path path = std::filesystem::weakly_canonical(ResolvePath(dataDir), error);
  if (error) path = std::filesystem::absolute(dataDir, error).lexically_normal();
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string ObjectName(const std::string& name) {
  return "/" + name;
}

int SetOwnerLock(int fd) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kOwnerByte;
  lock.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 1 : 0;
}

int OwnerAlive(int fd) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kOwnerByte;
  lock.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return 0;
  return lock.l_type != F_UNLCK ? 1 : 0;
}

// 1 when the name still leads to the object open on `fd` (an owner that
// closed may have removed it between our open and our lock).
int NameStillOurs(const std::string& objectName, int fd) {
  int check = shm_open(objectName.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (check < 0) return 0;
  struct stat a, b;
  int same =
      fstat(fd, &a) == 0 && fstat(check, &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
  close(check);
  return same;
}

int MapBlock(int fd, size_t size, volatile uint8_t** bytes) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return 0;
  *bytes = static_cast<volatile uint8_t*>(p);
  return 1;
}

int ErrnoToError(int e) {
  switch (e) {
    case ENOENT:
      return kErrFileNotFound;
    case EACCES:
    case EPERM:
      return kErrAccessDenied;
    case ENOMEM:
    case ENOSPC:
    case EMFILE:
    case ENFILE:
      return kErrNoSystemResources;
    default:
      return kErrOther;
  }
}

}  // namespace

SharedBlock::~SharedBlock() {
  Close();
}

SharedBlock::SharedBlock(SharedBlock&& other) noexcept
    : bytes_(other.bytes_),
      size_(other.size_),
      fd_(other.fd_),
      owner_(other.owner_),
      name_(std::move(other.name_)) {
  other.bytes_ = nullptr;
  other.size_ = 0;
  other.fd_ = -1;
  other.owner_ = false;
}

SharedBlock& SharedBlock::operator=(SharedBlock&& other) noexcept {
  if (this != &other) {
    Close();
    bytes_ = other.bytes_;
    size_ = other.size_;
    fd_ = other.fd_;
    owner_ = other.owner_;
    name_ = std::move(other.name_);
    other.bytes_ = nullptr;
    other.size_ = 0;
    other.fd_ = -1;
    other.owner_ = false;
  }
  return *this;
}

void SharedBlock::Close() {
  if (bytes_) munmap(const_cast<uint8_t*>(bytes_), size_);
  // The name goes while the lock is still held, so no creator can take over
  // an object that is about to vanish.
  if (owner_) shm_unlink(ObjectName(name_).c_str());
  if (fd_ >= 0) close(fd_);
  bytes_ = nullptr;
  size_ = 0;
  fd_ = -1;
  owner_ = false;
  name_.clear();
}

int CreateSharedBlock(const std::string& name, size_t size, SharedBlock& out, int* error) {
  out.Close();
  std::string objectName = ObjectName(name);
  for (int attempt = 0; attempt < 10; ++attempt) {
    int fd = shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0) {
      if (error) *error = ErrnoToError(errno);
      return kBlockCreateFailed;
    }
    if (!SetOwnerLock(fd)) {
      int e = errno;
      close(fd);
      if (e == EAGAIN || e == EACCES) return kBlockExists;
      if (error) *error = ErrnoToError(e);
      return kBlockCreateFailed;
    }
    if (!NameStillOurs(objectName, fd)) {
      close(fd);
      continue;
    }
    fchmod(fd, 0660);  // the configuration program opens it too
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
      if (error) *error = ErrnoToError(errno);
      close(fd);
      return kBlockCreateFailed;
    }
    volatile uint8_t* bytes = nullptr;
    if (!MapBlock(fd, size, &bytes)) {
      if (error) *error = ErrnoToError(errno);
      shm_unlink(objectName.c_str());
      close(fd);
      return kBlockMapFailed;
    }
    // A block left by a dead owner starts over.
    for (size_t i = 0; i < size; ++i) bytes[i] = 0;
    out.bytes_ = bytes;
    out.size_ = size;
    out.fd_ = fd;
    out.owner_ = true;
    out.name_ = name;
    if (error) *error = kErrNone;
    return kBlockCreated;
  }
  if (error) *error = kErrOther;
  return kBlockCreateFailed;
}

std::string SharedBlockNameFor(const std::string& base, const std::string& dataDir) {
  char digest[24];
  std::snprintf(digest, sizeof digest, "_%016" PRIX64, Fnv1a64(CanonicalDirectory(dataDir)));
  return base + digest;
}

int OpenSharedBlock(const std::string& name, size_t size, SharedBlock& out, int* error) {
  out.Close();
  int fd = shm_open(ObjectName(name).c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = ErrnoToError(errno);
    return 0;
  }
  struct stat st;
  // A block whose owner died is no block, as a mapping would be gone.
  if (!OwnerAlive(fd) || fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < size) {
    close(fd);
    if (error) *error = kErrFileNotFound;
    return 0;
  }
  volatile uint8_t* bytes = nullptr;
  if (!MapBlock(fd, size, &bytes)) {
    if (error) *error = ErrnoToError(errno);
    close(fd);
    return 0;
  }
  out.bytes_ = bytes;
  out.size_ = size;
  out.fd_ = fd;
  out.owner_ = false;
  out.name_ = name;
  if (error) *error = kErrNone;
  return 1;
}

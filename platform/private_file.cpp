// Private staging files and the containment check (see private_file.h).
#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace {

// Writes bytes to a file that only its owner may open, reads them back, and tests whether one path
// lies below a directory. StagePrivateFile creates the file, nameless if it can, and a Descriptor
// closes it on each later return. WriteAll and ReadAll share that one descriptor, so the bytes
// read back come from the very file just written. IsPathInside compares resolved paths as text.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t done = write(fd, bytes.data(), bytes.size());
    if (done < 0 && errno == EINTR) continue;
    // Zero bytes written counts as failure, since going on could loop forever without progress.
    if (done <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(done));
  }
  return true;
}

bool ReadAll(int fd, size_t expected, std::string& out) {
  out.assign(expected, '\0');
  size_t at = 0;
  while (at < expected) {
    // pread takes its own offset, so the position the write left at the end does not matter.
    const ssize_t got = pread(fd, out.data() + at, expected - at, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    at += static_cast<size_t>(got);
  }
  out.resize(at);
  return at == expected;
}

std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

}  // namespace

int StagePrivateFile(const std::string& path, std::string_view bytes, bool keep,
                     std::string& readBack) {
  readBack.clear();
  const std::string dir = DirectoryOf(path);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return 0;
  int fd = -1;
  bool named = true;
  if (!keep) {
    fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // Only a file made under a name needs the unlink below.
    named = fd < 0;
  }
  if (fd < 0) fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  Descriptor file(fd);
  // The mode is 0600 whatever the process's creation mask let through.
  fchmod(file.get(), 0600);
  const bool done = WriteAll(file.get(), bytes) && ReadAll(file.get(), bytes.size(), readBack);
  if (named && !keep) unlink(path.c_str());
  if (!done) readBack.clear();
  return done ? 1 : 0;
}

int IsPathInside(const std::string& path, const std::string& dir) {
  const std::string base = RealPath(dir);
  const std::string target = RealPath(path);
  if (base.empty() || target.empty()) return 0;
  // The added slash keeps siblings out: /srv/a gives the prefix /srv/a/, which /srv/ab/x does not
  // match. The directory itself is shorter than the prefix and gives 0.
  const std::string prefix = base == "/" ? base : base + "/";
  return target.size() > prefix.size() && target.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
}

// Names in the data directories: case-blind look-up of paths that do not
// exist as written, wildcard listings in name order, group-access creation
// of directories, and file times.
#include "platform/file_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

std::atomic<uint64_t> gCaseBlindScans{0};

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The upper-case form of a byte as the programs' "C" locale has it (they
// never set another): only a-z change.  Folded here rather than through
// std::toupper, which costs a call per character of every name a sort of
// a large queue listing compares.
constexpr unsigned char FoldCase(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 'a' && u <= 'z' ? static_cast<unsigned char>(u - ('a' - 'A')) : u;
}

std::string FoldedName(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) c = static_cast<char>(FoldCase(c));
  return folded;
}

// Case-blind look-ups in the same few small directories (the program-data
// directory, "HTML", "DLists") happen on every web request, mostly for names
// that do not exist at all.  A small directory's folded names are kept with
// the directory's identity and modification time and used while those stay
// the same: any entry made, renamed or removed changes the time.  A listing
// taken too soon after the directory's last change is not kept, since a
// second change in the same clock tick would leave the time as it was: a
// second on a file system that keeps whole seconds, and a few hundredths
// where the time has a fraction (such a file system stamps changes with the
// kernel's tick, a few milliseconds at most) -- a program-data directory
// changed now and then would otherwise be listed again for every look-up.
constexpr size_t kMaxCachedEntries = 512;
constexpr size_t kMaxCachedDirectories = 256;
constexpr int64_t kSettledNanoseconds = 1000000000;
constexpr int64_t kFineSettledNanoseconds = 50000000;

struct DirectoryNames {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t modified = 0;                                   // nanoseconds
  std::unordered_map<std::string, std::string> byFolded;  // folded -> smallest spelling
};

std::mutex gNamesLock;
std::unordered_map<std::string, DirectoryNames> gNames;

int64_t Nanoseconds(const timespec& t) {
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Busy directories (the relay's store hour, a queue) change with every
// message, so a listing kept by modification time is stale at once, and
// they are far too large to list for every name looked up.  Their folded
// names are kept up to date instead by the kernel's change events: the
// directory is watched before it is listed, and every entry made, renamed
// or removed since (by any process) reaches the copy before the next
// look-up is answered.  A lost event (the queue overflowed) drops every
// copy; a directory removed or moved away drops its own.
constexpr size_t kMaxWatchedDirectories = 64;
constexpr size_t kMaxWatchedEntries = 250000;
size_t gMaxWatchedEntries = kMaxWatchedEntries;  // under gNamesLock

struct WatchedNames {
  dev_t device = 0;
  ino_t inode = 0;
  std::string path;  // as first looked up in
  // folded -> every spelling on disk, in byte order.
  std::unordered_map<std::string, std::vector<std::string>> byFolded;
  size_t entries = 0;
  bool tooLarge = false;
  uint64_t lastUse = 0;  // gWatchUses when a look-up last took it
};

struct DirectoryWatches {
  int fd = -2;  // -2: not tried yet, -1: not to be had
  // A forked child shares the parent's event queue: reading it would take
  // the parent's events away, so the child makes a queue of its own.
  pid_t owner = 0;
  std::unordered_map<int, WatchedNames> byWatch;
  std::unordered_map<std::string, int> watchOfPath;
};

DirectoryWatches gWatches;             // under gNamesLock
uint64_t gWatchUses = 0;               // under gNamesLock
std::vector<dev_t> gUnwatchedDevices;  // under gNamesLock

// Directories that outgrew their copy.  Each look-up in one lists it
// anyway; listing it a second time for a copy that would be dropped again
// at once doubles that, so they are not watched again until a look-up's
// listing finds them well below the limit.  A mark names the path too: a
// directory removed and another made elsewhere may get the same inode,
// and the new one is watched from its first look-up.
struct DirectoryId {
  dev_t device;
  ino_t inode;
  std::string path;
  bool operator==(const DirectoryId&) const = default;
};
std::vector<DirectoryId> gTooLargeToWatch;  // under gNamesLock

bool TooLargeToWatch(dev_t device, ino_t inode, const std::string& path) {
  return std::find(gTooLargeToWatch.begin(), gTooLargeToWatch.end(),
                   DirectoryId{device, inode, path}) != gTooLargeToWatch.end();
}

void MarkTooLargeToWatch(dev_t device, ino_t inode, const std::string& path) {
  if (TooLargeToWatch(device, inode, path)) return;
  if (gTooLargeToWatch.size() >= kMaxWatchedDirectories) gTooLargeToWatch.clear();
  gTooLargeToWatch.push_back({device, inode, path});
}

// Change events tell only what this machine did: a directory that another
// machine may change too (a network or user-space file system) is listed
// as before.  Only file systems known to be local are watched.
bool IsLocalFileSystem(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // xfs
    case 0x9123683EUL:  // btrfs
    case 0x01021994UL:  // tmpfs
    case 0x794C7630UL:  // overlay
    case 0x2FC12FC1UL:  // zfs
    case 0xF2F52010UL:  // f2fs
      return true;
    default:
      return false;
  }
}
std::atomic<bool> gWatchesWanted{true};

void AddWatchedName(WatchedNames& names, const char* name) {
  std::vector<std::string>& spellings = names.byFolded[FoldedName(name)];
  auto at = std::lower_bound(spellings.begin(), spellings.end(), name);
  if (at != spellings.end() && *at == name) return;
  spellings.insert(at, name);
  if (++names.entries > gMaxWatchedEntries) names.tooLarge = true;
}

void RemoveWatchedName(WatchedNames& names, const char* name) {
  auto found = names.byFolded.find(FoldedName(name));
  if (found == names.byFolded.end()) return;
  std::vector<std::string>& spellings = found->second;
  auto at = std::lower_bound(spellings.begin(), spellings.end(), name);
  if (at == spellings.end() || *at != name) return;
  spellings.erase(at);
  --names.entries;
  if (spellings.empty()) names.byFolded.erase(found);
}

void ForgetWatch(int wd) {
  inotify_rm_watch(gWatches.fd, wd);
  gWatches.byWatch.erase(wd);
  std::erase_if(gWatches.watchOfPath, [wd](const auto& entry) { return entry.second == wd; });
}

// Makes room for one more watched directory: the copy a look-up took
// longest ago goes, so that a busy directory keeps its copy while look-ups
// pass through many others.
void ForgetLeastUsedWatch() {
  auto least = std::min_element(
      gWatches.byWatch.begin(), gWatches.byWatch.end(),
      [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
  if (least != gWatches.byWatch.end()) ForgetWatch(least->first);
}

void ForgetAllWatches() {
  for (const auto& entry : gWatches.byWatch) inotify_rm_watch(gWatches.fd, entry.first);
  gWatches.byWatch.clear();
  gWatches.watchOfPath.clear();
}

// Applies every change event queued so far.  The caller holds gNamesLock.
void DrainWatchEvents() {
  if (gWatches.fd < 0) return;
  alignas(inotify_event) char buffer[65536];
  for (;;) {
    const ssize_t got = read(gWatches.fd, buffer, sizeof buffer);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return;  // EAGAIN: nothing more queued
    }
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        ForgetAllWatches();
        continue;
      }
      auto found = gWatches.byWatch.find(event->wd);
      if (found == gWatches.byWatch.end()) continue;
      if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        ForgetWatch(event->wd);
        continue;
      }
      if (event->len == 0) continue;
      if (event->mask & (IN_CREATE | IN_MOVED_TO)) AddWatchedName(found->second, event->name);
      if (event->mask & (IN_DELETE | IN_MOVED_FROM)) RemoveWatchedName(found->second, event->name);
      if (found->second.tooLarge) {
        MarkTooLargeToWatch(found->second.device, found->second.inode, found->second.path);
        ForgetWatch(event->wd);
      }
    }
  }
}

// The watched copy of the directory `st` describes, listed now when there
// is none; null when the directory cannot be watched (no watches to be
// had, too many entries), and the caller lists it itself.  The caller holds
// gNamesLock.
const WatchedNames* WatchedNamesOf(const std::string& dirPath, const struct stat& st) {
  if (!gWatchesWanted.load(std::memory_order_relaxed)) return nullptr;
  if (std::find(gUnwatchedDevices.begin(), gUnwatchedDevices.end(), st.st_dev) !=
      gUnwatchedDevices.end())
    return nullptr;
  const pid_t self = getpid();
  if (gWatches.fd >= 0 && gWatches.owner != self) {
    close(gWatches.fd);
    gWatches.byWatch.clear();
    gWatches.watchOfPath.clear();
    gWatches.fd = -2;
  }
  if (gWatches.fd == -2) {
    gWatches.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    gWatches.owner = self;
  }
  if (gWatches.fd < 0) return nullptr;
  DrainWatchEvents();
  if (TooLargeToWatch(st.st_dev, st.st_ino, dirPath)) return nullptr;
  auto byPath = gWatches.watchOfPath.find(dirPath);
  if (byPath != gWatches.watchOfPath.end()) {
    auto found = gWatches.byWatch.find(byPath->second);
    // The path may lead to another directory now (a parent renamed).
    if (found != gWatches.byWatch.end() && found->second.device == st.st_dev &&
        found->second.inode == st.st_ino) {
      found->second.lastUse = ++gWatchUses;
      return &found->second;
    }
    gWatches.watchOfPath.erase(byPath);
  }
  // Paths forgotten cost no listing: a watched directory's path added again
  // finds its watch.
  if (gWatches.watchOfPath.size() >= 4 * kMaxWatchedDirectories) gWatches.watchOfPath.clear();
  if (gWatches.byWatch.size() >= kMaxWatchedDirectories) ForgetLeastUsedWatch();
  // Watched before it is listed: an entry changed during the listing is
  // told by an event, applied after it, and the last event of a name says
  // whether it is there.
  const int wd = inotify_add_watch(gWatches.fd, dirPath.c_str(),
                                   IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                       IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
  if (wd < 0) return nullptr;
  auto known = gWatches.byWatch.find(wd);
  if (known != gWatches.byWatch.end()) {
    // The same directory under another spelling of its path.
    if (known->second.device != st.st_dev || known->second.inode != st.st_ino) {
      ForgetWatch(wd);
      return nullptr;
    }
    gWatches.watchOfPath[dirPath] = wd;
    known->second.lastUse = ++gWatchUses;
    return &known->second;
  }
  DirHandle dir(opendir(dirPath.c_str()));
  struct stat listed;
  if (!dir || fstat(dirfd(dir.get()), &listed) != 0 || listed.st_dev != st.st_dev ||
      listed.st_ino != st.st_ino) {
    inotify_rm_watch(gWatches.fd, wd);
    return nullptr;
  }
  if (!IsLocalFileSystem(dirfd(dir.get()))) {
    inotify_rm_watch(gWatches.fd, wd);
    if (gUnwatchedDevices.size() < 64) gUnwatchedDevices.push_back(st.st_dev);
    return nullptr;
  }
  gCaseBlindScans.fetch_add(1, std::memory_order_relaxed);
  WatchedNames& names = gWatches.byWatch[wd];
  names.device = st.st_dev;
  names.inode = st.st_ino;
  names.path = dirPath;
  while (dirent* entry = readdir(dir.get())) {
    AddWatchedName(names, entry->d_name);
    if (names.tooLarge) break;
  }
  if (names.tooLarge) {
    MarkTooLargeToWatch(st.st_dev, st.st_ino, dirPath);
    ForgetWatch(wd);
    return nullptr;
  }
  gWatches.watchOfPath[dirPath] = wd;
  DrainWatchEvents();
  auto kept = gWatches.byWatch.find(wd);
  if (kept == gWatches.byWatch.end()) return nullptr;
  kept->second.lastUse = ++gWatchUses;
  return &kept->second;
}

// The entry of `directory` whose name equals `name` ignoring case; when
// several do, the smallest in byte order, so the choice does not depend on
// the order the file system lists them.  Empty when none.
// `*dirFound` tells whether the directory could be looked at.
std::string FindEntryIgnoringCase(const std::string& directory, const std::string& name,
                                  bool* dirFound = nullptr) {
  const std::string dirPath = directory.empty() ? "." : directory;
  // Callers report the errno of the call that missed the name, so the
  // look-up leaves it as it found it (the event queue's read ends in
  // EAGAIN).
  struct KeepErrno {
    int saved = errno;
    ~KeepErrno() { errno = saved; }
  } keepErrno;
  struct stat st;
  const bool known = stat(dirPath.c_str(), &st) == 0;
  if (dirFound) *dirFound = known;
  if (dirFound && !known) return {};
  if (known) {
    std::lock_guard<std::mutex> hold(gNamesLock);
    if (const WatchedNames* watched = WatchedNamesOf(dirPath, st)) {
      auto found = watched->byFolded.find(FoldedName(name));
      return found == watched->byFolded.end() || found->second.empty() ? std::string()
                                                                       : found->second.front();
    }
  }
  if (known) {
    std::lock_guard<std::mutex> hold(gNamesLock);
    auto it = gNames.find(dirPath);
    if (it != gNames.end() && it->second.device == st.st_dev && it->second.inode == st.st_ino &&
        it->second.modified == Nanoseconds(st.st_mtim)) {
      auto found = it->second.byFolded.find(FoldedName(name));
      return found == it->second.byFolded.end() ? std::string() : found->second;
    }
  }
  gCaseBlindScans.fetch_add(1, std::memory_order_relaxed);
  timespec began{};
  clock_gettime(CLOCK_REALTIME, &began);
  DirHandle dir(opendir(dirPath.c_str()));
  if (!dir) return {};
  std::string best;
  DirectoryNames names;
  bool keep = known;
  size_t listed = 0;
  while (dirent* entry = readdir(dir.get())) {
    ++listed;
    if (keep) {
      if (names.byFolded.size() >= kMaxCachedEntries) {
        keep = false;
        names.byFolded.clear();
      } else {
        auto [at, added] = names.byFolded.emplace(FoldedName(entry->d_name), entry->d_name);
        if (!added && at->second > entry->d_name) at->second = entry->d_name;
      }
    }
    if (strcasecmp(entry->d_name, name.c_str()) != 0) continue;
    if (best.empty() || best > entry->d_name) best = entry->d_name;
  }
  if (known) {
    // At half the limit, so that a directory near it is not watched and
    // dropped by turns.
    std::lock_guard<std::mutex> hold(gNamesLock);
    if (listed <= gMaxWatchedEntries / 2)
      std::erase(gTooLargeToWatch, DirectoryId{st.st_dev, st.st_ino, dirPath});
  }
  const int64_t settled = st.st_mtim.tv_nsec != 0 ? kFineSettledNanoseconds : kSettledNanoseconds;
  if (keep && Nanoseconds(began) - Nanoseconds(st.st_mtim) > settled) {
    names.device = st.st_dev;
    names.inode = st.st_ino;
    names.modified = Nanoseconds(st.st_mtim);
    std::lock_guard<std::mutex> hold(gNamesLock);
    if (gNames.size() >= kMaxCachedDirectories) gNames.clear();
    gNames[dirPath] = std::move(names);
  }
  return best;
}

// Windows sorts names by their upper-case form, which puts "_" after the
// letters; ties (names differing only in case) fall back to byte order.
bool NameLess(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char ca = FoldCase(a[i]);
    const unsigned char cb = FoldCase(b[i]);
    if (ca != cb) return ca < cb;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

bool CharEqual(char a, char b) {
  return FoldCase(a) == FoldCase(b);
}

// Plain glob: "*" any run, "?" any one character, ignoring case.
bool GlobMatch(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0;
  size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() &&
        (pattern[p] == '?' || (pattern[p] != '*' && CharEqual(pattern[p], name[n])))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

namespace {

// ResolvePath of a path known not to exist as written.
std::string ResolveMissingPath(const std::string& path) {
  // Most names that are not there as written sit in a directory that is:
  // only the last component then needs the case-blind look, not every
  // directory from the root.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    const std::string parent = path.substr(0, slash);
    const std::string last = path.substr(slash + 1, end - slash - 1);
    bool parentFound = false;
    if (!last.empty() && last != "." && last != "..") {
      const std::string match = FindEntryIgnoringCase(parent, last, &parentFound);
      if (parentFound) return match.empty() ? path : parent + "/" + match + path.substr(end);
    }
  }
  std::string result;
  size_t pos = 0;
  if (path[0] == '/') {
    result = "/";
    pos = 1;
  }
  bool found = true;  // every component so far exists
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string component = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (component.empty()) continue;
    std::string candidate =
        result.empty() || result.back() == '/' ? result + component : result + "/" + component;
    if (found && !Exists(candidate) && component != "." && component != "..") {
      std::string match = FindEntryIgnoringCase(result, component);
      if (!match.empty()) {
        candidate =
            (result.empty() || result.back() == '/') ? result + match : result + "/" + match;
      } else {
        found = false;
      }
    }
    result = candidate;
  }
  if (!path.empty() && path.back() == '/' && (result.empty() || result.back() != '/'))
    result += '/';
  return result;
}

}  // namespace

std::string ResolvePath(const std::string& path) {
  if (path.empty() || Exists(path)) return path;
  return ResolveMissingPath(path);
}

namespace {

// stat of the path found ignoring case: one call when the name exists as
// written (nearly always), the case-blind look only when it does not, and
// no second stat of a name that look did not find.
bool StatResolved(const std::string& path, struct stat& st) {
  if (stat(path.c_str(), &st) == 0) return true;
  if (path.empty() || (errno != ENOENT && errno != ENOTDIR)) return false;
  struct stat link;
  if (lstat(path.c_str(), &link) == 0) return false;  // a link that leads nowhere
  const std::string resolved = ResolveMissingPath(path);
  return resolved != path && stat(resolved.c_str(), &st) == 0;
}

}  // namespace

int PathExists(const std::string& path) {
  struct stat st;
  return StatResolved(path, st) ? 1 : 0;
}

int IsDirectory(const std::string& path) {
  struct stat st;
  return StatResolved(path, st) && S_ISDIR(st.st_mode) ? 1 : 0;
}

int IsRegularFile(const std::string& path) {
  struct stat st;
  return StatResolved(path, st) && S_ISREG(st.st_mode) ? 1 : 0;
}

int AnyEntryExists(const std::string& directory, const std::vector<std::string>& names) {
  std::string dirPath = directory.empty() ? std::string(".") : directory;
  while (dirPath.size() > 1 && dirPath.back() == '/') dirPath.pop_back();
  struct stat st;
  if (stat(dirPath.c_str(), &st) != 0) {
    const std::string resolved = ResolvePath(dirPath);
    if (resolved == dirPath || stat(resolved.c_str(), &st) != 0) return 0;
    dirPath = resolved;
  }
  if (!S_ISDIR(st.st_mode)) return 0;
  {
    std::lock_guard<std::mutex> hold(gNamesLock);
    if (const WatchedNames* watched = WatchedNamesOf(dirPath, st)) {
      for (const std::string& name : names) {
        auto found = watched->byFolded.find(FoldedName(name));
        if (found != watched->byFolded.end() && !found->second.empty()) return 1;
      }
      return 0;
    }
  }
  for (const std::string& name : names) {
    struct stat entry;
    if (lstat((dirPath + "/" + name).c_str(), &entry) == 0) return 1;
    if (!FindEntryIgnoringCase(dirPath, name).empty()) return 1;
  }
  return 0;
}

int MatchFileName(std::string_view pattern, std::string_view name) {
  if (pattern.empty() || pattern == "*" || pattern == "*.*") return 1;
  // "X." means X without an extension.
  if (pattern.size() > 1 && pattern.back() == '.') {
    if (name.find('.') != std::string_view::npos) return 0;
    return GlobMatch(pattern.substr(0, pattern.size() - 1), name) ? 1 : 0;
  }
  if (GlobMatch(pattern, name)) return 1;
  // "X.*" also matches a bare X, as find-first does.
  if (pattern.size() > 2 && pattern.substr(pattern.size() - 2) == ".*" &&
      name.find('.') == std::string_view::npos)
    return GlobMatch(pattern.substr(0, pattern.size() - 2), name) ? 1 : 0;
  return 0;
}

int FindFiles(const std::string& directory, std::string_view pattern, std::vector<FoundFile>& out,
              FindDetail detail) {
  out.clear();
  const std::string asWritten = directory.empty() ? std::string(".") : directory;
  DirHandle dir(opendir(asWritten.c_str()));
  if (!dir && errno == ENOENT) {
    const std::string resolved = ResolveMissingPath(asWritten);
    if (resolved != asWritten) dir.reset(opendir(resolved.c_str()));
  }
  if (!dir) return 0;
  const int dirFd = dirfd(dir.get());
  const bool withInfo = detail == FindDetail::kSizesAndTimes;
  while (dirent* entry = readdir(dir.get())) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (!MatchFileName(pattern, name)) continue;
    FoundFile file;
    // The directory read tells the type; a link (followed, as a stat
    // would) or a file system that does not say costs a stat.
    if (withInfo) {
      // statx, for the birth time where the file system records one.
      struct statx st;
      // An entry removed between the listing and the stat is simply gone.
      if (statx(dirFd, entry->d_name, AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
                &st) != 0)
        continue;
      file.isDirectory = S_ISDIR(st.stx_mode);
      file.size = file.isDirectory ? 0 : static_cast<uint64_t>(st.stx_size);
      file.modified = static_cast<time_t>(st.stx_mtime.tv_sec);
      file.created = (st.stx_mask & STATX_BTIME) != 0 ? static_cast<time_t>(st.stx_btime.tv_sec)
                                                      : file.modified;
    } else if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      struct stat st;
      if (fstatat(dirFd, entry->d_name, &st, 0) != 0) continue;
      file.isDirectory = S_ISDIR(st.st_mode);
    } else {
      file.isDirectory = entry->d_type == DT_DIR;
    }
    file.name = entry->d_name;
    out.push_back(std::move(file));
  }
  std::sort(out.begin(), out.end(),
            [](const FoundFile& a, const FoundFile& b) { return NameLess(a.name, b.name); });
  return static_cast<int>(out.size());
}

int FindFilesByMask(const std::string& mask, std::vector<FoundFile>& out, FindDetail detail) {
  size_t slash = mask.rfind('/');
  if (slash == std::string::npos) return FindFiles(".", mask, out, detail);
  std::string directory = slash == 0 ? std::string("/") : mask.substr(0, slash);
  return FindFiles(directory, std::string_view(mask).substr(slash + 1), out, detail);
}

uint64_t CaseBlindScansForTests() {
  return gCaseBlindScans.load(std::memory_order_relaxed);
}

void SetMaxWatchedEntriesForTests(size_t entries) {
  std::lock_guard<std::mutex> hold(gNamesLock);
  gMaxWatchedEntries = entries == 0 ? kMaxWatchedEntries : entries;
}

void UseDirectoryWatchesForTests(bool use) {
  std::lock_guard<std::mutex> hold(gNamesLock);
  gWatchesWanted.store(use, std::memory_order_relaxed);
  if (!use && gWatches.fd >= 0) ForgetAllWatches();
}

int CreateDirectoryShared(const std::string& path) {
  std::string resolved = ResolvePath(path);
  if (mkdir(resolved.c_str(), 0770) == 0) {
    // The mode must not depend on the umask of whoever made it.
    chmod(resolved.c_str(), 0770);
    return 1;
  }
  return errno == EEXIST && IsDirectory(resolved) ? 1 : 0;
}

int CreateDirectoriesShared(const std::string& path) {
  // Nearly always the whole path is there already: one look, not one per
  // level.
  if (IsDirectory(path)) return 1;
  std::string resolved = ResolvePath(path);
  while (resolved.size() > 1 && resolved.back() == '/') resolved.pop_back();
  if (resolved.empty()) return 0;
  for (size_t pos = 1; pos <= resolved.size(); ++pos) {
    if (pos != resolved.size() && resolved[pos] != '/') continue;
    std::string prefix = resolved.substr(0, pos);
    struct stat st;
    if (stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return 0;
      continue;
    }
    if (!CreateDirectoryShared(prefix)) return 0;
  }
  return 1;
}

int RemoveDirectoryShared(const std::string& path) {
  return rmdir(ResolvePath(path).c_str()) == 0 ? 1 : 0;
}

int GetFileTimes(const std::string& path, time_t& created, time_t& modified) {
  struct stat st;
  if (stat(ResolvePath(path).c_str(), &st) != 0) return 0;
  created = st.st_mtime;
  modified = st.st_mtime;
  return 1;
}

int SetFileTimes(const std::string& path, time_t modified) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = modified;
  times[1].tv_nsec = 0;
  return utimensat(AT_FDCWD, ResolvePath(path).c_str(), times, 0) == 0 ? 1 : 0;
}

int64_t GetFileSizeByName(const std::string& path) {
  struct stat st;
  if (stat(ResolvePath(path).c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

namespace {
std::atomic<bool> gGroupAccess{false};
}  // namespace

void UseGroupAccess() {
  umask(007);
  gGroupAccess.store(true, std::memory_order_release);
}

int GroupAccessInUse() {
  return gGroupAccess.load(std::memory_order_acquire) ? 1 : 0;
}

std::string ProgramDirectory() {
  // A running program does not move: read once per process.
  static const std::string directory = [] {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return std::string("./");
    std::string path(buffer, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
  }();
  return directory;
}

int GetFileStamp(const std::string& path, FileStamp& out) {
  out = FileStamp{};
  struct stat st;
  // The name as written first: settings files are checked on every read of
  // a key, and a walk of the path costs a look at every component.
  if (stat(path.c_str(), &st) != 0 && stat(ResolvePath(path).c_str(), &st) != 0) return 0;
  out.inode = static_cast<uint64_t>(st.st_ino);
  out.size = static_cast<int64_t>(st.st_size);
  out.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out.changedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return 1;
}

int CreateFileOnce(const std::string& path, std::string_view data, unsigned mode) {
  static std::atomic<uint32_t> sequence{0};
  const std::string temp =
      path + "." + std::to_string(getpid()) + "-" + std::to_string(sequence.fetch_add(1)) + ".new";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  fchmod(fd, mode);  // the creation mask may have taken bits away
  size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    const ssize_t put = write(fd, data.data() + done, data.size() - done);
    if (put <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(put);
  }
  if (fsync(fd) != 0) ok = false;
  close(fd);
  int result = -1;
  if (ok) {
    if (link(temp.c_str(), path.c_str()) == 0) {
      result = 1;
    } else if (errno == EEXIST) {
      result = 0;
    }
  }
  unlink(temp.c_str());
  return result;
}

std::string CreatePrivateTempFile(const std::string& directory, std::string_view prefix,
                                  std::string_view extension) {
  static std::atomic<uint32_t> sequence{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    char number[32];
    std::snprintf(number, sizeof number, "%d-%u", static_cast<int>(getpid()),
                  static_cast<unsigned>(sequence.fetch_add(1)));
    std::string path = directory;
    path.append(prefix);
    path += number;
    path += '.';
    path.append(extension);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fchmod(fd, 0600);
      close(fd);
      return path;
    }
    if (errno != EEXIST) return {};
  }
  return {};
}

// The plain file-system cycle: the reference the benchmarks print beside
// the queue path and the services built on it.  Every message is one file
// written with raw POSIX calls and none of the queue's guarantees
// (open O_CREAT|O_EXCL, write, close, rename of the temporary name), then
// taken (readdir, open, read, close, unlink).  Whatever the gateway does
// per message on disk, it cannot beat this cycle on the same disk.
// Header-only.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Whether `name` falls to `thread` of `threads`: every thread lists the
// whole directory and takes the files of its share, as link threads take
// the messages of their routes.
inline bool PlainCycleShareOf(std::string_view name, int thread, int threads) {
  return threads == 1 ||
         std::hash<std::string_view>()(name) % threads == static_cast<size_t>(thread);
}

inline bool PlainCycleEndsWithReq(const char* name) {
  const size_t n = std::strlen(name);
  return n > 4 && strcasecmp(name + n - 4, ".REQ") == 0;
}

// Writes `count` files of `text` into `queue` (ending in "/"), named for
// `thread` so that threads never collide.  Aborts when the disk refuses:
// a figure of a half-done cycle would mean nothing.
inline void PlainWrite(const std::string& queue, const std::string& text, int thread, int count) {
  for (int i = 0; i < count; ++i) {
    char base[32];
    std::snprintf(base, sizeof base, "%02X%06X.REQ", thread, i);
    const std::string final = queue + base;
    const std::string temp = queue + "~" + base + ".tmp";
    const int fd = open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0660);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      std::abort();
    close(fd);
    if (rename(temp.c_str(), final.c_str()) != 0) std::abort();
  }
}

// Takes (reads and deletes) the ".REQ" files of `thread`'s share.  Result
// the files taken.
inline int PlainTake(const std::string& queue, int thread, int threads) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(queue.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (PlainCycleEndsWithReq(entry->d_name) && PlainCycleShareOf(entry->d_name, thread, threads))
        names.emplace_back(entry->d_name);
    }
    closedir(dir);
  }
  int taken = 0;
  char buffer[8192];
  for (const std::string& name : names) {
    const std::string path = queue + name;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (read(fd, buffer, sizeof buffer) <= 0) std::abort();
    close(fd);
    if (unlink(path.c_str()) == 0) ++taken;
  }
  return taken;
}

// Files per second of the whole cycle at `threads` threads in the empty
// directory `queue` (ending in "/"): all threads write their share of
// `messages`, then all take theirs.  0 when files went missing.
inline double PlainFileCycleRate(const std::string& queue, const std::string& text, int messages,
                                 int threads) {
  using Clock = std::chrono::steady_clock;
  const int each = messages / threads;
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] { PlainWrite(queue, text, t, each); });
  for (std::thread& w : workers) w.join();
  workers.clear();
  std::atomic<int> taken{0};
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] { taken += PlainTake(queue, t, threads); });
  for (std::thread& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return taken.load() == each * threads ? each * threads / seconds : 0;
}

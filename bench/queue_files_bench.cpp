// How fast the queue path runs beside the plain file-system cycle, what each
// costs in system calls per message, and how a walk, a claim, the start-up
// count and the cache rebuild scale with the number of queued files.
// Prints figures; never passes or fails on time.
//
//   queue_files_bench [--messages N] [--max-queued N] [--dir DIR] [--no-strace]
//
// The queue path: GetQueueDir, WriteUniqueQueueFile (temporary, write,
// rename of the held file), then QueueScan, QueueClaim (open as listed,
// LoadSMSMessage, delete while held).  The plain cycle does the same with raw
// POSIX calls and none of the guarantees: open(O_CREAT|O_EXCL), write, close,
// rename; readdir, open, read, close, unlink.  Both run in one directory of a
// private QUOR_HOME below DIR (default /tmp), all files written first, then
// walked; every thread lists the whole queue and takes the files of its share
// (a hash of the name), as link threads take the messages of their routes, so
// both paths do the same work at every thread count.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/plain_file_cycle.h"
#include "core/queue/queue_cache.h"
#include "core/queue/queue_claim.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_dirs_testing.h"
#include "core/queue/queue_file.h"
#include "core/queue/queue_scan.h"
#include "core/queue/unique_names.h"
#include "outside/halden/halden.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Options {
  int messages = 16000;      // per throughput run
  long maxQueued = 1000000;  // largest queue of the scaling table
  std::string dir = "/tmp";
  bool strace = true;
};

std::string MessageText() {
  SmsQueueMessage msg{};
  std::strcpy(msg.PhoneNumber, "+4917012345678");
  std::strcpy(msg.Sender, "Quor");
  std::strcpy(msg.Data, "Your code is 123456.\nIt is valid for ten minutes.");
  std::strcpy(msg.SubmitUser, "alice");
  std::strcpy(msg.SubmittedBy, "127.0.0.1");
  msg.MessageFlags = kFlagReceiptRequested;
  return BuildQueueFileText(msg, kSmsSectionHeader);
}

// A fresh private home with its settings; the queue directory in it.
std::string MakeHome(const std::string& base) {
  std::string pattern = base + "/quor-bench-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  setenv("QUOR_HOME", (pattern + "/").c_str(), 1);
  std::ofstream(pattern + "/TOLVA.INI", std::ios::binary) << "[TOLVA]\r\n";
  SMSIniSetFilename((pattern + "/TOLVA.INI").c_str());
  ResetQueueDirKeys();
  fs::create_directories(pattern + "/Q");
  return pattern;
}

void RemoveHome(const std::string& home) {
  std::error_code ignored;
  fs::remove_all(home, ignored);
}

// --- The two paths ---------------------------------------------------------------

void QueueWrite(const std::string& text, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string dir = GetQueueDir(nullptr, nullptr, 0, nullptr);
    std::string name;
    if (!WriteUniqueQueueFile(name, dir, kQueueFileExtension, text)) std::abort();
  }
}

int QueueTake(const std::string& queue, int thread, int threads) {
  int taken = 0;
  for (bool again = true; again;) {
    again = false;
    QueueScan scan;
    for (int more = QueueScanFirst(scan, queue, kQueueScanEverySubdir, "*.REQ"); more;
         more = QueueScanNext(scan)) {
      if (!PlainCycleShareOf(scan.found.name, thread, threads)) continue;
      QueueClaim claim;
      if (!claim.Open(scan.queueDir + scan.relativeName)) {
        again = true;
        continue;
      }
      SmsQueueMessage msg;
      claim.Load(msg);
      if (claim.Complete()) ++taken;
    }
  }
  return taken;
}

// Messages per second of one path at `threads` threads: all write their
// share, then all take theirs.
double RunPath(bool queuePath, int threads, int messages, const std::string& base,
               double* writeSeconds, double* takeSeconds) {
  const std::string home = MakeHome(base);
  const std::string queue = home + "/Q/";
  const std::string text = MessageText();
  const int each = messages / threads;
  std::vector<std::thread> workers;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      if (queuePath) {
        QueueWrite(text, each);
      } else {
        PlainWrite(queue, text, t, each);
      }
    });
  }
  for (std::thread& w : workers) w.join();
  *writeSeconds = SecondsSince(start);
  workers.clear();
  std::atomic<int> taken{0};
  start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      taken += queuePath ? QueueTake(queue, t, threads) : PlainTake(queue, t, threads);
    });
  }
  for (std::thread& w : workers) w.join();
  *takeSeconds = SecondsSince(start);
  RemoveHome(home);
  if (taken.load() != each * threads) {
    std::fprintf(stderr, "%s path took %d of %d messages\n", queuePath ? "queue" : "plain",
                 taken.load(), each * threads);
    std::exit(1);
  }
  return each * threads / (*writeSeconds + *takeSeconds);
}

// --- System calls ------------------------------------------------------------------

// The strace -c summary as call counts per system call ("total" included).
std::map<std::string, long> ReadStraceSummary(const std::string& path) {
  std::map<std::string, long> calls;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.size() < 5 || w[0].find('.') == std::string::npos) continue;
    // percent, seconds, usecs/call, calls, [errors], name
    calls[w.back()] += std::atol(w[3].c_str());
  }
  return calls;
}

// Runs this program under strace for one path with `messages` messages on
// one thread.  Empty when strace cannot run.
std::map<std::string, long> CountCalls(const std::string& self, const std::string& path,
                                       int messages, const std::string& base) {
  const std::string out = base + "/quor-bench-strace-" + std::to_string(getpid()) + ".txt";
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string count = std::to_string(messages);
    execlp("strace", "strace", "-c", "-f", "-o", out.c_str(), self.c_str(), "--one-run",
           path.c_str(), count.c_str(), "--dir", base.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  std::map<std::string, long> calls = ReadStraceSummary(out);
  unlink(out.c_str());
  return calls;
}

// Calls per message: the difference of a run of 2n and one of n messages,
// so that start-up and tear-down drop out.
bool PrintCallsPerMessage(const std::string& self, const std::string& base) {
  constexpr int n = 2000;
  std::map<std::string, std::map<std::string, long>> perPath;
  for (const char* path : {"queue", "plain"}) {
    auto small = CountCalls(self, path, n, base);
    auto large = CountCalls(self, path, 2 * n, base);
    if (small.empty() || large.empty()) return false;
    for (const auto& [name, count] : large) perPath[path][name] = count - small[name];
  }
  const double queueTotal = perPath["queue"]["total"] / double(n);
  const double plainTotal = perPath["plain"]["total"] / double(n);
  std::printf(
      "\nSystem calls per message (strace -c -f, one thread, difference of %d and %d messages)\n",
      2 * n, n);
  std::printf("  queue path %6.1f   plain cycle %6.1f   ratio %.2f\n", queueTotal, plainTotal,
              plainTotal > 0 ? queueTotal / plainTotal : 0.0);
  std::printf("  %-16s %8s %8s\n", "call", "queue", "plain");
  std::vector<std::pair<std::string, long>> rows(perPath["queue"].begin(), perPath["queue"].end());
  for (const auto& [name, count] : perPath["plain"])
    if (!perPath["queue"].count(name)) rows.emplace_back(name, 0);
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [name, count] : rows) {
    if (name == "total") continue;
    const double q = count / double(n);
    const double p = perPath["plain"][name] / double(n);
    if (q < 0.05 && p < 0.05) continue;
    std::printf("  %-16s %8.2f %8.2f\n", name.c_str(), q, p);
  }
  return true;
}

// --- Scaling -----------------------------------------------------------------------

// Adds queued files up to `total`, laid out as GetQueueDir lays out a large
// queue with the default MaxQDirEntries of 10000: the first 10000 in the
// queue directory, then 10000 in each overflow bucket "###0001/" ...
void FillQueue(const std::string& queue, const std::string& text, long& have, long total) {
  constexpr long kPerDir = 10000;
  std::string dir;
  long dirNumber = -1;
  for (; have < total; ++have) {
    if (have / kPerDir != dirNumber) {
      dirNumber = have / kPerDir;
      char bucket[16];
      std::snprintf(bucket, sizeof bucket, "###%04lX/", dirNumber);
      dir = dirNumber == 0 ? queue : queue + bucket;
      fs::create_directories(dir);
    }
    char name[32];
    std::snprintf(name, sizeof name, "%08lX.REQ", 0x10000000L + have);
    const std::string path = dir + name;
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0660);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      std::abort();
    close(fd);
  }
}

double Milliseconds(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return SecondsSince(start) * 1000;
}

// The middle of five timings of `work`.
double MedianMs(const std::function<void()>& work) {
  std::vector<double> ms;
  for (int i = 0; i < 5; ++i) ms.push_back(Milliseconds(work));
  std::sort(ms.begin(), ms.end());
  return ms[2];
}

void PrintScaling(const Options& options) {
  const std::string home = MakeHome(options.dir);
  const std::string queue = home + "/Q/";
  const std::string inbound = home + "/SMS-IN/";
  fs::create_directories(inbound);
  const std::string text = MessageText();
  std::printf(
      "\nScaling (files in %s, 10000 per directory as the overflow buckets hold them;\n"
      "warm page cache; times in ms, the middle of five where marked *)\n",
      options.dir.c_str());
  std::printf("  %9s %12s %12s %10s %12s %12s %12s %12s\n", "queued", "write one*", "first file*",
              "claim*", "walk us/file", "count", "rebuild", "snapshot MB");
  long have = 0;
  for (long size : {1000L, 100000L, 1000000L}) {
    if (size > options.maxQueued) break;
    FillQueue(queue, text, have, size);
    const double writeMs = MedianMs([&] {
      std::string name;
      WriteUniqueQueueFile(name, GetQueueDir(nullptr, nullptr, 0, nullptr), kQueueFileExtension,
                           text);
      unlink(name.c_str());
    });
    const double firstMs = MedianMs([&] {
      QueueScan scan;
      if (!QueueScanFirst(scan, queue, kQueueScanEverySubdir, "*.REQ")) std::abort();
    });
    // The claim alone: the walk that found the file and the file put back
    // afterwards are not timed.
    std::vector<double> claims;
    for (int i = 0; i < 5; ++i) {
      QueueScan scan;
      QueueScanFirst(scan, queue, kQueueScanEverySubdir, "*.REQ");
      const std::string path = scan.queueDir + scan.relativeName;
      claims.push_back(Milliseconds([&] {
        QueueClaim claim;
        SmsQueueMessage msg;
        if (!claim.Open(path) || !claim.Load(msg) || !claim.Complete()) std::abort();
      }));
      std::ofstream(path, std::ios::binary) << text;
    }
    std::sort(claims.begin(), claims.end());
    const double claimMs = claims[2];
    // A whole pass, every file handed out once: what the walk costs each
    // message, which should not grow with the queue.
    long walked = 0;
    const double walkMs = Milliseconds([&] {
      QueueScan scan;
      for (int more = QueueScanFirst(scan, queue, kQueueScanEverySubdir, "*.REQ"); more;
           more = QueueScanNext(scan))
        ++walked;
    });
    if (walked != size) std::fprintf(stderr, "walked %ld of %ld\n", walked, size);
    uint32_t outbound = 0, in = 0, receipts = 0;
    const double countMs =
        Milliseconds([&] { CountQueueFiles(queue, inbound, outbound, in, receipts); });
    if (outbound != static_cast<uint32_t>(size))
      std::fprintf(stderr, "counted %u of %ld\n", outbound, size);
    const std::atomic<int> noStop{0};
    const double rebuildMs = Milliseconds([&] { RebuildQueueSnapshot(queue, noStop); });
    auto snapshot = GetQueueSnapshot();
    const double snapshotMb = snapshot ? snapshot->MemoryBytes() / 1048576.0 : 0;
    if (!snapshot || snapshot->FileCount() != static_cast<size_t>(size))
      std::fprintf(stderr, "snapshot holds %zu of %ld\n", snapshot ? snapshot->FileCount() : 0,
                   size);
    std::printf("  %9ld %12.3f %12.3f %10.3f %12.3f %12.1f %12.1f %12.1f\n", size, writeMs, firstMs,
                claimMs, walkMs * 1000 / static_cast<double>(size), countMs, rebuildMs, snapshotMb);
    std::fflush(stdout);
  }
  std::printf(
      "  (claim: open as listed, load, delete while held, of the first file handed out;\n"
      "   walk: one whole QueueScan pass over the queue, per file handed out;\n"
      "   count: CountQueueFiles; rebuild: RebuildQueueSnapshot)\n");
  RemoveHome(home);
}

int Usage(const char* self) {
  std::fprintf(stderr, "usage: %s [--messages N] [--max-queued N] [--dir DIR] [--no-strace]\n",
               self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // As the services run: shared files with group access, so no open needs
  // to correct a file's mode.
  UseGroupAccess();
  Options options;
  std::string oneRun;  // "queue" or "plain": one single-thread run, for strace
  int oneRunMessages = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--messages" && i + 1 < argc) {
      options.messages = std::atoi(value());
    } else if (arg == "--max-queued" && i + 1 < argc) {
      options.maxQueued = std::atol(value());
    } else if (arg == "--dir" && i + 1 < argc) {
      options.dir = value();
    } else if (arg == "--no-strace") {
      options.strace = false;
    } else if (arg == "--one-run" && i + 2 < argc) {
      oneRun = value();
      oneRunMessages = std::atoi(value());
    } else {
      return Usage(argv[0]);
    }
  }
  if (options.messages < 8) return Usage(argv[0]);

  if (!oneRun.empty()) {
    double w = 0, t = 0;
    RunPath(oneRun == "queue", 1, oneRunMessages, options.dir, &w, &t);
    return 0;
  }

  std::printf("Queue path beside the plain cycle: %d messages a run, one directory under %s\n",
              options.messages, options.dir.c_str());
  std::printf("  %7s %12s %12s %7s   %s\n", "threads", "queue msg/s", "plain msg/s", "ratio",
              "queue write+take s / plain write+take s");
  for (int threads : {1, 2, 4, 8}) {
    double qw = 0, qt = 0, pw = 0, pt = 0;
    const double queueRate = RunPath(true, threads, options.messages, options.dir, &qw, &qt);
    const double plainRate = RunPath(false, threads, options.messages, options.dir, &pw, &pt);
    std::printf("  %7d %12.0f %12.0f %7.2f   %.3f+%.3f / %.3f+%.3f\n", threads, queueRate,
                plainRate, queueRate / plainRate, qw, qt, pw, pt);
    std::fflush(stdout);
  }

  if (options.strace) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0 || !PrintCallsPerMessage(std::string(self, static_cast<size_t>(n)), options.dir))
      std::printf("\nSystem calls per message: strace not available (scripts/install-deps.sh)\n");
  }
  PrintScaling(options);
  return 0;
}

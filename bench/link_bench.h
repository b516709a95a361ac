// What the link benchmarks share: a private QUOR_HOME, a scripted python3
// SMSC of testing/ as a child, the settings of one link, queued messages,
// the queue layer's own claim-and-delete rate (their reference) and the
// link engine's rate with the link threads started as the gateway starts
// them.  Header-only.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/day_counters.h"
#include "core/base/thread_table.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_claim.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_dirs_testing.h"
#include "core/queue/queue_scan.h"
#include "core/queue/unique_names.h"
#include "gateway/links/link_threads.h"
#include "outside/halden/halden.h"
#include "platform/threads.h"
#include "testing/python_spawn.h"

using BenchClock = std::chrono::steady_clock;

inline double SecondsSince(BenchClock::time_point start) {
  return std::chrono::duration<double>(BenchClock::now() - start).count();
}

// A private QUOR_HOME below /tmp named after `name`, set in the
// environment and removed with everything in it at the end.
class BenchHome {
 public:
  explicit BenchHome(const std::string& name) {
    std::string pattern = "/tmp/quor-" + name + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    setenv("QUOR_HOME", path().c_str(), 1);
  }
  ~BenchHome() {
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;

  bool made() const { return !dir_.empty(); }
  // The folder with a '/' at its end.
  std::string path() const { return dir_ + "/"; }

 private:
  std::string dir_;
};

// A python3 program of testing/ (`script`, e.g. "ucp_smsc.py") as a child
// that prints its port first; ended with SIGTERM when it goes.
class PythonSmsc {
 public:
  PythonSmsc() = default;
  PythonSmsc(const PythonSmsc&) = delete;
  PythonSmsc& operator=(const PythonSmsc&) = delete;
  ~PythonSmsc() { Stop(); }

  static std::string Script(const std::string& script) {
    return std::string(QUOR_SOURCE_DIR) + "/testing/" + script;
  }

  bool Start(const std::string& script, const std::vector<std::string>& args = {}) {
    int out = -1;
    pid_ = SpawnPython(Script(script), args, out);
    if (pid_ < 0) return false;
    FILE* reader = fdopen(out, "r");
    if (reader == nullptr) {
      close(out);
      return false;
    }
    const bool read = std::fscanf(reader, "%hu", &port_) == 1;
    std::fclose(reader);
    return read && port_ != 0;
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// TOLVA.INI in `home` with `link` as link 1 and `keys` ("Key=Value\r\n"
// lines) in its section; the settings reader and the queue folders are
// pointed at it.
inline void WriteLinkSettings(const std::string& home, const std::string& link,
                              const std::string& keys) {
  std::ofstream(home + "TOLVA.INI", std::ios::binary)
      << "[TOLVA]\r\nModem1=" << link << "\r\nAccountingExtended=No\r\n"
      << "[" << link << "]\r\n"
      << keys;
  SMSIniSetFilename((home + "TOLVA.INI").c_str());
  ResetQueueDirKeys();
}

// Writes `count` messages with the text `data` into the outbound queue;
// result the seconds taken.
inline double QueueMessages(long count, const std::string& data) {
  const auto start = BenchClock::now();
  const std::string dir = GetQueueRootDir();
  const std::string body =
      "[SMS]\r\nPhoneNumber=+447700900456\r\nSender=+447700900123\r\nData=" + data + "\r\n";
  for (long i = 0; i < count; ++i) {
    std::string name;
    WriteUniqueQueueFile(name, dir, "REQ", body);
  }
  return SecondsSince(start);
}

// The queue layer alone: `count` messages queued, then every file walked,
// claimed, loaded and deleted; files per second.
inline double ClaimAndDeleteRate(long count, const std::string& data) {
  QueueMessages(count, data);
  const auto start = BenchClock::now();
  long done = 0;
  QueueScan scan;
  const std::string root = GetQueueRootDir();
  for (int more = QueueScanFirst(scan, root, kQueueScanEverySubdir, "*.REQ"); more;
       more = QueueScanNext(scan)) {
    QueueClaim claim;
    if (!claim.Open(root + scan.relativeName)) continue;
    SmsQueueMessage msg;
    claim.Load(msg);
    if (claim.Complete()) ++done;
  }
  return done / SecondsSince(start);
}

// When the link engine run gives up short of its count.
struct EngineLimits {
  double total = 600;  // seconds in all
  double stall = 600;  // seconds with nothing more sent
};

// The link engine on link 1 of the settings: `count` messages queued, the
// threads of `transmitters` started as the gateway starts them and run
// until `count` are sent (or `limits` end the run); messages per second,
// `seconds` the time taken.
inline double EngineRate(long count, const std::string& data, int transmitters, double* seconds,
                         EngineLimits limits = {}) {
  QueueMessages(count, data);
  InitCounters();
  gSettings.stopFlag = 0;
  const auto start = BenchClock::now();
  for (int k = 1; k <= transmitters; ++k)
    StartThread(ThreadProcessModem, reinterpret_cast<void*>(uintptr_t{1} | (uintptr_t(k) << 16)));
  uint32_t last = 0;
  auto progress = BenchClock::now();
  for (uint32_t sent; (sent = GetCounterValue(kCounterSent)) < static_cast<uint32_t>(count) &&
                      SecondsSince(start) < limits.total;) {
    if (sent != last) {
      last = sent;
      progress = BenchClock::now();
    } else if (SecondsSince(progress) > limits.stall) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  *seconds = SecondsSince(start);
  const uint32_t sent = GetCounterValue(kCounterSent);
  gSettings.stopFlag = 1;
  while (GetActiveThreadCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return sent / *seconds;
}

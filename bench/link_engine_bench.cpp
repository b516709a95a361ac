// How fast the link engine empties the outbound queue into an SMSC: N
// queued messages, link threads started as the gateway starts them, timed
// from their start until the last message was sent, against smsc_sink on
// loopback (which answers every submit at once), with one and with four
// transmitters.  Beside each figure, in the same run and on the same kind
// of queue, the core queue layer's own rate of walking, claiming, loading
// and deleting the files with no link at all.  A waiting link is bound by
// its round trip, a windowed one (WindowSize N) keeps N submits outstanding;
// never passes or fails on time.
//
//   link_engine_bench [--messages N ...] [--window N ...]
//     (default 10000 and 100000 messages; windows 1, 10 and 50; window 0 is
//     the waiting link, one submit at a time)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/sink_process.h"
#include "core/base/day_counters.h"
#include "core/base/gateway_settings.h"
#include "core/base/library_binding.h"
#include "core/base/thread_table.h"
#include "core/queue/queue_claim.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_scan.h"
#include "core/queue/unique_names.h"
#include "gateway/links/link_threads.h"
#include "outside/halden/halden.h"
#include "platform/threads.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void Settings(const std::string& home, uint16_t sinkPort, int transmitters, long window) {
  const std::string link = "SMPP - 127.0.0.1:" + std::to_string(sinkPort);
  std::ofstream(home + "TOLVA.INI", std::ios::binary)
      << "[TOLVA]\r\nModem1=" << link << "\r\nAccountingExtended=No\r\n"
      << "[" << link << "]\r\nKeepAlive=0\r\nTransmitterCount=" << transmitters
      << "\r\nWindowSize=" << window << "\r\n";
  SMSIniSetFilename((home + "TOLVA.INI").c_str());
  ResetQueueDirKeys();
}

// Writes `count` messages into the outbound queue; result the seconds taken.
double QueueMessages(long count) {
  const auto start = Clock::now();
  const std::string dir = GetQueueRootDir();
  for (long i = 0; i < count; ++i) {
    std::string name;
    WriteUniqueQueueFile(name, dir, "REQ",
                         "[SMS]\r\nPhoneNumber=+447700900456\r\nSender=+447700900123\r\n"
                         "Data=Hello from the link engine benchmark\r\n");
  }
  return SecondsSince(start);
}

// The queue layer alone: walk, claim, load and delete every file.
double ClaimAndDeleteRate(long count) {
  QueueMessages(count);
  const auto start = Clock::now();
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

// The link engine: threads for `transmitters`, until `count` are sent.
double EngineRate(long count, int transmitters, double* seconds) {
  QueueMessages(count);
  InitCounters();
  gSettings.stopFlag = 0;
  const auto start = Clock::now();
  for (int k = 1; k <= transmitters; ++k)
    StartThread(ThreadProcessModem, reinterpret_cast<void*>(uintptr_t{1} | (uintptr_t(k) << 16)));
  const double limit = 600;
  while (GetCounterValue(kCounterSent) < static_cast<uint32_t>(count) && SecondsSince(start) < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  *seconds = SecondsSince(start);
  const uint32_t sent = GetCounterValue(kCounterSent);
  gSettings.stopFlag = 1;
  while (GetActiveThreadCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return sent / *seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> counts, windows;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--messages") == 0) counts.push_back(std::atol(argv[++i]));
    else if (std::strcmp(argv[i], "--window") == 0)
      windows.push_back(std::atol(argv[++i]));
  }
  if (counts.empty()) counts = {10000, 100000};
  if (windows.empty()) windows = {1, 10, 50};

  char pattern[] = "/tmp/quor-engine-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string home = std::string(pattern) + "/";
  setenv("QUOR_HOME", home.c_str(), 1);
  setenv("QUOR_LIB_DIR", QUOR_LIB_DIR, 1);
  SinkProcess sink;
  if (!sink.Start(QUOR_SMSC_SINK)) {
    std::printf("smsc_sink did not start (%s)\n", QUOR_SMSC_SINK);
    return 1;
  }
  Settings(home, sink.port(), 1, 0);
  if (BindKerrinLibrary(nullptr, nullptr) != 1) {
    std::printf("libkerrin.so did not bind from %s\n", QUOR_LIB_DIR);
    return 1;
  }
  std::printf("Link engine, SMPP link to smsc_sink on loopback\n");
  for (long count : counts) {
    const double queue = ClaimAndDeleteRate(count);
    std::printf("  %7ld queued: reference, the queue layer's claim and delete: %8.0f files/s\n",
                count, queue);
    for (long window : windows) {
      for (int transmitters : {1, 4}) {
        Settings(home, sink.port(), transmitters, window);
        double seconds = 0;
        const double engine = EngineRate(count, transmitters, &seconds);
        char mode[40];
        if (window == 0)
          std::snprintf(mode, sizeof mode, "waiting");
        else
          std::snprintf(mode, sizeof mode, "window %ld", window);
        std::printf(
            "  %7ld queued, %-10s %d transmitter%s: %8.0f messages/s (%.1f s, %.0f%% of "
            "the queue layer)\n",
            count, mode, transmitters, transmitters == 1 ? " " : "s", engine, seconds,
            100.0 * engine / queue);
        std::fflush(stdout);
      }
    }
  }
  sink.Stop();
  std::filesystem::remove_all(pattern);
  return 0;
}

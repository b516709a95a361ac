// How fast SMPP links take deliveries into the inbound queue: smsc_sink on
// loopback sends N deliver_sm (three mobile-originated texts to one receipt
// in text form) to a link thread's connection as fast as its window of
// unanswered deliveries allows, and the figure is deliver_sm per second
// that became inbound queue files, timed from the link thread's start until
// the last file was counted.  Three ways: the link's own transceiver
// answering each delivery as it reads it; the separate receiver
// connection; and the receive queue ([TOLVA] AsyncReceiveMessages with a
// WindowSize), where receive threads write the files and the reader
// answers afterwards.  Beside each, in the same run, the queue layer's own
// rate of writing the same number of inbound queue files.  Figures only;
// never passes or fails on time.
//
//   receive_bench [--messages N ...] [--window W]   (default 10000; window 10)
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
#include "core/base/library_binding.h"
#include "core/base/thread_table.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_dirs_testing.h"
#include "core/queue/unique_names.h"
#include "gateway/inbound/inbound_events.h"
#include "gateway/links/link_threads.h"
#include "outside/halden/halden.h"
#include "platform/threads.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Way {
  const char* name;
  const char* link;   // lines of the link's section
  const char* tolva;  // lines of [TOLVA]
};

void Settings(const std::string& home, uint16_t port, const Way& way) {
  const std::string link = "SMPP - 127.0.0.1:" + std::to_string(port);
  std::ofstream(home + "TOLVA.INI", std::ios::binary)
      << "[TOLVA]\r\nModem1=" << link << "\r\nAccountingExtended=No\r\n"
      << way.tolva << "[" << link << "]\r\nKeepAlive=0\r\nReceive=Yes\r\n"
      << way.link;
  SMSIniSetFilename((home + "TOLVA.INI").c_str());
  ResetQueueDirKeys();
}

// The queue layer alone: `count` inbound queue files written.
double WriteRate(long count) {
  const auto start = Clock::now();
  for (long i = 0; i < count; ++i) {
    std::string name;
    WriteUniqueQueueFile(name, GetSmsInQueueDir(), "in",
                         "[SMS-IN]\r\nModemName=SMPP - 127.0.0.1:2775\r\nSender=+447700900999\r\n"
                         "PhoneNumber=12345\r\nData=Mobile-originated message of the receive "
                         "benchmark\r\n");
  }
  return count / SecondsSince(start);
}

// One link thread fed `count` deliveries; result deliveries per second.
double ReceiveRate(const std::string& home, const Way& way, long count, long window,
                   double* seconds) {
  SinkProcess sink;
  if (!sink.Start(QUOR_SMSC_SINK,
                  {"--deliver", std::to_string(count), "--window", std::to_string(window)}))
    return 0;
  Settings(home, sink.port(), way);
  InitCounters();
  gSettings.stopFlag = 0;
  const auto start = Clock::now();
  StartThread(ThreadProcessModem, reinterpret_cast<void*>(uintptr_t{1} | (uintptr_t{1} << 16)));
  while (GetCounterValue(kCounterReceived) < static_cast<uint32_t>(count) &&
         SecondsSince(start) < 600)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  *seconds = SecondsSince(start);
  const uint32_t received = GetCounterValue(kCounterReceived);
  gSettings.stopFlag = 1;
  while (GetActiveThreadCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sink.Stop();
  return received / *seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> counts;
  long window = 10;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--messages") == 0)
      counts.push_back(std::atol(argv[++i]));
    else if (std::strcmp(argv[i], "--window") == 0)
      window = std::atol(argv[++i]);
  }
  if (counts.empty()) counts = {10000};

  char pattern[] = "/tmp/quor-receive-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string home = std::string(pattern) + "/";
  setenv("QUOR_HOME", home.c_str(), 1);
  setenv("QUOR_LIB_DIR", QUOR_LIB_DIR, 1);
  CreateInboundEvents();
  const Way ways[] = {
      {"transceiver, answered as read", "ReceiveSingleConnection=Yes\r\n", ""},
      {"separate receiver connection ", "ReceiveSingleConnection=No\r\n", ""},
      {"receive queue, 2 threads     ", "ReceiveSingleConnection=Yes\r\nWindowSize=10\r\n",
       "AsyncReceiveMessages=Yes\r\nAsyncCallbackThreads=2\r\n"},
  };
  Settings(home, 2775, ways[0]);
  if (BindKerrinLibrary() != 1) {
    std::printf("libkerrin.so did not bind from %s\n", QUOR_LIB_DIR);
    return 1;
  }
  std::printf("Deliveries from smsc_sink (window %ld) into inbound queue files\n", window);
  for (long count : counts) {
    for (const Way& way : ways) {
      std::filesystem::remove_all(home + "SMS-IN");
      double seconds = 0;
      const double rate = ReceiveRate(home, way, count, window, &seconds);
      std::filesystem::remove_all(home + "SMS-IN");
      const double reference = WriteRate(count);
      std::printf(
          "  %7ld deliver_sm, %s: %8.0f deliver_sm/s (%.1f s)   reference, the queue "
          "layer writing inbound files: %8.0f files/s\n",
          count, way.name, rate, seconds, reference);
      std::fflush(stdout);
    }
  }
  std::filesystem::remove_all(pattern);
  return 0;
}

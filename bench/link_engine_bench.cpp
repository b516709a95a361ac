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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/link_bench.h"
#include "bench/sink_process.h"
#include "core/base/library_binding.h"

namespace {

constexpr char kText[] = "Hello from the link engine benchmark";

void Settings(const std::string& home, uint16_t sinkPort, int transmitters, long window) {
  WriteLinkSettings(home, "SMPP - 127.0.0.1:" + std::to_string(sinkPort),
                    "KeepAlive=0\r\nTransmitterCount=" + std::to_string(transmitters) +
                        "\r\nWindowSize=" + std::to_string(window) + "\r\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> counts, windows;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--messages") == 0)
      counts.push_back(std::atol(argv[++i]));
    else if (std::strcmp(argv[i], "--window") == 0)
      windows.push_back(std::atol(argv[++i]));
  }
  if (counts.empty()) counts = {10000, 100000};
  if (windows.empty()) windows = {1, 10, 50};

  BenchHome bench("engine-bench");
  if (!bench.made()) return 1;
  const std::string home = bench.path();
  setenv("QUOR_LIB_DIR", QUOR_LIB_DIR, 0);  // another build's Kerrin when set
  SinkProcess sink;
  if (!sink.Start(QUOR_SMSC_SINK)) {
    std::printf("smsc_sink did not start (%s)\n", QUOR_SMSC_SINK);
    return 1;
  }
  Settings(home, sink.port(), 1, 0);
  if (BindKerrinLibrary() != 1) {
    std::printf("libkerrin.so did not bind from %s\n", std::getenv("QUOR_LIB_DIR"));
    return 1;
  }
  std::printf("Link engine, SMPP link to smsc_sink on loopback\n");
  for (long count : counts) {
    const double queue = ClaimAndDeleteRate(count, kText);
    std::printf("  %7ld queued: reference, the queue layer's claim and delete: %8.0f files/s\n",
                count, queue);
    for (long window : windows) {
      for (int transmitters : {1, 4}) {
        Settings(home, sink.port(), transmitters, window);
        double seconds = 0;
        const double engine = EngineRate(count, kText, transmitters, &seconds);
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
  return 0;
}

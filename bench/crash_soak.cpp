// The crash soak (`make soak`): bench/crash_soak.h run at length, with its
// figures beside two references measured in the same run: the plain
// file-system cycle, and npm's SMSC taking submits from two npm clients
// (what the links' peer can take at most).
//
//   1. one gateway: web sends and SMPP client submits, K kills;
//   2. two gateways sharing one queue directory, web sends to both, no
//      kills: throughput with one of them serving, then with both;
//   3. the same two under web load, one or the other killed K times.
//
// Exit status 0 when every check held (no loss, every duplicate
// explained), 1 otherwise.
//
//   crash_soak [--seconds S] [--kills K] [--seed N] [--short] [--keep]
//
// Defaults: 60 seconds of load and 6 kills per soak, throughput rows of
// 15 seconds; --short: 10 seconds, 1 kill, 6 seconds a throughput row.
#include "bench/crash_soak.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "bench/plain_file_cycle.h"

namespace {

struct Run {
  double seconds = 60;
  double rowSeconds = 15;
  int kills = 6;
  unsigned seed = static_cast<unsigned>(std::time(nullptr));
  bool keep = false;
};

bool Parse(int argc, char** argv, Run& run) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool more = i + 1 < argc;
    if (arg == "--seconds" && more)
      run.seconds = std::atof(argv[++i]);
    else if (arg == "--kills" && more)
      run.kills = std::atoi(argv[++i]);
    else if (arg == "--seed" && more)
      run.seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    else if (arg == "--short") {
      run.seconds = 10;
      run.kills = 1;
      run.rowSeconds = 6;
    } else if (arg == "--keep")
      run.keep = true;
    else
      return false;
  }
  return run.seconds > 2 && run.kills >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  if (!Parse(argc, argv, run)) {
    std::fprintf(stderr,
                 "usage: crash_soak [--seconds S] [--kills K] [--seed N] [--short] [--keep]\n");
    return 2;
  }
  if (!SmppPeerAvailable()) {
    std::fprintf(
        stderr,
        "crash_soak needs node and npm's smpp in tools/peers (scripts/install-deps.sh test)\n");
    return 1;
  }
  char pattern[] = "/tmp/quor-crash-soak-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string base = pattern;
  std::printf("Crash soak, seed %u: SIGKILL at random moments, restart, drain, check every tag\n",
              run.seed);

  // The reference: the plain file-system cycle on the same disk.
  std::filesystem::create_directories(base + "/plain/");
  const double cycle = PlainFileCycleRate(
      base + "/plain/", "[SMS]\r\nPhoneNumber=+447700900001\r\nData=soak-w0-1\r\n", 8000, 1);
  std::filesystem::remove_all(base + "/plain/");
  const double smsc = SoakSmscRate(2, 5);
  char reference[96];
  std::snprintf(reference, sizeof reference, "   [file cycle %.0f/s, npm SMSC %.0f/s]", cycle,
                smsc);
  std::printf("  reference: plain file-system cycle, 1 thread %8.0f files/s\n", cycle);
  std::printf("  reference: npm's SMSC from two npm clients   %8.0f submits/s\n", smsc);

  int status = 0;
  auto soak = [&](const char* title, const std::string& dir, SoakOptions o) {
    o.base = base + "/" + dir;
    o.seed = run.seed++;
    o.libDir = QUOR_LIB_DIR;
    std::filesystem::create_directories(o.base);
    std::printf("  %s\n", title);
    std::fflush(stdout);
    const SoakResult r = RunCrashSoak(o);
    PrintSoakResult(stdout, r, reference);
    if (!r.ok()) status = 1;
  };

  SoakOptions single;
  single.loadSeconds = run.seconds;
  single.kills = run.kills;
  single.webClients = 8;
  single.smppBinds = 2;
  soak("one gateway: web sends and SMPP submits, killed and restarted", "single", single);

  SoakOptions shared;
  shared.gateways = 2;
  shared.webClients = 8;
  shared.smppBinds = 0;
  shared.kills = 0;
  shared.loadSeconds = run.rowSeconds;
  SoakOptions alone = shared;
  alone.gateways = 1;
  soak("throughput, one gateway, no kills", "one", alone);
  soak("throughput, two gateways sharing one queue directory, no kills", "two", shared);

  shared.loadSeconds = run.seconds;
  shared.kills = run.kills;
  soak("two gateways sharing one queue directory: web sends, one of them killed and restarted",
       "shared", shared);

  if (run.keep)
    std::printf("homes kept in %s\n", base.c_str());
  else
    std::filesystem::remove_all(base);
  return status;
}

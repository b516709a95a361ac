// How fast the gateway's SMPP server takes submissions from client
// applications, and how fast they reach an SMSC.  A load client of this
// program binds B times as transmitter with an SMS account made in a
// private home, each bind keeping W submit_sm unanswered, M messages in all,
// each with a text of its own ("m<bind>-<n>").  Per row (window, binds):
//
//   - reference: the same load client against smsc_sink directly, the
//     peer's own rate (the gateway cannot be faster than its client and its
//     SMSC together);
//   - reference: the plain file-system cycle (bench/plain_file_cycle.h) of
//     as many files, one thread per bind;
//   - tolvas with an SMPP link to smsc_sink: accepted submits per second
//     (first submit to the last submit_sm_resp) and delivered per second
//     (first submit until the sink has every accepted message), then the
//     check, once, from the sink's --record file: every accepted text
//     arrived once, none twice, none missing, none that was refused.
//
// Never passes or fails on time; a check that fails is printed and makes
// the exit status 1.  A gateway that refuses the bind or every submit says
// so on its row.
//
//   smpp_server_bench [--messages M] [--binds B ...] [--window W ...]
//                     [--transmitters T] [--link-window N] [--timeout S]
//                     [--perf FILE] [--strace FILE] [--keep] [--no-link]
//                     [--setting KEY=VALUE ...]
//   smpp_server_bench --against PORT [--messages M] [--binds B ...] [--window W ...]
//
// Defaults: 10000 messages a row, binds 1 and 4, windows 1 and 50, a link
// of 4 transmitters with WindowSize 50, 30 seconds without progress as the
// time-out.  --perf runs each gateway under `perf record` with DWARF call
// graphs (profile a RelWithDebInfo tree) into FILE-w<W>-b<B>, --strace
// under `strace -c -f`; --keep leaves the private homes (their tolvas.log)
// in /tmp.  --no-link adds, before each linked run, the gateway with no
// link: accepted submits alone, and the queue must then hold one file per
// accepted submit.  --setting adds a [TOLVA] line to the gateway's
// settings (UserQueueThreshold=1000 ...).  --against runs only the load client,
// into an SMSC (or a gateway set up by hand) on 127.0.0.1:PORT that knows
// the account "benchapp" with the password "secret1".
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench/gateway_process.h"
#include "bench/plain_file_cycle.h"
#include "bench/sink_process.h"
#include "bench/smpp_load_client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// --- The gateway's home --------------------------------------------------------------

struct Options {
  long messages = 10000;
  std::vector<int> binds, windows;
  int transmitters = 4;
  int linkWindow = 50;
  int timeoutSeconds = 30;
  std::vector<std::string> wrapper;  // perf or strace, without its output file
  std::string wrapperOutput;
  bool keep = false;
  uint16_t against = 0;  // --against: only the load client, into this port
  bool noLink = false;   // --no-link: also the gateway with no link, accepted only
  std::string settings;  // --setting KEY=VALUE lines, added to [TOLVA]
};

// The gateway's settings; `sinkPort` 0: no link.
std::string GatewaySettings(uint16_t webPort, uint16_t smppPort, uint16_t sinkPort,
                            const Options& o, int binds) {
  const std::string settings = SmppServerSettings(webPort, smppPort, binds) + o.settings;
  if (sinkPort == 0) return settings;
  return settings + SmppLinkSettings(sinkPort, o.transmitters, o.linkWindow);
}

long CountQueueFiles(const std::string& dir) {
  long count = 0;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(dir, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    const std::string name = it->path().filename().string();
    if (it->is_regular_file(ignored) && PlainCycleEndsWithReq(name.c_str()) && name[0] != '~')
      ++count;
  }
  return count;
}

struct Row {
  int window = 0, binds = 0;
};

// One gateway run for a row.  Result 0 when its check held (or nothing was
// accepted to check), 1 when it failed.
int GatewayRow(const std::string& base, const Options& o, const Row& row, const char* reference) {
  const std::string home =
      base + "/gateway-w" + std::to_string(row.window) + "-b" + std::to_string(row.binds);
  fs::create_directories(home);
  const std::string record = home + "/sink-record.txt";
  SinkProcess sink;
  if (!sink.Start(QUOR_SMSC_SINK, {"--report", "0.005", "--record", record})) {
    std::printf("    smsc_sink did not start (%s)\n", QUOR_SMSC_SINK);
    return 1;
  }
  sink.Watch();
  setenv("QUOR_HOME", home.c_str(), 1);
  if (!StoreBenchAccount()) {
    std::printf("    the account could not be stored in %s\n", home.c_str());
    return 1;
  }
  const uint16_t smppPort = FreeLoopbackPort();
  std::vector<std::string> wrapper = o.wrapper;
  if (!wrapper.empty()) {
    const std::string out =
        o.wrapperOutput + "-w" + std::to_string(row.window) + "-b" + std::to_string(row.binds);
    wrapper.insert(wrapper.end(), {"-o", out, "--"});
  }
  Gateway gateway;
  setenv("QUOR_LIB_DIR", QUOR_LIB_DIR, 1);
  if (!gateway.Start(home, GatewaySettings(FreeLoopbackPort(), smppPort, sink.port(), o, row.binds),
                     smppPort, wrapper)) {
    std::printf("    tolvas did not open its SMPP port (see %s/tolvas.log)\n", home.c_str());
    return 1;
  }
  const LoadResult load = RunLoad(smppPort, o.messages, row.binds, row.window, o.timeoutSeconds);
  if (load.accepted == 0) {
    std::printf("    tolvas: NOTHING ACCEPTED: %s%s%s%s\n",
                load.failure.empty() ? "" : load.failure.c_str(),
                !load.failure.empty() && load.refused != 0 ? "; " : "",
                load.refused != 0 ? ("all " + std::to_string(load.refused) + " submits refused (" +
                                     RefusalText(load) + ")")
                                        .c_str()
                                  : "",
                load.failure.empty() && load.refused == 0 ? "no answer" : "");
    std::fflush(stdout);
    return 0;
  }
  std::printf("    tolvas, accepted   %8.0f submits/s  (%ld of %ld, %.2f s)%s\n",
              Rate(load.accepted, load.acceptSeconds), load.accepted, o.messages,
              load.acceptSeconds, reference);
  if (load.refused != 0 || !load.failure.empty())
    std::printf("      refused: %s%s%s\n", RefusalText(load).c_str(),
                load.failure.empty() ? "" : "; stopped early: ", load.failure.c_str());
  if (load.distinctIds != load.accepted)
    std::printf("      CHECK FAILED: %ld accepted submits carry only %ld distinct message ids\n",
                load.accepted, load.distinctIds);
  std::fflush(stdout);

  // Until the sink has every accepted message, or nothing more comes.
  long arrived = std::max(0L, sink.Submits());
  Clock::time_point lastArrival = Clock::now();
  while (arrived < load.accepted && Seconds(lastArrival, Clock::now()) < o.timeoutSeconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const long now = sink.Submits();
    if (now > arrived) {
      arrived = now;
      lastArrival = Clock::now();
    }
  }
  const double deliverSeconds = Seconds(load.firstSubmit, lastArrival);
  std::printf("    tolvas, delivered  %8.0f messages/s (%ld at the sink, %.2f s%s)%s\n",
              Rate(arrived, deliverSeconds), arrived, deliverSeconds,
              arrived < load.accepted ? ", TIME-OUT" : "", reference);
  gateway.Stop();
  sink.Stop();
  const RecordCheck check = CheckRecord(record, load);
  std::printf(
      "    check: %ld accepted, %ld arrived once, %ld more than once, %ld missing, %ld not "
      "accepted but arrived, %ld unknown texts%s\n",
      load.accepted, check.arrivedOnce, check.twice, check.missing, check.notAccepted,
      check.foreign, check.ok() ? "" : "   CHECK FAILED");
  std::fflush(stdout);
  return check.ok() && load.distinctIds == load.accepted ? 0 : 1;
}

// The gateway with no link: how fast the SMPP server alone takes
// submissions into the queue, which must then hold one file per accepted
// submit.  Result 0 when it does.
int NoLinkRow(const std::string& base, const Options& o, const Row& row, const char* reference) {
  const std::string home =
      base + "/no-link-w" + std::to_string(row.window) + "-b" + std::to_string(row.binds);
  fs::create_directories(home);
  setenv("QUOR_HOME", home.c_str(), 1);
  if (!StoreBenchAccount()) {
    std::printf("    the account could not be stored in %s\n", home.c_str());
    return 1;
  }
  const uint16_t smppPort = FreeLoopbackPort();
  Gateway gateway;
  setenv("QUOR_LIB_DIR", QUOR_LIB_DIR, 1);
  if (!gateway.Start(home, GatewaySettings(FreeLoopbackPort(), smppPort, 0, o, row.binds),
                     smppPort)) {
    std::printf("    tolvas did not open its SMPP port (see %s/tolvas.log)\n", home.c_str());
    return 1;
  }
  const LoadResult load = RunLoad(smppPort, o.messages, row.binds, row.window, o.timeoutSeconds);
  gateway.Stop();
  const long queued = CountQueueFiles(home);
  std::printf(
      "    tolvas, no link    %8.0f submits/s  (%ld of %ld accepted, %.2f s, %ld queue "
      "files)%s%s\n",
      Rate(load.accepted, load.acceptSeconds), load.accepted, o.messages, load.acceptSeconds,
      queued, reference, queued == load.accepted ? "" : "   CHECK FAILED");
  if (load.refused != 0 || !load.failure.empty())
    std::printf("      refused: %s%s%s\n", RefusalText(load).c_str(),
                load.failure.empty() ? "" : "; stopped early: ", load.failure.c_str());
  std::fflush(stdout);
  return queued == load.accepted ? 0 : 1;
}

// The load client straight into smsc_sink: messages per second.
double PeerRate(const Options& o, const Row& row, std::string& failure) {
  SinkProcess sink;
  if (!sink.Start(QUOR_SMSC_SINK)) {
    failure = "smsc_sink did not start";
    return 0;
  }
  const LoadResult load = RunLoad(sink.port(), o.messages, row.binds, row.window, o.timeoutSeconds);
  sink.Stop();
  failure = load.failure;
  if (load.accepted != o.messages && failure.empty())
    failure = "the sink refused " + RefusalText(load);
  return Rate(load.accepted, load.acceptSeconds);
}

double FileCycleRate(const std::string& base, long messages, int threads) {
  const std::string dir = base + "/plain/";
  fs::create_directories(dir);
  const std::string text =
      "[SMS]\r\nSubmittedBy=127.0.0.1\r\nSubmitUser=benchapp\r\nSender=447700900123\r\n"
      "PhoneNumber=447700900001\r\nData=m0-1\r\npid=00\r\ndcs=00\r\nBinary=0\r\n";
  const double rate = PlainFileCycleRate(dir, text, static_cast<int>(messages), threads);
  fs::remove_all(dir);
  return rate;
}

// --against: the rows of the load client alone.
int LoadOnly(const Options& o) {
  int status = 0;
  for (int window : o.windows) {
    for (int binds : o.binds) {
      const LoadResult load = RunLoad(o.against, o.messages, binds, window, o.timeoutSeconds);
      std::printf(
          "  window %d, %d bind%s: %8.0f submits/s  (%ld of %ld accepted, %.2f s, %ld distinct "
          "ids)%s%s%s%s\n",
          window, binds, binds == 1 ? "" : "s", Rate(load.accepted, load.acceptSeconds),
          load.accepted, o.messages, load.acceptSeconds, load.distinctIds,
          load.refused != 0 ? "; refused: " : "", RefusalText(load).c_str(),
          load.failure.empty() ? "" : "; stopped early: ", load.failure.c_str());
      std::fflush(stdout);
      if (load.accepted != o.messages || load.distinctIds != load.accepted) status = 1;
    }
  }
  return status;
}

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool more = i + 1 < argc;
    if (arg == "--messages" && more)
      o.messages = std::atol(argv[++i]);
    else if (arg == "--binds" && more)
      o.binds.push_back(std::atoi(argv[++i]));
    else if (arg == "--window" && more)
      o.windows.push_back(std::atoi(argv[++i]));
    else if (arg == "--transmitters" && more)
      o.transmitters = std::atoi(argv[++i]);
    else if (arg == "--link-window" && more)
      o.linkWindow = std::atoi(argv[++i]);
    else if (arg == "--timeout" && more)
      o.timeoutSeconds = std::atoi(argv[++i]);
    else if (arg == "--perf" && more) {
      o.wrapper = {"perf", "record", "--call-graph", "dwarf,16384", "-F", "1000"};
      o.wrapperOutput = argv[++i];
    } else if (arg == "--strace" && more) {
      o.wrapper = {"strace", "-c", "-f"};
      o.wrapperOutput = argv[++i];
    } else if (arg == "--keep")
      o.keep = true;
    else if (arg == "--no-link")
      o.noLink = true;
    else if (arg == "--setting" && more)
      o.settings += std::string(argv[++i]) + "\r\n";
    else if (arg == "--against" && more)
      o.against = static_cast<uint16_t>(std::atoi(argv[++i]));
    else
      return false;
  }
  if (o.binds.empty()) o.binds = {1, 4};
  if (o.windows.empty()) o.windows = {1, 50};
  auto positive = [](int v) { return v > 0; };
  return o.messages > 0 && o.transmitters > 0 && o.linkWindow >= 0 && o.timeoutSeconds > 0 &&
         std::all_of(o.binds.begin(), o.binds.end(), positive) &&
         std::all_of(o.windows.begin(), o.windows.end(), positive);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: smpp_server_bench [--messages M] [--binds B ...] [--window W ...]\n"
                 "                         [--transmitters T] [--link-window N] [--timeout S]\n"
                 "                         [--perf FILE] [--strace FILE] [--keep] [--no-link]\n"
                 "                         [--setting KEY=VALUE ...]\n"
                 "       smpp_server_bench --against PORT [--messages M] [--binds B ...] [--window "
                 "W ...]\n");
    return 2;
  }
  if (o.against != 0) return LoadOnly(o);
  char pattern[] = "/tmp/quor-smpp-server-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string base = pattern;
  std::printf(
      "SMPP server: %ld submit_sm a row (texts \"m<bind>-<n>\"), bind_transmitter as one "
      "account;\n  the gateway's link: smsc_sink, %d transmitters, WindowSize %d\n",
      o.messages, o.transmitters, o.linkWindow);
  int status = 0;
  for (int window : o.windows) {
    for (int binds : o.binds) {
      const Row row{window, binds};
      std::printf("  window %d, %d bind%s\n", window, binds, binds == 1 ? "" : "s");
      std::string failure;
      const double peer = PeerRate(o, row, failure);
      const double cycle = FileCycleRate(base, o.messages, binds);
      std::printf("    reference: load client into smsc_sink directly %8.0f submits/s%s%s\n", peer,
                  failure.empty() ? "" : "  (", failure.empty() ? "" : (failure + ")").c_str());
      std::printf("    reference: plain file-system cycle, %d thread%s  %8.0f files/s\n", binds,
                  binds == 1 ? " " : "s", cycle);
      char reference[96];
      std::snprintf(reference, sizeof reference, "   [peer %.0f/s, file cycle %.0f/s]", peer,
                    cycle);
      std::fflush(stdout);
      if (o.noLink) status |= NoLinkRow(base, o, row, reference);
      status |= GatewayRow(base, o, row, reference);
    }
  }
  if (o.keep)
    std::printf("homes kept in %s\n", base.c_str());
  else
    fs::remove_all(base);
  return status;
}

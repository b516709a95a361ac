// How many synchronous UCP submits per second one connection makes through
// Emberly (libemberly.so, bound as the gateway binds it) against the
// scripted SMSC testing/ucp_smsc.py on loopback, and how many alert (31)
// round trips; then how fast the link engine empties the outbound queue
// into the same SMSC over a UCP link (queued messages, the link thread
// started as the gateway starts it, timed until the last one was sent).
// Beside them, in the same run, the references: the scripted SMSC's own
// rate, measured by its trivial python client (--bench-client) submitting
// the same text one at a time, and the queue layer's own rate of walking,
// claiming, loading and deleting as many files with no link at all.  Never
// passes or fails on time.
//
//   ucp_bench [seconds] [--messages N]   (default 2 s per figure, 2000 messages)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bench/link_bench.h"
#include "core/base/library_binding.h"
#include "platform/sockets.h"

namespace {

constexpr char kLink[] = "UCP - bench:1";
constexpr char kText[] = "Hello from the benchmark, 40 characters.";

std::string Smsc() {
  return PythonSmsc::Script("ucp_smsc.py");
}

double ReferenceRate(uint16_t port, double seconds) {
  char command[512];
  std::snprintf(command, sizeof command, "python3 %s --bench-client %u --seconds %.1f",
                Smsc().c_str(), port, seconds);
  double rate = 0;
  if (FILE* p = popen(command, "r")) {
    if (std::fscanf(p, "%lf", &rate) != 1) rate = 0;
    pclose(p);
  }
  return rate;
}

// A UCP link to the SMSC as link 1, its thread started as the gateway
// starts it, until `count` messages are sent; given up when nothing more
// was sent for 30 seconds.
double UcpLinkRate(const std::string& home, uint16_t port, long count, double* seconds) {
  WriteLinkSettings(home, "UCP - 127.0.0.1:" + std::to_string(port),
                    "UserName=quor\r\nPassword=secret\r\nKeepAlive=0\r\n");
  return EngineRate(count, kText, 1, seconds, {.total = 1e9, .stall = 30});
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2.0;
  long messages = 2000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--messages") == 0 && i + 1 < argc)
      messages = std::atol(argv[++i]);
    else
      seconds = std::atof(argv[i]);
  }
  BenchHome bench("ucp-bench");
  if (!bench.made()) return 1;
  const std::string home = bench.path();
  setenv("QUOR_LIB_DIR", QUOR_LIB_DIR, 1);
  std::ofstream(home + "TOLVA.INI") << "[" << kLink << "]\r\nCommandTimeout=10\r\n";
  SMSIniSetFilename((home + "TOLVA.INI").c_str());

  int result = 0;
  std::printf("UCP library (Emberly), %.1f s per figure\n", seconds);
  const EmberlyLibrary* ucp = BindEmberlyLibrary() == 1 ? GetEmberlyLibrary() : nullptr;
  PythonSmsc smsc;
  if (ucp == nullptr) {
    std::printf("  libemberly.so did not bind (QUOR_LIB_DIR %s)\n", QUOR_LIB_DIR);
    result = 1;
  } else if (!smsc.Start("ucp_smsc.py")) {
    std::printf("  the scripted SMSC did not start (python3 %s)\n", Smsc().c_str());
    result = 1;
  } else {
    const Socket s = CreateTcpSocket();
    if (ucp->UCPConnect(s, kLink, "127.0.0.1", smsc.port()) != 0 ||
        ucp->UCPBind(s, kLink, "quor", "secret") != 0) {
      std::printf("  no session with the scripted SMSC\n");
      result = 1;
    } else {
      long submits = 0, refused = 0;
      auto start = BenchClock::now();
      while (SecondsSince(start) < seconds) {
        if (ucp->UCPSubmitMessage(s, kLink, "+447700900123", "", "+447700900456", 0, 0, "", kText,
                                  0, 0, "") != 0)
          ++refused;
        ++submits;
      }
      const double submitRate = submits / SecondsSince(start);
      long alerts = 0;
      start = BenchClock::now();
      while (SecondsSince(start) < seconds && ucp->UCPEnquireLink(s, kLink, "quor") == 0) ++alerts;
      const double alertRate = alerts / SecondsSince(start);
      CloseSocket(s);
      const double reference = ReferenceRate(smsc.port(), seconds);
      std::printf(
          "  synchronous submits (51) per second, scripted SMSC on loopback: %8.0f  (%ld "
          "refused)\n",
          submitRate, refused);
      std::printf("  alert (31) round trips per second:                              %8.0f\n",
                  alertRate);
      std::printf("  reference: the SMSC's own rate, its python client submitting:   %8.0f\n",
                  reference);

      const double queue = ClaimAndDeleteRate(messages, kText);
      double taken = 0;
      const double engine = UcpLinkRate(home, smsc.port(), messages, &taken);
      std::printf(
          "  link engine, UCP link, %ld queued messages:                   %8.0f messages/s (%.1f "
          "s)\n",
          messages, engine, taken);
      std::printf(
          "  reference: the queue layer's claim and delete of as many:        %8.0f files/s\n",
          queue);
    }
  }
  return result;
}

// How many synchronous UCP submits per second one connection makes through
// Emberly (libemberly.so, bound as the gateway binds it) against the
// scripted SMSC testing/ucp_smsc.py on loopback, and how many alert (31)
// round trips.  Beside them, in the same run, the reference: the scripted
// SMSC's own rate, measured by its trivial python client (--bench-client)
// submitting the same text one at a time.  Never passes or fails on time.
//
//   ucp_bench [seconds]   (default 2 s per figure)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/base/library_binding.h"
#include "outside/halden/halden.h"
#include "platform/sockets.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kLink[] = "UCP - bench:1";

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string Smsc() { return std::string(QUOR_SOURCE_DIR) + "/testing/ucp_smsc.py"; }

// The scripted SMSC as a child process; its port is its first line.
struct SmscProcess {
  pid_t pid = -1;
  uint16_t port = 0;

  bool Start() {
    int out[2];
    if (pipe(out) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      const std::string script = Smsc();
      execlp("python3", "python3", script.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    FILE* reader = fdopen(out[0], "r");
    const bool read = reader != nullptr && std::fscanf(reader, "%hu", &port) == 1;
    if (reader != nullptr) std::fclose(reader);
    return read;
  }
  ~SmscProcess() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

double ReferenceRate(uint16_t port, double seconds) {
  char command[512];
  std::snprintf(command, sizeof command, "python3 %s --bench-client %u --seconds %.1f", Smsc().c_str(),
                port, seconds);
  double rate = 0;
  if (FILE* p = popen(command, "r")) {
    if (std::fscanf(p, "%lf", &rate) != 1) rate = 0;
    pclose(p);
  }
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  char pattern[] = "/tmp/quor-ucp-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string home = std::string(pattern) + "/";
  setenv("QUOR_HOME", home.c_str(), 1);
  setenv("QUOR_LIB_DIR", QUOR_LIB_DIR, 1);
  std::ofstream(home + "TOLVA.INI") << "[" << kLink << "]\r\nCommandTimeout=10\r\n";
  SMSIniSetFilename((home + "TOLVA.INI").c_str());

  int result = 0;
  std::printf("UCP library (Emberly), %.1f s per figure\n", seconds);
  const EmberlyLibrary* ucp = BindEmberlyLibrary() == 1 ? GetEmberlyLibrary() : nullptr;
  SmscProcess smsc;
  if (ucp == nullptr) {
    std::printf("  libemberly.so did not bind (QUOR_LIB_DIR %s)\n", QUOR_LIB_DIR);
    result = 1;
  } else if (!smsc.Start()) {
    std::printf("  the scripted SMSC did not start (python3 %s)\n", Smsc().c_str());
    result = 1;
  } else {
    const Socket s = CreateTcpSocket();
    if (ucp->UCPConnect(s, kLink, "127.0.0.1", smsc.port) != 0 ||
        ucp->UCPBind(s, kLink, "quor", "secret") != 0) {
      std::printf("  no session with the scripted SMSC\n");
      result = 1;
    } else {
      const char* text = "Hello from the benchmark, 40 characters.";
      long submits = 0, refused = 0;
      auto start = Clock::now();
      while (SecondsSince(start) < seconds) {
        if (ucp->UCPSubmitMessage(s, kLink, "+447700900123", "", "+447700900456", 0, 0, "", text, 0, 0,
                                  "") != 0)
          ++refused;
        ++submits;
      }
      const double submitRate = submits / SecondsSince(start);
      long alerts = 0;
      start = Clock::now();
      while (SecondsSince(start) < seconds && ucp->UCPEnquireLink(s, kLink, "quor") == 0) ++alerts;
      const double alertRate = alerts / SecondsSince(start);
      CloseSocket(s);
      const double reference = ReferenceRate(smsc.port, seconds);
      std::printf("  synchronous submits (51) per second, scripted SMSC on loopback: %8.0f  (%ld refused)\n",
                  submitRate, refused);
      std::printf("  alert (31) round trips per second:                              %8.0f\n", alertRate);
      std::printf("  reference: the SMSC's own rate, its python client submitting:   %8.0f\n", reference);
    }
  }
  std::filesystem::remove_all(pattern);
  return result;
}

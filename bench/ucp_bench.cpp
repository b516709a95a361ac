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
#include <thread>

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
#include "platform/sockets.h"
#include "platform/threads.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kLink[] = "UCP - bench:1";

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string Smsc() {
  return std::string(QUOR_SOURCE_DIR) + "/testing/ucp_smsc.py";
}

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
  std::snprintf(command, sizeof command, "python3 %s --bench-client %u --seconds %.1f",
                Smsc().c_str(), port, seconds);
  double rate = 0;
  if (FILE* p = popen(command, "r")) {
    if (std::fscanf(p, "%lf", &rate) != 1) rate = 0;
    pclose(p);
  }
  return rate;
}

// Writes `count` messages into the outbound queue.
void QueueMessages(long count) {
  const std::string dir = GetQueueRootDir();
  for (long i = 0; i < count; ++i) {
    std::string name;
    WriteUniqueQueueFile(name, dir, "REQ",
                         "[SMS]\r\nPhoneNumber=+447700900456\r\nSender=+447700900123\r\n"
                         "Data=Hello from the benchmark, 40 characters.\r\n");
  }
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

// A UCP link to the SMSC as link 1, its thread started as the gateway
// starts it, until `count` messages are sent.
double EngineRate(const std::string& home, uint16_t port, long count, double* seconds) {
  const std::string link = "UCP - 127.0.0.1:" + std::to_string(port);
  std::ofstream(home + "TOLVA.INI", std::ios::binary)
      << "[TOLVA]\r\nModem1=" << link << "\r\nAccountingExtended=No\r\n"
      << "[" << link << "]\r\nUserName=quor\r\nPassword=secret\r\nKeepAlive=0\r\n";
  SMSIniSetFilename((home + "TOLVA.INI").c_str());
  ResetQueueDirKeys();
  QueueMessages(count);
  InitCounters();
  gSettings.stopFlag = 0;
  const auto start = Clock::now();
  StartThread(ThreadProcessModem, reinterpret_cast<void*>(uintptr_t{1} | (uintptr_t{1} << 16)));
  // Given up when nothing more was sent for 30 seconds.
  uint32_t last = 0;
  auto progress = Clock::now();
  for (uint32_t sent; (sent = GetCounterValue(kCounterSent)) < static_cast<uint32_t>(count);) {
    if (sent != last) {
      last = sent;
      progress = Clock::now();
    } else if (SecondsSince(progress) > 30) {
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
        if (ucp->UCPSubmitMessage(s, kLink, "+447700900123", "", "+447700900456", 0, 0, "", text, 0,
                                  0, "") != 0)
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
      std::printf(
          "  synchronous submits (51) per second, scripted SMSC on loopback: %8.0f  (%ld "
          "refused)\n",
          submitRate, refused);
      std::printf("  alert (31) round trips per second:                              %8.0f\n",
                  alertRate);
      std::printf("  reference: the SMSC's own rate, its python client submitting:   %8.0f\n",
                  reference);

      const double queue = ClaimAndDeleteRate(messages);
      double taken = 0;
      const double engine = EngineRate(home, smsc.port, messages, &taken);
      std::printf(
          "  link engine, UCP link, %ld queued messages:                   %8.0f messages/s (%.1f "
          "s)\n",
          messages, engine, taken);
      std::printf(
          "  reference: the queue layer's claim and delete of as many:        %8.0f files/s\n",
          queue);
    }
  }
  std::filesystem::remove_all(pattern);
  return result;
}

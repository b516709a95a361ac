// How fast an HTTP link empties the outbound queue into the scripted python3
// SMSC of testing/http_smsc.py on loopback, with and without keep-alive.
// Beside the figures, in the same run: the bare request rate a plain client
// loop gets from the same server (one kept connection, the same GET, the
// client's own reader), which is the server's ceiling, and the queue
// layer's rate of claiming and deleting the same files with no link at all.
// When the link's keep-alive figure comes near the bare rate, the python
// server is the bottleneck, not the link.  Never passes or fails on time.
//
//   http_link_bench [--messages N]   (default 2000)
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
#include "core/base/http_client.h"
#include "core/base/socket_utils.h"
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

// The python3 SMSC: started with a log and no script (every request gets
// 200 "OK"); its port from its first line.
struct PythonSmsc {
  pid_t pid = -1;
  uint16_t port = 0;
  bool Start(const std::string& log) {
    int out[2];
    if (pipe(out) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      const std::string script = std::string(QUOR_SOURCE_DIR) + "/testing/http_smsc.py";
      execlp("python3", "python3", script.c_str(), "--log", log.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE* in = fdopen(out[0], "r");
    const bool ok = in != nullptr && std::fscanf(in, "%hu", &port) == 1;
    if (in != nullptr) std::fclose(in);
    return ok;
  }
  void Stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

constexpr char kPath[] = "/?PhoneNumber=447700900456&Sender=447700900123&Text=Hello%20from%20the%20bench";

// The bare client: the same GET again and again on one kept connection.
double BareRate(uint16_t port, long count) {
  Socket s = kInvalidSocket;
  if (ConnectToHost(&s, "127.0.0.1", port) != 0) return 0;
  const std::string request = std::string("GET ") + kPath +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n"
                              "Connection: Keep-Alive\r\n\r\n";
  const auto start = Clock::now();
  long done = 0;
  for (; done < count; ++done) {
    if (SendData(s, nullptr, request.data(), request.size()) != 1) break;
    char* reply = nullptr;
    if (HttpResponseWait(s, nullptr, &reply, 0, 30) == 0) break;
    GWfree(reply);
  }
  const double rate = done / SecondsSince(start);
  CloseSocket(s);
  return rate;
}

void Settings(const std::string& home, uint16_t port, bool keepAlive) {
  const std::string link = "HTTP - 127.0.0.1:" + std::to_string(port);
  std::ofstream(home + "TOLVA.INI", std::ios::binary)
      << "[TOLVA]\r\nModem1=" << link << "\r\nAccountingExtended=No\r\n"
      << "[" << link << "]\r\nUseKeepAlive=" << (keepAlive ? "Yes" : "No") << "\r\n";
  SMSIniSetFilename((home + "TOLVA.INI").c_str());
  ResetQueueDirKeys();
}

void QueueMessages(long count) {
  const std::string dir = GetQueueRootDir();
  for (long i = 0; i < count; ++i) {
    std::string name;
    WriteUniqueQueueFile(name, dir, "REQ",
                         "[SMS]\r\nPhoneNumber=+447700900456\r\nSender=+447700900123\r\n"
                         "Data=Hello from the bench\r\n");
  }
}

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

double LinkRate(long count, double* seconds) {
  QueueMessages(count);
  InitCounters();
  gSettings.stopFlag = 0;
  const auto start = Clock::now();
  StartThread(ThreadProcessModem, reinterpret_cast<void*>(uintptr_t{1} | (uintptr_t{1} << 16)));
  while (GetCounterValue(kCounterSent) < static_cast<uint32_t>(count) && SecondsSince(start) < 600)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  *seconds = SecondsSince(start);
  const uint32_t sent = GetCounterValue(kCounterSent);
  gSettings.stopFlag = 1;
  while (GetActiveThreadCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return sent / *seconds;
}

}  // namespace

int main(int argc, char** argv) {
  long count = 2000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--messages") == 0) count = std::atol(argv[++i]);

  char pattern[] = "/tmp/quor-http-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string home = std::string(pattern) + "/";
  setenv("QUOR_HOME", home.c_str(), 1);
  PythonSmsc smsc;
  if (!smsc.Start(home + "smsc.log")) {
    std::printf("python3 testing/http_smsc.py did not start\n");
    return 1;
  }
  Settings(home, smsc.port, false);
  std::printf("HTTP link to the python3 SMSC (testing/http_smsc.py) on loopback, %ld messages\n",
              count);
  const double bare = BareRate(smsc.port, count);
  std::printf("  reference, a bare client loop on one kept connection: %8.0f requests/s\n", bare);
  const double queue = ClaimAndDeleteRate(count);
  std::printf("  reference, the queue layer's claim and delete:        %8.0f files/s\n", queue);
  for (bool keepAlive : {true, false}) {
    Settings(home, smsc.port, keepAlive);
    double seconds = 0;
    const double rate = LinkRate(count, &seconds);
    std::printf("  HTTP link, %-18s                     %8.0f messages/s (%.1f s, %.0f%% of the "
                "bare client)\n",
                keepAlive ? "keep-alive:" : "a connection each:", rate, seconds, 100.0 * rate / bare);
    std::fflush(stdout);
  }
  smsc.Stop();
  std::filesystem::remove_all(pattern);
  return 0;
}

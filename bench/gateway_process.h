// The gateway program `tolvas` as a child process of a benchmark, on a
// program-data directory of its own, and the loopback chores that go with
// it.  Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "testing/wait_for.h"

// A blocking loopback connection; -1 when refused.
inline int ConnectLoopback(uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Sends all of `text`; false when the connection failed.
inline bool SendAll(int s, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = send(s, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// One HTTP request to the loopback `port` and its whole answer (to the
// server's close), as the gateway's web port serves one request a
// connection.  False when the connection was refused or failed before the
// close; `answer` then holds what came.  `timeoutSeconds` (0: none) bounds
// every wait for the server.
inline bool WebExchange(uint16_t port, const std::string& request, std::string& answer,
                        int timeoutSeconds = 0) {
  answer.clear();
  const int s = ConnectLoopback(port);
  if (s < 0) return false;
  if (timeoutSeconds > 0) {
    timeval limit{timeoutSeconds, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  bool ok = SendAll(s, request);
  char buffer[4096];
  while (ok) {
    const ssize_t n = recv(s, buffer, sizeof buffer, 0);
    if (n < 0) ok = false;
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(s);
  return ok;
}

// `clients` threads share the indices 0..count-1, each taking the next one
// free and calling `send(i, answer)` with an answer buffer of its own.
// Result the seconds until the last of them was done.
template <typename Send>
double ShareAmongClients(long count, int clients, Send send) {
  std::atomic<long> next{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      std::string answer;
      for (long i = next++; i < count; i = next++) send(i, answer);
    });
  }
  for (std::thread& t : threads) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The lines that give the gateway one SMPP link to the SMSC on loopback
// `smscPort` (smsc_sink) with `transmitters` binds and `window` submits
// unanswered on each; they end the [TOLVA] section and add the link's own.
inline std::string SmppLinkSettings(uint16_t smscPort, int transmitters, int window) {
  const std::string link = "SMPP - 127.0.0.1:" + std::to_string(smscPort);
  return "Modem1=" + link + "\r\n[" + link +
         "]\r\nKeepAlive=0\r\nTransmitterCount=" + std::to_string(transmitters) +
         "\r\nWindowSize=" + std::to_string(window) + "\r\n";
}

// The tolvas a Gateway starts: QUOR_TOLVAS, unless a benchmark points it
// at another build's (to set that build beside this one).
inline std::string& GatewayProgram() {
  static std::string program = QUOR_TOLVAS;
  return program;
}

// tolvas (the program GatewayProgram names) on its own program-data
// directory; stopped with SIGTERM.
class Gateway {
 public:
  Gateway() = default;
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;
  ~Gateway() { Stop(); }

  // Writes `settings` as the home's TOLVA.INI (dated a minute back),
  // points QUOR_HOME of this process at `home` too, and starts the gateway
  // with its output in "tolvas.log" there.  Result true once `waitPort`
  // takes a connection (30 seconds at most).  `wrapper` (may be empty) is
  // put in front of the program ("perf record ... --").
  bool Start(const std::string& home, const std::string& settings, uint16_t waitPort,
             const std::vector<std::string>& wrapper = {}) {
    std::filesystem::create_directories(home);
    const std::string ini = home + "/TOLVA.INI";
    std::ofstream(ini, std::ios::binary) << settings;
    // Dated a minute back, as an operator's settings file is: the settings
    // cache parses a file changed in the last seconds anew at every read,
    // which would weigh on the first seconds of every figure.
    std::error_code ignored;
    std::filesystem::last_write_time(
        ini, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1), ignored);
    setenv("QUOR_HOME", home.c_str(), 1);
    ProcessOptions options;
    options.stdoutPath = home + "/tolvas.log";
    options.stderrToStdout = true;
    std::vector<std::string> argv = wrapper;
    argv.push_back(GatewayProgram());
    wrapped_ = !wrapper.empty();
    pid_ = StartProcess(argv, options);
    if (pid_ <= 0) return false;
    for (int i = 0; i < 300; ++i) {
      const int s = ConnectLoopback(waitPort);
      if (s >= 0) {
        close(s);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    // Under a wrapper the gateway is the wrapper's child: it is the one told
    // to stop, and the wrapper ends with it and writes what it gathered.
    std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                           "/children");
    int child = 0;
    if (wrapped_ && children >> child && child > 0)
      kill(child, SIGTERM);
    else
      kill(pid_, SIGTERM);
    int code = 0;
    if (WaitProcess(pid_, 60000, &code) != 1) KillProcess(pid_);
    pid_ = -1;
  }

  // Ends the gateway with SIGKILL, as a crash or a power cut would: no stop
  // order, no flush; waits until the process is gone.
  void Kill() {
    if (pid_ <= 0) return;
    KillProcess(pid_);
    pid_ = -1;
  }

  // The process id (of the wrapper when there is one), -1 when not running.
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  bool wrapped_ = false;
};

// The relay program `mirel` as a child process of a benchmark, on a
// program-data directory of its own with a free loopback port as its web
// port, and the HTTP load the relay benchmarks put on it.  Header-only.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/shared_file.h"
#include "platform/sockets.h"
#include "testing/mirel_process.h"
#include "testing/wait_for.h"

struct BenchRelay {
  std::string home;
  int pid = 0;  // of the wrapper when there is one
  uint16_t port = 0;
  bool wrapped = false;
};

// Writes MIREL.INI (debug off, `mirelLines` with their CR LF, the web
// port) and an empty TOLVA.INI in `home`, and makes `home` the process's
// QUOR_HOME.  The caller may add to the home (subscribers, tables) before
// StartBenchRelay.
inline BenchRelay WriteRelaySettings(const std::string& home, const std::string& mirelLines) {
  BenchRelay relay;
  relay.home = home;
  relay.port = FreeLoopbackPort();
  WriteWholeFile(home + "MIREL.INI", "[MIREL]\r\nDebug=No\r\n" + mirelLines +
                                         "WebPort=" + std::to_string(relay.port) + "\r\n");
  WriteWholeFile(home + "TOLVA.INI", "[TOLVA]\r\n");
  setenv("QUOR_HOME", home.c_str(), 1);
  return relay;
}

// Starts `mirel` on the settings WriteRelaySettings wrote and waits up to
// 30 s for its web port; false (and no process left) when it did not start.
// `wrapper` (may be empty, e.g. strace and its options) goes in front.
inline bool StartBenchRelay(BenchRelay& relay, const std::vector<std::string>& wrapper = {}) {
  relay.wrapped = !wrapper.empty();
  relay.pid = StartMirel(relay.home, "/dev/null", wrapper);
  if (relay.pid <= 0) return false;
  WaitFor([&] { return LoopbackPortListening(relay.port) || ProcessGone(relay.pid); }, 30000);
  if (LoopbackPortListening(relay.port)) return true;
  kill(relay.pid, SIGKILL);
  int code = 0;
  WaitProcess(relay.pid, 30000, &code);
  relay.pid = 0;
  return false;
}

// SIGINT, and the wait for the relay's own stop.  Under a wrapper the
// relay is the wrapper's child: it is the one told, and the wrapper ends
// with it and writes what it gathered.
inline void StopBenchRelay(BenchRelay& relay) {
  if (relay.pid <= 0) return;
  std::ifstream children("/proc/" + std::to_string(relay.pid) + "/task/" +
                         std::to_string(relay.pid) + "/children");
  int child = 0;
  if (relay.wrapped && children >> child && child > 0)
    kill(child, SIGINT);
  else
    kill(relay.pid, SIGINT);
  int code = 0;
  // A relay still busy after a minute is ended: a bench leaves no process.
  if (WaitProcess(relay.pid, 60000, &code) != 1) KillProcess(relay.pid);
  relay.pid = 0;
}

// One answer read from `s` (framed by its Content-Length; none is an empty
// body); `held` keeps what came after it.  False when the peer closed first.
struct HttpAnswer {
  int status = 0;
  std::string body;
};
inline bool ReadHttpAnswer(Socket s, std::string& held, HttpAnswer& answer) {
  for (;;) {
    const size_t end = held.find("\r\n\r\n");
    if (end != std::string::npos) {
      const size_t at = held.find("Content-Length: ");
      const size_t length = at != std::string::npos && at < end
                                ? std::strtoul(held.c_str() + at + 16, nullptr, 10)
                                : 0;
      if (held.size() >= end + 4 + length) {
        answer.status = held.size() > 12 ? std::atoi(held.c_str() + 9) : 0;
        answer.body = held.substr(end + 4, length);
        held.erase(0, end + 4 + length);
        return true;
      }
    }
    char buffer[65536];
    const long n = RecvBytes(s, buffer, sizeof buffer);
    if (n <= 0) return false;
    held.append(buffer, static_cast<size_t>(n));
  }
}

// Whether the answer is an m-send-conf with status Ok: its type, transaction
// id, version, then the status field 0x92 with 0x80.
inline bool IsMmsSendConfOk(const HttpAnswer& answer) {
  const std::string& conf = answer.body;
  const size_t nul = conf.find('\0', 3);
  return nul != std::string::npos && conf.size() > nul + 4 && conf[nul + 3] == '\x92' &&
         static_cast<unsigned char>(conf[nul + 4]) == 0x80;
}

// `requests` requests (`request(n)` the bytes of the n-th) from `clients`
// threads, each on one kept-alive connection, or a connection per request
// when `keepAlive` is false.  Result the answers `ok` takes per second;
// `*counted` (when given) their number.
template <typename Make, typename Check>
double DriveHttpLoad(uint16_t port, Make request, int requests, int clients, Check ok,
                     int* counted = nullptr, bool keepAlive = true) {
  std::atomic<int> next{0};
  std::atomic<int> good{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      Socket s = kInvalidSocket;
      std::string held;
      HttpAnswer answer;
      for (int n = next.fetch_add(1); n < requests; n = next.fetch_add(1)) {
        const std::string bytes = request(n);
        if (s == kInvalidSocket) {
          int error = 0;
          s = TcpConnect("127.0.0.1", port, 5000, &error);
          held.clear();
          if (s == kInvalidSocket) continue;
        }
        SendBytes(s, bytes.data(), bytes.size());
        const bool read = ReadHttpAnswer(s, held, answer);
        if (read && ok(answer)) ++good;
        if (!read || !keepAlive) {
          CloseSocket(s);
          s = kInvalidSocket;
        }
      }
      if (s != kInvalidSocket) CloseSocket(s);
    });
  }
  for (auto& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (counted != nullptr) *counted = good.load();
  return good.load() / seconds;
}

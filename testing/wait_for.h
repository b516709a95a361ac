// Small waits and reads that tests of threads and processes share: polling
// for a condition with a time limit, a whole file as text, a loopback port
// that is free at the moment, and whether a process has ended.
// Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/sockets.h"

// Polls `done` every 50 ms until it holds or `limitMs` have passed.  Result
// its last answer.
inline bool WaitFor(const std::function<bool()>& done, int limitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// The whole file, "" when it cannot be read.
inline std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A port of 127.0.0.1 that nothing listened on a moment ago.
inline uint16_t FreeLoopbackPort() {
  // Below the kernel's ephemeral range (32768 and up here), where no
  // outgoing connection of another test is given the port between this
  // check and the listener's bind; the kernel's own choice is the fallback.
  static std::atomic<uint32_t> next{static_cast<uint32_t>(getpid()) * 7919u};
  for (int attempt = 0; attempt < 64; ++attempt) {
    const uint16_t candidate = static_cast<uint16_t>(20000 + next.fetch_add(97) % 12000);
    int stage = 0, error = 0;
    const Socket s = TcpListen("127.0.0.1", candidate, 1, &stage, &error);
    if (s == kInvalidSocket) continue;
    CloseSocket(s);
    return candidate;
  }
  int stage = 0, error = 0;
  const Socket s = TcpListen("127.0.0.1", 0, 1, &stage, &error);
  const uint16_t port = SocketLocalPort(s);
  CloseSocket(s);
  return port;
}

// 1 when something listens on `port` of 127.0.0.1 now (the connection is
// closed at once).
inline bool LoopbackPortListening(uint16_t port) {
  int error = 0;
  const Socket s = TcpConnect("127.0.0.1", port, 1000, &error);
  if (s == kInvalidSocket) return false;
  CloseSocket(s);
  return true;
}

// True while some socket holds UDP port `port` of the loopback address
// (the handsets' WAP push port 2948, say).
inline bool LoopbackUdpPortTaken(uint16_t port) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool taken = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  close(s);
  return taken;
}

// 1 when process `pid` has ended: it is gone, or a zombie its parent has
// not collected yet.
inline bool ProcessGone(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  const std::string stat = ReadTextFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// Requests per second into the relay's web port: `mirel` on a temporary
// home, C client threads sending small GETs, first each on one kept-alive
// connection, then one connection per request; beside it, in the same run,
// a plain accept-read-answer server (a thread per connection, the same
// answer) under the same clients.  The relay's handlers are stand-ins, so
// this measures the listener, the reader, the dispatch and the answer.
//
//   relay_web_bench [--requests N] [--clients C]
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay_process.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/shared_file.h"
#include "platform/sockets.h"

namespace {

const char kRequest[] = "GET /bench HTTP/1.1\r\nHost: bench\r\n\r\n";

// Reads one answer with a Content-Length from `s`; false when the peer
// closed first.
bool ReadAnswer(Socket s, std::string& held) {
  for (;;) {
    const size_t end = held.find("\r\n\r\n");
    if (end != std::string::npos) {
      const size_t at = held.find("Content-Length: ");
      const size_t length =
          at != std::string::npos && at < end ? std::atoi(held.c_str() + at + 16) : 0;
      if (held.size() >= end + 4 + length) {
        held.erase(0, end + 4 + length);
        return true;
      }
    }
    char buffer[8192];
    const long n = RecvBytes(s, buffer, sizeof buffer);
    if (n <= 0) return false;
    held.append(buffer, static_cast<size_t>(n));
  }
}

// N requests from C threads; keep-alive: one connection per thread.
// Result requests per second (answered ones).
double Drive(uint16_t port, int requests, int clients, bool keepAlive) {
  std::atomic<int> next{0};
  std::atomic<int> answered{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      Socket s = kInvalidSocket;
      std::string held;
      while (next.fetch_add(1) < requests) {
        if (s == kInvalidSocket) {
          int error = 0;
          s = TcpConnect("127.0.0.1", port, 5000, &error);
          held.clear();
          if (s == kInvalidSocket) continue;
        }
        SendBytes(s, kRequest, sizeof kRequest - 1);
        if (ReadAnswer(s, held)) ++answered;
        if (!keepAlive) {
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
  return answered.load() / seconds;
}

// The reference: accept, read up to the empty line, answer, per thread.
struct PlainServer {
  Socket listener = kInvalidSocket;
  std::thread acceptor;
  void Start() {
    int stage = 0, error = 0;
    listener = TcpListen("127.0.0.1", 0, 100, &stage, &error);
    acceptor = std::thread([this] {
      for (;;) {
        const Socket s = AcceptConnection(listener);
        if (s == kInvalidSocket) return;
        std::thread([s] {
          static const std::string answer =
              "HTTP/1.1 500 Internal Error\r\nContent-Type: text/html\r\n"
              "Connection: Keep-Alive\r\nContent-Length: 10\r\n\r\n0123456789";
          std::string held;
          char buffer[8192];
          for (;;) {
            const size_t end = held.find("\r\n\r\n");
            if (end != std::string::npos) {
              held.erase(0, end + 4);
              SendBytes(s, answer.data(), answer.size());
              continue;
            }
            const long n = RecvBytes(s, buffer, sizeof buffer);
            if (n <= 0) break;
            held.append(buffer, static_cast<size_t>(n));
          }
          CloseSocket(s);
        }).detach();
      }
    });
  }
  void Stop() {
    ShutdownBoth(listener);
    CloseSocket(listener);
    acceptor.join();
  }
};

}  // namespace

int main(int argc, char** argv) {
  int requests = 20000;
  int clients = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--requests") == 0) requests = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--clients") == 0) clients = std::atoi(argv[i + 1]);
  }
  const std::string home =
      (std::filesystem::temp_directory_path() / ("relay_web_bench_" + std::to_string(getpid())))
          .string() +
      "/";
  std::filesystem::create_directories(home);
  BenchRelay relay = WriteRelaySettings(home, "");
  const uint16_t port = relay.port;
  if (!StartBenchRelay(relay)) {
    std::fprintf(stderr, "mirel did not start\n");
    return 1;
  }
  PlainServer plain;
  plain.Start();
  const uint16_t plainPort = SocketLocalPort(plain.listener);
  std::printf("%d requests, %d clients\n", requests, clients);
  std::printf("%-36s %12s\n", "", "requests/s");
  std::printf("%-36s %12.0f\n", "mirel, kept-alive connections",
              Drive(port, requests, clients, true));
  std::printf("%-36s %12.0f\n", "plain loop, kept-alive connections",
              Drive(plainPort, requests, clients, true));
  const int fresh = requests / 4;
  std::printf("%-36s %12.0f\n", "mirel, a connection per request",
              Drive(port, fresh, clients, false));
  std::printf("%-36s %12.0f\n", "plain loop, a connection per request",
              Drive(plainPort, fresh, clients, false));
  plain.Stop();
  StopBenchRelay(relay);
  std::filesystem::remove_all(home);
  return 0;
}

// Requests per second into the relay's web port: `mirel` on a temporary
// home, C client threads sending small GETs, first each on one kept-alive
// connection, then one connection per request; beside it, in the same run,
// a plain accept-read-answer server (a thread per connection, the same
// answer) under the same clients.  The path names nothing, so the relay
// answers with its not-found page: this measures the listener, the reader,
// the dispatch and the answer.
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
          // The bytes of the relay's own not-found answer.
          static const std::string answer =
              "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n\r\n";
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
              DriveHttpLoad(
                  port, [](int) { return std::string(kRequest); }, requests, clients,
                  [](const HttpAnswer&) { return true; }, nullptr, true));
  std::printf("%-36s %12.0f\n", "plain loop, kept-alive connections",
              DriveHttpLoad(
                  plainPort, [](int) { return std::string(kRequest); }, requests, clients,
                  [](const HttpAnswer&) { return true; }, nullptr, true));
  const int fresh = requests / 4;
  std::printf("%-36s %12.0f\n", "mirel, a connection per request",
              DriveHttpLoad(
                  port, [](int) { return std::string(kRequest); }, fresh, clients,
                  [](const HttpAnswer&) { return true; }, nullptr, false));
  std::printf("%-36s %12.0f\n", "plain loop, a connection per request",
              DriveHttpLoad(
                  plainPort, [](int) { return std::string(kRequest); }, fresh, clients,
                  [](const HttpAnswer&) { return true; }, nullptr, false));
  plain.Stop();
  StopBenchRelay(relay);
  std::filesystem::remove_all(home);
  return 0;
}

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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/link_bench.h"
#include "core/base/http_client.h"
#include "core/base/socket_utils.h"

namespace {

constexpr char kText[] = "Hello from the bench";

constexpr char kPath[] =
    "/?PhoneNumber=447700900456&Sender=447700900123&Text=Hello%20from%20the%20bench";

// The bare client: the same GET again and again on one kept connection.
double BareRate(uint16_t port, long count) {
  Socket s = kInvalidSocket;
  if (ConnectToHost(&s, "127.0.0.1", port) != 0) return 0;
  const std::string request = std::string("GET ") + kPath +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n"
                              "Connection: Keep-Alive\r\n\r\n";
  const auto start = BenchClock::now();
  long done = 0;
  for (; done < count; ++done) {
    if (SendData(s, nullptr, request.data(), request.size()) != 1) break;
    char* reply = nullptr;
    if (HttpResponseWait(s, nullptr, &reply, 0, nullptr, 30) == 0) break;
    GWfree(reply);
  }
  const double rate = done / SecondsSince(start);
  CloseSocket(s);
  return rate;
}

void Settings(const std::string& home, uint16_t port, bool keepAlive) {
  WriteLinkSettings(home, "HTTP - 127.0.0.1:" + std::to_string(port),
                    std::string("UseKeepAlive=") + (keepAlive ? "Yes" : "No") + "\r\n");
}

}  // namespace

int main(int argc, char** argv) {
  long count = 2000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--messages") == 0) count = std::atol(argv[++i]);

  BenchHome bench("http-bench");
  if (!bench.made()) return 1;
  const std::string home = bench.path();
  PythonSmsc smsc;
  if (!smsc.Start("http_smsc.py", {"--log", home + "smsc.log"})) {
    std::printf("python3 testing/http_smsc.py did not start\n");
    return 1;
  }
  Settings(home, smsc.port(), false);
  std::printf("HTTP link to the python3 SMSC (testing/http_smsc.py) on loopback, %ld messages\n",
              count);
  const double bare = BareRate(smsc.port(), count);
  std::printf("  reference, a bare client loop on one kept connection: %8.0f requests/s\n", bare);
  const double queue = ClaimAndDeleteRate(count, kText);
  std::printf("  reference, the queue layer's claim and delete:        %8.0f files/s\n", queue);
  for (bool keepAlive : {true, false}) {
    Settings(home, smsc.port(), keepAlive);
    double seconds = 0;
    const double rate = EngineRate(count, kText, 1, &seconds);
    std::printf(
        "  HTTP link, %-18s                     %8.0f messages/s (%.1f s, %.0f%% of the "
        "bare client)\n",
        keepAlive ? "keep-alive:" : "a connection each:", rate, seconds, 100.0 * rate / bare);
    std::fflush(stdout);
  }
  smsc.Stop();
  return 0;
}

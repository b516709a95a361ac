// How fast HttpResponseWait takes a chunked body that arrives in many small
// pieces, as a slow or busy server delivers it: the peer of a socket pair
// writes the response one piece at a time with a short pause, so that each
// read sees about one piece.  Prints the wall time and the reader's own CPU
// time (which the pauses do not hide); never passes or fails on time.
//
//   http_chunked_bench [kilobytes] [piece-bytes] [chunk-bytes]
//                                  (default 2048, 1024 and 16)
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "core/base/http_client.h"
#include "core/base/memory.h"

namespace {

using Clock = std::chrono::steady_clock;

// A chunked response of `chunkBytes`-byte chunks holding at least
// `bodyBytes` bytes in all.
std::string ChunkedResponse(size_t bodyBytes, size_t chunkBytes) {
  std::string response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  std::snprintf(size, sizeof size, "%zX\r\n", chunkBytes);
  const std::string chunk = size + std::string(chunkBytes, 'x') + "\r\n";
  for (size_t sent = 0; sent < bodyBytes; sent += chunkBytes) response += chunk;
  return response + "0\r\n\r\n";
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const long kilobytes = argc > 1 ? std::atol(argv[1]) : 2048;
  const long pieceBytes = argc > 2 ? std::atol(argv[2]) : 1024;
  const long chunkBytes = argc > 3 ? std::atol(argv[3]) : 16;
  if (kilobytes <= 0 || pieceBytes <= 0 || chunkBytes <= 0) {
    std::fprintf(stderr, "usage: %s [kilobytes] [piece-bytes] [chunk-bytes]\n", argv[0]);
    return 2;
  }
  const std::string response =
      ChunkedResponse(static_cast<size_t>(kilobytes) * 1024, static_cast<size_t>(chunkBytes));
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 1;
  std::thread peer([&] {
    for (size_t at = 0; at < response.size(); at += static_cast<size_t>(pieceBytes)) {
      size_t count = std::min(static_cast<size_t>(pieceBytes), response.size() - at);
      if (write(pair[1], response.data() + at, count) != static_cast<ssize_t>(count)) break;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  Clock::time_point start = Clock::now();
  double cpuStart = ThreadCpuSeconds();
  char* body = nullptr;
  size_t held = HttpResponseWait(pair[0], nullptr, &body, 0, nullptr, 60);
  double cpu = ThreadCpuSeconds() - cpuStart;
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  peer.join();
  close(pair[0]);
  close(pair[1]);
  const size_t pieces =
      (response.size() + static_cast<size_t>(pieceBytes) - 1) / static_cast<size_t>(pieceBytes);
  std::printf(
      "chunked %6ld KB, %ld-byte chunks, %zu pieces of %ld bytes: %7.3f s wall, "
      "%7.3f s reader CPU, %zu bytes held\n",
      kilobytes, chunkBytes, pieces, pieceBytes, seconds, cpu, held);
  GWfree(body);
  return held > 0 ? 0 : 1;
}

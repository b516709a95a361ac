// libFuzzer target for the relay's request reader: the input arrives on a
// socket (one end of a socket pair, written by a thread and then closed) and
// is read request by request as a kept-alive connection reads it, with
// pipelined bytes carried from one request to the next; each request then
// goes through the connection rule, the header reader and the log mask.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "relay/web/relay_connection.h"
#include "relay/web/relay_handlers.h"
#include "relay/web/relay_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Completeness on the bytes alone: never past them.
  const size_t complete = IsHttpRequestComplete(input);
  if (complete > input.size()) abort();
  // Read in two pieces, resuming the chunk walk, the end is the same.
  size_t resume = 0;
  IsHttpRequestComplete(std::string_view(input).substr(0, size / 2), &resume);
  if (IsHttpRequestComplete(input, &resume) != complete) abort();
  if (RequestHeaderLength(input) > input.size()) abort();

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  std::thread writer([&] {
    size_t sent = 0;
    while (sent < input.size()) {
      const ssize_t n = send(pair[1], input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    shutdown(pair[1], SHUT_WR);
  });
  RequestLimits limits;
  limits.maxHeaderBytes = 4096;
  limits.maxBodyBytes = 8192;
  std::string request;
  std::string pipeline;
  RequestReadStatus status = RequestReadStatus::kClosed;
  size_t delivered = 0;
  while (ProcessRead(pair[0], nullptr, limits, request, pipeline, &status) == 1) {
    delivered += request.size();
    if (delivered > input.size()) abort();
    RelayRequest parsed;
    parsed.text = request;
    ReadConnectionRule(parsed, true);
    if (parsed.headerLength > request.size()) abort();
    if (parsed.keepAlive && !parsed.http11) abort();
    if (GetRequestHeader(request, "Content-Type", 100).size() > 99) abort();
    MaskRequestForLog(request);
  }
  close(pair[0]);
  writer.join();
  close(pair[1]);
  return 0;
}

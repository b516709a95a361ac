// The relay's HTTP client forms and ReadHttpReply.
#include "relay/web/relay_http_client.h"

#include "core/base/http_headers.h"
#include "core/base/socket_utils.h"
#include "platform/clock.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_threads.h"

namespace {

// Makes the relay's outgoing HTTP fetches through core's RetrieveURL under the relay's time limits
// and stop flag, and separately collects one raw reply from a socket the caller has already
// written to. The first path hands the whole exchange to core; the second runs its own
// wait-and-append loop and leaves closing the socket to its caller.
constexpr uint32_t kDefaultTimeoutSeconds = 120;
constexpr uint32_t kTotalPerIdle = 10;
constexpr uint32_t kReplyIdleMs = 121000;
constexpr uint32_t kReplyWaitStepMs = 1000;

}  // namespace

int RetrieveRelayURL(const std::string& url, const std::string& proxy, HttpResult& result,
                     HttpKeptConnection* keepAlive, uint32_t timeoutSeconds, int verifyPeer) {
  HttpRequest request;
  request.url = url;
  request.proxy = proxy;
  request.keepAlive = keepAlive;
  request.idleSeconds = timeoutSeconds != 0 ? timeoutSeconds : kDefaultTimeoutSeconds;
  // A timeout of 30 gives 30 idle seconds and 300 in all; 0 gives 120 and 1200.
  request.totalSeconds = request.idleSeconds * kTotalPerIdle;
  request.stop = &gRelayStopFlag;
  request.verifyPeer = verifyPeer;
  return RetrieveURL(request, result);
}

int ReadHttpReply(Socket s, std::string& reply) {
  reply.clear();
  uint64_t total = 0;  // header and body once the header block is in
  uint32_t lastData = GetTickCount32();
  while (!IsRelayStopping() && TicksSince(lastData) < kReplyIdleMs) {
    if (total == 0) {
      const size_t header = FindHttpHeaderEnd(reply);
      if (header != 0) {
        uint64_t length = 0;
        if (auto value =
                FindHttpHeaderValue(std::string_view(reply).substr(0, header), "Content-Length:")) {
          ParseHttpContentLength(*value, length);
        }
        if (length != 0) total = header + length;
      }
    }
    if (total != 0 && reply.size() >= total) break;
    if (reply.size() >= kMaxHttpResponseBytes) break;
    // The one-second step bounds how long a stop goes unseen while the peer is silent.
    const int ready = WaitReadable(s, kReplyWaitStepMs);
    if (ready == 0) continue;
    if (ready < 0) break;
    char chunk[16384];
    const long got = RecvBytes(s, chunk, sizeof chunk);
    if (got <= 0) break;
    reply.append(chunk, static_cast<size_t>(got));
    lastData = GetTickCount32();
  }
  // With a 100-byte header block and Content-Length 50, total is 150, so 170 received bytes are
  // cut to 150.
  if (total != 0 && reply.size() > total) reply.resize(static_cast<size_t>(total));
  return 1;
}

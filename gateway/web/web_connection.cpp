// Waiting for its real form (the web interface): until the request handler
// is built, every web connection reads one request and is answered with a
// small "503 Service Unavailable" page, so that clients and monitors get a
// clear answer instead of a silent close.  The request's header block must
// arrive within [TOLVA] `WebHeaderTimeout` seconds of the connect, else the
// connection is closed unanswered: the listeners cap their threads, and a
// stalled client must not keep its thread for long.
#include "gateway/web/web_connection.h"

#include <algorithm>
#include <string>

#include "core/base/debug_log.h"
#include "core/base/gateway_settings.h"
#include "core/base/thread_table.h"
#include "gateway/web/web_listener.h"
#include "platform/clock.h"

namespace {

constexpr const char* kRealm = "InternalProcessConnection";
constexpr uint32_t kIdleLimitMs = 180000;  // a request that stalls this long is dropped
constexpr uint32_t kWaitStepMs = 1000;     // short waits so a stop is noticed
constexpr size_t kMaxRequestBytes = 16384;
constexpr uint32_t kMaxDeadlineSeconds = 0x7FFFFFFFu / 1000;

// [TOLVA] `WebHeaderTimeout` in milliseconds, at least one second.
uint32_t HeaderDeadlineMs() {
  return std::clamp<uint32_t>(gSettings.webHeaderTimeout, 1, kMaxDeadlineSeconds) * 1000;
}

// Reads until the header block is complete.  The whole block must arrive
// within the header deadline, counted from the connection's start, so that
// neither a silent client nor one trickling a byte at a time holds the
// thread beyond it.  Result 1 when a request arrived.
int ReadRequestHead(Socket s, std::string& request) {
  const uint32_t start = GetTickCount32();
  const uint32_t deadlineMs = HeaderDeadlineMs();
  uint32_t lastByte = start;
  char buffer[2048];
  while (request.size() < kMaxRequestBytes) {
    if (gSettings.stopFlag.load() != 0) return 0;
    uint32_t elapsed = TicksSince(start);
    if (elapsed >= deadlineMs) {
      DebugLog(kRealm, "Request header not complete within %u seconds, closing", deadlineMs / 1000);
      return 0;
    }
    if (TicksSince(lastByte) >= kIdleLimitMs) return 0;
    int ready = WaitReadable(s, std::min(kWaitStepMs, deadlineMs - elapsed));
    if (ready < 0) return 0;
    if (ready == 0) continue;
    long got = RecvBytes(s, buffer, sizeof buffer);
    if (got <= 0) return request.empty() ? 0 : 1;
    lastByte = GetTickCount32();
    request.append(buffer, static_cast<size_t>(got));
    if (request.find("\r\n\r\n") != std::string::npos ||
        request.find("\n\n") != std::string::npos) {
      return 1;
    }
  }
  return 1;
}

std::string UnavailableReply() {
  std::string body =
      "<html><head><title>503 Service Unavailable</title></head><body>"
      "<h1>Service Unavailable</h1><p>" +
      gSettings.productTitle + ": the web interface is not yet available.</p></body></html>\r\n";
  return "HTTP/1.0 503 Service Unavailable\r\n"
         "Content-Type: text/html\r\n"
         "Content-Length: " +
         std::to_string(body.size()) +
         "\r\n"
         "Cache-Control: no-cache\r\n"
         "Connection: close\r\n\r\n" +
         body;
}

}  // namespace

void InternalProcessConnection(Socket s, void* tlsSession) {
  BeginWorkerThread("InternalProcessConnection");
  std::string request;
  if (ReadRequestHead(s, request) != 0) {
    std::string reply = UnavailableReply();
    SendData(s, tlsSession, reply.data(), reply.size());
    // The close waits for the client to take the answer, but a client that
    // never closes its side holds the thread no longer than the deadline.
    CloseSocketGracefully(s, HeaderDeadlineMs());
  } else {
    // Nothing was answered, so nothing can be lost by closing at once.
    CloseSocket(s);
  }
  EndWorkerThread();
}

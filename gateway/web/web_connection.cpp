// Waiting for its real form (the web interface): until the request handler
// is built, every web connection reads one request and is answered with a
// small "503 Service Unavailable" page, so that clients and monitors get a
// clear answer instead of a silent close.
#include "gateway/web/web_connection.h"

#include <string>

#include "core/base/gateway_settings.h"
#include "core/base/thread_table.h"
#include "gateway/web/web_listener.h"

namespace {

constexpr uint32_t kIdleLimitMs = 180000;  // a request that stalls this long is dropped
constexpr uint32_t kWaitStepMs = 1000;     // short waits so a stop is noticed
constexpr size_t kMaxRequestBytes = 16384;

// Reads until the header block is complete.  Result 1 when a request arrived.
int ReadRequestHead(Socket s, std::string& request) {
  uint32_t idle = 0;
  char buffer[2048];
  while (request.size() < kMaxRequestBytes) {
    if (gSettings.stopFlag.load() != 0) return 0;
    int ready = WaitReadable(s, kWaitStepMs);
    if (ready < 0) return 0;
    if (ready == 0) {
      idle += kWaitStepMs;
      if (idle >= kIdleLimitMs) return 0;
      continue;
    }
    long got = RecvBytes(s, buffer, sizeof buffer);
    if (got <= 0) return request.empty() ? 0 : 1;
    idle = 0;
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
  }
  CloseSocketGracefully(s);
  EndWorkerThread();
}

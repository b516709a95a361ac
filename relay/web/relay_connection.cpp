// The relay's connection thread body: address check, request loop,
// dispatch by method, content type and target.
#include "relay/web/relay_connection.h"

#include <cstring>
#include <string>
#include <utility>

#include "core/base/base_settings.h"
#include "core/base/http_exchange.h"
#include "core/base/http_headers.h"
#include "core/base/library_binding.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "core/mms/mms_fields.h"
#include "outside/daltry/daltry.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_settings.h"
#include "relay/core/relay_threads.h"
#include "relay/web/mm7_server.h"
#include "relay/web/relay_handlers.h"

namespace {

constexpr char kTag[] = "ThreadProcessConnection";
constexpr std::string_view kMmsContentType = "application/vnd.wap.mms-message";
constexpr size_t kShortKeyMax = 20;

void SendRefusal(const RelayRequest& request) {
  const Socket s = request.socket;
  SendCommand(s, request.tls, "HTTP/1.0 403 Forbidden");
  SendCommand(s, request.tls, "Content-Type: text/html");
  SendCommand(s, request.tls, "");
  SendCommand(s, request.tls, "<HTML><HEAD><TITLE>");
  SendCommand(s, request.tls, "Connection not allowed");
  SendCommand(s, request.tls, "</TITLE></HEAD><BODY>");
  SendCommand(s, request.tls, "ERROR:  Connection not allowed from " + request.client + ".");
  SendCommand(s, request.tls, "</BODY></HTML>");
}

void SendTooLarge(Socket s, void* tls) {
  static constexpr std::string_view kPage =
      "<HTML><HEAD><TITLE>\r\nRequest Too Large\r\n</TITLE></HEAD><BODY><H1>\r\n"
      "Request too large\r\n</H1></BODY></HTML>\r\n";
  const std::string answer = HttpAnswer("HTTP/1.0 413 Request Entity Too Large")
                                 .Line("Content-Type: text/html")
                                 .KeepAlive(false)
                                 .ContentLength(kPage.size())
                                 .Build(kPage);
  SendData(s, tls, answer.data(), answer.size());
}

bool HasPrefix(std::string_view target, std::string_view prefix) {
  return StartsWithNoCase(target, prefix) != 0;
}

// The path the dispatch matches: a POST with a content type by its target
// as sent, any other request by its target cut to its path.
std::string_view DispatchedPath(std::string_view target, bool post, bool typed) {
  return post && typed ? target : CutAbsoluteTarget(target);
}

// The connection's look at each header block before its body is read: a
// POST the dispatch gives the MM7 server, from a client the account it
// names does not admit, is refused there, its body unread.
struct EarlyRefusal {
  const RelayRequest* connection = nullptr;  // the socket, session and client
  std::string answer;                        // the refusal, once one is given
};

int RefuseBeforeBody(void* context, std::string_view header) {
  auto* early = static_cast<EarlyRefusal*>(context);
  RelayRequest request;
  request.socket = early->connection->socket;
  request.tls = early->connection->tls;
  request.client = early->connection->client;
  request.text.assign(header);
  // Not kept alive: the connection closes after the refusal.
  ReadConnectionRule(request, false);
  const HttpRequestRecord record = ReadHttpRequestRecord(request.text, request.client);
  if (EqualsNoCase(record.method, "POST") == 0) return 0;
  const auto contentType = FindHttpHeaderValue(record.headers, "Content-Type:");
  // Only the body tells whether an MMS post is MM1's.
  if (contentType && StartsWithNoCase(*contentType, kMmsContentType) != 0) return 0;
  if (!HasPrefix(DispatchedPath(record.target, true, contentType.has_value()), "/mm7")) return 0;
  return RefuseMM7RequestEarly(request, early->answer);
}

// The page handlers that the web and the other group share; true when one
// took the request.
bool DispatchPages(RelayRequest& request, std::string_view target) {
  if (HasPrefix(target, "/ADMIN")) {
    ProcessAdminRequest(request);
  } else if (HasPrefix(target, "/PASSWORD")) {
    ProcessPasswordRequest(request, nullptr);
  } else if (HasPrefix(target, "/SIGNUP")) {
    ProcessSignupRequest(request);
  } else if (HasPrefix(target, "/USER")) {
    ProcessUserRequest(request);
  } else {
    return false;
  }
  request.keepAlive = false;
  return true;
}

// A short link "/MZ/" and a key of up to 20 bytes: with the SQL library
// bound, a known key's stored target replaces the request target; otherwise
// the target stays, names no stored file and is answered as not found.
void ResolveShortLink(RelayRequest& request, std::string_view path) {
  const DaltryLibrary* daltry = GetDaltryLibrary();
  if (gRelaySettings.sqlAvailable == 0 || daltry == nullptr || daltry->sqlShortURLGet == nullptr)
    return;
  std::string_view key = path.substr(4);
  size_t length = 0;
  while (length < key.size() &&
         length<kShortKeyMax&& static_cast<unsigned char>(key[length])> 0x20) {
    ++length;
  }
  char link[kDaltryLinkSize] = {};
  key.substr(0, length).copy(link, length);
  if (daltry->sqlShortURLGet(link, link) == 0) return;
  link[sizeof link - 1] = '\0';
  const std::string_view target = GetRequestTarget(request.text);
  const size_t at = static_cast<size_t>(target.data() - request.text.data());
  const size_t headerGrowth = std::strlen(link) - target.size();
  request.text.replace(at, target.size(), link);
  request.headerLength += headerGrowth;
}

}  // namespace

void ReadConnectionRule(RelayRequest& request, bool enableKeepAlive) {
  const HttpRequestRecord record = ReadHttpRequestRecord(request.text);
  request.headerLength = record.headers.size();
  request.http11 = record.http11;
  request.keepAlive = enableKeepAlive && request.http11;
  if (auto connection = FindHttpHeaderValue(record.headers, "Connection:")) {
    if (StartsWithNoCase(*connection, "close") != 0) request.keepAlive = false;
  }
}

void DispatchRelayRequest(RelayRequest& request) {
  const HttpRequestRecord record = ReadHttpRequestRecord(request.text, request.client);
  const bool post = EqualsNoCase(record.method, "POST") != 0;
  const auto contentType = FindHttpHeaderValue(record.headers, "Content-Type:");
  const std::string_view body = record.body;
  const std::string_view target = record.target;

  if (post && contentType && StartsWithNoCase(*contentType, kMmsContentType) != 0 &&
      !body.empty() && static_cast<unsigned char>(body[0]) == kMmsFieldMessageType) {
    ProcessMM1Request(request);
    return;
  }
  const std::string_view path = DispatchedPath(target, post, contentType.has_value());
  if (!post || !contentType) {
    if (DispatchPages(request, path)) return;
    if (HasPrefix(path, "/PROVISION?")) {
      ProcessMmsProvisionRequest(request);
      request.keepAlive = false;
    } else if (HasPrefix(path, "/mm7")) {
      ProcessMM7Request(request);
    } else {
      if (HasPrefix(path, "/MZ/")) ResolveShortLink(request, path);
      ProcessRetrieveRequest(request);
    }
    return;
  }
  if (DispatchPages(request, path)) return;
  if (HasPrefix(path, "/mm7")) {
    ProcessMM7Request(request);
    return;
  }
  SendUnknownRequestAnswer(request);
  request.keepAlive = false;
}

void ServeRelayConnection(Socket s, void* tls, std::string client, const RequestLimits& limits) {
  RelayRequest request;
  request.socket = s;
  request.tls = tls;
  request.client = std::move(client);
  RelayDebugLog(kTag, "Processing connection from %s...", request.client.c_str());
  if (!gRelaySettings.mirelIPRestrict.empty() &&
      CheckConnectionIPRestrict(request.client.c_str()) == 0) {
    RelayDebugLog("ProcessAdminRequest", "Connection not allowed from %s...",
                  request.client.c_str());
    SendRefusal(request);
  } else {
    std::string pipeline;
    RequestReadStatus status = RequestReadStatus::kClosed;
    bool keepAlive = true;
    bool first = true;
    EarlyRefusal early;
    early.connection = &request;
    while (keepAlive && ProcessRead(s, tls, limits, request.text, pipeline, &status, first,
                                    RefuseBeforeBody, &early) == 1) {
      first = false;
      if (gBaseSettings.debug != 0) {
        WriteRelayDebugLog(kTag, MaskRequestForLog(request.text).c_str());
      }
      ReadConnectionRule(request, gRelaySettings.enableKeepAlive != 0);
      DispatchRelayRequest(request);
      keepAlive = request.keepAlive;
      request.text.clear();
    }
    if (status == RequestReadStatus::kTooLarge) {
      SendTooLarge(s, tls);
    } else if (status == RequestReadStatus::kRefused) {
      SendData(s, tls, early.answer.data(), early.answer.size());
    }
  }
  WriteRelayDebugLog(kTag, "Processing Complete");
  FreeTlsSession(tls);
  // The drain before the close is bounded like the header deadline: a
  // client that never closes its side holds the thread no longer than that.
  if (limits.headerTimeoutMs != 0 && limits.headerTimeoutMs < kGracefulCloseLimitMs) {
    CloseSocketGracefully(s, gRelayStopFlag, limits.headerTimeoutMs);
  } else {
    CloseSocketAfterDrain(s);
  }
}

// One MM7 request over HTTP and the judgement of its answer (mm7_exchange.h).
#include "relay/connections/mm7_exchange.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/base/http_post.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "outside/halden/halden.h"
#include "relay/connections/vasp_auth.h"
#include "relay/connections/vasp_policy.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_settings.h"
#include "relay/core/relay_threads.h"
#include "relay/web/mm7_xml.h"

namespace {

// Posts one MM7 request to a connection's server and turns the reply into a single outcome for the
// batch. ExchangeMm7Request prepares the address, body and headers, then runs one pass, or a
// second after a Digest challenge. A 2xx reply to a content request goes through ReadMm7Answer,
// which extracts the fields, and then JudgeMm7Answer, which picks the outcome; other replies are
// judged in the exchange itself. The map of kept sockets is shared between threads under its
// mutex, and each socket must be noted there before a later request may reuse it.
constexpr char kLogTag[] = "ThreadProcessVASPQ";
constexpr size_t kMaxErrorText = 500;
constexpr size_t kMaxStatusText = 1023;
constexpr uint32_t kConnectSeconds = 30;

// Where each kept connection this module left leads ("https://host:port"):
// a worker's Server may change between batches, and a connection to the
// old server must never carry a request (and its login) meant for the new.
std::mutex gKeptMutex;
// Keyed by socket handle, which the system may hand out again after a close, so an entry must not
// outlive its socket.
std::map<Socket, std::string> gKeptEndpoints;

void NoteKeptEndpoint(const HttpKeptConnection& kept, const std::string& endpoint) {
  if (kept.socket == kInvalidSocket) return;
  std::lock_guard<std::mutex> lock(gKeptMutex);
  // Assignment rather than insert, so a handle noted before takes the new endpoint.
  gKeptEndpoints[kept.socket] = endpoint;
}

// A socket with no entry counts as leading elsewhere, so a connection of unknown destination is
// closed instead of reused.
bool KeptLeadsTo(const HttpKeptConnection& kept, const std::string& endpoint) {
  std::lock_guard<std::mutex> lock(gKeptMutex);
  const auto it = gKeptEndpoints.find(kept.socket);
  return it != gKeptEndpoints.end() && it->second == endpoint;
}

void CloseKept(HttpKeptConnection& kept) {
  // The TLS session goes before the socket it runs over. Both fields are reset as they are taken,
  // so a second call finds no socket and returns early.
  FreeTlsSession(std::exchange(kept.tlsSession, nullptr));
  if (kept.socket == kInvalidSocket) return;
  {
    // The entry is erased while the handle is still ours. Were the socket closed first, another
    // thread could receive the same number and note it, and this erase would remove that thread's
    // entry.
    std::lock_guard<std::mutex> lock(gKeptMutex);
    gKeptEndpoints.erase(kept.socket);
  }
  CloseSocket(std::exchange(kept.socket, kInvalidSocket));
}

// Header lines of `text` ("Name: value" each, CR LF or LF between them).
void AppendHeaderLines(std::string_view text, std::vector<HttpHeaderLine>& lines) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The rest is advanced before the line is checked, so a `continue` below cannot loop on the
    // same line.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    const size_t colon = line.find(':');
    // Lines without a colon, or with nothing before it, carry no header name and are dropped.
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    std::string clean;
    // Control bytes are left out so that a value cannot break into another line; the unsigned cast
    // keeps bytes from 0x80 up.
    for (char c : value)
      if (static_cast<unsigned char>(c) >= 0x20) clean += c;
    // An empty value would ask the client for its own value of the line.
    if (!clean.empty()) lines.push_back({std::string(line.substr(0, colon)), clean});
  }
}

// Whether the reply asks to close its connection.
bool AsksToClose(const HttpResult& result) {
  char value[64] = "";
  GetHttpHeaderValue(result.Text(), "Connection:", value, sizeof value);
  // The default depends on the version: an HTTP/1.0 reply closes unless it says Keep-Alive, a
  // later one stays open unless it says close.
  if (StartsWithNoCase(result.Text(), "HTTP/1.0")) return !EqualsNoCase(value, "Keep-Alive");
  return EqualsNoCase(value, "close");
}

// The reply from its status code on, cut at the first control byte.
std::string StatusFromCode(const HttpResult& result) {
  // For example "HTTP/1.1 503 Service Unavailable" followed by CR LF gives "503 Service
  // Unavailable"; a text without a blank gives an empty string.
  std::string_view text = result.Text();
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return {};
  text.remove_prefix(blank);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  size_t end = 0;
  while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x20) ++end;
  return std::string(text.substr(0, end));
}

// Sets the kind and the clipped text but leaves `answered` alone, so callers set that flag
// themselves.
void Fail(Mm7Outcome& outcome, Mm7OutcomeKind kind, std::string text) {
  outcome.kind = kind;
  if (text.size() > kMaxErrorText) text.resize(kMaxErrorText);
  outcome.errorText = std::move(text);
  WriteRelayDebugLog(kLogTag, outcome.errorText.c_str());
}

// A prefix test, so a code with text after "1000" passes too; further codes come from the
// connection's own list.
bool IsSuccessCode(const std::string& code, const VaspOutSettings& settings) {
  return StartsWithNoCase(code, "1000") || IsStatusCodeInList(settings.successStatusCodes, code);
}

}  // namespace

void ReadMm7Answer(std::string_view body, bool earlyRel5, Mm7Answer& answer) {
  answer = Mm7Answer();
  // Cutting the view first keeps all four lookups within the same limit.
  body = body.substr(0, std::min(body.size(), kMaxMm7AnswerBytes));
  answer.foundMessageId = GetXmlElementText("MessageID", true, body, answer.messageId, 2048) == 1;
  if (answer.foundMessageId && earlyRel5) answer.messageId = UnescapeIDChars(answer.messageId);
  answer.foundStatusCode = GetXmlElementText("StatusCode", true, body, answer.statusCode, 64) == 1;
  GetXmlElementText("StatusText", true, body, answer.statusText, kMaxStatusText + 1);
  GetXmlElementText("Details", true, body, answer.details, kMaxErrorText);
}

// The order of the tests decides: a MessageID without a failure code, then 3003, then success
// codes, then retry codes, and whatever is left is a rejection.
void JudgeMm7Answer(const Mm7Answer& answer, const VaspOutSettings& settings, Mm7Outcome& outcome) {
  outcome.answered = true;
  const std::string& code = answer.statusCode;
  // A MessageID says the peer took the message -- unless a StatusCode of
  // the answer says otherwise: an id beside a failure code is no delivery.
  const bool failureCode =
      answer.foundStatusCode && !code.empty() && code[0] != '1' && !IsSuccessCode(code, settings);
  // With a MessageID, code 1100 still counts as sent because it begins with 1, while 2001 does not
  // unless the success list names it. Without a MessageID, 1100 needs the list as well.
  if (answer.foundMessageId && !failureCode) {
    outcome.kind = Mm7OutcomeKind::kSent;
    outcome.remoteId = answer.messageId;
    RelayDebugLog(kLogTag, "MM7 - got MessageID %s", answer.messageId.c_str());
    return;
  }
  // Tested before the lists, so once the MessageID case is past, 3003 lowers the recipient limit
  // even if a list names it.
  if (StartsWithNoCase(code, "3003")) {
    outcome.maxRecipsLowered = true;
    Fail(outcome, Mm7OutcomeKind::kMessageFailure,
         "MM7 - got status code 3003 - multiple recipients not supported");
    return;
  }
  if (answer.foundStatusCode && IsSuccessCode(code, settings)) {
    outcome.kind = Mm7OutcomeKind::kSent;
    WriteRelayDebugLog(kLogTag, "MM7 - got status OK (1000)");
    return;
  }
  // An answer with neither element also gets here, with an empty code in the text.
  const bool retry = IsStatusCodeInList(settings.retryStatusCodes, code);
  std::string text = retry ? "MM7 Retry Pending" : "FAILED";
  text += " - MM7 returned StatusCode=" + code;
  if (!answer.statusText.empty()) text += ";StatusText=\"" + answer.statusText + "\"";
  if (!answer.details.empty()) text += ";Details=\"" + answer.details + "\"";
  if (retry) {
    Fail(outcome, Mm7OutcomeKind::kMessageFailure, text);
    return;
  }
  Fail(outcome, Mm7OutcomeKind::kRejected, text);
  // Set apart from the log text because it has its own, longer limit and carries only the peer's
  // words.
  outcome.statusText = answer.statusText.substr(0, kMaxStatusText);
}

int ExchangeMm7Request(const VaspOutSettings& settings, const Mm7Keys& keys,
                       const Mm7Request& request, Mm7Link& link, Mm7Outcome& outcome) {
  outcome = Mm7Outcome();
  *link.reused = false;
  std::string host;
  uint16_t port = 0;
  std::string path;
  // The record keeps Server without its scheme: TLS is its own switch,
  // and decides the default port as well.
  bool tls = settings.tls;
  // The scheme is put back only for TLS, so that the split can derive the matching default port.
  const std::string server = (settings.tls ? "https://" : "") + settings.server;
  // The split may change `tls` from what it finds in the address. A result that disagrees with the
  // setting is refused before anything is sent.
  if (SplitVaspServer(server, host, port, path, tls) == 0 || tls != settings.tls) {
    Fail(outcome, Mm7OutcomeKind::kConnectionFailure, "MM7 - general socket error");
    return 0;
  }
  const std::string hostPart = host + ":" + std::to_string(port);
  const std::string endpoint = std::string(tls ? "https://" : "http://") + hostPart;
  const std::string url = endpoint + "/" + path;
  const bool report =
      request.kind == Mm7RequestKind::kDeliveryReport || request.kind == Mm7RequestKind::kReadReply;
  const std::string contentType =
      report
          ? "text/xml; charset=\"utf-8\""
          : "multipart/related; boundary=\"" + request.boundary + "\"; type=\"text/xml\"; start=" +
                (settings.firstHop ? "\"mm7-submit\"" : "\"<mm7_msg>\"");
  // Reports travel as the bare envelope, content requests as the multipart body. This is a view,
  // so `request` must stay alive through both passes.
  const std::string_view body = report ? std::string_view(request.envelope) : request.body;
  const bool verify = ParseBoolSetting(ReadVaspIniKey(kVaspOutTree, settings.name, kVaspSection,
                                                      "SSLVerifyPeer", "Yes", 16)
                                           .c_str()) != 0;
  std::string extra =
      ReadVaspIniKey(kVaspOutTree, settings.name, kVaspSection, "ExtraHeader", "", 2048);
  UnescapeLineBreaks(extra);

  // At most two passes: the only `continue` below requires that `repeated` is still false.
  for (bool repeated = false;; repeated = true) {
    const bool keep = settings.useKeepAlive && !*link.closeAsked;
    if (link.kept->socket != kInvalidSocket) {
      // Reuse needs all three: keeping allowed, the same scheme, host and port, and a live socket.
      // Otherwise the old connection is closed before the new request starts.
      if (keep && KeptLeadsTo(*link.kept, endpoint) && IsSocketAlive(link.kept->socket) == 1) {
        WriteRelayDebugLog(kLogTag, "Re-using keep-alive connection");
        *link.reused = true;
      } else {
        if (keep) WriteRelayDebugLog(kLogTag, "Error Re-using keep-alive connection");
        CloseKept(*link.kept);
      }
    }
    HttpPost post;
    post.url = url;
    post.contentType = contentType;
    post.body = {body};
    if (!settings.userName.empty()) {
      std::string line;
      // Built anew on each pass, so that the repeat can answer the challenge saved by the first
      // one.
      BuildVASPAuthHeader(line, settings.name, settings.userName, settings.password, path);
      AppendHeaderLines(line, post.headers);
    }
    // Empty values leave the content to the HTTP client; listing the names here fixes their place
    // among the headers.
    post.headers.push_back({"Host", ""});
    post.headers.push_back({"SOAPAction", "\"\""});
    post.headers.push_back({"Content-Length", ""});
    post.headers.push_back({"Content-Type", ""});
    if (!settings.useKeepAlive) post.headers.push_back({"Connection", "close"});
    AppendHeaderLines(extra, post.headers);

    HttpRequest http;
    http.url = url;
    http.acceptErrors = true;
    http.post = &post;
    // A null pointer here means the client gets no kept connection to use or fill.
    http.keepAlive = keep ? link.kept : nullptr;
    http.idleSeconds = settings.httpTimeout;
    // The total allows for connecting on top of the reply wait: a timeout of 60 gives 90 seconds.
    http.totalSeconds = settings.httpTimeout + kConnectSeconds;
    http.connectSeconds = kConnectSeconds;
    http.stop = &gRelayStopFlag;
    http.verifyPeer = verify ? 1 : 0;
    // Room for the headers is added so that they do not eat into the limit for the body.
    http.maxBytes = kMaxMm7AnswerBytes + kMaxHttpHeaderBytes;
    const std::string address = GetBindAddress();
    if (address != "0.0.0.0") http.bindAddress = address;
    HttpResult result;
    RetrieveURL(http, result);

    if (!result.response || result.statusCode == 0) {
      // The kind matters to the caller's counters: failures to connect or to agree on TLS are
      // charged to the connection, silence after connecting to the message.
      if (IsHttpConnectFailure(result.errorText) || StartsWithNoCase(result.errorText, "Invalid")) {
        Fail(outcome, Mm7OutcomeKind::kConnectionFailure,
             "MM7 - unable to connect to server " + hostPart);
      } else if (StartsWithNoCase(result.errorText, "SSL/TLS")) {
        Fail(outcome, Mm7OutcomeKind::kConnectionFailure,
             "MM7 - unable to negotiate SSL/TLS connection with server " + hostPart);
      } else if (IsRelayStopping()) {
        // A stop of the relay also cuts the wait short, and that must not count as a failure of
        // the message.
        Fail(outcome, Mm7OutcomeKind::kConnectionFailure, "MM7 - timeout waiting for response");
      } else {
        outcome.answered = true;  // the server took the connection: e goes back to 0
        Fail(outcome, Mm7OutcomeKind::kMessageFailure, "MM7 - timeout waiting for response");
      }
      CloseKept(*link.kept);
      return 0;
    }
    outcome.answered = true;
    if (AsksToClose(result)) *link.closeAsked = true;
    // Closing comes before noting, so a socket that will not be kept is already invalid and
    // NoteKeptEndpoint skips it.
    if (!settings.useKeepAlive || *link.closeAsked) CloseKept(*link.kept);
    NoteKeptEndpoint(*link.kept, endpoint);

    const int status = result.statusCode;
    if (status >= 200 && status < 300) {
      WriteRelayDebugLog(kLogTag, "MM7 - got http ok response");
      // For reports the HTTP status alone decides; the body is not read.
      if (report) {
        outcome.kind = Mm7OutcomeKind::kSent;
        return 1;
      }
      Mm7Answer answer;
      ReadMm7Answer(result.Body(), keys.earlyRel5, answer);
      JudgeMm7Answer(answer, settings, outcome);
      // JudgeMm7Answer only raises the flag; the setting is written here, to the connection's own
      // file.
      if (outcome.maxRecipsLowered) {
        IniFileWriteProfileString(GetVaspOutIniPath(settings.name).c_str(), kVaspSection,
                                  "MaxRecips", "1");
      }
      return 1;
    }
    if (status == 401 || status == 407) {
      WriteRelayDebugLog(kLogTag, "MM7 - got authorization failure");
      char challenge[1024] = "";
      bool proxy = false;
      GetHttpHeaderValue(result.Text(), "WWW-Authenticate:", challenge, sizeof challenge);
      if (challenge[0] == '\0') {
        GetHttpHeaderValue(result.Text(), "Proxy-Authenticate:", challenge, sizeof challenge);
        proxy = true;
      }
      // A second refusal, another scheme or a challenge that could not be saved ends the exchange
      // instead of repeating it.
      if (!repeated && StartsWithNoCase(challenge, "Digest") &&
          SaveDigestChallenge(settings.name, proxy, challenge) == 1) {
        CloseKept(*link.kept);
        continue;
      }
      // Clears the stored challenge, so the next request does not build its login line from one
      // that has just failed.
      SaveDigestChallenge(settings.name, false, "");
      CloseKept(*link.kept);
      Fail(outcome, Mm7OutcomeKind::kConnectionFailure, "MM7 - got authorization failure");
      return 1;
    }
    WriteRelayDebugLog(kLogTag, result.Text());
    Fail(outcome, Mm7OutcomeKind::kMessageFailure,
         "MM7 - got unknown response - HTTP status - " + StatusFromCode(result));
    return 1;
  }
}

// The HTTP link: each queued SMS goes to an SMSC's HTTP interface as one GET
// request (or a few, for a WAP message cut into CDMA segments) built from the
// link's URL template, whose "@@Name@@" placeholders stand for the message's
// fields.  The reply's status code and the link's failure and success texts
// decide the outcome (http_reply.h); an accepted message's SMSC id can be
// recorded under the connection name "HTTP" so that a later receipt finds
// the local message.  Nothing is received over an HTTP link.
//
// The SDK link (sdk_link.h) is the same branch with the server chosen per
// message; both run the common queue pass (queue_pass.h) with the send step
// here.
//
// What the link never does, whatever its template says:
//   - send a request cut short: a request that does not fit 8,191
//     characters with its headers fails the message for good;
//   - send an account's password: "@@SubmitPassword@@" is always empty;
//   - log a secret: the link's `Password` and the Basic credentials are left
//     out of every request it writes to the debug log;
//   - send in clear text when `UseSSL` is on: without a usable TLS library
//     the link fails; TLS checks the server's certificate and host name
//     (through a proxy too) unless `SSLVerifyPeer` is off.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/http_pool.h"
#include "gateway/links/link_settings.h"
#include "platform/sockets.h"

struct LinkThreadState;
struct QueuedMessage;
struct HttpSendOutcome;

// The most a request may hold, request line, headers and empty line.
inline constexpr size_t kMaxHttpLinkRequest = 8191;

// A server named by host and port; port 0 never connects.
struct HttpServer {
  std::string host;
  uint16_t port = 0;
};

// The server of "<prefix>host:port": the port is the digits after the first
// colon (0 without a colon, or beyond 65535); a "#" followed only by digits
// at the end of the host is dropped.
HttpServer ParseHttpLinkName(std::string_view linkName, std::string_view prefix);
// A proxy text "host" or "host:port"; port 80 when none is given.
HttpServer ParseHttpProxy(std::string_view proxy);

// The message as one request presents it, after the link's preparation.
struct HttpRequestFields {
  std::string recipient;  // normalised
  std::string sender;     // the effective sender
  std::string data;       // text (UTF-8, or the link's Charset) or hex digits when binary
  std::string udh;        // hex digits
  bool binary = false;
  int pid = 0;
  int dcs = 0;
  bool hasDestPort = false;
  uint16_t destPort = 0;
  uint16_t sourcePort = 0;
  std::string serviceType;
  bool receiptRequested = false;
  std::string submitUser;   // the account's name when its record was found
  std::string localId;      // the queue file's name without extension
  std::string teleservice;  // "WMT" or "WEMT"; empty: "@@Teleservice@@" stays (SDK links)
  // ExtraHttpArgList: each name with the value of its key in the queue file.
  std::vector<std::pair<std::string, std::string>> extra;
  // CDMA WAP segments: the count, this one's index and the segment size.
  unsigned segmentCount = 1;
  unsigned segmentIndex = 0;
  bool cdma = false;  // the CDMA WAP template is in use
  uint32_t cdmaSizeLimit = 112;
};

// Where a request goes: the host value ("host", ":port" unless the port is
// the scheme's own), and whether it goes to a proxy in clear text (then the
// request line carries the absolute URL).
struct HttpRequestTarget {
  std::string hostValue;
  bool plainProxy = false;
};

// A built request, or why the message cannot be sent.
struct HttpBuiltRequest {
  std::string request;         // what is sent
  std::string forLog;          // the same without the link's password and credentials
  std::string error;           // non-empty: the message fails for good with this text
  bool usedMessageId = false;  // "@@MessageID@@" was in it: the local id is the SMSC id
};

// The template a message uses: `CDMATemplateWap` for a port-addressed
// binary message when set, else `TemplateBinary` for binary, else
// `TemplateText`.
const std::string& ChooseHttpTemplate(const HttpLinkSettings& settings,
                                      const HttpRequestFields& fields);

// Builds one request: the request head around the template, every
// placeholder replaced (URL-encoded, "@@UDHBin@@" and "@@DataBin@@" as "%"
// pairs of hex digits), the Basic credentials, "Accept" and "Connection".
// Fails, never cuts, when the result exceeds kMaxHttpLinkRequest, and when
// "@@UDHBin@@" or "@@DataBin@@" would carry anything but hex digits.
HttpBuiltRequest BuildHttpLinkRequest(const HttpLinkSettings& settings,
                                      const HttpRequestTarget& target,
                                      const HttpRequestFields& fields);

// The user data header's ports and marks, walked as identifier, length and
// data (the header's own length octet first, at most 99).
struct UdhSummary {
  bool hasDestPort = false;
  uint16_t destPort = 0;
  uint16_t sourcePort = 0;
  bool concatenated = false;  // elements 0 or 8
  bool enhanced = false;      // any other element
};
UdhSummary ReadUdhSummary(std::string_view udhHex);

// The segments of a port-addressed message on a CDMA WAP link of segment
// size `limit`: (D + L) div (L - 3) for D data bytes, at least 1.
unsigned CdmaSegmentCount(size_t dataBytes, uint32_t limit);

// The state one transmitter's HTTP or SDK branch keeps.
struct HttpBranch {
  LinkThreadState& link;
  HttpLinkSettings settings;
  bool sdk = false;   // the server is chosen per message; replies are not read for texts
  HttpServer server;  // of the link name (HTTP links)
  // The keep-alive connections are the pool's (core/base/http_pool.h),
  // keyed by server, TLS and proxy: one for each key here was parked by
  // this transmitter and is taken back and closed at the end of the pass.
  std::vector<HttpPoolKey> parked;
  uint32_t lastSubmit = 0;  // tick of the last paced submission

  explicit HttpBranch(LinkThreadState& l) : link(l) {}
  HttpBranch(const HttpBranch&) = delete;
  HttpBranch& operator=(const HttpBranch&) = delete;
  ~HttpBranch() { CloseKept(nullptr); }
  // Ends the kept connections this transmitter parked, with `logText` in
  // the debug log when given.
  void CloseKept(const char* logText);
};

// The connection test that opens each connection cycle: a socket bound to
// `BindIP` when set, connected to the proxy when one is set, else (HTTP
// links) to the server.  Result "" or the failure text ("HTTP Failure --
// ...").
std::string TestHttpConnection(HttpBranch& branch);

// The send step of one claimed message: preparation, pacing, its request
// (or its CDMA segments) and the judging of each reply; the SMSC id of an
// accepted message recorded.  `server` is where the request goes.
HttpSendOutcome SendHttpMessage(HttpBranch& branch, QueuedMessage& q, const HttpServer& server);

// What the SDK link does otherwise than the HTTP link.
struct HttpBranchKind {
  // The server of a message.
  HttpServer (*serverOf)(HttpBranch& branch, const QueuedMessage& q);
  // The wait after a queue pass that sent `sent` messages.
  void (*idleAfterPass)(HttpBranch& branch, int sent);
  // The reload checks (context: the branch); they set link.restart.
  void (*reloadCheck)(LinkThreadState& link, void* branch);
};

// The HTTP link's reload checks: CheckReloadHttpSet on the link's section,
// then those every kind shares.
void HttpLinkReloadCheck(LinkThreadState& link, void* branch);

// The connection cycles of an HTTP or SDK branch: the connection test, the
// queue passes (each followed by closing the kept connection and the idle
// wait), the back-off after a failure; until the service stops or the link
// must be read again.
void RunHttpBranch(HttpBranch& branch, const HttpBranchKind& kind);

// The HTTP branch of a link thread.
void RunHttpLink(LinkThreadState& link);

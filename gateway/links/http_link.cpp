// The HTTP link's send step and connection cycles; see http_link.h.
//
// One request is written by hand rather than through RetrieveURL: the link's
// template is the request line, and the link needs what RetrieveURL hides
// (the keep-alive refusal, the exact reply for the failure and success
// texts, its own connection failures).  The pieces are the client's:
// ConnectToHost, SendData, HttpResponseWait, IsSocketAlive,
// CloseSocketGracefully, Corvin's sessions through gTlsClient, and the pool
// of kept connections, where a connection waits between the requests of a
// pass.
#include "gateway/links/http_link.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/accounts/sms_account_record.h"
#include "core/base/base64.h"
#include "core/base/debug_log.h"
#include "core/base/http_client.h"
#include "core/base/memory.h"
#include "core/base/placeholders.h"
#include "core/base/settings_keys.h"
#include "core/base/sms_charsets.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "core/base/thread_table.h"
#include "core/base/timing.h"
#include "core/gateway/gateway_settings.h"
#include "gateway/links/http_reply.h"
#include "gateway/links/link_settings.h"
#include "gateway/links/link_threads.h"
#include "gateway/links/queue_pass.h"
#include "gateway/links/sar_locks.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/shared_file.h"

namespace {

// Cut off the front of the link's name by ParseHttpLinkName, by length and not by comparison.
constexpr char kHttpPrefix[] = "HTTP - ";
constexpr char kReceiptConnection[] = "HTTP";
constexpr uint32_t kProxyReplySeconds = 30;
constexpr uint32_t kReplySeconds = 120;
constexpr size_t kMaxExtraValue = 4095;
constexpr size_t kMaxTextBytes = 8191;
constexpr uint32_t kSmallestCdmaSegment = 8;  // below it a segment carries no data

// Formats that name no third value may still be used: printf ignores surplus arguments, so `more`
// is then dropped. A text longer than 799 characters is cut, not overrun.
std::string Format(const char* format, const std::string& host, unsigned port,
                   const std::string& more = "") {
  char text[800];
  std::snprintf(text, sizeof text, format, host.c_str(), port, more.c_str());
  return text;
}

bool Mentions(const std::string& text, const char* placeholder) {
  return FindText(text.c_str(), placeholder) != nullptr;
}

// Each pair of hex digits as "%" and the pair; an odd last digit gets "0".
std::string PercentPairs(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    out += '%';
    out += hex[i];
    out += i + 1 < hex.size() ? hex[i + 1] : '0';
  }
  return out;
}

// Despite the name, the format decides the base: callers pass "%u" for decimal forms too. Sixteen
// characters hold any 32-bit value in either base.
std::string Hex(const char* format, unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The value of `key` in the "[SMS]" section of a queue file's text, cut to
// kMaxExtraValue characters; "" when absent.
std::string QueueFileValue(const std::string& text, const std::string& key) {
  // Starts false, so lines ahead of the first section header are ignored. The first matching key
  // ends the search, and a later duplicate has no effect.
  bool inSection = false;
  for (std::string_view line : SplitLines(text)) {
    if (!line.empty() && line[0] == '[') {
      inSection = EqualsNoCase(line, "[SMS]") != 0;
      continue;
    }
    if (!inSection) continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos || !EqualsNoCase(line.substr(0, equals), key)) continue;
    // The limit counts characters as they stand in the file, before escaped line breaks are turned
    // back.
    std::string value(line.substr(equals + 1, kMaxExtraValue));
    UnescapeLineBreaks(value);
    return value;
  }
  return "";
}

// A TCP connection to `to`, from `bindIP` when given.  "" when connected,
// else "socket" (no socket could be had) or "connect".
std::string Connect(const HttpServer& to, const std::string& bindIP, Socket& s) {
  // Set first, so that each failure path hands back an invalid socket and the caller has nothing
  // to close. Port 0 is refused here because ParseHttpLinkName uses it for a port out of range.
  s = kInvalidSocket;
  if (to.port == 0 || to.host.empty()) return "connect";
  if (bindIP.empty()) return ConnectToHost(&s, to.host, to.port) == 0 ? "" : "connect";
  s = CreateTcpSocket();
  if (s == kInvalidSocket) return "socket";
  // Local port 0 leaves the choice of port to the system; only the source address is fixed.
  if (!BindSocketIPv4(s, bindIP, 0)) {
    CloseSocket(s);
    s = kInvalidSocket;
    return "connect";
  }
  std::string host = to.host;
  for (const std::string& address : ResolveHostAddresses(host))
    if (ConnectSocketIPv4(s, address, to.port, kConnectTimeoutMs)) return "";
  CloseSocket(s);
  s = kInvalidSocket;
  return "connect";
}

// The TLS session towards `server` on a connected socket: the name for SNI,
// the certificate and the name checked unless the link opts out.
void* StartLinkTls(Socket s, const HttpServer& server, bool verify, char* text) {
  if (gTlsClient.sslInitClientSession != nullptr)
    return gTlsClient.sslInitClientSession(s, server.host.c_str(), verify ? 1 : 0, text);
  return gTlsClient.sslInitSession != nullptr ? gTlsClient.sslInitSession(s, text) : nullptr;
}

}  // namespace

// Splits what follows the prefix into host and port. "HTTP - smsc#2:8080" gives host "smsc" and
// port 8080: a "#" followed only by digits is cut off, so links with different names can lead to
// one server. In "smsc#a" the "#a" stays part of the host. Without a colon the port keeps the
// default of HttpServer.
HttpServer ParseHttpLinkName(std::string_view linkName, std::string_view prefix) {
  HttpServer server;
  std::string_view rest = linkName.size() >= prefix.size() ? linkName.substr(prefix.size()) : "";
  const size_t colon = rest.find(':');
  std::string host(rest.substr(0, colon));
  const size_t hash = host.rfind('#');
  if (hash != std::string::npos && hash + 1 < host.size() &&
      std::all_of(host.begin() + static_cast<long>(hash) + 1, host.end(),
                  [](char c) { return c >= '0' && c <= '9'; }))
    host.resize(hash);
  server.host = host;
  if (colon != std::string::npos) {
    uint32_t port = 0;
    for (size_t i = colon + 1; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
      port = port * 10 + static_cast<uint32_t>(rest[i] - '0');
      // Stopping here keeps a long run of digits from overflowing the 32-bit value. "70000" ends
      // as port 0, which Connect refuses, instead of wrapping to 4464.
      if (port > 65535) break;
    }
    server.port = port > 65535 ? 0 : static_cast<uint16_t>(port);
  }
  return server;
}

HttpServer ParseHttpProxy(std::string_view proxy) {
  HttpServer server;
  int port = 0;
  SplitHostPort(proxy, server.host, port);
  // Unlike a link name, a proxy with a missing or impossible port falls back to 80.
  server.port = port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 80;
  return server;
}

// Walks the header's elements as id, size and data, after the leading length byte. For
// "0605040B8423F0" the length is 6 and `end` is 7; element 5 has size 4 with its data at index 3,
// so the destination port is 0x0B84 = 2948 and the source port 0x23F0 = 9200. The next position is
// 7, which ends the walk.
UdhSummary ReadUdhSummary(std::string_view udhHex) {
  UdhSummary u;
  std::vector<int> bytes;
  for (size_t i = 0; i + 1 < udhHex.size(); i += 2) {
    bytes.push_back(HexDigitValue(udhHex[i]) * 16 + HexDigitValue(udhHex[i + 1]));
  }
  if (bytes.empty()) return u;
  const size_t length = std::min<size_t>(static_cast<size_t>(bytes[0]), 99);
  // The smaller of the declared and the actual size bounds the reads below, so a header that
  // claims more bytes than it has is not read past its end.
  const size_t end = std::min(bytes.size(), length + 1);
  for (size_t at = 1; at + 1 < end;) {
    const int id = bytes[at];
    const size_t size = static_cast<size_t>(bytes[at + 1]);
    const size_t data = at + 2;
    if (id == 5) {
      // Both tests are needed: `size` is what the element claims, `end` what is really there. An
      // element with only two data bytes gives a destination port and leaves the source port
      // alone.
      if (size >= 2 && data + 1 < end) {
        u.hasDestPort = true;
        u.destPort = static_cast<uint16_t>(bytes[data] << 8 | bytes[data + 1]);
      }
      if (size >= 4 && data + 3 < end)
        u.sourcePort = static_cast<uint16_t>(bytes[data + 2] << 8 | bytes[data + 3]);
    } else if (id == 0 || id == 8) {
      // Ids 0 and 8 are the concatenation elements with an 8-bit and a 16-bit reference number.
      u.concatenated = true;
    } else {
      u.enhanced = true;
    }
    // Even an element of size 0 moves the position on by two, so the loop ends for any input.
    at = data + size;
  }
  return u;
}

// The first segment spends 7 bytes on its header and later ones 3, so this is (dataBytes + 4) /
// (limit - 3) rounded up. With a limit of 130, 123 bytes need 253 / 127 = 1 segment and 124 bytes
// need 254 / 127 = 2. The header sizes must agree with the slicing in BuildHttpLinkRequest.
unsigned CdmaSegmentCount(size_t dataBytes, uint32_t limit) {
  limit = std::max(limit, kSmallestCdmaSegment);
  const size_t count = (dataBytes + limit) / (limit - 3);
  // The count travels as two hex digits in each segment, so it cannot exceed 255.
  return static_cast<unsigned>(std::clamp<size_t>(count, 1, 255));
}

const std::string& ChooseHttpTemplate(const HttpLinkSettings& settings,
                                      const HttpRequestFields& fields) {
  // Port 0 counts as no port. PrepareFields sets `cdma` by the same conditions, and the two must
  // stay alike: otherwise a message could be split into segments and then sent through a template
  // that does not carry them.
  if (fields.binary && fields.hasDestPort && fields.destPort != 0 &&
      !settings.cdmaTemplateWap.empty())
    return settings.cdmaTemplateWap;
  return fields.binary ? settings.templateBinary : settings.templateText;
}

// Fills the template twice in step, once for the wire and once for the log. When `error` is set
// the request may be only partly filled in, so the caller must check it before sending.
HttpBuiltRequest BuildHttpLinkRequest(const HttpLinkSettings& settings,
                                      const HttpRequestTarget& target, const HttpRequestFields& f) {
  HttpBuiltRequest built;
  const std::string& path = ChooseHttpTemplate(settings, f);
  // A plain HTTP proxy needs the absolute URL in the request line to know where to forward.
  // Through a TLS tunnel, or directly, the path alone is sent.
  std::string head = target.plainProxy ? "GET http://" + target.hostValue + path : "GET " + path;
  head += " HTTP/1.1\r\nUser-Agent: " + gBaseSettings.productTitle +
          "\r\nHost: " + target.hostValue + "\r\n";
  std::string& real = built.request;
  std::string& logged = built.forLog;
  real = logged = head;
  // Each placeholder throughout both texts; the logged one may get another
  // value (secrets stay out of the log).
  auto put = [&](const char* name, const std::string& value, const std::string& forLog,
                 bool encoded = true) {
    if (encoded) {
      ReplacePlaceholderUrlEncoded(logged, name, forLog);
      return ReplacePlaceholderUrlEncoded(real, name, value);
    }
    ReplacePlaceholder(logged, name, forLog);
    return ReplacePlaceholder(real, name, value);
  };
  auto same = [&](const char* name, const std::string& value, bool encoded = true) {
    return put(name, value, value, encoded);
  };
  const std::string& data = f.data;
  put("@@UserName@@", settings.userName, settings.userName);
  put("@@Password@@", settings.password, "");
  same("@@PhoneNumber@@", settings.removePlus && !f.recipient.empty() && f.recipient[0] == '+'
                              ? f.recipient.substr(1)
                              : f.recipient);
  same("@@Sender@@", settings.removePlus && !f.sender.empty() && f.sender[0] == '+'
                         ? f.sender.substr(1)
                         : f.sender);
  // These go ahead of the built-in names that follow, so a configured argument called "Text" takes
  // the place of the message text in the template.
  for (const auto& [name, value] : f.extra) same(("@@" + name + "@@").c_str(), value);

  // CDMA WAP segments: the segment's slice of the data after its header.
  const long limit = std::max<long>(f.cdmaSizeLimit, kSmallestCdmaSegment);
  std::string pdu = "00" + Hex("%02X", f.segmentCount) + Hex("%02X", f.segmentIndex);
  // A segment's header is the type byte 00, the count and the index; segment 0 adds the two ports,
  // which makes 7 bytes against 3. With a limit of 130, segment 0 takes data bytes 0 to 122,
  // segment 1 starts at 1 * 127 - 4 = 123 and segment 2 at 250, so the slices meet without gap or
  // overlap.
  long start = 0, length = limit - 7;
  if (f.segmentIndex == 0) {
    pdu += Hex("%04X", f.sourcePort) + Hex("%04X", f.destPort);
  } else {
    start = static_cast<long>(f.segmentIndex) * (limit - 3) - 4;
    length = limit - 3;
  }
  // Offsets are doubled because the data is hex, two digits to a byte. The clamp to the data's
  // size matters: substr throws when its start lies beyond the end.
  const size_t from = std::min(data.size(), static_cast<size_t>(std::max<long>(start, 0)) * 2);
  pdu += data.substr(from, static_cast<size_t>(length) * 2);
  same("@@CDMAWAPPDU@@", pdu);
  same("@@CDMAWAPMMTS@@", f.segmentIndex + 1 < f.segmentCount ? "1" : "0");

  same("@@Text@@", data);
  same("@@Data@@", data);
  same("@@UDH@@", f.udh);
  // The length is in octets, half the hex digits: a header of 14 digits gives "7" here and "07" in
  // the hexadecimal form.
  same("@@UDHLendecimal@@", Hex("%u", static_cast<unsigned>(f.udh.size() / 2)));
  same("@@UDHLen@@", Hex("%02X", static_cast<unsigned>(f.udh.size() / 2)));
  same("@@PID@@", Hex("%X", static_cast<unsigned>(f.pid)));
  same("@@DCS@@", Hex("%X", static_cast<unsigned>(f.dcs)));
  same("@@PIDdecimal@@", Hex("%u", static_cast<unsigned>(f.pid)));
  same("@@DCSdecimal@@", Hex("%u", static_cast<unsigned>(f.dcs)));
  // Without a port the placeholder becomes empty, not "0000", so that an absent port differs from
  // port 0.
  same("@@UDHDestPort@@", f.hasDestPort ? Hex("%04X", f.destPort) : "");
  same("@@UDHDestPortDecimal@@", f.hasDestPort ? Hex("%u", f.destPort) : "");
  // The raw forms go into the request unencoded: only hex digits may.
  if (Mentions(real, "@@UDHBin@@") && !IsHexText(f.udh)) {
    built.error = "HTTPSMSC:  The user data header is not hexadecimal digits, as @@UDHBin@@ needs";
    return built;
  }
  same("@@UDHBin@@", PercentPairs(f.udh), false);
  if (Mentions(real, "@@DataBin@@") && !IsHexText(data)) {
    built.error = "HTTPSMSC:  The message data is not hexadecimal digits, as @@DataBin@@ needs";
    return built;
  }
  same("@@DataBin@@", PercentPairs(data), false);
  same("@@ServiceType@@", f.serviceType);
  same("@@ReceiptRequested@@", f.receiptRequested ? "Yes" : "No");
  same("@@SubmitUser@@", f.submitUser);
  same("@@SubmitPassword@@", "");  // an account's password never leaves the gateway
  // RecordMessageId relies on this: once our own id is in the request, it serves as the message's
  // id and the reply is not searched for one.
  built.usedMessageId = same("@@MessageID@@", f.localId) > 0;
  // PrepareFields leaves the teleservice empty for an SDK link; the placeholder then stays in the
  // text as it was.
  if (!f.teleservice.empty()) same("@@Teleservice@@", f.teleservice);

  if (settings.httpUseAuth) {
    real += "Authorization: Basic " + Base64Encode(settings.userName + ":" + settings.password) +
            "\r\n";
    logged += "Authorization: Basic (not logged)\r\n";
  }
  // The second line break is the empty line that ends the headers. A GET carries no body, so
  // nothing follows it.
  const std::string tail =
      std::string("Accept: */*\r\n") +
      (settings.useKeepAlive ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n") + "\r\n";
  real += tail;
  logged += tail;
  // Measured last, since encoding can make a value much longer and the headers count towards the
  // limit as well.
  if (real.size() > kMaxHttpLinkRequest) {
    built.error = "HTTPSMSC:  The request does not fit the HTTP interface's limit (" +
                  std::to_string(real.size()) + " characters with its headers, at most " +
                  std::to_string(kMaxHttpLinkRequest) + ")";
  }
  return built;
}

void HttpBranch::CloseKept(const char* logText) {
  // The list is emptied before the loop, so a key is handled once. The pool is shared between
  // transmitters, and a key listed here is no proof that its connection is still there.
  for (const HttpPoolKey& key : std::exchange(parked, {})) {
    HttpKeptConnection kept;
    if (RemoveKeptConnection(key, kept) == 0) continue;  // another transmitter took it
    // The TLS session goes before the socket it runs on; the `close` step in SendHttpMessage keeps
    // the same order.
    FreeTlsSession(kept.tlsSession);
    if (logText != nullptr && settings.useKeepAlive) DebugLog(link.linkName.c_str(), "%s", logText);
    CloseSocketGracefully(kept.socket, gSettings.stopFlag);
  }
}

// Tells whether a pass is worth starting. It opens a TCP connection and closes it again, with no
// request sent and no TLS negotiated; with a proxy, only the way to the proxy is tested and not
// the server behind it. The result is empty on success, else the text RunHttpBranch reports.
std::string TestHttpConnection(HttpBranch& branch) {
  const HttpLinkSettings& s = branch.settings;
  if (s.useSSL && !IsTlsUsable()) {
    const HttpServer& to = branch.server;
    return Format(
        "HTTP Failure -- Unable to negotiate SSL/TLS connection to %s:%u -- the TLS "
        "library CORVIN.DLL is not available",
        to.host, to.port);
  }
  const bool viaProxy = !s.httpProxy.empty();
  if (!viaProxy && branch.sdk) {
    // No server to test: only that a socket can be had.
    const Socket probe = CreateTcpSocket();
    if (probe == kInvalidSocket) return "HTTP Failure -- General Socket Error";
    CloseSocket(probe);
    return "";
  }
  const HttpServer to = viaProxy ? ParseHttpProxy(s.httpProxy) : branch.server;
  Socket socket = kInvalidSocket;
  const std::string failed = Connect(to, s.bindIP, socket);
  if (failed == "socket") return "HTTP Failure -- General Socket Error";
  if (!failed.empty())
    return Format(viaProxy ? "HTTP Failure -- Unable to connect to HTTP proxy server at %s:%u"
                           : "HTTP Failure -- Unable to connect to HTTP server at %s:%u",
                  to.host, to.port);
  CloseSocket(socket);
  return "";
}

namespace {

// Where a kept connection to `server` leads: the server, TLS with the
// link's certificate rule, and the proxy it goes through.
HttpPoolKey KeptKey(const HttpLinkSettings& settings, const HttpServer& server) {
  // Parking and taking must both build their key here. If one of them left out a field, a parked
  // connection would not be found again, or one with other TLS rules could be handed out.
  HttpPoolKey key;
  key.host = server.host;
  key.port = server.port;
  key.tls = settings.useSSL;
  // -1 marks a plain connection, for which the certificate rule has no meaning.
  key.verifyPeer = settings.useSSL ? (settings.sslVerifyPeer ? 1 : 0) : -1;
  key.via = settings.httpProxy;
  return key;
}

// The connection of one request: a kept one to `server` when it still
// serves, else a new one (through the proxy, with its tunnel for TLS).  ""
// when it is up, else the failure text (a connection failure).
std::string OpenRequestConnection(HttpBranch& b, const HttpServer& server, Socket& s, void*& tls,
                                  bool& reused) {
  const HttpLinkSettings& settings = b.settings;
  const char* name = b.link.linkName.c_str();
  reused = false;
  HttpKeptConnection kept;
  const HttpPoolKey key = KeptKey(settings, server);
  // A kept connection comes back with its TLS session and any tunnel already in place, so all the
  // steps below are skipped.
  if (settings.useKeepAlive && TakeKeptConnection(key, kept) == 1) {
    // Taken back: no longer this transmitter's to close at the pass end.
    const auto mine = std::find(b.parked.begin(), b.parked.end(), key);
    if (mine != b.parked.end()) b.parked.erase(mine);
    s = kept.socket;
    tls = kept.tlsSession;
    reused = true;
    DebugLog(name, "Using HTTP SMSC keep-alive socket");
    return "";
  }
  if (settings.useSSL && !IsTlsUsable())
    return Format("HTTPSMSC:  Unable to negotiate SSL/TLS connection to %s:%u -- %s", server.host,
                  server.port, "the TLS library CORVIN.DLL is not available");
  const bool viaProxy = !settings.httpProxy.empty();
  const HttpServer to = viaProxy ? ParseHttpProxy(settings.httpProxy) : server;
  const std::string failed = Connect(to, "", s);
  if (failed == "socket") return "HTTPSMSC:  General Socket Error";
  if (!failed.empty())
    return Format(viaProxy ? "HTTPSMSC:  Unable to connect to proxy server %s:%u"
                           : "HTTPSMSC:  Unable to connect to server %s:%u",
                  to.host, to.port);
  // Enough even behind a proxy: without TLS there is no tunnel, and BuildHttpLinkRequest names the
  // server in the request line.
  if (!settings.useSSL) return "";
  if (viaProxy) {
    char connect[400];
    std::snprintf(connect, sizeof connect, "CONNECT %s:%u HTTP/1.1\r\nHost: %s:%u\r\n\r\n",
                  server.host.c_str(), static_cast<unsigned>(server.port), server.host.c_str(),
                  static_cast<unsigned>(server.port));
    DebugLog(name, "%s", connect);
    char* reply = nullptr;
    // A failed send and a missing reply both leave `got` at 0, then `status` at 0, and so count as
    // a refusal by the proxy. `held` takes the reply buffer and frees it on every way out.
    const size_t got =
        SendData(s, nullptr, connect, std::strlen(connect)) == 1
            ? HttpResponseWait(s, nullptr, &reply, 1, &gSettings.stopFlag, kProxyReplySeconds)
            : 0;
    HttpResponseBuffer held(reply);
    // Only a 2xx opens the tunnel: a reply without a status line says
    // nothing of where the proxy connected.
    const int status = got != 0 ? GetHttpStatusCode(reply, reply + got) : 0;
    if (status < 200 || status > 299) {
      if (got != 0) DebugLog(name, "%s", reply);
      CloseSocket(s);
      s = kInvalidSocket;
      return Format("HTTPSMSC:  Proxy server rejected request to connect to %s:%u", server.host,
                    server.port);
    }
  }
  char text[2048] = "";
  tls = StartLinkTls(s, server, settings.sslVerifyPeer, text);
  if (tls == nullptr) {
    CloseSocket(s);
    s = kInvalidSocket;
    return Format("HTTPSMSC:  Unable to negotiate SSL/TLS connection to %s:%u -- %s", server.host,
                  server.port, text);
  }
  // On success the same buffer may hold a remark on the session, which is worth a log line but is
  // no failure.
  if (text[0] != '\0') DebugLog(name, "%s", text);
  return "";
}

// The message's fields as the link presents them: steps of the preparation
// up to the pacing.
HttpRequestFields PrepareFields(HttpBranch& b, QueuedMessage& q) {
  const HttpLinkSettings& s = b.settings;
  SmsQueueMessage& m = q.msg;
  HttpRequestFields f;
  f.udh = q.Udh();
  f.data = q.Data();
  // A message with a user data header counts as binary whatever its own mark says. For a joined
  // message the mark is that of the whole, not of this one segment.
  f.binary = (q.joined ? q.wdp.binary : q.binary) != 0 || !f.udh.empty();
  const UdhSummary udh = ReadUdhSummary(f.udh);
  f.hasDestPort = udh.hasDestPort;
  f.destPort = udh.destPort;
  f.sourcePort = udh.sourcePort;
  const bool portAddressed = udh.hasDestPort && udh.destPort != 0;
  // This writes to the queued message itself and not only to the request's fields. A service type
  // already given is kept.
  if (portAddressed && m.ServiceType[0] == '\0')
    std::snprintf(m.ServiceType, sizeof m.ServiceType, "WAP");
  f.teleservice = b.sdk ? "" : "WMT";
  f.recipient = q.recipient;
  f.sender = q.sender;
  f.pid = m.pid;
  f.dcs = m.dcs;
  const int udhOctets = static_cast<int>(f.udh.size() / 2);
  // Turning the data into text also clears `binary`, and that steers what follows: the UCS-2 step
  // is passed over, the charset conversion applies, and the text template is chosen.
  if (s.longTextAsText && f.binary && IsGsmAlphabetDcs(m.dcs)) {
    std::string text(kMaxTextBytes + 1, '\0');
    text.resize(
        static_cast<size_t>(HexSeptetsToUtf8(f.data.c_str(), text.data(), text.size(), udhOctets)));
    f.data = text;
    f.binary = false;
  }
  // UCS-2 data with a user data header becomes text only when long texts go as text too; otherwise
  // it stays binary and keeps its header.
  if (!b.sdk && s.unicodeAsText && f.binary && IsUcs2Dcs(m.dcs) &&
      (f.udh.empty() || s.longTextAsText)) {
    std::string text(4 * kMaxUcs2HexUnits + 1, '\0');
    text.resize(static_cast<size_t>(Ucs2HexToUtf8(f.data.c_str(), text.data(), text.size())));
    f.data = text;
    f.binary = false;
  }
  // Port-addressed messages keep "WMT". Concatenation alone brings "WEMT" only where the binary
  // template has a place for it, while any element other than ports and concatenation brings it
  // regardless.
  if (!b.sdk && !portAddressed &&
      (udh.enhanced || (udh.concatenated && Mentions(s.templateBinary, "@@Teleservice@@"))))
    f.teleservice = "WEMT";
  if (!f.binary) {
    const std::string charset =
        ReadSettingText(SettingsFile::kTolva, b.link.section.c_str(), "Charset", "", 100);
    // Code page 0 means no conversion, for "utf-8" as for an empty setting: the text is already
    // UTF-8.
    const unsigned codePage = !charset.empty() && strcasecmp(charset.c_str(), "utf-8") != 0
                                  ? GetCodePageForCharset(charset.c_str())
                                  : 0;
    if (codePage != 0) {
      std::string converted = f.data;
      // The conversion works in place, so the text is widened with NULs first to give it room; a
      // one-letter text gets 17 bytes. If it fails, the UTF-8 text is sent as it was, because only
      // the copy was changed.
      converted.resize(std::max<size_t>(converted.size() * 2, 16) + 1, '\0');
      if (UTF8ToLocalString(converted.data(), converted.size(), codePage) == 1)
        f.data = converted.c_str();
    }
  }
  f.serviceType = m.ServiceType;
  f.receiptRequested = (m.MessageFlags & (kFlagReceiptRequested | kFlagNonDeliveryReceipt)) != 0;
  // The file name without its extension. A name with no dot is taken whole, as rfind then gives
  // npos.
  f.localId = q.fileName.substr(0, q.fileName.rfind('.'));
  f.cdma = portAddressed && f.binary && !s.cdmaTemplateWap.empty();
  f.cdmaSizeLimit = s.cdmaSizeLimit;
  // One request per message except on the CDMA path; the data is hex, so half its length is the
  // byte count.
  f.segmentCount = f.cdma ? CdmaSegmentCount(f.data.size() / 2, s.cdmaSizeLimit) : 1;
  if (!gSettings.extraHttpArgList.empty()) {
    std::string text;
    // The queue file is read again only when extra arguments are configured. An argument the file
    // lacks still gets an empty value, which clears its placeholder from the request.
    ReadWholeFile(q.path, text);
    for (const std::string& name : gSettings.extraHttpArgList)
      if (!name.empty()) f.extra.emplace_back(name, QueueFileValue(text, name));
  }
  const std::string& path = ChooseHttpTemplate(s, f);
  if (m.SubmitUser[0] != '\0' &&
      (Mentions(path, "@@SubmitUser@@") || Mentions(path, "@@SubmitPassword@@"))) {
    SmsAccountRecord record;
    if (LoadSmsAccountRecord(m.SubmitUser, record)) f.submitUser = record.AccountName();
  }
  return f;
}

// The SMSC id of an accepted request, recorded for receipts when the link
// tracks them.
void RecordMessageId(HttpBranch& b, QueuedMessage& q, const HttpBuiltRequest& built,
                     const char* reply, const HttpRequestFields& f, std::string& smscId) {
  const HttpLinkSettings& s = b.settings;
  SmsQueueMessage& m = q.msg;
  if (built.usedMessageId) {
    // Called once per accepted segment, so for several segments the last id is the one that
    // remains.
    smscId = f.localId;
    if (s.trackHTTPReceipts)
      SMSCMessageIdAdd(kReceiptConnection, f.localId.c_str(), f.localId.c_str(), m.SubmitUser,
                       f.sender.c_str(), f.recipient.c_str());
    return;
  }
  const std::string id = FindReplyMessageId(reply, s.messageIDResponsePrefix);
  if (id.empty()) return;
  smscId = id;
  // Stored in the message whether or not receipts are tracked; an id longer than the field is cut.
  std::snprintf(m.ReceiptMessageId, sizeof m.ReceiptMessageId, "%s", id.c_str());
  if (!s.trackHTTPReceipts) return;
  SMSCMessageIdAdd(kReceiptConnection, id.c_str(), f.localId.c_str(), m.SubmitUser,
                   f.sender.c_str(), f.recipient.c_str());
  if (!b.sdk)
    DebugLog(b.link.linkName.c_str(), "Receipt message id %s accepted for %s", id.c_str(),
             f.localId.c_str());
}

}  // namespace

// Prepares the fields once, then sends one request per segment. The first failure returns at once,
// leaving the later segments unsent, and another attempt at the message begins again at segment 0.
// Each opened connection is either parked or closed before the function returns.
HttpSendOutcome SendHttpMessage(HttpBranch& b, QueuedMessage& q, const HttpServer& server) {
  const HttpLinkSettings& s = b.settings;
  const char* name = b.link.linkName.c_str();
  HttpSendOutcome out;
  HttpRequestFields f = PrepareFields(b, q);
  // The pacing applies to the message, not to its requests: further CDMA segments follow without a
  // wait.
  b.lastSubmit = WaitUntilElapsed(b.link.sendInterval, b.lastSubmit, gSettings.stopFlag);

  HttpRequestTarget target;
  const unsigned schemePort = s.useSSL ? 443 : 80;
  target.hostValue =
      server.host + (server.port != schemePort ? ":" + std::to_string(server.port) : std::string());
  target.plainProxy = !s.httpProxy.empty() && !s.useSSL;

  std::string smscId;
  for (unsigned i = 0; i < f.segmentCount; ++i) {
    f.segmentIndex = i;
    const HttpBuiltRequest built = BuildHttpLinkRequest(s, target, f);
    if (!built.error.empty()) {
      out.result = HttpSendResult::kPermanent;
      out.errorText = built.error;
      return out;
    }
    Socket socket = kInvalidSocket;
    void* tls = nullptr;
    bool reused = false;
    const std::string failed = OpenRequestConnection(b, server, socket, tls, reused);
    if (!failed.empty()) {
      ++b.link.failures;
      // Every failure to connect ends the pass and keeps the message's
      // last attempt; the link tests its connection again.
      out.result = HttpSendResult::kConnectionFailure;
      out.errorText = failed;
      return out;
    }
    DebugLog(name, "%s", built.forLog.c_str());
    char* reply = nullptr;
    const size_t got =
        SendData(socket, tls, built.request.data(), built.request.size()) == 1
            ? HttpResponseWait(socket, tls, &reply, 0, &gSettings.stopFlag, kReplySeconds)
            : 0;
    // Frees the reply at the end of this round, after the judgement and RecordMessageId have read
    // it.
    HttpResponseBuffer held(reply);
    auto close = [&] {
      FreeTlsSession(tls);
      tls = nullptr;
      if (s.useKeepAlive) DebugLog(name, "Closing HTTP SMSC keep-alive socket");
      CloseSocketGracefully(socket, gSettings.stopFlag);
      socket = kInvalidSocket;
    };
    if (got == 0) {
      close();
      // A server may drop an idle kept connection at any moment, so silence on a reused one says
      // little about the message and is reported apart from a failure on a fresh connection.
      out.result = reused ? HttpSendResult::kUntouched : HttpSendResult::kTemporary;
      out.errorText =
          Format("HTTPSMSC:  Invalid response from server %s:%u", server.host, server.port);
      return out;
    }
    DebugLog(name, "%s", reply);
    HttpReplyRules rules;
    rules.checkTexts = !b.sdk;
    rules.keepAlive = s.useKeepAlive;
    if (!b.sdk) {
      rules.failureTexts = ReadParseTexts(b.link.section, "ParseFailure");
      rules.successTexts = ReadParseTexts(b.link.section, "ParseSuccess");
    }
    const HttpJudgement j = JudgeHttpReply(reply, rules);
    if (j.keepAliveRefused) DebugLog(name, "Keep-Alive socket not supported by HTTP SMSC");
    const bool accepted = j.verdict == HttpVerdict::kAccepted;
    // A connection is kept only after an accepted request; after any other verdict it is closed,
    // even if the server would have held it open.
    if (accepted && s.useKeepAlive && !j.keepAliveRefused && IsSocketAlive(socket) == 1) {
      const HttpPoolKey key = KeptKey(s, server);
      // From here the pool owns the socket and the session, and this function must not close them.
      // The key goes on the branch's list so that CloseKept finds the connection when the pass
      // ends.
      HttpKeptConnection kept{socket, tls};
      ParkKeptConnection(key, kept);
      b.parked.push_back(key);
    } else {
      close();
    }
    if (!accepted) {
      out.result = j.verdict == HttpVerdict::kTemporary ? HttpSendResult::kTemporary
                                                        : HttpSendResult::kPermanent;
      out.errorText = j.errorText;
      return out;
    }
    RecordMessageId(b, q, built, reply, f, smscId);
  }
  out.result = HttpSendResult::kSent;
  out.smscId = smscId;
  return out;
}

namespace {

// An HTTP link has one server for all its messages; the message parameter is there because the
// branch kind's function may choose by message.
HttpServer ServerOfLink(HttpBranch& branch, const QueuedMessage&) {
  return branch.server;
}

// The count of sent messages is ignored, so the link waits a second even after a busy pass.
void SleepAfterPass(HttpBranch&, int) {
  SleepUnlessStopping(1000, gSettings.stopFlag);
}

}  // namespace

void HttpLinkReloadCheck(LinkThreadState& link, void* context) {
  auto* branch = static_cast<HttpBranch*>(context);
  // A restart already asked for is not withdrawn, and the settings are then not compared again.
  // The common checks run in either case.
  if (!link.restart &&
      CheckReloadHttpSet(static_cast<int>(link.linkNumber), link.section, branch->settings) != 0)
    link.restart = true;
  CommonReloadChecks(link);
}

namespace {

// What the pass steps of an HTTP or SDK link reach.
struct HttpPass {
  HttpBranch& b;
  const HttpBranchKind& kind;
  bool connectionFailed = false;  // a connection failure ended the pass
};

HttpPass& Http(LinkPass& pass) {
  // Valid only for passes started by RunHttpQueuePass, which puts its HttpPass in the context.
  return *static_cast<HttpPass*>(pass.context);
}

void ReloadHttp(LinkPass& pass) {
  HttpPass& h = Http(pass);
  if (!pass.link.restart) h.kind.reloadCheck(pass.link, &h.b);
  // The pass works on its own copy of the settings, so a reload reaches it only through this
  // second copy.
  CopyHttpPassSettings(h.b.settings, pass.settings);
}

// A message's segments go as one request when the link sends long
// messages whole, or when a WAP push goes through the CDMA template.
bool JoinsSegments(const HttpBranch& b, const QueuedMessage& q) {
  const UdhSummary udh = ReadUdhSummary(q.msg.UDH);
  return b.settings.sendLongMessage ||
         (udh.hasDestPort && udh.destPort != 0 && !b.settings.cdmaTemplateWap.empty());
}

void SendHttp(LinkPass& pass, QueuedMessage& q) {
  HttpPass& h = Http(pass);
  const LinkThreadState& link = pass.link;
  // The order of the tests matters: JoinLongMessage is called only for messages that go as one.
  // The lock is given back here as well, since the normal release at the end is not reached.
  if (JoinsSegments(h.b, q) && !JoinLongMessage(pass, q)) {  // the whole message is not queued yet
    SarLockRelease(q.fileName, q.subDir, link.linkName, 1, q.lock);
    return;
  }
  DebugLog(link.linkName.c_str(), "Processing %s...", q.fileName.c_str());
  const HttpSendOutcome sent = SendHttpMessage(h.b, q, h.kind.serverOf(h.b, q));
  const SmppOutcome outcome = SettleHttpResult(link.linkName, link.retryMaxAttempts, q, sent);
  CountPassSend(pass, outcome);
  // The other segments went out in the same request, so they share its outcome. The lock is
  // released after this, when all the files are settled.
  if (q.joined) SettleOtherSegments(pass, q, outcome, sent.smscId.c_str());
  SarLockRelease(q.fileName, q.subDir, link.linkName, outcome == SmppOutcome::kSent ? 0 : 1,
                 q.lock);
  if (sent.result == HttpSendResult::kConnectionFailure) {
    // Two flags for two readers: this one tells RunHttpBranch to back off, `dead` makes the
    // running pass stop.
    h.connectionFailed = true;
    pass.state.dead = true;  // the pass ends; the link tests its connection again
  }
}

// No link check after a file: a failed connection ends the pass itself.
const LinkPassKind kHttpPass{
    .reload = ReloadHttp,
    .send = SendHttp,
};

// One pass; a fresh state each time, the settings the pass reads copied.
int RunHttpQueuePass(HttpPass& h) {
  SmppLinkSettings common;
  CopyHttpPassSettings(h.b.settings, common);
  SmppPassState state;
  // The HttpPass outlives a single pass, so a failure left from the previous one would end the
  // next without cause.
  h.connectionFailed = false;
  return RunLinkQueuePass(h.b.link, common, state, kHttpPass, &h);
}

}  // namespace

// The outer loop tests the connection and backs off after a failure; the inner loop runs passes
// while the connection holds. A stop or a restart leaves both, and the settings are loaded once on
// entry, with later changes coming through the reload checks.
void RunHttpBranch(HttpBranch& b, const HttpBranchKind& kind) {
  LinkThreadState& link = b.link;
  LoadHttpSet(link.section, b.settings);
  link.failures = 0;
  HttpPass pass{b, kind};
  while (!LinkServiceStopping() && !link.restart) {
    const std::string failure = TestHttpConnection(b);
    if (!failure.empty()) {
      ReportLinkFailure(link, failure);
    } else {
      ReportLinkLogin(link);
      while (!LinkServiceStopping() && !link.restart) {
        const int sent = RunHttpQueuePass(pass);
        // Done before any wait or back-off, so connections are reused within a pass and do not lie
        // idle between passes.
        b.CloseKept("Closing HTTP SMSC Keep-Alive socket");
        // Leaves for the back-off below, after which the outer loop tests the connection before
        // another message is tried.
        if (pass.connectionFailed) break;
        SkipQClean(link.skipQ);
        SkipQSort(link.skipQ);
        if (LinkServiceStopping() || link.restart) break;
        kind.idleAfterPass(b, sent);
      }
    }
    if (LinkServiceStopping() || link.restart) break;
    LinkBackOff(link, kind.reloadCheck, &b);
  }
  b.CloseKept(nullptr);
}

void RunHttpLink(LinkThreadState& link) {
  HttpBranch branch(link);
  branch.server = ParseHttpLinkName(link.linkName, kHttpPrefix);
  RunHttpBranch(branch, HttpBranchKind{ServerOfLink, SleepAfterPass, HttpLinkReloadCheck});
}

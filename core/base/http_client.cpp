// The gateway's HTTP/1.1 client and response reader.  Every step of a fetch
// is written to the debug log under "RetrieveURL"; the reader logs under
// "HttpResponseWait".
#include "core/base/http_client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/base/debug_log.h"
#include "core/base/gateway_settings.h"
#include "core/base/memory.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "platform/clock.h"

namespace {

constexpr size_t kFirstBufferSize = 4096;
constexpr size_t kTlsReadMinimum = 1024;
constexpr size_t kMaxUrlChars = 4095;
constexpr size_t kMaxCredentialChars = 249;
constexpr size_t kMaxProxyChars = 57;
constexpr size_t kMaxTransferEncodingChars = 499;
constexpr int kRedirectLimit = 10;
constexpr uint32_t kProxyConnectSeconds = 30;

bool Stopping() { return gSettings.stopFlag.load() != 0; }

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// One walk over the chunk framing after the header block.  With `strip` the
// framing is removed in place as the walk goes.  Result 1 when the last
// chunk (and, for completeness, its CR LF) was reached or a framing error
// was found; 0 while more data is needed.
int WalkChunks(char* buffer, size_t* count, int* error, bool strip, const char* realm) {
  *error = 0;
  size_t header = GetHttpHeaderLength(buffer);
  size_t held = *count;
  size_t in = header;   // next byte to read
  size_t out = header;  // where decoded data goes (strip only)
  auto finish = [&](int result) {
    if (strip) {
      // What was not decoded moves down behind what was, so nothing is lost.
      size_t rest = held - in;
      if (out != in) std::memmove(buffer + out, buffer + in, rest);
      *count = out + rest;
      buffer[*count] = '\0';
    }
    return result;
  };
  for (;;) {
    if (in >= held) return finish(0);
    if (!IsHexDigit(buffer[in])) {
      // The buffer keeps spare zero bytes past its end, so the two bytes
      // after the bad one can always be shown.
      DebugLog(realm, "Invalid character in chunked length field:  %02X %02X %02X",
               static_cast<unsigned char>(buffer[in]), static_cast<unsigned char>(buffer[in + 1]),
               static_cast<unsigned char>(buffer[in + 2]));
      *error = 1;
      if (in < held) DebugLog(realm, "Invalid length in chunked HTTP response");
      return finish(1);
    }
    uint64_t size = 0;
    size_t digits = in;
    while (digits < held && IsHexDigit(buffer[digits])) {
      size = size * 16 + static_cast<uint64_t>(HexDigitValue(static_cast<unsigned char>(buffer[digits])));
      if (size > (uint64_t{1} << 40)) {
        *error = 1;
        DebugLog(realm, "Invalid length in chunked HTTP response");
        return finish(1);
      }
      ++digits;
    }
    const char* lineEnd = static_cast<const char*>(std::memchr(buffer + digits, '\n', held - digits));
    if (lineEnd == nullptr) return finish(0);
    size_t dataStart = static_cast<size_t>(lineEnd - buffer) + 1;
    if (size == 0) {
      if (held < dataStart + 2) return finish(0);
      // Trailer fields are not supported: such a body stays incomplete.
      if (buffer[dataStart] != '\r' || buffer[dataStart + 1] != '\n') return finish(0);
      in = dataStart + 2;
      return finish(1);
    }
    if (held < dataStart + size + 2) return finish(0);
    size_t dataEnd = dataStart + static_cast<size_t>(size);
    if (buffer[dataEnd] != '\r' || buffer[dataEnd + 1] != '\n') {
      *error = 1;
      DebugLog(realm, "Invalid length in chunked HTTP response");
      return finish(1);
    }
    if (strip) {
      std::memmove(buffer + out, buffer + dataStart, static_cast<size_t>(size));
      out += static_cast<size_t>(size);
    }
    in = dataEnd + 2;
  }
}

// The URL without "user:password@", for the log.
std::string HideCredentials(const std::string& url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t slash = url.find('/', start);
  size_t hostEnd = slash == std::string::npos ? url.size() : slash;
  size_t at = url.rfind('@', hostEnd);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

// The request line may not carry blanks or control characters: a URL built
// from outside values could otherwise add header lines to the request.
std::string EncodeRequestPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

struct ParsedUrl {
  bool https = false;
  std::string user;
  std::string password;
  std::string host;
  uint16_t port = 0;
  std::string path;  // after the "/" (or "\") that ends the host part
};

void ParseUrl(const std::string& url, ParsedUrl& parsed) {
  parsed.https = StartsWithNoCase(url, "https://");
  std::string rest = url.substr(url.find("://") + 3);
  size_t end = rest.find('/');
  if (end == std::string::npos) end = rest.find('\\');
  std::string hostPart = rest.substr(0, end);
  parsed.path = end == std::string::npos ? "" : rest.substr(end + 1);
  size_t at = hostPart.rfind('@');
  if (at != std::string::npos) {
    std::string credentials = hostPart.substr(0, at);
    hostPart = hostPart.substr(at + 1);
    size_t colon = credentials.find(':');
    parsed.user = credentials.substr(0, std::min(colon, kMaxCredentialChars));
    if (colon != std::string::npos) {
      parsed.password = credentials.substr(colon + 1, kMaxCredentialChars);
    }
  }
  int port = 0;
  SplitHostPort(hostPart, parsed.host, port);
  uint16_t defaultPort = parsed.https ? 443 : 80;
  parsed.port = port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : defaultPort;
}

// The host a redirect target names, after an optional "http://" and
// without its port; empty when it carries credentials of its own.
std::string RedirectHost(const std::string& url) {
  std::string rest = StartsWithNoCase(url, "http://") ? url.substr(7) : url;
  std::string hostPart = rest.substr(0, rest.find('/'));
  if (hostPart.find('@') != std::string::npos) return "";
  return hostPart.substr(0, hostPart.find(':'));
}

void CloseConnection(Socket& s, void*& session) {
  FreeTlsSession(session);
  session = nullptr;
  if (s != kInvalidSocket) CloseSocket(s);
  s = kInvalidSocket;
}

void SetError(std::string* errorText, const std::string& text) {
  if (errorText != nullptr) *errorText = text;
}

// Opens the TCP connection (and the proxy tunnel and TLS session for https).
// Result 1, or 0 with the error text set.
int OpenConnection(const ParsedUrl& url, const std::string& proxyHost, uint16_t proxyPort,
                   uint32_t idleSeconds, Socket& s, void*& session, std::string* errorText) {
  const bool viaProxy = !proxyHost.empty();
  const std::string& destination = viaProxy ? proxyHost : url.host;
  uint16_t port = viaProxy ? proxyPort : url.port;
  std::string address = destination;
  if (!IsDottedIPAddress(destination)) {
    DebugLog("RetrieveURL", "Looking up %s", destination.c_str());
    std::vector<std::string> found = ResolveHostAddresses(destination);
    if (found.empty()) {
      std::string text = "DNS Lookup failed for " + destination;
      WriteDebugLog("RetrieveURL", text.c_str());
      SetError(errorText, text);
      return 0;
    }
    address = found.front();
  }
  int error = 0;
  s = TcpConnect(address, port, std::max<uint32_t>(idleSeconds, 1) * 1000, &error);
  if (s == kInvalidSocket) {
    std::string text = "HTTP Connection failed for " + destination;
    WriteDebugLog("RetrieveURL", text.c_str());
    SetError(errorText, text);
    return 0;
  }
  if (url.https && viaProxy) {
    char connect[400];
    std::snprintf(connect, sizeof connect, "CONNECT %s:%u HTTP/1.1\r\n\r\n", url.host.c_str(),
                  static_cast<unsigned>(url.port));
    WriteDebugLog("RetrieveURL", connect);
    char* reply = nullptr;
    size_t got = 0;
    if (SendData(s, nullptr, connect, std::strlen(connect)) == 1) {
      got = HttpResponseWait(s, nullptr, &reply, 1, kProxyConnectSeconds);
    }
    int status = got > 0 ? GetHttpStatusCode(reply, reply + got) : 0;
    if (got == 0 || status >= 300) {
      if (reply != nullptr) WriteDebugLog("RetrieveURL", reply);
      GWfree(reply);
      SetError(errorText, "Proxy Server rejected SSL/TLS connection attempt");
      WriteDebugLog("RetrieveURL", "Proxy Server rejected SSL/TLS connection attempt");
      return 0;
    }
    GWfree(reply);
  }
  if (url.https) {
    char text[2048] = {};
    session = gTlsClient.sslInitSession != nullptr ? gTlsClient.sslInitSession(s, text) : nullptr;
    if (session == nullptr) {
      std::string message = std::string("SSL/TLS Error - ") + text;
      WriteDebugLog("RetrieveURL", message.c_str());
      SetError(errorText, message);
      return 0;
    }
    DebugLog("RetrieveURL", "Using SSL %s", text);
  }
  return 1;
}

std::string BuildRequest(const ParsedUrl& url, bool viaProxy, bool keepAlive, bool forLog) {
  const uint16_t defaultPort = url.https ? 443 : 80;
  std::string portText = url.port != defaultPort ? ":" + std::to_string(url.port) : "";
  std::string request = "GET ";
  if (viaProxy && !url.https) request += "http://" + url.host + portText;
  request += "/" + EncodeRequestPath(url.path);
  request += " HTTP/1.1\r\nUser-Agent: " + gSettings.productTitle + "\r\nAccept: */*\r\n";
  if (!keepAlive) request += "Connection: close\r\n";
  if (!forLog && (!url.user.empty() || !url.password.empty())) {
    request += "Authorization: Basic " + Base64Encode(url.user + ":" + url.password) + "\r\n";
  }
  request += "Host: " + url.host + portText + "\r\n\r\n";
  return request;
}

}  // namespace

size_t GetHttpHeaderLength(const char* buffer) {
  if (buffer == nullptr) return 0;
  for (const char* p = buffer; *p != '\0'; ++p) {
    if (*p != '\n') continue;
    if (p[1] == '\n') return static_cast<size_t>(p - buffer) + 2;
    if (p[1] == '\r' && p[2] == '\n') return static_cast<size_t>(p - buffer) + 3;
  }
  return 0;
}

size_t GetHttpHeaderValue(const char* buffer, const char* name, char* value, size_t size) {
  if (size == 0) return 0;
  value[0] = '\0';
  if (buffer == nullptr) return 0;
  size_t blockLength = GetHttpHeaderLength(buffer);
  if (blockLength == 0) blockLength = std::strlen(buffer);
  std::string_view block(buffer, blockLength);
  size_t nameLength = std::strlen(name);
  for (size_t line = 0; line < block.size();) {
    if (StartsWithNoCase(block.substr(line), std::string_view(name, nameLength))) {
      size_t p = line + nameLength;
      while (p < block.size() && (block[p] == ' ' || block[p] == '\t')) ++p;
      size_t n = 0;
      while (p < block.size() && static_cast<unsigned char>(block[p]) >= 0x20 && n + 1 < size) {
        value[n++] = block[p++];
      }
      value[n] = '\0';
      return n;
    }
    size_t next = block.find('\n', line);
    if (next == std::string_view::npos) break;
    line = next + 1;
  }
  return 0;
}

int GetHttpStatusCode(const char* start, const char* end) {
  if (start == nullptr || end == nullptr) return 0;
  const char* p = start;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  if (end - p < 5 || !StartsWithNoCase(std::string_view(p, 5), "HTTP/")) return 0;
  while (p < end && static_cast<unsigned char>(*p) >= '!') ++p;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  unsigned code = 0;
  bool any = false;
  while (p < end && *p >= '0' && *p <= '9') {
    code = (code * 10 + static_cast<unsigned>(*p - '0')) & 0xFFFF;
    any = true;
    ++p;
  }
  return any ? static_cast<int>(code) : 0;
}

int HttpChunkComplete(const char* buffer, size_t count, int* error) {
  // The walk without stripping never writes.
  size_t held = count;
  return WalkChunks(const_cast<char*>(buffer), &held, error, false, "HttpChunkComplete");
}

int HttpChunkStrip(char* buffer, size_t* count, int* error) {
  return WalkChunks(buffer, count, error, true, "HttpChunkStrip");
}

int WaitSocketReadable(Socket s, void* tlsSession, uint32_t seconds) {
  if (tlsSession != nullptr && IsTlsUsable() && gTlsClient.sslDataPending != nullptr &&
      gTlsClient.sslDataPending(tlsSession) != 0) {
    return 1;
  }
  return WaitReadable(s, seconds * 1000);
}

size_t HttpResponseWait(Socket s, void* tlsSession, char** response, int headersOnly,
                        uint32_t idleSeconds) {
  *response = nullptr;
  size_t capacity = kFirstBufferSize;
  char* buffer = static_cast<char*>(GWmalloc(capacity));
  if (buffer == nullptr) return 0;
  const bool tls = tlsSession != nullptr && IsTlsUsable();
  const uint32_t idleMs = idleSeconds * 1000;
  uint32_t lastActivity = GetTickCount32();
  size_t held = 0;
  size_t header = 0;
  bool chunked = false;
  uint64_t contentLength = 0;
  bool haveLength = false;
  int status = 0;
  bool complete = false;

  while (!Stopping() && TicksSince(lastActivity) <= idleMs) {
    if (header == 0) {
      header = GetHttpHeaderLength(buffer);
      if (header != 0) {
        char text[kMaxTransferEncodingChars + 1];
        GetHttpHeaderValue(buffer, "Transfer-encoding:", text, sizeof text);
        chunked = FindText(text, "chunked") != nullptr;
        if (!chunked && GetHttpHeaderValue(buffer, "Content-Length:", text, sizeof text) > 0) {
          contentLength = ParseLeadingNumber(text);
          haveLength = true;
        }
        status = GetHttpStatusCode(buffer, buffer + held);
        if (haveLength && header + contentLength > kMaxHttpResponseBytes) {
          DebugLog("HttpResponseWait", "Content-Length %llu is beyond the response limit",
                   static_cast<unsigned long long>(contentLength));
          break;
        }
      }
    }
    if (header != 0) {
      int error = 0;
      if (chunked && HttpChunkComplete(buffer, held, &error) == 1) {
        WriteDebugLog("HttpResponseWait", "Chunked response Ok");
        HttpChunkStrip(buffer, &held, &error);
        complete = true;
        break;
      }
      if (!chunked && haveLength && held >= header + contentLength) {
        WriteDebugLog("HttpResponseWait", "Ok");
        complete = true;
        break;
      }
      if (status == 204 || status == 304) {
        WriteDebugLog("HttpResponseWait", "204 or 304 Response Ok");
        complete = true;
        break;
      }
      if (status >= 100 && status <= 199) {
        WriteDebugLog("HttpResponseWait", "100 Continue");
        std::memmove(buffer, buffer + header, held - header);
        std::memset(buffer + held - header, 0, header);
        held -= header;
        header = 0;
        chunked = false;
        haveLength = false;
        contentLength = 0;
        status = 0;
        continue;
      }
      if (headersOnly) {
        WriteDebugLog("HttpResponseWait", "HEAD Ok");
        complete = true;
        break;
      }
    }
    // One-second waits so that a stop is noticed; the idle test above ends
    // the loop.
    int ready = WaitSocketReadable(s, tls ? tlsSession : nullptr, 1);
    if (ready == 0) continue;
    if (ready < 0) {
      WriteDebugLog("HttpResponseWait", "error from select");
      break;
    }
    if (held >= kMaxHttpResponseBytes) {
      WriteDebugLog("HttpResponseWait", "Response is beyond the response limit");
      break;
    }
    size_t toRead = std::max(kFirstBufferSize, capacity - held - 1);
    if (tls) {
      long pending = gTlsClient.sslDataPending != nullptr ? gTlsClient.sslDataPending(tlsSession) : 0;
      toRead = std::max<size_t>(pending > 0 ? static_cast<size_t>(pending) : 0, kTlsReadMinimum);
    }
    toRead = std::min(toRead, kMaxHttpResponseBytes - held);
    if (held + toRead + 1 > capacity) {
      size_t grown = capacity + capacity / 2;
      if (grown < held + toRead + 1) grown = held + toRead + kFirstBufferSize;
      char* larger = static_cast<char*>(GWrealloc(buffer, grown));
      if (larger == nullptr) {
        GWfree(buffer);
        return 0;
      }
      buffer = larger;
      capacity = grown;
    }
    long got = tls ? gTlsClient.sslRecv(tlsSession, buffer + held, toRead)
                   : RecvBytes(s, buffer + held, toRead);
    if (got < 0) break;
    if (got == 0) {
      WriteDebugLog("HttpResponseWait", "ioctlsocket indicates end of request");
      // A body that only the close ends; a chunked body cut short is not a
      // response.
      complete = header != 0 && !chunked && (!haveLength || contentLength == 0);
      break;
    }
    held += static_cast<size_t>(got);
    buffer[held] = '\0';
    lastActivity = GetTickCount32();
  }
  if (complete) {
    *response = buffer;
    return held;
  }
  DebugLog("HttpResponseWait", "Expected %u bytes, got %u bytes",
           static_cast<unsigned>(header + contentLength), static_cast<unsigned>(held));
  // The start is enough to see what came; a refused oversized reply is not
  // copied into the log whole.
  if (held > 0) {
    std::string start(buffer, std::min(held, kFirstBufferSize));
    WriteDebugLog("HttpResponseWait", start.c_str());
  }
  GWfree(buffer);
  return 0;
}

std::string GetURLBase(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t slash = url.find('/', scheme + 3);
  return std::string(url.substr(0, slash));
}

std::string Base64Encode(std::string_view text) {
  std::string out;
  out.reserve((text.size() + 2) / 3 * 4);
  for (size_t i = 0; i < text.size(); i += 3) {
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(text[i])) << 16;
    if (i + 1 < text.size()) group |= static_cast<uint32_t>(static_cast<unsigned char>(text[i + 1])) << 8;
    if (i + 2 < text.size()) group |= static_cast<unsigned char>(text[i + 2]);
    out += Base64EncodeChar(static_cast<int>(group >> 18));
    out += Base64EncodeChar(static_cast<int>(group >> 12));
    out += i + 1 < text.size() ? Base64EncodeChar(static_cast<int>(group >> 6)) : '=';
    out += i + 2 < text.size() ? Base64EncodeChar(static_cast<int>(group)) : '=';
  }
  return out;
}

int RetrieveURL(const char* url, const char* proxy, char** response, char* contentType,
                size_t* headerLength, size_t* bodyLength, int redirectDepth, int acceptErrors,
                Socket* keepSocket, void** keepSession, uint32_t idleSeconds,
                std::string* errorText) {
  char* localResponse = nullptr;
  char** reply = response != nullptr ? response : &localResponse;
  *reply = nullptr;
  if (contentType != nullptr) contentType[0] = '\0';
  if (headerLength != nullptr) *headerLength = 0;
  if (bodyLength != nullptr) *bodyLength = 0;
  if (errorText != nullptr) errorText->clear();

  // Step 1: the proxy.
  std::string proxyHost;
  uint16_t proxyPort = 80;
  if (proxy != nullptr && proxy[0] != '\0') {
    int port = 0;
    SplitHostPort(std::string_view(proxy).substr(0, kMaxProxyChars), proxyHost, port);
    if (port > 0 && port <= 65535) proxyPort = static_cast<uint16_t>(port);
  }

  // Steps 2-4: the URL.
  std::string full(url != nullptr ? url : "");
  if (full.find("://") == std::string::npos) full = "http://" + full;
  if (full.size() > kMaxUrlChars) full.resize(kMaxUrlChars);
  while (!full.empty() && static_cast<unsigned char>(full.back()) <= 0x20) full.pop_back();
  DebugLog("RetrieveURL", "Retrieving %s", HideCredentials(full).c_str());
  if (!StartsWithNoCase(full, "http://") && !StartsWithNoCase(full, "https://")) return 0;
  ParsedUrl parsed;
  ParseUrl(full, parsed);
  if (parsed.https && !IsTlsUsable()) {
    std::string text = "SSL/TLS Error - TLS library not available";
    WriteDebugLog("RetrieveURL", text.c_str());
    SetError(errorText, text);
    return 0;
  }
  // Step 5.
  if (parsed.host.rfind("127.0.0.", 0) == 0) proxyHost.clear();
  const bool viaProxy = !proxyHost.empty();
  const bool keepAlive = keepSocket != nullptr;

  Socket s = kInvalidSocket;
  void* session = nullptr;
  size_t length = 0;
  for (;;) {
    // Step 6: a kept-alive connection from the caller.
    bool reused = false;
    if (keepAlive && *keepSocket != kInvalidSocket) {
      Socket kept = *keepSocket;
      void* keptSession = keepSession != nullptr ? *keepSession : nullptr;
      *keepSocket = kInvalidSocket;
      if (keepSession != nullptr) *keepSession = nullptr;
      if (IsSocketAlive(kept) == 1) {
        s = kept;
        if (parsed.https) {
          session = keptSession;
        } else {
          FreeTlsSession(keptSession);
        }
        reused = true;
        WriteDebugLog("RetrieveURL", "Using keep-alive socket");
      } else {
        CloseConnection(kept, keptSession);
        WriteDebugLog("RetrieveURL", "Keep-alive socket failed, opening new connection");
      }
    }
    // Steps 7-9: a new connection.
    if (!reused && OpenConnection(parsed, proxyHost, proxyPort, idleSeconds, s, session,
                                  errorText) == 0) {
      CloseConnection(s, session);
      return 0;
    }
    // Step 10: the request.
    DebugLog("RetrieveURL", "Retrieving %s", EncodeRequestPath(parsed.path).c_str());
    std::string request = BuildRequest(parsed, viaProxy, keepAlive, false);
    WriteDebugLog("RetrieveURL", BuildRequest(parsed, viaProxy, keepAlive, true).c_str());
    // Step 11: the response.
    if (SendData(s, session, request.data(), request.size()) == 1) {
      length = HttpResponseWait(s, session, reply, 0, idleSeconds);
    }
    if (length == 0 && reused) {
      CloseConnection(s, session);
      WriteDebugLog("RetrieveURL", "Keep-alive failed, opening new connection");
      continue;
    }
    break;
  }
  // Step 12.
  if (length == 0) {
    WriteDebugLog("RetrieveURL", "HTTP timeout error or invalid server response");
    SetError(errorText, "HTTP timeout error or invalid server response");
    CloseConnection(s, session);
    return 0;
  }
  char* buffer = *reply;
  WriteDebugLog("RetrieveURL", buffer);

  // Step 13: hand a kept-open connection back.
  bool handedBack = false;
  if (keepAlive && StartsWithNoCase(buffer, "HTTP/1.1")) {
    char connection[64];
    GetHttpHeaderValue(buffer, "Connection:", connection, sizeof connection);
    if (!StartsWithNoCase(connection, "close")) {
      *keepSocket = s;
      if (keepSession != nullptr) {
        *keepSession = session;
      } else {
        FreeTlsSession(session);
      }
      handedBack = true;
      WriteDebugLog("RetrieveURL", "Saving keep-alive socket");
    }
  }
  if (!handedBack) CloseConnection(s, session);

  // Step 14: judge the status.
  const char* firstLineEnd = std::strchr(buffer, '\n');
  const char* blank = std::strchr(buffer, ' ');
  char kind = '\0';
  if (blank != nullptr && (firstLineEnd == nullptr || blank < firstLineEnd)) {
    kind = *SkipSpaces(blank);
  }
  auto acceptResponse = [&]() {
    size_t header = GetHttpHeaderLength(buffer);
    if (headerLength != nullptr) *headerLength = header;
    if (bodyLength != nullptr) *bodyLength = length >= header ? length - header : 0;
    if (contentType != nullptr) {
      GetHttpHeaderValue(buffer, "Content-Type:", contentType, kHttpContentTypeSize);
      DebugLog("RetrieveURL", "Content-Type: %s", contentType);
    }
    if (response == nullptr) GWfree(localResponse);
    return 1;
  };
  const char* location = kind == '3' ? FindTextAfter(buffer, "Location:") : nullptr;
  if (kind == '2') {
    WriteDebugLog("RetrieveURL", "got success response");
    return acceptResponse();
  }
  if (location != nullptr) {
    WriteDebugLog("RetrieveURL", "got redirection response");
    location = SkipSpaces(location);
    std::string next;
    while (static_cast<unsigned char>(*location) > 0x20) next += *location++;
    DebugLog("RetrieveURL", "Location: %s", HideCredentials(next).c_str());
    if (!parsed.user.empty() || !parsed.password.empty()) {
      std::string newHost = RedirectHost(next);
      if (!newHost.empty() && EqualsNoCase(newHost, parsed.host)) {
        WriteDebugLog("RetrieveURL", "Re-using Authorization header on redirect request");
        size_t insertAt = StartsWithNoCase(next, "http://") ? 7 : 0;
        next.insert(insertAt, parsed.user + ":" + parsed.password + "@");
      } else {
        DebugLog("RetrieveURL", "Old Host: %s", parsed.host.c_str());
        DebugLog("RetrieveURL", "New Host: %s", newHost.c_str());
      }
    }
    if (redirectDepth + 1 >= kRedirectLimit) {
      WriteDebugLog("RetrieveURL", "Too many redirects");
      SetError(errorText, "HTTP Response Error Code " +
                              std::to_string(GetHttpStatusCode(buffer, buffer + length)));
      if (response == nullptr) GWfree(localResponse);
      return 0;
    }
    GWfree(buffer);
    *reply = nullptr;
    return RetrieveURL(next.c_str(), proxy, response, contentType, headerLength, bodyLength,
                       redirectDepth + 1, acceptErrors, nullptr, nullptr, idleSeconds, errorText);
  }
  if (acceptErrors && kind >= '0' && kind <= '9') {
    WriteDebugLog("RetrieveURL", "got http error response");
    return acceptResponse();
  }
  int code = GetHttpStatusCode(buffer, buffer + length);
  std::string text = "HTTP Response Error Code " + (code != 0 ? std::to_string(code) : "unknown");
  WriteDebugLog("RetrieveURL", text.c_str());
  SetError(errorText, text);
  if (response == nullptr) GWfree(localResponse);
  return 0;
}

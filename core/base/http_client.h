// The gateway's HTTP client: `RetrieveURL`, a complete HTTP/1.1 GET with
// proxy support, Basic authentication from the URL, redirects and reuse of a
// kept-alive connection; `HttpResponseWait`, the reader of one whole
// response for callers that write their own requests; chunked decoding and
// the small readers of status lines and headers.
//
// Everything runs on the calling thread.  Response buffers are GWmalloc
// blocks (core/base/memory.h) holding the response as received (status line,
// headers, empty line, body) followed by a NUL.
//
// Two promises hold for every response the reader hands back:
//   - it ends where its own framing says (Content-Length, the last chunk, or
//     the close of the connection); bytes a server sends beyond that are not
//     part of it, and a connection that carried such bytes is never kept;
//   - it arrived within the caller's limits: the idle limit, restarted by
//     every byte, and the total limit of the whole call, which no server
//     can stretch by trickling bytes or interim "100 Continue" replies.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/memory.h"
#include "platform/sockets.h"

inline constexpr size_t kHttpContentTypeSize =
    100;  // content-type texts hold at most 99 characters
// The most a response may hold, header block and body.  Far above any reply
// or content the gateway fetches; a server that announces or sends more is
// treated as giving no usable response.
inline constexpr size_t kMaxHttpResponseBytes = size_t{64} << 20;
// The most a header block may hold before its empty line.
inline constexpr size_t kMaxHttpHeaderBytes = size_t{64} << 10;
// Interim (1xx) replies one response may be preceded by; one more fails it.
inline constexpr int kMaxHttpInterimReplies = 10;
// Limits of a fetch whose caller names none.
inline constexpr uint32_t kHttpDefaultIdleSeconds = 120;
inline constexpr uint32_t kHttpDefaultTotalSeconds = 600;

// Frees a GWmalloc block; the deleter of the response buffers.
struct GwBlockFree {
  void operator()(char* block) const { GWfree(block); }
};
using HttpResponseBuffer = std::unique_ptr<char, GwBlockFree>;

struct HttpPost;

// A connection a server kept open, held by the caller between fetches to
// the same host.  RetrieveURL takes it over when it is handed in, and leaves
// the connection of its answer there when the server keeps that one open;
// otherwise the fields are kInvalidSocket and null afterwards.  The caller
// closes what is left when it is done (FreeTlsSession, CloseSocket).
struct HttpKeptConnection {
  Socket socket = kInvalidSocket;
  void* tlsSession = nullptr;  // Corvin's session for https, else null
};

// What to fetch and how.
struct HttpRequest {
  // "http://" assumed without "://"; "https://" selects TLS.  A user and
  // password before "@" become Basic authentication.
  std::string url;
  std::string proxy;          // host[:port] (port 80 when absent or 0), empty for none
  int redirectDepth = 0;      // 0 from callers; the redirects already followed
  bool acceptErrors = false;  // any other numeric status counts as a response too
  // Null when keep-alive is off (the request then says "Connection: close").
  HttpKeptConnection* keepAlive = nullptr;
  // Seconds without a byte from the server before the call gives up (0: the
  // default), and seconds the whole call may take, connecting, redirects and
  // a retry on a new connection included (0: the default).
  uint32_t idleSeconds = kHttpDefaultIdleSeconds;
  uint32_t totalSeconds = kHttpDefaultTotalSeconds;
  // The caller's stop flag: once set, the call gives up at its next wait.
  // Null: only the limits end it.
  const std::atomic<int>* stop = nullptr;
  // A fetch of a URL named from outside (core/base/fetch_rule.h): no proxy,
  // no kept connection, and every connection, redirects included, only to
  // an address that the rule `allowHosts` admits.
  bool checkAdmission = false;
  std::string allowHosts;
  // The most the response may hold (0: kMaxHttpResponseBytes); a larger one
  // is no usable response.
  size_t maxBytes = 0;
  // How an https server's certificate is judged: -1 by [TOLVA]
  // `HttpVerifyCertificates`, 1 checked, 0 any certificate (a connection
  // whose own settings accept a self-signed peer).
  int verifyPeer = -1;
  // Basic credentials given apart from the URL, in place of any it holds:
  // no URL text then carries the password, which may hold any character.
  // They go on to a redirect only to the same scheme, host and port.
  std::string user;
  std::string password;
  // Seconds a new connection may take to open (0: the idle limit), and the
  // local IPv4 address it leaves from (empty: any).
  uint32_t connectSeconds = 0;
  std::string bindAddress;
  // A POST in place of the GET (http_post.h, whose PostToService sets it):
  // its head and body go out, and a redirect is an answer, not followed.
  const HttpPost* post = nullptr;
};

// What came back.  RetrieveURL empties it first.
struct HttpResult {
  // The response block, or null (after a time-out, or when no request could
  // be sent).  Kept also with the result 0 after an error status or at the
  // redirect limit.
  HttpResponseBuffer response;
  size_t length = 0;   // bytes in `response` before its NUL
  int statusCode = 0;  // of the status line, 0 when there is none
  // Only with the result 1: the header block's length (where the body
  // starts), the body's length and the Content-Type value (at most 99
  // characters, empty when absent).
  size_t headerLength = 0;
  size_t bodyLength = 0;
  std::string contentType;
  std::string errorText;  // the failure, empty with the result 1

  // The whole response as text ("" without one).
  const char* Text() const { return response ? response.get() : ""; }
  // The body bytes (empty unless the result was 1).
  std::string_view Body() const {
    return response ? std::string_view(response.get() + headerLength, bodyLength)
                    : std::string_view();
  }
};

// Fetches `request.url` into `result`.  Result 1 for a 2xx answer (or any
// numeric one with acceptErrors), else 0 with `result.errorText` one of
// "Invalid URL" (not http or https, a port beyond 65535, a host with blanks
// or control bytes), "DNS Lookup failed for %s", "HTTP Connection failed for
// %s", "Proxy Server rejected SSL/TLS connection attempt" (any CONNECT reply
// but a 2xx), "SSL/TLS Error - %s", "HTTP Response Error Code " and the
// status (or "unknown"), "HTTP timeout error or invalid server response".
// Every stage is written to the debug log under "RetrieveURL".
//
// https sends the host name for SNI and checks the server's certificate
// chain against the system's trust store (OpenSSL's, which SSL_CERT_FILE
// and SSL_CERT_DIR may name) and Corvin's "TRUSTED.PEM", and that the
// certificate names the URL's host; [TOLVA] `HttpVerifyCertificates` set to
// No accepts any certificate.  A proxy carries https through a CONNECT
// tunnel and plain http as absolute-form requests; hosts written as
// 127.0.0.x addresses never go by the proxy.  A redirect's Location may be
// a path alone; the URL's credentials follow it only to the same scheme,
// host and port.
int RetrieveURL(const HttpRequest& request, HttpResult& result);

// 1 when `errorText` (HttpResult::errorText) says that no connection could
// be opened: the name did not resolve, or the connect failed.
int IsHttpConnectFailure(std::string_view errorText);

// Reads one whole response from `s` (through `tlsSession` when given and TLS
// is usable): until the chunked body is complete, Content-Length is reached,
// the status is 204 or 304, the peer closes after a header block without a
// Content-Length, or, with `headersOnly`, the header block is there.  Up to
// kMaxHttpInterimReplies 1xx interim replies are dropped.  Gives up after
// `idleSeconds` without data, after `totalSeconds` in all (0: no limit but
// the idle one), or once `stop` (null: none) is set.  A Content-Length that is not a
// decimal number and a chunk size line that is not a hexadecimal number
// (optionally followed by an extension) make the response unusable; bytes
// after the end of the response are dropped.  Result the bytes held (after
// chunk decoding), or 0 with `*response` null; the caller frees the block
// with GWfree.
size_t HttpResponseWait(Socket s, void* tlsSession, char** response, int headersOnly,
                        const std::atomic<int>* stop, uint32_t idleSeconds,
                        uint32_t totalSeconds = 0);

// 1 when the chunked body after the header block of `buffer` (`count` bytes)
// is complete (the last chunk, any trailer fields and the empty line after
// them), or its framing is invalid (`*error` 1); 0 while more is needed.
int HttpChunkComplete(const char* buffer, size_t count, int* error);
// The offset just past the end of the chunked body that starts at
// `headerLength` (the last chunk, any trailer fields and the empty line
// after them): a server reading pipelined requests starts the next one
// there.  Reads only the `count` bytes, which need no NUL after them.  0
// while more is needed; `count` when the framing is invalid (`*error` 1).
// A reader that calls again as bytes arrive passes `resume` (0 at first):
// the walk goes on from where the last call stopped, at the first chunk not
// yet whole, so a body of many small chunks is not walked again per read.
// With `reach`, receives the offset the body reaches at least by the size
// lines walked so far: the end of the data of the chunk being read, or
// UINT64_MAX for a size line beyond any chunk the walk takes (which is a
// framing error).  A server holds a body to its limit by it before the
// announced data arrives.
size_t HttpChunkedBodyEnd(const char* buffer, size_t headerLength, size_t count, int* error,
                          size_t* resume = nullptr, uint64_t* reach = nullptr);
// Removes the chunk framing in place, reduces `*count`, keeps the buffer
// NUL-terminated.  Result 1 when the last chunk was reached or an error was
// found (`*error` 1).  Bytes after the last chunk, or from the bad size line
// on, are kept behind the decoded data.
int HttpChunkStrip(char* buffer, size_t* count, int* error);

// Length of the header block up to and including its empty line; 0 while
// it is not complete.  The text ends at its NUL; the rules of the block
// are core/base/http_headers.h's.
size_t GetHttpHeaderLength(const char* buffer);
// The value of the first header line within the header block that begins
// with `name` (colon included, case ignored; http_headers.h's line rule),
// without leading blanks, up to
// the first byte below 0x20, at most size - 1 characters.  Empty when absent.
// Result the value's length.
size_t GetHttpHeaderValue(const char* buffer, const char* name, char* value, size_t size);
// The status code of a status line "HTTP/x.y nnn" (blanks first allowed,
// "HTTP/" in any case); 0 for anything else.  Nothing at or after `end` is read.
int GetHttpStatusCode(const char* start, const char* end);

// 1 at once when TLS is in use and Corvin has decrypted data pending;
// otherwise waits up to `seconds` for the socket to become readable: 1
// readable, 0 time-out, -1 error.
int WaitSocketReadable(Socket s, void* tlsSession, uint32_t seconds);

// The URL cut at the first "/" after "://" (scheme, host and port); a URL
// without "://" whole.
std::string GetURLBase(std::string_view url);

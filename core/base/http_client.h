// The gateway's HTTP client: `RetrieveURL`, a complete HTTP/1.1 GET with
// proxy support, Basic authentication from the URL, redirects and reuse of a
// kept-alive connection; `HttpResponseWait`, the reader of one whole
// response for callers that write their own requests; chunked decoding and
// the small readers of status lines and headers.
//
// Everything runs on the calling thread.  Response buffers are GWmalloc
// blocks (core/memory.h) holding the response as received (status line,
// headers, empty line, body) followed by a NUL; the caller frees them with
// GWfree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sockets.h"

inline constexpr size_t kHttpContentTypeSize = 100;  // content-type buffers, NUL included
// The most a response may hold, header block and body.  Far above any reply
// or content the gateway fetches; a server that announces or sends more is
// treated as giving no usable response.
inline constexpr size_t kMaxHttpResponseBytes = size_t{64} << 20;

// Fetches `url` ("http://" assumed without "://"; "https://" selects TLS).
//   proxy        host[:port] (port 80 when absent or 0), or null / empty;
//   response     receives the response block, or null (after a time-out, or
//                when no request could be sent).  Also handed back with the
//                result 0 after an error status or at the redirect limit;
//   contentType  null, or kHttpContentTypeSize bytes for Content-Type;
//   headerLength, bodyLength   null, or places for the lengths (0 unless 1);
//   redirectDepth  0 from callers;
//   acceptErrors   1: any other numeric status counts as a response too;
//   keepSocket, keepSession  null when keep-alive is off; otherwise in/out:
//                a connection to reuse (kInvalidSocket / null for none), and
//                where a connection the server kept open is left afterwards;
//   idleSeconds  response time-out, restarted whenever data arrives;
//   errorText    null, or receives the failure text (emptied at the start).
// Result 1 for a 2xx answer (or any numeric one with acceptErrors), else 0.
int RetrieveURL(const char* url, const char* proxy, char** response, char* contentType,
                size_t* headerLength, size_t* bodyLength, int redirectDepth, int acceptErrors,
                Socket* keepSocket, void** keepSession, uint32_t idleSeconds,
                std::string* errorText);

// Reads one whole response from `s` (through `tlsSession` when given and TLS
// is usable): until the chunked body is complete, Content-Length is reached,
// the status is 204 or 304, the peer closes after a header block without a
// Content-Length, or, with `headersOnly`, the header block is there.  1xx
// interim responses are dropped.  Gives up after `idleSeconds` without data
// or when the service stops.  Result the bytes held (after chunk decoding),
// or 0 with `*response` null.
size_t HttpResponseWait(Socket s, void* tlsSession, char** response, int headersOnly,
                        uint32_t idleSeconds);

// 1 when the chunked body after the header block of `buffer` (`count` bytes)
// is complete, or its framing is invalid (`*error` 1); 0 while more is needed.
int HttpChunkComplete(const char* buffer, size_t count, int* error);
// Removes the chunk framing in place, reduces `*count`, keeps the buffer
// NUL-terminated.  Result 1 when the last chunk was reached or an error was
// found (`*error` 1).
int HttpChunkStrip(char* buffer, size_t* count, int* error);

// Length of the header block up to and including its empty line (LF LF or
// LF CR LF); 0 while it is not complete.
size_t GetHttpHeaderLength(const char* buffer);
// The value of the first header line within the header block that begins
// with `name` (colon included, case ignored), without leading blanks, up to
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

// Base64 (RFC 4648 alphabet, "=" padding) of a text.
std::string Base64Encode(std::string_view text);

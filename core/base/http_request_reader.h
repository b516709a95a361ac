// The one reader of HTTP requests both services' web ports run: one whole
// request (header block, then a Content-Length or chunked body) from a
// plain or TLS connection, held to the service's size limits and deadlines.
//
//   static const HttpReadOptions options = ...;   // the service's rules
//   std::string request, pipeline;
//   HttpReadStatus status;
//   while (ReadHttpRequest(s, tls, options, request, &pipeline, &status) == 1) { ...answer... }
//
// What differs between the services is an option or an argument: a
// connection that carries one request (the gateway's) passes no pipeline,
// and the bytes that came with the request after its end stay in it; a
// kept-alive connection (the relay's) passes one, which takes those bytes
// for the next request, and blank lines before a request line are
// dropped.  Chunked bodies are decoded only where the service takes them.
// The header-block rules are core/base/http_headers.h's, the chunk framing
// core/base/http_client.h's, the body's rate core/base/body_deadline.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/body_deadline.h"
#include "platform/sockets.h"

// Why ReadHttpRequest delivered no request.
enum class HttpReadStatus {
  kRequest,      // a whole request is in `request`
  kClosed,       // the peer closed, a wait or receive failed, or the stop
  kIdle,         // `idleMs` without a byte
  kTooLarge,     // the header block, or the announced or received body, passes a limit
  kBadLength,    // a Content-Length that is no decimal number, refused
  kSlowHeader,   // the header block did not come within its deadline
  kSlowRequest,  // the whole request did not come within its deadline
  kSlowBody,     // the body came slower than its deadline allows
  kRefused,      // the service's header check refused the request
};

// A service's look at a request's header block before its body is read:
// nonzero refuses the request.  `context` is the one the options carry;
// the client's address, or whatever else the check needs, is the service's
// to put there.
using HttpHeaderCheck = int (*)(void* context, std::string_view header);

// A service's rules for its requests, filled once.  A limit or deadline of
// 0 does not hold.
struct HttpReadOptions {
  const char* realm = "";                                      // tag of the log lines
  void (*log)(const char* realm, const char* text) = nullptr;  // null: nothing logged
  int (*stopping)() = nullptr;  // nonzero once the service stops; null: never
  uint32_t idleMs = 180000;     // the longest silence between two bytes
  uint32_t waitStepMs = 1000;   // the longest single wait: the stop is seen between them
  // The header block's deadline, from the call, or with
  // `headerClockAtFirstByte` from the request's first byte (a kept-alive
  // connection may idle between requests).  Bytes held already from the
  // last request start the clock at the call either way.
  uint32_t headerTimeoutMs = 0;
  bool headerClockAtFirstByte = false;
  uint32_t requestTimeoutMs = 0;  // the whole request, from the call
  BodyDeadline body;              // from the end of the header block
  uint64_t maxRequestBytes = 0;   // header block and body together
  size_t maxHeaderBytes = 0;      // the header block
  uint64_t maxBodyBytes = 0;      // the body, announced or received
  // "Transfer-Encoding: chunked" frames the body (delivered with the
  // framing removed); otherwise only a Content-Length does.
  bool chunkedBodies = false;
  // A Content-Length that is no decimal number ("5x", "1e9") refuses the
  // request; otherwise it frames no body, while its leading digits still
  // count against the body limit.
  bool refuseBadLength = false;
  // The header block is made one C text as it arrives
  // (NormaliseHttpHeaderBlock), for readers that take the request so.
  bool normaliseHeader = false;
  // Called once for each request as soon as its header block is in (up to
  // and including the empty line, normalised when `normaliseHeader`), after
  // the limits and before any body byte is waited for; nonzero ends the
  // read with kRefused.  Null: no check.
  HttpHeaderCheck headerCheck = nullptr;
  void* headerCheckContext = nullptr;
};

// Where one request ends in the bytes held so far, scanned as they grow:
// the header block is walked once, a chunked body chunk by chunk.
struct HttpRequestScan {
  size_t headerFrom = 0;    // where the header walk goes on
  size_t headerLength = 0;  // 0 until the header block is in
  bool chunked = false;
  bool badLength = false;  // the Content-Length is no decimal number
  // The body the Content-Length announces (its leading digits), or how far
  // the chunk size lines walked so far reach past the header block: a chunk
  // announced beyond the body limit is refused before its data comes.
  uint64_t announced = 0;
  size_t chunkFrom = 0;  // where the chunk walk goes on (HttpChunkedBodyEnd)
  size_t end = 0;        // the whole request's length once it is in
};

// Scans `bytes` (what the last scan of `scan` saw, and perhaps more after
// it) on from where that scan stopped.  Result the length of the whole
// request, 0 while more is needed.  A Content-Length that is no number
// frames no body (`scan.badLength` tells); a chunk framing error makes
// everything held count as the request.  With `chunkedBodies` false only a
// Content-Length frames the body.
size_t ScanHttpRequest(std::string_view bytes, bool chunkedBodies, HttpRequestScan& scan);

// Makes the header block of buffer[0, count) one C text in place, from
// `*from` on: a NUL becomes a blank, and the lone CR that ends a block right
// after an LF (an old client's line end) becomes an LF.  The block ends
// where it did before (core/base/http_headers.h's rules).  Result its
// length, or 0 while it is not complete: every byte held then belongs to it,
// and `*from` is where a later call with more bytes goes on.
size_t NormaliseHttpHeaderBlock(char* buffer, size_t count, size_t* from);

// Reads one request from `s` (through `tls` when it is a session and TLS is
// usable) into `request`, starting with the bytes `*pipeline` holds from
// the last request of the connection.  With `pipeline` bytes beyond the end
// of this request go back into it for the next, and blanks, CRs and LFs
// before a request line are dropped; without, they stay in `request`.
// Result 1 with a request; 0 otherwise, with `*status` saying why and what
// arrived left in `request` (a refused request is left unread: the caller
// answers it and closes).  The failures of the socket, the idle limit and
// the deadlines are logged; the caller logs the rest as its service does.
int ReadHttpRequest(Socket s, void* tls, const HttpReadOptions& options, std::string& request,
                    std::string* pipeline, HttpReadStatus* status);

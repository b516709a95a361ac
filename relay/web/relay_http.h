// The relay's HTTP request and answer primitives, shared by every handler of
// the web front and by the connections of relay/connections: reading one
// whole request (kept-alive and pipelined connections, chunked bodies), one
// line or one buffer sent on a plain or TLS socket, a request header's
// value, the client address lists, and the bind address of the relay's
// sockets.
//
// A request is one std::string: request line, header lines, empty line,
// body.  ProcessRead is the core's request reader
// (core/base/http_request_reader.h) under the relay's rules; the
// header-block rules are core/base/http_headers.h's, chunk framing
// core/base/http_client.h's, trailer fields included.  SendData is
// core/base/socket_utils.h's.
//
//   std::string request, pipeline;
//   RequestReadStatus status;
//   while (ProcessRead(s, tls, limits, request, pipeline, &status) == 1) { ...answer... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/body_deadline.h"
#include "core/base/http_request_reader.h"
#include "platform/sockets.h"
#include "relay/core/relay_settings.h"
#include "relay/core/relay_threads.h"

// How big a request may be, and how long its header block may take.  The
// body limit is [MIREL] `WebMaxRequestSize` (bytes); 0 or absent means the
// MMS size limit plus 1 MB when `MMSMessageSizeLimit` is set, else 16 MB.
// The header block is capped at core's kMaxHttpHeaderBytes, and must be in
// within [MIREL] `WebHeaderTimeout` seconds (default 30).  The body has
// [MIREL] `WebBodyTimeout` seconds (default 20) from the end of its header
// block, and one second more for every [MIREL] `WebBodyMinRate` bytes
// (default 500) of it received.
struct RequestLimits {
  size_t maxHeaderBytes = 0;
  uint64_t maxBodyBytes = 0;
  uint32_t headerTimeoutMs = 0;  // 0: no deadline
  BodyDeadline body;             // baseMs 0: no deadline
};
RequestLimits ReadRequestLimits();

// Why ProcessRead delivered no request: the core reader's reasons.
using RequestReadStatus = HttpReadStatus;

// Reads one request from `s` (through `tls` when it is a session and TLS is
// usable) into `request`, starting with the bytes `pipeline` holds from the
// last request of the connection.  Bytes beyond the end of this request go
// back into `pipeline` for the next.  Leading blanks, CRs and LFs before a
// request line are dropped.  A chunked body is delivered with its framing
// removed.  Waits in steps of 10 seconds (the stop flag is tested between
// them) and gives up 180 seconds after the last byte.  The header block
// must be complete within `limits.headerTimeoutMs` of the call for the
// first request of a connection (`firstRequest`), and of the request's
// first byte for a later one, so that a kept-alive connection may idle
// between requests.  The body is held to `limits.body` from the end of its
// header block.  Result 1 with a request; 0 otherwise, with `*status`
// saying why (a refused oversized request is left undelivered: the caller
// answers it and closes).  `check`, when given, sees each header block
// before its body is read, with `checkContext`; its refusal ends the read
// with kRefused, the request undelivered and answered by the caller.
int ProcessRead(Socket s, void* tls, const RequestLimits& limits, std::string& request,
                std::string& pipeline, RequestReadStatus* status, bool firstRequest = false,
                HttpHeaderCheck check = nullptr, void* checkContext = nullptr);

// The length of the whole request at the start of `buffer` (header block,
// then the chunked body or Content-Length bytes), 0 while it is incomplete.
// A chunk framing error makes everything held count as the request.  A
// Content-Length that is not a decimal number counts as 0.  A reader calling
// again as bytes arrive passes `chunkResume` (0 at first) so that a chunked
// body is walked once, not again from its start at every read.
size_t IsHttpRequestComplete(std::string_view buffer, size_t* chunkResume = nullptr);

// The length of the header block, up to and including the empty line; the
// whole text when it has none.
size_t RequestHeaderLength(std::string_view request);

// SendCommand, the text and CR LF in one send, is relay/core/relay_threads.h's.

// The value of the header `name` (colon optional) of the request's header
// block, matched at a line start ignoring case: blanks and tabs after the
// name skipped (core's GetHttpHeaderValueAt), bytes from 0x20 up, at most
// `size` - 1 of them.  Empty when absent.
std::string GetRequestHeader(std::string_view request, std::string_view name, size_t size = 1000);

// Appends to `items`, while it holds fewer than `maximum`, `prefix` and each
// item of every `name` header (colon included) of the header block: items
// end at "," or ";" (parameters after ";" skipped), at most 500 bytes, and a
// value goes on in a next line that begins with a blank or a tab.
void ParseHeaderValueToArray(std::string_view request, std::string_view name,
                             std::string_view prefix, std::vector<std::string>& items,
                             size_t maximum);

// The client address lists (CheckAdminIPAddressList and the others) are
// relay/core/relay_settings.h's.
// The bind address of the relay's sockets, GetBindAddress and
// BindSocketToPort, is relay/core/relay_settings.h's.

// The request target: after the method and its blanks, up to the next byte
// up to 0x20.  Empty when the text has no blank.
std::string_view GetRequestTarget(std::string_view request);
// An absolute-form target ("http://host/path") cut to its path, empty when
// it has none; any other target as it is.
std::string_view CutAbsoluteTarget(std::string_view target);

// The empty MM1 answer: 200, the MMS content type, no body, the version and
// connection rule of the request.  SendEmptyMMSResponse sends it; result
// that of SendData.
std::string BuildEmptyMMSResponse(bool http11, bool keepAlive);
int SendEmptyMMSResponse(Socket s, void* tls, bool http11, bool keepAlive);

// 1 when the text is not empty and holds only decimal digits.
int IsAllDigits(std::string_view text);

// The request as the debug log may show it: the request target, the
// Authorization value and the body left out (the body's length stays), so
// that no password, credential or MM7 body reaches the log.
std::string MaskRequestForLog(std::string_view request);

// Reading one HTTP request from a web connection and sending the answer,
// and the small header and text helpers the web interface uses on
// requests.  SendData and CloseSocketGracefully are the core's
// (core/base/socket_utils.h); Base64Encode is core/base/text_utils.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/base/base64.h"
#include "core/base/http_headers.h"
#include "core/base/text_utils.h"  // QuotedPrintableEscape, which the web codecs share
#include "platform/sockets.h"

// Reads one whole request (header block and Content-length body) into
// `request`, giving up after 180 seconds without data, at the size limit
// ([TOLVA] `WebMaxRequestSize`) or when the service stops.  Result 1 when a
// complete request was read; 0 otherwise, with what arrived left in
// `request`.  `tooLarge` (may be null) is set when the limit stopped it.
// The header block must be in within [TOLVA] `WebHeaderTimeout` seconds of
// the call, the whole request within [TOLVA] `WebRequestTimeout` seconds,
// and the body within [TOLVA] `WebBodyTimeout` seconds of the header block
// plus one second for every [TOLVA] `WebBodyMinRate` bytes of it; a
// Content-length that would pass the size limit is refused as soon as the
// header block is in.  `malformed` (may be null) is set when the request
// was refused for a Content-length that is not a decimal number.
int ProcessRead(Socket s, void* tls, std::string& request, bool* tooLarge = nullptr,
                bool* malformed = nullptr);
// 1 when `buffer` holds the whole header block and at least Content-length
// bytes after it.  Normalises the header block in place.
int IsRequestComplete(char* buffer, size_t count);
// The length of the request line and header block with the empty line that
// ends it, 0 while the block is not complete, is FindHttpHeaderEnd of
// core/base/http_headers.h.

// The text and CR LF as one write.  1 when every byte was accepted.
int SendLine(Socket s, void* tls, const std::string& text);
// `header` (may be null) and then the whole file.  1, or 0 after a failed send.
int SendAFile(Socket s, void* tls, std::FILE* file, const char* header);

// Reads and discards what the peer still sends until it closes, an error,
// the stop flag or `seconds`.
void WaitForSocketClose(Socket s, uint32_t seconds);

// The position after `name` (with its colon, any case) at the start of a
// header line, or null.
const char* FindHeaderField(const char* request, const char* name);
// User and password of an "Authorization: Basic" field; both empty otherwise.
void GetBasicAuthCredentials(const char* request, std::string& user, std::string& password);
// The "User-agent:" value (at most 100 bytes, to the first control character).
std::string GetUserAgentHeader(const char* request);
// The "Host:" value (at most 100 bytes, to the first blank or control
// character), port included.
std::string GetHostHeader(const char* request);

// The credentials are decoded by Base64Decode of base64.h, where a blank
// holds its place in a group.
// QuotedPrintableEscape is core/base/text_utils.h's.

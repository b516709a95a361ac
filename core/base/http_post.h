// "Post to a service and read its answer": one POST with a body, over the
// HTTP client's connections (http_client.h) and, when asked, the pool of
// kept connections (http_pool.h).  Every caller of either service that
// posts to a peer (the relay's web port, an MMS centre, a push proxy
// gateway) goes through it.
//
//   HttpPost post;
//   post.url = "http://127.0.0.1:8080/submit";
//   post.user = "account";  post.password = secret;  // Basic, never in the URL
//   post.contentType = "application/vnd.wap.mms-message";
//   post.body = {headerBlock, content};
//   HttpResult answer;
//   if (PostToService(post, answer) == 1 && answer.statusCode == 200) ...
//
// A peer's own layout of the header lines is kept where the caller gives
// one (`headers`); otherwise the default layout below is written.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/http_client.h"

// One header line as the peer gets it.
struct HttpHeaderLine {
  std::string name;   // as written, e.g. "Content-length"
  std::string value;  // empty: the call's own value (see HttpPost::headers)
};

// What to post, where, and how long to wait.
struct HttpPost {
  // "http://host[:port]/path?query" ("https://" selects TLS; "http://"
  // assumed without "://").  Bytes of the path at or below the blank are
  // sent %-escaped.
  std::string url;
  // Basic credentials, sent only in an Authorization header and never
  // logged.  None when both are empty.
  std::string user;
  std::string password;
  std::string contentType;             // the Content-Type value; empty for none
  std::vector<std::string_view> body;  // sent one after the other; the caller keeps them
  // The header lines in the order the peer gets them.  A line named Host,
  // Authorization, Content-Type or Content-Length (any case) whose value is
  // empty gets the call's own value: the URL's host (":port" unless the
  // scheme's own), "Basic " and the credentials (the line is left out
  // without credentials), `contentType` (left out when empty), the body's
  // length.  Only the lines given are written.  Empty: the default layout,
  // "User-Agent" (the product title), "Accept: */*", "Connection: close"
  // unless the connection is pooled, Authorization, Host, Content-Type,
  // Content-Length.
  std::vector<HttpHeaderLine> headers;
  bool http10 = false;     // "HTTP/1.0" in the request line, else "HTTP/1.1"
  bool keepAlive = false;  // over the pool (HTTP/1.1 only); else one connection per post
  // As HttpRequest's: without a byte from the peer, and for the whole call.
  uint32_t idleSeconds = kHttpDefaultIdleSeconds;
  uint32_t totalSeconds = kHttpDefaultTotalSeconds;
  const std::atomic<int>* stop = nullptr;  // the caller's stop flag, or null
  uint32_t connectSeconds = 30;            // to open a new connection
  std::string bindAddress;                 // as HttpRequest::bindAddress
  int verifyPeer = -1;                     // as HttpRequest::verifyPeer
  size_t maxBytes = 0;                     // the most the answer may hold (0: the client's limit)
};

// Posts `post` and reads the answer into `answer`.  Result 1 when an answer
// with a numeric status came, whatever the status (a 3xx is not followed):
// `answer` then holds the status, the header block's and the body's
// lengths and the Content-Type, as RetrieveURL gives them.  Else 0 with
// `answer.errorText` one of RetrieveURL's texts ("HTTP Connection failed
// for %s" when nothing could be connected, "HTTP timeout error or invalid
// server response" when no answer came).  The request head goes to the
// debug log under "RetrieveURL" with the Authorization value left out.
// A pooled connection that fails before its answer costs one new
// connection, as with RetrieveURL.
int PostToService(const HttpPost& post, HttpResult& answer);

// The request head of `post` (request line, header lines, empty line) for
// the request path `path` (without its leading "/") and the Host value
// `hostValue`; `pooled` says whether the connection is kept.  `forLog`
// writes the Authorization line without its value.
std::string BuildHttpPostHead(const HttpPost& post, std::string_view path,
                              std::string_view hostValue, bool pooled, bool forLog);

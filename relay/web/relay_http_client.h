// The relay's HTTP client: core's RetrieveURL (core/base/http_client.h:
// proxies and CONNECT tunnels, Basic credentials from the URL, redirects,
// verified TLS, and https that fails rather than going out plain) with the
// relay's stop flag and limits, and ReadHttpReply, a simple reader of one
// reply on a plain socket for a caller that wrote its own request and wants
// what came even when it is incomplete.  The push proxy sender, in
// relay/core, reads its answer with core's HttpResponseWait instead.  The
// parked kept-alive connections of the accounting and routing callbacks are
// core/base/http_pool.h's.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/http_client.h"
#include "platform/sockets.h"

// Fetches `url` (through `proxy`, "host[:port]", when not empty) into
// `result`; `keepAlive` null sends "Connection: close".  `timeoutSeconds`
// without a byte from the server (0: 120); the whole fetch, redirects
// included, at most ten times that.  At most nine redirects are followed.
// `verifyPeer` 0 accepts a self-signed server (a connection whose own
// settings say so); the default checks the certificate and the host name.
// Gives up at the relay's stop.  Result 1 for a 2xx answer, else 0 with
// `result.errorText`.
int RetrieveRelayURL(const std::string& url, const std::string& proxy, HttpResult& result,
                     HttpKeptConnection* keepAlive, uint32_t timeoutSeconds, int verifyPeer = 1);

// Reads a reply from the plain socket `s` into `reply`: until the header
// block's Content-Length is reached, the peer closes, nothing comes for 120
// seconds, the reply passes core's kMaxHttpResponseBytes, or the stop.
// Result 1 (also for an incomplete reply: `reply` holds what came).
int ReadHttpReply(Socket s, std::string& reply);

// One connection of the relay's web port: the client address check, then
// requests read and dispatched to their handlers (relay_handlers.h) while
// the connection is kept alive, then the close.
#pragma once

#include <string>
#include <string_view>

#include "platform/sockets.h"
#include "relay/web/relay_http.h"

struct RelayRequest;

// Serves `s` (through the TLS session `tls`, or plainly when null), whose
// peer is `client` (a dotted address), until it is not kept alive, then
// frees the session and closes the socket.  The first request's header
// block must be in within the header deadline of `limits` from here.
void ServeRelayConnection(Socket s, void* tls, std::string client, const RequestLimits& limits);

// Fills the version, keep-alive and header length of `request` from its
// text by the relay's connection rule: HTTP/1.1 only when the request line
// says so, kept alive only with HTTP/1.1, `EnableKeepAlive` and no
// "Connection: close".
void ReadConnectionRule(RelayRequest& request, bool enableKeepAlive);

// Hands `request` to its handler, or answers it as unknown.
void DispatchRelayRequest(RelayRequest& request);

// Connections a service kept open, parked between requests and handed out
// again to the next request for the same place.  Every outbound caller of
// both services that keeps connections (the accounting and routing
// callbacks) parks them here, keyed by where they lead: host, port, and
// TLS with the way the server's certificate was judged, so a connection is
// never reused for another host, nor one opened without a certificate check
// for a caller that wants one.
//
//   HttpRequest request;  request.url = url;  ...
//   HttpResult result;
//   if (RetrieveURLPooled(request, result, keepAliveOn) == 1) ...
//
// One lock guards the pool, held only while an entry goes on or off; the
// liveness test and every close happen outside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/http_client.h"

// The host, port (the scheme's when none is written) and scheme of `url`,
// as a fetch of it would connect ("http://" assumed without "://").
// Result 0 for a scheme other than http and https, or a port beyond 65535.
// Defined with the client, whose URL rules it shares.
int GetURLEndpoint(std::string_view url, std::string& host, uint16_t& port, bool& https);

// Where a kept connection leads.
struct HttpPoolKey {
  std::string host;  // as the URL writes it, case kept
  uint16_t port = 0;
  bool tls = false;
  int verifyPeer = -1;  // the request's, for https (HttpRequest::verifyPeer)
  std::string from;     // the local address it leaves from (HttpRequest::bindAddress)
  std::string via;      // the proxy ("host:port") it goes through, empty for none

  bool operator==(const HttpPoolKey&) const = default;
};

// The key of a request to `url` ("http://" assumed without "://", the
// scheme's port when none is written).  Result 0 for a URL whose host and
// port cannot be told (it is then fetched without the pool).
int GetHttpPoolKey(std::string_view url, int verifyPeer, HttpPoolKey& key);

// Hands the oldest parked connection for `key` that is still open to this
// caller alone (closed ones are dropped on the way): 1 with `kept` filled,
// 0 with it empty.
int TakeKeptConnection(const HttpPoolKey& key, HttpKeptConnection& kept);
// Parks `kept` under `key` when it is still open, else closes it; `kept` is
// empty afterwards.  Nothing for an empty `kept`.
void ParkKeptConnection(const HttpPoolKey& key, HttpKeptConnection& kept);
// Takes the oldest parked connection for `key` off the pool as it is, open
// or not, for a caller that closes it: 1 with `kept` filled, 0 with it
// empty when none is parked.
int RemoveKeptConnection(const HttpPoolKey& key, HttpKeptConnection& kept);
// Closes every parked connection whose server has closed it; the others
// stay.  A caller that looks after its connections between passes calls it.
void CloseDeadKeptConnections();
// At stop: closes every parked connection, TLS sessions first.
void CloseKeptConnections();

// RetrieveURL with the pool: when `usePool`, the request goes over a
// parked connection to its URL's host (or a new one), and the connection
// of the answer is parked again when the server kept it open.  A request
// through a proxy is keyed by the proxy too.  Without `usePool`, a plain
// RetrieveURL that sends "Connection: close".  `request.keepAlive` is the
// pool's and left null.
int RetrieveURLPooled(HttpRequest& request, HttpResult& result, bool usePool);

// The pool of kept connections (http_pool.h).
#include "core/base/http_pool.h"

#include <deque>
#include <mutex>
#include <utility>

#include "core/base/debug_log.h"
#include "core/base/socket_utils.h"

namespace {

constexpr const char kRealm[] = "KeptConnections";

struct Parked {
  HttpPoolKey key;
  HttpKeptConnection connection;
};

std::mutex gLock;
// New entries go on at the back, so the first match from the front is the oldest.
std::deque<Parked> gParked;  // oldest first

void CloseKept(HttpKeptConnection& kept) {
  FreeTlsSession(kept.tlsSession);
  if (kept.socket != kInvalidSocket) CloseSocket(kept.socket);
  kept = HttpKeptConnection{};
}

// The oldest parked connection for `key`, taken off the pool.
bool TakeOldest(const HttpPoolKey& key, HttpKeptConnection& kept) {
  std::lock_guard<std::mutex> hold(gLock);
  for (auto it = gParked.begin(); it != gParked.end(); ++it) {
    if (it->key == key) {
      // The copy comes before the erase, which destroys the entry.
      kept = it->connection;
      gParked.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace

int GetHttpPoolKey(std::string_view url, int verifyPeer, HttpPoolKey& key) {
  key = HttpPoolKey{};
  if (GetURLEndpoint(url, key.host, key.port, key.tls) == 0) return 0;
  // Plain http gets -1 whatever the caller passed, so http requests that differ only in verifyPeer
  // share connections, while https ones stay apart.
  key.verifyPeer = key.tls ? verifyPeer : -1;
  return 1;
}

int TakeKeptConnection(const HttpPoolKey& key, HttpKeptConnection& kept) {
  kept = HttpKeptConnection{};
  HttpKeptConnection candidate;
  // Each pass takes one entry off the pool, so no other caller can get the candidate while it is
  // tested, and the loop ends once no match is left.
  while (TakeOldest(key, candidate)) {
    if (IsSocketAlive(candidate.socket) == 1) {
      WriteDebugLog(kRealm, "Re-using keep-alive socket");
      kept = candidate;
      return 1;
    }
    WriteDebugLog(kRealm, "Closing keep-alive socket");
    CloseKept(candidate);
  }
  return 0;
}

void ParkKeptConnection(const HttpPoolKey& key, HttpKeptConnection& kept) {
  if (kept.socket == kInvalidSocket) return;
  if (IsSocketAlive(kept.socket) == 0) {
    CloseKept(kept);
    return;
  }
  std::lock_guard<std::mutex> hold(gLock);
  // The exchange empties the caller's copy as the pool takes over, so the socket has one owner.
  gParked.push_back(Parked{key, std::exchange(kept, HttpKeptConnection{})});
}

int RemoveKeptConnection(const HttpPoolKey& key, HttpKeptConnection& kept) {
  kept = HttpKeptConnection{};
  return TakeOldest(key, kept) ? 1 : 0;
}

void CloseDeadKeptConnections() {
  std::deque<Parked> taken;
  {
    std::lock_guard<std::mutex> hold(gLock);
    // While the sockets are tested the pool lacks these entries, so a request made meanwhile finds
    // none of them.
    taken.swap(gParked);
  }
  std::deque<Parked> alive;
  for (Parked& parked : taken) {
    if (IsSocketAlive(parked.connection.socket) == 1) {
      alive.push_back(std::move(parked));
    } else {
      WriteDebugLog(kRealm, "Closing keep-alive socket");
      CloseKept(parked.connection);
    }
  }
  std::lock_guard<std::mutex> hold(gLock);
  // Parked meanwhile by others: newer than the ones that were there.
  for (Parked& parked : gParked) alive.push_back(std::move(parked));
  gParked.swap(alive);
}

// A connection parked after the swap stays in the pool, so callers must be done by then.
void CloseKeptConnections() {
  std::deque<Parked> taken;
  {
    std::lock_guard<std::mutex> hold(gLock);
    taken.swap(gParked);
  }
  for (Parked& parked : taken) CloseKept(parked.connection);
}

int RetrieveURLPooled(HttpRequest& request, HttpResult& result, bool usePool) {
  HttpPoolKey key;
  if (!usePool || GetHttpPoolKey(request.url, request.verifyPeer, key) == 0) {
    request.keepAlive = nullptr;
    return RetrieveURL(request, result);
  }
  // Set after GetHttpPoolKey, which resets the whole key.
  key.from = request.bindAddress;
  key.via = request.proxy;
  HttpKeptConnection kept;
  TakeKeptConnection(key, kept);
  request.keepAlive = &kept;
  const int ok = RetrieveURL(request, result);
  // The pointer leads to a local and must not outlive this call.
  request.keepAlive = nullptr;
  // Runs after a failed request too: an empty kept is ignored and a dead one closed.
  ParkKeptConnection(key, kept);
  return ok;
}

// Connections per client address (client_connections.h).
#include "core/base/client_connections.h"

// Counts live in one map under one lock, and an entry stays only while its count is above zero, so
// the map never outgrows the set of connected addresses.
bool ClientConnections::Take(const std::string& client, uint32_t cap) {
  std::lock_guard<std::mutex> hold(lock_);
  uint32_t& held = held_[client];
  if (held >= cap) {
    // With a cap of 0 the lookup above has just made this entry.
    if (held == 0) held_.erase(client);
    return false;
  }
  ++held;
  return true;
}

void ClientConnections::Release(const std::string& client) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = held_.find(client);
  if (it == held_.end()) return;
  if (it->second <= 1) {
    held_.erase(it);
  } else {
    --it->second;
  }
}

uint32_t ClientConnections::Held(const std::string& client) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = held_.find(client);
  return it == held_.end() ? 0 : it->second;
}

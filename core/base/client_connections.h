// The connections each client address holds on a listener, against a cap,
// so that one client cannot take every connection thread of a port.
//
//   ClientConnections& held = ...;              // one per port, kept for good
//   if (!held.Take(client, cap)) { close unanswered; }
//   ... serve ...
//   held.Release(client);
//
// Safe to use from any thread.  Connection threads may still give their
// count back while the process ends, so an owner keeps its record for the
// life of the process (never destroyed).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

struct ClientConnections {
  // Counts a connection of `client`; false, counting nothing, when the
  // address holds `cap` already.
  bool Take(const std::string& client, uint32_t cap);
  // Gives back one connection of `client` (none left: nothing happens).
  void Release(const std::string& client);
  // The connections `client` holds now.
  uint32_t Held(const std::string& client);

 private:
  std::mutex lock_;
  std::map<std::string, uint32_t> held_;  // addresses holding at least one
};

// The accept loop both services' web listeners run: a listening socket, a
// cap on the connection threads of the whole service, a cap per client
// address, and a thread per accepted connection, until the stop.
//
//   static ListenerCounts& counts = KeepListenerCounts(ConnectionCap);
//   ListenerRules rules;                 // realm, stopping, &counts, ...
//   AcceptConnections(listener, rules);
//
// At the cap a listener accepts nothing more: new connections wait in the
// listen backlog, in their order, until a thread ends.  A connection from
// an address that holds its own cap already is closed unanswered as soon as
// it is accepted.  The listener counts a connection (its slot and its
// client's) before it hands it on; whoever serves it gives both back
// (`counts.slots.Release()`, `counts.clients.Release(client)`) when done.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/base/client_connections.h"
#include "platform/sockets.h"

// The connection threads a service runs, against a cap that every listener
// of the service shares.  The count is taken and given back without a lock;
// only a listener at the cap waits, so a slot given back takes the lock and
// wakes a listener only when one waits.  Kept for the life of the process:
// a connection thread may give its slot back while the process ends.
struct ConnectionSlots {
  // `cap` is asked at every look, so a cap read late (or changed) holds.
  explicit ConnectionSlots(int (*cap)()) : cap_(cap) {}
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  // Waits until fewer than the cap run; with `take` counts a new one.
  // Result 0 when `stopping` says so first (it is asked about every 100 ms).
  int Wait(bool take, int (*stopping)());
  // Gives back one slot and wakes a listener waiting for it.
  void Release();
  // The connections counted now.
  int Running() const { return running_.load(); }

 private:
  int Cap() const;
  bool TryTake();
  void WakeWaiter();

  int (*cap_)();
  std::mutex lock_;  // only for the wait at the cap
  std::condition_variable freed_;
  std::atomic<int> running_{0};
  std::atomic<int> waiters_{0};
};

// The counts every listener of one service shares.
struct ListenerCounts {
  explicit ListenerCounts(int (*cap)()) : slots(cap) {}
  ConnectionSlots slots;      // the connection threads, against `cap`
  ClientConnections clients;  // the connections of each client address
};
// A service's counts, made once and never destroyed: connection threads
// may give their counts back while the process ends.
ListenerCounts& KeepListenerCounts(int (*cap)());

struct ListenerRules {
  const char* realm = "";       // the tag of the loop's log lines
  int (*stopping)() = nullptr;  // nonzero once the service stops
  ListenerCounts* counts = nullptr;
  // The connections one address may hold (at least 1).
  uint32_t (*clientCap)(const std::string& client) = nullptr;
  // 0: the accept waits until a connection comes or the listener is closed
  // (which the service's stop does).  Otherwise the loop waits in steps of
  // this many milliseconds and sees the stop between them, for a listener
  // nobody closes at the stop.
  uint32_t acceptStepMs = 0;
  void (*log)(const char* realm, const char* text) = nullptr;
  // Hands on an accepted connection, counted in both `counts`.
  // Result 1 when a thread took it (and gives both counts back when done);
  // 0 when none could be started: the loop gives the counts back, logs
  // "Error starting thread" and closes the socket.
  int (*dispatch)(Socket accepted, const std::string& client) = nullptr;
};

// Accepts on `listener` until the stop or until the listener fails (which
// closing it at the stop causes).  A failed accept that leaves the listener
// usable (out of descriptors, a connection reset before it was taken)
// pauses the loop briefly rather than ending it.  Never closes `listener`.
void AcceptConnections(Socket listener, const ListenerRules& rules);

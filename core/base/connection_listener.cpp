// The web listeners' accept loop and connection cap (connection_listener.h).
#include "core/base/connection_listener.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>

#include "platform/clock.h"

namespace {

constexpr uint32_t kAcceptFailurePauseMs = 50;
constexpr auto kSlotWaitStep = std::chrono::milliseconds(100);  // so that a stop is noticed

// Whether a failed accept leaves the listener usable: out of descriptors
// or memory, or a connection that reset before it was taken.
bool AcceptMayRecover(int error) {
  return error != EBADF && error != EINVAL && error != ENOTSOCK && error != EOPNOTSUPP;
}

void Log(const ListenerRules& rules, const char* text) {
  if (rules.log != nullptr) rules.log(rules.realm, text);
}

// Waits in the rules' steps until the listener is readable.  1 readable,
// 0 at the stop, -1 when the wait fails (the listener was closed).
int WaitForConnection(Socket listener, const ListenerRules& rules) {
  for (;;) {
    if (rules.stopping()) return 0;
    const int ready = WaitReadable(listener, rules.acceptStepMs);
    if (ready != 0) return ready > 0 ? 1 : -1;
  }
}

}  // namespace

int ConnectionSlots::Cap() const {
  return std::max(cap_(), 1);
}

bool ConnectionSlots::TryTake() {
  int now = running_.load();
  while (now < Cap()) {
    if (running_.compare_exchange_weak(now, now + 1)) return true;
  }
  return false;
}

void ConnectionSlots::WakeWaiter() {
  if (waiters_.load() == 0) return;
  std::lock_guard<std::mutex> hold(lock_);
  freed_.notify_one();
}

// A listener counts itself waiting under the lock before it looks at the
// count once more, and a thread giving a slot back looks for waiters after
// its decrement: one of the two sees the other.
int ConnectionSlots::Wait(bool take, int (*stopping)()) {
  for (;;) {
    if (take ? TryTake() : running_.load() < Cap()) break;
    if (stopping()) return 0;
    std::unique_lock<std::mutex> hold(lock_);
    ++waiters_;
    if (running_.load() >= Cap()) freed_.wait_for(hold, kSlotWaitStep);
    --waiters_;
  }
  // Another listener of the service may wait too: a slot still free is
  // passed on to it.
  if (running_.load() < Cap()) WakeWaiter();
  return 1;
}

void ConnectionSlots::Release() {
  int now = running_.load();
  while (now > 0 && !running_.compare_exchange_weak(now, now - 1)) {
  }
  WakeWaiter();
}

ListenerCounts& KeepListenerCounts(int (*cap)()) {
  return *std::make_unique<ListenerCounts>(cap).release();
}

void AcceptConnections(Socket listener, const ListenerRules& rules) {
  while (!rules.stopping()) {
    if (rules.counts->slots.Wait(false, rules.stopping) == 0) break;
    if (rules.acceptStepMs != 0) {
      const int ready = WaitForConnection(listener, rules);
      if (ready <= 0) break;
    }
    std::string client;
    const Socket accepted = AcceptConnection(listener, &client);
    if (accepted == kInvalidSocket) {
      const int error = LastSocketError();
      if (!AcceptMayRecover(error)) break;
      if (error == EAGAIN) {
        // A listener made non-blocking by its owner: wait for it instead.
        if (WaitReadable(listener, kAcceptFailurePauseMs * 20) < 0) break;
        continue;
      }
      // Out of descriptors, say: the listener stays readable, so pause
      // rather than spin until a connection thread gives one back.
      SleepMs(kAcceptFailurePauseMs);
      continue;
    }
    if (rules.stopping()) {
      CloseSocket(accepted);
      break;
    }
    const uint32_t clientCap = std::max<uint32_t>(rules.clientCap(client), 1);
    if (!rules.counts->clients.Take(client, clientCap)) {
      char text[160];
      std::snprintf(text, sizeof text, "Connection from %s closed: it holds %u connections already",
                    client.c_str(), static_cast<unsigned>(clientCap));
      Log(rules, text);
      CloseSocket(accepted);
      continue;
    }
    // Another listener may have taken the free slot since the wait above.
    if (rules.counts->slots.Wait(true, rules.stopping) == 0) {
      rules.counts->clients.Release(client);
      CloseSocket(accepted);
      break;
    }
    if (rules.dispatch(accepted, client) == 0) {
      rules.counts->slots.Release();
      rules.counts->clients.Release(client);
      Log(rules, "Error starting thread");
      CloseSocket(accepted);
    }
  }
}

// The activity list of SMPP client connections (see the header).
#include "gateway/inbound/smpp_client_activity.h"

#include <mutex>
#include <unordered_map>

#include "gateway/inbound/smpp_server_callbacks.h"
#include "platform/clock.h"

namespace {

struct SmppClientActivity {
  uint32_t tick = 0;
  int closeMark = 0;
};

// Guards gActivity. It is not recursive, so no function here may call another of the locking ones
// while holding it.
std::mutex gActivityLock;
std::unordered_map<int, SmppClientActivity> gActivity;

// A tick of 0 reads as "unknown"; a session registered at that very tick
// is given 1 instead.
uint32_t NowTick() {
  const uint32_t now = GetTickCount32();
  return now == 0 ? 1 : now;
}

}  // namespace

int RegisterSmppClient(int socket) {
  std::lock_guard<std::mutex> hold(gActivityLock);
  // The index creates a missing entry with closeMark 0. An existing entry keeps its mark, so only
  // UnregisterSmppClient clears it.
  gActivity[socket].tick = NowTick();
  return 1;
}

void TouchSmppClient(int socket) {
  std::lock_guard<std::mutex> hold(gActivityLock);
  auto it = gActivity.find(socket);
  // The lookup uses find, not the index, so a late event for a removed socket does not bring its
  // entry back.
  if (it != gActivity.end()) it->second.tick = NowTick();
}

void FlagSmppClientClose(int socket) {
  std::lock_guard<std::mutex> hold(gActivityLock);
  auto it = gActivity.find(socket);
  if (it != gActivity.end()) it->second.closeMark = 1;
}

uint32_t GetSmppClientActivity(int socket) {
  std::lock_guard<std::mutex> hold(gActivityLock);
  auto it = gActivity.find(socket);
  // NowTick never stores 0, so 0 here can only mean that the socket has no entry.
  return it == gActivity.end() ? 0 : it->second.tick;
}

int IsSmppClientCloseFlagged(int socket) {
  std::lock_guard<std::mutex> hold(gActivityLock);
  auto it = gActivity.find(socket);
  return it == gActivity.end() ? 0 : it->second.closeMark;
}

void UnregisterSmppClient(int socket) {
  std::lock_guard<std::mutex> hold(gActivityLock);
  gActivity.erase(socket);
}

void SMPPServerActivityCallback(int socket, int event) {
  // Event 1 sets the mark and leaves the tick alone; every other value counts as activity.
  if (event == 1) {
    FlagSmppClientClose(socket);
  } else {
    TouchSmppClient(socket);
  }
}

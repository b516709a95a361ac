// Web listener threads and the connection threads they start.
//
// The connection threads of both listeners share one cap, [TOLVA]
// `WebMaxConnections`.  At the cap a listener accepts nothing more: new
// connections wait in the listen backlog, in their order, until a thread
// ends.  A request's header block has a deadline (ProcessRead), so
// a client that connects and stalls holds a thread only that long, and
// idle sockets cannot keep a real request out for good; the request is
// served late rather than refused.  A connect that finds even the backlog
// full is left unanswered by the system, and the client's own retry brings
// it back.
#include "gateway/web/web_listener.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>

#include "core/base/debug_log.h"
#include "core/base/gateway_settings.h"
#include "core/base/library_binding.h"
#include "core/base/thread_table.h"
#include "gateway/web/web_connection.h"
#include "platform/clock.h"
#include "platform/threads.h"

namespace {

constexpr uint32_t kListenWaitMs = 30000;
constexpr size_t kTlsErrorSize = 2048;  // Corvin's error text and its NUL
constexpr uint32_t kAcceptFailurePauseMs = 50;
constexpr auto kSlotWaitStep = std::chrono::milliseconds(100);  // so that a stop is noticed

int Stopping() {
  return gSettings.stopFlag.load() != 0 ? 1 : 0;
}

// The connection threads running, against the cap.
std::mutex gSlotLock;
std::condition_variable gSlotFreed;
int gConnections = 0;

int ConnectionCap() {
  return static_cast<int>(std::clamp<uint32_t>(gSettings.webMaxConnections, 1, INT_MAX));
}

// Waits until fewer than the cap of connection threads run; with `take`
// counts a new one.  Result 0 when the service stops first.
int WaitForConnectionSlot(bool take) {
  std::unique_lock<std::mutex> hold(gSlotLock);
  while (gConnections >= ConnectionCap()) {
    if (Stopping()) return 0;
    gSlotFreed.wait_for(hold, kSlotWaitStep);
  }
  if (take) ++gConnections;
  return 1;
}

void ReleaseConnectionSlot() {
  {
    std::lock_guard<std::mutex> hold(gSlotLock);
    if (gConnections > 0) --gConnections;
  }
  gSlotFreed.notify_all();
}

// The loop both listeners share.  The listener counts each connection as
// running before its thread starts, so that the stop (which waits for the
// running-thread count to reach 0) cannot slip between this listener ending
// and the new thread registering; the connection thread drops that count
// and its slot when it is done.
void ListenLoop(Socket listener, const char* realm, ThreadProc connectionThread) {
  while (!Stopping()) {
    if (WaitForConnectionSlot(false) == 0) break;
    int ready = WaitReadable(listener, kListenWaitMs);
    if (ready < 0) break;
    if (ready == 0) continue;
    Socket accepted = AcceptConnection(listener);
    if (accepted == kInvalidSocket) {
      // Out of descriptors, say: the listener stays readable, so pause
      // rather than spin until a connection thread gives one back.
      SleepMs(kAcceptFailurePauseMs);
      continue;
    }
    // The other listener may have taken the free slot since the wait above.
    if (WaitForConnectionSlot(true) == 0) {
      CloseSocket(accepted);
      break;
    }
    IncrementActiveThreads();
    if (StartThread(connectionThread, SocketArgument(accepted)) == 0) {
      DecrementActiveThreads();
      ReleaseConnectionSlot();
      WriteDebugLog(realm, "Error starting thread");
      CloseSocketGracefully(accepted);
    }
  }
}

// What every connection thread does last: its slot and the running count
// the listener took for it.
void EndConnectionThread() {
  ReleaseConnectionSlot();
  DecrementActiveThreads();
}

}  // namespace

int GetWebConnectionCount() {
  std::lock_guard<std::mutex> hold(gSlotLock);
  return gConnections;
}

void ThreadListenForConnections(void* argument) {
  BeginWorkerThread("ThreadListenForConnections");
  ListenLoop(ArgumentSocket(argument), "ThreadListenForConnections", ThreadProcessConnection);
  EndWorkerThread();
}

void ThreadListenForSSLConnections(void* argument) {
  // The description keeps the spelling the status pages and logs know.
  BeginWorkerThread("ThreadLsitenForSSLConnections");
  ListenLoop(ArgumentSocket(argument), "ThreadListenForSSLConnections", ThreadProcessSSLConnection);
  EndWorkerThread();
}

void ThreadProcessConnection(void* argument) {
  InternalProcessConnection(ArgumentSocket(argument), nullptr);
  EndConnectionThread();
}

void ThreadProcessSSLConnection(void* argument) {
  Socket s = ArgumentSocket(argument);
  const CorvinLibrary* corvin = GetCorvinLibrary();
  if (corvin == nullptr) {
    WriteDebugLog("ThreadProcessSSLConnection", "TLS library not available");
    CloseSocket(s);
    EndConnectionThread();
    return;
  }
  char error[kTlsErrorSize] = {};
  void* session = corvin->sslAcceptSession(s, error);
  if (session == nullptr) {
    // Corvin leaves the socket to its caller: closed here, once, and no
    // request is read.
    error[sizeof error - 1] = '\0';
    WriteDebugLog("ThreadProcessSSLConnection", error);
    CloseSocket(s);
    EndConnectionThread();
    return;
  }
  // From here the handler owns both: it frees the session and closes the socket.
  InternalProcessConnection(s, session);
  EndConnectionThread();
}

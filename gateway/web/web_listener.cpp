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
//
// One client address may hold at most [TOLVA] `WebMaxClientConnections` of
// the threads; a further connection from it is closed unanswered as soon as
// it is accepted.  The gateway's own host (127.0.0.1) is not capped: the
// relay's loopback sends and local applications come from there, and a
// program on the host has other ways to load it than web connections.  Together with the whole-request deadline of ProcessRead
// this keeps one client trickling many slow bodies from taking every
// thread from the others.
//
// A connection thread that has served its connection waits a while for the
// next one before it ends: starting and ending a thread costs more than a
// short request takes.  Each connection still has a thread to itself, and
// the cap counts connections, not waiting threads.
#include "gateway/web/web_listener.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/base/debug_log.h"
#include "core/base/library_binding.h"
#include "core/base/thread_table.h"
#include "core/gateway/gateway_settings.h"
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

// The connections each client address holds, against its own cap.  Never
// destroyed, like the spare threads' place below: a connection thread may
// still release its slot while the process ends.
std::mutex gClientLock;
std::map<std::string, uint32_t>& ClientConnections() {
  static auto* held = std::make_unique<std::map<std::string, uint32_t>>().release();
  return *held;
}

uint32_t ClientCap() {
  return std::max<uint32_t>(gSettings.webMaxClientConnections, 1);
}

constexpr const char* kOwnHost = "127.0.0.1";

// Counts a connection of `client`; 0 when the address holds its cap already.
int TakeClientSlot(const std::string& client) {
  if (client == kOwnHost) return 1;
  std::lock_guard<std::mutex> hold(gClientLock);
  uint32_t& held = ClientConnections()[client];
  if (held >= ClientCap()) return 0;
  ++held;
  return 1;
}

void ReleaseClientSlot(const std::string& client) {
  if (client == kOwnHost) return;
  std::lock_guard<std::mutex> hold(gClientLock);
  std::map<std::string, uint32_t>& connections = ClientConnections();
  auto it = connections.find(client);
  if (it == connections.end()) return;
  if (it->second <= 1) {
    connections.erase(it);
  } else {
    --it->second;
  }
}

// Connection threads between connections.  A waiting thread holds nothing
// (no socket, no thread number, not counted as running) and ends at the
// stop within a step; the process may also end while one still waits,
// which is why the waiting place is never destroyed.
constexpr auto kSpareLifetime = std::chrono::seconds(10);
constexpr auto kSpareWaitStep = std::chrono::milliseconds(100);

struct ConnectionJob {
  ThreadProc proc = nullptr;
  Socket socket = kInvalidSocket;
  std::string client;  // the peer's address, whose slot the job holds
};

struct SpareThreads {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<ConnectionJob> jobs;
  size_t waiting = 0;
};
SpareThreads& Spares() {
  static SpareThreads* spares = std::make_unique<SpareThreads>().release();
  return *spares;
}

// Waits for the next connection for a spare thread.  False when none came
// within its lifetime or the service stops.
bool TakeNextJob(ConnectionJob& job) {
  SpareThreads& spares = Spares();
  std::unique_lock<std::mutex> hold(spares.lock);
  ++spares.waiting;
  const auto end = std::chrono::steady_clock::now() + kSpareLifetime;
  while (spares.jobs.empty() && !Stopping() && std::chrono::steady_clock::now() < end)
    spares.wake.wait_for(hold, kSpareWaitStep);
  --spares.waiting;
  const bool got = !spares.jobs.empty();
  if (got) {
    job = spares.jobs.front();
    spares.jobs.pop_front();
  }
  return got;
}

void RunConnections(void* argument) {
  ConnectionJob job = *std::unique_ptr<ConnectionJob>(static_cast<ConnectionJob*>(argument));
  do {
    job.proc(SocketArgument(job.socket));
    ReleaseClientSlot(job.client);
  } while (TakeNextJob(job));
}

// Hands an accepted connection to a waiting connection thread, or starts
// one.  Result 1, or 0 when no thread could be started.
int DispatchConnection(ThreadProc connectionThread, Socket accepted, const std::string& client) {
  SpareThreads& spares = Spares();
  {
    std::lock_guard<std::mutex> hold(spares.lock);
    if (spares.waiting > spares.jobs.size()) {
      spares.jobs.push_back(ConnectionJob{connectionThread, accepted, client});
      spares.wake.notify_one();
      return 1;
    }
  }
  auto job = std::make_unique<ConnectionJob>(ConnectionJob{connectionThread, accepted, client});
  if (StartThread(RunConnections, job.get()) == 0) return 0;
  job.release();  // the thread owns it now
  return 1;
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
    const std::string client = SocketPeerIPv4(accepted);
    if (TakeClientSlot(client) == 0) {
      DebugLog(realm, "Connection from %s closed: it holds %u connections already", client.c_str(),
               ClientCap());
      CloseSocket(accepted);
      continue;
    }
    // The other listener may have taken the free slot since the wait above.
    if (WaitForConnectionSlot(true) == 0) {
      ReleaseClientSlot(client);
      CloseSocket(accepted);
      break;
    }
    IncrementActiveThreads();
    if (DispatchConnection(connectionThread, accepted, client) == 0) {
      DecrementActiveThreads();
      ReleaseConnectionSlot();
      ReleaseClientSlot(client);
      WriteDebugLog(realm, "Error starting thread");
      CloseSocketGracefully(accepted, gSettings.stopFlag);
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

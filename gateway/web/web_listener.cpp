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
// it is accepted.  The gateway's own host (127.0.0.1) has a larger share,
// [TOLVA] `WebMaxLocalConnections` (half of the threads unless set): the
// relay's loopback sends and local applications come from there.  Even
// set higher, that share leaves a whole client share free, so that a
// local program stuck or hostile cannot take every thread from the
// clients elsewhere.  Together with the header and body deadlines of
// ProcessRead this keeps clients trickling many slow bodies from taking
// every thread from the others for long.
//
// A connection thread that has served its connection waits a while for the
// next one before it ends: starting and ending a thread costs more than a
// short request takes.  Each waiting thread sleeps on a wake-up of its
// own and the listener hands a connection to exactly one of them (the one
// that went idle last, whose stack is still warm), so no hand-off wakes
// more than the thread that takes it.  Each connection still has a thread
// to itself, and the cap counts connections, not waiting threads.
//
// The accept loop and both counts are core/base/connection_listener.h's,
// which the relay's listeners run too; the caps' values and the connection
// threads are the gateway's own, here.
//
// The listener takes the peer's address from the accept itself and hands
// it on with the socket, so neither it nor the connection thread asks the
// system for it again.
#include "gateway/web/web_listener.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base/client_connections.h"
#include "core/base/connection_listener.h"
#include "core/base/debug_log.h"
#include "core/base/library_binding.h"
#include "core/base/thread_table.h"
#include "core/gateway/gateway_settings.h"
#include "gateway/web/web_connection.h"
#include "platform/clock.h"
#include "platform/threads.h"

namespace {

constexpr size_t kTlsErrorSize = 2048;  // Corvin's error text and its NUL

int Stopping() {
  return gSettings.stopFlag.load() != 0 ? 1 : 0;
}

int ConnectionCap() {
  return static_cast<int>(std::clamp<uint32_t>(gSettings.webMaxConnections, 1, INT_MAX));
}

// The connection threads of both listeners against the cap, and the
// connections each client address holds.  Never destroyed, like the spare
// threads' place below: a connection thread may still give its counts back
// while the process ends.
ListenerCounts& Counts() {
  static ListenerCounts& counts = KeepListenerCounts(ConnectionCap);
  return counts;
}

uint32_t ClientCap() {
  return std::max<uint32_t>(gSettings.webMaxClientConnections, 1);
}

constexpr const char* kOwnHost = "127.0.0.1";

// The share of the host's own address: the setting, or half of the
// threads, but never so many that another client's share would not fit
// beside it (at most half the threads when one client may hold them all).
uint32_t LocalCap() {
  const uint32_t total = static_cast<uint32_t>(ConnectionCap());
  const uint32_t room =
      std::max<uint32_t>(total > ClientCap() ? total - ClientCap() : total / 2, 1);
  const uint32_t wanted =
      gSettings.webMaxLocalConnections != 0 ? gSettings.webMaxLocalConnections : total / 2;
  return std::clamp<uint32_t>(wanted, 1, room);
}

uint32_t CapOf(const std::string& client) {
  return client == kOwnHost ? LocalCap() : ClientCap();
}

// Connection threads between connections.  A waiting thread holds nothing
// (no socket, no thread number, not counted as running) and sleeps on its
// own wake-up until the listener hands it a connection, its lifetime
// ends, or the listeners end at the stop.  The process may also end while
// one still waits, which is why the waiting place is never destroyed.
constexpr uint32_t kSpareLifetimeMs = 10000;

struct ConnectionJob {
  bool tls = false;
  Socket socket = kInvalidSocket;  // kInvalidSocket: no connection, end the thread
  std::string client;              // the peer's address, whose slot the job holds
};

// One connection thread between connections.  The listener that takes the
// worker off the idle stack writes `job`, then sets `ready`: the worker is
// the only thread that ever waits on it, so the wake-up reaches it and no
// other.
struct ConnectionWorker {
  Event ready;  // auto-reset: one Set wakes this worker only
  ConnectionJob job;
};

// Worker records are never freed but kept for the next thread: a wake-up
// given just after its worker ended then finds a record still there (and
// at worst wakes the next thread that uses it, which waits on).
struct IdleWorkers {
  std::mutex lock;
  std::vector<ConnectionWorker*> stack;   // the one that went idle last on top
  std::vector<ConnectionWorker*> unused;  // records of threads that ended
};
IdleWorkers& Idle() {
  static IdleWorkers* idle = std::make_unique<IdleWorkers>().release();
  return *idle;
}

void HandJob(ConnectionWorker& worker, ConnectionJob job) {
  worker.job = std::move(job);
  worker.ready.Set();
}

// Puts `worker` on the idle stack and waits for its next connection.
// False when none came within its lifetime or the listeners ended.
bool TakeNextJob(ConnectionWorker& worker) {
  IdleWorkers& idle = Idle();
  {
    std::lock_guard<std::mutex> hold(idle.lock);
    idle.stack.push_back(&worker);
  }
  if (worker.ready.Wait(kSpareLifetimeMs) != kWaitSignalled) {
    {
      std::lock_guard<std::mutex> hold(idle.lock);
      auto it = std::find(idle.stack.begin(), idle.stack.end(), &worker);
      if (it != idle.stack.end()) {
        idle.stack.erase(it);
        return false;
      }
    }
    // A listener took this worker just as its time ran out: the
    // connection is on its way.
    worker.ready.Wait(kWaitForever);
  }
  return worker.job.socket != kInvalidSocket;
}

void ServeJob(const ConnectionJob& job);

void RunConnections(void* argument) {
  auto* worker = static_cast<ConnectionWorker*>(argument);
  do {
    ServeJob(worker->job);
  } while (TakeNextJob(*worker));
  IdleWorkers& idle = Idle();
  std::lock_guard<std::mutex> hold(idle.lock);
  idle.unused.push_back(worker);
}

// Hands an accepted connection to the idle thread on top of the stack, or
// starts one.  Result 1, or 0 when no thread could be started.
int DispatchConnection(bool tls, Socket accepted, const std::string& client) {
  IdleWorkers& idle = Idle();
  ConnectionWorker* worker = nullptr;
  {
    std::lock_guard<std::mutex> hold(idle.lock);
    if (!idle.stack.empty()) {
      worker = idle.stack.back();
      idle.stack.pop_back();
    }
  }
  if (worker != nullptr) {
    HandJob(*worker, ConnectionJob{tls, accepted, client});
    return 1;
  }
  {
    std::lock_guard<std::mutex> hold(idle.lock);
    if (!idle.unused.empty()) {
      worker = idle.unused.back();
      idle.unused.pop_back();
    }
  }
  if (worker == nullptr) worker = std::make_unique<ConnectionWorker>().release();  // kept for good
  worker->job = ConnectionJob{tls, accepted, client};
  if (StartThread(RunConnections, worker) != 0) return 1;
  std::lock_guard<std::mutex> hold(idle.lock);
  idle.unused.push_back(worker);
  return 0;
}

// Ends every idle connection thread: the listeners are gone, so none will
// get another connection.
void EndIdleWorkers() {
  IdleWorkers& idle = Idle();
  std::lock_guard<std::mutex> hold(idle.lock);
  for (ConnectionWorker* worker : idle.stack) HandJob(*worker, ConnectionJob{});
  idle.stack.clear();
}

// The listener counts each connection as running before its thread
// starts, so that the stop (which waits for the running-thread count to
// reach 0) cannot slip between this listener ending and the new thread
// registering; the connection thread drops that count and its slots when
// it is done.
int DispatchPlain(Socket accepted, const std::string& client) {
  IncrementActiveThreads();
  if (DispatchConnection(false, accepted, client) != 0) return 1;
  DecrementActiveThreads();
  return 0;
}

int DispatchTls(Socket accepted, const std::string& client) {
  IncrementActiveThreads();
  if (DispatchConnection(true, accepted, client) != 0) return 1;
  DecrementActiveThreads();
  return 0;
}

// The loop both listeners share.  The accept itself waits for the next
// connection: closing the listener at the stop shuts it down, which ends
// the accept.
void ListenLoop(Socket listener, const char* realm, bool tls) {
  ListenerRules rules;
  rules.realm = realm;
  rules.stopping = Stopping;
  rules.counts = &Counts();
  rules.clientCap = CapOf;
  rules.acceptStepMs = 0;
  rules.log = WriteDebugLog;
  rules.dispatch = tls ? DispatchTls : DispatchPlain;
  AcceptConnections(listener, rules);
  EndIdleWorkers();
}

// What every connection thread does last: its slot and the running count
// the listener took for it.
void EndConnectionThread() {
  Counts().slots.Release();
  DecrementActiveThreads();
}

// A plain connection: the request, then the slot given back.
void ServePlainConnection(Socket s, const std::string& client) {
  ServeConnection(s, nullptr, client);
  EndConnectionThread();
}

// A TLS connection: the session first; a socket whose handshake fails is
// closed unanswered.
void ServeTlsConnection(Socket s, const std::string& client) {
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
  ServeConnection(s, session, client);
  EndConnectionThread();
}

void ServeJob(const ConnectionJob& job) {
  if (job.tls) {
    ServeTlsConnection(job.socket, job.client);
  } else {
    ServePlainConnection(job.socket, job.client);
  }
  Counts().clients.Release(job.client);
}

}  // namespace

int GetWebConnectionCount() {
  return Counts().slots.Running();
}

void ThreadListenForConnections(void* argument) {
  BeginWorkerThread("ThreadListenForConnections");
  ListenLoop(ArgumentSocket(argument), "ThreadListenForConnections", false);
  EndWorkerThread();
}

void ThreadListenForSSLConnections(void* argument) {
  // The description keeps the spelling the status pages and logs know.
  BeginWorkerThread("ThreadLsitenForSSLConnections");
  ListenLoop(ArgumentSocket(argument), "ThreadListenForSSLConnections", true);
  EndWorkerThread();
}

void ThreadProcessConnection(void* argument) {
  Socket s = ArgumentSocket(argument);
  ServePlainConnection(s, SocketPeerIPv4(s));
}

void ThreadProcessSSLConnection(void* argument) {
  Socket s = ArgumentSocket(argument);
  ServeTlsConnection(s, SocketPeerIPv4(s));
}

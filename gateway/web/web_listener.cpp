// Web listener threads and the socket helpers of the web interface.
#include "gateway/web/web_listener.h"

#include <sys/socket.h>

#include "core/debug_log.h"
#include "core/gateway_settings.h"
#include "core/thread_table.h"
#include "gateway/web/web_connection.h"
#include "platform/clock.h"
#include "platform/threads.h"

namespace {

constexpr uint32_t kListenWaitMs = 30000;
constexpr uint32_t kDrainLimitMs = 60000;
constexpr uint32_t kDrainWaitMs = 5000;
constexpr uint32_t kDrainPauseMs = 100;
constexpr size_t kDrainReadBytes = 500;

int Stopping() { return gSettings.stopFlag.load() != 0 ? 1 : 0; }

// The loop both listeners share.  The listener counts each connection as
// running before its thread starts, so that the stop (which waits for the
// running-thread count to reach 0) cannot slip between this listener ending
// and the new thread registering; the connection thread drops that count
// when it is done.
void ListenLoop(Socket listener, const char* realm, ThreadProc connectionThread) {
  while (!Stopping()) {
    int ready = WaitReadable(listener, kListenWaitMs);
    if (ready < 0) break;
    if (ready == 0) continue;
    Socket accepted = AcceptConnection(listener);
    if (accepted == kInvalidSocket) continue;
    IncrementActiveThreads();
    if (StartThread(connectionThread, SocketArgument(accepted)) == 0) {
      DecrementActiveThreads();
      WriteDebugLog(realm, "Error starting thread");
      CloseSocketGracefully(accepted);
    }
  }
}

}  // namespace

void ThreadListenForConnections(void* argument) {
  BeginWorkerThread("ThreadListenForConnections");
  ListenLoop(ArgumentSocket(argument), "ThreadListenForConnections", ThreadProcessConnection);
  EndWorkerThread();
}

void ThreadListenForSSLConnections(void* argument) {
  // The description keeps the spelling the status pages and logs know.
  BeginWorkerThread("ThreadLsitenForSSLConnections");
  ListenLoop(ArgumentSocket(argument), "ThreadListenForSSLConnections",
             ThreadProcessSSLConnection);
  EndWorkerThread();
}

void ThreadProcessConnection(void* argument) {
  InternalProcessConnection(ArgumentSocket(argument), nullptr);
  DecrementActiveThreads();  // the count the listener took for this thread
}

void ThreadProcessSSLConnection(void* argument) {
  Socket s = ArgumentSocket(argument);
  // Waiting for its real form: the TLS handshake needs Corvin, which is not
  // bound yet, so the TLS listener is never opened and no session can start.
  WriteDebugLog("ThreadProcessSSLConnection", "TLS library not available");
  CloseSocketGracefully(s);
  DecrementActiveThreads();
}

int CloseSocketGracefully(Socket s) {
  if (s == kInvalidSocket) return -1;
  // At stop nothing waits for peers; AbortSocket also wakes a listener
  // thread blocked on this socket.
  if (Stopping()) return AbortSocket(s);
  ShutdownSend(s);
  uint32_t start = GetTickCount32();
  const char* outcome = "time limit reached";
  char discard[kDrainReadBytes];
  for (;;) {
    if (Stopping()) {
      outcome = "service stopping";
      break;
    }
    if (TicksSince(start) >= kDrainLimitMs) break;
    int ready = WaitReadable(s, kDrainWaitMs);
    if (ready < 0) {
      outcome = "wait failed";
      break;
    }
    if (ready > 0) {
      long got = RecvBytes(s, discard, sizeof discard);
      if (got == 0) {
        outcome = "closed by peer";
        break;
      }
      if (got < 0) {
        outcome = "receive failed";
        break;
      }
    }
    SleepMs(kDrainPauseMs);
  }
  DebugLog("WaitForSocketClose", "Socket close wait ended, %s after %u ms", outcome,
           TicksSince(start));
  return CloseSocket(s);
}

int IsSocketAlive(Socket s) {
  int ready = WaitReadable(s, 0);
  if (ready == 0) return 1;
  if (ready < 0) return 0;
  // Readable: bytes waiting means alive, none means the peer closed.  The
  // socket is known readable, so the peek returns at once.
  char probe = 0;
  return ::recv(s, &probe, 1, MSG_PEEK) > 0 ? 1 : 0;
}

int SendData(Socket s, void* tlsSession, const void* data, size_t length) {
  // Sessions exist only once Corvin is bound; until then every send is plain.
  (void)tlsSession;
  const char* next = static_cast<const char*>(data);
  size_t left = length;
  while (left > 0) {
    long sent = SendBytes(s, next, left);
    if (sent <= 0) {
      WriteDebugLog("SendData", "Error on send data");
      return 0;
    }
    next += sent;
    left -= static_cast<size_t>(sent);
  }
  return 1;
}

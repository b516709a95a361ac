// Web listener threads and the connection threads they start.
#include "gateway/web/web_listener.h"

#include "core/base/debug_log.h"
#include "core/base/gateway_settings.h"
#include "core/base/thread_table.h"
#include "gateway/web/web_connection.h"
#include "platform/threads.h"

namespace {

constexpr uint32_t kListenWaitMs = 30000;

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

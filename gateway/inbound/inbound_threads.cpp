// Inbound thread procedures.  The queue and receipt workers run their
// loops from inbound_queue.h and receipt_processing.h, the SMPP listeners
// hand each connection to a session of smpp_server_session.h, the MMS
// retrieval threads run mms_retrieval.h's loop.  The WAP push datagram
// receiver is in its least working form, marked as waiting for its real
// form: it holds its place in the thread table and in the stop order, and
// takes datagrams off the wire so that peers are not left hanging.
#include "gateway/inbound/inbound_threads.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/debug_log.h"
#include "core/base/socket_utils.h"
#include "core/base/thread_table.h"
#include "core/gateway/gateway_settings.h"
#include "gateway/inbound/inbound_events.h"
#include "gateway/inbound/inbound_queue.h"
#include "gateway/inbound/mms_retrieval.h"
#include "gateway/inbound/receipt_processing.h"
#include "gateway/inbound/smpp_server_session.h"
#include "platform/clock.h"
#include "platform/shared_file.h"
#include "platform/sockets.h"
#include "platform/threads.h"

namespace {

constexpr uint32_t kListenWaitMs = 30000;
constexpr uint32_t kDatagramWaitMs = 60000;
constexpr size_t kMaxDatagramBytes = 8192;

int Stopping() { return gSettings.stopFlag.load() != 0 ? 1 : 0; }

// The listener loop of both SMPP ports: every accepted connection gets a
// session thread of `session`'s kind, which owns the socket from then on.
void ListenForSmppConnections(Socket listener, ThreadProc session) {
  while (!Stopping()) {
    int ready = WaitReadable(listener, kListenWaitMs);
    if (ready < 0) break;  // the listening socket was closed at the stop
    if (ready == 0) continue;
    Socket accepted = AcceptConnection(listener);
    if (accepted == kInvalidSocket) continue;
    // Every connection holds a thread until it binds: beyond the cap a new
    // one is closed at once, before it costs a thread.
    const std::string address = SocketPeerIPv4(accepted);
    if (TakeSmppUnboundSlot(address) == 0) {
      DebugLog("ThreadListenForSMPPConnections",
               "Too many connections waiting for their bind; closing the one from %s",
               address.c_str());
      AbortSocket(accepted);
      continue;
    }
    if (StartThread(session, SocketArgument(accepted)) == 0) {
      DebugLog("ThreadListenForSMPPConnections", "Error starting thread");
      ReleaseSmppUnboundSlot(address);
      CloseSocketGracefully(accepted, gSettings.stopFlag);
    }
  }
}

}  // namespace

void ThreadListenForSMPPConnections(void* argument) {
  BeginWorkerThread("ThreadListenForSMPPConnections");
  ListenForSmppConnections(ArgumentSocket(argument), ThreadProcessSMPPConnection);
  EndWorkerThread();
}

void ThreadListenForSSLSMPPConnections(void* argument) {
  BeginWorkerThread("ThreadListenForSSLSMPPConnections");
  ListenForSmppConnections(ArgumentSocket(argument), ThreadProcessSSLSMPPConnection);
  EndWorkerThread();
}

void ThreadReceiveWAPPushUDP(void* argument) {
  BeginWorkerThread("ThreadReceiveWAPPushUDP");
  Socket s = ArgumentSocket(argument);
  std::vector<char> datagram(kMaxDatagramBytes);
  while (!Stopping()) {
    int ready = WaitReadable(s, kDatagramWaitMs);
    if (ready < 0) break;
    if (ready == 0) continue;
    long got = RecvBytes(s, datagram.data(), datagram.size());
    if (got < 0) break;
    // Waiting for its real form (WAP push receiver): the datagram is shown
    // in the debug log and dropped.
    DebugHexDump("ThreadReceiveWAPPushUDP", datagram.data(), static_cast<size_t>(got));
  }
  EndWorkerThread();
}

void ThreadProcessInboundSMS(void* argument) {
  BeginWorkerThread("ThreadProcessInboundSMS");
  RunInboundQueueWorker(static_cast<int>(reinterpret_cast<uintptr_t>(argument)));
  EndWorkerThread();
}

void ThreadProcessInboundReceipts(void*) {
  BeginWorkerThread("ThreadProcessInboundReceipts");
  RunReceiptWorker();
  EndWorkerThread();
}

// The argument is a heap copy of the link's name, the thread's own from
// its start, whose directory StartInboundMMSThread reserved; null (from the
// start-up) serves the "MMSINQ" directory itself and reserves it here.
void ThreadProcessInboundMMS(void* argument) {
  BeginWorkerThread("ThreadProcessInboundMMS");
  std::unique_ptr<std::string> link(static_cast<std::string*>(argument));
  RunInboundMmsRetrieval(link ? *link : std::string(), gSettings.stopFlag, link != nullptr);
  EndWorkerThread();
}

int StartInboundMMSThread(const char* linkName) {
  const std::string name = linkName != nullptr ? linkName : "";
  // The directory's thread holds its lock file without delete sharing, so
  // the platform refuses the delete exactly while that thread lives; a
  // lock left by a thread that died goes, and a new thread starts.
  int error = kErrNone;
  const std::string lock = GetMMSInQueueDir(name) + kMmsInQueueLockName;
  if (!DeleteSharedFile(lock, &error) && error == kErrSharingViolation) return 0;
  if (ReserveInboundMmsDir(name) == 0) return 0;  // a thread of ours is starting
  auto argument = std::make_unique<std::string>(name);
  if (StartThread(ThreadProcessInboundMMS, argument.get()) == 0) {
    ReleaseInboundMmsDir(name);
    return 0;
  }
  argument.release();
  return 1;
}

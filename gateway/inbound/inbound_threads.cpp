// Inbound thread procedures.  The queue and receipt workers run their
// loops from inbound_queue.h and receipt_processing.h, the SMPP listeners
// hand each connection to a session of smpp_server_session.h, the MMS
// retrieval threads run mms_retrieval.h's loop, and the WAP push receiver
// hands each datagram to wap_push_udp.h.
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
#include "gateway/inbound/wap_push_udp.h"
#include "platform/clock.h"
#include "platform/shared_file.h"
#include "platform/sockets.h"
#include "platform/threads.h"

namespace {

constexpr uint32_t kListenWaitMs = 30000;
constexpr uint32_t kDatagramWaitMs = 60000;

int Stopping() {
  return gSettings.stopFlag.load() != 0 ? 1 : 0;
}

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
      // At once: a wait for the client's close here would stop the listener.
      AbortSocket(accepted);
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
  const std::string& allowFrom = gSettings.listenMMSNotificationIPAllowFrom;
  if (allowFrom.empty()) {
    DebugLog("ThreadReceiveWAPPushUDP",
             "Datagrams to port 2948 are taken from every sender "
             "(ListenMMSNotificationIPAllowFrom is empty)");
  } else {
    DebugLog("ThreadReceiveWAPPushUDP", "Datagrams to port 2948 are taken only from %s",
             allowFrom.c_str());
  }
  std::vector<unsigned char> datagram(kMaxWapPushDatagram);
  while (!Stopping()) {
    int ready = WaitReadable(s, kDatagramWaitMs);
    if (ready < 0) break;  // the socket was closed at the stop
    if (ready == 0) continue;
    std::string sender;
    long got = RecvDatagram(s, datagram.data(), datagram.size(), sender);
    if (got <= 0) continue;
    if (IsWapPushSenderAllowed(sender, allowFrom) == 0) {
      DebugLog("ThreadReceiveWAPPushUDP", "Datagram of %ld bytes from %s not taken", got,
               sender.c_str());
      continue;
    }
    ProcessWAPPushPacket(s, sender, datagram.data(), static_cast<size_t>(got));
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

// Inbound thread procedures.  The queue and receipt workers run their
// loops from inbound_queue.h and receipt_processing.h, the SMPP listeners
// hand each connection to a session of smpp_server_session.h; the others are in
// their least working forms, each marked as waiting for its real form:
// they hold their place in the thread table and in the stop order, but
// process nothing yet.  The WAP push receiver hands each datagram to
// wap_push_udp.h.
#include "gateway/inbound/inbound_threads.h"

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/debug_log.h"
#include "core/base/socket_utils.h"
#include "core/base/thread_table.h"
#include "core/gateway/gateway_settings.h"
#include "gateway/inbound/inbound_events.h"
#include "gateway/inbound/inbound_queue.h"
#include "gateway/inbound/receipt_processing.h"
#include "gateway/inbound/smpp_server_session.h"
#include "gateway/inbound/wap_push_udp.h"
#include "platform/clock.h"
#include "platform/sockets.h"
#include "platform/threads.h"

namespace {

constexpr uint32_t kListenWaitMs = 30000;
constexpr uint32_t kDatagramWaitMs = 60000;
// The MMS worker wakes at this interval to see the stop.
constexpr uint32_t kWorkerWaitMs = 1000;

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

// Waiting for its real form (MMS retrieval over a modem link).
void ThreadProcessInboundMMS(void*) {
  BeginWorkerThread("ThreadProcessInboundMMS");
  while (!Stopping()) SleepMs(kWorkerWaitMs);
  EndWorkerThread();
}

int StartInboundMMSThread(const char* linkName) {
  DebugLog("StartInboundMMSThread", "%s", linkName != nullptr ? linkName : "");
  return StartThread(ThreadProcessInboundMMS, nullptr);
}

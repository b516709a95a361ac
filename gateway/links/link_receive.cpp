// The receive threads of the link engine.  The SMPP receiver connects with
// the link's own connect path (ConnectSmppLink) on a copy of the settings
// whose ports are the receiver's and whose bind is bind_receiver; its
// session loop only keeps the connection alive, takes the deliveries the
// receive queue holds for the link, and lets the library read.
#include "gateway/links/link_receive.h"

#include <strings.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "core/base/activity_logs.h"
#include "core/base/debug_log.h"
#include "core/base/library_binding.h"
#include "core/base/recipients.h"
#include "core/base/settings_keys.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "core/base/thread_table.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_scan.h"
#include "gateway/inbound/inbound_routing.h"
#include "gateway/inbound/inbound_sms.h"
#include "gateway/inbound/route_selection.h"
#include "gateway/links/async_submit_queue.h"
#include "gateway/links/smpp_link.h"
#include "gateway/links/ucp_cimd_link.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"

namespace {

constexpr char kReceiverRealm[] = "ThreadProcessSMPPReceive";
constexpr char kAsyncRealm[] = "ThreadProcessSMPPReceiveAsyncQ";
constexpr char kReceiveEventKind[] = "SmppReceiveAsync";
constexpr uint32_t kAsyncEventWaitMs = 5000;
constexpr uint32_t kAsyncPollMs = 100;
constexpr uint32_t kStopWaitMs = 15000;
constexpr uint32_t kAsyncStartWaitMs = 60000;
constexpr uint32_t kListenerWaitMs = 30000;
constexpr int kListenBacklog = 100;

// Two flags end a thread: the one for the whole gateway and the one in its own record, which the
// Stop functions below set.
bool Stopping(const std::atomic<int>& stop) {
  return gSettings.stopFlag.load() != 0 || stop.load() != 0;
}

// The bounds the receive keys are read with: [TOLVA] switches and counts,
// and a link's own keys (its allowed-sender list among them).
constexpr unsigned kTolvaKeyBound = 100;
constexpr unsigned kLinkKeyBound = 512;

// Text that does not start with a number gives 0, which StartSmppReceivers takes as a key that is
// not set.
uint32_t Number(const std::string& text) {
  return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

// The async threads build their event's name from the cut link name and StopSmppReceivers signals
// by the same one, so both sides must cut alike.
std::string CutName(const std::string& name) {
  return name.size() > kReceiverLinkNameCharacters ? name.substr(0, kReceiverLinkNameCharacters)
                                                   : name;
}

// Waits in 100-ms steps, at most `limitMs`, until `done` holds.
template <typename Done>
bool WaitUntil(Done done, uint32_t limitMs) {
  // The condition is tested before the limit, so one that already holds returns true at once, even
  // with a limit of 0. It runs again at every step, which StopSmppReceivers uses to repeat its
  // signal.
  const uint32_t start = GetTickCount32();
  while (!done()) {
    if (TicksSince(start) >= limitMs) return false;
    SleepMs(100);
  }
  return true;
}

template <typename Record>
void* HandOver(const std::shared_ptr<Record>& record) {
  // A thread takes a single void pointer, so a copy of the shared_ptr travels on the heap. That
  // copy keeps the record alive even if the starter lets go of its own before the thread runs, and
  // TakeOver frees it.
  return std::make_unique<std::shared_ptr<Record>>(record).release();
}

template <typename Record>
std::shared_ptr<Record> TakeOver(void* argument) {
  // The holder is freed on return while the returned copy keeps the record alive. It may be taken
  // once only, since a second call would use freed memory; a null argument gives a null record.
  std::unique_ptr<std::shared_ptr<Record>> held(static_cast<std::shared_ptr<Record>*>(argument));
  return held ? *held : nullptr;
}

void RecordReRoute(std::string_view path, std::string_view route, std::string_view sender,
                   std::string_view recipient, int binary, std::string_view serviceType) {
  // Packs the loose arguments of the inbound route recorder into the query form MessageRoutesAdd
  // takes. RegisterLinkReceiveCallbacks installs this function.
  RouteQuery query;
  query.sender = sender;
  query.recipient = recipient;
  query.binary = binary;
  query.serviceType = serviceType;
  MessageRoutesAdd(path, route, query);
}

// --- SMPP receiver --------------------------------------------------------------

void ReportReceiverFailure(const std::string& linkName, const std::string& text,
                           uint32_t& failures) {
  WriteOutLog("System", "", linkName.c_str(), text.c_str(), 0, 0, 0, "", "", "", "", "");
  DebugLog(kReceiverRealm, "%s", text.c_str());
  // The count sets the next retry time in ThreadProcessSMPPReceive, which puts it back to 0 once a
  // connect succeeds.
  ++failures;
}

// The receiver's view of the link's settings: its own ports, bound as
// receiver.
SmppLinkSettings ReceiverSettings(const SmppLinkSettings& link) {
  // The connect path takes its ports from the sender fields, so the receiver's are placed there.
  // Working on a copy leaves the thread's own settings as loaded, which the later reload checks
  // rely on.
  SmppLinkSettings receiver = link;
  receiver.senderLocalPort = link.receiverLocalPort;
  receiver.senderServerPort = link.receiverServerPort;
  receiver.receiveOnly = true;
  return receiver;
}

// The shared connect path words its errors for the sender, so the first mention of the port is
// reworded for the log. An empty text passes unchanged and still means success.
std::string ReceiverText(std::string text) {
  static constexpr char kSender[] = "SMPP sender port";
  const size_t at = text.find(kSender);
  if (at != std::string::npos) text.replace(at, sizeof kSender - 1, "SMPP receiver port");
  return text;
}

// One bound receiver session: keep-alive, queued deliveries, the reader.
void ServeReceiver(const LinkReceiverRecord& record, const std::string& section,
                   SmppLinkSettings& settings, SmppLinkSession& session) {
  const KerrinLibrary* kerrin = GetKerrinLibrary();
  const char* name = record.linkName.c_str();
  uint32_t lastActivity = GetTickCount32();
  int error = 0;
  // A failed call, a stop or a link the library reports as down ends the session. The caller then
  // closes it and decides about a new one.
  while (error == 0 && !Stopping(record.stop) &&
         kerrin->SMPPCheckLinkStatus(session.socket, session.tls, name) != 0) {
    // The time moves on only with a successful enquiry, so the interval runs from one enquiry to
    // the next whatever else arrives. A keepAliveMs of 0 sends none and also skips the reload
    // check below.
    if (settings.keepAliveMs != 0 &&
        (error != 0 || TicksSince(lastActivity) > settings.keepAliveMs)) {
      error = kerrin->SMPPEnquireLink(session.socket, session.tls, name, 0) != 0 ? 1 : 0;
      if (error == 0) lastActivity = GetTickCount32();
      // Changed settings, the keep-alive interval among them, can take effect here without ending
      // the session.
      CheckReloadSmppSet(-1, section, settings);
    }
    kerrin->SMPPReceiveFromAsyncQ(name);
    // Skipped after a failed enquiry, so its error cannot be overwritten and the loop ends.
    if (error == 0) kerrin->SMPPYield(session.socket, session.tls, name, 0, 1, &error);
  }
}

// --- UCP and CIMD listeners --------------------------------------------------------

// An accepted connection and the name of the link it delivers for.
struct ReceiveConnection {
  Socket socket = kInvalidSocket;
  std::string linkName;
};

// What differs between the two listeners. The serve pointer is also the tag by which RunListener
// and ServeConnection tell CIMD from UCP, so it must stay the matching connection function.
struct ListenerKind {
  const char* name;        // "UCP" or "CIMD"
  const char* realm;       // the listener thread's name
  const char* connection;  // the connection thread's name
  ThreadProc serve;
};
const ListenerKind kUcpListener{"UCP", "ThreadProcessUCPReceive",
                                "ThreadProcessUCPReceiveConnection",
                                ThreadProcessUCPReceiveConnection};
const ListenerKind kCimdListener{"CIMD", "ThreadProcessCIMDReceive",
                                 "ThreadProcessCIMDReceiveConnection",
                                 ThreadProcessCIMDReceiveConnection};

void ReportListenerFailure(const ListenerKind& kind, const std::string& linkName,
                           const char* what) {
  char text[200];
  std::snprintf(text, sizeof text, "%s Receive Failure -- %s", kind.name, what);
  WriteOutLog("System", "", linkName.c_str(), text, 0, 0, 0, "", "", "", "", "");
  DebugLog(kind.realm, "%s", text);
}

void RunListener(const ListenerKind& kind, void* argument) {
  // Each worker thread pairs this with EndWorkerThread on every way out, the one without a record
  // included.
  BeginWorkerThread(kind.realm);
  const std::shared_ptr<LinkReceiverRecord> record = TakeOver<LinkReceiverRecord>(argument);
  if (record) {
    const std::string section = MakeLinkSectionName(record->linkName);
    UcpLinkSettings settings;
    if (kind.serve == ThreadProcessCIMDReceiveConnection)
      LoadCimdSet(section, settings);
    else
      LoadUcpSet(section, settings);
    // Port 0 means no listener. The upper bound guards the cast to 16 bits, where 65537 would turn
    // into port 1. Outside the range the thread just marks itself ended.
    if (settings.receivePort != 0 && settings.receivePort <= 0xFFFF) {
      int stage = 0, error = 0;
      const Socket listener =
          TcpListen(settings.bindIP, static_cast<uint16_t>(settings.receivePort), kListenBacklog,
                    &stage, &error);
      if (listener == kInvalidSocket) {
        ReportListenerFailure(kind, record->linkName,
                              stage == 1   ? "General Socket Error"
                              : stage == 2 ? "Socket Bind Error"
                                           : "Socket listen Error");
      } else {
        DebugLog(kind.realm, "%s Receive started on port %u", kind.name, settings.receivePort);
        // Waits of a second, not of the whole 30, notice the stop sooner.
        while (!Stopping(record->stop)) {
          // A negative result ends the listener, while 0 means that the second passed without a
          // connection and leads back to the stop test.
          const int ready = WaitReadable(listener, kListenerWaitMs / 30);
          if (ready < 0) break;
          if (ready == 0) continue;
          std::string peer;
          const Socket accepted = AcceptConnection(listener, &peer);
          if (accepted == kInvalidSocket) continue;
          // The address is checked before a thread is started, so a refused peer costs a log entry
          // and a closed socket but no protocol work.
          if (IsAllowedReceiveAddress(record->linkName, peer) == 0) {
            char text[300];
            std::snprintf(
                text, sizeof text,
                "%s Receive -- connection from %s refused: not an address of the link's SMSC",
                kind.name, peer.c_str());
            WriteOutLog("System", "", record->linkName.c_str(), text, 0, 0, 0, "", "", "", "", "");
            DebugLog(kind.realm, "%s", text);
            CloseSocket(accepted);
            continue;
          }
          // Each connection gets a record of its own with a copy of the name, so its thread does
          // not depend on the listener's record, which may be gone first.
          auto connection = std::make_shared<ReceiveConnection>();
          connection->socket = accepted;
          connection->linkName = record->linkName;
          void* handed = HandOver(connection);
          // Once the thread has started it owns the socket and closes it at its end. If it did not
          // start, both the handed holder and the socket are still this loop's to release.
          if (StartThread(kind.serve, handed) != 1) {
            TakeOver<ReceiveConnection>(handed);  // frees it
            DebugLog(kind.realm, "Error starting thread");
            CloseSocket(accepted);
          }
        }
        CloseSocket(listener);
      }
    }
    // Set after the listening socket is closed, so whoever waits in StopLinkReceiveListener and
    // sees it knows that the port is no longer held by this thread.
    record->ended.store(1);
  }
  EndWorkerThread();
}

// The connection from the SMSC, read by the protocol library, which calls
// the receive callback for every message under the link's name, so that
// the receipts among them resolve as those on the link's own connection.
void ServeConnection(const ListenerKind& kind, void* argument) {
  BeginWorkerThread(kind.connection);
  const std::shared_ptr<ReceiveConnection> connection = TakeOver<ReceiveConnection>(argument);
  if (connection) {
    const Socket socket = connection->socket;
    // The pointer stays valid because connection holds the string until the end of this block.
    const char* name = connection->linkName.c_str();
    DebugLog(kind.connection, "Processing %s connection from %s...\n", kind.name,
             SocketPeerIPv4(socket).c_str());
    if (kind.serve == ThreadProcessCIMDReceiveConnection) {
      // When the protocol library is not in use, nothing is read and the connection is closed
      // straight away; the UCP branch does the same.
      if (const FenwickLibrary* cimd = FenwickInUse()) {
        // A lost link or the gateway's stop ends the reading. The listener's own stop flag is not
        // looked at here, so a connection can outlast its listener.
        while (gSettings.stopFlag.load() == 0 && cimd->CIMDCheckLinkStatus(name, socket) != 0)
          cimd->CIMDYield(name, socket, 1);
      }
    } else if (const EmberlyLibrary* ucp = EmberlyInUse()) {
      while (gSettings.stopFlag.load() == 0 && ucp->UCPCheckLinkStatus(socket, name) != 0)
        ucp->UCPYield(socket, name, 1);
    }
    CloseSocketGracefully(socket, gSettings.stopFlag);
    DebugLog(kind.connection, "Releasing Connection");
  }
  EndWorkerThread();
}

}  // namespace

int SmppAsyncReceiveRunning(const SmppAsyncReceiveRecord& record) {
  // The count is a plain value changed by several threads, so it is read under the lock they
  // change it with.
  std::lock_guard<std::mutex> hold(SmppAsyncQueueLock());
  return record.running;
}

// Runs before the SMPP receiver threads are started, so that the first message read finds its
// callback. A library that is not there is left out, and the others are still registered.
void RegisterLinkReceiveCallbacks() {
  SetInboundRouteRecorder(RecordReRoute);
  if (const KerrinLibrary* kerrin = GetKerrinLibrary())
    kerrin->SMPPSetReceiveMessageCallback(SMPPReceiveMessageCallback);
  if (const EmberlyLibrary* ucp = GetEmberlyLibrary())
    ucp->UCPSetReceiveMessageCallback(UCPReceiveMessageCallback);
  if (const FenwickLibrary* cimd = GetFenwickLibrary()) {
    // The extended callback is an optional entry of the library, so the plain one is used when the
    // pointer is null.
    if (cimd->CIMDSetReceiveMessageCallbackEx != nullptr)
      cimd->CIMDSetReceiveMessageCallbackEx(CIMDReceiveMessageCallbackEx);
    else
      cimd->CIMDSetReceiveMessageCallback(CIMDReceiveMessageCallback);
  }
}

// Connects, serves the session until it ends, waits for the retry time and starts over, until a
// stop is asked for. The settings live across the rounds and are checked for changes before each
// new attempt.
void ThreadProcessSMPPReceive(void* argument) {
  BeginWorkerThread(kReceiverRealm);
  const std::shared_ptr<LinkReceiverRecord> record = TakeOver<LinkReceiverRecord>(argument);
  if (!record) {
    EndWorkerThread();
    return;
  }
  const std::string section = MakeLinkSectionName(record->linkName);
  SmppLinkSettings settings;
  LoadSmppSet(section, settings);
  uint32_t failures = 0;
  while (!Stopping(record->stop)) {
    // Declared inside the loop so that each attempt starts with a fresh session and no socket or
    // TLS state from the last one.
    SmppLinkSession session;
    const std::string failure =
        ReceiverText(ConnectSmppLink(record->linkName, ReceiverSettings(settings), session));
    if (!failure.empty()) {
      ReportReceiverFailure(record->linkName, failure, failures);
    } else {
      failures = 0;
      ServeReceiver(*record, section, settings, session);
      CloseSmppLink(record->linkName, session);
    }
    if (Stopping(record->stop)) break;
    // A session that connected and then ended leaves the count at 0. Raising it to 1 makes the
    // reconnect wait as after a first failure.
    if (failures == 0) failures = 1;
    // The retry time is a point on the clock, waited for in steps of a second so that a stop is
    // noticed on the way.
    const time_t next = GetNextInitRetryTime(failures, record->linkName.c_str());
    while (!Stopping(record->stop) && GetClockSeconds() < next) SleepMs(1000);
    CheckReloadSmppSet(-1, section, settings);
  }
  // The last use of the record, on which StopSmppReceivers waits.
  record->ended.store(1);
  EndWorkerThread();
}

// One of several threads that may serve the same link. Each takes deliveries from the link's
// receive queue, then sleeps until the link's event is signalled or its wait runs out.
void ThreadProcessSMPPReceiveAsyncQ(void* argument) {
  BeginWorkerThread(kAsyncRealm);
  const std::shared_ptr<SmppAsyncReceiveRecord> record = TakeOver<SmppAsyncReceiveRecord>(argument);
  if (!record) {
    EndWorkerThread();
    return;
  }
  Event* event = nullptr;
  std::string name;
  {
    std::lock_guard<std::mutex> hold(SmppAsyncQueueLock());
    name = CutName(record->linkName);
    // The threads of a link share one event by name. When creating it gives null, the thread tries
    // to open it instead, and when that fails too it falls back to polling every 100 ms.
    event = static_cast<Event*>(CreateEventForInterface(kReceiveEventKind, name.c_str()));
    if (event == nullptr)
      event = static_cast<Event*>(OpenEventForInterface(kReceiveEventKind, name.c_str()));
    // Counting itself in is what ends the wait in StartSmppReceivers.
    ++record->running;
  }
  const KerrinLibrary* kerrin = GetKerrinLibrary();
  while (!Stopping(record->stop)) {
    // The queue is read before the first wait, so deliveries that arrived before this thread need
    // no new signal.
    if (kerrin != nullptr) kerrin->SMPPReceiveFromAsyncQ(name.c_str());
    // The wait is bounded to 5 seconds, so a stop is noticed even when no signal comes.
    if (event != nullptr)
      event->Wait(kAsyncEventWaitMs);
    else
      SleepMs(kAsyncPollMs);
  }
  {
    std::lock_guard<std::mutex> hold(SmppAsyncQueueLock());
    // The count and the end mark change under one lock hold, so the thread that brings the count
    // to 0 is the one that sets it.
    --record->running;
    if (record->running == 0) record->ended.store(1);
  }
  EndWorkerThread();
}

void ThreadProcessUCPReceive(void* argument) {
  RunListener(kUcpListener, argument);
}
void ThreadProcessCIMDReceive(void* argument) {
  RunListener(kCimdListener, argument);
}
void ThreadProcessUCPReceiveConnection(void* argument) {
  ServeConnection(kUcpListener, argument);
}
void ThreadProcessCIMDReceiveConnection(void* argument) {
  ServeConnection(kCimdListener, argument);
}

void StartSmppReceivers(const std::string& linkName, const std::string& section,
                        uint32_t transmitter, const SmppLinkSettings& settings,
                        SmppLinkReceivers& receivers) {
  // Starts from empty records, so whatever is not started below stays null and StopSmppReceivers
  // passes over it.
  receivers = SmppLinkReceivers();
  RegisterLinkReceiveCallbacks();
  // A separate receiver is needed only when the link receives and its own connection does not
  // already do so, either as a single connection for both or as one that only receives.
  if (settings.receive && !settings.receiveSingleConnection && !settings.receiveOnly) {
    uint32_t count = Number(
        ReadSettingText(SettingsFile::kTolva, section.c_str(), "ReceiverCount", "", kLinkKeyBound));
    if (count == 0)
      count = Number(ReadSettingText(SettingsFile::kTolva, section.c_str(), "TransmitterCount", "",
                                     kLinkKeyBound));
    if (count == 0) count = 1;
    // With a count of 2, transmitters 1 and 2 each start a receiver and transmitter 3 starts none.
    // ReceiverCount decides first, then TransmitterCount, then 1.
    if (transmitter <= count) {
      auto record = std::make_shared<LinkReceiverRecord>();
      record->linkName = CutName(linkName);
      if (StartThread(ThreadProcessSMPPReceive, HandOver(record)) == 1)
        receivers.receiver = record;
      else
        DebugLog("ThreadProcessModem", "Error starting thread");
    }
  }
  // Both are required: the [TOLVA] switch and a window size other than 0 on this link.
  if (ParseBoolSetting(ReadTolvaKey("AsyncReceiveMessages", "", kTolvaKeyBound).c_str()) != 0 &&
      settings.windowSize != 0) {
    uint32_t threads = Number(ReadTolvaKey("AsyncCallbackThreads", "", kTolvaKeyBound));
    if (threads == 0) threads = 1;
    // All the async threads share this one record, so a single stop flag ends them together and
    // the running count covers them all.
    auto record = std::make_shared<SmppAsyncReceiveRecord>();
    record->linkName = CutName(linkName);
    uint32_t started = 0;
    for (uint32_t i = 0; i < threads; ++i)
      if (StartThread(ThreadProcessSMPPReceiveAsyncQ, HandOver(record)) == 1) ++started;
    // With no thread started the record is dropped, since nobody would ever count in and the wait
    // below would run its full minute.
    if (started != 0) {
      receivers.async = record;
      // Until a thread has counted itself in, a count of 0 would look to StopSmppReceivers like
      // threads that have already ended.
      WaitUntil(
          [&] { return SmppAsyncReceiveRunning(*record) > 0 || gSettings.stopFlag.load() != 0; },
          kAsyncStartWaitMs);
    }
  }
}

void StopSmppReceivers(SmppLinkReceivers& receivers) {
  if (receivers.receiver) {
    receivers.receiver->stop.store(1);
    // The receiver and the async threads each get up to 15 seconds, one after the other, so this
    // function can take about 30.
    if (!WaitUntil([&] { return receivers.receiver->ended.load() != 0; }, kStopWaitMs))
      DebugLog(kReceiverRealm, "%s: the receiver did not end in time",
               receivers.receiver->linkName.c_str());
  }
  if (receivers.async) {
    SmppAsyncReceiveRecord& record = *receivers.async;
    record.stop.store(1);
    // The event is auto-reset and wakes one waiter a signal (signals that
    // meet no waiter do not add up), so it is signalled at every step.
    WaitUntil(
        [&] {
          // Tested before signalling, so no signal is sent once the last thread has left.
          if (SmppAsyncReceiveRunning(record) == 0) return true;
          SetEventForInterface(kReceiveEventKind, record.linkName.c_str());
          return false;
        },
        kStopWaitMs);
  }
  // Lets go of the records even if a wait ran out. A thread that is still running holds its own
  // reference, so its record stays valid until it ends.
  receivers = SmppLinkReceivers();
}

std::shared_ptr<LinkReceiverRecord> StartLinkReceiveListener(const std::string& linkName,
                                                             bool cimd) {
  auto record = std::make_shared<LinkReceiverRecord>();
  record->linkName = CutName(linkName);
  // A null result tells the caller that no listener runs, and StopLinkReceiveListener accepts that
  // null.
  if (StartThread(cimd ? ThreadProcessCIMDReceive : ThreadProcessUCPReceive, HandOver(record)) != 1)
    return nullptr;
  return record;
}

void StopLinkReceiveListener(std::shared_ptr<LinkReceiverRecord>& record, uint32_t waitMs) {
  if (!record) return;
  record->stop.store(1);
  // The outcome of the wait is not reported. After the reset a listener that is still ending keeps
  // the record alive through its own reference.
  WaitUntil([&] { return record->ended.load() != 0; }, waitMs);
  record.reset();
}

int IsAllowedReceiveAddress(const std::string& linkName, const std::string& peer) {
  // A peer whose address is not known is refused, even when the link has a list of allowed
  // addresses.
  if (peer.empty()) return 0;
  const std::string allowed =
      ReadSettingText(SettingsFile::kTolva, MakeLinkSectionName(linkName).c_str(),
                      kReceiveAllowedKey, "", kLinkKeyBound);
  // A list that is set replaces the check against the SMSC's own addresses rather than adding to
  // it, so the SMSC must then be in the list too.
  if (!allowed.empty()) return WildcardListMatch(allowed, peer);
  // "UCP - host:port" / "CIMD - host:port": the SMSC's own addresses.
  const size_t dash = linkName.find(" - ");
  // A link name without " - " holds no host to compare with, so the peer is refused.
  if (dash == std::string::npos) return 0;
  std::string host;
  int port = 0;
  // For "UCP - host:5000" the text after the 3-character separator is "host:5000". Only the host
  // is used, because a connection coming in has a source port of its own.
  SplitHostPort(linkName.substr(dash + 3), host, port);
  std::vector<std::string> addresses;
  ResolveHostIPv4(host, addresses);
  // The host may have several addresses and any of them will do; with none found, the peer is
  // refused.
  for (const std::string& address : addresses)
    if (address == peer) return 1;
  return 0;
}

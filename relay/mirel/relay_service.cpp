// Start-up, main loop and stop of the relay service Mirel.
#include "relay/mirel/relay_service.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/base/base_settings.h"
#include "core/base/crash_handler.h"
#include "core/base/file_utils.h"
#include "core/base/http_pool.h"
#include "core/base/library_binding.h"
#include "core/base/settings_keys.h"
#include "core/base/socket_utils.h"
#include "core/base/status_block.h"
#include "core/base/text_utils.h"
#include "core/base/thread_table.h"
#include "core/queue/alerts.h"
#include "core/queue/queue_dirs.h"
#include "core/wsp/push_addresses.h"
#include "outside/ardent/ardent.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file_names.h"
#include "platform/threads.h"
#include "relay/connections/mail_threads.h"
#include "relay/connections/vasp_queue.h"
#include "relay/content/blocked_content.h"
#include "relay/core/delivery_engine.h"
#include "relay/core/housekeeping.h"
#include "relay/core/outbound_routing.h"
#include "relay/core/preferred_senders.h"
#include "relay/core/push_queues.h"
#include "relay/core/relay_accounting.h"
#include "relay/core/relay_listeners.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_settings.h"
#include "relay/core/relay_threads.h"
#include "relay/core/sar_joining.h"
#include "relay/core/user_migration.h"
#include "relay/web/relay_web_listener.h"
#include "relay/web/sms_retrieval_server.h"

namespace {

constexpr char kRealm[] = "main";
constexpr uint16_t kDefaultWebPort = 8080;
constexpr uint32_t kStartReportPauseMs = 2000;
constexpr uint32_t kLoopPassMs = 1000;
constexpr uint32_t kLoopStepMs = 100;
// A pass of 1000 ms sleeps in ten of these steps, so a stop asked for during the sleep is noticed
// within about 100 ms.
constexpr unsigned kRestartKeyBound = 501;
constexpr size_t kKeptRestartKeyMax = 50;

// The web ports as start-up settled them.
uint16_t gWebPort = 0;
// Both ports are written by ReadRelayWebPorts before any listener starts; StartRelayService then
// picks the listeners from them.
uint16_t gWebPortSSL = 0;

// Byte 0 of the shared status block asks for a stop without touching the stop flag, so the main
// loop has to test both. A block that is not open counts as no request, and its bytes are not
// read.
int StatusStopRequested(const RelayServiceState& state) {
  return state.statusBlock.IsOpen() && state.statusBlock.Bytes()[kRelayStatusStopRequest] != 0 ? 1
                                                                                               : 0;
}

// The number travels in the pointer itself, so there is nothing to allocate or free, and a worker
// must cast it back and never dereference it.
void* IntArgument(uintptr_t value) {
  return reinterpret_cast<void*>(value);
}

// A worker that cannot be started is only logged; start-up goes on without it and still reports
// success.
void StartRelayWorker(ThreadProc proc, uintptr_t argument = 0) {
  if (StartWorkerThread(proc, IntArgument(argument)) == 0)
    WriteRelayDebugLog(kRealm, "Error starting thread");
}

// A value beyond 16 bits becomes 0 instead of wrapping: 70000 gives 0, not 4464. ReadRelayWebPorts
// takes 0 as "no port".
uint16_t PortNumber(const char* key) {
  const uint32_t value = ParseLeadingNumber(ReadMirelKey(key, "", 501).c_str());
  return value > 0xFFFF ? 0 : static_cast<uint16_t>(value);
}

// `WebPortDynamic` belongs to the running relay's dynamic listener; one left
// in the file by a relay that did not stop is removed.
void RemoveWebPortDynamic() {
  // The null value deletes the key. Looking first avoids a write to the settings file when there
  // is nothing to remove.
  if (!ReadMirelKey("WebPortDynamic", "", 100).empty())
    MirelIniWriteProfileString("MIREL", "WebPortDynamic", nullptr);
}

// The VASP queue's "ERROR" subdirectory is emptied at every start.
void DeleteVaspQueueErrors() {
  // The name is appended without a separator, so the queue directory has to end with one.
  const std::string errors = GetVASPQueueDir() + "ERROR";
  if (IsDirectory(errors) != 0) DeleteDirectoryTree(errors);
}

// "%s service started." and each bound port, to the debug log and as an
// information event.
void ReportRelayStarted() {
  std::string text = gBaseSettings.productTitle + " service started.";
  // Each socket is loaded once into this table, so the test and the port lookup below work on the
  // same handle even if a listener thread changes the atomic meanwhile.
  const struct {
    Socket socket;
    const char* format;
  } listeners[] = {{gRelayListeners.web.load(), "  Using web port %u."},
                   {gRelayListeners.webSSL.load(), "  Using SSL web port %u."},
                   {gRelayListeners.smtp.load(), "  Using SMTP port %u."}};
  for (const auto& listener : listeners) {
    // A listener that has not bound by now is left out of the report.
    if (listener.socket == kInvalidSocket) continue;
    char part[64];
    // The port is asked of the socket rather than taken from the settings, so the report shows
    // what was really bound.
    std::snprintf(part, sizeof part, listener.format,
                  static_cast<unsigned>(SocketLocalPort(listener.socket)));
    text += part;
  }
  WriteRelayDebugLog(kRealm, text.c_str());
  ReportServiceEvent(kAlertInformation, text);
}

// The exchange takes the handle and leaves kInvalidSocket in one step, so a handle is closed once
// even if two callers meet here.
void CloseListener(std::atomic<Socket>& socket) {
  const Socket s = socket.exchange(kInvalidSocket);
  if (s != kInvalidSocket) CloseSocketAfterDrain(s);
}

// The key is read from Tolva's settings, not Mirel's. Start-up and the main loop share this
// function so that both read it the same way.
std::string ReadRestartKey() {
  return ReadTolvaKey("ConfigurationUpdateTriggerRestart", "", kRestartKeyBound);
}

}  // namespace

int RelayHandlerRoutine(unsigned event) {
  if (event == kCtrlCEvent || event == kCtrlBreakEvent || event == kCtrlCloseEvent ||
      event == kCtrlShutdownEvent) {
    // Only the flag is set here; the main loop sees it and returns, and main then runs the actual
    // stop.
    gRelayStopFlag.store(1);
    WriteRelayDebugLog("HandlerRoutine", "Initiating shutdown...");
  }
  return 1;
}

void ReadRelayWebPorts(int tlsServerAvailable) {
  gWebPortSSL = tlsServerAvailable != 0 ? PortNumber("WebPortSSL") : 0;
  gWebPort = PortNumber("WebPort");
  // An SSL port without a TLS server already counts as 0 here, so WebPort 0 with WebPortSSL 8443
  // gives plain 8080 when TLS is missing. With TLS available, the plain port stays 0 and the
  // dynamic listener is started beside the SSL one.
  if (gWebPort == 0 && gWebPortSSL == 0) gWebPort = kDefaultWebPort;
  gRelaySettings.webPort = gWebPort;
  gRelaySettings.webPortSSL = gWebPortSSL;
}

int StartRelayService(RelayServiceState& state) {
  UseGroupAccess();
  UseRelayDebugLog();
  NameSettingsFiles();
  // Installed before any worker starts: a Ctrl-C during start-up sets the stop flag, the main loop
  // then returns without a pass, and the ordinary stop follows.
  SetConsoleHandler(RelayHandlerRoutine);
  ChooseCrashFilter(RelayUnhandledExceptionFilter);
  ClearThreadTable();
  InitRelayCounters();

  // Single instance: a second start on the same program-data directory ends
  // here, before it touches logs, counters or queues.
  if (CreateServiceStatusBlock(kRelayStatusBlockBase, state.statusBlock) == 0) return 0;
  // Other code now reaches the block through this pointer into state, so state must outlive it;
  // StopRelayService takes the pointer back before it closes the block.
  UseRelayStatusBlock(&state.statusBlock);

  // The debug switches first, so that everything after can log.
  gBaseSettings.debug = ParseBoolSetting(ReadMirelKey("Debug", "No", 501).c_str());
  // Megabytes to bytes: 512 becomes 536870912. The value is widened to 64 bits before the shift
  // because 4096 would already overflow 32 bits.
  gBaseSettings.debugMaxSize =
      uint64_t{ParseLeadingNumber(ReadMirelKey("DebugMaxSize", "512", 501).c_str())} << 20;
  LoadRelaySettings(gRelaySettings);
  gBaseSettings.allowAlphaRecip = gRelaySettings.allowAlphaRecip;
  if (!gRelaySettings.msisdnHeader.empty() && gRelaySettings.msisdnHeaderGateways.empty()) {
    ReportServiceEvent(kAlertWarning,
                       "MSISDNHeader is set but MSISDNHeaderGateways is empty: no client's "
                       "MSISDN header is trusted until the WAP gateways are listed there.");
  }
  BuildRelayPreferredSenderList();

  gRelaySettings.tlsAvailable = InitSSLLibrary();
  // Serving TLS needs both the library and a certificate. This must be settled before
  // ReadRelayWebPorts, which drops the SSL port without it.
  gRelaySettings.tlsServerAvailable =
      gRelaySettings.tlsAvailable != 0 && HasTlsServerCertificate() != 0 ? 1 : 0;
  gRelaySettings.sqlAvailable = LoadSQLLibrary() != nullptr ? 1 : 0;
  DeleteVaspQueueErrors();
  unsigned char record[kMmsUserRecordSize] = {};
  MirelFindUserRecord("TestEntry", record);

  StartRelayWorker(MoveMirelUsersFiles);
  StartRelayWorker(MirelMigrateUserDBThread);
  gRelaySettings.mmsUserCount.store(MirelGetUserCount());
  // This has to come before the dynamic listener starts, or it could delete the key that the new
  // listener has just written.
  RemoveWebPortDynamic();
  ReadRelayWebPorts(gRelaySettings.tlsServerAvailable);
  if (gWebPort != 0) StartRelayWorker(ThreadListenForConnections);
  if (gWebPortSSL != 0) StartRelayWorker(ThreadListenForSSLConnections);
  if (gWebPort == 0) StartRelayWorker(ThreadListenForConnectionsDynamic);
  StartRelayWorker(ThreadListenSMTPIn);
  // The listeners have bound their ports by now, or are retrying.
  SleepUnlessRelayStopping(kStartReportPauseMs);
  ReportRelayStarted();
  StartRelayWorker(ThreadListenPOP3In);
  // Two workers run the same procedure, told apart by the argument 0 or 1.
  StartRelayWorker(ThreadRouteSMTPOut, 0);
  StartRelayWorker(ThreadRouteSMTPOut, 1);
  StartRelayWorker(ThreadRouteSMTPIn);
  if (!GetWapPpgUrl().empty()) StartRelayWorker(ThreadProcessPPGQ);
  // An SMS connection's worker runs the web front's retrieval listener.
  UseMmsSmsListener(ThreadListenForConnectionsMMSSMS);
  StartRelayWorker(ThreadStartVASPQ);
  StartRelayWorker(ThreadProcessIPNotifyQ);
  StartRelayWorker(ThreadRecombineSARMessages);

  OpenRelayLog(true);
  // The key as it stands at start-up is the reference that the main loop hands to
  // IsRestartTriggered together with the current value.
  std::string kept = ReadRestartKey();
  if (kept.size() > kKeptRestartKeyMax) kept.resize(kKeptRestartKeyMax);
  gRelaySettings.configurationUpdateTriggerRestart = kept;
  return 1;
}

void RunRelayMainLoop(RelayServiceState& state) {
  int lastHour = -1;  // the first pass counts as a new hour and minute
  int lastMinute = -1;
  // Unlike the hourly and minutely work, these two timers start from now, so their first runs come
  // 15 and 60 seconds into the loop.
  uint32_t lastReloadCheck = GetTickCount32();
  uint32_t lastPushSwitches = GetTickCount32();
  while (!IsRelayStopping() && StatusStopRequested(state) == 0) {
    const LocalTime now = GetLocalTimeNow();
    // The clock's hour is compared, not elapsed time: a relay started at 10:59 purges at once and
    // again when 11:00 comes.
    if (now.hour != lastHour) {
      lastHour = now.hour;
      PurgeMessageStore();
      PurgeRelayLogs();
      PurgeMmsSmsData();
      PurgeVaspQueueOrphans();
      const DaltryLibrary* daltry = GetDaltryLibrary();
      if (gRelaySettings.sqlAvailable != 0 && daltry != nullptr &&
          daltry->sqlShortURLCleanUp != nullptr) {
        daltry->sqlShortURLCleanUp();
      }
    }
    if (now.minute != lastMinute) {
      lastMinute = now.minute;
      ExpireDynamicLinks();
      RetryMmsNotifications();
      ConvertUndeliveredMessagesToSMS();
      SendNonDeliveryReports();
      gRelaySettings.mmsUserCount.store(MirelGetUserCount());
    }
    if (TicksSince(lastReloadCheck) >= kReloadCheckSeconds * 1000) {
      // The time is taken before the reloads, so the time they need counts towards the next 15
      // seconds.
      lastReloadCheck = GetTickCount32();
      ReloadOutboundRoutingIfChanged();
      ReloadBlockedContentIfChanged();
    }
    if (TicksSince(lastPushSwitches) >= kPushSwitchSeconds * 1000) {
      lastPushSwitches = GetTickCount32();
      ReadPushSwitches(gRelaySettings);
    }
    if (IsRestartTriggered(gRelaySettings.configurationUpdateTriggerRestart, ReadRestartKey())) {
      // The pass is not cut short: the counters are still flushed below, then the sleep breaks off
      // at its first check and the loop ends.
      gRelayStopFlag.store(1);
      SetRelayStatusByte(kRelayStatusStopRequest, 1);
      WriteRelayDebugLog(kRealm, "Restarting for configuration update");
    }
    FlushRelayCounters();
    // The second's sleep in steps, so that a stop request is seen at once.
    for (uint32_t slept = 0; slept < kLoopPassMs; slept += kLoopStepMs) {
      if (IsRelayStopping() || StatusStopRequested(state) != 0) break;
      SleepMs(kLoopStepMs);
    }
  }
}

int StopRelayService(RelayServiceState& state) {
  gRelayStopFlag.store(1);  // also when the loop ended through byte 0
  // The listeners close before the wait, so that no new connections arrive while the workers wind
  // down.
  CloseListener(gRelayListeners.web);
  CloseListener(gRelayListeners.webSSL);
  CloseListener(gRelayListeners.smtp);
  CloseListener(gRelayListeners.pop3);

  // Every thread polls the stop flag; one stuck in a call does not hold the
  // stop up for ever.
  const int left = WaitForRelayThreads(kStopThreadWaitMs);
  if (left > 0) {
    RelayDebugLog(kRealm, "%d threads still running after %u seconds; stopping without them", left,
                  static_cast<unsigned>(kStopThreadWaitMs / 1000));
  } else {
    // A thread still running may still read them.
    FreeRelayPreferredSenderList();
    // The connections the accounting and routing services kept open.
    CloseKeptConnections();
  }

  ReportServiceEvent(kAlertInformation, gBaseSettings.productTitle + " service stopped.");
  // The last debug line has to be written before the logs are closed below.
  WriteRelayDebugLog(kRealm, "Shutdown:  Closing log files");
  CloseRelayLog();
  CloseRelayDebugLog();
  RemoveWebPortDynamic();
  CloseRelayCounters();
  // The shared pointer is cleared before the block it points to is closed.
  UseRelayStatusBlock(nullptr);
  // The block goes last: while it is open a second start is refused, so a new relay cannot overlap
  // with this one's logs and counters.
  state.statusBlock.Close();
  return left == 0 ? 1 : 0;
}

// Start-up, main loop and stop of the gateway service Tolvas.
#include "gateway/tolvas/service_frame.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/accounts/accounting_callbacks.h"
#include "core/accounts/accounts.h"
#include "core/base/activity_logs.h"
#include "core/base/day_counters.h"
#include "core/base/debug_log.h"
#include "core/base/http_pool.h"
#include "core/base/library_binding.h"
#include "core/base/settings_keys.h"
#include "core/base/socket_utils.h"
#include "core/base/status_block.h"
#include "core/base/text_utils.h"
#include "core/base/thread_table.h"
#include "core/gateway/gateway_settings.h"
#include "core/gateway/protocol_libraries.h"
#include "core/queue/alerts.h"
#include "core/queue/bulk_queue.h"
#include "core/queue/delay_queue.h"
#include "core/queue/housekeeping.h"
#include "core/queue/queue_cache.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_scan.h"
#include "core/queue/routing_db.h"
#include "core/queue/unique_names.h"
#include "gateway/inbound/inbound_events.h"
#include "gateway/inbound/inbound_threads.h"
#include "gateway/inbound/route_tables.h"
#include "gateway/inbound/smpp_server_callbacks.h"
#include "gateway/links/link_threads.h"
#include "gateway/web/admin_login.h"
#include "gateway/web/web_listener.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"
#include "platform/threads.h"

namespace {

constexpr char kRealm[] = "main";
constexpr char kTolvaIni[] = "TOLVA.INI";
constexpr char kMirelIni[] = "MIREL.INI";
constexpr char kReceiveFlagFile[] = "RECV.FLG";
constexpr char kSocketAlertMarker[] = "SOCKET.ERR";
constexpr char kWriteProbeName[] = ".TOLVAS-WRITE-TEST";
// Offsets in the 522-byte account record.
constexpr size_t kRecordSmppLoginAllowed = 204;
constexpr size_t kRecordSmtpLoginAllowed = 205;
constexpr size_t kRecordNameSize = 51;
// Link keys Modem1..Modem201 are all read even when some are empty; beyond
// 201 the list ends at the first empty key.
constexpr unsigned kAlwaysReadLinks = 201;
constexpr int kDefaultTwoWayWorkers = 2;
constexpr uint32_t kFatalPortWaitMs = 30000;

int Stopping() {
  return gSettings.stopFlag.load() != 0 ? 1 : 0;
}

// The leading decimal digits of a setting (none: 0), cut at `limit`.
unsigned LeadingNumber(const std::string& text, unsigned limit) {
  uint32_t value = ParseLeadingNumber(text.c_str());
  return value > limit ? limit : value;
}

int ReadTolvaFlag(const char* key, const char* def) {
  return ParseBoolSetting(ReadTolvaKey(key, def).c_str());
}

// Creates the file empty when it is missing; an existing one is left as it is.
void CreateFileIfMissing(const std::string& path) {
  SharedFile file;
  OpenShared(path, kAccessRead | kAccessWrite, kShareRead | kShareWrite, Disposition::kOpenAlways,
             file);
}

void SetStatusByte(ServiceState& state, size_t index) {
  if (state.statusBlock.IsOpen()) state.statusBlock.Bytes()[index] = 1;
}

int StatusStopRequested(const ServiceState& state) {
  if (!state.statusBlock.IsOpen()) return 0;
  return state.statusBlock.Bytes()[kGatewayStatusStopRequest] != 0 ? 1 : 0;
}

void* IntArgument(uintptr_t value) {
  return reinterpret_cast<void*>(value);
}

void StartWorker(ThreadProc proc, uintptr_t argument) {
  if (StartWorkerThread(proc, IntArgument(argument)) == 0)
    WriteDebugLog(kRealm, "Error starting thread");
}

// The shared libraries' thread procedures take the stop flag they test as
// their argument.
void StartStoppableWorker(ThreadProc proc) {
  if (StartWorkerThread(proc, &gSettings.stopFlag) == 0)
    WriteDebugLog(kRealm, "Error starting thread");
}

// The alert scan's state lives as long as the process; the scan thread may
// still read it while the process ends.
QueueSizeAlertState gAlertScan;

// A web port that cannot be opened ends start-up: report it, and give the
// configuration program time to read status byte 2 before the process ends.
void ReportWebPortFailure(ServiceState& state, bool sslPort, uint16_t port) {
  SetStatusByte(state, kGatewayStatusWebPortFailed);
  char text[300];
  std::snprintf(text, sizeof text,
                sslPort ? "%s not started, unable to allocate SSL web port %u"
                        : "%s not started, unable to allocate web port %u",
                gBaseSettings.productTitle.c_str(), static_cast<unsigned>(port));
  RaiseDailyAlert(kSocketAlertMarker, kAlertError, text);
  SleepMs(FatalPortWaitMs());
}

// The SMPP server ports, opened only while Kerrin is bound.  A port that
// cannot be opened is reported and the service runs on.
void OpenSmppListeners(ServiceState& state) {
  if (gSettings.smppPort != 0) {
    state.smppSocket = OpenListener(ListenerKind::kSmpp, gSettings.smppPort);
    if (state.smppSocket != kInvalidSocket) {
      SetStatusByte(state, kGatewayStatusSmppListening);
      DebugLog(kRealm, "Quor Messaging Gateway SMPP server started on port number %u",
               static_cast<unsigned>(SocketLocalPort(state.smppSocket)));
    } else {
      SetStatusByte(state, kGatewayStatusSmppPortFailed);
      char text[200];
      std::snprintf(text, sizeof text, "SMPP server not started, unable to allocate port %u",
                    static_cast<unsigned>(gSettings.smppPort));
      RaiseAlert(kAlertError, text);
    }
  }
  if (gSettings.smppPortSSL != 0) {
    state.smppSSLSocket = OpenListener(ListenerKind::kSmppSSL, gSettings.smppPortSSL);
    if (state.smppSSLSocket != kInvalidSocket) {
      SetStatusByte(state, kGatewayStatusSmppListening);
      DebugLog(kRealm, "Quor Messaging Gateway SMPP SSL server started on port number %u",
               static_cast<unsigned>(SocketLocalPort(state.smppSSLSocket)));
    } else {
      SetStatusByte(state, kGatewayStatusSmppPortFailed);
      char text[200];
      std::snprintf(text, sizeof text, "SMPP SSL server not started, unable to allocate port %u",
                    static_cast<unsigned>(gSettings.smppPortSSL));
      RaiseAlert(kAlertError, text);
    }
  }
}

// The start report: one information alert naming every open TCP listener.
void ReportServiceStarted(const ServiceState& state) {
  std::string text = gBaseSettings.productTitle + " service started.";
  const struct {
    Socket socket;
    const char* format;
  } listeners[] = {{state.webSocket, "  Using web port %u."},
                   {state.webSSLSocket, "  Using web SSL port %u."},
                   {state.smppSocket, "  Using SMPP port %u."},
                   {state.smppSSLSocket, "  Using SMPP SSL port %u."}};
  for (const auto& listener : listeners) {
    if (listener.socket == kInvalidSocket) continue;
    char part[64];
    std::snprintf(part, sizeof part, listener.format,
                  static_cast<unsigned>(SocketLocalPort(listener.socket)));
    text += part;
  }
  RaiseAlert(kAlertInformation, text.c_str());
}

// One listener thread per open TCP listener.  Result 0 when a listener thread
// could not be started.
int StartListenerThreads(ServiceState& state) {
  const struct {
    Socket* socket;
    ThreadProc proc;
  } listeners[] = {{&state.webSocket, ThreadListenForConnections},
                   {&state.webSSLSocket, ThreadListenForSSLConnections},
                   {&state.smppSocket, ThreadListenForSMPPConnections},
                   {&state.smppSSLSocket, ThreadListenForSSLSMPPConnections}};
  for (const auto& listener : listeners) {
    if (*listener.socket == kInvalidSocket) continue;
    if (listener.proc == ThreadListenForSSLSMPPConnections && gSettings.tlsAvailable == 0) continue;
    if (StartWorkerThread(listener.proc, SocketArgument(*listener.socket)) == 0) {
      WriteDebugLog(kRealm, "Error starting thread");
      CloseSocketGracefully(*listener.socket, gSettings.stopFlag);
      *listener.socket = kInvalidSocket;
      return 0;
    }
  }
  return 1;
}

// The datagram socket and receiver thread for MMS notifications over IP.
void StartWapPushReceiver(ServiceState& state) {
  int stage = 0;
  int error = 0;
  // With SO_REUSEADDR, as every push socket of the two services is bound.
  Socket s = UdpBindShared(kWapPushUdpPort, &stage, &error);
  if (s == kInvalidSocket) {
    // A socket that could not even be created is not reported.
    if (stage >= 2) {
      DebugLog(
          kRealm,
          "Error %lu binding to UDP Server socket 2948 to listen for MMS Notifications over IP",
          static_cast<unsigned long>(error));
    }
    return;
  }
  if (StartWorkerThread(ThreadReceiveWAPPushUDP, SocketArgument(s)) == 0) {
    WriteDebugLog(kRealm, "Error starting thread");
    CloseSocket(s);
    return;
  }
  state.udpSocket = s;
  WriteDebugLog(kRealm, "Listen for MMS Notifications over IP active");
}

// Every worker after the listeners, in start order: counters, queue cache,
// local routing link, WAP push receiver, link transmitters, inbound and
// receipt workers, MMS retrieval, alert scan, bulk and delay queues.  Each
// key is read just before the threads it decides on.
void StartRemainingThreads(ServiceState& state) {
  StartStoppableWorker(ThreadFlushCounters);
  if (gQueueSettings.useQCache != 0) {
    // The link threads must find a published snapshot on their first pass.
    if (StartWorkerThread(ThreadProcessQCache, &gSettings.stopFlag) != 0) {
      while (IsQCacheReady() == 0 && !Stopping()) SleepMs(100);
    } else {
      WriteDebugLog(kRealm, "Error starting thread");
    }
  }
  if (ReadTolvaFlag("EnableLocalRoutingThread", "No") || ReadTolvaFlag("SDKLinkEnabled", "")) {
    StartWorker(ThreadProcessModem, 0);
  }
  if (ReadTolvaFlag("ListenMMSNotificationIP", "No")) StartWapPushReceiver(state);
  for (uint32_t argument : PlanLinkThreads()) StartWorker(ThreadProcessModem, argument);
  StartWorker(ThreadProcessInboundSMS, 1);
  StartWorker(ThreadProcessInboundSMS, 2);
  if (ReadTolvaFlag("EnableReceiptProcessing", "Yes")) StartWorker(ThreadProcessInboundReceipts, 1);
  int twoWay = GetTwoWayThreadCount();
  for (int pair = 1; pair < twoWay; ++pair) {
    StartWorker(ThreadProcessInboundSMS, 0);
    StartWorker(ThreadProcessInboundSMS, 2);
  }
  if (twoWay > 1 && ReadTolvaFlag("EnableReceiptProcessing", "Yes")) {
    StartWorker(ThreadProcessInboundReceipts, 0);
  }
  StartWorker(ThreadProcessInboundMMS, 0);
  gAlertScan.stop = &gSettings.stopFlag;
  gAlertScan.ipNotifyConfigured = &gSettings.ipNotifyConfigured;
  if (StartWorkerThread(ThreadScanAlerts, &gAlertScan) == 0)
    WriteDebugLog(kRealm, "Error starting thread");
  for (int i = 0; i < 3; ++i) StartStoppableWorker(ThreadProcessBulkQ);
  StartStoppableWorker(ThreadProcessDelayQ);
}

void CloseListeningSocket(Socket& s) {
  if (s == kInvalidSocket) return;
  CloseSocketGracefully(s, gSettings.stopFlag);
  s = kInvalidSocket;
}

}  // namespace

int HandlerRoutine(unsigned event) {
  if (event == kCtrlCEvent || event == kCtrlBreakEvent || event == kCtrlCloseEvent ||
      event == kCtrlShutdownEvent) {
    gSettings.stopFlag.store(1);
    WriteDebugLog("HandlerRoutine", "Initiating shutdown...");
  }
  return 1;
}

std::string GetListenAddress() {
  std::string wanted = ReadTolvaKey("IPAddress", "", 250);
  if (wanted.empty()) return "";
  std::vector<std::string> own = LocalIPv4Addresses();
  if (own.size() > 100) own.resize(100);
  for (const std::string& address : own) {
    if (strcasecmp(address.c_str(), wanted.c_str()) == 0) return address;
  }
  return "";
}

int IsWebServerOpenBeyondLoopback(const std::string& listenAddress, const std::string& webAuth) {
  if (ParseBoolSetting(webAuth.c_str()) != 0) return 0;
  return listenAddress.empty() || listenAddress.rfind("127.", 0) != 0 ? 1 : 0;
}

void* GetOpenSecurityAttributes() {
  return nullptr;
}

int CreateStatusBlock(SharedBlock& block) {
  return CreateServiceStatusBlock(kGatewayStatusBlockBase, block);
}

int ReportDataDirectoryProblems() {
  namespace fs = std::filesystem;
  std::vector<std::string> problems;
  const std::string dataDir = HaldenDirectory(GetProgramDataDirectory);
  std::error_code error;
  fs::file_status status = fs::status(dataDir, error);
  if (!fs::exists(status)) {
    // Halden has tried to make it; trying once more gives the reason.
    fs::create_directories(dataDir, error);
    if (!IsDirectory(dataDir)) {
      problems.push_back("Program-data directory " + dataDir +
                         " is missing and cannot be created (" + error.message() + ")");
    }
  } else if (!fs::is_directory(status)) {
    problems.push_back("Program-data directory " + dataDir + " is not a directory");
  } else {
    // The permission bits do not tell: root writes past them, and a
    // read-only mount refuses what they allow.  Making and removing a
    // directory tells.  Only one gateway runs on a directory, so one fixed
    // name does; one left behind by a killed start is simply reused.
    const std::string probe = dataDir + kWriteProbeName;
    fs::create_directory(probe, error);
    if (error) {
      problems.push_back("Program-data directory " + dataDir + " is not writable (" +
                         error.message() + ")");
    } else {
      fs::remove(probe, error);
      fs::space_info space = fs::space(dataDir, error);
      if (!error && space.available == 0) {
        problems.push_back("Program-data directory " + dataDir + " is full");
      }
    }
  }
  // A missing settings file is made empty and means defaults; one that is
  // there but cannot be read means defaults too, and is said.
  for (const char* name : {kTolvaIni, kMirelIni}) {
    const std::string path = ResolvePath(dataDir + name);
    fs::file_status file = fs::status(path, error);
    if (!fs::exists(file)) continue;
    if (!fs::is_regular_file(file)) {
      problems.push_back("Settings file " + path + " is not a file; default settings apply");
      continue;
    }
    std::string text;
    int readError = 0;
    if (ReadWholeFile(path, text, &readError) == 0) {
      problems.push_back("Settings file " + path + " cannot be read (" +
                         (readError == kErrAccessDenied ? std::string("access denied")
                                                        : "error " + std::to_string(readError)) +
                         "); default settings apply");
    }
  }
  for (const std::string& text : problems) {
    std::fprintf(stderr, "%s: %s\n", gBaseSettings.productTitle.c_str(), text.c_str());
    RaiseAlert(kAlertError, text);
  }
  std::fflush(stderr);
  return static_cast<int>(problems.size());
}

int SyncReceiveFlags() {
  SmsUserFile accounts = nullptr;
  if (SMSOpenUserFile(&accounts, kHaldenRead) == 0) return -1;
  std::string usersDir = GetUsersDir(nullptr);
  unsigned char record[kSmsAccountRecordSize];
  int index = 0;
  for (; SMSGetUserRecord(accounts, index, record) != 0; ++index) {
    char name[kRecordNameSize];
    std::memcpy(name, record, sizeof name - 1);
    name[sizeof name - 1] = '\0';
    // Account names come from the account file, which the web
    // administration and provisioning fill; a name that would lead out of
    // the accounts directory is not used as a path.
    if (IsSafeAccountName(name) == 0) {
      DebugLog(kRealm, "Account name \"%s\" not usable as a directory, RECV.FLG left alone", name);
      continue;
    }
    std::string flag = usersDir + name + "/" + kReceiveFlagFile;
    bool takesMessages =
        record[kRecordSmppLoginAllowed] == 1 || record[kRecordSmtpLoginAllowed] == 1;
    if (takesMessages) {
      // The account's directory is not created here: an account that never
      // received anything has none yet.
      if (PathExists(flag) == 0 && IsDirectory(usersDir + name) != 0) CreateFileIfMissing(flag);
    } else if (PathExists(flag) != 0) {
      DeleteSharedFile(ResolvePath(flag));
    }
  }
  SMSCloseUserFile(accounts);
  return index;
}

std::vector<uint32_t> PlanLinkThreads() {
  std::vector<uint32_t> plan;
  for (unsigned n = 1; n <= 0xFFFF; ++n) {
    std::string key = "Modem" + std::to_string(n);
    std::string link = ReadTolvaKey(key.c_str(), "", 500);
    if (link.empty()) {
      if (n >= kAlwaysReadLinks) break;
      continue;
    }
    // A modem link's key holds the bare modem name while its section has
    // the "Modem - " prefix, so it finds no count here and gets one thread.
    const std::string count =
        ReadSettingText(SettingsFile::kTolva, link.c_str(), "TransmitterCount", "", 500);
    unsigned transmitters = LeadingNumber(count, 0xFFFF);
    if (transmitters == 0) transmitters = 1;
    for (unsigned k = 1; k <= transmitters; ++k) plan.push_back(n | (k << 16));
  }
  return plan;
}

int GetTwoWayThreadCount() {
  std::string count = ReadTolvaKey("2WaySMSThreadCount");
  if (!count.empty()) return static_cast<int>(LeadingNumber(count, 10000));
  return ReadTolvaKey("ReceiveSMSCommand1").empty() ? 0 : kDefaultTwoWayWorkers;
}

Socket OpenListener(ListenerKind kind, uint16_t port) {
  static const struct {
    const char* create;
    const char* bind;
    const char* listen;
  } kTexts[] = {
      {"Error opening web socket", "Error %lu from socket bind", "Error %lu from socket listen"},
      {"Error opening SSL socket", "Error %lu from SSL socket bind",
       "Error %lu from SSL socket listen"},
      {"Error opening SMPP server socket", "Error %lu from SMPP socket bind",
       "Error %lu from SMPP socket listen"},
      {"Error opening SMPP server socket", "Error %lu from SMPP SSL socket bind",
       "Error %lu from SMPP SSL socket listen"},
  };
  const auto& texts = kTexts[static_cast<int>(kind)];
  int stage = 0;
  int error = 0;
  Socket s = TcpListen(GetListenAddress(), port, kListenBacklog, &stage, &error);
  if (s != kInvalidSocket) return s;
  if (stage == 1) {
    WriteDebugLog(kRealm, texts.create);
  } else {
    DebugLog(kRealm, stage == 2 ? texts.bind : texts.listen, static_cast<unsigned long>(error));
  }
  return kInvalidSocket;
}

uint32_t FatalPortWaitMs() {
  const char* fast = std::getenv("QUOR_TEST_FAST");
  return fast != nullptr && std::strcmp(fast, "1") == 0 ? 1000 : kFatalPortWaitMs;
}

int StartGatewayService(ServiceState& state) {
  UseGroupAccess();
  NameSettingsFiles();
  SetConsoleHandler(HandlerRoutine);
  // Single instance: a second start on the same program-data directory ends
  // here, before it touches counters, queues, listeners or logs.
  if (CreateStatusBlock(state.statusBlock) == 0) return 0;
  ReportDataDirectoryProblems();
  // Every shared log, counter, cache and list owns its lock, made with it,
  // and the sockets need no library start on this system.
  ClearThreadTable();
  InitCounters();
  CountQueuesAtStart();
  CreateInboundEvents();
  LoadGatewaySettings();
  WarnAboutStoredAdminPasswords();

  // TLS first: it decides which web ports are read.
  InitGatewayTls();
  ReadWebPortSettings();
  state.kerrinBound =
      BindKerrinForGateway(SMPPServerReceiveMessageCallback, SMPPServerActivityCallback);
  BindEmberlyForGateway();
  BindFenwickForGateway();
  SyncReceiveFlags();

  // The web listeners; the web port, or a TLS web port asked for alone, is
  // fatal when it cannot be opened.
  if (gSettings.webPort != 0) {
    state.webSocket = OpenListener(ListenerKind::kWeb, gSettings.webPort);
    if (state.webSocket == kInvalidSocket) {
      ReportWebPortFailure(state, false, gSettings.webPort);
      return 0;
    }
  }
  if (gSettings.webPortSSL != 0) {
    state.webSSLSocket = OpenListener(ListenerKind::kWebSSL, gSettings.webPortSSL);
    if (state.webSSLSocket == kInvalidSocket && state.webSocket == kInvalidSocket) {
      ReportWebPortFailure(state, true, gSettings.webPortSSL);
      return 0;
    }
  }

  // The web ports are settled.
  SetStatusByte(state, kGatewayStatusWebListening);
  // The login stays off by default, so an operator who opened the port to
  // the network without turning it on hears of it at every start.
  if (IsWebServerOpenBeyondLoopback(GetListenAddress(), ReadTolvaKey("WebAuth", "No", 100)) != 0) {
    RaiseAlert(kAlertWarning,
               "The web server accepts requests from other hosts without a login: WebAuth is "
               "off.  Set WebAuth=Yes, or IPAddress=127.0.0.1 to serve this host only.");
  }
  if (state.webSocket != kInvalidSocket) {
    DebugLog(kRealm, "%s Web server started on port number %u", gBaseSettings.productTitle.c_str(),
             static_cast<unsigned>(SocketLocalPort(state.webSocket)));
  }
  if (state.webSSLSocket != kInvalidSocket) {
    DebugLog(kRealm, "SSL Web server started on port number %u",
             static_cast<unsigned>(SocketLocalPort(state.webSSLSocket)));
  }

  if (state.kerrinBound != 0) {
    ReadSmppPortSettings(state.kerrinBound);
    OpenSmppListeners(state);
  }
  ReportServiceStarted(state);

  // The tables the workers only read, built before any of them starts.
  BuildIPRestrictionLists();
  BuildRouteTable();
  BuildPreferredSenderTable();
  ReadExtraHttpArgList();

  if (StartListenerThreads(state) == 0) return 0;

  // The outbound log, the SQL stores and the message-id databases, ready
  // before any link or inbound worker runs.
  OpenOutLog();
  LoadSQLLibrary();
  RoutingDBInit();
  RepairMessageIdDatabases(gSettings.stopFlag);

  StartRemainingThreads(state);

  // The restart key as it stands now; the main loop compares against it.
  gSettings.configurationUpdateTriggerRestart = ReadConfigurationUpdateTriggerRestart();
  return 1;
}

void RunMainLoop(ServiceState& state) {
  int lastHour = -1;  // the first round always counts as a new hour
  while (!Stopping() && StatusStopRequested(state) == 0) {
    LocalTime now = GetLocalTimeNow();
    if (now.hour != lastHour) {
      lastHour = now.hour;
      ApplyLogRetention(gSettings.stopFlag);
      ApplyDataRetention(gSettings.stopFlag);
    }
    FlushCounters();
    DeferredLockFlush(0);
    std::string trigger = ReadConfigurationUpdateTriggerRestart();
    if (IsRestartTriggered(gSettings.configurationUpdateTriggerRestart, trigger) != 0) {
      gSettings.stopFlag.store(1);
      SetStatusByte(state, kGatewayStatusStopRequest);
      WriteDebugLog(kRealm, "Restarting for configuration update");
    }
    SleepMs(1000);
  }
}

void StopGatewayService(ServiceState& state) {
  gSettings.stopFlag.store(1);  // it may already be set
  // Closing a listening socket ends its listener thread's wait.
  CloseListeningSocket(state.webSocket);
  CloseListeningSocket(state.webSSLSocket);
  CloseListeningSocket(state.smppSocket);
  CloseListeningSocket(state.smppSSLSocket);
  if (state.udpSocket != kInvalidSocket) {
    AbortSocket(state.udpSocket);  // wakes the receiver blocked on it
    state.udpSocket = kInvalidSocket;
  }
  // Waiting workers notice the stop flag at once; then every worker ends,
  // with no time limit.
  SignalInboundEvent();
  SignalReceiptEvent();
  while (GetActiveThreadCount() > 0) SleepMs(1000);

  // Only now, with no worker left, are caches flushed and tables freed.
  DeferredLockFlush(1);
  FlushQuotaCaches();
  FlushCreditCaches();
  FlushCounters();
  SaveUniqueId();
  FreeRouteTables();

  RaiseAlert(kAlertInformation, (gBaseSettings.productTitle + " service stopped.").c_str());
  WriteDebugLog(kRealm, "Shutdown:  Closing log files");
  if (gSettings.useGlobalTAPI != 0) ShutdownTAPIGlobal();
  CloseOutLog();
  CloseInLog();
  CloseWebLog();
  CloseUserLog();
  CloseDebugLog();

  // The kept outbound connections, each with its TLS session.
  CloseKeptConnections();

  CloseSQLMessageIds();
  CloseCounters();
  CloseInboundEvents();

  if (gBaseSettings.debug != 0) {
    DebugLog(kRealm, "Routing DB Count = %u", RoutingDBCount());
  }
  RoutingDBFree();
  state.statusBlock.Close();
}

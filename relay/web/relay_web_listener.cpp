// The relay's web listeners and the connection threads they start.
//
// Connection threads are bounded by [MIREL] `WebMaxConnections` (default
// 256).  At the cap a listener accepts nothing more: new connections wait
// in the listen backlog until a thread ends.  Each connection has a thread
// of its own, so a slow client holds only its own.
//
// One client address may hold at most [MIREL] `WebMaxClientConnections`
// (default 20) of the threads; a further connection from it is closed
// unanswered as soon as it is accepted, so that one client cannot keep the
// port from every other.  The host's own 127.0.0.1, from which the gateway
// submits as the internal account, may hold up to half the threads (never
// fewer than the per-address cap): more than the gateway's own web threads
// need, and still never every slot.  With the header deadline of
// ProcessRead ([MIREL] `WebHeaderTimeout`) a client that connects and
// stalls holds its thread only that long.
//
// The accept loop and both caps are core/base/connection_listener.h's, the
// gateway's listeners run the same; what is the relay's own is here: the
// caps' values, the binding of each port and its status bytes, and the
// connection threads.
#include "relay/web/relay_web_listener.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "core/base/base_settings.h"
#include "core/base/client_connections.h"
#include "core/base/connection_listener.h"
#include "core/base/library_binding.h"
#include "core/base/settings_keys.h"
#include "core/base/socket_utils.h"
#include "core/base/status_block.h"
#include "core/base/thread_table.h"
#include "core/queue/alerts.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/threads.h"
#include "relay/core/relay_listeners.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_settings.h"
#include "relay/core/relay_threads.h"
#include "relay/web/relay_connection.h"
#include "relay/web/relay_http.h"

namespace {

constexpr int kBacklog = 100;
constexpr uint32_t kAcceptStepMs = 1000;
constexpr uint32_t kBindRetryMs = 5000;
constexpr uint32_t kDefaultMaxConnections = 256;
constexpr uint32_t kDefaultMaxClientConnections = 20;
constexpr char kOwnHost[] = "127.0.0.1";
constexpr uint16_t kDefaultWebPort = 8080;
constexpr size_t kTlsErrorSize = 2048;

std::atomic<int> gDynamicStarted{0};

int MaxConnections() {
  static const int cap = [] {
    const uint32_t value = ParseLeadingNumber(ReadMirelKey("WebMaxConnections", "", 40).c_str());
    return static_cast<int>(
        std::clamp<uint32_t>(value == 0 ? kDefaultMaxConnections : value, 1, 100000));
  }();
  return cap;
}

uint32_t ClientCap(const std::string& client) {
  static const uint32_t cap = [] {
    const uint32_t value =
        ParseLeadingNumber(ReadMirelKey("WebMaxClientConnections", "", 40).c_str());
    return std::max<uint32_t>(value == 0 ? kDefaultMaxClientConnections : value, 1);
  }();
  if (client == kOwnHost) return std::max(cap, static_cast<uint32_t>(MaxConnections()) / 2);
  return cap;
}

// Kept for the life of the process: a connection thread may still give its
// counts back while the process ends.
ListenerCounts& Counts() {
  static ListenerCounts& counts = KeepListenerCounts(MaxConnections);
  return counts;
}

// What a connection thread is started with.
struct AcceptedConnection {
  Socket socket = kInvalidSocket;
  std::string client;  // the peer's address, whose count the thread holds
};

std::unique_ptr<AcceptedConnection> TakeAccepted(void* argument) {
  return std::unique_ptr<AcceptedConnection>(static_cast<AcceptedConnection*>(argument));
}

const RequestLimits& Limits() {
  static const RequestLimits limits = ReadRequestLimits();
  return limits;
}

// What every connection thread does last: the counts the listener took.
void EndConnection(const AcceptedConnection& connection) {
  Counts().clients.Release(connection.client);
  Counts().slots.Release();
}

void ThreadProcessPlainConnection(void* argument) {
  const std::unique_ptr<AcceptedConnection> connection = TakeAccepted(argument);
  BeginRelayThread("InternalProcessConnection");
  ServeRelayConnection(connection->socket, nullptr, connection->client, Limits());
  EndRelayThread("InternalProcessConnection");
  EndConnection(*connection);
}

void ThreadProcessSSLConnection(void* argument) {
  const std::unique_ptr<AcceptedConnection> connection = TakeAccepted(argument);
  const Socket s = connection->socket;
  BeginRelayThread("InternalProcessConnection");
  const CorvinLibrary* corvin = GetCorvinLibrary();
  char error[kTlsErrorSize] = {};
  void* session = corvin != nullptr && corvin->sslAcceptSession != nullptr
                      ? corvin->sslAcceptSession(s, error)
                      : nullptr;
  if (session == nullptr) {
    // Corvin leaves the socket to its caller: closed here, once, and no
    // request is read.
    error[sizeof error - 1] = '\0';
    WriteRelayDebugLog("ThreadProcessSSLConnection",
                       error[0] != '\0' ? error : "TLS library not available");
    CloseSocket(s);
  } else {
    ServeRelayConnection(s, session, connection->client, Limits());
  }
  EndRelayThread("InternalProcessConnection");
  EndConnection(*connection);
}

// Starts the thread `connectionThread` for an accepted connection, which
// owns it from there.  1, or 0 when no thread could be started.
int StartConnectionThread(ThreadProc connectionThread, Socket accepted, const std::string& client) {
  auto connection = std::make_unique<AcceptedConnection>();
  connection->socket = accepted;
  connection->client = client;
  AcceptedConnection* handed = connection.release();
  if (StartWorkerThread(connectionThread, handed) != 0) return 1;
  TakeAccepted(handed).reset();
  return 0;
}

int DispatchPlain(Socket accepted, const std::string& client) {
  return StartConnectionThread(ThreadProcessPlainConnection, accepted, client);
}

int DispatchTls(Socket accepted, const std::string& client) {
  return StartConnectionThread(ThreadProcessSSLConnection, accepted, client);
}

void WriteLogLine(const char* tag, const char* text) {
  WriteRelayDebugLog(tag, text);
}

// The accept loop of every listener: waits of a second, so that the stop
// of the dynamic listener, whose socket the main does not close, is seen;
// a connection thread per accepted socket.  Ends at the stop or when the
// wait fails, which is what closing the socket at the stop causes.
void AcceptLoop(Socket listener, bool tls, const char* tag) {
  ListenerRules rules;
  rules.realm = tag;
  rules.stopping = IsRelayStopping;
  rules.counts = &Counts();
  rules.clientCap = ClientCap;
  rules.acceptStepMs = kAcceptStepMs;
  rules.log = WriteLogLine;
  rules.dispatch = tls ? DispatchTls : DispatchPlain;
  AcceptConnections(listener, rules);
}

uint16_t ReadPort(const char* key, const char* def) {
  const uint32_t value = ParseLeadingNumber(ReadMirelKey(key, def, 1025).c_str());
  return value > 0xFFFF ? 0 : static_cast<uint16_t>(value);
}

Socket ListenOn(uint16_t port) {
  int stage = 0;
  int error = 0;
  return TcpListen(GetBindAddress(), port, kBacklog, &stage, &error);
}

// The bind loop of the plain and TLS listeners: retried every 5 seconds with
// status byte 2 set, the failure reported once.  `port` 0 from the
// settings ends the TLS loop.  Result the bound socket, or kInvalidSocket at
// the stop.
Socket BindWithRetry(const char* key, const char* def, bool tls) {
  bool reported = false;
  while (!IsRelayStopping()) {
    uint16_t port = ReadPort(key, def);
    if (port == 0) {
      if (tls) return kInvalidSocket;
      port = kDefaultWebPort;
    }
    const Socket s = ListenOn(port);
    if (s != kInvalidSocket) return s;
    if (!reported) {
      reported = true;
      char text[256];
      std::snprintf(text, sizeof text, "%s service unable to allocate web port %u.",
                    gBaseSettings.productTitle.c_str(), static_cast<unsigned>(port));
      ReportServiceEvent(kAlertError, text);
      WriteRelayDebugLog(tls ? "ThreadListenForSSLConnections" : "ThreadListenForConnections",
                         text);
      if (!tls && gDynamicStarted.exchange(1) == 0) {
        StartWorkerThread(ThreadListenForConnectionsDynamic, nullptr);
      }
    }
    SleepUnlessRelayStopping(kBindRetryMs);
    SetRelayStatusByte(kRelayStatusWebPortFailed, 1);
  }
  return kInvalidSocket;
}

void RunBoundListener(Socket s, std::atomic<Socket>& slot, const char* tag, const char* started,
                      bool tls) {
  slot.store(s);
  SetRelayStatusByte(kRelayStatusWebPortFailed, 0);
  SetRelayStatusByte(kRelayStatusWebListening, 1);
  RelayDebugLog(tag, "%s %u", started, static_cast<unsigned>(SocketLocalPort(s)));
  // A stop that came while binding: the main has closed the slots already.
  if (IsRelayStopping()) {
    const Socket left = slot.exchange(kInvalidSocket);
    if (left != kInvalidSocket) CloseSocket(left);
    return;
  }
  AcceptLoop(s, tls, tag);
  // The main closes the socket at the stop.
}

}  // namespace

void ThreadListenForConnections(void*) {
  constexpr char kTag[] = "ThreadListenForConnections";
  BeginRelayThread(kTag);
  const Socket s = BindWithRetry("WebPort", "8080", false);
  if (s != kInvalidSocket) {
    RunBoundListener(s, gRelayListeners.web, kTag, "Quor MIREL server started on port number",
                     false);
  }
  EndRelayThread(kTag);
}

void ThreadListenForSSLConnections(void*) {
  constexpr char kTag[] = "ThreadListenForSSLConnections";
  BeginRelayThread(kTag);
  const Socket s = BindWithRetry("WebPortSSL", "", true);
  if (s != kInvalidSocket) {
    RunBoundListener(s, gRelayListeners.webSSL, kTag,
                     "Quor MIREL server started on SSL/TLS port number", true);
  }
  EndRelayThread(kTag);
}

void ThreadListenForConnectionsDynamic(void*) {
  constexpr char kTag[] = "ThreadListenForConnectionsDynamic";
  BeginRelayThread(kTag);
  gDynamicStarted.store(1);
  const Socket s = ListenOn(0);
  if (s != kInvalidSocket) {
    gRelayListeners.webDynamic.store(s);
    const unsigned port = SocketLocalPort(s);
    RelayDebugLog(kTag, "Quor MIREL server started on dynamic port number %u", port);
    MirelIniWriteProfileString("MIREL", "WebPortDynamic", std::to_string(port).c_str());
    AcceptLoop(s, false, kTag);
    // This listener closes its own socket (the main closes the others).
    const Socket left = gRelayListeners.webDynamic.exchange(kInvalidSocket);
    if (left != kInvalidSocket) CloseSocket(left);
  }
  EndRelayThread(kTag);
}

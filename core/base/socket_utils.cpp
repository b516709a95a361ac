// Socket helpers shared by the gateway's clients and servers: whole-buffer
// sends, liveness tests, graceful close and the rotating TCP connect.
#include "core/base/socket_utils.h"

#include <algorithm>
#include <atomic>

#include "core/base/debug_log.h"
#include "core/base/text_utils.h"
#include "platform/clock.h"

TlsClientTable gTlsClient;

namespace {

constexpr size_t kDrainReadBytes = 500;
constexpr uint32_t kDrainWaitMs = 5000;
constexpr uint32_t kDrainPauseMs = 100;
constexpr size_t kMaxHostChars = 249;

std::atomic<std::vector<std::string> (*)(const std::string&)> gResolver{nullptr};

// "name#2" names the host "name": the suffix lets one host appear in several
// link settings that must differ.
std::string StripHostSuffix(std::string_view host) {
  std::string copy(host.substr(0, kMaxHostChars));
  size_t hash = copy.rfind('#');
  if (hash == std::string::npos || hash + 1 == copy.size()) return copy;
  for (size_t i = hash + 1; i < copy.size(); ++i) {
    if (copy[i] < '0' || copy[i] > '9') return copy;
  }
  copy.resize(hash);
  return copy;
}

}  // namespace

int IsTlsUsable() {
  return gTlsClient.sslSend != nullptr && gTlsClient.sslRecv != nullptr ? 1 : 0;
}

void FreeTlsSession(void* session) {
  if (session != nullptr && gTlsClient.sslFreeSession != nullptr)
    gTlsClient.sslFreeSession(session);
}

int SendData(Socket s, void* tlsSession, const void* data, size_t length) {
  const bool tls = tlsSession != nullptr && IsTlsUsable();
  const char* next = static_cast<const char*>(data);
  size_t left = length;
  while (left > 0) {
    long sent = tls ? gTlsClient.sslSend(tlsSession, next, left) : SendBytes(s, next, left);
    if (sent <= 0) {
      WriteDebugLog("SendData", "Error on send data");
      return 0;
    }
    next += sent;
    left -= static_cast<size_t>(sent);
  }
  return 1;
}

int IsSocketAlive(Socket s) {
  if (s == kInvalidSocket) return 0;
  int ready = WaitReadable(s, 0);
  if (ready == 0) return 1;
  if (ready < 0) return 0;
  // Readable with bytes waiting is alive; readable with none means the peer
  // closed.  The socket is readable, so the peek returns at once.
  char probe = 0;
  return PeekBytes(s, &probe, 1) > 0 ? 1 : 0;
}

int CloseSocketGracefully(Socket s, const std::atomic<int>& stop, uint32_t limitMs) {
  if (s == kInvalidSocket) return -1;
  if (stop.load() != 0) return AbortSocket(s);
  ShutdownSend(s);
  uint32_t start = GetTickCount32();
  const char* outcome = "time limit reached";
  char discard[kDrainReadBytes];
  for (;;) {
    if (stop.load() != 0) {
      outcome = "service stopping";
      break;
    }
    uint32_t waited = TicksSince(start);
    if (waited >= limitMs) break;
    int ready = WaitReadable(s, std::min(kDrainWaitMs, limitMs - waited));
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
      // More may be on its way: read again at once.  A pause here would
      // hold every TLS connection (whose close_notify is data) that long.
      continue;
    }
    SleepMs(kDrainPauseMs);
  }
  DebugLog("WaitForSocketClose", "Socket close wait ended, %s after %u ms", outcome,
           TicksSince(start));
  return CloseSocket(s);
}

std::vector<std::string> ResolveHostAddresses(const std::string& host) {
  std::vector<std::string> found;
  if (IsDottedIPAddress(host)) {
    found.push_back(host);
    return found;
  }
  ResolveHostIPv4(host, found);
  return found;
}

void SetHostResolver(std::vector<std::string> (*resolver)(const std::string& host)) {
  gResolver.store(resolver);
}

int ConnectToHost(Socket* s, std::string_view host, uint16_t port, uint32_t timeoutMs,
                  int* dnsFailed) {
  *s = kInvalidSocket;
  if (dnsFailed != nullptr) *dnsFailed = 0;
  std::string name = StripHostSuffix(host);
  auto resolver = gResolver.load();
  std::vector<std::string> addresses =
      IsDottedIPAddress(name) ? std::vector<std::string>{name}
                              : (resolver != nullptr ? resolver(name) : ResolveHostAddresses(name));
  if (addresses.empty()) {
    if (dnsFailed != nullptr) *dnsFailed = 1;
    return 1;
  }
  // Starting at a different address each time spreads connections over the
  // hosts behind one name.
  size_t count = addresses.size();
  size_t first = GetTickCount32() % count;
  for (size_t i = 0; i < count; ++i) {
    int error = 0;
    Socket connected = TcpConnect(addresses[(first + i) % count], port, timeoutMs, &error);
    if (connected != kInvalidSocket) {
      *s = connected;
      return 0;
    }
  }
  return 1;
}

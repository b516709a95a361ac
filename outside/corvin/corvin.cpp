// The exported entry points: argument checks, the error buffer, and the
// handle the callers hold (a TlsSession made by this library and freed only
// by sslFreeSession).
#include "outside/corvin/corvin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "outside/corvin/tls_contexts.h"
#include "outside/corvin/tls_session.h"

namespace {

// The callers' error buffers hold this much, the NUL included.
constexpr size_t kErrorTextSize = 2048;

// How long a handshake may take, unless the environment says otherwise
// (tests shorten it).
constexpr int kHandshakeLimitMs = 30000;
constexpr int kLongestHandshakeLimitMs = 600000;
constexpr char kHandshakeLimitVariable[] = "QUOR_TLS_HANDSHAKE_MS";

void WriteError(char* error, std::string_view text) {
  if (error == nullptr) return;
  const size_t length = text.size() < kErrorTextSize - 1 ? text.size() : kErrorTextSize - 1;
  std::memcpy(error, text.data(), length);
  error[length] = '\0';
}

int HandshakeLimitMs() {
  const char* text = std::getenv(kHandshakeLimitVariable);
  if (text == nullptr || *text == '\0') return kHandshakeLimitMs;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 1 || value > kLongestHandshakeLimitMs) return kHandshakeLimitMs;
  return static_cast<int>(value);
}

// The dotted address of the socket's peer; empty (and the reason) when the
// socket has none.
std::string PeerAddress(Socket socket, std::string& reason) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &size) != 0) {
    reason = "the socket has no connected peer: " +
             std::error_code(errno, std::generic_category()).message();
    return std::string();
  }
  char text[INET6_ADDRSTRLEN] = "";
  int family = peer.ss_family;
  const void* address = nullptr;
  if (family == AF_INET) {
    address = &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr;
  } else if (family == AF_INET6) {
    const in6_addr* v6 = &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
    address = v6;
    // An IPv4 peer on a dual-stack socket is checked as the IPv4 address
    // its certificate names.
    if (IN6_IS_ADDR_V4MAPPED(v6)) {
      family = AF_INET;
      address = v6->s6_addr + 12;
    }
  }
  if (address == nullptr || inet_ntop(family, address, text, sizeof text) == nullptr) {
    reason = "the socket's peer is not an IP address";
    return std::string();
  }
  return text;
}

// The handshake on `socket` with `use`'s context; `check` null for the
// server side.
void* OpenSession(Socket socket, ContextUse use, const PeerCheck* check, char* error) {
  if (use.ctx == nullptr || (!use.problem.empty() && (check == nullptr || check->verify))) {
    WriteError(error, use.problem.empty() ? "TLS is not available" : use.problem);
    return nullptr;
  }
  std::string note;
  std::unique_ptr<TlsSession> session =
      TlsSession::Open(use.ctx.get(), socket, check, HandshakeLimitMs(), note);
  WriteError(error, note);
  return session.release();  // the caller's until sslFreeSession
}

TlsSession* SessionOf(void* session) {
  return static_cast<TlsSession*>(session);
}

// The checks every session call starts with; false with the reason written.
bool ReadyForSession(Socket socket, char* error) {
  WriteError(error, "");
  if (socket < 0) {
    WriteError(error, "no socket");
    return false;
  }
  if (StartOpenSsl() == 0) {
    WriteError(error, "TLS is not available");
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

void* sslInitSession(Socket socket, char* error) {
  WriteError(error, "");
  if (socket < 0) {
    WriteError(error, "no socket");
    return nullptr;
  }
  std::string reason;
  const std::string address = PeerAddress(socket, reason);
  if (address.empty()) {
    WriteError(error, reason);
    return nullptr;
  }
  return sslInitClientSession(socket, address.c_str(), 1, error);
}

void* sslInitClientSession(Socket socket, const char* host, int verifyPeer, char* error) {
  if (!ReadyForSession(socket, error)) return nullptr;
  PeerCheck check;
  check.verify = verifyPeer != 0;
  check.host = host != nullptr ? host : "";
  return OpenSession(socket, GetClientContext(), &check, error);
}

void* sslAcceptSession(Socket socket, char* error) {
  if (!ReadyForSession(socket, error)) return nullptr;
  return OpenSession(socket, GetServerContext(), nullptr, error);
}

void sslFreeSession(void* session) {
  std::unique_ptr<TlsSession> owned(SessionOf(session));
  if (owned != nullptr) owned->Close();
}

int sslSend(void* session, const void* buffer, int length) {
  return session != nullptr ? SessionOf(session)->Send(buffer, length) : -1;
}

int sslRecv(void* session, void* buffer, int count) {
  return session != nullptr ? SessionOf(session)->Recv(buffer, count) : -1;
}

int sslDataPending(void* session) {
  return session != nullptr ? SessionOf(session)->Pending() : -1;
}

int sslInitLib() {
  return StartOpenSsl();
}

void sslTermLib() {
  ReleaseContexts();
}

int sslServerCertExists() {
  return ServerFileExists();
}

}  // extern "C"

// Socket helpers every part of the gateway uses on connections it makes or
// accepts: sending a whole buffer (plain or through a TLS session), the
// liveness test of a kept-alive connection, the graceful close, and the TCP
// connect by host name that spreads connections over the addresses a name
// resolves to.
//
// TLS goes through the outside library Corvin, reached through the table
// `gTlsClient`.  The table stays empty until Corvin is bound; while it is,
// every TLS session argument is ignored and every "https" fetch fails.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sockets.h"

// Thread arguments carry a socket as a pointer-sized number.
inline void* SocketArgument(Socket s) {
  return reinterpret_cast<void*>(static_cast<intptr_t>(s));
}
inline Socket ArgumentSocket(void* argument) {
  return static_cast<Socket>(reinterpret_cast<intptr_t>(argument));
}

// Corvin's client-side entry points, filled by the outside-library binding.
// A session is Corvin's opaque handle; 0 (null) means none.
struct TlsClientTable {
  // Starts a client session on a connected socket; null on failure with a
  // text in `text` (at least 2048 bytes).
  void* (*sslInitSession)(Socket s, char* text) = nullptr;
  // The same for a connection to `host` (a name or a dotted address): the
  // name goes out for SNI and the certificate must name it; `verifyPeer` 0
  // accepts any certificate.  Null when the bound Corvin lacks the call.
  void* (*sslInitClientSession)(Socket s, const char* host, int verifyPeer, char* text) = nullptr;
  void (*sslFreeSession)(void* session) = nullptr;
  // Both as send() and recv(): bytes moved, -1 on failure (0 from recv: closed).
  long (*sslSend)(void* session, const void* data, size_t count) = nullptr;
  long (*sslRecv)(void* session, void* buffer, size_t count) = nullptr;
  // Bytes decrypted and waiting; 0 none, -1 error.
  long (*sslDataPending)(void* session) = nullptr;
};
extern TlsClientTable gTlsClient;

// 1 when TLS sessions can be used: the table is filled, which the TLS
// binding does once Corvin is bound and initialised.
int IsTlsUsable();
// Frees a session through Corvin when it is bound; a null session is ignored.
void FreeTlsSession(void* session);

// Sends the whole buffer, through `tlsSession` when one is given and TLS is
// usable, else plainly.  Result 1, or 0 after the debug line "Error on send
// data" under "SendData".
int SendData(Socket s, void* tlsSession, const void* data, size_t length);

// 1 when the connection is still open (nothing readable, or bytes waiting);
// 0 when the peer has closed it or the poll fails.  Never waits.
int IsSocketAlive(Socket s);

// Shuts down sending, drains what the peer still sends (500-byte reads,
// waits of up to 5 seconds with 100 ms pauses) until the peer closes, an
// error, `stop` (the program's stop flag) or `limitMs` (60 seconds unless the caller holds a
// thread that must come free sooner), logs the end of the wait under
// "WaitForSocketClose", then closes.  With `stop` already set it
// closes at once (waking any thread waiting on the socket).  Result that of
// the close: 0 on success.
inline constexpr uint32_t kGracefulCloseLimitMs = 60000;
int CloseSocketGracefully(Socket s, const std::atomic<int>& stop,
                          uint32_t limitMs = kGracefulCloseLimitMs);

// Connects to `host` (a name or a dotted IPv4 address; at most 249
// characters used; a trailing "#" and digits is dropped) at `port`.  A name
// that resolves to several addresses is tried from a rotating start (tick
// count modulo their number), each address once.  On success `*s` is the
// connected socket and the result 0; otherwise `*s` is kInvalidSocket and
// the result 1, and `*dnsFailed` (may be null) says whether the name could
// not be resolved at all.  `timeoutMs` bounds each connect attempt.
inline constexpr uint32_t kConnectTimeoutMs = 30000;
int ConnectToHost(Socket* s, std::string_view host, uint16_t port,
                  uint32_t timeoutMs = kConnectTimeoutMs, int* dnsFailed = nullptr);

// A host name resolved to dotted IPv4 addresses in the resolver's order; a
// dotted address gives itself.  Empty when it cannot be resolved.
std::vector<std::string> ResolveHostAddresses(const std::string& host);

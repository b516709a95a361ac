// One UCP connection as the library keeps it: its transaction numbers, the
// bytes received but not yet cut into frames, and whether it has ended;
// the packet trace "UCPDEBUG.LOG"; sending an operation and waiting for its
// result while serving what the SMSC sends meanwhile.
//
// The state of a connection is made when UCPConnect connects it (a
// connection accepted by a listener gets it at its first use) and is
// dropped when the library sees the connection end.  Linux hands a closed
// socket's number to the next socket at once, so the state is keyed by the
// socket's kernel identity, and state found under a number that now
// belongs to another socket is dropped, never reused.  The calls of one
// connection are made by one thread at a time (each connection is locked
// while a call serves it); connections are served side by side.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/library_binding.h"
#include "outside/emberly/ucp_frame.h"

struct UcpConnection {
  uint64_t identity = 0;
  int nextTrn = 0;     // 00-99, then 00 again
  std::string buffer;  // received bytes not yet cut into frames
  bool ended = false;  // the peer closed or the socket failed
  std::mutex lock;     // held by the call serving the connection
};

// A fresh state for a connection just made (any earlier state of the
// socket number is dropped).
std::shared_ptr<UcpConnection> OpenUcpConnection(Socket socket);
// The connection's state, made when there is none yet.
std::shared_ptr<UcpConnection> FindUcpConnection(Socket socket);
// Forgets the state of the socket.
void DropUcpConnection(Socket socket);
// Connection states kept, for tests.
size_t CountUcpConnections();

// --- Trace -------------------------------------------------------------------

bool UcpDebugEnabled();
void SetUcpDebugEnabled(bool on);
// One line "hh:mm:ss:mmm Emberly:  text" of "UCPDEBUG.LOG" in the debug-log
// directory while the trace is on; the first line of a new day moves the
// file to "UCPDEBUG.BAK" first.
void UcpTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A frame sent ("->") or received ("<-"); the password fields of a login
// are shown as asterisks.
void UcpTraceFrame(bool sent, Socket socket, const std::string& body);
// A line that is also written to the gateway's debug log: a frame refused,
// bytes dropped.
void UcpReport(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The frame text with PWD and NPWD of a 60 or 61 operation masked.
std::string MaskUcpPasswords(const std::string& body);

// --- Exchange ------------------------------------------------------------------

// Result codes of the library's own, beside the protocol's error codes.
inline constexpr int kUcpNoConnection = -1;  // could not connect
inline constexpr int kUcpSendFailed = -2;    // connection unusable, nothing sent
inline constexpr int kUcpNoResponse = -3;    // no result in time, or the connection ended waiting
inline constexpr int kUcpNotEncodable = -4;  // the arguments cannot be sent as UCP

// The receive callback of UCPSetReceiveMessageCallback.
SmppReceiveCallback CurrentUcpCallback();
SmppReceiveCallback SwapUcpCallback(SmppReceiveCallback callback);

// Sends the operation (its TRN is taken from the connection) and waits up
// to `timeoutSeconds` for its result, serving whatever the SMSC sends
// before it.  Result 0 with the result in `result`, or kUcpSendFailed /
// kUcpNoResponse.
int ExchangeUcp(Socket socket, UcpConnection& connection, const char* link, UcpFrame& operation,
                int timeoutSeconds, UcpFrame& result);

// Reads and answers what arrives for up to `waitMs` milliseconds (0: only
// what is already there).  Alerts are answered, deliveries and
// notifications handed to the receive callback and acknowledged once it
// took them, anything broken refused with its error code.  Result 0, or -1
// once the connection ended.
int ServeUcp(Socket socket, UcpConnection& connection, const char* link, uint32_t waitMs);

// The seconds to wait for a result: the link's CommandTimeout, 60 when it
// is missing or 0.
int UcpCommandTimeout(const char* link);

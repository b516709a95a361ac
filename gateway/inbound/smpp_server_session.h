// The gateway's SMPP server: one session thread per client connection,
// from the bind to the end of the connection.
//
// A session waits for the bind, checks the account in Halden's account file
// (SMPP login switch, password compared exactly, allowed client addresses,
// connection limit), answers the bind after a per-address delay when the
// check failed, and once bound keeps the client's activity entry
// (smpp_client_activity.h) and its "ActiveUsers" flag file.  Transmitter
// binds only yield to the library, which hands their submissions to
// smpp_client_submissions.h; receiver and transceiver binds are also offered
// the messages queued for their account as deliver_sm.  Every bound session
// closes when idle too long, when the account no longer passes its check at
// the periodic re-validation, or at the stop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sockets.h"

// [TOLVA] keys read by the sessions.
inline constexpr const char* kSmppServerEnquireLinkKey = "SMPPServerEnquireLink";
inline constexpr const char* kSmppServerMaxConnectionsKey = "SMPPServerMaxConnectionsPerUser";
inline constexpr const char* kSmppServerValidateIntervalKey = "SMPPServerValidateUserInterval";
// Connections that have not bound yet, in all and from one client address.
inline constexpr const char* kSmppServerMaxUnboundKey = "SMPPServerMaxUnboundConnections";
inline constexpr const char* kSmppServerMaxUnboundPerAddressKey = "SMPPServerMaxUnboundPerAddress";

// An account's throughput text: N, N/S or N/S/C.
struct SmppThroughput {
  uint32_t messages = 0;     // N; 0: no submission limit
  uint32_t seconds = 1;      // S, 1 when missing
  uint32_t connections = 0;  // C; 0: the global connection limit
};

// Reads a throughput text.  Only a text beginning with a digit is read
// (result 1); blanks may stand between N and the first "/".  Numbers too
// large for 32 bits are taken as the largest value.  Result 0, `out`
// untouched, for anything else.
int ParseSmppThroughput(std::string_view text, SmppThroughput& out);
// The submission interval S x 1000 / N in milliseconds (integer division);
// 0 when N is 0.  Never above INT32_MAX.
int32_t SmppSubmitIntervalMs(const SmppThroughput& throughput);

// The listeners' cap on connections that have not bound yet: each holds a
// thread through the login wait.  Take counts a new connection from
// `address` and is 0, counting nothing, when the cap in all or the one of
// that address is reached (the listener then closes the connection).  The
// session gives its slot back once its bind is accepted; a session that
// never binds (no bind in time, another PDU, a refused bind) keeps it through
// the refusal's delay and a short wait for the client's close, until its
// socket is closed.  A listener that could not start the session gives it
// back itself.
int TakeSmppUnboundSlot(const std::string& address);
void ReleaseSmppUnboundSlot(const std::string& address);

// Thread procedures; argument: the accepted socket (SocketArgument,
// core/base/socket_utils.h), which the session owns and closes.
void ThreadProcessSMPPConnection(void* argument);
// Accepts a TLS session on the socket first (Corvin's sslAcceptSession).
void ThreadProcessSSLSMPPConnection(void* argument);
// The whole session on `socket`, with `tlsSession` or null.  Frees the TLS
// session and closes the socket before it returns.
void InternalProcessSMPPConnection(Socket socket, void* tlsSession);

// "SMPPData/ActiveUsers/" under the private data directory, made when
// missing; a bound session's flag file is
// "<address>-<port>-<S|R|T>-<account>.FLG" in it.
std::string GetSmppActiveUsersDir();

// The failures counted against an address.
uint32_t GetSmppLoginFailures(const std::string& clientAddress);

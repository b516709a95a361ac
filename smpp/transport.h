// Moving SMPP PDUs over the caller's socket: connecting it, sending a whole
// PDU over plain TCP or through the connection's TLS session, telling
// whether the connection is still usable, and the one PDU reader every
// export uses both to wait for the response to its own request and to
// answer, on the way, whatever the peer sends unasked.
//
// The reader never blocks inside a receive: it reads what FIONREAD (or the
// TLS layer) says is waiting, keeps the bytes of a PDU that has only partly
// arrived for the next call on the same connection, and ends the
// connection, with the reason in the trace, when the peer sends a PDU that
// cannot be framed (a command_length below 16).  A PDU longer than the
// reader takes is read past, its header kept, and refused with
// generic_nack ESME_RINVCMDLEN, so the stream stays in step.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sockets.h"
#include "smpp/pdu.h"

// The caller's PDU buffer: the reader clears it before each PDU, and a PDU
// of the longest length taken is still followed by a NUL.
inline constexpr size_t kPduBufferSize = kMaxReceivedPduLength + 1;

enum class ReaderMode {
  kClient = 0,        // the gateway's links towards an SMSC
  kServer = 1,        // a client bound to the gateway's SMPP server
  kAwaitingBind = 2,  // a server connection before the client bound
};

// Sends the whole buffer.  Result the bytes sent or -1.  A non-null session
// while TLS is not usable fails (-1): a TLS connection never falls back to
// clear text.
long SendData(Socket socket, void* tlsSession, const uint8_t* buffer, size_t length);
// Dumps and sends a PDU; true when all of it went.
bool SendPdu(Socket socket, void* tlsSession, const uint8_t* buffer, size_t length);

// 1 while usable, 0 once the peer closed (the sending direction is then shut
// down) or the socket failed.  Exported as SMPPCheckLinkStatus.
int CheckSmppLinkStatus(Socket socket);

// Reads and dispatches PDUs until the response to `request` (command id in
// the low 31 bits and sequence number equal) is in `pdu` (result 1), or the
// wait is over, or the connection ended (result 0).  `request` all zero
// waits for nothing.  `waitSeconds` 0 handles what is already waiting, at
// most four PDUs.  `section`: the link (client mode); `account`: the bound
// client's account (server mode).  `errorFlag` (may be null) is set to 1
// when the socket itself failed or the reader gave the connection up (its
// stream cannot be framed), never cleared.  In awaiting-bind mode a
// bind request also ends the wait with 1.
int WaitForResponseSMPP(Socket socket, void* tlsSession, const char* section,
                        const PduHeader& request, uint8_t* pdu, int waitSeconds, ReaderMode mode,
                        const char* account, int* errorFlag);
// The reader in client mode waiting for nothing.
int DrainSmppInput(Socket socket, void* tlsSession, const char* section, int waitSeconds,
                   int* errorFlag);

// 0 connected, 1 not.  A host "name#digits" is connected as "name"; a
// dotted address without a look-up; a name's addresses are tried from a
// rotating start.
int ConnectToServer(Socket socket, const char* host, int port);
// 1 and `text` rewritten as four dotted numbers (":port" kept) when it is
// a dotted address whose first number is not 0 ("*" stands for 256); else 0.
// `text` holds at least `size` bytes.
int IsDottedAddress(char* text, size_t size);

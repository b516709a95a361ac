// Emberly, the UCP/EMI library: the functions it exports, with C linkage,
// as the gateway and the configuration program bind them by name from
// "libemberly.so" (the table `EmberlyLibrary` of core/base/library_binding.h
// holds the same signatures).
//
// The library speaks UCP/EMI over a TCP socket that its caller creates,
// owns and closes; it has no threads of its own.  Every export takes the
// socket first and then the link's section name in "TOLVA.INI" (may be
// empty: a connection accepted by a receive listener).
//
// Results: 0 success; a positive value is the error code of the SMSC's
// NACK; -1 no connection (connect only); -2 the connection is unusable or
// the operation could not be sent; -3 no result in time, or the connection
// ended while waiting; -4 the arguments cannot be sent as UCP (nothing was
// sent).  UCPErrorText turns each into a text.
#pragma once

#include <cstdint>

#include "core/base/library_binding.h"  // Socket, SmppReceiveCallback

extern "C" {

// Turns the packet trace "UCPDEBUG.LOG" on (non-zero) or off; returns the flag.
int UCPSetDebugMode(int flag);

// Connects the caller's socket to host:port (a host of the form name#digits
// is connected as name) and starts the connection's state.  0 or -1.
int UCPConnect(Socket socket, const char* link, const char* host, int port);

// Session management (60) with the user as OAdC and the password.
int UCPBind(Socket socket, const char* link, const char* user, const char* password);

// One message as a submit (51), waiting for its result.  `options`:
// "OurMsgId=" (the gateway's id) and "LocalUser=" (the submitting account),
// "; " between items; an accepted submit that asked for a receipt is
// recorded in the message-id store under the link name with the key the
// result names, "AdC:SCTS".
int UCPSubmitMessage(Socket socket, const char* link, const char* sender, const char* reserved,
                     const char* recipient, int protocolId, int dataCoding,
                     const char* userDataHeader, const char* data, uint32_t flags, int binary,
                     const char* options);

// An alert (31) with the user as AdC: the link's enquire link.
int UCPEnquireLink(Socket socket, const char* link, const char* user);

// 1 while the connection is usable, 0 once the peer closed or it failed.
int UCPCheckLinkStatus(Socket socket, const char* link);

// Reads and answers what the SMSC sends for `waitSeconds` (0: only what is
// there): alerts are answered; deliveries (52) and notifications (53) go
// to the receive callback and are acknowledged once it took them.
void UCPYield(Socket socket, const char* link, int waitSeconds);

// The text of a result code; never null.
const char* UCPErrorText(int code);

// The callback that deliveries and notifications reach.
void UCPSetReceiveMessageCallback(SmppReceiveCallback callback);

}  // extern "C"

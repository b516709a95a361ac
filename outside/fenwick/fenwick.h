// Fenwick, the CIMD2 library: the entry points the gateway binds by name
// (the FenwickLibrary table of core/base/library_binding.h).  Every call
// takes the link name first (the link's section in "TOLVA.INI"; empty on
// connections the SMSC opened to a receive port) and the socket second.
//
// Results: 0 success; an SMSC error code (900) as the SMSC gave it; or one
// of the library's own negative codes (cimd_session.h), all of which
// CIMDErrorText names.
#pragma once

#include <cstdint>

#include "core/base/library_binding.h"

extern "C" {

// Packet trace in the gateway's debug log, passwords masked.  Result the
// previous switch.
int CIMDSetDebugMode(int flag);
// Connects the caller's socket; fresh connection state.  0 connected, -1 not.
int CIMDConnect(const char* link, Socket socket, const char* host, int port);
// Login (01) with user identity and password.  0 logged in.
int CIMDBind(const char* link, Socket socket, const char* user, const char* password);
// Submit (03).  `options` is "Name=value" items joined by "; " (LocalUser,
// OurMsgId, BillingInfo).  `data` is UTF-8 text, or hexadecimal octets when
// `binary` is 1.  An accepted message that asked for a receipt is recorded
// in the message-id store under the link name.  0 accepted.
int CIMDSubmitMessage(const char* link, Socket socket, const char* sender, const char* options,
                      const char* recipient, int protocolId, int dataCoding,
                      const char* userDataHeader, const char* data, uint32_t flags, int binary);
// Alive (40).  0 answered.
int CIMDEnquireLink(const char* link, Socket socket, const char* user);
// 0 when the connection is unusable (its state is dropped then), 1 else.
int CIMDCheckLinkStatus(const char* link, Socket socket);
// Serves deliveries, status reports and alives for up to `waitSeconds`.
void CIMDYield(const char* link, Socket socket, int waitSeconds);
// The text of a result code; never null.
const char* CIMDErrorText(int code);
void CIMDSetReceiveMessageCallback(CimdReceiveCallback callback);
void CIMDSetReceiveMessageCallbackEx(SmppReceiveCallback callback);

}  // extern "C"

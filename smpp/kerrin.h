// Kerrin, the SMPP library: the functions it exports, with C linkage, as the
// gateway and the configuration program bind them by name from
// "libkerrin.so" (the table `KerrinLibrary` of core/base/library_binding.h
// holds the same signatures).
//
// The library speaks SMPP 3.3 and 3.4 over a TCP socket that its caller
// creates, owns and closes.  It has no threads: every export runs on the
// caller's thread, the caller makes the calls of one connection from one
// thread at a time, and the receive callbacks run on the thread that reads
// the socket.  Every client export takes the socket, the TLS session of the
// connection (a Corvin session, or null for plain TCP) and the link's
// section name in "TOLVA.INI" (empty or null: the [SMPP] section) first.
//
// Results of the client exports: 0 success; -1 no connection (connect only);
// -2 the connection is unusable or the request could not be sent; -3 no
// response in time, the connection was lost while waiting, or the peer
// answered generic_nack; a positive value is the SMPP command_status of the
// response.  SMPPErrorText turns each into a text.
#pragma once

#include <cstdint>

#include "core/base/library_binding.h"  // Socket, the callback types, SmppAsyncSubmit

// The SMPP command ids, for the library and for the gateway's sessions and
// links that name them in binds and dispatch.
inline constexpr uint32_t kBindReceiver = 0x00000001;
inline constexpr uint32_t kBindTransmitter = 0x00000002;
inline constexpr uint32_t kSubmitSm = 0x00000004;
inline constexpr uint32_t kDeliverSm = 0x00000005;
inline constexpr uint32_t kUnbind = 0x00000006;
inline constexpr uint32_t kBindTransceiver = 0x00000009;
inline constexpr uint32_t kOutbind = 0x0000000B;
inline constexpr uint32_t kEnquireLink = 0x00000015;
inline constexpr uint32_t kDataSm = 0x00000103;
inline constexpr uint32_t kResponseBit = 0x80000000;
inline constexpr uint32_t kGenericNack = 0x80000000;

extern "C" {

// Turns the packet trace "SMPPDEBUG.LOG" on (non-zero) or off; returns the flag.
int SMPPSetDebugMode(int flag);

// Connects the caller's socket to host:port.  A host of the form name#digits
// is connected as name.  0 connected, -1 not.  The second argument is
// ignored.
int SMPPConnect(Socket socket, const char* reserved, const char* host, int port);

// bind_receiver (1), bind_transmitter (2) or bind_transceiver (9) with the
// given interface_version (0x33 or 0x34).  Restarts the connection's
// sequence numbers.  Texts longer than SMPP allows (system_id 15,
// password 8, system_type 12) are refused with -2, nothing sent.
int SMPPBind(Socket socket, void* tlsSession, const char* section, int interfaceVersion,
             int bindCommand, const char* systemId, const char* password, const char* systemType);
// SMPPBind with the bind's addressing given by the caller instead of the
// settings: a TON or NPI of -1 and a null address range are read as
// SMPPBind reads them.  The configuration program's test binds so, and
// never has to put a link's values into [SMPP] where a running gateway
// would read them too.
int SMPPBindAddress(Socket socket, void* tlsSession, const char* section, int interfaceVersion,
                    int bindCommand, const char* systemId, const char* password,
                    const char* systemType, int bindTon, int bindNpi, const char* addressRange);
int SMPPUnbind(Socket socket, void* tlsSession, const char* section, int reserved);
int SMPPEnquireLink(Socket socket, void* tlsSession, const char* section, int reserved);
// Answers what the peer sent for up to `waitSeconds` (0: only what is
// already waiting); `*errorFlag` (may be null) is set to 1 when the socket
// failed.  Always 0.
int SMPPYield(Socket socket, void* tlsSession, const char* section, int reserved, int waitSeconds,
              int* errorFlag);
// 1 while the connection is usable, 0 once the peer closed or the socket failed.
int SMPPCheckLinkStatus(Socket socket, void* tlsSession, const char* section);

// One message segment as submit_sm or data_sm, waiting for the response.
// `messageId` (150 bytes, may be null): in, the receipted id of an
// acknowledgement; out, the SMSC's message id.  `localMessageId`: the
// gateway's id, recorded against the SMSC's for receipt matching.  The
// caller's texts are never written to.
int SMPPSubmitMessage(Socket socket, void* tlsSession, const char* section, int reserved,
                      const char* sender, const char* recipient, int protocolId, int dataCoding,
                      const char* userDataHeader, const char* data, uint32_t flags, int binary,
                      char* messageId, const char* localMessageId, const char* extras);
int SMPPSubmitMessageAsync(Socket socket, void* tlsSession, const char* section, int reserved,
                           const char* sender, const char* recipient, int protocolId,
                           int dataCoding, const char* userDataHeader, const char* data,
                           uint32_t flags, int binary, char* messageId, const char* localMessageId,
                           const char* extras, SmppAsyncSubmit* record);

// The text of a result code.  Safe from any thread; the text of an unknown
// code lives in a buffer of the calling thread until its next call.
const char* SMPPErrorText(int code);

// The receive callbacks; each setter returns the previous callback.
SmppReceiveCallback SMPPSetReceiveMessageCallback(SmppReceiveCallback callback);
SmppServerReceiveCallback SMPPServerSetReceiveMessageCallback(SmppServerReceiveCallback callback);
SmppActivityCallback SMPPServerSetActivityCallback(SmppActivityCallback callback);

// Server side and receive queue.
int SMPPServerYield(Socket socket, void* tlsSession, int waitSeconds, const char* account,
                    int* errorFlag);
int SMPPServerWaitForLogin(Socket socket, void* tlsSession, int waitSeconds, char* systemId,
                           char* password, uint32_t* sequence, uint32_t* command,
                           int* interfaceVersion);
int SMPPServerAcceptLogin(Socket socket, void* tlsSession, uint32_t sequence, uint32_t command,
                          int interfaceVersion);
int SMPPServerRejectLogin(Socket socket, void* tlsSession, uint32_t sequence, uint32_t command);
int SMPPServerEnquireLink(Socket socket, void* tlsSession, const char* account);
int SMPPServerSubmitMessage(Socket socket, void* tlsSession, const char* account,
                            const char* sender, const char* recipient, int protocolId,
                            int dataCoding, const char* userDataHeader, char* data, uint32_t flags,
                            int binary, const char* receiptedMessageId, int reserved,
                            const char* extras);
int SMPPReceiveFromAsyncQ(const char* connection);

}  // extern "C"

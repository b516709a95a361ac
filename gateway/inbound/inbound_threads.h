// Thread procedures of inbound processing that the main thread starts: the
// SMPP server listeners, the WAP push datagram receiver and the inbound
// queue workers.  Every one registers in the thread table and ends soon
// after the stop flag is set.
#pragma once

// Argument: the listening SMPP socket (SocketArgument, core/base/socket_utils.h).
void ThreadListenForSMPPConnections(void* argument);
void ThreadListenForSSLSMPPConnections(void* argument);

// Argument: the UDP socket bound to port 2948.
void ThreadReceiveWAPPushUDP(void* argument);

// Argument 1: first worker on ".IN" files; 0: a further ".IN" worker;
// 2: the worker on ".REC" files.
void ThreadProcessInboundSMS(void* argument);
// Worker on ".RCT" files; the argument (1 or 0) is not used.
void ThreadProcessInboundReceipts(void* argument);
// Retrieves queued MMS notifications of one link.
void ThreadProcessInboundMMS(void* argument);
// Starts the MMS-notification thread of a modem link with `ReceiveMMS`.
// For now the thread only waits for the stop.  Result 1 when started.
int StartInboundMMSThread(const char* linkName);

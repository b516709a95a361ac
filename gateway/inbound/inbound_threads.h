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
// Retrieves the queued MMS notifications of one directory (mms_retrieval.h).
// Argument: a `new std::string` with the link's name, which the thread
// takes over, or null for the "MMSINQ" directory itself.
void ThreadProcessInboundMMS(void* argument);
// Starts the retrieval thread of a link's directory unless one lives (its
// lock file cannot be deleted).  The name is copied at once.  Result 1 when
// a thread was started.
int StartInboundMMSThread(const char* linkName);

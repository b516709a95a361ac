// The relay's web listeners: the plain port [MIREL] `WebPort`, the TLS port
// `WebPortSSL`, and the dynamic listener on a system-assigned port
// (published as `WebPortDynamic`) when `WebPort` is 0 or the plain port
// cannot be had.  Each
// binds its port, sets status bytes 1 and 2 (SetRelayStatusByte),
// stores its socket in gRelayListeners and accepts until the stop.
//
// Connection threads are bounded by [MIREL] `WebMaxConnections`; each serves
// its connection through relay_connection.h.
#pragma once

// Thread procedures without argument, started by the relay's main routine.
void ThreadListenForConnections(void* argument);
void ThreadListenForSSLConnections(void* argument);
void ThreadListenForConnectionsDynamic(void* argument);

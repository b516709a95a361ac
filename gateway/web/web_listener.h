// The gateway's web listener threads.  The main thread opens and closes the
// listening sockets; a listener only waits on its socket, accepts and starts
// one connection thread per connection, up to a cap.  The socket helpers
// every part uses (CloseSocketGracefully, IsSocketAlive, SendData) are in
// core/base/socket_utils.h.
#pragma once

#include <cstdint>

#include "core/base/socket_utils.h"
#include "platform/sockets.h"

// Thread procedures; the argument is the listening socket (SocketArgument).
// Each ends when the stop flag is set or the wait on its socket fails, which
// is what closing the socket at stop causes.
void ThreadListenForConnections(void* argument);
void ThreadListenForSSLConnections(void* argument);

// Connection threads; the argument is the accepted socket, which they own.
// Each holds one of the [TOLVA] `WebMaxConnections` slots the two listeners
// share; at the cap the listeners accept nothing until a thread ends.
void ThreadProcessConnection(void* argument);
void ThreadProcessSSLConnection(void* argument);

// The web connection threads running now, both listeners together.
int GetWebConnectionCount();

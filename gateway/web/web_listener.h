// The gateway's web listener threads and the socket helpers the rest of the
// gateway uses (graceful close, liveness test, sending a whole buffer).  The
// main thread opens and closes the listening sockets; a listener only waits
// on its socket, accepts and starts one connection thread per connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sockets.h"

// Thread arguments carry a socket as a pointer-sized number.
inline void* SocketArgument(Socket s) { return reinterpret_cast<void*>(static_cast<intptr_t>(s)); }
inline Socket ArgumentSocket(void* argument) {
  return static_cast<Socket>(reinterpret_cast<intptr_t>(argument));
}

// Thread procedures; the argument is the listening socket (SocketArgument).
// Each ends when the stop flag is set or the wait on its socket fails, which
// is what closing the socket at stop causes.
void ThreadListenForConnections(void* argument);
void ThreadListenForSSLConnections(void* argument);

// Connection threads; the argument is the accepted socket, which they own.
void ThreadProcessConnection(void* argument);
void ThreadProcessSSLConnection(void* argument);

// Shuts down sending, drains what the peer still sends (500-byte reads,
// 5-second waits with 100 ms pauses) until the peer closes, an error, the
// stop flag or 60 seconds, then closes.  With the stop flag already set it
// closes at once (waking any thread waiting on the socket).  Result that of
// the close: 0 on success.
int CloseSocketGracefully(Socket s);

// 1 when the connection is still open (nothing readable, or bytes waiting);
// 0 when the peer has closed it or the poll fails.  Never waits.
int IsSocketAlive(Socket s);

// Sends the whole buffer, through the TLS session when one is given and TLS
// is available, else plainly.  Result 1, or 0 after the debug line
// "Error on send data".
int SendData(Socket s, void* tlsSession, const void* data, size_t length);

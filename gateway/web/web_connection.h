// One web connection from accept to close.
#pragma once

#include "platform/sockets.h"

// Serves one request on the accepted socket (TLS session or null), then
// closes the socket gracefully.  Runs in the thread frame of its own
// connection thread.
void InternalProcessConnection(Socket s, void* tlsSession);

// Socket options of an SMPP connection, set once it is up: links towards
// SMSCs and client sessions of the gateway's SMPP server use the same.
#pragma once

#include "platform/sockets.h"

// A 32768-byte receive buffer; with [TOLVA] SMPPNoDelay the Nagle delay
// off, otherwise a 16384-byte send buffer.  Failures are ignored.
void SetSmppSocketOptions(Socket socket);

// The asynchronous submit window: submits sent without waiting, completed
// by their responses as the reader meets them.
#pragma once

#include <cstdint>

#include "platform/sockets.h"

// With a PDU: completes the outstanding submit that PDU answers and returns
// non-zero; with none (null): completes the socket's submits that timed out
// or were cancelled.  Returns 0 when nothing was completed.
int CheckSmppSubmitAsyncQ(Socket socket, const uint8_t* pdu);

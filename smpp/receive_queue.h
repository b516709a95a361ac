// The receive queue: deliveries taken off a windowed link's socket at once
// and answered after the gateway has processed them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sockets.h"

// Queues a deliver_sm or data_sm of the link for later decoding.  Non-zero
// when queued (the reader then does not answer it).
int AddToSmppReceiveAsyncQ(Socket socket, void* tlsSession, const char* section, const uint8_t* pdu,
                           size_t length);
// Sends the responses of the socket's queued deliveries that have been processed.
void CheckSmppReceiveAsyncQ(Socket socket, void* tlsSession);

// The receive queue: on a link with a receive window the reader parks each
// deliver_sm and data_sm here instead of decoding it, and wakes the
// gateway's receive thread through the link's "SmppReceiveAsync" event;
// that thread calls SMPPReceiveFromAsyncQ, which decodes each parked PDU
// and runs the receive callback; the reader of the socket then answers
// every processed delivery the next time it reads.  A delivery is thus
// acknowledged only after the gateway has taken it.
//
// Two guarantees:
//   - A delivery is answered only on the connection it arrived on, told by
//     the socket's kernel identity: once that connection has ended, its
//     deliveries are dropped unanswered (and, when not yet processed, not
//     processed), never answered on a later socket that got the same
//     number.  The SMSC sends unanswered deliveries again.
//   - A delivery is processed once, and answered only after its callback
//     returned: with success when the callback took it (non-zero), else
//     with the temporary error ESME_RX_T_APPN so that the SMSC sends it
//     again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sockets.h"

// Queues a deliver_sm or data_sm (`length` bytes, the whole PDU) of the
// link `section` and signals the link's event.  Result: -1 when it was not
// queued (the reader then decodes and answers it at once); else the result
// of signalling, 1 when a receive thread's event was there, 0 when not (it
// is queued either way).
int AddToSmppReceiveAsyncQ(Socket socket, const char* section, const uint8_t* pdu, size_t length);
// Sends the responses of this connection's processed deliveries, over the
// TLS session when one is given.
void CheckSmppReceiveAsyncQ(Socket socket, void* tlsSession);

// Deliveries waiting and processed-but-unanswered, for tests.
size_t CountSmppReceiveQueued();
// The same for one connection: its reader waits in short steps while
// there are any, so that their answers are not held up.
size_t CountSmppReceiveQueued(Socket socket);

// The asynchronous submit window: SMPPSubmitMessageAsync sends a submit
// without waiting and keeps the caller's SmppAsyncSubmit record on the list
// of outstanding submits; the record is completed later on the thread that
// reads the socket, by its response (the reader hands every submit_sm_resp
// and data_sm_resp here), by its time-out or by a cancel (the sweep at the
// end of every SMPPYield).
//
// Two guarantees:
//   - A record belongs to the connection it was sent on, told by the
//     socket's kernel identity, not its number: a response or a time-out
//     sweep on a later socket that got the same number (or on another
//     socket of the same slot) never completes it.
//   - A record is completed exactly once; done is written last and the
//     record is not touched after it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sockets.h"
#include "smpp/smpp_async_submit.h"

// Appends the record (socket, connection identity and sequence number set)
// to the tail of its socket's slot.
void AddToSmppSubmitAsyncQ(SmppAsyncSubmit* record);

// With a response PDU (a whole submit_sm_resp or data_sm_resp of `length`
// bytes): completes the outstanding record of this connection with the
// response's sequence number and returns 1; 0 when none matches (a late
// answer to a record that was completed already).  Either way the first
// record of the slot that is due (below) is completed with -3 on the way.
//
// Without one (null): the time-out sweep.  Completes with -3 every record
// of the socket's slot that is due: cancelled (whatever its socket), or of
// this connection and past its time-out, or of a connection that has ended
// and past its time-out.  Returns the number completed.
//
// "Past its time-out" is more than timeoutSeconds after the submit time:
// a record with a time-out of 120 is not due 120 seconds after, only at
// 121.
//
// `identity` is the SocketIdentity of the connection when the caller has it
// (a reader going through a burst of responses reads it once), 0 to have it
// read here.
int CheckSmppSubmitAsyncQ(Socket socket, const uint8_t* pdu, size_t length = 0,
                          uint64_t identity = 0);

// While one lives on a thread, the completion events of records completed
// on that thread are signalled when it ends (or at FlushSmppCompletions)
// rather than one by one: a reader going through a burst of responses
// wakes the link's helper once for the burst, not once per record.  The
// reader flushes before it waits for the socket, and every 32 completions
// of a long burst, so no completion waits on a sleeping reader or for long.  An event must
// therefore live until the reading call that completed its record returns (the link's events live
// as long as the process).  Batches may nest; the outermost one signals.
class SmppCompletionBatch {
 public:
  SmppCompletionBatch();
  ~SmppCompletionBatch();
  SmppCompletionBatch(const SmppCompletionBatch&) = delete;
  SmppCompletionBatch& operator=(const SmppCompletionBatch&) = delete;

 private:
  bool outermost_;
};
// Signals the events held back on this thread so far.
void FlushSmppCompletions();

// Records outstanding in all slots, for tests.
size_t CountSmppSubmitsOutstanding();

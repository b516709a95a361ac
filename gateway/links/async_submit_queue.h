// The submit queue of a windowed SMPP session: every message the link has
// submitted without waiting, with its claimed queue file, until the SMPP
// library completes its record (by the response, the time-out or a cancel)
// and the queue's drain settles it exactly as a waiting pass settles a
// result (SettleSmppResult of queue_pass.h) and frees it.
//
// Two guarantees:
//   - A queue file stays claimed from its submit until its record is
//     settled, so no other link thread can take it meanwhile; each record is
//     settled exactly once, by the one thread that took it off the queue.
//   - An entry is freed only after its record reads done, after which the
//     library never touches it again.  The session's end cancels what is
//     outstanding and drains until the queue is empty, so no entry outlives
//     the session and no message is left unsettled.
//
// One process-wide lock guards every link's queue, and is held only for the
// list operations, never while a file is touched.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "gateway/links/queue_pass.h"
#include "platform/threads.h"
#include "smpp/smpp_async_submit.h"

// Every link's submit queue and depth, and the links' counts of running
// asynchronous-receive threads: one lock for the process.
std::mutex& SmppAsyncQueueLock();

// One windowed submission: the library's record and the pass's hold on the
// message.  The record's own queueFile and longMessageLock stay closed: the
// claim and the lock live in `message`, where the settlement finds them.
struct SmppAsyncEntry {
  // Made once per windowed message: a constructor of its own, so that
  // `make_unique<SmppAsyncEntry>()` builds the members as their own
  // constructors say rather than zeroing all 23 KB first.
  SmppAsyncEntry() {}
  SmppAsyncSubmit record;
  QueuedMessage message;
};

struct SmppSubmitAsyncQ {
  // `linkName` names the link in the logs and, with `transmitter`, its
  // completion event.
  SmppSubmitAsyncQ(const std::string& linkName, uint32_t transmitter);
  ~SmppSubmitAsyncQ();  // the queue must be empty: the session drained it
  SmppSubmitAsyncQ(const SmppSubmitAsyncQ&) = delete;
  SmppSubmitAsyncQ& operator=(const SmppSubmitAsyncQ&) = delete;

  const std::string linkName;
  // The completion event of this session's records: the library signals it
  // when it completes one, the link thread to wake the helpers.  The link's
  // "SmppSubmitAsync" event, which lives as long as the process: a sweep of
  // another socket may complete a cancelled record and signal it after the
  // session has gone.  Transmitter 1 has the link name's own event, every
  // further transmitter one of its own ("<link> #<k>"): transmitters sharing
  // one auto-reset event would take each other's wake-ups while their own
  // helpers slept on (up to a second per completion).
  Event* completionEvent = nullptr;
  void WakeHelpers() {
    if (completionEvent != nullptr) completionEvent->Set();
  }
  // Signalled whenever a record leaves the queue; the link thread waits on
  // it while the window is full.
  Event windowEvent;

  std::atomic<uint32_t> helperCount{0};  // running helper threads
  std::atomic<int> stopRequest{0};       // the helpers end
  // Set by every settled record: 1 after 88, or 20 while throttleForQFull,
  // else 0.  The link thread slows down while it is 1.
  std::atomic<int> throttled{0};
  std::atomic<int> throttleForQFull{0};  // the link's ThrottleForQFull

  // Queued records, settled or not.
  uint32_t Depth() const;

 private:
  friend void SMPPSubmitAsyncQAdd(SmppSubmitAsyncQ&, std::unique_ptr<SmppAsyncEntry>);
  friend void SMPPSubmitAsyncQCancel(SmppSubmitAsyncQ&);
  friend uint32_t DrainSmppSubmitAsyncQ(SmppSubmitAsyncQ&, uint32_t);
  friend uint32_t CountSmppSubmitsCompleted(const SmppSubmitAsyncQ&);
  std::list<std::unique_ptr<SmppAsyncEntry>> entries_;  // oldest first
  // entries_.size(), written under the lock, read without it: the link
  // thread asks for the depth around every submit.
  std::atomic<uint32_t> depth_{0};
};

// Appends an entry whose record went to SMPPSubmitMessageAsync, whatever
// its result: a refused submit has been marked done with its status.
void SMPPSubmitAsyncQAdd(SmppSubmitAsyncQ& queue, std::unique_ptr<SmppAsyncEntry> entry);

// Marks every queued record cancelled: the library completes each with -3
// at its next sweep (the end of every SMPPYield on the link's socket).
void SMPPSubmitAsyncQCancel(SmppSubmitAsyncQ& queue);

// Settles completed records, oldest completed first even while older ones
// are still outstanding, at most n + 1, and returns when none completed is
// left.  Result the number settled.
uint32_t DrainSmppSubmitAsyncQ(SmppSubmitAsyncQ& queue, uint32_t n);

// Queued records that are complete and wait for a drain.
uint32_t CountSmppSubmitsCompleted(const SmppSubmitAsyncQ& queue);

// Thread procedure of a helper that settles the queue's completions as
// the library signals them.  `argument` is a std::shared_ptr<SmppSubmitAsyncQ>
// taken from the heap (StartSmppSubmitAsyncHelper), so that the queue lives
// as long as its last helper.
void ThreadSmppSubmitAsyncHelper(void* argument);
// Starts one helper of `queue`.  Result 1, or 0 when no thread started.
int StartSmppSubmitAsyncHelper(const std::shared_ptr<SmppSubmitAsyncQ>& queue);

// The submit queue of a windowed SMPP session and its helper threads.
//
// The library completes a record on the thread that reads the link's socket
// (the link thread, inside its yields and submits) and writes `done` last;
// the drain takes the first record whose done it reads (acquire) off the
// list under the lock, so no second drainer can reach it, and settles it
// outside the lock.  Whoever unlinks a record settles and frees it.
#include "gateway/links/async_submit_queue.h"

#include <strings.h>

#include <algorithm>
#include <mutex>

#include "core/base/debug_log.h"
#include "core/base/library_binding.h"
#include "core/base/thread_table.h"
#include "core/gateway/gateway_settings.h"
#include "gateway/links/link_threads.h"
#include "gateway/links/sar_locks.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"

namespace {

constexpr char kEventKind[] = "SmppSubmitAsync";
constexpr char kQueueRealm[] = "SMPPSubmitAsyncQ";
constexpr char kDrainRealm[] = "CheckSmppSubmitAsyncQ";
constexpr char kHelperRealm[] = "ThreadSmppSubmitAsyncHelper";
constexpr int kThrottled = 88;
constexpr int kQueueFull = 20;
constexpr uint32_t kHelperDrainCount = 500000;
constexpr uint32_t kHelperWaitBusyMs = 1000;
constexpr uint32_t kHelperWaitIdleMs = 5000;

std::mutex& QueueLock() {
  return SmppAsyncQueueLock();
}

}  // namespace

std::mutex& SmppAsyncQueueLock() {
  static std::mutex lock;
  return lock;
}

SmppSubmitAsyncQ::SmppSubmitAsyncQ(const std::string& name, uint32_t transmitter)
    : linkName(name),
      completionEvent(static_cast<Event*>(CreateEventForInterface(
          kEventKind,
          (transmitter <= 1 ? name : name + " #" + std::to_string(transmitter)).c_str()))) {}

SmppSubmitAsyncQ::~SmppSubmitAsyncQ() {
  // A record still outstanding would be written by the library after it is
  // freed; the session's end drains until nothing is left, so this is only
  // reached with an empty queue.  Should it not be, the entries are leaked
  // rather than freed under the library, and their files stay queued.
  std::lock_guard<std::mutex> hold(QueueLock());
  for (std::unique_ptr<SmppAsyncEntry>& entry : entries_) {
    if (entry->record.done.load(std::memory_order_acquire) == 0) {
      DebugLog(kQueueRealm, "%s: a submit of %s was still outstanding at the end", linkName.c_str(),
               entry->message.fileName.c_str());
      (void)entry.release();
    }
  }
}

uint32_t SmppSubmitAsyncQ::Depth() const {
  return depth_.load(std::memory_order_acquire);
}

uint32_t CountSmppSubmitsCompleted(const SmppSubmitAsyncQ& queue) {
  std::lock_guard<std::mutex> hold(QueueLock());
  uint32_t count = 0;
  for (const std::unique_ptr<SmppAsyncEntry>& entry : queue.entries_)
    if (entry->record.done.load(std::memory_order_acquire) != 0) ++count;
  return count;
}

void SMPPSubmitAsyncQAdd(SmppSubmitAsyncQ& queue, std::unique_ptr<SmppAsyncEntry> entry) {
  uint32_t depth = 0;
  {
    std::lock_guard<std::mutex> hold(QueueLock());
    queue.entries_.push_back(std::move(entry));
    depth = static_cast<uint32_t>(queue.entries_.size());
    queue.depth_.store(depth, std::memory_order_release);
  }
  if (gBaseSettings.debug) DebugLog(kQueueRealm, "Depth %u", depth);
}

void SMPPSubmitAsyncQCancel(SmppSubmitAsyncQ& queue) {
  std::lock_guard<std::mutex> hold(QueueLock());
  for (std::unique_ptr<SmppAsyncEntry>& entry : queue.entries_)
    entry->record.cancel.store(1, std::memory_order_relaxed);
}

uint32_t DrainSmppSubmitAsyncQ(SmppSubmitAsyncQ& queue, uint32_t n) {
  const KerrinLibrary* kerrin = GetKerrinLibrary();
  const std::string& link = queue.linkName;
  uint32_t settled = 0;
  while (settled <= n) {
    std::unique_ptr<SmppAsyncEntry> entry;
    uint32_t depth = 0;
    int status = 0;
    {
      std::lock_guard<std::mutex> hold(QueueLock());
      auto done = std::find_if(queue.entries_.begin(), queue.entries_.end(), [](const auto& e) {
        return e->record.done.load(std::memory_order_acquire) != 0;
      });
      if (done == queue.entries_.end()) break;
      entry = std::move(*done);
      queue.entries_.erase(done);
      depth = static_cast<uint32_t>(queue.entries_.size());
      queue.depth_.store(depth, std::memory_order_release);
      // Before the window opens: the submit it lets go sees this status.
      status = entry->record.status;
      const bool throttled =
          status == kThrottled || (status == kQueueFull && queue.throttleForQFull != 0);
      queue.throttled.store(throttled ? 1 : 0);
    }
    // For every record: a drain goes on while the link thread submits into
    // the place the last one opened, and a window of 1 waits on each.
    queue.windowEvent.Set();
    SmppAsyncSubmit& r = entry->record;
    if (gBaseSettings.debug) {
      DebugLog(kDrainRealm, "%s", r.localMessageId);
      DebugLog(kQueueRealm, "Depth %u", depth);
    }
    std::string errorText;
    if (status != 0 && kerrin != nullptr) errorText = kerrin->SMPPErrorText(status);
    QueuedMessage& q = entry->message;
    SettleSmppResult(link, r.retryLimit, q, status, errorText, r.messageId);
    SarLockRelease(q.fileName, q.subDir, link, status != 0 ? 1 : 0, q.lock);
    ++settled;
  }
  return settled;
}

void ThreadSmppSubmitAsyncHelper(void* argument) {
  // The thread's own reference to the queue.
  std::unique_ptr<std::shared_ptr<SmppSubmitAsyncQ>> held(
      static_cast<std::shared_ptr<SmppSubmitAsyncQ>*>(argument));
  if (!held || !*held) return;
  SmppSubmitAsyncQ& queue = **held;
  BeginWorkerThread(kHelperRealm);
  ++queue.helperCount;
  DebugLog(kHelperRealm, "Start Thread");
  while (!LinkServiceStopping() && queue.stopRequest == 0) {
    DrainSmppSubmitAsyncQ(queue, kHelperDrainCount);
    if (queue.stopRequest != 0) break;
    const uint32_t wait = queue.Depth() != 0 ? kHelperWaitBusyMs : kHelperWaitIdleMs;
    if (queue.completionEvent != nullptr)
      queue.completionEvent->Wait(wait);
    else
      SleepMs(wait);
  }
  DebugLog(kHelperRealm, "End Thread");
  --queue.helperCount;
  held.reset();
  EndWorkerThread();
}

int StartSmppSubmitAsyncHelper(const std::shared_ptr<SmppSubmitAsyncQ>& queue) {
  auto argument = std::make_unique<std::shared_ptr<SmppSubmitAsyncQ>>(queue);
  if (StartThread(ThreadSmppSubmitAsyncHelper, argument.get()) != 1) return 0;
  (void)argument.release();  // the thread owns it now
  return 1;
}

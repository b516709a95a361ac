// Threads and events.  WaitForAnyEvent waits on one process-wide condition
// that a Set notifies only while such a wait watches that very event (the
// event's word counts its watchers), so a wait on several events needs no
// per-event list of waiters, and a Set of an event nobody multi-waits on
// never touches the condition.
#include "platform/threads.h"

#include <linux/futex.h>
#include <pthread.h>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <ctime>
#include <map>

namespace {

struct ThreadStart {
  ThreadProc proc;
  void* argument;
};

void* RunThread(void* raw) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  start->proc(start->argument);
  return nullptr;
}

std::mutex& AnyEventMutex() {
  static std::mutex m;
  return m;
}

std::condition_variable& AnyEventCondition() {
  static std::condition_variable cv;
  return cv;
}

long Futex(std::atomic<uint32_t>& word, int op, uint32_t value, const timespec* limit) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op, value, limit, nullptr, 0);
}

struct NamedEvents {
  std::mutex m;
  std::map<std::string, std::weak_ptr<Event>> byName;  // keys upper-cased
};

NamedEvents& TheNamedEvents() {
  static NamedEvents events;
  return events;
}

std::string NameKey(const std::string& name) {
  std::string key = name;
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return key;
}

}  // namespace

int StartThread(ThreadProc proc, void* argument) {
  auto start = std::make_unique<ThreadStart>(ThreadStart{proc, argument});
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return 0;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, RunThread, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return 0;
  start.release();  // the thread owns it now
  return 1;
}

uint32_t CurrentThreadId() {
  thread_local uint32_t id = static_cast<uint32_t>(syscall(SYS_gettid));
  return id;
}

void Event::Set() {
  const int wakeCount = manual_ ? INT_MAX : 1;  // read while the event surely lives
  const uint32_t before = state_.fetch_or(kSignalled);
  // Already signalled: every waiter that could be woken has been told (a
  // multi-wait that saw the event unsignalled was woken by the Set that
  // signalled it), so a hot producer costs no wake-up per call.
  if (before & kSignalled) return;
  // A waiter woken here may return and free the event before the call
  // below runs; a futex wake on a word no longer in use wakes nobody.
  if (before & kSleepers)
    Futex(state_, FUTEX_WAKE_PRIVATE, static_cast<uint32_t>(wakeCount), nullptr);
  // A multi-wait counts itself into the word before it looks at the event,
  // and the word has one order of changes: either it saw this signal or
  // this Set sees it here.
  if ((before & kWatchers) == 0) return;
  // Taking the mutex orders this notice after any multi-wait that has just
  // looked at the event and is about to sleep.
  std::lock_guard<std::mutex> any(AnyEventMutex());
  AnyEventCondition().notify_all();
}

void Event::Reset() {
  state_.fetch_and(~kSignalled);
}

bool Event::Take() {
  uint32_t seen = state_.load();
  while (seen & kSignalled) {
    if (manual_) return true;
    if (state_.compare_exchange_weak(seen, seen & ~kSignalled)) return true;
  }
  return false;
}

int Event::Wait(uint32_t milliseconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    if (Take()) return kWaitSignalled;
    timespec limit{};
    if (milliseconds != kWaitForever) {
      const auto left = end - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return Take() ? kWaitSignalled : kWaitTimeout;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      limit = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    }
    // Counted in before the last look, so a Set after it sees a sleeper;
    // the futex sleeps only while the word is still what was looked at.
    const uint32_t counted = state_.fetch_add(kSleeper) + kSleeper;
    if ((counted & kSignalled) == 0)
      Futex(state_, FUTEX_WAIT_PRIVATE, counted, milliseconds == kWaitForever ? nullptr : &limit);
    state_.fetch_sub(kSleeper);
  }
}

bool Event::IsSignalled() {
  return (state_.load() & kSignalled) != 0;
}

int WaitForAnyEvent(const std::vector<Event*>& events, uint32_t milliseconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  auto takeAny = [&events] {
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i] && events[i]->Take()) return static_cast<int>(i);
    return -1;
  };
  std::unique_lock<std::mutex> any(AnyEventMutex());
  for (Event* e : events)
    if (e) e->state_.fetch_add(Event::kWatcher);
  int taken = -1;
  for (;;) {
    taken = takeAny();
    if (taken >= 0) break;
    if (milliseconds == kWaitForever) {
      AnyEventCondition().wait(any);
    } else if (AnyEventCondition().wait_until(any, deadline) == std::cv_status::timeout) {
      // One last look: a Set may have come with the time-out.
      taken = takeAny();
      break;
    }
  }
  for (Event* e : events)
    if (e) e->state_.fetch_sub(Event::kWatcher);
  return taken;
}

std::shared_ptr<Event> CreateNamedEvent(const std::string& name, bool manualReset, bool* existed) {
  NamedEvents& named = TheNamedEvents();
  std::lock_guard<std::mutex> lock(named.m);
  std::string key = NameKey(name);
  auto it = named.byName.find(key);
  if (it != named.byName.end()) {
    if (auto event = it->second.lock()) {
      if (existed) *existed = true;
      return event;
    }
  }
  auto event = std::make_shared<Event>(manualReset, false);
  named.byName[key] = event;
  if (existed) *existed = false;
  // Drop names whose events have all been released.
  for (auto i = named.byName.begin(); i != named.byName.end();) {
    if (i->second.expired())
      i = named.byName.erase(i);
    else
      ++i;
  }
  return event;
}

std::shared_ptr<Event> OpenNamedEvent(const std::string& name) {
  NamedEvents& named = TheNamedEvents();
  std::lock_guard<std::mutex> lock(named.m);
  auto it = named.byName.find(NameKey(name));
  if (it == named.byName.end()) return nullptr;
  return it->second.lock();
}

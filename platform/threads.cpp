// Threads and events.  WaitForAnyEvent waits on one process-wide condition
// that every Set also notifies, so a wait on several events needs no
// per-event list of waiters.
#include "platform/threads.h"

#include <pthread.h>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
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

// Takes the event when it is signalled; auto-reset events reset.
bool TakeEvent(std::mutex& m, bool& signalled, bool manual) {
  std::lock_guard<std::mutex> lock(m);
  if (!signalled) return false;
  if (!manual) signalled = false;
  return true;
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
  {
    // Notified under the lock: a waiter that wakes and destroys the event
    // cannot do so while this call still touches it.
    std::lock_guard<std::mutex> lock(m_);
    // Already signalled: every waiter that could be woken has been told (a
    // multi-wait that saw the event unsignalled was woken by the Set that
    // signalled it), so a hot producer costs no wake-up per call.
    if (signalled_) return;
    signalled_ = true;
    if (manual_)
      cv_.notify_all();
    else
      cv_.notify_one();
  }
  // Taking the mutex orders this notice after any multi-wait that has just
  // looked at the event and is about to sleep.
  std::lock_guard<std::mutex> any(AnyEventMutex());
  AnyEventCondition().notify_all();
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(m_);
  signalled_ = false;
}

int Event::Wait(uint32_t milliseconds) {
  std::unique_lock<std::mutex> lock(m_);
  auto ready = [this] { return signalled_; };
  if (milliseconds == kWaitForever) {
    cv_.wait(lock, ready);
  } else if (!cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), ready)) {
    return kWaitTimeout;
  }
  if (!manual_) signalled_ = false;
  return kWaitSignalled;
}

bool Event::IsSignalled() {
  std::lock_guard<std::mutex> lock(m_);
  return signalled_;
}

int WaitForAnyEvent(const std::vector<Event*>& events, uint32_t milliseconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  std::unique_lock<std::mutex> any(AnyEventMutex());
  for (;;) {
    for (size_t i = 0; i < events.size(); ++i) {
      Event* e = events[i];
      if (e && TakeEvent(e->m_, e->signalled_, e->manual_)) return static_cast<int>(i);
    }
    if (milliseconds == kWaitForever) {
      AnyEventCondition().wait(any);
    } else if (AnyEventCondition().wait_until(any, deadline) == std::cv_status::timeout) {
      // One last look: a Set may have come with the time-out.
      for (size_t i = 0; i < events.size(); ++i) {
        Event* e = events[i];
        if (e && TakeEvent(e->m_, e->signalled_, e->manual_)) return static_cast<int>(i);
      }
      return -1;
    }
  }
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

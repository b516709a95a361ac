// Events, multi-event waits, named events, threads, and the clock.
#include "platform/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "platform/clock.h"

namespace {

TEST(Event, AutoResetReleasesOneWaitAndManualStaysSet) {
  Event autoEvent(false, true);
  EXPECT_EQ(autoEvent.Wait(0), kWaitSignalled);
  EXPECT_EQ(autoEvent.Wait(0), kWaitTimeout);
  Event manual(true, false);
  EXPECT_EQ(manual.Wait(20), kWaitTimeout);
  manual.Set();
  EXPECT_EQ(manual.Wait(0), kWaitSignalled);
  EXPECT_EQ(manual.Wait(0), kWaitSignalled);
  manual.Reset();
  EXPECT_FALSE(manual.IsSignalled());
}

TEST(Event, TimedWaitEndsAfterItsTime) {
  Event e;
  uint32_t start = GetTickCount32();
  EXPECT_EQ(e.Wait(100), kWaitTimeout);
  uint32_t spent = TicksSince(start);
  EXPECT_GE(spent, 95u);
  EXPECT_LT(spent, 2000u);
}

struct SetLater {
  Event* event;
  uint32_t delay;
};

void SetAfterDelay(void* raw) {
  auto* s = static_cast<SetLater*>(raw);
  SleepMs(s->delay);
  s->event->Set();
}

TEST(WaitForAnyEvent, WakesOnAnotherThreadsSetAndTakesAutoEvents) {
  Event a, b;
  SetLater later{&b, 50};
  ASSERT_EQ(StartThread(SetAfterDelay, &later), 1);
  EXPECT_EQ(WaitForAnyEvent({&a, &b}, 5000), 1);
  EXPECT_FALSE(b.IsSignalled());  // taken by the wait
  EXPECT_EQ(WaitForAnyEvent({&a, &b}, 30), -1);
  Event manual(true, true);
  EXPECT_EQ(WaitForAnyEvent({&a, &manual}, 0), 1);
  EXPECT_TRUE(manual.IsSignalled());
}

// Two threads handing a turn to each other through a pair of auto-reset
// events: a wake-up lost between a look at the event and the sleep would
// leave one side waiting out its five seconds.
struct PingPong {
  Event ping, pong;
  std::atomic<int> missed{0};
  int rounds = 0;
};

void AnswerPings(void* raw) {
  auto* p = static_cast<PingPong*>(raw);
  for (int i = 0; i < p->rounds; ++i) {
    if (p->ping.Wait(5000) != kWaitSignalled) ++p->missed;
    p->pong.Set();
  }
}

TEST(Event, HandOffsBackAndForthLoseNoWakeUp) {
  static PingPong p;  // the answering thread still looks at it after its last Set
  p.rounds = 20000;
  ASSERT_EQ(StartThread(AnswerPings, &p), 1);
  int missed = 0;
  for (int i = 0; i < p.rounds; ++i) {
    p.ping.Set();
    if (p.pong.Wait(5000) != kWaitSignalled) ++missed;
  }
  EXPECT_EQ(missed, 0);
  EXPECT_EQ(p.missed.load(), 0);
  EXPECT_FALSE(p.ping.IsSignalled());
}

// The hand-off the web connection threads are given work by: one thread
// sleeps on an auto-reset event of its own and another sets it.
TEST(Event, ASetBeforeTheWaitIsKeptAndTakenOnce) {
  Event event;
  event.Set();
  event.Set();  // twice before the wait still counts once
  EXPECT_EQ(event.Wait(0), kWaitSignalled);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(event.Wait(50), kWaitTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(event.Wait(0), kWaitTimeout);
}

TEST(Event, EveryHandOffReachesTheSleeperWithWhatWasWrittenBeforeIt) {
  Event ready;
  Event done;
  int job = 0;
  long sum = 0;
  constexpr int kRounds = 2000;
  std::thread sleeper([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (ready.Wait(kWaitForever) != kWaitSignalled) return;
      sum += job;
      done.Set();
    }
  });
  long expected = 0;
  for (int i = 1; i <= kRounds; ++i) {
    job = i;
    expected += i;
    ready.Set();
    ASSERT_EQ(done.Wait(10000), kWaitSignalled) << i;
  }
  sleeper.join();
  EXPECT_EQ(sum, expected);
}

TEST(Event, ASetDuringATimedWaitEndsItEarly) {
  Event event;
  const auto start = std::chrono::steady_clock::now();
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    event.Set();
  });
  EXPECT_EQ(event.Wait(10000), kWaitSignalled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  giver.join();
}

struct Sleeper {
  Event* event;
  std::atomic<int>* woken;
};

void SleepOnEvent(void* raw) {
  auto* s = static_cast<Sleeper*>(raw);
  if (s->event->Wait(5000) == kWaitSignalled) ++*s->woken;
}

TEST(Event, ManualSetWakesEverySleeperAndAutoSetOne) {
  Event manual(true, false);
  std::atomic<int> woken{0};
  Sleeper s{&manual, &woken};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(StartThread(SleepOnEvent, &s), 1);
  SleepMs(50);
  manual.Set();
  for (int i = 0; i < 500 && woken.load() < 4; ++i) SleepMs(10);
  EXPECT_EQ(woken.load(), 4);

  Event autoEvent;
  std::atomic<int> autoWoken{0};
  Sleeper a{&autoEvent, &autoWoken};
  for (int i = 0; i < 2; ++i) ASSERT_EQ(StartThread(SleepOnEvent, &a), 1);
  SleepMs(50);
  autoEvent.Set();
  SleepMs(200);
  EXPECT_EQ(autoWoken.load(), 1);
  autoEvent.Set();
  for (int i = 0; i < 500 && autoWoken.load() < 2; ++i) SleepMs(10);
  EXPECT_EQ(autoWoken.load(), 2);
}

// Multi-waits on two threads hand a turn back and forth through the events
// they watch while a third thread sets an event neither watches all along:
// a watched Set that skipped the multi-wait's condition would leave a side
// waiting out its five seconds.
struct MultiPingPong {
  Event ping, pong, never, unwatched;
  std::atomic<bool> stop{false};
  std::atomic<int> missed{0};
  int rounds = 0;
};

void AnswerMultiPings(void* raw) {
  auto* p = static_cast<MultiPingPong*>(raw);
  for (int i = 0; i < p->rounds; ++i) {
    if (WaitForAnyEvent({&p->never, &p->ping}, 5000) != 1) ++p->missed;
    p->pong.Set();
  }
}

void SetUnwatchedUntilStopped(void* raw) {
  auto* p = static_cast<MultiPingPong*>(raw);
  while (!p->stop.load()) p->unwatched.Set();
}

TEST(WaitForAnyEvent, WatchedEventsWakeEveryTurnWhileAnotherIsSetAllAlong) {
  static MultiPingPong p;  // outlives the threads should a turn be missed
  p.rounds = 5000;
  ASSERT_EQ(StartThread(SetUnwatchedUntilStopped, &p), 1);
  ASSERT_EQ(StartThread(AnswerMultiPings, &p), 1);
  int missed = 0;
  for (int i = 0; i < p.rounds; ++i) {
    p.ping.Set();
    if (WaitForAnyEvent({&p.never, &p.pong}, 5000) != 1) ++missed;
  }
  p.stop = true;
  EXPECT_EQ(missed, 0);
  EXPECT_EQ(p.missed.load(), 0);
}

TEST(NamedEvent, OneEventPerNameIgnoringCaseWhileHeld) {
  bool existed = true;
  auto first = CreateNamedEvent("SmppSubmitAsync-Link1", false, &existed);
  EXPECT_FALSE(existed);
  auto again = CreateNamedEvent("SMPPSUBMITASYNC-LINK1", true, &existed);
  EXPECT_TRUE(existed);
  EXPECT_EQ(first.get(), again.get());
  auto opened = OpenNamedEvent("smppsubmitasync-link1");
  ASSERT_TRUE(opened);
  opened->Set();
  EXPECT_EQ(first->Wait(0), kWaitSignalled);
  first.reset();
  again.reset();
  opened.reset();
  EXPECT_FALSE(OpenNamedEvent("SmppSubmitAsync-Link1"));
}

std::atomic<uint32_t> gSeenId{0};
void RecordId(void* raw) {
  gSeenId = CurrentThreadId();
  static_cast<Event*>(raw)->Set();
}

TEST(StartThread, RunsTheProcedureOnAThreadOfItsOwn) {
  Event done;
  ASSERT_EQ(StartThread(RecordId, &done), 1);
  ASSERT_EQ(done.Wait(5000), kWaitSignalled);
  EXPECT_NE(gSeenId.load(), 0u);
  EXPECT_NE(gSeenId.load(), CurrentThreadId());
}

TEST(Clock, LocalTimeFieldsConvertAndBadFieldsAreRefused) {
  LocalTime t;
  t.year = 2024;
  t.month = 2;
  t.day = 29;
  t.hour = 13;
  t.minute = 5;
  t.second = 7;
  time_t s = FromLocalTime(t);
  ASSERT_NE(s, -1);
  LocalTime back = ToLocalTime(s);
  EXPECT_EQ(back.year, 2024);
  EXPECT_EQ(back.month, 2);
  EXPECT_EQ(back.day, 29);
  EXPECT_EQ(back.hour, 13);
  EXPECT_EQ(back.dayOfWeek, 4);  // a Thursday
  EXPECT_EQ(DayOfYear(t), 60);
  t.year = 2023;
  EXPECT_EQ(FromLocalTime(t), -1);  // no 29 February
  t.day = 28;
  t.hour = 24;
  EXPECT_EQ(FromLocalTime(t), -1);
  LocalTime dec{2023, 12, 0, 31};
  EXPECT_EQ(DayOfYear(dec), 365);
}

TEST(Clock, UtcFieldsConvertWhateverTheLocalZone) {
  setenv("TZ", "EST5EDT", 1);
  tzset();
  const LocalTime t{1994, 11, 0, 6, 8, 49, 37};
  EXPECT_EQ(FromUtcTime(t), 784111777);
  EXPECT_EQ(FromLocalTime(t), 784111777 + 5 * 3600);
  const LocalTime feb31{2005, 2, 0, 31};
  EXPECT_EQ(FromUtcTime(feb31), -1);
  unsetenv("TZ");
  tzset();
}

}  // namespace

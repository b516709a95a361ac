// Events, multi-event waits, named events, threads, and the clock.
#include "platform/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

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

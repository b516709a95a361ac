// Tick-based pacing of link submissions and periodic work.
#include "core/base/timing.h"

#include <atomic>

#include "platform/clock.h"

// The tick source tests may set (core/base/timing_testing.h).
using TickSource = uint32_t (*)();

namespace {

std::atomic<TickSource> gTickSource{nullptr};

uint32_t CurrentTick() {
  TickSource source = gTickSource.load();
  return source ? source() : GetTickCount32();
}

}  // namespace

void SetTimingTickSource(TickSource source) {
  gTickSource.store(source);
}

uint32_t WaitUntilElapsed(uint32_t intervalMs, uint32_t startTick, const std::atomic<int>& stop) {
  // The step limit ends the wait even when the tick count lags (or a
  // suspended machine makes it jump), so a link never stalls for long.
  const uint64_t maxSteps = uint64_t{intervalMs} * 2;
  for (uint64_t steps = 0; steps < maxSteps; ++steps) {
    if (stop.load() != 0) break;
    if (static_cast<uint32_t>(CurrentTick() - startTick) >= intervalMs) break;
    SleepMs(1);
  }
  return CurrentTick();
}

int CheckIntervalElapsed(uint32_t intervalMs, uint32_t& lastTick) {
  const uint32_t now = CurrentTick();
  if (intervalMs != 0 && static_cast<uint32_t>(now - lastTick) < intervalMs) return 0;
  lastTick = now;
  return 1;
}

// Tick-based pacing: wait until an interval has passed since a start tick,
// or test whether it has.  Tick differences are taken modulo 2^32, so both
// survive the wrap of the tick counter after 49.7 days.
#pragma once

#include <atomic>
#include <cstdint>

// Sleeps in 1 ms steps while `stop` is clear, fewer than `intervalMs`
// have passed since `startTick` and fewer than 2 x intervalMs steps were
// taken.  Result the current tick, which the caller keeps as the next start.
uint32_t WaitUntilElapsed(uint32_t intervalMs, uint32_t startTick, const std::atomic<int>& stop);

// 0 when `intervalMs` is not 0 and fewer than that many milliseconds have
// passed since `lastTick`; otherwise sets `lastTick` to now and returns 1.
int CheckIntervalElapsed(uint32_t intervalMs, uint32_t& lastTick);

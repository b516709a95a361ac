// The link engine's threads: one per transmitter of each configured link.
#pragma once

// One link transmitter: link number in the low 16 bits, transmitter number in
// the high 16 bits (0: the local routing link).
void ThreadProcessModem(void* argument);
// Releases long-message locks whose segments are gone; `all` 1 at stop
// (sar_locks.cpp).
void DeferredLockFlush(int all);
// The process-wide TAPI line application, ended at stop.
void ShutdownTAPIGlobal();

// The gateway's day counters: what it did per calendar day (messages
// submitted, sent, received, failed, retried, MMS over modems), one counter
// of sent messages per link, and three gauges of the queue sizes.  Counters
// live in memory and are written back once a second by the main thread to
// ".CTR" files that the web administration pages and the configuration
// program read while the gateway runs.
//
// A ".CTR" file is 366 unsigned 32-bit little-endian slots (1464 bytes), no
// header; slot = day of year minus one.  Statistics files lie in "STATS"
// below the private data directory: "<NAME>-<year>.CTR" for the day
// counters, "<NAME>.CTR" (slot 0 only) for the gauges.  Named counters lie
// directly in the private data directory as "<name>-<year>.CTR".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"

inline constexpr int kDayCounterSlots = 366;
inline constexpr int kDayCounterFileSize = kDayCounterSlots * 4;  // 1464

// Statistics kinds, the values callers pass to AddCounter.
inline constexpr int kCounterSubmit = 0;      // "SMSSUBMIT"
inline constexpr int kCounterSent = 1;        // "SMSSENT"
inline constexpr int kCounterReceived = 2;    // "SMSRECEIVED"
inline constexpr int kCounterFailed = 3;      // "SMSFAILED"
inline constexpr int kCounterRetry = 4;       // "SMSRETRY"
inline constexpr int kCounterMmsInModem = 5;  // "MMSIN-MODEM"
inline constexpr int kGaugeOutQueue = 6;      // "SMSQSIZE"
inline constexpr int kGaugeInQueue = 7;       // "SMSINQSIZE"
inline constexpr int kGaugeReceiptQueue = 8;  // "SMSRCPTQSIZE"
inline constexpr int kCounterKinds = 9;
// The most kinds a program may name (SetCounterKinds).
inline constexpr int kMaxCounterKinds = 16;

// The statistics kinds of this program, in kind order: their file names in
// "STATS" ("<name>-<year>.CTR"; a gauge's "<name>.CTR"), kinds from
// `firstGauge` on being gauges.  The gateway's nine above are the default;
// the relay names its own six (no gauges).  Call once at start, before
// InitCounters; `names` must live as long as the process.  More than
// kMaxCounterKinds are cut.
void SetCounterKinds(const char* const* names, int count, int firstGauge);

// The slot of a day: cumulative days before the month plus the day of the
// month, minus one, plus one from March on in years divisible by 4 (the
// files have always been laid out without the century rule).  0..365.
int GetDayCounterSlot(const LocalTime& day);

// Start-up: deletes the three gauge files and empties the in-memory state.
// The caller then counts the queues into the gauges (CountQueuesAtStart).
void InitCounters();

// Adds to today's slot of a day counter (kinds 0-5) or to the value of a
// gauge (kinds 6-8).  Other kinds are ignored.
void AddCounter(int kind, uint32_t amount);
// Subtracts, never going below 0.
void SubtractCounter(int kind, uint32_t amount);
// The value a kind holds now for today (for the gauges, their value), as
// the next flush will write it; 0 when its file is not open.
uint32_t GetCounterValue(int kind);

// Every raise of the outbound-queue gauge in this process (a producer has
// queued a message), so that an idle link wakes for it instead of sleeping
// out its wait.  Producers of another process sharing the queue are not
// seen: their files are found by the link's next timed pass as before.
uint64_t CountOutQueueRaises();
// Waits at most `ms` for CountOutQueueRaises() to differ from `seen`.
// Result 1 when it does, 0 when the time ran out.  A raise costs the
// producer no system call unless a link is waiting here.
int WaitOutQueueRaised(uint64_t seen, uint32_t ms);

// Reads a ".CTR" file as another program does while its writer runs
// (every sharing allowed, nothing locked): its slots into `slots`, those
// past a short file's end 0.  Result 1, or 0 with every slot 0 when the
// file does not open.
int ReadDayCounterFile(const std::string& path, uint32_t (&slots)[kDayCounterSlots]);

// Adds to today's slot of the counter of `name` for the current year.
void AddNamedCounter(std::string_view name, uint32_t amount);
// Private data directory + name with ":", "/" and "\" as "-" + "-<year>.CTR".
std::string GetNamedCounterPath(std::string_view name, int year);

// One named counter in memory.  Records stay for the life of the process
// (until InitCounters); callers hold one only between OpenNamedCounter and
// ReleaseNamedCounter.
struct NamedCounter;
// Finds or makes the record of `path` (exact spelling), opens its file when
// it is not open and takes a reference.  Never null.
NamedCounter* OpenNamedCounter(const std::string& path);
// Drops the reference and notes the time of last use.
void ReleaseNamedCounter(NamedCounter* counter);

// Writes the kind's file at once when it changed, for a program whose
// counters must be current on disk after every count (the relay's).  Result
// 1 when the file holds the count, 0 when it is not open or the write failed
// (the next flush tries again).
int WriteCounterNow(int kind);

// Writes every changed counter to its file; a write that fails leaves the
// counter changed so that the next flush tries again.  Closes named-counter
// files unused for 300 seconds.  Called every second by the main loop.
void FlushCounters();
// Last step of stop: flushes and closes every counter file.
void CloseCounters();

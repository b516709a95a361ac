// The inbound queue workers: they take the ".in" (received message) and
// ".rec" (receipt naming its local message) files that the receive paths
// leave in the inbound queue and decide what each becomes: a file in a
// local account's queue, a stored segment of a long message, or the input
// of a two-way command; what nobody takes stays as ".SMS" for viewing.
//
// A segment is kept as "SAR-<sender>-<ref hex>-<total>-<part>.SAR" in the
// root of the inbound queue, a byte copy of its queue file.  The first
// ".in" worker joins complete sets into one new ".in" file after every
// pass, and fills a part that is still missing after five minutes (one
// minute for pseudo segments) with an empty placeholder, so that a lost
// segment does not hold the others for ever.  GSM 7-bit segments packed
// behind their headers are joined as text (each has its own fill bits), so
// the joined message is not binary; UCS-2 and 8-bit data stay hex.  With
// [TOLVA] `USASegmentFix` on, texts of exactly 153 characters without a
// header are taken as parts of one long message (reference 0x10000, 20
// parts) with the texts that follow from the same sender.
//
// Every file is taken through one QueueClaim: a file another worker holds
// is passed over, and a file that cannot be delivered stays for a later
// pass.  Nothing is deleted before what it became is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

inline constexpr const char* kSegmentExtension = "SAR";
inline constexpr const char* kKeptExtension = "SMS";
inline constexpr const char* kFailedCommandExtension = "BAD";
inline constexpr uint32_t kInboundIdleWaitMs = 5000;
inline constexpr uint32_t kSegmentWaitMinutes = 5;
inline constexpr uint32_t kPseudoSegmentWaitMinutes = 1;
inline constexpr uint32_t kPseudoSegmentReference = 0x10000;
inline constexpr uint32_t kPseudoSegmentTotal = 20;
inline constexpr size_t kPseudoSegmentLength = 153;  // characters

// The three kinds of inbound worker.
inline constexpr int kInboundWorkerPlain = 0;    // "*.IN"
inline constexpr int kInboundWorkerFirst = 1;    // "*.IN", and joins segments
inline constexpr int kInboundWorkerReceipt = 2;  // "*.REC"

// One pass over the queue for a worker of `kind`.  Result the number of
// files completed.
int ProcessInboundQueuePass(int kind);

// Joins every complete segment set in the inbound root.  `now` is seconds
// since 1970 (tests pass a later time to age the segments).  Result the
// number of messages joined.
int RecombineSARMessages(time_t now);

// The thread loop: passes until the stop flag is set, waiting on the
// inbound or receipt event after a pass that completed nothing.
void RunInboundQueueWorker(int kind);

// What the VASP queue workers and the protocol clients share besides the
// hand-over of a batch (vasp_worker.h): the retry policy of a queue entry
// and the pause of a failing connection, the send throttle of a connection
// across all its workers, each worker's skip queue of entries that hold
// nothing for its connection, the status-code list test of the MM7
// clients, and small functions on the binary MMS, the lock file name and
// the external form of a message id.
//
// The retry keys are read at each call, from [MIREL] of "MIREL.INI" and,
// where a key is missing or empty there, from [TOLVA] of "TOLVA.INI":
//   RetryDelay (30 s), RetryDelayMultiplier (1), RetryDelayAfterAttempts
//   (2), RetryDelayMax (0: no cap), RetryMaxAge (1440 min), InitRetryDelay
//   (none), InitRetryDelayMultiplier (1), InitRetryDelayAfterAttempts (1),
//   InitRetryDelayMax (300 s).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/shared_file.h"

// --- Retry policy -----------------------------------------------------------

// True when an entry that failed `count` times, last at the local time
// `last`, may be tried now.  Count 0 or a year 0 is always due.  With the
// defaults the first retry is due at once and the next ones wait 30, 60,
// 90, ... seconds.
bool IsVASPQRetryDue(uint32_t count, const LocalTime& last);
// True when the open ".MMS" was created more than RetryMaxAge minutes ago
// (false when its times cannot be read).
bool IsVASPQRetryMaxAgeExceeded(const SharedFile& file);
// Seconds since 1970 until which a connection with `failures` consecutive
// connection failures pauses.  With nothing configured: 20, 40, 60, ...
// seconds, at most 300.
time_t GetVASPQNextInitRetryTime(uint32_t failures);
// True when `code` is an item of the comma-separated `list` (blanks after
// a comma skipped, case ignored).
bool IsStatusCodeInList(std::string_view list, std::string_view code);

// --- Send throttle ----------------------------------------------------------

// `VaspOutState`: the state every worker of one connection shares.  Made
// and found by AttachVASPOutState, released by the last DetachVASPOutState;
// the process keeps one per connection name (compared ignoring case).
struct VaspOutState {
  std::string name;        // the connection, at most 249 characters
  uint32_t lastSend = 0;   // GetTickCount32 of the last send
  uint32_t tickDelay = 0;  // milliseconds between sends; 0: no throttle
  uint32_t references = 0;
  std::mutex lock;  // held through a throttle wait: one worker waits at a time
};

// The shared state of `name`, made on first use with one reference, else
// one reference more.  Null only when memory is exhausted.
VaspOutState* AttachVASPOutState(std::string_view name);
// Drops one reference; the last one releases the state.
void DetachVASPOutState(std::string_view name);
// Sets the state's delay from its connection's [VASP] `SendLimit`: "n" or
// "n/m" is at most n requests per m seconds (m 1 when missing or 0); the
// delay is m x 1000 / n ms, 0 for n 0 or a text not beginning with a digit.
void LoadVASPOutTickDelay(VaspOutState* state);
// The delay a SendLimit text gives, in milliseconds.
uint32_t ParseVaspSendLimit(std::string_view text);
// Returns when the connection's next send may go (at once for no state or
// no delay); gives up waiting after 2 x delay one-millisecond steps or at
// the relay's stop.  The send is then booked as the last one.
void WaitVASPOutTick(VaspOutState* state);

// --- Skip queue -------------------------------------------------------------

// Entries of the VASP queue that held nothing for a worker's connection,
// so later passes do not open them again.  One per worker, no lock.
inline constexpr size_t kVaspSkipQMaxName = 80;
struct VaspSkipEntry {
  uint32_t seen = 0;
  std::string name;  // the entry's name relative to the queue directory
};
struct VaspSkipQueue {
  std::vector<VaspSkipEntry> entries;  // used entries; capacity grows by 100
  size_t sorted = 0;                   // the first `sorted` are in name order and searched
};

// Appends `name` marked seen; a name longer than 80 characters is not added.
void VASPSkipQAdd(VaspSkipQueue& queue, std::string_view name);
// Sorts the entries by name (bytes, case matters); all become searchable.
void VASPSkipQSort(VaspSkipQueue& queue);
// The searchable entry of `name`, marked seen, or null.
VaspSkipEntry* VASPSkipQFind(VaspSkipQueue& queue, std::string_view name);
void VASPSkipQResetSeen(VaspSkipQueue& queue);
// Keeps only the entries marked seen, in their order.
void VASPSkipQClean(VaspSkipQueue& queue);
void VASPSkipQFree(VaspSkipQueue& queue);

// --- Message functions ------------------------------------------------------

// The X-Mms-Message-Type value byte of the PDU, 0x80 when it has none.
unsigned GetMMSMessageType(const unsigned char* pdu, size_t size);
// The PDU's Bcc, Cc and To addresses in header order as "BCC:", "CC:" and
// "TO:" texts, each cut at its "/TYPE=" and at 499 characters.
std::vector<std::string> GetPDURecipientList(const unsigned char* start, const unsigned char* end);
// Puts "(FM:<sender>)" in front of `subject` (replacing an earlier one),
// the whole at most 40 characters; the sender loses "@" and the default
// domain when it has it.  Turns [MIREL] `EmbedSenderAddressEnabled` on.
void EmbedSenderAddressInSubject(std::string_view sender, std::string& subject);
// "<VASP config dir>VASPOUT/<name>/VASPQ[<index>].LCK" (no number for 0).
std::string GetVASPQLockFileName(std::string_view name, uint32_t index);
// The message store's ids "DDDDDDDD/HH/XXXXXXXX..." with "." for both "/"
// and back; the rest of the id stays.
std::string MessageIDToExternalForm(std::string_view id);
std::string MessageIDFromExternalForm(std::string_view id);

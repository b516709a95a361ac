// What the link threads share beside the long-message locks (sar_locks.h):
// the copy kept of a permanently failed message, the [TOLVA] lists of
// error codes that fail a message at once, the per-thread SkipQ of queue
// files that are not the link's own, the send-rate limit of a link, and the
// link error marker that backup links watch.
//
// Two files here are read by other programs and must keep their form:
//   - the FailedQueueFile: the queue file's bytes under its name with the
//     extension ".ERR", beside it (the retention clean-up deletes it after
//     `ErrorQRetainDays`);
//   - the LinkErrorFile (core/base/link_error_file.h, where it is written
//     and read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/link_error_file.h"
#include "platform/shared_file.h"

inline constexpr const char* kFailedQueueFileExtension = ".ERR";

// --- Failed messages ---------------------------------------------------------

// The FailedQueueFile of a queue file: its extension replaced by ".ERR", or
// ".ERR" appended when the file name has no dot.
std::string GetFailedQueueFileName(const std::string& queuePath);
// Copies the whole open queue file `file` (whose path is `queuePath`) into
// its FailedQueueFile, unless [TOLVA] `ErrorQRetainDays` reads as 0; the
// position of `file` is left where it was.  A copy that cannot be made is
// not made.  Result 1 when a copy was written.
int CopyToErrorFile(SharedFile& file, const std::string& queuePath);

// --- Reject codes ----------------------------------------------------------
// Each reads its [TOLVA] list at the call: `SMPPRejectErrorCodes`
// (hexadecimal, "0x" and leading zeros allowed), `UCPRejectErrorCodes`,
// `CIMDRejectErrorCodes` (decimal), items separated by "," or ";".  "All"
// lists every code but the local results -1, -2 and -3 and, for SMPP,
// 88 (throttled) and 20 (queue full), which are worth a retry.
// Result 1 when `code` is listed.
int IsSmppRejectCode(int code);
int IsUcpRejectCode(int code);
int IsCimdRejectCode(int code);

// --- SkipQ -------------------------------------------------------------------

// One queue file name, relative to the queue root, NUL-terminated in 48
// bytes (longer names are never kept), and whether this pass met it.
struct SkipQEntry {
  char name[48];
  uint32_t seen;
};
static_assert(sizeof(SkipQEntry) == 52, "the entry layout the link threads share");

// The names of queue files one link thread found not to be its own, so
// that it need not open them again while they stay queued.  Owned by one
// thread; nothing is shared.  Names added during a pass become searchable
// at the next SkipQSort.
class SkipQ {
 public:
  SkipQ() = default;
  SkipQ(const SkipQ&) = delete;
  SkipQ& operator=(const SkipQ&) = delete;

  size_t Count() const { return entries_.size(); }
  size_t Capacity() const { return capacity_; }
  size_t Searchable() const { return searchable_; }

 private:
  friend int SkipQAdd(SkipQ& q, const char* name);
  friend void SkipQSort(SkipQ& q);
  friend int SkipQFind(SkipQ& q, const char* name);
  friend void SkipQClearSeen(SkipQ& q);
  friend void SkipQClean(SkipQ& q);
  friend void SkipQFree(SkipQ& q);

  std::vector<SkipQEntry> entries_;
  size_t searchable_ = 0;  // the first entries, sorted by name
  size_t capacity_ = 0;    // grows and shrinks by 1000 entries
};

// Appends `name` with its seen flag set; nothing when [TOLVA]
// `OldRoutingLogic` is on or the name has 48 characters or more.  Result 1
// when added.
int SkipQAdd(SkipQ& q, const char* name);
// Makes every entry searchable, sorted by name in byte order.
void SkipQSort(SkipQ& q);
// 1 when `name` is among the searchable entries (its seen flag is set).
int SkipQFind(SkipQ& q, const char* name);
// Clears every seen flag (the start of a pass).
void SkipQClearSeen(SkipQ& q);
// Drops the entries not seen since SkipQClearSeen, keeping their order
// (the end of a pass of a live link), and gives back unused room.
void SkipQClean(SkipQ& q);
void SkipQFree(SkipQ& q);

// --- Send rate ---------------------------------------------------------------

// The link section's `SMSCSendLimit`, "N" or "N/S" (N messages per S
// seconds), as the least interval between two submissions in milliseconds;
// 0 for none.
uint32_t GetSMSCSendLimit(const char* linkName);

// --- Link error marker -----------------------------------------------------

// 1 when the primary `name` of a backup link is in error: the link of that
// name has an error text, or, for a route name, every link carrying that
// `RouteName` (backups left out) has one.  0 when no such primary exists.
int IsPrimaryRouteInError(const char* name);

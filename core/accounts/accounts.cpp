// Account records with their quota and credit caches, the credit texts and
// the flush thread.
#include "core/accounts/accounts.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/accounts/account_settings.h"
#include "core/accounts/sms_account_record.h"
#include "core/base/day_counters.h"
#include "core/base/debug_log.h"
#include "core/base/file_retry.h"
#include "core/base/text_utils.h"
#include "core/base/thread_table.h"
#include "core/queue/alerts.h"
#include "core/queue/queue_dirs.h"
#include "platform/file_names.h"

namespace {

constexpr size_t kQuotaFileBytes = kQuotaSlots * 4;  // 1464
constexpr size_t kMaxNameChars = 50;
constexpr uint32_t kFlushIntervalMs = 300;
constexpr int kCumulativeDays[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

CriticalSection gListLock;
std::atomic<AccountRecord*> gHead{nullptr};
// Owns the records; the list itself runs through `next`.
std::vector<std::unique_ptr<AccountRecord>> gOwned;

std::atomic<uint32_t> gQuotaOpenMs{30000};
std::atomic<uint32_t> gCreditOpenMs{60000};

// Test hooks: how many of the next quota writes, credit writes and credit
// cuts fail.
std::atomic<int> gFailingQuotaWrites{0};
std::atomic<int> gFailingCreditWrites{0};
std::atomic<int> gFailingCreditCuts{0};

// True, using one up, while a test asks for failures.
bool InjectedFailure(std::atomic<int>& failures) {
  int left = failures.load();
  while (left > 0) {
    if (failures.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

uint32_t TimeLeft(uint32_t start, uint32_t limitMs) {
  const uint32_t spent = TicksSince(start);
  return spent >= limitMs ? 0 : limitMs - spent;
}

bool IsLocalSystem(const char* account) {
  return EqualsNoCase(account, kLocalSystemAccount);
}

std::string Printf(const char* format, const char* account, long long value) {
  char text[400];
  std::snprintf(text, sizeof text, format, account, value);
  return text;
}

// Balance arithmetic that stops at the ends of the range: a credit file may
// hold any 64-bit value, and a wrapped sum would turn a balance into a debt.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) return b < 0 ? INT64_MAX : INT64_MIN;
  return difference;
}

void SetReason(std::string* reason, const std::string& text) {
  if (reason != nullptr) *reason = text;
}

// --- file layouts ----------------------------------------------------------------

void DecodeSlots(const unsigned char* bytes, size_t got, uint32_t* slots) {
  for (int i = 0; i < kQuotaSlots; ++i) {
    size_t at = static_cast<size_t>(i) * 4;
    slots[i] = at + 4 <= got
                   ? static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
                         static_cast<uint32_t>(bytes[at + 2]) << 16 |
                         static_cast<uint32_t>(bytes[at + 3]) << 24
                   : 0;
  }
}

void EncodeSlots(const uint32_t* slots, unsigned char* bytes) {
  for (int i = 0; i < kQuotaSlots; ++i) {
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<unsigned char>(slots[i] >> (8 * b));
  }
}

// Reads the whole quota file from its start; missing slots are 0.
int ReadQuotaSlots(SharedFile& file, uint32_t* slots) {
  unsigned char bytes[kQuotaFileBytes] = {};
  size_t got = 0;
  if (SeekShared(file, 0, 0) != 0) return 0;
  // A read may stop short of what the file holds; keep reading to the end.
  while (got < kQuotaFileBytes) {
    size_t part = 0;
    if (ReadFileWithRetry(file, bytes + got, kQuotaFileBytes - got, &part) == 0) return 0;
    if (part == 0) break;
    got += part;
  }
  DecodeSlots(bytes, got, slots);
  return 1;
}

// Result 1, or 0 with `*error`.
int WriteQuotaSlots(SharedFile& file, const uint32_t* slots, int* error = nullptr) {
  int ignored = 0;
  if (error == nullptr) error = &ignored;
  *error = kErrOther;
  if (InjectedFailure(gFailingQuotaWrites)) {
    *error = kErrDiskFull;
    return 0;
  }
  unsigned char bytes[kQuotaFileBytes];
  EncodeSlots(slots, bytes);
  size_t done = 0;
  if (SeekShared(file, 0, 0) != 0) return 0;
  return WriteFileWithRetry(file, bytes, sizeof bytes, &done, error);
}

// The balance a credit file holds: 8 bytes of thousandths, 4 bytes of whole
// credits, anything else 0; negative counts as 0.  Result 1 when read.
// The length is found by reading to the end, not from the open's size: the
// flush reads through a handle opened long before, and a program that
// ignores the share modes may have rewritten the file in another form.
int ReadCreditBalance(SharedFile& file, int64_t* balance) {
  *balance = 0;
  if (SeekShared(file, 0, 0) != 0) return 0;
  unsigned char bytes[9] = {};
  size_t got = 0;
  // One byte more than the longest form tells a longer file apart.
  while (got < sizeof bytes) {
    size_t part = 0;
    if (ReadFileWithRetry(file, bytes + got, sizeof bytes - got, &part) == 0) return 0;
    if (part == 0) break;
    got += part;
  }
  if (got == 8) {
    uint64_t value = 0;
    for (int b = 7; b >= 0; --b) value = value << 8 | bytes[b];
    *balance = static_cast<int64_t>(value);
  } else if (got == 4) {
    uint32_t value = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                     static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    *balance = int64_t{static_cast<int32_t>(value)} * 1000;
  }
  if (*balance < 0) *balance = 0;
  return 1;
}

// Writes the 8-byte form and cuts the file there, so that a file of another
// length (which reads as 0) does not stay unreadable after the write.
// Result 1 once the 8 bytes are in the file, even when the cut fails: the
// balance is stored then, and writing the change again would count it twice.
int WriteCreditBalance(SharedFile& file, int64_t balance, int* error = nullptr) {
  int ignored = 0;
  if (error == nullptr) error = &ignored;
  *error = kErrOther;
  if (InjectedFailure(gFailingCreditWrites)) {
    *error = kErrDiskFull;
    return 0;
  }
  unsigned char bytes[8];
  uint64_t value = static_cast<uint64_t>(balance);
  for (int b = 0; b < 8; ++b) bytes[b] = static_cast<unsigned char>(value >> (8 * b));
  size_t done = 0;
  if (SeekShared(file, 0, 0) != 0) return 0;
  if (WriteFileWithRetry(file, bytes, sizeof bytes, &done, error) == 0 || done != sizeof bytes) {
    return 0;
  }
  if (InjectedFailure(gFailingCreditCuts) || TruncateShared(file, 8) == 0) {
    DebugLog("WriteCreditBalance", "Cannot cut credit file %s to 8 bytes; balance written",
             file.Path().c_str());
  }
  return 1;
}

// --- paths ---------------------------------------------------------------------------

std::string QuotaPath(const char* account, int year) {
  std::string dir = GetUsersDir(account);
  if (dir.empty()) return dir;
  return dir + std::to_string(year) + kQuotaFileSuffix;
}

// Opens the quota file, creating it (and its directories) first when it is
// missing.  The creating open has no access and so no part in sharing: an
// open that created a file and then lost it to another opener would take
// the file away again, under an opener that may already hold it.
SharedFile OpenQuotaFile(const std::string& path, unsigned access, unsigned share,
                         uint32_t timeoutMs, int* error,
                         const std::function<bool()>& keepWaiting = {}) {
  CreateFileWithRetry(path, 0, kShareRead | kShareWrite | kShareDelete, Disposition::kOpenAlways,
                      0);
  return CreateFileWithRetry(path, access, share, Disposition::kOpenExisting, timeoutMs, error,
                             keepWaiting);
}

std::string CreditPath(const char* account) {
  std::string dir = GetUsersDir(account);
  if (dir.empty()) return dir;
  return dir + kCreditFileName;
}

int SlotOfDay(const LocalTime& day) {
  int slot = GetDayCounterSlot(day);
  return slot < 0 ? 0 : (slot >= kQuotaSlots ? kQuotaSlots - 1 : slot);
}

// The sum of every slot of the current month, the 29th of February included
// in a year divisible by 4.  Summed wide: 32-bit slots of a month can add up
// past 32 bits, and a wrapped total would let messages through.
uint64_t MonthTotal(const uint32_t* slots, const LocalTime& day) {
  int month = day.month >= 1 && day.month <= 12 ? day.month : 1;
  bool leap = day.year % 4 == 0;
  int first = kCumulativeDays[month - 1] + (leap && month > 2 ? 1 : 0);
  int last = kCumulativeDays[month] + (leap && month >= 2 ? 1 : 0);
  uint64_t total = 0;
  for (int i = first; i < last && i < kQuotaSlots; ++i) total += slots[i];
  return total;
}

// Whether `count` more messages stay within the daily and the monthly
// limit, judged on slots in memory; the reason when they do not.
int JudgeQuota(const char* account, const uint32_t* slots, const LocalTime& day, uint32_t count,
               uint32_t daily, uint32_t monthly, std::string* reason) {
  // Compared wide, so that a large count cannot wrap below the limit.
  uint64_t today = slots[SlotOfDay(day)];
  uint64_t month = MonthTotal(slots, day);
  if (daily != kNoMessageLimit && today + count > daily) {
    SetReason(reason, Printf("Account %s:  message quota exceeded.  Account can send no more than "
                             "%lld messages per day.",
                             account, static_cast<int32_t>(daily)));
    return kQuotaExceeded;
  }
  if (monthly != kNoMessageLimit && month + count > monthly) {
    SetReason(reason, Printf("Account %s:  message quota exceeded.  Account can send no more than "
                             "%lld messages per month.",
                             account, static_cast<int32_t>(monthly)));
    return kQuotaExceeded;
  }
  return kQuotaAllowed;
}

// Counts `count` more messages in a slot; the count stops at its highest
// value instead of wrapping back to a small one.
void CountInSlot(uint32_t& slot, uint32_t count) {
  slot = count > kNoMessageLimit - slot ? kNoMessageLimit : slot + count;
}

// `step` is what failed on the file: "open" or "write".
int QuotaUnavailable(const char* account, const std::string& path, const char* step, int error,
                     std::string* reason) {
  DebugLog("CheckUserQuota", "Cannot %s quota file %s (error %d); message refused for now", step,
           path.c_str(), error);
  SetReason(reason, Printf("Account %s:  message quota cannot be checked now, try again later.",
                           account, 0));
  return kQuotaUnavailable;
}

int QuotaPreamble(const char* account, std::string* reason, bool* done) {
  *done = true;
  if (reason != nullptr) reason->clear();
  if (account == nullptr || IsLocalSystem(account) || gAccountSettings.disableUserQuota != 0) {
    return kQuotaAllowed;
  }
  if (!IsSafeAccountName(account)) {
    SetReason(reason, Printf("Account %s:  the account name is not valid.", account, 0));
    return kQuotaExceeded;
  }
  *done = false;
  return kQuotaAllowed;
}

// --- the record's caches (record lock held) ----------------------------------------
//
// A cache's file is open for reading and writing, sharing only reading, so
// no other writer that keeps the share modes changes it while it is open:
// the slots and the balance in memory stay true to it, and a write-back that
// fails is simply tried again on the same handle at the next flush.

// The record is shared by every spelling of the name that differs only in
// case, and the open finds the account's directory ignoring case too: the
// paths are compared the same way, or two spellings in use together would
// take the file from each other at every call and wait on each other's
// handle until the open gives up.
bool QuotaCacheHolds(const AccountRecord& record, const std::string& path) {
  return record.quotaFile.IsOpen() && EqualsNoCase(record.quotaPath, path);
}

bool CreditCacheHolds(const AccountRecord& record, const std::string& path) {
  return record.creditFile.IsOpen() && EqualsNoCase(record.creditPath, path);
}

// Writes dirty slots back and closes the file.  A failed write keeps the
// file open and the slots dirty for the next flush; result 0 then.
int FlushQuotaCache(AccountRecord& record) {
  if (record.quotaFile.IsOpen() && record.quotaDirty != 0 &&
      WriteQuotaSlots(record.quotaFile, record.quotaSlots) == 0) {
    DebugLog("FlushQuotaCaches", "Cannot write quota file %s; counts kept for the next flush",
             record.quotaPath.c_str());
    return 0;
  }
  record.quotaDirty = 0;
  record.quotaFile.Close();
  record.quotaPath.clear();
  return 1;
}

// Makes way for another quota file (the year changed): writes this one
// back, or when that fails gives its counts up with a log line -- counts of
// a past year decide no limit any more.
void LeaveQuotaCache(AccountRecord& record) {
  if (!record.quotaFile.IsOpen() || FlushQuotaCache(record) == 1) return;
  DebugLog("CheckUserQuota", "Counts not written to quota file %s dropped",
           record.quotaPath.c_str());
  record.quotaDirty = 0;
  record.quotaFile.Close();
  record.quotaPath.clear();
}

// Writes the gateway's change of the balance onto what the file holds now
// (a program that ignores the share modes may have topped the account up
// meanwhile) and closes the file.  A failed read or write keeps the file
// open and the change owed for the next flush; result 0 then.
int FlushCreditCache(AccountRecord& record) {
  if (record.creditFile.IsOpen() && record.creditDirty != 0) {
    int64_t current = 0;
    int written = 0;
    if (ReadCreditBalance(record.creditFile, &current) == 1) {
      int64_t balance = SaturatingAdd(current, record.creditChange);
      written = WriteCreditBalance(record.creditFile, balance < 0 ? 0 : balance);
    }
    if (written == 0) {
      DebugLog("FlushCreditCaches",
               "Cannot write credit file %s; change of %" PRId64 " kept for the next flush",
               record.creditPath.c_str(), record.creditChange);
      return 0;
    }
  }
  record.creditChange = 0;
  record.creditDirty = 0;
  record.creditFile.Close();
  record.creditPath.clear();
  return 1;
}

// Closes the credit cache for good (the file goes away or moves): writes it
// back, or when that fails gives the change up with a log line under `realm`.
void LeaveCreditCache(AccountRecord& record, const char* realm) {
  if (!record.creditFile.IsOpen() || FlushCreditCache(record) == 1) return;
  DebugLog(realm, "Change of %" PRId64 " not written to credit file %s dropped",
           record.creditChange, record.creditPath.c_str());
  record.creditChange = 0;
  record.creditDirty = 0;
  record.creditFile.Close();
  record.creditPath.clear();
}

}  // namespace

int ReadCreditFileBalance(SharedFile& file, int64_t* balance) {
  return ReadCreditBalance(file, balance);
}

int WriteCreditFileBalance(SharedFile& file, int64_t balance) {
  return WriteCreditBalance(file, balance);
}

// --- records ------------------------------------------------------------------------

AccountRecord* FindAccountRecord(const char* account) {
  if (account == nullptr) return nullptr;
  // No lock: a record is whole before it is published at the head, and
  // neither its name nor its `next` changes afterwards.
  for (AccountRecord* r = gHead.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    if (EqualsNoCase(r->name, account)) return r;
  }
  return nullptr;
}

AccountRecord* AcquireAccountRecord(const char* account) {
  if (account == nullptr) return nullptr;
  // A longer name would be stored cut and never found whole again: every
  // use would add a record.  Without one the caller takes the uncached forms.
  if (strnlen(account, kMaxNameChars + 1) > kMaxNameChars) {
    DebugLog("AcquireAccountRecord", "Account name longer than %zu characters refused: %.*s...",
             kMaxNameChars, static_cast<int>(kMaxNameChars), account);
    return nullptr;
  }
  SectionLock hold(gListLock);
  AccountRecord* found = nullptr;
  for (AccountRecord* r = gHead.load(); r != nullptr && found == nullptr; r = r->next) {
    if (EqualsNoCase(r->name, account)) found = r;
  }
  if (found == nullptr) {
    // Out of memory gives no record (callers fall back to the uncached
    // forms) rather than an exception.
    std::unique_ptr<AccountRecord> fresh(new (std::nothrow) AccountRecord);
    if (!fresh) return nullptr;
    std::snprintf(fresh->name, sizeof fresh->name, "%s", account);
    fresh->next = gHead.load();
    found = fresh.get();
    gOwned.push_back(std::move(fresh));
    gHead.store(found);
  }
  ++found->referenceCount;
  return found;
}

void ReleaseAccountRecord(AccountRecord* record) {
  if (record == nullptr) return;
  SectionLock hold(gListLock);
  if (record->referenceCount > 0) --record->referenceCount;
}

// --- quotas ----------------------------------------------------------------------------

namespace {

// The [TOLVA] default limits; false when either is unlimited (the account's
// own limits then count for nothing).
bool DefaultMessageLimits(uint32_t* daily, uint32_t* monthly) {
  *daily = gAccountSettings.defaultMsgLimitPerDay > 0
               ? static_cast<uint32_t>(gAccountSettings.defaultMsgLimitPerDay)
               : kNoMessageLimit;
  *monthly = gAccountSettings.defaultMsgLimitPerMonth > 0
                 ? static_cast<uint32_t>(gAccountSettings.defaultMsgLimitPerMonth)
                 : kNoMessageLimit;
  return *daily != kNoMessageLimit && *monthly != kNoMessageLimit;
}

}  // namespace

void GetRecordMessageLimits(AccountRecord& record, const char* account, uint32_t* daily,
                            uint32_t* monthly) {
  if (!DefaultMessageLimits(daily, monthly) || account == nullptr) return;
  // Read again once the kept pair is a second old: two threads may both
  // read then, and either's pair is the account's.
  const uint32_t readAt = record.ownLimitsTick.load(std::memory_order_acquire);
  uint64_t own = record.ownLimits.load(std::memory_order_relaxed);
  if (readAt == 0 || TicksSince(readAt) >= kAccountLimitsKeptMs) {
    SmsAccountRecord stored;
    // An account that cannot be read now keeps the defaults, as before.
    own = LoadSmsAccountRecord(account, stored) == 1
              ? static_cast<uint64_t>(static_cast<uint32_t>(stored.DailyLimit())) << 32 |
                    static_cast<uint32_t>(stored.MonthlyLimit())
              : 0;
    record.ownLimits.store(own, std::memory_order_relaxed);
    record.ownLimitsTick.store(GetTickCount32() | 1u, std::memory_order_release);
  }
  const uint32_t ownDaily = static_cast<uint32_t>(own >> 32);
  const uint32_t ownMonthly = static_cast<uint32_t>(own);
  if (ownDaily != 0) *daily = ownDaily;
  if (ownMonthly != 0) *monthly = ownMonthly;
}

void GetUserMessageLimits(const char* account, uint32_t* daily, uint32_t* monthly) {
  if (!DefaultMessageLimits(daily, monthly) || account == nullptr) return;
  SmsAccountRecord stored;
  if (LoadSmsAccountRecord(account, stored) != 1) return;
  if (stored.DailyLimit() != 0) *daily = static_cast<uint32_t>(stored.DailyLimit());
  if (stored.MonthlyLimit() != 0) *monthly = static_cast<uint32_t>(stored.MonthlyLimit());
}

int CheckUserQuota(const char* account, std::string* reason, uint32_t count, int checkOnly) {
  return CheckRecordQuota(FindAccountRecord(account), account, reason, count, checkOnly);
}

int CheckRecordQuota(AccountRecord* record, const char* account, std::string* reason,
                     uint32_t count, int checkOnly) {
  bool done = false;
  int early = QuotaPreamble(account, reason, &done);
  if (done) return early;
  if (record == nullptr) return CheckUserQuotaUncached(account, reason, count, checkOnly);
  std::string localReason;
  if (reason == nullptr) reason = &localReason;

  LocalTime day = GetClockLocalTime();
  uint32_t daily = 0;
  uint32_t monthly = 0;
  GetRecordMessageLimits(*record, account, &daily, &monthly);
  const std::string path = QuotaPath(account, day.year);
  // Judges on the cache and counts there; record lock held.
  auto judge = [&] {
    int answer = JudgeQuota(account, record->quotaSlots, day, count, daily, monthly, reason);
    if (answer == kQuotaAllowed && checkOnly == 0) {
      CountInSlot(record->quotaSlots[SlotOfDay(day)], count);
      record->quotaDirty = 1;
    }
    return answer;
  };
  auto cacheHolds = [&] {
    SectionLock hold(record->lock);
    return QuotaCacheHolds(*record, path);
  };

  int result = kQuotaUnavailable;
  const uint32_t start = GetTickCount32();
  for (;;) {
    {
      SectionLock hold(record->lock);
      if (QuotaCacheHolds(*record, path)) {
        result = judge();
        break;
      }
      LeaveQuotaCache(*record);
    }
    // The open runs without the record lock: it may wait long for another
    // program that holds the file, and other threads must reach the record
    // meanwhile.  It stops waiting once another thread has opened the cache.
    bool cut = false;
    int error = 0;
    SharedFile file = OpenQuotaFile(path, kAccessRead | kAccessWrite, kShareRead,
                                    TimeLeft(start, gQuotaOpenMs.load()), &error, [&] {
                                      cut = cacheHolds();
                                      return !cut;
                                    });
    uint32_t slots[kQuotaSlots];
    const bool read = file.IsOpen() && ReadQuotaSlots(file, slots) == 1;
    SectionLock hold(record->lock);
    if (QuotaCacheHolds(*record, path)) {
      result = judge();
      break;
    }
    if (read) {
      LeaveQuotaCache(*record);
      record->quotaFile = std::move(file);
      std::memcpy(record->quotaSlots, slots, sizeof slots);
      record->quotaPath = path;
      record->quotaDirty = 0;
      result = judge();
      break;
    }
    // The cache another thread opened may have been flushed before this
    // thread got to it: try again within the time left.
    if (!cut || TimeLeft(start, gQuotaOpenMs.load()) == 0) {
      result = QuotaUnavailable(account, path, "open", error, reason);
      break;
    }
  }
  if (result == kQuotaExceeded) RaiseAccountLimitAlert(account, *reason);
  return result;
}

int CheckUserQuotaUncached(const char* account, std::string* reason, uint32_t count,
                           int checkOnly) {
  bool done = false;
  int early = QuotaPreamble(account, reason, &done);
  if (done) return early;
  std::string localReason;
  if (reason == nullptr) reason = &localReason;
  LocalTime day = GetClockLocalTime();
  uint32_t daily = 0;
  uint32_t monthly = 0;
  GetUserMessageLimits(account, &daily, &monthly);
  std::string path = QuotaPath(account, day.year);
  int error = 0;
  SharedFile file = checkOnly != 0 ? OpenQuotaFile(path, kAccessRead, kShareRead | kShareWrite,
                                                   gQuotaOpenMs.load(), &error)
                                   : OpenQuotaFile(path, kAccessRead | kAccessWrite, kShareRead,
                                                   gQuotaOpenMs.load(), &error);
  uint32_t slots[kQuotaSlots];
  if (!file.IsOpen() || ReadQuotaSlots(file, slots) == 0) {
    return QuotaUnavailable(account, path, "open", error, reason);
  }
  int result = JudgeQuota(account, slots, day, count, daily, monthly, reason);
  if (result == kQuotaAllowed && checkOnly == 0) {
    CountInSlot(slots[SlotOfDay(day)], count);
    // A message let through uncounted would slip past the limit.
    if (WriteQuotaSlots(file, slots, &error) == 0) {
      return QuotaUnavailable(account, path, "write", error, reason);
    }
  }
  file.Close();
  if (result == kQuotaExceeded) RaiseAccountLimitAlert(account, *reason);
  return result;
}

// --- credits ------------------------------------------------------------------------------

int IsCreditBalanceEnabled(const char* account) {
  if (account == nullptr) return 0;
  std::string path = CreditPath(account);
  return !path.empty() && IsRegularFile(path) ? 1 : 0;
}

namespace {

// The answer of a credit query or debit on a balance in memory: the balance
// less the amount, with the reason when that falls below 0.  `*store` 1 and
// `*stored` set when the balance changes.
int64_t JudgeCredit(const char* account, int64_t balance, int64_t amount, int mode,
                    std::string* reason, int* store, int64_t* stored) {
  if (balance < 0) balance = 0;
  int64_t result = SaturatingSub(balance, amount);
  if (result < 0 && reason != nullptr)
    *reason = Printf("Account %s:  credit limit exceeded.", account, 0);
  *store = 0;
  if (mode == kCreditDebit || (mode == kCreditDebitCovered && result >= 0)) {
    *store = 1;
    *stored = result < 0 ? 0 : result;
  }
  return result;
}

// `step` is what failed on the file: "open" or "write".
int64_t CreditUnavailable(const char* account, const std::string& path, const char* step, int error,
                          std::string* reason) {
  DebugLog("AdjustUserCreditBalance", "Cannot %s credit file %s (error %d); refused for now", step,
           path.c_str(), error);
  SetReason(reason, Printf("Account %s:  credit balance cannot be checked now, try again later.",
                           account, 0));
  return kCreditUnavailable;
}

}  // namespace

int64_t AdjustUserCreditBalance(const char* account, std::string* reason, int64_t amount,
                                int mode) {
  if (account == nullptr || IsLocalSystem(account)) return kNoCreditLimit;
  return AdjustRecordCreditBalance(FindAccountRecord(account), account, reason, amount, mode);
}

int64_t AdjustRecordCreditBalance(AccountRecord* record, const char* account, std::string* reason,
                                  int64_t amount, int mode) {
  if (account == nullptr || IsLocalSystem(account)) return kNoCreditLimit;
  if (record == nullptr) return AdjustUserCreditBalanceUncached(account, reason, amount, mode);
  // The alert carries the reason, also when the caller does not want it.
  std::string localReason;
  if (reason == nullptr) reason = &localReason;
  const std::string path = CreditPath(account);
  // Judges on the cache and stores there; record lock held.
  auto judge = [&] {
    int store = 0;
    int64_t newBalance = 0;
    int64_t answer =
        JudgeCredit(account, record->creditBalance, amount, mode, reason, &store, &newBalance);
    if (store != 0) {
      record->creditChange += newBalance - record->creditBalance;
      record->creditBalance = newBalance;
      record->creditDirty = 1;
    }
    return answer;
  };
  auto cacheHolds = [&] {
    SectionLock hold(record->lock);
    return CreditCacheHolds(*record, path);
  };

  int64_t result = 0;
  const uint32_t start = GetTickCount32();
  for (;;) {
    {
      SectionLock hold(record->lock);
      if (CreditCacheHolds(*record, path)) {
        result = judge();
        break;
      }
      LeaveCreditCache(*record, "AdjustUserCreditBalance");
    }
    // While the cached handle is open the file exists; only a closed cache
    // asks the file system.
    if (IsCreditBalanceEnabled(account) == 0) return kNoCreditLimit;
    // Opened without the record lock, as the quota file is.
    bool cut = false;
    int error = 0;
    SharedFile file = CreateFileWithRetry(path, kAccessRead | kAccessWrite, kShareRead,
                                          Disposition::kOpenExisting,
                                          TimeLeft(start, gCreditOpenMs.load()), &error, [&] {
                                            cut = cacheHolds();
                                            return !cut;
                                          });
    int64_t stored = 0;
    const bool read = file.IsOpen() && ReadCreditBalance(file, &stored) == 1;
    SectionLock hold(record->lock);
    if (CreditCacheHolds(*record, path)) {
      result = judge();
      break;
    }
    if (read) {
      LeaveCreditCache(*record, "AdjustUserCreditBalance");
      record->creditFile = std::move(file);
      record->creditPath = path;
      record->creditBalance = stored;
      record->creditChange = 0;
      record->creditDirty = 0;
      result = judge();
      break;
    }
    if (error == kErrFileNotFound || error == kErrPathNotFound) return kNoCreditLimit;
    if (!cut || TimeLeft(start, gCreditOpenMs.load()) == 0) {
      return CreditUnavailable(account, path, "open", error, reason);
    }
  }
  if (result < 0) RaiseAccountLimitAlert(account, *reason);
  return result;
}

int64_t AdjustUserCreditBalanceUncached(const char* account, std::string* reason, int64_t amount,
                                        int mode) {
  if (account == nullptr || IsLocalSystem(account) || IsCreditBalanceEnabled(account) == 0) {
    return kNoCreditLimit;
  }
  std::string localReason;
  if (reason == nullptr) reason = &localReason;
  std::string path = CreditPath(account);
  int error = 0;
  SharedFile file =
      mode == kCreditQuery
          ? CreateFileWithRetry(path, kAccessRead, kShareRead | kShareWrite,
                                Disposition::kOpenExisting, gCreditOpenMs.load(), &error)
          : CreateFileWithRetry(path, kAccessRead | kAccessWrite, kShareRead,
                                Disposition::kOpenExisting, gCreditOpenMs.load(), &error);
  int64_t balance = 0;
  if (!file.IsOpen() || ReadCreditBalance(file, &balance) == 0) {
    if (error == kErrFileNotFound || error == kErrPathNotFound) return kNoCreditLimit;
    return CreditUnavailable(account, path, "open", error, reason);
  }
  int store = 0;
  int64_t newBalance = 0;
  int64_t result = JudgeCredit(account, balance, amount, mode, reason, &store, &newBalance);
  // A debit that is not stored would be a message sent free.
  if (store != 0 && WriteCreditBalance(file, newBalance, &error) == 0) {
    return CreditUnavailable(account, path, "write", error, reason);
  }
  if (result < 0) RaiseAccountLimitAlert(account, *reason);
  return result;
}

std::string FormatCredits(int64_t amount) {
  bool negative = amount < 0;
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount);
  std::string text = (negative ? "-" : "") + std::to_string(magnitude / 1000);
  unsigned remainder = static_cast<unsigned>(magnitude % 1000);
  if (remainder != 0) {
    text += '.';
    text += static_cast<char>('0' + remainder / 100);
    if (remainder % 100 != 0) text += static_cast<char>('0' + remainder / 10 % 10);
    if (remainder % 10 != 0) text += static_cast<char>('0' + remainder % 10);
  }
  return text;
}

int64_t ParseCredits(const char* text) {
  if (text == nullptr) return 1000;
  const char* p = SkipSpaces(text);
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  if (*p == '\0') return 1000;
  std::string part(p, strnlen(p, 249));
  size_t dot = part.find('.');
  std::string whole = part.substr(0, dot);
  // The whole part is read as a signed 32-bit number: blanks, a sign, digits.
  const char* w = whole.c_str();
  while (*w == ' ' || (*w >= '\t' && *w <= '\r')) ++w;
  bool wholeNegative = false;
  if (*w == '+' || *w == '-') wholeNegative = *w++ == '-';
  int64_t value = 0;
  while (*w >= '0' && *w <= '9' && value <= INT32_MAX) value = value * 10 + (*w++ - '0');
  if (value > INT32_MAX) value = INT32_MAX;
  if (wholeNegative) value = -value;
  int64_t amount = value * 1000;
  if (dot != std::string::npos) {
    static const int kWeights[3] = {100, 10, 1};
    for (int i = 0; i < 3; ++i) {
      char c = dot + 1 + i < part.size() ? part[dot + 1 + i] : '\0';
      if (c < '0' || c > '9') break;
      amount += (c - '0') * kWeights[i];
    }
  }
  return negative ? -amount : amount;
}

int EnableCreditBalance(const char* account) {
  if (account == nullptr) return 0;
  std::string path = CreditPath(account);
  if (path.empty()) return 0;
  CreateDirectoryPath(path);
  SharedFile file;
  int error = 0;
  if (OpenShared(path, kAccessWrite, kShareRead | kShareWrite, Disposition::kCreateNew, file,
                 &error) == 1) {
    return 1;
  }
  return error == kErrFileExists ? 1 : 0;
}

int DisableCreditBalance(const char* account) {
  if (account == nullptr) return 0;
  std::string path = CreditPath(account);
  if (path.empty()) return 0;
  // A cached handle would keep the file from being deleted.
  if (AccountRecord* record = FindAccountRecord(account)) {
    SectionLock hold(record->lock);
    LeaveCreditCache(*record, "DisableCreditBalance");
  }
  int error = 0;
  if (DeleteSharedFile(path, &error) == 1) return 1;
  return error == kErrFileNotFound || error == kErrPathNotFound ? 1 : 0;
}

// --- flush ------------------------------------------------------------------------------

void FlushQuotaCaches() {
  // Records are only added at the head and never removed, so the walk needs
  // no list lock.
  for (AccountRecord* r = gHead.load(); r != nullptr; r = r->next) {
    SectionLock hold(r->lock);
    if (r->quotaFile.IsOpen()) FlushQuotaCache(*r);
  }
}

void FlushCreditCaches() {
  for (AccountRecord* r = gHead.load(); r != nullptr; r = r->next) {
    SectionLock hold(r->lock);
    if (r->creditFile.IsOpen()) FlushCreditCache(*r);
  }
}

void ThreadFlushCounters(void* stopFlag) {
  const std::atomic<int>& stop = *static_cast<const std::atomic<int>*>(stopFlag);
  BeginWorkerThread("ThreadFlushCounters");
  while (stop.load() == 0) {
    FlushQuotaCaches();
    FlushCreditCaches();
    if (stop.load() != 0) break;
    SleepMs(kFlushIntervalMs);
  }
  EndWorkerThread();
}

// --- route charges -------------------------------------------------------------------------

int64_t GetRouteCharge(StringList* charges, int index) {
  if (charges == nullptr || index < 0 || index >= StringListCount(*charges)) return 1000;
  const char* text = StringListGet(*charges, index);
  if (text == nullptr || *text == '\0') return 1000;
  return ParseCredits(text);
}

int64_t SumRouteCharges(StringList& recipients, StringList* charges, int segments) {
  int64_t total = 0;
  int count = StringListCount(recipients);
  for (int i = 0; i < count; ++i) total += GetRouteCharge(charges, i);
  return total * segments;
}

// --- test hooks ------------------------------------------------------------------------------

void FailAccountFileWritesForTests(int quotaWrites, int creditWrites, int creditCuts) {
  gFailingQuotaWrites.store(quotaWrites);
  gFailingCreditWrites.store(creditWrites);
  gFailingCreditCuts.store(creditCuts);
}

void SetAccountFileTimeouts(uint32_t quotaMs, uint32_t creditMs) {
  gQuotaOpenMs.store(quotaMs);
  gCreditOpenMs.store(creditMs);
}

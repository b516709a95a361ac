// Accounts, message quotas and prepaid credits.
//
// One `AccountRecord` per account name in use, created on first use and kept
// until the process ends, caches the account's two files:
//   "<year>.QTA" in the account's directory: 366 unsigned 32-bit
//     little-endian counts of accepted messages, slot = day of year - 1 (the
//     ".CTR" day-counter layout); a shorter file reads as zeros;
//   "SMS.CTR": the credit balance, signed 64-bit little-endian thousandths of
//     a credit; a 4-byte file holds whole credits (signed 32-bit), any other
//     length 0.  No file: the account has no credit limit.
// Between two flushes (every 300 ms, `ThreadFlushCounters`) checks and
// debits work on the cached values; the flush writes them back and closes
// the files.  The configuration program may change a credit file in the
// meantime: the flush writes only the difference the gateway made.
//
// Locks: one list lock over additions to the list and the reference counts
// (a look-up walks the list without it), one lock per record over its caches; no two record locks
// are held together, and no record lock is held while an open waits for a file another program
// holds (the cache is filled once the open is done).  A write-back that fails keeps the file open
// and its data owed, for the next flush.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/internal_account.h"
#include "core/base/string_list.h"
#include "platform/clock.h"
#include "platform/shared_file.h"
#include "platform/threads.h"

inline constexpr int kQuotaSlots = 366;
inline constexpr uint32_t kNoMessageLimit = 0xFFFFFFFFu;
inline constexpr int64_t kNoCreditLimit = 1000000;  // 1000 credits: "not limited"
// AdjustUserCreditBalance's answer when the account has a credit file that
// cannot be read now.  Negative, so a caller that refuses on a negative
// result refuses; it should answer with a temporary error.
inline constexpr int64_t kCreditUnavailable = INT64_MIN;

// CheckUserQuota's answers.  Callers accept a message only on kQuotaAllowed.
inline constexpr int kQuotaAllowed = 1;
inline constexpr int kQuotaExceeded = 0;
inline constexpr int kQuotaUnavailable = -1;  // file cannot be read now: temporary error

// Names used for submissions without a limit (and kLocalSystemAccount).
inline constexpr const char* kSystemAccount = "**system**";  // `SeparateUserQueues` without account

// The internal account's password, which both services read: [TOLVA]
// `LocalSystemPassword`, else the older key `InternalAccountPassword`.
// Empty (the default): the internal account cannot log in, as there is no
// password everyone knows.  At most 100 characters.
std::string GetLocalSystemPassword();

inline constexpr const char* kCreditFileName = "SMS.CTR";
inline constexpr const char* kQuotaFileSuffix = ".QTA";

struct AccountRecord {
  char name[51] = {};          // compared ignoring case
  char forcedSender[51] = {};  // for the SMPP server; under `lock`
  std::atomic<uint32_t> lastSmppSubmitTick{0};
  std::atomic<int32_t> smppIntervalMs{0};
  int32_t referenceCount = 0;               // under the list lock
  std::atomic<uint32_t> smppQueueCount{0};  // queue files the SMPP server wrote
  std::atomic<uint32_t> webQueueCount{0};   // queue files the web interface wrote
  // The account's own daily (high half) and monthly limits as last read
  // from the account file, and the tick of that read (0: never).
  std::atomic<uint64_t> ownLimits{0};
  std::atomic<uint32_t> ownLimitsTick{0};

  CriticalSection lock;  // guards everything below except `next`
  SharedFile creditFile;
  std::string creditPath;
  int64_t creditBalance = 0;  // cached, thousandths, never below 0
  int creditDirty = 0;
  int64_t creditChange = 0;  // what the gateway added and the file does not hold yet
  uint32_t quotaSlots[kQuotaSlots] = {};
  int quotaDirty = 0;
  SharedFile quotaFile;
  std::string quotaPath;

  AccountRecord* next = nullptr;  // set before the record is published, never changed
};

// The record of `account`, or null; takes no reference.  Records are never
// freed, so the pointer stays valid.  Takes no lock; a caller that uses one
// account for long (an SMPP session) keeps the record from
// AcquireAccountRecord and calls the Record forms below instead.
AccountRecord* FindAccountRecord(const char* account);
// Finds or creates the record and adds a reference; null when memory runs
// out or the name is longer than a record holds (50 characters): callers
// then use the uncached forms.
AccountRecord* AcquireAccountRecord(const char* account);
// Drops one reference (not below 0); null is ignored.
void ReleaseAccountRecord(AccountRecord* record);

// The daily and monthly limits (kNoMessageLimit: none): the [TOLVA]
// defaults, replaced by the account's own non-zero limits only when both
// defaults are limited.
void GetUserMessageLimits(const char* account, uint32_t* daily, uint32_t* monthly);
// The same with the account's own limits kept in its record: read from the
// account file at most once in kAccountLimitsKeptMs, so a change of the
// account's limits counts from at most that much later.
inline constexpr uint32_t kAccountLimitsKeptMs = 1000;
void GetRecordMessageLimits(AccountRecord& record, const char* account, uint32_t* daily,
                            uint32_t* monthly);

// kQuotaAllowed when `count` more messages stay within both limits (counted
// unless `checkOnly`); kQuotaExceeded with the reason (and the account-limit
// alert); kQuotaUnavailable with a reason when the quota file cannot be
// opened (or, uncached, the count cannot be written).  "localsystem" and
// everything while `DisableUserQuota` is on pass uncounted.  `reason` may be
// null.
int CheckUserQuota(const char* account, std::string* reason, uint32_t count, int checkOnly);
// The same on the caller's record of `account` (null: uncached), with no
// look-up; the limits as GetRecordMessageLimits keeps them.
int CheckRecordQuota(AccountRecord* record, const char* account, std::string* reason,
                     uint32_t count, int checkOnly);
// The same directly on the file (for accounts without a record).
int CheckUserQuotaUncached(const char* account, std::string* reason, uint32_t count, int checkOnly);

// 1 when the account has a credit file.
int IsCreditBalanceEnabled(const char* account);

// Credit modes.
inline constexpr int kCreditQuery = 1;         // only asks
inline constexpr int kCreditDebit = 2;         // debits (a negative amount credits)
inline constexpr int kCreditDebitCovered = 3;  // debits only when the balance covers it
// The balance minus `amount` (thousandths; may be negative although the
// stored balance never is).  kNoCreditLimit for "localsystem" and accounts
// without a credit file; kCreditUnavailable (and a reason) when the file
// exists but cannot be opened (or, uncached, the debit cannot be written).
// A negative result puts "Account %s:  credit limit exceeded." in `reason`
// (may be null) and raises the alert.
int64_t AdjustUserCreditBalance(const char* account, std::string* reason, int64_t amount, int mode);
// The same on the caller's record of `account` (null: uncached).
int64_t AdjustRecordCreditBalance(AccountRecord* record, const char* account, std::string* reason,
                                  int64_t amount, int mode);
int64_t AdjustUserCreditBalanceUncached(const char* account, std::string* reason, int64_t amount,
                                        int mode);

// Credits as text: at most three decimals, "." as separator; 1500 -> "1.5".
std::string FormatCredits(int64_t amount);
// Text to thousandths; an empty text is one credit (1000).
int64_t ParseCredits(const char* text);

// The credit file's balance as every reader decodes it (8 bytes of
// thousandths, 4 bytes of whole credits, any other length 0, a negative
// value 0), read from offset 0 of an open file.  Result 0 when it cannot
// be read.
int ReadCreditFileBalance(SharedFile& file, int64_t* balance);
// Writes the balance as 8 bytes at offset 0 and cuts the file there.
// Result 1 when the balance is stored.
int WriteCreditFileBalance(SharedFile& file, int64_t balance);

// Creates an empty credit file (balance 0) when none exists.  Result 1 when
// the file exists afterwards.
int EnableCreditBalance(const char* account);
// Deletes the credit file.  Result 1 when it is gone afterwards.
int DisableCreditBalance(const char* account);

// Write back and close the cached files of every record.
void FlushQuotaCaches();
void FlushCreditCaches();
// Thread procedure: both flushes every 300 ms until the stop flag is set.
// Its argument is the program's stop flag (a std::atomic<int>*, alive as
// long as the thread).
void ThreadFlushCounters(void* stopFlag);

// Total charge in thousandths: segments x the sum of the recipients' charges
// (`charges` null or shorter than the list: 1000 each).
int64_t SumRouteCharges(StringList& recipients, StringList* charges, int segments);
// One recipient's charge: ParseCredits of its text, 1000 when missing or empty.
int64_t GetRouteCharge(StringList* charges, int index);

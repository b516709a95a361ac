// Quotas and credit of the relay's accounts (relay_quotas.h).
#include "relay/core/relay_quotas.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/accounts/sms_account_record.h"
#include "core/base/data_dirs.h"
#include "core/base/debug_log.h"
#include "core/base/internal_account.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "core/queue/alerts.h"
#include "core/queue/queue_dirs.h"
#include "outside/ardent/ardent.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"
#include "relay/core/addressing.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_settings.h"

namespace {

// Decides whether accounts may send, by two separate measures: yearly files of message counts per
// day, held against daily and monthly limits, and credit files with a remaining balance. The quota
// checks find limits and directory and leave the counting to CountQuota; the credit functions
// share ChargeCreditFile. Application accounts pass through both. A run that changes a file keeps
// other writers out from its read to its write, while a check-only run merely reads. Refusals for
// quota or credit raise a warning tied to a marker file in the account's directory.
constexpr int kSlots = 366;
constexpr uint32_t kQuotaWaitMs = 30000;
constexpr uint32_t kSmsCreditWaitMs = 60000;
constexpr uint32_t kVaspCreditWaitMs = 30000;
// Returned in place of a balance when no credit limit applies. A real balance can have the same
// value, so callers may rely only on its not being negative.
constexpr int64_t kSmsNoLimit = 1000000;
constexpr int64_t kVaspNoLimit = 1001;
constexpr int64_t kVaspLocalSystem = 1000;
// Negative, so a caller testing for 0 or more refuses the message just as it does for exhausted
// credit. A charge one unit beyond the balance gives -1 too.
constexpr int64_t kCreditUnreadable = -1;

// What the refusal texts say of each kind of account.
struct QuotaKind {
  const char* label;  // "Account", "MMS Account", "VASP Account"
  const char* verb;   // "send", "generate"
};
constexpr QuotaKind kSmsKind{"Account", "send"};
constexpr QuotaKind kMmsKind{"MMS Account", "generate"};
constexpr QuotaKind kVaspKind{"VASP Account", "generate"};

// For 2026 an empty stem gives "2026.QTA" and the stem "+4455501-" gives "+4455501-2026.QTA". A
// new year means a new file, so counts start again from zero.
std::string YearFile(const std::string& dir, const std::string& stem, int year) {
  char name[32];
  std::snprintf(name, sizeof name, "%d.QTA", year);
  return dir + stem + name;
}

// Takes the five-character prefix off, so callers may pass either form of the name. The result
// points into the caller's text and must not outlive it.
std::string_view VaspName(std::string_view account) {
  return IsVaspAccount(account) ? account.substr(5) : account;
}

// "<base>/VASPIN/<name>/", made when missing; "" for a name that could
// lead out of the tree.
std::string VaspDir(const char* tree, std::string_view name) {
  if (name.empty() || !IsSafeAccountName(name)) return "";
  // The tree comes without a slash here, unlike in GetVaspIniPath.
  std::string dir = GetVaspConfigDir() + tree + "/" + std::string(name) + "/";
  CreateDirectoriesShared(dir);
  return dir;
}

// A missing key and 0 both mean no limit; turning them into kNoQuotaLimit here spares the
// comparisons a special case for zero.
uint32_t DefaultLimit(SettingsFile file, const char* section, const char* key) {
  uint32_t value = ReadSettingNumber(file, section, key, 0);
  return value == 0 ? kNoQuotaLimit : value;
}

// Off by default, so a credit file that cannot be opened refuses the message. Quota files work the
// other way: CountQuota's callers let the message pass.
bool CreditFailsOpen() {
  return ReadSettingBool(SettingsFile::kMirel, "MIREL", "CreditFailOpen", false);
}

void RaiseWarning(const std::string& markerPath, const std::string& text) {
  if (markerPath.empty()) {
    RaiseAlert(kAlertWarning, text);
    return;
  }
  RaiseAlertOncePerDay(markerPath, kAlertWarning, text);
}

// The month's slots: from the first of the month to its last day, counted
// by the calendar (a leap February has 29).
void MonthSlots(const LocalTime& today, int& first, int& last) {
  // Days of the year count from 1, slots from 0. In March 2026 the first is day 60, so slot 59; 1
  // April is day 91, so the last slot is 91 - 2 = 89, which makes 31 slots.
  LocalTime start = today;
  start.day = 1;
  first = DayOfYear(start) - 1;
  LocalTime next = start;
  if (++next.month > 12) {
    // December runs to the end of the table. In a common year 31 December is slot 364, and the
    // spare slot 365 stays 0 and adds nothing to the sum.
    last = kSlots - 1;
    return;
  }
  last = DayOfYear(next) - 2;
}

// One quota step on `path`.  Result 1 allowed (counted unless `checkOnly`),
// 0 refused with `message`, -1 when the file cannot be opened.
int CountQuota(const std::string& path, const QuotaKind& kind, std::string_view name,
               uint32_t daily, uint32_t monthly, uint32_t count, bool checkOnly,
               std::string* message) {
  if (path.empty()) return -1;
  // A check needs no write access and tolerates a writer. A counting run shares reading only and
  // holds the file until it has written, so two runs cannot both add to the same old count. Either
  // kind creates a missing file.
  SharedFile file = checkOnly ? CreateFileWaitBusy(path, kAccessRead, kShareRead | kShareWrite,
                                                   Disposition::kOpenAlways, kQuotaWaitMs)
                              : CreateFileWaitBusy(path, kAccessRead | kAccessWrite, kShareRead,
                                                   Disposition::kOpenAlways, kQuotaWaitMs);
  if (!file.IsOpen()) {
    DebugLog("CheckQuota", "cannot open %s: the count is allowed", path.c_str());
    return -1;
  }
  // Zeroed first, so a new or short file reads as days without messages.
  unsigned char bytes[kSlots * 4] = {};
  long got = ReadShared(file, bytes, sizeof bytes);
  if (got < 0) return -1;
  uint32_t slots[kSlots];
  for (int i = 0; i < kSlots; ++i) {
    const unsigned char* b = bytes + i * 4;
    // Put together byte by byte, lowest first, so the file reads the same on every machine. The
    // top byte is widened before its shift because a set high bit would overflow a signed int.
    slots[i] = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
  }
  const LocalTime today = GetClockLocalTime();
  const int slot = DayOfYear(today) - 1;
  int first = 0;
  int last = 0;
  MonthSlots(today, first, last);
  // 64 bits wide, so that a month of large counts cannot wrap around and slip under the limit.
  uint64_t month = 0;
  for (int i = first; i <= last; ++i) month += slots[i];
  const uint64_t wanted = count;
  const char* period = nullptr;
  uint32_t limit = 0;
  // The limit itself may be reached: with a limit of 100 and 98 counted today, 2 more pass and 3
  // are refused as a whole. The day is tested first, so a request beyond both limits is reported
  // as the daily one.
  if (daily < wanted + slots[slot]) {
    period = "day";
    limit = daily;
  } else if (monthly < wanted + month) {
    period = "month";
    limit = monthly;
  }
  if (period) {
    if (message) {
      char text[400];
      // The name is printed with an explicit length because a string_view need not end in a zero
      // byte.
      std::snprintf(text, sizeof text,
                    "%s %.*s:  message quota exceeded.  Account can %s no more than %d messages "
                    "per %s.",
                    kind.label, static_cast<int>(name.size()), name.data(), kind.verb,
                    static_cast<int>(limit), period);
      *message = text;
    }
    return 0;
  }
  if (!checkOnly) {
    slots[slot] += count;
    // The whole table goes back, 366 * 4 = 1464 bytes, which also brings a new or short file to
    // full size.
    for (int i = 0; i < kSlots; ++i)
      for (int k = 0; k < 4; ++k)
        bytes[i * 4 + k] = static_cast<unsigned char>(slots[i] >> (8 * k));
    // The read has moved the file position, so the write must first go back to the start. A
    // failure here is only logged, and the step still reports the messages as allowed.
    if (SeekShared(file, 0, 0) != 0 || WriteShared(file, bytes, sizeof bytes) != sizeof bytes)
      DebugLog("CheckQuota", "cannot write %s", path.c_str());
  }
  return 1;
}

// The credit step shared by both credit files.  `wide`: 8-byte thousandths
// (a 4-byte file is whole credits); else 4-byte whole messages.
int64_t ChargeCreditFile(const std::string& path, uint32_t waitMs, bool wide, int64_t amount,
                         bool checkOnly, bool& opened) {
  // A missing file is not created, because the presence of a credit file is what puts an account
  // under credit control.
  SharedFile file = checkOnly ? CreateFileWaitBusy(path, kAccessRead, kShareRead | kShareWrite,
                                                   Disposition::kOpenExisting, waitMs)
                              : CreateFileWaitBusy(path, kAccessRead | kAccessWrite, kShareRead,
                                                   Disposition::kOpenExisting, waitMs);
  // Reported separately, since a result of 0 is also a valid balance.
  opened = file.IsOpen();
  if (!opened) return 0;
  unsigned char bytes[8] = {};
  long got = ReadShared(file, bytes, wide ? 8 : 4);
  // Stays 0 for a file of unexpected length, such as an empty one, so a charge above 0 then comes
  // out negative.
  int64_t balance = 0;
  if (wide && got == 8) {
    uint64_t raw = 0;
    for (int i = 7; i >= 0; --i) raw = (raw << 8) | bytes[i];
    balance = static_cast<int64_t>(raw);
  } else if (got == 4) {
    uint32_t raw =
        bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    balance = static_cast<int32_t>(raw);
    // A file of 25 whole credits counts as 25000 thousandths. After a charge of 1500 the remaining
    // 23500 is stored in 8 bytes, so the file changes to the wide form.
    if (wide) balance *= 1000;
  }
  if (balance < 0) balance = 0;
  const int64_t result = balance - amount;
  if (!checkOnly) {
    // The caller learns the shortfall while the file stops at zero: a balance of 2 charged with 5
    // returns -3 and stores 0.
    const int64_t stored = result < 0 ? 0 : result;
    const int size = wide ? 8 : 4;
    for (int i = 0; i < size; ++i)
      bytes[i] = static_cast<unsigned char>(static_cast<uint64_t>(stored) >> (8 * i));
    if (SeekShared(file, 0, 0) != 0 || WriteShared(file, bytes, static_cast<size_t>(size)) != size)
      DebugLog("ChargeCredit", "cannot write %s", path.c_str());
  }
  return result;
}

}  // namespace

void GetSmsAccountLimits(std::string_view account, uint32_t& daily, uint32_t& monthly) {
  daily = DefaultLimit(SettingsFile::kTolva, "TOLVA", "DefaultMsgLimitPerDay");
  monthly = DefaultLimit(SettingsFile::kTolva, "TOLVA", "DefaultMsgLimitPerMonth");
  // One missing default lifts both limits, and the account's own record is then not consulted.
  // Individual limits take effect only where both defaults are set.
  if (daily == kNoQuotaLimit || monthly == kNoQuotaLimit) {
    daily = monthly = kNoQuotaLimit;
    return;
  }
  SmsAccountRecord record;
  if (LoadSmsAccountRecord(std::string(account).c_str(), record) != 1) return;
  // Only a positive value in the record replaces the default, the day and the month independently
  // of each other.
  if (record.DailyLimit() > 0) daily = static_cast<uint32_t>(record.DailyLimit());
  if (record.MonthlyLimit() > 0) monthly = static_cast<uint32_t>(record.MonthlyLimit());
}

void GetMmsUserLimits(std::string_view number, uint32_t& daily, uint32_t& monthly) {
  daily = DefaultLimit(SettingsFile::kMirel, "MIREL", "DefaultMsgLimitPerDay");
  monthly = DefaultLimit(SettingsFile::kMirel, "MIREL", "DefaultMsgLimitPerMonth");
  if (daily == kNoQuotaLimit || monthly == kNoQuotaLimit) {
    daily = monthly = kNoQuotaLimit;
    return;
  }
  unsigned char record[kMmsUserRecordSize] = {};
  // A number without a record keeps the defaults read above.
  if (!MirelFindUserRecord(std::string(number).c_str(), record)) return;
  uint32_t ownDaily = 0;
  uint32_t ownMonthly = 0;
  // Copied rather than read through a pointer, because a field inside a byte record need not be
  // aligned. 0 means the user has no limit of their own.
  std::memcpy(&ownDaily, record + kMmsUserDailyLimitOffset, 4);
  std::memcpy(&ownMonthly, record + kMmsUserMonthlyLimitOffset, 4);
  if (ownDaily != 0) daily = ownDaily;
  if (ownMonthly != 0) monthly = ownMonthly;
}

void GetVaspLimits(std::string_view account, uint32_t& daily, uint32_t& monthly) {
  // There are no default settings for these accounts: without a record, or with 0 in it, they have
  // no limit.
  daily = monthly = kNoQuotaLimit;
  unsigned char record[kMmsUserRecordSize] = {};
  if (!VASPFindUserRecord(std::string(VaspName(account)).c_str(), record)) return;
  uint32_t own = 0;
  std::memcpy(&own, record + kVaspDailyLimitOffset, 4);
  if (own != 0) daily = own;
  std::memcpy(&own, record + kVaspMonthlyLimitOffset, 4);
  if (own != 0) monthly = own;
}

bool CheckSmsAccountQuota(std::string_view account, uint32_t count, bool checkOnly,
                          std::string* message) {
  if (EqualsNoCase(account, kLocalSystemAccount)) return true;
  uint32_t daily = 0;
  uint32_t monthly = 0;
  GetSmsAccountLimits(account, daily, monthly);
  const std::string dir = GetRelayUsersDir(account);
  // Without a directory there is nowhere to count, so the message passes. ChargeSmsCredit refuses
  // in the same case.
  if (dir.empty()) return true;
  std::string text;
  const int fits = CountQuota(YearFile(dir, "", GetClockLocalTime().year), kSmsKind, account, daily,
                              monthly, count, checkOnly, &text);
  // Both 1 and -1 pass: a count file that cannot be opened or read does not hold up messages.
  if (fits != 0) return true;
  RaiseWarning(dir + "QUOTA.ERR", text);
  if (message) *message = text;
  return false;
}

bool CheckMmsAccountQuota(std::string_view account, uint32_t count, bool checkOnly,
                          std::string* message) {
  if (IsVaspAccount(account)) return CheckVaspInQuota(account, count, checkOnly, message);
  // With the statistics off, users' messages are neither counted nor limited; application accounts
  // were already handled above.
  if (gRelaySettings.disableMMSUserStats) return true;
  uint32_t daily = 0;
  uint32_t monthly = 0;
  GetMmsUserLimits(account, daily, monthly);
  // The routing suffix is dropped, so that differently routed forms of a number share one count
  // file.
  const std::string number(WithoutRoutingSuffix(account));
  const std::string dir = GetMMSUserDirectory(number);
  if (dir.empty()) return true;
  std::string text;
  const int fits = CountQuota(YearFile(dir, number + "-", GetClockLocalTime().year), kMmsKind,
                              number, daily, monthly, count, checkOnly, &text);
  if (fits != 0) return true;
  RaiseWarning(dir + number + "-QUOTA.ERR", text);
  if (message) *message = text;
  return false;
}

bool CheckVaspInQuota(std::string_view account, uint32_t count, bool checkOnly,
                      std::string* message) {
  const std::string_view name = VaspName(account);
  uint32_t daily = 0;
  uint32_t monthly = 0;
  GetVaspLimits(name, daily, monthly);
  const std::string dir = VaspDir("VASPIN", name);
  std::string text;
  bool fits = true;
  if (!dir.empty()) {
    fits = CountQuota(YearFile(dir, "", GetClockLocalTime().year), kVaspKind, name, daily, monthly,
                      count, checkOnly, &text) != 0;
    if (!fits) {
      RaiseWarning(dir + "QUOTA.ERR", text);
      if (message) *message = text;
    }
  }
  // After a quota refusal the credit step gets no message pointer, so its text cannot replace the
  // reason already given.
  const int64_t credit = ChargeVaspCredit(name, fits ? message : nullptr, count, checkOnly);
  return fits && credit >= 0;
}

// Keeps statistics only: it counts without limits, and the result is true whatever happens to the
// file.
bool AddVaspOutQuota(std::string_view connection, uint32_t count, bool skip) {
  if (skip) return true;
  const std::string dir = VaspDir("VASPOUT", VaspName(connection));
  if (!dir.empty())
    CountQuota(YearFile(dir, "", GetClockLocalTime().year), kVaspKind, VaspName(connection),
               kNoQuotaLimit, kNoQuotaLimit, count, false, nullptr);
  return true;
}

// The amount is in thousandths of a credit, so 1.5 credits are 1500. The result is the balance
// left in the same unit; below 0 the message is refused.
int64_t ChargeSmsCredit(std::string_view account, std::string* message, int64_t amount,
                        bool checkOnly) {
  if (EqualsNoCase(account, kLocalSystemAccount)) return kSmsNoLimit;
  const std::string dir = GetRelayUsersDir(account);
  if (dir.empty()) return kCreditUnreadable;
  const std::string path = ResolvePath(dir + "SMS.CTR");
  if (!IsRegularFile(path)) return kSmsNoLimit;
  bool opened = false;
  const int64_t result = ChargeCreditFile(path, kSmsCreditWaitMs, true, amount, checkOnly, opened);
  if (!opened) {
    DebugLog("ChargeSmsCredit", "cannot open %s", path.c_str());
    return CreditFailsOpen() ? kSmsNoLimit : kCreditUnreadable;
  }
  if (result < 0) {
    const std::string text = "Account " + std::string(account) + ":  credit limit exceeded.";
    // Uses the same marker file as the quota refusal in CheckSmsAccountQuota.
    RaiseWarning(dir + "QUOTA.ERR", text);
    if (message) *message = text;
  }
  return result;
}

// Looks only for the file that ChargeVaspCredit charges, not at its balance, so an account with 0
// left still counts as enabled.
bool IsVaspCreditEnabled(std::string_view account) {
  const std::string dir = VaspDir("VASPIN", VaspName(account));
  return !dir.empty() && IsRegularFile(ResolvePath(dir + "MMS.CTR"));
}

// Counts whole messages, unlike the thousandths of ChargeSmsCredit, and its file holds 4 bytes.
int64_t ChargeVaspCredit(std::string_view account, std::string* message, int64_t count,
                         bool checkOnly) {
  const std::string_view name = VaspName(account);
  if (EqualsNoCase(name, kLocalSystemAccount)) return kVaspLocalSystem;
  // The directory is made and the file's name resolved once per charge.
  const std::string dir = VaspDir("VASPIN", name);
  const std::string path = dir.empty() ? "" : ResolvePath(dir + "MMS.CTR");
  // No directory or no credit file means the account is not limited by credit.
  if (path.empty() || !IsRegularFile(path)) return kVaspNoLimit;
  bool opened = false;
  const int64_t result = ChargeCreditFile(path, kVaspCreditWaitMs, false, count, checkOnly, opened);
  if (!opened) {
    DebugLog("ChargeVaspCredit", "cannot open %s", path.c_str());
    return CreditFailsOpen() ? kVaspNoLimit : kCreditUnreadable;
  }
  if (result < 0) {
    const std::string text = "VASP Account " + std::string(name) + ":  credit limit exceeded.";
    RaiseWarning(dir + "QUOTA.ERR", text);
    if (message) *message = text;
  }
  return result;
}

std::string GetVaspQueueBucketDir() {
  std::string dir = GetVASPQueueDir();
  if (!ReadSettingBool(SettingsFile::kMirel, "MIREL", "EnableBulkVASPQ", false)) return dir;
  // Guards the bucket number and the call count together, as threads share both.
  static std::mutex bucketMutex;
  static uint32_t bucket = 0;
  static uint64_t calls = 0;
  uint32_t chosen = 0;
  {
    std::lock_guard<std::mutex> hold(bucketMutex);
    // The setting 0 must not reach the remainder below, which would divide by zero.
    const uint32_t perBucket =
        gRelaySettings.maxQDirEntries == 0 ? 1000000 : gRelaySettings.maxQDirEntries;
    // The clock gives the first bucket its number, so a restart normally begins a fresh one. With
    // 1000 per bucket, calls 0 to 999 share it and call 1000 moves to the next.
    if (calls == 0)
      bucket = static_cast<uint32_t>(GetClockSeconds());
    else if (calls % perBucket == 0)
      ++bucket;
    ++calls;
    // Copied under the lock, so the name is built from this call's bucket even if another thread
    // moves on.
    chosen = bucket;
  }
  char name[16];
  // Only the name is built here; the bucket directory itself is left for whoever creates files in
  // it.
  std::snprintf(name, sizeof name, "%08X/", chosen);
  return dir + name;
}

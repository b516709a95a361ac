// Daily and monthly message quotas and prepaid credit of the three kinds of
// account the relay counts: the gateway's SMS accounts whose messages the
// relay turns into SMS, MMS subscribers, and application accounts
// ("VASP:" + name).
//
//   std::string why;
//   if (!CheckMmsAccountQuota("+447700900001", 1, false, &why)) refuse(why);
//
// Files, shared with the gateway and the configuration program:
//   quota: 366 little-endian uint32 counts, slot = day of year - 1, one file
//     a year -- "<users>/<account>/<year>.QTA" (SMS), "<subscriber dir>/
//     <number>-<year>.QTA" (MMS), "VASPIN/<name>/<year>.QTA" (application,
//     sending), "VASPOUT/<connection>/<year>.QTA" (counted only);
//   credit: "SMS.CTR" (int64 thousandths; a 4-byte file holds whole
//     credits) and "VASPIN/<name>/MMS.CTR" (int32 messages).  No file: no
//     credit limit.
// A count is read, changed and written back while the file is open for
// writing with read sharing only, so concurrent counters -- threads or
// processes -- wait for each other (CreateFileWaitBusy) and lose nothing.
// A quota file that cannot be opened allows the message (the relay's own
// file trouble refuses nothing); a credit file that exists but cannot be
// opened refuses it unless [MIREL] `CreditFailOpen` is on.  "localsystem"
// is exempt from SMS quota and all credit.  Over a limit, a warning (alert
// mail and event-log entry) is raised once a day per account.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr uint32_t kNoQuotaLimit = 0xFFFFFFFFu;

// The limits, kNoQuotaLimit for none.  SMS accounts and subscribers: the
// [TOLVA] or [MIREL] `DefaultMsgLimitPerDay` and `...PerMonth`, replaced by
// the account's own non-zero limits only when both defaults are set.
// Applications: the account's own non-zero limits.
void GetSmsAccountLimits(std::string_view account, uint32_t& daily, uint32_t& monthly);
void GetMmsUserLimits(std::string_view number, uint32_t& daily, uint32_t& monthly);
void GetVaspLimits(std::string_view account, uint32_t& daily, uint32_t& monthly);

// True when `count` more messages fit today's and this month's limits;
// counted unless `checkOnly`.  Refused: `message` (may be null) says which
// limit.  CheckMmsAccountQuota hands "VASP:" accounts to CheckVaspInQuota
// and allows everything while `DisableMMSUserStats` is on.
bool CheckSmsAccountQuota(std::string_view account, uint32_t count, bool checkOnly,
                          std::string* message);
bool CheckMmsAccountQuota(std::string_view account, uint32_t count, bool checkOnly,
                          std::string* message);
// The quota and then always the credit with the same count; true only when
// both allow.
bool CheckVaspInQuota(std::string_view account, uint32_t count, bool checkOnly,
                      std::string* message);
// Adds `count` to the connection's receiving quota file unless `skip`.
bool AddVaspOutQuota(std::string_view connection, uint32_t count, bool skip);

// Balance minus `amount` (thousandths); 1000000 for "localsystem" and an
// account without "SMS.CTR"; -1 when the file exists but cannot be opened
// (fail closed).  The stored balance never goes below 0.
int64_t ChargeSmsCredit(std::string_view account, std::string* message, int64_t amount,
                        bool checkOnly);
// The same in whole messages on "MMS.CTR": 1000 for "localsystem", 1001
// without a file, -1 when it exists but cannot be opened.
int64_t ChargeVaspCredit(std::string_view account, std::string* message, int64_t count,
                         bool checkOnly);
// Makes the account's "VASPIN/<name>/" directory; true when "MMS.CTR" is
// there.
bool IsVaspCreditEnabled(std::string_view account);

// The directory of the VASP queue a new outbound message goes into:
// GetVASPQueueDir(), and while [MIREL] `EnableBulkVASPQ` is on (default
// off) a bucket "%08X/" that takes [TOLVA] `MaxQDirEntries` messages each,
// numbered from the time of the first call.  The bucket is not created
// here.
std::string GetVaspQueueBucketDir();

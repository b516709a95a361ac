// The record of one local SMS account as Halden's account file stores it: a
// fixed 522-byte block whose layout the gateway, the relay and the
// configuration program share.  Texts are NUL-terminated and zero-padded,
// numbers little-endian.  The accessors below are the only code that knows
// the offsets.
//
//   offset size  field
//      0    51   account name (at most 50 characters; the key)
//     51    51   password, as entered
//    102   101   full name (at most 100)
//    203     1   web login disabled (1/0)
//    204     1   SMPP login allowed (1/0)
//    205     1   SMTP login allowed (1/0)
//    206     4   daily message limit, signed; 0: [TOLVA] DefaultMsgLimitPerDay
//    210     4   monthly message limit, signed; 0: DefaultMsgLimitPerMonth
//    214    11   reserved, zero
//    225    51   allowed client addresses (at most 50; "," or ";" separated)
//    276   133   forced sender address (at most 50, rest zero)
//    409    10   throughput limit (at most 9: count, optionally "/" seconds)
//    419     1   web options type (kWebOptions...)
//    420   102   reserved, zero
//
// The credit balance and the inbound routing of an account are kept
// elsewhere, not in the record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "outside/halden/halden.h"

// Web options types.  Records written before the field existed hold 0,
// which means the same as kWebOptionsAll.
inline constexpr int kWebOptionsAll = 0xB0;        // "All Options Enabled"
inline constexpr int kWebOptionsTextOnly = 0xB1;   // "Text SMS Only"
inline constexpr int kWebOptionsSmsMms = 0xB2;     // "SMS, MMS Only"
inline constexpr int kWebOptionsSmsWap = 0xB3;     // "SMS, WAP Multimedia Only"
inline constexpr int kWebOptionsSmsMmsWap = 0xB4;  // "SMS, MMS, WAP MM Only"

// Longest texts the fields take (the field sizes less their NUL).
inline constexpr size_t kSmsAccountNameMax = 50;
inline constexpr size_t kSmsAccountFullNameMax = 100;
inline constexpr size_t kSmsAccountAddressesMax = 50;
inline constexpr size_t kSmsAccountSenderMax = 50;
inline constexpr size_t kSmsAccountThroughputMax = 9;

struct SmsAccountRecord {
  // A new record is zero-filled, as every writer must start from.
  std::array<uint8_t, kSmsAccountRecordSize> bytes{};

  // The block handed to and taken from Halden.
  void* data() { return bytes.data(); }
  const void* data() const { return bytes.data(); }

  // Text setters refuse (result 0, field unchanged) a text longer than the
  // field takes or holding a NUL; result 1 when stored.
  std::string AccountName() const;
  int SetAccountName(std::string_view name);
  std::string FullName() const;
  int SetFullName(std::string_view name);
  std::string AllowedClientAddresses() const;
  int SetAllowedClientAddresses(std::string_view addresses);
  std::string ForcedSender() const;
  int SetForcedSender(std::string_view sender);
  // Empty, or at most 9 characters beginning with a digit.
  std::string ThroughputLimit() const;
  int SetThroughputLimit(std::string_view limit);

  // The password as entered (at most 50 characters, no NUL; a longer one
  // is refused and changes nothing).
  int SetPassword(std::string_view password);
  // 1 when `candidate` is the account's password; the SMPP login compares
  // ignoring case, the web login exactly.
  int CheckPassword(std::string_view candidate, int ignoreCase = 1) const;
  std::string Password() const;

  int WebLoginDisabled() const;
  void SetWebLoginDisabled(int disabled);
  int SmppLoginAllowed() const;
  void SetSmppLoginAllowed(int allowed);
  int SmtpLoginAllowed() const;
  void SetSmtpLoginAllowed(int allowed);

  // The limits as stored (0: the default applies).
  int32_t DailyLimit() const;
  void SetDailyLimit(int32_t limit);
  int32_t MonthlyLimit() const;
  void SetMonthlyLimit(int32_t limit);
  // The limit that applies: the stored one, or for 0 the [TOLVA] default.
  // -1 means no limit (a default of 0, or a negative stored value, which
  // readers take as the largest unsigned count).
  int32_t EffectiveDailyLimit() const;
  int32_t EffectiveMonthlyLimit() const;

  // The stored byte, 0 included.
  int WebOptionsType() const;
  // Refuses (result 0) anything but the five kWebOptions values.
  int SetWebOptionsType(int type);
};

static_assert(sizeof(SmsAccountRecord) == kSmsAccountRecordSize);

// What a web options type shows.  0 counts as kWebOptionsAll; a value that
// is none of the five shows only the text block, like kWebOptionsTextOnly.
int NormalizeWebOptionsType(int type);
int WebOptionsShowMms(int type);
int WebOptionsShowWapMultimedia(int type);
int WebOptionsShowAdvanced(int type);
// The name of a type as the menus show it ("All Options Enabled" ...).
const char* WebOptionsTypeName(int type);

// Reads the record of `name` from Halden's account file (read access).
// Result 1 when found.
int LoadSmsAccountRecord(const char* name, SmsAccountRecord& record);
// Stores the record under its name, replacing one of the same name.
// Result 1 on success, 0 when the record has no name or the file could not
// be changed.
int StoreSmsAccountRecord(const SmsAccountRecord& record);

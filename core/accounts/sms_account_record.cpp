// Field access to the 522-byte SMS account record and the web options rules.
#include "core/accounts/sms_account_record.h"

#include <cstring>

#include "core/accounts/account_settings.h"
#include "core/base/text_utils.h"

namespace {

// Offsets and sizes of the fields (sizes include the NUL of texts).
constexpr size_t kNameOffset = 0, kNameSize = 51;
constexpr size_t kPasswordOffset = 51, kPasswordSize = 51;
constexpr size_t kFullNameOffset = 102, kFullNameSize = 101;
// Each field starts where the one before it ends: the full name at 102 takes 101 bytes, which puts
// this flag at 203.
constexpr size_t kWebLoginDisabledOffset = 203;
constexpr size_t kSmppLoginOffset = 204;
constexpr size_t kSmtpLoginOffset = 205;
constexpr size_t kDailyLimitOffset = 206;
constexpr size_t kMonthlyLimitOffset = 210;
// The monthly limit ends at 214; no accessor here touches the 11 bytes from there to 225.
constexpr size_t kAddressesOffset = 225, kAddressesSize = 51;
// The field is far wider than the 50 characters its setter takes, so the length rule comes from
// kSmsAccountSenderMax and not from this size.
constexpr size_t kSenderOffset = 276, kSenderSize = 133;
constexpr size_t kThroughputOffset = 409, kThroughputSize = 10;
constexpr size_t kWebOptionsOffset = 419;

constexpr size_t kPasswordMax = 50;

// Bounded by the field size, so a block from the file that lacks a NUL cannot make the read run
// into the next field.
std::string ReadText(const SmsAccountRecord& r, size_t offset, size_t size) {
  const char* start = reinterpret_cast<const char*>(r.bytes.data() + offset);
  return std::string(start, strnlen(start, size));
}

// Clears the whole field before writing, so no byte of a longer old value
// is left behind the new NUL.
int WriteText(SmsAccountRecord& r, size_t offset, size_t size, size_t max, std::string_view text) {
  // `max` is the rule for the field and `size` its room: a 51-character sender would fit its 133
  // bytes but is refused by `max`. Staying below `size` keeps at least one zero byte after the
  // text.
  if (text.size() > max || text.size() >= size || text.find('\0') != std::string_view::npos) {
    return 0;
  }
  std::memset(r.bytes.data() + offset, 0, size);
  std::memcpy(r.bytes.data() + offset, text.data(), text.size());
  return 1;
}

// Builds the value unsigned, so no shift reaches a sign bit, and converts at the end: FF FF FF FF
// becomes -1.
int32_t ReadInt32(const SmsAccountRecord& r, size_t offset) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | r.bytes[offset + static_cast<size_t>(i)];
  return static_cast<int32_t>(value);
}

// The inverse of ReadInt32, low byte first: 300 is stored as 2C 01 00 00, and -1 as four FF bytes.
void WriteInt32(SmsAccountRecord& r, size_t offset, int32_t value) {
  const uint32_t bits = static_cast<uint32_t>(value);
  for (size_t i = 0; i < 4; ++i) r.bytes[offset + i] = static_cast<uint8_t>(bits >> (8 * i));
}

// A stored value other than 0 wins over the fallback, and a negative one from either source
// becomes -1. With a fallback of 500, stored 0 gives 500, stored 200 gives 200 and stored -7 gives
// -1.
int32_t LimitOrDefault(int32_t stored, int fallback) {
  if (stored == 0) return fallback < 0 ? -1 : fallback;
  return stored < 0 ? -1 : stored;
}

// Halden's account file, open for the life of one look-up or change.
struct AccountFile {
  SmsUserFile handle = nullptr;
  // A failed open leaves the handle null whatever the call wrote to it; callers test for null, and
  // the destructor relies on it to close only what was opened.
  explicit AccountFile(unsigned access) {
    if (SMSOpenUserFile(&handle, access) == 0) handle = nullptr;
  }
  ~AccountFile() {
    if (handle != nullptr) SMSCloseUserFile(handle);
  }
  // A copy would close the same handle a second time.
  AccountFile(const AccountFile&) = delete;
  AccountFile& operator=(const AccountFile&) = delete;
};

}  // namespace

std::string SmsAccountRecord::AccountName() const {
  return ReadText(*this, kNameOffset, kNameSize);
}
int SmsAccountRecord::SetAccountName(std::string_view name) {
  return WriteText(*this, kNameOffset, kNameSize, kSmsAccountNameMax, name);
}
std::string SmsAccountRecord::FullName() const {
  return ReadText(*this, kFullNameOffset, kFullNameSize);
}
int SmsAccountRecord::SetFullName(std::string_view name) {
  return WriteText(*this, kFullNameOffset, kFullNameSize, kSmsAccountFullNameMax, name);
}
std::string SmsAccountRecord::AllowedClientAddresses() const {
  return ReadText(*this, kAddressesOffset, kAddressesSize);
}
int SmsAccountRecord::SetAllowedClientAddresses(std::string_view addresses) {
  return WriteText(*this, kAddressesOffset, kAddressesSize, kSmsAccountAddressesMax, addresses);
}
std::string SmsAccountRecord::ForcedSender() const {
  return ReadText(*this, kSenderOffset, kSenderSize);
}
int SmsAccountRecord::SetForcedSender(std::string_view sender) {
  return WriteText(*this, kSenderOffset, kSenderSize, kSmsAccountSenderMax, sender);
}
std::string SmsAccountRecord::ThroughputLimit() const {
  return ReadText(*this, kThroughputOffset, kThroughputSize);
}
int SmsAccountRecord::SetThroughputLimit(std::string_view limit) {
  // Only the first character is examined here, so "10/5" passes and "/5" is refused; WriteText
  // enforces the length. An empty text skips the check and clears the field.
  if (!limit.empty() && (limit[0] < '0' || limit[0] > '9')) return 0;
  return WriteText(*this, kThroughputOffset, kThroughputSize, kSmsAccountThroughputMax, limit);
}

// The password stays as entered: the links' "@@SubmitPassword@@" and the
// relay's APOP and Digest logins need it back, and the field has no room
// for anything else.  The account file is kept with group access only.
int SmsAccountRecord::SetPassword(std::string_view password) {
  return WriteText(*this, kPasswordOffset, kPasswordSize, kPasswordMax, password);
}

// The default for ignoreCase is 1, so a caller that needs an exact match has to pass 0 itself.
int SmsAccountRecord::CheckPassword(std::string_view candidate, int ignoreCase) const {
  const std::string stored = ReadText(*this, kPasswordOffset, kPasswordSize);
  if (ignoreCase != 0) return EqualsNoCase(stored, candidate);
  return stored == candidate ? 1 : 0;
}

std::string SmsAccountRecord::Password() const {
  return ReadText(*this, kPasswordOffset, kPasswordSize);
}

// Any nonzero byte in the record reads as 1, while the setter writes nothing but 0 or 1. The SMPP
// and SMTP flags follow the same rule.
int SmsAccountRecord::WebLoginDisabled() const {
  return bytes[kWebLoginDisabledOffset] != 0;
}
void SmsAccountRecord::SetWebLoginDisabled(int disabled) {
  bytes[kWebLoginDisabledOffset] = disabled != 0 ? 1 : 0;
}
int SmsAccountRecord::SmppLoginAllowed() const {
  return bytes[kSmppLoginOffset] != 0;
}
void SmsAccountRecord::SetSmppLoginAllowed(int allowed) {
  bytes[kSmppLoginOffset] = allowed != 0 ? 1 : 0;
}
int SmsAccountRecord::SmtpLoginAllowed() const {
  return bytes[kSmtpLoginOffset] != 0;
}
void SmsAccountRecord::SetSmtpLoginAllowed(int allowed) {
  bytes[kSmtpLoginOffset] = allowed != 0 ? 1 : 0;
}

int32_t SmsAccountRecord::DailyLimit() const {
  return ReadInt32(*this, kDailyLimitOffset);
}
void SmsAccountRecord::SetDailyLimit(int32_t limit) {
  WriteInt32(*this, kDailyLimitOffset, limit);
}
int32_t SmsAccountRecord::MonthlyLimit() const {
  return ReadInt32(*this, kMonthlyLimitOffset);
}
void SmsAccountRecord::SetMonthlyLimit(int32_t limit) {
  WriteInt32(*this, kMonthlyLimitOffset, limit);
}
int32_t SmsAccountRecord::EffectiveDailyLimit() const {
  return LimitOrDefault(DailyLimit(), gAccountSettings.defaultMsgLimitPerDay);
}
int32_t SmsAccountRecord::EffectiveMonthlyLimit() const {
  return LimitOrDefault(MonthlyLimit(), gAccountSettings.defaultMsgLimitPerMonth);
}

int SmsAccountRecord::WebOptionsType() const {
  return bytes[kWebOptionsOffset];
}
int SmsAccountRecord::SetWebOptionsType(int type) {
  // The range test works because the five constants run without a gap from 0xB0 to 0xB4. It also
  // refuses 0, so the mark of old records can be read but not set here.
  if (type < kWebOptionsAll || type > kWebOptionsSmsMmsWap) return 0;
  bytes[kWebOptionsOffset] = static_cast<uint8_t>(type);
  return 1;
}

// The other option functions go through this one, so they deal with five values only: 0 becomes
// kWebOptionsAll, 0xB3 stays as it is, and a stray 7 becomes kWebOptionsTextOnly.
int NormalizeWebOptionsType(int type) {
  if (type == 0) return kWebOptionsAll;
  if (type >= kWebOptionsAll && type <= kWebOptionsSmsMmsWap) return type;
  return kWebOptionsTextOnly;
}

int WebOptionsShowMms(int type) {
  const int t = NormalizeWebOptionsType(type);
  return t == kWebOptionsAll || t == kWebOptionsSmsMms || t == kWebOptionsSmsMmsWap ? 1 : 0;
}

int WebOptionsShowWapMultimedia(int type) {
  const int t = NormalizeWebOptionsType(type);
  return t == kWebOptionsAll || t == kWebOptionsSmsWap || t == kWebOptionsSmsMmsWap ? 1 : 0;
}

int WebOptionsShowAdvanced(int type) {
  return NormalizeWebOptionsType(type) == kWebOptionsAll;
}

const char* WebOptionsTypeName(int type) {
  switch (NormalizeWebOptionsType(type)) {
    case kWebOptionsAll:
      return "All Options Enabled";
    case kWebOptionsSmsMms:
      return "SMS, MMS Only";
    case kWebOptionsSmsWap:
      return "SMS, WAP Multimedia Only";
    case kWebOptionsSmsMmsWap:
      return "SMS, MMS, WAP MM Only";
    // Reached by kWebOptionsTextOnly alone, since unknown types were already turned into it.
    default:
      return "Text SMS Only";
  }
}

int LoadSmsAccountRecord(const char* name, SmsAccountRecord& record) {
  // Refuses a missing name before the file is opened, so such a call takes no hold on it.
  if (name == nullptr || *name == '\0') return 0;
  AccountFile file(kHaldenRead);
  // The null test comes first and keeps the look-up from running on a failed open. The result is
  // worked out before `file` goes out of scope and closes the handle.
  return file.handle != nullptr && SMSFindUserRecord(file.handle, name, record.data()) != 0 ? 1 : 0;
}

int StoreSmsAccountRecord(const SmsAccountRecord& record) {
  // The name is the key the record is stored under, so a nameless record is turned away before the
  // file is opened for writing.
  if (record.AccountName().empty()) return 0;
  AccountFile file(kHaldenReadWrite);
  return file.handle != nullptr && SMSAddUser(file.handle, record.data()) != 0 ? 1 : 0;
}

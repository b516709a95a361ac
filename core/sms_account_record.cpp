// Field access to the 522-byte SMS account record, the password hash it
// stores, and the web options rules.
#include "core/sms_account_record.h"

#include <sha2.h>

#include <cstring>
#include <random>

#include "core/gateway_settings.h"

namespace {

// Offsets and sizes of the fields (sizes include the NUL of texts).
constexpr size_t kNameOffset = 0, kNameSize = 51;
// The text fields lie back to back, each starting where the one before ends: 0 + 51 = 51, 51 + 51
// = 102, 102 + 101 = 203. A changed size would shift into its neighbour.
constexpr size_t kPasswordOffset = 51, kPasswordSize = 51;
constexpr size_t kFullNameOffset = 102, kFullNameSize = 101;
constexpr size_t kWebLoginDisabledOffset = 203;
constexpr size_t kSmppLoginOffset = 204;
constexpr size_t kSmtpLoginOffset = 205;
// Two four-byte numbers, at 206 to 209 and 210 to 213. Nothing here touches bytes 214 to 224, so
// they keep what the record was loaded with.
constexpr size_t kDailyLimitOffset = 206;
constexpr size_t kMonthlyLimitOffset = 210;
constexpr size_t kAddressesOffset = 225, kAddressesSize = 51;
constexpr size_t kSenderOffset = 276, kSenderSize = 133;
constexpr size_t kThroughputOffset = 409, kThroughputSize = 10;
constexpr size_t kWebOptionsOffset = 419;

constexpr size_t kPasswordMax = 50;

// Hashed password: the tag, 8 bytes of salt and the first 15 bytes of
// PBKDF2-HMAC-SHA256 over the lower-cased password, both in hex: 50
// characters, which is what the field holds.
constexpr std::string_view kHashTag = "{P1}";
constexpr size_t kSaltBytes = 8;
// The largest count that fits: 4 for the tag, 16 for the salt and 30 for the hash make 50
// characters, and one more byte would need 52. IsHashedForm recognises a hash by this total, so
// another size would no longer match stored records.
constexpr size_t kHashBytes = 15;
// The count is not stored with the hash. Changing it under the same tag would make the hashes
// already stored fail their check.
constexpr uint32_t kHashIterations = 20000;

// strnlen stops at the field's end, so a field without a NUL is read in full and never beyond its
// size.
std::string ReadText(const SmsAccountRecord& r, size_t offset, size_t size) {
  const char* start = reinterpret_cast<const char*>(r.bytes.data() + offset);
  return std::string(start, strnlen(start, size));
}

// Clears the whole field before writing, so no byte of a longer old value
// is left behind the new NUL.
int WriteText(SmsAccountRecord& r, size_t offset, size_t size, size_t max,
              std::string_view text) {
  // Refuses a text over the caller's limit, one that leaves no room for the NUL, and one with a
  // NUL inside, which ReadText would cut short. A refusal leaves the old value untouched.
  if (text.size() > max || text.size() >= size || text.find('\0') != std::string_view::npos) {
    return 0;
  }
  std::memset(r.bytes.data() + offset, 0, size);
  std::memcpy(r.bytes.data() + offset, text.data(), text.size());
  return 1;
}

// Least significant byte first, built from the top byte down: 10 27 00 00 (hex) reads as 10000.
// Working by bytes needs neither an aligned offset nor a particular byte order of the machine.
int32_t ReadInt32(const SmsAccountRecord& r, size_t offset) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | r.bytes[offset + static_cast<size_t>(i)];
  return static_cast<int32_t>(value);
}

// Shifting the unsigned copy keeps negative limits exact: -1 is stored as four FF bytes, and
// ReadInt32 gives -1 back.
void WriteInt32(SmsAccountRecord& r, size_t offset, int32_t value) {
  const uint32_t bits = static_cast<uint32_t>(value);
  for (size_t i = 0; i < 4; ++i) r.bytes[offset + i] = static_cast<uint8_t>(bits >> (8 * i));
}

// A stored 0 means "use the default", and any negative number becomes -1. With a fallback of 500,
// stored 0 gives 500, stored 20 gives 20 and stored -7 gives -1.
int32_t LimitOrDefault(int32_t stored, int fallback) {
  if (stored == 0) return fallback < 0 ? -1 : fallback;
  return stored < 0 ? -1 : stored;
}

// Only A to Z change, whatever the locale. Password hashes are taken over this result, so a
// different folding would break the check of stored ones.
std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

int EqualIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && LowerAscii(a) == LowerAscii(b) ? 1 : 0;
}

// HMAC-SHA256 with the key's pads absorbed once; Compute reuses them.
struct HmacSha256 {
  SHA2_CTX inner;
  SHA2_CTX outer;

  explicit HmacSha256(std::string_view key) {
    uint8_t block[SHA256_BLOCK_LENGTH] = {};
    // A key longer than one block is replaced by its digest; a shorter one is filled up with the
    // zeros `block` starts with.
    if (key.size() > SHA256_BLOCK_LENGTH) {
      SHA2_CTX k;
      SHA256Init(&k);
      SHA256Update(&k, reinterpret_cast<const uint8_t*>(key.data()), key.size());
      SHA256Final(block, &k);
    } else {
      std::memcpy(block, key.data(), key.size());
    }
    uint8_t pad[SHA256_BLOCK_LENGTH];
    for (size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x36;
    SHA256Init(&inner);
    SHA256Update(&inner, pad, sizeof pad);
    for (size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x5C;
    SHA256Init(&outer);
    SHA256Update(&outer, pad, sizeof pad);
  }

  void Compute(const uint8_t* message, size_t length, uint8_t out[SHA256_DIGEST_LENGTH]) const {
    // Works on copies of the two prepared states, so one object serves all rounds of DeriveKey.
    // `message` is fully absorbed before `out` is written, which lets DeriveKey pass the same
    // buffer for both.
    SHA2_CTX c = inner;
    SHA256Update(&c, message, length);
    uint8_t innerDigest[SHA256_DIGEST_LENGTH];
    SHA256Final(innerDigest, &c);
    c = outer;
    SHA256Update(&c, innerDigest, sizeof innerDigest);
    SHA256Final(out, &c);
  }
};

// First block of PBKDF2-HMAC-SHA256 (RFC 8018), enough for kHashBytes.
void DeriveKey(std::string_view password, const uint8_t* salt, uint8_t out[kHashBytes]) {
  const HmacSha256 hmac(password);
  uint8_t message[kSaltBytes + 4];
  std::memcpy(message, salt, kSaltBytes);
  // The block number 1 follows the salt as four bytes, high byte first.
  message[kSaltBytes] = 0;
  message[kSaltBytes + 1] = 0;
  message[kSaltBytes + 2] = 0;
  message[kSaltBytes + 3] = 1;
  uint8_t u[SHA256_DIGEST_LENGTH];
  hmac.Compute(message, sizeof message, u);
  uint8_t t[SHA256_DIGEST_LENGTH];
  std::memcpy(t, u, sizeof t);
  // Starts at 1 because the first round is already in `t`. Each round hashes the previous result
  // and folds it into `t` by XOR.
  for (uint32_t i = 1; i < kHashIterations; ++i) {
    hmac.Compute(u, sizeof u, u);
    for (size_t j = 0; j < sizeof t; ++j) t[j] ^= u[j];
  }
  std::memcpy(out, t, kHashBytes);
}

void AppendHex(std::string& out, const uint8_t* bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
}

// Takes lower-case digits only, as AppendHex writes them. "7b" gives 70 hex from the first digit,
// then 7B with the second. After a result of 0, `out` may be partly filled and must not be used.
int ParseHex(std::string_view text, uint8_t* out, size_t count) {
  if (text.size() != 2 * count) return 0;
  for (size_t i = 0; i < 2 * count; ++i) {
    const char c = text[i];
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      return 0;
    }
    if (i % 2 == 0) {
      out[i / 2] = static_cast<uint8_t>(v << 4);
    } else {
      out[i / 2] = static_cast<uint8_t>(out[i / 2] | v);
    }
  }
  return 1;
}

// Looks at length and tag only; whether the rest is hex is found out by ParseHex in CheckPassword.
int IsHashedForm(std::string_view stored) {
  return stored.size() == kHashTag.size() + 2 * (kSaltBytes + kHashBytes) &&
                 stored.substr(0, kHashTag.size()) == kHashTag
             ? 1
             : 0;
}

// Halden's account file, open for the life of one look-up or change.
struct AccountFile {
  SmsUserFile handle = nullptr;
  explicit AccountFile(unsigned access) {
    // A failed open leaves the handle null, so callers test just that, and the destructor closes
    // only what was opened. Copying is deleted because two owners would close the same handle
    // twice.
    if (SMSOpenUserFile(&handle, access) == 0) handle = nullptr;
  }
  ~AccountFile() {
    if (handle != nullptr) SMSCloseUserFile(handle);
  }
  AccountFile(const AccountFile&) = delete;
  AccountFile& operator=(const AccountFile&) = delete;
};

}  // namespace

std::string SmsAccountRecord::AccountName() const { return ReadText(*this, kNameOffset, kNameSize); }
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
  // Only the first character is checked here: "5x" passes and "x5" does not. An empty text is
  // accepted and clears the limit.
  if (!limit.empty() && (limit[0] < '0' || limit[0] > '9')) return 0;
  return WriteText(*this, kThroughputOffset, kThroughputSize, kSmsAccountThroughputMax, limit);
}

int SmsAccountRecord::SetPassword(std::string_view password) {
  // The length must be checked on the password itself: the text stored later has 50 characters
  // whatever was typed, so WriteText could not notice.
  if (password.size() > kPasswordMax || password.find('\0') != std::string_view::npos) return 0;
  // An empty password stays empty: there is nothing to hide, and readers
  // tell "no password" from the empty field.
  if (password.empty()) return WriteText(*this, kPasswordOffset, kPasswordSize, kPasswordMax, "");
  // A fresh salt for each call, so the same password set twice gives different stored texts.
  uint8_t salt[kSaltBytes];
  std::random_device random;
  for (uint8_t& b : salt) b = static_cast<uint8_t>(random());
  uint8_t hash[kHashBytes];
  // Lower-cased here and in CheckPassword alike, which keeps passwords independent of case
  // although only a hash is stored.
  DeriveKey(LowerAscii(password), salt, hash);
  std::string stored(kHashTag);
  AppendHex(stored, salt, sizeof salt);
  AppendHex(stored, hash, sizeof hash);
  return WriteText(*this, kPasswordOffset, kPasswordSize, kPasswordMax, stored);
}

int SmsAccountRecord::CheckPassword(std::string_view candidate) const {
  const std::string stored = ReadText(*this, kPasswordOffset, kPasswordSize);
  // A field not in hashed form holds the password as text and is compared directly, ignoring case.
  if (IsHashedForm(stored) == 0) return EqualIgnoringCase(stored, candidate);
  // SetPassword accepts nothing longer, so such a candidate cannot match and the costly derivation
  // is skipped.
  if (candidate.size() > kPasswordMax) return 0;
  // After the tag come 46 digits: 16 of salt, then 30 of hash.
  const std::string_view hex = std::string_view(stored).substr(kHashTag.size());
  uint8_t salt[kSaltBytes];
  uint8_t expected[kHashBytes];
  if (ParseHex(hex.substr(0, 2 * kSaltBytes), salt, kSaltBytes) == 0 ||
      ParseHex(hex.substr(2 * kSaltBytes), expected, kHashBytes) == 0) {
    return 0;
  }
  uint8_t actual[kHashBytes];
  DeriveKey(LowerAscii(candidate), salt, actual);
  uint8_t difference = 0;
  // Collects the differences of all 15 bytes instead of stopping at the first, so the time taken
  // does not tell how many leading bytes matched.
  for (size_t i = 0; i < kHashBytes; ++i) difference |= static_cast<uint8_t>(actual[i] ^ expected[i]);
  return difference == 0 ? 1 : 0;
}

int SmsAccountRecord::PasswordIsHashed() const {
  return IsHashedForm(ReadText(*this, kPasswordOffset, kPasswordSize));
}

// An empty result means either no password or a hashed one; PasswordIsHashed tells the two apart.
std::string SmsAccountRecord::ClearPassword() const {
  std::string stored = ReadText(*this, kPasswordOffset, kPasswordSize);
  return IsHashedForm(stored) != 0 ? std::string() : stored;
}

// Any non-zero byte reads as set, while the setter writes just 0 or 1. The two login flags below
// work the same way.
int SmsAccountRecord::WebLoginDisabled() const { return bytes[kWebLoginDisabledOffset] != 0; }
void SmsAccountRecord::SetWebLoginDisabled(int disabled) {
  bytes[kWebLoginDisabledOffset] = disabled != 0 ? 1 : 0;
}
int SmsAccountRecord::SmppLoginAllowed() const { return bytes[kSmppLoginOffset] != 0; }
void SmsAccountRecord::SetSmppLoginAllowed(int allowed) {
  bytes[kSmppLoginOffset] = allowed != 0 ? 1 : 0;
}
int SmsAccountRecord::SmtpLoginAllowed() const { return bytes[kSmtpLoginOffset] != 0; }
void SmsAccountRecord::SetSmtpLoginAllowed(int allowed) {
  bytes[kSmtpLoginOffset] = allowed != 0 ? 1 : 0;
}

// The raw stored number, in which 0 stands for the default. Code that enforces a limit needs
// EffectiveDailyLimit, where 0 is already replaced.
int32_t SmsAccountRecord::DailyLimit() const { return ReadInt32(*this, kDailyLimitOffset); }
void SmsAccountRecord::SetDailyLimit(int32_t limit) { WriteInt32(*this, kDailyLimitOffset, limit); }
int32_t SmsAccountRecord::MonthlyLimit() const { return ReadInt32(*this, kMonthlyLimitOffset); }
void SmsAccountRecord::SetMonthlyLimit(int32_t limit) {
  WriteInt32(*this, kMonthlyLimitOffset, limit);
}
// The default is read from gSettings at each call and never written into the record, so accounts
// storing 0 follow a changed setting.
int32_t SmsAccountRecord::EffectiveDailyLimit() const {
  return LimitOrDefault(DailyLimit(), gSettings.defaultMsgLimitPerDay);
}
int32_t SmsAccountRecord::EffectiveMonthlyLimit() const {
  return LimitOrDefault(MonthlyLimit(), gSettings.defaultMsgLimitPerMonth);
}

// Returns the byte as stored, which may be 0 or out of range; the WebOptions functions below
// normalize it themselves.
int SmsAccountRecord::WebOptionsType() const { return bytes[kWebOptionsOffset]; }
int SmsAccountRecord::SetWebOptionsType(int type) {
  if (type < kWebOptionsAll || type > kWebOptionsSmsMmsWap) return 0;
  bytes[kWebOptionsOffset] = static_cast<uint8_t>(type);
  return 1;
}

// 0 counts as all options, and a value outside the known range falls back to text only, so an
// unknown type opens no extra pages.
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

int WebOptionsShowAdvanced(int type) { return NormalizeWebOptionsType(type) == kWebOptionsAll; }

const char* WebOptionsTypeName(int type) {
  // Normalizing first means `default` is reached for text only, including the unknown values
  // turned into it.
  switch (NormalizeWebOptionsType(type)) {
    case kWebOptionsAll: return "All Options Enabled";
    case kWebOptionsSmsMms: return "SMS, MMS Only";
    case kWebOptionsSmsWap: return "SMS, WAP Multimedia Only";
    case kWebOptionsSmsMmsWap: return "SMS, MMS, WAP MM Only";
    default: return "Text SMS Only";
  }
}

int LoadSmsAccountRecord(const char* name, SmsAccountRecord& record) {
  if (name == nullptr || *name == '\0') return 0;
  AccountFile file(kHaldenRead);
  // The handle is tested first, so the search never runs on a file that failed to open. The file
  // is closed on return, found or not.
  return file.handle != nullptr && SMSFindUserRecord(file.handle, name, record.data()) != 0 ? 1 : 0;
}

int StoreSmsAccountRecord(const SmsAccountRecord& record) {
  // A record without a name is refused before the file is opened; LoadSmsAccountRecord, which
  // rejects empty names, could not fetch it again.
  if (record.AccountName().empty()) return 0;
  AccountFile file(kHaldenReadWrite);
  return file.handle != nullptr && SMSAddUser(file.handle, record.data()) != 0 ? 1 : 0;
}

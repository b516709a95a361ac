// The provisioning API's operations (provisioning.h).
#include "gateway/web/provisioning.h"

#include <cstdio>
#include <cstdlib>

#include "core/accounts/accounts.h"
#include "core/accounts/mms_subscribers.h"
#include "core/accounts/sms_account_record.h"
#include "core/base/data_dirs.h"
#include "core/base/debug_log.h"
#include "core/base/file_utils.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "gateway/inbound/inbound_routing.h"
#include "gateway/web/admin_accounts.h"
#include "gateway/web/request_params.h"
#include "platform/file_names.h"

namespace {

// Reads one administration request and carries it out on one of three stores: the SDK link entries
// of the settings, the MMS subscriber records, or the SMS account records. ReadProvisionParameters
// fills a ProvisionRequest from a table, RunProvisionRequest picks the store by the start of Type,
// and FormatProvisionReply writes the answer out. The texts are checked before anything is stored.
// The steps after that are not one transaction: when a later step fails, the earlier ones stay,
// and the error text says what was already stored or deleted.
constexpr const char* kSdkLinkSection = "SDKLink";
constexpr const char* kSdkLinkEnabledKey = "SDKLinkEnabled";
// The two realms travel in the 401 answer, so the login demand names the operation whose password
// is wanted.
constexpr const char* kDeleteRealm = "Quorlink Administration Delete User";
constexpr const char* kModifyRealm = "Quorlink Administration Modify User";

// Also answers a Type that is given but begins with none of the known prefixes.
constexpr const char* kNoType = "Unsupported request (no Type parameter)";
constexpr const char* kBadAction = "Unsupported request (invalid or missing Action)";
constexpr const char* kBadAdminAction = "Unsupported request (invalid or missing AdminAction)";
constexpr const char* kSdkNotEnabled =
    "SDKLink not enabled.  Add SDKLinkEnabled=Yes under [TOLVA] header of TOLVA.INI";
constexpr const char* kMissingPhone = "Missing PhoneNumber in request";
constexpr const char* kMissingPort = "Missing IP Port number (IPPort) in request";
constexpr const char* kNoPhone = "No PhoneNumber specified";
constexpr const char* kNoUserName = "No UserName specified";
constexpr const char* kNoUserFile = "Unable to access user database";

// Where a parameter counts as given: present, or present and not empty.
enum class Given { kPresent, kNotEmpty };

// One row ties a request parameter to its member of ProvisionRequest through a member pointer, so
// reading is a single loop and a new parameter takes a field and a row.
struct ParameterSpec {
  const char* name;
  // The longest value still accepted; one character more refuses the whole request.
  size_t limit;  // characters
  Given given;
  ProvisionParameter ProvisionRequest::*field;
};

// The Given column decides whether a change can clear a field. "ForcedSenderAddress=" with nothing
// behind it counts as given, so a Modify stores the empty sender; "Password=" counts as absent, so
// a Modify keeps the stored password. UserName has no row because it is read only as a substitute
// for Name.
constexpr ParameterSpec kParameters[] = {
    {"Type", 100, Given::kNotEmpty, &ProvisionRequest::type},
    {"AdminAction", 100, Given::kNotEmpty, &ProvisionRequest::adminAction},
    {"PhoneNumber", 100, Given::kNotEmpty, &ProvisionRequest::phoneNumber},
    {"Name", 100, Given::kNotEmpty, &ProvisionRequest::name},
    {"Password", 100, Given::kNotEmpty, &ProvisionRequest::password},
    {"FullName", 100, Given::kNotEmpty, &ProvisionRequest::fullName},
    {"EnableWebLogin", 20, Given::kNotEmpty, &ProvisionRequest::enableWebLogin},
    {"EnableSmppLogin", 20, Given::kNotEmpty, &ProvisionRequest::enableSmppLogin},
    {"EnableSmtpLogin", 20, Given::kNotEmpty, &ProvisionRequest::enableSmtpLogin},
    {"EnableCreditBalance", 20, Given::kNotEmpty, &ProvisionRequest::enableCreditBalance},
    {"ForcedSenderAddress", 20, Given::kPresent, &ProvisionRequest::forcedSenderAddress},
    {"RestrictIPAddress", 50, Given::kPresent, &ProvisionRequest::restrictIPAddress},
    {"RecipientAddresses", 32783, Given::kPresent, &ProvisionRequest::recipientAddresses},
    {"CreditsToAdd", 20, Given::kNotEmpty, &ProvisionRequest::creditsToAdd},
    {"MessageLimitPerDay", 20, Given::kNotEmpty, &ProvisionRequest::messageLimitPerDay},
    {"MessageLimitPerMonth", 20, Given::kNotEmpty, &ProvisionRequest::messageLimitPerMonth},
    {"MessageLimitDefault", 20, Given::kNotEmpty, &ProvisionRequest::messageLimitDefault},
    {"ThrottleSpeed", 9, Given::kPresent, &ProvisionRequest::throttleSpeed},
    {"WebOptions", 1023, Given::kNotEmpty, &ProvisionRequest::webOptions},
    {"Action", 100, Given::kNotEmpty, &ProvisionRequest::action},
    {"IPAddress", 99, Given::kNotEmpty, &ProvisionRequest::ipAddress},
    {"IPPort", 49, Given::kNotEmpty, &ProvisionRequest::ipPort},
};

// Takes the field name as the requester should see it, which is why account checks pass "UserName"
// even for a value that came as Name.
std::string TooLong(const char* field, size_t limit) {
  return std::string(field) + " is too long (at most " + std::to_string(limit) + " characters)";
}

// Finds line breaks above all, which would let a value spill into a further line of a settings
// file. Result 0 for an empty text.
int HasControlCharacter(std::string_view text) {
  for (char c : text) {
    // Where char is signed, a byte from 0x80 up would be negative and count as below 0x20; the
    // cast lets UTF-8 text through.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return 1;
  }
  return 0;
}

// A text that can be a key of "TOLVA.INI": no control character, "=", "[",
// "]", no comment mark in front and no blank at either end, which readers
// would cut.
int IsSafeIniKey(std::string_view key) {
  // The empty test must come first, since front() and back() below need at least one character.
  if (key.empty() || HasControlCharacter(key)) return 0;
  if (key.find_first_of("=[]") != std::string_view::npos) return 0;
  if (key.front() == ';' || key.front() == '#' || key.front() == ' ' || key.back() == ' ') return 0;
  return 1;
}

// An SMS account name that may become a directory, an INI key and a
// delivery target.
int IsSafeProvisionAccountName(std::string_view name) {
  return IsSafeAccountName(name) && IsSafeIniKey(name) && IsDeliverableAccountName(name) &&
         !IsInboundQueueAccount(name);
}

// Accepts 1 to 10 digits with a value up to 2147483647, so the result fits the int32_t limits of
// the account record. No sign, blank or point passes; leading zeros do.
int IsDecimal(std::string_view text) {
  if (text.empty() || text.size() > 10) return 0;
  for (char c : text)
    if (c < '0' || c > '9') return 0;
  // Ten digits can still be too large: "2147483647" passes and "2147483648" does not. The length
  // test above keeps strtoull far from its own overflow.
  return std::strtoull(std::string(text).c_str(), nullptr, 10) <= INT32_MAX;
}

// "-", digits, and up to three decimals after ".".
int IsCreditText(std::string_view text) {
  // Only one sign is taken off, so "--5" fails at the digits test. "-12.5" leaves "12" and "5" and
  // passes.
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  const size_t dot = text.find('.');
  // Without a point, dot is npos and substr takes the whole text.
  const std::string_view whole = text.substr(0, dot);
  // The whole part is required and bound by IsDecimal, so ".5" is refused, as is anything above
  // 2147483647.
  if (whole.empty() || !IsDecimal(whole)) return 0;
  if (dot == std::string_view::npos) return 1;
  const std::string_view decimals = text.substr(dot + 1);
  // A point must be followed by one to three digits: "5." and "5.0001" are refused.
  if (decimals.empty() || decimals.size() > 3) return 0;
  for (char c : decimals)
    if (c < '0' || c > '9') return 0;
  return 1;
}

// An absent parameter reads as false. Where absence must mean "leave unchanged", the caller has to
// test `given` first.
bool IsTrue(const ProvisionParameter& p) {
  return p.given && ParseBoolSetting(p.value.c_str()) != 0;
}

// The web options type a name stands for, 0 for any other text.
int WebOptionsFromName(const std::string& text) {
  // Names are compared whole, ignoring case. The 0 for an unknown name makes FillAccountRecord
  // leave the record's type alone.
  if (EqualsNoCase(text, "Advanced") || EqualsNoCase(text, "All")) return kWebOptionsAll;
  if (EqualsNoCase(text, "TextOnly") || EqualsNoCase(text, "Text")) return kWebOptionsTextOnly;
  if (EqualsNoCase(text, "SMSMMS")) return kWebOptionsSmsMms;
  if (EqualsNoCase(text, "SMSWAPMM")) return kWebOptionsSmsWap;
  if (EqualsNoCase(text, "SMSMMSWAPMM")) return kWebOptionsSmsMmsWap;
  return 0;
}

// Sets the text alone; the other fields keep the defaults of ProvisionAnswer.
ProvisionAnswer Error(std::string text) {
  ProvisionAnswer a;
  a.text = std::move(text);
  return a;
}

// Without a text the reply is the bare "OK" line.
ProvisionAnswer Ok(std::string text = {}) {
  ProvisionAnswer a;
  a.ok = true;
  a.text = std::move(text);
  return a;
}

// The status makes ProcessProvisionRequest send a login demand for this realm in place of a
// formatted reply.
ProvisionAnswer Refused(const char* realm) {
  ProvisionAnswer a;
  a.status = 401;
  a.realm = realm;
  return a;
}

// --- SDK links ---------------------------------------------------------------

ProvisionAnswer RunSdkLink(const ProvisionRequest& r, const ProvisionCaller& caller) {
  // The feature switch is tested before any parameter, so with links disabled every request gets
  // the same answer.
  if (!ParseBoolSetting(ReadTolvaKey(kSdkLinkEnabledKey, "", 20).c_str()))
    return Error(kSdkNotEnabled);
  const std::string& number = r.phoneNumber.value;
  // Add and Modify share one path, which does not look whether the number already has an entry.
  const bool add = EqualsNoCase(r.action.value, "Add") || EqualsNoCase(r.action.value, "Modify");
  const bool remove = EqualsNoCase(r.action.value, "Delete");
  if (!add && !remove) return Error(kBadAction);
  if (!r.phoneNumber.given) return Error(kMissingPhone);
  // The number becomes the key of the settings entry, for removal as well as for writing.
  if (!IsSafeIniKey(number)) return Error("Invalid PhoneNumber");
  // Removing a number that has no entry answers OK, so a repeated Delete does not fail.
  if (remove) {
    // A default no value can hold tells an absent key from an empty one.
    if (ReadSettingText(SettingsFile::kTolva, kSdkLinkSection, number.c_str(), "\x01", 4) == "\x01")
      return Ok();
    // The null value asks for the key to be removed, where an empty one would be a value.
    if (!SMSIniWriteProfileString(kSdkLinkSection, number.c_str(), nullptr))
      return Error("Unable to remove the SDKLink entry");
    return Ok();
  }
  std::string address = r.ipAddress.value;
  std::string port = r.ipPort.value;
  // Without IPAddress the link points back at the caller. With neither parameter both address and
  // port are the caller's; with IPPort=9000 alone it is the caller's address and port 9000. The
  // caller's port is never paired with an address given in the request.
  if (!r.ipAddress.given) {
    address = caller.address;
    if (!r.ipPort.given) port = std::to_string(caller.port);
  }
  if (HasControlCharacter(address)) return Error("Invalid IPAddress");
  if (!port.empty() && !IsDecimal(port)) return Error("Invalid IPPort");
  // An address that already holds a colon is kept as it stands: "gateway:7000" with IPPort=9000 is
  // stored as "gateway:7000".
  if (!port.empty() && address.find(':') == std::string::npos) address += ":" + port;
  // No colon at this point means that neither the address nor IPPort supplied a port, as with
  // IPAddress=gateway alone.
  if (address.find(':') == std::string::npos) return Error(kMissingPort);
  if (!SMSIniWriteProfileString(kSdkLinkSection, number.c_str(), address.c_str()))
    return Error("Unable to write the SDKLink entry");
  return Ok();
}

// --- MMS subscribers ---------------------------------------------------------

// The checks of the texts that go into a subscriber record, before anything
// is read or stored.
std::string CheckSubscriberTexts(const ProvisionRequest& r) {
  // The parameter table only bounds what is read; these are the limits of the record's own fields.
  // Length is tested before form, so an overlong number is told as too long and not as invalid.
  if (r.phoneNumber.value.size() > kMmsNumberMax) return TooLong("PhoneNumber", kMmsNumberMax);
  if (!IsSafeSubscriberNumber(r.phoneNumber.value)) return "Invalid PhoneNumber";
  if (r.name.value.size() > kMmsAliasMax) return TooLong("Name", kMmsAliasMax);
  if (HasControlCharacter(r.name.value)) return "Invalid Name";
  if (r.password.value.size() > kMmsPasswordMax) return TooLong("Password", kMmsPasswordMax);
  if (r.fullName.value.size() > kMmsFullNameMax) return TooLong("FullName", kMmsFullNameMax);
  if (r.messageLimitPerDay.given && !IsDecimal(r.messageLimitPerDay.value))
    return "MessageLimitPerDay is not a number";
  if (r.messageLimitPerMonth.given && !IsDecimal(r.messageLimitPerMonth.value))
    return "MessageLimitPerMonth is not a number";
  return {};
}

// Relies on an earlier IsDecimal check, as strtoul by itself would read "12x" as 12. An absent
// parameter gives 0.
uint32_t Decimal(const ProvisionParameter& p) {
  return p.given ? static_cast<uint32_t>(std::strtoul(p.value.c_str(), nullptr, 10)) : 0;
}

// Number and alias are both tested for an existing owner before the first write, so a clash leaves
// the database as it was.
ProvisionAnswer AddSubscriber(const ProvisionRequest& r, MirelUserWriter& writer) {
  const std::string& number = r.phoneNumber.value;
  MmsSubscriber record;
  if (writer.Find(number, record)) return Error("PhoneNumber " + number + " already defined");
  if (r.name.given && !writer.FindAlias(r.name.value).empty())
    return Error("Name " + r.name.value + " already defined");
  // Find had this record as its output, so the new subscriber starts from a cleared one.
  record = MmsSubscriber();
  record.SetNumber(number);
  record.SetAlias(r.name.value);
  record.SetPassword(r.password.value);
  record.SetFullName(r.fullName.value);
  // The two limits are stored as a pair; one given alone leaves both as the cleared record has
  // them.
  if (r.messageLimitPerDay.given && r.messageLimitPerMonth.given)
    record.SetLimits(Decimal(r.messageLimitPerDay), Decimal(r.messageLimitPerMonth));
  if (!writer.Store(record)) return Error("Error adding user");
  // The alias entry is a second write after the record. If it fails the subscriber already exists,
  // and repeating the Add would answer "already defined".
  if (r.name.given && !writer.AddAlias(r.name.value, number))
    return Error("Subscriber added, but its alias could not be stored");
  return Ok();
}

// Changes the given fields only, and creates the subscriber when the number is not found.
ProvisionAnswer ModifySubscriber(const ProvisionRequest& r, MirelUserWriter& writer) {
  const std::string& number = r.phoneNumber.value;
  if (r.name.given) {
    const std::string owner = writer.FindAlias(r.name.value);
    // The alias may already belong to this very number, as when a Modify repeats the current Name;
    // only another owner is a clash.
    if (!owner.empty() && !EqualsNoCase(owner, number))
      return Error("Name " + r.name.value + " already defined");
  }
  MmsSubscriber record;
  if (!writer.Find(number, record)) record = MmsSubscriber();
  const std::string storedAlias = record.Alias();
  // A new name replaces the old alias entry, which would otherwise still lead to this number. A
  // change of letter case alone does not count as a new name.
  if (r.name.given && !storedAlias.empty() && !EqualsNoCase(storedAlias, r.name.value))
    writer.DeleteAlias(storedAlias);
  // Needed for a number that was not found, whose record is still cleared.
  record.SetNumber(number);
  if (r.name.given) record.SetAlias(r.name.value);
  if (r.password.given) record.SetPassword(r.password.value);
  if (r.fullName.given) record.SetFullName(r.fullName.value);
  // MessageLimitDefault goes before any numbers sent with it: both limits become 0.
  if (IsTrue(r.messageLimitDefault)) {
    record.SetLimits(0, 0);
  } else if (r.messageLimitPerDay.given && r.messageLimitPerMonth.given) {
    record.SetLimits(Decimal(r.messageLimitPerDay), Decimal(r.messageLimitPerMonth));
  }
  if (!writer.Store(record)) return Error("Error modifying user");
  if (r.name.given && !writer.AddAlias(r.name.value, number))
    return Error("Subscriber stored, but its alias could not be stored");
  return Ok();
}

// The record is read before it is deleted because its alias is needed afterwards to find the alias
// entry.
ProvisionAnswer DeleteSubscriber(const ProvisionRequest& r, MirelUserWriter& writer) {
  const std::string& number = r.phoneNumber.value;
  MmsSubscriber record;
  if (!writer.Find(number, record)) return Error("User " + number + " not found");
  if (!writer.Delete(number)) return Error("Error deleting user");
  const std::string alias = record.Alias();
  // The alias entry is removed only while it leads to this number; if it now names another
  // subscriber, it stays.
  if (!alias.empty() && EqualsNoCase(writer.FindAlias(alias), number) && !writer.DeleteAlias(alias))
    return Error("Subscriber deleted, but its alias could not be removed");
  const std::string dir = GetMMSUserDirectory(number);
  DeleteDirectoryTree(dir);
  // Success is judged by the directory being gone, so a subscriber that never had one passes. An
  // empty path is answered as a failure.
  if (dir.empty() || IsDirectory(dir))
    return Error("Subscriber deleted, but its directory could not be removed");
  return Ok();
}

// The order of the tests shows in the answers: without PhoneNumber, a Delete lacking its
// permission gets the 401, while a Modify gets the missing-number error.
ProvisionAnswer RunSubscriber(const ProvisionRequest& r, const ProvisionCaller& caller) {
  const std::string& action = r.adminAction.value;
  const bool add = EqualsNoCase(action, "Add");
  const bool modify = EqualsNoCase(action, "Modify");
  const bool remove = EqualsNoCase(action, "Delete");
  if (!add && !modify && !remove) return Error(kBadAdminAction);
  if (remove && !caller.deleteAllowed) return Refused(kDeleteRealm);
  if (!r.phoneNumber.given) return Error(kNoPhone);
  if (modify && !caller.modifyAllowed) return Refused(kModifyRealm);
  const std::string bad = CheckSubscriberTexts(r);
  if (!bad.empty()) return Error(bad);
  // Opened only after the request has passed its checks; the lookups and writes of the operation
  // all go through this one writer.
  MirelUserWriter writer;
  if (!writer.Open()) return Error("Unable to access the subscriber database");
  if (add) return AddSubscriber(r, writer);
  if (modify) return ModifySubscriber(r, writer);
  return DeleteSubscriber(r, writer);
}

// --- SMS accounts --------------------------------------------------------------

// Fills the record from the request: every field with `force`, else only
// the given ones.  Result empty, or the first field that does not fit.
std::string FillAccountRecord(const ProvisionRequest& r, SmsAccountRecord& record, bool force) {
  // Set even without `force`, because a Modify may be filling a cleared record for a new account.
  if (!record.SetAccountName(r.name.value)) return TooLong("UserName", kSmsAccountNameMax);
  // With `force` an absent parameter is stored as its empty value, which is how AddAccount sets
  // every field; without it the setter is not even called.
  if ((force || r.fullName.given) && !record.SetFullName(r.fullName.value))
    return TooLong("FullName", kSmsAccountFullNameMax);
  if ((force || r.password.given) && !record.SetPassword(r.password.value))
    return TooLong("Password", 50);
  if (force || r.forcedSenderAddress.given) {
    if (HasControlCharacter(r.forcedSenderAddress.value)) return "Invalid ForcedSenderAddress";
    if (!record.SetForcedSender(r.forcedSenderAddress.value))
      return TooLong("ForcedSenderAddress", kSmsAccountSenderMax);
  }
  if (force || r.restrictIPAddress.given) {
    if (HasControlCharacter(r.restrictIPAddress.value)) return "Invalid RestrictIPAddress";
    if (!record.SetAllowedClientAddresses(r.restrictIPAddress.value))
      return TooLong("RestrictIPAddress", kSmsAccountAddressesMax);
  }
  if ((force || r.throttleSpeed.given) && !record.SetThroughputLimit(r.throttleSpeed.value))
    return "Invalid ThrottleSpeed";
  // Under `force` an omitted switch is stored as not allowed, since IsTrue reads absence as false.
  if (r.enableSmppLogin.given || force) record.SetSmppLoginAllowed(IsTrue(r.enableSmppLogin));
  if (r.enableSmtpLogin.given || force) record.SetSmtpLoginAllowed(IsTrue(r.enableSmtpLogin));
  // Checked on the record as it will be stored, so a change of either the
  // password or the switch is caught.
  std::string error;
  if (CheckSmppPasswordLength(record, error) == 0) return error;
  // An absent or unknown name gives 0, and the type stays as the record has it.
  const int type = r.webOptions.given ? WebOptionsFromName(r.webOptions.value) : 0;
  if (type != 0) record.SetWebOptionsType(type);
  return {};
}

// Runs before any of the four account operations, so the name is checked even for a Delete or a
// CreditCheck.
std::string CheckAccountTexts(const ProvisionRequest& r) {
  if (r.name.value.size() > kSmsAccountNameMax) return TooLong("UserName", kSmsAccountNameMax);
  if (!IsSafeProvisionAccountName(r.name.value)) return "Invalid UserName";
  if (r.messageLimitPerDay.given && !IsDecimal(r.messageLimitPerDay.value))
    return "MessageLimitPerDay is not a number";
  if (r.messageLimitPerMonth.given && !IsDecimal(r.messageLimitPerMonth.value))
    return "MessageLimitPerMonth is not a number";
  if (r.creditsToAdd.given && !IsCreditText(r.creditsToAdd.value))
    return "CreditsToAdd is not a credit amount";
  if (HasControlCharacter(r.recipientAddresses.value)) return "Invalid RecipientAddresses";
  return {};
}

// Switches the balance as asked and adds the credits.  Result empty, or the
// step that failed.
std::string ChangeCredits(const ProvisionRequest& r, const std::string& name, bool switchAlways,
                          const char* logName) {
  // AddAccount passes switchAlways, so an omitted EnableCreditBalance counts as off and a balance
  // already on under that name is switched off. ModifyAccount does not, and omission changes
  // nothing.
  if (switchAlways || r.enableCreditBalance.given) {
    const bool on = IsTrue(r.enableCreditBalance);
    // The current state is asked first, so a balance that is already on is not enabled a second
    // time.
    if (on && !IsCreditBalanceEnabled(name.c_str()) && !EnableCreditBalance(name.c_str()))
      return "the credit balance could not be switched on";
    if (!on && IsCreditBalanceEnabled(name.c_str()) && !DisableCreditBalance(name.c_str()))
      return "the credit balance could not be switched off";
  }
  if (!r.creditsToAdd.given) return {};
  // Credits need a balance to go to, so it is switched on here even when the step above left it
  // off.
  if (!IsCreditBalanceEnabled(name.c_str()) && !EnableCreditBalance(name.c_str()))
    return "the credit balance could not be switched on";
  const int64_t amount = ParseCredits(r.creditsToAdd.value.c_str());
  // The call takes a debit, hence the negated amount: CreditsToAdd=5 is a debit of -5 and raises
  // the balance, and -2.5 lowers it by 2.5.
  const int64_t balance = AdjustUserCreditBalance(name.c_str(), nullptr, -amount, kCreditDebit);
  if (balance == kCreditUnavailable) return "the credits could not be added";
  DebugLog(logName, "%s", FormatCredits(balance).c_str());
  return {};
}

// "Credits=<balance>" when the balance is on, else `otherwise`.
std::string CreditInformation(const std::string& name, const char* logName, const char* otherwise) {
  if (!IsCreditBalanceEnabled(name.c_str())) return otherwise;
  // An adjustment of 0 in query mode reads the balance without changing it.
  const int64_t balance = AdjustUserCreditBalance(name.c_str(), nullptr, 0, kCreditQuery);
  // Both callers put this text into an OK answer, so an unreadable balance does not turn a stored
  // change into an error.
  if (balance == kCreditUnavailable) return "Credit balance cannot be read now";
  const std::string text = FormatCredits(balance);
  DebugLog(logName, "%s", text.c_str());
  return "Credits=" + text;
}

ProvisionAnswer AddAccount(const ProvisionRequest& r, AccountFileWriter& file) {
  const std::string& name = r.name.value;
  SmsAccountRecord record;
  if (SMSFindUserRecord(file.handle(), name.c_str(), record.data()))
    return Error("UserName " + name + " already defined");
  // The lookup had this record as its output; filling must start from a cleared one.
  record = SmsAccountRecord();
  const std::string bad = FillAccountRecord(r, record, true);
  if (!bad.empty()) return Error(bad);
  // CheckAccountTexts has held the values to 2147483647, so the cast keeps them. Unlike in a
  // Modify, each limit counts on its own here, and an absent one is 0.
  record.SetDailyLimit(static_cast<int32_t>(Decimal(r.messageLimitPerDay)));
  record.SetMonthlyLimit(static_cast<int32_t>(Decimal(r.messageLimitPerMonth)));
  // The record holds the opposite of the parameter: EnableWebLogin=Yes stores 0. Omitting it on an
  // Add stores 1, login disabled.
  record.SetWebLoginDisabled(IsTrue(r.enableWebLogin) ? 0 : 1);
  if (!SMSAddUser(file.handle(), record.data())) return Error("Unable to store the account record");
  // Written even when no RecipientAddresses came, so an entry left under the same name does not
  // pass to the new account.
  if (!WriteInboundRoutingEntry(name, r.recipientAddresses.value))
    return Error("Account stored, but its inbound routing entry could not be written");
  const std::string failed = ChangeCredits(r, name, true, "AdjustUserCreditBalance #3");
  if (!failed.empty()) return Error("Account stored, but " + failed);
  return Ok();
}

ProvisionAnswer ModifyAccount(const ProvisionRequest& r, AccountFileWriter& file) {
  const std::string& name = r.name.value;
  SmsAccountRecord record;
  // A new account starts cleared, which means web login on.
  if (!SMSFindUserRecord(file.handle(), name.c_str(), record.data())) record = SmsAccountRecord();
  const std::string bad = FillAccountRecord(r, record, false);
  if (!bad.empty()) return Error(bad);
  // As for subscribers, the default goes before given numbers, and numbers count only as a pair.
  if (IsTrue(r.messageLimitDefault)) {
    record.SetDailyLimit(0);
    record.SetMonthlyLimit(0);
  } else if (r.messageLimitPerDay.given && r.messageLimitPerMonth.given) {
    record.SetDailyLimit(static_cast<int32_t>(Decimal(r.messageLimitPerDay)));
    record.SetMonthlyLimit(static_cast<int32_t>(Decimal(r.messageLimitPerMonth)));
  }
  // Guarded by `given`, since IsTrue would read an omitted switch as a wish to disable the login.
  if (r.enableWebLogin.given) record.SetWebLoginDisabled(IsTrue(r.enableWebLogin) ? 0 : 1);
  // The same call stores a changed record and a new one.
  if (!SMSAddUser(file.handle(), record.data())) return Error("Unable to store the account record");
  // RecipientAddresses given but empty writes an empty list, the same call DeleteAccount uses to
  // remove the entry.
  if (r.recipientAddresses.given && !WriteInboundRoutingEntry(name, r.recipientAddresses.value))
    return Error("Account stored, but its inbound routing entry could not be written");
  const std::string failed = ChangeCredits(r, name, false, "AdjustUserCreditBalance #4");
  if (!failed.empty()) return Error("Account stored, but " + failed);
  return Ok(CreditInformation(name, "AdjustUserCreditBalance #5", ""));
}

ProvisionAnswer DeleteAccount(const ProvisionRequest& r, AccountFileWriter& file) {
  const std::string& name = r.name.value;
  SmsAccountRecord record;
  // An account that is not there answers OK and nothing else is touched, unlike a subscriber,
  // where the same case is an error.
  if (!SMSFindUserRecord(file.handle(), name.c_str(), record.data())) return Ok();
  if (!SMSDeleteUser(file.handle(), name.c_str()))
    return Error("Unable to delete the account record");
  if (!WriteInboundRoutingEntry(name, ""))
    return Error("Account deleted, but its inbound routing entry could not be removed");
  if (!DeleteSmsAccountFiles(name))
    return Error("Account deleted, but its directory could not be removed");
  return Ok();
}

ProvisionAnswer RunAccount(const ProvisionRequest& r, const ProvisionCaller& caller) {
  // The one write open of the account file, held to the last step.
  AccountFileWriter file;
  // Comes before every parameter check, so an unavailable account file is the first thing
  // reported, for a CreditCheck too.
  if (!file.Open(true)) return Error(kNoUserFile);
  if (!r.name.given) return Error(kNoUserName);
  const std::string& action = r.adminAction.value;
  const bool add = EqualsNoCase(action, "Add");
  const bool modify = EqualsNoCase(action, "Modify");
  const bool remove = EqualsNoCase(action, "Delete");
  const bool check = EqualsNoCase(action, "CreditCheck");
  if (!add && !modify && !remove && !check) return Error(kBadAdminAction);
  // Permission is tested before the texts, so a caller without it learns nothing about whether the
  // name would be accepted.
  if (modify && !caller.modifyAllowed) return Refused(kModifyRealm);
  if (remove && !caller.deleteAllowed) return Refused(kDeleteRealm);
  const std::string bad = CheckAccountTexts(r);
  if (!bad.empty()) return Error(bad);
  if (add) return AddAccount(r, file);
  if (modify) return ModifyAccount(r, file);
  if (remove) return DeleteAccount(r, file);
  // Only CreditCheck is left here. It does not look the account up, only its credit balance.
  return Ok(
      CreditInformation(r.name.value, "AdjustUserCreditBalance #6", "Credit Balance not Enabled"));
}

}  // namespace

int ReadProvisionParameters(const char* request, ProvisionRequest& out, std::string& error) {
  // Clears what an earlier read left, so absent parameters cannot keep old values.
  out = ProvisionRequest();
  for (const ParameterSpec& spec : kParameters) {
    bool found = false;
    ProvisionParameter& p = out.*spec.field;
    // Two bytes more than the limit tell a value that is too long.
    p.value = RequestParameter(request, spec.name, spec.limit + 2, &found);
    // The first overlong value in table order ends the reading with `out` partly filled; after a
    // result of 0 only `error` is of use.
    if (p.value.size() > spec.limit) {
      error = TooLong(spec.name, spec.limit);
      return 0;
    }
    p.given = spec.given == Given::kPresent ? found : !p.value.empty();
  }
  // UserName is read only when Name is absent or empty, and lands in the same field:
  // "Name=&UserName=shop" gives the name "shop".
  if (!out.name.given) {
    bool found = false;
    out.name.value = RequestParameter(request, "UserName", 102, &found);
    if (out.name.value.size() > 100) {
      error = TooLong("UserName", 100);
      return 0;
    }
    out.name.given = !out.name.value.empty();
  }
  return 1;
}

// Tells the one operation that may come as a GET. Its tests must match those in
// RunProvisionRequest and RunAccount, or a request that changes something could be taken for a
// query.
int IsProvisionQuery(const ProvisionRequest& r) {
  return StartsWithNoCase(r.type.value, "SMS") && EqualsNoCase(r.adminAction.value, "CreditCheck")
             ? 1
             : 0;
}

// Only the beginning of Type counts, ignoring case, so "smsuser" reaches the SMS accounts. No
// prefix begins another, so the order of the tests does not matter.
ProvisionAnswer RunProvisionRequest(const ProvisionRequest& r, const ProvisionCaller& caller) {
  const std::string& type = r.type.value;
  if (StartsWithNoCase(type, "SDKLink")) return RunSdkLink(r, caller);
  if (StartsWithNoCase(type, "MMS")) return RunSubscriber(r, caller);
  if (StartsWithNoCase(type, "SMS")) return RunAccount(r, caller);
  return Error(kNoType);
}

// The HTTP status is 200 for errors too; a client has to read the first body line for the outcome.
// There is no Content-Length, so the body ends where the connection closes.
std::string FormatProvisionReply(const ProvisionAnswer& answer) {
  std::string reply =
      "HTTP/1.0 200 OK\r\n"
      "Content-Type: text/plain\r\n"
      "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\n"
      "Cache-Control: no-cache\r\n"
      "\r\n";
  reply += answer.ok ? "OK\r\n" : "ERROR\r\n";
  // An error always has a second line, even an empty one; an OK has it only with a text, as in
  // "OK" followed by "Credits=<balance>".
  if (!answer.ok || !answer.text.empty()) reply += answer.text + "\r\n";
  return reply;
}

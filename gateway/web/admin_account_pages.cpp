// The SMS account pages under /ADMIN/SMSUSERS: the list of accounts in
// groups of 1000, the edit page with the account's switches, limits,
// credit balance and usage statistics, the deletion page, and the forms
// they post.
//
// Every change holds the account file's writer lock from its first check
// to its last step (admin_accounts.h), so a change made elsewhere at the
// same time is never overwritten with an older record.  A step that fails
// (record, routing entry, credit, directory) is named on the page that
// follows; values too long for the record are refused naming the field.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts/accounts.h"
#include "core/accounts/sms_account_record.h"
#include "core/base/data_dirs.h"
#include "core/base/debug_log.h"
#include "core/base/login_guard.h"
#include "core/base/placeholders.h"
#include "core/base/text_utils.h"
#include "core/base/usage_statistics.h"
#include "core/gateway/gateway_settings.h"
#include "gateway/web/admin_accounts.h"
#include "gateway/web/admin_login.h"
#include "gateway/web/request_params.h"
#include "gateway/web/web_admin.h"

namespace {

// Serves the account pages by posted button: ProcessAdminRequestPostSMSUsers picks the action, and
// the Build functions hand a template with a fill callback to BuildAdminTemplatePage. An edit
// travels from record to SmsAccountForm to page, and comes back through ReadSaveForm, SaveAccount
// and FillRecord into a record. No state is kept between requests: the list position and the
// account's old name come back as form fields. An account is spread over its record, an inbound
// routing entry, a directory and a credit balance, so saving and deleting work through these one
// after another and gather the failures into one message.
constexpr const char* kPostUrl = "/ADMIN/SMSUSERS";
constexpr long kGroupSize = 1000;
// With 1099 accounts the list is one group of 1099; from 1100 on it is split by kGroupSize, so a
// short second group appears only once it would hold at least 100.
constexpr long kSingleGroupBelow = 1100;
// Used for posted old names and list entries. A list entry holds the account name and the full
// name together, so it needs more room than a name alone.
constexpr size_t kFormTextMax = 250;
constexpr size_t kRoutingTextMax = 32768;

// What the edit page shows and the save form carries (never a password).
struct SmsAccountForm {
  // The name the account had when the page was built. Empty means a new account, and SaveAccount
  // decides between creating and changing by this.
  std::string oldName;
  std::string newName;
  std::string fullName;
  bool webLogin = true;
  bool smppLogin = false;
  bool smtpLogin = false;
  // 0 is a record without a stored type; the edit page shows it as kWebOptionsAll.
  int webOptions = 0;
  // 0 stands for "use the default" here and in monthlyLimit.
  int32_t dailyLimit = 0;
  int32_t monthlyLimit = 0;
  std::string forcedSender;
  std::string allowedAddresses;
  // Not part of the account record: it is read from and written to the inbound routing entry. The
  // creditBalance switch below is likewise kept outside the record.
  std::string recipientAddresses;
  std::string throughput;
  bool creditBalance = true;
};

// A form field of at most `maximum` characters; `tooLong` set when the
// field held more.
std::string FormText(const AdminRequest& r, const char* name, size_t maximum, bool* tooLong) {
  // The buffer has room beyond the maximum so that an over-long value arrives longer than the
  // maximum and can be told from one that just fits.
  std::string value(maximum + 3, '\0');
  GetFormParameter(r.text, name, value.data(), maximum + 2);
  // Cuts the string at its terminator. Without this the size would stay maximum + 3 and every
  // field would count as too long.
  value.resize(std::strlen(value.c_str()));
  if (tooLong != nullptr) *tooLong = value.size() > maximum;
  return value;
}

// How often a field occurs in the form body.
int CountFormFields(const AdminRequest& r, const char* name) {
  // The header length is limited to the text's real length, so the body starts at the terminator
  // at the latest and is then empty.
  const std::string_view body(r.text + std::min(r.headerLength, std::strlen(r.text)));
  const size_t length = std::strlen(name);
  int count = 0;
  size_t at = 0;
  // For the body "A=1&A=2" (7 characters) the fields start at 0 and 4; the step behind the last
  // one sets the position to 8, which ends the loop. The "<=" admits an empty field at the very
  // end, which the size check below passes over.
  while (at <= body.size()) {
    size_t end = body.find('&', at);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view field = body.substr(at, end - at);
    // The "=" must follow the name directly, so "EditSMSUserCancel=" does not count as
    // "EditSMSUser". The size check comes first because it keeps the index inside the field.
    if (field.size() > length && field[length] == '=' &&
        EqualsNoCase(field.substr(0, length), name) != 0) {
      ++count;
    }
    at = end + 1;
  }
  return count;
}

// The values of a repeated field, each cut at its first " - ", empty ones left out.
std::vector<std::string> FormNames(const AdminRequest& r, const char* name) {
  std::vector<std::string> names;
  const int count = CountFormFields(r, name);
  // Occurrences are numbered from 1, and the count from CountFormFields is the last number asked
  // for.
  for (int n = 1; n <= count; ++n) {
    std::string value(kFormTextMax + 3, '\0');
    if (GetFormParameterN(r.text, name, n, value.data(), kFormTextMax + 2) == 0) continue;
    value.resize(std::strlen(value.c_str()));
    // The list page shows an account as "name - full name" and that text is what comes back:
    // "sales - Sales Desk" becomes "sales". An entry without a full name has no dash part and
    // stays whole.
    const size_t dash = value.find(" - ");
    if (dash != std::string::npos) value.resize(dash);
    if (!value.empty()) names.push_back(value);
  }
  return names;
}

// The group is the index of its first account in the file. A missing, non-numeric or negative
// field gives 0, the start of the list.
long FormGroup(const AdminRequest& r) {
  char value[24] = "";
  GetFormParameter(r.text, "SMSUserGroup", value, sizeof value - 2);
  const long group = std::strtol(value, nullptr, 10);
  return group > 0 ? group : 0;
}

// An index that cannot be read gives an empty name, not an error.
std::string RecordName(SmsUserFile file, int index) {
  SmsAccountRecord record;
  if (SMSGetUserRecord(file, index, record.data()) == 0) return {};
  return record.AccountName();
}

int32_t ReadDefaultLimit(const char* key) {
  return static_cast<int32_t>(std::strtol(ReadTolvaKey(key, "0", 24).c_str(), nullptr, 10));
}

// The usage statistics of the account's quota files; `anyFile` says
// whether it has one.
std::vector<std::string> UsageStatistics(const std::string& account, bool& anyFile) {
  anyFile = false;
  // The year and the suffix are appended directly to this directory, so it has to end with its
  // separator.
  const std::string dir = GetUsersDir(account.c_str());
  if (dir.empty()) return {};
  return UsageStatisticsLines(
      [&](int year) { return dir + std::to_string(year) + kQuotaFileSuffix; }, &anyFile);
}

const char* Checked(bool on) {
  return on ? "CHECKED" : "";
}

// Serves three callers: a new account, an existing one, and a save that was refused or added
// credits, where the form holds the posted values so that nothing but the passwords must be typed
// again.
void BuildSmsAccountEditPage(AdminRequest& request, long group, const SmsAccountForm& form,
                             const std::string& message) {
  const int32_t defaultDaily = ReadDefaultLimit("DefaultMsgLimitPerDay");
  const int32_t defaultMonthly = ReadDefaultLimit("DefaultMsgLimitPerMonth");
  // Both defaults must be set; when one of them is 0 the limit part of the page is switched off
  // and the account's own numbers are passed on unchanged.
  const bool limitsInForce = defaultDaily != 0 && defaultMonthly != 0;
  // With defaults of 100 and 2000, an account with 0 and 500 counts as using the defaults and is
  // shown as 100 and 2000 with the box ticked; one with 50 and 500 keeps its own numbers. One zero
  // limit is enough to bring in both defaults.
  const bool defaultsApply =
      limitsInForce && (form.dailyLimit == 0 || form.monthlyLimit == 0 ||
                        (form.dailyLimit == defaultDaily && form.monthlyLimit == defaultMonthly));
  std::string balance = "unlimited";
  if (form.creditBalance) {
    // The old name goes first because after a refused rename the account still exists under it; a
    // new account has just the new name.
    const std::string& who = form.oldName.empty() ? form.newName : form.oldName;
    // A query with an amount of 0, made to read the balance for display.
    const int64_t value = AdjustUserCreditBalance(who.c_str(), nullptr, 0, kCreditQuery);
    balance = value == kCreditUnavailable ? "unavailable" : FormatCredits(value);
    DebugLog("AdjustUserCreditBalance #1", "%s", balance.c_str());
  }
  bool hasStats = false;
  const std::vector<std::string> stats =
      form.oldName.empty() ? std::vector<std::string>() : UsageStatistics(form.oldName, hasStats);
  const int type = form.webOptions == 0 ? kWebOptionsAll : form.webOptions;

  AdminTemplatePage page;
  page.templateName = "NEWSMSUSER.HTM";
  page.postUrl = kPostUrl;
  page.quitUrl = kPostUrl;
  page.errorMessage = message;
  page.conditions["MessageLimitEnabled"] = limitsInForce;
  page.conditions["UserStats"] = hasStats;
  const std::string shownDaily = std::to_string(defaultsApply ? defaultDaily : form.dailyLimit);
  const std::string shownMonthly =
      std::to_string(defaultsApply ? defaultMonthly : form.monthlyLimit);
  // The callback refers to this function's local values, so it may run only while this function is
  // active; BuildAdminTemplatePage is called before they go.
  page.fill = [&](std::string& line, const TemplateEmit& emit) {
    // A statistics line is repeated per entry and is then finished; the other placeholders are not
    // looked for in it.
    if (EmitLinePerValue(line, "@@UserStatsEntry@@", stats, emit)) return;
    const std::pair<const char*, std::string> values[] = {
        {"@@SMSUserGroupTop@@", std::to_string(group)},
        {"@@OldUserName@@", form.oldName},
        {"@@NewUserName@@", form.newName},
        {"@@FullName@@", form.fullName},
        {"@@Password@@", ""},
        {"@@ForcedSenderAddress@@", form.forcedSender},
        {"@@RestrictIPAddress@@", form.allowedAddresses},
        {"@@RecipientAddresses@@", form.recipientAddresses},
        {"@@ThrottleSpeed@@", form.throughput},
        {"@@DefaultMessageLimitPerDay@@", std::to_string(defaultDaily)},
        {"@@DefaultMessageLimitPerMonth@@", std::to_string(defaultMonthly)},
        {"@@MessageLimitPerDay@@", shownDaily},
        {"@@MessageLimitPerMonth@@", shownMonthly},
        {"@@CheckedIfMessageLimitDefault@@", Checked(defaultsApply)},
        {"@@CheckedIfEnableWebLogin@@", Checked(form.webLogin)},
        {"@@CheckedIfEnableSmppLogin@@", Checked(form.smppLogin)},
        {"@@CheckedIfEnableSmtpLogin@@", Checked(form.smtpLogin)},
        {"@@CheckedIfEnableCreditBalance@@", Checked(form.creditBalance)},
        {"@@SelectedIfSMSWebOptionsAdvanced@@", type == kWebOptionsAll ? "SELECTED" : ""},
        {"@@SelectedIfSMSWebOptionsTextOnly@@", type == kWebOptionsTextOnly ? "SELECTED" : ""},
        {"@@SelectedIfSMSWebOptionsSMSMMS@@", type == kWebOptionsSmsMms ? "SELECTED" : ""},
        {"@@SelectedIfSMSWebOptionsSMSWAPMM@@", type == kWebOptionsSmsWap ? "SELECTED" : ""},
        {"@@SelectedIfSMSWebOptionsSMSMMSWAPMM@@", type == kWebOptionsSmsMmsWap ? "SELECTED" : ""},
        {"@@CreditBalance@@", balance},
    };
    // The loop goes on after a match because one template line may hold several placeholders, such
    // as a field's value and its tick.
    for (const auto& [name, value] : values) {
      if (FindText(line.c_str(), name) != nullptr) ReplacePlaceholderXml(line, name, value);
    }
    emit(line);
  };
  BuildAdminTemplatePage(request, page);
}

SmsAccountForm FormFromRecord(const SmsAccountRecord& record, const std::string& oldName) {
  SmsAccountForm form;
  // The old name is the one chosen in the list, while the new name is the record's own spelling.
  form.oldName = oldName;
  form.newName = record.AccountName();
  form.fullName = record.FullName();
  // The record stores this switch inverted, as "disabled", unlike the SMPP and SMTP switches;
  // FillRecord turns it back.
  form.webLogin = record.WebLoginDisabled() == 0;
  form.smppLogin = record.SmppLoginAllowed() != 0;
  form.smtpLogin = record.SmtpLoginAllowed() != 0;
  form.webOptions = record.WebOptionsType();
  form.dailyLimit = record.DailyLimit();
  form.monthlyLimit = record.MonthlyLimit();
  form.forcedSender = record.ForcedSender();
  form.allowedAddresses = record.AllowedClientAddresses();
  form.throughput = record.ThroughputLimit();
  // Looked up by the name taken from the record, so newName must be filled before this line and
  // before the credit switch is read.
  form.recipientAddresses = ReadInboundRoutingEntry(form.newName);
  form.creditBalance = IsCreditBalanceEnabled(form.newName.c_str()) != 0;
  return form;
}

void BuildSmsAccountDeletePage(AdminRequest& request, long group, const std::string& message) {
  const std::vector<std::string> names = FormNames(request, "DefinedSMSUsers");
  AdminTemplatePage page;
  page.templateName = "DELSMSUSER.HTM";
  page.postUrl = kPostUrl;
  page.quitUrl = kPostUrl;
  page.errorMessage = message;
  page.fill = [&](std::string& line, const TemplateEmit& emit) {
    ReplacePlaceholderXml(line, "@@SMSUserGroupTop@@", std::to_string(group));
    if (EmitLinePerValue(line, "@@SMSUsersToDelete@@", names, emit)) return;
    emit(line);
  };
  BuildAdminTemplatePage(request, page);
}

void ConfirmDelete(AdminRequest& request, long group) {
  // A 0 from the password check ends the request here, with no further page built; the other
  // password checks in these functions follow the same rule.
  if (RequireDeletePassword(request) == 0) return;
  std::string problems;
  const auto note = [&](const std::string& text) {
    if (!problems.empty()) problems += "; ";
    problems += text;
  };
  AccountFileWriter file;
  if (file.Open(true) == 0) {
    note("The account file cannot be opened for changes: nothing was deleted");
  } else {
    for (const std::string& name : FormNames(request, "SMSUsersToDelete")) {
      std::string error;
      // The names come from the request, so each must pass the name check before it reaches the
      // calls that remove a record, a routing entry and a directory. A refused name does not stop
      // the ones after it.
      if (CheckAdminName("User name", name, kSmsAccountNameMax, error) == 0) {
        note(error + ": " + name);
        continue;
      }
      SmsAccountRecord record;
      // An account without a record is no failure: the routing entry and directory left under its
      // name are still removed. When the record exists but cannot be deleted, the account is
      // skipped, so it does not lose its directory while it is still defined.
      if (SMSFindUserRecord(file.handle(), name.c_str(), record.data()) != 0 &&
          SMSDeleteUser(file.handle(), name.c_str()) == 0) {
        note("The account record of " + name + " could not be deleted");
        continue;
      }
      if (WriteInboundRoutingEntry(name, "") == 0) {
        note("The inbound routing entry of " + name + " could not be removed");
      }
      if (DeleteSmsAccountFiles(name) == 0) {
        note("The directory of " + name + " could not be deleted");
      }
    }
  }
  // Closed before the page is built, because the list page opens the account file again for
  // itself.
  file.Close();
  BuildSmsAccountsPage(request, group, nullptr, problems.empty() ? nullptr : problems.c_str());
  DebugLog("ProcessAdminRequestPostSMSUsers", "Deleted users");
}

// The posted values of the edit form.
struct SaveForm {
  SmsAccountForm form;
  std::string password;
  std::string confirm;
  int64_t creditsToAdd = 0;
  std::string tooLong;  // the first field that was too long, as its error text
};

SaveForm ReadSaveForm(const AdminRequest& r) {
  SaveForm s;
  bool over = false;
  const auto text = [&](const char* name, const char* label, size_t maximum) {
    std::string value = FormText(r, name, maximum, &over);
    // Later over-long fields do not replace the first message. The over-long value itself still
    // goes into the form, so that the page can show it again.
    if (over && s.tooLong.empty()) {
      s.tooLong = std::string(label) + " is longer than " + std::to_string(maximum) + " characters";
    }
    return value;
  };
  // This limit is wider than the one for the new name, as the text is used to find an existing
  // account.
  s.form.oldName = text("OldUserName", "The old user name", kFormTextMax);
  s.form.newName = text("NewUserName", "User name", kSmsAccountNameMax);
  s.password = text("Password", "Password", kSmsAccountNameMax);
  s.confirm = text("ConfirmPassword", "Password", kSmsAccountNameMax);
  s.form.fullName = text("FullName", "Full name", kSmsAccountFullNameMax);
  s.form.forcedSender = text("ForcedSenderAddress", "Forced sender address", 20);
  s.form.allowedAddresses =
      text("RestrictIPAddress", "Allowed client addresses", kSmsAccountAddressesMax);
  s.form.recipientAddresses = text("RecipientAddresses", "Received numbers", kRoutingTextMax);
  s.form.throughput = text("ThrottleSpeed", "Throughput limit", kSmsAccountThroughputMax);
  // Browsers leave an unticked box out of the form, so the parser then gets an empty text. The
  // three switches below are read in the same way.
  s.form.webLogin = ParseBoolSetting(FormText(r, "EnableWebLogin", 20, nullptr).c_str()) != 0;
  s.form.smppLogin = ParseBoolSetting(FormText(r, "EnableSmppLogin", 20, nullptr).c_str()) != 0;
  s.form.smtpLogin = ParseBoolSetting(FormText(r, "EnableSmtpLogin", 20, nullptr).c_str()) != 0;
  s.form.creditBalance =
      ParseBoolSetting(FormText(r, "EnableCreditBalance", 20, nullptr).c_str()) != 0;
  const std::string credits = FormText(r, "CreditsToAdd", 20, nullptr);
  s.creditsToAdd = credits.empty() ? 0 : ParseCredits(credits.c_str());
  s.form.webOptions =
      static_cast<int>(std::strtol(FormText(r, "WebOptions", 20, nullptr).c_str(), nullptr, 10));
  // When the default box is ticked both limits stay 0 and are stored so, and the account therefore
  // follows later changes of the defaults. Copies of today's numbers would not.
  if (FormText(r, "MessageLimitDefault", 20, nullptr).empty()) {
    s.form.dailyLimit = static_cast<int32_t>(
        std::strtol(FormText(r, "MessageLimitPerDay", 20, nullptr).c_str(), nullptr, 10));
    s.form.monthlyLimit = static_cast<int32_t>(
        std::strtol(FormText(r, "MessageLimitPerMonth", 20, nullptr).c_str(), nullptr, 10));
  }
  return s;
}

// Fills the record from the form; "" when every field fit, else the error.
std::string FillRecord(SmsAccountRecord& record, const SaveForm& s, bool keepPassword) {
  // Stops at the first value that does not fit and leaves the record half filled, so a caller must
  // not store it after a non-empty result.
  if (record.SetAccountName(s.form.newName) == 0) return "User name does not fit the record";
  if (record.SetFullName(s.form.fullName) == 0) return "Full name does not fit the record";
  // A kept password leaves the bytes already in the record untouched; the record must then be the
  // stored one, not an empty one.
  if (!keepPassword && record.SetPassword(s.password) == 0)
    return "Password does not fit the record";
  record.SetDailyLimit(s.form.dailyLimit);
  record.SetMonthlyLimit(s.form.monthlyLimit);
  record.SetWebLoginDisabled(s.form.webLogin ? 0 : 1);
  record.SetSmppLoginAllowed(s.form.smppLogin ? 1 : 0);
  record.SetSmtpLoginAllowed(s.form.smtpLogin ? 1 : 0);
  // 0, in records older than the field, means all options: it stays.
  const bool sameAsStored = s.form.webOptions == kWebOptionsAll && record.WebOptionsType() == 0;
  // A missing or non-numeric field arrives as 0 and leaves the stored type alone; other values
  // must be accepted by SetWebOptionsType.
  if (s.form.webOptions != 0 && !sameAsStored && record.SetWebOptionsType(s.form.webOptions) == 0) {
    return "Web options type is not one of the five types";
  }
  if (record.SetForcedSender(s.form.forcedSender) == 0)
    return "Forced sender address does not fit the record";
  if (record.SetAllowedClientAddresses(s.form.allowedAddresses) == 0) {
    return "Allowed client addresses do not fit the record";
  }
  if (record.SetThroughputLimit(s.form.throughput) == 0) {
    return "Throughput limit must be a count, optionally followed by \"/\" and seconds";
  }
  // On the record as it will be stored: a kept password meets a newly
  // ticked SMPP login too.
  std::string error;
  if (CheckSmppPasswordLength(record, error) == 0) return error;
  return {};
}

void SaveAccount(AdminRequest& request, long group) {
  SaveForm s = ReadSaveForm(request);
  SmsAccountForm& form = s.form;
  // Answers the request with the edit page and the posted values; each use returns with it, so a
  // refused step ends the save.
  const auto again = [&](const std::string& message) {
    BuildSmsAccountEditPage(request, group, form, message);
  };
  if (form.newName.empty()) return again("User name is required");
  if (!s.tooLong.empty()) return again(s.tooLong);
  std::string error;
  if (CheckAdminName("User name", form.newName, kSmsAccountNameMax, error) == 0)
    return again(error);
  // Leaving both password fields empty keeps the password of an existing account. If just one is
  // filled, this is false and the comparison below refuses the save.
  const bool keepPassword = !form.oldName.empty() && s.password.empty() && s.confirm.empty();
  if (!keepPassword && SecretsEqual(s.password, s.confirm) == 0) {
    return again("Password fields do not match");
  }
  if (!form.oldName.empty() && RequireModifyPassword(request) == 0) return;

  AccountFileWriter file;
  if (file.Open(true) == 0)
    return again("The account file cannot be opened for changes: nothing was stored");
  SmsAccountRecord existing;
  // True for a new account as well. A change of letter case, "sales" to "Sales", is not a rename
  // here, so it skips the duplicate check, which would otherwise be asked about the account's own
  // name.
  const bool renaming = form.oldName.empty() || EqualsNoCase(form.oldName, form.newName) == 0;
  if (renaming && SMSFindUserRecord(file.handle(), form.newName.c_str(), existing.data()) != 0) {
    return again("User Name already defined");
  }
  SmsAccountRecord record;
  std::string problems;
  const auto note = [&](const std::string& text) {
    if (!problems.empty()) problems += "; ";
    problems += text;
  };
  // The stored record is the starting point of a change, so contents the form does not carry are
  // preserved.
  if (!form.oldName.empty() &&
      SMSFindUserRecord(file.handle(), form.oldName.c_str(), record.data()) != 0) {
    // This comparison is exact, unlike the one for renaming: "sales" to "Sales" also deletes the
    // old record and renames the directory, so that both take the new spelling.
    if (form.oldName != form.newName) {
      // The new record is checked before the old one goes.
      SmsAccountRecord probe = record;
      const std::string fit = FillRecord(probe, s, keepPassword);
      if (!fit.empty()) return again(fit);
      if (SMSDeleteUser(file.handle(), form.oldName.c_str()) == 0) {
        return again("The old account record could not be deleted: nothing was changed");
      }
      // The old record is gone by now, so a failure is noted and the save goes on to store the new
      // record; returning here would leave the account without one.
      if (RenameSmsAccountFiles(form.oldName, form.newName) == 0) {
        note("The account directory could not be renamed");
      }
      if (EqualsNoCase(form.oldName, form.newName) == 0 &&
          WriteInboundRoutingEntry(form.oldName, "") == 0) {
        note("The inbound routing entry of the old name could not be removed");
      }
    }
  } else {
    // Reached for a new account and also when the old name is no longer in the file.
    record = SmsAccountRecord();
  }
  // After a change of name this repeats the fill already tried on the probe, now on the record
  // that is stored.
  const std::string fit = FillRecord(record, s, keepPassword && !form.oldName.empty());
  if (!fit.empty()) return again(fit);
  if (SMSAddUser(file.handle(), record.data()) == 0) {
    return again("The account record could not be stored");
  }
  // The record is in the file from here on, so later failures are noted beside the result and no
  // longer refuse the save.
  if (WriteInboundRoutingEntry(form.newName, form.recipientAddresses) == 0) {
    note("The inbound routing entry could not be written");
  }
  const char* name = form.newName.c_str();
  // Switches only on a difference, so saving an account whose balance is already on does not
  // enable it again.
  if (form.creditBalance != (IsCreditBalanceEnabled(name) != 0)) {
    const int switched =
        form.creditBalance ? EnableCreditBalance(name) : DisableCreditBalance(name);
    if (switched == 0) note("The credit balance could not be switched");
  }
  file.Close();
  // Credits typed while the balance is switched off are ignored.
  if (form.creditBalance && s.creditsToAdd != 0) {
    // Adding is a debit of the negative amount: 50 credits to add become a debit of -50. A
    // negative entry in the form takes credits away.
    const int64_t balance = AdjustUserCreditBalance(name, nullptr, -s.creditsToAdd, kCreditDebit);
    if (balance == kCreditUnavailable) {
      note("The credits could not be added");
    } else {
      DebugLog("AdjustUserCreditBalance #2", "%s", FormatCredits(balance).c_str());
    }
    // The page returned next belongs to an account that now exists under the new name. With the
    // old value its next save would look for a name that may be gone, or try to create the account
    // again.
    form.oldName = form.newName;
    return again(problems.empty() ? "Credits Updated" : problems);
  }
  BuildSmsAccountsPage(request, group, name, problems.empty() ? nullptr : problems.c_str());
}

// Opens the first of the selected accounts. False, with no page built, when none is selected, the
// file cannot be opened or the account has gone; the caller then carries on towards the list page.
bool ShowAccountForEdit(AdminRequest& request, long group) {
  const std::vector<std::string> names = FormNames(request, "DefinedSMSUsers");
  if (names.empty()) return false;
  AccountFileWriter file;
  SmsAccountRecord record;
  if (file.Open(false) == 0 ||
      SMSFindUserRecord(file.handle(), names[0].c_str(), record.data()) == 0) {
    return false;
  }
  // The record is a copy in memory, so the file can be closed before the page is built from it.
  file.Close();
  BuildSmsAccountEditPage(request, group, FormFromRecord(record, names[0]), "");
  return true;
}

}  // namespace

void BuildSmsAccountsPage(AdminRequest& request, long group, const char* selected,
                          const char* message) {
  // Stays open until the end of the function, because the fill callback below reads the records
  // while the page is being built.
  AccountFileWriter file;
  // A file that cannot be opened counts as 0 accounts, which gives the page one empty group.
  const int count = file.Open(false) != 0 ? SMSGetRecordCount(file.handle()) : 0;
  std::vector<AdminListGroup> groups;
  const std::string chosen = selected != nullptr ? selected : "";
  long shownCount = kGroupSize;
  if (count < kSingleGroupBelow) {
    groups.push_back({0, "All Users"});
    shownCount = count;  // one group shows every account
    // A posted group may come from a time when the list was longer: with 1050 accounts left,
    // starting at 1000 would hide the first thousand.
    group = 0;
  } else {
    groups = MakeAdminListGroups(
        count, kGroupSize, [&](long i) { return RecordName(file.handle(), static_cast<int>(i)); },
        chosen, group);
  }
  AdminTemplatePage page;
  page.templateName = "SMSUSERS.HTM";
  page.postUrl = kPostUrl;
  page.quitUrl = "/ADMIN";
  page.errorMessage = message != nullptr ? message : "";
  page.fill = [&](std::string& line, const TemplateEmit& emit) {
    // Tested before the general replacement at the end, since this line also holds the group's
    // number, which must differ from copy to copy.
    if (FindText(line.c_str(), "@@SMSUserGroupText@@") != nullptr) {
      for (const AdminListGroup& g : groups) {
        std::string copy = line;
        ReplacePlaceholderXml(copy, "@@SMSUserGroupTop@@", std::to_string(g.top));
        ReplacePlaceholderXml(copy, "@@SMSUserGroupText@@", g.text);
        // Replaced without XML escaping because the new text is markup. The option is selected
        // when its first index equals the current group.
        if (g.top == group) ReplacePlaceholder(copy, "<OPTION VALUE=", "<OPTION SELECTED VALUE=");
        emit(copy);
      }
      return;
    }
    if (FindText(line.c_str(), "@@DefinedSMSUsers@@") != nullptr) {
      SmsAccountRecord record;
      for (long i = group; i < group + shownCount; ++i) {
        // Ends a last group that is not full: with 2500 accounts the group at 2000 would run to
        // index 2999, but reading stops at 2500.
        if (SMSGetUserRecord(file.handle(), static_cast<int>(i), record.data()) == 0) break;
        const std::string name = record.AccountName();
        const std::string full = record.FullName();
        std::string copy = line;
        // FormNames cuts at this same " - " to get the name back, so the two must be changed
        // together.
        ReplacePlaceholderXml(copy, "@@DefinedSMSUsers@@",
                              full.empty() ? name : name + " - " + full);
        if (!chosen.empty() && EqualsNoCase(name, chosen) != 0) {
          ReplacePlaceholder(copy, "<OPTION>", "<OPTION SELECTED>");
        }
        emit(copy);
      }
      return;
    }
    ReplacePlaceholderXml(line, "@@SMSUserGroupTop@@", std::to_string(group));
    emit(line);
  };
  BuildAdminTemplatePage(request, page);
}

void ProcessAdminRequestPostSMSUsers(AdminRequest& request) {
  DebugLog("ProcessAdminRequestPostSMSUsers", "Debug");
  const long group = FormGroup(request);
  // The buttons are tested in turn and the first one found decides; a request with no known button
  // falls through to the list.
  if (AdminFormPressed(request, "ConfirmDeleteSMSUser")) return ConfirmDelete(request, group);
  if (AdminFormPressed(request, "DeleteSMSUser")) {
    if (RequireDeletePassword(request) == 0) return;
    return BuildSmsAccountDeletePage(request, group, "");
  }
  if (AdminFormPressed(request, "EditSMSUserCancel")) {
    // Cancelling goes back to the list with the edited account selected; for a new account the old
    // name is empty and nothing is selected.
    const std::string old = FormText(request, "OldUserName", kFormTextMax, nullptr);
    return BuildSmsAccountsPage(request, group, old.c_str(), nullptr);
  }
  if (AdminFormPressed(request, "SaveSMSUser")) return SaveAccount(request, group);
  // Needs a selected account as well as the button; an edit without a selection ends at the plain
  // list.
  if (AdminFormPressed(request, "DefinedSMSUsers") && AdminFormPressed(request, "EditSMSUser")) {
    if (RequireModifyPassword(request) == 0) return;
    if (ShowAccountForEdit(request, group)) return;
  }
  if (AdminFormPressed(request, "CreateSMSUser")) {
    // The empty old name in this form is what later makes SaveAccount create an account.
    SmsAccountForm fresh;
    return BuildSmsAccountEditPage(request, group, fresh, "");
  }
  BuildSmsAccountsPage(request, group, nullptr, nullptr);
}

// The MMS subscriber pages of the administration area (/ADMIN/USERS): the
// list in groups of 10,000 (one "All Users" group below 11,000), the edit
// page with the relay's limits and the usage statistics, the deletion
// page, and the forms posted back.  Records are Ardent's; a change holds
// Ardent's writer open from its checks to its last step and keeps the
// fields the relay stores in the record.
#include <cstdlib>
#include <string>
#include <vector>

#include "core/accounts/mms_subscribers.h"
#include "core/base/debug_log.h"
#include "core/base/file_utils.h"
#include "core/base/placeholders.h"
#include "core/base/text_utils.h"
#include "core/base/usage_statistics.h"
#include "core/gateway/gateway_settings.h"
#include "gateway/web/admin_login.h"
#include "gateway/web/admin_sql.h"
#include "gateway/web/request_params.h"
#include "gateway/web/web_admin.h"
#include "platform/file_names.h"

namespace {

constexpr long kGroupSize = 10000;
constexpr int kSingleGroupBelow = 11000;
// Counts the terminator too, which is why 251 stands for 250 characters.
constexpr size_t kFieldSize = 251;  // the form's fields: 250 characters
constexpr const char* kLogName = "ProcessAdminRequestUsers";
constexpr const char* kPostLogName = "ProcessAdminRequestPostUsers";

// One subscriber as the list shows it.
struct ListedSubscriber {
  std::string number;
  std::string fullName;
};

// Every subscriber in the store's order, through Daltry when it is bound,
// else through Ardent's listing.  `from` and `count` choose a range.
std::vector<ListedSubscriber> ReadSubscribers(long from, long count, const char* what) {
  std::vector<ListedSubscriber> out;
  MmsSubscriber record;
  // Which store is read depends only on whether Daltry is bound. When it is bound but its database
  // does not open, the list is empty and Ardent is not tried.
  if (const DaltryLibrary* daltry = GetAdminSQLLibrary()) {
    void* db = daltry->sqlMirelOpenUserDB();
    if (db == nullptr) return out;
    DebugLog(kLogName, "Begin processing %s", what);
    // Ends at the range's end or at the first index without a record, whichever comes first. From
    // 10000 with a count of 10000, a store of 10500 records gives 500 entries. `record` is one
    // buffer filled anew on each pass, so the texts are copied out before the next read.
    for (long i = from;
         i < from + count && daltry->sqlMirelGetUserRecord(db, static_cast<int>(i), record.data());
         ++i)
      out.push_back({record.Number(), record.FullName()});
    DebugLog(kLogName, "Done processing %s", what);
    daltry->sqlMirelCloseUserDB(db);
    return out;
  }
  unsigned char handle[kArdentHandleSize];
  // A store that cannot be opened looks to the caller like one without subscribers.
  if (!MirelOpenUserFile(handle, kHaldenRead)) return out;
  for (long i = from;
       i < from + count && MirelGetUserRecord(handle, static_cast<int>(i), record.data()); ++i)
    out.push_back({record.Number(), record.FullName()});
  MirelCloseUserFile(handle);
  return out;
}

// A field of the form body (at most 250 characters), empty when missing.
std::string FormText(const AdminRequest& request, const char* name) {
  // The buffer is zero-filled and one byte larger than the size passed on, so the text is
  // terminated in any case. Returning through c_str() drops the unused rest.
  std::string value(kFieldSize + 1, '\0');
  // A missing field and an empty one give the same result; SaveSubscriber relies on this to read a
  // check box that was left clear.
  if (!GetFormParameter(request.text, name, value.data(), kFieldSize)) return {};
  return value.c_str();
}

// Every value of a repeated form field, each cut at its first " - ",
// empty ones left out.
std::vector<std::string> FormValues(const AdminRequest& request, const char* name) {
  std::vector<std::string> values;
  std::string value(kFieldSize, '\0');
  for (int n = 1;; ++n) {
    // The first value comes from GetFormParameter, the following ones by their number from 2
    // upwards. Only a missing value ends the loop; an empty one is skipped and the search goes on.
    const int found = n == 1
                          ? GetFormParameter(request.text, name, value.data(), kFieldSize - 1)
                          : GetFormParameterN(request.text, name, n, value.data(), kFieldSize - 1);
    if (!found) break;
    std::string text = value.c_str();
    // Undoes the list's own display form: ProcessAdminRequestUsers shows "12345 - Front Desk", the
    // browser posts that text back, and "12345" is what the store knows. Cutting at the first " -
    // " leaves names that contain one themselves harmless.
    const size_t cut = text.find(" - ");
    if (cut != std::string::npos) text.resize(cut);
    if (!text.empty()) values.push_back(text);
  }
  return values;
}

uint32_t DefaultLimit(const char* key) {
  // BuildEditPage treats a result of 0 as "no default set".
  return ParseLeadingNumber(ReadMirelKey(key, "", 32).c_str());
}

// What the edit page shows.
struct EditValues {
  // An empty oldNumber marks a subscriber still to be created. The structure also carries rejected
  // input back to the form, so a failed save does not lose what was typed.
  std::string oldNumber, newNumber, alias, fullName;
  // Zero in either one stands for the defaults while these are in force.
  uint32_t daily = 0, monthly = 0;
};

// Serves new subscribers, stored ones and forms sent back with an error in `message`. The values
// come from `v` alone, not from the store, so a rejected form shows the posted values.
void BuildEditPage(AdminRequest& request, long group, const EditValues& v,
                   const std::string& message) {
  const uint32_t defaultDaily = DefaultLimit("DefaultMsgLimitPerDay");
  const uint32_t defaultMonthly = DefaultLimit("DefaultMsgLimitPerMonth");
  // Limits count only when both defaults are set; with one missing, the page's limit section is
  // switched off and the stored values are passed through unchanged.
  const bool limitsInForce = defaultDaily != 0 && defaultMonthly != 0;
  // One zero is enough to put both limits on the defaults. With defaults of 100 and 1000, stored
  // limits 0/0, 50/0 and 100/1000 all show 100/1000 with the box checked, while 50/1000 shows as
  // it is with the box clear.
  const bool defaultsApply =
      limitsInForce &&
      (v.daily == 0 || v.monthly == 0 || (v.daily == defaultDaily && v.monthly == defaultMonthly));
  std::vector<std::string> stats;
  // A subscriber not yet created has no directory to look in. The pattern asks for a file of any
  // year first, so the yearly lines are built only when there is something to sum up.
  if (!v.oldNumber.empty()) {
    const std::string dir = GetMMSUserDirectory(v.oldNumber);
    if (!dir.empty() && CheckFileExists(dir + v.oldNumber + "-*.QTA")) {
      // The directory is joined without a separator, so it has to end in one. For number 12345 and
      // year 2020 the file name is "12345-2020.QTA".
      stats = UsageStatisticsLines(
          [&](int year) { return dir + v.oldNumber + "-" + std::to_string(year) + ".QTA"; });
    }
  }
  AdminTemplatePage page;
  page.templateName = "NEWUSER.HTM";
  page.postUrl = "/ADMIN/USERS";
  page.quitUrl = "/ADMIN/USERS";
  page.errorMessage = message;
  page.conditions["MessageLimitEnabled"] = limitsInForce;
  page.conditions["UserStats"] = !stats.empty();
  page.fill = [&](std::string& line, const TemplateEmit& emit) {
    // A true result means the line was a statistics line and has been dealt with; emitting it
    // again below would show the raw placeholder.
    if (EmitLinePerValue(line, "@@UserStatsEntry@@", stats, emit)) return;
    ReplacePlaceholderXml(line, "@@UserGroupTop@@", std::to_string(group));
    ReplacePlaceholderXml(line, "@@OldPhoneNumber@@", v.oldNumber);
    ReplacePlaceholderXml(line, "@@NewPhoneNumber@@", v.newNumber);
    ReplacePlaceholderXml(line, "@@Alias@@", v.alias);
    ReplacePlaceholderXml(line, "@@FullName@@", v.fullName);
    // The stored password is not sent to the browser. SaveSubscriber takes two empty password
    // fields of an existing subscriber as "keep the old one".
    ReplacePlaceholderXml(line, "@@Password@@", "");
    ReplacePlaceholderXml(line, "@@DefaultMessageLimitPerDay@@", std::to_string(defaultDaily));
    ReplacePlaceholderXml(line, "@@DefaultMessageLimitPerMonth@@", std::to_string(defaultMonthly));
    ReplacePlaceholderXml(line, "@@MessageLimitPerDay@@",
                          std::to_string(defaultsApply ? defaultDaily : v.daily));
    ReplacePlaceholderXml(line, "@@MessageLimitPerMonth@@",
                          std::to_string(defaultsApply ? defaultMonthly : v.monthly));
    ReplacePlaceholderXml(line, "@@CheckedIfMessageLimitDefault@@", defaultsApply ? "CHECKED" : "");
    emit(line);
  };
  BuildAdminTemplatePage(request, page);
}

// Both numbers start out the same, so SaveSubscriber sees a change of number only when the
// administrator edits the new one.
EditValues ValuesOf(const MmsSubscriber& record) {
  EditValues v;
  v.oldNumber = record.Number();
  v.newNumber = record.Number();
  v.alias = record.Alias();
  v.fullName = record.FullName();
  v.daily = record.DailyLimit();
  v.monthly = record.MonthlyLimit();
  return v;
}

void DeleteSubscribers(AdminRequest& request, long group) {
  // Collects the failures of all chosen subscribers; one that fails does not stop the others, and
  // the list page shows the texts together.
  std::string failed;
  {
    // The enclosing block ends the writer's life before ProcessAdminRequestUsers reads the store
    // again for the list.
    MirelUserWriter writer;
    if (!writer.Open()) {
      failed = "The subscriber database could not be opened; nothing was deleted";
    } else {
      for (const std::string& number : FormValues(request, "UsersToDelete")) {
        MmsSubscriber record;
        // A number that is no longer there, perhaps deleted from another browser, is passed over
        // without a message.
        if (!writer.Find(number, record)) continue;
        const std::string alias = record.Alias();
        // The alias entry goes only if it still leads to this number; otherwise another subscriber
        // would lose an alias that is now theirs. The alias is read from the record, so this has
        // to come before the record's deletion.
        if (!alias.empty() && EqualsNoCase(writer.FindAlias(alias), number))
          writer.DeleteAlias(alias);
        if (!writer.Delete(number)) {
          failed += "Subscriber " + number + " could not be deleted. ";
          // While the record still stands, its directory is kept as well.
          continue;
        }
        const std::string dir = GetMMSUserDirectory(number);
        DeleteDirectoryTree(dir);
        // Judged by what is left on disk, so a subscriber who never had a directory counts as
        // done. An empty path, meaning none could be worked out, is reported.
        if (dir.empty() || IsDirectory(dir))
          failed += "The directory of " + number + " could not be removed. ";
      }
    }
  }
  DebugLog(kPostLogName, "Deleted users");
  ProcessAdminRequestUsers(request, group, nullptr, failed.empty() ? nullptr : failed.c_str());
}

// The first text of a posted subscriber that does not fit its field or
// could lead out of the subscriber directories.
std::string CheckPostedTexts(const std::string& number, const std::string& alias,
                             const std::string& password, const std::string& fullName) {
  // The checks stop at the first text that fails, and an empty result means that all four fit.
  // Lengths are counted in bytes.
  if (number.size() > kMmsNumberMax) return "Phone number is too long (at most 50 characters)";
  // The number becomes part of a directory path and of the usage file names, hence a stricter rule
  // than for the alias.
  if (!IsSafeSubscriberNumber(number)) return "Phone number holds characters a number cannot have";
  if (alias.size() > kMmsAliasMax) return "Alias is too long (at most 50 characters)";
  // The cast matters where char is signed: byte 0xE9 would be -23 there and count as a control
  // character, though it belongs to an accented letter. A tab (0x09) is refused, a space (0x20)
  // passes.
  for (char c : alias)
    if (static_cast<unsigned char>(c) < 0x20) return "Alias holds control characters";
  if (password.size() > kMmsPasswordMax) return "Password is too long (at most 50 characters)";
  if (fullName.size() > kMmsFullNameMax) return "Full name is too long (at most 100 characters)";
  return {};
}

// Runs in two halves. Up to the password rule everything only reads and compares, so each early
// return leaves the store as it was; after it come the changes, whose failures are collected in
// `failed`. A new check therefore belongs in the first half.
void SaveSubscriber(AdminRequest& request, long group) {
  EditValues v;
  v.oldNumber = FormText(request, "OldPhoneNumber");
  v.newNumber = FormText(request, "NewPhoneNumber");
  v.alias = FormText(request, "Alias");
  v.fullName = FormText(request, "FullName");
  const std::string password = FormText(request, "Password");
  const std::string confirm = FormText(request, "ConfirmPassword");
  // With the box checked both limits stay 0, which BuildEditPage shows as the defaults, so the
  // subscriber follows later changes of those defaults.
  if (FormText(request, "MessageLimitDefault").empty()) {
    v.daily = ParseLeadingNumber(FormText(request, "MessageLimitPerDay").c_str());
    v.monthly = ParseLeadingNumber(FormText(request, "MessageLimitPerMonth").c_str());
  }
  if (v.newNumber.empty() || v.alias.empty()) {
    BuildEditPage(request, group, v, "Phone number and alias names are required");
    return;
  }
  // Keeping needs an existing subscriber and both fields empty. If only one of the two is filled
  // in, the comparison below reports the mismatch.
  const bool keepPassword = !v.oldNumber.empty() && password.empty() && confirm.empty();
  if (!keepPassword && password != confirm) {
    BuildEditPage(request, group, v, "Password fields do not match");
    return;
  }
  const std::string bad = CheckPostedTexts(v.newNumber, v.alias, password, v.fullName);
  if (!bad.empty()) {
    BuildEditPage(request, group, v, bad);
    return;
  }
  // Opened only after the checks that need no store, and then held so that the lookups and the
  // changes work through the same open writer.
  MirelUserWriter writer;
  if (!writer.Open()) {
    BuildEditPage(request, group, v,
                  "The subscriber database could not be opened; nothing was saved");
    return;
  }
  MmsSubscriber old;
  const bool hasOld = !v.oldNumber.empty() && writer.Find(v.oldNumber, old);
  // A number that differs only in case is no change: "a12" posted for "A12" skips the lookup
  // below, which could find the subscriber's own record and refuse the save.
  const bool numberChanges = v.oldNumber.empty() || !EqualsNoCase(v.oldNumber, v.newNumber);
  MmsSubscriber existing;
  if (numberChanges && writer.Find(v.newNumber, existing)) {
    // Closed before the page is sent, so that the store is not held while the browser receives it.
    // The other early returns do the same.
    writer.Close();
    BuildEditPage(request, group, v, "Phone number already defined");
    return;
  }
  // An unchanged alias is not looked up, since FindAlias would name this very subscriber as its
  // owner. Without an old record the alias is always looked up.
  const bool aliasChanges = !hasOld || !EqualsNoCase(old.Alias(), v.alias);
  const std::string owner = aliasChanges ? writer.FindAlias(v.alias) : std::string();
  if (!owner.empty()) {
    writer.Close();
    BuildEditPage(request, group, v, "Alias " + v.alias + " already in use by " + owner);
    return;
  }
  // Asked last, once the form is known to be acceptable. Testing the rule separately from sending
  // the answer leaves room to close the writer in between.
  if (!v.oldNumber.empty() && PasswordRuleHolds(request, kAdminPasswordModifyKey) == 0) {
    writer.Close();
    SendAdminLoginRequired(request, kAdminModifyRealm);
    return;
  }
  // The old record is the starting point: what the relay keeps in it stays.
  MmsSubscriber record = hasOld ? old : MmsSubscriber();
  std::string failed;
  if (hasOld && numberChanges) {
    if (!writer.Delete(v.oldNumber)) failed += "The old subscriber could not be deleted. ";
    // The old number's directory is removed, not moved, so the usage files BuildEditPage reads
    // there do not follow to the new number.
    DeleteDirectoryTree(GetMMSUserDirectory(v.oldNumber));
  }
  // Uses the alias from the old record, as `v` already holds the new one.
  if (hasOld && !old.Alias().empty() && aliasChanges) writer.DeleteAlias(old.Alias());
  record.SetNumber(v.newNumber);
  record.SetAlias(v.alias);
  record.SetFullName(v.fullName);
  // Left out, the copied record goes on holding the password it had.
  if (!keepPassword) record.SetPassword(password);
  record.SetLimits(v.daily, v.monthly);
  // The alias is added only once the record is stored, so a failed store does not add an alias
  // leading to a number without a record.
  if (!writer.Store(record))
    failed += "The subscriber record could not be stored. ";
  else if (!writer.AddAlias(v.alias, v.newNumber))
    failed += "The alias could not be stored. ";
  // Has to precede the list page, which opens the store again for reading.
  writer.Close();
  ProcessAdminRequestUsers(request, group, v.newNumber.c_str(),
                           failed.empty() ? nullptr : failed.c_str());
}

// Deletes nothing: it shows the numbers chosen in "DefinedUsers" for confirmation. The page posts
// them back as "UsersToDelete", the field DeleteSubscribers reads, so the two field names must
// stay in step with DELUSER.HTM.
void BuildMMSUserDeletePage(AdminRequest& request, long group, const char* message) {
  const std::vector<std::string> numbers = FormValues(request, "DefinedUsers");
  AdminTemplatePage page;
  page.templateName = "DELUSER.HTM";
  page.postUrl = "/ADMIN/USERS";
  page.quitUrl = "/ADMIN/USERS";
  page.errorMessage = message != nullptr ? message : "";
  page.fill = [&](std::string& line, const TemplateEmit& emit) {
    if (EmitLinePerValue(line, "@@UsersToDelete@@", numbers, emit)) return;
    ReplacePlaceholderXml(line, "@@UserGroupTop@@", std::to_string(group));
    emit(line);
  };
  BuildAdminTemplatePage(request, page);
}

}  // namespace

// Shows the list, and is also where the other actions end, with their outcome in `message`. Either
// pointer may be null, meaning nothing to preselect or nothing to report.
void ProcessAdminRequestUsers(AdminRequest& request, long group, const char* selectedNumber,
                              const char* message) {
  const std::string selected = selectedNumber != nullptr ? selectedNumber : "";
  const long count = MirelGetUserCount();
  // The groups: their first index and their first and last numbers.
  std::vector<AdminListGroup> groups;
  if (count < kSingleGroupBelow) {
    groups.push_back({0, "All Users"});
  } else {
    // Naming the groups by their first and last numbers takes the whole list, a cost paid only
    // when there is more than one group.
    const std::vector<ListedSubscriber> all = ReadSubscribers(0, count, "@@UserGroupText@@");
    groups = MakeAdminListGroups(
        static_cast<long>(all.size()), kGroupSize,
        [&](long i) { return all[static_cast<size_t>(i)].number; }, selected, group);
  }
  const std::vector<ListedSubscriber> shown =
      ReadSubscribers(group, kGroupSize, "@@DefinedUsers@@");
  AdminTemplatePage page;
  page.templateName = "USERS.HTM";
  page.postUrl = "/ADMIN/USERS";
  page.quitUrl = "/ADMIN";
  page.errorMessage = message != nullptr ? message : "";
  page.fill = [&](std::string& line, const TemplateEmit& emit) {
    if (FindText(line.c_str(), "@@UserGroupText@@") != nullptr) {
      for (const AdminListGroup& g : groups) {
        std::string copy = line;
        // Marks the current group only when there is a choice. The text must match the template's
        // letter for letter, or the option stays unmarked.
        if (g.top == group && groups.size() > 1)
          ReplacePlaceholder(copy, "<OPTION VALUE=", "<OPTION SELECTED VALUE=");
        ReplacePlaceholderXml(copy, "@@UserGroupTop@@", std::to_string(g.top));
        ReplacePlaceholderXml(copy, "@@UserGroupText@@", g.text);
        emit(copy);
      }
      return;
    }
    if (FindText(line.c_str(), "@@DefinedUsers@@") != nullptr) {
      for (const ListedSubscriber& s : shown) {
        std::string copy = line;
        if (!selected.empty() && EqualsNoCase(s.number, selected))
          ReplacePlaceholder(copy, "<OPTION>", "<OPTION SELECTED>");
        // FormValues cuts this text back to the number at " - ", so the separator must be the same
        // in both places.
        ReplacePlaceholderXml(copy, "@@DefinedUsers@@",
                              s.fullName.empty() ? s.number : s.number + " - " + s.fullName);
        emit(copy);
      }
      return;
    }
    ReplacePlaceholderXml(line, "@@UserGroupTop@@", std::to_string(group));
    emit(line);
  };
  BuildAdminTemplatePage(request, page);
}

void ProcessAdminRequestPostUsers(AdminRequest& request) {
  DebugLog(kPostLogName, "Debug");
  // A missing or non-numeric group gives 0, the first group.
  const long group = std::strtol(FormText(request, "UserGroup").c_str(), nullptr, 10);
  if (AdminFormPressed(request, "ConfirmDeleteUser")) {
    // A result of 0 means the request has been answered with the login demand, so nothing more may
    // be sent. Both delete steps ask, since each arrives as a request of its own.
    if (RequireDeletePassword(request) == 0) return;
    DeleteSubscribers(request, group);
    return;
  }
  if (AdminFormPressed(request, "DeleteUser")) {
    if (RequireDeletePassword(request) == 0) return;
    BuildMMSUserDeletePage(request, group, nullptr);
    return;
  }
  if (AdminFormPressed(request, "EditUserCancel")) {
    // Empty when a new subscriber was being entered; the list then opens with nothing selected.
    const std::string old = FormText(request, "OldPhoneNumber");
    ProcessAdminRequestUsers(request, group, old.c_str(), nullptr);
    return;
  }
  if (AdminFormPressed(request, "SaveUser")) {
    SaveSubscriber(request, group);
    return;
  }
  // Both the selection and the button are needed. Of several chosen subscribers only the first is
  // edited, and if its record is gone control runs on to the tests below and ends at the plain
  // list.
  if (AdminFormPressed(request, "DefinedUsers") && AdminFormPressed(request, "EditUser")) {
    if (RequireModifyPassword(request) == 0) return;
    const std::vector<std::string> chosen = FormValues(request, "DefinedUsers");
    MmsSubscriber record;
    if (!chosen.empty() && MirelFindUserRecord(chosen.front().c_str(), record.data())) {
      EditValues v = ValuesOf(record);
      v.oldNumber = chosen.front();
      BuildEditPage(request, group, v, "");
      return;
    }
  }
  if (AdminFormPressed(request, "FindUser") && AdminFormPressed(request, "FindUserText")) {
    const std::string text = FormText(request, "FindUserText");
    MmsSubscriber record;
    char number[kMmsUserTextSize] = "";
    // The text is tried as a number first, then as an alias that yields the number for a second
    // lookup. If it is one subscriber's number and another's alias, the number wins.
    if (MirelFindUserRecord(text.c_str(), record.data()) ||
        (MirelFindAlias(text.c_str(), number) && MirelFindUserRecord(number, record.data()))) {
      BuildEditPage(request, group, ValuesOf(record), "");
      return;
    }
    // The joined text is a temporary that lives until the call returns, which is long enough
    // because the callee copies the message into its page.
    ProcessAdminRequestUsers(request, group, nullptr, ("User " + text + " not found").c_str());
    return;
  }
  if (AdminFormPressed(request, "CreateUser")) {
    BuildEditPage(request, group, EditValues(), "");
    return;
  }
  // Reached when no known button was posted, or when an edit found no record.
  ProcessAdminRequestUsers(request, group, nullptr, nullptr);
}

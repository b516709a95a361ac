// The relay's administration pages under "/ADMIN": the start page, the
// subscriber list in groups of 1000 (one "All Users" group below 1100), the
// form that creates or changes one subscriber (with its monthly message
// counts), the delete confirmation, and the forms posted back.  Templates
// and their other files are in "MIRELADMIN" beside the program.
//
// Subscribers are Ardent's; a change holds Ardent's writer open from its
// checks to its last step, stores the new record before it removes the old
// one, and keeps the fields the relay itself keeps in the record.  Changes
// come only as form POSTs from the relay's own pages (relay_pages.h); a
// number becomes a record or a directory only in "+digits" form.
#include <cstdlib>
#include <string>
#include <vector>

#include "core/accounts/mms_subscribers.h"
#include "core/base/file_utils.h"
#include "core/base/placeholders.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "core/base/usage_statistics.h"
#include "relay/core/relay_logs.h"
#include "relay/web/relay_handlers.h"
#include "relay/web/relay_http.h"
#include "relay/web/relay_pages.h"

namespace {

// Answers the browser with pages filled from templates and turns posted forms into changes of
// subscriber records. ProcessAdminRequest admits the caller and chooses by path; a post to the
// users path is then sorted by the button that was pressed. Each page function sets up an
// AdminTemplatePage, whose fill callback gets a template line and emits it once, several times or
// not at all, and SendPage builds the answer from it. Nothing is remembered here between requests:
// the list group and the subscriber's old number come back as form fields. DeleteSubscribers and
// SaveSubscriber change records through a MirelUserWriter and end with the list or the form
// showing what went wrong.
constexpr long kGroupSize = 1000;
constexpr long kSingleGroupBelow = 1100;
constexpr const char* kTag = "ProcessAdminRequest";
constexpr const char* kPostUsersTag = "ProcessAdminRequestPostUsers";
constexpr const char* kFormNotFound = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";

struct ListedSubscriber {
  std::string number;
  std::string fullName;
};

// Subscribers `from` .. `from + count - 1` in Ardent's order.
std::vector<ListedSubscriber> ReadSubscribers(long from, long count) {
  // A file that does not open gives an empty list, and the first record that cannot be read ends
  // the loop, so a range past the end simply comes back shorter. The texts are copied out, which
  // lets the handle be closed before a page is built.
  std::vector<ListedSubscriber> out;
  unsigned char handle[kArdentHandleSize];
  if (!MirelOpenUserFile(handle, kHaldenRead)) return out;
  MmsSubscriber record;
  for (long i = from;
       i < from + count && MirelGetUserRecord(handle, static_cast<int>(i), record.data()); ++i)
    out.push_back({record.Number(), record.FullName()});
  MirelCloseUserFile(handle);
  return out;
}

// The default answer for a missing template is a bare 404; the index page replaces it with its
// own.
AdminTemplatePage MakePage(const char* name, const char* postUrl, const char* quitUrl,
                           const std::string& error) {
  AdminTemplatePage page;
  page.templateName = name;
  page.postUrl = postUrl;
  page.quitUrl = quitUrl;
  page.errorMessage = error;
  page.missingAnswer = kFormNotFound;
  return page;
}

void SendPage(AdminRequest& request, const AdminTemplatePage& page) {
  BuildTemplatePage(request, page, GetRelayPageDirectory(kMirelAdminDir));
}

void SendAdminIndexPage(AdminRequest& request) {
  AdminTemplatePage page = MakePage("INDEX.HTM", "/ADMIN", "/ADMIN", "");
  page.missingAnswer = kTemplateFileNotFound;
  SendPage(request, page);
}

// `group` is the index of the first subscriber shown, not a group's ordinal: 2000 shows
// subscribers 2000 to 2999. `selected` is the number to highlight, empty for none.
void SendAdminUsersPage(AdminRequest& request, long group, const std::string& selected,
                        const std::string& error) {
  const long count = MirelGetUserCount();
  std::vector<AdminListGroup> groups;
  // 1099 subscribers still make one group; from 1100 on all numbers are read to label the groups.
  if (count < kSingleGroupBelow) {
    groups.push_back({0, "All Users"});
  } else {
    const std::vector<ListedSubscriber> all = ReadSubscribers(0, count);
    // The size of the list that was read bounds the index, not `count`, since fewer records may
    // have been readable than were counted.
    groups = MakeAdminListGroups(
        static_cast<long>(all.size()), kGroupSize,
        [&](long i) { return all[static_cast<size_t>(i)].number; }, selected, group);
  }
  const std::vector<ListedSubscriber> shown = ReadSubscribers(group, kGroupSize);
  AdminTemplatePage page = MakePage("USERS.HTM", "/ADMIN/USERS", "/ADMIN", error);
  // The two option lines are repeated per entry and must be handled before the general replacement
  // at the end. @@UserGroupTop@@ means each group's own start on the group line but the shown
  // group elsewhere; replacing it first would give every option the same value.
  page.fill = [&](std::string& line, const TemplateEmit& emit) {
    if (FindText(line.c_str(), "@@UserGroupText@@") != nullptr) {
      for (const AdminListGroup& g : groups) {
        std::string copy = line;
        // The mark is set by exact text, so the template has to write the option as "<OPTION
        // VALUE=" for the current group to be preselected.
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
        ReplacePlaceholderXml(copy, "@@DefinedUsers@@",
                              s.fullName.empty() ? s.number : s.number + " - " + s.fullName);
        emit(copy);
      }
      return;
    }
    ReplacePlaceholderXml(line, "@@UserGroupTop@@", std::to_string(group));
    emit(line);
  };
  SendPage(request, page);
}

// What the form shows.
struct EditValues {
  // An empty oldNumber stands for a new subscriber. On a change it names the record being edited,
  // even when newNumber has been typed over.
  std::string oldNumber, newNumber, alias, fullName;
  // Zero stands for the relay's default limit; saving with the default box ticked stores zeros.
  uint32_t daily = 0, monthly = 0;
};

// Both numbers start out equal, so a form saved without touching the number is later seen as no
// change of number.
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

// The monthly counts of a subscriber from its yearly quota files.
std::vector<std::string> SubscriberStatistics(const std::string& number) {
  // The number becomes part of a path and of a wildcard pattern below, so anything but an
  // international number stops here. An empty result also switches off the UserStats part of the
  // form.
  if (IsInternationalNumber(number) == 0) return {};
  const std::string dir = GetMMSUserDirectory(number);
  if (dir.empty() || CheckFileExists(dir + number + "-*.QTA") == 0) return {};
  return UsageStatisticsLines(
      [&](int year) { return dir + number + "-" + std::to_string(year) + ".QTA"; });
}

// Serves a new subscriber, an existing one and a refused save alike; in the last case `v` holds
// what was typed, so it is not lost.
void SendAdminEditUserPage(AdminRequest& request, long group, const EditValues& v,
                           const std::string& error) {
  const uint32_t defaultDaily = ParseLeadingNumber(ReadMirelKey("DefaultMsgLimitPerDay").c_str());
  const uint32_t defaultMonthly =
      ParseLeadingNumber(ReadMirelKey("DefaultMsgLimitPerMonth").c_str());
  // Limits appear on the form only when both defaults are set; one of them at zero switches the
  // section off.
  const bool enabled = defaultDaily != 0 && defaultMonthly != 0;
  // With defaults of 50 and 1000, stored limits of 0/0 or 50/1000 tick the default box and show 50
  // and 1000, while 20/1000 leaves it clear and shows 20 and 1000. A single zero is enough to
  // count as default.
  const bool defaults = enabled && (v.daily == 0 || v.monthly == 0 ||
                                    (v.daily == defaultDaily && v.monthly == defaultMonthly));
  // Looked up by the old number, because after a refused change of number the counts still lie
  // under that one.
  const std::vector<std::string> stats =
      v.oldNumber.empty() ? std::vector<std::string>() : SubscriberStatistics(v.oldNumber);
  AdminTemplatePage page = MakePage("NEWUSER.HTM", "/ADMIN/USERS", "/ADMIN/USERS", error);
  page.conditions["MessageLimitEnabled"] = enabled;
  page.conditions["UserStats"] = !stats.empty();
  page.fill = [&](std::string& line, const TemplateEmit& emit) {
    if (EmitLinePerValue(line, "@@UserStatsEntry@@", stats, emit)) return;
    ReplacePlaceholderXml(line, "@@UserGroupTop@@", std::to_string(group));
    ReplacePlaceholderXml(line, "@@OldPhoneNumber@@", v.oldNumber);
    ReplacePlaceholderXml(line, "@@NewPhoneNumber@@", v.newNumber);
    ReplacePlaceholderXml(line, "@@Alias@@", v.alias);
    ReplacePlaceholderXml(line, "@@FullName@@", v.fullName);
    // The form never shows a password.
    ReplacePlaceholderXml(line, "@@Password@@", "");
    ReplacePlaceholderXml(line, "@@DefaultMessageLimitPerDay@@", std::to_string(defaultDaily));
    ReplacePlaceholderXml(line, "@@DefaultMessageLimitPerMonth@@", std::to_string(defaultMonthly));
    ReplacePlaceholderXml(line, "@@MessageLimitPerDay@@",
                          std::to_string(defaults ? defaultDaily : v.daily));
    ReplacePlaceholderXml(line, "@@MessageLimitPerMonth@@",
                          std::to_string(defaults ? defaultMonthly : v.monthly));
    ReplacePlaceholderXml(line, "@@CheckedIfMessageLimitDefault@@", defaults ? "CHECKED" : "");
    emit(line);
  };
  SendPage(request, page);
}

// Changes nothing yet: the numbers chosen as DefinedUsers are listed for confirmation, and the
// confirming post brings them as UsersToDelete.
void SendAdminDeleteUsersPage(AdminRequest& request, long group, const std::string& error) {
  const std::vector<std::string> numbers = RelayFormValues(request, "DefinedUsers");
  AdminTemplatePage page = MakePage("DELUSER.HTM", "/ADMIN/USERS", "/ADMIN/USERS", error);
  page.fill = [&](std::string& line, const TemplateEmit& emit) {
    if (EmitLinePerValue(line, "@@UsersToDelete@@", numbers, emit)) return;
    ReplacePlaceholderXml(line, "@@UserGroupTop@@", std::to_string(group));
    emit(line);
  };
  SendPage(request, page);
}

void DeleteSubscribers(AdminRequest& request, long group) {
  std::string failed;
  {
    // The inner block ends the writer's life before SendAdminUsersPage opens the user file for
    // reading.
    MirelUserWriter writer;
    if (!writer.Open()) {
      failed = "The subscriber database could not be opened; nothing was deleted";
    } else {
      for (const std::string& number : RelayFormValues(request, "UsersToDelete")) {
        MmsSubscriber record;
        // A number that is no longer in the database is passed over without an error, as after a
        // confirmation sent twice.
        if (!writer.Find(number, record)) continue;
        // Copied now, since it is needed once the record is gone.
        const std::string alias = record.Alias();
        // When the record stays, its alias and directory stay too; the remaining numbers are still
        // processed.
        if (!writer.Delete(number)) {
          failed += "Subscriber " + number + " could not be deleted. ";
          continue;
        }
        // The alias is removed only if it still leads to this number, so one that now belongs to
        // another subscriber survives.
        if (!alias.empty() && EqualsNoCase(writer.FindAlias(alias), number))
          writer.DeleteAlias(alias);
        DeleteSubscriberDirectory(number);
      }
    }
  }
  RelayDebugLog(kPostUsersTag, "Deleted users");
  SendAdminUsersPage(request, group, "", failed);
}

// The first text of a posted subscriber that does not fit its field or
// is no number a subscriber may have.
std::string CheckPostedTexts(const std::string& number, const std::string& alias,
                             const std::string& password, const std::string& fullName) {
  // Returns the first complaint, or an empty string when all texts fit. The number's length is
  // tested before its form.
  if (number.size() > kMmsNumberMax) return "Phone number is too long (at most 50 characters)";
  if (IsInternationalNumber(number) == 0)
    return "Invalid format for phone number, please use international format "
           "(+CountryCodePhoneNumber)";
  if (alias.size() > kMmsAliasMax) return "Alias is too long (at most 50 characters)";
  // The cast matters where char is signed: the UTF-8 lead byte 0xC3 would read as -61 and be
  // refused as a control character.
  for (char c : alias)
    if (static_cast<unsigned char>(c) < 0x20) return "Alias holds control characters";
  if (password.size() > kMmsPasswordMax) return "Password is too long (at most 50 characters)";
  if (fullName.size() > kMmsFullNameMax) return "Full name is too long (at most 100 characters)";
  return {};
}

// The checks run before the first write, and a refused text, number or alias brings the form back
// with `v`. The password is not part of `v`, so it has to be typed again.
void SaveSubscriber(AdminRequest& request, long group) {
  EditValues v;
  v.oldNumber = RelayFormText(request, "OldPhoneNumber");
  v.newNumber = RelayFormText(request, "NewPhoneNumber");
  v.alias = RelayFormText(request, "Alias");
  v.fullName = RelayFormText(request, "FullName");
  const std::string password = RelayFormText(request, "Password");
  const std::string confirm = RelayFormText(request, "ConfirmPassword");
  // With the default box ticked both limits stay zero, whatever the number fields hold.
  if (!RelayFormPressed(request, "MessageLimitDefault")) {
    v.daily = ParseLeadingNumber(RelayFormText(request, "MessageLimitPerDay").c_str());
    v.monthly = ParseLeadingNumber(RelayFormText(request, "MessageLimitPerMonth").c_str());
  }
  if (v.newNumber.empty() || v.alias.empty()) {
    SendAdminEditUserPage(request, group, v, "Phone number and alias names are required");
    return;
  }
  if (password != confirm) {
    SendAdminEditUserPage(request, group, v, "Password fields do not match");
    return;
  }
  const std::string bad = CheckPostedTexts(v.newNumber, v.alias, password, v.fullName);
  if (!bad.empty()) {
    SendAdminEditUserPage(request, group, v, bad);
    return;
  }
  MirelUserWriter writer;
  if (!writer.Open()) {
    SendAdminEditUserPage(request, group, v,
                          "The subscriber database could not be opened; nothing was saved");
    return;
  }
  MmsSubscriber old;
  // An old number that is no longer in the database leaves hasOld false, and the form is then
  // saved as a new subscriber.
  const bool hasOld = !v.oldNumber.empty() && writer.Find(v.oldNumber, old);
  const bool numberChanges = !hasOld || !EqualsNoCase(v.oldNumber, v.newNumber);
  MmsSubscriber existing;
  // Asked only when the number changes; otherwise the subscriber would be found as its own
  // duplicate.
  if (numberChanges && writer.Find(v.newNumber, existing)) {
    // Closed first, so the writer is not held while the page is built and sent.
    writer.Close();
    SendAdminEditUserPage(request, group, v, "Phone number already defined");
    return;
  }
  const bool aliasChanges = !hasOld || !EqualsNoCase(old.Alias(), v.alias);
  const std::string owner = aliasChanges ? writer.FindAlias(v.alias) : std::string();
  // An alias that leads to the subscriber being edited is no conflict; one that leads to another
  // number is.
  if (!owner.empty() && !(hasOld && EqualsNoCase(owner, v.oldNumber))) {
    writer.Close();
    SendAdminEditUserPage(request, group, v, "Alias " + v.alias + " already in use by " + owner);
    return;
  }
  // The modify rule applies to existing records only, and whether one exists is known just after
  // the lookup above. Returning here destroys the writer with nothing stored.
  if (hasOld && RelayModifyRuleHolds(request, true) == 0) return;
  // The old record is the starting point: what the relay keeps in it stays.
  MmsSubscriber record = hasOld ? old : MmsSubscriber();
  record.SetNumber(v.newNumber);
  record.SetAlias(v.alias);
  record.SetFullName(v.fullName);
  // Empty password fields keep the password a subscriber has.
  if (!(hasOld && password.empty())) record.SetPassword(password);
  record.SetLimits(v.daily, v.monthly);
  std::string failed;
  // On failure nothing below runs, so the old record, its alias and its directory remain.
  if (!writer.Store(record)) {
    writer.Close();
    SendAdminEditUserPage(request, group, v, "The subscriber record could not be stored");
    return;
  }
  // The monthly counts lie in the old number's directory and go with it, so a subscriber given a
  // new number starts without statistics.
  if (hasOld && numberChanges) {
    if (!writer.Delete(v.oldNumber)) failed += "The old subscriber could not be deleted. ";
    DeleteSubscriberDirectory(v.oldNumber);
  }
  if (hasOld && !old.Alias().empty() && aliasChanges) writer.DeleteAlias(old.Alias());
  // Done even when the alias itself is unchanged, because the number it leads to may have changed.
  if (!writer.AddAlias(v.alias, v.newNumber)) failed += "The alias could not be stored. ";
  writer.Close();
  // The record is stored by now, so later failures are reported above the list, with the new
  // number selected, instead of reopening the form.
  SendAdminUsersPage(request, group, v.newNumber, failed);
}

void ShowSubscriber(AdminRequest& request, long group, const MmsSubscriber& record) {
  SendAdminEditUserPage(request, group, ValuesOf(record), "");
}

// The first button found decides, so the order of these tests is the precedence. A check that
// gives 0 ends the function, and nothing further is sent from here.
void ProcessAdminRequestPostUsers(AdminRequest& request) {
  RelayDebugLog(kPostUsersTag, "Debug");
  // A missing or unreadable group becomes 0, the start of the list.
  const long group = std::strtol(RelayFormText(request, "UserGroup").c_str(), nullptr, 10);
  if (RelayFormPressed(request, "ConfirmDeleteUser")) {
    if (AdmitRelayChange(request) == 0 || RelayDeleteRuleHolds(request, true) == 0) return;
    DeleteSubscribers(request, group);
    return;
  }
  // The delete rule is asked here and again on confirmation, since the confirming post is a
  // request of its own.
  if (RelayFormPressed(request, "DeleteUser")) {
    if (RelayDeleteRuleHolds(request, true) == 0) return;
    SendAdminDeleteUsersPage(request, group, "");
    return;
  }
  if (RelayFormPressed(request, "EditUserCancel")) {
    SendAdminUsersPage(request, group, RelayFormText(request, "OldPhoneNumber", 249), "");
    return;
  }
  if (RelayFormPressed(request, "SaveUser")) {
    if (AdmitRelayChange(request) == 0) return;
    SaveSubscriber(request, group);
    return;
  }
  // Several subscribers may be selected, but the first one is edited. If it is no longer found,
  // the code falls through and normally ends at the plain list.
  if (RelayFormPressed(request, "DefinedUsers") && RelayFormPressed(request, "EditUser")) {
    if (RelayModifyRuleHolds(request, true) == 0) return;
    const std::vector<std::string> chosen = RelayFormValues(request, "DefinedUsers");
    MmsSubscriber record;
    if (!chosen.empty() && MirelFindUserRecord(chosen.front().c_str(), record.data())) {
      ShowSubscriber(request, group, record);
      return;
    }
  }
  if (RelayFormPressed(request, "FindUser") && RelayFormPressed(request, "FindUserText")) {
    const std::string text = RelayFormText(request, "FindUserText");
    MmsSubscriber record;
    char number[kMmsUserTextSize] = "";
    // The text is tried as a number first and then as an alias. The alias lookup fills `number`,
    // which the last call needs, so the order within the condition matters. An alias whose record
    // is gone counts as not found.
    if (MirelFindUserRecord(text.c_str(), record.data()) ||
        (MirelFindAlias(text.c_str(), number) && MirelFindUserRecord(number, record.data()))) {
      ShowSubscriber(request, group, record);
      return;
    }
    SendAdminUsersPage(request, group, "", "User " + text + " not found");
    return;
  }
  if (RelayFormPressed(request, "CreateUser")) {
    SendAdminEditUserPage(request, group, EditValues(), "");
    return;
  }
  // Reached by a post with none of the buttons above, such as one that merely picks another group.
  SendAdminUsersPage(request, group, "", "");
}

// The option alone decides the page; the AdminSelectOption button affects just the log.
void ProcessAdminRequestPostIndex(AdminRequest& request) {
  RelayDebugLog("ProcessAdminRequestPostIndex", "Debug");
  const std::string option = RelayFormText(request, "AdminOption");
  if (RelayFormPressed(request, "AdminSelectOption")) {
    RelayDebugLog("ProcessAdminRequestPostIndex", "AdminSelectOption=1");
    if (!option.empty())
      RelayDebugLog("ProcessAdminRequestPostIndex", "AdminOption=%s", option.c_str());
  }
  if (EqualsNoCase(option, "Users") != 0) {
    SendAdminUsersPage(request, 0, "", "");
    return;
  }
  // "ChgPass" has no page: the administrator's passwords are settings.
  SendAdminIndexPage(request);
}

}  // namespace

// Removes a whole tree, so it checks the number itself instead of relying on its callers, and an
// empty directory name ends it as well.
void DeleteSubscriberDirectory(const std::string& number) {
  if (IsInternationalNumber(number) == 0) return;
  const std::string dir = GetMMSUserDirectory(number);
  if (!dir.empty()) DeleteDirectoryTree(dir);
}

void ProcessAdminRequest(RelayRequest& relayRequest) {
  relayRequest.keepAlive = false;
  AdminRequest request = MakeRelayPageRequest(relayRequest);
  // Admission comes before the path is looked at, so it covers the static files as well as the
  // pages.
  if (AdmitRelayAdmin(request, kTag) == 0) return;
  const std::string_view path = CutAbsoluteTarget(request.path);
  if (EqualsNoCase(path, "/ADMIN/USERS") != 0) {
    if (request.post) {
      ProcessAdminRequestPostUsers(request);
    } else {
      SendAdminUsersPage(request, 0, "", "");
    }
  } else if (EqualsNoCase(path, "/ADMIN") != 0) {
    if (request.post) {
      // The origin is checked for posts alone; a GET of the index merely shows the page.
      if (IsForeignRequestOrigin(request) != 0) {
        SendAdminForbidden(request, "This form was sent from another site.");
        return;
      }
      ProcessAdminRequestPostIndex(request);
    } else {
      SendAdminIndexPage(request);
    }
  } else {
    // Any path other than the two pages is served as a file from the template directory.
    SendRelayStaticFile(request, kMirelAdminDir);
  }
}

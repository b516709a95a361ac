// The SMS Users page: the accounts of Halden's account file (name and full
// name), added, edited, renamed, deleted and looked at, and the defaults
// for account limits and per-account queues ([TOLVA], written at Apply).
// Account changes take effect at once: the record, its credit file
// "SMS.CTR", its directory and its "[Inbound SMS Routing]" entry.  The
// account editor ("Edit User") edits one record.
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/tolva/tolva.h"
#include "core/accounts/accounts.h"
#include "core/accounts/sms_account_record.h"
#include "core/base/password_scramble.h"
#include "outside/halden/halden.h"

namespace tolva {
namespace {

constexpr const char* kRoutingSection = "Inbound SMS Routing";
// Counts the terminating zero. WriteRoutingEntry cuts a value to 32767 characters, so what it
// stores fits the buffer of RoutingEntry when read back.
constexpr unsigned kRoutingValueSize = 32768;

// The page.
constexpr int kList = 101, kAdd = 102, kEdit = 103, kDelete = 104, kStats = 105;
// A label has an id of its own where the code enables it or sets its text; the other labels carry
// -1 in the templates.
constexpr int kLimitsBox = 110, kDayLabel = 111, kDay = 112, kMonthLabel = 113, kMonth = 114;
constexpr int kQueuesBox = 120, kThresholdLabel = 121, kThreshold = 122;

// The editor.
constexpr int kName = 202, kPassword = 204, kFullName = 206;
constexpr int kWebBox = 207, kWebOptionsLabel = 208, kWebOptions = 209;
constexpr int kSmppBox = 210, kRouteBox = 211, kRouteLabel = 212, kRoute = 213;
constexpr int kSpeedBox = 214, kSpeedLabel = 215, kSpeed = 216, kSmtpBox = 217;
constexpr int kDefaultLimitsBox = 218, kUserDayLabel = 219, kUserDay = 220, kDayUsed = 221;
constexpr int kUserMonthLabel = 222, kUserMonth = 223, kMonthUsed = 224;
constexpr int kCreditBox = 225, kBalance = 226, kCreditsLabel = 227, kCredits = 228;
constexpr int kAddresses = 230, kSender = 232;

// Runs parallel to kWebOptionTexts: row i of the combo box stands for value i, so row 2, "SMS, MMS
// Only", is stored as 0xB2. A new option needs an entry in both arrays and a change to the bound 5
// in InitEditor and EditorOk.
constexpr int kWebOptionValues[] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4};
constexpr const char* kWebOptionTexts[] = {"All Options Enabled", "Text SMS Only", "SMS, MMS Only",
                                           "SMS, WAP Multimedia Only", "SMS, MMS, WAP MM Only"};

// Returns the empty string when the account has no entry, which InitEditor shows as an unticked
// route box.
std::string RoutingEntry(const std::string& account) {
  std::vector<char> value(kRoutingValueSize);
  IniFileGetProfileString(Program().gatewayIniPath.c_str(), kRoutingSection, account.c_str(), "",
                          value.data(), kRoutingValueSize);
  return value.data();
}

// An empty value is passed on as an edit without a value, which removes the key. Rename and delete
// use this to drop an account's entry.
void WriteRoutingEntry(const std::string& account, const std::string& value) {
  ProfileEdit edit{kRoutingSection, account, std::nullopt};
  if (!value.empty()) edit.value = value.substr(0, kRoutingValueSize - 1);
  IniFileWriteProfileBatch(Program().gatewayIniPath.c_str(), {edit});
}

// Only the first character decides: "12abc" gives 12, while "", "Default" and "-5" are refused. On
// refusal `value` is left as it was.
bool IsNumberText(const std::string& text, unsigned long& value) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  value = std::strtoul(text.c_str(), nullptr, 10);
  return true;
}

// --- The account editor ------------------------------------------------------

struct EditorState {
  SmsAccountRecord* record;
  SmsUserFile file;
  std::string openedName;
};

// Disabling a box does not untick it. With SMPP off, a ticked route box stays ticked but its field
// is disabled, which is why EditorOk tests the SMPP box together with the route and speed boxes.
void FollowEditorBoxes(ui::Dialog& d) {
  const bool web = d.IsChecked(kWebBox);
  d.Enable(kWebOptionsLabel, web);
  d.Enable(kWebOptions, web);
  const bool smpp = d.IsChecked(kSmppBox);
  d.Enable(kRouteBox, smpp);
  d.Enable(kSpeedBox, smpp);
  d.Enable(kRouteLabel, smpp && d.IsChecked(kRouteBox));
  d.Enable(kRoute, smpp && d.IsChecked(kRouteBox));
  d.Enable(kSpeedLabel, smpp && d.IsChecked(kSpeedBox));
  d.Enable(kSpeed, smpp && d.IsChecked(kSpeedBox));
  const bool own = !d.IsChecked(kDefaultLimitsBox);
  for (int id : {kUserDayLabel, kUserDay, kUserMonthLabel, kUserMonth}) d.Enable(id, own);
  const bool credit = d.IsChecked(kCreditBox);
  for (int id : {kBalance, kCreditsLabel, kCredits}) d.Enable(id, credit);
}

// Fills the controls from the record, the INI file and the account's own files. The enabling is
// worked out at the end, because it depends on the boxes set before.
void InitEditor(ui::Dialog& d, EditorState& s) {
  const SmsAccountRecord& r = *s.record;
  const std::string name = r.AccountName();
  d.SetText(kName, name);
  d.SetText(kPassword, r.Password());
  d.SetText(kFullName, r.FullName());
  d.SetCheck(kWebBox, r.WebLoginDisabled() == 0);
  d.SetCheck(kSmppBox, r.SmppLoginAllowed() != 0);
  d.SetCheck(kSmtpBox, r.SmtpLoginAllowed() != 0);
  if (r.SmppLoginAllowed()) {
    // A new account has no name yet, so there is no key to look up.
    const std::string route = name.empty() ? "" : RoutingEntry(name);
    d.SetCheck(kRouteBox, !route.empty());
    d.SetText(kRoute, route);
    const std::string speed = r.ThroughputLimit();
    // A limit counts only when it starts with a digit. EditorOk applies the same test before
    // storing one.
    const bool limited = !speed.empty() && speed[0] >= '0' && speed[0] <= '9';
    d.SetCheck(kSpeedBox, limited);
    if (limited) d.SetText(kSpeed, speed);
  }
  const std::string defaultDay = ReadGatewayIniKey("DefaultMsgLimitPerDay");
  const std::string defaultMonth = ReadGatewayIniKey("DefaultMsgLimitPerMonth");
  // The limits are stored signed but shown unsigned, matching the cast in EditorOk: 3000000000 is
  // held as -1294967296 and shown as 3000000000 again.
  const uint32_t day = static_cast<uint32_t>(r.DailyLimit());
  const uint32_t month = static_cast<uint32_t>(r.MonthlyLimit());
  // Limits are in force only with both defaults set. If either is missing, the box is ticked and
  // locked, so no limits of the account's own can be entered.
  const bool limitsOff = defaultDay.empty() || defaultMonth.empty();
  // A limit of 0 stands for the default. With defaults 100 and 1000 and a record of 50 and 0, the
  // box is ticked and the fields show 50 and 1000.
  d.SetCheck(kDefaultLimitsBox, limitsOff || day == 0 || month == 0);
  d.Enable(kDefaultLimitsBox, !limitsOff);
  d.SetText(kUserDay, day ? std::to_string(day) : defaultDay);
  d.SetText(kUserMonth, month ? std::to_string(month) : defaultMonth);
  if (!name.empty()) {
    uint32_t today = 0, thisMonth = 0;
    ReadAccountQuotaSums(name, today, thisMonth);
    // A sum of 0 leaves the label empty rather than showing "0 today".
    if (today) d.SetText(kDayUsed, std::to_string(today) + " today");
    if (thisMonth) d.SetText(kMonthUsed, std::to_string(thisMonth) + " this month");
  }
  const bool credit = !name.empty() && CreditFileExists(name);
  d.SetCheck(kCreditBox, credit);
  if (credit) d.SetText(kBalance, CreditBalanceText(name));
  d.SetText(kAddresses, r.AllowedClientAddresses());
  d.SetText(kSender, r.ForcedSender());
  for (const char* text : kWebOptionTexts) d.ListInsert(kWebOptions, -1, text);
  // A stored value that is not in the table selects row 0, "All Options Enabled".
  int option = 0;
  for (int i = 0; i < 5; ++i)
    if (kWebOptionValues[i] == r.WebOptionsType()) option = i;
  d.ListSelect(kWebOptions, option);
  FollowEditorBoxes(d);
}

// Refuses with a box and the focus on the field; true when refused.
bool Refuse(ui::Dialog& d, int id, const std::string& text) {
  Box(&d, text, ui::kMbIconError);
  d.SetFocus(id);
  return true;
}

// Builds a new record from the controls and copies it to the caller's at the end. The refusals
// come before the first change to the credit file or the routing entry, so a refused OK leaves
// both untouched.
bool EditorOk(ui::Dialog& d, EditorState& s) {
  SmsAccountRecord r;
  const std::string name = d.GetText(kName);
  // Refuse returns true whenever it is called, so its negation gives the false that keeps the
  // dialog open.
  if (name.empty()) return !Refuse(d, kName, "Field is required!");
  // A name that cannot be a directory name is no account name.
  if (!CheckAccountName(name) || !r.SetAccountName(name))
    return !Refuse(d, kName,
                   "The user name may not hold \"/\", \"\\\", \"..\" or control "
                   "characters, and has at most 50 characters.");
  r.SetPassword(d.GetText(kPassword).substr(0, kSmsAccountNameMax));
  r.SetFullName(d.GetText(kFullName).substr(0, kSmsAccountFullNameMax));
  r.SetWebLoginDisabled(d.IsChecked(kWebBox) ? 0 : 1);
  const bool smpp = d.IsChecked(kSmppBox);
  r.SetSmppLoginAllowed(smpp ? 1 : 0);
  r.SetSmtpLoginAllowed(d.IsChecked(kSmtpBox) ? 1 : 0);
  // With the box ticked, both limits keep the value of a fresh record instead of a copy of the
  // defaults, so later changes to the defaults reach this account.
  if (!d.IsChecked(kDefaultLimitsBox)) {
    r.SetDailyLimit(static_cast<int32_t>(std::strtoul(d.GetText(kUserDay).c_str(), nullptr, 10)));
    r.SetMonthlyLimit(
        static_cast<int32_t>(std::strtoul(d.GetText(kUserMonth).c_str(), nullptr, 10)));
  }
  // Without this test an unchanged name would find its own record and be refused. A change of case
  // alone, "alice" to "Alice", passes for the same reason. A new account has an empty openedName
  // and is checked in any case.
  if (!EqualsNoCase(name, s.openedName)) {
    SmsAccountRecord existing;
    if (SMSFindUserRecord(s.file, name.c_str(), existing.data()))
      return !Refuse(d, kName, "User " + name + " is already defined.");
  }
  // On a rename the account's directory still has its old name here; AccountsPage::Edit moves it
  // after the dialog has closed. The credit file is therefore changed under the old name and moves
  // along with the directory.
  const std::string creditAccount = s.openedName.empty() ? name : s.openedName;
  if (d.IsChecked(kCreditBox)) {
    // Opens an existing credit file without emptying it, so a balance already there is kept.
    CreateCreditFile(creditAccount);
    const int64_t add = ParseCreditsToAdd(d.GetText(kCredits).c_str());
    // AdjustCreditFile subtracts its amount, so credits to add are passed negated: a balance of
    // 500 and 200 to add gives 500 - (-200) = 700. Typing a negative amount takes credits away,
    // and the stored balance stops at 0.
    if (add != 0) AdjustCreditFile(creditAccount, -add, false);
  } else {
    DisableCreditBalance(creditAccount.c_str());
  }
  r.SetAllowedClientAddresses(d.GetText(kAddresses).substr(0, 49));
  r.SetForcedSender(d.GetText(kSender).substr(0, kSmsAccountSenderMax));
  const int option = d.ListSelection(kWebOptions);
  // With no row selected the index is negative, and the account gets the value of the first row.
  r.SetWebOptionsType(option >= 0 && option < 5 ? kWebOptionValues[option] : 0xB0);
  if (smpp && d.IsChecked(kSpeedBox)) {
    const std::string speed = d.GetText(kSpeed).substr(0, kSmsAccountThroughputMax);
    r.SetThroughputLimit(!speed.empty() && speed[0] >= '0' && speed[0] <= '9' ? speed : "");
  }
  *s.record = r;
  // Stored under the new name; after a rename, Edit removes the entry of the old one. Without SMPP
  // or with the route box clear, the empty text removes the entry.
  WriteRoutingEntry(name, smpp && d.IsChecked(kRouteBox) ? d.GetText(kRoute) : "");
  return true;
}

// --- The page ----------------------------------------------------------------

struct AccountsPage {
  SmsUserFile file = nullptr;
  // True while Init fills the controls, so that the notifications this causes are not taken for
  // changes by the user.
  bool loading = false;
  // One record and its row: the view asks for both cells of a row in turn,
  // and a type-ahead search has just read the record it found.
  SmsAccountRecord cached;
  // -1 means that `cached` holds no row. It must be reset whenever records are added or deleted,
  // since a row number may then belong to another account.
  int cachedRow = -1;

  // The page's state owns the open account file and closes it when the last copy of the dialog
  // procedure lets go of the state.
  ~AccountsPage() {
    if (file) SMSCloseUserFile(file);
  }

  // The record of a row, read once for both its cells; false when it
  // cannot be read.
  bool Record(int row, SmsAccountRecord& r) {
    // On success `r` gets a copy, so a caller may change it without touching the cache. On failure
    // `r` is left alone.
    if (row < 0) return false;
    if (row != cachedRow) {
      cached = SmsAccountRecord{};
      // Marked empty before the read, so that a failed read cannot leave the cleared record
      // standing for a row.
      cachedRow = -1;
      if (!SMSGetUserRecord(file, row, cached.data())) return false;
      cachedRow = row;
    }
    r = cached;
    return true;
  }

  std::string Cell(int row, int column) {
    SmsAccountRecord r;
    // A record that cannot be read gives a blank cell; the row itself stays in the view.
    if (!Record(row, r)) return std::string();
    return column == 0 ? r.AccountName() : r.FullName().substr(0, 499);
  }

  int Find(std::string_view typed) {
    SmsAccountRecord r;
    const int row = SMSFindFirstUserRecord(file, std::string(typed).c_str(), r.data());
    if (row < 0) return -1;
    // The found record goes into the cache, so drawing its row needs no second read. A search
    // without a match leaves the cache as it was.
    cached = r;
    cachedRow = row;
    return row;
  }

  // The count from the file again; the rows shown are drawn anew.
  void Refresh(ui::Dialog& page) {
    // Dropped first, because the view asks for its cells again and would otherwise be given the
    // record from before the change.
    cachedRow = -1;
    page.ViewSetCount(kList, file ? SMSGetRecordCount(file) : 0);
  }

  // The record of the first selected row; false when none or unreadable.
  bool Selected(ui::Dialog& page, SmsAccountRecord& r) {
    const std::vector<int> rows = page.ViewSelected(kList);
    // When several rows are selected, Edit and Stats work on the first. A record with an empty
    // name counts as no selection, as there would be no account to name.
    return !rows.empty() && Record(rows.front(), r) && !r.AccountName().empty();
  }

  // Turns the single web login of the INI file into the first account. It does nothing once the
  // account file holds a record, so it cannot overwrite an account.
  void MigrateWebLogin() {
    if (SMSGetRecordCount(file) != 0) return;
    const std::string name = ReadGatewayIniKey("WebUserName").substr(0, kSmsAccountNameMax);
    if (name.empty()) return;
    SmsAccountRecord r;
    r.SetAccountName(name);
    // The INI file holds the password scrambled; the record takes it unscrambled, just as the
    // editor does.
    r.SetPassword(UnscramblePassword(GetPasswordKey(), ReadGatewayIniKey("WebPass")));
    r.SetFullName(name);
    SMSAddUser(file, r.data());
    // The old keys are removed only after the count shows that the account was stored. If adding
    // failed, the login stays in the INI file and is tried again when the page is next opened.
    if (SMSGetRecordCount(file) != 0)
      IniFileWriteProfileBatch(
          Program().gatewayIniPath.c_str(),
          {{"TOLVA", "WebUserName", std::nullopt}, {"TOLVA", "WebPass", std::nullopt}});
  }

  void FollowBoxes(ui::Dialog& page) {
    const bool limits = page.IsChecked(kLimitsBox);
    for (int id : {kDayLabel, kDay, kMonthLabel, kMonth}) page.Enable(id, limits);
    const bool queues = page.IsChecked(kQueuesBox);
    page.Enable(kThresholdLabel, queues);
    page.Enable(kThreshold, queues);
  }

  // The order matters: the file is opened before the view gets callbacks that read it, and the old
  // web login is moved before the rows are counted, so that it appears in the list.
  void Init(ui::Dialog& page) {
    loading = true;
    SMSOpenUserFile(&file, kHaldenReadWrite);
    // Two columns without headings, half the list each beside its
    // scroll bar.
    page.ViewSetColumns(kList, {{"", 200}, {"", 200}});
    page.ViewSetSource(kList, [this](int row, int column) { return Cell(row, column); });
    page.ViewSetFinder(kList, [this](std::string_view typed) { return Find(typed); });
    MigrateWebLogin();
    Refresh(page);
    if (page.ViewCount(kList) > 0) {
      page.ViewSelectOnly(kList, 0);
      page.SetFocus(kList);
    }
    const std::string day = ReadGatewayIniKey("DefaultMsgLimitPerDay");
    const std::string month = ReadGatewayIniKey("DefaultMsgLimitPerMonth");
    page.SetText(kDay, day);
    page.SetText(kMonth, month);
    // Both defaults must be present; one alone shows the box clear, just as the account editor
    // treats it.
    page.SetCheck(kLimitsBox, !day.empty() && !month.empty());
    // A missing key counts as Yes, so separate queues are on unless switched off.
    page.SetCheck(kQueuesBox, IsYesText(ReadGatewayIniKey("SeparateUserQueues", "Yes")) != 0);
    const unsigned long threshold =
        std::strtoul(ReadGatewayIniKey("UserQueueThreshold").c_str(), nullptr, 10);
    // A missing or zero threshold shows as "Default". Apply does not take that word for a number
    // and removes the key, so the setting survives a load and an Apply unchanged.
    page.SetText(kThreshold, threshold ? std::to_string(threshold) : "Default");
    FollowBoxes(page);
    loading = false;
  }

  // The editor works on a copy, and `old` keeps the name under which the record, directory and
  // routing entry are stored. Cancel returns before anything in the account file is changed.
  void Edit(ui::Dialog& page) {
    SmsAccountRecord old;
    if (!Selected(page, old)) return;
    SmsAccountRecord edited = old;
    if (!ShowEditUser(&page, edited, file)) return;
    const std::string oldName = old.AccountName();
    const std::string newName = edited.AccountName();
    // Names that differ only in case count as the same account: the record is stored again, and
    // its directory keeps its name.
    if (!EqualsNoCase(oldName, newName)) {
      SMSDeleteUser(file, oldName.c_str());
      RenameAccountDirectory(oldName, newName);
      // The entry for the new name was already written by EditorOk; only the old one is left to
      // remove.
      WriteRoutingEntry(oldName, "");
    }
    SMSAddUser(file, edited.data());
    Refresh(page);
  }

  // EditorOk has already looked the name up in the same file and refused one that exists.
  void Add(ui::Dialog& page) {
    SmsAccountRecord r;
    if (!ShowEditUser(&page, r, file)) return;
    SMSAddUser(file, r.data());
    Refresh(page);
  }

  void Delete(ui::Dialog& page) {
    const size_t count = page.ViewSelected(kList).size();
    if (count == 0) return;
    const std::string question =
        count == 1 ? "Delete User?" : "Delete " + std::to_string(count) + " users?";
    if (Box(&page, question, ui::kMbIconQuestion | ui::kMbYesNo) != ui::kAnswerYes) return;
    // The first selected row each time: the rows after a deleted one move
    // up, in the file as in the view.
    for (std::vector<int> rows = page.ViewSelected(kList); !rows.empty();
         rows = page.ViewSelected(kList)) {
      const int row = rows.front();
      // After row 2 is deleted, the former row 3 is the new row 2, so a record cached under that
      // number would be the account just deleted.
      cachedRow = -1;
      SmsAccountRecord r;
      if (Record(row, r) && !r.AccountName().empty()) {
        const std::string name = r.AccountName();
        // An account whose record stays keeps its files.
        if (SMSDeleteUser(file, name.c_str())) {
          DeleteAccountDirectory(name);
          WriteRoutingEntry(name, "");
        }
      }
      page.ViewDeleteRow(kList, row);
    }
    // A record that could not be read or deleted is still in the file:
    // the rows follow the file again.
    Refresh(page);
  }

  // Works on the values copied from the controls by the kApply branch, which must fill them first.
  // The edits are collected and written in one batch.
  void Apply() {
    std::vector<ProfileEdit> edits;
    auto number = [&](const char* key, bool on, const std::string& text) {
      // The key is removed when its box is off, when the text does not start with a digit, or when
      // the number is 0. Otherwise the number is written in plain form: "0250" is stored as "250"
      // and "12abc" as "12".
      unsigned long value = 0;
      if (on && IsNumberText(text, value) && value != 0)
        edits.push_back({"TOLVA", key, std::to_string(value)});
      else
        edits.push_back({"TOLVA", key, std::nullopt});
    };
    number("DefaultMsgLimitPerDay", pageLimits, pageDay);
    number("DefaultMsgLimitPerMonth", pageLimits, pageMonth);
    edits.push_back({"TOLVA", "SeparateUserQueues", pageQueues ? "Yes" : "No"});
    number("UserQueueThreshold", pageQueues, pageThreshold);
    IniFileWriteProfileBatch(Program().gatewayIniPath.c_str(), edits);
  }

  // Some control of the page was changed by the user: Apply writes the
  // four keys only then, so that an Apply elsewhere leaves them as stored.
  bool edited = false;
  // The state of the controls at the moment of Apply, copied here because Apply itself is not
  // given the dialog.
  bool pageLimits = false, pageQueues = false;
  std::string pageDay, pageMonth, pageThreshold;
};

}  // namespace

// The rows' ids tie the controls to AccountsPageDlgProc. The fields below the two boxes are
// enabled or disabled by FollowBoxes, not by the template.
const ui::DialogTemplate kSmsUsersTemplate{
    "DIALOG_SMSUSERS",
    "SMS Users",
    452,
    560,
    {
        {kList, ui::ControlKind::kListView, "", 16, 16, 420, 300},
        {kAdd, ui::ControlKind::kButton, "Add", 16, 326, 96, 28},
        {kEdit, ui::ControlKind::kButton, "Edit", 124, 326, 96, 28},
        {kDelete, ui::ControlKind::kButton, "Delete", 232, 326, 96, 28},
        {kStats, ui::ControlKind::kButton, "Stats", 340, 326, 96, 28},
        {kLimitsBox, ui::ControlKind::kCheck, "Enable message sending limits on user accounts", 16,
         376, 420, 24},
        {kDayLabel, ui::ControlKind::kLabel, "Max Messages per Day:", 40, 408, 200, 22},
        {kDay, ui::ControlKind::kEdit, "", 250, 406, 120, 24},
        {kMonthLabel, ui::ControlKind::kLabel, "Max Messages per Month:", 40, 440, 200, 22},
        {kMonth, ui::ControlKind::kEdit, "", 250, 438, 120, 24},
        {kQueuesBox, ui::ControlKind::kCheck, "Separate outbound message queues for each user", 16,
         480, 420, 24},
        {kThresholdLabel, ui::ControlKind::kLabel, "User Queue Size Threshold:", 40, 512, 200, 22},
        {kThreshold, ui::ControlKind::kEdit, "", 250, 510, 120, 24},
    }};

// The combo box and the labels for today's use, this month's use and the balance are empty here;
// InitEditor fills them when the dialog opens.
const ui::DialogTemplate kEditUserTemplate{
    "DIALOG_USERINFO",
    "Edit User",
    520,
    620,
    {
        {-1, ui::ControlKind::kLabel, "User Name:", 16, 16, 150, 22},
        {kName, ui::ControlKind::kEdit, "", 170, 14, 330, 24},
        {-1, ui::ControlKind::kLabel, "Password:", 16, 46, 150, 22},
        {kPassword, ui::ControlKind::kPassword, "", 170, 44, 330, 24},
        {-1, ui::ControlKind::kLabel, "Full Name:", 16, 76, 150, 22},
        {kFullName, ui::ControlKind::kEdit, "", 170, 74, 330, 24},
        {kWebBox, ui::ControlKind::kCheck, "Enable Web Login for this user", 16, 108, 484, 24},
        {kWebOptionsLabel, ui::ControlKind::kLabel, "Web Menu Options:", 40, 138, 150, 22},
        {kWebOptions, ui::ControlKind::kCombo, "", 200, 134, 300, 26},
        {kSmppBox, ui::ControlKind::kCheck, "Enable SMPP Login for this user", 16, 168, 484, 24},
        {kRouteBox, ui::ControlKind::kCheck, "Route received messages to user via SMPP", 40, 194,
         460, 24},
        {kRouteLabel, ui::ControlKind::kLabel, "Recipient address(es) to route to this user:", 64,
         220, 300, 22},
        {kRoute, ui::ControlKind::kEdit, "", 64, 244, 436, 24},
        {kSpeedBox, ui::ControlKind::kCheck, "Limit speed of receiving messages for this account",
         40, 272, 460, 24},
        {kSpeedLabel, ui::ControlKind::kLabel, "# Messages/# Seconds:", 64, 300, 180, 22},
        {kSpeed, ui::ControlKind::kEdit, "", 250, 298, 120, 24},
        {kSmtpBox, ui::ControlKind::kCheck, "Enable SMTP Login for this user", 16, 328, 484, 24},
        {kDefaultLimitsBox, ui::ControlKind::kCheck,
         "Use Default Message Sending Limits for this user", 16, 358, 484, 24},
        {kUserDayLabel, ui::ControlKind::kLabel, "Max Messages per Day:", 40, 388, 180, 22},
        {kUserDay, ui::ControlKind::kEdit, "", 226, 386, 100, 24},
        {kDayUsed, ui::ControlKind::kLabel, "", 336, 388, 164, 22},
        {kUserMonthLabel, ui::ControlKind::kLabel, "Max Messages per Month:", 40, 418, 180, 22},
        {kUserMonth, ui::ControlKind::kEdit, "", 226, 416, 100, 24},
        {kMonthUsed, ui::ControlKind::kLabel, "", 336, 418, 164, 22},
        {kCreditBox, ui::ControlKind::kCheck, "Enable Credit Balance", 16, 450, 200, 24},
        {kBalance, ui::ControlKind::kLabel, "", 226, 452, 274, 22},
        {kCreditsLabel, ui::ControlKind::kLabel, "Credits to add:", 40, 480, 180, 22},
        {kCredits, ui::ControlKind::kEdit, "", 226, 478, 100, 24},
        {-1, ui::ControlKind::kLabel, "Restrict to IP Addresses:", 16, 512, 200, 22},
        {kAddresses, ui::ControlKind::kEdit, "", 226, 510, 274, 24},
        {-1, ui::ControlKind::kLabel, "Forced Sender Address:", 16, 542, 200, 22},
        {kSender, ui::ControlKind::kEdit, "", 226, 540, 274, 24},
    },
    "OK",
    "Cancel"};

// The state is held by a shared pointer, so that copies of the returned procedure work on one
// EditorState. `record` is kept as a pointer and must stay valid until the dialog has ended.
ui::DialogProc EditUserDlgProc(SmsAccountRecord* record, SmsUserFile file) {
  auto state = std::make_shared<EditorState>(EditorState{record, file, record->AccountName()});
  return [state](ui::Dialog& d, ui::Message message, int id, intptr_t) -> intptr_t {
    switch (message) {
      case ui::kInitDialog:
        InitEditor(d, *state);
        return 0;
      case ui::kCommand:
        if (id == ui::kIdOk) {
          // When EditorOk refuses, the dialog is not ended, and the user can correct the field
          // that now has the focus.
          if (EditorOk(d, *state)) d.EndDialog(1);
        } else if (id == ui::kIdCancel) {
          // The caller's record is written by EditorOk alone, so it is unchanged after Cancel.
          d.EndDialog(0);
        } else {
          // Any other command leads here, typing in a field included. The enabling is worked out
          // from the boxes as they are, so running it again does no harm.
          FollowEditorBoxes(d);
        }
        return 0;
      default:
        return 0;
    }
  };
}

// Any result other than 1 counts as cancelled, so callers store a record only after an accepted
// OK.
int ShowEditUser(ui::Dialog* parent, SmsAccountRecord& record, SmsUserFile file) {
  return ui::Ui().DialogBox(kEditUserTemplate, EditUserDlgProc(&record, file), parent) == 1 ? 1 : 0;
}

ui::DialogProc AccountsPageDlgProc() {
  auto state = std::make_shared<AccountsPage>();
  return [state](ui::Dialog& page, ui::Message message, int id, intptr_t param) -> intptr_t {
    bool handled = false;
    // Notifications common to the pages are answered first; the switch below sees only what was
    // left unhandled.
    intptr_t answer = HandlePageNotification(page, message, param, handled);
    if (handled) return answer;
    AccountsPage& s = *state;
    switch (message) {
      case ui::kInitDialog:
        s.Init(page);
        return 0;
      case ui::kSetActive:
        // Also empties the record cache, so accounts changed while another page was in front are
        // read from the file again.
        s.Refresh(page);
        return 0;
      case ui::kCommand:
        switch (id) {
          case kList:
            // Enter or a double click edits, Insert adds, Delete deletes.
            if (param == ui::kDoubleClicked) s.Edit(page);
            if (param == ui::kInsertPressed) s.Add(page);
            if (param == ui::kDeletePressed) s.Delete(page);
            return 0;
          case kAdd:
            s.Add(page);
            return 0;
          case kEdit:
            s.Edit(page);
            return 0;
          case kDelete:
            s.Delete(page);
            return 0;
          case kStats: {
            SmsAccountRecord r;
            if (s.Selected(page, r)) ShowUserStatistics(&page, r.AccountName());
            return 0;
          }
          case kLimitsBox:
          case kQueuesBox:
            s.FollowBoxes(page);
            // Enabling follows the box even while loading, but only a click after Init counts as a
            // change.
            if (!s.loading) {
              s.edited = true;
              PageChanged(page);
            }
            return 0;
          case kDay:
          case kMonth:
            // Other notifications of the field, such as those without a change of text, must not
            // mark the page as changed.
            if (!s.loading && param == ui::kEditChanged) {
              s.edited = true;
              PageChanged(page);
            }
            return 0;
          case kThreshold:
            // Written at Apply, but no change of its own.
            if (!s.loading && param == ui::kEditChanged) s.edited = true;
            return 0;
          default:
            return 0;
        }
      case ui::kApply:
        // Noted even when none of this page's own settings were edited, since the pending change
        // may come from elsewhere in the program.
        if (Program().changesPending) Program().changesApplied = true;
        s.pageLimits = page.IsChecked(kLimitsBox);
        s.pageQueues = page.IsChecked(kQueuesBox);
        s.pageDay = page.GetText(kDay);
        s.pageMonth = page.GetText(kMonth);
        s.pageThreshold = page.GetText(kThreshold);
        // Accounts were stored when they were edited, so Apply has just the defaults to write.
        // Clearing the flag keeps a second Apply from writing them again without a new change.
        if (s.edited) s.Apply();
        s.edited = false;
        return ui::kNoError;
      default:
        return 0;
    }
  };
}

}  // namespace tolva

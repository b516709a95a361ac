// The connections page ("SMSC", or "Modems" without Kerrin): the link list
// of [TOLVA] `Modem1`, `Modem2`, ... with each link's pending edits kept in
// its list item after a TAB ("name\tKey=value\tKey2="), written only at
// Apply; add, properties, test, remove and statistics; and the status
// lines of the running gateway's links, refreshed every three seconds.
#include <strings.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "config/tolva/tolva.h"
#include "core/base/library_binding.h"
#include "core/base/link_error_file.h"
#include "core/base/recipients.h"
#include "outside/halden/halden.h"

namespace tolva {
namespace {

constexpr int kList = 102;
constexpr int kTimerStatus = 1;
// A command id rather than a control: sending it to the page reruns RefreshVisibility.
constexpr int kRefreshVisibility = 500;
// Both the reading and the writing loop go through at least this many numbers, so a gap in the
// numbering does not hide the entries after it.
constexpr int kAlwaysReadKeys = 201;
constexpr size_t kItemLimit = 32768;
constexpr uint32_t kRed = 0xCC0000;
constexpr const char* kLinkPrefixes[] = {"SMPP - ", "HTTP - ", "UCP - ", "CIMD - "};
// Passed as the default of a profile read, so that a key that is missing (gives this marker) can
// be told from one that is present but empty (gives "").
constexpr char kAbsent[] = "\x01";

// The open page, for the link dialogs' duplicate-name rule.
ui::Dialog* gPage = nullptr;

// Lives as long as the page's message handler. `applySeen` is set by Apply and used up by the next
// Tick; a `lastRefresh` of 0 makes the next Tick refresh at once.
struct PageState {
  bool applySeen = false;
  time_t lastRefresh = 0;
};

bool StartsNoCase(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

// Without a TAB, find gives npos and substr returns the whole item, so this also works on items
// that have no pending edits.
std::string NameOf(const std::string& item) {
  return item.substr(0, item.find('\t'));
}

// Modems are recognised by exclusion: a name with none of the four prefixes is a modem link,
// whatever else it says.
bool IsModemLink(const std::string& name) {
  for (const char* prefix : kLinkPrefixes)
    if (StartsNoCase(name, prefix)) return false;
  return true;
}

// [TOLVA] `Modem%u`, or kAbsent.
std::string ReadLinkKey(int number, size_t size = kItemLimit) {
  std::vector<char> value(size);
  const std::string key = "Modem" + std::to_string(number);
  IniFileGetProfileString(Program().gatewayIniPath.c_str(), "TOLVA", key.c_str(), kAbsent,
                          value.data(), static_cast<unsigned>(size));
  return value.data();
}

// The link names of `Modem1`, `Modem2`, ...: the first 201 keys in any
// case, then on while keys are present.
std::vector<std::string> ReadLinkList(size_t size = kItemLimit) {
  std::vector<std::string> names;
  // A missing number up to 201 is skipped, above that it ends the list: with Modem1 and Modem3
  // only, both are found, and the loop stops at a missing Modem202.
  for (int i = 1;; ++i) {
    const std::string value = ReadLinkKey(i, size);
    if (value == kAbsent) {
      if (i > kAlwaysReadKeys) break;
      continue;
    }
    // A key that is present but empty names no link, yet it does not end the list either.
    if (!value.empty()) names.push_back(value);
  }
  return names;
}

std::vector<std::string> ListNames(ui::Dialog& page) {
  std::vector<std::string> names;
  for (int i = 0; i < page.ListCount(kList); ++i) names.push_back(NameOf(page.ListText(kList, i)));
  return names;
}

// Id 105, the Add command, is in neither group, so adding stays possible whether the list is empty
// or not.
void RefreshVisibility(ui::Dialog& page) {
  const bool any = page.ListCount(kList) > 0;
  for (int id : {101, 102, 103, 104, 107, 108}) page.Show(id, any);
  page.Show(106, !any);
}

// The item at `index` replaced by `text`, selected, and the page changed.
void PutItem(ui::Dialog& page, int index, const std::string& text, bool replace) {
  // The old item goes first, so that inserting at the same index puts the new text in its place.
  // When adding, `index` is ignored and -1 appends.
  if (replace) page.ListDelete(kList, index);
  const int at = page.ListInsert(kList, replace ? index : -1, text);
  page.ListSelect(kList, at);
  RefreshVisibility(page);
  PageChanged(page);
}

// Sets `index` in both cases, but it is a usable list position only when the result is true;
// otherwise the user has already been told and the caller just returns.
bool Selected(ui::Dialog& page, int& index) {
  index = page.ListSelection(kList);
  if (index >= 0 && index < page.ListCount(kList)) return true;
  Box(&page, "No connection selected", ui::kMbIconError);
  return false;
}

// The dialog of the link's kind on `buffer`; its result.
int OpenLinkDialog(ui::Dialog& page, const std::string& name,
                   const std::shared_ptr<std::string>& buffer) {
  // Only the prefix of `name` decides, which is why Add can pass a bare "SMPP - " for a link that
  // has no name yet. Names without a known prefix fall through to the modem dialog.
  if (StartsNoCase(name, "SMPP - "))
    return ui::Ui().DialogBox(kSmppTemplate, SMPPConnectionDlgProc(buffer), &page);
  if (StartsNoCase(name, "HTTP - "))
    return ui::Ui().DialogBox(kHttpTemplate, HTTPConnectionDlgProc(buffer), &page);
  if (StartsNoCase(name, "UCP - "))
    return ui::Ui().DialogBox(kUcpTemplate, UCPConnectionDlgProc(buffer), &page);
  if (StartsNoCase(name, "CIMD - "))
    return ui::Ui().DialogBox(kCimdTemplate, CIMDConnectionDlgProc(buffer), &page);
  return ui::Ui().DialogBox(kModemLinkTemplate, ModemConnectionDlgProc(buffer), &page);
}

// Add: the kind chosen (a modem without asking when Kerrin is absent),
// then its dialog on an empty buffer.
void Add(ui::Dialog& page) {
  const int kind = Program().kerrin
                       ? ui::Ui().DialogBox(kConnectionTypeTemplate, ConnectionTypeDlgProc(), &page)
                       : 0;
  // Carries the result back: the dialog procedure shares ownership of the string, and the text it
  // leaves there becomes the new list item.
  auto buffer = std::make_shared<std::string>();
  int answer = 0;
  switch (kind) {
    case 0: {
      // The dialog gets the address of this vector, so it must stay alive until DialogBox returns.
      const std::vector<std::string> names = ListNames(page);
      answer = ui::Ui().DialogBox(kAddModemTemplate, AddModemDlgProc(&names, buffer), &page);
      break;
    }
    case 1:
      answer = OpenLinkDialog(page, "SMPP - ", buffer);
      break;
    case 2:
      answer = OpenLinkDialog(page, "HTTP - ", buffer);
      break;
    case 3:
      answer = OpenLinkDialog(page, "UCP - ", buffer);
      break;
    case 4:
      answer = OpenLinkDialog(page, "CIMD - ", buffer);
      break;
    // Any other result of the kind dialog, such as a cancel, adds nothing.
    default:
      return;
  }
  if (answer != 0 && answer != -1 && !buffer->empty()) PutItem(page, -1, *buffer, false);
}

// Opens the link's dialog on a copy of its item, with "TEST:" put in front when `test` is set. The
// dialog is chosen by the name in the untouched item, as the marker would hide the prefix. The
// item is replaced only after an accepted, non-empty result.
void Properties(ui::Dialog& page, bool test) {
  int index;
  if (!Selected(page, index)) return;
  const std::string item = page.ListText(kList, index);
  auto buffer = std::make_shared<std::string>(test ? "TEST:" + item : item);
  const int answer = OpenLinkDialog(page, NameOf(item), buffer);
  if (answer == 0 || answer == -1 || buffer->empty()) return;
  if (buffer->size() == item.size() && strcasecmp(buffer->c_str(), item.c_str()) == 0) return;
  PutItem(page, index, *buffer, true);
}

void TestModemLink(ui::Dialog& page, int index) {
  const std::string item = page.ListText(kList, index);
  const std::string name = NameOf(item);
  std::string pin;
  const size_t tab = item.find('\t');
  // A PIN edited but not yet applied wins over the one in the file. A pending "PIN=" counts as
  // found too, so an emptied PIN is tested as empty and the file is not read.
  if (!GetPendingValue(tab == std::string::npos ? nullptr : item.c_str() + tab + 1, "PIN", pin)) {
    char value[20] = "";
    IniFileGetProfileString(Program().gatewayIniPath.c_str(), MakeLinkSectionName(name).c_str(),
                            "PIN", "", value, sizeof value);
    pin = value;
  }
  int passed = 0;
  // The comma operator loads the library before asking for it. A null result leads to the branches
  // below, which depend on whether the service is running.
  if (const LuskLibrary* lusk = (LoadWAPLibrary(), GetLuskLibrary())) {
    void* handle = nullptr;
    RunServiceAction([&] { handle = lusk->ModemAllocate(name.c_str(), 60, nullptr); });
    if (!handle) {
      Box(&page, "Modem is in use by the Quorlink service.\r\n\r\nPlease try again later.",
          ui::kMbIconError);
      return;
    }
    RunServiceAction([&] { passed = TestModem(&page, name, pin); });
    // The modem is held only for the test; every path that got a handle comes through here before
    // the result is looked at.
    lusk->ModemRelease(handle);
  } else if (!IsGatewayServiceRunning()) {
    RunServiceAction([&] { passed = TestModem(&page, name, pin); });
  } else {
    if (Box(&page,
            "Service must be temporarily stopped to permit the connection to be tested.\r\n\r\n"
            "Continue?",
            ui::kMbIconQuestion | ui::kMbYesNo) != ui::kAnswerYes)
      return;
    // The result is examined only after the restart, so a failed test does not leave the service
    // stopped.
    RunServiceAction([] { StopGatewayService(0); });
    RunServiceAction([&] { passed = TestModem(&page, name, pin); });
    RunServiceAction([] { StartGatewayService(0); });
  }
  if (passed) return;
  if (Box(&page, "Modem is not functioning properly.  It will be removed from the selected list.",
          ui::kMbIconError | ui::kMbOkCancel) == ui::kAnswerOk) {
    // Written by the next Apply, as the page's own removal is.
    page.ListDelete(kList, index);
    RefreshVisibility(page);
  }
}

// Modems are tested from this page; the other kinds are tested through their own dialog, opened
// with the "TEST:" marker.
void Test(ui::Dialog& page) {
  int index;
  if (!Selected(page, index)) return;
  if (IsModemLink(NameOf(page.ListText(kList, index))))
    TestModemLink(page, index);
  else
    Properties(page, true);
}

void Remove(ui::Dialog& page) {
  int index;
  if (!Selected(page, index)) return;
  const std::string item = page.ListText(kList, index);
  if (ui::Ui().MessageBox(&page, "Remove connection from the selected list?", item,
                          ui::kMbIconQuestion | ui::kMbYesNoCancel) != ui::kAnswerYes)
    return;
  // Only the list changes here. The next Apply renumbers the `Modem` keys and drops the link's
  // section, because its name is no longer listed.
  page.ListDelete(kList, index);
  RefreshVisibility(page);
  PageChanged(page);
}

// The edits of Apply: the list as `Modem1`, `Modem2`, ..., each item's
// pending keys in its section, and the sections of links no longer listed
// (IP modems' sections are kept).  One batch: the file is written once.
std::vector<ProfileEdit> ApplyEdits(ui::Dialog& page) {
  std::vector<ProfileEdit> edits;
  const int n = page.ListCount(kList);
  bool touched = true;
  // Runs past the end of the list to clear leftover keys, and beyond 201 as long as the previous
  // number was in use. With two links listed and Modem1 to Modem3 in the file, 1 and 2 are
  // rewritten and 3 is deleted.
  for (int i = 1; i <= kAlwaysReadKeys || touched || i <= n; ++i) {
    const std::string key = "Modem" + std::to_string(i);
    touched = false;
    if (i <= n) {
      const std::string item = page.ListText(kList, i - 1);
      if (item.empty()) continue;
      const std::string name = NameOf(item);
      const std::string section = MakeLinkSectionName(name);
      // Splits the text after the first TAB: "A\tPIN=1234\tX=" gives an edit setting PIN to 1234
      // and one for X without a value, which deletes that key.
      for (size_t at = item.find('\t'); at != std::string::npos;) {
        const size_t next = item.find('\t', at + 1);
        const std::string entry =
            item.substr(at + 1, next == std::string::npos ? next : next - at - 1);
        // Must advance before the `continue` below, or an entry without a key would be parsed
        // forever.
        at = next;
        const size_t equals = entry.find('=');
        if (equals == std::string::npos || equals == 0) continue;
        ProfileEdit edit{section, entry.substr(0, equals), std::nullopt};
        if (equals + 1 < entry.size()) edit.value = entry.substr(equals + 1);
        edits.push_back(edit);
      }
      edits.push_back({"TOLVA", key, name});
      // Keeps the loop going for one more number, so that a key right after the last one in use is
      // looked at as well.
      touched = true;
    } else if (ReadLinkKey(i, 16) != kAbsent) {
      edits.push_back({"TOLVA", key, std::nullopt});
      touched = true;
    }
  }
  const std::vector<std::string> names = ListNames(page);
  std::vector<char> sections(kItemLimit);
  const unsigned got =
      IniFileGetProfileString(Program().gatewayIniPath.c_str(), nullptr, nullptr, "",
                              sections.data(), static_cast<unsigned>(sections.size()));
  // With no section given, the read returns all section names, each ended by a NUL, with an empty
  // name closing the list.
  for (const char* at = sections.data(); at < sections.data() + got && *at; at += strlen(at) + 1) {
    std::string link = UnescapeLinkSectionName(at);
    bool ours = StartsNoCase(link, "Modem - ");
    for (const char* prefix : kLinkPrefixes) ours = ours || StartsNoCase(link, prefix);
    if (!ours) continue;
    // The list shows modems without this prefix of 8 characters, while the other kinds carry
    // theirs in the list too, so only this one is cut before comparing.
    if (StartsNoCase(link, "Modem - ")) link = link.substr(8);
    bool listed = false;
    for (const std::string& name : names)
      listed = listed || strcasecmp(name.c_str(), link.c_str()) == 0;
    // Uses the name as it stands in the file, not the unescaped one; an edit with neither key nor
    // value removes the whole section.
    if (!listed) edits.push_back({at, std::nullopt, std::nullopt});
  }
  return edits;
}

intptr_t Apply(ui::Dialog& page, PageState& state) {
  if (Program().changesPending) Program().changesApplied = true;
  // Pending edits stay in the items when the file could not be written, so
  // that the next Apply writes them.
  if (IniFileWriteProfileBatch(Program().gatewayIniPath.c_str(), ApplyEdits(page))) {
    const int selection = page.ListSelection(kList);
    // The edits are now in the file, so each item is cut back to its name; otherwise the next
    // Apply would write them again. Reinserting at the same index keeps the order, and the
    // selection is restored afterwards.
    for (int i = 0; i < page.ListCount(kList); ++i) {
      const std::string item = page.ListText(kList, i);
      if (item.find('\t') == std::string::npos) continue;
      page.ListDelete(kList, i);
      page.ListInsert(kList, i, NameOf(item));
    }
    page.ListSelect(kList, selection);
  }
  state.applySeen = true;
  return ui::kNoError;
}

void RefreshStatus(ui::Dialog& page) {
  const uint32_t size = Program().outboundQueueSize;
  SetDlgItemTextIfChanged(page, 109,
                          size == 0 ? std::string("Outbound Message Queue:  Empty")
                                    : "Outbound Message Queue:  " + std::to_string(size) +
                                          " message" + (size > 1 ? "s" : ""));
  std::string report;
  const bool active = IsGatewayServiceInstalled() && IsGatewayServiceRunning();
  if (active) {
    // 500 is the buffer size for each name, not a number of links. The names come from the file,
    // so links added but not applied do not show up here.
    for (const std::string& link : ReadLinkList(500)) {
      const std::string error = ReadLinkErrorText(link.c_str());
      if (error.empty()) continue;
      // The 5 covers " : " and the line end, which keeps the report below the limit; links that no
      // longer fit are left out.
      if (report.size() + link.size() + error.size() + 5 >= kItemLimit) break;
      report += link + " : " + error + "\r\n";
    }
  }
  const char* line = !active          ? "SMSC Status:  Service is NOT active"
                     : report.empty() ? "SMSC Status:  All Connections OK"
                                      : "SMSC Status:  ERROR";
  SetDlgItemTextIfChanged(page, 110, line);
  SetDlgItemTextIfChanged(page, 111, report);
  // An inactive service leaves the report empty, so its line keeps colour 0; red appears only with
  // link errors.
  page.SetItemColor(110, report.empty() ? 0 : kRed);
  page.SetItemColor(111, report.empty() ? 0 : kRed);
}

void Tick(ui::Dialog& page, PageState& state) {
  // The Status page asks instead once it is in the sheet.
  if (state.applySeen && (!Program().statusDialogEnabled || !Program().statusPagePresent)) {
    // Cleared before asking, so that one Apply leads to one question even if another tick arrives
    // while it is open.
    state.applySeen = false;
    AskRestartAfterApply(page);
  }
  const time_t now = time(nullptr);
  // The timer fires more often than the status is read; ticks less than three seconds after the
  // last refresh do nothing more.
  if (now - state.lastRefresh < 3) return;
  RefreshStatus(page);
  state.lastRefresh = now;
}

}  // namespace

// Walks the TAB-separated entries and takes the first whose key matches in any case. Returns 1
// even when the value is empty ("PIN="), and 0 with `value` cleared when the key is not there or
// `pending` is null.
int GetPendingValue(const char* pending, const std::string& key, std::string& value) {
  value.clear();
  if (!pending) return 0;
  // The "=" is part of the comparison, so that looking for "PIN" does not match an entry "PIN2=5".
  const std::string wanted = key.substr(0, 499) + "=";
  for (const char* entry = pending;;) {
    const char* end = strchr(entry, '\t');
    const size_t length = end ? static_cast<size_t>(end - entry) : strlen(entry);
    if (length >= wanted.size() && strncasecmp(entry, wanted.c_str(), wanted.size()) == 0) {
      value.assign(entry + wanted.size(), length - wanted.size());
      return 1;
    }
    if (!end) return 0;
    entry = end + 1;
  }
}

// Includes links added but not yet applied; empty while the page is not open.
std::vector<std::string> ConnectionsPageLinkNames() {
  return gPage ? ListNames(*gPage) : std::vector<std::string>();
}

std::string ConnectionsPageTitle() {
  return Program().kerrin ? "SMSC" : "Modems";
}

ui::DialogProc ConnectionsPageDlgProc() {
  // Shared with the returned handler, so each call of this function gives a page with its own
  // state.
  auto state = std::make_shared<PageState>();
  return [state](ui::Dialog& page, ui::Message message, int id, intptr_t param) -> intptr_t {
    switch (message) {
      case ui::kInitDialog:
        gPage = &page;
        page.SetTimer(kTimerStatus, 1000);
        page.ListSetTabStop(kList, 1000);
        // Inserted directly rather than through PutItem, because filling the list must not mark
        // the page as changed.
        for (const std::string& name : ReadLinkList()) page.ListInsert(kList, -1, name);
        if (page.ListCount(kList) > 0) page.ListSelect(kList, 0);
        RefreshVisibility(page);
        return 0;
      case ui::kTimer:
        Tick(page, *state);
        return 0;
      case ui::kDestroy:
        // Cleared only if it still points to this page, so that a page opened since then keeps its
        // registration.
        if (gPage == &page) gPage = nullptr;
        page.KillTimer(kTimerStatus);
        return 0;
      case ui::kSetActive:
        // Brings the status up to date on the first tick after the page is shown.
        state->lastRefresh = 0;
        return 0;
      case ui::kKillActive:
        // 0 lets the user leave the page, 1 keeps it open; the question comes only when the list
        // is empty.
        if (page.ListCount(kList) > 0) return 0;
        return Box(&page,
                   "No SMSC connections or modems are defined.  SMS Gateway will be "
                   "inactive.\r\n\r\nContinue?",
                   ui::kMbIconWarning | ui::kMbYesNoCancel) == ui::kAnswerYes
                   ? 0
                   : 1;
      case ui::kApply:
        return Apply(page, *state);
      case ui::kCommand:
        if (id == 105) Add(page);
        if (id == 107 || (id == kList && param == ui::kDoubleClicked)) Properties(page, false);
        if (id == 103) Test(page);
        if (id == 104) Remove(page);
        if (id == 108) {
          int index;
          if (Selected(page, index)) ShowLinkStatistics(&page, NameOf(page.ListText(kList, index)));
        }
        if (id == kRefreshVisibility) RefreshVisibility(page);
        return 0;
      default: {
        bool handled = false;
        return HandlePageNotification(page, message, param, handled);
      }
    }
  };
}

}  // namespace tolva

namespace tolva {

// Reads the gateway's file, so unlike ConnectionsPageLinkNames it works without the page and does
// not see unapplied changes. `size` is the buffer for each name.
std::vector<std::string> ReadLinkNames(size_t size) {
  return ReadLinkList(size);
}

}  // namespace tolva

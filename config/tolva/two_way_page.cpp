// The 2-Way page: whether the gateway processes received SMS and MMS, the
// table of two-way commands it runs for received SMS, the character set
// the commands get the texts in, and the received-MMS directory.
//
// A program command is kept as the gateway runs it: split into a program
// and its arguments the way the gateway splits it (no shell reads the
// line), the program looked for where the gateway will look for it, and
// no replacement string may stand in the program's own name, where a
// received text would choose what runs.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/tolva/tolva.h"
#include "core/base/file_utils.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace tolva {

using ui::ControlKind;

namespace {

// The template at the end ties each of these numbers to a control, and the dialog procedure
// switches on the same numbers when a control reports something.
constexpr int kIdReceiveSms = 201;
constexpr int kIdViewSms = 202;
constexpr int kIdTableLabel = 203;
constexpr int kIdTable = 204;
constexpr int kIdEdit = 205;
constexpr int kIdRemove = 206;
constexpr int kIdCharset = 208;
constexpr int kIdPrefixLabel = 210;
constexpr int kIdPrefix = 211;
constexpr int kIdNumbersLabel = 212;
constexpr int kIdNumbers = 213;
constexpr int kIdCommandLabel = 214;
constexpr int kIdCommand = 215;
constexpr int kIdResponse = 216;
constexpr int kIdAdd = 217;
constexpr int kIdReset = 218;
constexpr int kIdReceiveMms = 219;
constexpr int kIdViewMms = 220;
constexpr int kIdMmsDirLabel = 221;
constexpr int kIdMmsDir = 222;

// This text is always row 0 of the character set list. Apply takes row 0 as "no ReceiveSMSCharset
// key", so the real character sets must start at row 1.
constexpr const char* kDefaultCharset = "(default)";
// Highest ReceiveSMSCommand number up to which gaps are tolerated. An empty key 150 is skipped by
// Init, while an empty key 202 ends the reading; Apply follows the same bound, so the two must
// stay in step.
constexpr int kAlwaysHandled = 201;
constexpr size_t kCommandValueSize = 4096;

// Greyed and enabled together with the SMS check box. The MMS directory and its label are left out
// because they also depend on the MMS check box; EnableMmsDir handles them.
const int kCommandControls[] = {kIdTableLabel,   kIdTable,   kIdRemove,       kIdEdit,
                                kIdAdd,          kIdPrefix,  kIdPrefixLabel,  kIdNumbers,
                                kIdNumbersLabel, kIdCommand, kIdCommandLabel, kIdResponse,
                                kIdReceiveMms};

// The buffer starts zero-filled and is cut at its first zero byte afterwards, so the result holds
// the text without the padding. `size` is the full buffer size handed to the profile call.
std::string ReadTolvaValue(const std::string& key, const char* def, size_t size) {
  std::string value(size, '\0');
  IniFileGetProfileString(Program().gatewayIniPath.c_str(), "TOLVA", key.c_str(), def, value.data(),
                          static_cast<unsigned>(size));
  value.resize(std::strlen(value.c_str()));
  return value;
}

std::string DefaultMmsDir() {
  // The name is appended without a separator, which relies on the directory ending in a slash.
  return HaldenDirectory(GetProgramDataDirectory) + "MMS-IN";
}

// Gives one field more than there are tabs, keeping empty ones: an entry of "a", tab, tab, "b"
// gives "a", "", "b". Even an empty entry gives one empty field, so callers may use fields[0]
// without a check, but must test the size for later ones.
std::vector<std::string> SplitTabs(const std::string& entry) {
  std::vector<std::string> fields;
  size_t at = 0;
  for (;;) {
    const size_t tab = entry.find('\t', at);
    fields.push_back(entry.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  return fields;
}

// Inserts into a list that keeps its entries sorted (ignoring case), as a
// sorted list box does; result the position.
int InsertSorted(ui::Dialog& page, int id, const std::string& text) {
  // The scan passes equal entries too, so a new entry lands after those it ties with: "b" put into
  // "a", "B" gets position 2. It compares the whole entry, prefix first, and needs the list to be
  // sorted already.
  int at = 0;
  const int count = page.ListCount(id);
  while (at < count && strcasecmp(page.ListText(id, at).c_str(), text.c_str()) <= 0) ++at;
  return page.ListInsert(id, at, text);
}

// A program name as the gateway finds it: a path as written, a bare name
// on PATH.
bool ProgramFileExists(const std::string& program) {
  if (program.find('/') != std::string::npos) return CheckPlainFileExists(program) != 0;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t at = 0;
  // The bound is inclusive so that an empty last element is still visited. With "/bin:" the first
  // round ends with `at` at 5, which equals the size, and the second round tests the current
  // directory.
  while (at <= dirs.size()) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    // An empty PATH element means the current directory, by the POSIX convention.
    const std::string dir = end > at ? dirs.substr(at, end - at) : ".";
    const std::string file = dir + "/" + program;
    // The regular file test is needed beside access(), since a directory also passes X_OK when it
    // may be searched.
    if (IsRegularFile(file) && access(file.c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// State of one 2-Way page. The table's rows are the working copy of the commands: Add and Remove
// change the rows alone, and the gateway's ini file stays as it was until Apply writes it.
struct TwoWayPage {
  // Set while Init fills the controls, so that notifications arriving from that filling do not
  // mark the page as changed.
  bool initialising = false;
  // Row of the table being edited, or -1 when Add is to make a new entry. It is a plain row
  // number, so it has to be dropped whenever rows are deleted or the selection moves.
  int commandEditIndex = -1;

  void Changed(ui::Dialog& page) {
    if (!initialising) PageChanged(page);
  }

  void EnableCommands(ui::Dialog& page, bool on) {
    for (int id : kCommandControls) page.Enable(id, on);
  }
  // The directory is of use only with both SMS and MMS processing on; callers work out that
  // condition and pass the result.
  void EnableMmsDir(ui::Dialog& page, bool on) {
    page.Enable(kIdMmsDirLabel, on);
    page.Enable(kIdMmsDir, on);
  }

  void Init(ui::Dialog& page) {
    initialising = true;
    if (!Program().statusDialogEnabled) {
      page.Show(kIdViewSms, false);
      page.Show(kIdViewMms, false);
    }
    // Must be inserted before the database entries to get row 0.
    page.ListInsert(kIdCharset, -1, kDefaultCharset);
    for (const CharsetEntry& charset : GetCharsetDatabase())
      page.ListInsert(kIdCharset, -1, charset.name);
    const std::string charset = ReadTolvaValue("ReceiveSMSCharset", "utf-8", 260);
    // A configured name that is not in the list leaves row 0 chosen. The search begins at 1 to
    // pass over the default row.
    int chosen = 0;
    for (int i = 1; i < page.ListCount(kIdCharset); ++i) {
      if (EqualsNoCase(page.ListText(kIdCharset, i), charset)) {
        chosen = i;
        break;
      }
    }
    page.ListSelect(kIdCharset, chosen);

    const bool sms = IsYesText(ReadTolvaValue("ReceiveSMS", "No", 260)) != 0;
    page.SetCheck(kIdReceiveSms, sms);
    if (!sms) {
      EnableCommands(page, false);
      EnableMmsDir(page, false);
    }
    page.ListSetTabStop(kIdTable, 80);
    for (int i = 1;; ++i) {
      const std::string value =
          ReadTolvaValue("ReceiveSMSCommand" + std::to_string(i), "", kCommandValueSize);
      // An empty value up to number 201 is a gap and reading goes on; from 202 on, the first empty
      // value is the end of the table.
      if (value.empty()) {
        if (i > kAlwaysHandled) break;
        continue;
      }
      // Entries are mended before they are sorted, so the other methods find tab-separated fields.
      // Sorting also means that a row's position need not match the number of the key it came
      // from; Apply numbers the keys afresh.
      InsertSorted(page, kIdTable, MendCommandEntry(value));
    }
    if (page.ListCount(kIdTable) > 0) page.ListSelect(kIdTable, 0);

    // With SMS processing off, the MMS box stays unticked whatever the ini file says, which
    // matches the "No" that Apply writes in that case.
    if (sms) {
      const bool mms = IsYesText(ReadTolvaValue("ReceiveMMS", "No", 260)) != 0;
      page.SetCheck(kIdReceiveMms, mms);
      if (!mms) EnableMmsDir(page, false);
    }
    std::string dir = ReadTolvaValue("MMSDir", "", 260);
    // MMS processing without a configured directory means the default one, so it is shown and
    // created here. With MMS off the field stays empty.
    if (dir.empty() && page.IsChecked(kIdReceiveMms)) {
      dir = DefaultMmsDir();
      CreateDirectoryShared(dir);
    }
    page.SetText(kIdMmsDir, dir);
    initialising = false;
  }

  // Leaves commandEditIndex alone, as Edit calls this just after setting it. Callers that end an
  // edit reset the index themselves.
  void ClearFields(ui::Dialog& page) {
    page.SetText(kIdPrefix, "");
    page.SetText(kIdNumbers, "");
    page.SetText(kIdCommand, "");
    page.SetCheck(kIdResponse, false);
  }

  void Edit(ui::Dialog& page) {
    const int selected = page.ListSelection(kIdTable);
    if (selected < 0) return;
    // The row stays in the table during the edit; Add later asks whether to replace it.
    commandEditIndex = selected;
    ClearFields(page);
    const std::string entry = page.ListText(kIdTable, selected);
    if (entry.find('\t') == std::string::npos) return;
    const std::vector<std::string> fields = SplitTabs(entry);
    // Field order is prefix, command, Yes or No for response text, then phone numbers. Add leaves
    // the numbers out when there are none, hence the size checks.
    page.SetText(kIdPrefix, fields[0]);
    if (fields.size() > 1) page.SetText(kIdCommand, fields[1]);
    if (fields.size() > 2) page.SetCheck(kIdResponse, IsYesText(fields[2]) != 0);
    if (fields.size() > 3) page.SetText(kIdNumbers, fields[3]);
  }

  void Remove(ui::Dialog& page) {
    // Deleting shifts the rows below, so a remembered row number could point at another command.
    commandEditIndex = -1;
    Changed(page);
    const int selected = page.ListSelection(kIdTable);
    if (selected < 0) return;
    page.ListDelete(kIdTable, selected);
    // Selects the row above the deleted one: after deleting row 3, row 2 is selected. After
    // deleting row 0, the new row 0 is selected.
    if (page.ListCount(kIdTable) > 0) page.ListSelect(kIdTable, selected > 0 ? selected - 1 : 0);
  }

  // Checks the fields first and touches the table only once everything is accepted or confirmed.
  // Each refusal returns with the fields still filled and the focus on the command, so the user
  // can correct it and press Add again.
  void Add(ui::Dialog& page) {
    std::string command = page.GetText(kIdCommand);
    std::string refusal;
    if (command.empty()) {
      refusal = "Field is required!";
    } else if (!StartsWithNoCase(command, "mailto:") && !page.IsChecked(kIdResponse) &&
               FindTextNoCase(command, "@@SENDER@@") == std::string::npos &&
               FindTextNoCase(command, "@@SMS@@") == std::string::npos &&
               FindTextNoCase(command, "@@FULLSMS@@") == std::string::npos) {
      refusal =
          "You must include one or more of the following replacement strings in the command to "
          "be executed:\r\n\r\n@@SENDER@@ - Will contain the phone number of the sender of the "
          "inbound SMS message\r\n@@SMS@@ - Will contain the text of the SMS message without the "
          "command prefix\r\n@@FULLSMS@@ - Will contain the complete text of the SMS message, "
          "including the command prefix";
    }
    if (!refusal.empty()) {
      Box(&page, refusal, ui::kMbIconError);
      page.SetFocus(kIdCommand);
      return;
    }
    if (StartsWithNoCase(command, "http://") || StartsWithNoCase(command, "https://")) {
      // A URL: fetched, nothing to look for here.
    } else if (StartsWithNoCase(command, "mailto:")) {
      if (!ConfirmMailCommand(page)) {
        page.SetFocus(kIdCommand);
        return;
      }
    } else if (!CheckProgramCommand(page, command)) {
      // CheckProgramCommand may have changed `command`; the mended text is what goes into the
      // table.
      page.SetFocus(kIdCommand);
      return;
    }

    std::string prefix = page.GetText(kIdPrefix);
    // An entry always carries a prefix field; an empty one is stored as "*", and the duplicate
    // search below compares with that value.
    if (prefix.empty()) prefix = "*";
    const std::string numbers = page.GetText(kIdNumbers);
    if (commandEditIndex == -1) {
      // A new entry clashes with an existing one when both prefix and phone numbers match,
      // ignoring case. The same prefix with different numbers is a separate command.
      for (int i = 0; i < page.ListCount(kIdTable); ++i) {
        const std::vector<std::string> fields = SplitTabs(page.ListText(kIdTable, i));
        const std::string theirNumbers = fields.size() > 3 ? fields[3] : "";
        if (!EqualsNoCase(fields[0], prefix) || !EqualsNoCase(theirNumbers, numbers)) continue;
        // Here No and Cancel both abandon the Add, unlike in the edit case below, where No has its
        // own meaning.
        if (Box(&page, "Replace existing command definition?",
                ui::kMbIconWarning | ui::kMbYesNoCancel) != ui::kAnswerYes) {
          page.SetFocus(kIdCommand);
          return;
        }
        page.ListDelete(kIdTable, i);
        // The deletion has shifted the rows, so the scan must not go on with the old index.
        break;
      }
    } else {
      // Yes replaces the edited row, No keeps it and adds the fields as a further entry, and
      // Cancel returns with commandEditIndex intact, so the edit is still under way.
      const int answer = Box(&page, "Replace existing command definition?",
                             ui::kMbIconWarning | ui::kMbYesNoCancel);
      if (answer == ui::kAnswerCancel) {
        page.SetFocus(kIdCommand);
        return;
      }
      if (answer == ui::kAnswerYes) page.ListDelete(kIdTable, commandEditIndex);
      commandEditIndex = -1;
    }
    // Writes at least two tabs even without phone numbers. MendCommandEntry leaves such an entry
    // as it is, so spaces inside the command survive the next Init.
    std::string entry =
        prefix + "\t" + command + "\t" + (page.IsChecked(kIdResponse) ? "Yes" : "No");
    if (!numbers.empty()) entry += "\t" + numbers;
    const int at = InsertSorted(page, kIdTable, entry);
    page.ListSelect(kIdTable, at);
    ClearFields(page);
    Changed(page);
  }

  // Warns about missing mail setup but does not forbid the command: the result is false only when
  // the user cancels the warning. The relay host is checked first, and the service only if a host
  // is set.
  bool ConfirmMailCommand(ui::Dialog& page) {
    char relay[260] = "";
    IniFileGetProfileString(Program().mirelIniPath.c_str(), "MIREL", "RelayHost", "", relay,
                            sizeof relay);
    const char* warning = nullptr;
    if (relay[0] != '\0') {
      const ArdentLibrary* ardent = Program().ardent;
      // A library that is not loaded, or that lacks this function, counts as an inactive service.
      const bool active = ardent && ardent->IsMirelServiceActive && ardent->IsMirelServiceActive();
      if (!active) {
        warning =
            "Warning:  In order to activate the capability to direct received SMS messages to an "
            "e-mail address, the MIREL service must be activated.\r\n\r\nThe MIREL service may be "
            "configured and activated through the 'MIREL' page of this configuration dialog.";
      }
    } else {
      warning =
          "Warning:  In order to activate the capability to direct received SMS messages to an "
          "e-mail address, an 'SMTP Relay Host' must be defined on the MIREL page of this "
          "configuration dialog, and the MIREL service must be activated.";
    }
    return !warning ||
           Box(&page, warning, ui::kMbIconWarning | ui::kMbOkCancel) != ui::kAnswerCancel;
  }

  // A program command: the program is the first argument as the gateway
  // splits the line.  Mends a lone leading quote in `command`.
  bool CheckProgramCommand(ui::Dialog& page, std::string& command) {
    // A quote with no partner would otherwise be left for the splitter to deal with. For example,
    // "/bin/x @@SMS@@ with only the opening quote becomes /bin/x @@SMS@@, and a properly quoted
    // program name is left alone.
    if (command[0] == '"' && command.find('"', 1) == std::string::npos) command.erase(0, 1);
    const std::vector<std::string> argv = SplitCommandLine(command);
    // A line that splits into nothing gives an empty name, which then goes through the same file
    // test as others.
    const std::string program = argv.empty() ? std::string() : argv[0];
    // Done before the file test, so the user is told the real reason and not that the file is
    // missing.
    if (program.find("@@") != std::string::npos) {
      Box(&page,
          "The program to execute cannot hold a replacement string:  " + program +
              "\r\n\r\nPlease put replacement strings in the program's arguments.",
          ui::kMbIconError);
      return false;
    }
    std::string tested = program;
    if (!ProgramFileExists(tested)) {
      const size_t slash = tested.find_last_of('/');
      const std::string name = slash == std::string::npos ? tested : tested.substr(slash + 1);
      // Only the last path component decides whether there is an extension: /opt/a.b/tool is tried
      // again as /opt/a.b/tool.EXE, while tool.sh gets no second try.
      if (name.find('.') == std::string::npos) {
        tested += ".EXE";
        if (ProgramFileExists(tested)) return true;
      }
      Box(&page,
          "Cannot locate program file:  " + tested +
              "\r\n\r\nPlease specify an http://url, or a valid executable file name.",
          ui::kMbIconError);
      return false;
    }
    return true;
  }

  // Gathers the changes for the whole page and writes them in one batch. The command table is
  // written even when SMS processing is off, so switching it off does not lose the commands.
  void Apply(ui::Dialog& page) {
    if (Program().changesPending) Program().changesApplied = true;
    std::vector<ProfileEdit> edits;
    const bool sms = page.IsChecked(kIdReceiveSms);
    edits.push_back({"TOLVA", "ReceiveSMS", sms ? "Yes" : "No"});
    edits.push_back({"TOLVA", "ReceiveMMS", sms && page.IsChecked(kIdReceiveMms) ? "Yes" : "No"});
    const std::string dir = page.GetText(kIdMmsDir);
    // The default directory is stored as no key at all, so a later read works it out again from
    // the program data directory.
    if (dir.empty() || EqualsNoCase(dir, DefaultMmsDir()))
      edits.push_back({"TOLVA", "MMSDir", std::nullopt});
    else
      edits.push_back({"TOLVA", "MMSDir", dir});
    const int count = page.ListCount(kIdTable);
    bool previousHandled = true;
    for (int i = 1;; ++i) {
      // Goes on past the last row to clear left-over keys, which Init would otherwise read back.
      // With 3 rows and keys 1 to 5 in the file, 1 to 3 are written, 4 and 5 removed, and 6 to 201
      // found empty; the loop stops at 202.
      if (i > kAlwaysHandled && i > count && !previousHandled) break;
      const std::string key = "ReceiveSMSCommand" + std::to_string(i);
      const std::string entry = i <= count ? page.ListText(kIdTable, i - 1) : std::string();
      if (!entry.empty()) {
        edits.push_back({"TOLVA", key, entry});
        previousHandled = true;
      } else if (!ReadTolvaValue(key, "", kCommandValueSize).empty()) {
        edits.push_back({"TOLVA", key, std::nullopt});
        previousHandled = true;
      } else {
        previousHandled = false;
      }
    }
    const int charset = page.ListSelection(kIdCharset);
    // Covers row 0 as well as no selection at all.
    if (charset <= 0)
      edits.push_back({"TOLVA", "ReceiveSMSCharset", std::nullopt});
    else
      edits.push_back({"TOLVA", "ReceiveSMSCharset", page.ListText(kIdCharset, charset)});
    IniFileWriteProfileBatch(Program().gatewayIniPath.c_str(), edits);
  }
};

}  // namespace

// Turns spaces into the tabs that separate the fields, working from the end. "INFO /bin/info Yes"
// gets both its spaces replaced. If a tab already follows INFO, only the space before Yes is
// replaced, so spaces within the command stay. Entries with two or more tabs, or without a space,
// come back unchanged.
std::string MendCommandEntry(std::string entry) {
  size_t tabs = static_cast<size_t>(std::count(entry.begin(), entry.end(), '\t'));
  if (tabs >= 2) return entry;
  const size_t last = entry.find_last_of(' ');
  if (last == std::string::npos) return entry;
  entry[last] = '\t';
  // The test on `last` keeps last - 1 from wrapping round when the only space is the first
  // character.
  if (tabs == 0 && last > 0) {
    const size_t before = entry.find_last_of(' ', last - 1);
    if (before != std::string::npos) entry[before] = '\t';
  }
  return entry;
}

ui::DialogProc TwoWayPageDlgProc() {
  // Held by shared pointer so that copies of the returned procedure work on the same state, while
  // each call of this function starts a page of its own.
  auto state = std::make_shared<TwoWayPage>();
  return [state](ui::Dialog& page, ui::Message message, int id, intptr_t param) -> intptr_t {
    bool handled = false;
    // The common page handling sees each message first; if it sets `handled`, its answer stands
    // and the page's own switch is not reached.
    const intptr_t answer = HandlePageNotification(page, message, param, handled);
    if (handled) return answer;
    TwoWayPage& s = *state;
    switch (message) {
      case ui::kInitDialog:
        s.Init(page);
        return 0;
      case ui::kSetActive:
        // Coming back to the page drops an unfinished edit, so the next Add counts as a new entry.
        s.commandEditIndex = -1;
        return 0;
      case ui::kApply:
        s.Apply(page);
        return ui::kNoError;
      case ui::kCommand:
        switch (id) {
          case kIdReceiveSms: {
            s.Changed(page);
            const bool on = page.IsChecked(kIdReceiveSms);
            if (on) {
              s.EnableCommands(page, true);
              // EnableCommands has just enabled the MMS check box too, but the directory still
              // follows that box's own state.
              s.EnableMmsDir(page, page.IsChecked(kIdReceiveMms));
            } else {
              // MMS processing cannot stay on without SMS. Ticking SMS again therefore does not
              // bring the MMS tick back.
              page.SetCheck(kIdReceiveMms, false);
              s.EnableCommands(page, false);
              s.EnableMmsDir(page, false);
            }
            return 0;
          }
          case kIdReceiveMms: {
            s.Changed(page);
            const bool on = page.IsChecked(kIdReceiveMms);
            s.EnableMmsDir(page, on);
            // A directory already entered is kept. The default one is created at once, not on
            // Apply.
            if (on && page.GetText(kIdMmsDir).empty()) {
              page.SetText(kIdMmsDir, DefaultMmsDir());
              CreateDirectoryShared(DefaultMmsDir());
            }
            return 0;
          }
          // A double click starts an edit; any other notification from the table ends one, since
          // the selection may have moved off the edited row.
          case kIdTable:
            if (param == ui::kDoubleClicked)
              s.Edit(page);
            else
              s.commandEditIndex = -1;
            return 0;
          case kIdEdit:
            s.Edit(page);
            return 0;
          case kIdRemove:
            s.Remove(page);
            return 0;
          case kIdAdd:
            s.Add(page);
            return 0;
          case kIdReset:
            s.commandEditIndex = -1;
            s.ClearFields(page);
            return 0;
          case kIdMmsDir:
            // Other notifications from the field are ignored, so the page is marked as changed
            // only when the text is.
            if (param == ui::kEditChanged) s.Changed(page);
            return 0;
          case kIdCharset:
            if (param == ui::kSelChange) s.Changed(page);
            return 0;
          case kIdViewSms:
            ShowReceivedSMS(&page);
            return 0;
          case kIdViewMms:
            ShowReceivedMMS(&page);
            return 0;
          // The prefix, numbers, command and response controls end up here: filling them in does
          // not mark the page as changed until Add puts them into the table.
          default:
            return 0;
        }
      default:
        return 0;
    }
  };
}

// Controls with the number -1 are never addressed by the code. A label that is greyed along with
// its field needs a number of its own.
const ui::DialogTemplate kTwoWayTemplate{
    "DIALOG_RECV",
    "2-Way",
    452,
    600,
    {
        {kIdReceiveSms, ControlKind::kCheck, "Process Received SMS Messages", 16, 14, 300, 24},
        {kIdViewSms, ControlKind::kButton, "View", 370, 12, 66, 26},
        {kIdTableLabel, ControlKind::kLabel, "Received SMS Command Table", 16, 48, 300, 22},
        {kIdTable, ControlKind::kList, "", 16, 72, 340, 150},
        {kIdEdit, ControlKind::kButton, "Edit", 370, 72, 66, 26},
        {kIdRemove, ControlKind::kButton, "Remove", 370, 104, 66, 26},
        {-1, ControlKind::kLabel, "Character Set:", 16, 238, 110, 22},
        {kIdCharset, ControlKind::kCombo, "", 130, 234, 226, 26},
        {-1, ControlKind::kGroup, "", 10, 270, 432, 176},
        {kIdPrefixLabel, ControlKind::kLabel, "SMS Command Prefix:", 22, 290, 170, 22},
        {kIdPrefix, ControlKind::kEdit, "", 196, 286, 236, 26},
        {kIdNumbersLabel, ControlKind::kLabel, "Receive Phone Number(s):", 22, 324, 170, 22},
        {kIdNumbers, ControlKind::kEdit, "", 196, 320, 236, 26},
        {kIdCommandLabel, ControlKind::kLabel, "Command to Execute:", 22, 358, 170, 22},
        {kIdCommand, ControlKind::kEdit, "", 196, 354, 236, 26},
        {kIdResponse, ControlKind::kCheck, "Command returns response text", 22, 392, 260, 24},
        {kIdAdd, ControlKind::kButton, "Add", 290, 406, 66, 28},
        {kIdReset, ControlKind::kButton, "Reset", 366, 406, 66, 28},
        {kIdReceiveMms, ControlKind::kCheck, "Process received MMS Messages", 16, 466, 300, 24},
        {kIdViewMms, ControlKind::kButton, "View", 370, 464, 66, 26},
        {kIdMmsDirLabel, ControlKind::kLabel, "MMS Directory:", 16, 504, 110, 22},
        {kIdMmsDir, ControlKind::kEdit, "", 130, 500, 306, 26},
    }};

}  // namespace tolva

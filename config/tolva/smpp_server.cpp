// The gateway's SMPP server: its options dialog (the server-wide settings
// in "TOLVA.INI") and the list of bound clients, read from the flag files
// the gateway holds open for each bound connection, with the account's
// statistics, its editor and its suspension.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "config/tolva/tolva.h"
#include "core/accounts/accounts.h"
#include "core/accounts/sms_account_record.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"

namespace tolva {

using ui::ControlKind;

namespace {

// The options dialog.
constexpr int kIdEnquireLink = 121;
constexpr int kIdCharset = 130;
constexpr int kIdUseTlv = 131;
constexpr int kIdMaxConnections = 134;

// The clients dialog.
constexpr int kIdClients = 102;
constexpr int kIdUserStats = 103;
constexpr int kIdEditUser = 104;
constexpr int kIdSuspendUser = 105;
constexpr int kIdDetail = 106;
constexpr int kTimerRefresh = 1;
constexpr size_t kMaxClientEntries = 10000;
constexpr size_t kDetailLimit = 2048;

// The entries and kCharsetValues run in parallel: the combo's index picks the value that is
// written to SMSCCharset. Index 0 stands for no setting, so its value is empty. The options
// procedure has the count 4 written out both where it loads and where it saves, so a new charset
// needs a line in both tables and a change in both of those places.
constexpr const char* kCharsetEntries[] = {"Default", "IA5 (GSM)", "iso-8859-1 (Latin)",
                                           "iso-8859-15 (Latin-9)"};
constexpr const char* kCharsetValues[] = {"", "IA5", "iso-8859-1", "iso-8859-15"};

// The buffer takes 260 bytes including the terminator, and its size goes along with the call. The
// callers in the options procedure pass an empty def and put in their own defaults afterwards, so
// a missing key and an empty one are treated alike.
std::string ReadKey(const char* section, const char* key, const char* def) {
  char value[260] = "";
  IniFileGetProfileString(Program().gatewayIniPath.c_str(), section, key, def, value, sizeof value);
  return value;
}

std::string FlagDirectory() {
  return HaldenDirectory(GetPrivateDataDirectory) + "SMPPData/ActiveUsers/";
}

// The key of a list entry: up to and including the tab.
std::string EntryKey(const std::string& entry) {
  // For "acme\t2 connections" the key is "acme\t". The tab belongs to it so that a comparison by
  // prefix ends exactly where the account name ends. An entry without a tab is its own key.
  const size_t tab = entry.find('\t');
  return tab == std::string::npos ? entry : entry.substr(0, tab + 1);
}

// True when the entry begins with the key, ignoring case. Since a key ends in the tab, "bob\t"
// matches "Bob\t1 connection" but not "bobby\t1 connection"; with the bare name as key both would
// match and two accounts would share a line.
bool KeyMatches(const std::string& key, const std::string& entry) {
  return entry.size() >= key.size() && strncasecmp(entry.c_str(), key.c_str(), key.size()) == 0;
}

std::string CountText(unsigned count) {
  return count == 1 ? "1 connection" : std::to_string(count) + " connections";
}

// Holds no data of its own: the list control is the state. The account is read back from the
// selected entry's text whenever it is needed, so the entry format (account, tab, count) must stay
// the same in Refresh and in SelectedAccount.
struct ClientsDialog {
  // Edit and Suspend: the selected account's record, if any.
  template <typename Change>
  void WithRecord(ui::Dialog& dialog, Change change) {
    // The account is taken from the list before anything else happens, so a later refresh that
    // moves the selection does not change which account is worked on.
    const std::string account = SelectedAccount(dialog);
    SmsUserFile file = nullptr;
    if (!SMSOpenUserFile(&file, kHaldenReadWrite)) return;
    SmsAccountRecord record;
    // The change gets the file still open and has to store the record itself with SMSAddUser. With
    // no selection, or an account that has no record, it is not called; the file is closed either
    // way.
    if (!account.empty() && SMSFindUserRecord(file, account.c_str(), &record))
      change(file, record, account);
    SMSCloseUserFile(file);
  }

  static std::string SelectedAccount(ui::Dialog& dialog) {
    const int selected = dialog.ListSelection(kIdClients);
    if (selected < 0) return std::string();
    const std::string entry = dialog.ListText(kIdClients, selected);
    return entry.substr(0, entry.find('\t'));
  }

  // Brings the list up to date by changing what differs instead of refilling it: the table of
  // accounts is built, vanished and changed entries are dealt with, new ones are inserted, and the
  // selection is restored. A pass that finds no difference leaves the control alone, so the timer
  // does not disturb the user's selection.
  void Refresh(ui::Dialog& dialog) {
    const int selected = dialog.ListSelection(kIdClients);
    // The selection is remembered by account, because its index moves when lines come and go and
    // the count behind the tab may change.
    const std::string remembered =
        selected >= 0 ? EntryKey(dialog.ListText(kIdClients, selected)) : std::string();
    // table and counts run in parallel: counts[i] is the number of connections behind table[i].
    // Two flags for acme and one for beta give "acme\t2 connections" and "beta\t1 connection".
    std::vector<std::string> table;
    std::vector<unsigned> counts;
    for (const BoundClient& client : ListBoundClients()) {
      const std::string key = client.account + "\t";
      size_t at = 0;
      while (at < table.size() && !KeyMatches(key, table[at])) ++at;
      if (at < table.size()) {
        table[at] = key + CountText(++counts[at]);
      } else if (table.size() < kMaxClientEntries) {
        // Once the limit is reached further accounts are left out, but connections of accounts
        // already in the table are still counted by the branch above.
        table.push_back(key + CountText(1));
        counts.push_back(1);
      }
    }
    bool changed = false;
    // Runs from the last entry to the first, because deleting entry i shifts the ones after it;
    // counting upwards would skip the entry that slides into the gap.
    for (int i = dialog.ListCount(kIdClients) - 1; i >= 0; --i) {
      const std::string entry = dialog.ListText(kIdClients, i);
      const std::string key = EntryKey(entry);
      auto match = std::find_if(table.begin(), table.end(),
                                [&key](const std::string& t) { return KeyMatches(key, t); });
      if (match == table.end()) {
        dialog.ListDelete(kIdClients, i);
        changed = true;
      } else if (strcasecmp(match->c_str(), entry.c_str()) != 0) {
        // Deleting and inserting at the same index keeps the account's place. The order still
        // holds, since the key in front of the count is the same.
        dialog.ListDelete(kIdClients, i);
        dialog.ListInsert(kIdClients, i, *match);
        changed = true;
      }
    }
    for (const std::string& t : table) {
      const std::string key = EntryKey(t);
      bool listed = false;
      for (int i = 0; i < dialog.ListCount(kIdClients) && !listed; ++i)
        listed = KeyMatches(key, dialog.ListText(kIdClients, i));
      if (listed) continue;
      // The list keeps its entries sorted.
      int at = 0;
      while (at < dialog.ListCount(kIdClients) &&
             strcasecmp(dialog.ListText(kIdClients, at).c_str(), t.c_str()) <= 0) {
        ++at;
      }
      // The place is in front of the first entry that sorts after the new one, ignoring case: with
      // acme and delta listed, beta goes to index 1.
      dialog.ListInsert(kIdClients, at, t);
      changed = true;
    }
    // Deleting and inserting can shift or lose the selection, so it is set again by account. If
    // that account is gone, or none was selected, again stays -1. The detail text is recomputed
    // along with it; after a pass without changes it keeps the figures it had.
    if (changed || dialog.ListSelection(kIdClients) != selected) {
      int again = -1;
      for (int i = 0; i < dialog.ListCount(kIdClients) && !remembered.empty(); ++i) {
        if (KeyMatches(remembered, dialog.ListText(kIdClients, i))) {
          again = i;
          break;
        }
      }
      dialog.ListSelect(kIdClients, again);
      Detail(dialog);
    }
  }

  void Detail(ui::Dialog& dialog) {
    const std::string account = SelectedAccount(dialog);
    std::string text;
    if (!account.empty()) text = BoundClientDetail(account);
    SetDlgItemTextIfChanged(dialog, kIdDetail, text);
  }

  void Suspend(ui::Dialog& dialog) {
    WithRecord(dialog, [&dialog](SmsUserFile file, SmsAccountRecord& record,
                                 const std::string& account) {
      // The record is a local copy, so the changed flag reaches the user file through SMSAddUser.
      // Login is switched off before the credit is dealt with, and the message comes last, after
      // the steps it reports.
      record.SetSmppLoginAllowed(0);
      SMSAddUser(file, &record);
      DisableCreditBalance(account.c_str());
      CreateCreditFile(account);
      Box(&dialog,
          "SMPP access disabled for account.\r\nCredit balance for account reset.\r\n\r\nNo more "
          "messages may be submitted by this user, but it may take up to 60 seconds to complete "
          "disconnection.\r\n\r\nTo re-enable account, edit user from SMS Users page.",
          ui::kMbIconInformation);
    });
  }

  void Edit(ui::Dialog& dialog) {
    WithRecord(dialog,
               [&dialog](SmsUserFile file, SmsAccountRecord& record, const std::string& account) {
                 // Nothing is stored unless the editor returns true. The name is first set back to
                 // the one read from the list, so the record is saved under the account it was
                 // found by, whatever the editor left in that field.
                 if (ShowEditUser(&dialog, record, file)) {
                   record.SetAccountName(account);
                   SMSAddUser(file, &record);
                 }
               });
  }
};

}  // namespace

// Listing has a side effect: flags that can be deleted are deleted on the way. Code that just
// wants to look has to read the directory itself, as BoundClientDetail does.
std::vector<BoundClient> ListBoundClients() {
  std::vector<BoundClient> clients;
  const std::string dir = FlagDirectory();
  std::vector<FoundFile> found;
  FindFiles(dir, "*.FLG", found);
  for (const FoundFile& f : found) {
    if (f.isDirectory) continue;
    // A flag the gateway no longer holds belongs to a connection that has
    // ended: it goes, and is not counted.
    DeleteSharedFile(dir + f.name);
    // The delete's result is not asked for; whether the file is still there tells a live
    // connection from an ended one. This rests on the gateway keeping the file open in a way that
    // blocks deletion.
    if (!PathExists(dir + f.name)) continue;
    // The name is address, port, kind and account, split at the first three hyphens, so later
    // hyphens stay in the account. In "host-2775-T-acme-eu.FLG" they are at 4, 9 and 11, which
    // gives "host", "2775", "T" and, without the extension, "acme-eu". A name with fewer hyphens
    // is passed over.
    const size_t first = f.name.find('-');
    const size_t second = first == std::string::npos ? first : f.name.find('-', first + 1);
    const size_t third = second == std::string::npos ? second : f.name.find('-', second + 1);
    if (third == std::string::npos) continue;
    BoundClient client;
    client.address = f.name.substr(0, first);
    client.port = f.name.substr(first + 1, second - first - 1);
    client.kind = f.name.substr(second + 1, third - second - 1);
    client.account = f.name.substr(third + 1);
    if (client.account.size() >= 4 &&
        strcasecmp(client.account.c_str() + client.account.size() - 4, ".FLG") == 0) {
      client.account.resize(client.account.size() - 4);
    }
    clients.push_back(client);
  }
  return clients;
}

std::string BoundClientDetail(const std::string& account) {
  uint32_t today = 0, month = 0;
  ReadAccountQuotaSums(account, today, month);
  char line[160];
  std::string text;
  // A zero count for today is left out, while the month's is written even when zero: 1 today and
  // 12 this month give "1 message sent today, 12 messages sent this month".
  if (today != 0) {
    std::snprintf(line, sizeof line, "%u message%s sent today, ", today, today == 1 ? "" : "s");
    text += line;
  }
  std::snprintf(line, sizeof line, "%u message%s sent this month\r\n", month,
                month == 1 ? "" : "s");
  text += line;
  text += "\r\nConnections:\r\n";
  // The flags in directory order, without deleting any (the list's refresh
  // does that).
  std::vector<FoundFile> found;
  FindFiles(FlagDirectory(), "*.FLG", found);
  std::vector<BoundClient> mine;
  for (const FoundFile& f : found) {
    if (f.isDirectory) continue;
    const size_t first = f.name.find('-');
    const size_t second = first == std::string::npos ? first : f.name.find('-', first + 1);
    const size_t third = second == std::string::npos ? second : f.name.find('-', second + 1);
    if (third == std::string::npos) continue;
    std::string name = f.name.substr(third + 1);
    if (name.size() >= 4) name.resize(name.size() - 4);
    if (!EqualsNoCase(name, account)) continue;
    mine.push_back({f.name.substr(0, first), f.name.substr(first + 1, second - first - 1),
                    f.name.substr(second + 1, third - second - 1), name});
  }
  std::string previous;
  for (const BoundClient& client : mine) {
    if (client.address == previous) continue;
    previous = client.address;
    // The counts are taken over the whole of mine, so the line carries the address's totals: two T
    // flags and one R flag give "2 transceiver, 1 receiver".
    unsigned t = 0, s = 0, r = 0;
    for (const BoundClient& other : mine) {
      if (other.address != client.address) continue;
      t += EqualsNoCase(other.kind, "T") ? 1 : 0;
      s += EqualsNoCase(other.kind, "S") ? 1 : 0;
      r += EqualsNoCase(other.kind, "R") ? 1 : 0;
    }
    std::string counts;
    auto add = [&counts](unsigned n, const char* word) {
      if (n == 0) return;
      if (!counts.empty()) counts += ", ";
      counts += std::to_string(n) + " " + word;
    };
    add(t, "transceiver");
    add(s, "sender");
    add(r, "receiver");
    text += client.address + " - " + counts + "\r\n";
  }
  // The cut is made by length alone, so the last line of a long text may end in the middle.
  if (text.size() > kDetailLimit) text.resize(kDetailLimit);
  return text;
}

ui::DialogProc SMPPServerOptionsDlgProc() {
  return [](ui::Dialog& dialog, ui::Message message, int id, intptr_t) -> intptr_t {
    if (message == ui::kInitDialog) {
      // The entries go in by table order, so the combo's index and the index into kCharsetValues
      // agree. Default is selected first and stays selected when the key is missing or names a
      // charset outside the table.
      for (const char* entry : kCharsetEntries) dialog.ListInsert(kIdCharset, -1, entry);
      dialog.ListSelect(kIdCharset, 0);
      dialog.SetCheck(kIdUseTlv, IsYesText(ReadKey("SMPP", "UseTLV", "")) != 0);
      const std::string charset = ReadKey("SMPP", "SMSCCharset", "");
      for (int i = 1; i < 4; ++i)
        if (EqualsNoCase(charset, kCharsetValues[i])) dialog.ListSelect(kIdCharset, i);
      std::string enquire = ReadKey("TOLVA", "SMPPServerEnquireLink", "");
      dialog.SetText(kIdEnquireLink, enquire.empty() ? "120" : enquire);
      // strtoul gives 0 for empty or non-numeric text, so a missing key and an explicit 0 are both
      // shown as 4.
      const unsigned long most = std::strtoul(
          ReadKey("TOLVA", "SMPPServerMaxConnectionsPerUser", "").c_str(), nullptr, 10);
      dialog.SetText(kIdMaxConnections, std::to_string(most == 0 ? 4 : most));
      return 0;
    }
    if (message != ui::kCommand) return 0;
    if (id == ui::kIdCancel) dialog.EndDialog(0);
    if (id != ui::kIdOk) return 0;
    // An emptied field is handed on as no value rather than as an empty string, just as the
    // cleared check box and the Default charset are.
    auto keyOrNone = [](const std::string& value) {
      return value.empty() ? std::optional<std::string>() : std::optional<std::string>(value);
    };
    const int charset = dialog.ListSelection(kIdCharset);
    // The four keys go out in one call. The charset index is checked first, because it is negative
    // with no selection and index 0 has no value to write.
    IniFileWriteProfileBatch(
        Program().gatewayIniPath.c_str(),
        {{"SMPP", "UseTLV",
          dialog.IsChecked(kIdUseTlv) ? std::optional<std::string>("Yes") : std::nullopt},
         {"TOLVA", "SMPPServerEnquireLink", keyOrNone(dialog.GetText(kIdEnquireLink))},
         {"SMPP", "SMSCCharset",
          charset > 0 && charset < 4 ? std::optional<std::string>(kCharsetValues[charset])
                                     : std::nullopt},
         {"TOLVA", "SMPPServerMaxConnectionsPerUser",
          keyOrNone(dialog.GetText(kIdMaxConnections))}});
    dialog.EndDialog(1);
    return 0;
  };
}

ui::DialogProc SMPPClientsDlgProc() {
  auto state = std::make_shared<ClientsDialog>();
  return [state](ui::Dialog& dialog, ui::Message message, int id, intptr_t) -> intptr_t {
    ClientsDialog& s = *state;
    switch (message) {
      case ui::kInitDialog:
        dialog.ListSetTabStop(kIdClients, 160);
        // The list is filled here because the first timer tick comes five seconds later.
        s.Refresh(dialog);
        dialog.SetTimer(kTimerRefresh, 5000);
        return 0;
      case ui::kTimer:
        if (id == kTimerRefresh) s.Refresh(dialog);
        return 0;
      case ui::kDestroy:
        dialog.KillTimer(kTimerRefresh);
        return 0;
      case ui::kCommand:
        switch (id) {
          case kIdClients:
            s.Detail(dialog);
            return 0;
          case kIdUserStats:
            ShowUserStatistics(&dialog, ClientsDialog::SelectedAccount(dialog));
            return 0;
          case kIdEditUser:
            s.Edit(dialog);
            return 0;
          case kIdSuspendUser:
            s.Suspend(dialog);
            return 0;
          // Both ids simply close the dialog: Edit and Suspend store their changes at once, so
          // there is nothing left to confirm or take back.
          case ui::kIdOk:
          case ui::kIdCancel:
            dialog.EndDialog(0);
            return 0;
          default:
            return 0;
        }
      default:
        return 0;
    }
  };
}

void ShowSMPPClients(ui::Dialog* parent) {
  ui::Ui().DialogBox(kSmppClientsTemplate, SMPPClientsDlgProc(), parent);
}

const ui::DialogTemplate kSmppServerTemplate{
    "DIALOG_SMPPSERVER",
    "SMPP Server Configuration Options",
    440,
    250,
    {
        {kIdUseTlv, ControlKind::kCheck, "Use TLV parameters for port numbers and segmentation", 16,
         16, 400, 24},
        {-1, ControlKind::kLabel, "SMSC Character Set:", 16, 54, 200, 22},
        {kIdCharset, ControlKind::kCombo, "", 220, 50, 200, 26},
        {-1, ControlKind::kLabel, "Enquire Link Timeout:", 16, 90, 200, 22},
        {kIdEnquireLink, ControlKind::kEdit, "", 220, 86, 80, 26},
        {-1, ControlKind::kLabel, "seconds", 308, 90, 80, 22},
        {-1, ControlKind::kLabel, "Max Connections Per Client:", 16, 126, 200, 22},
        {kIdMaxConnections, ControlKind::kEdit, "", 220, 122, 80, 26},
    },
    "OK",
    "Cancel"};

const ui::DialogTemplate kSmppClientsTemplate{
    "DIALOG_SMPPCLIENTS",
    "SMPP Client Connections",
    480,
    420,
    {
        {-1, ControlKind::kGroup, "Active Connections", 10, 8, 460, 200},
        {kIdClients, ControlKind::kList, "", 22, 32, 320, 164},
        {kIdUserStats, ControlKind::kButton, "User Stats", 352, 32, 108, 28},
        {kIdEditUser, ControlKind::kButton, "Edit User", 352, 68, 108, 28},
        {kIdSuspendUser, ControlKind::kButton, "Suspend User", 352, 104, 108, 28},
        {kIdDetail, ControlKind::kLabel, "", 16, 218, 448, 150},
    },
    "OK",
    nullptr};

}  // namespace tolva

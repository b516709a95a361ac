// The Web page: the gateway's web and SMPP ports and listening address,
// the web menu and login switches, the address restrictions of both
// servers ([IPRestrictions] "Allowed%u" and "Blocked%u") and the web
// administration login.  All of it lives in "TOLVA.INI"; the gateway reads
// it when it starts.
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "config/tolva/tolva.h"
#include "core/base/password_hash.h"
#include "core/base/password_scramble.h"
#include "core/base/socket_utils.h"
#include "outside/halden/halden.h"
#include "platform/sockets.h"

namespace tolva {

using ui::ControlKind;

namespace {

// These ids tie the controls in kWebTemplate to the methods of WebPage and to the command switch
// in WebPageDlgProc, so an id changed or added here has to keep its meaning in all three places.
constexpr int kIdWebPort = 302;
constexpr int kIdSslRedirect = 303;
constexpr int kIdWebSslLabel = 304;
constexpr int kIdWebSslPort = 305;
constexpr int kIdAddress = 307;
constexpr int kIdMenu = 308;
constexpr int kIdAuth = 309;
constexpr int kIdSmppOn = 310;
constexpr int kIdSmppLabel = 311;
constexpr int kIdSmppPort = 312;
constexpr int kIdSmppSslLabel = 313;
constexpr int kIdSmppSslPort = 314;
constexpr int kIdSmppOptions = 315;
constexpr int kIdAllowedText = 318;
constexpr int kIdAllowedAdd = 319;
constexpr int kIdAllowedList = 320;
constexpr int kIdAllowedRemove = 321;
constexpr int kIdBlockedText = 323;
constexpr int kIdBlockedAdd = 324;
constexpr int kIdBlockedList = 325;
constexpr int kIdBlockedRemove = 326;
constexpr int kIdAdminOn = 327;
constexpr int kIdAdminUserLabel = 328;
constexpr int kIdAdminUser = 329;
constexpr int kIdAdminPasswordLabel = 330;
constexpr int kIdAdminPassword = 331;
constexpr int kIdAdminListLabel = 332;
constexpr int kIdAdminList = 333;

constexpr const char* kAllAvailable = "(all available)";
constexpr const char* kRestrictions = "IPRestrictions";
// Counted over the whole scan, not in a row: entries at 1, 2 and 3 alone make the scan read
// numbers 1 to 53 before it stops.
constexpr int kEmptyNumbersToStop = 50;
// One less than the 150 bytes ReadNumberedKeys gives each value, which leaves room for the
// terminator. An entry longer than this would be cut when the list is next read.
constexpr size_t kAddressWidth = 149;

// The value is read into a buffer of size bytes and then cut at the first zero byte, so the result
// never carries padding. The size includes the terminator, which makes it the limit on what can be
// read back.
std::string ReadKey(const char* section, const std::string& key, const char* def, size_t size) {
  std::string value(size, '\0');
  IniFileGetProfileString(Program().gatewayIniPath.c_str(), section, key.c_str(), def, value.data(),
                          static_cast<unsigned>(size));
  value.resize(std::strlen(value.c_str()));
  return value;
}

// The numbered keys of one list: read upward from 1, every value taken,
// until 50 numbers in all were found empty.
std::vector<std::pair<int, std::string>> ReadNumberedKeys(const char* prefix) {
  std::vector<std::pair<int, std::string>> found;
  int empty = 0;
  // The index goes up whether or not the key was found, so gaps in the numbering are tolerated as
  // long as fewer than 50 empty numbers come before an entry.
  for (int i = 1; empty < kEmptyNumbersToStop; ++i) {
    const std::string value = ReadKey(kRestrictions, prefix + std::to_string(i), "", 150);
    if (value.empty())
      ++empty;
    else
      found.push_back({i, value});
  }
  return found;
}

int InsertSorted(ui::Dialog& page, int id, const std::string& text) {
  int at = 0;
  const int count = page.ListCount(id);
  while (at < count && strcasecmp(page.ListText(id, at).c_str(), text.c_str()) <= 0) ++at;
  return page.ListInsert(id, at, text);
}

bool ListHolds(ui::Dialog& page, int id, const std::string& text) {
  for (int i = 0; i < page.ListCount(id); ++i)
    if (EqualsNoCase(page.ListText(id, i), text)) return true;
  return false;
}

// State of one open page. Init fills the controls from the ini file, the command handlers change
// only the controls and these flags, and Apply writes the controls back. Nothing reaches the file
// before Apply.
struct WebPage {
  // True while Init runs, so that Changed ignores notifications caused by filling the controls and
  // the page does not open as already modified.
  bool initialising = false;
  // The stored password is a hash, which cannot be shown: the field stays
  // empty and the key is kept unless a new password is typed.
  bool passwordHashed = false;
  // Set by an edit of the password field. Together with passwordHashed it tells Apply whether an
  // empty field means "keep the stored hash" or "remove the password".
  bool passwordTyped = false;

  void Changed(ui::Dialog& page) {
    if (!initialising) PageChanged(page);
  }

  void EnableSmpp(ui::Dialog& page) {
    const bool on = page.IsChecked(kIdSmppOn);
    page.Enable(kIdSmppLabel, on);
    page.Enable(kIdSmppPort, on);
    // The SSL pair follows the switch only while a server certificate exists; otherwise it keeps
    // its current enabled state.
    if (Program().serverCertificateExists) {
      page.Enable(kIdSmppSslLabel, on);
      page.Enable(kIdSmppSslPort, on);
    }
  }
  void EnableAdmin(ui::Dialog& page, bool on) {
    for (int id : {kIdAdminUserLabel, kIdAdminUser, kIdAdminPasswordLabel, kIdAdminPassword,
                   kIdAdminListLabel, kIdAdminList}) {
      page.Enable(id, on);
    }
  }
  // Called from Init and again each time the page becomes active, so the SSL port and redirect
  // controls follow the certificate flag as it stands at that moment.
  void ShowSsl(ui::Dialog& page) {
    const bool on = Program().serverCertificateExists;
    for (int id : {kIdWebSslLabel, kIdWebSslPort, kIdSslRedirect}) page.Show(id, on);
  }

  void Init(ui::Dialog& page) {
    initialising = true;
    page.Show(kIdSmppSslLabel, Program().tlsAvailable);
    page.Show(kIdSmppSslPort, Program().tlsAvailable);
    ShowSsl(page);
    // Stays empty without a certificate, and the web port default and the redirect box below both
    // depend on it, so it must be read first.
    std::string ssl;
    if (Program().serverCertificateExists)
      ssl = NormalisedPort(ReadKey("TOLVA", "WebPortSSL", "", 260));
    page.SetText(kIdWebSslPort, ssl);
    // The default 8800 is offered only when there is no SSL port. With WebPortSSL=8443 and no
    // WebPort the field stays empty, which shows a gateway that serves SSL alone.
    page.SetText(kIdWebPort,
                 NormalisedPort(ReadKey("TOLVA", "WebPort", ssl.empty() ? "8800" : "", 260)));
    if (!ssl.empty())
      page.SetCheck(kIdSslRedirect, IsYesText(ReadKey("TOLVA", "SSLRedirect", "No", 260)) != 0);
    page.SetCheck(kIdAuth, IsYesText(ReadKey("TOLVA", "WebAuth", "No", 260)) != 0);
    page.SetCheck(kIdMenu, IsYesText(ReadKey("TOLVA", "WebMenu", "Yes", 260)) != 0);
    const std::string smpp = NormalisedPort(ReadKey("TOLVA", "SMPPPort", "", 260));
    const std::string smppSsl =
        Program().tlsAvailable ? NormalisedPort(ReadKey("TOLVA", "SMPPPortSSL", "", 260)) : "";
    page.SetText(kIdSmppPort, smpp);
    page.SetText(kIdSmppSslPort, smppSsl);
    // There is no separate key for the switch: SMPP counts as on when either port is stored.
    // Applying with the box checked but both ports empty therefore reads back as off.
    page.SetCheck(kIdSmppOn, !smpp.empty() || !smppSsl.empty());
    if (!page.IsChecked(kIdSmppOn)) {
      for (int id : {kIdSmppLabel, kIdSmppPort, kIdSmppSslLabel, kIdSmppSslPort})
        page.Enable(id, false);
    }
    // The numbers from the file are dropped here. The list is shown sorted, and Apply numbers the
    // entries afresh by their position.
    for (const auto& [number, value] : ReadNumberedKeys("Allowed"))
      InsertSorted(page, kIdAllowedList, value);
    for (const auto& [number, value] : ReadNumberedKeys("Blocked"))
      InsertSorted(page, kIdBlockedList, value);

    // Must be inserted first: index 0 stands for no particular address, and both Apply and the
    // selection handler treat only an index above 0 as a real one.
    page.ListInsert(kIdAddress, -1, kAllAvailable);
    std::vector<std::string> addresses = LocalIPv4Addresses();
    if (addresses.size() > 100) addresses.resize(100);
    const std::string stored = ReadKey("TOLVA", "IPAddress", "", 260);
    // Remains 0 when nothing is stored or the stored address is not among the local ones offered,
    // so the combo then shows "(all available)".
    int chosen = 0;
    for (const std::string& address : addresses) {
      const int at = page.ListInsert(kIdAddress, -1, address);
      if (chosen == 0 && EqualsNoCase(address, stored)) chosen = at;
    }
    page.ListSelect(kIdAddress, chosen);

    // The admin switch has no key of its own either; a stored user name turns it on. Without one
    // the fields are left empty and disabled.
    const std::string user = ReadKey("TOLVA", "AdminUser", "", 150);
    if (!user.empty()) {
      page.SetCheck(kIdAdminOn, true);
      page.SetText(kIdAdminUser, user);
      const std::string password = ReadKey("TOLVA", "AdminPassword", "", 1024);
      // Decides what the field may show: a hash leaves it empty, and any other value is
      // unscrambled with the same key that Apply scrambles with.
      passwordHashed = IsPasswordHash(password) != 0;
      page.SetText(kIdAdminPassword,
                   passwordHashed ? "" : UnscramblePassword(GetPasswordKey(), password));
      page.SetText(kIdAdminList, ReadKey("TOLVA", "AdminIPAddressList", "", 1024));
    } else {
      EnableAdmin(page, false);
    }
    initialising = false;
  }

  // Accepts either an address pattern or a host name, which is resolved and confirmed before it
  // goes in the list. Blank or duplicate input just clears the field. When a name does not resolve
  // or the user declines, the text stays in the field for correction.
  void AddAddress(ui::Dialog& page, int field, int list, bool allowed) {
    std::string text = page.GetText(field).substr(0, kAddressWidth);
    if (text.empty() || ListHolds(page, list, text)) {
      page.SetText(field, "");
      return;
    }
    std::string pattern = text;
    const size_t first = pattern.find_first_not_of(' ');
    // Only leading spaces are removed. Text made up of spaces alone gives an empty pattern, which
    // skips the pattern check and goes on to name resolution.
    pattern.erase(0, first == std::string::npos ? pattern.size() : first);
    if (!pattern.empty() && CheckAddressPattern(pattern)) {
      text = pattern;
    } else {
      std::vector<std::string> found;
      // The lambda fills found by reference and the next statement reads it, so RunServiceAction
      // has to finish the lookup before it returns.
      RunServiceAction([&] { found = ResolveHostAddresses(text); });
      if (found.empty()) {
        Box(&page, "Host name " + text + " not resolved", ui::kMbIconError);
        return;
      }
      // A name may resolve to several addresses, but only the first is offered and stored. The
      // list holds the address, not the name, so a later change of the name's address is not
      // followed.
      const std::string question = "Host name " + text + " resolves to IP address " + found[0] +
                                   ".\r\nAdd to " + (allowed ? "allowed" : "blocked") + " list?";
      if (Box(&page, question, ui::kMbIconQuestion | ui::kMbYesNo) != ui::kAnswerYes) return;
      text = found[0];
    }
    if (!ListHolds(page, list, text)) {
      InsertSorted(page, list, text);
      Changed(page);
    }
    page.SetText(field, "");
  }

  void RemoveAddress(ui::Dialog& page, int list) {
    const int selected = page.ListSelection(list);
    if (selected < 0) return;
    page.ListDelete(list, selected);
    // Selects the entry before the deleted one so that repeated removals work without a new click.
    // Deleting index 2 selects 1; deleting index 0 selects the new first entry. An emptied list
    // gets no selection.
    if (page.ListCount(list) > 0) page.ListSelect(list, selected > 0 ? selected - 1 : 0);
    Changed(page);
  }

  // Refuses with the reason and the field to go to; 0 when all is well.
  int Refusal(ui::Dialog& page, std::string& reason) {
    // Ports are compared as numbers, so "08800" and "8800" count as the same. A value of 0 means
    // the field is empty or does not start with a digit.
    const unsigned long w = PortNumber(page.GetText(kIdWebPort));
    const unsigned long s =
        Program().serverCertificateExists ? PortNumber(page.GetText(kIdWebSslPort)) : 0;
    if (w == 0 && s == 0) {
      reason = "A port number is required to enable the web interface";
      return kIdWebPort;
    }
    // Both being 0 was refused above, so equality here means two real ports that clash. With 8800
    // and no SSL port, s is 0 and the test passes.
    if (w == s) {
      reason = "Port numbers must be unique";
      return kIdWebSslPort;
    }
    const unsigned long p = PortNumber(page.GetText(kIdSmppPort));
    // The test for 0 is needed because an unset SMPP port would otherwise seem to clash with an
    // unset SSL port, which is also 0.
    if (p != 0 && (p == w || p == s)) {
      reason = "Port numbers must be unique";
      return kIdSmppPort;
    }
    const unsigned long q = PortNumber(page.GetText(kIdSmppSslPort));
    if (q != 0 && (q == w || q == s || q == p)) {
      reason = "Port numbers must be unique";
      return kIdSmppSslPort;
    }
    // The range check comes after the clash checks, so a port that is too large matches exactly
    // one field and the focus goes to the right one. For example, 70000 typed as the SMPP port
    // equals p alone and returns kIdSmppPort.
    for (unsigned long port : {w, s, p, q}) {
      if (port > 65535) {
        reason = "Port numbers must be between 1 and 65535";
        return port == w   ? kIdWebPort
               : port == s ? kIdWebSslPort
               : port == p ? kIdSmppPort
                           : kIdSmppSslPort;
      }
    }
    if (page.IsChecked(kIdAuth)) {
      SmsUserFile file = nullptr;
      // Stays 0 when the user file cannot be opened, so a missing file and an empty one are
      // refused in the same way. Requiring a login with no accounts would leave nobody able to log
      // in.
      int records = 0;
      if (SMSOpenUserFile(&file, kHaldenRead)) {
        records = SMSGetRecordCount(file);
        SMSCloseUserFile(file);
      }
      if (records <= 0) {
        reason =
            "No SMS Users are defined.  To enable authentication for the web interface, please "
            "define a user account on the SMS Users dialog.";
        return kIdAuth;
      }
    }
    return 0;
  }

  // Validates first and collects every change in one list of edits, which is written in a single
  // batch. A refusal shows the reason, moves the focus to the field and returns before any edit is
  // built, so the file is not touched.
  intptr_t Apply(ui::Dialog& page) {
    if (Program().changesPending) Program().changesApplied = true;
    std::string reason;
    if (const int field = Refusal(page, reason)) {
      Box(&page, reason, ui::kMbIconError);
      page.SetFocus(field);
      return ui::kInvalidNoChangePage;
    }
    const bool cert = Program().serverCertificateExists;
    const bool smpp = page.IsChecked(kIdSmppOn);
    // Turns an empty value into no value, which marks the key for removal instead of storing it
    // empty. WebPort below does not use this: it is written even when empty, as happens when only
    // the SSL port is set.
    auto keyOrNone = [](const std::string& value) {
      return value.empty() ? std::optional<std::string>() : std::optional<std::string>(value);
    };
    const std::string ssl = cert ? NormalisedPort(page.GetText(kIdWebSslPort)) : "";
    const int address = page.ListSelection(kIdAddress);
    std::vector<ProfileEdit> edits{
        {"TOLVA", "WebAuth", page.IsChecked(kIdAuth) ? "Yes" : "No"},
        {"TOLVA", "WebMenu", page.IsChecked(kIdMenu) ? "Yes" : "No"},
        {"TOLVA", "WebPort", NormalisedPort(page.GetText(kIdWebPort))},
        {"TOLVA", "WebPortSSL", keyOrNone(ssl)},
        {"TOLVA", "SSLRedirect",
         !ssl.empty() && page.IsChecked(kIdSslRedirect) ? std::optional<std::string>("Yes")
                                                        : std::nullopt},
        {"TOLVA", "IPAddress",
         address > 0 ? keyOrNone(page.ListText(kIdAddress, address)) : std::nullopt},
        {"TOLVA", "SMPPPort",
         smpp ? keyOrNone(NormalisedPort(page.GetText(kIdSmppPort))) : std::nullopt},
        {"TOLVA", "SMPPPortSSL",
         smpp && Program().tlsAvailable ? keyOrNone(NormalisedPort(page.GetText(kIdSmppSslPort)))
                                        : std::nullopt},
    };
    // Read again from the file instead of remembered from Init, so the removals cover the numbers
    // stored at this moment. They are queued before the new entries because the same key can be in
    // both sets. With Allowed1 and Allowed3 stored and two entries listed, 1 and 3 are removed,
    // then 1 and 2 are set.
    for (const char* prefix : {"Allowed", "Blocked"}) {
      for (const auto& [number, value] : ReadNumberedKeys(prefix))
        edits.push_back({kRestrictions, prefix + std::to_string(number), std::nullopt});
    }
    for (auto [prefix, list] :
         {std::pair{"Allowed", kIdAllowedList}, std::pair{"Blocked", kIdBlockedList}}) {
      for (int i = 0; i < page.ListCount(list); ++i) {
        const std::string entry = page.ListText(list, i);
        if (!entry.empty()) edits.push_back({kRestrictions, prefix + std::to_string(i + 1), entry});
      }
    }
    bool wrotePassword = false;
    if (page.IsChecked(kIdAdminOn)) {
      edits.push_back({"TOLVA", "AdminUser", keyOrNone(page.GetText(kIdAdminUser))});
      const std::string password = page.GetText(kIdAdminPassword);
      // Skips the key only when a hash is stored and the field was not edited, since the empty
      // field would otherwise erase it. In every other case the field is written as it stands, and
      // an empty one removes the password.
      if (!(passwordHashed && !passwordTyped)) {
        edits.push_back(
            {"TOLVA", "AdminPassword",
             keyOrNone(password.empty() ? std::string()
                                        : ScramblePassword(GetPasswordKey(), password))});
        wrotePassword = !password.empty();
      }
      edits.push_back({"TOLVA", "AdminIPAddressList", keyOrNone(page.GetText(kIdAdminList))});
    } else {
      edits.push_back({"TOLVA", "AdminUser", std::nullopt});
      edits.push_back({"TOLVA", "AdminPassword", std::nullopt});
    }
    IniFileWriteProfileBatch(Program().gatewayIniPath.c_str(), edits);
    if (wrotePassword) {
      // The scrambled password is as good as clear text: nobody but the
      // owner and the services' group reads the file.
      struct stat st {};
      // Runs after the batch so that it applies to the file as written. Only the permissions of
      // others are dropped: 0644 becomes 0640 and 0664 becomes 0660. A file already closed to
      // others is left alone.
      if (::stat(Program().gatewayIniPath.c_str(), &st) == 0 && (st.st_mode & 0007) != 0)
        ::chmod(Program().gatewayIniPath.c_str(), st.st_mode & 0770);
    }
    return ui::kNoError;
  }
};

}  // namespace

// Reads leading digits and ignores the rest: "8800abc" gives 8800, while "" and " 8800" give 0.
// Reading stops once the value passes 999999, so it never exceeds 9999999 and cannot overflow, yet
// stays large enough for Refusal to reject it as out of range.
unsigned long PortNumber(const std::string& text) {
  unsigned long value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 999999) break;
  }
  return value;
}

// Gives one spelling per port, for showing as well as storing: "08800" becomes "8800". Zero and
// text without a leading digit become empty, which the page treats as no port. The upper limit is
// not checked here but in Refusal.
std::string NormalisedPort(const std::string& text) {
  const unsigned long value = PortNumber(text);
  return value == 0 ? std::string() : std::to_string(value);
}

ui::DialogProc WebPageDlgProc() {
  // Held by a shared pointer so that copies of the returned callback work on the same flags. Each
  // call of WebPageDlgProc creates fresh state for a new page.
  auto state = std::make_shared<WebPage>();
  return [state](ui::Dialog& page, ui::Message message, int id, intptr_t param) -> intptr_t {
    bool handled = false;
    // The shared page handling sees every message first; once it reports one as handled, its
    // answer is returned and nothing below runs.
    const intptr_t answer = HandlePageNotification(page, message, param, handled);
    if (handled) return answer;
    WebPage& s = *state;
    switch (message) {
      case ui::kInitDialog:
        s.Init(page);
        return 0;
      case ui::kSetActive:
        s.ShowSsl(page);
        return 0;
      case ui::kApply:
        return s.Apply(page);
      case ui::kCommand:
        switch (id) {
          case kIdWebPort:
          case kIdWebSslPort:
          case kIdSmppPort:
          case kIdSmppSslPort:
          case kIdAdminUser:
          case kIdAdminList:
            if (param == ui::kEditChanged) s.Changed(page);
            return 0;
          case kIdAdminPassword:
            if (param == ui::kEditChanged) {
              s.passwordTyped = true;
              s.Changed(page);
            }
            return 0;
          case kIdSslRedirect:
          case kIdAuth:
          case kIdMenu:
            s.Changed(page);
            return 0;
          case kIdSmppOn:
            s.Changed(page);
            s.EnableSmpp(page);
            return 0;
          case kIdAdminOn:
            s.Changed(page);
            s.EnableAdmin(page, page.IsChecked(kIdAdminOn));
            return 0;
          case kIdAllowedAdd:
            s.AddAddress(page, kIdAllowedText, kIdAllowedList, true);
            return 0;
          case kIdBlockedAdd:
            s.AddAddress(page, kIdBlockedText, kIdBlockedList, false);
            return 0;
          case kIdAllowedRemove:
            s.RemoveAddress(page, kIdAllowedList);
            return 0;
          case kIdBlockedRemove:
            s.RemoveAddress(page, kIdBlockedList);
            return 0;
          case kIdAddress:
            if (param == ui::kSelChange) {
              // Index 0 is compared as an empty string, the same as a missing IPAddress key.
              // Choosing the address that is already stored therefore does not mark the page as
              // changed.
              const int selected = page.ListSelection(kIdAddress);
              const std::string shown = selected > 0 ? page.ListText(kIdAddress, selected) : "";
              if (!EqualsNoCase(shown, ReadKey("TOLVA", "IPAddress", "", 260))) s.Changed(page);
            }
            return 0;
          case kIdSmppOptions:
            // The options have a dialog of their own with this page as parent; opening it does not
            // mark this page as changed.
            ui::Ui().DialogBox(kSmppServerTemplate, SMPPServerOptionsDlgProc(), &page);
            return 0;
          default:
            return 0;
        }
      default:
        return 0;
    }
  };
}

// Controls with id -1 are fixed text and frames that the code never addresses. Labels that are
// hidden or disabled along with their field, such as kIdWebSslLabel, need an id of their own.
const ui::DialogTemplate kWebTemplate{
    "DIALOG_WEB",
    "Web",
    452,
    640,
    {
        {-1, ControlKind::kLabel, "Port number for web interface:", 16, 16, 230, 22},
        {kIdWebPort, ControlKind::kEdit, "", 250, 12, 80, 26},
        {kIdSslRedirect, ControlKind::kCheck, "SSL Redirect only", 340, 14, 110, 24},
        {kIdWebSslLabel, ControlKind::kLabel, "SSL port number for web interface:", 16, 48, 230,
         22},
        {kIdWebSslPort, ControlKind::kEdit, "", 250, 44, 80, 26},
        {-1, ControlKind::kLabel, "IP Address for web interface:", 16, 80, 230, 22},
        {kIdAddress, ControlKind::kCombo, "", 250, 76, 186, 26},
        {kIdMenu, ControlKind::kCheck, "Enable menu driven web interface", 16, 110, 300, 24},
        {kIdAuth, ControlKind::kCheck, "Require Authentication for web interface", 16, 136, 330,
         24},
        {kIdSmppOn, ControlKind::kCheck, "Enable SMPP Server", 16, 162, 200, 24},
        {kIdSmppLabel, ControlKind::kLabel, "Port number for SMPP Server:", 32, 194, 214, 22},
        {kIdSmppPort, ControlKind::kEdit, "", 250, 190, 80, 26},
        {kIdSmppSslLabel, ControlKind::kLabel, "SSL port number for SMPP Server:", 32, 226, 214,
         22},
        {kIdSmppSslPort, ControlKind::kEdit, "", 250, 222, 80, 26},
        {kIdSmppOptions, ControlKind::kButton, "SMPP Options", 340, 188, 100, 28},
        {-1, ControlKind::kGroup, "IP Address Restrictions:", 10, 258, 432, 196},
        {-1, ControlKind::kLabel, "Allowed:", 22, 280, 100, 22},
        {kIdAllowedText, ControlKind::kEdit, "", 22, 302, 140, 26},
        {kIdAllowedAdd, ControlKind::kButton, "Add", 166, 302, 54, 26},
        {kIdAllowedList, ControlKind::kList, "", 22, 334, 140, 110},
        {kIdAllowedRemove, ControlKind::kButton, "Remove", 166, 334, 54, 26},
        {-1, ControlKind::kLabel, "Blocked:", 232, 280, 100, 22},
        {kIdBlockedText, ControlKind::kEdit, "", 232, 302, 140, 26},
        {kIdBlockedAdd, ControlKind::kButton, "Add", 376, 302, 58, 26},
        {kIdBlockedList, ControlKind::kList, "", 232, 334, 140, 110},
        {kIdBlockedRemove, ControlKind::kButton, "Remove", 376, 334, 58, 26},
        {kIdAdminOn, ControlKind::kCheck, "Enable Web Account Administration", 16, 466, 300, 24},
        {kIdAdminUserLabel, ControlKind::kLabel, "Admin User Name:", 32, 498, 180, 22},
        {kIdAdminUser, ControlKind::kEdit, "", 220, 494, 216, 26},
        {kIdAdminPasswordLabel, ControlKind::kLabel, "Admin Password:", 32, 530, 180, 22},
        {kIdAdminPassword, ControlKind::kPassword, "", 220, 526, 216, 26},
        {kIdAdminListLabel, ControlKind::kLabel, "IP Address Restrictions:", 32, 562, 180, 22},
        {kIdAdminList, ControlKind::kEdit, "", 220, 558, 216, 26},
    }};

}  // namespace tolva

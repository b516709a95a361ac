// The MMS receive settings of one link ("DIALOG_MMSSETTINGS"): the MMS
// server URL, where received MMS go (MMS-IN, an MM7 connection, an e-mail
// address or a local user), and the GPRS dial-up that reaches the
// operator's WAP gateway.  OK writes the link's section at once.  The
// dial-up, its modem hand-over and its test are Lusk's: without Lusk the
// network controls are disabled and their keys are left as stored.
#include <strings.h>

#include <cstring>
#include <memory>

#include "config/tolva/tolva.h"
#include "core/accounts/sms_account_record.h"
#include "core/base/library_binding.h"
#include "core/base/recipients.h"
#include "outside/ardent/ardent.h"
#include "outside/halden/halden.h"

namespace tolva {
namespace {

// The four routing radios are not consecutive: 121 lies outside 104 to 106. Code that handles the
// group therefore names all four ids and cannot test a range.
constexpr int kRadioMmsIn = 104, kRadioMm7 = 105, kRadioEmail = 106, kRadioLocal = 121;
constexpr int kUseDial = 110;
// Enabled and disabled as one group by EnableNetwork. The checkbox 110 is not among them, since it
// must stay usable to switch the group back on.
constexpr int kNetworkControls[] = {111, 112, 113, 117, 128, 129, 130,
                                    131, 114, 109, 116, 115, 119, 118};
constexpr char kLocalUserPrefix[] = "localuser:";
// Stands for "no modem" in list 130 only; Ok turns it into an empty value, so this text is not
// written to the section.
constexpr char kNoModem[] = "(none)";

// One instance per dialog, shared by all calls of its procedure. `section` is derived from `link`
// once and both stay unchanged afterwards.
struct MmsState {
  std::string link;
  std::string section;
  // Becomes true at the end of Init. Until then a selection change in 112 is ignored, so it cannot
  // replace the stored APN login and password while the fields are being filled.
  bool initialised = false;
};

bool StartsNoCase(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

// An absent key and an empty one both come back as "". The buffer leaves room for 499 characters,
// the same limit Ok applies to the typed fields.
std::string Key(const MmsState& state, const char* key) {
  char value[500] = "";
  IniFileGetProfileString(Program().gatewayIniPath.c_str(), state.section.c_str(), key, "", value,
                          sizeof value);
  return value;
}

int Find(ui::Dialog& dialog, int id, const std::string& text) {
  for (int i = 0; i < dialog.ListCount(id); ++i)
    if (strcasecmp(dialog.ListText(id, i).c_str(), text.c_str()) == 0) return i;
  return -1;
}

// Empty or unlisted text leaves the current selection alone and gives false. The test for empty
// text matters for list 122, whose blank first entry would otherwise match it.
bool SelectListed(ui::Dialog& dialog, int id, const std::string& text) {
  const int at = text.empty() ? -1 : Find(dialog, id, text);
  if (at >= 0) dialog.ListSelect(id, at);
  return at >= 0;
}

// Inserted in order, case ignored, as a sorted combo box keeps its items.
void AddSorted(ui::Dialog& dialog, int id, const std::string& text) {
  // Stops at the first entry that sorts after `text`: with "COM1" and "COM3" listed, "COM2" goes
  // in at index 1. This keeps order only if the list is already sorted.
  int at = 0;
  while (at < dialog.ListCount(id) &&
         strcasecmp(dialog.ListText(id, at).c_str(), text.c_str()) <= 0)
    ++at;
  dialog.ListInsert(id, at, text);
}

void AddOnce(ui::Dialog& dialog, int id, const std::string& text) {
  if (Find(dialog, id, text) < 0) AddSorted(dialog, id, text);
}

// The dial-up connections Lusk lists, into 112.
void FillConnections(ui::Dialog& dialog, const LuskLibrary& lusk) {
  // The callback captures nothing and gets the dialog through `context`. `target` is a local, so
  // it may be used only during the call below.
  LuskListTarget target{&dialog, [](void* context, const char* text) {
                          if (text) AddOnce(*static_cast<ui::Dialog*>(context), 112, text);
                        }};
  lusk.RasLoadListOrComboBox(&target, 112, kLuskAddString);
}

// The load has to come first, because GetLuskLibrary only hands out what is bound.
bool LuskBound() {
  LoadWAPLibrary();
  return GetLuskLibrary() != nullptr;
}

// The relay's MM7 connections: "VASPOUT/<name>/VASP.INI" with [VASP]
// `Protocol` MM7.
void FillMm7Connections(ui::Dialog& dialog) {
  char base[260] = "";
  MirelIniGetProfileString("MIREL", "VASPConfigDir", "", base, sizeof base);
  // The configured directory wins, otherwise the program data directory is used. The slash added
  // below lets "VASPOUT/" be appended directly.
  std::string dir = base[0] ? base : HaldenDirectory(GetProgramDataDirectory);
  if (dir.back() != '/') dir += '/';
  unsigned char handle[kArdentHandleSize];
  // When the index cannot be opened, list 108 stays empty, and Init then disables the MM7 radio.
  if (!VASPOutOpenUserFile(handle, kHaldenRead)) return;
  char record[kIndexRecordSize];
  for (int i = 0; VASPOutGetUserRecord(handle, i, record); ++i) {
    // Bounded by the record size, so a name that fills the whole record without a terminating zero
    // is still read correctly.
    const std::string name(record, strnlen(record, sizeof record));
    char protocol[50] = "";
    IniFileGetProfileString((dir + "VASPOUT/" + name + "/VASP.INI").c_str(), "VASP", "Protocol", "",
                            protocol, sizeof protocol);
    if (strcasecmp(protocol, "MM7") == 0) dialog.ListInsert(108, -1, name);
  }
  VASPOutCloseUserFile(handle);
}

void FillAccounts(ui::Dialog& dialog) {
  // The blank entry means no account; WrittenRouting turns it into an empty routing.
  dialog.ListInsert(122, -1, "");
  SmsUserFile file = nullptr;
  if (!SMSOpenUserFile(&file, kHaldenRead)) return;
  SmsAccountRecord record;
  for (int i = 0; i < SMSGetRecordCount(file); ++i) {
    // An unreadable record is skipped and the loop goes on with the next one.
    if (!SMSGetUserRecord(file, i, record.bytes.data())) continue;
    if (record.SmtpLoginAllowed()) dialog.ListInsert(122, -1, record.AccountName());
  }
  SMSCloseUserFile(file);
}

void FillModems(ui::Dialog& dialog) {
  dialog.ListInsert(130, -1, kNoModem);
  ListTapiModems(dialog, 130);
  // Reads Modem1, Modem2 and so on up to the first empty key, so entries after a gap in the
  // numbering are not seen.
  for (int i = 1;; ++i) {
    const std::string link = ReadGatewayIniKey(("Modem" + std::to_string(i)).c_str());
    if (link.empty()) break;
    // Only links on a direct port with a colon are taken: "COM3:" qualifies, "COM3" does not.
    // AddOnce drops those already listed, here and for the open ports below.
    if (StartsNoCase(link, "COM") && link.find(':') != std::string::npos)
      AddOnce(dialog, 130, link);
  }
  for (const std::string& port : ListOpenSerialPorts()) AddOnce(dialog, 130, port);
}

// A disabled checkbox counts as off even when it shows a check. Without Lusk a stored UseDial of
// "Yes" is still displayed, but it enables nothing and is not rewritten.
bool UseDialChecked(ui::Dialog& dialog) {
  return dialog.IsEnabled(kUseDial) && dialog.IsChecked(kUseDial);
}

void EnableRouting(ui::Dialog& dialog) {
  dialog.Enable(108, dialog.IsChecked(kRadioMm7));
  dialog.Enable(107, dialog.IsChecked(kRadioEmail));
  dialog.Enable(122, dialog.IsChecked(kRadioLocal));
}

void EnableNetwork(ui::Dialog& dialog) {
  const bool on = UseDialChecked(dialog);
  // The whole group is set first, then 114 and 109 are narrowed. In the other order this loop
  // would re-enable them for a connection that does not start with "Modem:".
  for (int id : kNetworkControls) dialog.Enable(id, on);
  if (on && dialog.IsEnabled(112)) {
    const bool viaModem = StartsNoCase(dialog.GetText(112), "Modem:");
    dialog.Enable(114, viaModem);
    dialog.Enable(109, viaModem);
  }
}

// The prefix is tested before the "@", so "localuser:a@b" is read as an account and not as an
// e-mail address. An account or MM7 connection that is no longer listed falls back to MMS-IN.
void ReadRouting(ui::Dialog& dialog, const std::string& routing) {
  int radio = kRadioMmsIn;
  if (routing.empty()) {
  } else if (StartsNoCase(routing, kLocalUserPrefix)) {
    // sizeof counts the terminating zero, hence the minus 1: ten characters are cut and
    // "localuser:bob" gives "bob".
    if (SelectListed(dialog, 122, routing.substr(sizeof kLocalUserPrefix - 1))) radio = kRadioLocal;
  } else if (routing.find('@') != std::string::npos) {
    dialog.SetText(107, routing);
    radio = kRadioEmail;
  } else if (SelectListed(dialog, 108, routing)) {
    radio = kRadioMm7;
  }
  for (int id : {kRadioMmsIn, kRadioMm7, kRadioEmail, kRadioLocal})
    dialog.SetCheck(id, id == radio);
}

// The reverse of ReadRouting; an empty result stands for MMS-IN.
std::string WrittenRouting(ui::Dialog& dialog) {
  if (dialog.IsChecked(kRadioMm7)) return dialog.GetText(108);
  if (dialog.IsChecked(kRadioEmail)) {
    const std::string address = dialog.GetText(107).substr(0, 499);
    // Text without "@" is not stored, because ReadRouting would take it for the name of an MM7
    // connection.
    return address.find('@') == std::string::npos ? "" : address;
  }
  if (dialog.IsChecked(kRadioLocal)) {
    const std::string account = dialog.GetText(122);
    return account.empty() ? "" : kLocalUserPrefix + account;
  }
  return "";
}

// Initialisation; false when the dialog is to end at once with 0.
bool Init(ui::Dialog& dialog, MmsState& state) {
  if (state.link.empty()) return false;
  // The lists are filled before any stored value is selected, since SelectListed finds only what
  // is already listed.
  const bool lusk = LuskBound();
  dialog.Show(120, false);  // the operator settings list is Halden's, and there is none here
  if (lusk) FillConnections(dialog, *GetLuskLibrary());
  FillMm7Connections(dialog);
  FillAccounts(dialog);
  FillModems(dialog);
  const std::string url = Key(state, "MMSURL");
  dialog.SetText(102, url);
  // Without a stored URL the connection named after the link is preselected. If there is none and
  // the link is a direct COM port, any answer but Yes ends the dialog before anything is written.
  if (url.empty() && !SelectListed(dialog, 112, "Modem: " + state.link)) {
    if (StartsNoCase(state.link, "COM")) {
      if (Box(&dialog,
              "Warning:  Receiving MMS messages will usually not work when connecting directly to "
              "a COM port without a Windows Modem Driver.\r\n\r\nFor best results, please use "
              "Phone & Modem Options in the Windows Control Panel to define a modem driver for "
              "this modem.  Then define the modem to Quorlink using the named modem driver "
              "instead of a direct COM port reference.\r\n\r\nIf your modem does not have a modem "
              "driver, use the Windows Standard 33600bps Modem Driver.\r\n\r\nContinue defining "
              "MMS Settings using this modem as a direct COM port reference?",
              ui::kMbIconWarning | ui::kMbYesNoCancel) != ui::kAnswerYes)
        return false;
      SelectListed(dialog, 130, state.link);
    }
  }
  dialog.SetCheck(kUseDial, IsYesText(Key(state, "UseDial")) != 0);
  dialog.SetText(117, Key(state, "WAPGatewayIP"));
  dialog.SetText(114, Key(state, "APN"));
  dialog.SetText(116, Key(state, "APNLogin"));
  dialog.SetText(119, Key(state, "APNPass"));
  // Stored choices replace the preselection made above. An empty or unlisted one leaves it
  // standing.
  SelectListed(dialog, 112, Key(state, "DialUpProfile"));
  SelectListed(dialog, 130, Key(state, "UseModem"));
  dialog.Enable(kRadioMm7, dialog.ListCount(108) > 0);
  ReadRouting(dialog, Key(state, "MMSRouting"));
  EnableRouting(dialog);
  // Must precede EnableNetwork, which reads through UseDialChecked whether this checkbox is
  // enabled.
  dialog.Enable(kUseDial, lusk);
  EnableNetwork(dialog);
  state.initialised = true;
  return true;
}

void Ok(ui::Dialog& dialog, const MmsState& state) {
  auto text = [&](int id) { return dialog.GetText(id).substr(0, 499); };
  auto set = [&](const char* key, const std::string& value) {
    // An empty value is passed as nullopt and not as an empty string.
    return ProfileEdit{state.section, key,
                       value.empty() ? std::nullopt : std::optional<std::string>(value)};
  };
  std::string url = text(102);
  if (StartsNoCase(url, "http://")) url = url.substr(7);
  std::vector<ProfileEdit> edits{set("MMSURL", url), set("MMSRouting", WrittenRouting(dialog))};
  // Three cases: checked writes every dial-up key, unchecked writes "No" and empties the rest, and
  // a disabled checkbox adds no edits, so the stored keys survive.
  if (UseDialChecked(dialog)) {
    std::string gateway = text(117);
    // The check works on a copy, as it may rewrite its argument. A gateway that is no dotted
    // address is stored as typed.
    std::string checked = gateway;
    if (CheckDottedAddress(checked)) gateway = checked;
    const std::string modem = dialog.GetText(130);
    edits.push_back(set("UseDial", "Yes"));
    edits.push_back(set("WAPGatewayIP", gateway));
    edits.push_back(set("DialUpProfile", dialog.GetText(112)));
    edits.push_back(set("UseModem", modem == kNoModem ? "" : modem));
    edits.push_back(set("APN", text(114)));
    edits.push_back(set("APNLogin", text(116)));
    edits.push_back(set("APNPass", text(119)));
  } else if (dialog.IsEnabled(kUseDial)) {
    edits.push_back(set("UseDial", "No"));
    for (const char* key :
         {"WAPGatewayIP", "DialUpProfile", "UseModem", "APN", "APNLogin", "APNPass"})
      edits.push_back(set(key, ""));
  }
  // All edits go in one batch, routing and dial-up together.
  IniFileWriteProfileBatch(Program().gatewayIniPath.c_str(), edits);
}

// The dial-up test.  Lusk dials; without it there is nothing to test.
void TestConnection(ui::Dialog& dialog) {
  const LuskLibrary* lusk = (LoadWAPLibrary(), GetLuskLibrary());
  if (!lusk) return;
  const std::string connection = dialog.GetText(112);
  std::string gateway = dialog.GetText(117).substr(0, 249);
  if (connection.empty()) {
    dialog.SetFocus(112);
    Box(&dialog, "Field is required!", ui::kMbIconError);
    return;
  }
  if (gateway.empty()) {
    dialog.SetFocus(117);
    Box(&dialog, "Field is required!", ui::kMbIconError);
    return;
  }
  if (StartsNoCase(gateway, "http://")) gateway = "http:" + gateway.substr(7);
  std::string checked = gateway;
  std::string rest = gateway.size() > 5 ? gateway.substr(5) : "";
  if (CheckDottedAddress(checked)) {
    gateway = checked;
  } else if (!StartsNoCase(gateway, "http:") && !CheckDottedAddress(rest)) {
    dialog.SetFocus(117);
    Box(&dialog, "Invalid IP Address", ui::kMbIconError);
    return;
  }
  const std::string apn = dialog.GetText(114).substr(0, 249);
  const std::string modem = dialog.GetText(130);
  // Stays null when no modem is chosen; the test then dials without allocating one.
  void* handle = nullptr;
  if (!modem.empty() && modem != kNoModem) {
    RunServiceAction([&] { handle = lusk->ModemAllocate(modem.c_str(), 30, nullptr); });
    if (!handle) {
      Box(&dialog, "Unable to allocate modem, modem in use by Quorlink", ui::kMbIconInformation);
      return;
    }
  }
  // This entry point may be missing from the library, so it is tested before use. The prefix has
  // seven characters including the space, which the next line cuts off to get the modem name.
  if (lusk->ModemGetCIDForAPN && !apn.empty() && StartsNoCase(connection, "Modem: ")) {
    const std::string name = connection.substr(7);
    // Only the low 16 bits count. If the call with 0 yields none, it is repeated with 1; zero
    // again brings a warning and the test goes on. Otherwise a further call with 0 must agree: 1
    // and 1 XOR to 0 and pass, while 1 and 0 lead to the driver update.
    if ((lusk->ModemGetCIDForAPN(name.c_str(), apn.c_str(), 0) & 0xFFFF) == 0) {
      const uint32_t cid = lusk->ModemGetCIDForAPN(name.c_str(), apn.c_str(), 1);
      if ((cid & 0xFFFF) == 0) {
        Box(&dialog, "Warning:  Modem is not responding to GPRS commands.  Testing will continue.",
            ui::kMbIconWarning);
      } else if (((lusk->ModemGetCIDForAPN(name.c_str(), apn.c_str(), 0) ^ cid) & 0xFFFF) != 0 &&
                 lusk->ModemDriverUpdateInitStrings) {
        // A changed modem driver needs a restart of the computer, which this
        // program never does: the administrator is told instead.
        if (lusk->ModemDriverUpdateInitStrings(name.c_str(), apn.c_str())) {
          Box(&dialog,
              "Quorlink has updated your modem driver settings to enable GPRS connectivity.\r\n\r\n"
              "Please restart your system before continuing",
              ui::kMbIconInformation);
          // This return skips the release after dialling, so an allocated modem has to be given
          // back here.
          if (handle) lusk->ModemRelease(handle);
          return;
        }
        Box(&dialog,
            "Warning:  Modem is not responding properly to GPRS commands.  Testing will continue.",
            ui::kMbIconWarning);
      }
    }
  }
  int result = 0;
  RunServiceAction([&] {
    // `result` is captured by reference and read right after the action, which must therefore have
    // finished by then. Only a dial that succeeded is hung up.
    result = lusk->WSPRasDial(connection.c_str(), apn.c_str(), dialog.GetText(116).c_str(),
                              dialog.GetText(119).c_str(), gateway.c_str());
    if (result == 0) lusk->WSPRasHangUp(connection.c_str());
  });
  lusk->ModemRelease(handle);
  if (result == 0) {
    Box(&dialog, "Connection Test OK!", ui::kMbIconInformation);
  } else if (result == 1) {
    Box(&dialog, "Unable to connect to WAP Gateway", ui::kMbIconError);
  } else {
    std::string text = "Connection Failed";
    // Codes in this range get a number and, if the library can supply it, a text: 691 adds "RAS
    // Error 691". Other failures show only the first line.
    if (result >= 600 && result <= 799) {
      text += "\r\nRAS Error " + std::to_string(result) + "\r\n";
      char error[500] = "";
      if (lusk->WSPRasGetErrorString &&
          lusk->WSPRasGetErrorString(result, error, static_cast<int>(sizeof error)) == 0)
        text += error;
    }
    if (text.size() > 499) text.resize(499);
    Box(&dialog, text, ui::kMbIconError);
  }
}

}  // namespace

// The state is shared with the returned procedure and lives as long as it does. The dialog ends
// with 1 once OK has written the section, and with 0 on Cancel or when Init refuses.
ui::DialogProc MMSSettingsDlgProc(std::string linkName) {
  auto state = std::make_shared<MmsState>();
  state->link = std::move(linkName);
  // Uses `state->link`, because `linkName` has just been moved from.
  state->section = MakeLinkSectionName(state->link);
  return [state](ui::Dialog& dialog, ui::Message message, int id, intptr_t param) -> intptr_t {
    if (message == ui::kInitDialog) {
      if (!Init(dialog, *state)) dialog.EndDialog(0);
      return 0;
    }
    if (message != ui::kCommand) return 0;
    if (id == kRadioMmsIn || id == kRadioMm7 || id == kRadioEmail || id == kRadioLocal)
      EnableRouting(dialog);
    if (id == kUseDial) EnableNetwork(dialog);
    if (id == 112 && param == ui::kSelChange && state->initialised) {
      const LuskLibrary* lusk = GetLuskLibrary();
      const std::string connection = dialog.GetText(112);
      char user[260] = "", password[260] = "", modem[260] = "";
      // The login fields are replaced only if the connection has a user or a password, so choosing
      // one without either keeps what was typed.
      if (lusk && lusk->RasGetUserAndPassword(connection.c_str(), user, password) &&
          (user[0] || password[0])) {
        dialog.SetText(116, user);
        dialog.SetText(119, password);
      }
      if (lusk && lusk->RasGetModemName(connection.c_str(), modem) && modem[0])
        SelectListed(dialog, 130, modem);
      // The new connection may or may not start with "Modem:", which decides whether 114 and 109
      // are enabled.
      EnableNetwork(dialog);
    }
    if (id == 131) TestConnection(dialog);
    if (id == ui::kIdOk) {
      Ok(dialog, *state);
      dialog.EndDialog(1);
    }
    if (id == ui::kIdCancel) dialog.EndDialog(0);
    return 0;
  };
}

int ShowMMSSettings(ui::Dialog* owner, const std::string& linkName) {
  return ui::Ui().DialogBox(kMmsSettingsTemplate, MMSSettingsDlgProc(linkName), owner);
}

}  // namespace tolva

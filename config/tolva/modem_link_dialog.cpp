// The modem link dialog: a GSM modem's phone number and PIN, its SMS
// access, whether and where it receives, its routing and the restart of
// the computer when the modem cannot be reached.  It has no live test (the
// page's Test button tests modems); OK keeps only the keys that changed.
#include <strings.h>

#include <memory>

#include "config/tolva/link_dialogs.h"

namespace tolva {
namespace {

constexpr int kRouteList = 306;
constexpr int kStorage = 108;

struct Storage {
  const char* entry;
  const char* receiveTo;
  const char* phase2Plus;
};
// The order is a rule: the list is filled from this table, InitModem selects rows 1 to 4 by number
// and OkModem uses the list index to read the table back.
constexpr Storage kStorages[] = {{"Default", "", ""},
                                 {"Device Memory", "ME", ""},
                                 {"SIM Card", "SM", ""},
                                 {"Direct to Modem", "Direct", "No"},
                                 {"Direct to Modem - Phase 2+", "Direct", "Yes"}};

std::string YesNo(bool on) {
  return on ? "Yes" : "No";
}

// A boolean of the link, else the gateway's own [TOLVA] value ("No").
bool LinkOrGatewayYes(const LinkItem& item, const char* key) {
  std::string value = ShownValue(item, key);
  if (value.empty()) value = ReadGatewayIniKey(key, "No");
  return IsYesText(value);
}

// Run at start and after a click on 106 or 109. Control 110 needs both boxes ticked, so it is set
// after the group and not as part of it.
void EnableReceive(ui::Dialog& d) {
  const bool receive = d.IsChecked(106);
  for (int id : {107, 108, 109, 115, 105}) d.Enable(id, receive);
  d.Enable(110, receive && d.IsChecked(109));
}

struct ModemState {
  std::shared_ptr<std::string> buffer;
  LinkItem item;
};

// Fills the lists and sets the defaults first, then lets a stored link override them. A buffer
// without a link name keeps the defaults: the first storage, 112 and 302.
void InitModem(ui::Dialog& d, ModemState& s) {
  FillAccountBox(d, 115);
  for (const Storage& storage : kStorages) d.ListInsert(kStorage, -1, storage.entry);
  d.ListSelect(kStorage, 0);
  d.SetCheck(112, true);
  d.SetCheck(302, true);
  s.item = ParseLinkItem(*s.buffer);
  const LinkItem& item = s.item;
  if (!item.name.empty()) {
    d.SetText(102, ShownValue(item, "PhoneNumber"));
    d.SetText(104, ShownValue(item, "PIN"));
    const std::string receiveTo = ShownValue(item, "ReceiveTo");
    if (strcasecmp(receiveTo.c_str(), "ME") == 0) d.ListSelect(kStorage, 1);
    if (strcasecmp(receiveTo.c_str(), "SM") == 0) d.ListSelect(kStorage, 2);
    if (strcasecmp(receiveTo.c_str(), "Direct") == 0)
      d.ListSelect(kStorage, IsYesText(ShownValue(item, "AllowPhase2Plus")) ? 4 : 3);
    d.SetCheck(106, LinkOrGatewayYes(item, "ReceiveSMS"));
    const std::string access = ShownValue(item, "SMSAccess");
    // An unknown or empty access value falls back to 112, which OkModem stores as empty text.
    const int radio = strcasecmp(access.c_str(), "GPRS") == 0  ? 114
                      : strcasecmp(access.c_str(), "GSM") == 0 ? 113
                                                               : 112;
    for (int id : {112, 113, 114}) d.SetCheck(id, id == radio);
    SelectAccount(d, 115, ShownValue(item, "RouteLocal"));
    d.SetCheck(109, LinkOrGatewayYes(item, "ReceiveMMS"));
    // Stored the other way round: RoutePrefOnly set to yes means box 302 is clear, and OkModem
    // reverses it again.
    d.SetCheck(302, !IsYesText(ShownValue(item, "RoutePrefOnly")));
    LoadRoutes(d, kRouteList, item);
    d.SetCheck(116, LinkOrGatewayYes(item, "RebootOnModemError"));
  }
  // Comes last because it reads the boxes 106 and 109 set above.
  EnableReceive(d);
}

void OkModem(ui::Dialog& d, ModemState& s) {
  ItemResult result(s.item.name);
  const bool receive = d.IsChecked(106);
  result.Add("PhoneNumber", d.GetText(102).substr(0, 499));
  result.Add("PIN", d.GetText(104).substr(0, 499));
  result.Add("SMSAccess", d.IsChecked(114) ? "GPRS" : d.IsChecked(113) ? "GSM" : "");
  result.Add("RouteLocal", SelectedAccount(d, 115));
  // Written as a plain "No" when off, because LinkOrGatewayYes turns to the gateway's value
  // whenever the link's own is empty.
  result.Add("ReceiveSMS", YesNo(receive));
  // MMS depends on SMS reception: with 106 clear this stores "No" even if 109 is still ticked.
  result.Add("ReceiveMMS", YesNo(receive && d.IsChecked(109)));
  result.Add("RebootOnModemError", d.IsChecked(116) ? "Yes" : "");
  const int at = d.ListSelection(kStorage);
  // No selection gives -1, which, like an index past the table, falls back to row 0, "Default".
  const Storage& storage =
      kStorages[at > 0 && at < static_cast<int>(std::size(kStorages)) ? at : 0];
  result.Add("ReceiveTo", storage.receiveTo);
  result.Add("AllowPhase2Plus", storage.phase2Plus);
  result.Add("RoutePrefOnly", d.IsChecked(302) ? "" : "Yes");
  AddRouteKeys(result, d, kRouteList);
  // If the result does not fit, the dialog stays open and the caller's buffer is unchanged.
  if (!ResultFits(d, result)) return;
  *s.buffer = result.text;
  d.EndDialog(1);
}

}  // namespace

ui::DialogProc ModemConnectionDlgProc(std::shared_ptr<std::string> buffer) {
  // The state is shared because the handler is called once per message and must find the item that
  // InitModem parsed when OK comes.
  auto state = std::make_shared<ModemState>();
  state->buffer = buffer;
  return [state](ui::Dialog& d, ui::Message message, int id, intptr_t) -> intptr_t {
    ModemState& s = *state;
    if (message == ui::kInitDialog) {
      InitModem(d, s);
      return 0;
    }
    if (message != ui::kCommand) return 0;
    if (id == 106 || id == 109) EnableReceive(d);
    // The MMS settings are opened by link name, so nothing happens for a link that has none yet.
    if (id == 110 && !s.item.name.empty()) ShowMMSSettings(&d, s.item.name);
    if (id == 307) AddRoute(d, 304, kRouteList, kMaxRouteKeys, 8191);
    if (id == 305) RemoveRoute(d, kRouteList);
    if (id == ui::kIdOk) OkModem(d, s);
    if (id == ui::kIdCancel) d.EndDialog(0);
    return 0;
  };
}

}  // namespace tolva

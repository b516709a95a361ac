// The UCP/EMI and CIMD2 link dialogs, twins that differ in a few fields
// and in their library: OK logs in through Emberly or Fenwick with the
// entered user name and password (no logout: the socket is closed), then
// the item carries only the keys that changed.
#include <strings.h>

#include <cstring>
#include <memory>
#include <vector>

#include "config/tolva/link_dialogs.h"
#include "core/base/library_binding.h"
#include "core/base/text_utils.h"

namespace tolva {
namespace {

// LoadRoutes, AddRoute, RemoveRoute and AddRouteKeys must all be given this same list, or routes
// edited in the dialog would not be the ones written out.
constexpr int kRouteList = 306;

enum class Protocol { kUcp, kCimd };

// What the twins do not share.
struct Twin {
  Protocol protocol;
  // Serves twice: InitTwin recognises an existing item by it and OkTwin builds the new name from
  // it, so changing the text makes saved items open as new ones.
  const char* prefix;
  int receiveMmsId;                  // the "Receive MMS Messages" box
  int mmsSettingsId;                 // its button
  std::vector<int> receiveControls;  // enabled while Receive is on
};
// The control ids are per twin and overlap: 103 is a plain receive control here but the MMS
// settings button in kCimd, so an id means nothing without its twin.
const Twin kUcp{Protocol::kUcp, "UCP - ", 116, 117, {103, 104, 114, 101, 116}};
const Twin kCimd{Protocol::kCimd, "CIMD - ", 102, 103, {114, 104, 102}};

struct TwinState {
  const Twin* twin;
  // Input and output at once: parsed when the dialog opens and overwritten only after every check
  // in OkTwin has passed.
  std::shared_ptr<std::string> buffer;
  LinkItem item;
  bool existing = false;
};

std::string YesNo(bool on) {
  return on ? "Yes" : "No";
}

// RunLoginTest dereferences the library pointer unchecked, so the dialog procedure asks this
// before anything else and ends with -1 when it is null.
bool LibraryBound(Protocol protocol) {
  return protocol == Protocol::kUcp ? Program().emberly != nullptr : Program().fenwick != nullptr;
}

// Works from the boxes' present state, so it must run after either box changes. A disabled MMS box
// may still be checked, hence the settings button needs both conditions.
void EnableReceive(ui::Dialog& d, const Twin& twin) {
  const bool receive = d.IsChecked(115);
  for (int id : twin.receiveControls) d.Enable(id, receive);
  d.Enable(twin.mmsSettingsId, receive && d.IsChecked(twin.receiveMmsId));
}

// Sets the defaults of a new link first and then overwrites them from an item that carries the
// twin's prefix, so a new link simply keeps the defaults.
void InitTwin(ui::Dialog& d, TwinState& s) {
  const Twin& twin = *s.twin;
  FillAccountBox(d, 114);
  d.SetCheck(302, true);
  d.SetCheck(112, true);
  d.Enable(112, false);
  s.item = ParseLinkItem(*s.buffer);
  const LinkItem& item = s.item;
  // An empty or foreign name fails the comparison, which ignores case. For "ucp - smsc1:5000" the
  // six prefix characters match and "smsc1:5000" is left for SplitHostPort.
  s.existing = strncasecmp(item.name.c_str(), twin.prefix, strlen(twin.prefix)) == 0;
  if (s.existing) {
    std::string host;
    int port = 0;
    SplitHostPort(item.name.substr(strlen(twin.prefix)), host, port);
    d.SetText(105, host);
    // Port 0 means none was found, and the field then stays blank instead of showing "0".
    if (port != 0) d.SetText(107, std::to_string(port));
    d.SetText(109, ShownValue(item, "UserName"));
    d.SetText(111, ShownValue(item, "Password"));
    d.SetCheck(115, IsYesText(ShownValue(item, "Receive")));
    SelectAccount(d, 114, ShownValue(item, "RouteLocal"));
    d.SetCheck(twin.receiveMmsId, IsYesText(ShownValue(item, "ReceiveMMS")));
    if (twin.protocol == Protocol::kUcp) {
      d.SetText(104, ShownValue(item, "ReceivePort"));
      d.SetText(102, ShownValue(item, "LocalPort"));
    }
    d.SetText(110, ShownValue(item, "KeepAlive"));
    if (twin.protocol == Protocol::kCimd) d.SetText(101, ShownValue(item, "SenderPrefix"));
    const std::string sender = ShownValue(item, "SenderAddress");
    d.SetText(108, sender);
    if (!sender.empty()) {
      const std::string override = ShownValue(item, "SenderAddressOverride");
      d.Enable(112, true);
      // A missing override key counts as Yes, so only a stored value that is not a yes clears the
      // box.
      d.SetCheck(112, override.empty() || IsYesText(override));
    }
    // The box is the inverse of the key: OkTwin writes "Yes" when it is unchecked and an empty
    // value when it is checked.
    d.SetCheck(302, !IsYesText(ShownValue(item, "RoutePrefOnly")));
    LoadRoutes(d, kRouteList, item);
  }
  // Comes after the boxes are loaded, because the enabling is computed from their checks.
  EnableReceive(d, twin);
  d.SetFocus(105);
}

// The login test; result the failure's text and focus, or an empty text.
std::string RunLoginTest(Protocol protocol, const std::string& host, unsigned port,
                         unsigned localPort, const std::string& user, const std::string& password,
                         int& focus) {
  int stage = 0;
  const Socket s = NewTestSocket(static_cast<uint16_t>(localPort), stage);
  if (s == kInvalidSocket) {
    // Stage 1 means that no socket could be made; any other stage is reported as a failed bind to
    // the local port.
    focus = stage == 1 ? 105 : 107;
    return stage == 1 ? std::string("General socket error")
                      : FormatText("Unable to bind to local UCP port %u", localPort);
  }
  // From here on, failures concern the server or the login, so the focus goes to the host field.
  focus = 105;
  std::string failure;
  const int wire = static_cast<int>(port);
  if (protocol == Protocol::kUcp) {
    const EmberlyLibrary& ucp = *Program().emberly;
    if (ucp.UCPConnect(s, nullptr, host.c_str(), wire) != 0) {
      failure = FormatText("Unable to connect to UCP server at %s:%u", host.c_str(), port);
    } else if (const int result = ucp.UCPBind(s, nullptr, user.c_str(), password.c_str())) {
      failure = std::string("Unable to login to UCP server with specified parameters.\r\n") +
                ucp.UCPErrorText(result);
    }
  } else {
    const FenwickLibrary& cimd = *Program().fenwick;
    if (cimd.CIMDConnect("", s, host.c_str(), wire) != 0) {
      failure = FormatText("Unable to connect to CIMD server at %s:%u", host.c_str(), port);
    } else if (const int result = cimd.CIMDBind("", s, user.c_str(), password.c_str())) {
      failure = std::string("Unable to login to CIMD server with specified parameters.\r\n") +
                cimd.CIMDErrorText(result);
    }
  }
  // Every path after the socket was made comes through here; an early return above would leave it
  // open.
  CloseTestSocket(s);
  return failure;
}

// Validates, tests the login, then writes. The buffer is assigned last, so each early return
// leaves the dialog open and the caller's text as it was.
void OkTwin(ui::Dialog& d, TwinState& s) {
  const Twin& twin = *s.twin;
  const bool ucp = twin.protocol == Protocol::kUcp;
  std::string host;
  unsigned port = 0;
  if (!CheckHostAndPort(d, 105, 107, 149, host, port)) return;
  const std::string name = UniqueLinkName(twin.prefix, host, port, s.item.name);
  const std::string user = d.GetText(109).substr(0, 149);
  const std::string password = d.GetText(111).substr(0, 149);
  const bool receive = d.IsChecked(115);
  // Receive is tested too, since switching it off disables the MMS box without clearing its check.
  const bool receiveMms = receive && d.IsChecked(twin.receiveMmsId);
  const std::string sender = d.GetText(108).substr(0, 499);
  const bool override = sender.empty() || d.IsChecked(112);
  unsigned receivePort = 0, localPort = 0;
  if (ucp) {
    // The receive port is checked only while its field is enabled; otherwise it stays 0 and is
    // written as an empty value.
    if (receive && !OptionalPort(d, 104, receivePort)) return;
    if (!OptionalPort(d, 102, localPort)) return;
  }
  // Text without a leading number gives 0, which is later written as an empty value; "30s" gives
  // 30.
  const unsigned keepAlive = static_cast<unsigned>(strtoul(d.GetText(110).c_str(), nullptr, 10));

  bool stopped = false;
  // When this returns false the login test is skipped and the values are still saved. The stopped
  // flag tells the later steps whether the service has to be started again.
  if (StopServiceForTest(d, s.existing, stopped)) {
    std::string failure;
    int focus = 105;
    // The lambda writes to locals by reference and failure is read straight afterwards, so the
    // action has to be finished when RunServiceAction returns.
    RunServiceAction([&] {
      failure = RunLoginTest(twin.protocol, host, port, localPort, user, password, focus);
    });
    if (!failure.empty()) {
      TestFailed(d, failure, focus, stopped);
      return;
    }
    Box(&d, ucp ? "UCP Connection OK" : "CIMD Connection OK", ui::kMbIconInformation);
    if (stopped) RunServiceAction([] { StartGatewayService(0); });
  }

  ItemResult result(name);
  const std::string routeLocal = receive ? SelectedAccount(d, 114) : "";
  const std::string keepAliveText = keepAlive ? std::to_string(keepAlive) : "";
  result.Add("UserName", user);
  result.Add("Password", password);
  result.Add("Receive", YesNo(receive));
  // Both branches write RouteLocal, ReceiveMMS and KeepAlive, but in a different order, so they
  // cannot be merged without changing the order of the keys.
  if (ucp) {
    result.Add("ReceiveMMS", YesNo(receiveMms));
    result.Add("LocalPort", localPort ? std::to_string(localPort) : "");
    result.Add("ReceivePort", receivePort ? std::to_string(receivePort) : "");
    result.Add("RouteLocal", routeLocal);
    result.Add("KeepAlive", keepAliveText);
  } else {
    result.Add("RouteLocal", routeLocal);
    result.Add("ReceiveMMS", YesNo(receiveMms));
    result.Add("KeepAlive", keepAliveText);
    result.Add("SenderPrefix", d.GetText(101).substr(0, 149));
  }
  result.Add("SenderAddress", sender);
  result.Add("SenderAddressOverride", YesNo(override));
  result.Add("RoutePrefOnly", d.IsChecked(302) ? "" : "Yes");
  AddRouteKeys(result, d, kRouteList);
  if (!ResultFits(d, result)) return;
  *s.buffer = result.text;
  d.EndDialog(1);
}

ui::DialogProc TwinDlgProc(const Twin& twin, std::shared_ptr<std::string> buffer) {
  auto state = std::make_shared<TwinState>();
  // Only the address is kept, so the twin must outlive the dialog; kUcp and kCimd do, being
  // namespace constants.
  state->twin = &twin;
  state->buffer = buffer;
  return [state](ui::Dialog& d, ui::Message message, int id, intptr_t param) -> intptr_t {
    TwinState& s = *state;
    const Twin& twin = *s.twin;
    if (message == ui::kInitDialog) {
      if (!LibraryBound(twin.protocol)) {
        d.EndDialog(-1);
        return 0;
      }
      InitTwin(d, s);
      // A test item presses OK by itself. InitTwin must come first because OkTwin reads its values
      // back from the controls.
      if (s.item.test) OkTwin(d, s);
      return 0;
    }
    if (message != ui::kCommand) return 0;
    if (id == 108 && param == ui::kEditChanged) d.Enable(112, !d.GetText(108).empty());
    if (id == 115 || id == twin.receiveMmsId) EnableReceive(d, twin);
    // The settings are looked up by item name, which a new link does not have yet.
    if (id == twin.mmsSettingsId && s.existing) ShowMMSSettings(&d, s.item.name);
    if (id == 307) AddRoute(d, 304, kRouteList, 5000, 499);
    if (id == 305) RemoveRoute(d, kRouteList);
    if (id == ui::kIdOk) OkTwin(d, s);
    if (id == ui::kIdCancel) d.EndDialog(0);
    return 0;
  };
}

}  // namespace

ui::DialogProc UCPConnectionDlgProc(std::shared_ptr<std::string> buffer) {
  return TwinDlgProc(kUcp, std::move(buffer));
}

ui::DialogProc CIMDConnectionDlgProc(std::shared_ptr<std::string> buffer) {
  return TwinDlgProc(kCimd, std::move(buffer));
}

}  // namespace tolva

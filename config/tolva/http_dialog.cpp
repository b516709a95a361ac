// The HTTP link dialog, filled from the server types' URL templates, and
// the link type chooser of the SMSC page's Add.  OK checks the templates
// and tests that the server (or the proxy) takes a TCP connection, and a
// TLS handshake when TLS is chosen; no request is sent and the gateway is
// never stopped: an HTTP link holds no login.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "config/tolva/link_dialogs.h"
#include "core/base/library_binding.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "platform/registry.h"

namespace tolva {
namespace {

// Edits one HTTP link as a text item and offers the chooser of link types. On opening, the item in
// the shared buffer is parsed, and its pending and stored values fill the controls over a set of
// defaults. OK checks the fields, tests the connection, collects the changed keys and only then
// replaces the buffer and closes the dialog. The server type list and the two template boxes
// change each other, and gServerTypeGuard keeps those changes from going round in a circle.
constexpr char kPrefix[] = "HTTP - ";
constexpr int kRouteList = 306;
constexpr int kServerType = 111;
constexpr int kCharset = 130;

struct ServerType {
  const char* entry;
  const char* text;
  const char* binary;
  int useAuth;  // 1 checked, 0 unchecked, -1 unchanged
};
// The entries are put into the list in this order, and a list index is used directly as an index
// into this table, so kCustom must stay the position of Custom. The entry text is also what is
// stored as ServerType and looked up on opening; a renamed entry would no longer be found for
// links that hold the old text.
constexpr ServerType kServerTypes[] = {
    {"Quor SMS", "/?PhoneNumber=@@PhoneNumber@@&Text=@@Text@@",
     "/?PhoneNumber=@@PhoneNumber@@&Binary=1&Data=@@Data@@&UDH=@@UDH@@&pid=@@pid@@&dcs=@@dcs@@", 1},
    {"BT Ignite",
     "/IgniteSolns/sms-bin/wapper.pl?user=@@UserName@@&pass=@@Password@@&number=@@PhoneNumber@@"
     "&message=@@Text@@",
     "/IgniteSolns/sms-bin/wapper.pl?user=@@UserName@@&pass=@@Password@@&number=@@PhoneNumber@@"
     "&binary=1&message=@@UDH@@@@Data@@",
     0},
    {"Custom", "", "", -1},
};
constexpr int kCustom = 2;

// Raised while the dialog itself changes the server type or the templates.
int gServerTypeGuard = 0;

std::string YesNo(bool on) {
  return on ? "Yes" : "No";
}

// Lives as long as the dialog procedure that captures it. The buffer is shared with the caller and
// carries the item in and the result out.
struct HttpState {
  std::shared_ptr<std::string> buffer;
  LinkItem item;
};

void FillCharsets(ui::Dialog& d) {
  std::vector<std::string> names;
  for (const CharsetEntry& entry : GetCharsetDatabase()) names.emplace_back(entry.name);
  // Sorting and removing duplicates must use the same case-blind comparison, since std::unique
  // drops only neighbours that are equal.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  });
  names.erase(std::unique(names.begin(), names.end(),
                          [](const std::string& a, const std::string& b) {
                            return strcasecmp(a.c_str(), b.c_str()) == 0;
                          }),
              names.end());
  // The dialog falls back to utf-8, so the list must offer it even when the database does not.
  if (std::none_of(names.begin(), names.end(),
                   [](const std::string& n) { return strcasecmp(n.c_str(), "utf-8") == 0; }))
    names.insert(names.begin(), "utf-8");
  for (const std::string& name : names) d.ListInsert(kCharset, -1, name);
}

// Selects the entry equal to `text` (case ignored); false when none is.
bool SelectEntry(ui::Dialog& d, int id, const std::string& text) {
  for (int i = 0; i < d.ListCount(id); ++i)
    if (strcasecmp(d.ListText(id, i).c_str(), text.c_str()) == 0) {
      d.ListSelect(id, i);
      return true;
    }
  return false;
}

// A server type chosen: its templates (Custom empties them only when the
// administrator chose it and nothing else is changing).
void ServerTypeChosen(ui::Dialog& d) {
  // Setting the template texts can report an edit change back to TemplateChanged, which does
  // nothing while the guard is raised. Without it, choosing a type would at once switch the list
  // to Custom.
  ++gServerTypeGuard;
  const int at = d.ListSelection(kServerType);
  if (at >= 0 && at < static_cast<int>(std::size(kServerTypes))) {
    const ServerType& type = kServerTypes[at];
    // The guard is 1 when the user made the choice, and 2 when TemplateChanged selected Custom; in
    // that second case the text just typed must not be emptied.
    if (at != kCustom || gServerTypeGuard == 1) {
      d.SetText(114, type.text);
      d.SetText(115, type.binary);
    }
    // Custom carries -1 here and leaves the authentication box as the user set it.
    if (type.useAuth >= 0) d.SetCheck(109, type.useAuth == 1);
  }
  --gServerTypeGuard;
}

// A template changed by hand (or set at initialisation): the type is Custom.
void TemplateChanged(ui::Dialog& d) {
  if (gServerTypeGuard != 0) return;
  // Raised so that a selection change reported by ListSelect finds the guard at 2 in
  // ServerTypeChosen and keeps the templates.
  ++gServerTypeGuard;
  d.ListSelect(kServerType, kCustom);
  --gServerTypeGuard;
}

void EnableProxy(ui::Dialog& d) {
  d.Enable(118, d.IsChecked(117));
  d.Enable(119, d.IsChecked(117));
}

// Puts in the defaults first and then lays the values of an existing link over them. An item whose
// name does not begin with the prefix is treated as a new link and keeps the defaults.
void InitHttp(ui::Dialog& d, HttpState& s) {
  for (const ServerType& type : kServerTypes) d.ListInsert(kServerType, -1, type.entry);
  d.ListSelect(kServerType, 0);
  d.SetText(104, "80");
  d.SetText(127, "1");
  d.SetCheck(302, true);
  d.SetCheck(124, true);
  // The override box has a meaning only with a sender address, so it stays disabled until one is
  // loaded or typed.
  d.Enable(124, false);
  d.SetCheck(128, true);
  d.SetCheck(129, true);
  FillCharsets(d);
  SelectEntry(d, kCharset, "utf-8");
  d.Show(125, Program().tlsAvailable);
  s.item = ParseLinkItem(*s.buffer);
  const LinkItem& item = s.item;
  if (strncasecmp(item.name.c_str(), kPrefix, strlen(kPrefix)) == 0) {
    std::string host;
    // The port is 80 unless the name carries another one; a port of 0 is shown as 80 too.
    int port = 80;
    SplitHostPort(item.name.substr(strlen(kPrefix)), host, port);
    d.SetText(102, host);
    d.SetText(104, std::to_string(port != 0 ? port : 80));
    d.SetText(106, ShownValue(item, "UserName", 149));
    d.SetText(108, ShownValue(item, "Password", 149));
    // Setting the templates selects Custom; a stored type then wins.
    d.SetText(114, ShownValue(item, "TemplateText"));
    TemplateChanged(d);
    d.SetText(115, ShownValue(item, "TemplateBinary"));
    TemplateChanged(d);
    d.SetCheck(109, IsYesText(ShownValue(item, "HTTPUseAuth")));
    SelectEntry(d, kServerType, ShownValue(item, "ServerType"));
    d.SetCheck(116, IsYesText(ShownValue(item, "RemovePlus")));
    d.SetCheck(120, IsYesText(ShownValue(item, "SendLongMessage")));
    const std::string proxy = ShownValue(item, "HTTPProxy");
    if (!proxy.empty()) {
      d.SetText(119, proxy);
      d.SetCheck(117, true);
    }
    if (Program().tlsAvailable) d.SetCheck(125, IsYesText(ShownValue(item, "UseSSL")));
    const std::string sender = ShownValue(item, "SenderAddress");
    d.SetText(122, sender);
    if (!sender.empty()) {
      const std::string override = ShownValue(item, "SenderAddressOverride");
      d.Enable(124, true);
      // An absent override key counts as Yes, in line with the default set above.
      d.SetCheck(124, override.empty() || IsYesText(override));
    }
    std::string connections = ShownValue(item, "TransmitterCount");
    // ThreadCount is read only when TransmitterCount is empty. OK writes the number under
    // TransmitterCount alone.
    if (connections.empty()) connections = ShownValue(item, "ThreadCount");
    if (!connections.empty()) d.SetText(127, connections);
    // These two boxes show the opposite of their keys: LongTextAsText=Yes leaves box 128
    // unchecked. OkHttp turns them round again when it collects the values, so both places must
    // change together.
    d.SetCheck(128, !IsYesText(ShownValue(item, "LongTextAsText")));
    d.SetCheck(129, !IsYesText(ShownValue(item, "UnicodeAsText")));
    const std::string charset = ShownValue(item, "Charset");
    SelectEntry(d, kCharset, charset.empty() ? "utf-8" : charset);
    // Turned round as well: box 302 is checked unless the link is limited to its preferred routes
    // by RoutePrefOnly.
    d.SetCheck(302, !IsYesText(ShownValue(item, "RoutePrefOnly")));
    LoadRoutes(d, kRouteList, item);
  }
  // Runs for new links too, so the proxy field is disabled whenever box 117 is off.
  EnableProxy(d);
}

// The template checks; false after the box.
bool CheckTemplates(ui::Dialog& d) {
  struct Check {
    int id;
    std::vector<const char*> anyOf;
    const char* text;
  };
  // Each row is met by any one of its parts, and the first row that fails ends the check.
  // @@DataBin@@ meets both of the last two rows, so a binary template with only @@PhoneNumber@@
  // and @@DataBin@@ passes.
  const Check checks[] = {
      {114, {"@@PhoneNumber@@"}, "Template must contain @@PhoneNumber@@ parameter!"},
      {114,
       {"@@Text@@", "@@Data@@", "@@DataBin@@"},
       "Template must contain @@Text@@ or @@Data@@ or @@DataBin@@ parameter!"},
      {115, {"@@PhoneNumber@@"}, "Template must contain @@PhoneNumber@@ parameter!"},
      {115,
       {"@@Text@@", "@@Data@@", "@@DataBin@@"},
       "Template must contain @@Text@@ or @@Data@@ or @@DataBin@@ parameter!"},
      {115,
       {"@@UDH@@", "@@UDHBin@@", "@@DataBin@@"},
       "Template must contain @@UDH@@ or @@UDHBin@@ parameter!"},
  };
  for (const Check& c : checks) {
    const std::string text = d.GetText(c.id);
    const char* failure = nullptr;
    if (text.empty()) {
      failure = "Field is required";
    } else if (std::none_of(c.anyOf.begin(), c.anyOf.end(), [&](const char* part) {
                 return FindTextNoCase(text, part) != std::string_view::npos;
               })) {
      failure = c.text;
    }
    if (failure) {
      Box(&d, failure, ui::kMbIconError);
      d.SetFocus(c.id);
      return false;
    }
  }
  return true;
}

// The connection test: the server (or proxy) takes a connection, and the
// server a TLS handshake when TLS is on and no proxy is used.  Result the
// failure's text and focus, or an empty text.
std::string RunHttpTest(const std::string& host, unsigned port, const std::string& proxy, bool tls,
                        bool verifyPeer, int& focus) {
  std::string connectHost = host;
  int connectPort = static_cast<int>(port);
  // With a proxy the connection goes to the proxy instead of the server. Port 80 is set before the
  // split and again after a result of 0, so a proxy given without a port is tried on 80.
  if (!proxy.empty()) {
    connectPort = 80;
    SplitHostPort(proxy, connectHost, connectPort);
    if (connectPort == 0) connectPort = 80;
  }
  Socket s = kInvalidSocket;
  if (ConnectToHost(&s, connectHost, static_cast<uint16_t>(connectPort)) != 0) {
    // The focus goes to the field that named the unreachable host: the proxy field 119 or the
    // server field 102.
    focus = proxy.empty() ? 102 : 119;
    return proxy.empty() ? FormatText("Unable to connect to server %s:%u", host.c_str(), port)
                         : FormatText("Unable to connect to proxy server %s:%d",
                                      connectHost.c_str(), connectPort);
  }
  std::string failure;
  if (tls && proxy.empty()) {
    // The library has to be loaded before GetCorvinLibrary is asked for its table.
    LoadSSLLibrary();
    const CorvinLibrary* corvin = GetCorvinLibrary();
    // This text is reported when there is no library table. With one, the buffer is emptied below
    // to take the text of the handshake.
    char error[2048] = "The TLS library is not available.";
    void* session = nullptr;
    if (corvin) {
      // The part from # on only tells links to the same server apart, so the handshake gets the
      // plain host name: a host of sms#2 is passed as sms.
      const std::string name = host.substr(0, host.find('#'));
      error[0] = '\0';
      session = corvin->sslInitClientSession
                    ? corvin->sslInitClientSession(s, name.c_str(), verifyPeer ? 1 : 0, error)
                    : corvin->sslInitSession(s, error);
    }
    // The session is freed before its socket is closed below; it served only to prove that the
    // handshake works.
    if (session)
      corvin->sslFreeSession(session);
    else
      failure = FormatText("Unable to negotiate SSL/TLS connection with server\r\n\r\n%s", error);
    focus = 102;
  }
  CloseTestSocket(s);
  return failure;
}

// Field checks come first, then the network test, and the result is built last. Each failure
// returns with the dialog open and the buffer untouched, so the user can correct the field and
// press OK again.
void OkHttp(ui::Dialog& d, HttpState& s) {
  std::string host;
  unsigned port = 0;
  if (!CheckHostAndPort(d, 102, 104, 249, host, port)) return;
  // May add a suffix such as #2 to host, and the test below uses the host in that form. Passing
  // the opened name lets an unchanged link keep its own name.
  const std::string name = UniqueLinkName(kPrefix, host, port, s.item.name);
  const bool useProxy = d.IsChecked(117);
  const std::string proxy = useProxy ? d.GetText(119).substr(0, 499) : "";
  if (useProxy && proxy.empty()) {
    Box(&d, "Field is required", ui::kMbIconError);
    d.SetFocus(119);
    return;
  }
  if (!CheckTemplates(d)) return;
  const std::string sender = d.GetText(122).substr(0, 499);
  // Without a sender address the override is stored as Yes whatever the disabled box shows.
  const bool override = sender.empty() || d.IsChecked(124);
  const bool tls = Program().tlsAvailable && d.IsChecked(125);
  // The dialog has no control for this key, so it is taken from the item; an absent key means that
  // the peer is verified.
  const std::string verify = ShownValue(s.item, "SSLVerifyPeer");
  const bool verifyPeer = verify.empty() || IsYesText(verify);

  std::string failure;
  int focus = 102;
  // The test writes failure and focus through references, and both are read right after this call.
  // The action must therefore have finished when RunServiceAction returns.
  RunServiceAction([&] { failure = RunHttpTest(host, port, proxy, tls, verifyPeer, focus); });
  if (!failure.empty()) {
    Box(&d, failure, ui::kMbIconError);
    d.SetFocus(focus);
    return;
  }
  Box(&d, "HTTP Connection OK.\r\nSend a test message to verify proper configuration.",
      ui::kMbIconInformation);

  // Built with the new name, so values are compared with the section of that name and not with
  // that of the link as opened.
  ItemResult result(name);
  result.Add("UserName", d.GetText(106).substr(0, 149));
  result.Add("Password", d.GetText(108).substr(0, 149));
  result.Add("TemplateText", d.GetText(114).substr(0, 499));
  result.Add("TemplateBinary", d.GetText(115).substr(0, 499));
  const int type = d.ListSelection(kServerType);
  result.Add("ServerType", type >= 0 ? d.ListText(kServerType, type) : "");
  result.Add("HTTPUseAuth", YesNo(d.IsChecked(109)));
  result.Add("SenderAddress", sender);
  result.Add("SenderAddressOverride", YesNo(override));
  result.Add("UseSSL", YesNo(tls));
  // Off is passed as an empty value here, not as No; loading reads both as unchecked.
  result.Add("RemovePlus", d.IsChecked(116) ? "Yes" : "");
  result.Add("SendLongMessage", d.IsChecked(120) ? "Yes" : "");
  result.Add("HTTPProxy", proxy);
  // The number of parallel connections, under the key the link engine
  // reads for it.
  unsigned connections = static_cast<unsigned>(strtoul(d.GetText(127).c_str(), nullptr, 10));
  // An empty or non-numeric field gives 0 and is taken as one connection.
  if (connections == 0) connections = 1;
  // The last argument says that an absent key already means 1. A link without the key gets no
  // entry for 1, but gets one for 4.
  result.Add("TransmitterCount", std::to_string(connections), "1");
  result.Add("LongTextAsText", d.IsChecked(128) ? "" : "Yes");
  result.Add("UnicodeAsText", d.IsChecked(129) ? "" : "Yes");
  const int charset = d.ListSelection(kCharset);
  const std::string charsetName = charset >= 0 ? d.ListText(kCharset, charset) : "";
  // utf-8 is stored as an empty value, which InitHttp turns back into utf-8.
  result.Add("Charset", strcasecmp(charsetName.c_str(), "utf-8") == 0 ? "" : charsetName);
  result.Add("RoutePrefOnly", d.IsChecked(302) ? "" : "Yes");
  AddRouteKeys(result, d, kRouteList);
  // Has to come before the buffer is replaced: a result that is too long leaves the old item in
  // place and the dialog open.
  if (!ResultFits(d, result)) return;
  *s.buffer = result.text;
  d.EndDialog(1);
}

}  // namespace

ui::DialogProc HTTPConnectionDlgProc(std::shared_ptr<std::string> buffer) {
  auto state = std::make_shared<HttpState>();
  state->buffer = buffer;
  return [state](ui::Dialog& d, ui::Message message, int id, intptr_t param) -> intptr_t {
    HttpState& s = *state;
    if (message == ui::kInitDialog) {
      InitHttp(d, s);
      // An item with the test prefix runs OK at once with the values just loaded. On success the
      // dialog closes without further input; on failure it stays open with the focus on the field
      // concerned.
      if (s.item.test) OkHttp(d, s);
      return 0;
    }
    if (message != ui::kCommand) return 0;
    switch (id) {
      case kServerType:
        // The parameter tells which notification arrived; only a change of the selection may
        // replace the templates.
        if (param == ui::kSelChange) ServerTypeChosen(d);
        break;
      case 114:
      case 115:
        if (param == ui::kEditChanged) TemplateChanged(d);
        break;
      case 117:
        EnableProxy(d);
        break;
      case 122:
        // Follows the sender field as the user types, so the override box is enabled only while
        // there is an address.
        if (param == ui::kEditChanged) d.Enable(124, !d.GetText(122).empty());
        break;
      case 307:
        AddRoute(d, 304, kRouteList, 5000, 499);
        break;
      case 305:
        RemoveRoute(d, kRouteList);
        break;
      case ui::kIdOk:
        OkHttp(d, s);
        break;
      case ui::kIdCancel:
        d.EndDialog(0);
        break;
    }
    return 0;
  };
}

// Ends with the number of the chosen link type, 0 to 4, or with -1 when nothing was chosen. Types
// whose library could not be bound are hidden, since their live test depends on it.
ui::DialogProc ConnectionTypeDlgProc() {
  return [](ui::Dialog& d, ui::Message message, int id, intptr_t) -> intptr_t {
    if (message == ui::kInitDialog) {
      d.SetCheck(102, true);
      d.Show(101, Program().emberly != nullptr);
      d.Show(105, Program().fenwick != nullptr);
      return 0;
    }
    if (message != ui::kCommand) return 0;
    if (id == ui::kIdCancel) d.EndDialog(-1);
    if (id != ui::kIdOk) return 0;
    // Pairs each radio button with the answer the caller gets. The numbers do not follow the
    // control order: 103 gives 1, but 101 gives 3.
    const std::pair<int, int> choices[] = {{102, 0}, {103, 1}, {104, 2}, {101, 3}, {105, 4}};
    for (const auto& [control, kind] : choices)
      if (d.IsChecked(control)) {
        d.EndDialog(kind);
        return 0;
      }
    d.EndDialog(-1);
    return 0;
  };
}

}  // namespace tolva

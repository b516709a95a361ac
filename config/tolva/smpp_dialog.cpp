// The SMPP link dialog and its advanced options.  OK tests the link live
// through Kerrin: a transmitter (or transceiver) bind and an unbind, and a
// receiver bind as well when the link receives over a connection of its
// own; the item then carries only the keys that changed.  The advanced
// options are kept apart, as an item text of their own, while the main
// dialog is open.
#include <strings.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "config/tolva/link_dialogs.h"
#include "core/base/library_binding.h"
#include "core/base/text_utils.h"
#include "outside/halden/halden.h"

namespace tolva {
namespace {

// Marks an existing link item: InitSmpp strips it to reach the host and port, and InitAdvanced
// reads keys only from a text that starts with it.
constexpr char kPrefix[] = "SMPP - ";
// The starting text for a new link. The prefix lets InitAdvanced parse it like a real item, and
// the tab starts the keys. The name part is never stored, since OkSmpp takes over only what
// follows from the tab on.
constexpr char kNewAdvanced[] = "SMPP - TBD\tLongSMSAlt=Yes";
constexpr int kRouteList = 306;

// The advanced keys in the order their dialog appends them.
constexpr const char* kAdvancedKeys[] = {
    "WDPAdaptation", "UseTLV",     "EMSServiceType", "ReceiveSingleConnection",
    "GSMPack",       "LongSMSAlt", "SourceTON",      "SourceNPI",
    "DestTON",       "DestNPI",    "BindTON",        "BindNPI",
    "KeepAlive",     "SenderPort", "ReceiverPort",   "SMSCCharset",
    "WindowSize"};

struct Charset {
  const char* entry;
  const char* value;
};
// The list box is filled in this order and OkAdvanced turns the selection back into a value by
// index, so the two orders must agree. Default has to stay first: its empty value means that no
// charset is set.
constexpr Charset kCharsets[] = {{"Default", ""},
                                 {"IA5 (GSM)", "IA5"},
                                 {"iso-8859-1 (Latin)", "iso-8859-1"},
                                 {"iso-8859-15 (Latin-9)", "iso-8859-15"},
                                 {"Roman8", "Roman8"},
                                 {"Telstra ASCII 437", "Telstra"}};

// The text fields of the advanced dialog with their keys.
struct AdvancedText {
  int id;
  const char* key;
};
// InitAdvanced and OkAdvanced both walk this table, so a field added here is loaded and saved
// alike.
constexpr AdvancedText kTonNpiFields[] = {{109, "SourceTON"}, {111, "SourceNPI"}, {113, "DestTON"},
                                          {115, "DestNPI"},   {117, "BindTON"},   {119, "BindNPI"}};

std::string YesNo(bool on) {
  return on ? "Yes" : "No";
}

// A port pair "local[:server]".
void SplitPortPair(const std::string& text, unsigned& local, unsigned& server) {
  // "2775:8056" gives 2775 and 8056, ":8056" gives 0 and 8056, and "2775" or an empty text leaves
  // the server port 0. A server port of 0 makes the bind test use the link's own port.
  local = static_cast<unsigned>(strtoul(text.c_str(), nullptr, 10));
  const size_t colon = text.find(':');
  server = colon == std::string::npos
               ? 0
               : static_cast<unsigned>(strtoul(text.c_str() + colon + 1, nullptr, 10));
}

struct SmppState {
  // Shared with the caller: it holds the item text on entry and is replaced only by a completed
  // OK.
  std::shared_ptr<std::string> buffer;
  LinkItem item;
  std::string advanced;  // the advanced-options text
  // True when the buffer held an item with the SMPP prefix; otherwise the dialog describes a new
  // link.
  bool existing = false;
};

// Must run after a change of 115 or 110. Button 112 needs both: receiving and the MMS option.
void EnableReceive(ui::Dialog& d) {
  const bool receive = d.IsChecked(115);
  for (int id : {118, 117, 110}) d.Enable(id, receive);
  d.Enable(112, receive && d.IsChecked(110));
}

// Sets the defaults of a new link first and overwrites them for an existing one, so a new link
// simply keeps them.
void InitSmpp(ui::Dialog& d, SmppState& s) {
  FillAccountBox(d, 118);
  d.Show(116, Program().tlsAvailable);
  d.SetCheck(103, true);
  d.SetCheck(302, true);
  d.SetCheck(108, true);
  // The override box means something only with a sender address; it stays disabled and checked
  // until there is one.
  d.Enable(108, false);
  s.item = ParseLinkItem(*s.buffer);
  s.existing = strncasecmp(s.item.name.c_str(), kPrefix, strlen(kPrefix)) == 0;
  if (!s.existing) {
    s.advanced = kNewAdvanced;
  } else {
    const LinkItem& item = s.item;
    std::string host;
    int port = 0;
    SplitHostPort(item.name.substr(strlen(kPrefix)), host, port);
    d.SetText(105, host);
    // Port 0 means the name carried none, and the field stays empty.
    if (port != 0) d.SetText(107, std::to_string(port));
    if (strcasecmp(ShownValue(item, "SMPPVersion").c_str(), "v3.3") == 0) {
      d.SetCheck(102, true);
      d.SetCheck(103, false);
    }
    if (Program().tlsAvailable) d.SetCheck(116, IsYesText(ShownValue(item, "UseSSL")));
    d.SetText(109, ShownValue(item, "UserName"));
    d.SetText(111, ShownValue(item, "Password"));
    d.SetText(113, ShownValue(item, "AddressRange"));
    d.SetCheck(115, IsYesText(ShownValue(item, "Receive")));
    SelectAccount(d, 118, ShownValue(item, "RouteLocal"));
    d.SetCheck(110, IsYesText(ShownValue(item, "ReceiveMMS")));
    d.SetText(104, ShownValue(item, "SystemType"));
    const std::string sender = ShownValue(item, "SenderAddress");
    d.SetText(106, sender);
    if (!sender.empty()) {
      const std::string override = ShownValue(item, "SenderAddressOverride");
      d.Enable(108, true);
      // An unset override counts as Yes, which matches what OkSmpp stores for a link without a
      // sender address.
      d.SetCheck(108, override.empty() || IsYesText(override));
    }
    // The box shows the opposite of the key: checked means RoutePrefOnly is off, and OkSmpp writes
    // "Yes" only when it is cleared.
    d.SetCheck(302, !IsYesText(ShownValue(item, "RoutePrefOnly")));
    LoadRoutes(d, kRouteList, item);
    s.advanced = item.name;
    // Only pending values are copied; stored ones are found later through AdvancedValue. A pending
    // SenderPort of 5000 gives the item name, a tab and SenderPort=5000. A key left out of
    // kAdvancedKeys would lose its pending value here.
    for (const char* key : kAdvancedKeys) {
      std::string value;
      if (GetPendingValue(item.hasPending ? item.pending.c_str() : nullptr, key, value))
        s.advanced += std::string("\t") + key + "=" + value;
    }
  }
  // Comes last because it reads the check boxes set above.
  EnableReceive(d);
  d.SetFocus(105);
}

// One bind test: socket, local port, connect, TLS, bind, unbind.  Result
// the failure box's text and focus, or an empty text.
struct BindTest {
  std::string host;
  unsigned linkPort = 0;
  unsigned localPort = 0;
  // Zero means connect to linkPort.
  unsigned serverPort = 0;
  bool tls = false;
  bool verifyPeer = true;
  // The protocol version as SMPP encodes it, one hex digit each for major and minor: 0x34 is v3.4
  // and 0x33 is v3.3.
  int version = 0x34;
  // The SMPP bind command: 1 for a receiver, 2 for a transmitter, 9 for a transceiver.
  int bindType = 2;
  std::string user, password, systemType, addressRange, bindTon, bindNpi;
  bool receiver = false;
};

// [SMPP] of the gateway's settings, for the library's own bind when it
// has no call that takes the values.
constexpr const char* kSmppSection = "SMPP";

// The bind of the test with the link's address range, TON and NPI: given
// to the bind directly, so that a running gateway never sees them in
// [SMPP].  A Kerrin without that call reads them from [SMPP]: they are put
// there for the bind and put back after it, and only while the gateway is
// stopped.
int BindSmpp(Socket s, void* session, const BindTest& t) {
  // The library must be loaded: SMPPConnectionDlgProc ends the dialog at its start when it is not.
  const KerrinLibrary& kerrin = *Program().kerrin;
  const int command = t.bindType;
  if (SmppBindAddressEntry()) {
    // Here -1 stands for a TON or NPI that is not set, since 0 is a value of its own; an empty
    // address range is passed as null for the same reason.
    const int ton = t.bindTon.empty() ? -1 : atoi(t.bindTon.c_str());
    const int npi = t.bindNpi.empty() ? -1 : atoi(t.bindNpi.c_str());
    return SmppBindAddressEntry()(s, session, nullptr, t.version, command, t.user.c_str(),
                                  t.password.c_str(), t.systemType.c_str(), ton, npi,
                                  t.addressRange.empty() ? nullptr : t.addressRange.c_str());
  }
  struct Saved {
    const char* key;
    const std::string* value;
    // Stays without a value when the key was absent, so that restoring can tell an absent key from
    // an empty one.
    std::optional<std::string> before;
  };
  std::vector<Saved> saved;
  const std::string& ini = Program().gatewayIniPath;
  // With the gateway running nothing is written, and the bind uses whatever the section already
  // holds.
  if (!IsGatewayServiceRunning()) {
    for (Saved entry : {Saved{"AddressRange", &t.addressRange, {}},
                        Saved{"BindTON", &t.bindTon, {}}, Saved{"BindNPI", &t.bindNpi, {}}}) {
      // An empty value is not written, so the section's own value stays in force for it.
      if (entry.value->empty()) continue;
      char before[500];
      // The comma makes the read run first, after which the comparison decides. The default "\x01"
      // is a marker that comes back only when the key is missing, so an empty stored value is
      // still saved as a value. The read has to precede the write below, or the old value would be
      // lost.
      if (IniFileGetProfileString(ini.c_str(), kSmppSection, entry.key, "\x01", before,
                                  sizeof before),
          strcmp(before, "\x01") != 0)
        entry.before = before;
      IniFileWriteProfileString(ini.c_str(), kSmppSection, entry.key, entry.value->c_str());
      saved.push_back(entry);
    }
  }
  // The result is held back until the section has been restored, so a failed bind leaves no test
  // values behind either.
  const int result = kerrin.SMPPBind(s, session, nullptr, t.version, command, t.user.c_str(),
                                     t.password.c_str(), t.systemType.c_str());
  for (const Saved& entry : saved)
    IniFileWriteProfileString(ini.c_str(), kSmppSection, entry.key,
                              entry.before ? entry.before->c_str() : nullptr);
  return result;
}

// Returns an empty text on success. Each step runs only while failure is empty, and once the
// socket exists all paths meet at the end, where the session and the socket are released. The
// focus tells the dialog which control to go to.
std::string RunBindTest(const BindTest& t, int& focus) {
  const KerrinLibrary& kerrin = *Program().kerrin;
  int stage = 0;
  const Socket s = NewTestSocket(static_cast<uint16_t>(t.localPort), stage);
  if (s == kInvalidSocket) {
    // Stage 1 is the socket itself; any other failure concerns the local port, so the focus goes
    // to 114, the button that opens the advanced options where that port is set.
    focus = stage == 1 ? 105 : 114;
    if (stage == 1) return "General socket error";
    return t.receiver ? FormatText("Unable to bind to local SMPP receiver port %u", t.localPort)
                      : FormatText("Unable to bind to local SMPP sender port %u", t.localPort);
  }
  std::string failure;
  void* session = nullptr;
  // The library is loaded only for a TLS link; the comma makes the load happen before the pointer
  // is fetched. The pointer may still be null, which is answered below.
  const CorvinLibrary* corvin = t.tls ? (LoadSSLLibrary(), GetCorvinLibrary()) : nullptr;
  // With a link port of 2775 and a SenderPort of "0:3000" the transmitter test connects to 3000;
  // with just "0" it connects to 2775.
  const unsigned port = t.serverPort != 0 ? t.serverPort : t.linkPort;
  focus = 105;
  if (kerrin.SMPPConnect(s, nullptr, t.host.c_str(), static_cast<int>(port)) != 0) {
    failure = FormatText("Unable to connect to SMPP server at %s:%u", t.host.c_str(), port);
  } else if (t.tls) {
    char error[2048] = "";
    if (corvin) {
      // The name connected to is the one the certificate must carry.
      const std::string name = t.host.substr(0, t.host.find('#'));
      session = corvin->sslInitClientSession
                    ? corvin->sslInitClientSession(s, name.c_str(), t.verifyPeer ? 1 : 0, error)
                    : corvin->sslInitSession(s, error);
    } else {
      snprintf(error, sizeof error, "The TLS library is not available.");
    }
    // A null session is the one sign of failure, whichever branch filled the error text.
    if (!session)
      failure = FormatText(
          "Unable to negotiate SSL/TLS connection with SMPP server at "
          "%s:%u\r\n\r\n%s",
          t.host.c_str(), t.linkPort, error);
  }
  if (failure.empty()) {
    const int result = BindSmpp(s, session, t);
    // The unbind is sent only after a successful bind; a refused one leaves nothing to unbind.
    if (result != 0)
      failure = std::string(t.receiver ? "Unable to login to SMPP server with specified "
                                         "parameters to receive messages.\r\n"
                                       : "Unable to login to SMPP server with specified "
                                         "parameters.\r\n") +
                kerrin.SMPPErrorText(result);
    else
      kerrin.SMPPUnbind(s, session, nullptr, t.version);
  }
  // A session exists only when corvin was found, so the pointer needs no test of its own here. The
  // session is freed while its socket is still open.
  if (session) corvin->sslFreeSession(session);
  CloseTestSocket(s);
  return failure;
}

// A value of the advanced options for the test: the advanced-options text,
// else the section.
std::string AdvancedValue(const SmppState& s, const char* key, size_t limit = 499) {
  // Finds the keys after the name part. A key present with an empty value counts as found, so an
  // option the user has just cleared is not brought back from the stored section.
  const size_t tab = s.advanced.find('\t');
  std::string value;
  if (tab != std::string::npos && GetPendingValue(s.advanced.c_str() + tab + 1, key, value))
    return value.substr(0, limit);
  LinkItem section;
  // Only the stored values are copied. A key the advanced text no longer names thus falls back to
  // the section and not to the pending value the dialog was opened with.
  section.stored = s.item.stored;
  return ShownValue(section, key, limit);
}

// Checks the input, tests the link, then builds the item. The buffer is written last, so each
// early return leaves the dialog open and the caller's text unchanged.
void OkSmpp(ui::Dialog& d, SmppState& s) {
  std::string host;
  unsigned port = 0;
  if (!CheckHostAndPort(d, 105, 107, 149, host, port)) return;
  const std::string name = UniqueLinkName(kPrefix, host, port, s.item.name);

  BindTest t;
  t.host = host;
  t.linkPort = port;
  // The cut values go both to the bind and into the item further down, so what was tested is what
  // is stored.
  t.user = d.GetText(109).substr(0, 149);
  t.password = d.GetText(111).substr(0, 149);
  t.addressRange = d.GetText(113).substr(0, 149);
  t.systemType = d.GetText(104).substr(0, 149);
  const std::string sender = d.GetText(106).substr(0, 499);
  t.version = d.IsChecked(102) ? 0x33 : 0x34;
  const bool receive = d.IsChecked(115);
  const bool receiveMms = receive && d.IsChecked(110);
  // Without a sender address the override is stored as Yes whatever the box shows.
  const bool override = sender.empty() || d.IsChecked(108);
  t.tls = Program().tlsAvailable && d.IsChecked(116);
  // The server's certificate is checked unless the link allows any.
  const std::string verify = ShownValue(s.item, "SSLVerifyPeer");
  t.verifyPeer = verify.empty() || IsYesText(verify);
  // A transceiver sends and receives over one connection, so a single bind tests both ways.
  const bool transceiver = IsYesText(AdvancedValue(s, "ReceiveSingleConnection"));
  unsigned senderLocal, senderServer, receiverLocal, receiverServer;
  SplitPortPair(AdvancedValue(s, "SenderPort"), senderLocal, senderServer);
  SplitPortPair(AdvancedValue(s, "ReceiverPort"), receiverLocal, receiverServer);
  t.bindTon = AdvancedValue(s, "BindTON", 49);
  t.bindNpi = AdvancedValue(s, "BindNPI", 49);
  // A link that receives, sends only by its route list and has no routes listed has nothing to
  // send. The transmitter test is then skipped and only the receiver bind is made.
  const bool receiveOnly =
      !transceiver && receive && !d.IsChecked(302) && d.ListCount(kRouteList) == 0;

  bool stopped = false;
  // When this returns false the test is skipped, but the item is still built and the dialog closes
  // as usual.
  if (StopServiceForTest(d, s.existing, stopped)) {
    std::string failure;
    int focus = 105;
    if (!receiveOnly) {
      BindTest sending = t;
      sending.localPort = senderLocal;
      sending.serverPort = senderServer;
      sending.bindType = transceiver ? 9 : 2;
      // The lambda writes to locals by reference and failure is read right after, so
      // RunServiceAction must not return before the action has ended.
      RunServiceAction([&] { failure = RunBindTest(sending, focus); });
    }
    // The receiver is tried only after the transmitter succeeded or was skipped, so the first
    // failure is the one reported.
    if (failure.empty() && receive && !transceiver) {
      BindTest receiving = t;
      receiving.localPort = receiverLocal;
      receiving.serverPort = receiverServer;
      receiving.bindType = 1;
      receiving.receiver = true;
      RunServiceAction([&] { failure = RunBindTest(receiving, focus); });
    }
    if (!failure.empty()) {
      // Given the stopped flag, because the service may be down only on account of this test.
      TestFailed(d, failure, focus, stopped);
      return;
    }
    Box(&d, "SMPP Connection OK", ui::kMbIconInformation);
    // Started again only if the test stopped it; a gateway that was already down stays down.
    if (stopped) RunServiceAction([] { StartGatewayService(0); });
  }

  ItemResult result(name);
  const std::string version = t.version == 0x33 ? "v3.3" : "v3.4";
  // The version is written when the section has no such key or a different one, so a link that
  // never named its version gets v3.4 written out. The stored keys are looked up in lower case.
  const auto stored = result.stored.find("smppversion");
  if (stored == result.stored.end() || strcasecmp(stored->second.c_str(), version.c_str()) != 0)
    result.text += "\tSMPPVersion=" + version;
  result.Add("UserName", t.user);
  result.Add("Password", t.password);
  result.Add("AddressRange", t.addressRange);
  result.Add("SystemType", t.systemType);
  result.Add("SenderAddress", sender);
  result.Add("SenderAddressOverride", YesNo(override));
  result.Add("Receive", YesNo(receive));
  // The account is stored only for a receiving link; otherwise it is cleared, even if one is still
  // selected in the disabled box.
  result.Add("RouteLocal", receive ? SelectedAccount(d, 118) : "");
  result.Add("ReceiveMMS", YesNo(receiveMms));
  result.Add("UseSSL", YesNo(t.tls));
  result.Add("RoutePrefOnly", d.IsChecked(302) ? "" : "Yes");
  AddRouteKeys(result, d, kRouteList);
  // Only the part from the tab on is taken, because the name in front may be the TBD of a new link
  // or the host before an edit. The starting text of a new link thus adds just the LongSMSAlt key.
  const size_t tab = s.advanced.find('\t');
  if (tab != std::string::npos) result.text += s.advanced.substr(tab);
  // A text that does not fit keeps the dialog open with its fields intact.
  if (!ResultFits(d, result)) return;
  *s.buffer = result.text;
  d.EndDialog(1);
}

void EnableAdvanced(ui::Dialog& d) {
  // Boxes 102 and 132 each govern the controls that mean nothing without them: 103 and 140, and
  // 133 and 134.
  d.Enable(103, d.IsChecked(102));
  d.Enable(140, d.IsChecked(102));
  d.Enable(133, d.IsChecked(132));
  d.Enable(134, d.IsChecked(132));
}

// Defaults come first and stay wherever the item has no value, so WEMT and 58 show up as
// suggestions.
void InitAdvanced(ui::Dialog& d, const std::string& text) {
  d.SetCheck(106, false);
  for (const Charset& c : kCharsets) d.ListInsert(130, -1, c.entry);
  d.ListSelect(130, 0);
  d.SetText(140, "WEMT");
  d.SetText(121, "58");
  if (strncasecmp(text.c_str(), kPrefix, strlen(kPrefix)) == 0) {
    LinkItem item = ParseLinkItem(text);
    d.SetCheck(101, IsYesText(ShownValue(item, "WDPAdaptation")));
    d.SetCheck(131, IsYesText(ShownValue(item, "UseTLV")));
    const std::string ems = ShownValue(item, "EMSServiceType");
    // There is no key for this box: it is checked when a service type is set, and OkAdvanced
    // clears the type when it is not.
    d.SetCheck(102, !ems.empty());
    if (!ems.empty()) d.SetText(140, ems);
    d.SetCheck(104, IsYesText(ShownValue(item, "ReceiveSingleConnection")));
    d.SetCheck(105, IsYesText(ShownValue(item, "GSMPack")));
    // The box is the reverse of the key. A new link starts with LongSMSAlt=Yes and so opens with
    // 106 cleared.
    d.SetCheck(106, !IsYesText(ShownValue(item, "LongSMSAlt")));
    for (const AdvancedText& f : kTonNpiFields) d.SetText(f.id, ShownValue(item, f.key));
    const std::string keepAlive = ShownValue(item, "KeepAlive");
    if (!keepAlive.empty()) d.SetText(121, keepAlive);
    d.SetText(124, ShownValue(item, "SenderPort"));
    d.SetText(127, ShownValue(item, "ReceiverPort"));
    const std::string charset = ShownValue(item, "SMSCCharset");
    // Starts at 1, since index 0 is the empty Default already selected. A charset that is not in
    // the table also leaves Default selected.
    for (size_t i = 1; i < std::size(kCharsets); ++i)
      if (strcasecmp(charset.c_str(), kCharsets[i].value) == 0)
        d.ListSelect(130, static_cast<int>(i));
    const std::string window = ShownValue(item, "WindowSize");
    // A window that is empty, 0 or not a number counts as off and leaves 132 cleared.
    if (atoi(window.c_str()) != 0) {
      d.SetText(134, window);
      d.SetCheck(132, true);
    }
  }
  EnableAdvanced(d);
}

// Keeps the name in front of the first tab and builds the keys anew from the controls. A text
// without a tab is taken whole as the name.
std::string OkAdvanced(ui::Dialog& d, const std::string& text) {
  ItemResult result(text.substr(0, text.find('\t')));
  result.Add("WDPAdaptation", d.IsChecked(101) ? "Yes" : "");
  result.Add("UseTLV", d.IsChecked(131) ? "Yes" : "");
  result.Add("EMSServiceType", d.IsChecked(102) ? d.GetText(140).substr(0, 499) : "");
  result.Add("ReceiveSingleConnection", d.IsChecked(104) ? "Yes" : "");
  result.Add("GSMPack", d.IsChecked(105) ? "Yes" : "");
  result.Add("LongSMSAlt", d.IsChecked(106) ? "No" : "Yes");
  for (const AdvancedText& f : kTonNpiFields) result.Add(f.key, d.GetText(f.id).substr(0, 499));
  // The third argument matches the 58 that InitAdvanced shows when the key is missing, so both
  // must change together.
  result.Add("KeepAlive", d.GetText(121).substr(0, 499), "58");
  result.Add("SenderPort", d.GetText(124).substr(0, 499));
  result.Add("ReceiverPort", d.GetText(127).substr(0, 499));
  // No selection gives a negative index and Default gives 0; both store an empty charset, and the
  // upper bound keeps the index inside the table.
  const int charset = d.ListSelection(130);
  result.Add("SMSCCharset", charset > 0 && charset < static_cast<int>(std::size(kCharsets))
                                ? kCharsets[charset].value
                                : "");
  result.Add("WindowSize", d.IsChecked(132) ? d.GetText(134).substr(0, 499) : "");
  return result.text;
}

}  // namespace

// The text is both input and output: read when the dialog opens and replaced on OK. Cancel leaves
// it as it was.
ui::DialogProc SMPPAdvancedDlgProc(std::shared_ptr<std::string> text) {
  return [text](ui::Dialog& d, ui::Message message, int id, intptr_t) -> intptr_t {
    if (message == ui::kInitDialog) {
      InitAdvanced(d, *text);
      return 0;
    }
    if (message != ui::kCommand) return 0;
    if (id == 102) EnableAdvanced(d);
    if (id == 132) {
      EnableAdvanced(d);
      // Turning the window on without a usable size fills in 5, since a size of 0 would read as
      // off the next time the dialog opens.
      if (d.IsChecked(132) && atoi(d.GetText(134).c_str()) == 0) d.SetText(134, "5");
    }
    if (id == ui::kIdOk) {
      *text = OkAdvanced(d, *text);
      d.EndDialog(1);
    }
    if (id == ui::kIdCancel) d.EndDialog(0);
    return 0;
  };
}

ui::DialogProc SMPPConnectionDlgProc(std::shared_ptr<std::string> buffer) {
  // Shared so that every copy of the procedure works on the same fields between messages.
  auto state = std::make_shared<SmppState>();
  state->buffer = buffer;
  return [state](ui::Dialog& d, ui::Message message, int id, intptr_t param) -> intptr_t {
    SmppState& s = *state;
    if (message == ui::kInitDialog) {
      // The bind test uses the library without testing the pointer, so the dialog ends here with
      // -1, apart from the 1 of OK and the 0 of Cancel.
      if (!Program().kerrin) {
        d.EndDialog(-1);
        return 0;
      }
      InitSmpp(d, s);
      // An item marked for testing goes straight through OK once its fields are filled; if all
      // goes well the dialog closes without a click.
      if (s.item.test) OkSmpp(d, s);
      return 0;
    }
    if (message != ui::kCommand) return 0;
    switch (id) {
      case 106:
        if (param == ui::kEditChanged) d.Enable(108, !d.GetText(106).empty());
        break;
      case 115:
      case 110:
        EnableReceive(d);
        break;
      case 112:
        if (s.existing) ShowMMSSettings(&d, s.item.name);
        break;
      case 114: {
        // The advanced dialog works on a copy, so cancelling it leaves s.advanced alone. Even
        // after its OK the changes live only in this dialog's state until OkSmpp adds them to the
        // item.
        auto copy = std::make_shared<std::string>(s.advanced.empty() ? *s.buffer : s.advanced);
        if (ui::Ui().DialogBox(kSmppAdvancedTemplate, SMPPAdvancedDlgProc(copy), &d) == 1 &&
            !copy->empty())
          s.advanced = *copy;
        break;
      }
      case 307:
        AddRoute(d, 304, kRouteList, 5000, 499);
        break;
      case 305:
        RemoveRoute(d, kRouteList);
        break;
      case ui::kIdOk:
        OkSmpp(d, s);
        break;
      case ui::kIdCancel:
        d.EndDialog(0);
        break;
    }
    return 0;
  };
}

}  // namespace tolva

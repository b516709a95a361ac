// Reading the links' sections of "TOLVA.INI" into their LinkSettings layouts.
//
// Each layout has one reader that fills a record from the file.  A loader is
// that reader; a reload check runs the same reader into a fresh record and
// then, key by key, either takes the new value over (live keys) or compares
// it with the value the connection was made with (reconnect keys), so that
// the loader and the check can never read a key in two different ways.
#include "gateway/links/link_settings.h"

#include <algorithm>
#include <string>

#include "core/base/debug_log.h"
#include "core/base/recipients.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "gateway/links/http_reply.h"
#include "outside/halden/halden.h"

namespace {

constexpr char kTolvaSection[] = "TOLVA";
constexpr char kLoadRealm[] = "ThreadProcessModem";
constexpr unsigned kModemKeySize = 500;   // [TOLVA] ModemN values: 499 characters
constexpr unsigned kRouteKeySize = 500;   // `Route1`
constexpr unsigned kParseTextSize = 500;  // ParseFailure / ParseSuccess values
constexpr int kParseKeyCount = 200;       // "Parse...", "Parse...1" .. "Parse...199"
constexpr uint32_t kMaxPort = 65535;

// One link section, read through Halden so that changes the configuration
// program writes are seen at the next read.
class SectionReader {
 public:
  explicit SectionReader(std::string_view section) : section_(section) {}

  const std::string& Section() const { return section_; }

  // The value cut to size - 1 characters; "" when absent.
  std::string Text(const char* key, size_t size) const {
    return ReadSettingText(SettingsFile::kTolva, section_.c_str(), key, "",
                           static_cast<unsigned>(size));
  }

  // The text up to its first comma (at most first - 1 characters of it).
  std::string FirstEntry(const char* key, size_t size) const {
    std::string text = Text(key, size);
    const size_t comma = text.find(',');
    if (comma != std::string::npos) text.resize(comma);
    return text;
  }

  bool Bool(const char* key, bool fallback) const {
    const std::string text = Text(key, kShortKeySize);
    return text.empty() ? fallback : ParseBoolSetting(text.c_str()) != 0;
  }

  uint32_t Number(const char* key, uint32_t fallback) const {
    const std::string text = Text(key, kShortKeySize);
    return text.empty() ? fallback : ParseLeadingNumber(text.c_str());
  }

  // A port number; one above 65535 would become another port in 16 bits, so
  // it counts as 0 (not set), with a line in the debug log.
  uint32_t Port(const char* key) const { return CheckedPort(key, Text(key, kShortKeySize)); }

  // "local:server" (`SenderPort`, `ReceiverPort`): the server port is 0
  // without a colon.
  void PortPair(const char* key, uint32_t& local, uint32_t& server) const {
    const std::string text = Text(key, kShortKeySize);
    const size_t colon = text.find(':');
    local = CheckedPort(key, text.substr(0, colon));
    server = colon == std::string::npos ? 0 : CheckedPort(key, text.substr(colon + 1));
  }

 private:
  static constexpr size_t kShortKeySize = 100;  // numbers, booleans, ports

  uint32_t CheckedPort(const char* key, const std::string& text) const {
    const uint32_t value = ParseLeadingNumber(text.c_str());
    if (value <= kMaxPort) return value;
    DebugLog(kLoadRealm, "%s of %s is not a port number (%s); the port is not used", key,
             section_.c_str(), text.c_str());
    return 0;
  }

  std::string section_;
};

// Seconds as milliseconds, held below UINT32_MAX instead of wrapping.
uint32_t SecondsToMs(uint32_t seconds) {
  return seconds > UINT32_MAX / 1000 ? UINT32_MAX : seconds * 1000;
}

// The outcome of one reload check: the reconnect keys found changed.
struct ReloadCompare {
  bool changed = false;

  // Texts ignore letter case: a change of case alone never drops a working
  // connection, and the field keeps the value the connection was made with.
  void Text(const std::string& held, const std::string& fresh) {
    if (!EqualsNoCase(held, fresh)) changed = true;
  }
  // Secrets (passwords, the proxy, which may carry one) are compared the same
  // way, but the peer checks them exactly: a change of case alone is taken
  // over without a reconnection, so that the next connection uses it.
  void Secret(std::string& held, const std::string& fresh) {
    if (!EqualsNoCase(held, fresh))
      changed = true;
    else
      held = fresh;
  }
  template <typename T>
  void Value(const T& held, const T& fresh) {
    if (held != fresh) changed = true;
  }
};

// [TOLVA] `Modem<n>` no longer naming the link: the thread must start again
// under its new name.  `matches` tells whether the value still names it.
template <typename Matches>
bool LinkRenamed(int linkNumber, const char* realm, const std::string& linkName, Matches matches) {
  if (linkNumber <= 0) return false;
  const std::string key = "Modem" + std::to_string(linkNumber);
  const std::string value = ReadTolvaKey(key.c_str(), "", kModemKeySize);
  if (matches(value)) return false;
  DebugLog(realm, "Connection settings have changed for %s, init required for %s.",
           linkName.c_str(), value.c_str());
  return true;
}

// The link's name of a section of the SMPP, UCP, CIMD or HTTP kind: those
// keep their prefix, so the section is the name with its escapes.
bool LinkRenamedBySection(int linkNumber, const char* realm, std::string_view sectionName) {
  return LinkRenamed(linkNumber, realm, UnescapeLinkSectionName(sectionName),
                     [&](const std::string& value) {
                       return EqualsNoCase(MakeLinkSectionName(value), sectionName);
                     });
}

int ReportReload(const ReloadCompare& compare, const char* realm) {
  if (!compare.changed) return 0;
  WriteDebugLog(realm, "Connection settings have changed, requiring a reconnection");
  return 1;
}

// --- SMPP ---------------------------------------------------------------------

void ReadSmppKeys(const SectionReader& in, SmppLinkSettings& s) {
  s.smppVersion = EqualsNoCase(in.Text("SMPPVersion", kLinkNameTextSize), "v3.3") ? kSmppVersion33
                                                                                  : kSmppVersion34;
  s.userName = in.Text("UserName", kLinkNameTextSize);
  s.password = in.Text("Password", kLinkNameTextSize);
  s.addressRange = in.Text("AddressRange", kLinkNameTextSize);
  s.systemType = in.Text("SystemType", kLinkNameTextSize);
  s.senderAddress = in.FirstEntry("SenderAddress", kLinkSenderSize);
  s.senderAddressList = in.Text("SenderAddress", kLinkSenderListSize);
  s.bindIP = in.Text("BindIP", kLinkBindIPSize);
  s.routeName = in.Text("RouteName", kLinkRouteNameSize);
  s.validity = in.Text("Validity", kLinkValiditySize);
  s.disableDeliveryReceipt = in.Bool("DisableDeliveryReceipt", false);
  in.PortPair("SenderPort", s.senderLocalPort, s.senderServerPort);
  in.PortPair("ReceiverPort", s.receiverLocalPort, s.receiverServerPort);
  s.receive = in.Bool("Receive", false);
  s.senderAddressOverride = in.Bool("SenderAddressOverride", true);
  s.receiveSingleConnection = in.Bool("ReceiveSingleConnection", false);
  s.wdpAdaptation = in.Bool("WDPAdaptation", false);
  s.useTLV = in.Bool("UseTLV", false);
  s.keepAlive = in.Number("KeepAlive", 58);
  s.keepAliveMs = SecondsToMs(s.keepAlive);
  s.useSSL = in.Bool("UseSSL", false);
  s.sslVerifyPeer = in.Bool("SSLVerifyPeer", true);
  s.windowSize = in.Number("WindowSize", 0);
  s.commandTimeout = in.Number("CommandTimeout", 120);
  if (s.commandTimeout == 0) s.commandTimeout = 120;
  const std::string throttle = in.Text("SMPPThrottleErrorDelay", 100);
  s.smppThrottleErrorDelay =
      throttle.empty()
          ? ReadSettingNumber(SettingsFile::kTolva, kTolvaSection, "SMPPThrottleErrorDelay", 5)
          : ParseLeadingNumber(throttle.c_str());
  s.throttleForQFull = in.Bool("ThrottleForQFull", false);
  s.restartQAfterThrottleError = in.Bool("RestartQAfterThrottleError", false);
}

// A link that receives on its one connection while route selection can never
// give it a message (only preferred routes, and none listed).
bool IsReceiveOnly(const SectionReader& in, bool receive, bool receiveSingleConnection) {
  return receive && !receiveSingleConnection && in.Bool("RoutePrefOnly", false) &&
         in.Text("Route1", kRouteKeySize).empty();
}

// --- UCP and CIMD -------------------------------------------------------------

void ReadUcpKeys(const SectionReader& in, UcpLinkSettings& s) {
  s.userName = in.Text("UserName", kLinkNameTextSize);
  s.password = in.Text("Password", kLinkNameTextSize);
  s.localPort = in.Port("LocalPort");
  s.receive = in.Bool("Receive", false);
  s.senderAddress = in.FirstEntry("SenderAddress", kLinkSenderSize);
  s.senderAddressList = in.Text("SenderAddress", kLinkSenderListSize);
  s.bindIP = in.Text("BindIP", kLinkBindIPSize);
  s.senderAddressOverride = in.Bool("SenderAddressOverride", true);
  s.keepAlive = in.Number("KeepAlive", 0);
  s.routeName = in.Text("RouteName", kLinkRouteNameSize);
  s.disableDeliveryReceipt = in.Bool("DisableDeliveryReceipt", false);
  s.receivePort = in.Port("ReceivePort");
}

int CheckReloadUcpLayout(const char* realm, int linkNumber, std::string_view sectionName,
                         UcpLinkSettings& held) {
  if (LinkRenamedBySection(linkNumber, realm, sectionName)) return 1;
  UcpLinkSettings fresh;
  ReadUcpKeys(SectionReader(sectionName), fresh);
  ReloadCompare compare;
  compare.Text(held.userName, fresh.userName);
  compare.Secret(held.password, fresh.password);
  compare.Value(held.localPort, fresh.localPort);
  compare.Value(held.receive, fresh.receive);
  held.senderAddress = fresh.senderAddress;
  held.senderAddressList = fresh.senderAddressList;
  compare.Text(held.bindIP, fresh.bindIP);
  held.senderAddressOverride = fresh.senderAddressOverride;
  held.keepAlive = fresh.keepAlive;
  held.routeName = fresh.routeName;
  held.disableDeliveryReceipt = fresh.disableDeliveryReceipt;
  compare.Value(held.receivePort, fresh.receivePort);
  return ReportReload(compare, realm);
}

// --- HTTP ---------------------------------------------------------------------

void ReadHttpKeys(const SectionReader& in, HttpLinkSettings& s) {
  s.userName = in.Text("UserName", kLinkNameTextSize);
  s.password = in.Text("Password", kLinkNameTextSize);
  s.httpProxy = in.Text("HTTPProxy", kLinkLongTextSize);
  s.httpUseAuth = in.Bool("HTTPUseAuth", false);
  s.removePlus = in.Bool("RemovePlus", false);
  s.sendLongMessage = in.Bool("SendLongMessage", false);
  s.templateText = in.Text("TemplateText", kLinkLongTextSize);
  if (s.templateText.empty()) s.templateText = kHttpDefaultTemplateText;
  s.templateBinary = in.Text("TemplateBinary", kLinkLongTextSize);
  if (s.templateBinary.empty()) s.templateBinary = kHttpDefaultTemplateBinary;
  s.cdmaTemplateWap = in.Text("CDMATemplateWap", kLinkLongTextSize);
  s.bindIP = in.Text("BindIP", kLinkBindIPSize);
  s.senderAddress = in.FirstEntry("SenderAddress", kLinkSenderSize);
  s.senderAddressList = in.Text("SenderAddress", kLinkSenderListSize);
  s.senderAddressOverride = in.Bool("SenderAddressOverride", true);
  s.useSSL = in.Bool("UseSSL", false);
  s.sslVerifyPeer = in.Bool("SSLVerifyPeer", true);
  s.routeName = in.Text("RouteName", kLinkRouteNameSize);
  s.cdmaSizeLimit = in.Number("CDMASizeLimit", 112);
  if (s.cdmaSizeLimit == 0) s.cdmaSizeLimit = 112;
  s.messageIDResponsePrefix = in.Text("MessageIDResponsePrefix", kLinkRouteNameSize);
  if (s.messageIDResponsePrefix.empty()) s.messageIDResponsePrefix = "MessageID=";
  s.disableDeliveryReceipt = in.Bool("DisableDeliveryReceipt", false);
  s.trackHTTPReceipts = in.Bool("TrackHTTPReceipts", false);
  s.useKeepAlive = in.Bool("UseKeepAlive", false);
  s.longTextAsText = in.Bool("LongTextAsText", false);
  s.unicodeAsText = in.Bool("UnicodeAsText", false);
}

// --- GSM modem ------------------------------------------------------------------

void ReadModemKeys(const SectionReader& in, std::string_view linkName, ModemLinkSettings& s) {
  s.phoneNumber = in.FirstEntry("PhoneNumber", kLinkPhoneNumberSize);
  s.smsc = in.Text("SMSC", kLinkSMSCSize);
  NormalizeRecipient(s.smsc, nullptr);
  s.pin = in.Text("PIN", kLinkShortTextSize);
  s.receiveTo = in.Text("ReceiveTo", kLinkShortTextSize);
  s.directDelivery = EqualsNoCase(s.receiveTo, "Direct") != 0;
  if (s.directDelivery) s.receiveTo.clear();
  s.validity = in.Text("Validity", kLinkValiditySize);
  s.disableDeliveryReceipt = in.Bool("DisableDeliveryReceipt", false);
  s.modemTextMode = in.Bool("ModemTextMode", false);
  s.allowPhase2Plus = in.Bool("AllowPhase2Plus", false);
  // Multitech's CDMA modems need the send workaround: a link named for one
  // gets it unless its own key says otherwise.
  const std::string name(linkName);
  const bool multitechCdma =
      FindText(name.c_str(), "Multitech") != nullptr && FindText(name.c_str(), "CDMA") != nullptr;
  s.modemSendWorkaround = in.Bool("ModemSendWorkaround", multitechCdma);
  s.modemSendResponseSimple = in.Bool("ModemSendResponseSimple", true);
  s.delayAfterError = in.Number("DelayAfterError", 0);
  s.excludeSMSC = in.Bool("ExcludeSMSC", false);
  s.routeName = in.Text("RouteName", kLinkRouteNameSize);
  s.mmsModeSwitchTimeout =
      ReadSettingNumber(SettingsFile::kTolva, kTolvaSection, "MMSModeSwitchTimeout", 15);
  s.smsAccess = in.Text("SMSAccess", kLinkShortTextSize);
  const std::string receiveSMS = in.Text("ReceiveSMS", 100);
  s.receiveSMS = receiveSMS.empty()
                     ? ReadSettingBool(SettingsFile::kTolva, kTolvaSection, "ReceiveSMS", false)
                     : ParseBoolSetting(receiveSMS.c_str()) != 0;
  s.receiveMMS = in.Bool("ReceiveMMS", false);
  s.modemSendExtraCR = in.Bool("ModemSendExtraCR", false);
  s.delayAfterSend = in.Number("DelayAfterSend", 0);
  // [TOLVA] on (the default) turns hard resets on for every modem; off lets
  // the link's key decide (default on).  The reload check reads the key with
  // this same rule: a rule of its own would flip the field on a reload that
  // changed nothing.
  s.modemHardResetAfterError =
      ReadSettingBool(SettingsFile::kTolva, kTolvaSection, "ModemHardResetAfterError", true) ||
      in.Bool("ModemHardResetAfterError", true);
  const uint32_t poll = in.Number("ReceivePoll", s.directDelivery ? 3 : 2);
  s.receivePoll = poll == 0 ? 1000 : SecondsToMs(poll);
  s.rebootOnModemError = in.Bool("RebootOnModemError", false);
  s.resetUSBDevices = in.Bool("ResetUSBDevices", s.rebootOnModemError);
}

}  // namespace

// --- Loaders ------------------------------------------------------------------

void LoadSmppSet(std::string_view sectionName, SmppLinkSettings& settings) {
  const SectionReader in(sectionName);
  ReadSmppKeys(in, settings);
  settings.receiveOnly = IsReceiveOnly(in, settings.receive, settings.receiveSingleConnection);
  if (settings.receiveOnly) {
    DebugLog(kLoadRealm, "Receive only connection for %s", in.Section().c_str());
  }
}

void LoadUcpSet(std::string_view sectionName, UcpLinkSettings& settings) {
  ReadUcpKeys(SectionReader(sectionName), settings);
}

void LoadCimdSet(std::string_view sectionName, UcpLinkSettings& settings) {
  ReadUcpKeys(SectionReader(sectionName), settings);
}

void LoadHttpSet(std::string_view sectionName, HttpLinkSettings& settings) {
  ReadHttpKeys(SectionReader(sectionName), settings);
}

void LoadModemSet(std::string_view linkName, ModemLinkSettings& settings) {
  ReadModemKeys(SectionReader(MakeLinkSectionName(linkName)), linkName, settings);
}

// --- Reload checks ------------------------------------------------------------

int CheckReloadSmppSet(int linkNumber, std::string_view sectionName, SmppLinkSettings& held) {
  constexpr char kRealm[] = "CheckReloadSmppSet";
  if (LinkRenamedBySection(linkNumber, kRealm, sectionName)) return 1;
  const SectionReader in(sectionName);
  SmppLinkSettings fresh;
  ReadSmppKeys(in, fresh);
  ReloadCompare compare;
  compare.Value(held.smppVersion, fresh.smppVersion);
  compare.Text(held.userName, fresh.userName);
  compare.Secret(held.password, fresh.password);
  compare.Text(held.addressRange, fresh.addressRange);
  compare.Text(held.systemType, fresh.systemType);
  held.senderAddress = fresh.senderAddress;
  held.senderAddressList = fresh.senderAddressList;
  compare.Text(held.bindIP, fresh.bindIP);
  held.routeName = fresh.routeName;
  held.validity = fresh.validity;
  held.disableDeliveryReceipt = fresh.disableDeliveryReceipt;
  compare.Value(held.senderLocalPort, fresh.senderLocalPort);
  compare.Value(held.senderServerPort, fresh.senderServerPort);
  compare.Value(held.receiverLocalPort, fresh.receiverLocalPort);
  compare.Value(held.receiverServerPort, fresh.receiverServerPort);
  compare.Value(held.receive, fresh.receive);
  held.senderAddressOverride = fresh.senderAddressOverride;
  compare.Value(held.receiveSingleConnection, fresh.receiveSingleConnection);
  compare.Value(held.wdpAdaptation, fresh.wdpAdaptation);
  held.useTLV = fresh.useTLV;
  held.keepAlive = fresh.keepAlive;
  held.keepAliveMs = fresh.keepAliveMs;
  compare.Value(held.useSSL, fresh.useSSL);
  compare.Value(held.sslVerifyPeer, fresh.sslVerifyPeer);
  // A window of 0 means synchronous sends: switching between the two needs
  // a new session, resizing a window does not.
  if ((held.windowSize == 0) != (fresh.windowSize == 0)) {
    compare.changed = true;
  } else {
    held.windowSize = fresh.windowSize;
  }
  held.commandTimeout = fresh.commandTimeout;
  held.smppThrottleErrorDelay = fresh.smppThrottleErrorDelay;
  held.throttleForQFull = fresh.throttleForQFull;
  held.restartQAfterThrottleError = fresh.restartQAfterThrottleError;
  // Judged on the held `Receive` and `ReceiveSingleConnection`: a link that
  // becomes receive-only reconnects so that its loader sets the flag; one
  // that stops being receive-only (it gets a `Route1`) is not reported.
  if (!held.receiveOnly && IsReceiveOnly(in, held.receive, held.receiveSingleConnection)) {
    compare.changed = true;
    DebugLog(kLoadRealm, "Receive only connection for %s", in.Section().c_str());
  }
  return ReportReload(compare, kRealm);
}

int CheckReloadUcpSet(int linkNumber, std::string_view sectionName, UcpLinkSettings& settings) {
  return CheckReloadUcpLayout("CheckReloadUcpSet", linkNumber, sectionName, settings);
}

int CheckReloadCimdSet(int linkNumber, std::string_view sectionName, UcpLinkSettings& settings) {
  return CheckReloadUcpLayout("CheckReloadCimdSet", linkNumber, sectionName, settings);
}

int CheckReloadHttpSet(int linkNumber, std::string_view sectionName, HttpLinkSettings& held) {
  constexpr char kRealm[] = "CheckReloadHttpSet";
  if (LinkRenamedBySection(linkNumber, kRealm, sectionName)) return 1;
  HttpLinkSettings fresh;
  ReadHttpKeys(SectionReader(sectionName), fresh);
  ReloadCompare compare;
  compare.Text(held.userName, fresh.userName);
  compare.Secret(held.password, fresh.password);
  compare.Secret(held.httpProxy, fresh.httpProxy);
  compare.Value(held.httpUseAuth, fresh.httpUseAuth);
  held.removePlus = fresh.removePlus;
  held.sendLongMessage = fresh.sendLongMessage;
  held.templateText = fresh.templateText;
  held.templateBinary = fresh.templateBinary;
  held.cdmaTemplateWap = fresh.cdmaTemplateWap;
  compare.Text(held.bindIP, fresh.bindIP);
  held.senderAddress = fresh.senderAddress;
  held.senderAddressList = fresh.senderAddressList;
  held.senderAddressOverride = fresh.senderAddressOverride;
  held.useSSL = fresh.useSSL;
  held.sslVerifyPeer = fresh.sslVerifyPeer;
  held.routeName = fresh.routeName;
  held.cdmaSizeLimit = fresh.cdmaSizeLimit;
  held.messageIDResponsePrefix = fresh.messageIDResponsePrefix;
  held.disableDeliveryReceipt = fresh.disableDeliveryReceipt;
  held.trackHTTPReceipts = fresh.trackHTTPReceipts;
  compare.Value(held.useKeepAlive, fresh.useKeepAlive);
  held.longTextAsText = fresh.longTextAsText;
  held.unicodeAsText = fresh.unicodeAsText;
  return ReportReload(compare, kRealm);
}

int CheckReloadModemSet(int linkNumber, std::string_view linkName, ModemLinkSettings& held) {
  constexpr char kRealm[] = "CheckReloadModemSet";
  const std::string name(linkName);
  if (LinkRenamed(linkNumber, kRealm, name,
                  [&](const std::string& value) { return EqualsNoCase(value, name) != 0; })) {
    return 1;
  }
  ModemLinkSettings fresh;
  ReadModemKeys(SectionReader(MakeLinkSectionName(linkName)), linkName, fresh);
  ReloadCompare compare;
  held.phoneNumber = fresh.phoneNumber;
  compare.Text(held.smsc, fresh.smsc);
  held.pin = fresh.pin;
  compare.Text(held.receiveTo, fresh.receiveTo);
  compare.Value(held.directDelivery, fresh.directDelivery);
  held.validity = fresh.validity;
  held.disableDeliveryReceipt = fresh.disableDeliveryReceipt;
  compare.Value(held.modemTextMode, fresh.modemTextMode);
  compare.Value(held.allowPhase2Plus, fresh.allowPhase2Plus);
  held.modemSendWorkaround = fresh.modemSendWorkaround;
  held.modemSendResponseSimple = fresh.modemSendResponseSimple;
  held.delayAfterError = fresh.delayAfterError;
  held.excludeSMSC = fresh.excludeSMSC;
  held.routeName = fresh.routeName;
  held.mmsModeSwitchTimeout = fresh.mmsModeSwitchTimeout;
  compare.Text(held.smsAccess, fresh.smsAccess);
  compare.Value(held.receiveSMS, fresh.receiveSMS);
  compare.Value(held.receiveMMS, fresh.receiveMMS);
  compare.Value(held.modemSendExtraCR, fresh.modemSendExtraCR);
  compare.Value(held.delayAfterSend, fresh.delayAfterSend);
  held.modemHardResetAfterError = fresh.modemHardResetAfterError;
  held.receivePoll = fresh.receivePoll;
  held.rebootOnModemError = fresh.rebootOnModemError;
  held.resetUSBDevices = fresh.resetUSBDevices;
  return ReportReload(compare, kRealm);
}

// --- HTTP reply checks ----------------------------------------------------------

std::vector<std::string> ReadParseTexts(std::string_view sectionName, const char* base) {
  const std::string section(sectionName);
  std::vector<std::string> texts;
  for (int i = 0; i < kParseKeyCount; ++i) {
    const std::string key = i == 0 ? std::string(base) : base + std::to_string(i);
    std::string text =
        ReadSettingText(SettingsFile::kTolva, section.c_str(), key.c_str(), "", kParseTextSize);
    if (text.empty()) break;
    texts.push_back(std::move(text));
  }
  return texts;
}

int CheckParseFailure(std::string_view sectionName, const char* reply) {
  return ReplyBodyHoldsAny(reply, ReadParseTexts(sectionName, "ParseFailure"));
}

int CheckParseSuccess(std::string_view sectionName, const char* reply) {
  const std::vector<std::string> texts = ReadParseTexts(sectionName, "ParseSuccess");
  return texts.empty() ? 1 : ReplyBodyHoldsAny(reply, texts);
}

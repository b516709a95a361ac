// Reading the gateway's settings record from "TOLVA.INI" and "MIREL.INI";
// see gateway_settings.h for the steps of start-up that call each reader.

#include "core/gateway/gateway_settings.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "core/base/debug_log.h"
#include "core/base/library_binding.h"
#include "core/base/text_utils.h"
#include "core/queue/housekeeping.h"

// Turns the text of INI keys into typed values, in `gSettings` and in the three records that the
// shared libraries read. Small readers convert one key each and settle what an absent, zero or
// oversized value becomes; two long functions store the bulk of the keys, and LoadGatewaySettings
// runs them after the debug switches. The port readers depend on earlier steps: InitGatewayTls
// must already have set the TLS and certificate flags, or the TLS ports stay 0.
GatewaySettings gSettings;

namespace {

constexpr const char* kTolvaSection = "TOLVA";
constexpr const char* kMirelSection = "MIREL";
constexpr const char* kSharedVolumeSection = "SharedVolume";

constexpr unsigned kRestartKeySize = 50;
constexpr unsigned kMessageIDPrefixSize = 100;
constexpr unsigned kSmilStepSize = 100;
constexpr unsigned kSmilHeaderSize = 500;
constexpr unsigned kExtraHttpArgListSize = 1024;
constexpr unsigned kAccountingURLSize = 500;
constexpr unsigned kTransmitterCountSize = 500;

constexpr uint16_t kDefaultWebPort = 8800;
constexpr uint64_t kBytesPerMegabyte = 1048576;

int ReadTolvaBool(const char* key, const char* def) {
  return ParseBoolSetting(ReadTolvaKey(key, def).c_str());
}

int ReadMirelBool(const char* key, const char* def) {
  return ParseBoolSetting(ReadMirelKey(key, def).c_str());
}

// Signed 32-bit fields take the leading digits, held below INT_MAX.
int ToIntSetting(uint32_t value) {
  // A plain cast would turn 3000000000 into a negative number; here it becomes 2147483647.
  return static_cast<int>(std::min<uint32_t>(value, INT_MAX));
}

// Cannot return a negative number, which leaves -1 free as a mark for callers. An absent key
// without a default gives 0, and callers that need more than 0 replace it.
int ReadTolvaInt(const char* key, const char* def = "") {
  return ToIntSetting(ParseLeadingNumber(ReadTolvaKey(key, def).c_str()));
}

// A positive count or number of seconds; absent or 0 gives the default, so
// that no setting can switch a limit off.
uint32_t ReadTolvaLimit(const char* key, uint32_t fallback) {
  uint32_t value = ParseLeadingNumber(ReadTolvaKey(key).c_str());
  return value == 0 ? fallback : value;
}

// A port number above 65535 would silently become another port in 16 bits;
// it is refused instead and the port counts as not set.
uint16_t ReadTolvaPort(const char* key) {
  std::string text = ReadTolvaKey(key);
  uint32_t value = ParseLeadingNumber(text.c_str());
  // Tested while still 32 bits wide: cast first, 74336 would pass as port 8800.
  if (value > 65535) {
    DebugLog("LoadGatewaySettings", "%s value %s is not a port number; the port is not used", key,
             text.c_str());
    return 0;
  }
  return static_cast<uint16_t>(value);
}

// One SMIL step: the specific key, else `EMailAutoSmilParDur`, else the
// built-in duration, as a "<par dur=...>" element of at most 99 characters.
std::string ReadSmilStep(const char* key, const char* builtIn) {
  std::string duration = ReadMirelKey(key);
  if (duration.empty()) duration = ReadMirelKey("EMailAutoSmilParDur");
  if (duration.empty()) duration = builtIn;
  const std::string head = "<par dur=\"";
  const std::string tail = "\">";
  // A duration too long for the field is cut so that the element stays whole.
  size_t room = kSmilStepSize - 1 - head.size() - tail.size();
  // The room is 100 - 1 - 10 - 2 = 87 characters; cutting the finished element instead would lose
  // its closing quote and bracket.
  if (duration.size() > room) duration.resize(room);
  return head + duration + tail;
}

// Runs before the other readers, some of which write to the debug log. `DebugMaxSize` is given in
// megabytes: the default 512 becomes 536870912 bytes.
void ReadDebugSwitches() {
  gBaseSettings.debug = ReadTolvaBool("Debug", "No");
  gBaseSettings.debug2 = ReadTolvaBool("Debug2", "No");
  gBaseSettings.noDebugProtocol = ReadTolvaBool("NoDebugProtocol", "No");
  gSettings.debugAsyncSMPP = ReadTolvaBool("DebugAsyncSMPP", "No");
  gSettings.debugXmlSettings = ReadTolvaBool("DebugXmlSettings", "No");
  // Held in 64 bits so that a limit of 4096 megabytes or more does not wrap.
  gBaseSettings.debugMaxSize =
      uint64_t{ParseLeadingNumber(ReadTolvaKey("DebugMaxSize", "512").c_str())} * kBytesPerMegabyte;
}

void ReadTolvaSwitchesAndLimits() {
  GatewaySettings& s = gSettings;
  BaseSettings& b = gBaseSettings;
  QueueSettings& q = gQueueSettings;
  AccountSettings& a = gAccountSettings;
  s.binaryDCS = ParseHexByteSetting(ReadTolvaKey("BinaryDCS").c_str(), 0xF5);
  s.longTextDCS = ParseHexByteSetting(ReadTolvaKey("LongTextDCS").c_str(), 0);
  s.defaultCodePage = ReadTolvaInt("DefaultCodePage");
  s.useGlobalTAPI = ReadTolvaBool("UseGlobalTAPI", "No");
  s.sendLongMessagesAsIs = ReadTolvaBool("SendLongMessagesAsIs", "No");
  s.oldModemHandler = ReadTolvaBool("OldModemHandler", "No");
  s.usbModemCommand = ReadTolvaKey("USBModemCommand");
  s.rebootCommand = ReadTolvaKey("RebootCommand");
  // An absent or zero key gives 60 and 300 is cut to 60, while 15 stays 15, so a hook has 1 to 60
  // seconds.
  s.hookTimeLimit = std::min<uint32_t>(ReadTolvaLimit("HookTimeLimit", 60), 60);
  s.altLongText = ReadTolvaBool("AltLongText", "No");
  b.excludeSmsDetailsFromLog = ReadTolvaBool("ExcludeSmsDetailsFromLog", "No");
  s.modemSendDelay = ReadTolvaInt("ModemSendDelay");
  s.userQueueThreshold = ParseLeadingNumber(ReadTolvaKey("UserQueueThreshold").c_str());
  if (s.userQueueThreshold == 0) s.userQueueThreshold = 10;
  s.separateUserQueues = ReadTolvaBool("SeparateUserQueues", "Yes");
  q.useRouteQueues = ReadTolvaBool("UseRouteQueues", "No");

  // More than three transmitters turn the route cache on by default: three links of which one has
  // a `TransmitterCount` of 2 make four. The key itself still decides when it is set.
  int useRouteCacheDefault = CountLinkTransmitters() > 3 ? 1 : 0;
  s.useRouteCache = ReadTolvaBool("UseRouteCache", useRouteCacheDefault ? "Yes" : "No");
  WriteDebugLog("UseRouteCache", s.useRouteCache ? "Yes" : "No");
  // Takes the value just read as its default, so `UseRouteCache` has to be read first.
  s.useRouteCacheOnSubmit = ReadTolvaBool("UseRouteCacheOnSubmit", s.useRouteCache ? "Yes" : "No");

  q.useQCache = ReadTolvaBool("UseQCache", "No");
  s.useExperimentalLogic = ReadTolvaBool("UseExperimentalLogic", "No");
  b.allowAlphaRecip = ReadTolvaBool("AllowAlphaRecip", "No");
  s.repeatUDHAllSegments = ReadTolvaBool("RepeatUDHAllSegments", "Yes");
  s.disableInvalidStatusReportCheck = ReadTolvaBool("DisableInvalidStatusReportCheck", "No");
  b.disableUserLog = ReadTolvaBool("DisableUserLog", "No");
  a.disableUserQuota = ReadTolvaBool("DisableUserQuota", "No");
  b.disableInLog = ReadTolvaBool("DisableInLog", "No");
  b.disableOutLog = ReadTolvaBool("DisableOutLog", "No");
  b.disableWebLog = ReadTolvaBool("DisableWebLog", "No");
  s.omaProvisioningContentDisableLiterals =
      ReadTolvaBool("OMAProvisioningContentDisableLiterals", "No");
  s.maxRingToneFragmentCount = ReadTolvaInt("MaxRingToneFragmentCount");
  if (s.maxRingToneFragmentCount == 0) s.maxRingToneFragmentCount = 6;
  s.oldModemReceiptFormat = ReadTolvaBool("OldModemReceiptFormat", "No");
  b.flushOutLog = ReadTolvaBool("FlushOutLog", "No");
  a.accountingKeepAlive = ReadTolvaBool("AccountingKeepAlive", "Yes");
  s.twoWayKeepAlive = ReadTolvaBool("2WayKeepAlive", "Yes");
  s.oldRoutingLogic = ReadTolvaBool("OldRoutingLogic", "No");
  s.accountingExtended = ReadTolvaBool("AccountingExtended", "Yes");
  s.smppSubmitAsyncHelperThread = ReadTolvaBool("SmppSubmitAsyncHelperThread", "Yes");
  s.enableBulkQ = ReadTolvaBool("EnableBulkQ", "Yes");
  s.ipModemMaxBytes = ReadTolvaInt("IPModemMaxBytes", "1");
  if (s.ipModemMaxBytes == 0) s.ipModemMaxBytes = 1;
  s.modemMaxBytesPerSend = ReadTolvaInt("ModemMaxBytesPerSend", "16");
  if (s.modemMaxBytesPerSend == 0) s.modemMaxBytesPerSend = 16;
  s.useTempFileAttribute = ReadTolvaBool("UseTempFileAttribute", "No");
  s.sdkLinkEnabled = ReadTolvaBool("SDKLinkEnabled", "");
  s.concatRef16Bit = ReadTolvaBool("ConcatRef16Bit", "No");

  // The prefix on the shared volume wins; the one in [TOLVA] is read only when that is empty.
  q.messageIDPrefix = ReadSettingText(SettingsFile::kSharedVolume, kSharedVolumeSection,
                                      "MessageIDPrefix", "", kMessageIDPrefixSize);
  if (q.messageIDPrefix.empty())
    q.messageIDPrefix = ReadTolvaKey("MessageIDPrefix", "", kMessageIDPrefixSize);

  q.maxQDirEntries = ParseLeadingNumber(ReadTolvaKey("MaxQDirEntries", "10000").c_str());
  // An absent key gives 10000, but a key set to 0 gives 1000000, so 0 raises the cap instead of
  // restoring the default.
  if (q.maxQDirEntries == 0) q.maxQDirEntries = 1000000;
  a.smsAccountingURL = ReadTolvaKey("SMSAccountingURL", "", kAccountingURLSize);
  a.accountingCallbackTimeout = ReadTolvaLimit("AccountingCallbackTimeout", 60);
  s.webMaxConnections = ReadTolvaLimit("WebMaxConnections", 100);
  s.webHeaderTimeout = ReadTolvaLimit("WebHeaderTimeout", 30);
  s.webRequestTimeout = ReadTolvaLimit("WebRequestTimeout", 120);
  s.webMaxClientConnections = ReadTolvaLimit("WebMaxClientConnections", 20);
  s.webBodyTimeout = ReadTolvaLimit("WebBodyTimeout", 20);
  s.webBodyMinRate = ReadTolvaLimit("WebBodyMinRate", 500);
  s.webMaxLocalConnections = ReadTolvaLimit("WebMaxLocalConnections", 0);
  s.webMaxRequestSize = ReadTolvaLimit("WebMaxRequestSize", 8 * 1024 * 1024);
  s.listenMMSNotificationIPAllowFrom = ReadTolvaKey("ListenMMSNotificationIPAllowFrom");

  s.useSleepAPI = ReadTolvaBool("UseSleepAPI", "No");
  a.defaultMsgLimitPerDay = ReadTolvaInt("DefaultMsgLimitPerDay");
  // 0 and an absent key are both stored as -1, so a limit of zero messages cannot be set with this
  // key.
  if (a.defaultMsgLimitPerDay == 0) a.defaultMsgLimitPerDay = -1;
  a.defaultMsgLimitPerMonth = ReadTolvaInt("DefaultMsgLimitPerMonth");
  if (a.defaultMsgLimitPerMonth == 0) a.defaultMsgLimitPerMonth = -1;
}

void ReadMirelKeys() {
  GatewaySettings& s = gSettings;
  s.nokia3510Compatible = ReadMirelBool("Nokia3510Compatible", "Yes");
  s.shortMMSNotification = ReadMirelBool("ShortMMSNotification", "No");
  s.mmsNotificationNoSubject = ReadMirelBool("MmsNotificationNoSubject", "No");
  s.mmsNotificationNoSender = ReadMirelBool("MmsNotificationNoSender", "No");
  s.mmsNotificationHeaderMaxSize =
      ToIntSetting(ParseLeadingNumber(ReadMirelKey("MMSNotificationHeaderMaxSize").c_str()));
  s.eMailAutoSmil = ReadMirelBool("EMailAutoSmil", "Yes");
  s.eMailAutoSmilOldFormat = ReadMirelBool("EMailAutoSmilOldFormat", "No");
  s.eMailAutoSmilParDurText = ReadSmilStep("EMailAutoSmilParDurText", "3s");
  s.eMailAutoSmilParDurImage = ReadSmilStep("EMailAutoSmilParDurImage", "5s");
  s.eMailAutoSmilParDurVideo = ReadSmilStep("EMailAutoSmilParDurVideo", "11s");
  // The limit of 499 characters counts the text as written in the file, with its line breaks still
  // escaped.
  s.eMailAutoSmilHeader = ReadMirelKey("EMailAutoSmilHeader", "", kSmilHeaderSize);
  UnescapeLineBreaks(s.eMailAutoSmilHeader);
}

}  // namespace

int LoadGatewaySettings() {
  // Shares the flag by address, not by value: a stop set later in `gSettings` is seen through the
  // account settings as well.
  gAccountSettings.stop = &gSettings.stopFlag;
  ReadDebugSwitches();
  ReadTolvaSwitchesAndLimits();
  ReadMirelKeys();
  CheckIPNotifySettings();
  return 1;
}

void ReadWebPortSettings() {
  gSettings.webPortSSL = 0;
  if (gSettings.tlsAvailable && gSettings.serverCertificate)
    gSettings.webPortSSL = ReadTolvaPort("WebPortSSL");
  gSettings.webPort = ReadTolvaPort("WebPort");
  // A port refused as too large counts as 0 here too: with `WebPort` at 70000 and no TLS port the
  // gateway falls back to 8800. With only `WebPortSSL` set, `webPort` stays 0.
  if (gSettings.webPort == 0 && gSettings.webPortSSL == 0) gSettings.webPort = kDefaultWebPort;
  gSettings.sslRedirect = 0;
  if (gSettings.webPort != 0 && gSettings.webPortSSL != 0)
    gSettings.sslRedirect = ReadTolvaBool("SSLRedirect", "No");
}

void ReadSmppPortSettings(int kerrinBound) {
  gSettings.smppPort = 0;
  gSettings.smppPortSSL = 0;
  if (!kerrinBound) return;
  gSettings.smppPort = ReadTolvaPort("SMPPPort");
  // Testing the certificate alone is enough, as InitGatewayTls sets it only together with
  // `tlsAvailable`.
  if (gSettings.serverCertificate) gSettings.smppPortSSL = ReadTolvaPort("SMPPPortSSL");
}

void ReadExtraHttpArgList() {
  std::string text = ReadTolvaKey("ExtraHttpArgList", "", kExtraHttpArgListSize);
  gSettings.extraHttpArgList.clear();
  size_t start = 0;
  // For "a=1,;b=2" the passes start at 0, 4 and 5: the first and last add an item, the middle one
  // finds `end` equal to `start` and adds nothing. Then `start` is 9, past the size of 8, and the
  // loop ends.
  while (start <= text.size()) {
    size_t end = text.find_first_of(",;", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) gSettings.extraHttpArgList.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string ReadConfigurationUpdateTriggerRestart() {
  return ReadTolvaKey("ConfigurationUpdateTriggerRestart", "", kRestartKeySize);
}

int InitGatewayTls() {
  // A result of 0 means TLS could not be set up; both flags then keep their 0, and the readers of
  // the TLS ports skip their keys.
  if (InitSSLLibrary() != 0) {
    gSettings.tlsAvailable = 1;
    gSettings.serverCertificate = HasTlsServerCertificate();
  }
  return gSettings.tlsAvailable;
}

int CheckIPNotifySettings() {
  // Sets the flag and never clears it, so calls from two threads cannot undo each other.
  if (HasIPNotifySettings()) gSettings.ipNotifyConfigured = 1;
  return gSettings.ipNotifyConfigured.load();
}

int CountLinkTransmitters() {
  int64_t count = 0;
  // Stops at the first gap: with `Modem1` and `Modem3` but no `Modem2` the count covers one link.
  for (unsigned n = 1;; ++n) {
    std::string key = "Modem" + std::to_string(n);
    std::string link = ReadTolvaKey(key.c_str());
    if (link.empty()) break;
    ++count;
    // The value of the `ModemN` key is itself the name of a section, where this count is looked
    // up.
    const uint32_t extra =
        ParseLeadingNumber(ReadSettingText(SettingsFile::kTolva, link.c_str(), "TransmitterCount",
                                           "", kTransmitterCountSize)
                               .c_str());
    // The link was counted once above, so a count of 4 adds 3. The test also keeps 0 out of the
    // unsigned subtraction, where it would wrap to 4294967295.
    if (extra > 1) count += extra - 1;
  }
  return static_cast<int>(std::min<int64_t>(count, INT_MAX));
}

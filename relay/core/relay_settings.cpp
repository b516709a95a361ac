// Reading `RelaySettings` from "MIREL.INI" and "TOLVA.INI".
#include "relay/core/relay_settings.h"

#include <strings.h>

#include <mutex>

#include "core/base/relay_host.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "core/mms/mime_convert.h"
#include "core/mms/outside_programs.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_random.h"

// Turns the text of two settings files into typed values. LoadRelaySettings fills one
// RelaySettings: plain yes/no switches go through tables of key, default and member, while values
// that need parsing, a unit change or another setting first are assigned one by one. The order
// matters where one value decides another, as with the converter check, the MSISDN header and the
// local number length. The domain and host names stay outside the struct, read on first use and
// cached under one lock, and the bind address is looked up anew at each call.
RelaySettings gRelaySettings;

namespace {

constexpr unsigned kTextBound = 501;   // 500 characters
constexpr unsigned kListBound = 1024;  // 1023 characters
constexpr unsigned kShortBound = 51;   // 50 characters
constexpr unsigned kNameBound = 151;   // 150 characters
constexpr uint32_t kMaxQDirEntriesWhenZero = 1000000;

// The default is text and goes through the same parser as a value from the file, so "Yes" here
// means just what "Yes" means there.
int MirelFlag(const char* key, const char* def) {
  return ParseBoolSetting(ReadMirelKey(key, def, kTextBound).c_str());
}
// An empty default counts as 0, which is how keys such as "CityCodeLength" start out switched off.
uint32_t MirelNumber(const char* key, const char* def) {
  return ParseLeadingNumber(ReadMirelKey(key, def, kTextBound).c_str());
}
int TolvaFlag(const char* key, const char* def) {
  return ParseBoolSetting(ReadTolvaKey(key, def, kTextBound).c_str());
}

// The switches read as they stand, in table order.
struct FlagKey {
  const char* key;
  const char* def;
  // A pointer to a plain int member, so one loop can set them all. The two push switches are
  // std::atomic<int> and do not fit this type; ReadPushSwitches reads them instead.
  int RelaySettings::*member;
};

// The defaults in these tables repeat the initialisers in RelaySettings ("Yes" for 1, "No" for 0).
// Change both together, or a struct that was never loaded will differ from one loaded from empty
// files.
constexpr FlagKey kDeliveryFlags[] = {
    {"Nokia3510Compatible", "Yes", &RelaySettings::nokia3510Compatible},
    {"ShortMMSNotification", "No", &RelaySettings::shortMMSNotification},
    {"MMSNotificationNoSubject", "No", &RelaySettings::mmsNotificationNoSubject},
    {"MMSNotificationNoSender", "No", &RelaySettings::mmsNotificationNoSender},
    {"CompactMMSURL", "No", &RelaySettings::compactMMSURL},
    {"EnableDeliveryNotification", "Yes", &RelaySettings::enableDeliveryNotification},
    {"EnableReadReceipt", "Yes", &RelaySettings::enableReadReceipt},
    {"SuppressMMSInDeliveryReport", "No", &RelaySettings::suppressMMSInDeliveryReport},
    {"DisableTransactionID", "No", &RelaySettings::disableTransactionID},
};

constexpr FlagKey kDeliveryFlags2[] = {
    {"NoChargeMMSToEMail", "No", &RelaySettings::noChargeMMSToEMail},
    {"RemovePlusFromEMail", "No", &RelaySettings::removePlusFromEMail},
    {"DisableMMSDirectDelivery", "No", &RelaySettings::disableMMSDirectDelivery},
    {"ForceRoutingCallback", "No", &RelaySettings::forceRoutingCallback},
    {"DisableMMSUserStats", "No", &RelaySettings::disableMMSUserStats},
};

constexpr FlagKey kMailFlags[] = {
    {"SMTPRequireAuth", "No", &RelaySettings::smtpRequireAuth},
    {"MM4AckToSourceIP", "No", &RelaySettings::mm4AckToSourceIP},
    {"EMailAutoSmil", "Yes", &RelaySettings::emailAutoSmil},
    {"EMailAutoSmilOldFormat", "No", &RelaySettings::emailAutoSmilOldFormat},
    {"EMailKeepSmil", "No", &RelaySettings::emailKeepSmil},
};

constexpr FlagKey kMailFlags2[] = {
    {"EMailSMSTextOnly", "No", &RelaySettings::emailSMSTextOnly},
    {"DisableEmailFullNameLookup", "No", &RelaySettings::disableEmailFullNameLookup},
    {"MM7QuotedPrintableOK", "No", &RelaySettings::mm7QuotedPrintableOK},
    {"MM4QuotedPrintableOK", "No", &RelaySettings::mm4QuotedPrintableOK},
    {"ForceMM4QuotedMessageID", "No", &RelaySettings::forceMM4QuotedMessageID},
    {"RouteEAIFDeliveryReport", "No", &RelaySettings::routeEAIFDeliveryReport},
};

constexpr FlagKey kMsisdnFlags[] = {
    {"MSISDNHeaderEricssonFormat", "No", &RelaySettings::msisdnHeaderEricssonFormat},
    {"MSISDNHeaderNokiaFormat", "No", &RelaySettings::msisdnHeaderNokiaFormat},
    {"MSISDNHeaderConvertToLocalNumber", "No", &RelaySettings::msisdnHeaderConvertToLocalNumber},
    {"MSISDNHeaderRequiredForReceive", "No", &RelaySettings::msisdnHeaderRequiredForReceive},
    {"MSISDNMatchRequiredForReceive", "Yes", &RelaySettings::msisdnMatchRequiredForReceive},
};

template <size_t N>
void ReadFlags(RelaySettings& settings, const FlagKey (&table)[N]) {
  // The dot binds tighter than ".*", so this is settings.*(entry.member): the table entry picks
  // which field is written.
  for (const FlagKey& entry : table) settings.*entry.member = MirelFlag(entry.key, entry.def);
}

// The opening tag of a generated SMIL slide of `dur`.
std::string SmilPar(const char* key, const std::string& fallback, const char* builtIn) {
  // Read with an empty default so that an unset key can be told apart and the next choice tried:
  // own key, shared duration, built-in. With only EMailAutoSmilParDur=4s set, text, image and
  // video slides all open with <par dur="4s">; with nothing set, text gets 3s.
  std::string dur = ReadMirelKey(key, "", kTextBound);
  if (dur.empty()) dur = fallback;
  if (dur.empty()) dur = builtIn;
  return "<par dur=\"" + dur + "\">";
}

// Removes the whole run of leading plus signs: "++44" gives "44", and "+" alone gives an empty
// string, since substr at the very end is allowed.
std::string StripLeadingPlus(std::string text) {
  size_t plus = 0;
  while (plus < text.size() && text[plus] == '+') ++plus;
  return text.substr(plus);
}

// One cached name and the lock of all three.
std::mutex gNamesLock;
// An empty string marks a name as not read yet. Once a name is filled in, later edits to the
// settings file are not seen until the process restarts.
std::string gDomainName;
std::string gHostName;
std::string gSmtpHostName;

}  // namespace

std::vector<std::string> ParseAddressList(std::string_view text) {
  if (text.size() >= kListBound) text = text.substr(0, kListBound - 1);
  std::vector<std::string> entries;
  std::string entry;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ',' || c == ';') {
      // Empty entries are skipped, so a text of separators alone gives an empty list, the same as
      // an unset key.
      if (!entry.empty()) entries.push_back(entry);
      entry.clear();
      continue;
    }
    // A blank in the very first position of the text stays; every other
    // is removed.
    if (c == ' ' && i != 0) continue;
    entry += c;
  }
  // The last address has no separator after it, so it is added here.
  if (!entry.empty()) entries.push_back(entry);
  return entries;
}

// The byte is the MMS header form of a version: top bit set, major number in the next three bits,
// minor in the low four. "1.2" is 0x80 + 0x10 + 0x02 = 0x92. The whole text must match, so "1.2.0"
// falls back to 0x90.
uint8_t ParseMmsVersionSetting(std::string_view text) {
  static const struct {
    const char* name;
    uint8_t value;
  } kVersions[] = {{"1.0", 0x90}, {"1.1", 0x91}, {"1.2", 0x92}, {"1.3", 0x93}};
  for (const auto& version : kVersions) {
    if (EqualsNoCase(text, version.name)) return version.value;
  }
  return 0x90;
}

// Reads at most two digits and ignores the rest: "15" gives 1 * 16 + 5 = 21, "4x" gives 4, "G5"
// gives the default. Two digits reach 255 at most, so the cast to uint8_t loses nothing.
uint8_t ParseBinaryDcsSetting(std::string_view text) {
  unsigned value = 0;
  if (!text.empty() && IsHexDigit(static_cast<unsigned char>(text[0]))) {
    value = static_cast<unsigned>(HexDigitValue(static_cast<unsigned char>(text[0])));
    if (text.size() > 1 && IsHexDigit(static_cast<unsigned char>(text[1])))
      value =
          value * 16 + static_cast<unsigned>(HexDigitValue(static_cast<unsigned char>(text[1])));
  }
  return value == 0 ? 0xF5 : static_cast<uint8_t>(value);
}

// The converters run from the outside-program table's absolute paths, so
// that table, not the program directory, says whether they are here.
int CheckConverterPrograms() {
  // One absent program is enough for 0, and LoadRelaySettings then turns off all four conversion
  // switches, even those that would not use that program.
  for (OutsideProgram program :
       {OutsideProgram::kConvert, OutsideProgram::kIdentify, OutsideProgram::kAmrConverter}) {
    if (OutsideProgramPresent(program) == 0) return 0;
  }
  return 1;
}

// Runs at load and again while other threads read the switches, hence the atomic stores. The two
// are stored separately, so a reader may briefly see one new value beside one old.
void ReadPushSwitches(RelaySettings& settings) {
  settings.wapPushToExternalUsers.store(MirelFlag("WAPPushToExternalUsers", "No"));
  settings.smsPushToExternalUsers.store(MirelFlag("SMSPushToExternalUsers", "No"));
}

// Writes the fields directly and without a lock, so it must finish before other threads read them.
// The web ports and the fields set by start-up are not touched and keep what they hold.
void LoadRelaySettings(RelaySettings& s) {
  s.debug = MirelFlag("Debug", "No");
  // Megabytes to bytes. The number is widened to 64 bits before the shift; in 32 bits, 4096 would
  // become 0.
  s.debugMaxSize = uint64_t{MirelNumber("DebugMaxSize", "512")} << 20;
  s.configurationUpdateTriggerRestart =
      ReadTolvaKey("ConfigurationUpdateTriggerRestart", "", kShortBound);

  if (CheckConverterPrograms() != 0) {
    s.convertImages = MirelFlag("ConvertImages", "Yes");
    s.convertEMailWAVAMR = MirelFlag("ConvertEMailWAVAMR", "Yes");
    s.convertEMailBMPJPG = MirelFlag("ConvertEMailBMPJPG", "Yes");
    s.convertScaleToScreen = MirelFlag("ConvertScaleToScreen", "Yes");
  } else {
    s.convertImages = s.convertEMailWAVAMR = s.convertEMailBMPJPG = s.convertScaleToScreen = 0;
  }
  s.replaceCIDinSMIL = MirelFlag("ReplaceCIDinSMIL", "No");

  ReadFlags(s, kDeliveryFlags);
  ReadPushSwitches(s);
  s.mmsNotificationHeaderMaxSize = MirelNumber("MMSNotificationHeaderMaxSize", "");
  s.maxRecipsPerMMS = MirelNumber("MaxRecipsPerMMS", "1000");
  ReadFlags(s, kDeliveryFlags2);
  s.defaultMMSVersion =
      ParseMmsVersionSetting(ReadMirelKey("DefaultMMSVersion", "1.0", kTextBound));

  s.smtpIPAddressList = ParseAddressList(ReadMirelKey("SMTPIPAddressList", "", kListBound));
  ReadFlags(s, kMailFlags);
  // Read once, as the shared fallback for the three slide durations below.
  const std::string parDur = ReadMirelKey("EMailAutoSmilParDur", "", kTextBound);
  s.emailAutoSmilParText = SmilPar("EMailAutoSmilParDurText", parDur, "3s");
  s.emailAutoSmilParImage = SmilPar("EMailAutoSmilParDurImage", parDur, "5s");
  s.emailAutoSmilParVideo = SmilPar("EMailAutoSmilParDurVideo", parDur, "11s");
  s.emailAutoSmilHeader = ReadMirelKey("EMailAutoSmilHeader", "", kTextBound);
  // A settings value sits on one line, so breaks in the header are written as escapes and turned
  // into real ones here, in place.
  UnescapeLineBreaks(s.emailAutoSmilHeader);
  ReadFlags(s, kMailFlags2);

  s.enableKeepAlive = MirelFlag("EnableKeepAlive", "Yes");
  // Kilobytes to bytes: 300 gives 307200. Without the 64-bit widening, 4194304 would wrap to 0,
  // which means no limit.
  s.mmsMessageSizeLimit = uint64_t{MirelNumber("MMSMessageSizeLimit", "0")} * 1024;
  s.adminIPAddressList = ParseAddressList(ReadMirelKey("AdminIPAddressList", "", kListBound));
  s.mirelIPRestrict = ParseAddressList(ReadMirelKey("MIRELIPRestrict", "", kListBound));
  s.msisdnHeaderGateways = ParseAddressList(ReadMirelKey("MSISDNHeaderGateways", "", kListBound));

  s.msisdnHeader = ReadMirelKey("MSISDNHeader", "", kTextBound);
  s.msisdnHeaderPrefixConvert = ReadMirelKey("MSISDNHeaderPrefixConvert", "", kTextBound);
  s.msisdnRecipientPrefixConvert = ReadMirelKey("MSISDNRecipientPrefixConvert", "", 1001);
  s.msisdnHeaderDefaultCountryCode =
      StripLeadingPlus(ReadMirelKey("MSISDNHeaderDefaultCountryCode", "", kShortBound));
  s.msisdnHeaderLocalPrefix = ReadMirelKey("MSISDNHeaderLocalPrefix", "0", kShortBound);
  // The default depends on the header name, so `msisdnHeader` must be read first: naming a header
  // turns provisioning on unless the key itself says otherwise.
  s.msisdnHeaderAutoProvision =
      MirelFlag("MSISDNHeaderAutoProvision", s.msisdnHeader.empty() ? "No" : "Yes");
  ReadFlags(s, kMsisdnFlags);
  s.msisdnHeaderDNCode = ReadMirelKey("MSISDNHeaderDNCode", "", kShortBound);
  s.msisdnHeaderDNOffsetMin = MirelNumber("MSISDNHeaderDNOffsetMin", "");
  s.msisdnHeaderDNOffsetMax = MirelNumber("MSISDNHeaderDNOffsetMax", "");

  s.localNumberMaxLength = MirelNumber("LocalNumberMaxLength", "");
  // The prefix counts only together with a maximum length. While that is 0 the key is not read and
  // the prefix stays empty, so the length has to be loaded first.
  s.localNumberPrefix =
      s.localNumberMaxLength != 0 ? ReadMirelKey("LocalNumberPrefix", "", kShortBound) : "";
  s.cityCodeLength = MirelNumber("CityCodeLength", "");
  s.shortCodeMaxLength = MirelNumber("ShortCodeMaxLength", "5");
  s.phoneNumberMaxLength = MirelNumber("PhoneNumberMaxLength", "20");

  s.mmsAccountingURL = ReadMirelKey("MMSAccountingURL", "", kTextBound);
  s.mmsAccountingEnableMMSOut = MirelFlag("MMSAccountingEnableMMSOut", "Yes");
  s.accountingKeepAlive = MirelFlag("AccountingKeepAlive", "Yes");
  // The same key name as the line above but from the other file; the two values are independent.
  s.smsAccountingKeepAlive = TolvaFlag("AccountingKeepAlive", "Yes");
  s.routingKeepAlive = MirelFlag("RoutingKeepAlive", "Yes");
  s.accountingExtraHeaders = ReadMirelKey("AccountingExtraHeaders", "", kTextBound);
  s.mmsRoutingURL = ReadMirelKey("MMSRoutingURL", "", kTextBound);
  s.smsAccountingURL = ReadTolvaKey("SMSAccountingURL", "", kTextBound);

  s.sendLongMessagesAsIs = TolvaFlag("SendLongMessagesAsIs", "No");
  s.separateUserQueues = TolvaFlag("SeparateUserQueues", "No");
  s.maxQDirEntries =
      ParseLeadingNumber(ReadTolvaKey("MaxQDirEntries", "10000", kTextBound).c_str());
  // Replaced at load, so code that fills queue directories by this count need not treat 0 as a
  // special case.
  if (s.maxQDirEntries == 0) s.maxQDirEntries = kMaxQDirEntriesWhenZero;
  s.binaryDCS = ParseBinaryDcsSetting(ReadTolvaKey("BinaryDCS", "", kTextBound));
  s.concatRef16Bit = TolvaFlag("ConcatRef16Bit", "No");
  s.allowAlphaRecip = TolvaFlag("AllowAlphaRecip", "No");
}

std::string GetDomainName() {
  // The lock covers the file read too, so simultaneous first callers wait and the file is read
  // once if it gives a name. The returned copy is made before the lock is released.
  std::lock_guard<std::mutex> hold(gNamesLock);
  if (gDomainName.empty()) gDomainName = ReadMirelKey("DomainName", "", kNameBound);
  return gDomainName;
}

std::string GetRelayHostName() {
  std::lock_guard<std::mutex> hold(gNamesLock);
  if (gHostName.empty()) gHostName = ReadRelayHostName(kRelayBuiltInHostName);
  return gHostName;
}

std::string GetSmtpHostName() {
  std::lock_guard<std::mutex> hold(gNamesLock);
  if (gSmtpHostName.empty()) {
    gSmtpHostName = ReadMirelKey("SMTPHostName", "", kNameBound);
    // Asks ReadRelayHostName directly rather than GetRelayHostName, for two reasons: the fallback
    // here is "unknown", not the built-in name, and that getter would lock `gNamesLock` again,
    // which a std::mutex does not allow on the same thread.
    if (gSmtpHostName.empty()) gSmtpHostName = ReadRelayHostName("unknown");
  }
  return gSmtpHostName;
}

// Not cached: each call reads the setting and lists the interfaces again, so a changed address
// takes effect at the next bind.
std::string GetBindAddress() {
  const std::string wanted = ReadMirelKey("IPAddress", "", 251);
  if (wanted.empty()) return {};
  // The host's own addresses from its interfaces, not by resolving its name.
  std::vector<std::string> own = LocalIPv4Addresses();
  // Only the first 100 addresses are compared; a configured address further down counts as not
  // found.
  if (own.size() > 100) own.resize(100);
  for (const std::string& address : own) {
    if (EqualsNoCase(address, wanted) != 0) return address;
  }
  return {};
}

int BindSocketToPort(Socket s, uint16_t port) {
  // BindSocketIPv4 reports success as non-zero; this turns it into the 0 or -1 that callers here
  // expect. An address the host lacks does not fail the call but binds to any.
  return BindSocketIPv4(s, GetBindAddress(), port) != 0 ? 0 : -1;
}

// The switches are copied as they stand at the call, so a MimeSettings made before
// LoadRelaySettings would keep the initial values.
MimeSettings RelayMimeSettings(const RelaySettings& settings) {
  MimeSettings mime;
  mime.mm7QuotedPrintableOK = settings.mm7QuotedPrintableOK != 0;
  mime.mm4QuotedPrintableOK = settings.mm4QuotedPrintableOK != 0;
  mime.log = WriteRelayDebugLog;
  mime.nextRandom = NextRandom;
  return mime;
}

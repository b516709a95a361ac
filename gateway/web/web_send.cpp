// The web send interface: the fields every message kind shares, read from
// the request in a fixed order, the recipients expanded and normalised, a
// receipt submission turned into its receipt text, the validation with the
// reasons clients see, and the choice of the message kind.
//
// Everything a client sends is outside input here: a local-user target
// that could lead a queue file out of the users directory is dropped, a
// continue link that is not http, https or relative becomes the default,
// and every reason echoed into the invalid-parameter page is escaped.
#include "gateway/web/web_send.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/debug_log.h"
#include "core/base/kept_setting.h"
#include "core/base/recipients.h"
#include "core/base/settings_keys.h"
#include "core/base/sms_charsets.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "gateway/web/ems_sends.h"
#include "gateway/web/mms_send.h"
#include "gateway/web/ota_send.h"
#include "gateway/web/request_params.h"
#include "gateway/web/ringtone_send.h"
#include "gateway/web/sms_build.h"
#include "gateway/web/wap_push_send.h"
#include "gateway/web/web_pages.h"
#include "outside/halden/halden.h"

namespace {

// Buffer sizes of the parameters: a value keeps at most size - 1 bytes.
constexpr size_t kMinRecipientFieldSize = 8192;
constexpr size_t kTextSize = 8192;
constexpr size_t kUdhSize = 500;
constexpr size_t kFlagSize = 1024;
constexpr size_t kSenderSize = 150;
constexpr size_t kValiditySize = 50;
constexpr size_t kInfoSize = 100;
constexpr size_t kLocalUserKept = 99;
constexpr size_t kContinueUrlKept = 1023;
constexpr size_t kOptionNameSize = 500;
constexpr size_t kSmppOptionsKept = 499;
constexpr size_t kHaldenOutSize = 256;

constexpr const char* kDefaultContinueUrl = "javascript:history.back()";
constexpr const char* kInboundTarget = "~SMSIN";
constexpr const char* kInboundUserPrefix = "~SMSIN::";
constexpr const char* kSmppOptionPrefix = "SMPPOption_";
constexpr const char* kReceiptConnection = "HTTP";
constexpr const char* kLogRealm = "ProcessWebSendRequest";

constexpr const char* kNoReceiptReason = "ReceiptMessageId not found in our local database";
constexpr const char* kNoRecipientReason = "Invalid format for telephone number.";
constexpr const char* kUnknownRouteReason = "Unknown smscRoute=";
constexpr const char* kTextTooLongReason =
    "Text/Data parameter too long (at most 8191 characters).";
constexpr const char* kBadUdhReason = "Invalid format for UDH (hexadecimal digit characters only).";
constexpr const char* kBadDataReason =
    "Invalid format for Text/Data parameter when binary flag is set (hexadecimal digit "
    "characters only).";

std::string Param(const WebRequest& r, const char* name, size_t size, bool* found = nullptr) {
  return RequestParameter(r.text.c_str(), name, size, found);
}

bool BoolParam(const WebRequest& r, const char* name, bool* found = nullptr) {
  return ParseBoolSetting(Param(r, name, kFlagSize, found).c_str()) != 0;
}

// The first name's value, or the second's when the first is absent.
bool BoolParamEither(const WebRequest& r, const char* first, const char* second, bool* found) {
  bool firstFound = false;
  const std::string value = Param(r, first, kFlagSize, &firstFound);
  if (firstFound) {
    *found = true;
    return ParseBoolSetting(value.c_str()) != 0;
  }
  return BoolParam(r, second, found);
}

// A decimal port; 0 for none, no digits, or a number that is no port.
uint16_t ParsePort(std::string_view text) {
  uint32_t value = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    if (value > 0xFFFF) return 0;
  }
  return i == 0 ? 0 : static_cast<uint16_t>(value);
}

// The recipients with at least one character besides a leading "+" (a
// "+" alone, what "+%2B%" normalises to, names nobody, like an empty
// item), each once: a number in two lists named by one send, or in a list
// and typed beside it, gets one message.
StringList KeepRecipientsOnce(StringList& recipients) {
  StringList kept;
  std::unordered_set<std::string_view> seen;
  for (int i = 0; i < StringListCount(recipients); ++i) {
    const std::string_view item = StringListGet(recipients, i);
    if (item != "+" && seen.insert(item).second) StringListAdd(kept, item);
  }
  return kept;
}

// A local-user target becomes a directory below the users directory: a
// separator, a parent step or a drive colon would lead elsewhere.
bool IsSafeLocalUser(std::string_view user) {
  if (user.find_first_of("/\\") != std::string_view::npos) return false;
  if (user.find("..") != std::string_view::npos) return false;
  if (user == ".") return false;
  std::string_view rest = user;
  if (rest.substr(0, std::strlen(kInboundUserPrefix)) == kInboundUserPrefix) {
    rest.remove_prefix(std::strlen(kInboundUserPrefix));
  }
  return rest.find(':') == std::string_view::npos;
}

// Takes up to `most` digits after skipping non-digits; `*digits` tells how
// many were taken.
int TakeNumber(const std::string& text, size_t& at, int most, int* digits) {
  while (at < text.size() && (text[at] < '0' || text[at] > '9')) ++at;
  int value = 0;
  int taken = 0;
  while (taken < most && at < text.size() && text[at] >= '0' && text[at] <= '9') {
    value = value * 10 + (text[at++] - '0');
    ++taken;
  }
  *digits = taken;
  return value;
}

void ReadDelayUntil(const std::string& text, WebSendFields& f) {
  size_t at = 0;
  int digits = 0;
  LocalTime t;
  t.year = static_cast<uint16_t>(TakeNumber(text, at, 4, &digits));
  if (digits == 0) return;
  t.month = static_cast<uint16_t>(TakeNumber(text, at, 2, &digits));
  t.day = static_cast<uint16_t>(TakeNumber(text, at, 2, &digits));
  t.hour = static_cast<uint16_t>(TakeNumber(text, at, 2, &digits));
  t.minute = static_cast<uint16_t>(TakeNumber(text, at, 2, &digits));
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour,
                t.minute);
  f.deferred = true;
  f.delayUntil = t;
  f.delayText = stamp;
}

// 1 when the text begins with a URL scheme other than a host and port
// ("mailto:", "data:", "javascript:"): a ":" before any "/", "?" or "#"
// that is not followed by a port number.
bool HasOtherScheme(const std::string& url) {
  const size_t stop = url.find_first_of(":/?#");
  if (stop == std::string::npos || url[stop] != ':') return false;
  size_t at = stop + 1;
  while (at < url.size() && url[at] >= '0' && url[at] <= '9') ++at;
  const bool port =
      at > stop + 1 && (at == url.size() || url[at] == '/' || url[at] == '?' || url[at] == '#');
  return !port;
}

// The continue link is put into the answer page as a link target, so only
// targets a browser follows without running anything are kept: http,
// https, a relative link, or the built-in "back" script.  A bare host name
// gets "http://" in front.
std::string CleanContinueUrl(std::string url) {
  size_t begin = 0;
  while (begin < url.size() && static_cast<unsigned char>(url[begin]) <= 0x20) ++begin;
  url.erase(0, begin);
  TrimTrailingBlanks(url);
  if (url.empty() || EqualsNoCase(url, kDefaultContinueUrl)) return kDefaultContinueUrl;
  const bool relative = url[0] == '/' || url[0] == '?' || url[0] == '#' ||
                        StartsWithNoCase(url, "./") || StartsWithNoCase(url, "../");
  if (!relative && !StartsWithNoCase(url, "http://") && !StartsWithNoCase(url, "https://")) {
    if (HasOtherScheme(url)) return kDefaultContinueUrl;
    url.insert(0, "http://");
  }
  if (url.size() > kContinueUrlKept) url.resize(kContinueUrlKept);
  return url;
}

// "SMPPOption_name=value" of every such parameter, joined with "; ".  The
// name reader counts from 1 (0 would give the first name twice).
std::string CollectSmppOptions(const WebRequest& r) {
  std::string options;
  char name[kOptionNameSize];
  for (int n = 1; GetRequestParameterName(r.text.c_str(), kSmppOptionPrefix, n, name, sizeof name);
       ++n) {
    std::string item = std::string(name) + "=" + Param(r, name, kFlagSize);
    if (!options.empty()) options += "; ";
    options += item;
    if (options.size() >= kSmppOptionsKept) {
      options.resize(kSmppOptionsKept);
      break;
    }
  }
  return options;
}

}  // namespace

int IsKnownRoute(const std::string& route) {
  for (int i = 1;; ++i) {
    const std::string key = "Modem" + std::to_string(i);
    const std::string link = ReadTolvaKey(key.c_str(), "", kHaldenOutSize);
    if (link.empty()) return 0;
    if (EqualsNoCase(route, link)) return 1;
    const std::string section = MakeLinkSectionName(link);
    const std::string routeName =
        ReadSettingText(SettingsFile::kTolva, section.c_str(), "RouteName", "", kHaldenOutSize);
    if (!routeName.empty() && EqualsNoCase(route, routeName)) return 1;
  }
}

namespace {

// Digits of `text` from `at`, `count` of them, as a number (0 when short).
int StampField(const char* text, size_t at, size_t count) {
  int value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Replaces the message by the text receipt of the stored message the id
// names.  Result 0 when the id is unknown.
int BuildReceipt(WebSendFields& f) {
  char smscId[kHaldenOutSize] = "";
  char account[kHaldenOutSize] = "";
  char sender[kHaldenOutSize] = "";
  char recipient[kHaldenOutSize] = "";
  char added[kHaldenOutSize] = "";
  if (!SMSCMessageIdGet2(kReceiptConnection, f.receiptMessageId.c_str(), smscId, account, sender,
                         recipient, added)) {
    DebugLog(kLogRealm, "Receipt Message id %s not found", f.receiptMessageId.c_str());
    return 0;
  }
  DebugLog(kLogRealm, "Receipt message id %s found for %s", smscId, f.receiptMessageId.c_str());

  // A receipt is a plain text whatever the request carried besides.
  f.binary = false;
  f.pid = 0;
  f.dcs = 0;
  f.udh.clear();
  f.sourcePort = 0;
  f.destPort = 0;
  if (!f.receiptDelivered && !f.receiptFailed && !f.receiptIntransit) f.receiptDelivered = true;
  const char* status = f.receiptDelivered ? "DELIVRD" : f.receiptIntransit ? "ENROUTE" : "REJECTD";
  const int error = f.receiptDelivered || f.receiptIntransit ? 0 : 999;

  // The stored time is 14 digits, "YYYYMMDDhhmmss"; an odd one reads as 0.
  const bool stamped = std::strlen(added) >= 12;
  const int subYear = stamped ? StampField(added, 0, 4) % 100 : 0;
  const int subMonth = stamped ? StampField(added, 4, 2) : 0;
  const int subDay = stamped ? StampField(added, 6, 2) : 0;
  const int subHour = stamped ? StampField(added, 8, 2) : 0;
  const int subMinute = stamped ? StampField(added, 10, 2) : 0;
  const LocalTime now = GetClockLocalTime();
  char text[512];
  std::snprintf(text, sizeof text,
                "id:%s sub:001 dlvrd:%03d submit date:%02d%02d%02d%02d%02d done "
                "date:%02d%02d%02d%02d%02d stat:%s err:%03X",
                smscId[0] ? smscId : "unknown", f.receiptDelivered ? 1 : 0, subYear, subMonth,
                subDay, subHour, subMinute, now.year % 100, now.month, now.day, now.hour,
                now.minute, status, static_cast<unsigned>(error));
  f.text = text;

  if (smscId[0]) f.receiptMessageId = smscId;
  // The stored account comes from this gateway's own records, but it is
  // still a directory name: the same rule as for LocalUser holds.
  if (account[0] && IsSafeLocalUser(account)) {
    f.localUser = std::string(account).substr(0, kLocalUserKept);
    f.inbound = true;
  }
  if (sender[0]) f.sender = sender;
  // The receipt goes once to the stored recipient.
  StringListClear(f.recipients);
  StringListAdd(f.recipients, recipient[0] ? recipient : "unknown");
  return 1;
}

// A binary message given as text with a user data header: the text becomes
// the user data after the header, UCS-2 units or GSM septets packed to
// line up after the header's fill bits.
void ConvertTextAfterHeader(WebSendFields& f) {
  if (UTF8StringRequiresUnicodeEncoding(f.text.c_str())) {
    f.dcs = MakeUcs2Dcs(f.dcs);
    DebugLog(kLogRealm, "SMS message must be submitted with Unicode");
    WriteDebugLog(kLogRealm, f.text.c_str());
    std::vector<uint16_t> units(f.text.size() + 1);
    Utf8ToUcs2(f.text.c_str(), units.data(), f.text.size());
    std::string hex;
    hex.reserve(4 * f.text.size());
    char unit[8];
    for (size_t i = 0; i < units.size() && units[i] != 0; ++i) {
      std::snprintf(unit, sizeof unit, "%04X", units[i]);
      hex += unit;
    }
    f.text = std::move(hex);
    return;
  }
  std::string septets(kMaxGsmSeptets, '\0');
  int count = 0;
  Utf8ToGsm(f.text.c_str(), septets.data(), &count);
  const int headerOctets = static_cast<int>(f.udh.size() / 2);
  std::string hex(2 * static_cast<size_t>(PackedSeptetOctets(count, headerOctets)) + 1, '\0');
  PackSeptetsToHex(septets.data(), count, hex.data(), hex.size(), headerOctets);
  hex.resize(std::strlen(hex.c_str()));
  f.text = std::move(hex);
}

// Which builder takes the request: the first kind whose parameter is there.
// (Names are matched as sent: a URL-encoded form sends "MMSFile[]" as
// "MMSFile%5B%5D".)
enum class SendKind {
  kRingTone,
  kPicture,
  kEms,
  kVoiceMail,
  kWapPushAdvanced,
  kWapPush,
  kMms,
  kMmsNotification,
  kWapBookmark,
  kOtaSettings,
  kPlainSms,
};

bool AnyNonEmpty(const WebRequest& r, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (!Param(r, name, 2).empty()) return true;
  }
  return false;
}

bool AnyPresent(const WebRequest& r, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    bool found = false;
    Param(r, name, 1, &found);
    if (found) return true;
  }
  return false;
}

// Every parameter name of the other kinds holds one of these words, and
// names are matched as they stand in the request: a request without any of
// them is a plain SMS, found in one pass instead of thirty lookups.
bool MayNameAnotherKind(const std::string& request) {
  static constexpr std::string_view kWords[] = {"ringtone", "picture", "ems", "voicemail",
                                                "wap",      "mms",     "ota"};
  for (size_t i = 0; i < request.size(); ++i) {
    const int c = ToLowerChar(static_cast<unsigned char>(request[i]));
    for (std::string_view word : kWords) {
      if (c != word[0] || request.size() - i < word.size()) continue;
      if (EqualsNoCase(std::string_view(request).substr(i, word.size()), word)) return true;
    }
  }
  return false;
}

SendKind ChooseSendKind(const WebRequest& r) {
  if (!MayNameAnotherKind(r.text)) return SendKind::kPlainSms;
  if (AnyNonEmpty(r, {"RingToneDataText", "RingToneDataFile", "RingToneDataURL"})) {
    return SendKind::kRingTone;
  }
  if (AnyNonEmpty(r,
                  {"PictureMessageDataText", "PictureMessageDataFile", "PictureMessageDataURL"})) {
    return SendKind::kPicture;
  }
  if (AnyNonEmpty(r, {"EMSText"})) return SendKind::kEms;
  if (AnyNonEmpty(r, {"VoiceMail"})) return SendKind::kVoiceMail;
  if (AnyNonEmpty(r, {"WAPPUSHADV_CONTENT_TYPE"})) return SendKind::kWapPushAdvanced;
  if (AnyNonEmpty(r, {"WAPURL"})) return SendKind::kWapPush;
  if (AnyPresent(r, {"MMSText", "MMSImageFile", "MMSFile[]", "MMSFile%5B%5D", "MMSFile"}))
    return SendKind::kMms;
  if (AnyNonEmpty(r, {"MMSURL", "MMSNotificationHeaders"})) return SendKind::kMmsNotification;
  if (AnyNonEmpty(r, {"WAPBookmark"})) return SendKind::kWapBookmark;
  if (ChooseOtaEntry(r) != OtaEntry::kNone) return SendKind::kOtaSettings;
  return SendKind::kPlainSms;
}

}  // namespace

int ReadWebSendFields(WebRequest& request, WebSendFields& f, std::string& reason) {
  const WebRequest& r = request;

  // Recipients: numbers and list names; the first ":port" is the
  // destination port.
  const size_t recipientSize = std::max(r.text.size(), kMinRecipientFieldSize);
  std::string field = Param(r, "Phone", recipientSize);
  const char* fieldName = "Phone";
  if (field.empty()) {
    field = Param(r, "PhoneNumber", recipientSize);
    fieldName = "PhoneNumber";
  }
  // A control character (a line break, a tab, a NUL) is no separator: a
  // number holding one is refused whole rather than cut into pieces that
  // each look like a number.
  const bool recipientControl =
      RequestParameterHoldsControl(r.text.c_str(), "Phone", recipientSize) == 1 ||
      RequestParameterHoldsControl(r.text.c_str(), fieldName, recipientSize) == 1;
  std::string portText;
  ExpandDistributionLists(r.user.c_str(), field, f.recipients, &portText);
  f.recipients = KeepRecipientsOnce(f.recipients);
  f.destPort = ParsePort(portText);
  DebugLog("Debug", "%u recipient entries", static_cast<unsigned>(StringListCount(f.recipients)));

  // Content: Text, else Data as hexadecimal.  Read whole, so that a text
  // beyond the field's size is refused rather than sent cut.
  bool textGiven = true;
  f.text = Param(r, "Text", recipientSize);
  if (f.text.empty()) {
    textGiven = false;
    f.text = Param(r, "Data", recipientSize);
    f.binary = true;
  }
  const bool textTooLong = f.text.size() >= kTextSize;
  f.udh = Param(r, "UDH", kUdhSize);
  if (!f.udh.empty()) f.binary = true;
  f.pid = static_cast<int>(ParseHexNumber(Param(r, "pid", kFlagSize).c_str()) & 0xFF);
  f.dcs = static_cast<int>(ParseHexNumber(Param(r, "dcs", kFlagSize).c_str()) & 0xFF);

  // Sender, its ":port" the source port; a forced sender list wins.
  f.sender = Param(r, "Sender", kSenderSize);
  if (f.sender.find(':') != std::string::npos) {
    std::string sourcePort;
    NormalizeRecipient(f.sender, &sourcePort);
    f.sourcePort = ParsePort(sourcePort);
  }
  if (!r.forcedSenders.empty() && !IsInCommaList(f.sender.c_str(), r.forcedSenders.c_str())) {
    f.sender = r.forcedSenders.substr(0, r.forcedSenders.find(','));
  }

  f.validity = Param(r, "Validity", kValiditySize);
  f.serviceType = Param(r, "ServiceType", kInfoSize);
  f.billingInfo = Param(r, "BillingInfo", kInfoSize);
  f.acctInfo = Param(r, "AcctInfo", kInfoSize);
  f.smscRoute = Param(r, "SMSCRoute", kInfoSize);
  f.replyRequested = BoolParam(r, "ReplyRequested");
  bool receiptFound = false;
  f.receiptRequested = BoolParamEither(r, "Receipt", "ReceiptRequested", &receiptFound);
  if (!receiptFound) {
    thread_local KeptSetting receiptDefault;
    f.receiptRequested =
        ParseBoolSetting(
            ReadKeptTolvaKey(receiptDefault, "ReceiptRequested", "", kFlagSize).c_str()) != 0;
  }
  f.receiptDelivered = BoolParam(r, "ReceiptDelivered");
  f.receiptFailed = BoolParam(r, "ReceiptFailed");
  f.receiptIntransit = BoolParam(r, "ReceiptIntransit");
  f.receiptMessageId = Param(r, "ReceiptMessageId", kInfoSize);
  bool inboundFound = false;
  const bool inbound = BoolParamEither(r, "InboundMessage", "InboundMsg", &inboundFound);
  std::string localUser = Param(r, "LocalUser", kFlagSize).substr(0, kLocalUserKept);
  if (!IsSafeLocalUser(localUser)) localUser.clear();
  if (!localUser.empty()) {
    f.localUser = localUser;
  } else if (inbound) {
    f.localUser = kInboundTarget;
  }
  f.inbound = !f.localUser.empty();

  // Explicit ports replace those of the sender and recipients; any port
  // means 16-bit application port addressing.
  const uint16_t sourcePort = ParsePort(Param(r, "SourcePort", kFlagSize));
  const uint16_t destPort = ParsePort(Param(r, "DestPort", kFlagSize));
  if (sourcePort != 0) f.sourcePort = sourcePort;
  if (destPort != 0) f.destPort = destPort;
  if (f.sourcePort != 0 || f.destPort != 0) {
    char header[32];
    std::snprintf(header, sizeof header, "060504%04X%04X", f.destPort, f.sourcePort);
    f.udh = header;
    f.binary = true;
  }

  ReadDelayUntil(Param(r, "DelayUntil", kFlagSize), f);
  f.viewXml = !Param(r, "OTA_SUBMIT_VIEWXML", kFlagSize).empty();
  f.continueUrl = CleanContinueUrl(Param(r, "ContinueURL", kFlagSize));

  const std::string charset = Param(r, "charset", kFlagSize);
  if (textGiven && !charset.empty() && !EqualsNoCase(charset, "utf-8")) {
    const unsigned codePage = GetCodePageForCharset(charset.c_str());
    if (codePage != 0) {
      std::string converted = f.text;
      converted.resize(kTextSize, '\0');
      if (CodePageToUtf8(converted.data(), converted.size(), codePage) >= 0) {
        converted.resize(std::strlen(converted.c_str()));
        f.text = std::move(converted);
      }
    }
  }

  // Validation, the first failure giving the reason.
  if (!f.receiptMessageId.empty() && !BuildReceipt(f)) {
    reason = kNoReceiptReason;
    return 0;
  }
  if (recipientControl || (StringListCount(f.recipients) == 0 && !f.viewXml)) {
    reason = kNoRecipientReason;
    return 0;
  }
  if (textTooLong) {
    reason = kTextTooLongReason;
    return 0;
  }
  if (!f.smscRoute.empty() && !IsKnownRoute(f.smscRoute)) {
    reason = kUnknownRouteReason + f.smscRoute;
    return 0;
  }
  f.smppOptions = CollectSmppOptions(r);
  if (!IsHexText(f.udh)) {
    reason = kBadUdhReason;
    return 0;
  }
  if (f.binary && !IsHexText(f.text)) {
    if (f.udh.empty()) {
      reason = kBadDataReason;
      return 0;
    }
    ConvertTextAfterHeader(f);
  }
  return 1;
}

void ConvertCharsetToUtf8(std::string& text, const std::string& charset) {
  if (text.empty() || charset.empty() || EqualsNoCase(charset, "utf-8")) return;
  const unsigned codePage = GetCodePageForCharset(charset.c_str());
  if (codePage == 0) return;
  // A byte becomes at most three of UTF-8, and the converter writes only
  // while 8 bytes of room remain.
  std::string converted = text;
  converted.resize(text.size() * 4 + 16, '\0');
  if (CodePageToUtf8(converted.data(), converted.size(), codePage) < 0) return;
  converted.resize(std::strlen(converted.c_str()));
  text = std::move(converted);
}

void SendInvalidParameterPage(WebRequest& request, const std::string& reason) {
  DebugLog("ThreadProcessConnection", "%s", reason.c_str());
  // The reason may quote the client's own input (an unknown route name):
  // the page escapes it.
  SendHtmlErrorPage(request, "400 Bad Request", "Invalid Parameter", "Error:  Invalid Parameter",
                    reason);
}

void ProcessWebSendRequest(WebRequest& request) {
  WebSendFields fields;
  std::string reason;
  if (!ReadWebSendFields(request, fields, reason)) {
    SendInvalidParameterPage(request, reason);
    return;
  }
  const SendKind kind = ChooseSendKind(request);
  switch (kind) {
    case SendKind::kWapPushAdvanced:
      return SendWapPushAdvanced(request, fields);
    case SendKind::kWapPush:
      return SendWapPushSiSl(request, fields);
    case SendKind::kWapBookmark:
      return SendWapBookmark(request, fields);
    case SendKind::kOtaSettings:
      return SendOtaSettings(request, fields, ChooseOtaEntry(request));
    case SendKind::kPicture:
      return SendPictureMessage(request, fields);
    case SendKind::kEms:
      return SendEmsText(request, fields);
    case SendKind::kVoiceMail:
      return SendVoiceMail(request, fields);
    case SendKind::kMms:
      return SendMms(request, fields);
    case SendKind::kMmsNotification:
      return SendMmsNotification(request, fields);
    case SendKind::kRingTone:
      return SendRingtone(request, fields);
    case SendKind::kPlainSms:
      return SendPlainSms(request, fields);
  }
}

int MakeUcs2Dcs(int dcs) {
  if ((dcs & 0xC0) == 0x00 || (dcs & 0xC0) == 0xC0 || (dcs & 0xF0) == 0x40) return dcs | 0x08;
  return 0x08;
}

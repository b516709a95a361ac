// Accounting pre-authorisation and event notices over HTTP and the reading
// of the service's replies; kept connections go to core/base/http_pool.h.
#include "core/accounts/accounting_callbacks.h"

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "core/accounts/account_settings.h"
#include "core/base/debug_log.h"
#include "core/base/http_client.h"
#include "core/base/http_pool.h"
#include "core/base/placeholders.h"
#include "core/base/recipients.h"
#include "core/base/settings_keys.h"
#include "core/base/sms_charsets.h"
#include "core/base/text_utils.h"
#include "core/queue/queue_settings.h"
#include "outside/halden/halden.h"

namespace {

constexpr uint32_t kResponseSeconds = 20;
constexpr size_t kMaxOptionPartChars = 99;
// One less than kAccountingValueSize, so the longest value ReplyValue returns still fits an out
// buffer with its NUL.
constexpr size_t kMaxReturnedChars = 100;
constexpr int kMaxRecipientsInOneRequest = 100;
constexpr size_t kMaxRecipientChars = 499;

// A request being built and its limit.
struct Request {
  std::string text;
  // The text stays one byte below this; 0 lets nothing in.
  size_t maxBytes;
};

// Appends within the request limit.  A cut never leaves half a "%XX" escape.
void Append(Request& r, std::string_view part) {
  std::string& request = r.text;
  // The test for 0 comes first because `maxBytes - 1` is unsigned and would wrap to a huge limit.
  if (r.maxBytes == 0 || request.size() >= r.maxBytes - 1) return;
  size_t room = r.maxBytes - 1 - request.size();
  if (part.size() <= room) {
    request.append(part);
    return;
  }
  std::string_view cut = part.substr(0, room);
  size_t percent = cut.rfind('%');
  // A "%" among the last two bytes of the cut starts an escape that lost its end. With room for 4
  // bytes, "ab%20c" is first cut to "ab%2"; the "%" is 2 bytes from the end, so only "ab" goes in.
  // With room for 5, "ab%20" stays whole.
  if (percent != std::string_view::npos && cut.size() - percent < 3) cut = cut.substr(0, percent);
  request.append(cut);
}

// "&name=" and the encoded value, when the value is not empty.
void AppendField(Request& request, const char* name, std::string_view value) {
  if (value.empty()) return;
  Append(request, name);
  Append(request, UrlEncodeValue(value));
}

void AppendHexField(Request& request, const char* name, int value) {
  // Zero is left out of the query like an empty text. Other values go out in upper-case
  // hexadecimal without a prefix: 245 becomes "F5".
  if (value == 0) return;
  char text[16];
  std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(value));
  Append(request, name);
  Append(request, text);
}

// "SMPPOption_name=value;..." items as "&name=value".
void AppendOptions(Request& request, std::string_view options) {
  // The prefix must match in exact case, and other items are skipped: "SMPPOption_tag=5; other=1"
  // adds just "&tag=5".
  static constexpr std::string_view kPrefix = "SMPPOption_";
  size_t at = 0;
  while (at < options.size()) {
    size_t end = options.find(';', at);
    if (end == std::string_view::npos) end = options.size();
    std::string_view item = options.substr(at, end - at);
    // For the last item this is one past the end, which stops the loop.
    at = end + 1;
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (item.size() <= kPrefix.size() || item.substr(0, kPrefix.size()) != kPrefix) continue;
    item.remove_prefix(kPrefix.size());
    size_t equals = item.find('=');
    if (equals == std::string_view::npos) continue;
    // Name and value are cut before they are encoded, so 99 bytes bound the raw text, and the
    // encoded form may be longer.
    std::string_view name = item.substr(0, std::min(equals, kMaxOptionPartChars));
    std::string_view value = item.substr(equals + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    value = value.substr(0, kMaxOptionPartChars);
    // An item such as "SMPPOption_=5" has passed the prefix test but would give a parameter
    // without a name.
    if (name.empty()) continue;
    Append(request, "&");
    Append(request, UrlEncodeValue(name));
    Append(request, "=");
    Append(request, UrlEncodeValue(value));
  }
}

// The message data as the service sees it: 7-bit and UCS-2 data handed over
// as hexadecimal is reported as decoded text.
void MessageData(const AccountingMessage& m, std::string& data, bool& binary) {
  // This copy stands for plain text and for binary data in neither alphabet; the latter stays
  // hexadecimal with `binary` true, which makes the request say "&Binary=1" and use "&Data=".
  data.assign(m.data);
  binary = m.binary != 0;
  if (!binary) return;
  const bool gsm = IsGsmAlphabetDcs(m.dcs) != 0;
  const bool ucs2 = !gsm && IsUcs2Dcs(m.dcs) != 0;
  if (!gsm && !ucs2) return;
  std::string hex(m.data);
  // Room for the longer UTF-8 form: a UCS-2 unit is four hex digits and becomes at most three
  // bytes.
  std::vector<char> text(hex.size() * 2 + 64, '\0');
  // A user data header of n octets takes 8n bits, and 8n mod 7 equals n mod 7, so the last
  // argument tells how many bits into a septet the header ends. A header of 12 hex digits is 6
  // octets and gives 6.
  int length = gsm ? HexSeptetsToUtf8(hex.c_str(), text.data(), text.size(),
                                      static_cast<int>(m.udh.size() / 2) % 7)
                   : Ucs2HexToUtf8(hex.c_str(), text.data(), text.size());
  // When the conversion gives nothing or fails, the data becomes empty and is no longer marked
  // binary, so the request carries neither "&Text=" nor "&Data=".
  data.assign(text.data(), length > 0 ? static_cast<size_t>(length) : 0);
  binary = false;
}

// Copies what follows `key` in the reply: up to 100 bytes, ending at a byte
// below 0x20, "<" or ">" (or, with `chargeOnly`, at anything but digits and
// dots).  Result 1 when the key is there.
int ReplyValue(const char* body, const char* key, bool chargeOnly, std::string& value) {
  // Cleared before the search, so a caller can use one string for several keys without seeing the
  // value of the last one. Result 1 can still come with an empty value, when the key is followed
  // at once by an ending byte.
  value.clear();
  const char* p = FindTextAfter(body, key);
  if (p == nullptr) return 0;
  if (!chargeOnly) p = SkipSpaces(p);
  while (*p != '\0' && value.size() < kMaxReturnedChars) {
    // Unsigned, because bytes from 0x80 up in UTF-8 text would be negative in a signed char and
    // end the value as if below 0x20.
    unsigned char c = static_cast<unsigned char>(*p);
    if (chargeOnly ? !((c >= '0' && c <= '9') || c == '.') : (c < 0x20 || c == '<' || c == '>'))
      break;
    value += *p++;
  }
  return 1;
}

void CopyOut(char* buffer, const std::string& value) {
  // Null means the caller does not want this value. Any other buffer must hold
  // kAccountingValueSize bytes, since its real size is not known here.
  if (buffer == nullptr) return;
  std::snprintf(buffer, kAccountingValueSize, "%s", value.c_str());
}

// 1 when `route` is a configured link, by name or by its section's
// `RouteName`, ignoring case.
int RouteNamesLink(const std::string& route) {
  // The links are read as "Modem1", "Modem2" and so on; the first number without a value ends the
  // search, so links after a gap in the numbering are not found.
  for (int n = 1;; ++n) {
    std::string key = "Modem" + std::to_string(n);
    std::string link = ReadTolvaKey(key.c_str());
    if (link.empty()) return 0;
    if (strcasecmp(link.c_str(), route.c_str()) == 0) return 1;
    const std::string routeName = ReadSettingText(
        SettingsFile::kTolva, MakeLinkSectionName(link).c_str(), "RouteName", "", 256);
    if (!routeName.empty() && strcasecmp(routeName.c_str(), route.c_str()) == 0) return 1;
  }
}

// The "SMSCRoute=" of a reply, trailing blanks cut.  Result 1 with a route
// that names a link; 0 (logged under `realm`) otherwise.
int ReplyRoute(const char* body, const char* realm, std::string& route) {
  if (ReplyValue(body, "SMSCRoute=", false, route) == 0) return 0;
  TrimTrailingBlanks(route);
  // A missing or blank route gives 0 without a log line; just a name that matches no link is
  // logged.
  if (route.empty()) return 0;
  if (RouteNamesLink(route) == 1) return 1;
  DebugLog(realm, "Unknown smscRoute=%s", route.c_str());
  route.clear();
  return 0;
}

// The body of an accepted reply, NUL-terminated.
const char* ReplyBody(const HttpResult& reply) {
  // The pointer leads into the text held for `reply`, so `reply` must outlive its use.
  return reply.Text() + reply.headerLength;
}

}  // namespace

AccountingService AccountingServiceOfSettings() {
  AccountingService service;
  // A view of the settings string, not a copy: the record must stay unchanged while the service is
  // in use. `maxRequestBytes` is not set here and keeps its default.
  service.url = gAccountSettings.smsAccountingURL;
  service.keepAlive = gAccountSettings.accountingKeepAlive != 0;
  service.totalSeconds = gAccountSettings.accountingCallbackTimeout;
  service.stop = gAccountSettings.stop;
  return service;
}

int SendAccountingRequest(const AccountingService& service, const std::string& url,
                          HttpResult& reply) {
  HttpRequest request;
  request.url = url;
  request.idleSeconds = kResponseSeconds;
  request.totalSeconds = service.totalSeconds;
  request.stop = service.stop;
  return RetrieveURLPooled(request, reply, service.keepAlive);
}

std::string BuildAccountingRequest(const AccountingMessage& m, int preAuth, uint32_t messageCount) {
  return BuildAccountingRequest(AccountingServiceOfSettings(), m, preAuth, messageCount);
}

std::string BuildAccountingRequest(const AccountingService& service, const AccountingMessage& m,
                                   int preAuth, uint32_t messageCount) {
  Request request{std::string(), service.maxRequestBytes};
  Append(request, service.url);
  // The base URL may bring a query of its own, which the fields then continue.
  Append(request, service.url.find('?') != std::string_view::npos ? "&" : "?");
  Append(request, preAuth ? "PreAuth=Yes&Type=" : "Type=");
  Append(request, m.type);
  AppendField(request, "&From=", m.account);
  AppendField(request, "&To=", m.recipient);
  if (!preAuth) AppendField(request, "&MessageID=", m.messageId);
  if (preAuth) Append(request, "&MsgCount=" + std::to_string(messageCount));
  AppendField(request, "&SubmitIP=", m.submitAddress);
  if (preAuth) AppendField(request, "&SMSCRoute=", m.route);
  AppendField(request, "&Sender=", m.sender);
  std::string data;
  bool binary = false;
  // Must run before the fields below, because it decides whether "&Binary=1" is sent and whether
  // the data is named "Data" or "Text".
  MessageData(m, data, binary);
  if (binary) Append(request, "&Binary=1");
  AppendHexField(request, "&PID=", m.pid);
  AppendHexField(request, "&DCS=", m.dcs);
  AppendField(request, "&UDH=", m.udh);
  AppendField(request, "&ServiceType=", m.serviceType);
  AppendField(request, "&Validity=", m.validity);
  AppendField(request, binary ? "&Data=" : "&Text=", data);
  if (m.receiptRequested != 0) Append(request, "&ReceiptRequested=Yes");
  if (!preAuth) {
    AppendField(request, "&SMSCRoute=", m.route);
    AppendField(request, "&SMSCMsgId=", m.smscMessageId);
    AppendField(request, "&SMSCReceiptMsgId=", m.receiptMessageId);
    AppendField(request, "&SMSCReceiptMsgIdOrig=", m.receiptMessageIdOrig);
    AppendField(request, "&SMSCName=", m.linkName);
    AppendField(request, "&Status=", m.status);
  }
  AppendField(request, "&AcctInfo=", m.accountingText);
  if (!preAuth) {
    AppendField(request, "&RouteCharge=", m.routeCharge);
    AppendField(request, "&UserData=", m.userData);
  }
  // Fields are added until the limit is reached, so the options, being last, are the first to be
  // lost when a long message fills the request.
  AppendOptions(request, m.options);
  // The text is a member of a local, which a plain return would copy.
  return std::move(request.text);
}

int ParseAccountingReplyStatus(const char* reply) {
  int result = 0;
  const char* code = FindTextAfter(reply, "SMPPErrorCode=");
  if (code != nullptr) {
    // Decimal, or hexadecimal after an "x" ("0x4F").
    code = SkipSpaces(code);
    // 64 bits wide so that one more digit cannot overflow: the value is at most UINT32_MAX before
    // each step, and 16 times that plus 15 still fits.
    uint64_t value = 0;
    unsigned base = 10;
    bool tooLarge = false;
    for (;; ++code) {
      char c = *code;
      unsigned digit = 0;
      if (c == 'x' || c == 'X') {
        // The zero before the "x" is dropped and the base changes. "0x4F" runs 0, then base 16,
        // then 4, then 4 * 16 + 15 = 79.
        value = 0;
        base = 16;
        continue;
      }
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
        digit = static_cast<unsigned>(HexDigitValue(static_cast<unsigned char>(c)));
      } else {
        break;
      }
      value = value * base + digit;
      if (value > UINT32_MAX) {
        tooLarge = true;
        // Keeps the following digits from overflowing; `tooLarge` alone decides the result from
        // here on, so 4294967296 gives 88 and not 0.
        value = 0;
      }
    }
    // A code that does not fit a command_status is no acceptance: one that
    // wrapped round to 0 would let the message through.
    result = tooLarge ? kAccountingThrottled : static_cast<int>(static_cast<uint32_t>(value));
  }
  // Looked at just when the code is absent or 0, so a specific error code wins over the general
  // denial.
  if (result == 0 && FindText(reply, "PreAuth=Deny") != nullptr) result = kAccountingThrottled;
  return result;
}

int SMSAccountingPreAuth(const AccountingMessage& message, uint32_t messageCount, char* route,
                         char* charge, char* userData, std::string* reason) {
  // Emptied before any return, so the caller can read the buffers whatever the result;
  // SMSAccountingPreAuthEach passes uninitialised arrays and relies on this.
  CopyOut(route, "");
  CopyOut(charge, "");
  CopyOut(userData, "");
  if (reason != nullptr) reason->clear();
  if (gAccountSettings.smsAccountingURL.empty()) return 0;
  const AccountingService service = AccountingServiceOfSettings();
  std::string url = BuildAccountingRequest(service, message, 1, messageCount);
  HttpResult reply;
  // The answer while no reply has been read: a service that cannot be reached refuses the message.
  int result = kAccountingThrottled;
  if (SendAccountingRequest(service, url, reply) == 0) {
    if (reason != nullptr) {
      *reason = "Error from Accounting Callback";
      if (!reply.errorText.empty()) *reason += " -- " + reply.errorText;
    }
    return result;
  }
  const char* body = ReplyBody(reply);
  result = ParseAccountingReplyStatus(body);
  std::string value;
  if (result != 0 && reason != nullptr) {
    *reason = ReplyValue(body, "RejectMessage=", false, value) == 1 && !value.empty()
                  ? value
                  : "Request rejected by accounting callback";
  }
  // Charge, user data and route are taken from the reply even when it refuses the message.
  if (charge != nullptr && ReplyValue(body, "RouteCharge=", true, value) == 1)
    CopyOut(charge, value);
  if (userData != nullptr && ReplyValue(body, "UserData=", false, value) == 1)
    CopyOut(userData, value);
  if (route != nullptr && ReplyRoute(body, "SMSAccountingPreAuth", value) == 1)
    CopyOut(route, value);
  return result;
}

int SMSAccountingPreAuthEach(const AccountingMessage& message, StringList& recipients,
                             uint32_t totalCount, StringList* routes, StringList* charges,
                             StringList* userData, std::string* reason) {
  if (gAccountSettings.smsAccountingURL.empty()) return 0;
  int count = StringListCount(recipients);
  AccountingMessage each = message;
  if (ParseBoolSetting(ReadTolvaKey("SMSAccountingPreAuthPerRecip", "No").c_str()) != 0) {
    // An empty list must not divide by zero. For example, 6 messages to 3 recipients ask for 2
    // each.
    uint32_t perRecipient = count > 0 ? totalCount / static_cast<uint32_t>(count) : 0;
    int result = 0;
    for (int i = 0; i < count && result == 0; ++i) {
      // `each.recipient` is a view, so this copy must live until the request has been built.
      std::string recipient = StringListGet(recipients, i);
      each.recipient = recipient;
      char route[kAccountingValueSize];
      char charge[kAccountingValueSize];
      char data[kAccountingValueSize];
      result = SMSAccountingPreAuth(each, perRecipient, route, charge, data, reason);
      // Appended for the refusing recipient too, and the loop then ends. Entries line up with the
      // recipients by index, but the lists can be shorter than the recipient list.
      if (routes != nullptr) StringListAdd(*routes, route);
      if (charges != nullptr) StringListAdd(*charges, charge);
      if (userData != nullptr) StringListAdd(*userData, data);
    }
    return result;
  }
  std::string to;
  // With more recipients `to` stays empty, which leaves "To" out of the query; the service still
  // gets the full message count.
  if (count <= kMaxRecipientsInOneRequest) {
    for (int i = 0; i < count; ++i) {
      const char* recipient = SkipSpaces(StringListGet(recipients, i));
      if (!to.empty()) to += ",";
      to.append(recipient, strnlen(recipient, kMaxRecipientChars));
    }
  }
  each.recipient = to;
  // One answer for the whole list has no values per recipient, so the three lists stay as they
  // were.
  return SMSAccountingPreAuth(each, totalCount, nullptr, nullptr, nullptr, reason);
}

void SMSAccountingCallback(const AccountingMessage& message, char* route) {
  if (gAccountSettings.smsAccountingURL.empty()) return;
  const AccountingService service = AccountingServiceOfSettings();
  std::string url = BuildAccountingRequest(service, message, 0, 0);
  HttpResult reply;
  // The request is sent for every event; the tests after it just decide whether the reply's route
  // is used. Otherwise `route` keeps what the caller had in it.
  if (SendAccountingRequest(service, url, reply) == 1 && route != nullptr &&
      message.type == kAccountingSend &&
      (gQueueSettings.useRouteQueues == 0 || message.route.empty())) {
    std::string value;
    if (ReplyRoute(ReplyBody(reply), "SMSAccountingCallback", value) == 1) CopyOut(route, value);
  }
}

void SMSAccountingCallbackStatus(const AccountingMessage& message, char* statusText) {
  AccountingMessage event = message;
  // Status and link name come from `statusText` alone; what the message held for them is dropped,
  // also when `statusText` is null.
  event.status = "";
  event.linkName = "";
  if (statusText != nullptr) {
    char* separator = std::strstr(statusText, " -- ");
    if (separator != nullptr) {
      *separator = '\0';
      // Skips the four characters of the separator: "Failed -- link1" gives status "Failed" and
      // link "link1". Both are views into `statusText`, which must stay in place until the event
      // is reported.
      event.linkName = SkipSpaces(separator + 4);
    }
    event.status = statusText;
  }
  SMSAccountingCallback(event, nullptr);
}

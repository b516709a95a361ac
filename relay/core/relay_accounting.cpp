// Pre-authorisation and notices to the accounting service
// (relay_accounting.h).
#include "relay/core/relay_accounting.h"

#include "core/accounts/accounting_callbacks.h"
#include "core/base/debug_log.h"
#include "core/base/http_client.h"
#include "core/base/http_pool.h"
#include "core/base/placeholders.h"
#include "core/base/text_utils.h"
#include "relay/core/addressing.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_settings.h"
#include "relay/core/relay_threads.h"

namespace {

// The longest MMS request URL Send lets out; a longer one is cut at its end rather than refused.
constexpr size_t kMmsUrlLimit = 32767;
constexpr size_t kSmsRequestBytes = 1024;
constexpr uint32_t kReplySeconds = 20;
// Counts bytes of the text after "RejectMessage=", so fewer characters fit when the service
// answers in a multi-byte encoding.
constexpr size_t kRejectionLimit = 100;
constexpr char kRejected[] = "Message rejected";
constexpr char kUnsupported[] = "Unsupported recipient";

std::string Enc(std::string_view value) {
  return UrlEncodeValue(value);
}

// Result `url` ending where the first "name=value" can follow: "billing" becomes "billing?", while
// "billing?k=1" becomes "billing?k=1&". A query already in the configured URL therefore survives.
std::string Base(const std::string& url) {
  return url + (url.find('?') == std::string::npos ? "?" : "&");
}

// "&name=value" for each configured header the request carries.
std::string ExtraHeaders(const char* request) {
  // With "X-Plan, X-Cell" configured and only "X-Cell: 7" in the request, the result is
  // "&X-Cell=7". Names with no value in the request leave no empty parameter behind, and a null
  // request gives an empty text.
  std::string out;
  if (request == nullptr) return out;
  std::string_view names = gRelaySettings.accountingExtraHeaders;
  while (!names.empty()) {
    size_t comma = names.find(',');
    std::string_view name = names.substr(0, comma);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (!name.empty()) {
      // The lookup takes the name with its colon and writes into this fixed buffer, whose size
      // bounds what one header can add to the URL.
      char value[500] = "";
      const std::string header = std::string(name) + ":";
      if (GetHttpHeaderValue(request, header.c_str(), value, sizeof value) > 0)
        out += "&" + Enc(name) + "=" + Enc(value);
    }
    if (comma == std::string_view::npos) break;
    names.remove_prefix(comma + 1);
  }
  return out;
}

// Sends `url`; result 1 with the body when the service answered.
int Send(bool usePool, std::string url, size_t limit, std::string& body) {
  // The cut takes the tail first: BuildMMSAccountingURL puts the extra headers last and the size
  // before them, so sender and recipients are the last to suffer.
  if (url.size() > limit) url.resize(limit);
  HttpRequest request;
  request.url = url;
  request.idleSeconds = kReplySeconds;
  request.totalSeconds = kReplySeconds;
  // The request watches the relay's shared stop flag, so a slow service need not hold a stopping
  // relay for the full wait.
  request.stop = &gRelayStopFlag;
  HttpResult result;
  if (!RetrieveURLPooled(request, result, usePool)) {
    DebugLog("MMSAccounting", "request failed: %s", result.errorText.c_str());
    return 0;
  }
  // Copied because `result` ends with this function. On failure `body` is left as the caller had
  // it; the HTTP status is not looked at here.
  body = std::string(result.Body());
  return 1;
}

// 1 unless the reply refuses; `rejection` then holds its text.
int JudgeReply(const std::string& body, std::string& rejection) {
  // Silence counts as consent: an empty body or an unrelated page allows the message, and only the
  // denial text, in either case and anywhere in the body, refuses it.
  if (FindTextNoCase(body, "PreAuth=Deny") == std::string::npos) return 1;
  rejection = kRejected;
  size_t at = FindTextNoCase(body, "RejectMessage=");
  if (at == std::string::npos) return 0;
  // 14 is the length of "RejectMessage=" and must change with it.
  std::string_view rest = std::string_view(body).substr(at + 14);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  std::string text;
  for (char c : rest) {
    // The text ends at the first control character, so "RejectMessage= No credit" followed by a
    // line break gives "No credit". The cast keeps bytes from 0x80 up, which a signed char would
    // make negative and so end the text early.
    if (static_cast<unsigned char>(c) < 0x20 || text.size() >= kRejectionLimit) break;
    text += c;
  }
  // An empty text would tell the sender nothing.
  if (!text.empty()) rejection = text;
  return 0;
}

// The part of `recipients` before its first deny suffix, or empty without one. It runs from the
// very start, so it names one address only when given a single entry; the result points into the
// caller's text and must not outlive it.
std::string_view DeniedEntry(std::string_view recipients) {
  size_t at = FindTextNoCase(recipients, kRouteDeny);
  if (at == std::string_view::npos) return {};
  return recipients.substr(0, at);
}

// Turns "Cc: +4412" into "+4412". At most one prefix is dropped, and the address is limited to 499
// bytes.
std::string StripListPrefix(std::string_view entry) {
  while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
  for (std::string_view prefix : {"TO:", "CC:", "BCC:"}) {
    if (StartsWithNoCase(entry, prefix)) {
      entry.remove_prefix(prefix.size());
      while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
      break;
    }
  }
  return std::string(entry.substr(0, 499));
}

}  // namespace

// Builds the query for both kinds of request. A pre-authorisation splits `recipients` at its
// commas and carries the message count; a notice treats it as one address and carries the message
// id and connection instead. Empty values are left out altogether rather than sent as empty
// parameters.
std::string BuildMMSAccountingURL(bool preAuth, std::string_view type, std::string_view from,
                                  std::string_view recipients, std::string_view messageId,
                                  uint32_t messageCount, uint32_t size, std::string_view connection,
                                  std::string_view vaspSender, const char* request) {
  std::string url = Base(gRelaySettings.mmsAccountingURL);
  url += preAuth ? "PreAuth=Yes&Type=" : "Type=";
  // Unlike the other values the type is not encoded, so callers must pass a word that can stand in
  // a query as it is, such as "MMSOut".
  url += std::string(type);
  const std::string_view bareVaspSender = WithoutRoutingSuffix(vaspSender);
  // For a VASP account the account name goes to VASPIN and the address it sends as becomes From;
  // for other senders From is the sender itself and that address goes to VaspSender.
  if (IsVaspAccount(from)) {
    if (!bareVaspSender.empty()) url += "&From=" + Enc(bareVaspSender);
    // Skips the five characters in front of the account name. This relies on IsVaspAccount having
    // accepted `from`, since substr throws when the text is shorter.
    url += "&VASPIN=" + Enc(from.substr(5));
    if (!preAuth && !connection.empty()) url += "&VASP=" + Enc(connection);
  } else {
    if (!from.empty()) url += "&From=" + Enc(from);
    if (!preAuth && !connection.empty()) url += "&VASP=" + Enc(connection);
    if (!bareVaspSender.empty()) url += "&VaspSender=" + Enc(bareVaspSender);
  }
  if (preAuth) {
    // `to` and `vasp` grow in step, one comma per further entry in both, so the service can pair
    // them by position. "a" routed to the VASP "peer" followed by a plain "b" gives "a,b" and
    // "peer,": the empty second place says that "b" has no VASP.
    std::string to;
    std::string vasp;
    bool anyVasp = false;
    size_t entries = 0;
    for (std::string_view list = recipients; !list.empty();) {
      size_t comma = list.find(',');
      std::string_view one = list.substr(0, comma);
      if (entries++ > 0) {
        to += ',';
        vasp += ',';
      }
      to += std::string(WithoutRoutingSuffix(one));
      size_t at = FindTextNoCase(one, kRouteVaspPrefix);
      if (at != std::string_view::npos) {
        // 11 must stay the length of kRouteVaspPrefix, so that only the name after it is taken.
        vasp += std::string(one.substr(at + 11));
        anyVasp = true;
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    if (!to.empty()) url += "&To=" + Enc(to);
    // Without a single VASP route the list would be nothing but commas, so it is not sent.
    if (anyVasp) url += "&VASP=" + Enc(vasp);
    url += "&MsgCount=" + std::to_string(messageCount);
  } else {
    const std::string_view to = WithoutRoutingSuffix(recipients);
    if (!to.empty()) url += "&To=" + Enc(to);
    if (!messageId.empty()) url += "&MessageID=" + Enc(messageId);
  }
  // Zero means the size is not known or does not apply, and the parameter is dropped.
  if (size != 0) url += "&Size=" + std::to_string(size);
  url += ExtraHeaders(request);
  return url;
}

// The deny suffix is checked before the URL setting, so unsupported recipients are refused even
// with accounting off. After that an unset URL allows everything, and otherwise the service's
// reply decides. `rejection` is written only on a refusal.
int MMSAccountingPreAuth(std::string_view type, std::string_view from, std::string_view recipients,
                         uint32_t messageCount, uint32_t size, std::string_view vaspSender,
                         const char* request, std::string& rejection) {
  if (FindTextNoCase(recipients, kRouteDeny) != std::string_view::npos) {
    rejection = kUnsupported;
    if (recipients.find(',') == std::string_view::npos)
      rejection += " - " + std::string(DeniedEntry(recipients));
    return 0;
  }
  if (gRelaySettings.mmsAccountingURL.empty()) return 1;
  const std::string url = BuildMMSAccountingURL(true, type, from, recipients, "", messageCount,
                                                size, "", vaspSender, request);
  std::string body;
  // No answer is a refusal: while the service is down, messages needing this check are not
  // accepted.
  if (!Send(gRelaySettings.accountingKeepAlive != 0, url, kMmsUrlLimit, body)) {
    rejection = kRejected;
    return 0;
  }
  return JudgeReply(body, rejection);
}

// Checks each entry by itself before joining them, so that the rejection can name the denied
// address even in a list of several, which MMSAccountingPreAuth does only for a single recipient.
// One denied entry refuses the whole message, before any request is made.
int MMSAccountingPreAuthList(std::string_view type, std::string_view from,
                             const std::string* entries, size_t count, uint32_t messageCount,
                             uint32_t size, std::string_view vaspSender, const char* request,
                             std::string& rejection) {
  std::string joined;
  // A null `entries` is taken as an empty list, whatever `count` says.
  for (size_t i = 0; i < count && entries; ++i) {
    const std::string address = StripListPrefix(entries[i]);
    if (FindTextNoCase(address, kRouteDeny) != std::string::npos) {
      rejection = std::string(kUnsupported) + " - " + std::string(DeniedEntry(address));
      return 0;
    }
    if (!joined.empty()) joined += ',';
    joined += address;
  }
  if (gRelaySettings.mmsAccountingURL.empty()) return 1;
  return MMSAccountingPreAuth(type, from, joined, messageCount, size, vaspSender, request,
                              rejection);
}

// Sends in the caller's thread and returns when the reply or the timeout comes, so a slow service
// delays the caller. A failure is logged by Send and not reported back.
void MMSAccountingCallback(std::string_view type, std::string_view from, std::string_view to,
                           std::string_view messageId, uint32_t size, std::string_view connection,
                           std::string_view vaspSender, const char* request) {
  if (gRelaySettings.mmsAccountingURL.empty()) return;
  const std::string url = BuildMMSAccountingURL(false, type, from, to, messageId, 0, size,
                                                connection, vaspSender, request);
  std::string body;
  Send(gRelaySettings.accountingKeepAlive != 0, url, kMmsUrlLimit, body);
}

namespace {

// Shared by the two outbound notices, which differ only in their type. They have no submitting
// request at hand, so no extra headers and no VASP sender are sent.
void SendOutNotice(const char* type, std::string_view from, std::string_view to,
                   std::string_view messageId, uint32_t size, std::string_view connection) {
  if (!gRelaySettings.mmsAccountingEnableMMSOut) return;
  // With a relay named "mmsc1", "A7@mmsc1" is sent as "A7", while "A7@other" keeps its host
  // because the id was not made under this relay's name.
  size_t at = messageId.find('@');
  if (at != std::string_view::npos && EqualsNoCase(messageId.substr(at + 1), GetRelayHostName()))
    messageId = messageId.substr(0, at);
  MMSAccountingCallback(type, from, to, messageId, size, connection, "", nullptr);
}

}  // namespace

void MMSAccountingOut(std::string_view from, std::string_view to, std::string_view messageId,
                      uint32_t size, std::string_view connection) {
  SendOutNotice("MMSOut", from, to, messageId, size, connection);
}

void MMSAccountingOutFailed(std::string_view from, std::string_view to, std::string_view messageId,
                            uint32_t size, std::string_view connection) {
  SendOutNotice("MMSOutFailed", from, to, messageId, size, connection);
}

namespace {

// The relay's SMS requests go to the gateway's accounting service in a
// 1024-byte buffer, each with 20 seconds in all.
AccountingService SmsService() {
  AccountingService service;
  service.url = gRelaySettings.smsAccountingURL;
  service.keepAlive = gRelaySettings.smsAccountingKeepAlive != 0;
  service.totalSeconds = kReplySeconds;
  // A pointer to the shared flag, not its value, so a stop that comes during the request is seen.
  service.stop = &gRelayStopFlag;
  service.maxRequestBytes = kSmsRequestBytes;
  return service;
}

}  // namespace

// Allows at once without a URL; otherwise one request is sent and its reply searched for a denial.
// `rejection` is left alone when the result is 1.
int RelaySMSAccountingPreAuth(std::string_view type, std::string_view account,
                              std::string_view recipient, uint32_t messageCount,
                              std::string& rejection) {
  if (gRelaySettings.smsAccountingURL.empty()) return 1;
  const AccountingService service = SmsService();
  AccountingMessage message;
  message.type = type;
  message.account = account;
  message.recipient = recipient;
  // The search below starts at `headerLength`, past the reply's header block, so only the body can
  // deny.
  HttpResult reply;
  // Only a denial refuses: the gateway's error codes and texts are not read.
  if (SendAccountingRequest(service, BuildAccountingRequest(service, message, 1, messageCount),
                            reply) == 1 &&
      FindText(reply.Text() + reply.headerLength, "PreAuth=Deny") == nullptr)
    return 1;
  // Reached by a failed request as well as by a denial: the caller gets the same quota text for
  // both and cannot tell them apart.
  rejection = "Quota exceeded for account";
  return 0;
}

// The same request builder as the pre-authorisation, with its last two arguments 0 to make it a
// notice, and with the message id, which a pre-authorisation does not send. The result of the
// sending is dropped, so a lost notice is not repeated.
void RelaySMSAccountingCallback(std::string_view type, std::string_view account,
                                std::string_view recipient, std::string_view messageId) {
  if (gRelaySettings.smsAccountingURL.empty()) return;
  const AccountingService service = SmsService();
  AccountingMessage message;
  message.type = type;
  message.account = account;
  message.recipient = recipient;
  message.messageId = messageId;
  HttpResult reply;
  SendAccountingRequest(service, BuildAccountingRequest(service, message, 0, 0), reply);
}

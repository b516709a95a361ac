// Received MMS to the relay (mms_routing.h): the route choice, the VASP
// queue entry, the post for e-mail delivery and the "(FM:" sender in the
// subject.
#include "gateway/inbound/mms_routing.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "core/accounts/accounts.h"
#include "core/accounts/sms_account_record.h"
#include "core/base/data_dirs.h"
#include "core/base/debug_log.h"
#include "core/base/http_client.h"
#include "core/base/http_post.h"
#include "core/base/internal_account.h"
#include "core/base/relay_host.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "core/mms/mms_fields.h"
#include "core/mms/mms_reader.h"
#include "core/mms/part_names.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/vasp_queue_entry.h"
#include "core/wsp/wsp_header_scan.h"
#include "core/wsp/wsp_primitives.h"
#include "core/wsp/wsp_tables.h"
#include "outside/halden/halden.h"

namespace {

constexpr const char* kVaspRealm = "RouteInboundMMSToVASP";
constexpr const char* kEMailRealm = "RouteInboundMMSToEMail";
constexpr const char* kEmbedRealm = "CheckEmbedSenderAddress";

// Serves twice: as the buffer for a single field in FindField, and as the limit Append sets on the
// whole rebuilt header block.
constexpr size_t kFieldRoom = 2048;
constexpr size_t kMaxRecipient = 249;
constexpr size_t kMaxMessageId = 499;
constexpr size_t kMaxSubject = 499;
constexpr size_t kMaxRoute = kMmsRouteSize - 1;
constexpr uint32_t kRelayAnswerSeconds = 1800;

constexpr const char* kLocalUserPrefix = "localuser:";
constexpr const char* kTypeSuffix = "/TYPE=";
constexpr const char* kVaspSuffix = "/TYPE=VASP:";
constexpr const char* kPlmnSuffix = "/TYPE=PLMN";

// One field of the message (its code byte and value), or of the
// notification when the message lacks it.
std::vector<unsigned char> FindField(const unsigned char* message, size_t length,
                                     const unsigned char* second, size_t secondLength,
                                     unsigned char code) {
  // The buffer starts at full room and is then shrunk to what was found, so callers can go by
  // size(): 0 is an absent field, 1 a code byte without a value.
  std::vector<unsigned char> field(kFieldRoom);
  size_t got = 0;
  // The message comes first, so its own value wins over the notification's. Either pointer may be
  // null to leave that source out, which is how callers ask for a field from one PDU alone.
  if (message != nullptr &&
      FindMmsHeaderField(message, length, code, field.data(), &got, field.size())) {
    field.resize(got);
    return field;
  }
  if (second != nullptr &&
      FindMmsHeaderField(second, secondLength, code, field.data(), &got, field.size())) {
    field.resize(got);
    return field;
  }
  return {};
}

// An Encoded-string-value at [v, end).  `charset` receives the charset's
// name ("" for a plain text).  Result 1, or 0 when the value has no such
// form (it is cut short, or neither a text nor a charset and a text).
int ReadEncodedString(const unsigned char* v, const unsigned char* end, std::string& text,
                      std::string& charset) {
  // Both outputs are cleared before the read, so a failure leaves them empty. TextField counts on
  // that, since it doesn't look at the result.
  text.clear();
  charset.clear();
  MmsReader r{v, end};
  MmsEncodedString value;
  if (!r.ReadEncodedString(value)) return 0;
  text = std::move(value.text);
  if (value.hasCharset) charset = WspCharsetName(value.charset);
  return 1;
}

// Line breaks and NULs out, the text cut to `limit`: a value that goes
// into a queue record or a route.
std::string CleanValue(std::string text, size_t limit) {
  // Removal comes before the cut, so `limit` counts only characters that stay: "a\r\nbcd" with a
  // limit of 3 gives "abc".
  text.erase(std::remove_if(text.begin(), text.end(),
                            [](char c) { return c == '\r' || c == '\n' || c == '\0'; }),
             text.end());
  if (text.size() > limit) text.resize(limit);
  return text;
}

// The text of a whole field as FindField returns it: byte 0 is the field code, so the value starts
// at byte 1. An absent or malformed value gives "", and the charset is dropped.
std::string TextField(const std::vector<unsigned char>& field, size_t limit) {
  if (field.size() < 2) return "";
  std::string text;
  std::string charset;
  ReadEncodedString(field.data() + 1, field.data() + field.size(), text, charset);
  return CleanValue(text, limit);
}

// The sender of From: the address-present token and an encoded string; a
// charset other than UTF-8 written "?charset?text".  Empty for the
// insert-address token or a cut value.
std::string FromAddress(const std::vector<unsigned char>& field) {
  // The shortest usable value needs the code byte, a length and the token.
  if (field.size() < 3) return "";
  MmsReader r{field.data() + 1, field.data() + field.size()};
  MmsReader value{};
  unsigned char token = 0;
  // The length yields a reader of its own, so the token and the text are read within the value and
  // can't run into the next field. In 89 04 80 31 32 00 the length 4 covers the token 80 and the
  // text "12" with its NUL.
  if (!r.ReadValueLength(value) || !value.ReadOctet(token) || token != 0x80) return "";
  std::string text;
  std::string charset;
  if (!ReadEncodedString(value.pos, value.end, text, charset)) return "";
  // The prefix is added before the cut, so it counts towards the 249 characters. A charset whose
  // name comes back empty adds no prefix.
  if (!charset.empty() && !EqualsNoCase(charset, "utf-8")) text = "?" + charset + "?" + text;
  return CleanValue(text, kMaxRecipient);
}

// `recipient` routed to the connection: its "/TYPE=" suffix replaced by
// "/TYPE=VASP:<route>", or that appended.
std::string VaspRecipient(const std::string& recipient, const std::string& route) {
  // Without a suffix the search gives npos and substr keeps the whole text. With the route "acme",
  // both "+123" and "+123/TYPE=PLMN" become "+123/TYPE=VASP:acme".
  size_t type = FindTextNoCase(recipient, kTypeSuffix);
  return recipient.substr(0, type) + kVaspSuffix + route;
}

std::string WithoutType(const std::string& address) {
  return address.substr(0, FindTextNoCase(address, kTypeSuffix));
}

// The octet after the type field's code, or -1 when neither PDU has the field. Callers must handle
// -1: MakeVaspQueueRecord counts it as a delivery report, RouteInboundMMSToEMail refuses it.
int MessageType(const unsigned char* message, size_t length, const unsigned char* second,
                size_t secondLength) {
  std::vector<unsigned char> type =
      FindField(message, length, second, secondLength, kMmsFieldMessageType);
  return type.size() >= 2 ? type[1] : -1;
}

// A field goes in whole or not at all, so the block never holds one cut in the middle. An empty
// field, meaning one not found, adds nothing. Earlier fields have first claim on the 2048 bytes,
// so the order of the calls matters when space is short.
void Append(std::vector<unsigned char>& block, const std::vector<unsigned char>& field) {
  if (block.size() + field.size() <= kFieldRoom)
    block.insert(block.end(), field.begin(), field.end());
}

// The m-send-req header block of the e-mail post: type, transaction id,
// version, the mail address as To, From, the other fields in code order,
// Content-Type last (the notification's when it has one).
std::vector<unsigned char> BuildSendRequestHeaders(const std::string& address,
                                                   const unsigned char* message, size_t length,
                                                   const unsigned char* second,
                                                   size_t secondLength) {
  // The type is written afresh rather than copied, because the source is an m-retrieve-conf and
  // the relay is to receive a send request.
  std::vector<unsigned char> block = {kMmsFieldMessageType, kMmsSendReq};
  Append(block, FindField(message, length, second, secondLength, kMmsFieldTransactionId));
  Append(block, FindField(message, length, second, secondLength, kMmsFieldVersion));
  std::vector<unsigned char> to = {kMmsFieldTo};
  to.insert(to.end(), address.begin(), address.end());
  to.push_back(0);
  Append(block, to);
  Append(block, FindField(message, length, second, secondLength, kMmsFieldFrom));
  // The fields skipped here are either in the block already or, for Content-Type, added after the
  // loop; copying them again would send them twice. Content-Location is left out of the post
  // altogether.
  for (unsigned code = 0x81; code <= 0x98; ++code) {
    if (code == kMmsFieldContentLocation || code == kMmsFieldContentType ||
        code == kMmsFieldTransactionId || code == kMmsFieldVersion || code == kMmsFieldTo ||
        code == kMmsFieldFrom || code == kMmsFieldMessageType) {
      continue;
    }
    Append(block,
           FindField(message, length, second, secondLength, static_cast<unsigned char>(code)));
  }
  // The order of preference is turned round here: the notification is asked first, the message
  // second. Content-Type has to close the block because the body follows it directly in the post.
  std::vector<unsigned char> type =
      FindField(second, secondLength, nullptr, 0, kMmsFieldContentType);
  if (type.empty()) type = FindField(message, length, nullptr, 0, kMmsFieldContentType);
  Append(block, type);
  return block;
}

// The body of a PDU: after its Content-Type field, each field stepped over
// as a code and a value.
size_t BodyOffset(const unsigned char* pdu, size_t length) {
  // The walk relies on Content-Type being the last header field, so what follows its value is the
  // body. The value must be stepped over before the code is tested, or the offset would point at
  // the Content-Type value itself.
  const unsigned char* cursor = pdu;
  const unsigned char* end = pdu + length;
  while (cursor < end) {
    unsigned char code = *cursor++;
    cursor = SkipWspValue(cursor, end);
    if (code == kMmsFieldContentType) break;
  }
  return static_cast<size_t>(cursor - pdu);
}

// A usable WebPortDynamic wins over WebPort. The range is checked before the narrowing cast: 70000
// would otherwise turn into port 4464. A WebPort of 0 or above 65535 falls back to 8080.
uint16_t RelayWebPort() {
  const uint32_t dynamic = ReadSettingNumber(SettingsFile::kMirel, "MIREL", "WebPortDynamic", 0);
  if (dynamic != 0 && dynamic <= 65535) return static_cast<uint16_t>(dynamic);
  const uint32_t port = ReadSettingNumber(SettingsFile::kMirel, "MIREL", "WebPort", 8080);
  return port != 0 && port <= 65535 ? static_cast<uint16_t>(port) : 8080;
}

// "localuser:NAME" to the account's mail address, or empty.
std::string LocalUserRoute(const std::string& configured) {
  // The prefix length can be cut off unchecked because ResolveMmsRoute calls this only after
  // matching the prefix.
  std::string account = configured.substr(std::strlen(kLocalUserPrefix));
  if (account.empty() || !IsSafeAccountName(account)) return "";
  SmsUserFile file = nullptr;
  if (!SMSOpenUserFile(&file, kHaldenRead)) return "";
  SmsAccountRecord record;
  const int found = SMSFindUserRecord(file, account.c_str(), record.data());
  // Closed before the result is looked at, so every way out from here on leaves the file closed.
  SMSCloseUserFile(file);
  // An account that doesn't exist or may not log in by SMTP gives no route.
  if (!found || !record.SmtpLoginAllowed()) return "";
  // The domain comes from the first of three sources that isn't empty: the DomainName key, the
  // relay's host name, this machine's name. The "@" in the result is what later marks the route as
  // a mail address.
  std::string domain = ReadMirelKey("DomainName", "", 100);
  if (domain.empty()) domain = ReadRelayHostName("");
  if (domain.empty()) domain = LocalHostName();
  return CleanValue(account + "@" + domain, kMaxRoute);
}

}  // namespace

// Posts the pieces, one after another, as a single body and waits for the relay's answer. The
// pieces are views, so the caller must keep their bytes alive until the call returns. `answerBody`
// may be null and is written only on success.
int PostMMSToRelay(std::string_view target, std::span<const std::string_view> pieces,
                   const char* realm, std::string* answerBody) {
  std::string host = ReadMirelKey("IPAddress", "127.0.0.1", 100);
  if (host.empty()) host = "127.0.0.1";
  const uint16_t port = RelayWebPort();
  HttpPost post;
  post.url = "http://" + host + ":" + std::to_string(port) + std::string(target);
  post.http10 = true;
  // The internal account's credentials go in the Authorization header,
  // never in the request path that logs and proxies show.
  post.user = kLocalSystemPostName;
  post.password = GetLocalSystemPassword();
  post.contentType = "application/vnd.wap.mms-message";
  post.headers = {{"Authorization", ""}, {"Content-type", ""}, {"Content-length", ""}};
  post.body.assign(pieces.begin(), pieces.end());
  // The calling thread can be held here for up to 1800 seconds, half an hour. The process-wide
  // stop flag is passed because callers hand in none of their own.
  post.idleSeconds = kRelayAnswerSeconds;
  post.totalSeconds = kRelayAnswerSeconds;
  post.stop = &gSettings.stopFlag;
  HttpResult answer;
  PostToService(post, answer);
  if (!answer.response) {
    if (IsHttpConnectFailure(answer.errorText))
      DebugLog(realm, "Unable to connect to %s:%u", host.c_str(), static_cast<unsigned>(port));
    else
      DebugLog(realm, "Invalid response from MIREL");
    return 0;
  }
  // Only a 200 with the relay's m-send-conf after it says the relay took
  // the message: an answer without status digits, or without a body, may be
  // anything, and taking it for a yes would lose the message.
  const std::string_view body = answer.Body();
  if (answer.statusCode == 200 && !body.empty()) {
    if (answerBody != nullptr) answerBody->assign(body);
    return 1;
  }
  if (answer.statusCode == 200)
    DebugLog(realm, "Incomplete response from MIREL");
  else
    DebugLog(realm, "Error code %u from MIREL", static_cast<unsigned>(answer.statusCode));
  return 0;
}

// Turns the configured text into a mail address, a connection name, or "" for no route, which
// HandOver takes as an order to store the message. The "@" test comes before the file name checks
// because a mail address needs no connection directory.
std::string ResolveMmsRoute(const std::string& configured) {
  std::string route = CleanValue(configured, kMaxRoute);
  if (StartsWithNoCase(route, kLocalUserPrefix)) route = LocalUserRoute(route);
  if (route.empty() || route.find('@') != std::string::npos) return route;
  // A connection name becomes a directory name: one plain component only.
  if (!IsValidFileName(route) || route == "." || route == "..") return "";
  // A connection counts as existing only if its VASP.INI names a protocol. An unknown name thus
  // gives no route instead of an entry queued for a connection that isn't set up.
  const std::string ini = GetProgramDataDir() + "VASPOUT/" + route + "/VASP.INI";
  char protocol[100] = {};
  IniFileGetProfileString(ini.c_str(), "VASP", "Protocol", "", protocol, sizeof protocol);
  return protocol[0] != '\0' ? route : "";
}

VaspQueueRecord MakeVaspQueueRecord(const std::string& route, const std::string& recipientText,
                                    const unsigned char* notification, size_t notificationLength,
                                    const unsigned char* message, size_t length) {
  // A PDU without any type is handled like a delivery report.
  const int type = MessageType(message, length, notification, notificationLength);
  const bool deliveryReport = type < 0 || type == kMmsDeliveryInd;
  VaspQueueRecord record;
  std::string recipient = CleanValue(recipientText, kMaxRecipient);
  // In a delivery report the given recipient is who gets the report, while the message's To names
  // the party reported on. Clearing `recipient` makes the next step read that To. With "+100"
  // given, To "+200" and the route "acme", the record gets the recipient "+100/TYPE=VASP:acme" and
  // the sender "+200/TYPE=PLMN".
  if (deliveryReport && !recipient.empty()) {
    record.recipient = VaspRecipient(recipient, route);
    recipient.clear();
  }
  if (recipient.empty()) {
    // Only the message itself is asked for To, not the notification. For an ordinary message this
    // is reached only when the caller gave no recipient.
    recipient = TextField(FindField(message, length, nullptr, 0, kMmsFieldTo), kMaxRecipient);
  }
  if (deliveryReport) {
    // Any suffix is taken off first so that a number ends up with exactly one, "/TYPE=PLMN", while
    // a mail address stays bare.
    record.senderAddress = WithoutType(recipient);
    if (!record.senderAddress.empty() && record.senderAddress.find('@') == std::string::npos) {
      record.senderAddress += kPlmnSuffix;
    }
  } else {
    record.recipient = VaspRecipient(recipient, route);
    record.senderAddress =
        FromAddress(FindField(message, length, notification, notificationLength, kMmsFieldFrom));
  }
  record.messageId =
      TextField(FindField(message, length, notification, notificationLength, kMmsFieldMessageId),
                kMaxMessageId);
  return record;
}

std::vector<unsigned char> BuildMailPostHeaders(const std::string& address,
                                                const unsigned char* notification,
                                                size_t notificationLength,
                                                const unsigned char* message, size_t length) {
  // The message goes ahead of the notification here, the reverse of this function's own
  // parameters, since the first source wins for most fields.
  return BuildSendRequestHeaders(CleanValue(address, kMaxRoute), message, length, notification,
                                 notificationLength);
}

// Sends mail addresses on to RouteInboundMMSToEMail and queues the rest for the connection, with
// the PDU stored unchanged beside its record. A result of 0 makes HandOver keep the notification
// for another try, so 1 must mean the message has been taken over.
int RouteInboundMMSToVASP(const std::string& route, const std::string& recipientText,
                          const unsigned char* notification, size_t notificationLength,
                          const unsigned char* buffer, size_t offset, size_t length) {
  if (route.find('@') != std::string::npos) {
    DebugLog(kEMailRealm, "Routing inbound MMS to e-mail address:  %s", route.c_str());
    return RouteInboundMMSToEMail(route, recipientText, notification, notificationLength, buffer,
                                  offset, length);
  }
  DebugLog(kVaspRealm, "Routing inbound MMS to VASP:  %s", route.c_str());
  const unsigned char* message = buffer + offset;
  const VaspQueueRecord record =
      MakeVaspQueueRecord(route, recipientText, notification, notificationLength, message, length);
  std::string name;
  if (!WriteVaspQueueEntry(GetVASPQueueDir(),
                           std::string_view(reinterpret_cast<const char*>(message), length), record,
                           name)) {
    return 0;
  }
  DebugLog(kVaspRealm, "Queued %s", name.c_str());
  return 1;
}

// The recipient text is not used: the post goes to `address` alone.
int RouteInboundMMSToEMail(const std::string& address, const std::string&,
                           const unsigned char* notification, size_t notificationLength,
                           const unsigned char* buffer, size_t offset, size_t length) {
  const unsigned char* message = buffer + offset;
  if (MessageType(message, length, notification, notificationLength) != kMmsRetrieveConf) {
    WriteDebugLog(kEMailRealm, "Not an m-retrieve-conf: cannot go by e-mail");
    return 0;
  }
  const std::vector<unsigned char> headers =
      BuildMailPostHeaders(address, notification, notificationLength, message, length);
  // The old header block is dropped and only the body is taken over. Both pieces are views, into
  // `headers` and into the caller's buffer, and both outlive the post because it finishes within
  // this call.
  const size_t body = BodyOffset(message, length);
  const std::string_view pieces[] = {
      std::string_view(reinterpret_cast<const char*>(headers.data()), headers.size()),
      std::string_view(reinterpret_cast<const char*>(message) + body, length - body)};
  return PostMMSToRelay("/", pieces, kEMailRealm, nullptr);
}

std::string FindEmbeddedSenderAddress(const unsigned char* message, size_t length,
                                      const std::string& domain) {
  std::vector<unsigned char> field = FindField(message, length, nullptr, 0, kMmsFieldSubject);
  if (field.size() < 2) return "";
  const std::string subject = TextField(field, kMaxSubject);
  WriteDebugLog(kEmbedRealm, subject.c_str());
  size_t at = FindTextNoCase(subject, "(FM:");
  if (at == std::string::npos) return "";
  at += 4;
  while (at < subject.size() && subject[at] == ' ') ++at;
  std::string address;
  // A blank, a control byte, ")" or the end of the subject ends the address, so a missing ")" does
  // no harm. The cast keeps bytes from 0x80 up from comparing as negative where char is signed,
  // which would end the address early.
  while (at < subject.size() && static_cast<unsigned char>(subject[at]) > 0x20 &&
         subject[at] != ')' && address.size() < kMaxRoute) {
    address += subject[at++];
  }
  if (!address.empty() && address.find('@') == std::string::npos && !domain.empty()) {
    address = (address + "@" + domain).substr(0, kMaxRoute);
  }
  return address;
}

// An address found in the subject replaces whatever route was configured, even an empty one.
// HandOver must therefore call this before it tests for an empty route, or such a message would be
// stored instead of routed. With the setting off, or no address found, `route` stays as it was.
void CheckEmbedSenderAddress(const unsigned char* buffer, size_t offset, size_t length,
                             std::string& route) {
  if (!ReadSettingBool(SettingsFile::kMirel, "MIREL", "EmbedSenderAddressEnabled", false)) return;
  std::string domain = ReadMirelKey("EmbedSenderDefaultDomain", "", 100);
  if (domain.empty()) domain = ReadMirelKey("DomainName", "", 100);
  std::string address = FindEmbeddedSenderAddress(buffer + offset, length, domain);
  if (!address.empty()) route = address;
}

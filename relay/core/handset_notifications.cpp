// The local-handset stage of the delivery engine (see
// handset_notifications.h).
#include "relay/core/handset_notifications.h"

#include <cstdio>
#include <cstring>

#include "core/base/data_dirs.h"
#include "core/base/relay_host.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "core/base/time_utils.h"
#include "core/queue/mms_store.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/unique_names.h"
#include "core/wsp/mms_push.h"
#include "core/wsp/wsp_header_scan.h"
#include "core/wsp/wsp_primitives.h"
#include "core/wsp/wsp_tables.h"
#include "outside/ardent/ardent.h"
#include "platform/clock.h"
#include "platform/shared_file.h"
#include "relay/core/addressing.h"
#include "relay/core/base62_digits.h"
#include "relay/core/delivery_helpers.h"
#include "relay/core/push_channels.h"
#include "relay/core/recipient_entries.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_settings.h"
#include "relay/core/web_view_notices.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr size_t kFieldCapacity = 8192;
// Upper limit of the size announced to handsets while image conversion is switched on; see
// NotifyLocalHandsets.
constexpr uint32_t kConvertedSizeCap = 30704;
constexpr unsigned char kClassPersonal = 0x80;
constexpr unsigned char kMultipartRelated = 0xB3;
constexpr unsigned char kAddressPresent = 0x80;
constexpr unsigned char kInsertAddress = 0x81;
constexpr unsigned char kStatusRetrieved = 0x81;
constexpr unsigned char kReadStatusRead = 0x80;

// The whole field of `code` (its code byte and value), empty when absent.
Bytes Field(const unsigned char* pdu, size_t length, unsigned char code) {
  Bytes out(kFieldCapacity);
  size_t got = 0;
  // A null PDU and a missing field both come back empty, so callers can append the result without
  // testing it. A found field keeps its code byte in front and can be copied into another PDU as
  // it is.
  if (pdu == nullptr || FindMMSHeaderField(pdu, length, code, out.data(), &got, out.size()) != 1)
    return {};
  out.resize(got);
  return out;
}

void Append(Bytes& out, const Bytes& field) {
  out.insert(out.end(), field.begin(), field.end());
}
// Text values in these PDUs end with a NUL, which is part of the encoding and must be counted
// wherever a length is written.
void AppendText(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}
// Written as a count byte followed by the value's bytes, high byte first: 500 becomes 02 01 F4. A
// 32-bit value takes at most five bytes, so the buffer is large enough.
void AppendLongInteger(Bytes& out, uint32_t value) {
  unsigned char buffer[8];
  uint32_t position = 0;
  EncodeWspLongInteger(value, buffer, &position);
  out.insert(out.end(), buffer, buffer + position);
}
// Lengths up to 30 take one byte; larger ones are written as 0x1F followed by a variable-length
// integer, six bytes at most for 32 bits.
void AppendValueLength(Bytes& out, uint32_t length) {
  unsigned char buffer[8];
  uint32_t position = 0;
  EncodeWspValueLength(length, buffer, &position);
  out.insert(out.end(), buffer, buffer + position);
}

// Walks the header fields up to and including Content-Type: every field
// whose code is `code` goes to `out`; the result is the body's offset
// (the PDU's length when there is no Content-Type).
size_t CollectFields(const unsigned char* pdu, size_t length, unsigned char code, Bytes* out) {
  // Content-Type is the last header field, and what follows it is body data that must not be read
  // as fields, so the walk stops there. With a null `out` it merely finds the body offset. Unlike
  // Field it gathers repeated fields, in their order.
  const unsigned char* end = pdu + length;
  const unsigned char* cursor = pdu;
  while (cursor < end) {
    const unsigned char* start = cursor;
    const unsigned char name = *cursor;
    cursor = SkipWspField(cursor, end);
    if (out != nullptr && name == code) out->insert(out->end(), start, cursor);
    if (name == kMmsFieldContentType) return static_cast<size_t>(cursor - pdu);
  }
  return length;
}

// The date field: copied, else now as Long-integer (and the debug line).
Bytes DateField(const unsigned char* pdu, size_t length) {
  // Without a submitted date each call reads the clock anew, so two PDUs built from the same
  // submission may carry different seconds.
  Bytes field = Field(pdu, length, kMmsFieldDate);
  if (!field.empty()) return field;
  const time_t now = GetClockSeconds();
  field.push_back(kMmsFieldDate);
  AppendLongInteger(field, static_cast<uint32_t>(now));
  struct tm utc {};
  gmtime_r(&now, &utc);
  RelayDebugLog("DebugTime", "%02u/%02u/%02u %02u:%02u:%02u - %08X",
                static_cast<unsigned>(utc.tm_year % 100), static_cast<unsigned>(utc.tm_mon + 1),
                static_cast<unsigned>(utc.tm_mday), static_cast<unsigned>(utc.tm_hour),
                static_cast<unsigned>(utc.tm_min), static_cast<unsigned>(utc.tm_sec),
                static_cast<unsigned>(now));
  return field;
}

// Any one of the three fields makes WriteStoredMessage mark the stored message as version 1.3.
bool HasApplicationIds(const unsigned char* pdu, size_t length) {
  return !Field(pdu, length, kMmsFieldApplicId).empty() ||
         !Field(pdu, length, kMmsFieldReplyApplicId).empty() ||
         !Field(pdu, length, kMmsFieldAuxApplicInfo).empty();
}

// A field's value as text: a plain text, or an encoded string's text with
// its charset (0 for none).
std::string FieldText(const Bytes& field, uint32_t* charset = nullptr) {
  // The first value byte decides the form. 96 48 69 00 is plain text and gives "Hi" with charset
  // 0; 96 04 EA 48 69 00 has a length and a charset first and gives "Hi" with charset 106. A value
  // byte of 0x80 or more is a token, not text, and gives an empty result.
  if (charset != nullptr) *charset = 0;
  if (field.size() < 2) return {};
  const unsigned char* cursor = field.data() + 1;
  const unsigned char* end = field.data() + field.size();
  if (*cursor >= 0x20 && *cursor < 0x80) {
    if (*cursor == 0x7F) ++cursor;  // quote of a text beginning with a high byte
    // The search for the NUL is bounded by the field's end, so a text without its terminator is
    // still read within the field.
    return std::string(reinterpret_cast<const char*>(cursor),
                       strnlen(reinterpret_cast<const char*>(cursor), end - cursor));
  }
  // An empty text, a lone NUL, also passes this test: it is taken as a length of 0, nothing
  // follows it, and the result is empty.
  if (*cursor > 0x1F) return {};
  uint32_t valueLength = *cursor++;
  // The length is decoded only to step over it; the text itself ends at its NUL or at the end of
  // the field.
  if (valueLength == 0x1F) valueLength = DecodeWspUintvar(&cursor, end);
  (void)valueLength;
  if (cursor >= end) return {};
  const uint32_t code = DecodeWspIntegerValue(&cursor, end);
  if (charset != nullptr) *charset = code;
  if (cursor < end && *cursor == 0x7F) ++cursor;
  return std::string(reinterpret_cast<const char*>(cursor),
                     strnlen(reinterpret_cast<const char*>(cursor), end - cursor));
}

// Accepts plain ASCII without control characters. An empty text passes, which does no harm where
// the alternative is an empty text as well.
bool IsPrintable(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  return true;
}

// The subject as the record keeps it.
std::string RecordSubject(const unsigned char* pdu, size_t length) {
  // A subject without a charset is kept as it is; one with a charset becomes a mail-style encoded
  // word. "Hi" under a charset number that has no known name is kept as =?utf-8?Q?Hi?=. A missing
  // or empty subject is replaced by the translated label.
  uint32_t charset = 0;
  const std::string text = FieldText(Field(pdu, length, kMmsFieldSubject), &charset);
  if (text.empty()) return GetTextMultimediaMessage();
  if (charset == 0) return text;
  const char* name = GetCharsetName(charset);
  return std::string("=?") + (name != nullptr ? name : "utf-8") + "?Q?" +
         QuotedPrintableEscape(text) + "?=";
}

// The sender as the stored file and the notifications show it.
std::string FromAddress(const DeliveryContext& context) {
  // The conversion to a local number drops the routing suffix, so the suffix test has to come
  // after it and then adds the local route again. Mail addresses and addresses with another route
  // keep their form. An empty sender stays empty, which EncodeFromField turns into its short form.
  std::string address = ShownSender(context);
  if (context.localNumberMode && !address.empty()) {
    address = ConvertToLocalNumber(WithoutRoutingSuffix(address));
    RelayDebugLog("ThreadProcessConnection", "Converted sender to local number");
    WriteRelayDebugLog("ThreadProcessConnection", address.c_str());
  }
  if (!address.empty() && address.find('@') == std::string::npos &&
      RoutingSuffixOf(address).empty())
    address += kRouteLocal;
  return address;
}

// To and Cc addresses in the stored file: routes the handset can use.
std::string HeaderAddress(const DeliveryContext& context, std::string_view address) {
  // The suffix is taken from the address as listed, before the number is converted, because the
  // route decides below what the handset gets to see.
  std::string bare(WithoutRoutingSuffix(address));
  const std::string_view suffix = RoutingSuffixOf(address);
  if (context.localNumberMode) {
    bare = ConvertToLocalNumber(bare);
    RelayDebugLog("ThreadProcessConnection", "Converted recipient to local number");
    WriteRelayDebugLog("ThreadProcessConnection", bare.c_str());
  }
  if (suffix.empty()) return bare;
  // A mail address keeps its route unless that route is VASP, which is dropped without a
  // replacement.
  if (bare.find('@') != std::string::npos) {
    if (StartsWithNoCase(suffix, "/TYPE=VASP")) return bare;
    return bare + std::string(suffix);
  }
  // These routes mean something only inside the relay. A number listed with "/TYPE=WAPP" is
  // therefore shown with the local route, while a number without a suffix was already returned
  // bare above.
  if (StartsWithNoCase(suffix, "/TYPE=WAPP") || StartsWithNoCase(suffix, "/TYPE=SMSP") ||
      StartsWithNoCase(suffix, kRouteSmsPrefix) || StartsWithNoCase(suffix, "/TYPE=VASP"))
    return bare + kRouteLocal;
  return bare + std::string(suffix);
}

// The recipient's MMS version: the default, or the version its user record
// knows.
uint8_t RecipientVersion(const DeliveryContext& context, const std::string& number,
                         bool alwaysAsk) {
  uint8_t version = gRelaySettings.defaultMMSVersion;
  // Reports ask for the user record whatever the settings say. Notifications skip the lookup for
  // lists of 100 entries or more, when direct delivery is disabled, or when no MMS users are
  // counted, and then use the default version.
  const bool ask =
      alwaysAsk || (context.count < 100 && gRelaySettings.disableMMSDirectDelivery == 0 &&
                    gRelaySettings.mmsUserCount.load() > 0);
  if (!ask) return version;
  unsigned char record[kMmsUserRecordSize] = {};
  if (MirelFindUserRecord(number.c_str(), record) != 0 &&
      record[kMmsUserVersionMarkOffset] == kMmsUserVersionKnown) {
    const uint8_t known = record[kMmsUserVersionOffset];
    // A recorded version outside 0x90 to 0x93 is ignored: NotifyLocalHandsets uses version - 0x90
    // as an index into four layouts, so 0x94 would read past them.
    if (known >= 0x90 && known <= 0x93) version = known;
  }
  return version;
}

// Any value not listed is reported as "1.0", 0x90 among them.
const char* VersionText(uint8_t version) {
  switch (version) {
    case 0x91:
      return "1.1";
    case 0x92:
      return "1.2";
    case 0x93:
      return "1.3";
    default:
      return "1.0";
  }
}

std::string StorePath(std::string_view storeName) {
  return StoreFilePath(storeName, kStoredMessageExtension);
}

// Writes `bytes` as the new file at `path` through the committing writer
// every message file goes through: complete before it has the name, and
// never in place of a file that has it unless `replace` (the message's own
// earlier copy).
bool WriteWholeAtomically(const std::string& path, const Bytes& bytes, bool replace = false) {
  NewQueueFile file;
  if (CreateNamedQueueFile(path, file, replace) != 1) return false;
  size_t done = 0;
  // A write may take fewer bytes than offered, so the loop goes on from where the last one
  // stopped. The file gets its final name only in CommitQueueFile, after the last byte is written.
  while (done < bytes.size()) {
    const long put = WriteShared(file.file, bytes.data() + done, bytes.size() - done);
    if (put <= 0) return false;  // the file goes with `file`
    done += static_cast<size_t>(put);
  }
  return CommitQueueFile(file) == 1;
}

// The message id without "@" and the relay's host name.
std::string WithoutOwnHost(std::string_view id) {
  // Message ids are the store name, "@" and the host, as WriteStoredMessage makes them, so
  // removing the relay's own host gives back the store name. An id with another host is returned
  // whole. The search runs from the right, so an earlier "@" stays part of the id.
  const size_t at = id.rfind('@');
  if (at != std::string_view::npos && EqualsNoCase(id.substr(at + 1), GetRelayHostName()) != 0)
    return std::string(id.substr(0, at));
  return std::string(id);
}

// Pushes `pdu` to one handset and does the bookkeeping of its files.
// Result the channel that took it (kNone: lost); `reference`, when given,
// receives the concatenation reference of its SMS segments.
PushChannel PushToHandset(DeliveryContext& context, const Bytes& pdu, const std::string& listed,
                          const std::string& number, size_t index, std::string_view logKind,
                          std::string_view storeField, bool withMessageId, std::string* pushHex,
                          uint32_t* reference = nullptr) {
  // The transaction reference is the context's, shared by the pushes of this delivery; the push is
  // encoded here, once per handset, because the PDU differs between recipients.
  const std::string push = BuildMmsPushHex(context.reference, pdu.data(), pdu.size(),
                                           gRelaySettings.nokia3510Compatible != 0);
  if (pushHex != nullptr) *pushHex = push;
  const PushSendResult sent = SendMmsPush(push, listed, number, context.storeName, false,
                                          withMessageId, index, PushStateOf(context));
  if (reference != nullptr) *reference = sent.reference;
  // One push can become several queue files, and each is recorded. There may be fewer SMS lines
  // than files, so a line is passed only where one exists.
  for (size_t n = 0; n < sent.files.size(); ++n) {
    RecordDeliveredCopy(context, listed, storeField, sent.files[n], logKind, true, n == 0,
                        n < sent.smsLines.size() ? &sent.smsLines[n] : nullptr);
  }
  // One missing piece makes the whole push useless to the handset, so a partly written push counts
  // as lost even though its written files were recorded above. The recipient is marked as served
  // only when nothing was lost, which leaves a lost one open for a later delivery.
  if (sent.lost != 0 || sent.files.empty()) {
    RecordLostCopy(context, listed, "the push could not be queued");
    return PushChannel::kNone;
  }
  RecordServedCopy(context, listed);
  return sent.channel;
}

// The notification layout the settings ask for.
NotificationOptions NotificationOptionsOfSettings() {
  NotificationOptions options;
  options.shortNotification = gRelaySettings.shortMMSNotification != 0;
  options.noSender = gRelaySettings.mmsNotificationNoSender != 0;
  options.noSubject = gRelaySettings.mmsNotificationNoSubject != 0;
  options.compactUrl = gRelaySettings.compactMMSURL != 0;
  return options;
}

// The read report for a handset of MMS 1.0: a stored text message whose
// subject begins "Read: ", notified like any other (no repeat lines kept).
void NotifyReadAsMessage(DeliveryContext& context, const std::string& listed,
                         const std::string& number, size_t index, const std::string& reportId);

}  // namespace

// The Submitted and Stored functions from here on only pass on to the file-local helpers, so that
// other stages read fields and show addresses exactly as this one does.
std::vector<unsigned char> SubmittedField(const unsigned char* pdu, size_t length,
                                          unsigned char code) {
  return Field(pdu, length, code);
}
std::string SubmittedFieldText(const std::vector<unsigned char>& field) {
  return FieldText(field);
}
std::vector<unsigned char> SubmittedDateField(const unsigned char* pdu, size_t length) {
  return DateField(pdu, length);
}
size_t SubmittedBodyOffset(const unsigned char* pdu, size_t length) {
  return CollectFields(pdu, length, 0, nullptr);
}
bool SubmittedHasApplicationIds(const unsigned char* pdu, size_t length) {
  return HasApplicationIds(pdu, length);
}
std::string SubmittedRecordSubject(const unsigned char* pdu, size_t length) {
  return RecordSubject(pdu, length);
}
std::string StoredFromAddress(const DeliveryContext& context) {
  return FromAddress(context);
}
std::string StoredHeaderAddress(const DeliveryContext& context, std::string_view address) {
  return HeaderAddress(context, address);
}

// Copies the parts of the context that SendMmsPush needs, so the push channels do not depend on
// the whole delivery context.
PushDeliveryState PushStateOf(const DeliveryContext& context) {
  PushDeliveryState state;
  state.account = context.account;
  state.description = context.description;
  state.options = context.options;
  state.smsSender = context.smsSender;
  state.reference = context.reference;
  return state;
}

// The configured port wins, then the WebPortDynamic setting, then 8080; a 0 at either step means
// that no port is set there. Links sent to handsets are built with the result.
unsigned GetRelayUrlPort() {
  unsigned port = gRelaySettings.webPort;
  if (port == 0) port = ReadSettingNumber(SettingsFile::kMirel, "MIREL", "WebPortDynamic", 0);
  if (port == 0) port = 8080;
  return port;
}

// The length counts the address plus two bytes, the address-present token and the closing NUL: the
// nine characters of "+15550001" give a length of 11. Without an address the value is the one-byte
// insert-address token, with length 1.
std::vector<unsigned char> EncodeFromField(std::string_view address) {
  Bytes field{kMmsFieldFrom};
  if (address.empty()) {
    field.push_back(0x01);
    field.push_back(kInsertAddress);
    return field;
  }
  AppendValueLength(field, static_cast<uint32_t>(address.size() + 2));
  field.push_back(kAddressPresent);
  AppendText(field, address);
  return field;
}

// Builds the whole notification except Content-Location, which differs per recipient and is
// appended by the caller. Values come from the submitted PDU where it has them. The version steps
// keep a field away from handsets of versions older than the one it is tied to.
std::vector<unsigned char> BuildNotificationLayout(const unsigned char* pdu, size_t length,
                                                   uint8_t version, uint32_t messageNumber,
                                                   std::string_view from, uint32_t announcedSize,
                                                   const NotificationOptions& options) {
  // Message type, transaction id and version have to come first and in this order; the remaining
  // fields follow them.
  Bytes out{kMmsFieldMessageType, kMmsNotificationInd, kMmsFieldTransactionId};
  char tid[12];
  // The compact form keeps the low twelve bits: message number 0x1234ABCD gives "BCD" instead of
  // "1234ABCD".
  if (options.compactUrl)
    std::snprintf(tid, sizeof tid, "%03X", messageNumber & 0xFFF);
  else
    std::snprintf(tid, sizeof tid, "%08X", messageNumber);
  AppendText(out, tid);
  out.push_back(kMmsFieldVersion);
  out.push_back(version);
  if (!options.shortNotification && !options.noSender) Append(out, EncodeFromField(from));
  if (!options.shortNotification && !options.noSubject) {
    const Bytes subject = Field(pdu, length, kMmsFieldSubject);
    // Tested by its text but copied as a whole field, so the charset survives; a subject field
    // with an empty text is left out.
    if (!FieldText(subject).empty()) Append(out, subject);
  }
  if (version >= 0x91) Append(out, Field(pdu, length, kMmsFieldDeliveryReport));
  Bytes messageClass = Field(pdu, length, kMmsFieldMessageClass);
  // Class, size and expiry are mandatory in a notification, so each of them has a default for
  // submissions that lack it.
  if (messageClass.empty()) messageClass = {kMmsFieldMessageClass, kClassPersonal};
  Append(out, messageClass);
  if (version >= 0x92) Append(out, Field(pdu, length, kMmsFieldPriority));
  // A size field already in the PDU wins over `announcedSize`; NotifyReadAsMessage relies on this.
  Bytes size = Field(pdu, length, kMmsFieldMessageSize);
  if (size.empty()) {
    size.push_back(kMmsFieldMessageSize);
    AppendLongInteger(size, announcedSize);
  }
  Append(out, size);
  Bytes expiry = Field(pdu, length, kMmsFieldExpiry);
  if (expiry.empty())
    expiry.assign(std::begin(kMmsDefaultExpiryField), std::end(kMmsDefaultExpiryField));
  Append(out, expiry);
  if (version >= 0x91) {
    // Fields the submission does not have come back empty from Field and add nothing.
    for (unsigned char code : {kMmsFieldReplyCharging, kMmsFieldReplyChargingDeadline,
                               kMmsFieldReplyChargingSize, kMmsFieldReplyChargingId})
      Append(out, Field(pdu, length, code));
  }
  if (version >= 0x92) Append(out, Field(pdu, length, kMmsFieldDistributionIndicator));
  if (version >= 0x93) {
    for (unsigned char code : {kMmsFieldRetrievalMode, kMmsFieldRetrievalModeText,
                               kMmsFieldApplicId, kMmsFieldReplyApplicId, kMmsFieldAuxApplicInfo,
                               kMmsFieldContentClass, kMmsFieldDrmContent, kMmsFieldReplaceId})
      Append(out, Field(pdu, length, code));
  }
  return out;
}

// Reverses the compact name made by BuildContentLocation: two hex digits of year, one of month,
// one base-62 digit each for day and hour, then the eight hex digits of the message, 13 characters
// in all. "1AC" at the front is December 2026. `storeName` is left unchanged when the name is
// refused.
bool ExpandCompactStoreName(std::string_view name, std::string& storeName) {
  auto isBase62 = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  };
  if (name.size() != 13 || !isBase62(name[3]) || !isBase62(name[4])) return false;
  if (!IsHexText(name.substr(0, 3)) || !IsHexText(name.substr(5))) return false;
  const int year = 2000 + HexDigitValue(name[0]) * 16 + HexDigitValue(name[1]);
  const int month = HexDigitValue(name[2]);
  const int day = Base62DigitValue(name[3]);
  const int hour = Base62DigitValue(name[4]);
  // A hex digit reaches 15 and a base-62 digit 61, so month, day and hour need their own limits
  // before they become part of a directory name. The length of the particular month is not
  // checked.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23) return false;
  char head[32];
  std::snprintf(head, sizeof head, "%04d%02d%02d/%02d/", year, month, day, hour);
  storeName = head;
  storeName.append(name.substr(5));
  return true;
}

std::string BuildContentLocation(std::string_view host, unsigned port, std::string_view storeName,
                                 std::string_view recipient, bool compact) {
  // The compact form needs a full "yyyymmdd/hh/XXXXXXXX" name of 20 characters, as the fixed
  // offsets below depend on it, and a year from 2000 to 2199, whose distance from 2000 fits two
  // hex digits. Other names get the ordinary link.
  if (!compact || storeName.size() != 20 || storeName[0] != '2' || storeName[1] >= '2')
    return BuildWebViewLink(host, port, storeName, "MMS", recipient);
  std::string url = BuildRelayBaseUrl(host, std::to_string(port));
  const int year = std::atoi(std::string(storeName.substr(0, 4)).c_str());
  const int month = std::atoi(std::string(storeName.substr(4, 2)).c_str());
  const int day = std::atoi(std::string(storeName.substr(6, 2)).c_str());
  const int hour = std::atoi(std::string(storeName.substr(9, 2)).c_str());
  char head[8];
  // For "20261218/04/3FA9C201" this gives "1AC"; one digit for day 18, one for hour 4 and
  // "3FA9C201" follow.
  std::snprintf(head, sizeof head, "%02X%X", static_cast<unsigned>(year - 2000) & 0xFF,
                static_cast<unsigned>(month) & 0xF);
  url += head;
  url += Base62DigitChar(day);
  url += Base62DigitChar(hour);
  url += std::string(storeName.substr(12, 8));
  url += "?";
  char escape[4];
  for (char c : recipient) {
    // A plus sign becomes "I", so "+447700900123" is written "I447700900123", shorter than with an
    // escape. Other characters that are not letters or digits are percent-escaped: "@" becomes
    // "%40".
    if (c == '+') {
      url += 'I';
    } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      url += c;
    } else {
      std::snprintf(escape, sizeof escape, "%%%02x", static_cast<unsigned char>(c));
      url += escape;
    }
  }
  return url;
}

namespace {

// Each recipient routed to this relay's own handsets and not served yet (a
// resend passes over the ones served before, counted as skipped), with its
// address as listed and as an international number.  `countSkipped` off:
// a look ahead that must not count the skipped ones twice.
template <typename Visit>
void ForEachPendingLocalRecipient(DeliveryContext& context, Visit visit, bool countSkipped = true) {
  MmsRecipientList& list = *context.recipients;
  for (size_t i = 0; i < context.count; ++i) {
    const RecipientEntry entry = ParseRecipientEntry(list[i]);
    if (entry.displayOnly || entry.address.empty()) continue;
    if (EqualsNoCase(RoutingSuffixOf(entry.address), kRouteLocal) == 0) continue;
    const std::string listed(WithoutRoutingSuffix(entry.address));
    // Compared in the listed form, before the number is normalised, because served copies are
    // recorded under the listed address.
    if (context.alreadyServed.count(listed) != 0) {
      if (countSkipped) ++context.outcome.skipped;
      continue;
    }
    std::string number = listed;
    NormalizePhoneNumber(context.account, number);
    visit(i, listed, number);
  }
}

}  // namespace

// Builds the message a handset retrieves: new header fields first, then selected fields of the
// submission, and Content-Type last, directly before the body. Returns 0 when the file cannot be
// written, and then no record is made either.
int WriteStoredMessage(DeliveryContext& context) {
  const unsigned char* pdu = context.pdu;
  const size_t length = context.pduLength;
  Bytes out{kMmsFieldMessageType, kMmsRetrieveConf};
  char number[12];
  std::snprintf(number, sizeof number, "%08X", context.messageNumber);
  if (gRelaySettings.disableTransactionID == 0) {
    out.push_back(kMmsFieldTransactionId);
    AppendText(out, number);
  }
  out.push_back(kMmsFieldVersion);
  // Application ids belong to MMS 1.3, so their presence raises the version above the configured
  // default.
  out.push_back(HasApplicationIds(pdu, length) ? 0x93 : gRelaySettings.defaultMMSVersion);
  out.push_back(kMmsFieldMessageId);
  const std::string host = GetRelayHostName();
  // The id starts with the store name, so that a later report quoting it can be traced back to
  // this file through WithoutOwnHost.
  AppendText(out, host.empty() ? context.storeName : context.storeName + "@" + host);
  Append(out, DateField(pdu, length));
  Append(out, EncodeFromField(FromAddress(context)));

  // To and Cc while the list is short; an address listed again is written
  // at its last place only.
  const MmsRecipientList& list = *context.recipients;
  // The check for repeats compares each entry with those behind it, which stays cheap for fewer
  // than ten entries. Longer lists get no To or Cc at all. Bcc entries are never written, since
  // the other recipients would see them.
  if (context.count < 10) {
    for (size_t i = 0; i < context.count; ++i) {
      const RecipientEntry entry = ParseRecipientEntry(list[i]);
      if (entry.kind == RecipientKind::kBcc || entry.address.empty()) continue;
      bool later = false;
      for (size_t j = i + 1; j < context.count && !later; ++j) {
        const RecipientEntry other = ParseRecipientEntry(list[j]);
        // Routes are ignored in the comparison: with "TO: +447700900123" followed by "CC:
        // +447700900123" the first is passed over and the number appears as Cc.
        later = EqualsNoCase(WithoutRoutingSuffix(other.address),
                             WithoutRoutingSuffix(entry.address)) != 0;
      }
      if (later) continue;
      const bool cc = entry.kind == RecipientKind::kCc || entry.kind == RecipientKind::kDisplayCc;
      out.push_back(cc ? kMmsFieldCc : kMmsFieldTo);
      AppendText(out, HeaderAddress(context, entry.address));
    }
  }
  const Bytes subject = Field(pdu, length, kMmsFieldSubject);
  if (!FieldText(subject).empty()) Append(out, subject);
  for (unsigned char code : {kMmsFieldMessageClass, kMmsFieldPriority, kMmsFieldDeliveryReport})
    Append(out, Field(pdu, length, code));
  // With read receipts switched off the request is removed here, so the handset is never asked for
  // one.
  if (gRelaySettings.enableReadReceipt != 0) Append(out, Field(pdu, length, kMmsFieldReadReport));
  // These two fields can occur several times, once for each earlier forwarding, so they are
  // gathered by walking the headers instead of with Field.
  CollectFields(pdu, length, kMmsFieldPreviouslySentBy, &out);
  CollectFields(pdu, length, kMmsFieldPreviouslySentDate, &out);
  for (unsigned char code : {kMmsFieldApplicId, kMmsFieldReplyApplicId, kMmsFieldAuxApplicInfo,
                             kMmsFieldContentClass, kMmsFieldDrmContent})
    Append(out, Field(pdu, length, code));
  const Bytes contentType = Field(pdu, length, kMmsFieldContentType);
  // Without a Content-Type there is no telling where a body would begin, so the message gets a
  // multipart type and no body bytes.
  if (contentType.empty()) {
    out.push_back(kMmsFieldContentType);
    out.push_back(kMultipartRelated);
  } else {
    Append(out, contentType);
  }
  const size_t body = contentType.empty() ? length : CollectFields(pdu, length, 0, nullptr);
  if (body < length) out.insert(out.end(), pdu + body, pdu + length);

  const std::string path = StorePath(context.storeName);
  // Replacing is allowed only when this delivery continues an earlier message, whose file has the
  // same name. Otherwise a file already there makes the write fail instead of being overwritten.
  if (!WriteWholeAtomically(path, out, context.continuesEarlier)) {
    std::fprintf(stderr, "Error creating file %s\r\n", path.c_str());
    return 0;
  }
  // Saves NotifyLocalHandsets from opening the file again to learn its size.
  context.storedSize = static_cast<int64_t>(out.size());
  const std::string applic = FieldText(Field(pdu, length, kMmsFieldApplicId));
  const std::string replyApplic = FieldText(Field(pdu, length, kMmsFieldReplyApplicId));
  const Bytes report = Field(pdu, length, kMmsFieldDeliveryReport);
  // The handsets to be notified are "Pending" in the same first write of the
  // record, before any notification can bring one to fetch the message.
  std::vector<std::string> pending;
  ForEachPendingLocalRecipient(
      context,
      [&](size_t, const std::string& listed, const std::string&) { pending.push_back(listed); },
      false);
  // Application ids with control or non-ASCII characters are kept out of the record. The
  // delivery-report flag is set only by a two-byte field with the value 0x80, which means yes.
  WriteStoredMessageInfo(context.storeName, ShownSender(context), RecordSubject(pdu, length),
                         context.messageId, IsPrintable(replyApplic) ? replyApplic : "",
                         IsPrintable(applic) ? applic : "", report.size() == 2 && report[1] == 0x80,
                         &pending);
  return 1;
}

// Expects the stored message and its record to exist already, as a handset may fetch the message
// as soon as its push is out.
void NotifyLocalHandsets(DeliveryContext& context) {
  const std::string path = StorePath(context.storeName);
  int64_t fileSize = context.storedSize > 0 ? context.storedSize : 0;
  // A negative size means that the message was not written during this delivery, so the size is
  // taken from the file. If the file cannot be opened, 0 is announced.
  if (context.storedSize < 0) {
    SharedFile stored;
    if (OpenShared(path, kAccessRead, kShareRead | kShareWrite, Disposition::kOpenExisting,
                   stored) == 1)
      fileSize = SizeShared(stored);
  }
  // The limits apply one after the other: a file of 50000 bytes is announced as 30704 with image
  // conversion on, and as 20000 if the configured maximum is 20000. A size that does not fit 32
  // bits is announced as 0.
  uint32_t announced = fileSize > 0 && fileSize < 0xFFFFFFFF ? static_cast<uint32_t>(fileSize) : 0;
  if (gRelaySettings.convertImages != 0 && announced > kConvertedSizeCap)
    announced = kConvertedSizeCap;
  if (gRelaySettings.mmsNotificationHeaderMaxSize != 0 &&
      announced > gRelaySettings.mmsNotificationHeaderMaxSize)
    announced = gRelaySettings.mmsNotificationHeaderMaxSize;

  const NotificationOptions options = NotificationOptionsOfSettings();
  const std::string from = FromAddress(context);
  // The layouts differ only by version, so four are built ahead and a recipient costs one copy and
  // its own address, however long the list is.
  Bytes layouts[4];
  for (int v = 0; v < 4; ++v)
    layouts[v] =
        BuildNotificationLayout(context.pdu, context.pduLength, static_cast<uint8_t>(0x90 + v),
                                context.messageNumber, from, announced, options);
  const unsigned port = GetRelayUrlPort();
  // Every recipient is "Pending" in the record already (WriteStoredMessage).
  ForEachPendingLocalRecipient(
      context, [&](size_t i, const std::string& listed, const std::string& number) {
        const uint8_t version = RecipientVersion(context, number, false);
        // Gathered in the context rather than written for each recipient; this function itself
        // does not touch the stored record.
        context.records.push_back({"Recipient MMS Version", listed, VersionText(version)});
        Bytes pdu = layouts[version - 0x90];
        // The link carries the recipient's listed address, which is why this field cannot be part
        // of the shared layout.
        pdu.push_back(kMmsFieldContentLocation);
        AppendText(pdu, BuildContentLocation(context.hostName, port, context.storeName, listed,
                                             options.compactUrl));
        std::string pushHex;
        uint32_t reference = 0;
        const PushChannel channel = PushToHandset(context, pdu, listed, number, i, "MMSIN",
                                                  context.storeName, true, &pushHex, &reference);
        // The encoded push is kept only when it went out as SMS; a lost push or one sent through
        // another channel leaves no such lines.
        if (channel == PushChannel::kSms) {
          context.records.push_back({"NotifyPDU", listed, pushHex});
          // A retry sends the segments again under this reference, replacing
          // the ones still waiting.
          context.records.push_back({"NotifyID", listed, std::to_string(reference)});
          if (IsVaspAccount(context.account))
            context.records.push_back({"NotifySubmitUser", listed, context.account});
        }
      });
}

// Tells the local handsets in the recipient list, who are the senders of the original message,
// what became of it. No message is stored for this: the report travels in the push itself.
void PushDeliveryReport(DeliveryContext& context) {
  // The reported id is used as submitted; without one it is made in the same form that stored
  // messages use.
  const std::string id =
      context.messageId.empty() ? context.storeName + "@" + context.hostName : context.messageId;
  // The To field of the report names the sender of this submission, not the handset the push goes
  // to.
  std::string to = ShownSender(context);
  if (!to.empty() && to.find('@') == std::string::npos && RoutingSuffixOf(to).empty())
    to += kRouteLocal;
  ForEachPendingLocalRecipient(context, [&](size_t i, const std::string& listed,
                                            const std::string& number) {
    // The version goes straight into the PDU, so the user record is asked even where notifications
    // would settle for the default.
    const uint8_t version = RecipientVersion(context, number, true);
    Bytes pdu{kMmsFieldMessageType, kMmsDeliveryInd, kMmsFieldVersion, version, kMmsFieldMessageId};
    AppendText(pdu, id);
    pdu.push_back(kMmsFieldTo);
    AppendText(pdu, to);
    pdu.push_back(kMmsFieldDate);
    AppendLongInteger(pdu, static_cast<uint32_t>(GetClockSeconds()));
    // A submission without a status field is reported as retrieved.
    Bytes status = Field(context.pdu, context.pduLength, kMmsFieldStatus);
    if (status.empty()) status = {kMmsFieldStatus, kStatusRetrieved};
    Append(pdu, status);
    // The log and the record refer to the reported message by its store name, without the relay's
    // host.
    PushToHandset(context, pdu, listed, number, i, "MMSIN-DeliveryReport", WithoutOwnHost(id),
                  false, nullptr);
  });
}

// Works like PushDeliveryReport, but To is the handset itself and From the reader, and the
// recipient's version decides between a report PDU and a stored message.
void PushReadReport(DeliveryContext& context) {
  // The whole field goes into the PDU unchanged, while its text without the host serves as the
  // store name of the message that was read.
  const Bytes messageId = Field(context.pdu, context.pduLength, kMmsFieldMessageId);
  const std::string reportId = WithoutOwnHost(FieldText(messageId));
  const Bytes from = EncodeFromField(FromAddress(context));
  ForEachPendingLocalRecipient(context, [&](size_t i, const std::string& listed,
                                            const std::string& number) {
    const uint8_t version = RecipientVersion(context, number, true);
    // Handsets of MMS 1.0 know no m-read-orig-ind: they get a short
    // message saying so.
    if (version == 0x90) {
      NotifyReadAsMessage(context, listed, number, i, reportId);
      return;
    }
    std::string to = context.localNumberMode ? ConvertToLocalNumber(listed) : listed;
    // The listed address has lost its route, so the local one is added again for numbers; a mail
    // address stays as it is.
    if (to.find('@') == std::string::npos) to += kRouteLocal;
    Bytes pdu{kMmsFieldMessageType, kMmsReadOrigInd, kMmsFieldVersion, version};
    Append(pdu, messageId);
    pdu.push_back(kMmsFieldTo);
    AppendText(pdu, to);
    Append(pdu, from);
    Append(pdu, DateField(context.pdu, context.pduLength));
    // A report without a read status counts as read.
    Bytes status = Field(context.pdu, context.pduLength, kMmsFieldReadStatus);
    if (status.empty()) status = {kMmsFieldReadStatus, kReadStatusRead};
    Append(pdu, status);
    PushToHandset(context, pdu, listed, number, i, "MMSIN-ReadReport", reportId, false, nullptr);
  });
}

namespace {

// Makes a complete message of its own, file, record and notification, under a new store name. It
// is used per recipient, and a failure is recorded as a lost copy without ending the report to the
// others.
void NotifyReadAsMessage(DeliveryContext& context, const std::string& listed,
                         const std::string& number, size_t index, const std::string& reportId) {
  const LocalTime now = GetLocalTimeNow();
  // Named from the present time and the number of this delivery, so its directory may not exist
  // yet and is made before the file is written.
  const std::string store = StoreMessageName(now, context.messageNumber);
  CreateDirectoryPath(StorePath(store));
  // The subject comes from the record of the message that was read, found by its store name; it
  // appears in both the new subject and the text.
  const std::string original = GetStoredMessageValue(reportId, "Subject");
  const std::string subject = "Read: " + original;
  const std::string host = GetRelayHostName();

  Bytes out{kMmsFieldMessageType, kMmsRetrieveConf, kMmsFieldVersion, 0x90, kMmsFieldMessageId};
  AppendText(out, host.empty() ? store : store + "@" + host);
  Append(out, DateField(context.pdu, context.pduLength));
  Append(out, EncodeFromField(FromAddress(context)));
  out.push_back(kMmsFieldTo);
  AppendText(out, listed + kRouteLocal);
  out.push_back(kMmsFieldSubject);
  AppendText(out, subject);
  out.insert(out.end(), {kMmsFieldMessageClass, 0x83, kMmsFieldContentType, 0xA3});
  // One text/plain part in UTF-8.
  const std::string text =
      "Message read:  " + original + "\r\n" + FormatLongDate(now) + " @ " + FormatShortTime(now);
  const unsigned char partHeaders[] = {0x03, 0x83, 0x81, 0xEA};
  unsigned char lengths[16];
  uint32_t position = 0;
  // The body starts with the part count, then the length of the part's headers and of its data: a
  // text of 60 bytes gives 01 04 3C. The data length must be that of the finished text, so the
  // text is built first.
  EncodeWspUintvar(1, lengths, &position);
  EncodeWspUintvar(sizeof partHeaders, lengths, &position);
  EncodeWspUintvar(static_cast<uint32_t>(text.size()), lengths, &position);
  out.insert(out.end(), lengths, lengths + position);
  out.insert(out.end(), std::begin(partHeaders), std::end(partHeaders));
  out.insert(out.end(), text.begin(), text.end());
  const std::string path = StorePath(store);
  // No replacing here: if the name is already taken, the write fails and the copy is recorded as
  // lost.
  if (!WriteWholeAtomically(path, out)) {
    std::fprintf(stderr, "Error creating file %s\r\n", path.c_str());
    RecordLostCopy(context, listed, "the read message could not be stored");
    return;
  }
  const Bytes applic = Field(context.pdu, context.pduLength, kMmsFieldApplicId);
  const Bytes replyApplic = Field(context.pdu, context.pduLength, kMmsFieldReplyApplicId);
  const std::string applicText = FieldText(applic);
  const std::string replyText = FieldText(replyApplic);
  WriteStoredMessageInfo(store, ShownSender(context), subject, context.messageId,
                         IsPrintable(replyText) ? replyText : "",
                         IsPrintable(applicText) ? applicText : "", false);
  // Written at once, before the push, because this record belongs to the new store name, while the
  // lines gathered in the context belong to the delivery's own message.
  SetRecipientPending(store, listed);
  const NotificationLine line{"Recipient MMS Version", listed, "1.0"};
  AppendNotificationSections(store, &line, 1);

  // The notification: the 1.0 layout over the fields of the new message.
  Bytes fields{kMmsFieldSubject};
  AppendText(fields, subject);
  fields.insert(fields.end(), {kMmsFieldMessageClass, 0x83, kMmsFieldMessageSize, 0x02, 0x01, 0xF4,
                               kMmsFieldContentType, 0xA3});
  const NotificationOptions options = NotificationOptionsOfSettings();
  Bytes pdu = BuildNotificationLayout(fields.data(), fields.size(), 0x90, context.messageNumber,
                                      FromAddress(context), 500, options);
  pdu.push_back(kMmsFieldContentLocation);
  // The link points to the message stored above, so that is what the handset fetches, not the one
  // that was read.
  AppendText(pdu, BuildContentLocation(context.hostName, GetRelayUrlPort(), store, listed,
                                       options.compactUrl));
  PushToHandset(context, pdu, listed, number, index, "MMSIN-ReadReport", store, true, nullptr);
}

}  // namespace

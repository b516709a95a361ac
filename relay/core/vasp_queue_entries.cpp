// The VASP queue entries of the delivery engine (see vasp_queue_entries.h).
#include "relay/core/vasp_queue_entries.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "core/base/text_utils.h"
#include "core/mms/mms_fields.h"
#include "core/queue/vasp_queue_entry.h"
#include "core/wsp/wsp_primitives.h"
#include "platform/clock.h"
#include "relay/core/addressing.h"
#include "relay/core/handset_notifications.h"
#include "relay/core/message_store.h"
#include "relay/core/recipient_entries.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_quotas.h"
#include "relay/core/relay_settings.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr char kTag[] = "DeliverMMSMessage-VASP";
// With 10 entries in the list an m-send-req still names its To and Cc recipients; with 11 it names
// none, and only the routing record tells who gets the copy.
constexpr size_t kMaxHeaderRecipients = 10;
constexpr unsigned char kMultipartMixed = 0xA3;
constexpr unsigned char kStatusRetrieved = 0x81;
constexpr unsigned char kReadStatusRead = 0x80;
// The high bit marks a one-byte value, the next three bits hold the major version and the low four
// the minor: 0x92 is 1.2.
constexpr unsigned char kVersion10 = 0x90;
constexpr unsigned char kVersion12 = 0x92;
constexpr unsigned char kVersion13 = 0x93;

// The fields an m-send-req to a connection copies from the submitted PDU
// after its addresses, in this order.
constexpr unsigned char kCopiedFields[] = {
    kMmsFieldSubject,
    kMmsFieldMessageClass,
    kMmsFieldExpiry,
    0x87 /* X-Mms-Delivery-Time */,
    kMmsFieldPriority,
    kMmsFieldSenderVisibility,
    kMmsFieldDeliveryReport,
    kMmsFieldReadReport,
    0xA2 /* X-Mms-Store */,
    0xA3 /* X-Mms-MM-State */,
    0xA4 /* X-Mms-MM-Flags */,
    kMmsFieldReplyCharging,
    kMmsFieldReplyChargingDeadline,
    kMmsFieldReplyChargingSize,
    kMmsFieldReplyChargingId,
    kMmsFieldApplicId,
    kMmsFieldReplyApplicId,
    kMmsFieldAuxApplicInfo,
    kMmsFieldContentClass,
    kMmsFieldDrmContent,
    0xBC /* X-Mms-Adaptation-Allowed */,
};

void Append(Bytes& out, const Bytes& field) {
  out.insert(out.end(), field.begin(), field.end());
}
// The closing zero ends the field for the reader, so `text` must hold no zero byte of its own, or
// the rest would be parsed as further headers.
void AppendText(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}
// EncodeWspLongInteger advances `position` by what it wrote, and just that many bytes are copied.
// A 32-bit value needs at most five, a length and four octets, so the buffer suffices.
void AppendNow(Bytes& out) {
  unsigned char buffer[8];
  uint32_t position = 0;
  out.push_back(kMmsFieldDate);
  EncodeWspLongInteger(static_cast<uint32_t>(GetClockSeconds()), buffer, &position);
  out.insert(out.end(), buffer, buffer + position);
}

// A number without a route gets "/TYPE=PLMN"; mail addresses stay.
std::string WithPlmnRoute(std::string address) {
  if (!address.empty() && address.find('@') == std::string::npos &&
      RoutingSuffixOf(address).empty())
    address += kRouteLocal;
  return address;
}

// The fallback id of the PDUs and of the routing record alike; both must build it here, or the two
// halves of a pair would name different messages.
std::string OwnMessageId(const DeliveryContext& context) {
  return context.storeName + "@" + context.hostName;
}

// To and Cc fields of the list: "TO: "/"D-TO: " as To, "CC: "/"D-CC: " as
// Cc, none for "BCC: " and bare entries.
void AppendAddressFields(const DeliveryContext& context, Bytes& out) {
  // Walks the whole recipient list and not just the queued VASP entries, so an application also
  // sees the handset and mail recipients it shares the message with.
  const MmsRecipientList& list = *context.recipients;
  for (size_t i = 0; i < context.count; ++i) {
    const RecipientEntry entry = ParseRecipientEntry(list[i]);
    if (entry.address.empty()) continue;
    unsigned char code = 0;
    if (entry.kind == RecipientKind::kTo || entry.kind == RecipientKind::kDisplayTo)
      code = kMmsFieldTo;
    else if (entry.kind == RecipientKind::kCc || entry.kind == RecipientKind::kDisplayCc)
      code = kMmsFieldCc;
    // Blind-copy and bare entries end here with no code, which keeps them out of the headers the
    // other recipients can read.
    if (code == 0) continue;
    WriteRelayDebugLog(kTag, list[i].c_str());
    out.push_back(code);
    AppendText(out, StoredHeaderAddress(context, entry.address));
  }
}

// Builds the header in a fixed order: type, transaction id and version first, the content type
// last, since the body follows it directly. A new field has to go in before the content type.
Bytes BuildSendReq(const DeliveryContext& context) {
  const unsigned char* pdu = context.pdu;
  const size_t length = context.pduLength;
  Bytes out{kMmsFieldMessageType, kMmsSendReq, kMmsFieldTransactionId};
  char number[12];
  std::snprintf(number, sizeof number, "%08X", context.messageNumber);
  AppendText(out, number);
  out.push_back(kMmsFieldVersion);
  out.push_back(SubmittedHasApplicationIds(pdu, length) ? kVersion13 : kVersion10);
  out.push_back(kMmsFieldMessageId);
  const std::string_view given = context.messageId;
  // An id that begins with the store name counts as the relay's own and is written anew with the
  // host name. For store name "A1B2", a given "A1B2" goes out as "A1B2@" and the host, while
  // "X9@app" is kept. An empty id also gets the relay's own.
  const bool ownGiven = !given.empty() && given.substr(0, context.storeName.size()) !=
                                              std::string_view(context.storeName);
  AppendText(out, ownGiven ? std::string(given) : OwnMessageId(context));
  Append(out, SubmittedDateField(pdu, length));
  Append(out, EncodeFromField(StoredFromAddress(context)));
  if (context.count <= kMaxHeaderRecipients) AppendAddressFields(context, out);
  for (unsigned char code : kCopiedFields) {
    // With read receipts switched off the request is withheld, so the connection is not asked for
    // a report.
    if (code == kMmsFieldReadReport && gRelaySettings.enableReadReceipt == 0) continue;
    Append(out, SubmittedField(pdu, length, code));
  }
  const Bytes contentType = SubmittedField(pdu, length, kMmsFieldContentType);
  if (contentType.empty()) {
    out.push_back(kMmsFieldContentType);
    out.push_back(kMultipartMixed);
  } else {
    Append(out, contentType);
  }
  // Without a content type there is no known start of the body: `body` is set to the length,
  // nothing is copied, and the PDU ends with the multipart type written above.
  const size_t body = contentType.empty() ? length : SubmittedBodyOffset(pdu, length);
  if (body < length) out.insert(out.end(), pdu + body, pdu + length);
  return out;
}

Bytes BuildDeliveryInd(const DeliveryContext& context) {
  Bytes out{kMmsFieldMessageType, kMmsDeliveryInd, kMmsFieldVersion, kVersion10,
            kMmsFieldMessageId};
  AppendText(out, context.messageId.empty() ? OwnMessageId(context) : context.messageId);
  // The reported sender as a plain text string: a value length before it
  // would promise a character set the value does not carry.
  out.push_back(kMmsFieldTo);
  AppendText(out, WithPlmnRoute(ShownSender(context)));
  Append(out, SubmittedDateField(context.pdu, context.pduLength));
  // The submitted status field is copied whole, code byte included; a report without one is passed
  // on as retrieved.
  Bytes status = SubmittedField(context.pdu, context.pduLength, kMmsFieldStatus);
  if (status.empty()) status = {kMmsFieldStatus, kStatusRetrieved};
  Append(out, status);
  return out;
}

Bytes BuildReadOrigInd(const DeliveryContext& context) {
  const unsigned char* pdu = context.pdu;
  const size_t length = context.pduLength;
  Bytes out{kMmsFieldMessageType, kMmsReadOrigInd, kMmsFieldVersion, kVersion12};
  const Bytes messageId = SubmittedField(pdu, length, kMmsFieldMessageId);
  // The id is copied only when it holds text, the same test FormatVaspQueueRouting makes before it
  // names the reported message in the record.
  if (!SubmittedFieldText(messageId).empty()) Append(out, messageId);
  Append(out, EncodeFromField(StoredFromAddress(context)));
  AppendAddressFields(context, out);
  const Bytes date = SubmittedField(pdu, length, kMmsFieldDate);
  // A field is its code byte followed by its value, so a size of 1 is a date without a value; it
  // is replaced by the current time just as a missing one is.
  if (date.size() > 1)
    Append(out, date);
  else
    AppendNow(out);
  Bytes status = SubmittedField(pdu, length, kMmsFieldReadStatus);
  if (status.empty()) status = {kMmsFieldReadStatus, kReadStatusRead};
  Append(out, status);
  return out;
}

const char* LogKindOf(DeliveryMode mode) {
  switch (mode) {
    case DeliveryMode::kDeliveryReport:
      return "MMSIN-DeliveryReport";
    case DeliveryMode::kReadReport:
      return "MMSIN-ReadReport";
    default:
      return "MMSIN";
  }
}

// One recipient of a pair.
struct Queued {
  std::string entry;   // address with its suffix, as the record lists it
  std::string listed;  // without the suffix: the served and lost name
};

// Writes one pair and books its recipients.
void WritePair(DeliveryContext& context, const Bytes& pdu, const std::vector<Queued>& batch) {
  std::vector<std::string> entries;
  entries.reserve(batch.size());
  for (const Queued& q : batch) entries.push_back(q.entry);
  std::string name;
  const int written =
      WriteVaspQueuePair(GetVaspQueueBucketDir(),
                         std::string_view(reinterpret_cast<const char*>(pdu.data()), pdu.size()),
                         FormatVaspQueueRouting(context, entries), name);
  // A failed write loses this batch only: each of its recipients is recorded as lost, and the
  // caller goes on with the next batch.
  if (written == 0) {
    for (const Queued& q : batch) RecordLostCopy(context, q.listed, "no queue entry");
    return;
  }
  const size_t slash = name.rfind('/');
  const std::string fileName = slash == std::string::npos ? name : name.substr(slash + 1);
  for (const Queued& q : batch) {
    WriteRelayDebugLog(kTag, q.entry.c_str());
    // Normalizing works on a copy, because `q.listed` must keep the spelling of the list: that is
    // the form looked up in alreadyServed.
    std::string number = q.listed;
    NormalizePhoneNumber(context.account, number);
    const std::string_view suffix = RoutingSuffixOf(q.entry);
    // substr throws when its start lies past the end, so an entry must carry a routing suffix
    // here; WriteVaspQueueEntries sees to that by queuing only entries with the VASP prefix.
    const std::string_view route = suffix.substr(std::string_view(kRoutingSuffixStart).size());
    RecordDeliveredCopy(context, number, route, fileName, LogKindOf(context.mode), false, true,
                        nullptr);
    RecordServedCopy(context, q.listed);
  }
}

}  // namespace

// An ordinary message, and any mode without a case of its own, goes out as an m-send-req. The mode
// must be the one FormatVaspQueueRouting sees, as both choose by it.
std::vector<unsigned char> BuildVaspQueuePdu(const DeliveryContext& context) {
  switch (context.mode) {
    case DeliveryMode::kDeliveryReport:
      return BuildDeliveryInd(context);
    case DeliveryMode::kReadReport:
      return BuildReadOrigInd(context);
    default:
      return BuildSendReq(context);
  }
}

std::string FormatVaspQueueRouting(const DeliveryContext& context,
                                   const std::vector<std::string>& recipients) {
  // The relay's own id stands unless a report names another message: a read report takes the id
  // from its PDU, a delivery report the one in the context. An ordinary message keeps the relay's
  // id here even when its PDU carries an id given by the submitter.
  std::string messageId = OwnMessageId(context);
  if (context.mode == DeliveryMode::kReadReport) {
    const std::string reported =
        SubmittedFieldText(SubmittedField(context.pdu, context.pduLength, kMmsFieldMessageId));
    if (!reported.empty()) messageId = reported;
  } else if (context.mode == DeliveryMode::kDeliveryReport && !context.messageId.empty()) {
    messageId = context.messageId;
  }
  std::string text = "[Routing]\r\nMessageID=" + messageId + "\r\n";
  const std::string sender = WithPlmnRoute(ShownSender(context));
  if (!sender.empty()) text += "SenderAddress=" + sender + "\r\n";
  text += "\r\n[Recipients]\r\n";
  // Numbering starts at Recip1 in every record, whatever the batch's place in the whole list. The
  // values go in unescaped, so they must hold no line break; WriteVaspQueueEntries has sorted such
  // entries out before.
  for (size_t i = 0; i < recipients.size(); ++i)
    text += "Recip" + std::to_string(i + 1) + "=" + recipients[i] + "\r\n";
  text += "\r\n";
  return text;
}

// Works in two passes: the first picks the VASP recipients still to be served and books the
// unusable ones, the second cuts them into batches and writes one pair for each. Nothing is
// written before the whole list has been looked through.
void WriteVaspQueueEntries(DeliveryContext& context) {
  std::vector<Queued> queued;
  for (size_t i = 0; i < context.count; ++i) {
    const RecipientEntry entry = ParseRecipientEntry((*context.recipients)[i]);
    // Display-only entries exist for the To and Cc headers alone; AppendAddressFields still shows
    // them, but they get no copy.
    if (entry.displayOnly || entry.address.empty()) continue;
    if (!StartsWithNoCase(RoutingSuffixOf(entry.address), kRouteVaspPrefix)) continue;
    Queued q{std::string(entry.address), std::string(WithoutRoutingSuffix(entry.address))};
    // Looked up without the suffix, the same name WritePair hands to RecordServedCopy; a change of
    // form on either side would send repeated copies on a retry.
    if (context.alreadyServed.count(q.listed) != 0) {
      ++context.outcome.skipped;
      continue;
    }
    // A value that would break the record's lines cannot be queued.
    if (q.entry.find_first_of("\r\n") != std::string::npos) {
      RecordLostCopy(context, q.listed, "the address holds a line break");
      continue;
    }
    queued.push_back(std::move(q));
  }
  // Leaves before the message record and the PDU are made, so a message without VASP recipients
  // costs nothing more here.
  if (queued.empty()) return;

  if (context.mode == DeliveryMode::kOrdinary && context.storedSize < 0) {
    // The message is kept in no store file for handsets: its record alone
    // answers the reports that come back.
    const unsigned char* pdu = context.pdu;
    const std::string applic =
        SubmittedFieldText(SubmittedField(pdu, context.pduLength, kMmsFieldApplicId));
    const std::string replyApplic =
        SubmittedFieldText(SubmittedField(pdu, context.pduLength, kMmsFieldReplyApplicId));
    const Bytes report = SubmittedField(pdu, context.pduLength, kMmsFieldDeliveryReport);
    auto printable = [](const std::string& text) {
      // One byte outside 0x20 to 0x7E drops the whole text, not just that byte: "app" followed by
      // a tab becomes empty.
      for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
          return std::string();
      return text;
    };
    // Written before the first pair, so that a report finds the record however soon it comes back.
    // The last argument asks for exactly two bytes, the field code and 0x80 for yes; a missing
    // field counts as no.
    WriteStoredMessageInfo(context.storeName, ShownSender(context),
                           SubmittedRecordSubject(pdu, context.pduLength), context.messageId,
                           printable(replyApplic), printable(applic),
                           report.size() == 2 && report[1] == 0x80);
  }

  // Built once and shared by all batches, so its headers name the recipients of the whole message
  // and not those of one pair.
  const Bytes pdu = BuildVaspQueuePdu(context);
  // Zero means no limit, and then one pair takes all. As `queued` is not empty here, the step is
  // at least 1 and the loop ends. Seven recipients with a limit of 3 give the ranges 0 to 3, 3 to
  // 6 and 6 to 7, the end not included; min cuts the last one short.
  const size_t limit =
      gRelaySettings.maxRecipsPerMMS == 0 ? queued.size() : gRelaySettings.maxRecipsPerMMS;
  for (size_t from = 0; from < queued.size(); from += limit) {
    const size_t to = std::min(queued.size(), from + limit);
    WritePair(context, pdu, std::vector<Queued>(queued.begin() + from, queued.begin() + to));
  }
}

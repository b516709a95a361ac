// The MM1 client (mm1_client.h): the m-send-req a handset would post, and
// the reading of the operator relay's answer.
#include "relay/connections/mm1_client.h"

#include <cstdio>
#include <cstring>

#include "core/base/file_utils.h"
#include "core/base/mime_charsets.h"
#include "core/base/sms_charsets.h"
#include "core/base/text_utils.h"
#include "core/mms/mms_fields.h"
#include "core/wsp/wsp_header_scan.h"
#include "core/wsp/wsp_primitives.h"
#include "core/wsp/wsp_tables.h"
#include "relay/core/addressing.h"

namespace {

// Counted in bytes, not characters.
constexpr size_t kSubjectLimit = 149;
constexpr char kMmsContentType[] = "application/vnd.wap.mms-message";

// The address as the message lists compare it: without its "/TYPE=" route.
std::string_view BareAddress(std::string_view address) {
  return WithoutRoutingSuffix(address);
}

// The field code a batch recipient goes under.
uint8_t RecipientFieldCode(const MM1SendReqInputs& in, std::string_view recipient) {
  // With forceBCC the visible lists are not consulted, so no recipient is shown to the others.
  if (in.forceBCC) return kMmsFieldBcc;
  const std::string_view bare = BareAddress(recipient);
  // Both sides are compared without their route: the entry "TO: 12345/TYPE=PLMN" matches the
  // recipient "12345". Entries of another kind are skipped.
  auto listed = [&](std::string_view kind) {
    for (const std::string& entry : in.messageList) {
      if (!StartsWithNoCase(entry, kind)) continue;
      std::string_view address = std::string_view(entry).substr(kind.size());
      while (!address.empty() && address.front() == ' ') address.remove_prefix(1);
      if (EqualsNoCase(BareAddress(address), bare)) return true;
    }
    return false;
  };
  // An address listed under both kinds goes out as To. One that neither list names falls through
  // to Bcc, so it is not disclosed to the other recipients.
  if (listed("TO:")) return kMmsFieldTo;
  if (listed("CC:")) return kMmsFieldCc;
  return kMmsFieldBcc;
}

// Copies the field in its encoded form, code byte included, so nothing is decoded and encoded
// again on the way.
void AppendField(std::vector<unsigned char>& out, const QueuedPduFields& queued, uint8_t code) {
  const std::string_view field = queued.Field(code);
  out.insert(out.end(), field.begin(), field.end());
}

// True when the field at `start` is whole and ends exactly at `end` (the
// scanner gives `end` for a field cut short too).
bool FieldEndsAtEnd(const unsigned char* start, const unsigned char* end) {
  // A field needs its code and at least one value byte.
  if (end - start < 2) return false;
  const unsigned char* value = start + 1;
  // A first value byte with the high bit set is the whole value, so exactly one byte may follow
  // the code.
  if (*value >= 0x80) return end - value == 1;
  // A first value byte below 0x20 announces a length: 0 to 30 is the length itself, 31 says that a
  // variable-length number follows. Value bytes 03 EA 41 00 are whole, as three bytes follow the
  // 03; 05 EA 41 00 is cut short.
  if (*value < 0x20) {
    const unsigned char* cursor = value + 1;
    uint32_t length = *value;
    if (length == 0x1F) {
      // Seven bits come from each byte, and a set high bit means another byte follows: 81 00 gives
      // 1, then 1 * 128 + 0 = 128.
      length = 0;
      while (cursor < end && (*cursor & 0x80) != 0) length = (length << 7) | (*cursor++ & 0x7F);
      if (cursor >= end) return false;
      length = (length << 7) | *cursor++;
    }
    return static_cast<size_t>(end - cursor) == length;
  }
  // What remains is text, which is whole only when its closing NUL arrived.
  return end[-1] == 0;
}

}  // namespace

// Walks the header fields once and notes offsets into the caller's buffer, which must therefore
// outlive the result. BuildMM1SendReq uses it on the queued message and ReadMM1Reply on the body
// of the answer.
QueuedPduFields IndexQueuedPdu(const unsigned char* pdu, size_t length) {
  QueuedPduFields fields;
  fields.pdu = pdu;
  fields.length = length;
  // Stays at the end unless a content type is found, which leaves the body empty.
  fields.bodyOffset = length;
  if (pdu == nullptr) return fields;
  const unsigned char* end = pdu + length;
  const unsigned char* cursor = pdu;
  while (cursor < end) {
    const unsigned char* start = cursor;
    const uint8_t code = *cursor;
    cursor = SkipWspField(cursor, end);
    // A field cut short by the end is no field: copying it would carry
    // bytes that are not its value under its name.
    if (cursor == end && !FieldEndsAtEnd(start, end)) break;
    // An end of 0 means the code was not seen yet, so the first of several fields with the same
    // code is the one kept.
    if (fields.end[code] == 0) {
      fields.start[code] = static_cast<size_t>(start - pdu);
      fields.end[code] = static_cast<size_t>(cursor - pdu);
    }
    // The content type is the last header field. Reading on would take body bytes for field codes.
    if (code == kMmsFieldContentType) {
      fields.hasContentType = true;
      fields.bodyOffset = static_cast<size_t>(cursor - pdu);
      break;
    }
  }
  return fields;
}

// The high bit marks a one-byte value, the next three bits hold the major and the low four the
// minor number: 1.2 gives 0x80 + 0x10 + 0x02 = 0x92. Any other text, the empty one included,
// counts as 1.0. BuildMM1SendReq compares these bytes by size, so they must rise with the version.
uint8_t MM1VersionByte(std::string_view mmsVersion) {
  if (mmsVersion == "1.1") return 0x91;
  if (mmsVersion == "1.2") return 0x92;
  if (mmsVersion == "1.3") return 0x93;
  return 0x90;
}

std::string DecodeQueuedSubject(const QueuedPduFields& fields) {
  const std::string_view field = fields.Field(kMmsFieldSubject);
  if (field.size() <= 2) return {};
  const auto* cursor = reinterpret_cast<const unsigned char*>(field.data()) + 1;
  const auto* end = reinterpret_cast<const unsigned char*>(field.data()) + field.size();
  auto textAt = [&](const unsigned char* at) {
    if (at < end && *at == 0x7F) ++at;  // the quote before a text with a high first byte
    if (at >= end) return std::string();
    const size_t n = strnlen(reinterpret_cast<const char*>(at), static_cast<size_t>(end - at));
    return std::string(reinterpret_cast<const char*>(at), std::min(n, kSubjectLimit));
  };
  // Text without a charset in front is returned as it stands, unconverted.
  if (*cursor > 0x1F) return textAt(cursor);
  if (*cursor == 0) return {};
  uint32_t valueLength = *cursor++;
  // The length is read only to move the cursor on to the charset; the end of the field bounds the
  // text.
  if (valueLength == 0x1F) valueLength = DecodeWspUintvar(&cursor, end);
  const uint32_t charset = DecodeWspIntegerValue(&cursor, end);
  std::string text = textAt(cursor);
  std::string name = GetCharsetName(charset);
  ConvertCharsetToUTF8(name, text);
  // Conversion can lengthen the text: 149 Latin-1 bytes may become up to 298 in UTF-8, hence the
  // second cut.
  if (text.size() > kSubjectLimit) text.resize(kSubjectLimit);
  return text;
}

// Gives text only when the value starts as plain text; a length byte or a one-byte value gives an
// empty string, which ReadMM1Reply treats as no id.
std::string PlainFieldText(std::string_view field, size_t maximum) {
  if (field.size() < 2) return {};
  const unsigned char first = static_cast<unsigned char>(field[1]);
  if (first < 0x20 || first > 0x7F) return {};
  std::string_view text = field.substr(1);
  if (first == 0x7F) text.remove_prefix(1);
  // Without a NUL, find returns the largest size_t, so the maximum decides.
  text = text.substr(0, std::min(text.find('\0'), maximum));
  return std::string(text);
}

// "12345" becomes "12345/TYPE=PLMN"; an e-mail address or an address that already has a route
// stays unchanged.
std::string WithPlmnType(std::string_view address) {
  std::string out(address);
  if (out.find('@') == std::string::npos && RoutingSuffixOf(out).empty()) out += "/TYPE=PLMN";
  return out;
}

// The entry's own sender wins and is not given a route. With force it is ignored even when
// senderAddress is empty; the empty result then makes AppendFromField leave the address to the
// operator's relay.
std::string ChooseOutboundSender(std::string_view entrySender, std::string_view senderAddress,
                                 bool force) {
  if (!force && !entrySender.empty()) return std::string(entrySender);
  return senderAddress.empty() ? std::string() : WithPlmnType(senderAddress);
}

void AppendFromField(std::vector<unsigned char>& out, std::string_view sender, bool insert) {
  out.push_back(kMmsFieldFrom);
  if (sender.empty() || insert) {
    // A value of length 1 holding the insert-address token: the receiving relay fills in the
    // sender.
    out.push_back(0x01);
    out.push_back(0x81);
    return;
  }
  // The 2 covers the address-present token and the closing NUL: "12345/TYPE=PLMN" has 15 bytes, so
  // the length is 17.
  AppendWspValueLength(out, static_cast<uint32_t>(sender.size() + 2));
  out.push_back(0x80);
  AppendWspText(out, sender);
}

// Message type, transaction id and version must come first and in this order, and the content type
// must be the last field because the body follows it directly. Sender, recipients and subject come
// from the inputs; the other optional fields are copied from the queued message.
std::vector<unsigned char> BuildMM1SendReq(const QueuedPduFields& queued,
                                           const MM1SendReqInputs& in) {
  std::vector<unsigned char> out = {kMmsFieldMessageType, kMmsSendReq, kMmsFieldTransactionId};
  char id[16];
  snprintf(id, sizeof id, "%08X", static_cast<unsigned>(in.transactionRandom));
  AppendWspText(out, id);
  const uint8_t version = MM1VersionByte(in.mmsVersion);
  out.push_back(kMmsFieldVersion);
  out.push_back(version);
  AppendFromField(out, in.sender, in.embedSenderAddress);
  for (const std::string& recipient : in.recipients) {
    out.push_back(RecipientFieldCode(in, recipient));
    AppendWspTextString(out, WithPlmnType(recipient));
  }
  // The subject field is written even when the text is empty.
  out.push_back(kMmsFieldSubject);
  if (HasHighBitChars(in.subject.c_str())) {
    // The UTF-8 text under its charset octet.  The text is not wrapped in an
    // RFC 2047 word for an encoder to take apart again: a subject holding
    // "=" or "_" would come out changed.
    AppendWspValueLength(out, static_cast<uint32_t>(in.subject.size() + 2));
    // 0xEA is 0x80 + 106, the registered number of UTF-8. It and the closing NUL are the 2 added
    // to the length above.
    out.push_back(0xEA);
    AppendWspText(out, in.subject);
  } else {
    AppendWspTextString(out, in.subject);
  }
  for (uint8_t code : {kMmsFieldMessageClass, kMmsFieldExpiry, uint8_t{0x87}, kMmsFieldPriority,
                       kMmsFieldSenderVisibility, kMmsFieldDeliveryReport})
    AppendField(out, queued, code);
  if (in.enableReadReceipt) AppendField(out, queued, kMmsFieldReadReport);
  // Fields newer than the version announced above are left out, as a relay of that version need
  // not know them. The tests are cumulative: 0x93 passes all three, 0x90 none.
  if (version >= 0x92)
    for (uint8_t code : {uint8_t{0xA2}, uint8_t{0xA3}, uint8_t{0xA4}})
      AppendField(out, queued, code);
  if (version >= 0x91)
    for (uint8_t code : {kMmsFieldReplyCharging, kMmsFieldReplyChargingDeadline,
                         kMmsFieldReplyChargingSize, kMmsFieldReplyChargingId})
      AppendField(out, queued, code);
  if (version >= 0x93)
    for (uint8_t code : {kMmsFieldApplicId, kMmsFieldReplyApplicId, kMmsFieldAuxApplicInfo,
                         kMmsFieldContentClass, kMmsFieldDrmContent, uint8_t{0xBC}})
      AppendField(out, queued, code);
  if (queued.hasContentType) {
    AppendField(out, queued, kMmsFieldContentType);
  } else {
    out.push_back(kMmsFieldContentType);
    out.push_back(0xB3);  // application/vnd.wap.multipart.related
  }
  // Without an indexed content type bodyOffset equals length, so the substitute type above goes
  // out with no body.
  if (queued.pdu != nullptr && queued.bodyOffset < queued.length)
    out.insert(out.end(), queued.pdu + queued.bodyOffset, queued.pdu + queued.length);
  return out;
}

// Searches the header block only, so a similar line in the body is not found. The name must
// include its colon, and the first matching line decides.
std::string ReplyHeaderValue(std::string_view reply, std::string_view name, size_t maximum) {
  const std::string_view block = reply.substr(0, GetHeaderBlockLength(reply));
  size_t at = 0;
  while (at < block.size()) {
    size_t eol = block.find('\n', at);
    if (eol == std::string_view::npos) eol = block.size();
    std::string_view line = block.substr(at, eol - at);
    at = eol + 1;
    if (!StartsWithNoCase(line, name)) continue;
    line.remove_prefix(name.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // Any control byte ends the value, the CR of the line end among them; the cast keeps bytes
    // from 0x80 up from counting as negative.
    size_t n = 0;
    while (n < line.size() && static_cast<unsigned char>(line[n]) >= 0x20) ++n;
    return std::string(line.substr(0, std::min(n, maximum)));
  }
  return {};
}

// A status that does not begin with "2" is a message failure. After that the content type decides
// where the remote id is looked for, and the notes collect what was missing on the way.
MM1ReplyReading ReadMM1Reply(std::string_view reply, bool direct) {
  MM1ReplyReading reading;
  // The status: the first text after the first blank, up to a control byte.
  size_t blank = reply.find(' ');
  // From "HTTP/1.1 200 OK" this leaves "200 OK"; a reply without a blank gives an empty status and
  // so a failure.
  std::string_view rest =
      blank == std::string_view::npos ? std::string_view() : reply.substr(blank);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  size_t n = 0;
  while (n < rest.size() && n < 500 && static_cast<unsigned char>(rest[n]) >= 0x20) ++n;
  reading.status = std::string(rest.substr(0, n));
  if (reading.status.empty() || reading.status[0] != '2') {
    reading.outcome = MM1ReplyOutcome::kMessageFailure;
    reading.errorText = "MM1 - got unknown response - HTTP Status: " + reading.status;
    return reading;
  }
  reading.notes.push_back("MM1 - got http ok response");
  const size_t headerLength = GetHeaderBlockLength(reply);
  const std::string contentType = ReplyHeaderValue(reply, "Content-Type:");
  const std::string nokiaId = ReplyHeaderValue(reply, "X-Nokia-MMSC-Message-Id:");
  bool rejected = false;
  // Only the beginning is compared, so parameters after the type do no harm. Another type still
  // counts as sent when the header carries a message id.
  if (!contentType.empty() && !StartsWithNoCase(contentType, kMmsContentType)) {
    if (!nokiaId.empty()) {
      reading.remoteId = nokiaId;
    } else {
      rejected = true;
      reading.notes.push_back("MM1 - invalid content type in response or no message-id");
    }
  } else if (!contentType.empty()) {
    const std::string_view body =
        headerLength == 0 ? std::string_view() : reply.substr(headerLength);
    const QueuedPduFields conf =
        IndexQueuedPdu(reinterpret_cast<const unsigned char*>(body.data()), body.size());
    // A missing type or transaction id is only noted and does not change the outcome.
    if (!conf.Has(kMmsFieldMessageType)) reading.notes.push_back("MM1 - no message type");
    if (!conf.Has(kMmsFieldTransactionId)) reading.notes.push_back("MM1 - no transaction id");
    const std::string id = PlainFieldText(conf.Field(kMmsFieldMessageId), 249);
    // A message id settles the matter, and the response status is then not looked at.
    if (!id.empty()) {
      reading.remoteId = id;
    } else {
      reading.notes.push_back("MM1 - no message id in response");
      const std::string_view status = conf.Field(kMmsFieldResponseStatus);
      // 0x80 is the status Ok. When both id and status are absent the message still counts as
      // sent, with an empty remoteId.
      if (status.size() >= 2 && static_cast<unsigned char>(status[1]) != 0x80) {
        rejected = true;
        reading.notes.push_back("MM1 - MMS Response Status indicates error");
      }
    }
  } else if (!direct) {
    rejected = true;
    reading.notes.push_back("MM1 - missing content type in response");
  } else {
    reading.remoteId = nokiaId;
    // On a direct connection the version header alone is enough for a reply without content type
    // to count as sent; the id may be empty.
    if (!ReplyHeaderValue(reply, "X-Nokia-MMSC-Version:").empty()) {
      reading.notes.push_back("MM1 - no message id in response (warning only)");
    } else {
      rejected = true;
      reading.notes.push_back("MM1 - missing content type in response");
    }
  }
  reading.outcome = rejected ? MM1ReplyOutcome::kRejected : MM1ReplyOutcome::kSent;
  return reading;
}

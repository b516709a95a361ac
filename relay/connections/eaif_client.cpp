// The EAIF client (eaif_client.h): the PDUs it posts, the addressing lines
// of the request head, and the reading of the answer.
#include "relay/connections/eaif_client.h"

#include <cstdio>

#include "core/base/file_utils.h"
#include "core/base/text_utils.h"
#include "core/mms/mms_fields.h"
#include "core/wsp/wsp_primitives.h"

namespace {

// Builds the two PDUs out of an indexed queued one, largely by copying its already encoded fields,
// and reads a peer's reply back into an outcome. The functions share no state: the random
// transaction number and the head size so far come in as arguments. SendVaspBatchEAIF calls one of
// the two builders, then the addressing lines, and after the post the reply reader. Field order
// matters in both PDUs: AppendHead comes first, and in a send request the Content-Type comes last,
// because what follows it is the body.
constexpr size_t kMaxHeadBytes = 8192;
constexpr char kMmsContentType[] = "application/vnd.wap.mms-message";

// MMS wants the message type, transaction id and version first and in this order. The id is padded
// to eight hexadecimal digits, so 0x1A2B becomes "00001A2B". The version byte 0x90 is the high bit
// plus major 1 in the next three bits and minor 0 in the low four.
void AppendHead(std::vector<unsigned char>& out, uint8_t type, uint32_t transactionRandom) {
  out.push_back(kMmsFieldMessageType);
  out.push_back(type);
  out.push_back(kMmsFieldTransactionId);
  char id[16];
  snprintf(id, sizeof id, "%08X", static_cast<unsigned>(transactionRandom));
  AppendWspText(out, id);
  out.push_back(kMmsFieldVersion);
  out.push_back(0x90);
}

// No code byte is pushed here, so the slice has to bring its own. An empty slice appends nothing.
void AppendField(std::vector<unsigned char>& out, const QueuedPduFields& queued, uint8_t code) {
  const std::string_view field = queued.Field(code);
  out.insert(out.end(), field.begin(), field.end());
}

// A header value with its control bytes made blanks: it stays on its line.
std::string OneLine(std::string_view value) {
  std::string out(value);
  // CR and LF fall in this range, so "a\r\nb" turns into "a", two blanks and "b". Without the
  // cast, UTF-8 bytes from 0x80 up would compare as negative where char is signed and be blanked
  // too.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return out;
}

}  // namespace

std::vector<unsigned char> BuildEAIFSendReq(const QueuedPduFields& queued, std::string_view sender,
                                            const std::vector<std::string>& recipients,
                                            bool enableReadReceipt, uint32_t transactionRandom) {
  std::vector<unsigned char> out;
  AppendHead(out, kMmsSendReq, transactionRandom);
  AppendFromField(out, sender, false);
  for (const std::string& recipient : recipients) {
    out.push_back(kMmsFieldTo);
    AppendWspTextString(out, WithPlmnType(recipient));
  }
  // A Subject of two bytes has room only for its code and a terminator, so it is left out rather
  // than sent empty.
  if (queued.Field(kMmsFieldSubject).size() > 2) AppendField(out, queued, kMmsFieldSubject);
  // The literal needs its uint8_t type, because the braced list can only be deduced when its
  // elements share one type.
  for (uint8_t code : {kMmsFieldMessageClass, kMmsFieldExpiry, uint8_t{0x87}, kMmsFieldPriority,
                       kMmsFieldDeliveryReport})
    AppendField(out, queued, code);
  if (enableReadReceipt) AppendField(out, queued, kMmsFieldReadReport);
  if (queued.hasContentType) {
    AppendField(out, queued, kMmsFieldContentType);
  } else {
    // 0xB3 is the well-known content type number 0x33, multipart/related, with the high bit set.
    out.push_back(kMmsFieldContentType);
    out.push_back(0xB3);
  }
  // With no queued PDU, or a body offset at or past its end, the message ends after the
  // Content-Type.
  if (queued.pdu != nullptr && queued.bodyOffset < queued.length)
    out.insert(out.end(), queued.pdu + queued.bodyOffset, queued.pdu + queued.length);
  return out;
}

std::vector<unsigned char> BuildEAIFDeliveryInd(const QueuedPduFields& queued,
                                                std::string_view messageId, std::string_view sender,
                                                uint32_t transactionRandom) {
  std::vector<unsigned char> out;
  AppendHead(out, kMmsDeliveryInd, transactionRandom);
  out.push_back(kMmsFieldMessageId);
  AppendWspTextString(out, messageId);
  out.push_back(kMmsFieldTo);
  // Written as passed, without the WithPlmnType step that the recipients of a send request go
  // through.
  AppendWspTextString(out, sender);
  AppendField(out, queued, kMmsFieldDate);
  // A usable status is its code and a value byte; anything shorter is replaced as a whole.
  if (queued.Field(kMmsFieldStatus).size() >= 2) {
    AppendField(out, queued, kMmsFieldStatus);
  } else {
    out.push_back(kMmsFieldStatus);
    out.push_back(0x81);  // Retrieved
  }
  return out;
}

std::string BuildEAIFAddressingLines(bool isReport, size_t headSoFar, std::string_view sender,
                                     std::string_view messageId,
                                     const std::vector<std::string>& recipients,
                                     bool reverseCharging, bool addressingHeaders) {
  std::string lines;
  // Placed before the early return, so a reverse-charged message without addressing headers still
  // gets this one line.
  if (!isReport && reverseCharging) lines += "x-nokia-mmsc-charged-party: Recipient\r\n";
  if (!isReport && !addressingHeaders) return lines;
  // SendVaspBatchEAIF splits this text again at CRLF and takes the value two characters after the
  // colon, so every line must have the form "name: value" and end in CRLF.
  lines += "x-nokia-mmsc-version: 2.0\r\n";
  lines += isReport ? "x-nokia-mmsc-message-type: DeliveryReport\r\n"
                    : "x-nokia-mmsc-message-type: MultiMediaMessage\r\n";
  if (!sender.empty()) lines += "x-nokia-mmsc-from: " + OneLine(sender) + "\r\n";
  lines += "x-nokia-mmsc-message-id: " + OneLine(messageId) + "\r\n";
  for (const std::string& recipient : recipients) {
    const std::string line = "x-nokia-mmsc-to: " + OneLine(WithPlmnType(recipient)) + "\r\n";
    // With 300 bytes of head, 7840 bytes of lines and a 40-byte line the sum is 8181 and the line
    // goes in; the next one makes 8221 and ends the loop, even if a later recipient would be
    // shorter.
    if (headSoFar + lines.size() + line.size() + 1 >= kMaxHeadBytes) break;
    lines += line;
  }
  return lines;
}

EAIFReplyReading ReadEAIFReply(std::string_view reply, bool isReport) {
  EAIFReplyReading reading;
  // The status starts after the first run of blanks: "HTTP/1.1 200 OK" gives "200 OK". A reply
  // without a blank gives an empty status.
  size_t blank = reply.find(' ');
  std::string_view rest =
      blank == std::string_view::npos ? std::string_view() : reply.substr(blank);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  size_t n = 0;
  while (n < rest.size() && n < 450 && static_cast<unsigned char>(rest[n]) >= 0x20) ++n;
  reading.status = std::string(rest.substr(0, n));
  // The empty test must come first, since it guards the index. The outcome keeps its default here,
  // so "302 Found" or an empty reply is a message failure.
  if (reading.status.empty() || (reading.status[0] != '2' && reading.status[0] != '4')) {
    reading.errorText = "EAIF - got unknown response " + reading.status;
    return reading;
  }
  if (reading.status[0] == '4') {
    reading.outcome = EAIFReplyOutcome::kRejected;
    reading.errorText = "FAILED -- EAIF - Message rejected by MIREL, Error=" + reading.status;
    return reading;
  }
  reading.notes.push_back("EAIF - got http ok response");
  // Set before the content is looked at; of the branches below, only the foreign content type can
  // take it back.
  reading.outcome = EAIFReplyOutcome::kSent;
  const std::string contentType = ReplyHeaderValue(reply, "Content-Type:");
  const std::string nokiaId = ReplyHeaderValue(reply, "X-Nokia-MMSC-Message-Id:");
  if (!contentType.empty() && !StartsWithNoCase(contentType, kMmsContentType)) {
    reading.remoteId = nokiaId;
    // A report is accepted without an id; a message is not.
    if (nokiaId.empty() && !isReport) {
      reading.outcome = EAIFReplyOutcome::kRejected;
      reading.errorText = "FAILED -- EAIF - invalid content type in response or no message-id";
    }
  } else if (!contentType.empty()) {
    const size_t headerLength = GetHeaderBlockLength(reply);
    // A header length of 0 leaves the body empty instead of having the header text parsed as a
    // PDU.
    const std::string_view body =
        headerLength == 0 ? std::string_view() : reply.substr(headerLength);
    const QueuedPduFields conf =
        IndexQueuedPdu(reinterpret_cast<const unsigned char*>(body.data()), body.size());
    // Gaps in the confirmation are only noted; the batch stays sent, possibly with an empty
    // remoteId.
    if (!conf.Has(kMmsFieldMessageType)) reading.notes.push_back("EAIF - no message type");
    if (!conf.Has(kMmsFieldTransactionId)) reading.notes.push_back("EAIF - no transaction id");
    reading.remoteId = PlainFieldText(conf.Field(kMmsFieldMessageId), 249);
    if (reading.remoteId.empty()) reading.notes.push_back("EAIF - no message id in response");
  } else {
    // Without a Content-Type the id can only come from the header line, and its absence is noted,
    // not punished.
    reading.remoteId = nokiaId;
    if (nokiaId.empty())
      reading.notes.push_back(ReplyHeaderValue(reply, "X-Nokia-MMSC-Version:").empty()
                                  ? "EAIF - no message id in response (warning)"
                                  : "EAIF - no message id in response (warning only)");
  }
  return reading;
}

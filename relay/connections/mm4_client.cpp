// The MM4 client: the three MM4 request mails and their SMTP dialogue.
#include "relay/connections/mm4_client.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/base/base64.h"
#include "core/base/mime_charsets.h"
#include "core/base/settings_keys.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "core/base/time_utils.h"
#include "core/mms/mime_convert.h"
#include "core/mms/mms_reader.h"
#include "core/queue/alerts.h"
#include "core/wsp/wsp_header_scan.h"
#include "core/wsp/wsp_tables.h"
#include "platform/sockets.h"
#include "relay/connections/mail_sockets.h"
#include "relay/connections/smtp_out.h"
#include "relay/core/delivery_helpers.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_quotas.h"
#include "relay/core/relay_random.h"
#include "relay/core/relay_settings.h"
#include "relay/core/relay_threads.h"

namespace {

// Composes the mail for a queued message or report and delivers it to a peer over SMTP.
// BuildMM4Mail reads the connection's keys into a Mm4Context, then BuildForward or BuildReport
// fills a MM4Mail with the text, the envelope and a result code. SendVaspBatchMM4 builds that mail
// before it touches a socket, takes the kept connection or opens a new one, runs Transmit and
// settles the batch by its outcome. The worker's kept socket and TLS session are shared between
// batches: they are moved out for the dialogue and put back only when the peer is still there
// after the mail.
constexpr char kTag[] = "ThreadProcessVASPQ";
constexpr char kTypeSuffix[] = "/TYPE=";
constexpr char kPlmnSuffix[] = "/TYPE=PLMN";
constexpr uint32_t kGreetingSeconds = 300;
constexpr uint32_t kReplySeconds = 120;
// Short, because the mail is already accepted when this wait begins; it decides only whether the
// connection can be kept.
constexpr uint32_t kEndSeconds = 10;
constexpr size_t kContentTypeMax = 500;
constexpr size_t kSubjectMax = 150;
constexpr size_t kApplicIdMax = 100;
// The first count at which the To line no longer lists recipients: ten are listed, eleven are not.
constexpr size_t kManyRecipients = 11;

// The PDU's header fields the mails carry.  (vasp_worker.h names the
// message types itself, so core/mms/mms_fields.h cannot come in beside it.)
constexpr unsigned char kFieldContentType = 0x84;
constexpr unsigned char kFieldDeliveryReport = 0x86;
constexpr unsigned char kFieldMessageClass = 0x8A;
constexpr unsigned char kFieldPriority = 0x8F;
constexpr unsigned char kFieldReadReport = 0x90;
constexpr unsigned char kFieldStatus = 0x95;
constexpr unsigned char kFieldSubject = 0x96;
constexpr unsigned char kFieldReadStatus = 0x9B;
constexpr unsigned char kFieldApplicId = 0xB7;
constexpr unsigned char kFieldReplyApplicId = 0xB8;
constexpr unsigned char kFieldAuxApplicInfo = 0xB9;

enum class Kind { kForward, kDeliveryReport, kReadReport };

// Every type that is not one of the three report types goes out as a forward.
Kind KindOf(unsigned messageType) {
  if (messageType == kMmsDeliveryInd) return Kind::kDeliveryReport;
  if (messageType == kMmsReadRecInd || messageType == kMmsReadOrigInd) return Kind::kReadReport;
  return Kind::kForward;
}

void Log(std::string_view text) {
  WriteRelayDebugLog(kTag, std::string(text).c_str());
}

bool HasAt(std::string_view address) {
  return address.find('@') != std::string_view::npos;
}

std::string CutTypeSuffix(std::string_view address) {
  // Without the suffix the search gives npos and the address is returned whole: "+1555/TYPE=PLMN"
  // and "+1555" both give "+1555".
  const size_t at = FindTextNoCase(address, kTypeSuffix);
  return std::string(address.substr(0, at));
}

// The per-batch facts of the connection.
struct Mm4Context {
  // Set for the Generic form: an ordinary mail without the X-Mms headers, with addresses as
  // name@domain instead of /TYPE=PLMN.
  bool generic = false;
  std::string domain;        // [VASP] Domain
  std::string mappedDomain;  // of the message's sender
  std::string originator;    // MMSOriginatorSystem with its domain
  std::string version;
  std::string ackRequest;  // "Yes" or "No"
  std::string extraHeader;
};

Mm4Context ReadContext(const VaspWorker& worker, const VaspQueueEntry& entry) {
  auto key = [&](const char* name, const char* fallback = "") {
    return ReadVaspIniKey(kVaspOutTree, worker.name, kVaspSection, name, fallback, 1024);
  };
  Mm4Context c;
  c.generic = EqualsNoCase(key("MessageFormat"), "Generic") != 0;
  c.domain = worker.settings.domain;
  // Has to be set before the originator below, which borrows this domain when it has none.
  c.mappedDomain = GetDomainForAddress(worker.settings, entry.sender);
  c.version = key("MM7Version", "5.3.0");
  c.ackRequest = ParseBoolSetting(key("RequestAck", "No").c_str()) != 0 ? "Yes" : "No";
  c.originator = key("MMSOriginatorSystem");
  if (c.originator.empty()) c.originator = ReadMirelKey("SystemUser1", "", 100);
  if (c.originator.empty()) c.originator = "system-user";
  if (!HasAt(c.originator)) c.originator += "@" + c.mappedDomain;
  c.extraHeader = key("ExtraHeader");
  return c;
}

// A Domain holding "@" is a complete mailbox, not a domain, and then stands in for every recipient
// in both header and envelope.
bool DomainIsAddress(const Mm4Context& c) {
  return HasAt(c.domain);
}

// A recipient in the header lines of the MM4 form.
std::string HeaderRecipient(const Mm4Context& c, std::string_view address) {
  // The order matters: the connection's mailbox wins, then an address that already has "@", and
  // only a bare one gets the suffix. "+1555" becomes "+1555/TYPE=PLMN", while an address with
  // another /TYPE= stays as it is and an empty one stays empty.
  if (DomainIsAddress(c)) return c.domain;
  if (HasAt(address)) return std::string(address);
  if (!address.empty() && FindTextNoCase(address, kTypeSuffix) == std::string_view::npos)
    return std::string(address) + kPlmnSuffix;
  return std::string(address);
}

// A recipient in RCPT TO of the MM4 form.
std::string EnvelopeRecipient(const Mm4Context& c, std::string_view address) {
  std::string out = HeaderRecipient(c, address);
  if (!HasAt(out)) out += "@" + (c.domain.empty() ? c.mappedDomain : c.domain);
  return out;
}

// A recipient of the Generic form, header and envelope alike.
std::string GenericRecipient(const Mm4Context& c, std::string_view address) {
  if (DomainIsAddress(c)) return c.domain;
  if (HasAt(address)) return std::string(address);
  return CutTypeSuffix(address) + "@" + (c.domain.empty() ? c.mappedDomain : c.domain);
}

std::string GenericSender(const Mm4Context& c, std::string_view address) {
  // An empty sender stays empty instead of turning into "@domain", so that the forward can leave
  // its From line out.
  if (address.empty() || HasAt(address)) return std::string(address);
  return CutTypeSuffix(address) + "@" + c.mappedDomain;
}

std::string Recipient(const Mm4Context& c, std::string_view address) {
  return c.generic ? GenericRecipient(c, address) : HeaderRecipient(c, address);
}

// A header field of the PDU before its body, as a reader over its value.
bool FindField(const VaspQueueEntry& entry, unsigned char code, std::vector<unsigned char>& copy,
               MmsReader& value) {
  // The extra byte leaves room for a field as long as the whole PDU and keeps the buffer from
  // being empty.
  copy.assign(entry.pdu.size() + 1, 0);
  size_t length = 0;
  if (FindMMSHeaderField(entry.pdu.data(), entry.pdu.size(), code, copy.data(), &length,
                         copy.size()) != 1 ||
      length < 2)
    return false;
  // The first byte is the field code and is skipped; a length under 2 was turned away above
  // because it leaves no value. The reader points into `copy`, so the caller must keep that vector
  // alive and unchanged while it reads.
  value = MmsReader{copy.data() + 1, copy.data() + length};
  return true;
}

// The octet of an enumerated field, 0 when the PDU has none.
unsigned FieldOctet(const VaspQueueEntry& entry, unsigned char code) {
  std::vector<unsigned char> copy;
  MmsReader value{};
  // Zero cannot be mistaken for a value, since Word takes nothing below 0x80.
  if (!FindField(entry, code, copy, value)) return 0;
  return value.Peek();
}

// The word of an enumerated field's octet (from 128 on), "" otherwise.
std::string Word(unsigned octet, std::initializer_list<const char*> words) {
  // The octet less 0x80 is the index into the list: 0x81 with {"Yes", "No"} gives "No", and 0x82
  // is past the end and gives "". Callers leave the header line out for "".
  if (octet < 0x80 || octet - 0x80 >= words.size()) return "";
  return words.begin()[octet - 0x80];
}

// A field whose value is plain text, cut to `limit`; "" otherwise.
std::string PlainTextField(const VaspQueueEntry& entry, unsigned char code, size_t limit) {
  std::vector<unsigned char> copy;
  MmsReader value{};
  if (!FindField(entry, code, copy, value)) return "";
  const unsigned char first = value.Peek();
  // A first byte outside this range starts some other encoding, which is treated like a missing
  // field.
  if (first < 0x20 || first > 0x7F) return "";
  std::string text;
  if (!value.ReadText(text)) return "";
  return MailHeaderValue(text.substr(0, limit));
}

// The PDU's subject as UTF-8 text ("" when it has none).
std::string SubjectText(const VaspQueueEntry& entry) {
  std::vector<unsigned char> copy;
  MmsReader value{};
  MmsEncodedString subject;
  if (!FindField(entry, kFieldSubject, copy, value) || !value.ReadEncodedString(subject)) return "";
  std::string text = subject.text;
  // Charset 0 means that none was given; the text is then taken as it stands.
  if (subject.charset != 0) {
    std::string charset = GetCharsetName(subject.charset);
    ConvertCharsetToUTF8(charset, text);
  }
  return text.substr(0, kSubjectMax);
}

std::string ExtraHeaderLines(const Mm4Context& c) {
  if (c.extraHeader.empty()) return "";
  std::string extra = c.extraHeader;
  UnescapeLineBreaks(extra);
  extra = MailBodyLines(extra);
  // The block must end in a line break, or the next header would run on from its last line. The
  // size is tested first because size() - 2 would wrap round for a shorter text.
  if (extra.size() < 2 || extra.compare(extra.size() - 2, 2, "\r\n") != 0) extra += "\r\n";
  return extra;
}

std::string AddressLines(const char* name, const std::vector<std::string>& addresses) {
  // No addresses give no line at all, not an empty To or Cc. Several are folded one to a line,
  // each continuation starting with a blank as mail headers require.
  if (addresses.empty()) return "";
  std::string line = std::string(name) + ": ";
  for (size_t i = 0; i < addresses.size(); ++i)
    line += (i == 0 ? "" : ",\r\n ") + MailHeaderValue(addresses[i]);
  return line + "\r\n";
}

std::string DateLine() {
  return "Date: " + FormatRFC822Date() + "\r\n";
}

// "%08X.%08X@host", fresh for each report.
std::string ReportTransactionId() {
  char text[300];
  const uint32_t a = NextRandom();
  const uint32_t b = NextRandom();
  // Two numbers of eight digits, the dot and the "@" take 18 characters, which leaves 281 for the
  // host name before snprintf cuts the text.
  std::snprintf(text, sizeof text, "%08X.%08X@%s", a, b, GetRelayHostName().c_str());
  return text;
}

// The Content-Type field of the PDU: where it starts, and where its value
// (and with it the header) ends.  False when the PDU has none.
bool FindContentType(const VaspQueueEntry& entry, const unsigned char*& field,
                     const unsigned char*& body) {
  const unsigned char* p = entry.pdu.data();
  const unsigned char* end = p + entry.pdu.size();
  while (p < end) {
    const unsigned char* next = SkipWspField(p, end);
    // A field that does not move the position forward ends the search; without this test a
    // malformed PDU would loop here for ever.
    if (next <= p) return false;
    if (*p == kFieldContentType) {
      field = p;
      // The Content-Type is the last header field, so what follows it is the message body and the
      // search must not go on into it.
      body = next;
      return true;
    }
    p = next;
  }
  return false;
}

void BuildForward(VaspWorker& worker, VaspQueueEntry& entry, size_t first, size_t end,
                  const Mm4Context& c, MM4Mail& mail) {
  const unsigned char* field = nullptr;
  const unsigned char* body = nullptr;
  if (!FindContentType(entry, field, body)) {
    // Zero marks a message that can never be sent, which the caller rejects for good. The -1 below
    // is settled as a connection failure instead.
    mail.result = 0;
    return;
  }
  const unsigned char* pduEnd = entry.pdu.data() + entry.pdu.size();
  std::string contentType = FormatContentTypeValue(field, body).substr(0, kContentTypeMax);
  if (contentType.empty()) contentType = "application/unknown";
  // The converter takes a multipart entry, so the message is wrapped as one: the Content-Type
  // value without its code byte, then the body up to the end of the PDU. FindContentType has made
  // sure that `body` lies after `field`, so the length cannot go below zero.
  const std::string entryBytes = MakeMultipartEntry(
      std::string_view(reinterpret_cast<const char*>(field + 1),
                       static_cast<size_t>(body - field - 1)),
      std::string_view(reinterpret_cast<const char*>(body), static_cast<size_t>(pduEnd - body)));
  MimeEntity mime;
  if (ConvertMultipartToMIME(reinterpret_cast<const unsigned char*>(entryBytes.data()),
                             entryBytes.size(), mime, {}, false,
                             RelayMimeSettings(gRelaySettings)) != kMimeConverted ||
      mime.contentType.empty() || mime.body.empty()) {
    mail.result = -1;
    mail.error = "MM4 - error decoding message";
    return;
  }
  const uint32_t maxRecips = worker.settings.maxRecips;
  const std::string& firstRecipient = entry.recipients[first];
  std::string h;
  if (!c.generic) {
    h += "X-Mms-3GPP-MMS-Version: " + MailHeaderValue(c.version) + "\r\n";
    h += "X-Mms-Message-Type: MM4_forward.REQ\r\n";
    h += "X-Mms-Transaction-ID: \"" +
         MailHeaderValue(
             BuildMM4ForwardTransactionId(entry.messageId, maxRecips, firstRecipient, first)) +
         "\"\r\n";
    h += "X-Mms-Message-ID: \"" +
         MailHeaderValue(BuildMM4ForwardMessageId(entry.messageId, first)) + "\"\r\n";
    h += "X-Mms-Ack-Request: " + c.ackRequest + "\r\n";
    h += "X-Mms-Originator-System: " + MailHeaderValue(c.originator) + "\r\n";
  }
  // The same id as in X-Mms-Message-ID, made by the same call, so both name this batch alike.
  h +=
      "Message-ID: <" + MailHeaderValue(BuildMM4ForwardMessageId(entry.messageId, first)) + ">\r\n";
  h += DateLine();
  // The sender: the message's, or the connection's own.
  std::string sender = entry.sender;
  // If SenderAddress is empty too, the sender stays empty: Sender and From are left out and MAIL
  // FROM carries "<>".
  if (worker.settings.forceSenderAddress || sender.empty()) {
    sender = ReadVaspIniKey(kVaspOutTree, worker.name, kVaspSection, "SenderAddress", "", 250);
    if (!sender.empty() && !HasAt(sender) &&
        FindTextNoCase(sender, kTypeSuffix) == std::string::npos)
      sender += kPlmnSuffix;
  }
  // This also takes off the /TYPE=PLMN just added: "12345" became "12345/TYPE=PLMN" and now
  // becomes "12345@" with the mapped domain.
  if (c.generic) sender = GenericSender(c, sender);
  if (!sender.empty()) {
    // Sender is given a domain while From keeps the bare form, so "12345/TYPE=PLMN" stands in From
    // and the same text with "@" and the mapped domain in Sender.
    if (!c.generic)
      h += "Sender: " + MailHeaderValue(HasAt(sender) ? sender : sender + "@" + c.mappedDomain) +
           "\r\n";
    h += "From: " + MailHeaderValue(sender) + "\r\n";
  }
  // The recipients.
  if (DomainIsAddress(c)) {
    h += "To: " + MailHeaderValue(c.domain) + "\r\n";
  } else if (!worker.settings.supportCC || worker.settings.forceBCC) {
    // The count is that of the whole entry, but the line lists only this batch. From eleven
    // recipients on, the sender stands in To and the recipients are known from the envelope alone.
    if (entry.recipients.size() < kManyRecipients) {
      std::vector<std::string> to;
      for (size_t i = first; i < end; ++i) to.push_back(Recipient(c, entry.recipients[i]));
      h += AddressLines("To", to);
    } else {
      h += "To: " + MailHeaderValue(sender) + "\r\n";
    }
  } else {
    std::vector<std::string> to;
    std::vector<std::string> cc;
    // The message's complete To and Cc lists go into the mail of each batch, while the envelope
    // names only the batch's own recipients. A "BCC:" item matches neither prefix and so does not
    // show.
    for (const std::string& item : entry.pduRecipients) {
      if (StartsWithNoCase(item, "TO:") != 0) to.push_back(Recipient(c, item.substr(3)));
      if (StartsWithNoCase(item, "CC:") != 0) cc.push_back(Recipient(c, item.substr(3)));
    }
    h += AddressLines("To", to);
    h += AddressLines("Cc", cc);
  }
  if (!c.generic) {
    // The empty first word means that octet 0x80 writes no class line, just as a missing field
    // does.
    const std::string messageClass =
        Word(FieldOctet(entry, kFieldMessageClass), {"", "Advertisement", "Informational", "Auto"});
    if (!messageClass.empty()) h += "X-Mms-Message-Class: " + messageClass + "\r\n";
    const std::string priority = Word(FieldOctet(entry, kFieldPriority), {"Low", "Normal", "High"});
    if (!priority.empty()) h += "X-Mms-Priority: " + priority + "\r\n";
    const std::string report = Word(FieldOctet(entry, kFieldDeliveryReport), {"Yes", "No"});
    if (!report.empty()) h += "X-Mms-Delivery-Report: " + report + "\r\n";
    const std::string readReply = Word(FieldOctet(entry, kFieldReadReport), {"Yes", "No"});
    // The relay-wide switch can hold back a request for a read report that the message itself
    // carries.
    if (gRelaySettings.enableReadReceipt != 0 && !readReply.empty())
      h += "X-Mms-Read-Reply: " + readReply + "\r\n";
    const std::string applicId = PlainTextField(entry, kFieldApplicId, kApplicIdMax);
    const std::string replyApplicId = PlainTextField(entry, kFieldReplyApplicId, kApplicIdMax);
    const std::string auxInfo = PlainTextField(entry, kFieldAuxApplicInfo, 1000);
    if (!applicId.empty()) h += "X-Mms-Applic-ID: " + applicId + "\r\n";
    if (!replyApplicId.empty()) h += "X-Mms-Reply-Applic-ID: " + replyApplicId + "\r\n";
    if (!auxInfo.empty()) h += "X-Mms-Aux-Applic-Info: " + auxInfo + "\r\n";
  }
  std::string subject = SubjectText(entry);
  if (subject.empty()) subject = GetTextMultimediaMessage();
  if (worker.settings.forceSenderAddress && worker.settings.embedSenderAddress)
    EmbedSenderAddressInSubject(entry.sender, subject);
  // The entry keeps a copy cut to the worker's limit; the mail below is written with the uncut
  // subject.
  entry.subject = subject.substr(0, kVaspSubjectMax);
  h += "Subject: " + EncodeMM4Subject(subject) + "\r\n";
  h += ExtraHeaderLines(c);
  // The single line break before the body ends the header block, so mime.headers must be empty or
  // end with a line break of its own.
  mail.text = h + "MIME-Version: 1.0\r\nContent-Type: " + MailHeaderValue(mime.contentType) +
              "\r\n" + mime.headers + "\r\n" + mime.body + "\r\n";
  std::string from = sender;
  // The envelope needs a full address even where From shows the bare form; an empty sender is left
  // empty.
  if (!from.empty() && !HasAt(from)) from += "@" + c.mappedDomain;
  mail.envelopeSender = from;
  for (size_t i = first; i < end; ++i)
    mail.envelopeRecipients.push_back(c.generic ? GenericRecipient(c, entry.recipients[i])
                                                : EnvelopeRecipient(c, entry.recipients[i]));
  mail.result = 1;
}

void BuildReport(VaspQueueEntry& entry, size_t first, const Mm4Context& c, Kind kind,
                 MM4Mail& mail) {
  // One id serves as both transaction id and Message-ID of the report. X-Mms-Message-ID carries
  // the id of the message reported on.
  const std::string id = MailHeaderValue(ReportTransactionId());
  const std::string& recipient = entry.recipients[first];
  std::string h;
  if (!c.generic) {
    h += "X-Mms-3GPP-MMS-Version: " + MailHeaderValue(c.version) + "\r\n";
    h += kind == Kind::kDeliveryReport ? "X-Mms-Message-Type: MM4_delivery_report.REQ\r\n"
                                       : "X-Mms-Message-Type: MM4_read_reply_report.REQ\r\n";
    h += "X-Mms-Transaction-ID: \"" + id + "\"\r\n";
    h += "X-Mms-Message-ID: \"" + MailHeaderValue(entry.messageId) + "\"\r\n";
    h += "X-Mms-Ack-Request: " + c.ackRequest + "\r\n";
  }
  h += "Message-ID: <" + id + ">\r\n";
  h += DateLine();
  if (c.generic) {
    h += "From: " + MailHeaderValue(GenericSender(c, entry.sender)) + "\r\n";
  } else {
    h += "Sender: " + MailHeaderValue(c.originator) + "\r\n";
    h += "From: " + MailHeaderValue(entry.sender) + "\r\n";
  }
  h += "To: " + MailHeaderValue(Recipient(c, recipient)) + "\r\n";
  std::string bodyLine;
  if (kind == Kind::kDeliveryReport) {
    std::string status =
        Word(FieldOctet(entry, kFieldStatus), {"Expired", "Retrieved", "Rejected"});
    // A missing status field or an octet above 0x82 ends here: 0x83 is past the three words, so
    // Word gives "" and the status is Indeterminate. The body line then says FAILED, as it does
    // for everything but Retrieved.
    if (status.empty()) status = "Indeterminate";
    if (!c.generic) {
      h += "X-Mms-MM-Status-Code: " + status + "\r\n";
      h += "X-Mms-Status-text: " + status + "\r\n";
    }
    bodyLine = "MMS message delivery to " + recipient +
               (status == "Retrieved" ? " was successful" : " FAILED");
  } else {
    // Only 0x81 means deleted unread; any other octet, and a missing field, is reported as read.
    const std::string read =
        FieldOctet(entry, kFieldReadStatus) == 0x81 ? "Deleted without being read" : "Read";
    if (!c.generic) h += "X-Mms-Read-Status: " + read + "\r\n";
    bodyLine = "MMS message was " + read + " by recipient";
  }
  if (!c.generic) {
    const std::string applicId = PlainTextField(entry, kFieldApplicId, kApplicIdMax);
    const std::string replyApplicId = PlainTextField(entry, kFieldReplyApplicId, kApplicIdMax);
    const std::string auxInfo = PlainTextField(entry, kFieldAuxApplicInfo, 1000);
    if (!applicId.empty()) h += "X-Mms-Applic-ID: " + applicId + "\r\n";
    if (!replyApplicId.empty()) h += "X-Mms-Reply-Applic-ID: " + replyApplicId + "\r\n";
    if (!auxInfo.empty()) h += "X-Mms-Aux-Applic-Info: " + auxInfo + "\r\n";
  }
  // A subject only when the report carries one as plain text.
  const std::string subject = PlainTextField(entry, kFieldSubject, kSubjectMax);
  if (!subject.empty()) h += "Subject: " + subject + "\r\n";
  h += ExtraHeaderLines(c);
  mail.text = h + "\r\n" + MailHeaderValue(bodyLine) + "\r\n";
  // The system address, not the user in From, is the envelope sender, so a bounce of the report
  // goes there.
  mail.envelopeSender = c.originator;
  mail.envelopeRecipients.push_back(c.generic ? GenericRecipient(c, recipient)
                                              : EnvelopeRecipient(c, recipient));
  mail.result = 1;
}

// --- The SMTP dialogue -----------------------------------------------------

enum class Outcome { kDelivered, kPermanent, kTemporary };

bool Send(MailConnection& c, std::string_view line, bool secret = false) {
  // A secret line is sent but not logged, which keeps the user name and password out of the debug
  // log.
  if (!secret) Log(line);
  return SendCommand(c.socket, c.tls, line, true) != 0;
}

// One reply; logged.  `reply` keeps its text.
bool Await(MailConnection& c, uint32_t seconds, std::string& reply) {
  // The reply is trimmed and logged on failure as well, because callers look at its first digit
  // afterwards.
  const int ok = WaitForResponseSMTP(c, reply, seconds);
  TrimTrailingBlanks(reply);
  Log(reply);
  return ok != 0;
}

bool IsPermanent(const std::string& reply) {
  // An empty reply, as after a timeout without any text, is not permanent, so the message is tried
  // again later.
  return !reply.empty() && reply[0] == '5';
}

// A new connection to the peer, greeted and logged in: HELO without a
// login; with one EHLO, STARTTLS when the peer offers it (the peer verified
// unless the connection's `SSLVerifyPeer` is No), then AUTH LOGIN, which
// never goes in clear to a peer that offered STARTTLS and failed it.  A
// connection whose socket is kInvalidSocket when it could not be opened;
// `*connected` tells whether the connect itself succeeded (what failed
// after it is a message failure).
MailConnection OpenPeer(VaspWorker& worker, bool* connected) {
  *connected = false;
  std::string target = worker.settings.server;
  target = target.substr(0, target.find_first_of("/\\"));
  std::string host;
  int port = 25;
  SplitHostPort(target, host, port);
  // Also guards the cast below: 70000 would otherwise wrap round to port 4464.
  if (port <= 0 || port > 0xFFFF) port = 25;
  Socket s = CreateTcpSocket();
  if (s == kInvalidSocket) {
    // Failures up to the connect are settled here, with *connected still false, which tells the
    // caller not to settle a second time.
    SettleVaspConnectionFailure(worker, "MM4 - general socket error");
    return {};
  }
  BindSocketToPort(s, 0);
  if (InetServerConnect(&s, host, static_cast<uint16_t>(port)) != 0) {
    CloseSocket(s);
    SettleVaspConnectionFailure(worker, "MM4 - unable to connect to server " + target);
    return {};
  }
  *connected = true;
  MailConnection c{s, {}};
  std::string reply;
  const bool login = !worker.settings.userName.empty();
  bool ok = Await(c, kGreetingSeconds, reply);
  if (ok && !login) {
    // Each step of these chains runs only when the one before it succeeded, so a refused or
    // missing greeting sends nothing at all.
    ok = Send(c, "HELO " + GetSmtpHostName()) && Await(c, kReplySeconds, reply);
  } else if (ok) {
    const std::string verify =
        ReadVaspIniKey(kVaspOutTree, worker.name, kVaspSection, "SSLVerifyPeer", "", 40);
    const bool verifyPeer = verify.empty() || ParseBoolSetting(verify.c_str()) != 0;
    // A failed STARTTLS ends the chain before AUTH LOGIN. User name and password then each go out
    // Base64 coded, each waiting for its own reply.
    ok = EhloWithStartTls(c, GetSmtpHostName(), host, verifyPeer, kReplySeconds, reply, kTag) !=
             MailTls::kFailed &&
         Send(c, "AUTH LOGIN") && Await(c, kReplySeconds, reply) &&
         Send(c, Base64Encode(worker.settings.userName), true) && Await(c, kReplySeconds, reply) &&
         Send(c, Base64Encode(worker.settings.password), true) && Await(c, kReplySeconds, reply);
  }
  if (!ok) {
    // TLS is ended while the socket is still open, and only then is the socket closed. The empty
    // result together with *connected set makes the caller settle a message failure.
    EndMailTls(c);
    CloseSocketAfterDrain(s);
    return {};
  }
  // Noted only after greeting and login have gone through, not after the bare connect.
  NoteVaspPeerReached(worker);
  return c;
}

// MAIL FROM to the final reply over an open connection.  `reply` holds
// the last reply.
Outcome Transmit(MailConnection& c, const MM4Mail& mail, std::string& reply) {
  if (!Send(c, "MAIL FROM:<" + MailHeaderValue(mail.envelopeSender) + ">") ||
      !Await(c, kReplySeconds, reply))
    return IsPermanent(reply) ? Outcome::kPermanent : Outcome::kTemporary;
  for (const std::string& recipient : mail.envelopeRecipients) {
    if (!Send(c, "RCPT TO:<" + MailHeaderValue(recipient) + ">") ||
        !Await(c, kReplySeconds, reply)) {
      // One refused recipient ends the mail for the whole batch before DATA: with a reply
      // beginning "5" for good, otherwise to be tried again.
      if (!IsPermanent(reply)) return Outcome::kTemporary;
      Log("Recipient rejected");
      return Outcome::kPermanent;
    }
  }
  if (!Send(c, "DATA") || !Await(c, kReplySeconds, reply))
    return IsPermanent(reply) ? Outcome::kPermanent : Outcome::kTemporary;
  const std::string data = BuildOutboundData(mail.text);
  // `reply` still holds the peer's go-ahead for DATA here, so it says nothing about this failure,
  // which is always temporary.
  if (SendData(c.socket, c.tls, data.data(), data.size()) == 0) return Outcome::kTemporary;
  if (!Await(c, kReplySeconds, reply))
    return IsPermanent(reply) ? Outcome::kPermanent : Outcome::kTemporary;
  // Delivered means that the peer has confirmed the complete data; an accepted DATA command alone
  // is not enough.
  return Outcome::kDelivered;
}

void CloseKept(VaspWorker& worker) {
  // The session is taken out of the worker as it is freed, and the socket is marked invalid below,
  // so a second call finds nothing left to close.
  FreeTlsSession(std::exchange(worker.kept.tlsSession, nullptr));
  if (worker.kept.socket != kInvalidSocket) CloseSocketAfterDrain(worker.kept.socket);
  worker.kept.socket = kInvalidSocket;
}

const char* ReportLogKind(Kind kind) {
  return kind == Kind::kDeliveryReport ? "MMSOUT-DeliveryReport" : "MMSOUT-ReadReport";
}

// A report's outcome for good: its one recipient settled, no report about
// a report, no accounting notice.
void SettleReport(VaspWorker& worker, VaspQueueEntry& entry, size_t first, Kind kind,
                  bool delivered, uint64_t size) {
  DeleteVaspRecipientKeys(entry, first, first + 1);
  // Keeps only the file name: "queue/ab12" gives "ab12". Without a slash npos + 1 wraps to 0 and
  // the whole name is kept.
  std::string file = entry.name.substr(entry.name.find_last_of('/') + 1);
  WriteRelayLog(ReportLogKind(kind), "VASP:" + worker.name, entry.sender, entry.recipients[first],
                delivered ? "OK" : "FAILED", file, size);
  // Quota and counters go up only for a delivered report; a failed one leaves just its log line.
  if (delivered) {
    AddVaspOutQuota(worker.name, 1, false);
    AddRelayCounter(kRelayCounterMmsOutVasp, 1);
    AddRouteCounter(worker.name, 1);
  }
  ++worker.o;
  worker.f = 0;
}

}  // namespace

std::string BuildMM4ForwardTransactionId(std::string_view messageId, uint32_t maxRecips,
                                         std::string_view recipient, size_t first) {
  std::string id = MessageIDToExternalForm(messageId.substr(0, messageId.find('@')));
  // With one recipient per mail the recipient tells the transactions apart: "+1555" adds "-p1555",
  // the plus sign being written as "p". Otherwise the batch's start does: 20 adds "-20" and the
  // first batch adds nothing.
  if (maxRecips == 1) {
    id += "-";
    if (!recipient.empty() && recipient[0] == '+') {
      id += "p";
      recipient.remove_prefix(1);
    }
    id += recipient;
  } else if (first != 0) {
    id += "-" + std::to_string(first);
  }
  return id;
}

std::string BuildMM4ForwardMessageId(std::string_view messageId, size_t first) {
  std::string id = MessageIDToExternalForm(messageId);
  // Gives each batch of a message its own id: the first keeps the plain one, a batch starting at
  // 20 gets ".x20".
  if (first != 0) id += ".x" + std::to_string(first);
  return id;
}

std::string EncodeMM4Subject(std::string_view subject) {
  std::string text = MailHeaderValue(subject);
  bool ascii = true;
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass as
  // ASCII.
  for (char ch : text) ascii &= static_cast<unsigned char>(ch) < 0x80;
  if (ascii) return text;
  // An encoded word holds no blank, "?" or "_" as themselves: they go as
  // their escapes, as every other byte the escape takes.
  std::string word;
  // The loop runs over text that is already escaped, so the "=" signs it adds are not escaped
  // again: "a b?" ends as "a=20b=3F".
  for (char ch : QuotedPrintableEscape(text)) {
    if (ch == ' ')
      word += "=20";
    else if (ch == '?')
      word += "=3F";
    else if (ch == '_')
      word += "=5F";
    else
      word += ch;
  }
  return "=?utf-8?Q?" + word + "?=";
}

MM4Mail BuildMM4Mail(VaspWorker& worker, VaspQueueEntry& entry, size_t first, size_t end) {
  MM4Mail mail;
  // Checked before anything is read, because both builders take entry.recipients[first] without a
  // test of their own.
  if (first >= end || end > entry.recipients.size()) {
    mail.result = -1;
    mail.error = "MM4 - error decoding message";
    return mail;
  }
  const Mm4Context c = ReadContext(worker, entry);
  const Kind kind = KindOf(entry.messageType);
  if (kind == Kind::kForward)
    BuildForward(worker, entry, first, end, c, mail);
  else
    BuildReport(entry, first, c, kind, mail);
  return mail;
}

int SendVaspBatchMM4(VaspWorker& worker, VaspQueueEntry& entry, size_t first, size_t end) {
  const Kind kind = KindOf(entry.messageType);
  // Result 0 leaves the entry unsettled, so the caller has to deal with a type this connection
  // does not carry.
  if (!VaspConnectionCarries(worker, entry.messageType)) return 0;
  if (end > entry.recipients.size()) end = entry.recipients.size();
  if (first >= end) return 1;
  // A report concerns one recipient, so a range from 0 to 5 is cut to 0 to 1 and the mail,
  // envelope and settlement all cover that one.
  if (kind != Kind::kForward) end = first + 1;

  // Built before any connection is opened, so a message that cannot be converted costs no dialogue
  // with the peer.
  MM4Mail mail = BuildMM4Mail(worker, entry, first, end);
  if (mail.result == 0) {
    // Nothing a peer could read: every recipient of the batch fails for good.
    SettleVaspBatchRejected(worker, entry, first, end, "Invalid Message Format");
    return 1;
  }
  if (mail.result < 0) {
    SettleVaspConnectionFailure(worker, mail.error);
    return 1;
  }

  // The connection: the kept one while it is still open, else a new one.
  worker.reusedConnection = false;
  MailConnection c;
  if (worker.settings.useKeepAlive && worker.kept.socket != kInvalidSocket) {
    if (IsSocketAlive(worker.kept.socket) != 0) {
      Log("Re-using keep-alive connection");
      // Ownership moves to `c`: the worker no longer holds the socket or session, so they are
      // closed or handed back in one place below.
      c.socket = std::exchange(worker.kept.socket, kInvalidSocket);
      c.tls = std::exchange(worker.kept.tlsSession, nullptr);
      worker.reusedConnection = true;
    } else {
      Log("Error Re-using keep-alive connection");
    }
  }
  if (c.socket == kInvalidSocket) {
    // Clears what a dead kept connection left behind before a new one is opened.
    CloseKept(worker);
    bool connected = false;
    c = OpenPeer(worker, &connected);
    if (c.socket == kInvalidSocket) {
      // Without a connect OpenPeer has already settled the failure; doing it here as well would
      // settle it twice.
      if (connected)
        SettleVaspMessageFailure(worker,
                                 kind == Kind::kDeliveryReport
                                     ? "MM4 - Timeout during message transmission"
                                     : "MM4 - timeout during message transmission",
                                 false);
      return 1;
    }
  }

  Log(mail.text);
  std::string reply;
  const Outcome outcome = Transmit(c, mail, reply);
  bool keep = false;
  if (outcome == Outcome::kDelivered) {
    std::string endReply;
    // RSET leaves the connection ready for another mail, QUIT ends it. A failure here changes only
    // `keep`, never the delivery. After any other outcome the dialogue may have stopped halfway,
    // so the connection is closed without either.
    keep = Send(c, worker.settings.useKeepAlive ? "RSET" : "QUIT") &&
           Await(c, kEndSeconds, endReply) && worker.settings.useKeepAlive &&
           IsSocketAlive(c.socket) != 0;
  }
  if (keep) {
    // Hands socket and session back to the worker together; `c` must not close them after this.
    worker.kept.socket = c.socket;
    worker.kept.tlsSession = c.tls;
  } else {
    EndMailTls(c);
    CloseSocketAfterDrain(c.socket);
  }

  // Counts the composed mail, headers included, before BuildOutboundData prepares it for the wire.
  const uint64_t size = mail.text.size();
  switch (outcome) {
    case Outcome::kDelivered:
      if (kind == Kind::kForward)
        SettleVaspBatchSent(worker, entry, first, end, size, {});
      else
        SettleReport(worker, entry, first, kind, true, size);
      break;
    case Outcome::kPermanent:
      if (kind == Kind::kForward)
        SettleVaspBatchRejected(worker, entry, first, end, reply);
      else
        SettleReport(worker, entry, first, kind, false, size);
      break;
    case Outcome::kTemporary:
      // Settles forwards and reports alike as a message failure, so a report is not given up after
      // a temporary refusal.
      SettleVaspMessageFailure(worker,
                               kind == Kind::kDeliveryReport
                                   ? "MM4 - Timeout during message transmission"
                                   : "MM4 - timeout during message transmission",
                               false);
      break;
  }
  return 1;
}

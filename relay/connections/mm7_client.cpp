// The MM7 client's envelopes and SOAP-with-attachment bodies (mm7_client.h).
#include "relay/connections/mm7_client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/base/mime_charsets.h"
#include "core/base/placeholders.h"
#include "core/base/text_utils.h"
#include "core/mms/mime_convert.h"
#include "core/mms/mms_reader.h"
#include "core/wsp/wsp_header_scan.h"
#include "core/wsp/wsp_primitives.h"
#include "core/wsp/wsp_tables.h"
#include "outside/halden/halden.h"
#include "relay/connections/mm7_exchange.h"
#include "relay/connections/vasp_policy.h"
#include "relay/content/text_templates.h"
#include "relay/core/delivery_helpers.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_quotas.h"
#include "relay/core/relay_random.h"
#include "relay/core/relay_settings.h"
#include "relay/web/mm7_xml.h"

namespace {

constexpr char kCrLf[] = "\r\n";
// Has to stay in step with the "Content-ID: <mms_cid>" line that BuildMm7Request writes on the
// attached part. The Content element's href names that part, and a change on one side alone would
// leave it pointing at nothing.
constexpr char kContentCid[] = "cid:mms_cid";
constexpr char kXmlDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
// Applied to std::string sizes, so it counts bytes, not letters.
constexpr size_t kMaxSubjectChars = 149;

// Header field codes of the binary MMS.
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

// Serves both element text and quoted attribute values such as the xmlns schema, which is why
// quotes have to be escaped too.
std::string Esc(std::string_view value) {
  return XmlEscape(value, true);
}

// Only the text is escaped; the name goes into both tags as it is. Callers therefore pass literal
// names, or names that IsXmlName has accepted.
std::string Element(std::string_view name, std::string_view text) {
  return "<" + std::string(name) + ">" + Esc(text) + "</" + std::string(name) + ">";
}

std::string VaspKey(const VaspOutSettings& settings, const char* key, const char* fallback,
                    unsigned size) {
  return ReadVaspIniKey(kVaspOutTree, settings.name, kVaspSection, key, fallback, size);
}

bool VaspBool(const VaspOutSettings& settings, const char* key) {
  return ParseBoolSetting(VaspKey(settings, key, "", 16).c_str()) != 0;
}

// The value bytes of field `code` (without the code byte), empty when absent.
std::string FieldValue(std::string_view pdu, unsigned char code) {
  // A field cannot be longer than the PDU it lies in, and the extra byte keeps the buffer from
  // being empty when the PDU is.
  std::vector<unsigned char> out(pdu.size() + 1);
  size_t length = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(pdu.data());
  // A result of 1 means the field was found. The output then starts with the code byte and the
  // length counts it, so the length test also keeps the `length - 1` below from wrapping around.
  if (FindMMSHeaderField(data, pdu.size(), code, out.data(), &length, out.size()) != 1 ||
      length < 1) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(out.data()) + 1, length - 1);
}

// The one-octet value of a field, 0 when absent.
unsigned char FieldOctet(std::string_view pdu, unsigned char code) {
  // 0 can stand for "absent" because the callers only look for values from 0x80 to 0x83. A missing
  // field thus falls into their default case.
  const std::string value = FieldValue(pdu, code);
  return value.empty() ? 0 : static_cast<unsigned char>(value[0]);
}

// A field's value when it is plain text (first byte 0x20 to 0x7F).
std::string FieldText(std::string_view pdu, unsigned char code) {
  const std::string value = FieldValue(pdu, code);
  // A first byte below 0x20 or above 0x7F means the value is not a bare text string, and the
  // caller gets an empty result instead of binary bytes in its XML.
  if (value.empty() || static_cast<unsigned char>(value[0]) < 0x20 ||
      static_cast<unsigned char>(value[0]) > 0x7F) {
    return {};
  }
  return value.substr(0, value.find('\0'));
}

std::string CutAtType(std::string_view address) {
  // Without a type suffix the search gives npos and the whole address is kept. "+4912/TYPE=PLMN"
  // becomes "+4912".
  const size_t at = FindTextNoCase(address, "/TYPE=");
  return std::string(address.substr(0, at));
}

std::string UtcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions: 5 March 2024 has 124 and
  // 2 and prints as 2024-03-05. The trailing Z marks UTC, which is what gmtime_r delivers.
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

// Reports get a random number marked "-temp"; content requests get the local time plus a random
// number, such as 20240305140709-0012ABCD@host. The random part tells apart requests made within
// the same second. snprintf cuts an overlong host name at the buffer's end. For the early schemas
// the finished id goes through EscapeIDChars as a whole.
std::string TransactionId(bool report, bool earlyRel5) {
  char text[400];
  const std::string host = GetRelayHostName();
  if (report) {
    std::snprintf(text, sizeof text, "%08X-temp@%s", NextRandom(), host.c_str());
  } else {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d-%08X@%s", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  NextRandom(), host.c_str());
  }
  return earlyRel5 ? EscapeIDChars(text) : std::string(text);
}

// The envelope around `request` (the request element's lines).
std::string Envelope(const VaspOutSettings& settings, const Mm7Keys& keys, bool report,
                     const std::string& request) {
  // The prefix is written into tags unescaped. That relies on ReadMm7Keys, which replaces a prefix
  // that is not an XML name with "env".
  const std::string& p = keys.envelopePrefix;
  std::string e = std::string(kXmlDeclaration) + kCrLf;
  // With FirstHop the opening tag has a fixed form with its own xsi prefix and schemaLocation.
  // Otherwise the two schema namespaces are declared only when a prefix for them is configured.
  if (settings.firstHop) {
    e += "<" + p + ":Envelope xmlns:" + p + "=\"" + kSoap11Envelope + "\" xmlns:xsi=\"" +
         kXmlSchemaInstance2001 + "\" xsi:schemaLocation=\"" + kSoap11Envelope +
         " soap-envelope.xsd\">" + kCrLf;
  } else {
    e += "<" + p + ":Envelope xmlns:" + p + "=\"" + kSoap11Envelope + "\"";
    if (!keys.xsdPrefix.empty()) e += " xmlns:" + keys.xsdPrefix + "=\"" + kXmlSchema2001 + "\"";
    if (!keys.xsiPrefix.empty())
      e += " xmlns:" + keys.xsiPrefix + "=\"" + kXmlSchemaInstance2001 + "\"";
    e += std::string(">") + kCrLf;
  }
  e += "<" + p + ":Header>" + kCrLf;
  const std::string id = Esc(TransactionId(report, keys.earlyRel5));
  // Both forms put TransactionID into the namespace of keys.schema: the first through a prefix
  // declared on the element, the second as the element's default namespace. The mustUnderstand
  // attribute belongs to SOAP and so takes the envelope prefix in both.
  if (!keys.transactionPrefix.empty()) {
    const std::string& t = keys.transactionPrefix;
    e += "<" + t + ":TransactionID " + p + ":mustUnderstand=\"1\" xmlns:" + t + "=\"" +
         Esc(keys.schema) + "\">" + id + "</" + t + ":TransactionID>" + kCrLf;
  } else {
    e += "<TransactionID xmlns=\"" + Esc(keys.schema) + "\" " + p + ":mustUnderstand=\"1\">" + id +
         "</TransactionID>" + kCrLf;
  }
  e += "</" + p + ":Header>" + kCrLf + "<" + p + ":Body>" + kCrLf + request + "</" + p + ":Body>" +
       kCrLf + "</" + p + ":Envelope>" + kCrLf;
  // Works on the finished envelope only. BuildMm7Request adds the multipart lines afterwards, so
  // the line breaks that MIME needs around the envelope are not touched.
  if (settings.stripWhiteSpace) RemoveCRLF(e);
  return e;
}

// Leaves the element open; the caller appends the children and writes the matching end tag. The
// default namespace set here covers the unprefixed children as well.
std::string StartTag(const char* name, const Mm7Keys& keys) {
  return std::string("<") + name + " xmlns=\"" + Esc(keys.schema) + "\">" + kCrLf +
         Element("MM7Version", keys.version) + kCrLf;
}

void AppendApplicIds(std::string& r, std::string_view pdu) {
  // The order of this table is the order of the elements in the request. A field that is missing
  // or not plain text is skipped without an empty element.
  const struct {
    unsigned char code;
    const char* name;
  } fields[] = {{kFieldApplicId, "ApplicID"},
                {kFieldReplyApplicId, "ReplyApplicID"},
                {kFieldAuxApplicInfo, "AuxApplicInfo"}};
  for (const auto& f : fields) {
    const std::string text = FieldText(pdu, f.code);
    if (!text.empty()) r += Element(f.name, text) + kCrLf;
  }
}

std::string Report(const Mm7Keys& keys, const Mm7Batch& batch, bool readReply) {
  // A report concerns one recipient, so only batch.first is read and batch.end plays no part. The
  // caller must make sure that the index exists.
  const std::string& recipient = (*batch.recipients)[batch.first];
  std::string r = StartTag(readReply ? "ReadReplyReq" : "DeliveryReportReq", keys);
  r += Element("MessageID", keys.earlyRel5 ? EscapeIDChars(batch.messageId) : batch.messageId) +
       kCrLf;
  // The roles are turned round on purpose: the report travels back, so its sender is the one who
  // received the original message, and its recipient is the one who sent that message.
  r += "<Recipient>" + Mm7AddressElement(batch.sender, keys.earlyRel5) + "</Recipient>" + kCrLf;
  if (!StartsWithNoCase(recipient, "VASP:"))
    r += "<Sender>" + Mm7AddressElement(recipient, keys.earlyRel5) + "</Sender>" + kCrLf;
  // A read reply always uses TimeStamp. A delivery report uses Date unless the schema is one of
  // those with keys.timeStamp set, such as REL-5-MM7-1-4.
  r += Element(readReply || keys.timeStamp ? "TimeStamp" : "Date", UtcStamp()) + kCrLf;
  // Stays in place when the status field is absent or holds a value not listed below. The two
  // report types need separate tables because the same octet differs in meaning: 0x81 is Deleted
  // in a read reply but Retrieved in a delivery report.
  const char* word = "Indeterminate";
  if (readReply) {
    const unsigned char status = FieldOctet(batch.pdu, kFieldReadStatus);
    if (status == 0x80) word = "Read";
    if (status == 0x81) word = "Deleted";
  } else {
    const unsigned char status = FieldOctet(batch.pdu, kFieldStatus);
    if (status == 0x80) word = "Expired";
    if (status == 0x81) word = "Retrieved";
    if (status == 0x82) word = "Rejected";
  }
  r += Element("MMStatus", word) + kCrLf + Element("StatusText", word) + kCrLf;
  if (keys.applicIds) AppendApplicIds(r, batch.pdu);
  r += std::string("</") + (readReply ? "ReadReplyReq" : "DeliveryReportReq") + ">" + kCrLf;
  return r;
}

bool IsBatchRecipient(const Mm7Batch& batch, std::string_view address) {
  // Both sides are compared without "/TYPE=" and without regard to case, so "+4912/TYPE=PLMN" in
  // the message matches "+4912" in the batch.
  const std::string bare = CutAtType(address);
  for (size_t i = batch.first; i < batch.end; ++i)
    if (EqualsNoCase(CutAtType((*batch.recipients)[i]), bare)) return true;
  return false;
}

// "TO:", "CC:" or "BCC:" entries as kind and address (a blank after the
// colon allowed).
bool SplitListEntry(std::string_view entry, std::string_view& kind, std::string& address) {
  // `kind` is a view into `entry` and must not outlive it, while `address` is a copy. An entry
  // without a colon, or with nothing left after it, is refused and the caller passes over it.
  const size_t colon = entry.find(':');
  if (colon == std::string_view::npos) return false;
  kind = entry.substr(0, colon);
  std::string_view rest = entry.substr(colon + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  address = CutAtType(rest);
  return !address.empty();
}

std::string Recipients(const VaspOutSettings& settings, const Mm7Keys& keys,
                       const Mm7Batch& batch) {
  std::string r = std::string("<Recipients>") + kCrLf;
  // The flat list names the batch's recipients alone. It is used when the peer does not take Cc,
  // when everyone has to go into Bcc, or when the message's own lists were not supplied.
  if (!settings.supportCC || settings.forceBCC || batch.messageRecipients == nullptr) {
    const char* tag = settings.forceBCC ? "Bcc" : "To";
    r += std::string("<") + tag + ">";
    for (size_t i = batch.first; i < batch.end; ++i)
      r += Mm7AddressElement((*batch.recipients)[i], keys.earlyRel5);
    r += std::string("</") + tag + ">" + kCrLf;
  } else {
    std::vector<std::string> listed;
    // Two passes over the same list put every To in front of every Cc, whatever order the message
    // had them in. "BCC:" entries match neither pass and are dealt with by the loop that follows.
    for (const char* wanted : {"TO", "CC"}) {
      const std::string tag = EqualsNoCase(wanted, "TO") ? "To" : "Cc";
      for (const std::string& entry : *batch.messageRecipients) {
        std::string_view kind;
        std::string address;
        if (!SplitListEntry(entry, kind, address) || !EqualsNoCase(kind, wanted)) continue;
        listed.push_back(address);
        // Addresses that this batch does not serve are still shown, but with displayOnly set so
        // the peer does not deliver to them. If the batch holds +1 and the message lists "TO:+1"
        // and "CC:+2", only +2 carries the attribute.
        r += "<" + tag + ">" +
             Mm7AddressElement(address, keys.earlyRel5, !IsBatchRecipient(batch, address)) + "</" +
             tag + ">" + kCrLf;
      }
    }
    // A batch recipient found in neither To nor Cc must still be named, or the peer would not know
    // to deliver to it. Bcc does this without showing it to the others.
    for (size_t i = batch.first; i < batch.end; ++i) {
      const std::string bare = CutAtType((*batch.recipients)[i]);
      bool isListed = false;
      for (const std::string& address : listed) isListed = isListed || EqualsNoCase(address, bare);
      if (!isListed) r += "<Bcc>" + Mm7AddressElement(bare, keys.earlyRel5) + "</Bcc>" + kCrLf;
    }
  }
  return r + "</Recipients>" + kCrLf;
}

// The content sender: the batch's, or the connection's own where it says
// so; empty when none or a "VASP:" sender.
std::string ContentSender(const VaspOutSettings& settings, const Mm7Keys& keys,
                          const Mm7Batch& batch) {
  std::string sender = batch.sender;
  if (settings.forceSenderAddress || sender.empty()) {
    sender = keys.senderAddress;
    // A configured address with neither a type nor "@" is taken as a phone number: "12345" becomes
    // "12345/TYPE=PLMN", the form batch.sender already has.
    if (!sender.empty() && FindTextNoCase(sender, "/TYPE=") == std::string::npos &&
        sender.find('@') == std::string::npos) {
      sender += "/TYPE=PLMN";
    }
  }
  // Done last so that it covers both sources of the address. The callers then leave the sender's
  // address out.
  if (StartsWithNoCase(sender, "VASP:")) sender.clear();
  return sender;
}

const char* PriorityWord(std::string_view pdu) {
  // nullptr makes the callers omit the element, so no priority is invented for a message that
  // states none.
  switch (FieldOctet(pdu, kFieldPriority)) {
    case 0x80:
      return "Low";
    case 0x81:
      return "Normal";
    case 0x82:
      return "High";
    default:
      return nullptr;
  }
}

const char* YesNoWord(std::string_view pdu, unsigned char code) {
  switch (FieldOctet(pdu, code)) {
    case 0x80:
      return "true";
    case 0x81:
      return "false";
    default:
      return nullptr;
  }
}

// An XML name (letters, digits, "_", "-", ".", a first letter or "_"):
// the only element names [AdditionalSettings] may add.
bool IsXmlName(std::string_view name) {
  if (name.empty()) return false;
  // The ranges are spelled out so that the result does not depend on the locale. Bytes above 0x7F
  // and the colon are refused too, so a setting cannot bring in a namespace prefix of its own.
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  return true;
}

std::string DeliverReq(const VaspOutSettings& settings, const Mm7Keys& keys,
                       const Mm7Batch& batch) {
  std::string r = StartTag("DeliverReq", keys);
  const std::string sender = ContentSender(settings, keys, batch);
  if (!sender.empty())
    r += "<Sender>" + Mm7AddressElement(sender, keys.earlyRel5) + "</Sender>" + kCrLf;
  r += Recipients(settings, keys, batch);
  if (const char* priority = PriorityWord(batch.pdu)) r += Element("Priority", priority) + kCrLf;
  // Written unconditionally, unlike the optional elements around it. ReadMm7Subject supplies a
  // label when the message has no subject.
  r += Element("Subject", batch.subject) + kCrLf;
  if (keys.applicIds) AppendApplicIds(r, batch.pdu);
  r += std::string("<Content href=\"") + kContentCid + "\"/>" + kCrLf + "</DeliverReq>" + kCrLf;
  return r;
}

std::string SubmitReq(const VaspOutSettings& settings, const Mm7Keys& keys, const Mm7Batch& batch) {
  std::string r = StartTag("SubmitReq", keys);
  const std::string sender = ContentSender(settings, keys, batch);
  // This element is written even when all three of its parts are missing; only the children are
  // optional.
  r += "<SenderIdentification>";
  if (!keys.vaspId.empty()) r += Element("VASPID", keys.vaspId);
  if (!keys.vasId.empty()) r += Element("VASID", keys.vasId);
  if (!sender.empty()) {
    r += "<SenderAddress>";
    // The early schemas take the bare address as text here, while the later ones wrap it in a
    // Number, ShortCode or RFC2822Address element.
    r += keys.earlyRel5 ? Esc(CutAtType(sender)) : Mm7AddressElement(sender, false);
    r += "</SenderAddress>";
  }
  r += std::string("</SenderIdentification>") + kCrLf;
  r += Recipients(settings, keys, batch);
  if (!keys.serviceCode.empty()) r += Element("ServiceCode", keys.serviceCode) + kCrLf;
  // The configured class wins over the message's own, and "None" suppresses the element
  // altogether. With no setting, the octet picks the word: 0x82 - 0x80 = 2 gives Informational.
  // The range test must come before the index, since an absent field reads as 0.
  if (keys.messageClass.empty()) {
    const char* classes[] = {"Personal", "Advertisement", "Informational", "Auto"};
    const unsigned char value = FieldOctet(batch.pdu, kFieldMessageClass);
    if (value >= 0x80 && value <= 0x83) r += Element("MessageClass", classes[value - 0x80]) + kCrLf;
  } else if (!EqualsNoCase(keys.messageClass, "None")) {
    r += Element("MessageClass", keys.messageClass) + kCrLf;
  }
  const char* report = YesNoWord(batch.pdu, kFieldDeliveryReport);
  // For the early schemas only "true" is written and a "false" is left out; later schemas get
  // both. ReadReply below follows the same rule, and additionally depends on a relay-wide switch.
  if (report != nullptr && (!keys.earlyRel5 || std::string_view(report) == "true"))
    r += Element("DeliveryReport", report) + kCrLf;
  if (gRelaySettings.enableReadReceipt != 0) {
    const char* read = YesNoWord(batch.pdu, kFieldReadReport);
    if (read != nullptr && (!keys.earlyRel5 || std::string_view(read) == "true"))
      r += Element("ReadReply", read) + kCrLf;
  }
  if (const char* priority = PriorityWord(batch.pdu)) r += Element("Priority", priority) + kCrLf;
  r += Element("Subject", batch.subject) + kCrLf;
  // An explicit ChargedParty takes precedence over ReverseCharging, so the element appears at most
  // once.
  if (!keys.chargedParty.empty()) {
    r += Element("ChargedParty", keys.chargedParty) + kCrLf;
  } else if (keys.reverseCharging) {
    r += Element("ChargedParty", "Recipient") + kCrLf;
  }
  if (keys.applicIds) AppendApplicIds(r, batch.pdu);
  r += std::string("<Content href=\"") + kContentCid + "\"/>" + kCrLf;
  // The settings are strings laid end to end, each closed by NUL, and an empty string ends the
  // walk. "A=1", "B=" gives <A>1</A> and <B/>. The split is at the first "=", so a value may
  // contain further ones, and lines without "=" or with an unfit name are skipped.
  for (const char* line = keys.additionalSettings.c_str(); *line != '\0';
       line += std::strlen(line) + 1) {
    const std::string_view text(line);
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string name(text.substr(0, equals));
    if (!IsXmlName(name)) continue;
    const std::string_view value = text.substr(equals + 1);
    r += value.empty() ? "<" + name + "/>" + kCrLf : Element(name, value) + kCrLf;
  }
  return r + "</SubmitReq>" + kCrLf;
}

Mm7RequestKind ChooseKind(const Mm7Keys& keys, unsigned char type) {
  // Report types are settled by the message alone, before any setting is looked at. For content
  // mm7DeliverReq beats mm7SubmitReq when both are set, and with neither the message type decides.
  if (type == kMmsDeliveryInd) return Mm7RequestKind::kDeliveryReport;
  if (type == kMmsReadRecInd || type == kMmsReadOrigInd) return Mm7RequestKind::kReadReply;
  if (keys.deliverReq) return Mm7RequestKind::kDeliver;
  if (keys.submitReq) return Mm7RequestKind::kSubmit;
  return type == kMmsRetrieveConf ? Mm7RequestKind::kDeliver : Mm7RequestKind::kSubmit;
}

// The Content-Type field of the PDU: `offset` of its value and the body
// after it.  False when the message has none.
bool FindContentType(std::string_view pdu, size_t& valueStart, size_t& bodyStart) {
  const auto* data = reinterpret_cast<const unsigned char*>(pdu.data());
  const unsigned char* end = data + pdu.size();
  const unsigned char* cursor = data;
  while (cursor < end) {
    // Whole fields are stepped over, so a byte 0x84 inside another field's value is not mistaken
    // for the Content-Type code. The body is taken to start right behind this field's value.
    if (*cursor == kFieldContentType) {
      valueStart = static_cast<size_t>(cursor + 1 - data);
      bodyStart = static_cast<size_t>(SkipWspValue(cursor + 1, end) - data);
      return valueStart < pdu.size();
    }
    const unsigned char* next = SkipWspField(cursor, end);
    // A skip that makes no progress ends the search; without this test a malformed field would
    // loop forever.
    if (next <= cursor) break;
    cursor = next;
  }
  return false;
}

}  // namespace

void ClassifyMm7Schema(Mm7Keys& keys) {
  const std::string prefix = kMm7SchemaPrefix;
  // All three flags are set afresh, so the function can be called again after the schema has
  // changed.
  keys.earlyRel5 = EqualsNoCase(keys.schema, prefix + "REL-5-MM7-1-0") ||
                   EqualsNoCase(keys.schema, prefix + "REL-5-MM7-1-1");
  keys.timeStamp = EqualsNoCase(keys.schema, prefix + "REL-5-MM7-1-4") ||
                   EqualsNoCase(keys.schema, prefix + "REL-6-MM7-1-1");
  keys.applicIds = false;
  const std::string rel6 = prefix + "REL-6-MM7-1-";
  if (keys.schema.size() > rel6.size() && StartsWithNoCase(keys.schema, rel6)) {
    const std::string number = keys.schema.substr(rel6.size());
    // Fewer than nine digits always fit an int, which keeps atoi in range. REL-6-MM7-1-4 leaves
    // "4" and sets the flag, REL-6-MM7-1-3 does not, and a suffix with anything but digits leaves
    // it off.
    if (number.find_first_not_of("0123456789") == std::string::npos && number.size() < 9)
      keys.applicIds = std::atoi(number.c_str()) >= 4;
  }
}

Mm7Keys ReadMm7Keys(const VaspOutSettings& settings) {
  Mm7Keys keys;
  keys.envelopePrefix =
      settings.firstHop ? "soap-env" : VaspKey(settings, "NSSoapEnvelope", "env", 50);
  // The envelope cannot do without a prefix, so an unfit one is replaced here, while the optional
  // prefixes below are merely cleared.
  if (keys.envelopePrefix.empty() || !IsXmlName(keys.envelopePrefix)) keys.envelopePrefix = "env";
  if (!settings.firstHop) {
    keys.xsdPrefix = VaspKey(settings, "NSXMLSchema", "", 50);
    keys.xsiPrefix = VaspKey(settings, "NSXMLSchemaInstance", "", 50);
  }
  keys.transactionPrefix = VaspKey(settings, "NSMM7TransactionID", "", 50);
  // Prefixes are names inside tags: one that is not an XML name is left out.
  for (std::string* prefix : {&keys.xsdPrefix, &keys.xsiPrefix, &keys.transactionPrefix})
    if (!prefix->empty() && !IsXmlName(*prefix)) prefix->clear();
  keys.version = VaspKey(settings, "MM7Version", "5.5.0", 250);
  keys.schema = VaspKey(settings, "MM7Schema", kMm7DefaultSchema, 500);
  // Covers a key that is present but empty; the schema is needed as the namespace of the request.
  if (keys.schema.empty()) keys.schema = kMm7DefaultSchema;
  keys.deliverReq = VaspBool(settings, "mm7DeliverReq");
  keys.submitReq = VaspBool(settings, "mm7SubmitReq");
  keys.senderAddress = VaspKey(settings, "SenderAddress", "", 150);
  keys.vaspId = VaspKey(settings, "VASPID", "", 256);
  keys.vasId = VaspKey(settings, "VASID", "", 256);
  keys.serviceCode = VaspKey(settings, "ServiceCode", "", 256);
  keys.messageClass = VaspKey(settings, "MessageClass", "", 256);
  keys.chargedParty = VaspKey(settings, "ChargedParty", "", 256);
  keys.reverseCharging = VaspBool(settings, "ReverseCharging");
  const std::string path = GetVaspOutIniPath(settings.name);
  if (!path.empty()) {
    std::vector<char> section(2050, '\0');
    const unsigned used =
        IniFileGetProfileSection(path.c_str(), "AdditionalSettings", section.data(), 2049);
    keys.additionalSettings.assign(section.data(), std::min<size_t>(used, 2048));
    // Closes the last line even if the section was cut at 2048 bytes. Together with the string's
    // own terminator it gives SubmitReq the empty string at which its loop stops.
    keys.additionalSettings.push_back('\0');
  }
  // Has to come after the schema has its final value, because the flags are derived from it.
  ClassifyMm7Schema(keys);
  return keys;
}

std::string Mm7AddressElement(std::string_view address, bool earlyRel5, bool displayOnly) {
  const std::string attribute = displayOnly ? " displayOnly=\"true\"" : "";
  // This test comes first, so an address with "@" is written whole and is not cut at "/TYPE=".
  if (address.find('@') != std::string_view::npos)
    return "<RFC2822Address" + attribute + ">" + Esc(address) + "</RFC2822Address>";
  std::string bare = CutAtType(address);
  // With shortCodeMaxLength 5 and allowAlphaRecip 0, "12345" is a ShortCode while "+12345" is a
  // Number. When alphanumeric recipients are allowed, anything that is not a phone number is a
  // ShortCode whatever its length.
  const bool shortCode =
      (!bare.empty() && bare[0] != '+' && bare.size() <= gRelaySettings.shortCodeMaxLength) ||
      (gRelaySettings.allowAlphaRecip != 0 && !IsPhoneNumber(bare));
  if (shortCode) return "<ShortCode" + attribute + ">" + Esc(bare) + "</ShortCode>";
  // The early schemas get the number without its plus sign, "+4912" as "4912". This must follow
  // the short code test, which relies on the sign to recognise a full number.
  if (earlyRel5 && !bare.empty() && bare[0] == '+') bare.erase(0, 1);
  return "<Number" + attribute + ">" + Esc(bare) + "</Number>";
}

std::string ReadMm7Subject(std::string_view pdu) {
  const std::string value = FieldValue(pdu, kFieldSubject);
  std::string subject;
  // A single byte can hold no more than a terminator or a lone length, so such a subject counts as
  // missing.
  if (value.size() > 1) {
    const auto* start = reinterpret_cast<const unsigned char*>(value.data());
    MmsReader reader{start, start + value.size()};
    MmsEncodedString encoded;
    // A first byte of 0x20 or more begins plain text that runs to the NUL. A smaller one other
    // than 0 begins an Encoded-string with its length and perhaps a charset.
    if (start[0] >= 0x20) {
      subject = value.substr(0, value.find('\0'));
    } else if (start[0] != 0 && reader.ReadEncodedString(encoded)) {
      subject = encoded.text.substr(0, kMaxSubjectChars);
      if (encoded.hasCharset) {
        std::string charset = GetCharsetName(encoded.charset);
        ConvertCharsetToUTF8(charset, subject);
      }
    }
  }
  // The cut is repeated because conversion to UTF-8 can lengthen the text: 149 accented Latin-1
  // letters turn into 298 bytes.
  if (subject.size() > kMaxSubjectChars) subject.resize(kMaxSubjectChars);
  if (subject.empty()) subject = GetTextMultimediaMessage();
  return subject;
}

int BuildMm7Request(const VaspOutSettings& settings, const Mm7Keys& keys, const Mm7Batch& batch,
                    Mm7Request& out) {
  // Clears what an earlier call left, so an early return does not hand back an old envelope or
  // body.
  out = Mm7Request();
  out.kind = ChooseKind(keys, batch.messageType);
  if (out.kind == Mm7RequestKind::kDeliveryReport || out.kind == Mm7RequestKind::kReadReply) {
    // The setting's name mentions delivery reports only, but read replies are held back by it as
    // well.
    if (settings.disableDeliveryReport) return kMm7ReportNotCarried;
    out.envelope =
        Envelope(settings, keys, true, Report(keys, batch, out.kind == Mm7RequestKind::kReadReply));
    return kMm7Built;
  }
  size_t valueStart = 0;
  size_t bodyStart = 0;
  if (!FindContentType(batch.pdu, valueStart, bodyStart)) return kMm7InvalidFormat;
  // The converter wants a multipart entry, so one is put together from the Content-Type value and
  // everything behind it; the other header fields are not passed on.
  const std::string entry = MakeMultipartEntry(batch.pdu.substr(valueStart, bodyStart - valueStart),
                                               batch.pdu.substr(bodyStart));
  char boundary[64];
  std::snprintf(boundary, sizeof boundary, "---mime-boundary-%08X.%08X", NextRandom(),
                NextRandom());
  out.boundary = boundary;
  MimeEntity mime;
  const MimeSettings mimeSettings = RelayMimeSettings(gRelaySettings);
  // For a single-level body the converter receives the outer boundary, so that the message's parts
  // become siblings of the envelope part. An empty content type or body counts as a decode error
  // even if the conversion reports success.
  if (ConvertMultipartToMIME(reinterpret_cast<const unsigned char*>(entry.data()), entry.size(),
                             mime, settings.singleLevelMultipart ? out.boundary : "", true,
                             mimeSettings) != kMimeConverted ||
      mime.contentType.empty() || mime.body.empty()) {
    return kMm7DecodeError;
  }
  if (out.kind == Mm7RequestKind::kDeliver) {
    out.applicId = FieldText(batch.pdu, kFieldApplicId).substr(0, 99);
    out.replyApplicId = FieldText(batch.pdu, kFieldReplyApplicId).substr(0, 99);
    out.envelope = Envelope(settings, keys, false, DeliverReq(settings, keys, batch));
  } else {
    const char* report = YesNoWord(batch.pdu, kFieldDeliveryReport);
    out.deliveryReportAsked = report != nullptr && std::string_view(report) == "true";
    out.envelope = Envelope(settings, keys, false, SubmitReq(settings, keys, batch));
  }
  std::string& b = out.body;
  b = "--" + out.boundary + kCrLf + "Content-Type: text/xml; charset=utf-8" + kCrLf +
      (settings.firstHop ? "Content-ID: <mm7-submit>" : "Content-ID: <mm7_msg>") + kCrLf + kCrLf +
      out.envelope + kCrLf;
  // The nested layout wraps the message in one part with its own Content-Type and then writes the
  // closing boundary. In the single-level layout mime.body was already rendered with out.boundary,
  // so it is appended without a part header or a closing line from here.
  if (!settings.singleLevelMultipart) {
    b += "--" + out.boundary + kCrLf + "Content-Type: " + mime.contentType + kCrLf +
         "Content-ID: <mms_cid>" + kCrLf + mime.headers + kCrLf + mime.body + kCrLf + "--" +
         out.boundary + "--" + kCrLf;
  } else {
    b += mime.body + kCrLf;
  }
  return kMm7Built;
}

namespace {

// A report the peer took: its key deleted and one "MMSOUT-DeliveryReport"
// record (read reports too) naming the report's recipient (the batch's)
// and sender; counted, but no accounting notice.
void SettleMm7ReportSent(VaspWorker& worker, VaspQueueEntry& entry, size_t first, uint64_t size) {
  // Only one key goes, even if the batch range is longer, because the report just sent named the
  // recipient at `first` alone.
  DeleteVaspRecipientKeys(entry, first, first + 1);
  const size_t slash = entry.name.find_last_of('/');
  const std::string file = slash == std::string::npos ? entry.name : entry.name.substr(slash + 1);
  WriteRelayLog("MMSOUT-DeliveryReport", "VASP:" + worker.name, entry.recipients[first],
                entry.sender, "OK", file, size);
  AddVaspOutQuota(worker.name, 1, false);
  AddRelayCounter(kRelayCounterMmsOutVasp, 1);
  AddRouteCounter(worker.name, 1);
  ++worker.o;
  worker.e = 0;
  worker.f = 0;
}

}  // namespace

// Returns 0 when there was nothing to send: an empty or invalid range, a type the connection does
// not carry, or a disabled report. Returns 1 once the batch was tried, whether it was sent,
// rejected or failed, so 1 does not mean success.
int SendVaspBatchMM7(VaspWorker& worker, VaspQueueEntry& entry, size_t first, size_t end) {
  const VaspOutSettings& settings = worker.settings;
  if (first >= end || end > entry.recipients.size()) return 0;
  if (!VaspConnectionCarries(worker, entry.messageType)) return 0;
  const Mm7Keys keys = ReadMm7Keys(settings);
  const std::string_view pdu(reinterpret_cast<const char*>(entry.pdu.data()), entry.pdu.size());
  if (!IsMmsReportType(entry.messageType)) {
    // The subject is read anew from the PDU for every batch, so a sender address embedded for an
    // earlier batch is not put in front a second time.
    entry.subject = ReadMm7Subject(pdu);
    if (settings.forceSenderAddress && settings.embedSenderAddress)
      EmbedSenderAddressInSubject(entry.sender, entry.subject);
  }
  Mm7Batch batch;
  batch.pdu = pdu;
  batch.messageType = static_cast<unsigned char>(entry.messageType);
  batch.messageId = entry.messageId;
  batch.sender = entry.sender;
  batch.recipients = &entry.recipients;
  batch.first = first;
  batch.end = end;
  batch.messageRecipients = &entry.pduRecipients;
  batch.subject = entry.subject;
  Mm7Request request;
  switch (BuildMm7Request(settings, keys, batch, request)) {
    case kMm7ReportNotCarried:
      return 0;
    case kMm7InvalidFormat:
      SettleVaspBatchRejected(worker, entry, first, end, "Invalid Message Format");
      return 1;
    case kMm7DecodeError: {
      // Only the debug log gets the text: the retry reason stays as it was.
      WriteRelayDebugLog("ThreadProcessVASPQ", "MM7 - error decoding message");
      const std::string kept = worker.errorText;
      SettleVaspConnectionFailure(worker, kept);
      return 1;
    }
    default:
      break;
  }
  const bool report =
      request.kind == Mm7RequestKind::kDeliveryReport || request.kind == Mm7RequestKind::kReadReply;
  // The link points into the worker, so changes the exchange makes to the connection's state
  // remain for the next batch.
  Mm7Link link{&worker.kept, &worker.peerAskedClose, &worker.reusedConnection};
  Mm7Outcome outcome;
  ExchangeMm7Request(settings, keys, request, link, outcome);
  switch (outcome.kind) {
    case Mm7OutcomeKind::kSent:
      if (report) {
        // The logged size is that of what was posted: the bare envelope for a report, the whole
        // multipart body for content.
        SettleMm7ReportSent(worker, entry, first, request.envelope.size());
      } else {
        NoteVaspPeerReached(worker);
        SettleVaspBatchSent(worker, entry, first, end, request.body.size(), outcome.remoteId);
      }
      break;
    case Mm7OutcomeKind::kRejected:
      NoteVaspPeerReached(worker);
      SettleVaspBatchRejected(worker, entry, first, end, outcome.errorText);
      // A rejection settles the batch for good, so no reason for a retry may be left behind in the
      // worker.
      worker.errorText.clear();
      break;
    case Mm7OutcomeKind::kMessageFailure:
      SettleVaspMessageFailure(worker, outcome.errorText, outcome.answered);
      break;
    case Mm7OutcomeKind::kConnectionFailure:
      SettleVaspConnectionFailure(worker, outcome.errorText);
      break;
  }
  return 1;
}

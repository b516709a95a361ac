// The mails of e-mail recipients and of the gateway hand-off's delivery
// reports (see recipient_mail.h).
#include "relay/core/recipient_mail.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "core/base/data_dirs.h"
#include "core/base/debug_log.h"
#include "core/base/internal_account.h"
#include "core/base/mime_charsets.h"
#include "core/base/relay_host.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "core/base/time_utils.h"
#include "core/mms/mms_decode.h"
#include "core/mms/mms_fields.h"
#include "core/mms/mms_reader.h"
#include "core/mms/part_names.h"
#include "core/mms/transfer_encoding.h"
#include "core/queue/alerts.h"
#include "core/queue/unique_names.h"
#include "core/wsp/content_extensions.h"
#include "core/wsp/wsp_header_scan.h"
#include "core/wsp/wsp_tables.h"
#include "outside/ardent/ardent.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"
#include "relay/content/audio_converters.h"
#include "relay/core/addressing.h"
#include "relay/core/delivery_helpers.h"
#include "relay/core/recipient_entries.h"
#include "relay/core/relay_accounting.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_quotas.h"
#include "relay/core/relay_random.h"
#include "relay/core/relay_settings.h"

namespace {

constexpr const char* kTag = "DeliverMMSMessage";
constexpr const char* kPartTag = "ThreadProcessConnection";
constexpr const char* kEnvelopeLine = "X-MIRELSMTP-RCPT-TO: ";
constexpr const char* kPreamble = " This is the preamble of a MIME multipart message.\r\n\r\n";
constexpr const char* kUcs2 = "iso-10646-ucs-2";

// The relay's decoder, its part lines under the mail's tag.
const MmsDecodeProfile& MailProfile() {
  static const MmsDecodeProfile profile = [] {
    MmsDecodeProfile p = kRelayMmsProfile;
    p.logRealm = kPartTag;
    return p;
  }();
  return profile;
}

// Eight upper-case hexadecimal digits, as the relay's file names have them.
std::string Hex8(uint32_t value) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(value));
  return digits;
}

// --- Addresses -----------------------------------------------------------------

// An address as a header or envelope line holds it: control characters
// blanks, blanks around it cut.
std::string CleanAddress(std::string_view address) {
  std::string out = MailHeaderValue(address);
  const size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

// The mail domain of local senders: [MIREL] `DomainName`, else `HostName`,
// else `fallback`.
std::string MailDomain(const char* fallback) {
  std::string domain = GetDomainName();
  if (domain.empty()) domain = ReadRelayHostName(fallback);
  if (domain.empty()) domain = fallback;
  return domain;
}

// The e-mail account name of a subscriber's record, "" when it has none.
std::string SubscriberMailName(const std::string& account) {
  if (account.empty() || IsVaspAccount(account) || StartsWithNoCase(account, "SMS:") != 0 ||
      StartsWithNoCase(account, kLocalSystemPrefix) != 0)
    return "";
  unsigned char record[kMmsUserRecordSize] = {};
  if (MirelFindUserRecord(account.c_str(), record) == 0) return "";
  const char* alias = reinterpret_cast<const char*>(record) + kMmsUserAliasOffset;
  return std::string(alias, strnlen(alias, 50));
}

std::string FromAddress(const DeliveryContext& context) {
  std::string address = ShownSender(context);
  if (address.find('@') == std::string::npos) {
    address = std::string(WithoutRoutingSuffix(address));
    const std::string mailName = SubscriberMailName(context.account);
    if (!mailName.empty())
      address = mailName;
    else if (gRelaySettings.removePlusFromEMail != 0 && !address.empty() && address[0] == '+')
      address.erase(0, 1);
    address += "@" + MailDomain("unknown");
  }
  return CleanAddress(address);
}

// A recipient of the To or Cc header: one with a routing suffix (a handset,
// a connection's recipient) loses it and, without "@", is shown at the
// relay's domain.
std::string HeaderAddress(std::string_view address) {
  if (RoutingSuffixOf(address).empty()) return CleanAddress(address);
  std::string out(WithoutRoutingSuffix(address));
  if (gRelaySettings.removePlusFromEMail != 0 && !out.empty() && out[0] == '+') out.erase(0, 1);
  const std::string domain = MailDomain("");
  if (out.find('@') == std::string::npos && !domain.empty()) out += "@" + domain;
  return CleanAddress(out);
}

struct MailAddressing {
  std::vector<std::string> envelope;  // the e-mail recipients this mail serves
  std::vector<std::string> to, cc;
};

MailAddressing CollectAddresses(const DeliveryContext& context) {
  MailAddressing out;
  std::set<std::string> seen;
  for (size_t i = 0; i < context.count; ++i) {
    const RecipientEntry entry = ParseRecipientEntry((*context.recipients)[i]);
    if (entry.address.empty()) continue;
    const bool toHeader = entry.kind == RecipientKind::kTo || entry.kind == RecipientKind::kBare ||
                          entry.kind == RecipientKind::kDisplayTo;
    const bool ccHeader =
        entry.kind == RecipientKind::kCc || entry.kind == RecipientKind::kDisplayCc;
    const std::string shown = HeaderAddress(entry.address);
    if (!shown.empty()) {
      if (toHeader) out.to.push_back(shown);
      if (ccHeader) out.cc.push_back(shown);
    }
    if (entry.displayOnly || !RoutingSuffixOf(entry.address).empty() ||
        entry.address.find('@') == std::string_view::npos)
      continue;
    const std::string address = CleanAddress(entry.address);
    if (address.empty() || context.alreadyServed.count(std::string(entry.address)) != 0 ||
        !seen.insert(address).second)
      continue;
    out.envelope.push_back(address);
  }
  return out;
}

std::string AddressList(const char* name, const std::vector<std::string>& addresses) {
  if (addresses.empty()) return "";
  std::string line = std::string(name) + ": ";
  for (size_t i = 0; i < addresses.size(); ++i) line += (i == 0 ? "" : ",\r\n ") + addresses[i];
  return line + "\r\n";
}

// --- The header block ----------------------------------------------------------

// A header field of the PDU (before its Content-Type) as a reader over its
// value; false when the PDU has none.
bool FindField(const DeliveryContext& context, unsigned char code, std::vector<unsigned char>& copy,
               MmsReader& value) {
  copy.assign(context.pduLength + 1, 0);
  size_t length = 0;
  if (FindMMSHeaderField(context.pdu, context.pduLength, code, copy.data(), &length, copy.size()) !=
          1 ||
      length < 2)
    return false;
  value = MmsReader{copy.data() + 1, copy.data() + length};
  return true;
}

// The word of an enumerated field, "" when the PDU has none.
std::string FieldWord(const DeliveryContext& context, unsigned char code,
                      std::initializer_list<const char*> words) {
  std::vector<unsigned char> copy;
  MmsReader value{};
  if (!FindField(context, code, copy, value)) return "";
  const unsigned char octet = value.Peek();
  const size_t index = octet >= 0x80 ? octet - 0x80u : words.size();
  return index < words.size() ? words.begin()[index] : "Unknown";
}

// The Subject line's value: a text as it stands when it is ASCII, else
// encoded words naming its charset (UTF-8 for a text without one).
std::string SubjectValue(const DeliveryContext& context) {
  std::vector<unsigned char> copy;
  MmsReader value{};
  MmsEncodedString subject;
  if (!FindField(context, kMmsFieldSubject, copy, value) || !value.ReadEncodedString(subject) ||
      subject.text.empty())
    return MailHeaderValue(GetTextMultimediaMessage());
  std::string charset = "utf-8";
  if (subject.hasCharset) {
    const char* name = GetCharsetName(subject.charset);
    if (name != nullptr && *name != '\0' && EqualsNoCase(name, "unknown") == 0) charset = name;
  }
  std::string text = subject.text;
  ReplaceControlChars(text);
  bool ascii = true;
  for (char c : text) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (ascii && (EqualsNoCase(charset, "utf-8") != 0 || EqualsNoCase(charset, "us-ascii") != 0))
    return text;
  return EncodeRFC2047Words(charset, text);
}

// The message's content type for the mail: the WSP multipart types as
// MIME's, multipart/related shown as multipart/mixed, every parameter.
// `multipart` tells whether the body is to be written as MIME parts.
std::string MailContentType(const MmsContentType& type, uint32_t number, bool& multipart,
                            std::string& boundary) {
  std::string media = MailHeaderValue(type.media);
  if (StartsWithNoCase(media, "application/vnd.wap.multipart.") != 0)
    media = "multipart/" + media.substr(30);
  if (EqualsNoCase(media, "multipart/related") != 0) media = "multipart/mixed";
  multipart = StartsWithNoCase(media, "multipart/") != 0;
  if (media.empty()) media = "application/octet-stream";
  std::string out = media;
  for (const MmsTypeParameter& parameter : type.parameters) {
    const std::string name = MailHeaderValue(parameter.name);
    if (name.empty() || name.find_first_of(" ;=\"") != std::string::npos ||
        EqualsNoCase(name, "boundary") != 0)
      continue;
    out += "; " + (parameter.hasValue ? FormatMimeParameter(name, parameter.value) : name);
  }
  if (multipart) {
    char text[48];
    std::snprintf(text, sizeof text, "--mime-boundary-mms-message-%08X", number);
    boundary = text;
    out += "; boundary=\"" + boundary + "\"";
  }
  return out;
}

std::string BuildHeaderBlock(const DeliveryContext& context, const std::string& from,
                             const MailAddressing& addressing, const std::string& contentType) {
  std::string h = "From: " + from + "\r\n";
  for (const std::string& address : addressing.envelope) h += kEnvelopeLine + address + "\r\n";
  h += AddressList("To", addressing.to);
  h += AddressList("Cc", addressing.cc);
  h += "X-Mms-Message-Type: m-retrieve-conf\r\nMIME-Version: 1.0\r\nX-Mms-Mms-Version: 1.0\r\n";
  const std::string id =
      context.storeName.empty() ? Hex8(context.messageNumber) : context.storeName;
  h += "Message-ID: <" + MailHeaderValue(id) + "@" + MailHeaderValue(ReadRelayHostName()) + ">\r\n";
  h += "Date: " + FormatRFC822Date() + "\r\n";
  h += "Subject: " + SubjectValue(context) + "\r\n";
  const std::string messageClass = FieldWord(
      context, kMmsFieldMessageClass, {"Personal", "Advertisement", "Informational", "Auto"});
  if (!messageClass.empty()) h += "X-Mms-Message-Class: " + messageClass + "\r\n";
  const std::string priority = FieldWord(context, kMmsFieldPriority, {"Low", "Normal", "High"});
  if (!priority.empty()) h += "X-Mms-Priority: " + priority + "\r\n";
  const std::string report = FieldWord(context, kMmsFieldDeliveryReport, {"Yes", "No"});
  if (!report.empty()) h += "X-Mms-Delivery-Report: " + report + "\r\n";
  const std::string readReply = FieldWord(context, kMmsFieldReadReport, {"Yes", "No"});
  if (gRelaySettings.enableReadReceipt != 0) {
    if (!readReply.empty()) h += "X-Mms-Read-Reply: " + readReply + "\r\n";
    if (readReply == "Yes") h += "Return-Receipt-To: " + from + "\r\n";
    if (readReply == "Yes" || report == "Yes") h += "Disposition-Notification-To: " + from + "\r\n";
  }
  std::string extra = ReadMirelKey("SMTPExtraHeader", "");
  if (!extra.empty()) {
    // The operator's own lines: each escaped line break becomes CR LF, and
    // a bare CR or LF of the setting becomes one too.
    UnescapeLineBreaks(extra);
    h += MailBodyLines(extra);
    if (h.size() < 2 || h.compare(h.size() - 2, 2, "\r\n") != 0) h += "\r\n";
  }
  h += "Content-Type: " + contentType + "\r\n";
  return h;
}

// --- The parts -------------------------------------------------------------------

// One part as the mail writes it.
struct MailPart {
  std::string contentType;
  std::string charset;  // as the header shows it
  std::string fileName;
  std::string contentId;
  std::string data;
  bool smil = false;
  bool forceBase64 = false;
};

// The part's file name: its Name, else the last element of its
// Content-Location, else its Content-ID's letters, digits, ".", "-" and
// "_"; the type's extension added to a name without "."; "unk<n>" and the
// extension without any of these.  A name another part of the mail has
// already gets a number before its extension.
std::string MailPartFileName(const MmsBodyPart& part, unsigned number,
                             std::set<std::string>& used) {
  std::string name = MakePartFileName(part.name, true);
  if (name.empty()) name = MakePartFileName(part.contentLocation, true);
  if (name.empty()) {
    for (char c : part.contentId) {
      const auto u = static_cast<unsigned char>(c);
      if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || c == '.' ||
          c == '-' || c == '_')
        name += c;
    }
    if (name.find_first_not_of('.') == std::string::npos) name.clear();
  }
  const std::string extension =
      MakePartFileName(GetExtensionForContentType(part.contentType), false);
  if (name.empty())
    name = "unk" + std::to_string(number) + extension;
  else if (name.find('.') == std::string::npos)
    name += extension;
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(ToLowerChar(c));
  if (used.insert(lower).second) return name;
  const size_t dot = name.find_last_of('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string tail = dot == std::string::npos ? "" : name.substr(dot);
  for (unsigned n = 1;; ++n) {
    std::string candidate = stem + std::to_string(n) + tail;
    lower = candidate;
    for (char& c : lower) c = static_cast<char>(ToLowerChar(c));
    if (used.insert(lower).second) return candidate;
  }
}

// UCS-2 text (big-endian, as MMS carries it, unless a byte-order mark says
// otherwise) as UTF-8.
std::string Ucs2ToUtf8(const std::string& data) {
  std::vector<uint16_t> units;
  bool little = data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0xFF &&
                static_cast<unsigned char>(data[1]) == 0xFE;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const auto a = static_cast<unsigned char>(data[i]);
    const auto b = static_cast<unsigned char>(data[i + 1]);
    units.push_back(little ? static_cast<uint16_t>(b << 8 | a) : static_cast<uint16_t>(a << 8 | b));
  }
  return ConvertUTF16ToUTF8(units);
}

bool IsAmr(std::string_view type) {
  return EqualsNoCase(type, "audio/amr") != 0 || EqualsNoCase(type, "audio/x-amr") != 0;
}

// AMR to WAV through the converter, in the private "TEMP/" directory; both
// files removed afterwards.  Result the WAV's bytes, empty when the
// conversion left none.
std::string ConvertAmrPart(const std::string& amr) {
  const std::string dir = GetPrivateTempDir();
  CreateDirectoriesShared(dir);
  const std::string input = dir + Hex8(NextRandom()) + ".amr";
  const std::string output = dir + Hex8(NextRandom()) + ".wav";
  std::string wav;
  if (WriteWholeFile(input, amr) == 1 && ConvertAMRtoWAV(input, output) == 1)
    ReadWholeFile(output, wav);
  DeleteSharedFile(input);
  DeleteSharedFile(output);
  return wav;
}

// In a SMIL text, ".amr" inside every src attribute becomes ".wav".
void PointSmilAtWav(std::string& smil) {
  size_t from = 0;
  while (true) {
    const size_t src = FindTextNoCase(std::string_view(smil).substr(from), "src");
    if (src == std::string::npos) return;
    size_t p = from + src + 3;
    while (p < smil.size() && smil[p] == ' ') ++p;
    if (p >= smil.size() || smil[p] != '=') {
      from = p;
      continue;
    }
    ++p;
    while (p < smil.size() && smil[p] == ' ') ++p;
    if (p >= smil.size()) return;
    const char quote = smil[p];
    size_t end =
        quote == '"' || quote == '\'' ? smil.find(quote, p + 1) : smil.find_first_of(" />", p);
    if (end == std::string::npos) end = smil.size();
    for (size_t i = p; i + 4 <= end; ++i)
      if (EqualsNoCase(std::string_view(smil).substr(i, 4), ".amr") != 0)
        smil.replace(i, 4, ".wav");
    from = end;
  }
}

// Every "cid:" followed by a remembered Content-ID and then ">", "'", a
// double quote or "/" becomes the part's file name.  Result the number of
// references replaced.
size_t ReplaceCidReferences(std::string& smil, const std::map<std::string, std::string>& pairs) {
  constexpr size_t kMaxIdLength = 511;  // as the decoder keeps them
  size_t replaced = 0;
  size_t copied = 0;  // smil[0, copied) is in `out`
  size_t from = 0;
  std::string out;
  while (true) {
    const size_t found = FindTextNoCase(std::string_view(smil).substr(from), "cid:");
    if (found == std::string::npos) break;
    const size_t at = from + found;
    const size_t idStart = at + 4;
    from = idStart;
    const size_t length =
        std::string_view(smil).substr(idStart, kMaxIdLength + 1).find_first_of(">'\"/");
    if (length == std::string_view::npos) continue;
    const auto pair = pairs.find(smil.substr(idStart, length));
    if (pair == pairs.end()) continue;
    out.append(smil, copied, at - copied);
    out += pair->second;
    copied = from = idStart + length;
    ++replaced;
  }
  if (replaced == 0) return 0;
  out.append(smil, copied, std::string::npos);
  smil = std::move(out);
  return replaced;
}

// A text for a header line: as it is when it is ASCII, else encoded words.
std::string HeaderText(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return EncodeRFC2047Words("utf-8", text);
  return text;
}

// The parts of a multipart body as the mail writes them.  Result false when
// the body holds more parts than a mail takes.
bool CollectMailParts(const DeliveryContext& context, size_t bodyOffset,
                      std::vector<MailPart>& out) {
  MmsDecodeOptions options;
  options.log = WriteDebugLog;
  std::vector<MmsBodyPart> parts;
  if (ReadMmsBodyParts(MailProfile(), options, context.pdu + bodyOffset,
                       context.pdu + context.pduLength, parts) < 0) {
    RelayDebugLog(kTag, "The message has more than %zu parts: no mail is written",
                  kMaxMmsBodyParts);
    return false;
  }
  std::set<std::string> used;
  std::map<std::string, std::string> pairs;
  bool wavMade = false;
  unsigned number = 0;
  for (const MmsBodyPart& part : parts) {
    ++number;
    MailPart mail;
    mail.contentType = MailHeaderValue(part.contentType);
    if (mail.contentType.empty()) mail.contentType = "application/octet-stream";
    mail.smil = StartsWithNoCase(mail.contentType, "application/smil") != 0;
    mail.fileName = MailPartFileName(part, number, used);
    mail.contentId = MailHeaderValue(part.contentId);
    if (!mail.contentId.empty() && EqualsNoCase(mail.contentId, mail.fileName) == 0 &&
        pairs.size() < kMaxMmsContentIds) {
      RelayDebugLog(kPartTag, "cid:%s=%s", mail.contentId.c_str(), mail.fileName.c_str());
      pairs.emplace(mail.contentId, mail.fileName);
    }
    if (mail.smil && gRelaySettings.emailKeepSmil == 0) continue;
    mail.data.assign(reinterpret_cast<const char*>(part.data), part.length);
    mail.charset = MailHeaderValue(part.charset);
    if (EqualsNoCase(mail.charset, kUcs2) != 0) {
      mail.data = Ucs2ToUtf8(mail.data);
      mail.charset = "utf-8";
    }
    if (IsAmr(mail.contentType)) {
      mail.forceBase64 = true;
      if (gRelaySettings.convertEMailWAVAMR != 0) {
        std::string wav = ConvertAmrPart(mail.data);
        if (!wav.empty()) {
          mail.data = std::move(wav);
          mail.contentType = "audio/wav";
          const size_t dot = mail.fileName.find_last_of('.');
          mail.fileName =
              (dot == std::string::npos ? mail.fileName : mail.fileName.substr(0, dot)) + ".wav";
          wavMade = true;
        } else {
          RelayDebugLog(kPartTag, "body part #%u: AMR not converted, sent as it is", number);
        }
      }
    }
    out.push_back(std::move(mail));
  }
  // The SMIL points at the parts by the names the mail gives them.
  for (MailPart& part : out) {
    if (!part.smil) continue;
    if (wavMade) PointSmilAtWav(part.data);
    if (FindTextNoCase(part.data, "cid:") == std::string::npos) continue;
    WriteRelayDebugLog(kPartTag, "SMIL file contains cid: reference");
    if (ReplaceCidReferences(part.data, pairs) > 0)
      WriteRelayDebugLog(kPartTag, "SMIL cid: references updated");
  }
  return true;
}

// --- Writing ---------------------------------------------------------------------

// The mail file being written: every write checked, the file committed only
// when all of it was written.
struct MailFile {
  NewQueueFile file;
  bool failed = false;

  void Put(std::string_view text) {
    if (!failed && !text.empty() && WriteText(file.file, text) != text.size()) failed = true;
  }
};

// A CR or LF that is not part of a CR LF pair: quoted-printable would
// write it as a line break, which is right for text only.
bool HasLoneLineBreak(const std::string& data) {
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\r' && (i + 1 == data.size() || data[i + 1] != '\n')) return true;
    if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) return true;
  }
  return false;
}

// The data of a part (or of a whole message that is not multipart) after
// its header lines: the transfer encoding's line, an empty line, the data
// as the encoding writes it and, with `lineEnd`, a line end (the one the
// boundary line after it takes for its own).  `boundary` is the text no
// unencoded data may hold.
void PutEncodedData(MailFile& mail, const std::string& data, std::string_view contentType,
                    bool forceBase64, const std::string& boundary, bool lineEnd) {
  TransferEncoding encoding = forceBase64
                                  ? TransferEncoding::kBase64
                                  : ChooseTransferEncoding(data.data(), data.size(), false, false);
  // Data that would pass for a boundary line of the mail is encoded, and
  // so is data of another type than text whose line breaks
  // quoted-printable would change.
  if (encoding == TransferEncoding::kNone && !boundary.empty() &&
      data.find("--" + boundary) != std::string::npos)
    encoding = TransferEncoding::kBase64;
  if (encoding == TransferEncoding::kQuotedPrintable &&
      StartsWithNoCase(contentType, "text/") == 0 && HasLoneLineBreak(data))
    encoding = TransferEncoding::kBase64;
  if (encoding == TransferEncoding::kQuotedPrintable) {
    mail.Put(std::string("Content-Transfer-Encoding: ") + kQuotedPrintableName + "\r\n\r\n");
    if (!mail.failed && WriteQuotedPrintable(data.data(), data.size(), mail.file.file) != 1)
      mail.failed = true;
  } else if (encoding == TransferEncoding::kBase64) {
    mail.Put(std::string("Content-Transfer-Encoding: ") + kBase64Name + "\r\n\r\n");
    if (!mail.failed && WriteBase64(data.data(), data.size(), mail.file.file) != 1)
      mail.failed = true;
    // A base64 text ends with its line whatever the caller wants.
    lineEnd = true;
  } else {
    mail.Put("\r\n");
    mail.Put(data);
  }
  if (lineEnd) mail.Put("\r\n");
}

void PutParts(MailFile& mail, const std::vector<MailPart>& parts, const std::string& boundary) {
  const std::string open = "--" + boundary + "\r\n";
  mail.Put(kPreamble);
  const bool keepSmil = gRelaySettings.emailKeepSmil != 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const MailPart& part = parts[i];
    const bool text = StartsWithNoCase(part.contentType, "text/plain") != 0;
    if (i == 0 && !text) mail.Put(open + "Content-Type: text/plain\r\n\r\n\r\n");
    mail.Put(open);
    std::string charset;
    if (!part.charset.empty()) charset = "; " + FormatMimeParameter("charset", part.charset);
    if (i == 0 && text) {
      mail.Put("Content-Type: " + part.contentType + charset + "\r\n");
    } else {
      mail.Put("Content-Type: " + part.contentType + "; " +
               FormatMimeParameter("name", part.fileName) + charset + "\r\n");
      if (text && !keepSmil)
        mail.Put("Content-disposition: inline\r\n");
      else
        mail.Put("Content-disposition: attachment; " +
                 FormatMimeParameter("filename", part.fileName) + "\r\n");
    }
    mail.Put("Content-location: " + HeaderText(part.fileName) + "\r\n");
    if (!part.contentId.empty()) mail.Put("Content-ID: <" + part.contentId + ">\r\n");
    PutEncodedData(mail, part.data, part.contentType, part.forceBase64, boundary, true);
  }
  if (parts.empty()) mail.Put(open + "Content-Type: text/plain\r\n\r\n\r\n");
  mail.Put("--" + boundary + "--\r\n");
}

// The mail's file: "%08X.RFC" of the message number, or, when a file of
// that name waits already, a random name beside it.
int CreateMailFile(const DeliveryContext& context, NewQueueFile& file, std::string& path) {
  const std::string dir = GetMirelOutDirectory();
  path = dir + Hex8(context.messageNumber) + ".RFC";
  for (int attempt = 0; PathExists(path) && attempt < 1000; ++attempt)
    path = dir + Hex8(NextRandom()) + ".RFC";
  WriteRelayDebugLog(kTag, path.c_str());
  return CreateNamedQueueFile(path, file);
}

// The bookkeeping of one recipient the committed mail serves.
void RecordMailRecipient(const DeliveryContext& context, const std::string& address,
                         const std::string& fileName) {
  WriteRelayLog("MMSIN", context.origin, ShownSender(context), address, context.storeName, fileName,
                context.pduLength);
  AddRelayCounter(IsVaspAccount(context.account) ? kRelayCounterMmsInVasp : kRelayCounterMmsInUser,
                  1);
  const std::string& account = context.account;
  if (context.receivedByMail || StartsWithNoCase(account, kLocalSystemPrefix) != 0) return;
  RelayDebugLog(kTag, "%s sending to %s", account.c_str(), address.c_str());
  if (account.empty() || StartsWithNoCase(account, "SMS:") != 0) return;
  if (gRelaySettings.noChargeMMSToEMail == 0) CheckMmsAccountQuota(account, 1, false, nullptr);
  MMSAccountingCallback(
      "MMSSend", account, address, context.storeName, static_cast<uint32_t>(context.pduLength), "",
      IsVaspAccount(account) ? std::string_view(context.sender) : "", context.request);
}

}  // namespace

unsigned WriteMailForEMailRecipients(DeliveryContext& context) {
  const MailAddressing addressing = CollectAddresses(context);
  if (addressing.envelope.empty() || context.pdu == nullptr) return 0;

  MmsContentType type;
  size_t bodyOffset = context.pduLength;
  ReadMmsContentType(MailProfile(), context.pdu, context.pduLength, type, bodyOffset);
  bool multipart = false;
  std::string boundary;
  const std::string contentType = MailContentType(type, context.messageNumber, multipart, boundary);
  std::vector<MailPart> parts;
  if (multipart && !CollectMailParts(context, bodyOffset, parts)) return 0;

  MailFile mail;
  std::string path;
  if (CreateMailFile(context, mail.file, path) != 1) {
    RelayDebugLog(kTag, "Error creating file %s", path.c_str());
    return 0;
  }
  mail.Put(BuildHeaderBlock(context, FromAddress(context), addressing, contentType));
  if (multipart) {
    mail.Put("\r\n");
    PutParts(mail, parts, boundary);
  } else {
    const std::string body(reinterpret_cast<const char*>(context.pdu) + bodyOffset,
                           context.pduLength - bodyOffset);
    PutEncodedData(mail, body, contentType, false, "", false);
  }
  if (mail.failed || CommitQueueFile(mail.file) != 1) {
    RelayDebugLog(kTag, "Error writing file %s", path.c_str());
    AbandonQueueFile(mail.file);
    return 0;
  }
  const std::string fileName = mail.file.name.substr(mail.file.name.find_last_of('/') + 1);
  for (const std::string& address : addressing.envelope)
    RecordMailRecipient(context, address, fileName);
  return static_cast<unsigned>(addressing.envelope.size());
}

std::string BuildMmsInDeliveryReportMail(const DeliveryContext& context,
                                         const std::string& recipient) {
  const std::string sender = MailHeaderValue(ShownSender(context));
  std::string m =
      "X-Mms-3GPP-MMS-Version: 5.3.0\r\nX-Mms-Message-Type: MM4_delivery_report.REQ\r\n";
  if (IsVaspAccount(context.account)) {
    m += "X-MIREL-RCPT-TO: " + sender + "\r\n";
    if (FindTextNoCase(sender, kRouteVaspPrefix) != std::string::npos)
      m += "To: " + sender + "\r\n";
    else
      m += "To: " + sender + "@" + MailHeaderValue(MailDomain("unknown")) + "\r\n";
  } else {
    m += "To: " + sender + "\r\n";
  }
  if (!context.messageId.empty())
    m += "X-Mms-Message-ID: \"" + MailHeaderValue(context.messageId) + "\"\r\n";
  m += "X-Mms-MM-Status-Code: retrieved\r\nX-Mms-Status: retrieved\r\n";
  m += "X-MIREL-Auth-User: localsystem\r\n";
  m += "Date: " + FormatRFC822Date() + "\r\n";
  std::string systemUser = ReadMirelKey("SystemUser1", "", 100);
  if (systemUser.empty()) systemUser = "system-user";
  m += "Sender: " + MailHeaderValue(systemUser) + "@" + MailHeaderValue(GetDomainName()) + "\r\n";
  m += "From: " + MailHeaderValue(recipient) + "\r\nSubject: Message Delivered\r\n\r\n";
  m += "The MMS message that you sent to \"" + MailHeaderValue(recipient) +
       "\" was delivered to the recipient on " + FormatLongDate() + " @ " + FormatShortTime() +
       "\r\n";
  return m;
}

unsigned SendMmsInDeliveryReportMails(const DeliveryContext& context) {
  if (gRelaySettings.suppressMMSInDeliveryReport != 0 || context.pdu == nullptr) return 0;
  if (FieldWord(context, kMmsFieldDeliveryReport, {"Yes", "No"}) != "Yes") return 0;
  const bool application = IsVaspAccount(context.account);
  const std::string dir = application ? GetMirelInDirectory() : GetMirelOutDirectory();
  unsigned written = 0;
  for (size_t i = 0; i < context.count; ++i) {
    const RecipientEntry entry = ParseRecipientEntry((*context.recipients)[i]);
    if (entry.displayOnly || entry.address.empty()) continue;
    const std::string recipient(WithoutRoutingSuffix(entry.address));
    const std::string mail = BuildMmsInDeliveryReportMail(context, recipient);
    std::string path;
    if (WriteCommittedMailFile(dir, mail, path) != 1) {
      RelayDebugLog(kTag, "No delivery report for %s: the mail could not be written",
                    recipient.c_str());
      continue;
    }
    ++written;
    if (!application)
      WriteRelayLog("MMSIN-DeliveryReport", "", recipient, ShownSender(context), context.messageId,
                    path.substr(path.find_last_of('/') + 1), mail.size());
  }
  return written;
}

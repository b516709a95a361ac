// The sending half of the MM7 dialects (mm7_dialects.h): one batch
// rendered, posted on a connection of its own and settled.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/text_utils.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "relay/connections/mm1_client.h"
#include "relay/connections/mm7_dialects.h"
#include "relay/connections/vasp_worker.h"
#include "relay/core/delivery_helpers.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_random.h"
#include "relay/core/relay_settings.h"

namespace {

// Sends one batch, the recipients from `first` up to but not including `end`, in any of the
// dialects and settles it with the queue worker. SendDialectBatch gathers the settings and message
// fields through MakeRequest, has the message rendered and wrapped, posts it and maps the answer
// to a Settle call. The public functions at the end differ only in the kind they pass. Each path
// past the first check makes one Settle call before it returns 1. MakeRequest also changes the
// queue entry, by storing the subject it settled on.
constexpr char kTag[] = "ThreadProcessVASPQ";

// The message fields the documents name, as their words.
constexpr uint8_t kFieldDeliveryReport = 0x86;
constexpr uint8_t kFieldMessageClass = 0x8A;
constexpr uint8_t kFieldPriority = 0x8F;
constexpr uint8_t kFieldReadReport = 0x90;

// `size` limits the value read. Callers with longer values pass their own, such as 500 for the
// schema; the others get 256.
std::string Key(const VaspWorker& worker, const char* key, const char* fallback = "",
                unsigned size = 256) {
  return ReadVaspIniKey("VASPOUT/", worker.name, "VASP", key, fallback, size);
}

int ValueByte(const QueuedPduFields& fields, uint8_t code) {
  // Byte 0 of a field is its code and byte 1 its value. An absent field or one without a value
  // gives -1, which lies outside each range tested in MakeRequest. The cast keeps 0x80 from
  // turning negative where char is signed.
  const std::string_view field = fields.Field(code);
  return field.size() >= 2 ? static_cast<unsigned char>(field[1]) : -1;
}

std::string TransactionId() {
  const LocalTime now = GetClockLocalTime();
  char id[96];
  // Fourteen digits of local time, a dash, eight hex digits and '@' make 24 characters, well
  // within the buffer. The host name is added outside it, so its length does not matter. The
  // random part separates ids made in the same second.
  snprintf(id, sizeof id, "%04u%02u%02u%02u%02u%02u-%08X@", now.year, now.month, now.day, now.hour,
           now.minute, now.second, static_cast<unsigned>(NextRandom()));
  return id + GetRelayHostName();
}

// The queue file's birth (its modification where the file system keeps no
// birth time) in UTC.
std::string CreatedUtc(const std::string& path) {
  const std::filesystem::path file(path);
  std::vector<FoundFile> found;
  // The present time is the fallback for a queue file that cannot be found, so a deliver still
  // carries a valid date.
  time_t created = GetClockSeconds();
  if (FindFiles(file.parent_path().string(), file.filename().string(), found,
                FindDetail::kSizesAndTimes) > 0)
    created = found[0].created;
  const LocalTime utc = ToUtcTime(created);
  char text[64];
  snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", utc.year, utc.month, utc.day,
           utc.hour, utc.minute, utc.second);
  return text;
}

bool IsEarlyRel5(std::string_view schema) {
  // Compares only the last 13 characters, the length of "REL-5-MM7-1-0", so the key may hold a
  // full schema address. A shorter value is compared whole and cannot match.
  return EqualsNoCase(schema.substr(schema.size() >= 13 ? schema.size() - 13 : 0),
                      "REL-5-MM7-1-0") ||
         EqualsNoCase(schema.substr(schema.size() >= 13 ? schema.size() - 13 : 0), "REL-5-MM7-1-1");
}

// Needs first <= end <= the number of recipients, as the iterators are not checked. contentType is
// left empty, because it is known only once the message has been rendered.
DialectRequest MakeRequest(VaspClientKind kind, const VaspWorker& worker, VaspQueueEntry& entry,
                           const QueuedPduFields& fields, size_t first, size_t end) {
  const VaspOutSettings& settings = worker.settings;
  DialectRequest r;
  r.kind = kind;
  r.transactionId = TransactionId();
  // A second call gives the message part an id of its own, apart from that of the push document.
  r.partTransactionId = TransactionId();
  char boundary[64];
  // The 17 fixed characters, two groups of eight hex digits and the dot make 34, which fits the
  // buffer and the 70 that MIME allows for a boundary.
  snprintf(boundary, sizeof boundary, "---mime-boundary-%08X.%08X",
           static_cast<unsigned>(NextRandom()), static_cast<unsigned>(NextRandom()));
  r.boundary = boundary;
  r.sender = ChooseOutboundSender(entry.sender, Key(worker, "SenderAddress", "", 150),
                                  settings.forceSenderAddress);
  r.recipients.assign(entry.recipients.begin() + static_cast<std::ptrdiff_t>(first),
                      entry.recipients.begin() + static_cast<std::ptrdiff_t>(end));
  // This is the list of the whole message, not of the batch; the LogicaCMG header lines are
  // written from it.
  r.messageList = entry.pduRecipients;
  std::string subject = DecodeQueuedSubject(fields);
  // The default has to be in place before the sender is embedded; afterwards the subject may no
  // longer be empty and the default would not be used.
  if (subject.empty()) subject = GetTextMultimediaMessage();
  if (settings.forceSenderAddress && settings.embedSenderAddress)
    EmbedSenderAddressInSubject(entry.sender, subject);
  entry.subject = subject;
  r.subject = subject;
  r.messageId = entry.messageId;
  static constexpr const char* kClasses[] = {"Personal", "Advertisement", "Informational", "Auto"};
  // 0x81 gives index 1, "Advertisement". A class sent as text begins with a byte below 0x80, falls
  // outside the range and leaves the word empty, so the documents omit it.
  if (const int c = ValueByte(fields, kFieldMessageClass); c >= 0x80 && c <= 0x83)
    r.messageClass = kClasses[c - 0x80];
  static constexpr const char* kPriorities[] = {"Low", "Normal", "High"};
  if (const int p = ValueByte(fields, kFieldPriority); p >= 0x80 && p <= 0x82)
    r.priority = kPriorities[p - 0x80];
  const int report = ValueByte(fields, kFieldDeliveryReport);
  // Three states are kept apart: 0x80 is yes, 0x81 is no, and anything else counts as absent.
  r.deliveryReport = report == 0x80 ? 1 : report == 0x81 ? 0 : -1;
  const int read = ValueByte(fields, kFieldReadReport);
  r.readReport = read == 0x80 ? 1 : read == 0x81 ? 0 : -1;
  r.deliver = kind == VaspClientKind::kEricssonMM7 &&
              ParseBoolSetting(Key(worker, "mm7DeliverReq", "No").c_str());
  if (r.deliver) r.createdUtc = CreatedUtc(entry.mmsPath);
  r.vaspId = Key(worker, "VASPID");
  r.vasId = Key(worker, "VASID");
  r.serviceCode = Key(worker, "ServiceCode");
  r.messageClassSetting = Key(worker, "MessageClass");
  r.earlyRel5 =
      kind == VaspClientKind::kMM7AnnyWay && IsEarlyRel5(Key(worker, "MM7Schema", "", 500));
  r.reverseCharging = ParseBoolSetting(Key(worker, "ReverseCharging", "No").c_str());
  r.enableReadReceipt = gRelaySettings.enableReadReceipt != 0;
  r.supportCC = settings.supportCC;
  r.forceBCC = settings.forceBCC;
  r.singleLevelMultipart = settings.singleLevelMultipart;
  r.stripWhiteSpace = settings.stripWhiteSpace;
  r.shortCodeMaxLength = gRelaySettings.shortCodeMaxLength;
  r.allowAlphaRecip = gRelaySettings.allowAlphaRecip != 0;
  return r;
}

// Returns 0 only when the connection does not carry this type of message, with nothing settled or
// changed. A 1 means the batch has been settled, not that it was delivered.
int SendDialectBatch(VaspClientKind kind, VaspWorker& worker, VaspQueueEntry& entry, size_t first,
                     size_t end) {
  if (!VaspConnectionCarries(worker, entry.messageType)) return 0;
  const VaspOutSettings& settings = worker.settings;
  const QueuedPduFields fields = IndexQueuedPdu(entry.pdu.data(), entry.pdu.size());
  DialectRequest request = MakeRequest(kind, worker, entry, fields, first, end);
  // Without a Content-Type there is nothing to render, and another try would not alter that, so
  // the recipients are rejected at once.
  if (!fields.hasContentType) {
    SettleVaspBatchRejected(worker, entry, first, end, "Invalid Message Format");
    return 1;
  }
  MimeEntity mime;
  DialectPost post;
  const bool rendered = RenderDialectMessage(fields, request, RelayMimeSettings(gRelaySettings),
                                             mime) == kMimeConverted;
  // Must stand between rendering and building: the Ericsson deliver envelope writes this value,
  // which exists only after the conversion.
  request.contentType = mime.contentType;  // a deliver names it
  if (!rendered || BuildDialectPost(request, mime, post) != 1) {
    WriteRelayDebugLog(kTag, "MM7 - error decoding message");
    SettleVaspConnectionFailure(worker, "MM7 - error decoding message");
    return 1;
  }
  std::vector<HttpHeaderLine> lines;
  const std::string credentials = VaspBasicCredentials(settings);
  if (!credentials.empty()) lines.push_back({"Authorization", credentials});
  lines.push_back({"Host", VaspServerHostPart(settings.server)});
  if (!post.soapAction.empty()) lines.push_back({"SOAPAction", post.soapAction});
  lines.push_back({"Content-Length", ""});
  lines.push_back({"Content-Type", post.contentType});
  lines.push_back({"Connection", "close"});
  for (HttpHeaderLine& line : VaspExtraHeaderLines(worker.name)) lines.push_back(std::move(line));
  // Handed over as a C string, so a binary body ends in the log at its first zero byte.
  WriteRelayDebugLog(kTag, post.body.c_str());

  std::string reply, failure;
  const std::string hostPart = VaspServerHostPart(settings.server);
  switch (PostVaspBatch(worker, lines, post.body, false, reply, failure)) {
    case VaspPostResult::kConnectFailed:
      SettleVaspConnectionFailure(worker, "MM7 - unable to connect to server " + hostPart);
      return 1;
    case VaspPostResult::kTlsFailed: {
      WriteRelayDebugLog(kTag, failure.c_str());
      const std::string text =
          "MM7 - unable to negotiate SSL/TLS connection with server " + hostPart;
      // A failed TLS handshake counts against the message for the form upload, but against the
      // connection for the other dialects.
      if (kind == VaspClientKind::kMM7PHPMultipartPost)
        SettleVaspMessageFailure(worker, text, false);
      else
        SettleVaspConnectionFailure(worker, text);
      return 1;
    }
    case VaspPostResult::kNoReply:
      SettleVaspMessageFailure(worker, "MM7 - timeout waiting for response", true);
      return 1;
    case VaspPostResult::kAnswered:
      break;
  }
  // Any answer shows that the peer is reachable, so this comes before the status is read and holds
  // for error answers too.
  NoteVaspPeerReached(worker);
  WriteRelayDebugLog(kTag, reply.c_str());
  const DialectReplyReading reading = ReadDialectReply(
      request, reply, Key(worker, "SuccessStatusCodes", settings.successStatusCodes.c_str(), 150),
      Key(worker, "RetryStatusCodes", settings.retryStatusCodes.c_str(), 150));
  for (const std::string& note : reading.notes) WriteRelayDebugLog(kTag, note.c_str());
  switch (reading.outcome) {
    case DialectReplyOutcome::kSent:
      SettleVaspBatchSent(worker, entry, first, end, post.body.size(), reading.remoteId);
      break;
    case DialectReplyOutcome::kRejected:
      WriteRelayDebugLog(kTag, reading.errorText.c_str());
      // The recipients' report prefers the peer's own wording. When it gave none, the composed
      // error text with the status code is used.
      SettleVaspBatchRejected(worker, entry, first, end,
                              reading.statusText.empty() ? reading.errorText : reading.statusText);
      break;
    case DialectReplyOutcome::kOneRecipientOnly:
      WriteRelayDebugLog(kTag, reading.errorText.c_str());
      // Stored in the connection's file, so the limit outlasts this batch. It is written before
      // the failure is settled, so it is already in place for whatever follows.
      IniFileWriteProfileString(worker.iniPath.c_str(), "VASP", "MaxRecips", "1");
      SettleVaspMessageFailure(worker, reading.errorText, true);
      break;
    case DialectReplyOutcome::kMessageFailure:
      WriteRelayDebugLog(kTag, reading.errorText.c_str());
      SettleVaspMessageFailure(worker, reading.errorText, true);
      break;
    case DialectReplyOutcome::kConnectionFailure:
      WriteRelayDebugLog(kTag, reading.errorText.c_str());
      SettleVaspConnectionFailure(worker, reading.errorText);
      break;
  }
  return 1;
}

}  // namespace

// This and the three functions after it fix the kind and pass the rest through, so the rules for
// the range and the result are those of SendDialectBatch.
int SendVaspBatchEricssonMM7(VaspWorker& worker, VaspQueueEntry& entry, size_t first, size_t end) {
  return SendDialectBatch(VaspClientKind::kEricssonMM7, worker, entry, first, end);
}
int SendVaspBatchAnnyWay(VaspWorker& worker, VaspQueueEntry& entry, size_t first, size_t end) {
  return SendDialectBatch(VaspClientKind::kMM7AnnyWay, worker, entry, first, end);
}
int SendVaspBatchLogicaCMG(VaspWorker& worker, VaspQueueEntry& entry, size_t first, size_t end) {
  return SendDialectBatch(VaspClientKind::kMM7LogicaCMG, worker, entry, first, end);
}
int SendVaspBatchPHPMultipartPost(VaspWorker& worker, VaspQueueEntry& entry, size_t first,
                                  size_t end) {
  return SendDialectBatch(VaspClientKind::kMM7PHPMultipartPost, worker, entry, first, end);
}

// The sending half of the EAIF client (eaif_client.h): one batch posted
// over the worker's kept connection and settled.
#include <string>
#include <vector>

#include "core/base/text_utils.h"
#include "relay/connections/eaif_client.h"
#include "relay/connections/mm1_client.h"
#include "relay/connections/vasp_worker.h"
#include "relay/core/delivery_helpers.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_random.h"
#include "relay/core/relay_settings.h"

namespace {

// Posts one slice of a queue entry's recipients as a single PDU and settles that slice by what
// comes back. The queued PDU is indexed and rebuilt, the request lines are collected,
// PostVaspBatch sends them, and ReadEAIFReply judges the answer. Once the post is made, each path
// ends in one Settle call, chosen by how far the exchange got. The result is 0 only when the
// connection does not carry the entry's type, and then nothing has been built or settled.
constexpr char kTag[] = "ThreadProcessVASPQ";
constexpr char kMmsContentType[] = "application/vnd.wap.mms-message";

}  // namespace

// The range is half open and must lie within entry.recipients: first 10 and end 15 send to entries
// 10 to 14. A result of 1 means the batch was dealt with, not that it was delivered.
int SendVaspBatchEAIF(VaspWorker& worker, VaspQueueEntry& entry, size_t first, size_t end) {
  // Only an m-delivery-ind, and only with [MIREL] RouteEAIFDeliveryReport.
  if (!VaspConnectionCarries(worker, entry.messageType)) return 0;
  const bool isReport = entry.messageType == kMmsDeliveryInd;
  const VaspOutSettings& settings = worker.settings;
  // The builders read through this index, and the body is copied from its pdu pointer, so
  // entry.pdu must stay unchanged until the new PDU is built.
  const QueuedPduFields fields = IndexQueuedPdu(entry.pdu.data(), entry.pdu.size());
  std::string subject = DecodeQueuedSubject(fields);
  if (subject.empty()) subject = GetTextMultimediaMessage();
  if (settings.forceSenderAddress && settings.embedSenderAddress)
    EmbedSenderAddressInSubject(entry.sender, subject);
  // The decoded text is kept in the entry only; the PDU takes its Subject from the queued bytes.
  entry.subject = subject;

  const std::vector<std::string> recipients(
      entry.recipients.begin() + static_cast<std::ptrdiff_t>(first),
      entry.recipients.begin() + static_cast<std::ptrdiff_t>(end));
  std::string sender = entry.sender;
  std::vector<unsigned char> pdu;
  if (isReport) {
    pdu = BuildEAIFDeliveryInd(fields, entry.messageId, entry.sender, NextRandom());
  } else {
    // The chosen sender replaces the entry's in both the PDU and the x-nokia-mmsc-from line, so
    // the two agree.
    sender = ChooseOutboundSender(
        entry.sender, ReadVaspIniKey("VASPOUT/", worker.name, "VASP", "SenderAddress", "", 150),
        settings.forceSenderAddress);
    pdu = BuildEAIFSendReq(fields, sender, recipients, gRelaySettings.enableReadReceipt != 0,
                           NextRandom());
  }

  std::vector<HttpHeaderLine> lines;
  const std::string credentials = VaspBasicCredentials(settings);
  if (!credentials.empty()) lines.push_back({"Authorization", credentials});
  lines.push_back({"Host", VaspServerHostPart(settings.server)});
  lines.push_back({"Content-Length", ""});
  lines.push_back({"Content-Type", kMmsContentType});
  // HTTP/1.1 connections persist unless told otherwise, so only the closing case needs a line. The
  // same setting goes to PostVaspBatch.
  if (!settings.useKeepAlive) lines.push_back({"Connection", "close"});
  // The addressing lines, each kept within the head's limit.
  size_t headSoFar = 64 + settings.server.size();
  // The 4 covers the colon, the blank and the CRLF: "Content-Type" with its 31-byte value counts
  // 12 + 31 + 4 = 47.
  for (const HttpHeaderLine& line : lines) headSoFar += line.name.size() + line.value.size() + 4;
  const bool addressing = ParseBoolSetting(
      ReadVaspIniKey("VASPOUT/", worker.name, "VASP", "mm7DeliverReq", "No").c_str());
  const bool reverse = ParseBoolSetting(
      ReadVaspIniKey("VASPOUT/", worker.name, "VASP", "ReverseCharging", "No").c_str());
  const std::string addressingLines = BuildEAIFAddressingLines(
      isReport, headSoFar, sender, entry.messageId, recipients, reverse, addressing);
  // The search for CRLF cannot fail, because the builder ends each line with one and blanks
  // control bytes inside values.
  for (size_t at = 0; at < addressingLines.size();) {
    const size_t eol = addressingLines.find("\r\n", at);
    const std::string line = addressingLines.substr(at, eol - at);
    at = eol + 2;
    const size_t colon = line.find(':');
    // The names hold no colon, so the first one is the separator and a value may contain more.
    // "x-nokia-mmsc-version: 2.0" yields the value "2.0".
    lines.push_back({line.substr(0, colon), line.substr(colon + 2)});
  }
  for (HttpHeaderLine& line : VaspExtraHeaderLines(worker.name)) lines.push_back(std::move(line));

  std::string reply, failure;
  // Only a view of the PDU, which therefore has to outlive the post.
  const std::string_view body(reinterpret_cast<const char*>(pdu.data()), pdu.size());
  const std::string hostPart = VaspServerHostPart(settings.server);
  switch (PostVaspBatch(worker, lines, body, settings.useKeepAlive, reply, failure)) {
    case VaspPostResult::kConnectFailed:
      // The peer is not noted as reached here or after a failed TLS negotiation; both settle as
      // connection failures.
      SettleVaspConnectionFailure(worker, "EAIF - unable to connect to server " + hostPart);
      return 1;
    case VaspPostResult::kTlsFailed:
      WriteRelayDebugLog(kTag, failure.c_str());
      SettleVaspConnectionFailure(
          worker, "EAIF - unable to negotiate SSL/TLS connection with server " + hostPart);
      return 1;
    case VaspPostResult::kNoReply:
      // A silent server did accept the connection, so it counts as reached and the failure is
      // charged to the message.
      NoteVaspPeerReached(worker);
      SettleVaspMessageFailure(worker, "EAIF - timeout waiting for response from server", false);
      return 1;
    case VaspPostResult::kAnswered:
      break;
  }
  NoteVaspPeerReached(worker);
  WriteRelayDebugLog(kTag, reply.c_str());
  const EAIFReplyReading reading = ReadEAIFReply(reply, isReport);
  for (const std::string& note : reading.notes) WriteRelayDebugLog(kTag, note.c_str());
  switch (reading.outcome) {
    case EAIFReplyOutcome::kMessageFailure:
      WriteRelayDebugLog(kTag, reading.errorText.c_str());
      SettleVaspMessageFailure(worker, reading.errorText, true);
      break;
    case EAIFReplyOutcome::kRejected:
      WriteRelayDebugLog(kTag, reading.errorText.c_str());
      // The recipients' side gets this fixed text; the peer's own status goes only to the debug
      // log.
      SettleVaspBatchRejected(worker, entry, first, end, "Message Rejected by MIREL");
      break;
    case EAIFReplyOutcome::kSent:
      // The size is that of the PDU as posted, not of the queued one, and the remote id may be
      // empty.
      SettleVaspBatchSent(worker, entry, first, end, pdu.size(), reading.remoteId);
      break;
  }
  return 1;
}

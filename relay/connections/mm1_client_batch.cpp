// The sending half of the MM1 client (mm1_client.h): one batch posted and
// settled, and the post every HTTP client of these connections makes.
#include <string>
#include <vector>

#include "core/base/base64.h"
#include "core/base/library_binding.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "relay/connections/mm1_client.h"
#include "relay/connections/vasp_worker.h"
#include "relay/core/delivery_helpers.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_random.h"
#include "relay/core/relay_settings.h"
#include "relay/core/relay_threads.h"

namespace {

// Turns one batch of a queue entry into an HTTP post and settles the batch by what comes back.
// SendVaspBatchMM1 indexes the queued PDU, builds a new request from it, gathers the header lines
// and hands both to PostVaspBatch. The post's result is looked at first, since `reply` is filled
// only when the server answered; only then does ReadMM1Reply choose between sent, rejected and
// message failure. The helpers keep no state of their own: what outlives a call is in the worker
// (its kept connection and the flags about it) and in the entry's subject.
constexpr char kTag[] = "ThreadProcessVASPQ";
constexpr char kMmsContentType[] = "application/vnd.wap.mms-message";

std::string VaspKey(const VaspWorker& worker, const char* key, const char* fallback = "",
                    unsigned size = 256) {
  return ReadVaspIniKey("VASPOUT/", worker.name, "VASP", key, fallback, size);
}

// The subject of an entry as the clients send it and the reports quote it.
std::string EntrySubject(const VaspWorker& worker, const VaspQueueEntry& entry,
                         const QueuedPduFields& fields) {
  std::string subject = DecodeQueuedSubject(fields);
  // The fallback label comes in before the sender is embedded, so a message without a subject
  // still shows its sender when both settings below are on.
  if (subject.empty()) subject = GetTextMultimediaMessage();
  if (worker.settings.forceSenderAddress && worker.settings.embedSenderAddress)
    EmbedSenderAddressInSubject(entry.sender, subject);
  return subject;
}

}  // namespace

std::string VaspServerHostPart(std::string_view server) {
  // "mmsc.example:8002/servlet" gives "mmsc.example:8002". Without a slash the search returns npos
  // and the whole text is kept.
  return std::string(server.substr(0, server.find_first_of("/\\")));
}

std::string VaspBasicCredentials(const VaspOutSettings& settings) {
  // A password without a user name counts as no login; the caller then leaves the Authorization
  // line out.
  if (settings.userName.empty()) return {};
  return "Basic " + Base64Encode(settings.userName + ":" + settings.password);
}

std::vector<HttpHeaderLine> VaspExtraHeaderLines(std::string_view name) {
  std::string text = ReadVaspIniKey("VASPOUT/", name, "VASP", "ExtraHeader", "", 2048);
  UnescapeLineBreaks(text);
  std::vector<HttpHeaderLine> lines;
  size_t at = 0;
  while (at < text.size()) {
    // Either line break character ends a line. "A: 1\r\nB:2" is cut at 4 and again at 5, and the
    // empty piece between the two has no colon, so it is skipped below.
    size_t eol = text.find_first_of("\r\n", at);
    if (eol == std::string::npos) eol = text.size();
    const std::string line = text.substr(at, eol - at);
    at = eol + 1;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // A header whose value is empty or only blanks is dropped, not sent empty.
    if (!value.empty()) lines.push_back({line.substr(0, colon), value});
  }
  return lines;
}

VaspPostResult PostVaspBatch(VaspWorker& worker, const std::vector<HttpHeaderLine>& lines,
                             std::string_view body, bool keepAlive, std::string& reply,
                             std::string& failure) {
  const VaspOutSettings& settings = worker.settings;
  std::string host, path;
  uint16_t port = 0;
  bool tls = settings.tls;
  SplitVaspServer(settings.server, host, port, path, tls);
  HttpPost post;
  // The URL is put together again from the split parts with the port written out. The scheme
  // follows the connection's own setting, not the local `tls` handed to the split.
  post.url = std::string(settings.tls ? "https://" : "http://") + host + ":" +
             std::to_string(port) + "/" + path;
  post.headers = lines;
  post.body = {body};
  HttpRequest request;
  request.url = post.url;
  // Error statuses are wanted as answers too, because the reply reader turns them into a message
  // failure that quotes the status.
  request.acceptErrors = true;
  // The idle limit is the configured timeout and the whole exchange may take twice that: 60 gives
  // 60 idle and 120 in total.
  request.idleSeconds = settings.httpTimeout;
  request.totalSeconds = settings.httpTimeout * 2;
  request.connectSeconds = 30;
  request.stop = &gRelayStopFlag;
  request.bindAddress = GetBindAddress();
  // Only a "No" turns the check off: a missing or empty key keeps it.
  const std::string verify = VaspKey(worker, kVaspKeySSLVerifyPeer);
  // The text is tested for emptiness before it is parsed, so whatever the parser makes of an empty
  // text cannot switch the check off.
  request.verifyPeer = !verify.empty() && ParseBoolSetting(verify.c_str()) == 0 ? 0 : 1;
  // The request holds only a pointer, so `post` has to live until RetrieveURL has returned.
  request.post = &post;
  // Taken before the call, because RetrieveURL may replace or close the kept socket; the same
  // field read afterwards tells whether the peer kept the connection open.
  worker.reusedConnection = keepAlive && worker.kept.socket != kInvalidSocket;
  request.keepAlive = keepAlive ? &worker.kept : nullptr;
  WriteRelayDebugLog(
      kTag,
      BuildHttpPostHead(post, path, VaspServerHostPart(settings.server), keepAlive, true).c_str());
  HttpResult answer;
  RetrieveURL(request, answer);
  worker.peerAskedClose = keepAlive && worker.kept.socket == kInvalidSocket;
  if (answer.response != nullptr && answer.statusCode != 0) {
    // Copied by length, not as a C string, because a binary body can hold NUL bytes.
    reply.assign(answer.response.get(), answer.length);
    return VaspPostResult::kAnswered;
  }
  failure = answer.errorText;
  if (IsHttpConnectFailure(failure)) return VaspPostResult::kConnectFailed;
  // The failure's kind is known only from its text, so these prefixes must stay in step with the
  // HTTP client's wording. What matches neither test counts as a missing answer.
  if (StartsWithNoCase(failure, "SSL/TLS") || StartsWithNoCase(failure, "Invalid URL"))
    return VaspPostResult::kTlsFailed;
  return VaspPostResult::kNoReply;
}

int SendVaspBatchMM1(VaspWorker& worker, VaspQueueEntry& entry, size_t first, size_t end) {
  if (!VaspConnectionCarries(worker, entry.messageType)) return 0;
  const VaspOutSettings& settings = worker.settings;
  // The index points into entry.pdu, which must not be changed or resized until the new request is
  // built.
  const QueuedPduFields fields = IndexQueuedPdu(entry.pdu.data(), entry.pdu.size());
  entry.subject = EntrySubject(worker, entry, fields);
  MM1SendReqInputs in;
  in.sender = ChooseOutboundSender(entry.sender, VaspKey(worker, "SenderAddress", "", 150),
                                   settings.forceSenderAddress);
  // The range is half open and not checked here: the caller must keep first <= end <= the number
  // of recipients.
  in.recipients.assign(entry.recipients.begin() + static_cast<std::ptrdiff_t>(first),
                       entry.recipients.begin() + static_cast<std::ptrdiff_t>(end));
  in.messageList = entry.pduRecipients;
  in.subject = entry.subject;
  in.mmsVersion = VaspKey(worker, "MMSVersion");
  in.embedSenderAddress = settings.embedSenderAddress;
  in.forceBCC = settings.forceBCC;
  in.enableReadReceipt = gRelaySettings.enableReadReceipt != 0;
  in.transactionRandom = NextRandom();
  const std::vector<unsigned char> pdu = BuildMM1SendReq(fields, in);
  // The road through a WAP gateway needs Lusk's WSP and dial-up; without
  // the library the message goes to the Server directly.
  if (!settings.wapGatewayIP.empty() && LoadWAPLibrary() == nullptr)
    WriteRelayDebugLog(kTag, "MM1 - WAP gateway library not available, posting directly");

  std::vector<HttpHeaderLine> lines;
  const std::string credentials = VaspBasicCredentials(settings);
  if (!credentials.empty()) lines.push_back({"Authorization", credentials});
  lines.push_back({"Host", VaspServerHostPart(settings.server)});
  lines.push_back({"Content-Length", ""});
  lines.push_back({"Content-Type", kMmsContentType});
  lines.push_back({"Accept", kMmsContentType});
  const std::string userAgent =
      ReadSettingText(SettingsFile::kMirel, "MIREL", "HeaderUserAgent", "", 250);
  const std::string profile =
      ReadSettingText(SettingsFile::kMirel, "MIREL", "HeaderProfile", "", 250);
  if (!userAgent.empty()) lines.push_back({"User-Agent", userAgent});
  if (!profile.empty()) lines.push_back({"x-wap-profile", profile});
  // Extra headers go last and are not compared with the lines above, so one of the same name is
  // added as a further line.
  for (HttpHeaderLine& line : VaspExtraHeaderLines(worker.name)) lines.push_back(std::move(line));

  std::string reply, failure;
  const std::string_view body(reinterpret_cast<const char*>(pdu.data()), pdu.size());
  const std::string hostPart = VaspServerHostPart(settings.server);
  // Keep-alive is off for MM1, so the worker's kept connection is neither used nor filled by this
  // post.
  switch (PostVaspBatch(worker, lines, body, false, reply, failure)) {
    case VaspPostResult::kConnectFailed:
      SettleVaspConnectionFailure(worker, "MM1 - unable to connect to server " + hostPart);
      return 1;
    case VaspPostResult::kTlsFailed:
      WriteRelayDebugLog(kTag, failure.c_str());
      SettleVaspConnectionFailure(
          worker, "MM1 - unable to negotiate SSL/TLS connection with server " + hostPart);
      return 1;
    case VaspPostResult::kNoReply:
      SettleVaspMessageFailure(worker, "MM1 - timeout waiting for response", true);
      return 1;
    case VaspPostResult::kAnswered:
      break;
  }
  // Any answer counts as reaching the peer, even one that is settled as a message failure below.
  NoteVaspPeerReached(worker);
  WriteRelayDebugLog(kTag, reply.c_str());
  const MM1ReplyReading reading = ReadMM1Reply(reply, true);
  for (const std::string& note : reading.notes) WriteRelayDebugLog(kTag, note.c_str());
  switch (reading.outcome) {
    case MM1ReplyOutcome::kMessageFailure:
      SettleVaspMessageFailure(worker, reading.errorText, true);
      break;
    case MM1ReplyOutcome::kRejected:
      SettleVaspBatchRejected(worker, entry, first, end, "Message Rejected by MIREL");
      break;
    case MM1ReplyOutcome::kSent:
      // The size passed on is that of the rebuilt request, not of the queued message.
      SettleVaspBatchSent(worker, entry, first, end, pdu.size(), reading.remoteId);
      break;
  }
  return 1;
}

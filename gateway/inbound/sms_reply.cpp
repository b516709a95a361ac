// Replies of two-way commands.  A reply is GSM 7-bit when its text survives
// the round trip (Greek capitals that look like Latin letters folded first),
// else UCS-2; a text too long for one SMS is cut into concatenated segments
// unless `SendLongMessagesAsIs` is on.  One message is one unique queue
// file; segments are "SAR-" files named from the recipient and a fresh
// number of the persistent unique sequence, so two replies to one number
// never share a segment name.
//
// The accounting service hears of each file before it is written, and may
// name the route that file takes.  Every file is written whole under a
// temporary name and appears under its final name only when complete.
#include "gateway/inbound/sms_reply.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/accounts/accounting_callbacks.h"
#include "core/base/day_counters.h"
#include "core/base/debug_log.h"
#include "core/base/file_retry.h"
#include "core/base/sms_charsets.h"
#include "core/base/sms_segments.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_file.h"
#include "core/queue/unique_names.h"
#include "gateway/inbound/two_way_commands.h"

namespace {

constexpr const char* kRealm = "BuildSMSReply";
constexpr const char* kReplyUser = "localsystem-2way";
constexpr const char* kSubmittedByPrefix = "Auto-response to ";

constexpr size_t kMaxReplyUnits = 8192;
constexpr int kMaxReplySeptets = 16383;
constexpr size_t kSingleUnits = 70;
constexpr int kSingleSeptets = 160;
constexpr int kUcs2Dcs = 0x08;

std::string_view Text(const char* text) {
  return text == nullptr ? std::string_view() : std::string_view(text);
}

// What every file of one reply carries; segments differ in udh and data.
struct Reply {
  std::string_view recipient;
  std::string_view sender;
  std::string_view route;
  std::string_view options;
  int dcs = 0;
  int binary = 0;
  std::vector<SmsSegment> pieces;
};

std::string ReplyFileText(const Reply& r, const SmsSegment& piece, std::string_view route) {
  std::string text = kSmsSectionHeader;
  text += "\r\n";
  // Peer input (numbers, options, the text) goes through AppendQueueKey and
  // AppendQueueData, which keep each value on its own line.
  AppendQueueKey(text, "SubmittedBy", std::string(kSubmittedByPrefix) + std::string(r.recipient));
  AppendQueueKey(text, "SubmitUser", kReplyUser);
  if (!r.sender.empty()) AppendQueueKey(text, "Sender", r.sender);
  AppendQueueKey(text, "PhoneNumber", r.recipient);
  AppendQueueData(text, piece.data);
  if (!piece.udh.empty()) AppendQueueKey(text, "UDH", piece.udh);
  text += "pid=00\r\ndcs=" + HexOctet(r.dcs) + "\r\n";
  if (r.binary) text += "Binary=1\r\n";
  if (!route.empty()) AppendQueueKey(text, "SMSCRoute", route);
  if (!r.options.empty()) AppendQueueKey(text, "SMPPOptions", r.options);
  return text;
}

void QueueReply(const Reply& r, const std::string& dir) {
  const uint32_t total = static_cast<uint32_t>(r.pieces.size());
  const uint32_t messageId = total > 1 ? NextUniqueId() : 0;
  const std::string recipient(r.recipient);
  for (uint32_t part = 0; part < total; ++part) {
    const SmsSegment& piece = r.pieces[part];
    NewQueueFile file;
    std::string path;
    const int made = total > 1 ? CreateSarQueueFile(path, dir, recipient.c_str(), messageId, total,
                                                    part + 1, kQueueFileExtension, file)
                               : CreateUniqueQueueFile(path, dir, kQueueFileExtension, file);
    if (!made) {
      DebugLog(kRealm, "Cannot create a queue file in %s for %s", dir.c_str(), recipient.c_str());
      continue;
    }

    const std::string fileName = GetLastPathComponent(file.name);
    AccountingMessage notice;
    notice.type = kAccountingSend;
    notice.account = kReplyUser;
    notice.recipient = r.recipient;
    notice.sender = r.sender;
    notice.binary = r.binary;
    notice.dcs = r.dcs;
    notice.udh = piece.udh;
    notice.data = piece.data;
    notice.messageId = fileName;
    notice.route = r.route;
    notice.options = r.options;
    char returned[kAccountingValueSize] = "";
    SMSAccountingCallback(notice, returned);
    const std::string_view route = returned[0] != '\0' ? std::string_view(returned) : r.route;

    const std::string text = ReplyFileText(r, piece, route);
    size_t done = 0;
    if (!WriteFileWithRetry(file.file, text.data(), text.size(), &done) || done != text.size() ||
        !CommitQueueFile(file)) {
      DebugLog(kRealm, "Cannot write queue file %s", file.name.c_str());
      AbandonQueueFile(file);
      continue;
    }
    // The link threads count every file they send off the queue gauge.
    AddCounter(kGaugeOutQueue, 1);
  }
}

}  // namespace

void BuildSMSReply(const char* recipient, const char* sender, const char* text, const char* route,
                   const char* options) {
  if (recipient == nullptr || recipient[0] == '\0') {
    DebugLog(kRealm, "A reply without a recipient is not queued");
    return;
  }
  const uint32_t sequence = NextTwoWayReplySequence();
  const std::string dir = GetQueueDir(nullptr, nullptr, sequence, nullptr);

  std::string body(Text(text));
  FoldGreekCapitalsForGsm(body);

  Reply r;
  r.recipient = recipient;
  r.sender = Text(sender);
  r.route = Text(route);
  r.options = Text(options);
  const bool asIs = gSettings.sendLongMessagesAsIs != 0;
  const bool ref16 = gSettings.concatRef16Bit != 0;

  if (UTF8StringRequiresUnicodeEncoding(body.c_str())) {
    DebugLog(kRealm, "SMS message must be submitted with Unicode");
    DebugLog(kRealm, "%s", body.c_str());
    std::vector<uint16_t> units(kMaxReplyUnits + 1);
    Utf8ToUcs2(body.c_str(), units.data(), kMaxReplyUnits);
    size_t count = 0;
    while (count < kMaxReplyUnits && units[count] != 0) ++count;
    r.dcs = kUcs2Dcs;
    r.binary = 1;
    if (count > kSingleUnits && !asIs)
      r.pieces = SegmentUcs2(units.data(), count, {NextMessageReference(), ref16, false});
    else
      r.pieces.push_back({"", Ucs2ToHex(units.data(), std::min(count, kSingleUnits))});
  } else {
    std::vector<char> septets(kMaxReplySeptets + 1);
    int count = kMaxReplySeptets;
    Utf8ToGsm(body.c_str(), septets.data(), &count);
    if (count > kSingleSeptets && !asIs) {
      const ConcatOptions concat{NextMessageReference(), ref16, gSettings.altLongText != 0};
      r.pieces = SegmentSeptets(septets.data(), count, concat);
      r.dcs = gSettings.longTextDCS;
      r.binary = 1;
    } else {
      r.pieces.push_back({"", body});
    }
  }
  QueueReply(r, dir);
}

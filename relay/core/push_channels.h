// The three ways a WAP push of the delivery engine reaches a handset: a
// "[WAPPUSH]" file for the push proxy gateway ("OUTPPGQ"), an "[IPNotify]"
// file for the UDP sender ("IPNOTIFY"), or SMS files in the gateway's
// outbound queue ("MMSQ__" subdirectories of its queue directory), one per
// segment.  Every file is complete when it appears (core/queue's committing
// writer); the push queues' workers and the gateway's links take them from
// there.
//
//   PushSendResult sent = SendMmsPush(push, "+4477...", "+4477...", storeName,
//                                     "MMSIN", false, true, index, state);
//   for (const std::string& file : sent.files) bookkeeping per file
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "relay/core/delivery_context.h"
#include "relay/core/delivery_engine.h"

enum class PushChannel { kNone, kPushProxy, kIpNotify, kSms };

// What of the delivery a channel needs.
struct PushDeliveryState {
  std::string_view account;      // the submitting account ("VASP:..." keeps its own queue)
  std::string_view description;  // `SubmittedBy`
  const DeliveryOptions* options = nullptr;  // copied into SMS files
  std::string_view smsSender;                // `Sender` of SMS files, when given
  uint8_t reference = 0;                     // the message's push reference
};

struct PushSendResult {
  PushChannel channel = PushChannel::kNone;
  std::vector<std::string> files;     // the files written, in segment order
  std::vector<SmsCopyLine> smsLines;  // SMS: what each of `files` carries
  unsigned segments = 0;              // SMS: the segments the push needed
  // Files that should have been written and were not (an SMS segment, or
  // the one file of the other channels).  A push with any lost segment
  // cannot be read by the handset.
  unsigned lost = 0;
  // SMS in segments: the concatenation reference they carry, which may
  // differ from the state's when an older push to the handset still waits
  // under that one (a re-send of this push uses this one).  Above 255 it is
  // carried in the two-byte header form.
  uint32_t reference = 0;
};

// Hands one push to its channel, first match: the push proxy gateway when
// [WAPPPG] `URL` is set, an IP notification when [IPNotify] lists the
// normalised recipient, else SMS through the gateway.  `serviceIndication`
// picks the content type of a push proxy file; `withMessageId` puts the
// store name into an IP notification; `index` is the recipient's place in
// the delivery (queue buckets).  SMS segments take the state's reference,
// or the next one no waiting push to the handset holds (ChooseSarReference);
// with all 256 one-byte references waiting they take a two-byte one (the
// [TOLVA] ConcatRef16Bit header form).  Only with all 65536 waiting is
// nothing written and every segment counted lost.
PushSendResult SendMmsPush(std::string_view pushHex, std::string_view recipient,
                           std::string_view normalisedRecipient, std::string_view storeName,
                           bool serviceIndication, bool withMessageId, size_t index,
                           const PushDeliveryState& state);

// The directory of a relay-written SMS file, with its "/": [TOLVA] `QDir`
// (else the data directory's "Q/"), then "MMSQ__" and `account` with ":",
// "/" and "\" as "-" (none when `account` is empty), and "###" and index /
// `MaxQDirEntries` once the index reaches `MaxQDirEntries` (0 there means
// 1000000).  Made when missing; when it cannot be, the "###" part is
// dropped, and then the plain queue directory is used.  The account is
// given only for application submitters with [TOLVA] `SeparateUserQueues`.
std::string GetGatewayQueueDir(std::string_view account, size_t index);

// Writes one SMS file per text into `dir` for `recipient`: a single text
// as a unique queue file, several as the segments of `reference`, which the
// caller holds (ChooseSarReference) so that they replace no waiting
// message's segments (`twoByte`: the texts carry the two-byte header and
// the names the whole reference).  Result the names in the order of the texts, "" for
// a file that could not be written.
std::vector<std::string> WriteSmsFiles(const std::string& dir, const std::string& recipient,
                                       uint32_t reference, const std::vector<std::string>& texts,
                                       bool twoByte = false);

// The "[SMS]" text of one push segment, keys in the gateway's order; the
// option items are copied as lines, except the ones the engine writes
// itself (an option may not change who submitted, to whom or what).
std::string BuildPushSmsFileText(const PushDeliveryState& state,
                                 std::string_view normalisedRecipient, std::string_view data,
                                 std::string_view udh);

// The same for any SMS file: `pid`, `dcs` and `Binary` as given (the text
// SMS of web views write "0", "0" or "08", and "0" or "1").
std::string BuildSmsFileText(const PushDeliveryState& state, std::string_view normalisedRecipient,
                             std::string_view data, std::string_view udh, std::string_view pid,
                             std::string_view dcs, bool binary);

// The WSP headers of a Service Indication push appended to `pushHex`: the
// shared push header builder (core/wsp/sms_push_header.h) with the
// content-type bytes given in hex, [TOLVA] `WAPPushInitiatorURI` and
// `WAPPushFlag`.
void AddWapPushInitiatorHeaders(std::string& pushHex, std::string_view contentTypeHex);

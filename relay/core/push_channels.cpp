// The push channels of the delivery engine (see push_channels.h).
#include "relay/core/push_channels.h"

#include <cstdio>

#include "core/base/data_dirs.h"
#include "core/base/text_utils.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_file.h"
#include "core/queue/sar_reference.h"
#include "core/queue/unique_names.h"
#include "core/wsp/mms_push.h"
#include "core/wsp/push_addresses.h"
#include "core/wsp/sms_push_header.h"
#include "platform/file_names.h"
#include "relay/core/addressing.h"
#include "relay/core/push_queues.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_settings.h"

namespace {

// Both content types go into push proxy files, from where the queue's worker copies them into the
// Content-Type of the push's body part.
constexpr char kMmsContentType[] = "application/vnd.wap.mms-message";
constexpr char kSiContentType[] = "application/vnd.wap.sic";
// BuildPapRequestBody compares with its own copy of this text to send the short form "4". A change
// made here alone would make the text go out in full.
constexpr char kMmsApplicationId[] = "x-wap-application:mms.ua";
constexpr char kRelaySubmitUser[] = "localsystem-mirel";

// Keys the engine writes into an SMS file itself: an option of the same
// name would change who is charged, who receives or what is sent.
constexpr const char* kOwnKeys[] = {"SubmittedBy", "SubmitUser", "PhoneNumber", "Sender",
                                    "Data",        "DataExact",  "UDH",         "pid",
                                    "dcs",         "Binary",     "Text"};

// The match ignores case, so an option "phonenumber=..." is held back just like "PhoneNumber=...".
bool IsOwnKey(std::string_view key) {
  for (const char* own : kOwnKeys)
    if (EqualsNoCase(key, own) != 0) return true;
  return false;
}

// The answer comes from looking at the directory afterwards, not from the creation call, so one
// that was there already counts as made.
bool MakeDirectory(const std::string& dir) {
  CreateDirectoryPath(dir + "x");
  return IsDirectory(dir);
}

}  // namespace

// Tries the numbered bucket, then the plain "MMSQ__" directory, then the root, and returns the
// first that exists. The root comes back unchecked, so a write into it may still fail.
std::string GetGatewayQueueDir(std::string_view account, size_t index) {
  std::string root = GetQueueRootDir();
  if (!root.empty() && root.back() != '/') root += '/';
  std::string sub = "MMSQ__";
  // An account "VASP:abc" gives "MMSQ__VASP-abc/": with the separators replaced, the name stays a
  // single path component.
  if (!account.empty()) {
    std::string name(account);
    for (char& c : name)
      if (c == ':' || c == '/' || c == '\\') c = '-';
    // A name that is only dots would leave the queue directory.
    if (name.find_first_not_of('.') != std::string::npos) sub += name;
  }
  // With a limit of 1000, indexes 0 to 999 use the plain directory and index 2500 goes to "###2"
  // (2500 / 1000). Replacing 0 also keeps the division below defined.
  uint32_t limit = gRelaySettings.maxQDirEntries;
  if (limit == 0) limit = 1000000;
  if (index >= limit) {
    const std::string bucket = root + sub + "###" + std::to_string(index / limit) + "/";
    if (MakeDirectory(bucket)) return bucket;
  }
  const std::string plain = root + sub + "/";
  if (MakeDirectory(plain)) return plain;
  return root;
}

// The engine's own lines come first and the submitter's options last, after filtering. The text
// ends without an empty line of its own.
std::string BuildSmsFileText(const PushDeliveryState& state, std::string_view normalisedRecipient,
                             std::string_view data, std::string_view udh, std::string_view pid,
                             std::string_view dcs, bool binary) {
  std::string text = std::string(kSmsSectionHeader) + "\r\n";
  AppendQueueKey(text, "SubmittedBy", state.description);
  AppendQueueKey(text, "SubmitUser", kRelaySubmitUser);
  AppendQueueKey(text, "PhoneNumber", normalisedRecipient);
  // "Sender" stays an own key even when no sender is given, so an option of that name is dropped
  // in that case too.
  if (!state.smsSender.empty()) AppendQueueKey(text, "Sender", state.smsSender);
  AppendQueueData(text, data);
  AppendQueueKey(text, "UDH", udh);
  AppendQueueKey(text, "pid", pid);
  AppendQueueKey(text, "dcs", dcs);
  AppendQueueKey(text, "Binary", binary ? "1" : "0");
  if (state.options != nullptr) {
    for (const std::string& item : *state.options) {
      // The second prefix ends in a hyphen, not "=", so it drops a whole family of options
      // whatever follows the hyphen.
      if (StartsWithNoCase(item, "MMWAPURLOnly=") || StartsWithNoCase(item, "MMWAPTemplate-"))
        continue;
      // The first "=" splits the item: "a=b=c" becomes key "a" with value "b=c". Items without a
      // name or without "=" are skipped.
      const size_t equals = item.find('=');
      if (equals == 0 || equals == std::string::npos) continue;
      const std::string_view key = std::string_view(item).substr(0, equals);
      // A bracket or line break in the key could read as a section header or as a further line,
      // which would get past the own-key check.
      if (IsOwnKey(key) || key.find_first_of("[]\r\n") != std::string_view::npos) continue;
      AppendQueueKey(text, key, std::string_view(item).substr(equals + 1));
    }
  }
  return text;
}

std::string BuildPushSmsFileText(const PushDeliveryState& state,
                                 std::string_view normalisedRecipient, std::string_view data,
                                 std::string_view udh) {
  // Two hex digits and the terminator need three of the four bytes; a setting of 4 is written as
  // "04", one of 245 as "F5".
  char dcs[4];
  std::snprintf(dcs, sizeof dcs, "%02X", gRelaySettings.binaryDCS);
  return BuildSmsFileText(state, normalisedRecipient, data, udh, "00", dcs, true);
}

// The result has one entry per text, failures included. SendMmsPush relies on this to match
// names[n] with segments[n].
std::vector<std::string> WriteSmsFiles(const std::string& dir, const std::string& recipient,
                                       uint32_t reference, const std::vector<std::string>& texts,
                                       bool twoByte) {
  std::vector<std::string> names;
  for (size_t n = 0; n < texts.size(); ++n) {
    const std::string& text = texts[n];
    std::string name;
    bool written = false;
    // A lone text needs no segment name, so `recipient`, `reference` and `twoByte` play no part
    // here.
    if (texts.size() == 1) {
      written = WriteUniqueQueueFile(name, dir, kQueueFileExtension, text) == 1;
    } else {
      NewQueueFile file;
      // Segments count from 1 in the file names. The commit is reached only when the whole text
      // was written; a short write ends as "" in the result.
      if (CreateSarSegmentFile(name, dir, recipient, reference, static_cast<uint32_t>(texts.size()),
                               static_cast<uint32_t>(n + 1), file, twoByte) == 1 &&
          WriteShared(file.file, text.data(), text.size()) == static_cast<long>(text.size())) {
        written = CommitQueueFile(file) == 1;
        name = file.name;
      }
    }
    names.push_back(written ? name : "");
  }
  return names;
}

void AddWapPushInitiatorHeaders(std::string& pushHex, std::string_view contentTypeHex) {
  BuildSmsPushHeader(pushHex, contentTypeHex);
}

// The first matching channel is final: when its file cannot be written the push counts as lost,
// and the next channel is not tried.
PushSendResult SendMmsPush(std::string_view pushHex, std::string_view recipient,
                           std::string_view normalisedRecipient, std::string_view storeName,
                           bool serviceIndication, bool withMessageId, size_t index,
                           const PushDeliveryState& state) {
  PushSendResult result;
  if (!GetWapPpgUrl().empty()) {
    result.channel = PushChannel::kPushProxy;
    std::string text = "[WAPPUSH]\r\n";
    AppendQueueKey(text, "PhoneNumber", normalisedRecipient);
    AppendQueueKey(text, "ContentType", serviceIndication ? kSiContentType : kMmsContentType);
    if (!serviceIndication) AppendQueueKey(text, "XWapApplicationId", kMmsApplicationId);
    // The proxy file gets just the body of the push, since content type and application id have
    // lines of their own. The IP notification below carries the whole hex text instead.
    AppendQueueKey(text, "Data", PushHexBody(pushHex));
    std::string name;
    if (WriteUniqueQueueFile(name, GetPushQueueDir(kPushProxyQueueDirName), "req", text) == 1)
      result.files.push_back(name);
    else
      result.lost = 1;
    return result;
  }
  // Passing nullptr asks only whether an entry exists. The queue's worker looks the address up
  // again when it sends.
  if (FindIPNotifyEntry(normalisedRecipient, nullptr) != 0) {
    result.channel = PushChannel::kIpNotify;
    std::string text = "[IPNotify]\r\n";
    AppendQueueKey(text, "PhoneNumber", normalisedRecipient);
    AppendQueueKey(text, "OriginalRecipient", recipient);
    AppendQueueKey(text, "PushData", pushHex);
    // This line decides how long the worker repeats the notification: with it until the recipient
    // is no longer pending or a day has passed, without it the file goes after one attempt.
    if (withMessageId) AppendQueueKey(text, "MessageID", storeName);
    std::string name;
    if (WriteUniqueQueueFile(name, GetPushQueueDir(kIPNotifyQueueDirName), "ipn", text) == 1)
      result.files.push_back(name);
    else
      result.lost = 1;
    return result;
  }
  result.channel = PushChannel::kSms;
  const std::string_view queueAccount =
      gRelaySettings.separateUserQueues != 0 && IsVaspAccount(state.account) ? state.account
                                                                             : std::string_view();
  const std::string dir = GetGatewayQueueDir(queueAccount, index);
  const bool wide = gRelaySettings.concatRef16Bit != 0;
  // The reference and its width are part of every segment's header, so changing either means
  // splitting again, not patching the texts.
  auto split = [&](uint32_t reference, bool ref16) {
    return SplitPushIntoSegments(pushHex, reference, gRelaySettings.sendLongMessagesAsIs != 0,
                                 ref16);
  };
  // This first split shows whether the push needs segments at all. A push that fits one SMS skips
  // the search for a reference.
  std::vector<PushSegment> segments = split(state.reference, wide);
  result.segments = static_cast<unsigned>(segments.size());
  // Nothing to send still reports one loss, so a caller that looks at `lost` sees the failure
  // although `segments` is 0.
  if (segments.empty()) {
    result.lost = 1;
    return result;
  }
  const std::string recipientName(normalisedRecipient);
  // The segments of an older push to this handset may still wait under the
  // message's reference: the new ones would take over their names, and the
  // older push would be lost.  When every one-byte reference of the handset
  // waits, the push takes a two-byte one instead (the header form handsets
  // read for [TOLVA] ConcatRef16Bit): a stored message is never left
  // without its notification for want of a reference.
  SarReference held;
  bool twoByte = wide;
  if (segments.size() > 1) {
    // The wide form searches 65536 references, the one-byte form 256.
    const uint32_t count = wide ? kSarReference16Count : kSarReferenceCount;
    if (!ChooseSarReference(dir, recipientName.c_str(), state.reference, held, count,
                            SarListing::kSoleProducer)) {
      // In wide mode the full range has just been searched, so there is no second try. Otherwise
      // the search starts at 256 + reference, for example 263 for reference 7, beyond the one-byte
      // values already found taken.
      if (wide ||
          !ChooseSarReference(dir, recipientName.c_str(), kSarReferenceCount + state.reference,
                              held, kSarReference16Count, SarListing::kSoleProducer)) {
        RelayDebugLog("SendMmsPush",
                      "Every segment reference for %s is held by a waiting message in %s; the "
                      "notification is not queued",
                      recipientName.c_str(), dir.c_str());
        result.lost = result.segments;
        return result;
      }
      // The two-byte header is one byte longer and leaves less room for data, so the number of
      // segments can grow and is counted again.
      segments = split(held.reference, true);
      twoByte = true;
      result.segments = static_cast<unsigned>(segments.size());
    } else if (held.reference != state.reference) {
      // Header form and length stay the same here, so the count taken above still holds.
      segments = split(held.reference, wide);
    }
  }
  // With a single segment no reference was chosen and `held` was never filled, so the state's own
  // is reported.
  result.reference = segments.size() > 1 ? held.reference : state.reference;
  std::vector<std::string> texts;
  for (const PushSegment& segment : segments)
    texts.push_back(BuildPushSmsFileText(state, normalisedRecipient, segment.data, segment.udh));
  std::vector<std::string> names =
      WriteSmsFiles(dir, recipientName, held.reference, texts, twoByte);
  for (size_t n = 0; n < names.size(); ++n) {
    // A failed segment does not stop the others: those written stay queued and are listed.
    // Skipping the failed one keeps `files` and `smsLines` in step, entry for entry.
    if (names[n].empty()) {
      ++result.lost;
      continue;
    }
    result.files.push_back(std::move(names[n]));
    result.smsLines.push_back(
        {true, 0, static_cast<int>(gRelaySettings.binaryDCS), segments[n].udh, segments[n].data});
  }
  return result;
}

// SMS building and queue writing for web sends.
//
// A plain send becomes one of four shapes: a Unicode message (UCS-2 code
// units as hexadecimal, split into 67-unit segments), a long 7-bit text
// (septets packed after the concatenation header, 153 per segment), a long
// binary message (the request's data re-cut under a new concatenation
// header) or a single message that goes as the request gave it.  Each shape
// prepares its segment contents -- the key lines every recipient shares --
// and hands them to the queue writer that every message kind of the web
// interface ends in.
//
// The writer creates one queue file per recipient and segment through the
// queue's commit-on-close files (a link thread never sees half a file) and
// has every file in the queue before the answer goes out; a recipient list
// longer than `MaxQDirEntries` becomes a bulk job instead, which the bulk
// queue threads (core/queue/bulk_queue.h) expand at the pace the outbound
// queue drains.
//
// The hot path is one recipient and one segment: the settings come from
// gSettings, the shared lines are built once per request, and no directory
// is listed.
#include "gateway/web/sms_build.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/accounts/accounting_callbacks.h"
#include "core/accounts/accounts.h"
#include "core/base/activity_logs.h"
#include "core/base/day_counters.h"
#include "core/base/debug_log.h"
#include "core/base/file_retry.h"
#include "core/base/file_utils.h"
#include "core/base/sms_charsets.h"
#include "core/base/sms_segments.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_file.h"
#include "core/queue/unique_names.h"
#include "gateway/inbound/route_selection.h"
#include "gateway/web/request_params.h"
#include "gateway/web/web_pages.h"
#include "platform/file_names.h"

namespace {

constexpr const char* kBuildRealm = "SendPlainSms";
constexpr const char* kRejectRealm = "MessageAccountingReject";
constexpr const char* kBuildLockName = "BUILD.LCK";

// Applies to Unicode and 7-bit texts; long binary messages are held to kMaxConcatTotal instead.
// The page text in SendTooLongPage spells the number out, so both must change together.
constexpr int kMaxSegments = 100;
constexpr size_t kSingleDataMax = 1023;
// More than kMaxSegments can hold: 8192 units at 67 each make 123 segments. A text that fills the
// buffer is therefore refused when it is split, not quietly shortened.
constexpr size_t kMaxUcs2Units = 8192;
// Above the limit in the same way: 16383 septets at 153 each need 108 segments, so a split text
// that fills the buffer still ends in the refusal page.
constexpr int kMaxSeptets = 16383;
constexpr size_t kMaxUserUdhOctets = 149;
constexpr int kExtraValueSize = 8193;
constexpr int kMaxConcatTotal = 255;  // the total travels as one octet

// The reference a submission's segments share, taken once per submission.
uint32_t TakeReference() {
  return NextMessageReference();
}

}  // namespace

// Values are made one line by AppendQueueKey, so no request value can start
// a key of its own.
std::string QueueSharedHead(const WebRequest& request, const WebSendFields& f) {
  std::string head;
  head.reserve(256);
  head += f.inbound ? kSmsInSectionHeader : kSmsSectionHeader;
  head += "\r\n";
  // An empty value writes no line at all, so readers of the queue file find the key missing rather
  // than blank.
  auto key = [&](const char* name, const std::string& value) {
    if (!value.empty()) AppendQueueKey(head, name, value);
  };
  key("SubmitUser", request.user);
  key("SubmittedBy", request.clientAddress);
  key("Sender", f.sender);
  if (f.replyRequested) head += "ReplyRequested=Yes\r\n";
  if (f.receiptRequested) head += "ReceiptRequested=Yes\r\n";
  if (f.receiptDelivered) head += "ReceiptDelivered=Yes\r\n";
  if (f.receiptFailed) head += "ReceiptFailed=Yes\r\n";
  if (f.receiptIntransit) head += "ReceiptIntransit=Yes\r\n";
  key("ReceiptMessageID", f.receiptMessageId);
  key("RouteToLocalUser", f.localUser);
  key("Validity", f.validity);
  key("ServiceType", f.serviceType);
  key("BillingInfo", f.billingInfo);
  key("AcctInfo", f.acctInfo);
  key("SMPPOptions", f.smppOptions);
  return head;
}

// Builds one segment's lines without PhoneNumber or SMSCRoute, because these differ per recipient:
// WriteDirect appends them to each file, and a bulk job keeps them in its block lines. Zero pid
// and dcs are left out unless pidDcsAlways is set, as SendLongBinary does.
std::string QueueSegmentContent(const std::string& head, std::string_view data,
                                const std::string& udh, int pid, int dcs, bool pidDcsAlways,
                                bool binary) {
  std::string text = head;
  AppendQueueData(text, data);
  if (!udh.empty()) AppendQueueKey(text, "UDH", udh);
  if (pid != 0 || pidDcsAlways) text += "pid=" + HexOctet(pid) + "\r\n";
  if (dcs != 0 || pidDcsAlways) text += "dcs=" + HexOctet(dcs) + "\r\n";
  if (binary) text += "Binary=1\r\n";
  return text;
}

namespace {

// The lines of the request parameters named in `ExtraHttpArgList`, read
// once per request.
std::string ExtraArgLines(const WebRequest& request) {
  std::string lines;
  for (const std::string& name : gSettings.extraHttpArgList) {
    std::string value = RequestParameter(request.text.c_str(), name.c_str(), kExtraValueSize);
    if (!value.empty()) AppendQueueKey(lines, name, value);
  }
  return lines;
}

// Called before PreAuthoriseSubmission, so a refused text has touched neither quota nor credit.
void SendTooLongPage(WebRequest& request) {
  SendInvalidParameterPage(request, "Message too long: it would need more than 100 segments.");
}

// The answer every shape ends in.
void Confirm(WebRequest& request, const WebSendFields& f, const std::vector<std::string>& ids) {
  SendSubmitConfirmation(request, ids, f.continueUrl);
}

// --- the four shapes ----------------------------------------------------------------------

void SendUnicode(WebRequest& request, WebSendFields& f, const std::string& head) {
  // Changed in the fields themselves and before the authorisation, so accounting, logs and queue
  // lines all report the same dcs.
  f.dcs = MakeUcs2Dcs(f.dcs);
  DebugLog(kBuildRealm, "SMS message must be submitted with Unicode: %s", f.text.c_str());
  // One unit more than the conversion may fill, and zeroed by the vector, so the counting loop
  // below finds an end.
  std::vector<uint16_t> units(kMaxUcs2Units + 1);
  Utf8ToUcs2(f.text.c_str(), units.data(), kMaxUcs2Units);
  size_t count = 0;
  while (count < kMaxUcs2Units && units[count] != 0) ++count;

  const bool ref16 = gSettings.concatRef16Bit != 0;
  // 70 units fill one message without a header; 71 are split into two segments, since each segment
  // loses room to the concatenation element.
  const bool split = !gSettings.sendLongMessagesAsIs && count > 70;
  if (!split) count = std::min<size_t>(count, 70);  // sent as is: one message, the rest cut
  const size_t segmentUnits = static_cast<size_t>(Ucs2UnitsPerSegment(ref16));
  // Rounds up: 134 units at 67 give 2 segments, 135 give 3. The subtraction cannot wrap because a
  // split implies more than 70 units.
  const int total = split ? static_cast<int>((count - 1) / segmentUnits + 1) : 1;
  if (total > kMaxSegments) return SendTooLongPage(request);

  SubmissionAuth auth;
  if (!PreAuthoriseSubmission(request, f, kAccountingSend,
                              static_cast<uint32_t>(StringListCount(f.recipients) * total), f.text,
                              0, auth))
    return;

  QueueSegments segments;
  segments.bulkAllowed = true;
  std::vector<SmsSegment> pieces;
  if (split) {
    // Taken after the authorisation, so a refused request uses up no reference.
    segments.reference = TakeReference();
    pieces = SegmentUcs2(units.data(), count, {segments.reference, ref16, false});
  } else {
    pieces.push_back({"", Ucs2ToHex(units.data(), count)});
  }
  for (SmsSegment& piece : pieces) {
    // The content must be built before the next two lines, which move the data and header out of
    // the piece for the logs.
    segments.contents.push_back(
        QueueSegmentContent(head, piece.data, piece.udh, f.pid, f.dcs, false, true));
    segments.data.push_back(std::move(piece.data));
    segments.udh.push_back(std::move(piece.udh));
  }
  std::vector<std::string> ids;
  WriteSubmissionQueueFiles(request, f, segments, auth, "Binary", "Binary", 1, ids);
  Confirm(request, f, ids);
}

// Works in two passes: SplitSeptets tells how many segments the authorisation must cover, then
// SegmentSeptets builds them once a reference is taken. Both passes must get the same ref16 and
// alt, or the number authorised would differ from the files written.
void SendLongText(WebRequest& request, WebSendFields& f, const std::string& head) {
  std::vector<char> septets(kMaxSeptets + 1);
  int count = kMaxSeptets;
  Utf8ToGsm(f.text.c_str(), septets.data(), &count);
  const bool ref16 = gSettings.concatRef16Bit != 0;
  const bool alt = gSettings.altLongText != 0;
  const int total =
      static_cast<int>(SplitSeptets(septets.data(), count, SeptetsPerSegment(ref16, alt)).size());
  if (total > kMaxSegments) return SendTooLongPage(request);

  SubmissionAuth auth;
  if (!PreAuthoriseSubmission(request, f, kAccountingSend,
                              static_cast<uint32_t>(StringListCount(f.recipients) * total), f.text,
                              0, auth))
    return;

  // A dcs given by the request wins over the setting. The pre-authorisation above has seen the
  // request's own value; the queue lines and the submission reports carry this one.
  if (f.dcs == 0) f.dcs = gSettings.longTextDCS;
  QueueSegments segments;
  segments.bulkAllowed = true;
  segments.reference = TakeReference();
  for (SmsSegment& piece :
       SegmentSeptets(septets.data(), count, {segments.reference, ref16, alt})) {
    // Marked binary although the user sent text, because the data is now packed septets in
    // hexadecimal.
    segments.contents.push_back(
        QueueSegmentContent(head, piece.data, piece.udh, f.pid, f.dcs, false, true));
    segments.data.push_back(std::move(piece.data));
    segments.udh.push_back(std::move(piece.udh));
  }
  std::vector<std::string> ids;
  WriteSubmissionQueueFiles(request, f, segments, auth, "LongText", "LongText", 1, ids);
  Confirm(request, f, ids);
}

// The request's UDH without its concatenation elements (as hexadecimal
// elements after the length octet).  An element that runs past the end of
// the header cuts it there.
std::string UserElements(const std::string& udh) {
  // For example "0B0504158200000003010201" declares 11 octets: element 05 with 4 octets is kept,
  // element 00 with 3 is dropped, and the result is "050415820000". The old length octet is not
  // returned, as SendLongBinary writes a new one.
  std::string elements;
  if (udh.size() < 2) return elements;
  const char* p = udh.c_str();
  size_t declared = static_cast<size_t>(ReadHexByte(p));
  size_t available = (udh.size() - 2) / 2;
  // The smallest of the declared length, the cap and the octets really present bounds the walk, so
  // a length octet that promises too much cannot lead past the string.
  size_t length = std::min({declared, kMaxUserUdhOctets, available});
  size_t at = 0;
  while (at + 2 <= length) {
    const char* e = udh.c_str() + 2 + at * 2;
    int id = ReadHexByte(e);
    size_t elementLength = static_cast<size_t>(ReadHexByte(e));
    if (at + 2 + elementLength > length) break;
    // 00 and 08 are the concatenation elements with 8-bit and 16-bit references. Keeping one would
    // leave two competing part numbers beside the element SendLongBinary adds.
    if (id != 0x00 && id != 0x08) elements.append(udh, 2 + at * 2, (2 + elementLength) * 2);
    at += 2 + elementLength;
  }
  return elements;
}

// Cuts the data anew so that header and data of each segment fit 140 octets. The sizes are worked
// out for a header with all user elements, even if later segments carry a shorter one.
void SendLongBinary(WebRequest& request, WebSendFields& f, const std::string& head) {
  const std::string elements = UserElements(f.udh);
  const int remaining = static_cast<int>(elements.size() / 2);
  // Element id, length, reference, total and part number take five octets; a 16-bit reference
  // takes one more.
  const int concatOctets = gSettings.concatRef16Bit ? 6 : 5;
  // The leading 1 is the header's length octet, which does not count itself.
  const int headerOctets = 1 + remaining + concatOctets;
  // 140 octets are 280 digits. Without user elements and with an 8-bit reference the header has 6
  // octets and 268 digits remain; the result is even for every header, so no octet is cut in half.
  const int hexPerSegment = 280 - 2 * headerOctets;
  const bool septetData = f.dcs == 0;
  // The header is rounded up to whole septets: 6 octets are 48 bits and take 7 septets, leaving
  // 153; 12 octets take 14, leaving 146.
  const int septetsPerSegment = 160 - (8 * headerOctets + 6) / 7;

  std::vector<char> septets;
  int septetCount = 0;
  int total = 0;
  // Septets straddle octets, so packed 7-bit data cannot be cut as hexadecimal text. It is
  // unpacked with the old header's size, which decides where its first septet starts, and packed
  // again for each segment. No septets leave the total at 0, which is refused below.
  if (septetData) {
    septets.resize(kMaxUnpackedSeptets + 1);
    septetCount = kMaxUnpackedSeptets;
    UnpackHexSeptets(f.text.c_str(), septets.data(), &septetCount,
                     static_cast<int>(f.udh.size() / 2));
    if (septetsPerSegment > 0 && septetCount > 0) total = (septetCount - 1) / septetsPerSegment + 1;
  } else if (hexPerSegment > 0 && !f.text.empty()) {
    // Rounds up: 300 digits at 268 per segment give 299 / 268 + 1 = 2.
    total = static_cast<int>((f.text.size() - 1) / hexPerSegment + 1);
  }
  // A header that leaves no room for data, or a count the header's one
  // octet cannot carry, would build broken segments.
  if (total < 1 || (septetData ? septetsPerSegment : hexPerSegment) < 2 ||
      total > kMaxConcatTotal) {
    SendInvalidParameterPage(request,
                             "The user data header and data cannot be split into segments.");
    return;
  }

  SubmissionAuth auth;
  if (!PreAuthoriseSubmission(request, f, kAccountingSend,
                              static_cast<uint32_t>(StringListCount(f.recipients) * total), f.text,
                              1, auth))
    return;

  QueueSegments segments;
  segments.reference = TakeReference();
  // The length octet covers the elements after it: 6 octets of user elements and 5 of
  // concatenation give 11, the concatenation element alone gives 5.
  const std::string newLength = HexOctet(static_cast<unsigned>(remaining + concatOctets));
  const std::string lengthAlone = HexOctet(static_cast<unsigned>(concatOctets));
  // 160 septets pack into 140 octets or 280 digits, so the buffer has room to spare.
  std::vector<char> hex(2 * 160 + 8);
  for (int part = 0; part < total; ++part) {
    const bool withElements = part == 0 || gSettings.repeatUDHAllSegments;
    std::string udh =
        (withElements ? newLength : lengthAlone) +
        ConcatElement(segments.reference, total, part + 1, gSettings.concatRef16Bit != 0) +
        (withElements ? elements : std::string());
    // Measured on the header just built, because the fill bits before the first septet depend on
    // it: 6 octets need one fill bit, 12 octets need two.
    const int ownHeader = static_cast<int>(udh.size() / 2);
    std::string data;
    if (septetData) {
      // The offset is a plain multiple because every segment is cut to the same size, also where
      // the header without user elements would leave more room.
      int first = part * septetsPerSegment;
      // The last segment takes what is left: 300 septets at 153 go out as 153 and 147.
      int length = std::min(septetCount - first, septetsPerSegment);
      PackSeptetsToHex(septets.data() + first, length, hex.data(), hex.size(), ownHeader);
      data = hex.data();
    } else {
      data = f.text.substr(static_cast<size_t>(part) * hexPerSegment, hexPerSegment);
    }
    // The first flag writes pid and dcs even when they are zero, unlike the other shapes.
    segments.contents.push_back(QueueSegmentContent(head, data, udh, f.pid, f.dcs, true, true));
    segments.data.push_back(std::move(data));
    segments.udh.push_back(std::move(udh));
  }
  std::vector<std::string> ids;
  WriteSubmissionQueueFiles(request, f, segments, auth, "Binary", "Binary", 1, ids);
  Confirm(request, f, ids);
}

void SendSingle(WebRequest& request, WebSendFields& f, const std::string& head) {
  SubmissionAuth auth;
  const int binary = f.binary ? 1 : 0;
  if (!PreAuthoriseSubmission(request, f, kAccountingSend,
                              static_cast<uint32_t>(StringListCount(f.recipients)), f.text, binary,
                              auth))
    return;
  // The data and udh lists stay empty here; SegmentLogData and SegmentLogUdh then fall back to the
  // request's own text and header.
  QueueSegments segments;
  segments.bulkAllowed = true;
  // Matters when long messages are sent as they are and the text has no other bound. The cut falls
  // between characters, so it may come out a little shorter than the limit.
  std::string_view data = CutUtf8(f.text, kSingleDataMax);
  segments.contents.push_back(
      QueueSegmentContent(head, data, f.udh, f.pid, f.dcs, false, f.binary));
  const char* kind = f.binary ? "Binary" : "Text";
  std::vector<std::string> ids;
  WriteSubmissionQueueFiles(request, f, segments, auth, kind, kind, binary, ids);
  Confirm(request, f, ids);
}

// --- queue writing ---------------------------------------------------------------------------

// The runtime record whose counter numbers a submission's files while
// `SeparateUserQueues` is on; released when the submission is written.
struct CounterRecord {
  explicit CounterRecord(const std::string& user)
      : record(gSettings.separateUserQueues
                   ? AcquireAccountRecord(user.empty() ? kSystemAccount : user.c_str())
                   : nullptr) {}
  ~CounterRecord() { ReleaseAccountRecord(record); }
  // A copy would release the same record a second time.
  CounterRecord(const CounterRecord&) = delete;
  CounterRecord& operator=(const CounterRecord&) = delete;
  AccountRecord* record;
};

// What every file of one submission shares, fixed before the recipient loop.
struct WriteContext {
  // Initialised by position in WriteSubmissionQueueFiles, so a field added or moved among those
  // before `files` must be matched there.
  WebRequest& request;
  WebSendFields& fields;
  const QueueSegments& segments;
  SubmissionAuth& auth;
  const char* webKind;
  const char* userKind;
  int binary;
  bool accountEvents;  // a logged-in user and an outbound message
  std::string extraLines;
  std::vector<std::string>& messageIds;
  // Files committed, or for a bulk job the files it promises, with the sum of their charges.
  // WriteSubmissionQueueFiles settles quota, credit and counters from these two.
  uint32_t files = 0;
  int64_t charge = 0;
};

// The route of recipient `index`: its pre-authorisation entry, else the
// request's SMSCRoute.
std::string RecipientRoute(WriteContext& c, int index) {
  if (index < StringListCount(c.auth.routes)) {
    const char* route = StringListGet(c.auth.routes, index);
    if (route != nullptr && *route != '\0') return route;
  }
  return c.fields.smscRoute;
}

std::string_view SegmentLogData(const WriteContext& c, size_t segment) {
  return segment < c.segments.data.size() ? std::string_view(c.segments.data[segment])
                                          : std::string_view(c.fields.text);
}
std::string_view SegmentLogUdh(const WriteContext& c, size_t segment) {
  return segment < c.segments.udh.size() ? std::string_view(c.segments.udh[segment])
                                         : std::string_view(c.fields.udh);
}

void ReportFile(WriteContext& c, size_t segment, int index, const char* recipient,
                const std::string& messageId, std::string& route) {
  // `route` goes in and out: the accounting callback behind ReportSubmission may replace it, so
  // callers must report a file before they write its route.
  if (!c.accountEvents) return;
  ReportSubmission(c.request, c.fields, c.auth, index, recipient, messageId, c.userKind, c.binary,
                   std::string(SegmentLogUdh(c, segment)), std::string(SegmentLogData(c, segment)),
                   route);
}

void CountFile(WriteContext& c, int index, const char* recipient, const std::string& messageId,
               bool raiseGauge) {
  ++c.files;
  // Added once per segment, since each file is charged the rate of its recipient.
  c.charge += GetRouteCharge(&c.auth.charges, index);
  c.messageIds.push_back("MessageID=" + messageId + ", Recipient=" + recipient);
  // Skipped for files in the deferred tree and for bulk jobs, whose files are not in the live
  // queue yet.
  if (raiseGauge) AddCounter(c.fields.inbound ? kGaugeInQueue : kGaugeOutQueue, 1);
}

// 1 when `dir` is below the deferred-delivery tree (GetQueueDir put the
// message there because its time lies ahead).
bool IsDeferredDir(const std::string& dir) {
  // The slashes on both sides keep a directory that merely contains the name from matching.
  static const std::string mark = std::string("/") + kDelayQueueDirName + "/";
  return dir.find(mark) != std::string::npos;
}

void WriteDirect(WriteContext& c) {
  WebSendFields& f = c.fields;
  const int recipients = StringListCount(f.recipients);
  const int total = static_cast<int>(c.segments.contents.size());
  const char* ext = f.inbound ? kInboundFileExtension : kQueueFileExtension;
  const std::string& user = c.request.user;
  const char* subdir = gSettings.separateUserQueues && !user.empty() ? user.c_str() : nullptr;
  // Zero would make the modulo below divide by zero, so it counts as one entry per directory.
  const uint32_t maxEntries =
      gQueueSettings.maxQDirEntries == 0 ? 1 : gQueueSettings.maxQDirEntries;
  CounterRecord counter(user);
  std::string dir;
  std::string text;
  // The stop flag is looked at between recipients, not between segments, so a stop does not leave
  // a recipient with part of a message. Recipients not reached are not counted, and their credit
  // goes back at the settlement.
  for (int i = 0; i < recipients && !gSettings.stopFlag.load(); ++i) {
    const std::string recipient = StringListGet(f.recipients, i);
    std::string route = RecipientRoute(c, i);
    // Groups the file names of one recipient's segments and is new for each recipient. The
    // reference inside the user data header is a different number, shared by the whole submission.
    const uint32_t reference = total > 1 ? NextUniqueId() : 0;
    // The account's counter runs on across requests, and fetch_add gives parallel submissions
    // different numbers; without a record the recipient's index serves.
    const uint32_t sequence = counter.record != nullptr ? counter.record->webQueueCount.fetch_add(1)
                                                        : static_cast<uint32_t>(i);
    // Single-segment files reuse the last directory until the sequence reaches a multiple of
    // maxEntries. With 1000 entries and a counter at 998, the directory is chosen for the first
    // recipient and again for the third, at 1000. Route queues and split messages choose it for
    // each recipient.
    if (f.inbound) {
      dir = GetSmsInQueueDir();
    } else if (total > 1 || i == 0 || gQueueSettings.useRouteQueues || sequence % maxEntries == 0) {
      dir = GetQueueDir(route.c_str(), subdir, sequence, f.deferred ? &f.delayUntil : nullptr);
    }
    if (dir.empty()) continue;  // a route or account that names no directory
    const bool raiseGauge = !IsDeferredDir(dir);
    for (int part = 0; part < total; ++part) {
      NewQueueFile file;
      std::string path;
      int made = total > 1 ? CreateSarQueueFile(path, dir, recipient.c_str(), reference,
                                                static_cast<uint32_t>(total),
                                                static_cast<uint32_t>(part + 1), ext, file)
                           : CreateUniqueQueueFile(path, dir, ext, file);
      // A file that fails here or at the write is skipped without CountFile, so it is neither
      // confirmed to the user nor charged in the settlement.
      if (!made) {
        DebugLog(kBuildRealm, "Cannot create a queue file in %s for %s", dir.c_str(),
                 recipient.c_str());
        continue;
      }
      std::string messageId = GetLastPathComponent(file.name);
      // A fresh copy per segment, so a route replaced by accounting for one segment does not carry
      // over to the next.
      std::string fileRoute = route;
      // Must come before the text is built, because the SMSCRoute line below takes the route that
      // accounting may have put in place.
      ReportFile(c, static_cast<size_t>(part), i, recipient.c_str(), messageId, fileRoute);

      text = c.segments.contents[part];
      AppendQueueKey(text, "PhoneNumber", recipient);
      if (!fileRoute.empty()) AppendQueueKey(text, "SMSCRoute", fileRoute);
      text += c.extraLines;
      size_t done = 0;
      if (!WriteFileWithRetry(file.file, text.data(), text.size(), &done) ||
          !CommitQueueFile(file)) {
        AbandonQueueFile(file);
        DebugLog(kBuildRealm, "Cannot write the queue file %s", path.c_str());
        continue;
      }
      // The commit may have moved a colliding file to a fresh number.
      messageId = GetLastPathComponent(file.name);
      if (!f.inbound) {
        WriteWebLog(c.request.clientAddress.c_str(), user.c_str(), messageId.c_str(), c.webKind);
        RouteQuery query{user, f.sender, recipient, c.binary, f.serviceType};
        // Uses the name after the commit; recorded earlier, the entry could point to a number the
        // file no longer has.
        MessageRoutesAdd(file.name, fileRoute, query);
      }
      CountFile(c, i, recipient.c_str(), messageId, raiseGauge);
    }
  }
}

// Block lines are split at "=", ";" and line ends by the bulk threads.
std::string BlockField(std::string text) {
  // A line end would start another recipient and a ";" another field, so "123;x" is written as
  // "123 x".
  for (char& ch : text)
    if (ch == '\r' || ch == '\n' || ch == ';') ch = ' ';
  return text;
}

// A bulk job: the templates, the recipient blocks, and the build lock that
// keeps the bulk threads from finishing the job until all of it is written.
void WriteBulkJob(WriteContext& c) {
  // Message ids are fixed and reported here, before the outbound files exist. The early returns
  // leave the file count at 0, so the caller gives the whole reserved credit back.
  WebSendFields& f = c.fields;
  const std::string& prefix = gQueueSettings.messageIDPrefix;
  char number[16];
  snprintf(number, sizeof number, "%08X", NextUniqueId());
  const std::string jobDir = GetBulkQueueDir() + prefix + number + "/";
  if (!CreateDirectoriesShared(jobDir)) {
    DebugLog(kBuildRealm, "Cannot create bulk job %s", jobDir.c_str());
    return;
  }
  SharedFile lock;
  // Created before any template, and kCreateNew fails if the file exists, so a job directory
  // cannot be filled by two writers.
  if (!OpenShared(jobDir + kBuildLockName, kAccessRead | kAccessWrite, kShareRead,
                  Disposition::kCreateNew, lock)) {
    DebugLog(kBuildRealm, "Cannot create %s%s", jobDir.c_str(), kBuildLockName);
    RemoveDirectoryShared(jobDir);
    return;
  }
  const int total = static_cast<int>(c.segments.contents.size());
  bool complete = true;
  // The delay travels in the name of an empty flag file.
  if (f.deferred && !f.delayText.empty())
    complete = WriteWholeFile(jobDir + "QDelay-" + f.delayText + ".FLG", "") == 1;
  for (int part = 0; complete && part < total; ++part) {
    // One template per segment, M1.REQ onwards, without recipient or route.
    complete = WriteWholeFile(jobDir + "M" + std::to_string(part + 1) + ".REQ",
                              c.segments.contents[part] + c.extraLines) == 1;
  }
  if (!complete) {
    // A job without all its templates would send part of each message.
    DebugLog(kBuildRealm, "Cannot write the templates of bulk job %s", jobDir.c_str());
    // Closed first, so that the open lock file does not hinder the removal of its directory.
    lock.Close();
    DeleteDirectoryTree(jobDir);
    return;
  }

  const int recipients = StringListCount(f.recipients);
  const uint32_t maxEntries =
      gQueueSettings.maxQDirEntries == 0 ? 1 : gQueueSettings.maxQDirEntries;
  SharedFile block;
  std::string lines;
  // Writes the collected lines in one go and empties the buffer for the next block. Before the
  // first block nothing is open and the call does nothing.
  auto closeBlock = [&] {
    if (!block.IsOpen()) return;
    size_t done = 0;
    if (!WriteFileWithRetry(block, lines.data(), lines.size(), &done))
      DebugLog(kBuildRealm, "Cannot write block %s", block.Path().c_str());
    block.Close();
    lines.clear();
  };
  for (int i = 0; i < recipients && !gSettings.stopFlag.load(); ++i) {
    // A block holds as many recipients as a queue directory: with 1000 entries, 2500 recipients
    // fill R0000001.BLK to R0000003.BLK, the last with 500.
    if (static_cast<uint32_t>(i) % maxEntries == 0) {
      closeBlock();
      char name[32];
      snprintf(name, sizeof name, "R%07u.BLK", static_cast<unsigned>(i / maxEntries + 1));
      if (!OpenShared(jobDir + name, kAccessRead | kAccessWrite, kShareRead,
                      Disposition::kCreateNew, block)) {
        DebugLog(kBuildRealm, "Cannot create block %s%s", jobDir.c_str(), name);
        // Earlier blocks stay valid; the recipients from here on are not counted, so their credit
        // is returned.
        break;
      }
    }
    const std::string recipient = StringListGet(f.recipients, i);
    std::string route = RecipientRoute(c, i);
    std::string sarName;
    if (total > 1) {
      // Cut to keep the file name short. The unique id in the tail still tells recipients apart
      // when their first 50 characters agree.
      std::string sarRecipient = recipient.substr(0, 50);
      SanitizeSarName(sarRecipient);
      char tail[48];
      // With id 1A2B and three segments the tail is "-1a2b-3-", and the second segment's message
      // id ends in "-1a2b-3-2.req".
      snprintf(tail, sizeof tail, "-%x-%u-", NextUniqueId(), static_cast<unsigned>(total & 0xFF));
      sarName = kSarNamePrefix + prefix + sarRecipient + tail;
    } else {
      // The buffer can be used again because the job's directory name has already been copied out
      // of it.
      snprintf(number, sizeof number, "%08X", NextUniqueId());
    }
    for (int part = 0; part < total; ++part) {
      std::string messageId =
          total > 1 ? sarName + std::to_string(part + 1) + ".req" : prefix + number + ".req";
      WriteWebLog(c.request.clientAddress.c_str(), c.request.user.c_str(), messageId.c_str(),
                  c.webKind);
      // Passes `route` itself, not a copy as WriteDirect does: a block line has room for one route
      // per recipient, so a replacement holds for the later segments and for that line.
      ReportFile(c, static_cast<size_t>(part), i, recipient.c_str(), messageId, route);
      // The bulk threads raise the queue gauge as they place each file.
      CountFile(c, i, recipient.c_str(), messageId, false);
    }
    // Forms "name=recipient;route". A split message has one line for all its segments, with
    // @@CTR@@ where the ids above have the segment number; the two forms must stay alike, or the
    // confirmed ids would not match the files.
    lines += BlockField(total > 1 ? sarName + "@@CTR@@.req" : prefix + number + ".req");
    lines += "=" + BlockField(recipient);
    if (!route.empty()) lines += ";" + BlockField(route);
    lines += "\r\n";
  }
  closeBlock();
  // Only after the last block is closed, since the lock's disappearance lets the bulk threads
  // finish the job.
  DeleteHeldFile(lock);
  lock.Close();
}

}  // namespace

// --- entry points ------------------------------------------------------------------------------

SubmissionAuth::~SubmissionAuth() {
  // Gives back credit that was reserved but never settled, as when a sender returns between
  // authorisation and writing. After WriteSubmissionQueueFiles the reserve is 0 and nothing
  // happens.
  if (!creditAccount.empty() && reservedCharge != 0)
    AdjustUserCreditBalance(creditAccount.c_str(), nullptr, -reservedCharge, kCreditDebit);
}

std::string AuthEntry(StringList& list, int index) {
  // An entry the accounting step did not supply reads as empty, so the lists may be shorter than
  // the recipient list.
  if (index >= StringListCount(list)) return std::string();
  const char* entry = StringListGet(list, index);
  return entry ? entry : "";
}

void SendPlainSms(WebRequest& request, WebSendFields& f) {
  // Folded before the Unicode test, as the result decides the shape. The folded text is also what
  // accounting and the logs get.
  FoldGreekCapitalsForGsm(f.text);
  const std::string head = QueueSharedHead(request, f);
  if (!f.binary && UTF8StringRequiresUnicodeEncoding(f.text.c_str()))
    return SendUnicode(request, f, head);
  if (!gSettings.sendLongMessagesAsIs) {
    // 160 septets still fit one message; 161 become segments of 153 and 8.
    if (!f.binary && CountGsmSeptets(f.text.c_str()) > 160) return SendLongText(request, f, head);
    // Both strings are hexadecimal, so 280 digits are the 140 octets of one message, header
    // included.
    if (f.binary && f.text.size() + f.udh.size() > 280) return SendLongBinary(request, f, head);
  }
  SendSingle(request, f, head);
}

void ReportSubmission(WebRequest& request, const WebSendFields& f, SubmissionAuth& auth, int index,
                      const char* recipient, const std::string& messageId, const char* userKind,
                      int binary, const std::string& udh, const std::string& data,
                      std::string& route) {
  WriteUserLog(request.user.c_str(), "SMSSubmit", recipient, request.clientAddress.c_str(),
               messageId.c_str(), userKind, binary, f.pid, f.dcs, udh.c_str(), data.c_str(),
               f.sender.c_str());
  AccountingMessage m;
  m.type = kAccountingSend;
  m.account = request.user;
  m.recipient = recipient;
  m.submitAddress = request.clientAddress;
  m.sender = f.sender;
  m.binary = binary;
  m.pid = f.pid;
  m.dcs = f.dcs;
  m.udh = udh;
  m.data = data;
  m.receiptRequested = f.receiptRequested ? 1 : 0;
  m.accountingText = f.acctInfo;
  m.messageId = messageId;
  m.route = route;
  m.routeCharge = AuthEntry(auth.charges, index);
  m.userData = AuthEntry(auth.userData, index);
  m.options = f.smppOptions;
  m.validity = f.validity;
  m.serviceType = f.serviceType;
  char replacement[kAccountingValueSize] = {};
  SMSAccountingCallback(m, replacement);
  // The zeroed buffer stays empty when accounting has no wish, and the caller's route is then
  // kept.
  if (replacement[0] != '\0') route = replacement;
}

AuthStage AuthoriseSubmission(WebRequest& request, WebSendFields& f, const char* kind,
                              uint32_t messages, const std::string& content, int binary,
                              SubmissionAuth& auth, std::string& reason) {
  // Nothing is filled in `auth` here, so later steps use the request's own route and find no
  // credit to settle.
  if (request.user.empty() || f.inbound) return AuthStage::kAuthorised;
  const char* user = request.user.c_str();
  // Asked with the number of messages wanted; WriteSubmissionQueueFiles calls again with the
  // number of files made.
  if (CheckUserQuota(user, &reason, messages, 1) != kQuotaAllowed) return AuthStage::kQuota;
  AccountingMessage m;
  m.type = kind;
  m.account = request.user;
  m.submitAddress = request.clientAddress;
  m.sender = f.sender;
  m.binary = binary;
  m.pid = f.pid;
  m.dcs = f.dcs;
  m.udh = f.udh;
  m.data = content;
  m.receiptRequested = f.receiptRequested ? 1 : 0;
  m.accountingText = f.acctInfo;
  m.route = f.smscRoute;
  m.options = f.smppOptions;
  m.validity = f.validity;
  m.serviceType = f.serviceType;
  // Must run before the credit step, which sums the charges filled in here. The lists are indexed
  // like the recipients.
  if (SMSAccountingPreAuthEach(m, f.recipients, messages, &auth.routes, &auth.charges,
                               &auth.userData, &reason) != 0) {
    return AuthStage::kAccounting;
  }
  const int recipients = StringListCount(f.recipients);
  // Recovers the segments per recipient from the product the callers pass: 12 messages for 3
  // recipients are 4 each. An empty list would divide by zero.
  const int segments = recipients > 0 ? static_cast<int>(messages / recipients) : 0;
  const int64_t charge = SumRouteCharges(f.recipients, &auth.charges, segments);
  // Checked and taken in one step under the account's lock.  Accounts
  // without a credit file take no part (the calls return at once for them).
  if (AdjustUserCreditBalance(user, &reason, charge, kCreditDebitCovered) < 0)
    return AuthStage::kCredit;
  // Set after the debit has succeeded, so the destructor never returns credit that was not taken.
  auth.creditAccount = request.user;
  auth.reservedCharge = charge;
  return AuthStage::kAuthorised;
}

int PreAuthoriseSubmission(WebRequest& request, WebSendFields& f, const char* kind,
                           uint32_t messages, const std::string& content, int binary,
                           SubmissionAuth& auth) {
  std::string reason;
  const AuthStage stage =
      AuthoriseSubmission(request, f, kind, messages, content, binary, auth, reason);
  if (stage == AuthStage::kAuthorised) return 1;
  // The request is answered here; a caller that gets 0 must return without sending another page.
  SendSubmissionRefusalPage(request, stage, std::move(reason));
  return 0;
}

void SendSubmissionRefusalPage(WebRequest& request, AuthStage stage, std::string reason) {
  // Only this stage gets a default text; for quota and credit the reason is shown as it came.
  if (stage == AuthStage::kAccounting && reason.empty())
    reason = "Message refused by the accounting service.";
  DebugLog(kRejectRealm, "%s", reason.c_str());
  // The text may come from the accounting service: shown, never markup
  // (the page escapes it).
  SendHtmlErrorPage(request, "403 Forbidden", reason, "Error:  \r\n" + reason, reason);
}

uint32_t WriteSubmissionQueueFiles(WebRequest& request, WebSendFields& fields,
                                   const QueueSegments& segments, SubmissionAuth& auth,
                                   const char* webKind, const char* userKind, int binary,
                                   std::vector<std::string>& messageIds) {
  messageIds.clear();
  WriteContext c{request,
                 fields,
                 segments,
                 auth,
                 webKind,
                 userKind,
                 binary,
                 !request.user.empty() && !fields.inbound,
                 ExtraArgLines(request),
                 messageIds};
  const int recipients = StringListCount(fields.recipients);
  // With no contents or recipients nothing is written, but the settlement below still runs and
  // returns the reserve.
  if (!segments.contents.empty() && recipients > 0) {
    // Bulk jobs are expanded into the outbound queue only.
    if (segments.bulkAllowed && !fields.inbound && gSettings.enableBulkQ &&
        static_cast<uint32_t>(recipients) > gQueueSettings.maxQDirEntries)
      WriteBulkJob(c);
    else
      WriteDirect(c);
  }

  if (c.accountEvents && c.files > 0) {
    CheckUserQuota(request.user.c_str(), nullptr, c.files, 0);
  }
  // Settle the credit taken at the authorisation against what was written:
  // files that could not be made are given back.
  if (!auth.creditAccount.empty()) {
    // If 12 was reserved for four files at 3 and three were written, the difference is -3 and goes
    // back. A positive difference, possible when charges come out higher, is debited.
    const int64_t difference = (c.files > 0 ? c.charge : 0) - auth.reservedCharge;
    if (difference != 0)
      AdjustUserCreditBalance(auth.creditAccount.c_str(), nullptr, difference, kCreditDebit);
    // Cleared so that the destructor does not give the same credit back again.
    auth.reservedCharge = 0;
  } else if (c.accountEvents && c.files > 0) {
    // Reached when no credit was reserved for a logged-in user; the files are then debited in full
    // after writing.
    AdjustUserCreditBalance(request.user.c_str(), nullptr, c.charge, kCreditDebit);
  }
  if (c.files > 0) AddCounter(fields.inbound ? kCounterReceived : kCounterSubmit, c.files);
  return c.files;
}

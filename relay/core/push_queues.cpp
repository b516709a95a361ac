// The push queues' threads (see push_queues.h).
#include "relay/core/push_queues.h"

#include <algorithm>
#include <cstdio>

#include "core/base/base_settings.h"
#include "core/base/data_dirs.h"
#include "core/base/http_client.h"
#include "core/base/http_post.h"
#include "core/base/placeholders.h"
#include "core/base/settings_keys.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "core/queue/queue_claim.h"
#include "core/queue/queue_file.h"
#include "core/queue/queue_scan.h"
#include "core/wsp/push_addresses.h"
#include "core/wsp/push_datagram.h"
#include "platform/shared_file.h"
#include "platform/sockets.h"
#include "relay/core/delivery_helpers.h"
#include "relay/core/message_store.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_random.h"
#include "relay/core/relay_settings.h"
#include "relay/core/relay_threads.h"

namespace {

// The thread tags serve both the debug log and the calls that begin and end the threads.
constexpr char kPpgTag[] = "ThreadProcessPPGQ";
constexpr char kPapTag[] = "DeliverWAPPushViaPAP";
constexpr char kIpTag[] = "ThreadProcessIPNotifyQ";

constexpr char kPpgSection[] = "WAPPPG";
constexpr char kMmsApplicationId[] = "x-wap-application:mms.ua";

// ReplacePushRetryLines cuts the text at this key's line, so it has to be the first of the three
// retry lines written.
constexpr char kRetryCountKey[] = "RetryCount";
constexpr char kLastRetryTimeKey[] = "LastRetryTime";
constexpr char kFirstAttemptTimeKey[] = "FirstAttemptTime";

// These are the pauses between passes, so a retry goes out in the first pass after its wait has
// ended, not at the exact second.
constexpr uint32_t kPpgPassMs = 5000;
constexpr uint32_t kIpNotifyPassMs = 2000;

// A refused push waits 5 s, then twice as long after every further refusal,
// at most 10 minutes; after a day it is set aside.
constexpr uint32_t kPpgFirstRetrySeconds = 5;
constexpr uint32_t kPpgMaxRetrySeconds = 600;
constexpr uint32_t kPpgMaxAgeMinutes = 1440;

constexpr uint32_t kIpNotifyLifetimeMinutes = 1440;
// The wait for an IP notification is the number of attempts in minutes, up to this many.
constexpr uint32_t kIpNotifyMaxRetryMinutes = 10;
constexpr size_t kIpNotifyMaxBytes = 2000;

// Longer header values are cut without an error. The push data of a proxy file has no such limit;
// there the size limit of the whole file applies.
constexpr size_t kPpgTextLimit = 99;
constexpr size_t kIpTextLimit = 499;
// 4095 hex digits are more than the 4000 that kIpNotifyMaxBytes allows, so DecodeIPNotifyPushData
// sets the real limit of 2000 bytes.
constexpr size_t kIpPushDataLimit = 4095;
constexpr size_t kPapControlLimit = 4095;

// Pushes are posted one after the other on the queue's thread, so a slow gateway holds up the
// files behind it for as long as these limits allow.
constexpr uint32_t kPapConnectSeconds = 30;
constexpr uint32_t kPapAnswerIdleSeconds = 120;
constexpr uint32_t kPapAnswerTotalSeconds = 600;

// Calls `take(name, value)` for each "name=value" line of `text` up to the
// first empty line; blanks after the "=" are skipped.
template <typename Take>
void ForEachQueueLine(std::string_view text, Take take) {
  for (const std::string_view line : SplitLines(text)) {
    // An empty line ends the keys, so whatever follows it is not read, retry lines included.
    if (line.empty()) return;
    const size_t equals = line.find('=');
    // This also passes over the "[WAPPUSH]" or "[IPNotify]" line, which has no "=".
    if (equals == std::string_view::npos) continue;
    std::string_view value = line.substr(equals + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    take(line.substr(0, equals), value);
  }
}

std::string Cut(std::string_view value, size_t limit) {
  return std::string(value.substr(0, limit));
}

// The retry lines of either kind of file.  Result true when `name` was one.
bool TakeRetryLine(std::string_view name, std::string_view value, PushRetryState& retry) {
  // Twenty characters hold any 32-bit count and the time stamps written below, which fit a 16-byte
  // buffer with their terminator.
  const std::string text = Cut(value, 20);
  if (EqualsNoCase(name, kRetryCountKey) != 0) {
    retry.retryCount = ParseLeadingNumber(text.c_str());
  } else if (EqualsNoCase(name, kLastRetryTimeKey) != 0) {
    ParseTimeStamp(text.c_str(), retry.lastRetryTime);
  } else if (EqualsNoCase(name, kFirstAttemptTimeKey) != 0) {
    ParseTimeStamp(text.c_str(), retry.firstAttemptTime);
  } else {
    return false;
  }
  return true;
}

// The whole text of the claimed file.  Result 1, 0 when it cannot be read,
// or -1 when it is larger than any producer writes.
int ReadClaimedText(QueueClaim& claim, std::string& text) {
  // Reads through the handle the claim already holds, from the start whatever the handle's
  // position was.
  SharedFile& file = claim.File();
  text.clear();
  if (SeekShared(file, 0, SEEK_SET) != 0) return 0;
  char buffer[4096];
  for (;;) {
    // A short read is not the end of the file; only 0 is.
    const long got = ReadShared(file, buffer, sizeof buffer);
    if (got < 0) return 0;
    if (got == 0) return 1;
    text.append(buffer, static_cast<size_t>(got));
    // Checked after each block, so the text grows past the limit by at most one 4096-byte buffer.
    // The separate -1 lets the caller set aside an oversized file but leave an unreadable one in
    // the queue.
    if (text.size() > static_cast<size_t>(kMaxQueueFileSize)) return -1;
  }
}

// Replaces the claimed file's text by `text`, in place.  Result 1 or 0.
int RewriteClaimedText(QueueClaim& claim, std::string_view text) {
  // Writing first and truncating to the new length afterwards leaves no tail of the old text when
  // the new one is shorter.
  SharedFile& file = claim.File();
  if (SeekShared(file, 0, SEEK_SET) != 0) return 0;
  if (WriteShared(file, text.data(), text.size()) != static_cast<long>(text.size())) return 0;
  return TruncateShared(file, static_cast<int64_t>(text.size())) == 1 ? 1 : 0;
}

// A time that cannot be converted counts as endlessly long ago, which makes a retry due and an age
// limit passed. A time in the future gives a negative result.
int64_t SecondsSince(const LocalTime& time) {
  const time_t start = FromLocalTime(time);
  if (start == -1) return INT64_MAX;
  return static_cast<int64_t>(GetClockSeconds()) - static_cast<int64_t>(start);
}

// A retry state after one more attempt now.
PushRetryState NextAttempt(const PushRetryState& retry) {
  // The first attempt's time is set once and then kept, so the age limit runs from the first
  // failure however often the push is tried. Year 0 stands for a time not yet set.
  PushRetryState next = retry;
  next.retryCount = retry.retryCount + 1;
  next.lastRetryTime = GetClockLocalTime();
  if (next.firstAttemptTime.year == 0) next.firstAttemptTime = next.lastRetryTime;
  return next;
}

// The claimed file moves to its ".ERR" name (a number added when that name
// is taken), where no queue mask meets it.  Result 1 when it moved.
int SetAsideQueuedPush(QueueClaim& claim) {
  // The extension is removed only when the last dot belongs to the file name; a dot in a directory
  // name stays. "12.REQ" becomes "12.ERR", then "12.1.ERR" and so on up to "12.99.ERR".
  std::string base = claim.Path();
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos && base.find('/', dot) == std::string::npos) base.resize(dot);
  for (int n = 0; n < 100; ++n) {
    const std::string target =
        base + (n == 0 ? "" : "." + std::to_string(n)) + "." + kPushProxyErrorExtension;
    int error = 0;
    if (RenameHeldFile(claim.File(), target, &error) == 1) return 1;
    // A taken name is the one error worth another number; any other would meet the next name as
    // well.
    if (error != kErrFileExists) return 0;
  }
  return 0;
}

// ReadClaimedText for a pass: a file too large for any producer is set
// aside rather than met again every pass.  Result 1 when `text` holds it.
int ReadClaimedTextOrSetAside(QueueClaim& claim, std::string& text, const char* tag) {
  // Copied before the move, because afterwards the claim's path is the new name and the log line
  // needs both.
  const std::string path = claim.Path();
  const int read = ReadClaimedText(claim, text);
  if (read == 1) return 1;
  if (read < 0 && SetAsideQueuedPush(claim) == 1)
    RelayDebugLog(tag, "%s is too large for a push: kept as %s", path.c_str(),
                  claim.Path().c_str());
  else
    RelayDebugLog(tag, "Cannot read %s", path.c_str());
  return 0;
}

// The boundary of a push's multipart/related body.
std::string PapBoundary(uint32_t number) {
  // Derived from the number alone, so the request header and the body get the same boundary from
  // separate calls.
  char boundary[40];
  std::snprintf(boundary, sizeof boundary, "mime-boundary-wap-push-%08X", number);
  return boundary;
}

// `text` as one debug-log line: control bytes (a peer's CR LF among them)
// become blanks, so what a peer sends cannot forge lines of the log.
std::string OneLogLine(std::string_view text) {
  std::string line(text);
  ReplaceControlChars(line);
  return line;
}

}  // namespace

// --- Queue files ---------------------------------------------------------------

std::string GetPushQueueDir(const char* name) {
  // Producers and workers both build the path here. The name is appended without a separator, so
  // the data directory has to end in one.
  return GetProgramDataDir() + name + "/";
}

// Result is always 1. Unknown names are ignored, a repeated name takes its last value and a
// missing one stays empty, so the caller has to check for the phone number itself.
int ParseWapPushQueueText(std::string_view text, WapPushQueueFile& out) {
  out = WapPushQueueFile();
  ForEachQueueLine(text, [&out](std::string_view name, std::string_view value) {
    if (EqualsNoCase(name, "PhoneNumber") != 0)
      out.phoneNumber = Cut(value, kPpgTextLimit);
    else if (EqualsNoCase(name, "ContentType") != 0)
      out.contentType = Cut(value, kPpgTextLimit);
    else if (EqualsNoCase(name, "XWapApplicationId") != 0)
      out.applicationId = Cut(value, kPpgTextLimit);
    else if (EqualsNoCase(name, "Data") != 0)
      out.data = std::string(value);
    else
      TakeRetryLine(name, value, out.retry);
  });
  return 1;
}

// Works like ParseWapPushQueueText, except that the push data is cut too. A file without retry
// lines keeps a count of 0, which marks it as not yet attempted.
int ParseIPNotifyQueueText(std::string_view text, IPNotifyQueueFile& out) {
  out = IPNotifyQueueFile();
  ForEachQueueLine(text, [&out](std::string_view name, std::string_view value) {
    if (EqualsNoCase(name, "PhoneNumber") != 0)
      out.phoneNumber = Cut(value, kIpTextLimit);
    else if (EqualsNoCase(name, "OriginalRecipient") != 0)
      out.originalRecipient = Cut(value, kIpTextLimit);
    else if (EqualsNoCase(name, "PushData") != 0)
      out.pushData = Cut(value, kIpPushDataLimit);
    else if (EqualsNoCase(name, "MessageID") != 0)
      out.messageId = Cut(value, kIpTextLimit);
    else
      TakeRetryLine(name, value, out.retry);
  });
  return 1;
}

// Looks for "RetryCount=" at line starts only, so the same letters inside a value do no harm.
// Everything from that line on is dropped: a file with count 1 gets one set of lines with count 2,
// not a second set below the first.
std::string ReplacePushRetryLines(std::string_view text, const PushRetryState& retry) {
  size_t cut = text.size();
  for (size_t at = 0; at < text.size();) {
    if (StartsWithNoCase(text.substr(at), "RetryCount=") != 0) {
      cut = at;
      break;
    }
    const size_t end = text.find('\n', at);
    // The last line has no line feed and is not a retry line, so the whole text is kept.
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  std::string out(text.substr(0, cut));
  // A file whose last line lacks its CR LF still gets the retry lines on
  // lines of their own.
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  char stamp[16];
  out += std::string(kRetryCountKey) + "=" + std::to_string(retry.retryCount) + "\r\n";
  FormatTimeStamp(retry.lastRetryTime, stamp);
  out += std::string(kLastRetryTimeKey) + "=" + stamp + "\r\n";
  FormatTimeStamp(retry.firstAttemptTime, stamp);
  out += std::string(kFirstAttemptTimeKey) + "=" + stamp + "\r\n";
  return out;
}

// --- Push proxy gateway ----------------------------------------------------------

int ParsePapUrl(std::string_view url, PapTarget& target) {
  // The target is reset first and again on a bad host or path, so a failed call leaves no
  // half-parsed values. "ppg:8080/push" gives host "ppg", port 8080 and path "push".
  target = PapTarget();
  std::string text(url);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.pop_back();
  if (StartsWithNoCase(text, "http://") == 0) return 0;
  std::string rest = text.substr(7);
  // A backslash ends the host only when there is no slash at all. The path is kept without its
  // leading separator, which the caller puts back.
  size_t end = rest.find('/');
  if (end == std::string::npos) end = rest.find('\\');
  std::string host = rest.substr(0, end);
  if (end != std::string::npos) target.path = rest.substr(end + 1);
  const size_t colon = host.find(':');
  if (colon != std::string::npos) {
    // Port 0 or one above 65535 is ignored and the target's default port stays.
    const uint32_t port = ParseLeadingNumber(host.c_str() + colon + 1);
    if (port != 0 && port <= 65535) target.port = static_cast<uint16_t>(port);
    host.resize(colon);
  }
  // A blank or control byte would end the request line or start a header.
  const auto unsafe = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  if (host.empty() || std::any_of(host.begin(), host.end(), unsafe) ||
      std::any_of(target.path.begin(), target.path.end(), unsafe)) {
    target = PapTarget();
    return 0;
  }
  target.host = host;
  return 1;
}

// The id and the address stand inside XML attributes, so both are escaped; a quote in a configured
// domain would otherwise end the attribute.
std::string BuildPapControlDocument(uint32_t number, std::string_view phoneNumber,
                                    std::string_view domain, std::string_view hostName) {
  char id[16];
  std::snprintf(id, sizeof id, "%08x", number);
  // A number with a domain reads "WAPPUSH=<number>/TYPE=PLMN@<domain>"; with no domain set, the
  // "@" is left out too.
  std::string address = "WAPPUSH=" + std::string(phoneNumber) + "/TYPE=PLMN";
  if (!domain.empty()) address += "@" + std::string(domain);
  std::string doc =
      "<?xml version=\"1.0\"?>\r\n"
      "<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.0//EN\"\r\n"
      "          \"http://www.wapforum.org/DTD/pap_2.0.dtd\"\r\n"
      "          [<?wap-pap-ver supported-versions=\"2.0,1.*\"?>]>\r\n"
      "<pap>\r\n"
      "   <push-message push-id=\"";
  doc += XmlEscape(std::string(id) + "@" + std::string(hostName)) + "\">\r\n";
  doc += "      <address address-value=\"" + XmlEscape(address) + "\"></address>\r\n";
  doc += "   </push-message>\r\n</pap>\r\n";
  // Too long gives an empty text, not a cut one, since half an XML document is of no use. The
  // sender takes empty as failure before it connects.
  if (doc.size() > kPapControlLimit) return {};
  return doc;
}

// The body has two parts, the control document first and the push itself second. Both carry their
// length in bytes, the push after decoding, not in hex digits.
std::string BuildPapRequestBody(uint32_t number, std::string_view controlDocument,
                                std::string_view contentType, std::string_view applicationId,
                                std::string_view data) {
  const std::string boundary = PapBoundary(number);
  std::string bytes;
  // Two digits make one byte: "4F" gives 0x4F. An odd digit at the end is left out.
  for (size_t i = 0; i + 1 < data.size(); i += 2)
    bytes += static_cast<char>(HexDigitValue(data[i]) << 4 | HexDigitValue(data[i + 1]));
  std::string body = "--" + boundary + "\r\n";
  body += "Content-Type: application/xml\r\n";
  body += "Content-Length: " + std::to_string(controlDocument.size()) + "\r\n\r\n";
  // The document ends in its own CR LF, so the boundary after it starts a new line without one
  // being added. The binary data further down has no such ending and gets its CR LF there.
  body += controlDocument;
  body += "--" + boundary + "\r\n";
  body += "Content-Type: " + std::string(contentType) + "\r\n";
  if (!applicationId.empty()) {
    body += "X-Wap-Application-id: ";
    // The MMS application goes out in its short form "4"; any other id is sent as it stands in the
    // queue file.
    body += EqualsNoCase(applicationId, kMmsApplicationId) != 0 ? std::string("4")
                                                                : std::string(applicationId);
    body += "\r\n";
  }
  body += "Content-Length: " + std::to_string(bytes.size()) + "\r\n\r\n";
  body += bytes;
  body += "\r\n--" + boundary + "--\r\n";
  return body;
}

// Looks at the first character after the blanks that follow the protocol version: "HTTP/1.0 202
// Accepted" passes, "HTTP/1.0 404" does not. The body of the answer plays no part.
int IsPapAnswerAccepted(std::string_view answer) {
  const size_t blank = answer.find(' ');
  if (blank == std::string_view::npos) return 0;
  size_t at = blank + 1;
  while (at < answer.size() && answer[at] == ' ') ++at;
  return at < answer.size() && answer[at] == '2' ? 1 : 0;
}

// Returns 0 for a bad URL or an overlong document just as for a refusal, so the caller treats a
// wrong setting as one more failed attempt and the push waits.
int DeliverWAPPushViaPAP(std::string_view phoneNumber, std::string_view contentType,
                         std::string_view applicationId, std::string_view hexData) {
  // This number ties the request together: it makes the push id and the boundary. Each attempt
  // draws a new one, so a retry carries another push id.
  const uint32_t number = NextRandom();
  const std::string url = ReadSettingText(SettingsFile::kMirel, kPpgSection, "URL", "", 150);
  RelayDebugLog(kPapTag, "%s", url.c_str());
  PapTarget target;
  if (ParsePapUrl(url, target) != 1) {
    RelayDebugLog(kPapTag, "Only http:// push proxy gateway URLs are supported");
    return 0;
  }
  const std::string domain =
      ReadSettingText(SettingsFile::kMirel, kPpgSection, "PushAddressDomain", "", 250);
  const std::string user = ReadSettingText(SettingsFile::kMirel, kPpgSection, "User", "", 250);
  const std::string password =
      ReadSettingText(SettingsFile::kMirel, kPpgSection, "Password", "", 250);

  const std::string control =
      BuildPapControlDocument(number, phoneNumber, domain, GetRelayHostName());
  if (control.empty()) {
    RelayDebugLog(kPapTag, "The PAP control document for %.*s is too long",
                  static_cast<int>(phoneNumber.size()), phoneNumber.data());
    return 0;
  }
  const std::string body =
      BuildPapRequestBody(number, control, contentType, applicationId, hexData);
  // Must come from the same number as the body, or the gateway could not find the parts.
  const std::string boundary = PapBoundary(number);

  HttpPost post;
  // The path was stored without its leading slash, so an empty one gives "/" here.
  post.url = "http://" + target.host + ":" + std::to_string(target.port) + "/" + target.path;
  post.http10 = true;
  if (!user.empty()) {
    post.user = user;
    post.password = password;
  }
  post.contentType = "multipart/related; boundary=\"" + boundary + "\"; type=\"application/xml\"";
  post.headers = {{"User-Agent", gBaseSettings.productTitle},
                  {"Accept", "*/*"},
                  {"Connection", "Close"},
                  {"Authorization", ""},
                  {"Host", ""},
                  {"Content-Type", ""},
                  {"Content-Length", ""}};
  post.body = {body};
  post.connectSeconds = kPapConnectSeconds;
  post.bindAddress = GetBindAddress();
  post.idleSeconds = kPapAnswerIdleSeconds;
  post.totalSeconds = kPapAnswerTotalSeconds;
  post.stop = &gRelayStopFlag;
  HttpResult answer;
  PostToService(post, answer);
  // No response at all is told apart from a refusal only in the log; both return 0 and lead to a
  // retry.
  if (!answer.response) {
    RelayDebugLog(kPapTag, "No answer from the push proxy gateway: %s", answer.errorText.c_str());
    return 0;
  }
  // This is a view into `answer`, status line first, and is valid only as long as that object.
  const std::string_view text(answer.Text(), answer.length);
  const int result = IsPapAnswerAccepted(text);
  if (result == 0)
    RelayDebugLog(kPapTag, "got unknown response %s", OneLogLine(text.substr(0, 2000)).c_str());
  return result;
}

// A push never refused, or one without a readable last attempt, is due at once.
bool IsPushProxyRetryDue(const PushRetryState& retry) {
  if (retry.retryCount == 0 || retry.lastRetryTime.year == 0) return true;
  uint64_t wait = kPpgFirstRetrySeconds;
  // Refusals 1, 2, 3 and 4 wait 5, 10, 20 and 40 s; the eighth would give 640 and is held to 600.
  // Stopping at the maximum keeps a huge count from a file from overflowing the product.
  for (uint32_t n = 1; n < retry.retryCount && wait < kPpgMaxRetrySeconds; ++n) wait *= 2;
  wait = std::min<uint64_t>(wait, kPpgMaxRetrySeconds);
  // A last attempt in the future (the clock was set back) waits no longer.
  const int64_t elapsed = SecondsSince(retry.lastRetryTime);
  return elapsed < 0 || elapsed >= static_cast<int64_t>(wait);
}

// The age must exceed 1440 * 60 = 86400 seconds. With no attempt or no first time recorded there
// is nothing to measure, so the push stays.
bool IsPushProxyRetryExpired(const PushRetryState& retry) {
  if (retry.retryCount == 0 || retry.firstAttemptTime.year == 0) return false;
  return SecondsSince(retry.firstAttemptTime) > int64_t{kPpgMaxAgeMinutes} * 60;
}

// The retry state lives in the queue file itself, so each file is claimed and read before the pass
// can tell whether it is due. Result is the number of pushes accepted; files skipped with
// `continue` before delivery wait for a later pass.
int ProcessPushProxyQueueOnce() {
  int accepted = 0;
  QueueScan scan;
  for (int more = QueueScanFirst(scan, GetPushQueueDir(kPushProxyQueueDirName),
                                 kQueueScanPlainSubdirs, "*.REQ");
       more && IsRelayStopping() == 0; more = QueueScanNext(scan)) {
    if (scan.found.isDirectory) continue;
    QueueClaim claim;
    // A file that cannot be claimed is passed over without a log line and met again in the next
    // pass.
    if (claim.Open(scan.queueDir + scan.relativeName) != 1) continue;
    std::string text;
    if (ReadClaimedTextOrSetAside(claim, text, kPpgTag) != 1) continue;
    WapPushQueueFile push;
    ParseWapPushQueueText(text, push);
    // Without a number no attempt could ever succeed, so the file is removed instead of retried.
    if (push.phoneNumber.empty()) {
      RelayDebugLog(kPpgTag, "%s names no phone number: deleted", claim.Path().c_str());
      claim.Complete();
      continue;
    }
    if (!IsPushProxyRetryDue(push.retry)) continue;
    if (DeliverWAPPushViaPAP(push.phoneNumber, push.contentType, push.applicationId, push.data) ==
        1) {
      claim.Complete();
      ++accepted;
      continue;
    }
    // Counts the attempt that just failed, so a first refusal has its first and last time both set
    // to now and cannot be expired.
    const PushRetryState next = NextAttempt(push.retry);
    // Asked after the delivery, not before: a push older than a day, say after a long stop, still
    // gets one more attempt.
    if (IsPushProxyRetryExpired(next)) {
      const std::string queued = claim.Path();
      if (SetAsideQueuedPush(claim) == 1) {
        RelayDebugLog(kPpgTag, "Push to %s refused %u times since %04u-%02u-%02u: kept as %s",
                      push.phoneNumber.c_str(), next.retryCount,
                      static_cast<unsigned>(next.firstAttemptTime.year),
                      static_cast<unsigned>(next.firstAttemptTime.month),
                      static_cast<unsigned>(next.firstAttemptTime.day), claim.Path().c_str());
        continue;
      }
      // The push could not be moved, so it falls through to the rewrite below and stays in the
      // queue with its new retry time.
      RelayDebugLog(kPpgTag, "Cannot set %s aside", queued.c_str());
    }
    if (RewriteClaimedText(claim, ReplacePushRetryLines(text, next)) != 1)
      RelayDebugLog(kPpgTag, "Cannot write the retry lines of %s", claim.Path().c_str());
  }
  QueueScanClose(scan);
  return accepted;
}

void ThreadProcessPPGQ(void*) {
  BeginRelayThread(kPpgTag);
  while (IsRelayStopping() == 0) {
    ProcessPushProxyQueueOnce();
    // A non-zero result means the relay is stopping. Leaving by `break` still reaches
    // EndRelayThread.
    if (SleepUnlessRelayStopping(kPpgPassMs) != 0) break;
  }
  EndRelayThread(kPpgTag);
}

// --- IP notifications ------------------------------------------------------------

bool IsIPNotifyRetryDue(uint32_t retryCount, const LocalTime& lastAttempt) {
  // The wait grows by a minute per attempt: 1 minute after the first, 5 after the fifth, 10 from
  // the tenth on.
  if (retryCount == 0 || lastAttempt.year == 0) return true;
  return HaveMinutesElapsed(std::min(retryCount, kIpNotifyMaxRetryMinutes), lastAttempt) != 0;
}

std::vector<uint8_t> DecodeIPNotifyPushData(std::string_view hex) {
  // Two digits a byte: the digits past the longest push give nothing.
  const std::string bytes =
      PushTextToBytes(hex.substr(0, std::min(hex.size(), 2 * kIpNotifyMaxBytes)));
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

namespace {

// Sends the datagram to port 2948 of the handset's [IPNotify] address.
// Result 1 when one went out.
int SendIPNotification(const IPNotifyQueueFile& push) {
  // The address is looked up for each attempt, so the file need not hold it. A 0 from here does
  // not keep the attempt from being counted.
  std::string ip;
  if (FindIPNotifyEntry(push.phoneNumber, &ip) == 0) {
    RelayDebugLog(kIpTag, "No [IPNotify] address for %s", push.phoneNumber.c_str());
    return 0;
  }
  // Handsets answer to the WAP connectionless port; when another sender
  // holds it without sharing, the datagram goes from any port all the same.
  const std::vector<uint8_t> bytes = DecodeIPNotifyPushData(push.pushData);
  if (SendWapPushDatagram(ip, bytes) == 0) {
    RelayDebugLog(kIpTag, "Cannot send to %s:%u (%s)", ip.c_str(),
                  static_cast<unsigned>(kWapPushPort), push.phoneNumber.c_str());
    return 0;
  }
  const size_t sent = bytes.size();
  RelayDebugLog(kIpTag, "Sent %zu bytes to %s:%u for %s", sent, ip.c_str(),
                static_cast<unsigned>(kWapPushPort), push.phoneNumber.c_str());
  return 1;
}

// Asked before the first attempt too, so a message the recipient no longer has pending is not
// announced at all. Without a message id there is nothing to ask about, and one attempt finishes
// the file.
bool IsIPNotifyFinished(const IPNotifyQueueFile& push) {
  if (!push.messageId.empty() && IsRecipientNoLongerPending(push.originalRecipient, push.messageId))
    return true;
  if (push.retry.retryCount == 0) return false;
  if (push.messageId.empty()) return true;
  // Without a plausible first time the age is not judged: SecondsSince could return its maximum
  // and the file would be dropped at once.
  return push.retry.firstAttemptTime.year > 2000 &&
         SecondsSince(push.retry.firstAttemptTime) > int64_t{kIpNotifyLifetimeMinutes} * 60;
}

}  // namespace

// A datagram brings no answer, so a sent file is not completed here; it gets its retry lines and a
// later pass decides. With a message id it is sent again after 1 minute, then 2, until
// IsIPNotifyFinished says so; without one it is deleted when next due.
int ProcessIPNotifyQueueOnce() {
  int sent = 0;
  QueueScan scan;
  for (int more = QueueScanFirst(scan, GetPushQueueDir(kIPNotifyQueueDirName),
                                 kQueueScanPlainSubdirs, "*.IPN");
       more && IsRelayStopping() == 0; more = QueueScanNext(scan)) {
    if (scan.found.isDirectory) continue;
    QueueClaim claim;
    if (claim.Open(scan.queueDir + scan.relativeName) != 1) continue;
    std::string text;
    if (ReadClaimedTextOrSetAside(claim, text, kIpTag) != 1) continue;
    IPNotifyQueueFile push;
    ParseIPNotifyQueueText(text, push);
    // Checked before IsIPNotifyFinished, so the question whether the recipient is still pending is
    // asked only when a retry is due, not in every 2-second pass.
    if (push.retry.retryCount != 0 &&
        !IsIPNotifyRetryDue(push.retry.retryCount, push.retry.lastRetryTime))
      continue;
    if (IsIPNotifyFinished(push)) {
      claim.Complete();
      continue;
    }
    // Adds 1 for a datagram that went out and 0 otherwise; the retry lines are written in both
    // cases.
    sent += SendIPNotification(push);
    // A handset without an address counts as attempted: its file ages out.
    if (RewriteClaimedText(claim, ReplacePushRetryLines(text, NextAttempt(push.retry))) != 1)
      RelayDebugLog(kIpTag, "Cannot write the retry lines of %s", claim.Path().c_str());
  }
  QueueScanClose(scan);
  return sent;
}

void ThreadProcessIPNotifyQ(void*) {
  BeginRelayThread(kIpTag);
  // The flag is tested before each pass and again by the sleep, so a stop during the pause ends
  // the thread without another pass.
  while (IsRelayStopping() == 0) {
    ProcessIPNotifyQueueOnce();
    if (SleepUnlessRelayStopping(kIpNotifyPassMs) != 0) break;
  }
  EndRelayThread(kIpTag);
}

// Retrieval of announced MMS (mms_retrieval.h): queue files read and
// advanced, the direct fetch, the m-notifyresp-ind, the hand-over to the
// store or the relay, and the directory's pass loop.
#include "gateway/inbound/mms_retrieval.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "core/base/data_dirs.h"
#include "core/base/day_counters.h"
#include "core/base/debug_log.h"
#include "core/base/fetch_rule.h"
#include "core/base/http_client.h"
#include "core/base/http_post.h"
#include "core/base/library_binding.h"
#include "core/base/link_error_file.h"
#include "core/base/recipients.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "core/base/thread_table.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/alerts.h"
#include "core/queue/queue_file.h"
#include "core/wsp/wsp_header_scan.h"
#include "gateway/inbound/mms_routing.h"
#include "gateway/inbound/received_mms.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"

namespace {

constexpr const char* kRealm = "ThreadProcessInboundMMS";
constexpr size_t kMaxQueueFileBytes = 64 * 1024;
constexpr size_t kMaxNotificationBytes = 1024;
constexpr size_t kMaxTo = 149;
constexpr size_t kMaxModemName = 249;
constexpr size_t kMaxContentLocation = 249;
constexpr size_t kMaxResponseBytes = 2048;
constexpr uint32_t kMaxRetryWaitMinutes = 15;
constexpr time_t kNotificationLifeSeconds = 1440 * 60;
constexpr uint32_t kNotifyAnswerSeconds = 1800;
constexpr uint32_t kFetchedPauseMs = 1000;
constexpr uint32_t kIdlePauseMs = 2000;
constexpr const char* kMmsUrlKey = "MMSURL";
constexpr unsigned kMmsUrlSize = 250;

// 14 digits yyyymmddhhmmss, else 2000-01-01 00:00:00 (the queue's reader
// would take the first 14 digits of a longer text; here that is no time).
LocalTime ParseTime14(std::string_view text) {
  LocalTime t;
  ParseTimeStamp(text.size() == 14 ? std::string(text).c_str() : "", t);
  return t;
}

std::string FormatTime14(const LocalTime& t) {
  char text[15];
  FormatTimeStamp(t, text);
  return text;
}

std::string_view SkipLeadingBlanks(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

// The key lines of a queue file's section: those after the line "[MMSINQ]"
// (blanks before it allowed, case ignored) up to the next line that begins
// with "[".  The reader and the retry writer both go by it.
struct QueueSection {
  bool found = false;
  size_t first = 0;  // the line after "[MMSINQ]"
  size_t end = 0;    // the line that ends the section, or the number of lines
};

QueueSection FindQueueSection(const std::vector<std::string_view>& lines) {
  QueueSection section;
  size_t at = 0;
  while (at < lines.size() && !EqualsNoCase(SkipLeadingBlanks(lines[at]), kMmsInQueueSection)) ++at;
  if (at == lines.size()) return section;
  section.found = true;
  section.first = ++at;
  while (at < lines.size() && !StartsWithNoCase(lines[at], "[")) ++at;
  section.end = at;
  return section;
}

// Hex digit pairs to bytes; a single last digit gives a byte with that high
// nibble; reading stops at the first byte that is no hex digit.
std::vector<unsigned char> DecodeHexText(std::string_view text, size_t limit) {
  std::vector<unsigned char> bytes;
  for (size_t i = 0; i < text.size() && IsHexDigit(text[i]) && bytes.size() < limit; i += 2) {
    int high = HexDigitValue(static_cast<unsigned char>(text[i]));
    int low = i + 1 < text.size() && IsHexDigit(text[i + 1])
                  ? HexDigitValue(static_cast<unsigned char>(text[i + 1]))
                  : 0;
    bytes.push_back(static_cast<unsigned char>(high << 4 | low));
    if (i + 1 >= text.size() || !IsHexDigit(text[i + 1])) break;
  }
  return bytes;
}

// A value from a file that goes into a path, a request or a log line: no
// control bytes, at most `limit` characters.
std::string CleanText(std::string_view text, size_t limit) {
  std::string out;
  for (char c : text.substr(0, limit)) {
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out;
}

std::string LinkKey(const std::string& link, const char* key, unsigned size) {
  if (link.empty()) return "";
  return CleanText(
      ReadSettingText(SettingsFile::kTolva, MakeLinkSectionName(link).c_str(), key, "", size),
      size - 1);
}

// --- The retrieval of one message ------------------------------------------

struct Attempt {
  bool retry = false;
  bool giveUp = false;
  bool countFetched = false;
  HttpResult fetch;  // holds the message while it is handed on
  std::string_view message;
};

// Links that were told once that the WAP gateway path is not available.
std::mutex gToldLock;
std::set<std::string> gToldLinks;

// The debug log hears it once a link; the link's status shows it whenever
// nothing else is there (its login clears the status, a failure's text is
// never covered, and a backup link does not take over for the note).
void ReportWapGatewayUnavailable(const std::string& link) {
  WriteLinkStatusNote(link.c_str(), kWapGatewayUnavailableNote);
  {
    std::lock_guard<std::mutex> hold(gToldLock);
    if (!gToldLinks.insert(link).second) return;
  }
  DebugLog(kRealm,
           "Retrieval through the WAP gateway of %s is not available (no GPRS dial-up or WSP on "
           "this system); its notifications are retried",
           link.c_str());
}

void FetchDirect(const std::string& url, const std::atomic<int>& stop, Attempt& attempt) {
  if (RetrieveOutsideURL(url, kMaxRetrievedMmsBytes, &stop, attempt.fetch) == 0) {
    if (attempt.fetch.errorText.rfind("Fetch refused for ", 0) == 0) {
      // The rule will not change its mind within the day.
      attempt.giveUp = true;
      return;
    }
    attempt.retry = true;
    // A 4xx says the server has no such message for us; a 5xx is the
    // server's own trouble, which passes: that is retried like no answer.
    const int status = attempt.fetch.statusCode;
    if (status >= 400 && status <= 499) attempt.giveUp = true;
    return;
  }
  if (!StartsWithNoCase(attempt.fetch.contentType, kMmsContentType)) {
    DebugLog(kRealm, "MMS Content Server returned invalid content type %s",
             CleanText(attempt.fetch.contentType, 99).c_str());
    attempt.giveUp = true;
    attempt.countFetched = true;
    return;
  }
  attempt.message = attempt.fetch.Body();
}

// The m-notifyresp-ind to `mmsUrl` ("host[:port]/path", a leading scheme
// removed); the answer is read and dropped.
void SendNotifyResponse(std::string mmsUrl, const std::vector<unsigned char>& pdu,
                        const std::atomic<int>& stop) {
  if (StartsWithNoCase(mmsUrl, "http://"))
    mmsUrl.erase(0, 7);
  else if (StartsWithNoCase(mmsUrl, "https://"))
    mmsUrl.erase(0, 8);
  size_t slash = mmsUrl.find('/');
  if (slash == std::string::npos) slash = mmsUrl.find('\\');
  const std::string hostPort = mmsUrl.substr(0, slash);
  const std::string path = slash == std::string::npos ? "" : mmsUrl.substr(slash + 1);
  std::string host;
  int port = 80;
  SplitHostPort(hostPort, host, port);
  if (host.empty() || port <= 0 || port > 65535) return;
  HttpPost post;
  post.url = "http://" + hostPort + "/" + path;
  post.http10 = true;
  post.contentType = kMmsContentType;
  post.headers = {{"Host", hostPort},
                  {"Content-length", ""},
                  {"Content-type", ""},
                  {"Accept", kMmsContentType}};
  post.body = {std::string_view(reinterpret_cast<const char*>(pdu.data()), pdu.size())};
  post.idleSeconds = kNotifyAnswerSeconds;
  post.totalSeconds = kNotifyAnswerSeconds;
  post.stop = &stop;
  DebugHexDump(kRealm, pdu.data(), pdu.size());
  HttpResult answer;
  PostToService(post, answer);
  if (answer.response) {
    DebugHexDump(kRealm, answer.Text(), answer.length);
  } else if (IsHttpConnectFailure(answer.errorText)) {
    DebugLog(kRealm, "Unable to connect to %s for the notification response", hostPort.c_str());
  }
}

// Stores or routes a fetched message.  Sets the flags as the outcome asks.
void HandOver(const MmsNotificationQueue& queue, std::string route, Attempt& attempt) {
  AddCounter(kCounterMmsInModem, 1);
  const auto* bytes = reinterpret_cast<const unsigned char*>(attempt.message.data());
  CheckEmbedSenderAddress(bytes, 0, attempt.message.size(), route);
  attempt.countFetched = true;
  if (route.empty()) {
    if (ParseInboundMMS(queue.to, queue.notification.data(), queue.notification.size(), bytes, 0,
                        attempt.message.size()) == 0) {
      WriteDebugLog(kRealm, "ParseInboundMMS failed");
      attempt.giveUp = true;
    }
    return;
  }
  if (RouteInboundMMSToVASP(route, queue.to, queue.notification.data(), queue.notification.size(),
                            bytes, 0, attempt.message.size()) == 0) {
    attempt.retry = true;
    attempt.countFetched = false;
  }
}

int ReadAll(SharedFile& file, std::string& text) {
  text.clear();
  char chunk[4096];
  for (;;) {
    long n = ReadShared(file, chunk, sizeof chunk);
    if (n < 0) return 0;
    if (n == 0) return 1;
    text.append(chunk, static_cast<size_t>(n));
    if (text.size() > kMaxQueueFileBytes) return 0;
  }
}

int RewriteFile(SharedFile& file, const std::string& text) {
  if (SeekShared(file, 0, 0) != 0) return 0;
  if (WriteShared(file, text.data(), text.size()) != static_cast<long>(text.size())) return 0;
  return TruncateShared(file, static_cast<int64_t>(text.size()));
}

std::string WithExtension(const std::string& path, const char* ext) {
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                         ? path.substr(0, dot)
                         : path;
  return stem + "." + ext;
}

// Directories that have a live thread in this process.
std::mutex gServedLock;
std::set<std::string> gServedDirs;

}  // namespace

int ParseMmsNotificationQueue(std::string_view text, MmsNotificationQueue& out) {
  out = MmsNotificationQueue{};
  out.lastRetryTime = ParseTime14({});
  out.firstAttemptTime = ParseTime14({});
  const std::vector<std::string_view> lines = SplitLines(text);
  const QueueSection section = FindQueueSection(lines);
  if (!section.found) return 0;
  for (size_t at = section.first; at < section.end; ++at) {
    std::string_view line = SkipLeadingBlanks(lines[at]);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    if (EqualsNoCase(key, "To"))
      out.to = CleanText(value, kMaxTo);
    else if (EqualsNoCase(key, "ModemName"))
      out.modemName = CleanText(value, kMaxModemName);
    else if (EqualsNoCase(key, "ContentLocation"))
      out.contentLocation = CleanText(value, kMaxContentLocation);
    else if (EqualsNoCase(key, "Notification"))
      out.notification = DecodeHexText(value, kMaxNotificationBytes);
    else if (EqualsNoCase(key, "RetryCount"))
      out.retryCount = ParseLeadingNumber(std::string(value).c_str());
    else if (EqualsNoCase(key, "LastRetryTime"))
      out.lastRetryTime = ParseTime14(value);
    else if (EqualsNoCase(key, "FirstAttemptTime"))
      out.firstAttemptTime = ParseTime14(value);
  }
  return 1;
}

std::string AdvanceMmsQueueRetry(std::string_view text, const LocalTime& now) {
  MmsNotificationQueue queue;
  ParseMmsNotificationQueue(text, queue);
  // Where the new lines go: the section's first "RetryCount=" line, else the
  // line that ends the section, else the end.  The section is found as the
  // reader finds it, so the count written is the one read back.
  size_t cut = text.size();
  const std::vector<std::string_view> lines = SplitLines(text);
  const QueueSection section = FindQueueSection(lines);
  if (section.found) {
    size_t at = section.first;
    while (at < section.end && !StartsWithNoCase(SkipLeadingBlanks(lines[at]), "RetryCount=")) ++at;
    if (at < lines.size()) cut = static_cast<size_t>(lines[at].data() - text.data());
  }
  std::string out(text.substr(0, cut));
  // A last line without its line feed: a CR already there would otherwise
  // stay in the line and change what it says.
  if (!out.empty() && out.back() == '\r') out += '\n';
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  const uint32_t count = queue.retryCount + 1;
  if (count == 1) out += "FirstAttemptTime=" + FormatTime14(now) + "\r\n";
  out += "RetryCount=" + std::to_string(count) + "\r\nLastRetryTime=" + FormatTime14(now) + "\r\n";
  return out;
}

std::vector<unsigned char> BuildNotifyResponse(const unsigned char* notification, size_t length,
                                               bool rejected) {
  std::vector<unsigned char> pdu = {0x8C, 0x83};
  unsigned char field[kMaxResponseBytes];
  size_t got = 0;
  if (FindMmsHeaderField(notification, length, 0x98, field, &got, kMaxResponseBytes - 16)) {
    pdu.insert(pdu.end(), field, field + got);
  } else {
    static constexpr unsigned char kUnknown[] = {0x98, 'u', 'n', 'k', 'n', 'o', 'w', 'n', 0};
    pdu.insert(pdu.end(), std::begin(kUnknown), std::end(kUnknown));
  }
  if (FindMmsHeaderField(notification, length, 0x8D, field, &got,
                         kMaxResponseBytes - 4 - pdu.size())) {
    pdu.insert(pdu.end(), field, field + got);
  } else {
    pdu.insert(pdu.end(), {0x8D, 0x90});
  }
  pdu.insert(pdu.end(), {0x95, static_cast<unsigned char>(rejected ? 0x82 : 0x81), 0x91, 0x80});
  return pdu;
}

MmsQueueOutcome ProcessMmsQueueFile(const std::string& dir, const std::string& fileName,
                                    const std::atomic<int>& stop, int& fetched) {
  const std::string path = dir + fileName;
  SharedFile file;
  if (!OpenSharedAsListed(path, kAccessRead | kAccessWrite, kShareRead, Disposition::kOpenExisting,
                          file)) {
    return MmsQueueOutcome::kSkipped;
  }
  std::string text;
  MmsNotificationQueue queue;
  if (!ReadAll(file, text)) return MmsQueueOutcome::kSkipped;
  const bool readable = ParseMmsNotificationQueue(text, queue) == 1;

  // Timing: a file that failed before waits n minutes after its n-th
  // failure (15 at most); a day after its first failure it has one last try.
  Attempt attempt;
  bool expired = false;
  if (queue.retryCount > 0) {
    const time_t now = GetClockSeconds();
    const time_t first = FromLocalTime(queue.firstAttemptTime);
    if (queue.firstAttemptTime.year > 2000 && first != -1 &&
        now > first + kNotificationLifeSeconds) {
      expired = true;
    } else {
      const time_t last = FromLocalTime(queue.lastRetryTime);
      const time_t wait =
          60 * static_cast<time_t>(std::min(queue.retryCount, kMaxRetryWaitMinutes));
      if (last != -1 && now < last + wait) return MmsQueueOutcome::kWaiting;
    }
  }
  DebugLog(kRealm, "Processing %s...", fileName.c_str());

  std::string mmsUrl;
  if (!readable) {
    WriteDebugLog(kRealm, "No [MMSINQ] section: given up");
    attempt.giveUp = true;
  } else if (!queue.contentLocation.empty()) {
    // Only a link has an MMS server to acknowledge to: a notification that
    // came from no link (a datagram from an MMS server) reads no key and is
    // fetched unanswered.
    mmsUrl = LinkKey(queue.modemName, kMmsUrlKey, kMmsUrlSize);
    const std::string route = ResolveMmsRoute(LinkKey(queue.modemName, "MMSRouting", 150));
    // The WAP gateway is a way only Lusk offers: without Lusk its key is not
    // read, and the message is fetched directly like any other.
    if (LoadWAPLibrary() != nullptr && !LinkKey(queue.modemName, "WAPGatewayIP", 100).empty()) {
      ReportWapGatewayUnavailable(queue.modemName);
      attempt.retry = true;
    } else {
      FetchDirect(queue.contentLocation, stop, attempt);
    }
    if (!attempt.retry && !attempt.giveUp) HandOver(queue, route, attempt);
    if (attempt.countFetched) ++fetched;
    // A day is over: whatever failed now is final.  A message that came is
    // a success, stored or routed and acknowledged as retrieved, never also
    // reported rejected.
    if (expired && attempt.retry) {
      attempt.retry = false;
      attempt.giveUp = true;
      mmsUrl.clear();  // nothing was retrieved to report on now
    }
    if (!attempt.retry && !mmsUrl.empty()) {
      SendNotifyResponse(
          mmsUrl,
          BuildNotifyResponse(queue.notification.data(), queue.notification.size(), attempt.giveUp),
          stop);
    }
  }

  if (!attempt.retry && !attempt.giveUp) {
    TruncateShared(file, 0);
    DeleteHeldFile(file);
    return MmsQueueOutcome::kDone;
  }
  if (!attempt.giveUp) {
    RewriteFile(file, AdvanceMmsQueueRetry(text, GetClockLocalTime()));
    return MmsQueueOutcome::kRetry;
  }
  char alert[600];
  std::snprintf(alert, sizeof alert, "MMS Message could not be retrieved.  URL = %s; Modem = %s",
                queue.contentLocation.c_str(), queue.modemName.c_str());
  file.Close();
  RaiseAlert(kAlertWarning, alert);
  RenameSharedFile(path, WithExtension(path, kMmsInQueueBadExtension), true);
  return MmsQueueOutcome::kGivenUp;
}

int ReserveInboundMmsDir(const std::string& linkName) {
  const std::string dir = GetMMSInQueueDir(linkName);
  std::lock_guard<std::mutex> hold(gServedLock);
  return gServedDirs.insert(dir).second ? 1 : 0;
}

void ReleaseInboundMmsDir(const std::string& linkName) {
  const std::string dir = GetMMSInQueueDir(linkName);
  std::lock_guard<std::mutex> hold(gServedLock);
  gServedDirs.erase(dir);
}

int RunInboundMmsRetrieval(const std::string& linkName, const std::atomic<int>& stop,
                           bool reserved) {
  const std::string dir = GetMMSInQueueDir(linkName);
  if (!reserved && ReserveInboundMmsDir(linkName) == 0) return 0;
  // Held for the thread's life: others may read it, nobody may delete it,
  // so the starter's delete attempt fails exactly while this thread lives.
  SharedFile lock;
  int result = 0;
  if (OpenShared(dir + kMmsInQueueLockName, kAccessRead | kAccessWrite, kShareRead,
                 Disposition::kCreateAlways, lock)) {
    result = 1;
    const bool debug2 = ReadSettingBool(SettingsFile::kTolva, "TOLVA", "Debug2", false);
    while (stop.load() == 0) {
      if (debug2) WriteDebugLog(kRealm, "Begin scan loop");
      int fetched = 0;
      std::vector<FoundFile> files;
      FindFiles(dir, kMmsInQueueMask, files);
      for (const FoundFile& found : files) {
        if (stop.load() != 0) break;
        if (!found.isDirectory) ProcessMmsQueueFile(dir, found.name, stop, fetched);
      }
      if (debug2) WriteDebugLog(kRealm, "End scan loop");
      SleepUnlessStopping(fetched > 0 ? kFetchedPauseMs : kIdlePauseMs, stop);
    }
    DeleteHeldFile(lock);
    lock.Close();
  } else {
    DebugLog(kRealm, "Cannot hold %s%s: another thread serves the directory", dir.c_str(),
             kMmsInQueueLockName);
  }
  ReleaseInboundMmsDir(linkName);
  return result;
}

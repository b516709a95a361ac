// Retrieval over HTTP (see mms_retrieval.h).
#include "relay/web/mms_retrieval.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

#include "core/base/http_exchange.h"
#include "core/base/placeholders.h"
#include "core/base/request_path.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "core/base/time_utils.h"
#include "core/queue/queue_dirs.h"
#include "core/wsp/content_extensions.h"
#include "core/wsp/wsp_primitives.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "relay/content/content_adaptation.h"
#include "relay/content/handset_profiles.h"
#include "relay/content/mms_version_stamp.h"
#include "relay/content/text_templates.h"
#include "relay/core/addressing.h"
#include "relay/core/handset_notifications.h"
#include "relay/core/message_store.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_settings.h"
#include "relay/web/relay_handlers.h"
#include "relay/web/relay_http.h"
#include "relay/web/wap_headers.h"

namespace {

constexpr char kTag[] = "ProcessRetrieveRequest";
constexpr char kMmsType[] = "application/vnd.wap.mms-message";
constexpr char kWmlType[] = "text/vnd.wap.wml";
constexpr size_t kBlockSize = 16 * 1024;
// A relative name longer than this addresses nothing in the store.
constexpr size_t kMaxRelativeName = 261;
constexpr uint32_t kRefusalDelayMs = 5000;

// Opens a regular file for reading (its name found ignoring case, as the
// store's names are).  Result 1, or 0 with `file` closed.
int OpenRegularFile(const std::string& path, unsigned share, SharedFile& file) {
  if (OpenShared(path, kAccessRead, share, Disposition::kOpenExisting, file) != 1) return 0;
  struct stat info = {};
  if (fstat(file.Fd(), &info) == 0 && S_ISREG(info.st_mode)) return 1;
  file.Close();
  return 0;
}

// A compact name and its query "I447700900123" as the full store name with
// its "id=" query ("I" standing for "+").
bool ExpandCompactName(std::string_view name, std::string_view rest, std::string& out) {
  std::string storeName;
  if (!ExpandCompactStoreName(name, storeName)) return false;
  out = storeName + ".mms?id=";
  if (!rest.empty() && rest[0] == 'I') {
    out += '+';
    rest.remove_prefix(1);
  }
  out.append(rest);
  return true;
}

void AnswerNotFound(const RelayRequest& request, const RetrievalTarget& target) {
  HttpAnswer notFound(AnswerStatusLine(request.http11, "404 Not Found"));
  const std::string answer = notFound.ContentLength(0).KeepAlive(request.keepAlive).Head();
  WriteRelayDebugLog(kTag, answer.c_str());
  SendData(request.socket, request.tls, answer.data(), answer.size());
  WriteRelayLog("MMSRETRIEVE", request.client, "", target.recipient, target.relativeName, "FAILED",
                0);
}

// Whether the request is the message's recipient (or the relay's own
// address asking without one), by the record at `record`.
bool RecipientMatches(const RelayRequest& request, const RetrievalTarget& target,
                      const std::string& record) {
  char own[1025] = {};
  MirelIniGetProfileString("MIREL", "IPAddress", "127.0.0.1", own, sizeof own);
  if (EqualsNoCase(request.client, own) != 0 && target.recipient.empty()) return true;
  if (target.recipient.empty()) return false;
  char status[64] = {};
  IniFileGetProfileString(record.c_str(), "Recipient Status", RecordKey(target.recipient).c_str(),
                          "", status, sizeof status);
  if (status[0] == '\0') return false;
  WriteRelayDebugLog(kTag, "got recipient match");
  if (gRelaySettings.msisdnHeaderRequiredForReceive == 0) return true;
  WriteRelayDebugLog(kTag, "MSISDNHeaderRequiredForReceive=Yes");
  std::string number;
  if (gRelaySettings.msisdnHeader.empty() ||
      CheckMsisdnHeaderGateway(request.client.c_str()) != 1 ||
      ParseMsisdnHeader(std::string_view(request.text).substr(0, request.headerLength),
                        gRelaySettings.msisdnHeader, number, 500) == 0) {
    WriteRelayDebugLog(kTag, "MSISDN Header required for authentication to allow message delivery");
    return false;
  }
  ConvertMsisdnToInternational(number);
  auto tail = [](std::string_view text) {
    return text.size() > 6 ? text.substr(text.size() - 6) : text;
  };
  if (EqualsNoCase(tail(number), tail(target.recipient)) == 0) {
    WriteRelayDebugLog(kTag, "MSISDN Header required for authentication to allow message delivery");
    return false;
  }
  return true;
}

// How the recipient check went.
enum class RecipientCheck {
  kAllowed,
  kRefused,   // a stranger: answered as not found after the pause
  kNoRecord,  // the file's message has no record: nothing of it is served
};

// The recipient check of a file of `kind` that belongs to the message
// `messageName`.  It fails closed: a file of a message whose record cannot
// be found is never served.  A part file of a web view may be fetched
// without a recipient (the pages link their parts without one); with one,
// it is checked like the rest.
RecipientCheck CheckRetrievalRecipient(const RelayRequest& request, const RetrievalTarget& target,
                                       StoreFileKind kind, const std::string& messageName) {
  if (kind == StoreFileKind::kIndex) return RecipientCheck::kAllowed;
  const std::string record = GetStoredMessageRecordPath(messageName);
  RelayDebugLog(kTag, "Checking record %s", record.c_str());
  if (record.empty() || !IsRegularFile(ResolvePath(record))) return RecipientCheck::kNoRecord;
  if (gRelaySettings.msisdnMatchRequiredForReceive == 0) return RecipientCheck::kAllowed;
  if (kind == StoreFileKind::kPart && target.recipient.empty()) return RecipientCheck::kAllowed;
  return RecipientMatches(request, target, record) ? RecipientCheck::kAllowed
                                                   : RecipientCheck::kRefused;
}

// The WML deck that answers a web view's reply; every value escaped.
void AnswerReply(const RelayRequest& request, const RetrievalTarget& target, bool queued) {
  std::string deck =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
      "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\"\r\n"
      "  \"http://www.wapforum.org/DTD/wml_1.1.xml\">\r\n<wml>\r\n";
  if (queued) {
    deck += "<card title=\"Reply Sent\">\r\n<p>\r\nReply Sent<br/><br/>\r\n";
  } else {
    deck +=
        "<card title=\"Reply Not Sent\">\r\n<p>\r\nError sending reply.  Recipient may have "
        "exceeded message quota.<br/><br/>\r\n";
  }
  deck += "<anchor>Back\r\n<go href=\"/" + XmlEscape(target.relativeName, true) +
          "\" method=\"get\" accept-charset=\"utf-8\">\r\n<postfield name=\"id\" value=\"" +
          XmlEscape(target.recipient, true) +
          "\"/>\r\n</go>\r\n</anchor><br/>\r\n</p>\r\n</card>\r\n</wml>\r\n";
  HttpAnswer answer(AnswerStatusLine(request.http11, "200 OK"));
  answer.KeepAlive(request.keepAlive).Line("Content-Type: text/vnd.wap.wml");
  const std::string bytes = answer.ContentLength(deck.size()).Build(deck);
  SendData(request.socket, request.tls, bytes.data(), bytes.size());
}

std::string ExtensionOf(std::string_view name) {
  const size_t slash = name.find_last_of('/');
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return std::string(name.substr(dot + 1));
}

std::string ContentTypeOf(std::string_view name) {
  const std::string extension = ExtensionOf(name);
  if (extension.empty()) return kMmsType;
  std::string type = FindContentTypeForExtensionIn(MirelTypeIniPath(), extension);
  return type.empty() ? "application/" + extension : type;
}

// What a request's answer sends: `head` (the first bytes, possibly changed)
// and then the file from `tailOffset` on.
struct Body {
  std::string head;
  int64_t tailOffset = 0;
  uint64_t size = 0;
};

// The file as it stands.
Body WholeFileBody(SharedFile& file) {
  Body body;
  const int64_t size = SizeShared(file);
  body.size = size > 0 ? static_cast<uint64_t>(size) : 0;
  return body;
}

// The message with its first block fitted to `version`.  Result the bytes
// taken out.
size_t VersionedBody(SharedFile& file, uint8_t version, Body& body) {
  body = WholeFileBody(file);
  if (version == 0) return 0;
  std::string block(kBlockSize, '\0');
  SeekShared(file, 0, 0);
  const long got = ReadShared(file, block.data(), block.size());
  if (got <= 0) return 0;
  block.resize(static_cast<size_t>(got));
  const size_t removed = StripMmsFieldsForVersion(block, version);
  if (StampMmsVersionField(block, version) == 1) {
    RelayDebugLog(kTag, "MMS Version %s", MmsVersionText(version));
  }
  body.head = std::move(block);
  body.tailOffset = got;
  body.size -= removed;
  return removed;
}

// Sends `header` and bytes `first`..`last` of `body`.  Result 1 when all
// went out; between pieces the peer must still be there (a handset that
// hangs up at once after the last byte did get everything).
int SendBodyRange(Socket s, void* tls, SharedFile& file, const Body& body, std::string header,
                  uint64_t first, uint64_t last) {
  std::string buffer = std::move(header);
  uint64_t at = first;
  auto flush = [&](bool more = true) {
    if (buffer.empty()) return 1;
    if (SendData(s, tls, buffer.data(), buffer.size()) != 1) {
      const int error = errno;
      RelayDebugLog("SendAFile", "Error %08X (%u) sending response", static_cast<unsigned>(error),
                    static_cast<unsigned>(error));
      return 0;
    }
    buffer.clear();
    return more ? IsSocketAlive(s) : 1;
  };
  if (body.size == 0 || last < first) return flush(false);
  while (at <= last && at < body.head.size()) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(
        {last - at + 1, body.head.size() - at, kBlockSize - std::min(buffer.size(), kBlockSize)}));
    if (take == 0) {
      if (flush() != 1) return 0;
      continue;
    }
    buffer.append(body.head, static_cast<size_t>(at), take);
    at += take;
    if (buffer.size() >= kBlockSize && flush(at <= last) != 1) return 0;
  }
  if (at <= last) {
    const int64_t fileAt = body.tailOffset + static_cast<int64_t>(at - body.head.size());
    if (SeekShared(file, fileAt, 0) != fileAt) return 0;
    std::string block;
    while (at <= last) {
      const size_t room = buffer.size() < kBlockSize ? kBlockSize - buffer.size() : 0;
      if (room == 0) {
        if (flush() != 1) return 0;
        continue;
      }
      const size_t want = static_cast<size_t>(std::min<uint64_t>(room, last - at + 1));
      block.resize(want);
      const long got = ReadShared(file, block.data(), want);
      if (got <= 0) break;  // the file became shorter: send what there is
      buffer.append(block, 0, static_cast<size_t>(got));
      at += static_cast<uint64_t>(got);
      if (buffer.size() >= kBlockSize && flush(at <= last) != 1) return 0;
    }
  }
  if (flush(false) != 1) return 0;
  return at > last ? 1 : 0;
}

std::string ETagLine(int64_t modified) {
  const LocalTime t = ToLocalTime(static_cast<time_t>(modified));
  char line[64];
  std::snprintf(line, sizeof line, "ETag: \"%04u%02u%02u%02u%02u%02u:0\"", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  return line;
}

// Sends the header lines, each logged.
// The head of an answer: its status line and then each header line that is
// not empty, every one also written to the debug log.
std::string Lines(const std::string& statusLine, std::initializer_list<std::string> lines) {
  WriteRelayDebugLog(kTag, statusLine.c_str());
  HttpAnswer answer(statusLine);
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    WriteRelayDebugLog(kTag, line.c_str());
    answer.Line(line);
  }
  return answer.Head();
}

// Opens the profile document the request's handset is known by, or leaves
// `profile` closed.
void OpenHandsetProfile(const RelayRequest& request, SharedFile& profile) {
  const std::string_view headers = std::string_view(request.text).substr(0, request.headerLength);
  const std::string url = ReadProfileHeader(headers);
  std::string path;
  if (StartsWithNoCase(url, "http://") != 0 || StartsWithNoCase(url, "https://") != 0) {
    path = GetLocalUaProfFile(url);
  } else {
    path = GetUaProfFileForUserAgent(ReadUserAgentHeader(headers));
  }
  if (path.empty() || !IsRegularFile(path)) return;
  RelayDebugLog(kTag, "Using profile %s", path.c_str());
  OpenShared(path, kAccessRead, kShareRead | kShareWrite | kShareDelete, Disposition::kOpenExisting,
             profile);
}

// What the answer to a found file is made of.
struct ServedFile {
  std::string path;
  std::string contentType;
  std::string lastModified;  // the header line
  std::string etag;          // the header line
  int64_t modified = -1;
  bool versioned = false;
};

// How the answer went.
struct Sent {
  bool ok = true;         // nothing failed
  bool complete = false;  // the whole message went out
};

// The 304, 206, 416 or 200 answer to a request for a found file.
Sent SendFoundAnswer(const RelayRequest& request, std::string_view headers, SharedFile& file,
                     const Body& body, const ServedFile& found, bool head) {
  const bool http11 = request.http11;
  const std::string now = "Date: " + FormatHttpDateFromLocal(GetLocalTimeNow());
  const std::string close = request.keepAlive ? "" : "Connection: close";
  const std::string ims = GetRequestHeader(headers, "If-Modified-Since:", 1024);
  const std::string rangeValue = GetRequestHeader(headers, "Range:", 1024);
  Sent sent;
  if (!ims.empty() && found.modified >= 0) {
    LocalTime since;
    ParseHttpDate(ims, &since);
    const time_t sinceSeconds = FromUtcTime(since);
    if (sinceSeconds >= 0 && found.modified <= sinceSeconds) {
      const std::string header =
          Lines(AnswerStatusLine(http11, "304 Not Modified"), {close, found.etag});
      SendData(request.socket, request.tls, header.data(), header.size());
      return sent;
    }
  }
  if (!rangeValue.empty()) {
    ByteRange range;
    const RangeAnswer answer = ParseRangeHeader(rangeValue, body.size, range);
    if (answer == RangeAnswer::kPartial) {
      const std::string header =
          Lines(AnswerStatusLine(http11, "206 Partial Content"),
                {"Content-Type: " + found.contentType, found.lastModified, close, now,
                 "Accept-Ranges: bytes", found.etag,
                 "Content-Range: bytes " + std::to_string(range.first) + "-" +
                     std::to_string(range.last) + "/" + std::to_string(body.size),
                 "Content-Length: " + std::to_string(range.last - range.first + 1)});
      if (head) {
        SendData(request.socket, request.tls, header.data(), header.size());
      } else {
        sent.ok = SendBodyRange(request.socket, request.tls, file, body, header, range.first,
                                range.last) == 1;
        sent.complete = sent.ok && range.last + 1 == body.size;
      }
      return sent;
    }
    if (answer == RangeAnswer::kUnsatisfiable) {
      // The size the range missed, in the form HTTP gives it.
      const std::string header =
          Lines(AnswerStatusLine(http11, "416 Requested Range Exceeds File Size"),
                {close, body.size != 0 ? "Content-Range: bytes */" + std::to_string(body.size) : "",
                 "Accept-Ranges: bytes", found.etag, "Content-Length: 0"});
      SendData(request.socket, request.tls, header.data(), header.size());
      return sent;
    }
  }
  const std::string header = Lines(
      AnswerStatusLine(http11, "200 OK"),
      {"Content-Type: " + found.contentType, found.lastModified, close, "Accept-Ranges: bytes",
       found.etag, now, "Content-Length: " + std::to_string(body.size)});
  if (head) {
    SendData(request.socket, request.tls, header.data(), header.size());
  } else {
    if (found.versioned) {
      RelayDebugLog(kTag, "Sending %s for its recipient's MMS version", found.path.c_str());
    }
    sent.ok = SendBodyRange(request.socket, request.tls, file, body, header, 0,
                            body.size == 0 ? 0 : body.size - 1) == 1;
    sent.complete = sent.ok;
  }
  return sent;
}

}  // namespace

int ParseRetrievalTarget(std::string_view target, const std::string& storeDir,
                         RetrievalTarget& out) {
  out = RetrievalTarget();
  if (!target.empty() && target[0] == '/') target.remove_prefix(1);
  std::string name = UrlDecodeValue(target, false);
  const auto control = std::find_if(name.begin(), name.end(),
                                    [](char c) { return static_cast<unsigned char>(c) <= 0x20; });
  name.erase(control, name.end());
  if (StartsWithNoCase(name, "URL.DB") != 0) name.clear();
  // The path is made plain once, before anything looks at it: "\" read as
  // "/", and every empty step and every step of dots only ("./", "//",
  // "../", decoded from "%2e" and "%2f" or not) dropped, so that what is
  // checked is the file that is opened.  The query keeps its own bytes.
  const size_t mark = name.find('?');
  std::string path;
  if (CleanPathSteps(std::string_view(name).substr(0, mark), path, true) == 0) return 0;
  if (mark != std::string::npos) path.append(name, mark, std::string::npos);
  name = std::move(path);
  if (name.empty() || name[0] == '?') {
    if (IsRegularFile(storeDir + "index.htm")) name.insert(0, "index.htm");
  }
  size_t query = name.find('?');
  if (query != std::string::npos && !IsRegularFile(storeDir + name.substr(0, query))) {
    std::string expanded;
    if (ExpandCompactName(std::string_view(name).substr(0, query),
                          std::string_view(name).substr(query + 1), expanded)) {
      RelayDebugLog(kTag, "Converted request %s to %s", name.c_str(), expanded.c_str());
      name = std::move(expanded);
      out.converted = true;
      query = name.find('?');
    }
  }
  if (query != std::string::npos) {
    const std::string_view q = std::string_view(name).substr(query + 1);
    if (StartsWithNoCase(q, "id=") != 0) {
      out.hasIdQuery = true;
      const std::string_view value = q.substr(3);
      const size_t end = value.find_first_of("?&");
      out.recipient = std::string(value.substr(0, end));
      if (end != std::string_view::npos && value[end] == '&' &&
          StartsWithNoCase(value.substr(end + 1), "replytext=") != 0) {
        const std::string_view reply = value.substr(end + 11);
        out.replyText = std::string(reply.substr(0, reply.find('&')));
      }
    }
    name.resize(query);
  }
  out.relativeName = std::move(name);
  return out.relativeName.size() <= kMaxRelativeName ? 1 : 0;
}

RangeAnswer ParseRangeHeader(std::string_view value, uint64_t size, ByteRange& range) {
  range = ByteRange();
  if (StartsWithNoCase(value, "bytes=") == 0) return RangeAnswer::kWhole;
  size_t p = 6;
  while (p < value.size() && value[p] != '-' && (value[p] < '0' || value[p] > '9')) ++p;
  if (p >= value.size()) return RangeAnswer::kWhole;
  // Numbers saturate: a count beyond any file is just "more than there is".
  auto number = [&](uint64_t& n) {
    bool any = false;
    n = 0;
    while (p < value.size() && value[p] >= '0' && value[p] <= '9') {
      const uint64_t digit = static_cast<uint64_t>(value[p] - '0');
      n = n > (UINT64_MAX - digit) / 10 ? UINT64_MAX : n * 10 + digit;
      any = true;
      ++p;
    }
    return any;
  };
  if (value[p] == '-') {
    ++p;
    uint64_t count = 0;
    if (!number(count)) return RangeAnswer::kWhole;
    if (size == 0 || count == 0) return RangeAnswer::kUnsatisfiable;
    range.first = count >= size ? 0 : size - count;
    range.last = size - 1;
    return RangeAnswer::kPartial;
  }
  uint64_t first = 0;
  number(first);
  uint64_t last = UINT64_MAX;
  if (p < value.size() && value[p] == '-') {
    ++p;
    uint64_t given = 0;
    if (number(given)) last = given;
  } else {
    return RangeAnswer::kWhole;  // "bytes=5" is no range
  }
  if (last < first) return RangeAnswer::kWhole;
  if (size == 0 || first >= size) return RangeAnswer::kUnsatisfiable;
  range.first = first;
  range.last = std::min(last, size - 1);
  return RangeAnswer::kPartial;
}

int SendAFile(Socket s, void* tls, SharedFile& file, std::string_view header) {
  SeekShared(file, 0, 0);
  const Body body = WholeFileBody(file);
  return SendBodyRange(s, tls, file, body, std::string(header), 0,
                       body.size == 0 ? 0 : body.size - 1);
}

int SendMMSFileSetVersion(Socket s, void* tls, SharedFile& file, std::string header,
                          uint8_t version) {
  Body body;
  const size_t removed = VersionedBody(file, version, body);
  if (removed != 0) {
    RelayDebugLog(kTag, "Stripped unsupported header for MMS Version %s", MmsVersionText(version));
    const size_t at = header.find("Content-Length:");
    if (at != std::string::npos) {
      header.resize(at);
      header += "Content-Length: " + std::to_string(body.size) + "\r\n\r\n";
      WriteRelayDebugLog(kTag, header.c_str() + at);
    }
  }
  return SendBodyRange(s, tls, file, body, std::move(header), 0,
                       body.size == 0 ? 0 : body.size - 1);
}

void ServeRetrieval(RelayRequest& request) {
  const std::string storeDir = GetMMSDataDir();
  const std::string_view text = request.text;
  const std::string_view headers = text.substr(0, request.headerLength);
  const std::string_view target = CutAbsoluteTarget(GetRequestTarget(text));
  RetrievalTarget wanted;
  const bool head = StartsWithNoCase(text, "HEAD") != 0;
  // Only a message, its web view and the store's index page are served:
  // never a record, a lock, a mark or anything else the store holds.
  std::string messageName;
  const StoreFileKind kind = ParseRetrievalTarget(target, storeDir, wanted) == 1
                                 ? GetStoreFileKind(wanted.relativeName, messageName)
                                 : StoreFileKind::kNone;
  if (kind == StoreFileKind::kNone) {
    RelayDebugLog(kTag, "Not a file of a stored message: %s", wanted.relativeName.c_str());
    AnswerNotFound(request, wanted);
    return;
  }
  const RecipientCheck check = CheckRetrievalRecipient(request, wanted, kind, messageName);
  if (check == RecipientCheck::kNoRecord) {
    RelayDebugLog(kTag, "No record of %s", messageName.c_str());
    AnswerNotFound(request, wanted);
    return;
  }
  if (check == RecipientCheck::kRefused) {
    RelayDebugLog(kTag, "MSISDN does not match message recipient %s", wanted.recipient.c_str());
    SleepMs(kRefusalDelayMs);
    AnswerNotFound(request, wanted);
    return;
  }
  if (!wanted.replyText.empty()) {
    RelayDebugLog(kTag, "replytext = %s", wanted.replyText.c_str());
    AnswerReply(request, wanted,
                SendWebViewReply(wanted.relativeName, wanted.recipient, wanted.replyText));
    return;
  }
  std::string path = storeDir + wanted.relativeName;
  if (EqualsNoCase(ExtensionOf(path), "WML") != 0) {
    const std::string accept = GetRequestHeader(headers, "Accept:", 4096);
    if (FindTextNoCase(accept, kWmlType) == std::string::npos) {
      const std::string htm = path.substr(0, path.size() - 3) + "HTM";
      if (IsRegularFile(htm)) path = htm;
    }
  }
  SharedFile file;
  const unsigned share = kShareRead | kShareWrite | kShareDelete;
  if (OpenRegularFile(path, share, file) != 1) {
    char program[4096] = {};
    GetRealProgramDirectory(program);
    std::string fallback = program;
    if (!fallback.empty() && fallback.back() != '/') fallback += '/';
    fallback += "MIRELDATA/" + wanted.relativeName;
    if (OpenRegularFile(fallback, share, file) != 1) {
      RelayDebugLog(kTag, "File not found %s", path.c_str());
      AnswerNotFound(request, wanted);
      return;
    }
    path = fallback;
  }
  const int64_t modified = ModifiedTimeShared(file);
  const std::string etag = ETagLine(modified);
  const std::string lastModified =
      "Last-Modified: " + FormatHttpDateFromLocal(ToLocalTime(static_cast<time_t>(modified)));
  std::string contentType = ContentTypeOf(path);

  if (gRelaySettings.convertImages != 0) {
    SharedFile profile;
    OpenHandsetProfile(request, profile);
    AdaptationSettings settings;
    settings.scaleToScreen = gRelaySettings.convertScaleToScreen != 0;
    settings.replaceCidInSmil = gRelaySettings.replaceCIDinSMIL != 0;
    if (EqualsNoCase(contentType, kMmsType) != 0) {
      if (profile.IsOpen()) ConvertMMSFileForUAProf(file, &profile, settings);
    } else if (EqualsNoCase(contentType, kWmlType) == 0 &&
               EqualsNoCase(contentType, "text/vnd.wap.wmlscript") == 0 &&
               EqualsNoCase(contentType, "text/html") == 0) {
      ConvertWAPContentFileForUAProf(headers, contentType, path, file,
                                     profile.IsOpen() ? &profile : nullptr, settings);
    }
  }
  SeekShared(file, 0, 0);
  if (EqualsNoCase(contentType, "application/vnd.oma.drm.message") != 0) {
    char line[1025] = {};
    const long got = ReadShared(file, line, sizeof line - 1);
    if (got > 2 && line[0] == '-' && line[1] == '-') {
      std::string_view boundary(line + 2, static_cast<size_t>(got - 2));
      boundary = boundary.substr(0, boundary.find_first_of("\r\n"));
      contentType += "; boundary=\"";
      contentType.append(boundary.substr(0, 1000));
      contentType += '"';
    }
    SeekShared(file, 0, 0);
  }
  if (!head) RelayDebugLog(kTag, "Sending %s", path.c_str());

  // The message as this handset gets it: for a recipient of an MMS, its
  // header fitted to the recipient's version.  Ranges are of that form too,
  // so that the pieces of a resumed download fit together.
  Body body;
  const bool versioned = !wanted.recipient.empty() && EqualsNoCase(contentType, kMmsType) != 0;
  if (versioned) {
    const uint8_t version = GetRecipientMmsVersion(wanted.relativeName, wanted.recipient);
    RelayDebugLog(kTag, "%s", MmsVersionText(version));
    if (VersionedBody(file, version, body) != 0) {
      RelayDebugLog(kTag, "Stripped unsupported header for MMS Version %s",
                    MmsVersionText(version));
    }
  } else {
    body = WholeFileBody(file);
  }
  // A WML page for a recipient: its "@@msisdn@@" filled in.
  const bool wmlPage = wanted.hasIdQuery && EqualsNoCase(contentType, kWmlType) != 0;
  if (wmlPage) {
    std::string page;
    page.resize(static_cast<size_t>(std::min<uint64_t>(body.size, 4u * 1024 * 1024)));
    const long got = ReadShared(file, page.data(), page.size());
    page.resize(got > 0 ? static_cast<size_t>(got) : 0);
    ReplaceAllNoCase(page, "@@msisdn@@", XmlEscape(wanted.recipient, true), SIZE_MAX);
    body.head = std::move(page);
    body.tailOffset = SizeShared(file);
    body.size = body.head.size();
  }

  ServedFile found;
  found.path = path;
  found.contentType = contentType;
  found.lastModified = lastModified;
  found.etag = etag;
  found.modified = modified;
  found.versioned = versioned;
  // A body goes out in several sends: without this the last piece of each
  // answer would wait for the client's delayed acknowledgement.
  SetNoDelay(request.socket, true);
  const Sent sent = SendFoundAnswer(request, headers, file, body, found, head);
  if (!sent.ok) request.keepAlive = false;
  std::string sender;
  if (sent.complete) {
    MarkMessageRetrieved(wanted.relativeName, wanted.recipient, sender, request.text.c_str());
  }
  std::string recipient = wanted.recipient;
  if (!recipient.empty()) NormalizePhoneNumber(sender, recipient);
  WriteRelayLog("MMSRETRIEVE", request.client, head ? "" : sender, recipient, wanted.relativeName,
                sent.ok ? "OK" : "FAILED", body.size);
}

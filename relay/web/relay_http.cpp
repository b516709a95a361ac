// The relay's request reader and answer primitives.
#include "relay/web/relay_http.h"

#include <algorithm>

#include "core/base/http_client.h"
#include "core/base/http_exchange.h"
#include "core/base/http_headers.h"
#include "core/base/http_request_reader.h"
#include "core/base/settings_keys.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_settings.h"
#include "relay/core/relay_threads.h"

namespace {

constexpr char kReadTag[] = "ThreadProcessConnection";
constexpr uint32_t kReadWaitMs = 10000;
constexpr uint32_t kIdleLimitMs = 180000;
// 16 MiB (16777216 bytes), the body limit when neither WebMaxRequestSize nor the relay's message
// size limit is set.
constexpr uint64_t kDefaultBodyLimit = uint64_t{16} << 20;
constexpr uint64_t kSizeLimitMargin = uint64_t{1} << 20;
constexpr uint32_t kDefaultHeaderSeconds = 30;
// 2147483 seconds. ReadRequestLimits multiplies the header seconds by 1000 in 32 bits, so this cap
// keeps the product at 2147483000 or less; uncapped, 4294968 seconds would wrap to 704 ms.
constexpr uint32_t kMaxHeaderSeconds = 0x7FFFFFFFu / 1000;
constexpr uint32_t kDefaultBodySeconds = 20;
constexpr uint32_t kDefaultBodyMinRate = 500;

// A key that parses to 0 takes `def`, so a setting of 0 cannot switch a deadline off; larger
// values are cut to kMaxHeaderSeconds.
uint32_t ReadSeconds(const char* key, uint32_t def) {
  const uint32_t seconds = ParseLeadingNumber(ReadMirelKey(key, "", 40).c_str());
  return std::clamp<uint32_t>(seconds == 0 ? def : seconds, 1, kMaxHeaderSeconds);
}

// The reader's rules for one request of a connection: a kept-alive
// connection, chunked bodies, the limits of `limits`; a later request's
// header clock starts at its first byte, so the connection may idle
// between requests.
HttpReadOptions ReadOptions(const RequestLimits& limits, bool firstRequest, HttpHeaderCheck check,
                            void* checkContext) {
  HttpReadOptions options;
  options.realm = kReadTag;
  options.log = WriteRelayDebugLog;
  options.stopping = IsRelayStopping;
  options.idleMs = kIdleLimitMs;
  options.waitStepMs = kReadWaitMs;
  options.headerTimeoutMs = limits.headerTimeoutMs;
  options.headerClockAtFirstByte = !firstRequest;
  options.body = limits.body;
  options.maxHeaderBytes = limits.maxHeaderBytes;
  options.maxBodyBytes = limits.maxBodyBytes;
  options.chunkedBodies = true;
  // ServeRelayConnection passes RefuseBeforeBody here, with a context on its own stack that
  // outlives each read.
  options.headerCheck = check;
  options.headerCheckContext = checkContext;
  return options;
}

}  // namespace

RequestLimits ReadRequestLimits() {
  RequestLimits limits;
  limits.maxHeaderBytes = kMaxHttpHeaderBytes;
  limits.headerTimeoutMs = ReadSeconds("WebHeaderTimeout", kDefaultHeaderSeconds) * 1000;
  limits.body.baseMs = uint64_t{ReadSeconds("WebBodyTimeout", kDefaultBodySeconds)} * 1000;
  // As with the timeouts, 0 means the default, so the minimum rate cannot be turned off by the
  // setting.
  const uint32_t minRate = ParseLeadingNumber(ReadMirelKey("WebBodyMinRate", "", 40).c_str());
  limits.body.minRate = minRate == 0 ? kDefaultBodyMinRate : minRate;
  limits.maxBodyBytes = ParseLeadingNumber(ReadMirelKey("WebMaxRequestSize", "0", 40).c_str());
  // An explicit WebMaxRequestSize is used as it stands, without the margin. Otherwise the limit
  // follows the message size: 300000 gives 300000 + 1048576 = 1348576 bytes.
  if (limits.maxBodyBytes == 0) {
    limits.maxBodyBytes = gRelaySettings.mmsMessageSizeLimit != 0
                              ? gRelaySettings.mmsMessageSizeLimit + kSizeLimitMargin
                              : kDefaultBodyLimit;
  }
  return limits;
}

// FindHttpHeaderEnd gives 0 when the block has no end yet; the whole text then counts as header,
// so lookups also work on a partial request.
size_t RequestHeaderLength(std::string_view request) {
  const size_t end = FindHttpHeaderEnd(request);
  return end == 0 ? request.size() : end;
}

// `chunkResume` is read and written back: a caller that keeps it between calls on the same growing
// buffer continues the chunk scan where the last one stopped. Null starts from the scan's default.
size_t IsHttpRequestComplete(std::string_view buffer, size_t* chunkResume) {
  HttpRequestScan scan;
  if (chunkResume != nullptr) scan.chunkFrom = *chunkResume;
  const size_t end = ScanHttpRequest(buffer, true, scan);
  if (chunkResume != nullptr) *chunkResume = scan.chunkFrom;
  return end;
}

// Returns 1 for a request ready to dispatch, else 0 with the reason in `*status`, which must not
// be null. ServeRelayConnection leaves its loop on 0 and picks the 413 page or the stored refusal
// by that status. `pipeline` has to be the same string for the whole connection, as it carries
// state from one read to the next.
int ProcessRead(Socket s, void* tls, const RequestLimits& limits, std::string& request,
                std::string& pipeline, RequestReadStatus* status, bool firstRequest,
                HttpHeaderCheck check, void* checkContext) {
  if (ReadHttpRequest(s, tls, ReadOptions(limits, firstRequest, check, checkContext), request,
                      &pipeline, status) != 0)
    return 1;
  if (*status == RequestReadStatus::kTooLarge) {
    RelayDebugLog(kReadTag, "Request refused: larger than the limit (%zu bytes read)",
                  request.size());
  } else if (*status == RequestReadStatus::kRefused) {
    // The check's own answer is not sent here; the caller sends it after the loop.
    RelayDebugLog(kReadTag, "Request refused before its body (%zu bytes read)", request.size());
  } else if (!request.empty()) {
    RelayDebugLog(kReadTag, "Received %zu bytes - incomplete HTTP request", request.size());
    WriteRelayDebugLog(kReadTag, MaskRequestForLog(request).c_str());
  }
  return 0;
}

// "Host" and "Host:" find the same field. `size` counts like a C buffer with its terminator: 40
// returns at most 39 characters. An absent field and an empty value both come back as an empty
// string.
std::string GetRequestHeader(std::string_view request, std::string_view name, size_t size) {
  std::string field(name.substr(0, std::min<size_t>(name.size(), 498)));
  if (field.empty() || field.back() != ':') field += ':';
  // Only the header block is searched, so a body line that looks like a header is not matched.
  const std::string_view block = request.substr(0, RequestHeaderLength(request));
  const size_t at = FindHttpHeaderField(block, field);
  // The test for size 0 must come before `size - 1`, which would wrap and lift the limit.
  if (at == std::string_view::npos || size == 0) return {};
  return std::string(GetHttpHeaderValueAt(block, at).substr(0, size - 1));
}

void ParseHeaderValueToArray(std::string_view request, std::string_view name,
                             std::string_view prefix, std::vector<std::string>& items,
                             size_t maximum) {
  constexpr size_t kItemMax = 500;
  // New items are appended after those already in `items`; the mark keeps the older ones out of
  // the log.
  const size_t before = items.size();
  AppendHttpHeaderItems(request.substr(0, RequestHeaderLength(request)), name, prefix, kItemMax,
                        maximum, items);
  for (size_t i = before; i < items.size(); ++i)
    WriteRelayDebugLog("ParseHeaderValueToArray", items[i].c_str());
}

// The result points into `request`: ResolveShortLink subtracts the two data pointers to find where
// to replace the target. The text must outlive the view and stay unchanged while it is used.
std::string_view GetRequestTarget(std::string_view request) {
  return ReadHttpRequestRecord(request).target;
}

std::string_view CutAbsoluteTarget(std::string_view target) {
  if (StartsWithNoCase(target, "http://") == 0) return target;
  const size_t slash = target.find('/', 7);
  return slash == std::string_view::npos ? std::string_view() : target.substr(slash);
}

std::string BuildEmptyMMSResponse(bool http11, bool keepAlive) {
  return HttpAnswer(AnswerStatusLine(http11, "200 OK"))
      .Line(keepAlive ? "Connection: Keep-Alive" : "Connection: Close")
      .Line("Content-Type: application/vnd.wap.mms-message")
      .ContentLength(0)
      .Build();
}

int SendEmptyMMSResponse(Socket s, void* tls, bool http11, bool keepAlive) {
  const std::string answer = BuildEmptyMMSResponse(http11, keepAlive);
  WriteRelayDebugLog("SendEmptyMMSResponse", answer.c_str());
  return SendData(s, tls, answer.data(), answer.size());
}

int IsAllDigits(std::string_view text) {
  // all_of is true for an empty range, so empty text needs its own answer.
  if (text.empty()) return 0;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) ? 1 : 0;
}

// Builds the loggable form of a request, complete or partial: the target, the credentials and the
// body are replaced by placeholders, and other header lines are copied as they are.
std::string MaskRequestForLog(std::string_view request) {
  const size_t header = FindHttpHeaderEnd(request);
  const std::string_view block = header == 0 ? request : request.substr(0, header);
  std::string out;
  out.reserve(block.size() + 40);
  // The request line: the method and the version; the target may carry a
  // query with a password.
  const size_t lineEnd = std::min(block.find('\n'), block.size());
  const std::string_view line = block.substr(0, lineEnd);
  const size_t firstBlank = line.find(' ');
  const size_t lastBlank = line.rfind(' ');
  // Without a blank the method cannot be told from the target, so the whole line is hidden.
  if (firstBlank == std::string_view::npos) {
    out += "[request line]";
  } else {
    out.append(line.substr(0, firstBlank));
    out += " [target]";
    // "GET /USER?x HTTP/1.1" becomes "GET [target] HTTP/1.1". With a single blank, what follows it
    // is the target itself and must not be copied.
    if (lastBlank != firstBlank) out.append(line.substr(lastBlank));
  }
  // The header lines, Authorization without its value.
  size_t p = lineEnd;
  while (p < block.size()) {
    // Each piece begins with the newline that ended the line before it. Searching from p + 1 steps
    // over that newline; from p the loop would find it again and never advance.
    const size_t next = std::min(block.find('\n', p + 1), block.size());
    std::string_view piece = block.substr(p, next - p);
    const std::string_view field = piece.substr(piece.empty() ? 0 : 1);
    if (StartsWithNoCase(field, "Authorization:") != 0 ||
        StartsWithNoCase(field, "Proxy-Authorization:") != 0) {
      out += "\n";
      out.append(field.substr(0, field.find(':') + 1));
      // The carriage return went with the hidden value and is put back; the newline comes with the
      // next piece.
      out += " [hidden]\r";
    } else {
      out.append(piece);
    }
    p = next;
  }
  // The body appears by size alone: 812 bytes with a 300-byte header log "[body of 512 bytes]".
  if (header != 0 && request.size() > header) {
    out += "[body of " + std::to_string(request.size() - header) + " bytes]";
  }
  return out;
}

// The relay's request reader and answer primitives.
#include "relay/web/relay_http.h"

#include <algorithm>

#include "core/base/http_client.h"
#include "core/base/http_headers.h"
#include "core/base/settings_keys.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "platform/clock.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_settings.h"
#include "relay/core/relay_threads.h"

namespace {

constexpr char kReadTag[] = "ThreadProcessConnection";
constexpr uint32_t kReadWaitSeconds = 10;
constexpr uint32_t kIdleLimitMs = 180000;
constexpr size_t kReadChunk = 16384;
constexpr uint64_t kDefaultBodyLimit = uint64_t{16} << 20;
constexpr uint64_t kSizeLimitMargin = uint64_t{1} << 20;
constexpr uint32_t kDefaultHeaderSeconds = 30;
constexpr uint32_t kMaxHeaderSeconds = 0x7FFFFFFFu / 1000;
constexpr uint32_t kDefaultBodySeconds = 20;
constexpr uint32_t kDefaultBodyMinRate = 500;

uint32_t ReadSeconds(const char* key, uint32_t def) {
  const uint32_t seconds = ParseLeadingNumber(ReadMirelKey(key, "", 40).c_str());
  return std::clamp<uint32_t>(seconds == 0 ? def : seconds, 1, kMaxHeaderSeconds);
}

bool UsesTls(void* tls) {
  return tls != nullptr && IsTlsUsable() != 0;
}

bool IsChunked(std::string_view block) {
  auto value = FindHttpHeaderValue(block, "Transfer-Encoding:");
  return value && FindTextNoCase(*value, "chunked") != std::string_view::npos;
}

void DropLeadingBlanks(std::string& buffer) {
  size_t skip = 0;
  while (skip < buffer.size() && static_cast<unsigned char>(buffer[skip]) <= 0x20) ++skip;
  buffer.erase(0, skip);
}

// Whether what is held already passes a limit: a header block that has not
// ended within its cap, a Content-Length beyond the body cap, or a chunked
// body that has grown beyond it.
bool PassesLimits(std::string_view buffer, const RequestLimits& limits) {
  const size_t header = FindHttpHeaderEnd(buffer);
  if (header == 0) return buffer.size() > limits.maxHeaderBytes;
  if (header > limits.maxHeaderBytes) return true;
  const std::string_view block = buffer.substr(0, header);
  if (IsChunked(block)) return buffer.size() - header > limits.maxBodyBytes;
  uint64_t length = 0;
  if (auto value = FindHttpHeaderValue(block, "Content-Length:")) {
    ParseHttpContentLength(*value, length);
  }
  return length > limits.maxBodyBytes;
}

}  // namespace

RequestLimits ReadRequestLimits() {
  RequestLimits limits;
  limits.maxHeaderBytes = kMaxHttpHeaderBytes;
  limits.headerTimeoutMs = ReadSeconds("WebHeaderTimeout", kDefaultHeaderSeconds) * 1000;
  limits.body.baseMs = uint64_t{ReadSeconds("WebBodyTimeout", kDefaultBodySeconds)} * 1000;
  const uint32_t minRate = ParseLeadingNumber(ReadMirelKey("WebBodyMinRate", "", 40).c_str());
  limits.body.minRate = minRate == 0 ? kDefaultBodyMinRate : minRate;
  limits.maxBodyBytes = ParseLeadingNumber(ReadMirelKey("WebMaxRequestSize", "0", 40).c_str());
  if (limits.maxBodyBytes == 0) {
    limits.maxBodyBytes = gRelaySettings.mmsMessageSizeLimit != 0
                              ? gRelaySettings.mmsMessageSizeLimit + kSizeLimitMargin
                              : kDefaultBodyLimit;
  }
  return limits;
}

size_t RequestHeaderLength(std::string_view request) {
  const size_t end = FindHttpHeaderEnd(request);
  return end == 0 ? request.size() : end;
}

size_t IsHttpRequestComplete(std::string_view buffer, size_t* chunkResume) {
  const size_t header = FindHttpHeaderEnd(buffer);
  if (header == 0) return 0;
  const std::string_view block = buffer.substr(0, header);
  if (IsChunked(block)) {
    int error = 0;
    return HttpChunkedBodyEnd(buffer.data(), header, buffer.size(), &error, chunkResume);
  }
  uint64_t length = 0;
  if (auto value = FindHttpHeaderValue(block, "Content-Length:")) {
    if (ParseHttpContentLength(*value, length) == 0) length = 0;
  }
  if (buffer.size() - header < length) return 0;
  return header + static_cast<size_t>(length);
}

int ProcessRead(Socket s, void* tls, const RequestLimits& limits, std::string& request,
                std::string& pipeline, RequestReadStatus* status, bool firstRequest) {
  *status = RequestReadStatus::kClosed;
  request.clear();
  if (!pipeline.empty()) {
    RelayDebugLog(kReadTag, "%zu bytes read from HTTP proxy socket pipeline", pipeline.size());
    request.swap(pipeline);
    pipeline.clear();
    DropLeadingBlanks(request);
  }
  uint32_t lastData = GetTickCount32();
  // The header clock: from the call for a connection's first request (or
  // when bytes of the request are held already), else from its first byte.
  bool headerClock = firstRequest || !request.empty();
  uint32_t headerStart = lastData;
  size_t headerEnd = 0;
  uint32_t bodyStart = 0;  // when the header block was in
  size_t complete = 0;
  size_t chunkResume = 0;
  while (!IsRelayStopping()) {
    complete = IsHttpRequestComplete(request, &chunkResume);
    if (PassesLimits(std::string_view(request).substr(0, complete == 0 ? request.size() : complete),
                     limits)) {
      *status = RequestReadStatus::kTooLarge;
      RelayDebugLog(kReadTag, "Request refused: larger than the limit (%zu bytes read)",
                    request.size());
      return 0;
    }
    if (complete != 0) break;
    if (TicksSince(lastData) >= kIdleLimitMs) {
      *status = RequestReadStatus::kIdle;
      break;
    }
    uint32_t waitSeconds = kReadWaitSeconds;
    if (headerClock && limits.headerTimeoutMs != 0 && FindHttpHeaderEnd(request) == 0) {
      const uint32_t taken = TicksSince(headerStart);
      if (taken >= limits.headerTimeoutMs) {
        *status = RequestReadStatus::kSlowHeader;
        RelayDebugLog(kReadTag, "Request header not complete within %u seconds",
                      limits.headerTimeoutMs / 1000);
        break;
      }
      // Whole seconds, rounded up: the deadline is seen within a second.
      waitSeconds = std::min(waitSeconds, (limits.headerTimeoutMs - taken + 999) / 1000);
    }
    if (headerEnd == 0) {
      headerEnd = FindHttpHeaderEnd(request);
      bodyStart = GetTickCount32();
    }
    if (headerEnd != 0 && limits.body.baseMs != 0) {
      const uint64_t bodyBytes = request.size() - headerEnd;
      const uint64_t allowedMs = limits.body.AllowedMs(bodyBytes);
      const uint32_t bodyTaken = TicksSince(bodyStart);
      if (bodyTaken >= allowedMs) {
        *status = RequestReadStatus::kSlowBody;
        RelayDebugLog(kReadTag, "Request body slower than %u bytes a second: %llu bytes in %u ms",
                      static_cast<unsigned>(limits.body.minRate),
                      static_cast<unsigned long long>(bodyBytes), bodyTaken);
        break;
      }
      // Whole seconds, rounded up: the deadline is seen within a second.
      waitSeconds = static_cast<uint32_t>(
          std::min<uint64_t>(waitSeconds, (allowedMs - bodyTaken + 999) / 1000));
    }
    // Bytes a TLS session has decrypted already count as readable.
    const int ready = WaitSocketReadable(s, tls, waitSeconds);
    if (ready == 0) continue;
    if (ready < 0) {
      RelayDebugLog(kReadTag, "Error %d from select", LastSocketError());
      break;
    }
    char chunk[kReadChunk];
    const long got = UsesTls(tls) ? gTlsClient.sslRecv(tls, chunk, sizeof chunk)
                                  : RecvBytes(s, chunk, sizeof chunk);
    if (got <= 0) {
      if (got < 0) RelayDebugLog(kReadTag, "Error %d from recv", LastSocketError());
      break;
    }
    const bool wasEmpty = request.empty();
    request.append(chunk, static_cast<size_t>(got));
    lastData = GetTickCount32();
    if (wasEmpty) DropLeadingBlanks(request);
    if (!headerClock && !request.empty()) {
      headerClock = true;
      headerStart = lastData;
    }
  }
  if (complete == 0) complete = IsHttpRequestComplete(request, &chunkResume);
  if (complete == 0) {
    if (!request.empty()) {
      RelayDebugLog(kReadTag, "Received %zu bytes - incomplete HTTP request", request.size());
      WriteRelayDebugLog(kReadTag, MaskRequestForLog(request).c_str());
    }
    return 0;
  }
  if (complete < request.size()) {
    pipeline.assign(request, complete, std::string::npos);
    request.resize(complete);
    RelayDebugLog(kReadTag, "%zu bytes written to HTTP proxy socket pipeline", pipeline.size());
  }
  if (IsChunked(std::string_view(request).substr(0, FindHttpHeaderEnd(request)))) {
    size_t length = request.size();
    int error = 0;
    HttpChunkStrip(request.data(), &length, &error);
    request.resize(length);
  }
  *status = RequestReadStatus::kRequest;
  return 1;
}

int SendCommand(Socket s, void* tls, std::string_view text, bool noLog) {
  std::string line(text);
  line += "\r\n";
  if (!noLog) WriteRelayDebugLog("SendCommand", std::string(text).c_str());
  return SendData(s, tls, line.data(), line.size());
}

std::string GetRequestHeader(std::string_view request, std::string_view name, size_t size) {
  std::string field(name.substr(0, std::min<size_t>(name.size(), 498)));
  if (field.empty() || field.back() != ':') field += ':';
  const std::string_view block = request.substr(0, RequestHeaderLength(request));
  const size_t at = FindHttpHeaderField(block, field);
  if (at == std::string_view::npos || size == 0) return {};
  return std::string(GetHttpHeaderValueAt(block, at).substr(0, size - 1));
}

void ParseHeaderValueToArray(std::string_view request, std::string_view name,
                             std::string_view prefix, std::vector<std::string>& items,
                             size_t maximum) {
  constexpr size_t kItemMax = 500;
  const size_t before = items.size();
  AppendHttpHeaderItems(request.substr(0, RequestHeaderLength(request)), name, prefix, kItemMax,
                        maximum, items);
  for (size_t i = before; i < items.size(); ++i)
    WriteRelayDebugLog("ParseHeaderValueToArray", items[i].c_str());
}

int CheckIPAddressList(const std::vector<std::string>& list, const char* address) {
  if (list.empty()) return 1;
  for (const std::string& pattern : list) {
    if (MatchIPPattern(pattern.c_str(), address) != 0) return 1;
  }
  return 0;
}

int CheckAdminIPAddressList(const char* address) {
  return CheckIPAddressList(gRelaySettings.adminIPAddressList, address);
}
int CheckSMTPIPAddressList(const char* address) {
  return CheckIPAddressList(gRelaySettings.smtpIPAddressList, address);
}
int CheckConnectionIPRestrict(const char* address) {
  return CheckIPAddressList(gRelaySettings.mirelIPRestrict, address);
}

std::string_view GetRequestTarget(std::string_view request) {
  size_t p = request.find(' ');
  if (p == std::string_view::npos) return {};
  while (p < request.size() && request[p] == ' ') ++p;
  size_t end = p;
  while (end < request.size() && static_cast<unsigned char>(request[end]) > 0x20) ++end;
  return request.substr(p, end - p);
}

std::string_view CutAbsoluteTarget(std::string_view target) {
  if (StartsWithNoCase(target, "http://") == 0) return target;
  const size_t slash = target.find('/', 7);
  return slash == std::string_view::npos ? std::string_view() : target.substr(slash);
}

std::string BuildEmptyMMSResponse(bool http11, bool keepAlive) {
  std::string answer = http11 ? "HTTP/1.1" : "HTTP/1.0";
  answer += " 200 OK\r\n";
  answer += keepAlive ? "Connection: Keep-Alive\r\n" : "Connection: Close\r\n";
  answer += "Content-Type: application/vnd.wap.mms-message\r\nContent-Length: 0\r\n\r\n";
  return answer;
}

int SendEmptyMMSResponse(Socket s, void* tls, bool http11, bool keepAlive) {
  const std::string answer = BuildEmptyMMSResponse(http11, keepAlive);
  WriteRelayDebugLog("SendEmptyMMSResponse", answer.c_str());
  return SendData(s, tls, answer.data(), answer.size());
}

int IsAllDigits(std::string_view text) {
  if (text.empty()) return 0;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) ? 1
                                                                                           : 0;
}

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
  if (firstBlank == std::string_view::npos) {
    out += "[request line]";
  } else {
    out.append(line.substr(0, firstBlank));
    out += " [target]";
    if (lastBlank != firstBlank) out.append(line.substr(lastBlank));
  }
  // The header lines, Authorization without its value.
  size_t p = lineEnd;
  while (p < block.size()) {
    const size_t next = std::min(block.find('\n', p + 1), block.size());
    std::string_view piece = block.substr(p, next - p);
    const std::string_view field = piece.substr(piece.empty() ? 0 : 1);
    if (StartsWithNoCase(field, "Authorization:") != 0 ||
        StartsWithNoCase(field, "Proxy-Authorization:") != 0) {
      out += "\n";
      out.append(field.substr(0, field.find(':') + 1));
      out += " [hidden]\r";
    } else {
      out.append(piece);
    }
    p = next;
  }
  if (header != 0 && request.size() > header) {
    out += "[body of " + std::to_string(request.size() - header) + " bytes]";
  }
  return out;
}

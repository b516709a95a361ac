// Reading one HTTP request from a web connection and sending the answer
// back, plain or through a Corvin TLS session, and the header readers and
// small codecs the request handlers share.
//
// ProcessRead is the core's request reader (core/base/http_request_reader.h)
// under the gateway's rules: one request per connection, so bytes after it
// stay in the request; no chunked bodies; a Content-length that is not a
// plain decimal number refused (read as its leading digits, "1e9" would
// cut the body to one byte and the rest would be taken for nothing); the
// header block made one C text for the readers after it.  Five limits hold
// a client: the header block must be in within [TOLVA] `WebHeaderTimeout`
// seconds of the start, the whole request within [TOLVA]
// `WebRequestTimeout` seconds, the body keeps a minimum rate ([TOLVA]
// `WebBodyTimeout` seconds from the end of the header block, and one
// second more for every [TOLVA] `WebBodyMinRate` bytes of it that arrived:
// a client trickling a byte every few seconds is cut, while a large upload
// at a usable rate earns the time it needs), no read waits more than 180
// seconds for a byte, and the whole request may not exceed [TOLVA]
// `WebMaxRequestSize` bytes (a Content-length above it is refused as soon
// as the header block is in, before any of the body is read).
#include "gateway/web/http_request.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/debug_log.h"
#include "core/base/http_headers.h"
#include "core/base/http_request_reader.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "platform/clock.h"

namespace {

constexpr const char* kReadRealm = "ProcessRead";
constexpr const char* kCloseRealm = "WaitForSocketClose";
constexpr uint32_t kWaitStepMs = 1000;  // short waits, so that a stop is noticed
constexpr uint32_t kMaxHeaderSeconds = 0x7FFFFFFFu / 1000;
constexpr size_t kSendFileChunk = 16384;
constexpr size_t kMaxHeaderText = 100;
constexpr size_t kMaxCredentialText = 250;
constexpr uint32_t kDrainWaitMs = 5000;
constexpr uint32_t kDrainPauseMs = 100;
constexpr size_t kDrainReadBytes = 500;

std::atomic<uint32_t> gIdleLimitMs{180000};

bool Stopping() {
  return gSettings.stopFlag.load() != 0;
}

int ReaderStopping() {
  return Stopping() ? 1 : 0;
}

uint32_t SecondsMs(uint32_t seconds) {
  return std::clamp<uint32_t>(seconds, 1, kMaxHeaderSeconds) * 1000;
}

// The gateway's rules for ProcessRead, from the settings of the moment.
HttpReadOptions ReadOptions() {
  HttpReadOptions options;
  options.realm = kReadRealm;
  options.log = WriteDebugLog;
  options.stopping = ReaderStopping;
  options.idleMs = gIdleLimitMs.load();
  options.waitStepMs = kWaitStepMs;
  options.headerTimeoutMs = SecondsMs(gSettings.webHeaderTimeout);
  options.requestTimeoutMs =
      std::max(SecondsMs(gSettings.webRequestTimeout), options.headerTimeoutMs);
  options.body = BodyDeadline{SecondsMs(gSettings.webBodyTimeout),
                              std::max<uint32_t>(gSettings.webBodyMinRate, 1)};
  options.maxRequestBytes = gSettings.webMaxRequestSize;
  options.refuseBadLength = true;
  options.normaliseHeader = true;
  return options;
}

}  // namespace

void SetRequestIdleLimitForTests(uint32_t milliseconds) {
  gIdleLimitMs.store(milliseconds == 0 ? 180000 : milliseconds);
}

int IsRequestComplete(char* buffer, size_t count) {
  if (buffer == nullptr) return 0;
  buffer[count] = '\0';
  size_t from = 0;
  NormaliseHttpHeaderBlock(buffer, count, &from);
  HttpRequestScan scan;
  const size_t end = ScanHttpRequest(std::string_view(buffer, count), false, scan);
  return end != 0 && !scan.badLength ? 1 : 0;
}

int ProcessRead(Socket s, void* tls, std::string& request, bool* tooLarge, bool* malformed) {
  if (tooLarge) *tooLarge = false;
  if (malformed) *malformed = false;
  HttpReadStatus status = HttpReadStatus::kClosed;
  const HttpReadOptions options = ReadOptions();
  if (ReadHttpRequest(s, tls, options, request, nullptr, &status) != 0) return 1;
  if (status == HttpReadStatus::kTooLarge) {
    DebugLog(kReadRealm, "Request larger than %llu bytes refused",
             static_cast<unsigned long long>(options.maxRequestBytes));
    if (tooLarge) *tooLarge = true;
  } else if (status == HttpReadStatus::kBadLength) {
    WriteDebugLog(kReadRealm, "Request with a Content-length that is no number refused");
    if (malformed) *malformed = true;
  } else if (!request.empty()) {
    DebugLog(kReadRealm, "Incomplete request - %u bytes", static_cast<unsigned>(request.size()));
  }
  return 0;
}

int SendLine(Socket s, void* tls, const std::string& text) {
  std::string line;
  line.reserve(text.size() + 2);
  line += text;
  line += "\r\n";
  return SendData(s, tls, line.data(), line.size());
}

int SendAFile(Socket s, void* tls, std::FILE* file, const char* header) {
  if (file == nullptr) return 0;
  std::rewind(file);
  const size_t headerLength = header != nullptr ? std::strlen(header) : 0;
  // The header and the first block go out as one write.
  std::vector<char> buffer(headerLength + kSendFileChunk);
  if (headerLength > 0) std::memcpy(buffer.data(), header, headerLength);
  size_t got = std::fread(buffer.data() + headerLength, 1, kSendFileChunk, file);
  size_t length = headerLength + got;
  while (got > 0) {
    if (!SendData(s, tls, buffer.data(), length)) {
      unsigned error = static_cast<unsigned>(LastSocketError());
      DebugLog("SendAFile", "Error %08X (%u) sending response", error, error);
      return 0;
    }
    got = length = std::fread(buffer.data(), 1, kSendFileChunk, file);
  }
  return 1;
}

void WaitForSocketClose(Socket s, uint32_t seconds) {
  const uint32_t start = GetTickCount32();
  const uint64_t limitMs = uint64_t{seconds} * 1000;
  char discard[kDrainReadBytes];
  for (;;) {
    const uint32_t waited = TicksSince(start);
    if (Stopping() || waited >= limitMs) return;
    int ready =
        WaitReadable(s, static_cast<uint32_t>(std::min<uint64_t>(kDrainWaitMs, limitMs - waited)));
    if (ready == 0) {
      SleepMs(kDrainPauseMs);
      continue;
    }
    if (ready < 0) {
      DebugLog(kCloseRealm, "WinSock reported select condition %u",
               static_cast<unsigned>(LastSocketError()));
      return;
    }
    long waiting = BytesWaiting(s);
    if (waiting < 0) {
      DebugLog(kCloseRealm, "WinSock reported ioctlsocket condition %u",
               static_cast<unsigned>(LastSocketError()));
      return;
    }
    if (waiting == 0) {
      WriteDebugLog(kCloseRealm, "WinSock reported ioctlsocket complete");
      return;
    }
    long got = RecvBytes(s, discard, std::min(sizeof discard, static_cast<size_t>(waiting)));
    if (got < 0) {
      DebugLog(kCloseRealm, "WinSock reported recv condition %u",
               static_cast<unsigned>(LastSocketError()));
      return;
    }
    if (got == 0) {
      WriteDebugLog(kCloseRealm, "WinSock reported recv complete");
      return;
    }
  }
}

// --- Header readers ----------------------------------------------------------

namespace {

// The header block of a request, or all of it while the block has no end.
std::string_view HeaderBlockOf(const char* request) {
  const size_t length = FindHttpHeaderEnd(request);
  return std::string_view(request, length != 0 ? length : std::strlen(request));
}

}  // namespace

// Only the header block is searched: a body line that looks like a header
// is the client's data, not a header.

const char* FindHeaderField(const char* request, const char* name) {
  if (request == nullptr || name == nullptr || name[0] == '\0') return nullptr;
  const size_t at = FindHttpHeaderField(HeaderBlockOf(request), name);
  return at != std::string_view::npos ? request + at : nullptr;
}

namespace {

// The value of a header field: leading blanks skipped, at most `max` bytes,
// up to the first control character (and blank, when `blankEnds`).
std::string HeaderValueText(const char* request, const char* name, size_t max, bool blankEnds) {
  const char* value = FindHeaderField(request, name);
  if (value == nullptr) return {};
  while (*value == ' ' || *value == '\t') ++value;
  std::string text;
  for (; text.size() < max; ++value) {
    unsigned char c = static_cast<unsigned char>(*value);
    if (c < 0x20 || c == 0x7F || (blankEnds && c == ' ')) break;
    text += static_cast<char>(c);
  }
  return text;
}

}  // namespace

void GetBasicAuthCredentials(const char* request, std::string& user, std::string& password) {
  user.clear();
  password.clear();
  if (request == nullptr) return;
  ReadBasicCredentials(HeaderBlockOf(request), kMaxCredentialText, std::string::npos, user,
                       password);
}

std::string GetUserAgentHeader(const char* request) {
  return HeaderValueText(request, "User-agent:", kMaxHeaderText, false);
}

std::string GetHostHeader(const char* request) {
  return HeaderValueText(request, "Host:", kMaxHeaderText, true);
}

// --- Codecs ------------------------------------------------------------------

// Reading one HTTP request from a web connection and sending the answer
// back, plain or through a Corvin TLS session, and the header readers and
// small codecs the request handlers share.
//
// ProcessRead holds a client to five limits: the header block must be in
// within [TOLVA] `WebHeaderTimeout` seconds of the start, the whole request
// within [TOLVA] `WebRequestTimeout` seconds, the body at a minimum rate
// (below), no read may wait more than 180 seconds for a byte, and the
// whole request may not exceed [TOLVA] `WebMaxRequestSize` bytes (a
// Content-length above it is refused as soon as the header block is in,
// before any of the body is read).
//
// The body's rate: it has [TOLVA] `WebBodyTimeout` seconds from the end of
// the header block, and one second more for every [TOLVA] `WebBodyMinRate`
// bytes of it that arrived.  A client trickling a byte every few seconds
// is cut after `WebBodyTimeout` seconds, not at the request deadline,
// while a large upload at a usable rate earns the time it needs.  A
// Content-length that is not a plain decimal number is refused too: read
// as its leading digits, "1e9" would cut the body to one byte and the rest
// would be taken for nothing.
// Completeness is tested on the new bytes only: the header block is
// scanned once, and after it only the byte count is compared.
#include "gateway/web/http_request.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/body_deadline.h"
#include "core/base/debug_log.h"
#include "core/base/http_headers.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "platform/clock.h"

namespace {

constexpr const char* kReadRealm = "ProcessRead";
constexpr const char* kCloseRealm = "WaitForSocketClose";
constexpr size_t kInitialRoom = 2048;
constexpr size_t kReadChunk = 16384;
constexpr size_t kTlsMinRead = 1024;    // the decrypted stream is not the socket's count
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

// Keeps the `got` bytes just read after the `held` ones.  False when the
// read ended the request: the peer closed, or the read failed (logged).
bool KeepReceived(std::string& request, size_t held, long got) {
  request.resize(held + (got > 0 ? static_cast<size_t>(got) : 0));
  if (got == 0) {
    WriteDebugLog(kReadRealm, "End of socket");
    return false;
  }
  if (got < 0) {
    DebugLog(kReadRealm, "Error %lu from Winsock:recv",
             static_cast<unsigned long>(LastSocketError()));
    return false;
  }
  return true;
}

bool UseTls(void* tls) {
  return tls != nullptr && IsTlsUsable() != 0;
}

long TlsPending(void* tls) {
  return gTlsClient.sslDataPending != nullptr ? gTlsClient.sslDataPending(tls) : 0;
}

// Scans the header block of buffer[0, count) from `*from` (the shared
// rules, core/base/http_headers.h) and normalises what it covered in place,
// so that the readers after ProcessRead see one C text: a NUL becomes a
// blank, and the lone CR that ended a block after an LF becomes an LF.
// Result the length of the header block, or 0 when it is not complete yet;
// `*from` is then where the next walk goes on.  Every byte held while the
// block is incomplete belongs to it.  buffer[count] is NUL.
size_t WalkHeaderBlock(char* buffer, size_t count, size_t* from) {
  const size_t start = *from;
  const size_t end = FindHttpHeaderEnd(std::string_view(buffer, count), from);
  std::replace(buffer + start, buffer + (end != 0 ? end : count), '\0', ' ');
  if (end != 0 && buffer[end - 1] == '\r') buffer[end - 1] = '\n';
  return end;
}

// The Content-length of a header block; 0 without the field, none when its
// value is not a decimal number ("5x", "1e9", "-5").  A number too long for
// 64 bits is cut, but stays far beyond any size limit.
std::optional<uint64_t> ContentLength(const char* headers, size_t length) {
  constexpr uint64_t kAbsurdLength = uint64_t{1} << 41;
  std::optional<std::string_view> value =
      FindHttpHeaderValue(std::string_view(headers, length), "content-length:");
  if (!value) return 0;
  uint64_t digits = 0;
  if (ParseHttpContentLength(*value, digits) == 0 && digits != UINT64_MAX) return std::nullopt;
  return std::min(digits, kAbsurdLength);
}

// The reading state of one request: where the header walk goes on, and
// once the block is in, the bytes the whole request needs (or that its
// Content-length is no number).
struct RequestProgress {
  size_t walkFrom = 0;
  size_t headerLength = 0;
  uint64_t needed = 0;
  bool badLength = false;
};

bool Advance(char* buffer, size_t count, RequestProgress& p) {
  if (p.headerLength == 0) {
    p.headerLength = WalkHeaderBlock(buffer, count, &p.walkFrom);
    if (p.headerLength == 0) return false;
    const std::optional<uint64_t> body = ContentLength(buffer, p.headerLength);
    p.badLength = !body;
    p.needed = p.headerLength + body.value_or(0);
  }
  return !p.badLength && count >= p.needed;
}

}  // namespace

void SetRequestIdleLimitForTests(uint32_t milliseconds) {
  gIdleLimitMs.store(milliseconds == 0 ? 180000 : milliseconds);
}

int IsRequestComplete(char* buffer, size_t count) {
  if (buffer == nullptr) return 0;
  buffer[count] = '\0';
  RequestProgress p;
  return Advance(buffer, count, p) ? 1 : 0;
}

int ProcessRead(Socket s, void* tls, std::string& request, bool* tooLarge, bool* malformed) {
  if (tooLarge) *tooLarge = false;
  if (malformed) *malformed = false;
  request.clear();
  request.reserve(kInitialRoom);
  const bool useTls = UseTls(tls);
  const uint64_t limit = gSettings.webMaxRequestSize;
  const uint32_t headerMs =
      std::clamp<uint32_t>(gSettings.webHeaderTimeout, 1, kMaxHeaderSeconds) * 1000;
  const uint32_t requestMs = std::max(
      std::clamp<uint32_t>(gSettings.webRequestTimeout, 1, kMaxHeaderSeconds) * 1000, headerMs);
  const uint32_t idleMs = gIdleLimitMs.load();
  const BodyDeadline bodyDeadline{
      uint64_t{std::clamp<uint32_t>(gSettings.webBodyTimeout, 1, kMaxHeaderSeconds)} * 1000,
      std::max<uint32_t>(gSettings.webBodyMinRate, 1)};
  const uint32_t start = GetTickCount32();
  uint32_t bodyStart = 0;  // when the header block was in
  uint32_t lastActivity = start;
  RequestProgress progress;
  bool complete = false;
  bool over = false;

  while (!Stopping()) {
    const uint32_t idle = TicksSince(lastActivity);
    if (idle >= idleMs) {
      WriteDebugLog(kReadRealm, "Timeout from Winsock:select");
      break;
    }
    const uint32_t taken = TicksSince(start);
    if (taken >= requestMs) {
      DebugLog(kReadRealm, "Request not complete within %u seconds", requestMs / 1000);
      break;
    }
    uint32_t waitMs = std::min({kWaitStepMs, idleMs - idle, requestMs - taken});
    if (progress.headerLength == 0) {
      const uint32_t elapsed = TicksSince(start);
      if (elapsed >= headerMs) {
        DebugLog(kReadRealm, "Request header not complete within %u seconds", headerMs / 1000);
        break;
      }
      waitMs = std::min(waitMs, headerMs - elapsed);
    } else {
      const uint64_t bodyBytes = request.size() - progress.headerLength;
      const uint64_t allowedMs = bodyDeadline.AllowedMs(bodyBytes);
      const uint32_t bodyTaken = TicksSince(bodyStart);
      if (bodyTaken >= allowedMs) {
        DebugLog(kReadRealm, "Request body slower than %u bytes a second: %llu bytes in %u ms",
                 static_cast<unsigned>(bodyDeadline.minRate),
                 static_cast<unsigned long long>(bodyBytes), bodyTaken);
        break;
      }
      waitMs = static_cast<uint32_t>(std::min<uint64_t>(waitMs, allowedMs - bodyTaken));
    }
    size_t toRead = kReadChunk;
    if (!useTls) {
      // Read first: the request is usually in already, and a wait is only
      // needed when it is not.  Never hold more than one byte beyond the
      // limit: that byte proves it.
      // The bytes come into a chunk of the stack, not into a string grown
      // and zero-filled by a whole chunk for every read.
      const size_t held = request.size();
      const size_t room = static_cast<size_t>(std::min<uint64_t>(toRead, limit + 1 - held));
      char chunk[kReadChunk];
      long got = RecvBytesNoWait(s, chunk, room);
      if (got == kNothingWaiting) {
        const int ready = WaitReadable(s, waitMs);
        if (ready == 0) continue;
        if (ready < 0) {
          DebugLog(kReadRealm, "Error %lu from Winsock:select",
                   static_cast<unsigned long>(LastSocketError()));
          break;
        }
        got = RecvBytes(s, chunk, room);
      }
      if (got > 0) request.append(chunk, static_cast<size_t>(got));
      if (!KeepReceived(request, held, got)) break;
    } else if (TlsPending(tls) <= 0) {
      int ready = WaitReadable(s, waitMs);
      if (ready == 0) continue;
      if (ready < 0) {
        DebugLog(kReadRealm, "Error %lu from Winsock:select",
                 static_cast<unsigned long>(LastSocketError()));
        break;
      }
      if (useTls) {
        long waiting = BytesWaiting(s);
        if (waiting < 0) {
          DebugLog(kReadRealm, "Error %lu from Winsock:ioctlsocket",
                   static_cast<unsigned long>(LastSocketError()));
          break;
        }
        toRead = std::max(static_cast<size_t>(waiting), kTlsMinRead);
      }
    }
    if (useTls) {
      // Never hold more than one byte beyond the limit: that byte proves it.
      const size_t held = request.size();
      toRead = static_cast<size_t>(std::min<uint64_t>(toRead, limit + 1 - held));
      request.resize(held + toRead);
      const long got = gTlsClient.sslRecv(tls, request.data() + held, toRead);
      if (!KeepReceived(request, held, got)) break;
    }
    lastActivity = GetTickCount32();
    const bool headerWasIn = progress.headerLength != 0;
    if (Advance(request.data(), request.size(), progress)) {
      complete = progress.needed <= limit;
      over = !complete;
      break;
    }
    if (!headerWasIn && progress.headerLength != 0) bodyStart = lastActivity;
    if (progress.badLength) {
      WriteDebugLog(kReadRealm, "Request with a Content-length that is no number refused");
      if (malformed) *malformed = true;
      return 0;
    }
    if (request.size() > limit || (progress.headerLength != 0 && progress.needed > limit)) {
      over = true;
      break;
    }
  }
  if (over) {
    DebugLog(kReadRealm, "Request larger than %llu bytes refused",
             static_cast<unsigned long long>(limit));
    if (tooLarge) *tooLarge = true;
    return 0;
  }
  if (!complete && !request.empty()) {
    complete = Advance(request.data(), request.size(), progress) && progress.needed <= limit;
    if (!complete)
      DebugLog(kReadRealm, "Incomplete request - %u bytes", static_cast<unsigned>(request.size()));
  }
  return complete ? 1 : 0;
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


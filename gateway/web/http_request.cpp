// Reading one HTTP request from a web connection and sending the answer
// back, plain or through a Corvin TLS session, and the header readers and
// small codecs the request handlers share.
//
// ProcessRead holds a client to three limits: the header block must be in
// within [TOLVA] `WebHeaderTimeout` seconds of the start, no read may wait
// more than 180 seconds for a byte, and the whole request may not exceed
// [TOLVA] `WebMaxRequestSize` bytes (a Content-length above it is refused
// as soon as the header block is in, before any of the body is read).
// Completeness is tested on the new bytes only: the header block is
// scanned once, and after it only the byte count is compared.
#include "gateway/web/http_request.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "core/base/debug_log.h"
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

bool UseTls(void* tls) {
  return tls != nullptr && IsTlsUsable() != 0;
}

long TlsPending(void* tls) {
  return gTlsClient.sslDataPending != nullptr ? gTlsClient.sslDataPending(tls) : 0;
}

// Walks the header block of buffer[0, count) from `*from`, normalising it
// in place: a NUL becomes a blank, and a CR after an LF that is not
// followed by LF becomes an LF.  Result the length of the header block
// (up to and including the LF of its empty line), or 0 when it is not
// complete yet; `*from` is then where the next walk goes on.  A line end
// whose last bytes have not arrived yet (an LF with only CRs and blanks
// after it) is left undecided rather than guessed.  buffer[count] is NUL.
size_t WalkHeaderBlock(char* buffer, size_t count, size_t* from) {
  size_t i = *from;
  for (; i + 1 < count; ++i) {
    if (buffer[i] == '\0') buffer[i] = ' ';
    if (buffer[i] != '\n') continue;
    if (buffer[i + 1] == '\r') {
      if (i + 2 >= count) break;  // is the CR alone? Its next byte tells.
      if (buffer[i + 2] != '\n') buffer[i + 1] = '\n';
    }
    // A NUL counts as the blank it becomes, so that a second walk finds
    // the same end.
    size_t j = i + 1;
    for (; j < count && (buffer[j] == ' ' || buffer[j] == '\r' || buffer[j] == '\0'); ++j) {
      if (buffer[j] == '\0') buffer[j] = ' ';
    }
    if (j >= count) break;
    if (buffer[j] == '\n') return j + 1;
  }
  *from = i;
  return 0;
}

// The Content-length of a header block: digits after the field name (at
// the start of a line, any case) and its blanks; 0 without the field.  An
// absurd number saturates, so that the size limit refuses it.
uint64_t ContentLength(const char* headers, size_t length) {
  static constexpr char kName[] = "content-length:";
  constexpr size_t kNameLength = sizeof kName - 1;
  for (size_t at = 0; at + kNameLength <= length; ++at) {
    if (at > 0 && static_cast<unsigned char>(headers[at - 1]) >= 0x20) continue;
    if (!StartsWithNoCase(std::string_view(headers + at, length - at), kName)) continue;
    size_t i = at + kNameLength;
    while (i < length && (headers[i] == ' ' || headers[i] == '\t')) ++i;
    uint64_t value = 0;
    for (; i < length && headers[i] >= '0' && headers[i] <= '9'; ++i) {
      value = value * 10 + static_cast<uint64_t>(headers[i] - '0');
      if (value > (uint64_t{1} << 40)) break;
    }
    return value;
  }
  return 0;
}

// The reading state of one request: where the header walk goes on, and
// once the block is in, the bytes the whole request needs.
struct RequestProgress {
  size_t walkFrom = 0;
  size_t headerLength = 0;
  uint64_t needed = 0;
};

bool Advance(char* buffer, size_t count, RequestProgress& p) {
  if (p.headerLength == 0) {
    p.headerLength = WalkHeaderBlock(buffer, count, &p.walkFrom);
    if (p.headerLength == 0) return false;
    p.needed = p.headerLength + ContentLength(buffer, p.headerLength);
  }
  return count >= p.needed;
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

int ProcessRead(Socket s, void* tls, std::string& request, bool* tooLarge) {
  if (tooLarge) *tooLarge = false;
  request.clear();
  request.reserve(kInitialRoom);
  const bool useTls = UseTls(tls);
  const uint64_t limit = gSettings.webMaxRequestSize;
  const uint32_t headerMs =
      std::clamp<uint32_t>(gSettings.webHeaderTimeout, 1, kMaxHeaderSeconds) * 1000;
  const uint32_t idleMs = gIdleLimitMs.load();
  const uint32_t start = GetTickCount32();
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
    uint32_t waitMs = std::min(kWaitStepMs, idleMs - idle);
    if (progress.headerLength == 0) {
      const uint32_t elapsed = TicksSince(start);
      if (elapsed >= headerMs) {
        DebugLog(kReadRealm, "Request header not complete within %u seconds", headerMs / 1000);
        break;
      }
      waitMs = std::min(waitMs, headerMs - elapsed);
    }
    size_t toRead = kReadChunk;
    if (!useTls || TlsPending(tls) <= 0) {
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
    // Never hold more than one byte beyond the limit: that byte proves it.
    const size_t held = request.size();
    toRead = static_cast<size_t>(std::min<uint64_t>(toRead, limit + 1 - held));
    request.resize(held + toRead);
    long got = useTls ? gTlsClient.sslRecv(tls, request.data() + held, toRead)
                      : RecvBytes(s, request.data() + held, toRead);
    request.resize(held + (got > 0 ? static_cast<size_t>(got) : 0));
    if (got == 0) {
      WriteDebugLog(kReadRealm, "End of socket");
      break;
    }
    if (got < 0) {
      DebugLog(kReadRealm, "Error %lu from Winsock:recv",
               static_cast<unsigned long>(LastSocketError()));
      break;
    }
    lastActivity = GetTickCount32();
    if (Advance(request.data(), request.size(), progress)) {
      complete = progress.needed <= limit;
      over = !complete;
      break;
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

size_t GetHeaderBlockLength(const char* request) {
  if (request == nullptr) return 0;
  // As in IsRequestComplete, the block ends at an empty line after an LF:
  // the request line itself is never the empty line.
  const char* lf = std::strchr(request, '\n');
  while (lf != nullptr) {
    const char* at = lf + 1;
    // A lone CR after a line feed ends the block as an empty line would
    // (IsRequestComplete has made it an LF in every request it passed).
    if (at[0] == '\r' && at[1] != '\n' && at[1] != '\0')
      return static_cast<size_t>(at + 1 - request);
    while (*at == ' ' || *at == '\r') ++at;
    if (*at == '\n') return static_cast<size_t>(at + 1 - request);
    lf = std::strchr(lf + 1, '\n');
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
// Only the header block is searched: a body line that looks like a header
// is the client's data, not a header.

const char* FindHeaderField(const char* request, const char* name) {
  if (request == nullptr || name == nullptr || name[0] == '\0') return nullptr;
  size_t headerLength = GetHeaderBlockLength(request);
  if (headerLength == 0) headerLength = std::strlen(request);
  const size_t nameLength = std::strlen(name);
  for (size_t at = 0; at + nameLength <= headerLength; ++at) {
    if (at > 0 && static_cast<unsigned char>(request[at - 1]) >= 0x20) continue;
    if (StartsWithNoCase(std::string_view(request + at, headerLength - at), name))
      return request + at + nameLength;
  }
  return nullptr;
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
  const char* value = FindHeaderField(request, "Authorization:");
  if (value == nullptr) return;
  while (*value == ' ') ++value;
  if (!StartsWithNoCase(std::string_view(value, strnlen(value, 5)), "Basic")) return;
  value += 5;
  while (*value == ' ') ++value;
  std::string encoded;
  for (; encoded.size() < kMaxCredentialText && static_cast<unsigned char>(*value) >= 0x20; ++value)
    encoded += *value;
  std::string decoded = Base64Decode(encoded.c_str());
  size_t colon = decoded.find(':');
  user = decoded.substr(0, colon);
  if (colon != std::string::npos) password = decoded.substr(colon + 1);
}

std::string GetUserAgentHeader(const char* request) {
  return HeaderValueText(request, "User-agent:", kMaxHeaderText, false);
}

std::string GetHostHeader(const char* request) {
  return HeaderValueText(request, "Host:", kMaxHeaderText, true);
}

// --- Codecs ------------------------------------------------------------------

uint8_t Base64CharValue(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 255;
}

std::string Base64Decode(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  const size_t length = std::strlen(text);
  out.reserve(length / 4 * 3 + 3);
  for (size_t at = 0; at < length; at += 4) {
    uint8_t v[4] = {255, 255, 255, 255};
    for (size_t k = 0; k < 4 && at + k < length; ++k) v[k] = Base64CharValue(text[at + k]);
    // A group needs its first two characters; a byte is only made from
    // characters that have values.
    if (v[0] == 255 || v[1] == 255) continue;
    out += static_cast<char>((v[0] << 2) | (v[1] >> 4));
    if (v[2] == 255) continue;
    out += static_cast<char>(((v[1] & 0x0F) << 4) | (v[2] >> 2));
    if (v[3] == 255) continue;
    out += static_cast<char>(((v[2] & 0x03) << 6) | v[3]);
  }
  return out;
}

std::string QuotedPrintableEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '=' || (u < 0x20 && u != 0x1B) || u >= 0x80) {
      out += '=';
      out += HexDigitChar(u >> 4);
      out += HexDigitChar(u & 15);
    } else {
      out += c;
    }
  }
  return out;
}

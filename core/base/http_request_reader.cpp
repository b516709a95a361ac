// The HTTP request reader both services' web ports run.
//
// A read goes until the request is whole, a limit refuses it, or a clock
// runs out: the idle limit (restarted by every byte), the header block's
// deadline, the whole request's, and the body's rate.  Limits are tested
// on what the request has announced as soon as it is known (a
// Content-Length, a chunk size line), so a client is refused before it
// sends what it announced, and never more than one byte beyond a limit of
// the whole request is read.
#include "core/base/http_request_reader.h"

#include <algorithm>
#include <cstdarg>

#include "core/base/http_client.h"
#include "core/base/http_headers.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "platform/clock.h"

namespace {

constexpr size_t kReadChunk = 16384;

void Log(const HttpReadOptions& options, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void Log(const HttpReadOptions& options, const char* format, ...) {
  if (options.log == nullptr) return;
  va_list args;
  va_start(args, format);
  const std::string text = FormatTextV(format, args);
  va_end(args);
  options.log(options.realm, text.c_str());
}

bool Stopping(const HttpReadOptions& options) {
  return options.stopping != nullptr && options.stopping() != 0;
}

void DropLeadingBlanks(std::string& buffer) {
  size_t skip = 0;
  while (skip < buffer.size() && static_cast<unsigned char>(buffer[skip]) <= 0x20) ++skip;
  buffer.erase(0, skip);
}

// Whether the request as held (`held` bytes of it) passes a limit: a header
// block beyond its cap, or a body or whole request beyond theirs by what
// was announced or received.
bool PassesLimits(const HttpRequestScan& scan, uint64_t held, const HttpReadOptions& options) {
  const size_t header = scan.headerLength;
  if (header == 0) {
    return (options.maxHeaderBytes != 0 && held > options.maxHeaderBytes) ||
           (options.maxRequestBytes != 0 && held > options.maxRequestBytes);
  }
  if (options.maxHeaderBytes != 0 && header > options.maxHeaderBytes) return true;
  const uint64_t body = std::max<uint64_t>(scan.announced, held - header);
  if (options.maxBodyBytes != 0 && body > options.maxBodyBytes) return true;
  return options.maxRequestBytes != 0 &&
         (header > options.maxRequestBytes || body > options.maxRequestBytes - header);
}

// Whether the service's header check, if it has one, refuses the request
// whose header block `scan` found.
bool RefusedByCheck(const HttpReadOptions& options, std::string_view request,
                    const HttpRequestScan& scan) {
  return options.headerCheck != nullptr &&
         options.headerCheck(options.headerCheckContext, request.substr(0, scan.headerLength)) != 0;
}

// Waits up to `waitMs` for the socket to become readable: 1 readable, 0
// not yet, -1 the wait failed (logged).
int WaitForBytes(Socket s, const HttpReadOptions& options, uint32_t waitMs) {
  const int ready = WaitReadable(s, waitMs);
  if (ready < 0) {
    Log(options, "Error %lu from Winsock:select", static_cast<unsigned long>(LastSocketError()));
  }
  return ready < 0 ? -1 : ready;
}

// One read of what waits on the connection into `request`, at most `room`
// bytes, waiting up to `waitMs` when nothing is there.  Result the bytes
// read, 0 after a wait that brought none, -1 when the read ends the
// request (the peer closed or the socket failed, logged).
long ReadSome(Socket s, void* tls, const HttpReadOptions& options, uint32_t waitMs,
              std::string& request, size_t room) {
  char chunk[kReadChunk];
  room = std::min(room, sizeof chunk);
  long got = 0;
  if (tls == nullptr) {
    // Read first: the request is usually in already, and a wait is only
    // needed when it is not.
    got = RecvBytesNoWait(s, chunk, room);
    if (got == kNothingWaiting) {
      const int ready = WaitForBytes(s, options, waitMs);
      if (ready <= 0) return ready;
      got = RecvBytes(s, chunk, room);
    }
  } else {
    // Bytes the session has decrypted already are readable at once.
    if (gTlsClient.sslDataPending == nullptr || gTlsClient.sslDataPending(tls) <= 0) {
      const int ready = WaitForBytes(s, options, waitMs);
      if (ready <= 0) return ready;
    }
    got = gTlsClient.sslRecv(tls, chunk, room);
  }
  if (got == 0) {
    Log(options, "End of socket");
    return -1;
  }
  if (got < 0) {
    Log(options, "Error %lu from Winsock:recv", static_cast<unsigned long>(LastSocketError()));
    return -1;
  }
  request.append(chunk, static_cast<size_t>(got));
  return got;
}

// The clocks of one read.  Each test logs and gives the status when its
// time is up; otherwise it cuts `*waitMs` to the time left.
struct ReadClocks {
  uint32_t start = GetTickCount32();
  uint32_t lastData = start;
  bool headerClock = false;  // the header block's clock runs
  uint32_t headerStart = start;
  bool bodyClock = false;  // the header block is in
  uint32_t bodyStart = 0;

  bool Expired(const HttpReadOptions& options, const HttpRequestScan& scan, uint64_t held,
               uint32_t* waitMs, HttpReadStatus* status) const {
    const uint32_t idle = TicksSince(lastData);
    if (idle >= options.idleMs) {
      Log(options, "Timeout from Winsock:select");
      *status = HttpReadStatus::kIdle;
      return true;
    }
    *waitMs = std::min(*waitMs, options.idleMs - idle);
    if (options.requestTimeoutMs != 0) {
      const uint32_t taken = TicksSince(start);
      if (taken >= options.requestTimeoutMs) {
        Log(options, "Request not complete within %u seconds", options.requestTimeoutMs / 1000);
        *status = HttpReadStatus::kSlowRequest;
        return true;
      }
      *waitMs = std::min(*waitMs, options.requestTimeoutMs - taken);
    }
    if (scan.headerLength == 0 && headerClock && options.headerTimeoutMs != 0) {
      const uint32_t taken = TicksSince(headerStart);
      if (taken >= options.headerTimeoutMs) {
        Log(options, "Request header not complete within %u seconds",
            options.headerTimeoutMs / 1000);
        *status = HttpReadStatus::kSlowHeader;
        return true;
      }
      *waitMs = std::min(*waitMs, options.headerTimeoutMs - taken);
    }
    if (bodyClock && options.body.baseMs != 0) {
      const uint64_t bodyBytes = held - scan.headerLength;
      const uint64_t allowedMs = options.body.AllowedMs(bodyBytes);
      const uint32_t taken = TicksSince(bodyStart);
      if (taken >= allowedMs) {
        Log(options, "Request body slower than %u bytes a second: %llu bytes in %u ms",
            static_cast<unsigned>(options.body.minRate), static_cast<unsigned long long>(bodyBytes),
            taken);
        *status = HttpReadStatus::kSlowBody;
        return true;
      }
      *waitMs = static_cast<uint32_t>(std::min<uint64_t>(*waitMs, allowedMs - taken));
    }
    return false;
  }
};

}  // namespace

size_t NormaliseHttpHeaderBlock(char* buffer, size_t count, size_t* from) {
  const size_t start = *from;
  const size_t end = FindHttpHeaderEnd(std::string_view(buffer, count), from);
  std::replace(buffer + start, buffer + (end != 0 ? end : count), '\0', ' ');
  if (end != 0 && buffer[end - 1] == '\r') buffer[end - 1] = '\n';
  return end;
}

size_t ScanHttpRequest(std::string_view bytes, bool chunkedBodies, HttpRequestScan& scan) {
  if (scan.end != 0) return scan.end;
  if (scan.headerLength == 0) {
    scan.headerLength = FindHttpHeaderEnd(bytes, &scan.headerFrom);
    if (scan.headerLength == 0) return 0;
    const std::string_view block = bytes.substr(0, scan.headerLength);
    if (chunkedBodies) {
      const auto coding = FindHttpHeaderValue(block, "Transfer-Encoding:");
      scan.chunked = coding && FindTextNoCase(*coding, "chunked") != std::string_view::npos;
    }
    if (!scan.chunked) {
      if (const auto value = FindHttpHeaderValue(block, "Content-Length:")) {
        scan.badLength =
            ParseHttpContentLength(*value, scan.announced) == 0 && scan.announced != UINT64_MAX;
      }
    }
  }
  if (scan.chunked) {
    int error = 0;
    uint64_t reach = 0;
    const size_t end = HttpChunkedBodyEnd(bytes.data(), scan.headerLength, bytes.size(), &error,
                                          &scan.chunkFrom, &reach);
    scan.announced = reach > scan.headerLength ? reach - scan.headerLength : 0;
    scan.end = end;
    return end;
  }
  const uint64_t body = scan.badLength ? 0 : scan.announced;
  if (bytes.size() - scan.headerLength < body) return 0;
  scan.end = scan.headerLength + static_cast<size_t>(body);
  return scan.end;
}

int ReadHttpRequest(Socket s, void* tls, const HttpReadOptions& options, std::string& request,
                    std::string* pipeline, HttpReadStatus* status) {
  *status = HttpReadStatus::kClosed;
  request.clear();
  if (pipeline != nullptr && !pipeline->empty()) {
    Log(options, "%zu bytes read from HTTP proxy socket pipeline", pipeline->size());
    request.swap(*pipeline);
    pipeline->clear();
    DropLeadingBlanks(request);
  }
  if (tls != nullptr && IsTlsUsable() == 0) tls = nullptr;
  ReadClocks clocks;
  clocks.headerClock = !options.headerClockAtFirstByte || !request.empty();
  HttpRequestScan scan;
  size_t normaliseFrom = 0;
  bool checked = false;  // the header check has seen this request
  bool whole = false;
  while (!Stopping(options)) {
    if (options.normaliseHeader && scan.headerLength == 0) {
      NormaliseHttpHeaderBlock(request.data(), request.size(), &normaliseFrom);
    }
    const size_t end = ScanHttpRequest(request, options.chunkedBodies, scan);
    if (scan.badLength && options.refuseBadLength) {
      *status = HttpReadStatus::kBadLength;
      return 0;
    }
    if (PassesLimits(scan, end != 0 ? end : request.size(), options)) {
      *status = HttpReadStatus::kTooLarge;
      return 0;
    }
    if (scan.headerLength != 0 && !checked) {
      checked = true;
      if (RefusedByCheck(options, request, scan)) {
        *status = HttpReadStatus::kRefused;
        return 0;
      }
    }
    if (end != 0) {
      whole = true;
      break;
    }
    if (scan.headerLength != 0 && !clocks.bodyClock) {
      clocks.bodyClock = true;
      clocks.bodyStart = GetTickCount32();
    }
    uint32_t waitMs = options.waitStepMs;
    if (clocks.Expired(options, scan, request.size(), &waitMs, status)) break;
    // Never more than one byte beyond a limit of the whole request: that
    // byte proves it.
    size_t room = kReadChunk;
    if (options.maxRequestBytes != 0) {
      room = static_cast<size_t>(
          std::min<uint64_t>(room, options.maxRequestBytes + 1 - request.size()));
    }
    const bool wasEmpty = request.empty();
    const long got = ReadSome(s, tls, options, waitMs, request, room);
    if (got < 0) break;
    if (got == 0) continue;
    clocks.lastData = GetTickCount32();
    if (wasEmpty && pipeline != nullptr) {
      DropLeadingBlanks(request);
      scan = HttpRequestScan{};
      normaliseFrom = 0;
    }
    if (!clocks.headerClock && !request.empty()) {
      clocks.headerClock = true;
      clocks.headerStart = clocks.lastData;
    }
  }
  if (!whole) {
    // One more look: the stop may have come with the last bytes.
    if (options.normaliseHeader && scan.headerLength == 0) {
      NormaliseHttpHeaderBlock(request.data(), request.size(), &normaliseFrom);
    }
    const size_t end = ScanHttpRequest(request, options.chunkedBodies, scan);
    whole = end != 0 && !(scan.badLength && options.refuseBadLength) &&
            !PassesLimits(scan, end, options);
    if (!whole) return 0;
    if (!checked && RefusedByCheck(options, request, scan)) {
      *status = HttpReadStatus::kRefused;
      return 0;
    }
  }
  if (pipeline != nullptr && scan.end < request.size()) {
    pipeline->assign(request, scan.end, std::string::npos);
    request.resize(scan.end);
    Log(options, "%zu bytes written to HTTP proxy socket pipeline", pipeline->size());
  }
  if (scan.chunked) {
    size_t length = request.size();
    int error = 0;
    HttpChunkStrip(request.data(), &length, &error);
    request.resize(length);
  }
  *status = HttpReadStatus::kRequest;
  return 1;
}

// The gateway's HTTP/1.1 client and response reader.  Every stage of a fetch
// is written to the debug log under "RetrieveURL"; the reader logs under
// "HttpResponseWait".
//
// A fetch runs in named stages: the URL and the proxy choice, a kept-alive
// connection or a new one (with the proxy tunnel and TLS for https), the
// request, the response, the hand-back of a connection the server keeps
// open, and the judgement of the status, which may lead to a redirect and
// the same stages again for the new URL.  One deadline, taken when the call
// begins, bounds all of them.
//
// The reader takes a response in stages too: the header block (interim 1xx
// replies before it are dropped, a bounded number of them), then the body by
// its framing.  Chunks are decoded as they become whole, so that a body
// split over many reads is walked once, not again from its start after
// every read.
#include "core/base/http_client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/base64.h"
#include "core/base/base_settings.h"
#include "core/base/debug_log.h"
#include "core/base/fetch_rule.h"
#include "core/base/http_headers.h"
#include "core/base/http_pool.h"
#include "core/base/http_post.h"
#include "core/base/settings_keys.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "platform/clock.h"

namespace {

constexpr size_t kFirstBufferSize = 4096;
constexpr size_t kTlsReadMinimum = 1024;
constexpr size_t kMaxUrlChars = 4095;
constexpr size_t kMaxCredentialChars = 249;
constexpr size_t kMaxProxyChars = 57;
constexpr size_t kMaxTransferEncodingChars = 499;
constexpr size_t kMaxLengthChars = 63;
constexpr int kRedirectLimit = 10;
constexpr uint32_t kProxyConnectSeconds = 30;
constexpr uint32_t kWaitStepMs = 1000;  // waits are cut into steps so that a stop is noticed
constexpr uint32_t kMaxLimitSeconds = 0x7FFFFFFFu / 1000;

constexpr const char* kReaderRealm = "HttpResponseWait";
constexpr const char* kFetchRealm = "RetrieveURL";
constexpr const char* kNoResponse = "HTTP timeout error or invalid server response";
constexpr const char* kInvalidUrl = "Invalid URL";
constexpr const char kDnsFailed[] = "DNS Lookup failed for ";
constexpr const char kConnectFailed[] = "HTTP Connection failed for ";
// Yes (the default): https checks the server's certificate chain against the
// system's trust store (SSL_CERT_FILE, SSL_CERT_DIR) and "TRUSTED.PEM", and
// that it names the URL's host.  Read at every TLS connection.
constexpr const char* kVerifyCertificatesKey = "HttpVerifyCertificates";

// The end of one call's time, and the caller's stop flag (null: none),
// which ends it early.
class Deadline {
 public:
  Deadline(uint32_t seconds, const std::atomic<int>* stop)
      : start_(GetTickCount32()),
        limitMs_(std::min(seconds, kMaxLimitSeconds) * 1000),
        stop_(stop) {}
  bool Passed() const { return limitMs_ != 0 && TicksSince(start_) >= limitMs_; }
  bool Stopping() const { return stop_ != nullptr && stop_->load() != 0; }
  // The milliseconds left, at most `cap`.
  uint32_t RemainingMs(uint32_t cap) const {
    if (limitMs_ == 0) return cap;
    uint32_t used = TicksSince(start_);
    return used >= limitMs_ ? 0 : std::min(cap, limitMs_ - used);
  }

 private:
  uint32_t start_;
  uint32_t limitMs_;  // 0: no limit
  const std::atomic<int>* stop_;
};

// The chunk framing after a header block, decoded chunk by chunk as the
// bytes arrive.  A chunk is taken only once its size line, its data and the
// CR LF after them are all held; until then the walk stays at its size line,
// so every byte is looked at a bounded number of times however the body is
// split over reads.
class ChunkWalk {
 public:
  enum class State { kMore, kLast, kError };

  explicit ChunkWalk(size_t start) : in_(start), out_(start) {}

  // Walks on over the first `held` bytes of `buffer`, which has spare zero
  // bytes after them.  With `strip` the data of each whole chunk moves down
  // to the end of what was decoded before.  kLast once the last chunk and
  // its CR LF are taken, kError at a framing error (logged under `realm`).
  State Step(char* buffer, size_t held, bool strip, const char* realm);

  size_t in() const { return in_; }    // the first byte not yet walked
  size_t out() const { return out_; }  // the end of the decoded data (strip)
  // How far the body reaches at least by the size lines walked: where the
  // data of the chunk being read ends (UINT64_MAX for a size refused as
  // too large), else the first byte not yet walked.
  uint64_t reach() const { return reach_; }

 private:
  // After the last chunk's size line at `at`: trailer field lines, skipped,
  // up to the empty line that ends the body.
  State EndTrailer(const char* buffer, size_t held, size_t at) {
    for (;;) {
      if (at >= held) return State::kMore;
      if (buffer[at] == '\n') return Last(at + 1);
      if (buffer[at] == '\r') {
        if (at + 1 >= held) return State::kMore;
        if (buffer[at + 1] == '\n') return Last(at + 2);
      }
      const void* lineEnd = std::memchr(buffer + at, '\n', held - at);
      if (lineEnd == nullptr) return State::kMore;
      at = static_cast<size_t>(static_cast<const char*>(lineEnd) - buffer) + 1;
    }
  }
  State Last(size_t end) {
    in_ = end;
    return State::kLast;
  }
  State Fail(const char* realm) {
    DebugLog(realm, "Invalid length in chunked HTTP response");
    return State::kError;
  }

  size_t in_;
  size_t out_;
  uint64_t reach_ = 0;
};

ChunkWalk::State ChunkWalk::Step(char* buffer, size_t held, bool strip, const char* realm) {
  for (;;) {
    reach_ = in_;
    if (in_ >= held) return State::kMore;
    if (!IsHexDigit(buffer[in_])) {
      // The bad byte and the two after it, as far as they are held: a
      // caller's buffer may end with the NUL after the bad byte.
      auto byteAt = [&](size_t at) {
        return at < held ? static_cast<unsigned char>(buffer[at]) : 0u;
      };
      DebugLog(realm, "Invalid character in chunked length field:  %02X %02X %02X", byteAt(in_),
               byteAt(in_ + 1), byteAt(in_ + 2));
      return Fail(realm);
    }
    uint64_t size = 0;
    size_t digit = in_;
    for (; digit < held && IsHexDigit(buffer[digit]); ++digit) {
      size = size * 16 +
             static_cast<uint64_t>(HexDigitValue(static_cast<unsigned char>(buffer[digit])));
      // No chunk can be larger than a whole response; checked per digit, so
      // the number cannot wrap either.
      if (size > kMaxHttpResponseBytes) {
        reach_ = UINT64_MAX;
        return Fail(realm);
      }
    }
    // The digits held so far are the least the size can be.
    reach_ = digit + size;
    if (digit >= held) return State::kMore;
    // The size ends at an extension (";", blanks allowed before it) or at
    // the line end; "5zz" or "0x5" is no size.
    char next = buffer[digit];
    if (next != ';' && next != ' ' && next != '\t' && next != '\r' && next != '\n') {
      return Fail(realm);
    }
    const void* lineEnd = std::memchr(buffer + digit, '\n', held - digit);
    if (lineEnd == nullptr) return State::kMore;
    size_t dataStart = static_cast<size_t>(static_cast<const char*>(lineEnd) - buffer) + 1;
    if (size == 0) return EndTrailer(buffer, held, dataStart);
    size_t length = static_cast<size_t>(size);
    reach_ = dataStart + length;
    if (held < dataStart + length + 2) return State::kMore;
    size_t dataEnd = dataStart + length;
    if (buffer[dataEnd] != '\r' || buffer[dataEnd + 1] != '\n') return Fail(realm);
    if (strip) std::memmove(buffer + out_, buffer + dataStart, length);
    out_ += length;
    in_ = dataEnd + 2;
  }
}

// A whole walk from the header block, as HttpChunkComplete and HttpChunkStrip
// make it: with `strip`, what was not decoded moves down behind what was, so
// nothing is lost.
int WalkWholeBody(char* buffer, size_t* count, int* error, bool strip, const char* realm) {
  const size_t held = *count;
  ChunkWalk walk(std::min(GetHttpHeaderLength(buffer), held));
  ChunkWalk::State state = walk.Step(buffer, held, strip, realm);
  *error = state == ChunkWalk::State::kError ? 1 : 0;
  if (strip) {
    size_t rest = held - walk.in();
    if (walk.out() != walk.in()) std::memmove(buffer + walk.out(), buffer + walk.in(), rest);
    *count = walk.out() + rest;
    buffer[*count] = '\0';
  }
  return state == ChunkWalk::State::kMore ? 0 : 1;
}

// The value of the first line of the header block (the whole text while
// the block is incomplete) that begins with `name`, by the scanner's rules
// (core/base/http_headers.h).  None when no line begins so.
std::optional<std::string_view> FindHeaderValue(const char* buffer, std::string_view name) {
  if (buffer == nullptr) return std::nullopt;
  size_t blockLength = GetHttpHeaderLength(buffer);
  if (blockLength == 0) blockLength = std::strlen(buffer);
  return FindHttpHeaderValue(std::string_view(buffer, blockLength), name);
}

// Waits up to `milliseconds` for data: 1 at once when Corvin holds
// decrypted bytes, else as WaitReadable.
int WaitForData(Socket s, void* tlsSession, uint32_t milliseconds) {
  if (tlsSession != nullptr && gTlsClient.sslDataPending != nullptr &&
      gTlsClient.sslDataPending(tlsSession) != 0) {
    return 1;
  }
  return WaitReadable(s, milliseconds);
}

// One response read from a connection.  Owns its buffer until Release.
class ResponseReader {
 public:
  ResponseReader(Socket s, void* tlsSession, bool headersOnly, uint32_t idleSeconds,
                 const Deadline& deadline, size_t maxBytes = kMaxHttpResponseBytes)
      : socket_(s),
        tls_(tlsSession != nullptr && IsTlsUsable() ? tlsSession : nullptr),
        headersOnly_(headersOnly),
        idleMs_(std::min(idleSeconds, kMaxLimitSeconds) * 1000),
        deadline_(deadline),
        maxBytes_(maxBytes != 0 ? std::min(maxBytes, kMaxHttpResponseBytes)
                                : kMaxHttpResponseBytes) {}
  ~ResponseReader() {
    if (buffer_ != nullptr) GWfree(buffer_);
  }
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  // Reads until the response is complete.  Result 1 with it, 0 when no
  // usable response came (logged).
  int Read();
  // After Read gave 1: the response block, the caller's from now on.
  char* Release() { return std::exchange(buffer_, nullptr); }
  size_t Length() const { return held_; }
  // Whether the connection may carry another request: the response ended
  // by its own framing and no byte followed it.
  bool ConnectionReusable() const { return reusable_; }

 private:
  enum class Progress { kMore, kDone, kFailed };
  enum class Framing { kUntilClose, kLength, kChunked };

  Progress Examine();
  Progress FindHeaderBlock();
  Progress ReadFraming();
  void DropInterimReply();
  Progress EndBody(size_t end, size_t extra);
  int Receive();
  bool MakeRoom(size_t toRead);
  void LogFailure() const;

  Socket socket_;
  void* tls_;  // null unless TLS is in use
  bool headersOnly_;
  uint32_t idleMs_;
  Deadline deadline_;
  size_t maxBytes_;  // the response limit of this read
  uint32_t lastActivity_ = GetTickCount32();

  char* buffer_ = nullptr;  // GWmalloc block, NUL after the bytes held
  size_t capacity_ = 0;
  size_t held_ = 0;
  bool closed_ = false;  // the peer has closed its side

  size_t header_ = 0;  // length of the header block once it is complete
  int status_ = 0;
  int interimReplies_ = 0;
  Framing framing_ = Framing::kUntilClose;
  uint64_t contentLength_ = 0;
  std::optional<ChunkWalk> chunks_;
  bool doubtfulFraming_ = false;  // chunked and a Content-Length
  bool reusable_ = false;
};

int ResponseReader::Read() {
  buffer_ = static_cast<char*>(GWmalloc(kFirstBufferSize));
  if (buffer_ == nullptr) return 0;
  capacity_ = kFirstBufferSize;
  for (;;) {
    Progress progress = Examine();
    if (progress == Progress::kDone) return 1;
    if (progress == Progress::kFailed || closed_) break;
    int got = Receive();
    if (got < 0) break;
    if (got == 0) closed_ = true;  // one more look: a body may end with the close
  }
  LogFailure();
  return 0;
}

// What the bytes held so far amount to.
ResponseReader::Progress ResponseReader::Examine() {
  for (;;) {
    if (header_ == 0) {
      Progress head = FindHeaderBlock();
      if (head != Progress::kDone) return head;
    }
    if (status_ < 100 || status_ > 199) break;
    // An interim reply has no body: the response proper follows it.
    if (++interimReplies_ > kMaxHttpInterimReplies) {
      DebugLog(kReaderRealm, "More than %d interim responses", kMaxHttpInterimReplies);
      return Progress::kFailed;
    }
    WriteDebugLog(kReaderRealm, "100 Continue");
    DropInterimReply();
  }
  if (headersOnly_) {
    WriteDebugLog(kReaderRealm, "HEAD Ok");
    reusable_ = true;
    return Progress::kDone;
  }
  if (status_ == 204 || status_ == 304) {
    WriteDebugLog(kReaderRealm, "204 or 304 Response Ok");
    return EndBody(header_, held_ - header_);
  }
  switch (framing_) {
    case Framing::kChunked: {
      ChunkWalk::State state = chunks_->Step(buffer_, held_, true, kReaderRealm);
      if (state == ChunkWalk::State::kError) return Progress::kFailed;
      if (state == ChunkWalk::State::kMore) return Progress::kMore;
      WriteDebugLog(kReaderRealm, "Chunked response Ok");
      return EndBody(chunks_->out(), held_ - chunks_->in());
    }
    case Framing::kLength:
      if (held_ < header_ + contentLength_) return Progress::kMore;
      WriteDebugLog(kReaderRealm, "Ok");
      return EndBody(header_ + static_cast<size_t>(contentLength_),
                     held_ - header_ - static_cast<size_t>(contentLength_));
    case Framing::kUntilClose:
      if (!closed_) return Progress::kMore;
      // The close ends this body, and with it the connection.
      reusable_ = false;
      return Progress::kDone;
  }
  return Progress::kFailed;
}

// kDone once the header block is complete and its framing read.
ResponseReader::Progress ResponseReader::FindHeaderBlock() {
  header_ = GetHttpHeaderLength(buffer_);
  if (header_ == 0 || header_ > held_) {
    header_ = 0;
    if (held_ <= kMaxHttpHeaderBytes) return Progress::kMore;
    WriteDebugLog(kReaderRealm, "Header block is beyond the header limit");
    return Progress::kFailed;
  }
  status_ = GetHttpStatusCode(buffer_, buffer_ + held_);
  return ReadFraming();
}

ResponseReader::Progress ResponseReader::ReadFraming() {
  framing_ = Framing::kUntilClose;
  contentLength_ = 0;
  chunks_.reset();
  doubtfulFraming_ = false;
  char encoding[kMaxTransferEncodingChars + 1];
  GetHttpHeaderValue(buffer_, "Transfer-encoding:", encoding, sizeof encoding);
  std::optional<std::string_view> length = FindHeaderValue(buffer_, "Content-Length:");
  if (FindText(encoding, "chunked") != nullptr) {
    framing_ = Framing::kChunked;
    chunks_.emplace(header_);
    // With both, the chunks frame the body; but a peer on the way may have
    // gone by the length, so the connection carries no further request.
    doubtfulFraming_ = length.has_value();
    return Progress::kDone;
  }
  if (!length) return Progress::kDone;
  if (ParseHttpContentLength(*length, contentLength_) == 0) {
    std::string text(length->substr(0, kMaxLengthChars));
    DebugLog(kReaderRealm, "Invalid Content-Length: %s", text.c_str());
    return Progress::kFailed;
  }
  // Every further Content-Length line must give the same number: with two
  // that disagree nobody knows where the body ends.
  std::string_view block(buffer_, header_);
  for (size_t at = FindHttpHeaderField(block, "Content-Length:"); at != std::string_view::npos;
       at = FindHttpHeaderField(block, "Content-Length:", at)) {
    uint64_t other = 0;
    if (ParseHttpContentLength(GetHttpHeaderValueAt(block, at), other) == 0 ||
        other != contentLength_) {
      WriteDebugLog(kReaderRealm, "Content-Length lines disagree");
      return Progress::kFailed;
    }
  }
  if (header_ > maxBytes_ || contentLength_ > maxBytes_ - header_) {
    DebugLog(kReaderRealm, "Content-Length %llu is beyond the response limit",
             static_cast<unsigned long long>(contentLength_));
    return Progress::kFailed;
  }
  framing_ = Framing::kLength;
  return Progress::kDone;
}

// Removes the interim reply's header block from the front of the buffer; the
// bytes after it move to the front and nothing of the old block remains.
void ResponseReader::DropInterimReply() {
  std::memmove(buffer_, buffer_ + header_, held_ - header_);
  std::memset(buffer_ + held_ - header_, 0, header_);
  held_ -= header_;
  header_ = 0;
  status_ = 0;
  framing_ = Framing::kUntilClose;
  contentLength_ = 0;
  chunks_.reset();
}

// The response ends at `end` of the buffer; `extra` bytes followed it
// (after decoded chunks, the framing lies between).  They belong to no
// response this caller asked for, so they are dropped, and the connection
// that carried them is not used again.
ResponseReader::Progress ResponseReader::EndBody(size_t end, size_t extra) {
  if (extra > 0) {
    DebugLog(kReaderRealm, "Dropping %u bytes after the end of the response",
             static_cast<unsigned>(extra));
  }
  reusable_ = extra == 0 && !doubtfulFraming_;
  std::memset(buffer_ + end, 0, held_ - end);
  held_ = end;
  return Progress::kDone;
}

// Waits for more bytes and reads them.  Result 1 when bytes arrived, 0 when
// the peer closed, -1 on a failure, a stop, or when the idle or total limit
// is reached.
int ResponseReader::Receive() {
  for (;;) {
    if (deadline_.Stopping()) return -1;
    uint32_t idle = TicksSince(lastActivity_);
    if (idle > idleMs_) {
      WriteDebugLog(kReaderRealm, "No data within the idle limit");
      return -1;
    }
    if (deadline_.Passed()) {
      WriteDebugLog(kReaderRealm, "Response not complete within the time limit");
      return -1;
    }
    uint32_t waitMs = deadline_.RemainingMs(std::min(kWaitStepMs, idleMs_ - idle + 1));
    int ready = WaitForData(socket_, tls_, std::max<uint32_t>(waitMs, 1));
    if (ready > 0) break;
    if (ready < 0) {
      WriteDebugLog(kReaderRealm, "error from select");
      return -1;
    }
  }
  if (held_ >= maxBytes_) {
    WriteDebugLog(kReaderRealm, "Response is beyond the response limit");
    return -1;
  }
  size_t toRead = std::max(kFirstBufferSize, capacity_ - held_ - 1);
  if (tls_ != nullptr) {
    long pending = gTlsClient.sslDataPending != nullptr ? gTlsClient.sslDataPending(tls_) : 0;
    toRead = std::max<size_t>(pending > 0 ? static_cast<size_t>(pending) : 0, kTlsReadMinimum);
  }
  toRead = std::min(toRead, maxBytes_ - held_);
  if (!MakeRoom(toRead)) return -1;
  // A readable TLS socket may hold only a record of the library's own (a
  // TLS 1.3 session ticket comes right after the handshake), after which
  // the read waits for the peer: the receive time-out keeps that wait
  // within the limits too, or a server that never answers would hold the
  // caller for ever.
  if (tls_ != nullptr) {
    const uint32_t idleLeft = idleMs_ - std::min(idleMs_, TicksSince(lastActivity_));
    SetSocketReceiveTimeout(socket_, std::max<uint32_t>(deadline_.RemainingMs(idleLeft), 1));
  }
  long got = tls_ != nullptr ? gTlsClient.sslRecv(tls_, buffer_ + held_, toRead)
                             : RecvBytes(socket_, buffer_ + held_, toRead);
  if (got < 0) return -1;
  if (got == 0) {
    WriteDebugLog(kReaderRealm, "ioctlsocket indicates end of request");
    return 0;
  }
  held_ += static_cast<size_t>(got);
  buffer_[held_] = '\0';
  lastActivity_ = GetTickCount32();
  return 1;
}

// Grows the buffer by half (or to what the read needs) when `toRead` bytes
// and the NUL would not fit.
bool ResponseReader::MakeRoom(size_t toRead) {
  if (held_ + toRead + 1 <= capacity_) return true;
  size_t grown = capacity_ + capacity_ / 2;
  if (grown < held_ + toRead + 1) grown = held_ + toRead + kFirstBufferSize;
  char* larger = static_cast<char*>(GWrealloc(buffer_, grown));
  if (larger == nullptr) return false;
  buffer_ = larger;
  capacity_ = grown;
  return true;
}

void ResponseReader::LogFailure() const {
  DebugLog(kReaderRealm, "Expected %u bytes, got %u bytes",
           static_cast<unsigned>(header_ + contentLength_), static_cast<unsigned>(held_));
  // The start is enough to see what came; a refused oversized reply is not
  // copied into the log whole.
  if (buffer_ != nullptr && held_ > 0) {
    std::string start(buffer_, std::min(held_, kFirstBufferSize));
    WriteDebugLog(kReaderRealm, start.c_str());
  }
}

// --- RetrieveURL's stages ---------------------------------------------------

// The URL without "user:password@", for the log.
std::string HideCredentials(const std::string& url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t slash = url.find('/', start);
  size_t hostEnd = slash == std::string::npos ? url.size() : slash;
  size_t at = url.rfind('@', hostEnd);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

// The request line may not carry blanks or control characters: a URL built
// from outside values could otherwise add header lines to the request.
std::string EncodeRequestPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

struct ParsedUrl {
  bool https = false;
  std::string user;
  std::string password;
  std::string host;
  uint16_t port = 0;
  std::string path;     // after the "/" (or "\") that ends the host part
  int verifyPeer = -1;  // the request's: -1 the setting, 0 any certificate, 1 checked

  bool HasCredentials() const { return !user.empty() || !password.empty(); }
};

struct ProxyTarget {
  std::string host;  // empty: no proxy
  uint16_t port = 80;
};

// Splits a complete "http://" or "https://" URL.  Result 0 when its port
// is beyond 65535 (the port is then the default).
int SplitUrl(const std::string& url, ParsedUrl& parsed) {
  parsed.https = StartsWithNoCase(url, "https://");
  std::string rest = url.substr(url.find("://") + 3);
  size_t end = rest.find('/');
  if (end == std::string::npos) end = rest.find('\\');
  std::string hostPart = rest.substr(0, end);
  parsed.path = end == std::string::npos ? "" : rest.substr(end + 1);
  size_t at = hostPart.rfind('@');
  if (at != std::string::npos) {
    std::string credentials = hostPart.substr(0, at);
    hostPart = hostPart.substr(at + 1);
    size_t colon = credentials.find(':');
    parsed.user = credentials.substr(0, std::min(colon, kMaxCredentialChars));
    if (colon != std::string::npos) {
      parsed.password = credentials.substr(colon + 1, kMaxCredentialChars);
    }
  }
  int port = 0;
  SplitHostPort(hostPart, parsed.host, port);
  uint16_t defaultPort = parsed.https ? 443 : 80;
  parsed.port = port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : defaultPort;
  return port <= 65535 ? 1 : 0;
}

// A host goes into the request's "Host:" line and the proxy's CONNECT line
// as it stands, so a blank or control byte in it could add lines of its own.
bool IsCleanHost(std::string_view host) {
  return std::none_of(host.begin(), host.end(), [](char c) {
    unsigned char byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
}

// The URL stage: completed ("http://" in front when it has no "://"), cut
// to its limit (unless `whole`: a post goes to its target or nowhere) and
// its trailing blanks, logged without credentials, split.  Result 0 for a
// scheme other than http and https, and for https while TLS cannot be used
// (with the error text).
int PrepareUrl(const std::string& url, bool whole, ParsedUrl& parsed, std::string& error) {
  std::string full = url;
  if (full.find("://") == std::string::npos) full = "http://" + full;
  if (!whole && full.size() > kMaxUrlChars) full.resize(kMaxUrlChars);
  while (!full.empty() && static_cast<unsigned char>(full.back()) <= 0x20) full.pop_back();
  DebugLog(kFetchRealm, "Retrieving %s", HideCredentials(full).c_str());
  if (!StartsWithNoCase(full, "http://") && !StartsWithNoCase(full, "https://")) {
    error = kInvalidUrl;
    WriteDebugLog(kFetchRealm, "Not an http or https URL");
    return 0;
  }
  // Another port than the one written, or a host that writes header lines,
  // would send the request (and its credentials) somewhere else.
  if (SplitUrl(full, parsed) == 0 || !IsCleanHost(parsed.host)) {
    error = kInvalidUrl;
    WriteDebugLog(kFetchRealm, "The URL's host or port cannot be used");
    return 0;
  }
  if (parsed.https && !IsTlsUsable()) {
    error = "SSL/TLS Error - TLS library not available";
    WriteDebugLog(kFetchRealm, error.c_str());
    return 0;
  }
  return 1;
}

// The proxy stage: the proxy text split into host and port, unless the
// URL's host is a loopback address 127.0.0.x.  Only the address counts: a
// name such as "127.0.0.1.example.com" may lead anywhere, and goes by the
// proxy like any other name.
ProxyTarget ChooseProxy(const std::string& proxy, const ParsedUrl& url) {
  ProxyTarget target;
  if (proxy.empty() || (url.host.rfind("127.0.0.", 0) == 0 && IsDottedIPAddress(url.host))) {
    return target;
  }
  int port = 0;
  SplitHostPort(std::string_view(proxy).substr(0, kMaxProxyChars), target.host, port);
  if (port > 0 && port <= 65535) target.port = static_cast<uint16_t>(port);
  return target;
}

// The connection of one fetch: closed (its TLS session freed first) when it
// goes out of scope, unless it was handed back to the caller.
class Connection {
 public:
  Connection() = default;
  Connection(Socket s, void* session) : socket_(s), session_(session) {}
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection& operator=(Connection&& other) noexcept {
    if (this != &other) {
      Close();
      socket_ = std::exchange(other.socket_, kInvalidSocket);
      session_ = std::exchange(other.session_, nullptr);
    }
    return *this;
  }

  Socket socket() const { return socket_; }
  void* session() const { return session_; }
  void SetSocket(Socket s) { socket_ = s; }
  void SetSession(void* session) { session_ = session; }
  HttpKeptConnection Release() {
    return {std::exchange(socket_, kInvalidSocket), std::exchange(session_, nullptr)};
  }
  void Close() {
    FreeTlsSession(std::exchange(session_, nullptr));
    if (socket_ != kInvalidSocket) CloseSocket(std::exchange(socket_, kInvalidSocket));
  }

 private:
  Socket socket_ = kInvalidSocket;
  void* session_ = nullptr;
};

// A kept connection may carry the next request only while nothing waits on
// it: bytes there before the request is sent can only be the stray end of an
// earlier response, or the close.  Over TLS the socket may hold the
// library's own records, so there only the close and decrypted bytes count.
bool ConnectionIsIdle(const Connection& connection) {
  if (connection.session() == nullptr) return WaitReadable(connection.socket(), 0) == 0;
  if (gTlsClient.sslDataPending != nullptr && gTlsClient.sslDataPending(connection.session()) > 0) {
    return false;
  }
  return IsSocketAlive(connection.socket()) == 1;
}

// The reuse stage: takes over the caller's kept connection, emptying its
// slot.  Result true when it is still usable; otherwise it is closed.
bool TakeKeptConnection(HttpKeptConnection& kept, bool https, Connection& connection) {
  if (kept.socket == kInvalidSocket) {
    FreeTlsSession(std::exchange(kept.tlsSession, nullptr));
    return false;
  }
  Connection candidate(std::exchange(kept.socket, kInvalidSocket),
                       std::exchange(kept.tlsSession, nullptr));
  // A connection serves only a URL of its own kind: a plain one would carry
  // an https request (and its credentials) in the clear, and a TLS one holds
  // the library's records, not plain HTTP.
  if ((candidate.session() != nullptr) != https) {
    WriteDebugLog(kFetchRealm, "Keep-alive socket is of the other scheme, opening new connection");
    return false;
  }
  if (!ConnectionIsIdle(candidate)) {
    WriteDebugLog(kFetchRealm, "Keep-alive socket failed, opening new connection");
    return false;
  }
  WriteDebugLog(kFetchRealm, "Using keep-alive socket");
  connection = std::move(candidate);
  return true;
}

// The TLS session of an https connection to `host`: the name goes out for
// SNI and, unless [TOLVA] HttpVerifyCertificates is off, the certificate
// chain and the name are checked.  A Corvin without the host-aware call
// checks the certificate against the connected address instead, and cannot
// leave the check out.
void* StartTls(Socket s, const ParsedUrl& url, char* text) {
  const std::string& host = url.host;
  const bool verify =
      url.verifyPeer >= 0
          ? url.verifyPeer != 0
          : ParseBoolSetting(ReadTolvaKey(kVerifyCertificatesKey, "Yes").c_str()) != 0;
  if (!verify) WriteDebugLog(kFetchRealm, "Server certificates are not verified");
  if (gTlsClient.sslInitClientSession != nullptr) {
    return gTlsClient.sslInitClientSession(s, host.c_str(), verify ? 1 : 0, text);
  }
  return gTlsClient.sslInitSession != nullptr ? gTlsClient.sslInitSession(s, text) : nullptr;
}

// A TCP connection to the dotted `address`, leaving from `bindAddress`
// when one is given.
Socket Connect(const std::string& address, uint16_t port, const std::string& bindAddress,
               uint32_t timeoutMs) {
  if (bindAddress.empty()) {
    int error = 0;
    return TcpConnect(address, port, timeoutMs, &error);
  }
  Socket s = CreateTcpSocket();
  if (s == kInvalidSocket) return s;
  if (BindSocketIPv4(s, bindAddress, 0) == 0 ||
      ConnectSocketIPv4(s, address, port, timeoutMs) == 0) {
    CloseSocket(s);
    return kInvalidSocket;
  }
  return s;
}

// The connect stage: the TCP connection (to the proxy when one is used), the
// proxy tunnel and the TLS session for https.  Result 1, or 0 with the error
// text set.
int OpenConnection(const HttpRequest& request, const ParsedUrl& url, const ProxyTarget& proxy,
                   uint32_t idleSeconds, const Deadline& deadline, Connection& connection,
                   std::string& error) {
  const bool viaProxy = !proxy.host.empty();
  const std::string& destination = viaProxy ? proxy.host : url.host;
  uint16_t port = viaProxy ? proxy.port : url.port;
  std::string address = destination;
  if (!IsDottedIPAddress(destination)) {
    DebugLog(kFetchRealm, "Looking up %s", destination.c_str());
    std::vector<std::string> found = ResolveHostAddresses(destination);
    if (found.empty()) {
      error = kDnsFailed + destination;
      WriteDebugLog(kFetchRealm, error.c_str());
      return 0;
    }
    address = found.front();
  }
  // Checked on the address itself: a name may lead anywhere.
  if (request.checkAdmission && IsFetchAdmitted(request.allowHosts, url.host, address) == 0) {
    error = "Fetch refused for " + url.host;
    DebugLog(kFetchRealm, "%s (%s is not admitted by %s)", error.c_str(), address.c_str(),
             kUrlFetchAllowHostsKey);
    return 0;
  }
  const uint32_t connectSeconds =
      request.connectSeconds != 0 ? request.connectSeconds : idleSeconds;
  uint32_t connectMs =
      deadline.RemainingMs(std::clamp<uint32_t>(connectSeconds, 1, kMaxLimitSeconds) * 1000);
  Socket s =
      connectMs > 0 ? Connect(address, port, request.bindAddress, connectMs) : kInvalidSocket;
  if (s == kInvalidSocket) {
    error = kConnectFailed + destination;
    WriteDebugLog(kFetchRealm, error.c_str());
    return 0;
  }
  connection.SetSocket(s);
  if (url.https && viaProxy) {
    char connect[400];
    std::snprintf(connect, sizeof connect, "CONNECT %s:%u HTTP/1.1\r\n\r\n", url.host.c_str(),
                  static_cast<unsigned>(url.port));
    WriteDebugLog(kFetchRealm, connect);
    ResponseReader reader(s, nullptr, true, kProxyConnectSeconds, deadline);
    bool answered = SendData(s, nullptr, connect, std::strlen(connect)) == 1 && reader.Read() == 1;
    HttpResponseBuffer reply(answered ? reader.Release() : nullptr);
    int status = reply ? GetHttpStatusCode(reply.get(), reply.get() + reader.Length()) : 0;
    // Only a success opens the tunnel: a reply without a status line, or an
    // interim one, does not say the proxy connected anywhere.
    if (!reply || status < 200 || status >= 300) {
      if (reply) WriteDebugLog(kFetchRealm, reply.get());
      error = "Proxy Server rejected SSL/TLS connection attempt";
      WriteDebugLog(kFetchRealm, error.c_str());
      return 0;
    }
  }
  if (url.https) {
    char text[2048] = {};
    void* session = StartTls(s, url, text);
    if (session == nullptr) {
      error = std::string("SSL/TLS Error - ") + text;
      WriteDebugLog(kFetchRealm, error.c_str());
      return 0;
    }
    connection.SetSession(session);
    DebugLog(kFetchRealm, "Using SSL %s", text);
  }
  return 1;
}

std::string BuildRequest(const ParsedUrl& url, bool viaProxy, bool keepAlive, bool forLog) {
  const uint16_t defaultPort = url.https ? 443 : 80;
  std::string portText = url.port != defaultPort ? ":" + std::to_string(url.port) : "";
  std::string request = "GET ";
  if (viaProxy && !url.https) request += "http://" + url.host + portText;
  request += "/" + EncodeRequestPath(url.path);
  request += " HTTP/1.1\r\nUser-Agent: " + gBaseSettings.productTitle + "\r\nAccept: */*\r\n";
  if (!keepAlive) request += "Connection: close\r\n";
  if (!forLog && url.HasCredentials()) {
    request += "Authorization: Basic " + Base64Encode(url.user + ":" + url.password) + "\r\n";
  }
  request += "Host: " + url.host + portText + "\r\n\r\n";
  return request;
}

// The request stage: the GET, or the caller's POST head and body, logged
// without the Authorization value, sent.
int SendRequest(const Connection& connection, const ParsedUrl& url, bool viaProxy, bool keepAlive,
                const HttpPost* post) {
  const std::string path = EncodeRequestPath(url.path);
  DebugLog(kFetchRealm, "Retrieving %s", path.c_str());
  if (post == nullptr) {
    WriteDebugLog(kFetchRealm, BuildRequest(url, viaProxy, keepAlive, true).c_str());
    std::string request = BuildRequest(url, viaProxy, keepAlive, false);
    return SendData(connection.socket(), connection.session(), request.data(), request.size());
  }
  const uint16_t defaultPort = url.https ? 443 : 80;
  const std::string hostValue =
      url.host + (url.port != defaultPort ? ":" + std::to_string(url.port) : "");
  WriteDebugLog(kFetchRealm, BuildHttpPostHead(*post, path, hostValue, keepAlive, true).c_str());
  const std::string head = BuildHttpPostHead(*post, path, hostValue, keepAlive, false);
  if (SendData(connection.socket(), connection.session(), head.data(), head.size()) != 1) return 0;
  for (std::string_view piece : post->body) {
    if (!piece.empty() &&
        SendData(connection.socket(), connection.session(), piece.data(), piece.size()) != 1) {
      return 0;
    }
  }
  return 1;
}

// The response stage.  Result 1 with the response in `result`.
int ReadResponse(const Connection& connection, uint32_t idleSeconds, const Deadline& deadline,
                 size_t maxBytes, HttpResult& result, bool& reusable) {
  ResponseReader reader(connection.socket(), connection.session(), false, idleSeconds, deadline,
                        maxBytes);
  if (reader.Read() == 0) return 0;
  result.length = reader.Length();
  result.response.reset(reader.Release());
  result.statusCode = GetHttpStatusCode(result.Text(), result.Text() + result.length);
  reusable = reader.ConnectionReusable();
  return 1;
}

// The hand-back stage: a connection the server keeps open ("HTTP/1.1"
// without "Connection: close") goes to the caller's slot, unless its
// response was not cleanly framed or stray bytes have arrived since.
void HandBackConnection(const HttpResult& result, bool reusable, HttpKeptConnection* keep,
                        Connection& connection) {
  if (keep == nullptr || !StartsWithNoCase(result.Text(), "HTTP/1.1")) return;
  std::optional<std::string_view> header = FindHeaderValue(result.Text(), "Connection:");
  if (header && StartsWithNoCase(*header, "close")) return;
  if (!reusable || !ConnectionIsIdle(connection)) {
    WriteDebugLog(kFetchRealm, "Response framing leaves the connection unusable, closing it");
    return;
  }
  *keep = connection.Release();
  WriteDebugLog(kFetchRealm, "Saving keep-alive socket");
}

// One request and its response over a kept connection or a new one.  A
// kept connection that fails costs one new connection and no error.
int FetchOnce(const HttpRequest& request, const ParsedUrl& url, const ProxyTarget& proxy,
              HttpKeptConnection* keep, uint32_t idleSeconds, const Deadline& deadline,
              HttpResult& result) {
  const bool viaProxy = !proxy.host.empty();
  for (;;) {
    Connection connection;
    const bool reused = keep != nullptr && TakeKeptConnection(*keep, url.https, connection);
    if (!reused && OpenConnection(request, url, proxy, idleSeconds, deadline, connection,
                                  result.errorText) == 0) {
      return 0;
    }
    bool reusable = false;
    if (SendRequest(connection, url, viaProxy, keep != nullptr, request.post) == 1 &&
        ReadResponse(connection, idleSeconds, deadline, request.maxBytes, result, reusable) == 1) {
      WriteDebugLog(kFetchRealm, result.Text());
      HandBackConnection(result, reusable, keep, connection);
      return 1;
    }
    if (reused && !deadline.Passed()) {
      WriteDebugLog(kFetchRealm, "Keep-alive failed, opening new connection");
      continue;
    }
    result.errorText = kNoResponse;
    WriteDebugLog(kFetchRealm, kNoResponse);
    return 0;
  }
}

enum class Verdict { kAccepted, kRedirect, kRejected };

// The judgement stage: the first character after the status line's first
// blank decides, and a redirect (only when `followRedirects`) needs a
// "Location" header of its own (`location` receives it, up to its first
// blank or control byte).
Verdict JudgeStatus(const HttpResult& result, bool acceptErrors, bool followRedirects,
                    std::string& location) {
  const char* text = result.Text();
  const char* lineEnd = std::strchr(text, '\n');
  const char* blank = std::strchr(text, ' ');
  char kind = '\0';
  if (blank != nullptr && (lineEnd == nullptr || blank < lineEnd)) kind = *SkipSpaces(blank);
  if (kind == '2') {
    WriteDebugLog(kFetchRealm, "got success response");
    return Verdict::kAccepted;
  }
  if (kind == '3' && followRedirects) {
    std::optional<std::string_view> value = FindHeaderValue(text, "Location:");
    if (value) {
      std::string_view target = value->substr(0, std::min(value->find(' '), kMaxUrlChars));
      location.assign(target);
    }
    if (!location.empty()) {
      WriteDebugLog(kFetchRealm, "got redirection response");
      DebugLog(kFetchRealm, "Location: %s", HideCredentials(location).c_str());
      return Verdict::kRedirect;
    }
  }
  if (acceptErrors && kind >= '0' && kind <= '9') {
    WriteDebugLog(kFetchRealm, "got http error response");
    return Verdict::kAccepted;
  }
  return Verdict::kRejected;
}

// Where the host part of a redirect target begins: after its "http://" or
// "https://" (a target without a scheme is plain http).
size_t RedirectHostStart(const std::string& url) {
  if (StartsWithNoCase(url, "http://")) return 7;
  if (StartsWithNoCase(url, "https://")) return 8;
  return 0;
}

// The Location of a redirect as a whole URL.  One that names only a path
// ("/next", as most servers write it for their own pages) or only a host and
// path ("//host/next") keeps the current URL's scheme (and, for a path, its
// host and port); anything else is a URL of its own.
std::string ResolveLocation(const std::string& location, const ParsedUrl& from) {
  const std::string scheme = from.https ? "https:" : "http:";
  if (location.rfind("//", 0) == 0) return scheme + location;
  if (location.rfind('/', 0) != 0) return location;
  const uint16_t defaultPort = from.https ? 443 : 80;
  std::string base = scheme + "//" + from.host;
  if (from.port != defaultPort) base += ":" + std::to_string(from.port);
  return base + location;
}

// Whether the redirect target `next` leads to the scheme, host (ignoring
// case) and port of `from`, the default port counted as written; `to` gets
// the target's parts.
bool LeadsToSamePlace(const std::string& next, const ParsedUrl& from, ParsedUrl& to) {
  std::string full = next.find("://") == std::string::npos ? "http://" + next : next;
  const bool usable = (StartsWithNoCase(full, "http://") || StartsWithNoCase(full, "https://")) &&
                      SplitUrl(full, to) == 1;
  return usable && to.https == from.https && EqualsNoCase(to.host, from.host) &&
         to.port == from.port;
}

// The first URL's credentials go along to a redirect that leads to the same
// place: the same scheme, host (ignoring case) and port, the default port
// counted as written.  A target of another port may be another service, and
// an https password never goes on in the clear.  A target with credentials
// of its own keeps them.
std::string CarryCredentials(std::string next, const ParsedUrl& from) {
  if (!from.HasCredentials()) return next;
  ParsedUrl to;
  const bool samePlace = LeadsToSamePlace(next, from, to);
  const std::string rest = next.substr(RedirectHostStart(next));
  const bool ownCredentials = rest.substr(0, rest.find('/')).find('@') != std::string::npos;
  if (samePlace && !ownCredentials) {
    WriteDebugLog(kFetchRealm, "Re-using Authorization header on redirect request");
    next.insert(RedirectHostStart(next), from.user + ":" + from.password + "@");
  } else if (!ownCredentials) {
    DebugLog(kFetchRealm, "Old Host: %s:%u", from.host.c_str(), static_cast<unsigned>(from.port));
    DebugLog(kFetchRealm, "New Host: %s:%u", to.host.c_str(), static_cast<unsigned>(to.port));
  }
  return next;
}

std::string StatusErrorText(int code) {
  return "HTTP Response Error Code " + (code != 0 ? std::to_string(code) : "unknown");
}

// The lengths and content type of an accepted response.
void DescribeAccepted(HttpResult& result) {
  result.headerLength = std::min(GetHttpHeaderLength(result.Text()), result.length);
  result.bodyLength = result.length - result.headerLength;
  char contentType[kHttpContentTypeSize];
  GetHttpHeaderValue(result.Text(), "Content-Type:", contentType, sizeof contentType);
  result.contentType = contentType;
  DebugLog(kFetchRealm, "Content-Type: %s", contentType);
}

}  // namespace

size_t GetHttpHeaderLength(const char* buffer) {
  if (buffer == nullptr) return 0;
  return FindHttpHeaderEnd(buffer);
}

size_t GetHttpHeaderValue(const char* buffer, const char* name, char* value, size_t size) {
  if (size == 0) return 0;
  value[0] = '\0';
  std::optional<std::string_view> found = FindHeaderValue(buffer, name);
  if (!found) return 0;
  size_t n = std::min(found->size(), size - 1);
  std::memcpy(value, found->data(), n);
  value[n] = '\0';
  return n;
}

int GetHttpStatusCode(const char* start, const char* end) {
  if (start == nullptr || end == nullptr) return 0;
  const char* p = start;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  if (end - p < 5 || !StartsWithNoCase(std::string_view(p, 5), "HTTP/")) return 0;
  while (p < end && static_cast<unsigned char>(*p) >= '!') ++p;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  unsigned code = 0;
  bool any = false;
  while (p < end && *p >= '0' && *p <= '9') {
    code = (code * 10 + static_cast<unsigned>(*p - '0')) & 0xFFFF;
    any = true;
    ++p;
  }
  return any ? static_cast<int>(code) : 0;
}

int HttpChunkComplete(const char* buffer, size_t count, int* error) {
  // The walk without stripping never writes.
  size_t held = count;
  return WalkWholeBody(const_cast<char*>(buffer), &held, error, false, "HttpChunkComplete");
}

size_t HttpChunkedBodyEnd(const char* buffer, size_t headerLength, size_t count, int* error,
                          size_t* resume, uint64_t* reach) {
  size_t start = std::min(headerLength, count);
  if (resume != nullptr && *resume > start && *resume <= count) start = *resume;
  ChunkWalk walk(start);
  ChunkWalk::State state = walk.Step(const_cast<char*>(buffer), count, false, "HttpChunkComplete");
  *error = state == ChunkWalk::State::kError ? 1 : 0;
  if (resume != nullptr) *resume = state == ChunkWalk::State::kMore ? walk.in() : 0;
  if (reach != nullptr) *reach = walk.reach();
  if (state == ChunkWalk::State::kMore) return 0;
  return state == ChunkWalk::State::kError ? count : walk.in();
}

int HttpChunkStrip(char* buffer, size_t* count, int* error) {
  return WalkWholeBody(buffer, count, error, true, "HttpChunkStrip");
}

int WaitSocketReadable(Socket s, void* tlsSession, uint32_t seconds) {
  return WaitForData(s, tlsSession != nullptr && IsTlsUsable() ? tlsSession : nullptr,
                     seconds * 1000);
}

size_t HttpResponseWait(Socket s, void* tlsSession, char** response, int headersOnly,
                        const std::atomic<int>* stop, uint32_t idleSeconds, uint32_t totalSeconds) {
  *response = nullptr;
  ResponseReader reader(s, tlsSession, headersOnly != 0, idleSeconds, Deadline(totalSeconds, stop));
  if (reader.Read() == 0) return 0;
  size_t length = reader.Length();
  *response = reader.Release();
  return length;
}

int IsHttpConnectFailure(std::string_view errorText) {
  return errorText.starts_with(kDnsFailed) || errorText.starts_with(kConnectFailed) ? 1 : 0;
}

std::string GetURLBase(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t slash = url.find('/', scheme + 3);
  return std::string(url.substr(0, slash));
}

int GetURLEndpoint(std::string_view url, std::string& host, uint16_t& port, bool& https) {
  std::string full(url);
  if (full.find("://") == std::string::npos) full = "http://" + full;
  if (!StartsWithNoCase(full, "http://") && !StartsWithNoCase(full, "https://")) return 0;
  ParsedUrl parsed;
  if (SplitUrl(full, parsed) == 0) return 0;
  host = parsed.host;
  port = parsed.port;
  https = parsed.https;
  return 1;
}

int RetrieveURL(const HttpRequest& request, HttpResult& result) {
  result = HttpResult{};
  const uint32_t idleSeconds =
      request.idleSeconds != 0 ? request.idleSeconds : kHttpDefaultIdleSeconds;
  const Deadline deadline(
      request.totalSeconds != 0 ? request.totalSeconds : kHttpDefaultTotalSeconds, request.stop);
  std::string url = request.url;
  // A checked fetch connects only where it checked: no kept connection.
  HttpKeptConnection* keep = request.checkAdmission ? nullptr : request.keepAlive;
  // Credentials given apart from the URL stand for its own; they go on to
  // a redirect only as the URL's would, to the same place.
  bool givenCredentials = !request.user.empty() || !request.password.empty();
  // A redirect runs the same stages for the new URL, without the caller's
  // kept connection (it may lead to another host) and within the same time.
  for (int depth = request.redirectDepth;; ++depth) {
    ParsedUrl parsed;
    if (PrepareUrl(url, request.post != nullptr, parsed, result.errorText) == 0) return 0;
    parsed.verifyPeer = request.verifyPeer;
    if (givenCredentials) {
      parsed.user = request.user;
      parsed.password = request.password;
    }
    // A checked fetch goes to the address it checked, never by a proxy.
    ProxyTarget proxy = request.checkAdmission ? ProxyTarget{} : ChooseProxy(request.proxy, parsed);
    if (FetchOnce(request, parsed, proxy, keep, idleSeconds, deadline, result) == 0) return 0;
    std::string location;
    Verdict verdict = JudgeStatus(result, request.acceptErrors, request.post == nullptr, location);
    if (verdict == Verdict::kAccepted) {
      DescribeAccepted(result);
      return 1;
    }
    if (verdict == Verdict::kRejected) {
      result.errorText = StatusErrorText(result.statusCode);
      WriteDebugLog(kFetchRealm, result.errorText.c_str());
      return 0;
    }
    if (givenCredentials) {
      ParsedUrl to;
      url = ResolveLocation(location, parsed);
      givenCredentials = LeadsToSamePlace(url, parsed, to);
      if (givenCredentials)
        WriteDebugLog(kFetchRealm, "Re-using Authorization header on redirect request");
    } else {
      url = CarryCredentials(ResolveLocation(location, parsed), parsed);
    }
    if (depth + 1 >= kRedirectLimit) {
      // The last redirect response stays with the caller.
      WriteDebugLog(kFetchRealm, "Too many redirects");
      result.errorText = StatusErrorText(result.statusCode);
      return 0;
    }
    result.response.reset();
    result.length = 0;
    result.statusCode = 0;
    keep = nullptr;
  }
}

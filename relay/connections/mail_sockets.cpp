// The mail connect and readers.  Each reader works on the connection's
// pending bytes first and receives only when they hold no answer yet.
#include "relay/connections/mail_sockets.h"

#include <cstdio>
#include <vector>

#include "core/base/library_binding.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "platform/clock.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_threads.h"

namespace {

constexpr size_t kReceiveChunk = 16384;
constexpr uint32_t kWaitStepMs = 1000;

enum class ReadResult { kBytes, kClosed, kSilent, kFailed };

// One receive through the TLS session that never waits longer than a wait
// step: Corvin's receive waits for a whole record as long as the socket's
// receive time-out allows, so that is bounded for the call and put back
// after it.  Results as RecvBytesNoWait; kNothingWaiting also while a
// record is still incomplete (Corvin keeps the part that came).
long RecvTlsNoLongWait(MailConnection& c, char* buffer, size_t count) {
  if (gTlsClient.sslDataPending(c.tls) <= 0 && WaitReadable(c.socket, 0) <= 0)
    return kNothingWaiting;
  const uint32_t own = SocketReceiveTimeout(c.socket);
  SetSocketReceiveTimeout(c.socket, kWaitStepMs);
  const long got = gTlsClient.sslRecv(c.tls, buffer, count);
  SetSocketReceiveTimeout(c.socket, own);
  if (got < 0 && gTlsClient.sslDataPending(c.tls) >= 0) return kNothingWaiting;
  return got;
}

// Receives what waits into `c.pending` (NUL bytes as blanks), waiting in
// steps until bytes come, `timeoutSeconds` pass since `idleStart` (the
// tick of the last bytes), or the relay stops.
ReadResult ReceiveMore(MailConnection& c, uint32_t timeoutSeconds, uint32_t& idleStart,
                       const char* tag) {
  char chunk[kReceiveChunk];
  for (;;) {
    const long got = c.tls != nullptr && IsTlsUsable() != 0
                         ? RecvTlsNoLongWait(c, chunk, sizeof chunk)
                         : RecvBytesNoWait(c.socket, chunk, sizeof chunk);
    if (got > 0) {
      for (long i = 0; i < got; ++i)
        if (chunk[i] == '\0') chunk[i] = ' ';
      c.pending.append(chunk, static_cast<size_t>(got));
      idleStart = GetTickCount32();
      return ReadResult::kBytes;
    }
    if (got == 0) {
      RelayDebugLog(tag, "breaking ... end of data reported on socket");
      return ReadResult::kClosed;
    }
    if (got != kNothingWaiting) {
      RelayDebugLog(tag, "recv failed, error %d", LastSocketError());
      return ReadResult::kFailed;
    }
    if (IsRelayStopping()) return ReadResult::kFailed;
    if (GetTickCount32() - idleStart >= timeoutSeconds * 1000u) {
      RelayDebugLog(tag, "select failed, timeout after %u seconds", timeoutSeconds);
      return ReadResult::kSilent;
    }
    if (WaitReadable(c.socket, kWaitStepMs) < 0) {
      RelayDebugLog(tag, "select failed, error %d", LastSocketError());
      return ReadResult::kFailed;
    }
  }
}

// The end of the first line in `text` from `from` on (the LF), npos when
// none.
size_t FindLineEnd(std::string_view text, size_t from) {
  return text.find('\n', from);
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsReplyLastLine(std::string_view line) {
  return line.size() >= 4 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]) &&
         line[3] == ' ';
}

}  // namespace

int InetServerConnect(Socket* s, std::string_view host, uint16_t port, uint32_t timeoutMs) {
  const std::string name(host);
  std::vector<std::string> addresses;
  if (IsDottedIPAddress(name) != 0)
    addresses.push_back(name);
  else
    addresses = ResolveHostAddresses(name);
  if (addresses.empty()) return 1;
  const size_t count = addresses.size();
  const size_t first = GetTickCount32() % count;
  for (size_t i = 0; i < count; ++i) {
    const std::string& address = addresses[(first + i) % count];
    if (ConnectSocketIPv4(*s, address, port, timeoutMs) != 0) {
      RelayDebugLog("InetServerConnect", "Connected to %s (%s:%d)", name.c_str(), address.c_str(),
                    static_cast<int>(port));
      return 0;
    }
  }
  return 1;
}

int WaitForResponseSMTP(MailConnection& c, std::string& reply, uint32_t timeoutSeconds) {
  constexpr char kTag[] = "WaitForResponseSMTP";
  uint32_t idleStart = GetTickCount32();
  size_t scanned = 0;  // bytes of `pending` whose lines have been looked at
  size_t end = std::string::npos;
  for (;;) {
    for (size_t lf; (lf = FindLineEnd(c.pending, scanned)) != std::string::npos;) {
      const std::string_view line = std::string_view(c.pending).substr(scanned, lf - scanned);
      scanned = lf + 1;
      if (IsReplyLastLine(line)) {
        end = scanned;
        break;
      }
    }
    if (end != std::string::npos || c.pending.size() >= kMailReplyLimit) break;
    if (ReceiveMore(c, timeoutSeconds, idleStart, kTag) != ReadResult::kBytes) break;
  }
  if (end == std::string::npos) {
    reply = std::move(c.pending);
    c.pending.clear();
    RelayDebugLog(kTag, "no reply -- received %lu bytes", static_cast<unsigned long>(reply.size()));
    if (!reply.empty()) WriteRelayDebugLog(kTag, reply.c_str());
    return 0;
  }
  reply = c.pending.substr(0, end);
  c.pending.erase(0, end);
  // The first line that ends a reply decides: a multi-line reply's last
  // line carries the same code.
  size_t at = 0;
  for (size_t lf; (lf = FindLineEnd(reply, at)) != std::string::npos; at = lf + 1) {
    const std::string_view line = std::string_view(reply).substr(at, lf - at);
    if (IsReplyLastLine(line)) return line[0] == '2' || line[0] == '3' || line[0] == '0' ? 1 : 0;
  }
  return 0;
}

int WaitForResponsePOP3(MailConnection& c, std::string& line, uint32_t timeoutSeconds) {
  constexpr char kTag[] = "WaitForResponsePOP3";
  uint32_t idleStart = GetTickCount32();
  size_t scanned = 0;
  for (;;) {
    const size_t lf = FindLineEnd(c.pending, scanned);
    if (lf != std::string::npos) {
      const size_t cut = lf > 0 && c.pending[lf - 1] == '\r' ? lf - 1 : lf;
      line = c.pending.substr(0, cut);
      c.pending.erase(0, lf + 1);
      return 1;
    }
    scanned = c.pending.size();
    if (c.pending.size() >= kMailReplyLimit) {
      RelayDebugLog(kTag, "line longer than %lu bytes",
                    static_cast<unsigned long>(kMailReplyLimit));
      break;
    }
    const ReadResult read = ReceiveMore(c, timeoutSeconds, idleStart, kTag);
    if (read == ReadResult::kClosed) WriteRelayDebugLog(kTag, "ioctlsocket reports no more data");
    if (read != ReadResult::kBytes) break;
  }
  line = std::move(c.pending);
  c.pending.clear();
  return 0;
}

int WaitForResponseMultiLinePOP3(MailConnection& c, std::string& text, uint32_t timeoutSeconds,
                                 bool wholeData, bool* oversized) {
  constexpr char kTag[] = "WaitForResponseMultiLinePOP3";
  if (oversized != nullptr) *oversized = false;
  text.clear();
  // `text` is kept with a line end in front, so that a "." first line is
  // found like any other; the bytes searched again are the last few only.
  text = "\r\n";
  bool dropped = false;
  uint32_t idleStart = GetTickCount32();
  for (;;) {
    const size_t searchFrom = text.size() >= 4 ? text.size() - 4 : 0;
    text += c.pending;
    c.pending.clear();
    if (!wholeData && text.size() > 2 && text[2] == '-') {
      const size_t lf = text.find('\n', 2);
      if (lf != std::string::npos) {
        c.pending = text.substr(lf + 1);
        text = text.substr(2, lf + 1 - 2);
        return 0;
      }
    }
    size_t end = std::string::npos;
    size_t endLength = 0;
    for (size_t lf = text.find('\n', searchFrom); lf != std::string::npos;
         lf = text.find('\n', lf + 1)) {
      // A line end, then "." and a line end.
      if (lf + 2 < text.size() && text[lf + 1] == '.' && text[lf + 2] == '\n') {
        end = lf + 1;
        endLength = 2;
        break;
      }
      if (lf + 3 < text.size() && text[lf + 1] == '.' && text[lf + 2] == '\r' &&
          text[lf + 3] == '\n') {
        end = lf + 1;
        endLength = 3;
        break;
      }
    }
    if (end != std::string::npos) {
      if (end - 2 > kMailDataLimit) dropped = true;
      c.pending = text.substr(end + endLength);
      text.erase(end);
      text.erase(0, 2);
      if (dropped) {
        text.clear();
        if (oversized != nullptr) *oversized = true;
      }
      return 1;
    }
    if (text.size() > kMailDataLimit + 2) {
      // Too much to keep: only the tail that may begin the end line stays.
      if (!dropped)
        RelayDebugLog(kTag, "data beyond %lu bytes not kept",
                      static_cast<unsigned long>(kMailDataLimit));
      dropped = true;
      text.erase(2, text.size() - 2 - 4);
    }
    const ReadResult read = ReceiveMore(c, timeoutSeconds, idleStart, kTag);
    if (read != ReadResult::kBytes) {
      if (read == ReadResult::kSilent) WriteRelayDebugLog(kTag, "timeout error");
      text.erase(0, 2);
      if (dropped) text.clear();
      return 0;
    }
  }
}

bool ReplyOffersExtension(std::string_view reply, std::string_view keyword) {
  size_t at = 0;
  while (at < reply.size()) {
    size_t lf = reply.find('\n', at);
    if (lf == std::string_view::npos) lf = reply.size();
    std::string_view line = reply.substr(at, lf - at);
    at = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 4 || line[0] != '2' || (line[3] != '-' && line[3] != ' ')) continue;
    line.remove_prefix(4);
    const std::string_view word = line.substr(0, line.find(' '));
    if (EqualsNoCase(word, keyword) != 0) return true;
  }
  return false;
}

int StartTlsAsServer(MailConnection& c, std::string& note) {
  // A command sent in clear behind STARTTLS would otherwise be taken as
  // if it had come over TLS (the command injection of RFC 3207's clients).
  c.pending.clear();
  const CorvinLibrary* corvin = GetCorvinLibrary();
  if (corvin == nullptr || corvin->sslAcceptSession == nullptr || IsTlsUsable() == 0) {
    note = "TLS library not available";
    return 0;
  }
  char error[2048] = {};
  c.tls = corvin->sslAcceptSession(c.socket, error);
  error[sizeof error - 1] = '\0';
  note = error;
  return c.tls != nullptr ? 1 : 0;
}

int StartTlsAsClient(MailConnection& c, std::string_view host, bool verifyPeer, std::string& note) {
  c.pending.clear();
  if (IsTlsUsable() == 0 || gTlsClient.sslInitClientSession == nullptr) {
    note = "TLS library not available";
    return 0;
  }
  char error[2048] = {};
  c.tls = gTlsClient.sslInitClientSession(c.socket, std::string(host).c_str(), verifyPeer ? 1 : 0,
                                          error);
  error[sizeof error - 1] = '\0';
  note = error;
  return c.tls != nullptr ? 1 : 0;
}

void EndMailTls(MailConnection& c) {
  FreeTlsSession(c.tls);
  c.tls = nullptr;
}

MailTls EhloWithStartTls(MailConnection& c, std::string_view heloName, std::string_view host,
                         bool verifyPeer, uint32_t timeoutSeconds, std::string& reply,
                         const char* tag) {
  const std::string ehlo = "EHLO " + std::string(heloName);
  WriteRelayDebugLog(tag, ehlo.c_str());
  if (SendCommand(c.socket, c.tls, ehlo, true) == 0) return MailTls::kFailed;
  const int answered = WaitForResponseSMTP(c, reply, timeoutSeconds);
  WriteRelayDebugLog(tag, reply.c_str());
  if (answered == 0) return MailTls::kFailed;
  if (c.tls != nullptr || !ReplyOffersExtension(reply, kStartTlsKeyword)) return MailTls::kPlain;
  WriteRelayDebugLog(tag, kStartTlsKeyword);
  if (SendCommand(c.socket, nullptr, kStartTlsKeyword, true) == 0) return MailTls::kFailed;
  const int ready = WaitForResponseSMTP(c, reply, timeoutSeconds);
  WriteRelayDebugLog(tag, reply.c_str());
  if (ready == 0 || reply.rfind("220", 0) != 0) return MailTls::kFailed;
  std::string note;
  if (StartTlsAsClient(c, host, verifyPeer, note) == 0) {
    RelayDebugLog(tag, "STARTTLS with %s failed: %s", std::string(host).c_str(), note.c_str());
    return MailTls::kFailed;
  }
  RelayDebugLog(tag, "STARTTLS with %s: %s", std::string(host).c_str(), note.c_str());
  // The server forgets the first EHLO; so does the client what it offered.
  WriteRelayDebugLog(tag, ehlo.c_str());
  if (SendCommand(c.socket, c.tls, ehlo, true) == 0) return MailTls::kFailed;
  const int again = WaitForResponseSMTP(c, reply, timeoutSeconds);
  WriteRelayDebugLog(tag, reply.c_str());
  return again != 0 ? MailTls::kSecured : MailTls::kFailed;
}

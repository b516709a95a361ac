// The SMPP load client of the benchmarks: B binds as transmitter with the
// account "benchapp", each keeping W submit_sm unanswered, M messages in
// all, each with a text of its own ("m<bind>-<n>"), and the check of what
// an SMSC sink recorded against what was accepted.  Header-only; the
// program links quor_core_accounts (the account) and quor_smpp (the PDUs).
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench/gateway_process.h"
#include "bench/short_message_pdu.h"
#include "bench/sink_process.h"
#include "core/accounts/sms_account_record.h"
#include "smpp/pdu.h"

using BenchClock = std::chrono::steady_clock;

inline double Seconds(BenchClock::time_point from, BenchClock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

inline constexpr const char* kAccount = "benchapp";
inline constexpr const char* kPassword = "secret1";  // SMPP passwords take at most 8

inline std::string MessageText(int bind, long n) {
  return "m" + std::to_string(bind) + "-" + std::to_string(n);
}

// --- The load client ---------------------------------------------------------------

struct BindResult {
  bool bound = false;
  std::string failure;  // why the bind or the run stopped early; empty when it did not
  long sent = 0;
  long accepted = 0;
  long refused = 0;
  std::map<uint32_t, long> refusals;    // status -> count
  std::vector<char> acceptedFlags;      // per message of this bind
  std::vector<std::string> messageIds;  // of the accepted ones
  BenchClock::time_point firstSubmit{};
  BenchClock::time_point lastResponse{};
};

// One bind's connection: a non-blocking socket with what waits to go out
// and what has come in but is not yet a whole PDU.
class ClientConnection {
 public:
  explicit ClientConnection(int fd) : fd_(fd) {}
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;
  ~ClientConnection() {
    if (fd_ >= 0) close(fd_);
  }

  void Queue(const std::vector<uint8_t>& pdu) { out_.insert(out_.end(), pdu.begin(), pdu.end()); }

  // Sends what the socket takes.  False when the connection failed.
  bool Flush() {
    while (sent_ < out_.size()) {
      const ssize_t n = send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent_ += static_cast<size_t>(n);
    }
    out_.clear();
    sent_ = 0;
    return true;
  }

  // Waits at most `ms` for input (and for room while output waits), reads
  // what came and hands each whole PDU to `handle`.  Result 1 when PDUs or
  // room came, 0 on a quiet wait, -1 when the peer closed or broke the
  // framing (`why` says which).
  template <typename Handler>
  int Pump(int ms, Handler&& handle, std::string& why) {
    pollfd p{fd_, static_cast<short>(POLLIN | (sent_ < out_.size() ? POLLOUT : 0)), 0};
    const int ready = poll(&p, 1, ms);
    if (ready == 0) return 0;
    if (ready < 0) return errno == EINTR ? 0 : -1;
    if (p.revents & POLLOUT) {
      if (!Flush()) {
        why = "the connection failed while sending";
        return -1;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      uint8_t buffer[65536];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        why = "the gateway closed the connection";
        return -1;
      }
      if (n > 0) in_.insert(in_.end(), buffer, buffer + n);
      size_t at = 0;
      while (in_.size() - at >= kPduHeaderLength) {
        const uint32_t length = ReadBigEndian32(in_.data() + at);
        if (length < kPduHeaderLength || length > 65536) {
          why = "a PDU with command_length " + std::to_string(length) + " came";
          return -1;
        }
        if (in_.size() - at < length) break;
        handle(in_.data() + at, static_cast<size_t>(length));
        at += length;
      }
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return 1;
  }

 private:
  int fd_;
  std::vector<uint8_t> out_;
  size_t sent_ = 0;
  std::vector<uint8_t> in_;
};

inline std::vector<uint8_t> BindTransmitter(uint32_t sequence) {
  PduWriter w(kBindTransmitter, 0, sequence);
  w.AddCString(kAccount, kMaxSystemIdLength, "system_id");
  w.AddCString(kPassword, kMaxPasswordLength, "password");
  w.AddCString("", kMaxSystemTypeLength, "system_type");
  w.AddByte(0x34);  // interface_version
  w.AddByte(1);
  w.AddByte(1);
  w.AddCString("", kMaxAddressRangeLength, "address_range");
  return w.Finish();
}

inline std::vector<uint8_t> SubmitSm(uint32_t sequence, long n, const std::string& text) {
  char recipient[24];
  std::snprintf(recipient, sizeof recipient, "4477009%05ld", n % 100000);
  return BuildBenchShortMessage({.command = kSubmitSm,
                                 .sequence = sequence,
                                 .source = "447700900123",
                                 .destination = recipient,
                                 .text = text});
}

// Answers what an SMSC may ask of a bound client while it submits.
inline void AnswerServerRequest(ClientConnection& c, const PduHeader& h) {
  if (h.commandId == kEnquireLink)
    c.Queue(BuildHeaderOnlyPdu(kEnquireLink | kResponseBit, kStatusOk, h.sequenceNumber));
  else if (h.commandId == kDeliverSm)
    c.Queue(BuildMessageIdResponse(kDeliverSm | kResponseBit, kStatusOk, h.sequenceNumber, ""));
  else if (h.commandId == kUnbind)
    c.Queue(BuildHeaderOnlyPdu(kUnbind | kResponseBit, kStatusOk, h.sequenceNumber));
  else if ((h.commandId & kResponseBit) == 0)
    c.Queue(BuildHeaderOnlyPdu(kGenericNack, kStatusInvalidCommandId, h.sequenceNumber));
}

// Binds as transmitter, waits for `start` (so that all binds begin
// together), submits `count` messages with at most `window` unanswered,
// then unbinds.  `timeoutSeconds` without any answer ends the run.
inline BindResult RunBind(uint16_t port, int bind, long count, int window, int timeoutSeconds,
                          std::latch& start) {
  BindResult r;
  r.acceptedFlags.assign(static_cast<size_t>(count), 0);
  const int fd = ConnectLoopback(port);
  if (fd < 0) {
    r.failure = "the connection was refused";
    start.count_down();
    return r;
  }
  ClientConnection c(fd);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

  // The bind.  A refused login is answered after a delay of some seconds.
  uint32_t sequence = 1;
  c.Queue(BindTransmitter(sequence));
  bool alive = c.Flush();
  uint32_t bindStatus = 0;
  bool bindAnswered = false;
  auto onBindAnswer = [&](const uint8_t* pdu, size_t) {
    const PduHeader h = ReadPduHeader(pdu);
    if (h.commandId == (kBindTransmitter | kResponseBit) || h.commandId == kGenericNack) {
      bindAnswered = true;
      bindStatus = h.commandId == kGenericNack ? 0xFFFFFFFF : h.commandStatus;
    }
  };
  const auto bindStart = BenchClock::now();
  while (alive && !bindAnswered && Seconds(bindStart, BenchClock::now()) < 120) {
    if (c.Pump(1000, onBindAnswer, r.failure) < 0) alive = false;
  }
  if (!bindAnswered || bindStatus != 0) {
    char text[96];
    if (!bindAnswered)
      std::snprintf(text, sizeof text, "%s before the bind was answered",
                    r.failure.empty() ? "no answer came" : r.failure.c_str());
    else if (bindStatus == 0xFFFFFFFF)
      std::snprintf(text, sizeof text, "the bind was answered with generic_nack");
    else
      std::snprintf(text, sizeof text, "the bind was refused with status 0x%02X", bindStatus);
    r.failure = text;
    start.count_down();
    return r;
  }
  r.bound = true;
  start.arrive_and_wait();

  // The submits.  Sequence numbers map back to message numbers.
  std::unordered_map<uint32_t, long> outstanding;
  outstanding.reserve(static_cast<size_t>(window) * 2);
  long done = 0;
  auto onAnswer = [&](const uint8_t* pdu, size_t length) {
    const PduHeader h = ReadPduHeader(pdu);
    if (h.commandId != (kSubmitSm | kResponseBit) && h.commandId != kGenericNack) {
      AnswerServerRequest(c, h);
      return;
    }
    auto found = outstanding.find(h.sequenceNumber);
    if (found == outstanding.end()) return;  // a nack of something else
    const long n = found->second;
    outstanding.erase(found);
    ++done;
    r.lastResponse = BenchClock::now();
    if (h.commandId == (kSubmitSm | kResponseBit) && h.commandStatus == kStatusOk) {
      ++r.accepted;
      r.acceptedFlags[static_cast<size_t>(n)] = 1;
      PduReader reader(pdu, length);
      r.messageIds.push_back(reader.CString(kMaxMessageIdLength));
    } else {
      ++r.refused;
      ++r.refusals[h.commandId == kGenericNack ? 0xFFFFFFFF : h.commandStatus];
    }
  };
  auto quietSince = BenchClock::now();
  while (done < count) {
    while (r.sent < count && static_cast<long>(outstanding.size()) < window) {
      if (r.sent == 0) r.firstSubmit = BenchClock::now();
      outstanding.emplace(++sequence, r.sent);
      c.Queue(SubmitSm(sequence, r.sent, MessageText(bind, r.sent)));
      ++r.sent;
    }
    if (!c.Flush()) {
      r.failure = "the connection failed while sending";
      break;
    }
    const long before = done;
    const int got = c.Pump(1000, onAnswer, r.failure);
    if (got < 0) break;
    if (done != before)
      quietSince = BenchClock::now();
    else if (Seconds(quietSince, BenchClock::now()) > timeoutSeconds) {
      r.failure = "no answer for " + std::to_string(timeoutSeconds) + " s";
      break;
    }
  }
  if (r.failure.empty()) {
    // A polite end; its answer is not waited for long.
    c.Queue(BuildHeaderOnlyPdu(kUnbind, 0, ++sequence));
    c.Flush();
    bool unbound = false;
    std::string ignored;
    auto onUnbind = [&](const uint8_t* pdu, size_t) {
      const PduHeader h = ReadPduHeader(pdu);
      if (h.commandId == (kUnbind | kResponseBit))
        unbound = true;
      else
        AnswerServerRequest(c, h);
    };
    for (int i = 0; i < 20 && !unbound; ++i)
      if (c.Pump(100, onUnbind, ignored) < 0) break;
  }
  return r;
}

struct LoadResult {
  std::vector<BindResult> binds;
  long sent = 0, accepted = 0, refused = 0;
  double acceptSeconds = 0;  // first submit to last response
  BenchClock::time_point firstSubmit{};
  std::string failure;  // of the first bind that stopped early
  std::map<uint32_t, long> refusals;
  long distinctIds = 0;
};

// `binds` threads share `messages`; bind b sends its share of texts
// MessageText(b, 0..).
inline LoadResult RunLoad(uint16_t port, long messages, int binds, int window, int timeoutSeconds) {
  LoadResult load;
  load.binds.resize(static_cast<size_t>(binds));
  std::latch start(binds);
  std::vector<std::thread> threads;
  for (int b = 0; b < binds; ++b) {
    const long share = messages / binds + (b < messages % binds ? 1 : 0);
    threads.emplace_back([&, b, share] {
      load.binds[static_cast<size_t>(b)] = RunBind(port, b, share, window, timeoutSeconds, start);
    });
  }
  for (std::thread& t : threads) t.join();
  BenchClock::time_point first = BenchClock::time_point::max(), last{};
  std::unordered_set<std::string> ids;
  for (const BindResult& r : load.binds) {
    load.sent += r.sent;
    load.accepted += r.accepted;
    load.refused += r.refused;
    for (const auto& [status, n] : r.refusals) load.refusals[status] += n;
    if (load.failure.empty() && !r.failure.empty()) load.failure = r.failure;
    if (r.sent > 0) {
      first = std::min(first, r.firstSubmit);
      last = std::max(last, r.lastResponse);
    }
    ids.insert(r.messageIds.begin(), r.messageIds.end());
  }
  load.distinctIds = static_cast<long>(ids.size());
  if (load.sent > 0) {
    load.firstSubmit = first;
    load.acceptSeconds = Seconds(first, last);
  }
  return load;
}

inline std::string RefusalText(const LoadResult& load) {
  std::string text;
  for (const auto& [status, n] : load.refusals) {
    char item[64];
    if (status == 0xFFFFFFFF)
      std::snprintf(item, sizeof item, "%sgeneric_nack x%ld", text.empty() ? "" : ", ", n);
    else
      std::snprintf(item, sizeof item, "%sstatus 0x%02X x%ld", text.empty() ? "" : ", ", status, n);
    text += item;
  }
  return text;
}

inline double Rate(long n, double seconds) {
  return seconds > 0 ? n / seconds : 0;
}

// The [TOLVA] lines of a gateway on loopback whose SMPP server takes
// `binds` binds of the one account at once; more [TOLVA] lines may follow.
inline std::string SmppServerSettings(uint16_t webPort, uint16_t smppPort, int binds) {
  return "[TOLVA]\r\nWebPort=" + std::to_string(webPort) +
         "\r\nSMPPPort=" + std::to_string(smppPort) +
         "\r\nIPAddress=127.0.0.1\r\nAccountingExtended=No\r\n"
         "SMPPServerMaxConnectionsPerUser=" +
         std::to_string(std::max(4, binds)) + "\r\n";
}

// The SMS account the load client binds with, in the home QUOR_HOME names.
inline bool StoreBenchAccount() {
  SmsAccountRecord record;
  record.SetAccountName(kAccount);
  record.SetPassword(kPassword);
  record.SetFullName("SMPP server benchmark");
  record.SetSmppLoginAllowed(1);
  return StoreSmsAccountRecord(record) == 1;
}

// Reads the sink's record (one short_message a line) against what the
// gateway accepted.
inline RecordCheck CheckRecord(const std::string& path, const LoadResult& load) {
  std::unordered_map<std::string, bool> sent;
  for (size_t b = 0; b < load.binds.size(); ++b) {
    const BindResult& r = load.binds[b];
    for (size_t n = 0; n < r.acceptedFlags.size(); ++n)
      sent.emplace(MessageText(static_cast<int>(b), static_cast<long>(n)), r.acceptedFlags[n] != 0);
  }
  return CheckSinkRecord(path, sent);
}

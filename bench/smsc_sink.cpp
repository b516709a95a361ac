// smsc_sink: an SMSC that answers as fast as one core can, so that a
// benchmark of an SMPP client measures the client and not its peer.  It
// checks nothing beyond the framing and keeps no session state: every bind
// is accepted, every submit_sm and data_sm is answered at once with a new
// message id ("S" and a counter in upper-case hexadecimal, shared by all
// connections), enquire_link is answered, unbind is answered and the
// connection closed once the answer has gone, any other request gets
// generic_nack with ESME_RINVCMDID, and responses from the client are
// passed over.  The tests keep npm's SMSC as their peer; this one is for
// figures only.
//
//   smsc_sink [--report SECONDS] [--stop-after N] [--record FILE]
//             [--deliver N [--window W]] [PORT]
//
// It listens on 127.0.0.1:PORT (0 or none: a port the system picks) and
// prints the port as the first line on stdout.  "submits=<n>" lines (the
// submit_sm and data_sm answered so far) follow every SECONDS with
// --report, and once more when SIGINT or SIGTERM ends it.  With
// --stop-after it answers N submits, sends what it still owes every client
// and exits.  With --record, the short_message of every submit_sm is
// written to FILE, one line each (a benchmark's check that every message
// arrived exactly once); the file is flushed when the sink ends.
//
// With --deliver the sink also sends: to the first connection that binds
// as receiver or transceiver, N deliver_sm as fast as a window of W (10)
// unanswered ones allows, three mobile-originated texts to one receipt in
// the "id:... stat:DELIVRD" text form.  The last line then also says
// "deliveries=<answered> refused=<answered with an error>".
//
// One thread and one epoll set (Linux only).  Sockets are non-blocking: a
// read takes what has arrived into a shared buffer, whole PDUs are answered
// from it and a partial one is kept by its connection; answers are written
// at once, and what the socket does not take waits in the connection's
// output until epoll reports room.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench/short_message_pdu.h"
#include "platform/sockets.h"
#include "smpp/pdu.h"

namespace {

using Clock = std::chrono::steady_clock;

// The longest PDU taken; a command_length outside 16..kMaxPduLength ends
// that connection, since nothing after it can be framed.
constexpr size_t kMaxPduLength = 65536;
constexpr size_t kReadChunk = 64 * 1024;
// A client that writes requests without reading the answers is not read
// while this much output waits for it, so its backlog stays in its own
// socket buffers and not in our memory.
constexpr size_t kOutputHighWater = 1024 * 1024;
// After a failed accept for want of descriptors or memory the listener
// rests this long; level-triggered epoll would otherwise report it ready
// in a tight loop.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// How long --stop-after waits for slow clients to take their last answers.
constexpr auto kFinalFlushLimit = std::chrono::seconds(2);
constexpr char kSystemId[] = "sink";

// A file descriptor closed with its owner.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Reset(); }

  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Connection {
  Descriptor fd;
  // The start of a PDU whose rest has not arrived; empty when the last read
  // ended on a PDU boundary (the usual case, answered straight from the
  // shared read buffer).
  std::vector<uint8_t> input;
  // Answers the socket has not taken yet, from `outputSent` on.
  std::vector<uint8_t> output;
  size_t outputSent = 0;
  // Unbind answered or the client's side closed: nothing more is read, and
  // the connection ends once its output has gone.
  bool closing = false;
  // The events epoll watches for it now.
  uint32_t events = 0;

  size_t pending() const { return output.size() - outputSent; }
};

struct Options {
  uint16_t port = 0;
  double reportSeconds = 0;  // 0: no periodic report
  uint64_t stopAfter = 0;    // 0: run until a signal
  const char* recordPath = nullptr;
  uint64_t deliver = 0;  // deliver_sm to send, 0: none
  uint64_t window = 10;
};

struct Sink {
  Descriptor epoll;
  Descriptor listener;
  Descriptor signals;
  std::unordered_map<int, std::unique_ptr<Connection>> connections;
  uint64_t submits = 0;
  uint64_t stopAfter = 0;
  bool listenerWatched = false;
  bool acceptFailureShown = false;
  Clock::time_point listenerResumes{};
  FILE* record = nullptr;  // --record: one line per submit_sm's short_message
  // --deliver: the connection delivered to (-1: none bound yet) and the
  // deliveries sent, answered and answered with an error.
  uint64_t deliverTotal = 0;
  uint64_t window = 10;
  int deliverTarget = -1;
  uint64_t delivered = 0;
  uint64_t answered = 0;
  uint64_t refused = 0;
  uint32_t deliverSequence = 0;
};

uint8_t gReadBuffer[kReadChunk];

void PrintSubmits(const Sink& sink) {
  if (sink.record != nullptr) std::fflush(sink.record);
  if (sink.deliverTotal != 0)
    std::printf("submits=%llu deliveries=%llu refused=%llu\n",
                static_cast<unsigned long long>(sink.submits),
                static_cast<unsigned long long>(sink.answered),
                static_cast<unsigned long long>(sink.refused));
  else
    std::printf("submits=%llu\n", static_cast<unsigned long long>(sink.submits));
  std::fflush(stdout);
}

void Append(Connection& c, const std::vector<uint8_t>& pdu) {
  c.output.insert(c.output.end(), pdu.begin(), pdu.end());
}

// The n-th deliver_sm of --deliver: every fourth a receipt in text form.
std::vector<uint8_t> BuildDelivery(uint64_t n, uint32_t sequence) {
  char text[160];
  const bool receipt = n % 4 == 3;
  if (receipt)
    std::snprintf(text, sizeof text,
                  "id:R%llX sub:001 dlvrd:001 submit date:2612170400 done date:2612170401 "
                  "stat:DELIVRD err:000 text:",
                  static_cast<unsigned long long>(n));
  else
    std::snprintf(text, sizeof text, "Mobile-originated message %llu of the receive benchmark",
                  static_cast<unsigned long long>(n));
  return BuildBenchShortMessage({.command = kDeliverSm,
                                 .sequence = sequence,
                                 .source = "447700900999",
                                 .destination = "12345",
                                 .destinationTon = 0,
                                 .esmClass = static_cast<uint8_t>(receipt ? 0x04 : 0x00),
                                 .text = text});
}

// Keeps the window of --deliver full.
void TopUpDeliveries(Sink& sink, Connection& c) {
  while (sink.delivered < sink.deliverTotal && sink.delivered - sink.answered < sink.window) {
    Append(c, BuildDelivery(sink.delivered, ++sink.deliverSequence));
    ++sink.delivered;
  }
}

bool StopReached(const Sink& sink) {
  return sink.stopAfter != 0 && sink.submits >= sink.stopAfter;
}

// The short_message of a submit_sm as one line of the record.
void RecordShortMessage(Sink& sink, const uint8_t* pdu) {
  PduReader r(pdu, ReadBigEndian32(pdu));
  r.CString(6);  // service_type
  r.Skip(2);
  r.CString(21);  // source_addr
  r.Skip(2);
  r.CString(21);  // destination_addr
  r.Skip(3);      // esm_class, protocol_id, priority_flag
  r.CString(17);  // schedule_delivery_time
  r.CString(17);  // validity_period
  r.Skip(4);      // registered_delivery .. sm_default_msg_id
  const std::string_view text = r.Bytes(r.Byte());
  std::fwrite(text.data(), 1, text.size(), sink.record);
  std::fputc('\n', sink.record);
}

// Answers one whole PDU; its command_length has been checked.
void Answer(Sink& sink, Connection& c, const uint8_t* pdu) {
  const PduHeader h = ReadPduHeader(pdu);
  switch (h.commandId) {
    case kBindReceiver:
    case kBindTransmitter:
    case kBindTransceiver:
      // A bind response's body is one C-octet string, the system_id: the
      // same layout as a message-id response.
      Append(c, BuildMessageIdResponse(h.commandId | kResponseBit, kStatusOk, h.sequenceNumber,
                                       kSystemId));
      if (sink.deliverTotal != 0 && sink.deliverTarget < 0 && h.commandId != kBindTransmitter) {
        sink.deliverTarget = c.fd.get();
        TopUpDeliveries(sink, c);
      }
      return;
    case kDeliverSm | kResponseBit:
      if (c.fd.get() != sink.deliverTarget) return;
      ++sink.answered;
      if (h.commandStatus != kStatusOk) ++sink.refused;
      TopUpDeliveries(sink, c);
      return;
    case kSubmitSm:
    case kDataSm: {
      ++sink.submits;
      if (sink.record != nullptr && h.commandId == kSubmitSm) RecordShortMessage(sink, pdu);
      char id[24];
      std::snprintf(id, sizeof id, "S%llX", static_cast<unsigned long long>(sink.submits));
      Append(c,
             BuildMessageIdResponse(h.commandId | kResponseBit, kStatusOk, h.sequenceNumber, id));
      return;
    }
    case kEnquireLink:
      Append(c, BuildHeaderOnlyPdu(kEnquireLink | kResponseBit, kStatusOk, h.sequenceNumber));
      return;
    case kUnbind:
      Append(c, BuildHeaderOnlyPdu(kUnbind | kResponseBit, kStatusOk, h.sequenceNumber));
      c.closing = true;
      return;
    default:
      if ((h.commandId & kResponseBit) == 0)
        Append(c, BuildHeaderOnlyPdu(kGenericNack, kStatusInvalidCommandId, h.sequenceNumber));
      return;
  }
}

// Answers the whole PDUs at the start of `bytes`; the result is how many
// bytes they took, or -1 when a command_length cannot be framed.  Stops
// early at an unbind, and when --stop-after is reached, so that no submit
// beyond the limit is answered or counted.
long AnswerPdus(Sink& sink, Connection& c, const uint8_t* bytes, size_t count) {
  size_t used = 0;
  while (!c.closing && !StopReached(sink) && count - used >= kPduHeaderLength) {
    const uint32_t length = ReadBigEndian32(bytes + used);
    if (length < kPduHeaderLength || length > kMaxPduLength) return -1;
    if (count - used < length) break;
    Answer(sink, c, bytes + used);
    used += length;
  }
  return static_cast<long>(used);
}

// Writes what the socket takes now.  False when the connection failed.
bool Flush(Connection& c) {
  while (c.pending() > 0) {
    const ssize_t n = send(c.fd.get(), c.output.data() + c.outputSent, c.pending(), MSG_NOSIGNAL);
    if (n > 0) {
      c.outputSent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return false;
  }
  if (c.pending() == 0) {
    c.output.clear();
    c.outputSent = 0;
  } else if (c.outputSent >= c.output.size() / 2) {
    // Drop what was sent so a long-slow client does not grow the vector.
    c.output.erase(c.output.begin(), c.output.begin() + static_cast<long>(c.outputSent));
    c.outputSent = 0;
  }
  return true;
}

// Reads once and answers what arrived.  False when the connection failed or
// sent what cannot be framed.
bool ReadAndAnswer(Sink& sink, Connection& c) {
  const ssize_t n = recv(c.fd.get(), gReadBuffer, sizeof gReadBuffer, 0);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (n == 0) {
    // The client will send nothing more; it may still read what it is owed.
    c.closing = true;
    return true;
  }
  const size_t got = static_cast<size_t>(n);
  if (c.input.empty()) {
    const long used = AnswerPdus(sink, c, gReadBuffer, got);
    if (used < 0) return false;
    if (!c.closing) c.input.assign(gReadBuffer + used, gReadBuffer + got);
  } else {
    c.input.insert(c.input.end(), gReadBuffer, gReadBuffer + got);
    const long used = AnswerPdus(sink, c, c.input.data(), c.input.size());
    if (used < 0) return false;
    if (c.closing)
      c.input.clear();
    else
      c.input.erase(c.input.begin(), c.input.begin() + used);
  }
  return true;
}

void Drop(Sink& sink, int fd) {
  epoll_ctl(sink.epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
  sink.connections.erase(fd);
  if (fd == sink.deliverTarget) {
    // What it left unanswered goes to the next receiver that binds.
    sink.deliverTarget = -1;
    sink.delivered = sink.answered;
  }
}

// Sets what epoll watches for the connection after a read or write, or ends
// it when it is closing and owes nothing.
void Rearm(Sink& sink, Connection& c) {
  if (c.closing && c.pending() == 0) {
    Drop(sink, c.fd.get());
    return;
  }
  uint32_t want = 0;
  if (!c.closing && !StopReached(sink) && c.pending() < kOutputHighWater) want |= EPOLLIN;
  if (c.pending() > 0) want |= EPOLLOUT;
  if (want == c.events) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.fd = c.fd.get();
  epoll_ctl(sink.epoll.get(), EPOLL_CTL_MOD, c.fd.get(), &ev);
  c.events = want;
}

void WatchListener(Sink& sink, bool on) {
  if (on == sink.listenerWatched) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = sink.listener.get();
  epoll_ctl(sink.epoll.get(), on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, sink.listener.get(), &ev);
  sink.listenerWatched = on;
}

void AcceptAll(Sink& sink) {
  for (;;) {
    const int fd = accept4(sink.listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (!sink.acceptFailureShown)
          std::fprintf(stderr, "smsc_sink: cannot accept more connections: %s\n",
                       std::strerror(errno));
        sink.acceptFailureShown = true;
        WatchListener(sink, false);
        sink.listenerResumes = Clock::now() + kAcceptPause;
        return;
      }
      continue;  // the client gave up before we took it (ECONNABORTED and the like)
    }
    sink.acceptFailureShown = false;
    SetNoDelay(fd, true);
    auto c = std::make_unique<Connection>();
    c->fd = Descriptor(fd);
    c->events = EPOLLIN;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(sink.epoll.get(), EPOLL_CTL_ADD, fd, &ev) != 0) continue;  // closed with `c`
    sink.connections.emplace(fd, std::move(c));
  }
}

void Serve(Sink& sink, int fd, uint32_t events) {
  auto found = sink.connections.find(fd);
  if (found == sink.connections.end()) return;
  Connection& c = *found->second;
  if (events & EPOLLERR) {
    Drop(sink, fd);
    return;
  }
  if ((events & EPOLLIN) && !ReadAndAnswer(sink, c)) {
    Drop(sink, fd);
    return;
  }
  // Written at once rather than on the next EPOLLOUT: the socket nearly
  // always takes a few answers, and that saves an epoll round per read.
  if (!Flush(c) || ((events & EPOLLHUP) && c.pending() > 0)) {
    Drop(sink, fd);
    return;
  }
  if (events & EPOLLHUP) c.closing = true;
  Rearm(sink, c);
}

// --stop-after: what every client is still owed is sent, waiting up to
// kFinalFlushLimit for those that read slowly (or until a signal); every
// connection is closed as soon as it owes nothing.
void FinalFlush(Sink& sink) {
  WatchListener(sink, false);
  const auto end = Clock::now() + kFinalFlushLimit;
  for (auto& entry : sink.connections) entry.second->closing = true;
  for (;;) {
    std::vector<int> fds;
    for (const auto& entry : sink.connections) fds.push_back(entry.first);
    for (int fd : fds) {
      Connection& c = *sink.connections.at(fd);
      if (Flush(c))
        Rearm(sink, c);  // closes it once nothing is pending
      else
        Drop(sink, fd);
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (sink.connections.empty() || left <= 0) return;
    epoll_event events[64];
    const int n = epoll_wait(sink.epoll.get(), events, 64, static_cast<int>(left));
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < n; ++i)
      if (events[i].data.fd == sink.signals.get()) return;
  }
}

int WaitMilliseconds(const Sink& sink, Clock::time_point nextReport, bool reporting) {
  Clock::time_point wake = Clock::time_point::max();
  if (reporting) wake = nextReport;
  if (!sink.listenerWatched && sink.listenerResumes < wake) wake = sink.listenerResumes;
  if (wake == Clock::time_point::max()) return -1;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left < 3600000 ? left + 1 : 3600000);
}

int Usage() {
  std::fprintf(stderr,
               "usage: smsc_sink [--report SECONDS] [--stop-after N] [--record FILE] "
               "[--deliver N [--window W]] [PORT]\n");
  return 2;
}

// A whole decimal number no greater than `limit`; false for anything else.
bool ParseCount(const char* text, uint64_t limit, uint64_t& value) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || parsed > limit) return false;
  value = parsed;
  return true;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  bool portSeen = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    uint64_t value = 0;
    if (arg == "--report" && i + 1 < argc) {
      char* end = nullptr;
      options.reportSeconds = std::strtod(argv[++i], &end);
      if (*end != '\0' || !(options.reportSeconds > 0 && options.reportSeconds < 1e6)) return false;
    } else if (arg == "--stop-after" && i + 1 < argc) {
      if (!ParseCount(argv[++i], UINT64_MAX, value) || value == 0) return false;
      options.stopAfter = value;
    } else if (arg == "--deliver" && i + 1 < argc) {
      if (!ParseCount(argv[++i], UINT64_MAX, value) || value == 0) return false;
      options.deliver = value;
    } else if (arg == "--window" && i + 1 < argc) {
      if (!ParseCount(argv[++i], 1000000, value) || value == 0) return false;
      options.window = value;
    } else if (arg == "--record" && i + 1 < argc) {
      options.recordPath = argv[++i];
    } else if (!portSeen && ParseCount(argv[i], 65535, value)) {
      options.port = static_cast<uint16_t>(value);
      portSeen = true;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) return Usage();

  Sink sink;
  sink.stopAfter = options.stopAfter;
  sink.deliverTotal = options.deliver;
  sink.window = options.window;
  if (options.recordPath != nullptr) {
    sink.record = std::fopen(options.recordPath, "w");
    if (sink.record == nullptr) {
      std::fprintf(stderr, "smsc_sink: cannot write %s: %s\n", options.recordPath,
                   std::strerror(errno));
      return 1;
    }
  }
  // SIGINT and SIGTERM arrive through a descriptor in the epoll set, so the
  // count is printed from the loop and not from a handler.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  sink.signals = Descriptor(signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC));
  sink.epoll = Descriptor(epoll_create1(EPOLL_CLOEXEC));
  int stage = 0, error = 0;
  sink.listener = Descriptor(TcpListen("127.0.0.1", options.port, 1024, &stage, &error));
  if (sink.signals.get() < 0 || sink.epoll.get() < 0 || sink.listener.get() < 0) {
    std::fprintf(stderr, "smsc_sink: cannot listen on 127.0.0.1:%u: %s\n", options.port,
                 std::strerror(sink.listener.get() < 0 ? error : errno));
    return 1;
  }
  fcntl(sink.listener.get(), F_SETFL, fcntl(sink.listener.get(), F_GETFL) | O_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = sink.signals.get();
  epoll_ctl(sink.epoll.get(), EPOLL_CTL_ADD, sink.signals.get(), &ev);
  WatchListener(sink, true);

  std::printf("%u\n", SocketLocalPort(sink.listener.get()));
  std::fflush(stdout);

  const bool reporting = options.reportSeconds > 0;
  const auto reportEvery = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options.reportSeconds));
  Clock::time_point nextReport = Clock::now() + reportEvery;
  epoll_event events[256];
  for (;;) {
    const int n =
        epoll_wait(sink.epoll.get(), events, 256, WaitMilliseconds(sink, nextReport, reporting));
    if (n < 0 && errno != EINTR) {
      std::fprintf(stderr, "smsc_sink: epoll_wait: %s\n", std::strerror(errno));
      return 1;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == sink.signals.get()) {
        PrintSubmits(sink);
        return 0;
      }
      if (fd == sink.listener.get()) {
        AcceptAll(sink);
      } else {
        Serve(sink, fd, events[i].events);
      }
    }
    if (StopReached(sink)) {
      FinalFlush(sink);
      PrintSubmits(sink);
      return 0;
    }
    const auto now = Clock::now();
    if (!sink.listenerWatched && now >= sink.listenerResumes) WatchListener(sink, true);
    if (reporting && now >= nextReport) {
      PrintSubmits(sink);
      while (nextReport <= now) nextReport += reportEvery;
    }
  }
}

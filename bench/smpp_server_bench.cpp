// How fast the gateway's SMPP server takes submissions from client
// applications, and how fast they reach an SMSC.  A load client of this
// program binds B times as transmitter with an SMS account made in a
// private home, each bind keeping W submit_sm unanswered, M messages in all,
// each with a text of its own ("m<bind>-<n>").  Per row (window, binds):
//
//   - reference: the same load client against smsc_sink directly, the
//     peer's own rate (the gateway cannot be faster than its client and its
//     SMSC together);
//   - reference: the plain file-system cycle (bench/plain_file_cycle.h) of
//     as many files, one thread per bind;
//   - tolvas with an SMPP link to smsc_sink: accepted submits per second
//     (first submit to the last submit_sm_resp) and delivered per second
//     (first submit until the sink has every accepted message), then the
//     check, once, from the sink's --record file: every accepted text
//     arrived once, none twice, none missing, none that was refused.
//
// Never passes or fails on time; a check that fails is printed and makes
// the exit status 1.  A gateway that refuses the bind or every submit says
// so on its row.
//
//   smpp_server_bench [--messages M] [--binds B ...] [--window W ...]
//                     [--transmitters T] [--link-window N] [--timeout S]
//                     [--perf FILE] [--strace FILE] [--keep] [--no-link]
//                     [--setting KEY=VALUE ...]
//   smpp_server_bench --against PORT [--messages M] [--binds B ...] [--window W ...]
//
// Defaults: 10000 messages a row, binds 1 and 4, windows 1 and 50, a link
// of 4 transmitters with WindowSize 50, 30 seconds without progress as the
// time-out.  --perf runs each gateway under `perf record` with DWARF call
// graphs (profile a RelWithDebInfo tree) into FILE-w<W>-b<B>, --strace
// under `strace -c -f`; --keep leaves the private homes (their tolvas.log)
// in /tmp.  --no-link adds, before each linked run, the gateway with no
// link: accepted submits alone, and the queue must then hold one file per
// accepted submit.  --setting adds a [TOLVA] line to the gateway's
// settings (UserQueueThreshold=1000 ...).  --against runs only the load client,
// into an SMSC (or a gateway set up by hand) on 127.0.0.1:PORT that knows
// the account "benchapp" with the password "secret1".
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench/gateway_process.h"
#include "bench/plain_file_cycle.h"
#include "bench/sink_process.h"
#include "core/accounts/sms_account_record.h"
#include "smpp/pdu.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

constexpr const char* kAccount = "benchapp";
constexpr const char* kPassword = "secret1";  // SMPP passwords take at most 8

std::string MessageText(int bind, long n) {
  return "m" + std::to_string(bind) + "-" + std::to_string(n);
}

// --- The load client ---------------------------------------------------------------

struct BindResult {
  bool bound = false;
  std::string failure;  // why the bind or the run stopped early; empty when it did not
  long sent = 0;
  long accepted = 0;
  long refused = 0;
  std::map<uint32_t, long> refusals;   // status -> count
  std::vector<char> acceptedFlags;     // per message of this bind
  std::vector<std::string> messageIds; // of the accepted ones
  Clock::time_point firstSubmit{};
  Clock::time_point lastResponse{};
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

std::vector<uint8_t> BindTransmitter(uint32_t sequence) {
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

std::vector<uint8_t> SubmitSm(uint32_t sequence, long n, const std::string& text) {
  PduWriter w(kSubmitSm, 0, sequence);
  w.AddCString("", kMaxServiceTypeLength, "service_type");
  w.AddByte(1);
  w.AddByte(1);
  w.AddCString("447700900123", kMaxAddressLength, "source_addr");
  w.AddByte(1);
  w.AddByte(1);
  char recipient[24];
  std::snprintf(recipient, sizeof recipient, "4477009%05ld", n % 100000);
  w.AddCString(recipient, kMaxAddressLength, "destination_addr");
  w.AddByte(0);  // esm_class
  w.AddByte(0);  // protocol_id
  w.AddByte(0);  // priority_flag
  w.AddCString("", kMaxTimeLength, "schedule_delivery_time");
  w.AddCString("", kMaxTimeLength, "validity_period");
  w.AddByte(0);  // registered_delivery
  w.AddByte(0);  // replace_if_present_flag
  w.AddByte(0);  // data_coding: the default alphabet, which keeps these texts as they are
  w.AddByte(0);  // sm_default_msg_id
  w.AddByte(static_cast<uint8_t>(text.size()));
  w.AddBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size(), "short_message");
  return w.Finish();
}

// Answers what an SMSC may ask of a bound client while it submits.
void AnswerServerRequest(ClientConnection& c, const PduHeader& h) {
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
BindResult RunBind(uint16_t port, int bind, long count, int window, int timeoutSeconds,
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
  const auto bindStart = Clock::now();
  while (alive && !bindAnswered && Seconds(bindStart, Clock::now()) < 120) {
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
    r.lastResponse = Clock::now();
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
  auto quietSince = Clock::now();
  while (done < count) {
    while (r.sent < count && static_cast<long>(outstanding.size()) < window) {
      if (r.sent == 0) r.firstSubmit = Clock::now();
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
    if (done != before) quietSince = Clock::now();
    else if (Seconds(quietSince, Clock::now()) > timeoutSeconds) {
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
      if (h.commandId == (kUnbind | kResponseBit)) unbound = true;
      else AnswerServerRequest(c, h);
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
  Clock::time_point firstSubmit{};
  std::string failure;  // of the first bind that stopped early
  std::map<uint32_t, long> refusals;
  long distinctIds = 0;
};

// `binds` threads share `messages`; bind b sends its share of texts
// MessageText(b, 0..).
LoadResult RunLoad(uint16_t port, long messages, int binds, int window, int timeoutSeconds) {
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
  Clock::time_point first = Clock::time_point::max(), last{};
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

std::string RefusalText(const LoadResult& load) {
  std::string text;
  for (const auto& [status, n] : load.refusals) {
    char item[64];
    if (status == 0xFFFFFFFF) std::snprintf(item, sizeof item, "%sgeneric_nack x%ld", text.empty() ? "" : ", ", n);
    else std::snprintf(item, sizeof item, "%sstatus 0x%02X x%ld", text.empty() ? "" : ", ", status, n);
    text += item;
  }
  return text;
}

double Rate(long n, double seconds) { return seconds > 0 ? n / seconds : 0; }

// --- The gateway's home --------------------------------------------------------------

struct Options {
  long messages = 10000;
  std::vector<int> binds, windows;
  int transmitters = 4;
  int linkWindow = 50;
  int timeoutSeconds = 30;
  std::vector<std::string> wrapper;  // perf or strace, without its output file
  std::string wrapperOutput;
  bool keep = false;
  uint16_t against = 0;  // --against: only the load client, into this port
  bool noLink = false;   // --no-link: also the gateway with no link, accepted only
  std::string settings;  // --setting KEY=VALUE lines, added to [TOLVA]
};

// The gateway's settings; `sinkPort` 0: no link.
std::string GatewaySettings(uint16_t webPort, uint16_t smppPort, uint16_t sinkPort,
                            const Options& o, int binds) {
  std::string settings = "[TOLVA]\r\nWebPort=" + std::to_string(webPort) +
                         "\r\nSMPPPort=" + std::to_string(smppPort) +
                         "\r\nIPAddress=127.0.0.1\r\nAccountingExtended=No\r\n"
                         "SMPPServerMaxConnectionsPerUser=" + std::to_string(std::max(4, binds)) +
                         "\r\n" + o.settings;
  if (sinkPort == 0) return settings;
  const std::string link = "SMPP - 127.0.0.1:" + std::to_string(sinkPort);
  return settings + "Modem1=" + link + "\r\n[" + link + "]\r\nKeepAlive=0\r\nTransmitterCount=" +
         std::to_string(o.transmitters) + "\r\nWindowSize=" + std::to_string(o.linkWindow) + "\r\n";
}

long CountQueueFiles(const std::string& dir) {
  long count = 0;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(dir, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    const std::string name = it->path().filename().string();
    if (it->is_regular_file(ignored) && PlainCycleEndsWithReq(name.c_str()) && name[0] != '~') ++count;
  }
  return count;
}

// The SMS account the load client binds with, in the home QUOR_HOME names.
bool StoreBenchAccount() {
  SmsAccountRecord record;
  record.SetAccountName(kAccount);
  record.SetPassword(kPassword);
  record.SetFullName("SMPP server benchmark");
  record.SetSmppLoginAllowed(1);
  return StoreSmsAccountRecord(record) == 1;
}

struct RecordCheck {
  long arrivedOnce = 0, missing = 0, twice = 0, notAccepted = 0, foreign = 0;
  bool ok() const { return missing == 0 && twice == 0 && notAccepted == 0 && foreign == 0; }
};

// Reads the sink's record (one short_message a line) against what the
// gateway accepted.
RecordCheck CheckRecord(const std::string& path, const LoadResult& load) {
  std::unordered_map<std::string, int> seen;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) ++seen[line];
  RecordCheck check;
  long known = 0;
  for (size_t b = 0; b < load.binds.size(); ++b) {
    const BindResult& r = load.binds[b];
    for (size_t n = 0; n < r.acceptedFlags.size(); ++n) {
      auto found = seen.find(MessageText(static_cast<int>(b), static_cast<long>(n)));
      const int times = found == seen.end() ? 0 : found->second;
      known += times;
      if (r.acceptedFlags[n] && times == 0) ++check.missing;
      if (r.acceptedFlags[n] && times == 1) ++check.arrivedOnce;
      if (times > 1) ++check.twice;
      if (!r.acceptedFlags[n] && times > 0) ++check.notAccepted;
    }
  }
  long total = 0;
  for (const auto& [line, times] : seen) total += times;
  check.foreign = total - known;
  return check;
}

struct Row {
  int window = 0, binds = 0;
};

// One gateway run for a row.  Result 0 when its check held (or nothing was
// accepted to check), 1 when it failed.
int GatewayRow(const std::string& base, const Options& o, const Row& row, const char* reference) {
  const std::string home = base + "/gateway-w" + std::to_string(row.window) + "-b" +
                           std::to_string(row.binds);
  fs::create_directories(home);
  const std::string record = home + "/sink-record.txt";
  SinkProcess sink;
  if (!sink.Start(QUOR_SMSC_SINK, {"--report", "0.005", "--record", record})) {
    std::printf("    smsc_sink did not start (%s)\n", QUOR_SMSC_SINK);
    return 1;
  }
  sink.Watch();
  setenv("QUOR_HOME", home.c_str(), 1);
  if (!StoreBenchAccount()) {
    std::printf("    the account could not be stored in %s\n", home.c_str());
    return 1;
  }
  const uint16_t smppPort = FreePort();
  std::vector<std::string> wrapper = o.wrapper;
  if (!wrapper.empty()) {
    const std::string out = o.wrapperOutput + "-w" + std::to_string(row.window) + "-b" +
                            std::to_string(row.binds);
    wrapper.insert(wrapper.end(), {"-o", out, "--"});
  }
  Gateway gateway;
  setenv("QUOR_LIB_DIR", QUOR_LIB_DIR, 1);
  if (!gateway.Start(home, GatewaySettings(FreePort(), smppPort, sink.port(), o, row.binds), smppPort,
                     wrapper)) {
    std::printf("    tolvas did not open its SMPP port (see %s/tolvas.log)\n", home.c_str());
    return 1;
  }
  const LoadResult load = RunLoad(smppPort, o.messages, row.binds, row.window, o.timeoutSeconds);
  if (load.accepted == 0) {
    std::printf("    tolvas: NOTHING ACCEPTED: %s%s%s%s\n",
                load.failure.empty() ? "" : load.failure.c_str(),
                !load.failure.empty() && load.refused != 0 ? "; " : "",
                load.refused != 0 ? ("all " + std::to_string(load.refused) + " submits refused (" +
                                     RefusalText(load) + ")").c_str()
                                  : "",
                load.failure.empty() && load.refused == 0 ? "no answer" : "");
    std::fflush(stdout);
    return 0;
  }
  std::printf("    tolvas, accepted   %8.0f submits/s  (%ld of %ld, %.2f s)%s\n",
              Rate(load.accepted, load.acceptSeconds), load.accepted, o.messages, load.acceptSeconds,
              reference);
  if (load.refused != 0 || !load.failure.empty())
    std::printf("      refused: %s%s%s\n", RefusalText(load).c_str(),
                load.failure.empty() ? "" : "; stopped early: ", load.failure.c_str());
  if (load.distinctIds != load.accepted)
    std::printf("      CHECK FAILED: %ld accepted submits carry only %ld distinct message ids\n",
                load.accepted, load.distinctIds);
  std::fflush(stdout);

  // Until the sink has every accepted message, or nothing more comes.
  long arrived = std::max(0L, sink.Submits());
  Clock::time_point lastArrival = Clock::now();
  while (arrived < load.accepted && Seconds(lastArrival, Clock::now()) < o.timeoutSeconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const long now = sink.Submits();
    if (now > arrived) {
      arrived = now;
      lastArrival = Clock::now();
    }
  }
  const double deliverSeconds = Seconds(load.firstSubmit, lastArrival);
  std::printf("    tolvas, delivered  %8.0f messages/s (%ld at the sink, %.2f s%s)%s\n",
              Rate(arrived, deliverSeconds), arrived, deliverSeconds,
              arrived < load.accepted ? ", TIME-OUT" : "", reference);
  gateway.Stop();
  sink.Stop();
  const RecordCheck check = CheckRecord(record, load);
  std::printf("    check: %ld accepted, %ld arrived once, %ld more than once, %ld missing, %ld not "
              "accepted but arrived, %ld unknown texts%s\n",
              load.accepted, check.arrivedOnce, check.twice, check.missing, check.notAccepted,
              check.foreign, check.ok() ? "" : "   CHECK FAILED");
  std::fflush(stdout);
  return check.ok() && load.distinctIds == load.accepted ? 0 : 1;
}

// The gateway with no link: how fast the SMPP server alone takes
// submissions into the queue, which must then hold one file per accepted
// submit.  Result 0 when it does.
int NoLinkRow(const std::string& base, const Options& o, const Row& row, const char* reference) {
  const std::string home = base + "/no-link-w" + std::to_string(row.window) + "-b" +
                           std::to_string(row.binds);
  fs::create_directories(home);
  setenv("QUOR_HOME", home.c_str(), 1);
  if (!StoreBenchAccount()) {
    std::printf("    the account could not be stored in %s\n", home.c_str());
    return 1;
  }
  const uint16_t smppPort = FreePort();
  Gateway gateway;
  setenv("QUOR_LIB_DIR", QUOR_LIB_DIR, 1);
  if (!gateway.Start(home, GatewaySettings(FreePort(), smppPort, 0, o, row.binds), smppPort)) {
    std::printf("    tolvas did not open its SMPP port (see %s/tolvas.log)\n", home.c_str());
    return 1;
  }
  const LoadResult load = RunLoad(smppPort, o.messages, row.binds, row.window, o.timeoutSeconds);
  gateway.Stop();
  const long queued = CountQueueFiles(home);
  std::printf("    tolvas, no link    %8.0f submits/s  (%ld of %ld accepted, %.2f s, %ld queue files)%s%s\n",
              Rate(load.accepted, load.acceptSeconds), load.accepted, o.messages, load.acceptSeconds,
              queued, reference, queued == load.accepted ? "" : "   CHECK FAILED");
  if (load.refused != 0 || !load.failure.empty())
    std::printf("      refused: %s%s%s\n", RefusalText(load).c_str(),
                load.failure.empty() ? "" : "; stopped early: ", load.failure.c_str());
  std::fflush(stdout);
  return queued == load.accepted ? 0 : 1;
}

// The load client straight into smsc_sink: messages per second.
double PeerRate(const Options& o, const Row& row, std::string& failure) {
  SinkProcess sink;
  if (!sink.Start(QUOR_SMSC_SINK)) {
    failure = "smsc_sink did not start";
    return 0;
  }
  const LoadResult load = RunLoad(sink.port(), o.messages, row.binds, row.window, o.timeoutSeconds);
  sink.Stop();
  failure = load.failure;
  if (load.accepted != o.messages && failure.empty()) failure = "the sink refused " + RefusalText(load);
  return Rate(load.accepted, load.acceptSeconds);
}

double FileCycleRate(const std::string& base, long messages, int threads) {
  const std::string dir = base + "/plain/";
  fs::create_directories(dir);
  const std::string text =
      "[SMS]\r\nSubmittedBy=127.0.0.1\r\nSubmitUser=benchapp\r\nSender=447700900123\r\n"
      "PhoneNumber=447700900001\r\nData=m0-1\r\npid=00\r\ndcs=00\r\nBinary=0\r\n";
  const double rate = PlainFileCycleRate(dir, text, static_cast<int>(messages), threads);
  fs::remove_all(dir);
  return rate;
}

// --against: the rows of the load client alone.
int LoadOnly(const Options& o) {
  int status = 0;
  for (int window : o.windows) {
    for (int binds : o.binds) {
      const LoadResult load = RunLoad(o.against, o.messages, binds, window, o.timeoutSeconds);
      std::printf("  window %d, %d bind%s: %8.0f submits/s  (%ld of %ld accepted, %.2f s, %ld distinct "
                  "ids)%s%s%s%s\n",
                  window, binds, binds == 1 ? "" : "s", Rate(load.accepted, load.acceptSeconds),
                  load.accepted, o.messages, load.acceptSeconds, load.distinctIds,
                  load.refused != 0 ? "; refused: " : "", RefusalText(load).c_str(),
                  load.failure.empty() ? "" : "; stopped early: ", load.failure.c_str());
      std::fflush(stdout);
      if (load.accepted != o.messages || load.distinctIds != load.accepted) status = 1;
    }
  }
  return status;
}

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool more = i + 1 < argc;
    if (arg == "--messages" && more) o.messages = std::atol(argv[++i]);
    else if (arg == "--binds" && more) o.binds.push_back(std::atoi(argv[++i]));
    else if (arg == "--window" && more) o.windows.push_back(std::atoi(argv[++i]));
    else if (arg == "--transmitters" && more) o.transmitters = std::atoi(argv[++i]);
    else if (arg == "--link-window" && more) o.linkWindow = std::atoi(argv[++i]);
    else if (arg == "--timeout" && more) o.timeoutSeconds = std::atoi(argv[++i]);
    else if (arg == "--perf" && more) {
      o.wrapper = {"perf", "record", "--call-graph", "dwarf,16384", "-F", "1000"};
      o.wrapperOutput = argv[++i];
    } else if (arg == "--strace" && more) {
      o.wrapper = {"strace", "-c", "-f"};
      o.wrapperOutput = argv[++i];
    } else if (arg == "--keep") o.keep = true;
    else if (arg == "--no-link") o.noLink = true;
    else if (arg == "--setting" && more) o.settings += std::string(argv[++i]) + "\r\n";
    else if (arg == "--against" && more) o.against = static_cast<uint16_t>(std::atoi(argv[++i]));
    else return false;
  }
  if (o.binds.empty()) o.binds = {1, 4};
  if (o.windows.empty()) o.windows = {1, 50};
  auto positive = [](int v) { return v > 0; };
  return o.messages > 0 && o.transmitters > 0 && o.linkWindow >= 0 && o.timeoutSeconds > 0 &&
         std::all_of(o.binds.begin(), o.binds.end(), positive) &&
         std::all_of(o.windows.begin(), o.windows.end(), positive);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: smpp_server_bench [--messages M] [--binds B ...] [--window W ...]\n"
                 "                         [--transmitters T] [--link-window N] [--timeout S]\n"
                 "                         [--perf FILE] [--strace FILE] [--keep] [--no-link]\n"
                 "                         [--setting KEY=VALUE ...]\n"
                 "       smpp_server_bench --against PORT [--messages M] [--binds B ...] [--window W ...]\n");
    return 2;
  }
  if (o.against != 0) return LoadOnly(o);
  char pattern[] = "/tmp/quor-smpp-server-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string base = pattern;
  std::printf("SMPP server: %ld submit_sm a row (texts \"m<bind>-<n>\"), bind_transmitter as one "
              "account;\n  the gateway's link: smsc_sink, %d transmitters, WindowSize %d\n",
              o.messages, o.transmitters, o.linkWindow);
  int status = 0;
  for (int window : o.windows) {
    for (int binds : o.binds) {
      const Row row{window, binds};
      std::printf("  window %d, %d bind%s\n", window, binds, binds == 1 ? "" : "s");
      std::string failure;
      const double peer = PeerRate(o, row, failure);
      const double cycle = FileCycleRate(base, o.messages, binds);
      std::printf("    reference: load client into smsc_sink directly %8.0f submits/s%s%s\n", peer,
                  failure.empty() ? "" : "  (", failure.empty() ? "" : (failure + ")").c_str());
      std::printf("    reference: plain file-system cycle, %d thread%s  %8.0f files/s\n", binds,
                  binds == 1 ? " " : "s", cycle);
      char reference[96];
      std::snprintf(reference, sizeof reference, "   [peer %.0f/s, file cycle %.0f/s]", peer, cycle);
      std::fflush(stdout);
      if (o.noLink) status |= NoLinkRow(base, o, row, reference);
      status |= GatewayRow(base, o, row, reference);
    }
  }
  if (o.keep) std::printf("homes kept in %s\n", base.c_str());
  else fs::remove_all(base);
  return status;
}

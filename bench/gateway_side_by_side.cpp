// The gateway beside Kannel: the same web load, in one run, against
// `tolvas` and against Kannel's bearerbox + smsbox, each with SMPP links to
// a fresh smsc_sink, alternating Quor, Kannel, Quor, Kannel ... so that the
// machine's noise falls on both.  Per run: accepted messages per second
// (first request to the last answer) and end to end (first request until
// the sink has every accepted message), then the sink's record checked:
// every accepted text once, none twice, none that was refused, none
// unknown.  Per pair the ratio Quor/Kannel, per row the median ratio.
//
// Rows: kept-alive clients (HTTP/1.1 keep-alive; a server that closes after
// its answer, as tolvas does, is dialled again) and one connection a
// request, at --messages; kept-alive again at --large; then tolvas's SMPP
// server (4 binds, window 50, submits accepted and delivered to the sink)
// beside the plain file-system cycle, since Kannel has no SMPP server.
//
//   gateway_side_by_side [--messages N] [--clients C] [--pairs P] [--window W]
//                        [--transmitters T] [--large N | --no-large] [--strace]
//                        [--timeout S] [--keep]
//
// Defaults: 20000 messages, 50 clients, 3 pairs, window 50 (tolvas's
// WindowSize, Kannel's max-pending-submits), 4 transmitters (tolvas's
// TransmitterCount, Kannel's SMPP connections under one smsc-id), 100000
// for the large row, 60 seconds without progress as the time-out.
// --strace adds one end-to-end run of tolvas under `strace -c -f`: system
// calls per message delivered.  Never passes or fails on time; a failed
// check makes the exit status 1.  Without Kannel installed only the Quor
// runs are made.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/gateway_process.h"
#include "bench/plain_file_cycle.h"
#include "bench/sink_process.h"
#include "bench/smpp_load_client.h"
#include "testing/kannel_peer.h"

namespace {

namespace fs = std::filesystem;

enum class Side { kQuor, kKannel };
enum class ClientMode { kKeptAlive, kConnectionPerRequest };

struct Options {
  long messages = 20000;
  int clients = 50;
  int pairs = 3;
  int window = 50;
  int transmitters = 4;
  long large = 100000;  // 0: no large row
  bool strace = false;
  int timeoutSeconds = 60;
  bool keep = false;
};

// --- The web client ------------------------------------------------------------------

// One client's connection to a web port.  Kept alive, it asks HTTP/1.1
// with keep-alive and dials again when the server says it closes (HTTP/1.0
// without keep-alive, "Connection: close", or no Content-Length); otherwise
// it asks HTTP/1.0 and reads to the server's close, so that the waiting
// closed connections stay on the server's side and do not use up the
// client's ports.
class WebClient {
 public:
  WebClient(uint16_t port, ClientMode mode) : port_(port), mode_(mode) {}
  WebClient(const WebClient&) = delete;
  WebClient& operator=(const WebClient&) = delete;
  ~WebClient() { Close(); }

  // GET `target`.  Result the answer's status code, 0 when no answer came;
  // `body` what followed the headers.
  int Get(const std::string& target, std::string& body) {
    const std::string request =
        "GET " + target +
        (mode_ == ClientMode::kKeptAlive
             ? " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n"
             : " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    for (int attempt = 0; attempt < 2; ++attempt) {
      const bool fresh = fd_ < 0;
      if (fresh && !Dial()) return 0;
      bool keeps = false, anything = false;
      const int status = SendAll(fd_, request) ? ReadAnswer(body, keeps, anything) : 0;
      if (status == 0 || !keeps) Close();
      // A kept connection the server closed before it read the request is
      // dialled again; a request that got any answer is never sent twice.
      if (status != 0 || fresh || anything) return status;
    }
    return 0;
  }

 private:
  bool Dial() {
    // A burst of connections can find the listen queue full for a moment.
    for (int i = 0; i < 50 && fd_ < 0; ++i) {
      fd_ = ConnectLoopback(port_);
      if (fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (fd_ < 0) return false;
    timeval limit{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return true;
  }

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    in_.clear();
  }

  // Reads into in_ until it holds `size` bytes or the peer closed.  False
  // on a close or an error before that.
  bool ReadUntil(size_t size) {
    char buffer[4096];
    while (in_.size() < size) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      in_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  // One answer: its status code (0 when none), whether the connection may
  // carry the next request, and whether any byte of it came.
  int ReadAnswer(std::string& body, bool& keeps, bool& anything) {
    body.clear();
    char buffer[4096];
    size_t headersEnd = 0;
    while ((headersEnd = in_.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return 0;
      anything = true;
      in_.append(buffer, static_cast<size_t>(n));
    }
    anything = true;
    if (in_.rfind("HTTP/1.", 0) != 0 || in_.size() < 12) return 0;
    const bool http11 = in_[7] == '1';
    const int status = std::atoi(in_.c_str() + 9);
    std::string headers = in_.substr(0, headersEnd + 2);
    std::transform(headers.begin(), headers.end(), headers.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const size_t lengthAt = headers.find("\r\ncontent-length:");
    const bool closes = headers.find("\r\nconnection: close") != std::string::npos;
    const bool keepAlive = headers.find("\r\nconnection: keep-alive") != std::string::npos;
    const size_t bodyStart = headersEnd + 4;
    if (lengthAt == std::string::npos || mode_ == ClientMode::kConnectionPerRequest) {
      // To the server's close.
      while (ReadUntil(in_.size() + 1)) {
      }
      body = in_.substr(bodyStart);
      if (lengthAt != std::string::npos)
        body.resize(std::min(body.size(), static_cast<size_t>(std::atol(headers.c_str() + lengthAt + 17))));
      keeps = false;
      return status;
    }
    const size_t length = static_cast<size_t>(std::atol(headers.c_str() + lengthAt + 17));
    if (!ReadUntil(bodyStart + length)) return 0;
    body = in_.substr(bodyStart, length);
    in_.erase(0, bodyStart + length);
    keeps = !closes && (http11 || keepAlive);
    return status;
  }

  uint16_t port_;
  ClientMode mode_;
  int fd_ = -1;
  std::string in_;  // what came and is not yet a whole answer
};

std::string WebText(long i) { return "side-" + std::to_string(i); }

std::string Recipient(long i) {
  char text[24];
  std::snprintf(text, sizeof text, "+44770%07ld", i % 10000000);
  return text;
}

// The request of message i: tolvas's web send, or smsbox's sendsms.
std::string WebTarget(Side side, long i) {
  if (side == Side::kKannel) return KannelPeer::SendSmsTarget("447700900123", Recipient(i), WebText(i));
  return "/?PhoneNumber=%2B" + Recipient(i).substr(1) + "&Text=" + WebText(i);
}

// tolvas confirms with the message id; smsbox with "0: Accepted for
// delivery" (or "3: Queued for later delivery" while no SMSC is bound).
bool WebAccepted(Side side, int status, const std::string& body) {
  if (side == Side::kQuor) return status == 200 && body.find("MessageID=") != std::string::npos;
  return status >= 200 && status < 300 && (body.rfind("0:", 0) == 0 || body.rfind("3:", 0) == 0);
}

struct WebLoad {
  long accepted = 0, refused = 0;
  double seconds = 0;  // first request to the last answer
  std::vector<char> acceptedFlags;
  std::string firstRefusal;
};

// `clients` threads, a connection each, share messages 0..count-1.
WebLoad SendWebLoad(uint16_t port, Side side, ClientMode mode, long count, int clients) {
  WebLoad load;
  load.acceptedFlags.assign(static_cast<size_t>(count), 0);
  std::atomic<long> next{0}, accepted{0}, refused{0};
  std::mutex refusalLock;
  const auto start = BenchClock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      WebClient client(port, mode);
      std::string body;
      for (long i = next++; i < count; i = next++) {
        const int status = client.Get(WebTarget(side, i), body);
        if (WebAccepted(side, status, body)) {
          load.acceptedFlags[static_cast<size_t>(i)] = 1;
          ++accepted;
        } else if (refused++ == 0) {
          const std::lock_guard<std::mutex> hold(refusalLock);
          load.firstRefusal = status == 0 ? "(no answer)" : std::to_string(status) + " " + body.substr(0, 120);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  load.seconds = Seconds(start, BenchClock::now());
  load.accepted = accepted;
  load.refused = refused;
  return load;
}

// --- One run -------------------------------------------------------------------------

struct RunResult {
  bool ran = false;  // the gateway started and something was accepted
  double acceptRate = 0, endToEndRate = 0;
  long accepted = 0, arrived = 0;
  RecordCheck check;
  bool checked() const { return ran && check.ok(); }
};

// Waits until the watched sink counts `expected` submits, or nothing more
// comes for `timeoutSeconds`.  Result the time of the last arrival seen.
BenchClock::time_point WaitForArrivals(const SinkProcess& sink, long expected, int timeoutSeconds,
                                       long& arrived) {
  arrived = std::max(0L, sink.Submits());
  BenchClock::time_point last = BenchClock::now();
  while (arrived < expected && Seconds(last, BenchClock::now()) < timeoutSeconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const long now = sink.Submits();
    if (now > arrived) {
      arrived = now;
      last = BenchClock::now();
    }
  }
  return last;
}

// The established connections into the sink on loopback `port`, as the
// kernel lists them: how a run knows that every link is up before the
// load begins, the same way for both gateways.
int SinkConnections(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  char local[16];
  std::snprintf(local, sizeof local, ":%04X", port);
  int n = 0;
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string slot, localAddress, remoteAddress, state;
    words >> slot >> localAddress >> remoteAddress >> state;
    if (localAddress.size() > 5 && localAddress.compare(localAddress.size() - 5, 5, local) == 0 &&
        state == "01")
      ++n;
  }
  return n;
}

bool WaitForLinks(uint16_t sinkPort, int links) {
  return WaitFor([&] { return SinkConnections(sinkPort) >= links; }, 20000);
}

bool StartSink(SinkProcess& sink, const std::string& record) {
  if (!sink.Start(QUOR_SMSC_SINK, {"--report", "0.005", "--record", record})) {
    std::printf("    smsc_sink did not start (%s)\n", QUOR_SMSC_SINK);
    return false;
  }
  sink.Watch();
  return true;
}

// Kannel as fast as it goes here: one smsc-id with as many SMPP
// connections as tolvas has transmitters, the same window, a file store
// (as tolvas keeps its queue on disk), no access log, only errors logged,
// no throughput limit, no delivery reports asked.
bool StartKannel(KannelPeer& kannel, uint16_t sinkPort, const Options& o, const std::string& home) {
  KannelOptions k;
  k.smscPort = sinkPort;
  k.bind = KannelBind::kTransmitter;
  k.systemId = "kannel";
  k.password = "secret";
  k.connections = o.transmitters;
  k.maxPendingSubmits = std::max(1, o.window);  // WindowSize 0 waits for each answer
  k.storeFile = home + "/kannel.store";
  k.logLevel = 3;
  k.accessLog = false;
  k.consoleLevel = 3;
  return kannel.Start(k) && kannel.WaitOnline(20000);
}

// One web run into `side` at `count` messages, in the fresh home `home`.
// `wrapper` (may be empty) goes in front of tolvas.
RunResult RunWeb(Side side, ClientMode mode, long count, const Options& o, const std::string& home,
                 const std::vector<std::string>& wrapper = {}) {
  RunResult result;
  fs::create_directories(home);
  const std::string record = home + "/sink-record.txt";
  SinkProcess sink;
  if (!StartSink(sink, record)) return result;
  Gateway quor;
  KannelPeer kannel(home + "/");
  uint16_t port = 0;
  if (side == Side::kQuor) {
    port = FreePort();
    setenv("QUOR_LIB_DIR", QUOR_LIB_DIR, 1);
    const std::string settings = "[TOLVA]\r\nWebPort=" + std::to_string(port) +
                                 "\r\nIPAddress=127.0.0.1\r\nWebAuth=No\r\nAccountingExtended=No\r\n" +
                                 SmppLinkSettings(sink.port(), o.transmitters, o.window);
    if (!quor.Start(home, settings, port, wrapper)) {
      std::printf("    tolvas did not open its web port (see %s/tolvas.log)\n", home.c_str());
      return result;
    }
  } else {
    if (!StartKannel(kannel, sink.port(), o, home)) {
      std::printf("    Kannel did not start or bind (see %s)\n%.2000s\n", home.c_str(), kannel.Logs().c_str());
      return result;
    }
    port = kannel.sendPort();
  }
  if (!WaitForLinks(sink.port(), o.transmitters))
    std::printf("    only %d of %d SMPP connections came up before the load\n", SinkConnections(sink.port()),
                o.transmitters);
  const auto start = BenchClock::now();
  const WebLoad load = SendWebLoad(port, side, mode, count, o.clients);
  long arrived = 0;
  const auto last = WaitForArrivals(sink, load.accepted, o.timeoutSeconds, arrived);
  quor.Stop();
  kannel.Stop();
  sink.Stop();
  if (load.refused != 0)
    std::printf("    %ld of %ld refused; the first: %s\n", load.refused, count, load.firstRefusal.c_str());
  std::unordered_map<std::string, bool> sent;
  sent.reserve(static_cast<size_t>(count));
  for (long i = 0; i < count; ++i) sent.emplace(WebText(i), load.acceptedFlags[static_cast<size_t>(i)] != 0);
  result.check = CheckSinkRecord(record, sent);
  result.ran = load.accepted > 0;
  result.accepted = load.accepted;
  result.arrived = arrived;
  result.acceptRate = Rate(load.accepted, load.seconds);
  result.endToEndRate = Rate(arrived, Seconds(start, last));
  if (!o.keep && result.checked()) fs::remove_all(home);
  return result;
}

// tolvas's SMPP server: 4 binds of the load client, window 50, into the
// gateway and on through its link to the sink.  acceptRate counts
// submit_sm_resp, endToEndRate arrivals at the sink.
RunResult RunSmppServer(long count, const Options& o, const std::string& home) {
  constexpr int kBinds = 4, kClientWindow = 50;
  RunResult result;
  fs::create_directories(home);
  const std::string record = home + "/sink-record.txt";
  SinkProcess sink;
  if (!StartSink(sink, record)) return result;
  setenv("QUOR_HOME", home.c_str(), 1);
  if (!StoreBenchAccount()) {
    std::printf("    the account could not be stored in %s\n", home.c_str());
    return result;
  }
  const uint16_t smppPort = FreePort();
  Gateway gateway;
  setenv("QUOR_LIB_DIR", QUOR_LIB_DIR, 1);
  if (!gateway.Start(home,
                     SmppServerSettings(FreePort(), smppPort, kBinds) +
                         SmppLinkSettings(sink.port(), o.transmitters, o.window),
                     smppPort)) {
    std::printf("    tolvas did not open its SMPP port (see %s/tolvas.log)\n", home.c_str());
    return result;
  }
  if (!WaitForLinks(sink.port(), o.transmitters))
    std::printf("    only %d of %d SMPP connections came up before the load\n", SinkConnections(sink.port()),
                o.transmitters);
  const LoadResult load = RunLoad(smppPort, count, kBinds, kClientWindow, o.timeoutSeconds);
  long arrived = 0;
  const auto last = WaitForArrivals(sink, load.accepted, o.timeoutSeconds, arrived);
  gateway.Stop();
  sink.Stop();
  if (load.refused != 0 || !load.failure.empty())
    std::printf("    refused: %s%s%s\n", RefusalText(load).c_str(),
                load.failure.empty() ? "" : "; stopped early: ", load.failure.c_str());
  result.check = CheckRecord(record, load);
  result.ran = load.accepted > 0;
  result.accepted = load.accepted;
  result.arrived = arrived;
  result.acceptRate = Rate(load.accepted, load.acceptSeconds);
  result.endToEndRate = Rate(arrived, Seconds(load.firstSubmit, last));
  if (!o.keep && result.checked()) fs::remove_all(home);
  return result;
}

// --- Printing ------------------------------------------------------------------------

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

// One run's line; result 1 when its check failed.
int PrintRun(const char* who, const RunResult& r, long count) {
  if (!r.ran) {
    std::printf("          %-7s NOTHING ACCEPTED   CHECK FAILED\n", who);
    return 1;
  }
  std::printf("          %-7s accepted %8.0f/s   end to end %8.0f/s   (%ld of %ld accepted, %ld at the "
              "sink)\n",
              who, r.acceptRate, r.endToEndRate, r.accepted, count, r.arrived);
  if (!r.check.ok())
    std::printf("          CHECK FAILED: %ld missing, %ld more than once, %ld arrived without being "
                "accepted, %ld unknown texts\n",
                r.check.missing, r.check.twice, r.check.notAccepted, r.check.foreign);
  std::fflush(stdout);
  return r.check.ok() ? 0 : 1;
}

// A web row: `o.pairs` pairs of runs, Quor then Kannel.  Result 1 when a
// check failed.
int WebRow(const char* title, ClientMode mode, long count, const Options& o, bool kannel,
           const std::string& base) {
  std::printf("\n%s, %ld messages, %d clients\n", title, count, o.clients);
  std::fflush(stdout);
  int status = 0;
  std::vector<double> acceptRatios, endToEndRatios;
  for (int p = 1; p <= o.pairs; ++p) {
    const std::string pair = base + "/" + (mode == ClientMode::kKeptAlive ? "kept" : "per-request") +
                             "-" + std::to_string(count) + "-" + std::to_string(p);
    std::printf("  pair %d\n", p);
    const RunResult q = RunWeb(Side::kQuor, mode, count, o, pair + "-quor");
    status |= PrintRun("tolvas", q, count);
    if (!kannel) continue;
    const RunResult k = RunWeb(Side::kKannel, mode, count, o, pair + "-kannel");
    status |= PrintRun("Kannel", k, count);
    const double a = Ratio(q.acceptRate, k.acceptRate), e = Ratio(q.endToEndRate, k.endToEndRate);
    std::printf("          Quor/Kannel      %5.2f                    %5.2f\n", a, e);
    acceptRatios.push_back(a);
    endToEndRatios.push_back(e);
  }
  if (kannel)
    std::printf("  median Quor/Kannel over %d pairs: accepted %.2f, end to end %.2f\n", o.pairs,
                Median(acceptRatios), Median(endToEndRatios));
  std::fflush(stdout);
  return status;
}

// tolvas's SMPP server beside the plain file cycle of as many files on 4
// threads, in pairs.
int SmppRow(const Options& o, const std::string& base) {
  std::printf("\nSMPP server of tolvas, 4 binds, window 50, %ld submits (Kannel has none: the "
              "reference is the plain file-system cycle, 4 threads)\n",
              o.messages);
  int status = 0;
  std::vector<double> acceptRatios, deliverRatios;
  const std::string text =
      "[SMS]\r\nSubmittedBy=127.0.0.1\r\nSubmitUser=benchapp\r\nSender=447700900123\r\n"
      "PhoneNumber=447700900001\r\nData=m0-1\r\npid=00\r\ndcs=00\r\nBinary=0\r\n";
  for (int p = 1; p <= o.pairs; ++p) {
    std::printf("  pair %d\n", p);
    const RunResult q = RunSmppServer(o.messages, o, base + "/smpp-" + std::to_string(p));
    status |= PrintRun("tolvas", q, o.messages);
    const std::string dir = base + "/plain-" + std::to_string(p) + "/";
    fs::create_directories(dir);
    const double cycle = PlainFileCycleRate(dir, text, static_cast<int>(o.messages), 4);
    fs::remove_all(dir);
    std::printf("          plain file-system cycle  %8.0f files/s\n", cycle);
    const double a = Ratio(q.acceptRate, cycle), d = Ratio(q.endToEndRate, cycle);
    std::printf("          tolvas/cycle     %5.2f                    %5.2f\n", a, d);
    acceptRatios.push_back(a);
    deliverRatios.push_back(d);
  }
  std::printf("  median tolvas/cycle over %d pairs: accepted %.2f, delivered %.2f\n", o.pairs,
              Median(acceptRatios), Median(deliverRatios));
  std::fflush(stdout);
  return status;
}

// The table `strace -c -f` wrote: per system call its count.
std::vector<std::pair<std::string, long>> ReadStraceCounts(const std::string& path, long& total) {
  std::vector<std::pair<std::string, long>> calls;
  total = 0;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    // "% time  seconds  usecs/call  calls  [errors]  syscall"
    if (w.size() < 5 || !std::isdigit(static_cast<unsigned char>(w[0][0]))) continue;
    const long n = std::atol(w[3].c_str());
    if (w.back() == "total") total = n;
    else calls.emplace_back(w.back(), n);
  }
  std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return calls;
}

int StraceRun(const Options& o, const std::string& base) {
  std::printf("\ntolvas under strace -c -f, one connection a request, %ld messages end to end\n",
              o.messages);
  if (std::system("command -v strace >/dev/null 2>&1") != 0) {
    std::printf("  strace is not installed\n");
    return 0;
  }
  const std::string table = base + "/strace.txt";
  const RunResult r = RunWeb(Side::kQuor, ClientMode::kConnectionPerRequest, o.messages, o,
                             base + "/strace", {"strace", "-c", "-f", "-o", table, "--"});
  const int status = PrintRun("tolvas", r, o.messages);
  long total = 0;
  const auto calls = ReadStraceCounts(table, total);
  if (r.arrived <= 0 || total <= 0) {
    std::printf("  no strace table in %s\n", table.c_str());
    return status;
  }
  long futex = 0;
  for (const auto& [name, n] : calls)
    if (name == "futex") futex = n;
  const double per = static_cast<double>(r.arrived);
  std::printf("  system calls per message delivered: %.1f, of them futex %.1f\n", total / per, futex / per);
  std::printf("  the top ten:");
  for (size_t i = 0; i < calls.size() && i < 10; ++i)
    std::printf("%s %s %.2f", i == 0 ? "" : ",", calls[i].first.c_str(), calls[i].second / per);
  std::printf("\n");
  return status;
}

std::string FirstLineOf(const char* command) {
  std::string line;
  if (FILE* p = popen(command, "r")) {
    char buffer[256];
    if (std::fgets(buffer, sizeof buffer, p) != nullptr) line = buffer;
    pclose(p);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool more = i + 1 < argc;
    if (arg == "--messages" && more) o.messages = std::atol(argv[++i]);
    else if (arg == "--clients" && more) o.clients = std::atoi(argv[++i]);
    else if (arg == "--pairs" && more) o.pairs = std::atoi(argv[++i]);
    else if (arg == "--window" && more) o.window = std::atoi(argv[++i]);
    else if (arg == "--transmitters" && more) o.transmitters = std::atoi(argv[++i]);
    else if (arg == "--large" && more) o.large = std::atol(argv[++i]);
    else if (arg == "--no-large") o.large = 0;
    else if (arg == "--strace") o.strace = true;
    else if (arg == "--timeout" && more) o.timeoutSeconds = std::atoi(argv[++i]);
    else if (arg == "--keep") o.keep = true;
    else return false;
  }
  return o.messages > 0 && o.clients > 0 && o.pairs > 0 && o.window >= 0 && o.transmitters > 0 &&
         o.large >= 0 && o.timeoutSeconds > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: gateway_side_by_side [--messages N] [--clients C] [--pairs P] [--window W]\n"
                 "                            [--transmitters T] [--large N | --no-large] [--strace]\n"
                 "                            [--timeout S] [--keep]\n");
    return 2;
  }
  const bool kannel = KannelAvailable();
  const std::string nproc = FirstLineOf("nproc 2>/dev/null");
  std::string kannelVersion = "not installed: the Quor runs only";
  if (kannel) {
    kannelVersion = FirstLineOf((KannelProgram("bearerbox") + " --version 2>&1").c_str());
    const std::string package = FirstLineOf("dpkg-query -W -f='${Version}' kannel 2>/dev/null");
    if (!package.empty()) kannelVersion += " (package " + package + ")";
  }
  std::printf("cores: %u (std::thread::hardware_concurrency), %s (nproc); Kannel: %s\n",
              std::thread::hardware_concurrency(), nproc.empty() ? "?" : nproc.c_str(),
              kannelVersion.c_str());
  std::printf("each run: a fresh smsc_sink; tolvas with one SMPP link of %d transmitters, WindowSize %d;\n"
              "  Kannel with %d SMPP transmitter connections under one smsc-id, max-pending-submits %d,\n"
              "  store-type file, log-level 3, no access log\n",
              o.transmitters, o.window, o.transmitters, o.window);
  std::fflush(stdout);

  char pattern[] = "/tmp/quor-side-by-side-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string base = pattern;
  int status = 0;
  status |= WebRow("Kept-alive clients (HTTP/1.1; dialled again when the server closes)",
                   ClientMode::kKeptAlive, o.messages, o, kannel, base);
  status |= WebRow("One connection a request", ClientMode::kConnectionPerRequest, o.messages, o, kannel,
                   base);
  if (o.large > 0)
    status |= WebRow("Kept-alive clients, large", ClientMode::kKeptAlive, o.large, o, kannel, base);
  status |= SmppRow(o, base);
  if (o.strace) status |= StraceRun(o, base);
  if (o.keep) std::printf("\nhomes kept in %s\n", base.c_str());
  else fs::remove_all(base);
  std::printf("\n%s\n", status == 0 ? "every check held" : "A CHECK FAILED");
  return status;
}

// The gateway beside Kannel: the same web load, in one run, against
// `tolvas` and against Kannel's bearerbox + smsbox, each with SMPP links to
// a fresh smsc_sink, alternating Quor, Kannel, Quor, Kannel ... so that the
// machine's noise falls on both.  Per run: accepted messages per second
// (first request to the last answer), end to end (first request until the
// sink has every accepted message), and the CPU time per message of each
// side (user and system time of every thread of its processes: tolvas;
// bearerbox and smsbox), read from /proc before and after the load; then
// the sink's record checked: every accepted text once, none twice, none
// that was refused, none unknown.  Per pair the ratios Quor/Kannel, per row
// their medians, and at the end a table of every row.
//
// The same load (every request its own message number) comes from three
// shapes of client, each one an operator uses, so that no figure is one
// client's: this program's own C++ client (kept alive: HTTP/1.1, dialled
// again when the server closes; one connection a request: HTTP/1.0 read to
// the server's close), wrk through tools/wrk_numbered.lua (kept alive, 4
// threads), and node's http module through tools/node_http_load.js (4
// processes, an Agent kept alive, and a new connection for every request).
// Every row is run with each SMPP connection count of --transmitters (one
// connection each side, then four); then kept-alive again at --large; then
// tolvas's SMPP server (4 binds, window 50, submits accepted and delivered
// to the sink) beside the plain file-system cycle, since Kannel has no SMPP
// server.
//
//   gateway_side_by_side [--messages N] [--clients C] [--pairs P] [--window W]
//                        [--transmitters T[,T...]] [--clients-of own,wrk,node]
//                        [--large N | --no-large] [--no-smpp-server] [--strace] [--perf]
//                        [--timeout S] [--keep] [--tolvas-dir DIR]
//
// Defaults: 20000 messages, 50 clients, 3 pairs, window 50 (tolvas's
// WindowSize, Kannel's max-pending-submits), transmitters 1,4 (tolvas's
// TransmitterCount, Kannel's SMPP connections under one smsc-id), every
// client shape installed, 100000 for the large row, 60 seconds without
// progress as the time-out.  --tolvas-dir runs another build's tolvas (its
// bin/ directory, libraries found there first) in place of this build's, so
// that two builds are measured against the same Kannel.  --strace adds one
// end-to-end run of tolvas under `strace -c -f`: system calls per message
// delivered; --perf one under `perf stat`: CPU time, context switches,
// migrations and page faults per message delivered.  Never passes or fails
// on time; a failed check makes the exit status 1.  Without
// Kannel installed only the Quor runs are made; without wrk or node their
// rows are left out.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include <map>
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
#include "bench/strace_counts.h"
#include "testing/kannel_peer.h"

namespace {

namespace fs = std::filesystem;

// Where tolvas loads Kerrin and the other libraries from (--tolvas-dir).
std::string gLibDir = QUOR_LIB_DIR;

enum class Side { kQuor, kKannel };
enum class ClientMode { kKeptAlive, kConnectionPerRequest };
enum class ClientShape { kOwn, kWrk, kNode };

struct Options {
  long messages = 20000;
  int clients = 50;
  int pairs = 3;
  int window = 50;
  std::vector<int> transmitterCounts{1, 4};
  int transmitters = 1;  // of the run being made
  std::vector<ClientShape> shapes{ClientShape::kOwn, ClientShape::kWrk, ClientShape::kNode};
  long large = 100000;  // 0: no large row
  bool smppServer = true;
  bool strace = false;
  bool perf = false;
  int timeoutSeconds = 60;
  bool keep = false;
};

constexpr int kWrkThreads = 4;
constexpr int kNodeProcesses = 4;

const char* ShapeName(ClientShape shape) {
  return shape == ClientShape::kOwn   ? "own C++ client"
         : shape == ClientShape::kWrk ? "wrk"
                                      : "node http";
}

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
        body.resize(
            std::min(body.size(), static_cast<size_t>(std::atol(headers.c_str() + lengthAt + 17))));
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

std::string WebText(long i) {
  return "side-" + std::to_string(i);
}

std::string Recipient(long i) {
  char text[24];
  std::snprintf(text, sizeof text, "+44770%07ld", i % 10000000);
  return text;
}

// The request of message i: tolvas's web send, or smsbox's sendsms.
std::string WebTarget(Side side, long i) {
  if (side == Side::kKannel)
    return KannelPeer::SendSmsTarget("447700900123", Recipient(i), WebText(i));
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
  // Per message whether it was accepted; wrk tells only the counts, and
  // then every flag is set and `refused` messages may be missing.
  std::vector<char> acceptedFlags;
  bool flagsKnown = true;
  std::string firstRefusal;
};

// The request of message i with its number as the outside clients put it
// in: "@R@" the recipient's last seven digits, "@N@" the number.
std::string WebTemplate(Side side) {
  constexpr long kMark = 1234567;
  std::string target = WebTarget(side, kMark);
  const std::string recipient = Recipient(kMark).substr(1);  // "447701234567"
  target.replace(target.find(recipient), recipient.size(), recipient.substr(0, 5) + "@R@");
  target.replace(target.find(std::to_string(kMark)), 7, "@N@");
  return target;
}

// What an accepted answer's body holds, for the outside clients.
const char* AcceptText(Side side) {
  return side == Side::kQuor ? "MessageID=" : "Accepted for delivery";
}

bool ProgramOnPath(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

long CountLines(const std::string& text, const char* start) {
  long n = 0;
  for (size_t at = 0; (at = text.find(start, at)) != std::string::npos; at += 1)
    if (at == 0 || text[at - 1] == '\n') ++n;
  return n;
}

// wrk, kWrkThreads threads and `clients` connections, through
// tools/wrk_numbered.lua; `dir` takes its done file and output.
WebLoad SendWrkLoad(uint16_t port, Side side, long count, int clients, int timeoutSeconds,
                    const std::string& dir) {
  WebLoad load;
  load.acceptedFlags.assign(static_cast<size_t>(count), 1);
  load.flagsKnown = false;
  const std::string done = dir + "/wrk-done.txt";
  ProcessOptions output;
  output.stdoutPath = dir + "/wrk.out";
  output.stderrToStdout = true;
  const std::vector<std::string> argv{"wrk",
                                      "-t",
                                      std::to_string(kWrkThreads),
                                      "-c",
                                      std::to_string(std::max(clients, kWrkThreads)),
                                      "-d",
                                      "3600s",
                                      "--timeout",
                                      "30s",
                                      "-s",
                                      std::string(QUOR_SOURCE_DIR) + "/tools/wrk_numbered.lua",
                                      "http://127.0.0.1:" + std::to_string(port) + "/",
                                      "--",
                                      std::to_string(count),
                                      WebTemplate(side),
                                      AcceptText(side),
                                      done,
                                      std::to_string(kWrkThreads)};
  const auto start = BenchClock::now();
  const int pid = StartProcess(argv, output);
  if (pid <= 0) {
    load.firstRefusal = "(wrk did not start)";
    return load;
  }
  // Every thread appends its line once all its numbers are answered.
  long lines = 0;
  auto last = start;
  int code = 0;
  while (lines < kWrkThreads && Seconds(last, BenchClock::now()) < timeoutSeconds &&
         WaitProcess(pid, 0, &code) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const long now = CountLines(ReadWholeFile(done), "done ");
    if (now > lines) {
      lines = now;
      last = BenchClock::now();
    }
  }
  load.seconds = Seconds(start, last);
  kill(pid, SIGINT);
  if (WaitProcess(pid, 10000, &code) != 1) KillProcess(pid);
  std::istringstream in(ReadWholeFile(done));
  for (std::string word; in >> word;) {
    long id = 0, accepted = 0, refused = 0;
    if (word == "done" && in >> id >> accepted >> refused) {
      load.accepted += accepted;
      load.refused += refused;
    }
  }
  if (lines < kWrkThreads) {
    const long unanswered = count - load.accepted - load.refused;
    load.refused += unanswered;
    load.firstRefusal = std::to_string(kWrkThreads - lines) + " wrk threads did not finish (" +
                        std::to_string(unanswered) + " messages not counted)";
  } else if (load.refused > 0) {
    load.firstRefusal = "(wrk does not say which)";
  }
  return load;
}

// node's http module: kNodeProcesses processes of tools/node_http_load.js
// sharing `clients` sockets, started together once every one is ready.
WebLoad SendNodeLoad(uint16_t port, Side side, ClientMode mode, long count, int clients,
                     const std::string& dir) {
  WebLoad load;
  load.acceptedFlags.assign(static_cast<size_t>(count), 1);
  const std::string go = dir + "/node-go";
  if (mkfifo(go.c_str(), 0600) != 0) {
    load.firstRefusal = "(no fifo for node)";
    return load;
  }
  // Held open for writing until the start: every process reads its end.
  const int goFd = open(go.c_str(), O_RDWR | O_CLOEXEC);
  std::vector<int> pids;
  std::vector<std::string> outputs;
  for (int p = 0; p < kNodeProcesses; ++p) {
    ProcessOptions options;
    options.stdinPath = go;
    options.stdoutPath = dir + "/node-" + std::to_string(p) + ".out";
    options.stderrToStdout = true;
    const int sockets =
        std::max(1, clients / kNodeProcesses + (p < clients % kNodeProcesses ? 1 : 0));
    pids.push_back(StartProcess(
        {"node", std::string(QUOR_SOURCE_DIR) + "/tools/node_http_load.js", std::to_string(port),
         std::to_string(count), std::to_string(p), std::to_string(kNodeProcesses),
         std::to_string(sockets), mode == ClientMode::kKeptAlive ? "keep" : "close",
         WebTemplate(side), AcceptText(side)},
        options));
    outputs.push_back(options.stdoutPath);
  }
  WaitFor(
      [&] {
        for (const std::string& path : outputs)
          if (ReadWholeFile(path).find("ready") == std::string::npos) return false;
        return true;
      },
      20000);
  const auto start = BenchClock::now();
  if (goFd >= 0) close(goFd);
  for (int pid : pids) {
    int code = 0;
    if (pid > 0 && WaitProcess(pid, 600000, &code) != 1) KillProcess(pid);
  }
  load.seconds = Seconds(start, BenchClock::now());
  for (const std::string& path : outputs) {
    std::istringstream in(ReadWholeFile(path));
    bool counted = false;
    for (std::string word; in >> word;) {
      long n = 0, m = 0;
      if (word == "accepted" && in >> n >> word >> m) {
        load.accepted += n;
        counted = true;
      } else if (word == "refused" && in >> n && n >= 0 && n < count) {
        load.acceptedFlags[static_cast<size_t>(n)] = 0;
        if (load.refused++ == 0) load.firstRefusal = "(node: no accepting answer)";
      }
    }
    if (!counted) load.firstRefusal = "(a node process said nothing: see " + path + ")";
  }
  // A process that said nothing sent what it sent unknown.
  const long unknown = count - load.accepted - load.refused;
  if (unknown > 0) {
    load.refused += unknown;
    load.flagsKnown = false;
  }
  return load;
}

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
          load.firstRefusal =
              status == 0 ? "(no answer)" : std::to_string(status) + " " + body.substr(0, 120);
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

WebLoad SendLoad(ClientShape shape, uint16_t port, Side side, ClientMode mode, long count,
                 const Options& o, const std::string& dir) {
  switch (shape) {
    case ClientShape::kWrk:
      return SendWrkLoad(port, side, count, o.clients, o.timeoutSeconds, dir);
    case ClientShape::kNode:
      return SendNodeLoad(port, side, mode, count, o.clients, dir);
    case ClientShape::kOwn:
      break;
  }
  return SendWebLoad(port, side, mode, count, o.clients);
}

// --- CPU time of a side ------------------------------------------------------------

// User and system time, in microseconds, of the processes `roots` and every
// live process under them: all their threads, ended ones included, and the
// children they have waited for.
double CpuMicros(const std::vector<int>& roots) {
  const double tick = 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::map<int, int> parents;  // pid -> parent
  std::map<int, double> times;
  if (DIR* proc = opendir("/proc")) {
    while (const dirent* entry = readdir(proc)) {
      if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
      const std::string stat = ReadWholeFile(std::string("/proc/") + entry->d_name + "/stat");
      const size_t name = stat.rfind(')');  // the command may hold blanks
      if (name == std::string::npos) continue;
      std::istringstream fields(stat.substr(name + 2));
      std::string state;
      long ppid = 0, skip = 0, utime = 0, stime = 0, cutime = 0, cstime = 0;
      fields >> state >> ppid;
      for (int i = 0; i < 9; ++i) fields >> skip;  // pgrp ... cmajflt
      fields >> utime >> stime >> cutime >> cstime;
      const int pid = std::atoi(entry->d_name);
      parents[pid] = static_cast<int>(ppid);
      times[pid] = static_cast<double>(utime + stime + cutime + cstime) * tick;
    }
    closedir(proc);
  }
  double sum = 0;
  for (const auto& [pid, t] : times) {
    for (int p = pid, depth = 0; p > 1 && depth < 64;
         p = parents.count(p) ? parents[p] : 0, ++depth) {
      if (std::find(roots.begin(), roots.end(), p) != roots.end()) {
        sum += t;
        break;
      }
    }
  }
  return sum;
}

// --- One run -------------------------------------------------------------------------

struct RunResult {
  bool ran = false;  // the gateway started and something was accepted
  double acceptRate = 0, endToEndRate = 0;
  double cpuPerMessage = 0;  // microseconds of the side's processes per message arrived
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

// One web run into `side` at `count` messages from `shape`'s client, in the
// fresh home `home`.  `wrapper` (may be empty) goes in front of tolvas.
RunResult RunWeb(Side side, ClientShape shape, ClientMode mode, long count, const Options& o,
                 const std::string& home, const std::vector<std::string>& wrapper = {}) {
  RunResult result;
  fs::create_directories(home);
  const std::string record = home + "/sink-record.txt";
  SinkProcess sink;
  if (!StartSink(sink, record)) return result;
  Gateway quor;
  KannelPeer kannel(home + "/");
  uint16_t port = 0;
  std::vector<int> pids;
  if (side == Side::kQuor) {
    port = FreeLoopbackPort();
    setenv("QUOR_LIB_DIR", gLibDir.c_str(), 1);
    // Every client here dials from 127.0.0.1, which holds only its share of
    // the web threads (half of WebMaxConnections unless set): the share is
    // made room for the clients and the connections still closing behind
    // them, as an operator whose clients share one address sets it.  Left
    // at its default, connections past it are closed unanswered and count
    // as refused.
    const std::string settings =
        "[TOLVA]\r\nWebPort=" + std::to_string(port) +
        "\r\nIPAddress=127.0.0.1\r\nWebAuth=No\r\nAccountingExtended=No\r\n" +
        "WebMaxConnections=" + std::to_string(8 * o.clients + 100) +
        "\r\nWebMaxLocalConnections=" + std::to_string(8 * o.clients) + "\r\n" +
        SmppLinkSettings(sink.port(), o.transmitters, o.window);
    if (!quor.Start(home, settings, port, wrapper)) {
      std::printf("    tolvas did not open its web port (see %s/tolvas.log)\n", home.c_str());
      return result;
    }
    pids = {quor.pid()};
  } else {
    if (!StartKannel(kannel, sink.port(), o, home)) {
      std::printf("    Kannel did not start or bind (see %s)\n%.2000s\n", home.c_str(),
                  kannel.Logs().c_str());
      return result;
    }
    port = kannel.sendPort();
    pids = {kannel.bearerboxPid(), kannel.smsboxPid()};
  }
  if (!WaitForLinks(sink.port(), o.transmitters))
    std::printf("    only %d of %d SMPP connections came up before the load\n",
                SinkConnections(sink.port()), o.transmitters);
  const double cpuBefore = CpuMicros(pids);
  const auto start = BenchClock::now();
  const WebLoad load = SendLoad(shape, port, side, mode, count, o, home);
  long arrived = 0;
  const auto last = WaitForArrivals(sink, load.accepted, o.timeoutSeconds, arrived);
  const double cpu = CpuMicros(pids) - cpuBefore;
  quor.Stop();
  kannel.Stop();
  sink.Stop();
  if (load.refused != 0)
    std::printf("    %ld of %ld refused; the first: %s\n", load.refused, count,
                load.firstRefusal.c_str());
  std::unordered_map<std::string, bool> sent;
  sent.reserve(static_cast<size_t>(count));
  for (long i = 0; i < count; ++i)
    sent.emplace(WebText(i), load.acceptedFlags[static_cast<size_t>(i)] != 0);
  result.check = CheckSinkRecord(record, sent);
  // Where the client did not say which were refused, as many may be missing.
  if (!load.flagsKnown) result.check.missing = std::max(0L, result.check.missing - load.refused);
  result.ran = load.accepted > 0;
  result.accepted = load.accepted;
  result.arrived = arrived;
  result.acceptRate = Rate(load.accepted, load.seconds);
  result.endToEndRate = Rate(arrived, Seconds(start, last));
  result.cpuPerMessage = arrived > 0 ? cpu / static_cast<double>(arrived) : 0;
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
  const uint16_t smppPort = FreeLoopbackPort();
  Gateway gateway;
  setenv("QUOR_LIB_DIR", gLibDir.c_str(), 1);
  if (!gateway.Start(home,
                     SmppServerSettings(FreeLoopbackPort(), smppPort, kBinds) +
                         SmppLinkSettings(sink.port(), o.transmitters, o.window),
                     smppPort)) {
    std::printf("    tolvas did not open its SMPP port (see %s/tolvas.log)\n", home.c_str());
    return result;
  }
  if (!WaitForLinks(sink.port(), o.transmitters))
    std::printf("    only %d of %d SMPP connections came up before the load\n",
                SinkConnections(sink.port()), o.transmitters);
  const double cpuBefore = CpuMicros({gateway.pid()});
  const LoadResult load = RunLoad(smppPort, count, kBinds, kClientWindow, o.timeoutSeconds);
  long arrived = 0;
  const auto last = WaitForArrivals(sink, load.accepted, o.timeoutSeconds, arrived);
  const double cpu = CpuMicros({gateway.pid()}) - cpuBefore;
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
  result.cpuPerMessage = arrived > 0 ? cpu / static_cast<double>(arrived) : 0;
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

double Ratio(double a, double b) {
  return b > 0 ? a / b : 0;
}

// One run's line; result 1 when its check failed.
int PrintRun(const char* who, const RunResult& r, long count) {
  if (!r.ran) {
    std::printf("          %-7s NOTHING ACCEPTED   CHECK FAILED\n", who);
    return 1;
  }
  std::printf(
      "          %-7s accepted %8.0f/s   end to end %8.0f/s   CPU %6.0f us/message   (%ld of %ld "
      "accepted, %ld at the sink)\n",
      who, r.acceptRate, r.endToEndRate, r.cpuPerMessage, r.accepted, count, r.arrived);
  if (!r.check.ok())
    std::printf(
        "          CHECK FAILED: %ld missing, %ld more than once, %ld arrived without being "
        "accepted, %ld unknown texts\n",
        r.check.missing, r.check.twice, r.check.notAccepted, r.check.foreign);
  std::fflush(stdout);
  return r.check.ok() ? 0 : 1;
}

// A row's medians, for the table at the end.
struct RowSummary {
  std::string title;
  double endToEndRatio = 0, quorCpu = 0, kannelCpu = 0, cpuRatio = 0;
};

// A web row: `o.pairs` pairs of runs, Quor then Kannel.  Result 1 when a
// check failed.
int WebRow(const std::string& title, ClientShape shape, ClientMode mode, long count,
           const Options& o, bool kannel, const std::string& base,
           std::vector<RowSummary>& summaries) {
  std::printf("\n%s, %ld messages, %d clients, %d SMPP connection%s each side\n", title.c_str(),
              count, o.clients, o.transmitters, o.transmitters == 1 ? "" : "s");
  std::fflush(stdout);
  int status = 0;
  std::vector<double> acceptRatios, endToEndRatios, quorCpu, kannelCpu, cpuRatios;
  const char* shapeName = shape == ClientShape::kOwn   ? "own"
                          : shape == ClientShape::kWrk ? "wrk"
                                                       : "node";
  for (int p = 1; p <= o.pairs; ++p) {
    const std::string pair =
        base + "/" + shapeName + (mode == ClientMode::kKeptAlive ? "-kept" : "-per-request") + "-" +
        std::to_string(o.transmitters) + "-" + std::to_string(count) + "-" + std::to_string(p);
    std::printf("  pair %d\n", p);
    const RunResult q = RunWeb(Side::kQuor, shape, mode, count, o, pair + "-quor");
    status |= PrintRun("tolvas", q, count);
    quorCpu.push_back(q.cpuPerMessage);
    if (!kannel) continue;
    const RunResult k = RunWeb(Side::kKannel, shape, mode, count, o, pair + "-kannel");
    status |= PrintRun("Kannel", k, count);
    const double a = Ratio(q.acceptRate, k.acceptRate), e = Ratio(q.endToEndRate, k.endToEndRate);
    const double c = Ratio(q.cpuPerMessage, k.cpuPerMessage);
    std::printf("          Quor/Kannel      %5.2f                    %5.2f          CPU %5.2f\n", a,
                e, c);
    acceptRatios.push_back(a);
    endToEndRatios.push_back(e);
    kannelCpu.push_back(k.cpuPerMessage);
    cpuRatios.push_back(c);
  }
  RowSummary summary{title + ", " + std::to_string(o.transmitters) + " SMPP",
                     Median(endToEndRatios), Median(quorCpu), Median(kannelCpu), Median(cpuRatios)};
  if (kannel)
    std::printf(
        "  median Quor/Kannel over %d pairs: accepted %.2f, end to end %.2f, CPU per message %.2f "
        "(%.0f against %.0f us)\n",
        o.pairs, Median(acceptRatios), summary.endToEndRatio, summary.cpuRatio, summary.quorCpu,
        summary.kannelCpu);
  summaries.push_back(summary);
  std::fflush(stdout);
  return status;
}

void PrintSummaries(const std::vector<RowSummary>& summaries, bool kannel) {
  std::printf(
      "\nMedians per row            end to end Quor/Kannel   CPU us/message tolvas   Kannel   "
      "Quor/Kannel\n");
  for (const RowSummary& r : summaries) {
    if (kannel)
      std::printf("  %-44s %5.2f   %8.0f %8.0f   %5.2f\n", r.title.c_str(), r.endToEndRatio,
                  r.quorCpu, r.kannelCpu, r.cpuRatio);
    else
      std::printf("  %-44s   -     %8.0f        -       -\n", r.title.c_str(), r.quorCpu);
  }
}

// tolvas's SMPP server beside the plain file cycle of as many files on 4
// threads, in pairs.
int SmppRow(const Options& o, const std::string& base) {
  std::printf(
      "\nSMPP server of tolvas, 4 binds, window 50, %ld submits (Kannel has none: the "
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

int StraceRun(const Options& o, const std::string& base) {
  std::printf("\ntolvas under strace -c -f, one connection a request, %ld messages end to end\n",
              o.messages);
  if (std::system("command -v strace >/dev/null 2>&1") != 0) {
    std::printf("  strace is not installed\n");
    return 0;
  }
  const std::string table = base + "/strace.txt";
  const RunResult r =
      RunWeb(Side::kQuor, ClientShape::kOwn, ClientMode::kConnectionPerRequest, o.messages, o,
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
  std::printf("  system calls per message delivered: %.1f, of them futex %.1f\n", total / per,
              futex / per);
  std::printf("  the top ten:");
  for (size_t i = 0; i < calls.size() && i < 10; ++i)
    std::printf("%s %s %.2f", i == 0 ? "" : ",", calls[i].first.c_str(), calls[i].second / per);
  std::printf("\n");
  return status;
}

// tolvas under `perf stat` (software events: the machine may have no
// hardware counters): CPU time, context switches, migrations and page
// faults per message delivered, with the kept-alive wrk load when wrk is
// installed, else the own client's.
int PerfRun(const Options& o, const std::string& base) {
  const bool wrk = ProgramOnPath("wrk");
  std::printf("\ntolvas under perf stat, %s, %ld messages end to end\n",
              wrk ? "wrk" : "own C++ client kept alive", o.messages);
  if (!ProgramOnPath("perf")) {
    std::printf("  perf is not installed\n");
    return 0;
  }
  const std::string table = base + "/perf-stat.txt";
  const RunResult r =
      RunWeb(Side::kQuor, wrk ? ClientShape::kWrk : ClientShape::kOwn, ClientMode::kKeptAlive,
             o.messages, o, base + "/perf",
             {"perf", "stat", "-x", ",", "-e",
              "task-clock,context-switches,cpu-migrations,page-faults", "-o", table, "--"});
  const int status = PrintRun("tolvas", r, o.messages);
  if (r.arrived <= 0) return status;
  std::printf("  per message delivered:");
  std::ifstream in(table);
  for (std::string line; std::getline(in, line);) {
    // "value,unit,event,..." ; task-clock in milliseconds
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
    if (fields.size() < 3 || fields[0].empty() ||
        !std::isdigit(static_cast<unsigned char>(fields[0][0])))
      continue;
    const double value = std::atof(fields[0].c_str()) / static_cast<double>(r.arrived);
    if (fields[2] == "task-clock")
      std::printf(" task-clock %.0f us", value * 1000);
    else
      std::printf(", %s %.2f", fields[2].c_str(), value);
  }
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
    if (arg == "--messages" && more)
      o.messages = std::atol(argv[++i]);
    else if (arg == "--clients" && more)
      o.clients = std::atoi(argv[++i]);
    else if (arg == "--pairs" && more)
      o.pairs = std::atoi(argv[++i]);
    else if (arg == "--window" && more)
      o.window = std::atoi(argv[++i]);
    else if (arg == "--transmitters" && more) {
      o.transmitterCounts.clear();
      std::istringstream list(argv[++i]);
      for (std::string n; std::getline(list, n, ',');)
        o.transmitterCounts.push_back(std::atoi(n.c_str()));
    } else if (arg == "--clients-of" && more) {
      o.shapes.clear();
      std::istringstream list(argv[++i]);
      for (std::string n; std::getline(list, n, ',');) {
        if (n == "own")
          o.shapes.push_back(ClientShape::kOwn);
        else if (n == "wrk")
          o.shapes.push_back(ClientShape::kWrk);
        else if (n == "node")
          o.shapes.push_back(ClientShape::kNode);
        else
          return false;
      }
    } else if (arg == "--no-smpp-server")
      o.smppServer = false;
    else if (arg == "--large" && more)
      o.large = std::atol(argv[++i]);
    else if (arg == "--no-large")
      o.large = 0;
    else if (arg == "--strace")
      o.strace = true;
    else if (arg == "--perf")
      o.perf = true;
    else if (arg == "--timeout" && more)
      o.timeoutSeconds = std::atoi(argv[++i]);
    else if (arg == "--keep")
      o.keep = true;
    else if (arg == "--tolvas-dir" && more) {
      // Another build's programs and libraries (its bin/): its tolvas and
      // its Kerrin, found before the ones this program was built beside.
      gLibDir = argv[++i];
      GatewayProgram() = gLibDir + "/tolvas";
      setenv("LD_LIBRARY_PATH", gLibDir.c_str(), 1);
    } else
      return false;
  }
  const bool counts = !o.transmitterCounts.empty() &&
                      std::all_of(o.transmitterCounts.begin(), o.transmitterCounts.end(),
                                  [](int n) { return n > 0; });
  if (counts) o.transmitters = o.transmitterCounts.front();
  return o.messages > 0 && o.clients > 0 && o.pairs > 0 && o.window >= 0 && counts &&
         !o.shapes.empty() && o.large >= 0 && o.timeoutSeconds > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, o)) {
    std::fprintf(
        stderr,
        "usage: gateway_side_by_side [--messages N] [--clients C] [--pairs P] [--window W]\n"
        "                            [--transmitters T[,T...]] [--clients-of own,wrk,node]\n"
        "                            [--large N | --no-large] [--no-smpp-server] [--strace] "
        "[--perf]\n"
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
  std::printf(
      "each run: a fresh smsc_sink; tolvas with one SMPP link of T transmitters, WindowSize %d;\n"
      "  Kannel with T SMPP transmitter connections under one smsc-id, max-pending-submits %d,\n"
      "  store-type file, log-level 3, no access log; CPU per message: user + system time of\n"
      "  tolvas, of bearerbox + smsbox, from /proc, over the load and its delivery\n",
      o.window, o.window);
  std::vector<ClientShape> shapes;
  for (ClientShape shape : o.shapes) {
    const char* program = shape == ClientShape::kWrk    ? "wrk"
                          : shape == ClientShape::kNode ? "node"
                                                        : nullptr;
    if (program != nullptr && !ProgramOnPath(program))
      std::printf("%s is not installed: its rows are left out\n", program);
    else
      shapes.push_back(shape);
  }
  std::fflush(stdout);

  char pattern[] = "/tmp/quor-side-by-side-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string base = pattern;
  int status = 0;
  std::vector<RowSummary> summaries;
  for (int transmitters : o.transmitterCounts) {
    o.transmitters = transmitters;
    for (ClientShape shape : shapes) {
      const std::string name = ShapeName(shape);
      status |= WebRow(name + ", kept alive", shape, ClientMode::kKeptAlive, o.messages, o, kannel,
                       base, summaries);
      // wrk keeps its connections; it has no shape of a connection a request.
      if (shape != ClientShape::kWrk)
        status |= WebRow(name + ", a connection a request", shape,
                         ClientMode::kConnectionPerRequest, o.messages, o, kannel, base, summaries);
    }
  }
  o.transmitters = o.transmitterCounts.front();
  if (o.large > 0)
    status |=
        WebRow(std::string(ShapeName(ClientShape::kOwn)) + ", kept alive, large", ClientShape::kOwn,
               ClientMode::kKeptAlive, o.large, o, kannel, base, summaries);
  PrintSummaries(summaries, kannel);
  if (o.smppServer) status |= SmppRow(o, base);
  if (o.strace) status |= StraceRun(o, base);
  if (o.perf) status |= PerfRun(o, base);
  if (o.keep)
    std::printf("\nhomes kept in %s\n", base.c_str());
  else
    fs::remove_all(base);
  std::printf("\n%s\n", status == 0 ? "every check held" : "A CHECK FAILED");
  return status;
}

// How fast the gateway answers received messages with a URL command: N
// ".in" files, queued by the receive path (ProcessInboundSMS) before the
// clock starts, are taken by the inbound workers as the gateway starts
// them for [TOLVA] `2WaySMSThreadCount` thread pairs (an ".IN" and a ".REC"
// worker each, the first ".IN" worker the one that also joins segments),
// in this process; each message's URL command goes to an HTTP responder of
// this program on loopback (one epoll thread, keep-alive capable), and its
// text/plain answer becomes a queued reply (".req" in the outbound queue).
// The figure is messages per second from the workers' start until the last
// reply was queued, with `2WayKeepAlive` on and off and 1 and 4 pairs.
//
// Beside them, measured in the same run: the plain file-system cycle
// (bench/plain_file_cycle.h) on as many files, and the responder's own
// rate with a plain keep-alive client of one and of four connections, so
// that neither the disk nor the peer can be mistaken for the gateway.
// Figures only; never passes or fails on time.
//
//   two_way_bench [--messages N] [--pairs P ...] [--keep-alive yes|no|both]
//                 [--no-references]   (default 10000; pairs 1 and 4; both)
// --no-references leaves the reference rows out, for profiling the gateway
// part alone (perf record, strace -c -f).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/plain_file_cycle.h"
#include "core/base/day_counters.h"
#include "core/base/thread_table.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_dirs_testing.h"
#include "gateway/inbound/inbound_events.h"
#include "gateway/inbound/inbound_sms.h"
#include "gateway/inbound/inbound_threads.h"
#include "gateway/inbound/two_way_commands.h"
#include "outside/halden/halden.h"
#include "platform/threads.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kLink = "SMPP - 127.0.0.1:2775";
constexpr const char* kAnswer = "Thank you, your request is noted.";
constexpr double kRunLimitSeconds = 600;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// An HTTP/1.1 server for the URL commands: one thread on epoll answers
// every request (a GET, header block only) with the same text/plain body
// at once, keeps the connection unless the client asked for "Connection:
// close", and counts the requests it answered.
class HttpResponder {
 public:
  HttpResponder() = default;
  HttpResponder(const HttpResponder&) = delete;
  HttpResponder& operator=(const HttpResponder&) = delete;
  ~HttpResponder() { Stop(); }

  bool Start() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener_, 512) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return false;
    port_ = ntohs(address.sin_port);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_ < 0 || wake_ < 0) return false;
    Watch(listener_, EPOLLIN);
    Watch(wake_, EPOLLIN);
    thread_ = std::thread([this] { Loop(); });
    return true;
  }

  void Stop() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      if (write(wake_, &one, sizeof one) < 0) std::abort();
      thread_.join();
    }
    for (const auto& entry : connections_) close(entry.first);
    connections_.clear();
    for (int* fd : {&listener_, &epoll_, &wake_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  uint16_t port() const { return port_; }
  uint64_t requests() const { return requests_.load(); }
  uint64_t connections() const { return accepted_.load(); }

 private:
  struct Connection {
    std::string in, out;
    bool closeAfter = false;
  };

  void Watch(int fd, uint32_t events, int op = EPOLL_CTL_ADD) {
    epoll_event e{};
    e.events = events;
    e.data.fd = fd;
    epoll_ctl(epoll_, op, fd, &e);
  }

  void Drop(int fd) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    connections_.erase(fd);
  }

  // Answers every complete request in `c.in`.
  void Answer(Connection& c) {
    static const std::string kResponse =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
        std::to_string(std::strlen(kAnswer)) + "\r\n\r\n" + kAnswer;
    static const std::string kClosing =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(std::strlen(kAnswer)) + "\r\n\r\n" + kAnswer;
    size_t end;
    while (!c.closeAfter && (end = c.in.find("\r\n\r\n")) != std::string::npos) {
      std::string head = c.in.substr(0, end);
      c.in.erase(0, end + 4);
      for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      const bool http10 = head.find(" http/1.0\r\n") != std::string::npos;
      c.closeAfter = head.find("\r\nconnection: close") != std::string::npos ||
                     (http10 && head.find("\r\nconnection: keep-alive") == std::string::npos);
      c.out += c.closeAfter ? kClosing : kResponse;
      ++requests_;
    }
  }

  // Writes what is pending; false when the connection is done with.
  bool Flush(int fd, Connection& c) {
    while (!c.out.empty()) {
      const ssize_t n = send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) {
        Watch(fd, EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
        return true;
      }
      if (n <= 0) return false;
      c.out.erase(0, static_cast<size_t>(n));
    }
    Watch(fd, EPOLLIN, EPOLL_CTL_MOD);
    return !c.closeAfter;
  }

  void Loop() {
    epoll_event events[64];
    char buffer[16384];
    for (;;) {
      const int n = epoll_wait(epoll_, events, 64, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_) return;
        if (fd == listener_) {
          for (int client; (client = accept4(listener_, nullptr, nullptr,
                                             SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            const int one = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            connections_[client];
            ++accepted_;
            Watch(client, EPOLLIN);
          }
          continue;
        }
        auto found = connections_.find(fd);
        if (found == connections_.end()) continue;
        Connection& c = found->second;
        bool alive = true;
        if (events[i].events & EPOLLIN) {
          const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
          if (got > 0) {
            c.in.append(buffer, static_cast<size_t>(got));
            Answer(c);
          } else if (got == 0 || errno != EAGAIN) {
            alive = false;
          }
        } else if (events[i].events & (EPOLLERR | EPOLLHUP)) {
          alive = false;
        }
        if (!alive || !Flush(fd, c)) Drop(fd);
      }
    }
  }

  int listener_ = -1, epoll_ = -1, wake_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::unordered_map<int, Connection> connections_;  // the loop thread's only
  std::atomic<uint64_t> requests_{0}, accepted_{0};
};

// A plain keep-alive client: `count` GETs one after the other on one
// connection, each read to the end of its body.  False on any failure.
bool KeptClient(uint16_t port, long count) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  const int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string request =
      "GET /r?from=%2B447700900111&text=hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string in;
  char buffer[4096];
  bool ok = true;
  for (long i = 0; i < count && ok; ++i) {
    ok = send(s, request.data(), request.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(request.size());
    for (;;) {
      const size_t head = in.find("\r\n\r\n");
      const size_t length = in.find("Content-Length: ");
      if (head != std::string::npos && length != std::string::npos && length < head) {
        const size_t total = head + 4 + std::strtoul(in.c_str() + length + 16, nullptr, 10);
        if (in.size() >= total) {
          in.erase(0, total);
          break;
        }
      }
      const ssize_t got = ok ? recv(s, buffer, sizeof buffer, 0) : 0;
      if (got <= 0) {
        ok = false;
        break;
      }
      in.append(buffer, static_cast<size_t>(got));
    }
  }
  close(s);
  return ok;
}

// Requests per second of `connections` plain keep-alive clients sharing
// `count` requests; 0 when one failed.
double ResponderRate(const HttpResponder& responder, long count, int connections) {
  std::atomic<bool> ok{true};
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c)
    clients.emplace_back([&] {
      if (!KeptClient(responder.port(), count / connections)) ok = false;
    });
  for (std::thread& t : clients) t.join();
  return ok ? count / connections * connections / SecondsSince(start) : 0;
}

long CountFiles(const std::string& dir, const char* extension) {
  long count = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error))
    if (strcasecmp(it->path().extension().c_str(), extension) == 0) ++count;
  return count;
}

void Settings(const std::string& home, uint16_t port, bool keepAlive, int pairs) {
  std::ofstream(home + "TOLVA.INI", std::ios::binary)
      << "[TOLVA]\r\nAccountingExtended=No\r\nDebug=No\r\n"
      << "ReceiveSMSCommand1=*\thttp://127.0.0.1:" << port
      << "/r?from=@@SENDER@@&text=@@SMS@@\tYes\r\n"
      << "2WayKeepAlive=" << (keepAlive ? "Yes" : "No") << "\r\n"
      << "2WaySMSThreadCount=" << pairs << "\r\n"
      << "[" << kLink << "]\r\n";
  SMSIniSetFilename((home + "TOLVA.INI").c_str());
  ResetQueueDirKeys();
  gSettings.twoWayKeepAlive = keepAlive ? 1 : 0;  // the record start-up fills from the key
}

// One run: `count` messages queued, the workers of `pairs` started as the
// gateway starts them, and the wait until every reply is queued.  Result
// messages per second, 0 when replies went missing; `seconds` the time.
double TwoWayRate(const std::string& home, HttpResponder& responder, long count, bool keepAlive,
                  int pairs, double* seconds) {
  std::error_code ignored;
  fs::remove_all(home + "SMS-IN", ignored);
  fs::remove_all(GetQueueRootDir(), ignored);
  ResetQueueBuckets();
  fs::create_directories(GetQueueRootDir(), ignored);
  fs::create_directories(GetSmsInDir(), ignored);
  Settings(home, responder.port(), keepAlive, pairs);
  char extras[kReceiveExtrasSize];
  for (long i = 0; i < count; ++i) {
    char sender[32];
    std::snprintf(sender, sizeof sender, "+4477009%05ld", i % 100000);
    extras[0] = '\0';
    if (ProcessInboundSMS(kLink, sender, "551", "", "INFO opening hours & prices, 100% please", 0,
                          0, 0, 0, "", extras) != 1) {
      std::printf("  the receive path refused message %ld\n", i);
      return 0;
    }
  }
  const uint64_t before = responder.requests();
  const uint32_t gaugeBefore = GetCounterValue(kGaugeOutQueue);
  gSettings.stopFlag = 0;
  const auto start = Clock::now();
  StartThread(ThreadProcessInboundSMS, reinterpret_cast<void*>(uintptr_t{1}));
  StartThread(ThreadProcessInboundSMS, reinterpret_cast<void*>(uintptr_t{2}));
  for (int pair = 1; pair < pairs; ++pair) {
    StartThread(ThreadProcessInboundSMS, reinterpret_cast<void*>(uintptr_t{0}));
    StartThread(ThreadProcessInboundSMS, reinterpret_cast<void*>(uintptr_t{2}));
  }
  // Every queued reply adds one to the outbound queue gauge: a cheap wait,
  // where a directory walk would take CPU from the workers.  The files are
  // counted once at the end.
  while (GetCounterValue(kGaugeOutQueue) - gaugeBefore < static_cast<uint32_t>(count) &&
         SecondsSince(start) < kRunLimitSeconds)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  *seconds = SecondsSince(start);
  gSettings.stopFlag = 1;
  while (GetActiveThreadCount() != 0) {
    SignalInboundEvent();
    SignalReceiptEvent();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const long replies = CountFiles(GetQueueRootDir(), ".req");
  const uint64_t requests = responder.requests() - before;
  if (replies != count || requests != static_cast<uint64_t>(count)) {
    std::printf("  %ld replies and %llu requests for %ld messages\n", replies,
                static_cast<unsigned long long>(requests), count);
    return 0;
  }
  return count / *seconds;
}

}  // namespace

int main(int argc, char** argv) {
  long messages = 10000;
  std::vector<int> pairList;
  std::vector<bool> keepList = {true, false};
  bool references = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-references") == 0) references = false;
    if (i + 1 == argc) break;
    if (std::strcmp(argv[i], "--messages") == 0) {
      messages = std::atol(argv[++i]);
    } else if (std::strcmp(argv[i], "--pairs") == 0) {
      pairList.push_back(std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--keep-alive") == 0) {
      const std::string v = argv[++i];
      keepList = v == "yes"  ? std::vector<bool>{true}
                 : v == "no" ? std::vector<bool>{false}
                             : std::vector<bool>{true, false};
    }
  }
  if (pairList.empty()) pairList = {1, 4};
  if (messages <= 0) return 1;

  char pattern[] = "/tmp/quor-two-way-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string home = std::string(pattern) + "/";
  setenv("QUOR_HOME", home.c_str(), 1);
  HttpResponder responder;
  if (!responder.Start()) {
    std::printf("the HTTP responder did not start\n");
    return 1;
  }
  Settings(home, responder.port(), true, 1);
  CreateInboundEvents();
  InitCounters();

  std::printf("Two-way URL commands: %ld received messages to queued replies\n", messages);
  if (references) std::printf("References, same run:\n");
  for (int threads : {1, 4}) {
    if (!references) break;
    const std::string plain = home + "plain/";
    fs::create_directories(plain);
    const double rate = PlainFileCycleRate(plain,
                                           "[SMS-IN]\r\nSender=+447700900111\r\n"
                                           "PhoneNumber=551\r\nData=INFO opening hours\r\n",
                                           static_cast<int>(messages), threads);
    fs::remove_all(plain);
    std::printf("  plain file-system cycle, %d thread%s:            %9.0f files/s\n", threads,
                threads == 1 ? " " : "s", rate);
  }
  for (int connections : {1, 4}) {
    if (!references) break;
    std::printf("  HTTP responder, plain keep-alive client x%d:    %9.0f requests/s\n", connections,
                ResponderRate(responder, messages, connections));
  }
  std::fflush(stdout);
  for (bool keepAlive : keepList) {
    for (int pairs : pairList) {
      double seconds = 0;
      const uint64_t accepted = responder.connections();
      const double rate = TwoWayRate(home, responder, messages, keepAlive, pairs, &seconds);
      std::printf(
          "  2WayKeepAlive=%-3s 2WaySMSThreadCount=%d: %9.0f messages/s (%.2f s, %llu "
          "connections)\n",
          keepAlive ? "Yes" : "No", pairs, rate, seconds,
          static_cast<unsigned long long>(responder.connections() - accepted));
      std::fflush(stdout);
    }
  }
  responder.Stop();
  CloseInboundEvents();
  fs::remove_all(pattern);
  return 0;
}

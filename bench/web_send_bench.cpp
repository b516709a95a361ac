// How fast the gateway takes web sends, and how fast they reach an SMSC:
// C concurrent clients send N requests "GET /?PhoneNumber=...&Text=..."
// (one request a connection, as the gateway serves them) to `tolvas` run
// as a process, and every answer must be the confirmation with its
// message id, given only once the message is in a queue file.
//
//   1. reference: the same clients against the plain cycle in this process
//      (a thread per connection that reads the request, writes one file
//      with open, write, close and rename, answers and closes);
//   2. accepted: tolvas with no link, so the figure is the web side alone,
//      and the queue then holds exactly one file per accepted request;
//   3. end to end: tolvas with an SMPP link to smsc_sink, timed from the
//      first request until the sink has every message, and checked: every
//      accepted message arrived exactly once.
// Never passes or fails on time; a check that fails is printed and makes
// the exit status 1.
//
//   web_send_bench [--messages N] [--clients C] [--transmitters T] [--window W ...]
//                  [--perf FILE] [--strace FILE]
//
// The third run is made once per window W (the link's WindowSize; default
// 0, the waiting link, then 10 and 50).
//
// --perf runs the gateway of the second run under `perf record` into FILE,
// --strace under `strace -c -f` (its table of system calls into FILE), to
// see where a request's time goes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/gateway_process.h"
#include "bench/sink_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string MessageText(long i) {
  return "bench-" + std::to_string(i);
}

struct LoadResult {
  double seconds = 0;
  long accepted = 0;
  long refused = 0;
  std::vector<char> acceptedFlags;  // per message index
};

// `clients` threads send messages 0..count-1 between them.
LoadResult RunClients(uint16_t port, long count, int clients) {
  LoadResult result;
  result.acceptedFlags.assign(static_cast<size_t>(count), 0);
  std::atomic<long> accepted{0}, refused{0};
  result.seconds = ShareAmongClients(count, clients, [&](long i, std::string& answer) {
    char request[256];
    std::snprintf(request, sizeof request,
                  "GET /?PhoneNumber=%%2B44770%07ld&Text=%s HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                  "User-Agent: web_send_bench\r\n\r\n",
                  i, MessageText(i).c_str());
    const bool ok = WebExchange(port, request, answer) && answer.rfind("HTTP/1.0 200", 0) == 0 &&
                    answer.find("MessageID=") != std::string::npos;
    if (ok) {
      result.acceptedFlags[static_cast<size_t>(i)] = 1;
      ++accepted;
    } else if (refused++ == 0) {
      std::printf("    first refused answer: %.200s\n", answer.empty() ? "(none)" : answer.c_str());
    }
  });
  result.accepted = accepted;
  result.refused = refused;
  return result;
}

// The plain cycle: a thread per connection reads the request, writes one
// file the way a queue file is written (a temporary name, then renamed)
// and answers with its name.
class PlainCycleServer {
 public:
  explicit PlainCycleServer(std::string dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 1024);
    socklen_t length = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~PlainCycleServer() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    close(listener_);
    while (running_ != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  uint16_t port() const { return port_; }

 private:
  void Accept() {
    while (!stop_) {
      const int s = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (s < 0) continue;
      ++running_;
      std::thread([this, s] {
        Serve(s);
        --running_;
      }).detach();
    }
  }
  void Serve(int s) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(s, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    const std::string name = "M" + std::to_string(counter_++);
    const std::string temporary = dir_ + "/" + name + ".TMP";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const std::string text =
          "[SMS]\r\nPhoneNumber=+447700900123\r\nData=" + request.substr(0, 40) + "\r\n";
      if (write(fd, text.data(), text.size()) < 0) std::perror("write");
      close(fd);
      rename(temporary.c_str(), (dir_ + "/" + name + ".REQ").c_str());
    }
    SendAll(s, "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\nMessageID=" + name +
                   ".REQ, Recipient=+447700900123\r\n");
    shutdown(s, SHUT_WR);
    while (recv(s, buffer, sizeof buffer, 0) > 0) {
    }
    close(s);
  }

  std::string dir_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stop_{false};
  std::atomic<int> running_{0};
  std::atomic<long> counter_{0};
};

// Every client here dials from 127.0.0.1, which holds only its share of the
// web threads (half of WebMaxConnections unless set); the share is made room
// for the clients and the connections still closing behind them, as an
// operator whose clients share one address sets it.  Left at its default,
// connections past it are closed unanswered and the figures count them.
std::string Settings(uint16_t webPort, int clients, const std::string& linkKeys) {
  return "[TOLVA]\r\nWebPort=" + std::to_string(webPort) +
         "\r\nIPAddress=127.0.0.1\r\nWebAuth=No\r\nAccountingExtended=No\r\n" +
         "WebMaxConnections=" + std::to_string(8 * clients + 100) +
         "\r\nWebMaxLocalConnections=" + std::to_string(8 * clients) + "\r\n" + linkKeys;
}

long CountFiles(const std::string& dir, const std::string& extension) {
  long count = 0;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(dir, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    const std::string name = it->path().filename().string();
    if (it->is_regular_file() && name.size() > extension.size() &&
        strcasecmp(name.c_str() + name.size() - extension.size(), extension.c_str()) == 0)
      ++count;
  }
  return count;
}

long CountLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  long lines = 0;
  std::string line;
  while (std::getline(in, line)) ++lines;
  return lines;
}

void PrintLoad(const char* what, const LoadResult& r, long count, const char* reference) {
  std::printf("  %-44s %8.0f requests/s (%ld of %ld accepted, %.1f s)%s\n", what,
              r.accepted / r.seconds, r.accepted, count, r.seconds, reference);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  long count = 20000;
  int clients = 50, transmitters = 4;
  std::vector<std::string> wrapper;
  std::vector<int> windows;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--messages") == 0)
      count = std::atol(argv[++i]);
    else if (std::strcmp(argv[i], "--clients") == 0)
      clients = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--transmitters") == 0)
      transmitters = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--perf") == 0)
      wrapper = {"perf", "record", "--call-graph", "dwarf,16384", "-F",
                 "2000", "-o",     argv[++i],      "--"};
    else if (std::strcmp(argv[i], "--window") == 0)
      windows.push_back(std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--strace") == 0)
      wrapper = {"strace", "-c", "-f", "-o", argv[++i], "--"};
  }
  if (count <= 0 || clients <= 0 || transmitters <= 0) {
    std::fprintf(stderr, "usage: web_send_bench [--messages N] [--clients C] [--transmitters T]\n");
    return 2;
  }
  if (windows.empty()) windows = {0, 10, 50};
  char pattern[] = "/tmp/quor-web-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string base = pattern;
  int status = 0;
  std::printf("Web sends: %ld messages from %d concurrent clients, one request a connection\n",
              count, clients);

  double plainRate = 0;
  {
    PlainCycleServer plain(base + "/plain");
    const LoadResult r = RunClients(plain.port(), count, clients);
    plainRate = r.accepted / r.seconds;
    PrintLoad("reference, the plain accept-write-answer cycle", r, count, "");
  }
  char reference[96];
  std::snprintf(reference, sizeof reference, "   reference: %.0f/s", plainRate);

  {
    const uint16_t port = FreeLoopbackPort();
    Gateway gateway;
    const std::string home = base + "/accepted";
    if (!gateway.Start(home, Settings(port, clients, ""), port, wrapper)) {
      std::printf("tolvas did not open its web port (see %s/tolvas.log)\n", home.c_str());
      return 1;
    }
    const LoadResult r = RunClients(port, count, clients);
    PrintLoad("tolvas, accepted into the queue (no link)", r, count, reference);
    gateway.Stop();
    const long queued = CountFiles(home, ".req");
    if (queued != r.accepted) {
      std::printf("  CHECK FAILED: %ld accepted but %ld queue files\n", r.accepted, queued);
      status = 1;
    }
  }

  for (int window : windows) {
    const std::string home = base + "/end-to-end-" + std::to_string(window);
    fs::create_directories(home);
    const std::string record = home + "/sink-record.txt";
    SinkProcess sink;
    if (!sink.Start(QUOR_SMSC_SINK, {"--report", "0.2", "--record", record})) {
      std::printf("smsc_sink did not start (%s)\n", QUOR_SMSC_SINK);
      return 1;
    }
    const uint16_t port = FreeLoopbackPort();
    Gateway gateway;
    setenv("QUOR_LIB_DIR", QUOR_LIB_DIR, 1);
    if (!gateway.Start(home,
                       Settings(port, clients, SmppLinkSettings(sink.port(), transmitters, window)),
                       port)) {
      std::printf("tolvas did not open its web port (see %s/tolvas.log)\n", home.c_str());
      return 1;
    }
    const auto start = Clock::now();
    const LoadResult r = RunClients(port, count, clients);
    char title[64];
    std::snprintf(title, sizeof title, "window %d: accepted with the link running", window);
    PrintLoad(title, r, count, reference);
    long arrived = 0;
    for (double waited = 0; waited < 300; waited = SecondsSince(start)) {
      arrived = CountLines(record);
      if (arrived >= r.accepted) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double seconds = SecondsSince(start);
    std::snprintf(title, sizeof title, "window %d: end to end to smsc_sink", window);
    std::printf("  %-44s %8.0f messages/s (%ld arrived, %.1f s, %d transmitters)%s\n", title,
                arrived / seconds, arrived, seconds, transmitters, reference);
    gateway.Stop();
    sink.Stop();
    std::unordered_map<std::string, int> seen;
    std::ifstream in(record, std::ios::binary);
    for (std::string line; std::getline(in, line);) ++seen[line];
    long missing = 0, twice = 0, unknown = 0;
    for (long i = 0; i < count; ++i) {
      auto found = seen.find(MessageText(i));
      const int times = found == seen.end() ? 0 : found->second;
      if (r.acceptedFlags[static_cast<size_t>(i)] && times == 0) ++missing;
      if (times > 1) ++twice;
      if (!r.acceptedFlags[static_cast<size_t>(i)] && times > 0) ++unknown;
    }
    if (missing != 0 || twice != 0 || unknown != 0) {
      std::printf(
          "  CHECK FAILED: %ld accepted messages missing, %ld arrived more than once, %ld "
          "arrived without being accepted\n",
          missing, twice, unknown);
      status = 1;
    } else {
      std::printf("  every accepted message arrived exactly once\n");
    }
  }
  fs::remove_all(base);
  return status;
}

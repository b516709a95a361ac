// Mails per second through the relay's mail side: 4 clients sending 10 KB
// mails over SMTP into `mirel` (each accepted mail committed to "MIRELIN"),
// and the outbound queue emptying as many 10 KB mails from "MIRELOUT" into
// a loopback sink that answers at once.  Beside both, in the same run, a
// plain accept-read-write-rename server: the same clients, the same mails,
// each one read to its "." line, written under a temporary name and renamed,
// then answered -- what any SMTP server on this disk must at least do.
//   smtp_mail_bench [--mails N]   (N per client, default 250)
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay_process.h"
#include "bench/relay_subscribers.h"
#include "platform/sockets.h"

namespace {

constexpr int kClients = 4;
constexpr size_t kMailBytes = 10 * 1024;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string Mail(int n) {
  std::string text =
      "From: bench@far.example\r\nTo: +447700900001@relay.example\r\nSubject: bench-" +
      std::to_string(n) + "\r\n\r\n";
  while (text.size() < kMailBytes) text += std::string(76, 'z') + "\r\n";
  return text;
}

// Reads until a reply's last line (three digits and a blank).  False when
// the peer closed first.
bool ReadReply(Socket s, std::string& held) {
  for (;;) {
    for (size_t at = 0, lf; (lf = held.find('\n', at)) != std::string::npos; at = lf + 1) {
      if (lf - at >= 4 && held[at + 3] == ' ') {
        held.erase(0, lf + 1);
        return true;
      }
    }
    char buffer[4096];
    const long n = RecvBytes(s, buffer, sizeof buffer);
    if (n <= 0) return false;
    held.append(buffer, static_cast<size_t>(n));
  }
}

bool Say(Socket s, const std::string& text, std::string& held) {
  return SendBytes(s, text.data(), text.size()) == static_cast<long>(text.size()) &&
         ReadReply(s, held);
}

// One mail on a connection of its own.  True when it was answered.
bool SendMail(uint16_t port, const std::string& mail) {
  int error = 0;
  const Socket s = TcpConnect("127.0.0.1", port, 10000, &error);
  if (s == kInvalidSocket) return false;
  std::string held;
  const bool ok = ReadReply(s, held) && Say(s, "HELO bench\r\n", held) &&
                  Say(s, "MAIL FROM:<bench@far.example>\r\n", held) &&
                  Say(s, "RCPT TO:<447700900001@relay.example>\r\n", held) &&
                  Say(s, "DATA\r\n", held) && Say(s, mail + ".\r\n", held) &&
                  Say(s, "QUIT\r\n", held);
  CloseSocket(s);
  return ok;
}

// `perClient` mails from each of the clients.  Result mails per second.
double Drive(uint16_t port, int perClient) {
  std::atomic<int> sent{0};
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < perClient; ++i)
        if (SendMail(port, Mail(c * perClient + i))) ++sent;
    });
  for (auto& t : clients) t.join();
  return sent.load() / Seconds(start);
}

// A server that answers every SMTP line with 250 (354 for DATA), reads the
// data to its "." line and, when `dir` is given, writes it under a
// temporary name and renames it.  One thread per connection.
struct PlainServer {
  Socket listener = kInvalidSocket;
  std::thread thread;
  std::atomic<int> mails{0};
  std::string dir;
  uint16_t Start(const std::string& directory) {
    dir = directory;
    int stage = 0;
    int error = 0;
    listener = TcpListen("127.0.0.1", 0, 128, &stage, &error);
    thread = std::thread([this] {
      for (;;) {
        const Socket s = AcceptConnection(listener);
        if (s == kInvalidSocket) return;
        std::thread([this, s] { Serve(s); }).detach();
      }
    });
    return SocketLocalPort(listener);
  }
  void Serve(Socket s) {
    SendBytes(s, "220 plain\r\n", 11);
    std::string held;
    bool data = false;
    char buffer[65536];
    for (;;) {
      const size_t end = data ? held.find("\r\n.\r\n") : held.find("\r\n");
      if (end == std::string::npos) {
        const long n = RecvBytes(s, buffer, sizeof buffer);
        if (n <= 0) break;
        held.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (data) {
        if (!dir.empty()) {
          const int n = ++mails;
          const std::string final = dir + std::to_string(n) + ".RFC";
          const std::string temp = dir + "~" + std::to_string(n) + ".tmp";
          const int fd = open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0660);
          if (fd >= 0) {
            if (write(fd, held.data(), end + 2) < 0) std::perror("write");
            close(fd);
            rename(temp.c_str(), final.c_str());
          }
        } else {
          ++mails;
        }
        held.erase(0, end + 5);
        data = false;
        SendBytes(s, "250 Ok\r\n", 8);
        continue;
      }
      const std::string line = held.substr(0, end);
      held.erase(0, end + 2);
      if (strncasecmp(line.c_str(), "DATA", 4) == 0) {
        data = true;
        // The data of this mail begins with a line end, as its end line does.
        held.insert(0, "\r\n");
        SendBytes(s, "354 go\r\n", 8);
      } else if (strncasecmp(line.c_str(), "QUIT", 4) == 0) {
        SendBytes(s, "221 bye\r\n", 9);
        break;
      } else {
        SendBytes(s, "250 Ok\r\n", 8);
      }
    }
    CloseSocket(s);
  }
  ~PlainServer() {
    if (listener != kInvalidSocket) AbortSocket(listener);
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

int main(int argc, char** argv) {
  int perClient = 250;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--mails") == 0) perClient = std::atoi(argv[i + 1]);
  const std::string home = std::filesystem::temp_directory_path().string() + "/quor-smtp-bench-" +
                           std::to_string(getpid()) + "/";
  std::filesystem::create_directories(home + "plain");

  PlainServer sink;  // the relay's outbound queue sends here
  const uint16_t sinkPort = sink.Start("");
  const uint16_t smtpPort = FreeLoopbackPort();
  BenchRelay relay = WriteRelaySettings(
      home, "SMTPPort=" + std::to_string(smtpPort) + "\r\nDomainName=relay.example\r\n" +
                "RelayHost=127.0.0.1:" + std::to_string(sinkPort) + "\r\n");
  AddSubscriber("+447700900001", "pw");
  if (!StartBenchRelay(relay)) {
    std::fprintf(stderr, "mirel did not start\n");
    return 1;
  }
  WaitFor([&] { return LoopbackPortListening(smtpPort); }, 30000);

  const double in = Drive(smtpPort, perClient);
  const int total = kClients * perClient;
  // The outbound queue: as many mails written into "MIRELOUT" at once.
  const std::string out = home + "MIRELOUT/";
  std::filesystem::create_directories(out);
  for (int i = 0; i < total; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "~%08X.tmp", 0x100000 + i);
    const std::string temp = out + name;
    WriteWholeFile(temp, "X-MIRELSMTP-RCPT-TO: bob@far.example\r\n" + Mail(i));
    std::filesystem::rename(temp, out + std::string(name + 1, 8) + ".RFC");
  }
  const auto outStart = Clock::now();
  WaitFor([&] { return sink.mails.load() >= total; }, 600000);
  const double outRate = sink.mails.load() / Seconds(outStart);
  StopBenchRelay(relay);

  PlainServer plain;
  const uint16_t plainPort = plain.Start(home + "plain/");
  const double reference = Drive(plainPort, perClient);

  std::printf("SMTP into mirel, %d clients, %zu-byte mails: %.0f mails/s accepted\n", kClients,
              kMailBytes, in);
  std::printf("MIRELOUT to a loopback sink, %d mails:        %.0f mails/s relayed out\n", total,
              outRate);
  std::printf("plain accept-read-write-rename server:        %.0f mails/s\n", reference);
  std::filesystem::remove_all(home);
  return 0;
}

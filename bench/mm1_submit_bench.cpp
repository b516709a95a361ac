// MM1 submissions per second into `mirel`: a 30 KB m-send-req (a text part
// and a JPEG-sized image) from a subscriber to one local subscriber, posted
// by 1, 4 and 8 client threads on kept-alive connections.  A submission
// counts as accepted when its m-send-conf says Ok, and as notified when its
// notification SMS lies in the gateway's outbound queue ("MMSQ__"
// directories; no gateway runs, so the files stay to be counted).  Beside
// it, in the same run:
//   - the relay's bare HTTP answer rate (small GETs answered by the
//     not-found page, same port);
//   - the reference loop: the files the relay writes per message (see
//     kReferenceFiles), with plain POSIX calls and the same syncs (none:
//     the durability rule of the top README), by as many threads, and the
//     ratio of the relay to it; and the same files each synced to the disk,
//     the cost of surviving a power cut;
//   - the system calls per message of a run under `strace -c -f` (stat,
//     fcntl, fsync and fdatasync);
//   - the time to the m-send-conf of one message to 100, 1,000 and 10,000
//     local recipients.
//
//   mm1_submit_bench [--messages N] [--strace-messages N] [--recipients N ...]
//                    [--no-strace] [--keep]
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay_process.h"
#include "bench/relay_subscribers.h"
#include "bench/strace_counts.h"
#include "core/base/base64.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/shared_file.h"
#include "platform/sockets.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kSubmissionBytes = 30 * 1024;

// The m-send-req: type, transaction id, version 1.2, one To per recipient,
// Subject, a multipart/mixed body of a text part and an image part, `total`
// bytes in all (more when the recipients need it).
std::string BuildSubmission(size_t total, const std::vector<std::string>& recipients) {
  std::string pdu("\x8C\x80\x98T-bench\0\x8D\x92", 13);
  for (const std::string& recipient : recipients) pdu += "\x97" + recipient + std::string(1, '\0');
  pdu += std::string(
      "\x96"
      "Benchmark\0",
      11);
  pdu += "\x84\xA3\x02";
  const std::string text = "A picture from the benchmark.";
  pdu += '\x01';
  pdu += static_cast<char>(text.size());
  pdu += '\x83';
  pdu += text;
  const size_t image = pdu.size() + 5 + 1024 < total ? total - pdu.size() - 5 : 1024;
  pdu += '\x01';
  // The image's length as a uintvar.
  pdu += static_cast<char>(0x80 | (image >> 14));
  pdu += static_cast<char>(0x80 | ((image >> 7) & 0x7F));
  pdu += static_cast<char>(image & 0x7F);
  pdu += '\x9E';  // image/jpeg
  std::string jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11);
  while (jpeg.size() + 2 < image) jpeg += static_cast<char>(jpeg.size() * 7);
  pdu += jpeg + "\xFF\xD9";
  return pdu;
}

std::string Recipient(int n) {
  char recipient[32];
  std::snprintf(recipient, sizeof recipient, "+4477009%05d", n % 100000);
  return recipient;
}

const std::string& Auth() {
  static const std::string auth = Base64Encode("+447700900001:secret");
  return auth;
}

std::string Post(const std::string& pdu) {
  return "POST / HTTP/1.1\r\nHost: mms.bench\r\nAuthorization: Basic " + Auth() +
         "\r\nContent-Type: application/vnd.wap.mms-message\r\nContent-Length: " +
         std::to_string(pdu.size()) + "\r\n\r\n" + pdu;
}

int CountFiles(const std::string& root, bool (*wanted)(const fs::path&)) {
  int count = 0;
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(root, ignored))
    if (entry.is_regular_file(ignored) && wanted(entry.path())) ++count;
  return count;
}

void RemoveAll(const std::string& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

bool IsStored(const fs::path& p) {
  return p.extension() == ".MMS";
}
bool IsNotice(const fs::path& p) {
  return p.parent_path().filename().string().rfind("MMSQ__", 0) == 0;
}

// A relay on a home of its own: every run starts from an empty store and
// queue, so no run pays for the files of the one before.
struct Run {
  std::string home;
  BenchRelay relay;
};

bool StartRun(const std::string& base, const std::string& name, Run& run,
              const std::vector<std::string>& wrapper = {}) {
  run.home = base + name + "/";
  fs::create_directories(run.home);
  run.relay = WriteRelaySettings(run.home, "HostName=mms.bench\r\n");
  SMSIniSetFilename((run.home + "TOLVA.INI").c_str());
  MirelIniSetFilename((run.home + "MIREL.INI").c_str());
  AddSubscriber("+447700900001", "secret");
  AddSubscriber("+447700900123", "other");
  if (StartBenchRelay(run.relay, wrapper)) return true;
  std::fprintf(stderr, "mirel did not start in %s\n", run.home.c_str());
  return false;
}

struct SubmitFigures {
  double rate = 0;
  int accepted = 0;
  int stored = 0;
  int notices = 0;
};

// `messages` submissions from `clients` threads, each to a recipient of its
// own: a handset's pending notifications are not what this measures.
SubmitFigures Submit(const Run& run, int messages, int clients) {
  SubmitFigures f;
  f.rate = DriveHttpLoad(
      run.relay.port, [](int n) { return Post(BuildSubmission(kSubmissionBytes, {Recipient(n)})); },
      messages, clients, IsMmsSendConfOk, &f.accepted);
  return f;
}

void CountStored(const Run& run, SubmitFigures& f) {
  f.stored = CountFiles(run.home + "MIRELDATA", IsStored);
  f.notices = CountFiles(run.home, IsNotice);
}

// --- The reference loop ------------------------------------------------------

// One file the relay writes per message: where, how large, how, and the
// sync it gets.
enum class Write { kNewFile, kReplace, kOverwrite, kAppend };
struct ReferenceFile {
  const char* dir;
  size_t bytes;
  Write how;
};

// The files of one accepted submission with one local recipient, as the
// relay writes them under the services' durability rule (a file is
// complete before it has its name; nothing waits for the disk): the stored
// message; its record, made with the recipient pending and rewritten with
// the notification's lines; the notification's two SMS segments; the
// resend marker; the sender's quota record, counted and charged in place;
// the transaction log lines; the message id's row in the id store's
// write-ahead log.
constexpr ReferenceFile kReferenceFiles[] = {
    {"store", kSubmissionBytes, Write::kNewFile},
    {"store", 300, Write::kNewFile},
    {"store", 700, Write::kReplace},
    {"queue", 420, Write::kNewFile},
    {"queue", 250, Write::kNewFile},
    {"store", 31, Write::kNewFile},
    {"users", 1464, Write::kOverwrite},
    {"users", 1464, Write::kOverwrite},
    {"logs", 160, Write::kAppend},
    {"logs", 160, Write::kAppend},
    {"db", 4096, Write::kAppend},
};

void WriteAll(int fd, const std::string& text) {
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    std::abort();
}

// Messages per second of `threads` threads each writing its share of
// `messages` messages' files under `dir` (ending in "/"); `synced`: every
// file also waits for the disk (fdatasync), what surviving a power cut
// would cost.
double ReferenceRate(const std::string& dir, int messages, int threads, bool synced) {
  for (const char* sub : {"store", "queue", "users", "logs", "db"})
    fs::create_directories(dir + sub);
  const std::string bytes(kSubmissionBytes, 'x');
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const std::string own = std::to_string(t);
      for (int m = t; m < messages; m += threads) {
        int n = 0;
        for (const ReferenceFile& file : kReferenceFiles) {
          const std::string text = bytes.substr(0, file.bytes);
          const std::string name =
              dir + file.dir + "/" + std::to_string(m) + "-" + std::to_string(n++);
          const std::string kept = dir + file.dir + "/" + own + "-" + std::to_string(n);
          if (file.how == Write::kAppend || file.how == Write::kOverwrite) {
            const int flags = file.how == Write::kAppend ? O_APPEND : 0;
            const int fd = open(kept.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0660);
            WriteAll(fd, text);
            if (synced) fdatasync(fd);
            close(fd);
            continue;
          }
          // A replacing write takes the place of the file before it (the
          // record, made and then rewritten).
          const std::string final =
              file.how == Write::kReplace
                  ? dir + file.dir + "/" + std::to_string(m) + "-" + std::to_string(n - 2)
                  : name;
          const std::string temp = name + ".tmp";
          const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
          WriteAll(fd, text);
          if (synced) fdatasync(fd);
          close(fd);
          if (rename(temp.c_str(), final.c_str()) != 0) std::abort();
        }
      }
    });
  }
  for (std::thread& w : workers) w.join();
  return messages / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// --- strace ----------------------------------------------------------------

void StraceRow(const std::string& base, int messages, int clients) {
  if (std::system("command -v strace >/dev/null 2>&1") != 0) {
    std::printf("strace: not installed\n");
    return;
  }
  const std::string table = base + "strace.txt";
  Run run;
  if (!StartRun(base, "strace", run, {"strace", "-c", "-f", "-o", table, "--"})) return;
  SubmitFigures f = Submit(run, messages, clients);
  StopBenchRelay(run.relay);
  long listedTotal = 0;
  const auto calls = ReadStraceCounts(table, listedTotal);
  if (f.accepted <= 0 || calls.empty()) {
    std::printf("strace: no table in %s\n", table.c_str());
    return;
  }
  long stat = 0, fcntl = 0, fsync = 0, fdatasync = 0, total = 0, sleeps = 0;
  for (const auto& [name, n] : calls) {
    total += n;
    if (name.find("stat") != std::string::npos && name != "fstatfs" && name != "statfs") stat += n;
    if (name == "fcntl" || name == "fcntl64" || name == "flock") fcntl += n;
    if (name == "fsync") fsync += n;
    if (name == "fdatasync") fdatasync += n;
    if (name == "nanosleep" || name == "clock_nanosleep") sleeps += n;
  }
  const double per = f.accepted;
  std::printf(
      "strace -c -f, %d submissions, %d clients, per accepted message: %.1f system calls; stat "
      "family %.1f, fcntl %.1f, fsync %.2f, fdatasync %.2f, sleeps %.2f\n",
      messages, clients, total / per, stat / per, fcntl / per, fsync / per, fdatasync / per,
      sleeps / per);
}

// --- scaling -------------------------------------------------------------

// Seconds from the POST of one message to `recipients` local recipients to
// its m-send-conf; negative when it was not Ok.
double TimeToConf(const Run& run, int recipients) {
  std::vector<std::string> to;
  for (int n = 0; n < recipients; ++n) to.push_back(Recipient(n));
  const std::string request = Post(BuildSubmission(kSubmissionBytes, to));
  int error = 0;
  const Socket s = TcpConnect("127.0.0.1", run.relay.port, 5000, &error);
  if (s == kInvalidSocket) return -1;
  // An answer that does not come within five minutes counts as none.
  timeval wait{300, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const auto start = std::chrono::steady_clock::now();
  SendBytes(s, request.data(), request.size());
  std::string held;
  HttpAnswer answer;
  const bool read = ReadHttpAnswer(s, held, answer);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  CloseSocket(s);
  return read && IsMmsSendConfOk(answer) ? seconds : -seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int messages = 2000;
  int straceMessages = 400;
  bool keep = false;
  bool strace = true;
  std::vector<int> recipientCounts;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--keep")
      keep = true;
    else if (arg == "--no-strace")
      strace = false;
    else if (arg == "--messages" && i + 1 < argc)
      messages = std::atoi(argv[++i]);
    else if (arg == "--strace-messages" && i + 1 < argc)
      straceMessages = std::atoi(argv[++i]);
    else if (arg == "--recipients" && i + 1 < argc)
      recipientCounts.push_back(std::atoi(argv[++i]));
    else {
      std::fprintf(stderr,
                   "usage: mm1_submit_bench [--messages N] [--strace-messages N] "
                   "[--recipients N ...] [--no-strace] [--keep]\n");
      return 2;
    }
  }
  if (recipientCounts.empty()) recipientCounts = {100, 1000, 10000};
  const std::string base =
      (fs::temp_directory_path() / ("mm1_submit_bench_" + std::to_string(getpid()))).string() + "/";
  fs::create_directories(base);
  signal(SIGPIPE, SIG_IGN);

  std::printf("%d submissions of %zu bytes, one local recipient each\n", messages,
              BuildSubmission(kSubmissionBytes, {Recipient(0)}).size());
  std::printf("%-9s %10s %12s %7s %10s %9s %9s %16s\n", "clients", "mirel/s", "reference/s",
              "ratio", "not Ok", "stored", "notified", "synced ref./s");
  int status = 0;
  for (const int clients : {1, 4, 8}) {
    Run run;
    if (!StartRun(base, "c" + std::to_string(clients), run)) return 1;
    SubmitFigures f = Submit(run, messages, clients);
    StopBenchRelay(run.relay);
    CountStored(run, f);
    const std::string refDir = base + "ref" + std::to_string(clients) + "/";
    const double reference = ReferenceRate(refDir, messages, clients, false);
    RemoveAll(refDir);
    // Synced files are slow: a tenth of the messages gives the rate.
    const double synced = ReferenceRate(refDir, std::max(messages / 10, clients), clients, true);
    std::printf("%-9d %10.0f %12.0f %7.2f %9.1f%% %9d %9d %16.0f\n", clients, f.rate, reference,
                reference > 0 ? f.rate / reference : 0, 100.0 * (messages - f.accepted) / messages,
                f.stored, f.notices, synced);
    if (f.accepted != messages || f.stored != messages || f.notices < messages) status = 1;
    if (!keep) {
      RemoveAll(run.home);
      RemoveAll(refDir);
    }
  }
  std::printf("reference: per message, no sync (synced: fdatasync each):");
  for (const ReferenceFile& file : kReferenceFiles) {
    const char* how = file.how == Write::kAppend      ? " appended"
                      : file.how == Write::kReplace   ? " replaced"
                      : file.how == Write::kOverwrite ? " in place"
                                                      : "";
    std::printf(" %s %zu B%s,", file.dir, file.bytes, how);
  }
  std::printf("\n");
  std::fflush(stdout);

  if (strace) {
    StraceRow(base, straceMessages, 8);
    std::fflush(stdout);
  }

  std::printf("time to the m-send-conf, one message to N local recipients:");
  {
    Run run;
    if (!StartRun(base, "scaling", run)) return 1;
    for (const int count : recipientCounts) {
      const double seconds = TimeToConf(run, count);
      std::printf(" %d: %.2f s%s", count, seconds < 0 ? -seconds : seconds,
                  seconds < 0 ? " (not Ok)" : "");
      std::fflush(stdout);
      if (seconds < 0) status = 1;
    }
    std::printf("\n");
    StopBenchRelay(run.relay);
    if (!keep) RemoveAll(run.home);
  }
  if (keep) {
    std::printf("homes kept under %s\n", base.c_str());
  } else {
    RemoveAll(base);
  }
  return status;
}

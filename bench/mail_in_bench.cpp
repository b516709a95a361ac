// Mails per second through `mirel`'s SMTP server and inbound mail worker:
// a mail of a text part and a 50 KB JPEG to one handset, sent over one
// kept-alive SMTP connection, counted as accepted at "250" and as turned
// into MMS when its stored message lies in the store; then short text
// mails to "sms.<number>@" counted as turned into SMS when their "[SMS]"
// file lies in the gateway's outbound queue ("MMSQ__" directories; no
// gateway runs).  Beside it, in the same run, the MM1 submission rate of
// the same content (the text and the JPEG as an m-send-req posted on one
// kept-alive connection) into a relay of its own.  Each figure runs on a
// home of its own, so no run pays for the files of another.  Figures
// only; nothing passes or fails on time.
//
//   mail_in_bench [--mails N] [--keep]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/relay_process.h"
#include "bench/relay_subscribers.h"
#include "core/base/base64.h"
#include "outside/halden/halden.h"
#include "platform/sockets.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kJpegBytes = 50 * 1024;
constexpr char kText[] = "A picture from the benchmark.";

std::string Jpeg() {
  std::string jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11);
  while (jpeg.size() + 2 < kJpegBytes) jpeg += static_cast<char>('A' + jpeg.size() % 23);
  return jpeg + "\xFF\xD9";
}

std::string Number(int n) {
  char number[32];
  std::snprintf(number, sizeof number, "+4477009%05d", n % 100000);
  return number;
}

// The photo mail, MIME with the JPEG in base64 lines of 76.
std::string PhotoMail(const std::string& to) {
  const std::string b64 = Base64Encode(Jpeg());
  std::string body;
  for (size_t at = 0; at < b64.size(); at += 76) body += b64.substr(at, 76) + "\r\n";
  return "From: Bench <bench@example.org>\r\nTo: " + to +
         "\r\nSubject: Benchmark\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n" +
         std::string(kText) +
         "\r\n--b1\r\nContent-Type: image/jpeg; name=\"photo.jpg\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         body + "--b1--\r\n";
}

std::string TextMail(const std::string& to) {
  return "From: bench@example.org\r\nTo: " + to + "\r\nSubject: Benchmark\r\n\r\n" +
         std::string(kText) + "\r\n";
}

// The same content as an m-send-req: text and JPEG in a multipart.mixed.
std::string Submission(const std::string& to) {
  std::string pdu("\x8C\x80\x98T-bench\0\x8D\x92", 13);
  pdu += "\x97" + to + std::string(1, '\0');
  pdu += std::string(
      "\x96"
      "Benchmark\0",
      11);
  pdu += "\x84\xA3\x02";
  const std::string text = kText;
  pdu += '\x01';
  pdu += static_cast<char>(text.size());
  pdu += '\x83';
  pdu += text;
  const std::string jpeg = Jpeg();
  pdu += '\x01';
  pdu += static_cast<char>(0x80 | (jpeg.size() >> 14));
  pdu += static_cast<char>(0x80 | ((jpeg.size() >> 7) & 0x7F));
  pdu += static_cast<char>(jpeg.size() & 0x7F);
  pdu += '\x9E';  // image/jpeg
  return pdu + jpeg;
}

// One SMTP reply (its last line); "" when the peer closed.
std::string Reply(Socket s, std::string& held) {
  for (;;) {
    size_t lf;
    while ((lf = held.find('\n')) != std::string::npos) {
      std::string line = held.substr(0, lf);
      held.erase(0, lf + 1);
      if (line.size() >= 4 && line[3] == '-') continue;
      return line;
    }
    char buffer[4096];
    const long n = RecvBytes(s, buffer, sizeof buffer);
    if (n <= 0) return "";
    held.append(buffer, static_cast<size_t>(n));
  }
}

bool Send(Socket s, const std::string& text) {
  return SendBytes(s, text.data(), text.size()) == static_cast<long>(text.size());
}

// `mails` mails (`mail(n)` its text, `rcpt(n)` its recipient) over one
// connection.  Result the number answered "250" after the data.
template <typename Mail, typename Rcpt>
int SendMails(uint16_t port, int mails, Mail mail, Rcpt rcpt) {
  int error = 0;
  Socket s = TcpConnect("127.0.0.1", port, 5000, &error);
  if (s == kInvalidSocket) return 0;
  std::string held;
  int accepted = 0;
  if (Reply(s, held).rfind("220", 0) == 0 && Send(s, "EHLO bench\r\n") &&
      Reply(s, held).rfind("250", 0) == 0) {
    for (int n = 0; n < mails; ++n) {
      if (!Send(s, "MAIL FROM:<bench@example.org>\r\n") || Reply(s, held).rfind("250", 0) != 0)
        break;
      if (!Send(s, "RCPT TO:<" + rcpt(n) + ">\r\n") || Reply(s, held).rfind("250", 0) != 0) {
        Send(s, "RSET\r\n");
        Reply(s, held);
        continue;
      }
      if (!Send(s, "DATA\r\n") || Reply(s, held).rfind("354", 0) != 0) break;
      if (!Send(s, mail(n) + ".\r\n")) break;
      if (Reply(s, held).rfind("250", 0) == 0) ++accepted;
    }
    Send(s, "QUIT\r\n");
  }
  CloseSocket(s);
  return accepted;
}

int CountFiles(const std::string& root, bool (*wanted)(const fs::path&)) {
  int count = 0;
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(root, ignored))
    if (entry.is_regular_file(ignored) && wanted(entry.path())) ++count;
  return count;
}
bool IsStored(const fs::path& p) {
  return p.extension() == ".MMS" && p.string().find("/MIRELDATA/") != std::string::npos;
}
bool IsSmsFile(const fs::path& p) {
  return p.string().find("/MMSQ__") != std::string::npos &&
         (p.extension() == ".req" || p.extension() == ".REQ");
}

struct Run {
  std::string home;
  BenchRelay relay;
  uint16_t smtpPort = 0;
};

bool StartRun(const std::string& base, const std::string& name, Run& run) {
  run.home = base + name + "/";
  fs::create_directories(run.home);
  run.smtpPort = FreeLoopbackPort();
  // Loopback clients are trusted, as an operator's own mail server would
  // be: SMS numbers and any handset number are accepted.
  run.relay = WriteRelaySettings(run.home,
                                 "HostName=mms.bench\r\nDomainName=mms.bench\r\n"
                                 "SMTPIPAddressList=127.0.0.1\r\nSMTPPort=" +
                                     std::to_string(run.smtpPort) + "\r\n");
  SMSIniSetFilename((run.home + "TOLVA.INI").c_str());
  MirelIniSetFilename((run.home + "MIREL.INI").c_str());
  AddSubscriber("+447700900001", "secret");
  if (!StartBenchRelay(run.relay)) {
    std::fprintf(stderr, "mirel did not start in %s\n", run.home.c_str());
    return false;
  }
  WaitFor([&] { return LoopbackPortListening(run.smtpPort); }, 15000);
  return true;
}

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// Mails into one kind of result: accepted per second, and converted per
// second from the first send until the last result appeared.
struct MailFigures {
  int accepted = 0;
  int converted = 0;
  double acceptRate = 0;
  double convertRate = 0;
};

template <typename Mail, typename Rcpt>
MailFigures Measure(const Run& run, int mails, Mail mail, Rcpt rcpt,
                    bool (*result)(const fs::path&)) {
  MailFigures f;
  const auto start = Clock::now();
  f.accepted = SendMails(run.smtpPort, mails, mail, rcpt);
  f.acceptRate = f.accepted / Seconds(start);
  // Converted when every accepted mail has its result and MIRELIN is empty.
  WaitFor([&] { return CountFiles(run.home, result) >= f.accepted; }, 600000);
  f.converted = CountFiles(run.home, result);
  f.convertRate = f.converted / Seconds(start);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int mails = 200;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--mails" && i + 1 < argc) {
      mails = std::atoi(argv[++i]);
    } else if (arg == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr, "usage: mail_in_bench [--mails N] [--keep]\n");
      return 2;
    }
  }
  char pattern[] = "/tmp/quor-mailin-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string base = std::string(pattern) + "/";

  Run mms;
  if (!StartRun(base, "mms", mms)) return 1;
  const MailFigures toMms = Measure(
      mms, mails, [](int n) { return PhotoMail(Number(n) + "@mms.bench"); },
      [](int n) { return Number(n) + "@mms.bench"; }, IsStored);
  StopBenchRelay(mms.relay);

  Run sms;
  if (!StartRun(base, "sms", sms)) return 1;
  const MailFigures toSms = Measure(
      sms, mails, [](int n) { return TextMail("sms." + Number(n) + "@mms.bench"); },
      [](int n) { return "sms." + Number(n) + "@mms.bench"; }, IsSmsFile);
  StopBenchRelay(sms.relay);

  Run mm1;
  if (!StartRun(base, "mm1", mm1)) return 1;
  const auto post = [](int n) {
    const std::string pdu = Submission(Number(n));
    return "POST / HTTP/1.1\r\nHost: mms.bench\r\nAuthorization: Basic " +
           Base64Encode("+447700900001:secret") +
           "\r\nContent-Type: application/vnd.wap.mms-message\r\nContent-Length: " +
           std::to_string(pdu.size()) + "\r\n\r\n" + pdu;
  };
  int submitted = 0;
  const auto start = Clock::now();
  const double mm1Rate = DriveHttpLoad(mm1.relay.port, post, mails, 1, IsMmsSendConfOk, &submitted);
  WaitFor([&] { return CountFiles(mm1.home, IsStored) >= submitted; }, 600000);
  const int mm1Stored = CountFiles(mm1.home, IsStored);
  const double mm1StoredRate = mm1Stored / Seconds(start);
  StopBenchRelay(mm1.relay);

  std::printf("mail_in_bench: %d mails each, one client connection\n", mails);
  std::printf(
      "  mail -> MMS (text + %zu KB JPEG, one recipient): %d accepted, %.1f/s at 250; "
      "%d stored, %.1f/s to the store\n",
      kJpegBytes / 1024, toMms.accepted, toMms.acceptRate, toMms.converted, toMms.convertRate);
  std::printf(
      "  mail -> SMS (one number):                       %d accepted, %.1f/s at 250; "
      "%d queued, %.1f/s to the gateway's queue\n",
      toSms.accepted, toSms.acceptRate, toSms.converted, toSms.convertRate);
  std::printf(
      "  MM1 m-send-req (the same content):              %d accepted, %.1f/s at the "
      "m-send-conf; %d stored, %.1f/s to the store\n",
      submitted, mm1Rate, mm1Stored, mm1StoredRate);
  if (!keep) {
    std::error_code ignored;
    fs::remove_all(base, ignored);
  } else {
    std::printf("  homes kept in %s\n", base.c_str());
  }
  return 0;
}

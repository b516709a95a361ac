// MM1 submissions per second into `mirel`: a 30 KB m-send-req (a text part
// and a JPEG-sized image) from a subscriber to one local subscriber, posted
// by C client threads on kept-alive connections.  A submission counts as
// accepted when its m-send-conf says Ok, and as notified when its
// notification SMS lies in the gateway's outbound queue ("MMSQ__"
// directories; no gateway runs, so the files stay to be counted).  Beside
// it, in the same run and on the same port, the relay's bare HTTP answer
// rate: small GETs answered by the not-found page.
//
//   mm1_submit_bench [--messages N] [--clients C] [--keep]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/relay_process.h"
#include "core/base/base64.h"
#include "outside/ardent/ardent.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/shared_file.h"
#include "platform/sockets.h"

namespace {

namespace fs = std::filesystem;

// The m-send-req: type, transaction id, version 1.2, To, Subject, a
// multipart/mixed body of a text part and an image part, 30 KB in all.
std::string BuildSubmission(size_t total, const std::string& recipient) {
  std::string pdu("\x8C\x80\x98T-bench\0\x8D\x92", 13);
  pdu += "\x97" + recipient + std::string(1, '\0');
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
  const size_t image = total - pdu.size() - 5;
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

// Status Ok of an m-send-conf: type, transaction id, version, status.
bool Accepted(const HttpAnswer& answer) {
  const std::string& conf = answer.body;
  const size_t nul = conf.find('\0', 3);
  return nul != std::string::npos && conf.size() > nul + 4 && conf[nul + 3] == '\x92' &&
         static_cast<unsigned char>(conf[nul + 4]) == 0x80;
}

int CountFiles(const std::string& root, bool (*wanted)(const fs::path&)) {
  int count = 0;
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(root, ignored))
    if (entry.is_regular_file(ignored) && wanted(entry.path())) ++count;
  return count;
}

void AddSubscriber(const char* number, const char* password) {
  unsigned char record[kMmsUserRecordSize] = {};
  std::strcpy(reinterpret_cast<char*>(record) + kMmsUserNumberOffset, number);
  std::strcpy(reinterpret_cast<char*>(record) + kMmsUserPasswordOffset, password);
  MirelAddUser(record);
}

}  // namespace

int main(int argc, char** argv) {
  int messages = 2000;
  int clients = 4;
  bool keep = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--keep") == 0) keep = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--messages") == 0) messages = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--clients") == 0) clients = std::atoi(argv[i + 1]);
  }
  const std::string home =
      (fs::temp_directory_path() / ("mm1_submit_bench_" + std::to_string(getpid()))).string() + "/";
  fs::create_directories(home);
  BenchRelay relay = WriteRelaySettings(home, "HostName=mms.bench\r\n");
  const uint16_t port = relay.port;
  SMSIniSetFilename((home + "TOLVA.INI").c_str());
  MirelIniSetFilename((home + "MIREL.INI").c_str());
  AddSubscriber("+447700900001", "secret");
  AddSubscriber("+447700900123", "other");
  if (!StartBenchRelay(relay)) {
    std::fprintf(stderr, "mirel did not start\n");
    return 1;
  }

  // Each message has one local recipient of its own: a handset's pending
  // notifications are not what this measures.
  const std::string auth = Base64Encode("+447700900001:secret");
  auto post = [&](int n) {
    char recipient[32];
    std::snprintf(recipient, sizeof recipient, "+4477009%05d", n % 100000);
    const std::string pdu = BuildSubmission(30 * 1024, recipient);
    return "POST / HTTP/1.1\r\nHost: mms.bench\r\nAuthorization: Basic " + auth +
           "\r\nContent-Type: application/vnd.wap.mms-message\r\nContent-Length: " +
           std::to_string(pdu.size()) + "\r\n\r\n" + pdu;
  };
  const std::string get = "GET /bench HTTP/1.1\r\nHost: mms.bench\r\n\r\n";
  const size_t size = BuildSubmission(30 * 1024, "+447700900000").size();

  std::printf("%d submissions of %zu bytes, one local recipient, %d clients\n", messages, size,
              clients);
  std::printf("%-44s %12s\n", "", "per second");
  int answered = 0;
  const double bare = DriveHttpLoad(
      port, [&](int) { return get; }, messages * 2, clients, [](const HttpAnswer&) { return true; },
      &answered);
  int accepted = 0;
  const double rate = DriveHttpLoad(port, post, messages, clients, Accepted, &accepted);
  // Each notification's segments lie in the queue as files of their own.
  const int stored =
      CountFiles(home + "MIRELDATA", [](const fs::path& p) { return p.extension() == ".MMS"; });
  const int notices = CountFiles(home, [](const fs::path& p) {
    return p.parent_path().filename().string().rfind("MMSQ__", 0) == 0;
  });
  std::printf("%-44s %12.0f\n", "mirel, bare HTTP answers (GET, kept alive)", bare);
  std::printf("%-44s %12.0f\n", "mirel, MM1 submissions accepted (m-send-conf Ok)", rate);
  std::printf("accepted %d of %d, stored %d, notification SMS files %d\n", accepted, messages,
              stored, notices);
  StopBenchRelay(relay);
  if (keep) {
    std::printf("home kept: %s\n", home.c_str());
  } else {
    fs::remove_all(home);
  }
  return accepted == messages && stored == messages && notices >= messages ? 0 : 1;
}

// How fast an OTA settings send writes its queue files: one OMA client
// provisioning form sent to 10,000 recipients in one request (every file is
// written while the request is served: OTA sends never become bulk jobs),
// as a push of one SMS and as one of three segments, beside a plain web
// send of a text to the same recipients in one request.  Each run is the
// web send interface serving the request in this process, answered over a
// socket pair, in a QUOR_HOME of its own; the figure is queue files per
// second, checked against the files the queue then holds.  Never passes or
// fails on time; a failed check is printed and makes the exit status 1.
//
//   ota_bench [--recipients N] [--runs R]   (default 10000 and 3)
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_dirs.h"
#include "gateway/web/web_request.h"
#include "gateway/web/web_send.h"
#include "outside/halden/halden.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Serves `query` as one GET request; result the answer's size.
size_t Serve(const std::string& query) {
  WebRequest r;
  r.text = "GET /?" + query + " HTTP/1.0\r\nHost: bench\r\n\r\n";
  r.headerLength = r.text.size();
  r.clientAddress = "127.0.0.1";
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  r.socket = pair[0];
  size_t answered = 0;
  std::thread reader([&] {
    char buffer[65536];
    ssize_t got;
    while ((got = read(pair[1], buffer, sizeof buffer)) > 0) answered += static_cast<size_t>(got);
  });
  ProcessWebSendRequest(r);
  shutdown(pair[0], SHUT_RDWR);
  close(pair[0]);
  reader.join();
  close(pair[1]);
  return answered;
}

size_t QueueFiles() {
  size_t count = 0;
  std::error_code ignored;
  for (const auto& e : fs::recursive_directory_iterator(GetQueueRootDir(), ignored))
    count += e.is_regular_file() && e.path().extension() == ".req";
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  long recipients = 10000;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--recipients") == 0) recipients = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  char home[] = "/tmp/quor-ota-bench-XXXXXX";
  if (mkdtemp(home) == nullptr) return 1;
  setenv("QUOR_HOME", (std::string(home) + "/").c_str(), 1);
  const std::string ini = std::string(home) + "/TOLVA.INI";
  std::ofstream(ini) << "[TOLVA]\r\nDisableWebLog=Yes\r\n";
  SMSIniSetFilename(ini.c_str());
  gSettings.separateUserQueues = 0;
  gBaseSettings.disableWebLog = 1;

  std::string phones = "PhoneNumber=";
  for (long i = 0; i < recipients; ++i) phones += (i ? "," : "") + std::to_string(447700000000 + i);
  const std::string pin = "&OTAPIN=1234&OTAPINTYPE=USERPIN";
  const std::string oma = "&OTAOMA_BOOTSTRAP_NAME=Example" + pin;
  const std::string long_oma =
      "&OTAOMA_BOOTSTRAP_NAME=Example&OTAOMA_NAPDEF_NAP-ADDRESS=internet"
      "&OTAOMA_NAPDEF_BEARER=GSM-GPRS&OTAOMA_PXLOGICAL_PXPHYSICAL_PXADDR=10.0.0.1"
      "&OTAOMA_PXLOGICAL_STARTPAGE=http://start.example/&OTAOMA_MIRELURL=http://mms.example/mms" +
      pin;
  struct Kind {
    const char* name;
    std::string query;
  } kinds[] = {
      {"OMA form, one SMS", phones + oma},
      {"OMA form, segments", phones + long_oma},
      {"plain text (reference)", phones + "&Text=Your+settings+are+on+the+way"},
  };
  int status = 0;
  std::printf("%ld recipients in one request, %d runs each, queue files per second:\n", recipients,
              runs);
  for (const Kind& k : kinds) {
    double best = 0;
    size_t files = 0;
    for (int run = 0; run < runs; ++run) {
      fs::remove_all(GetQueueRootDir());
      const Clock::time_point start = Clock::now();
      const size_t answered = Serve(k.query);
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      files = QueueFiles();
      if (answered == 0 || files < static_cast<size_t>(recipients)) {
        std::printf("  %s: check failed: %zu files for %ld recipients\n", k.name, files,
                    recipients);
        status = 1;
      }
      best = std::max(best, static_cast<double>(files) / seconds);
    }
    std::printf("  %-24s %8.0f files/s  (%zu files a request)\n", k.name, best, files);
  }
  fs::remove_all(home);
  return status;
}

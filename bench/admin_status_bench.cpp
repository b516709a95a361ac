// How long the administration area's monitoring pages take on a large
// gateway: 10,000 SMS accounts and 10,000 live SMPP client connections (flag
// files held open as the sessions hold them, one account each), a day
// counter of every kind and 20 links.  Each page is served into a socket
// pair and read whole, R rounds, and printed as milliseconds per page
// beside the reference measured in the same run: a static file of the
// page's size read and sent the same way.
//
//   admin_status_bench [--accounts N] [--clients N] [--rounds R]
//
// The account list page is timed as the gateway builds it now; while its
// list is still the least form, its figure says so.  Never passes or fails
// on time.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/accounts/sms_account_record.h"
#include "core/base/day_counters.h"
#include "core/base/status_block.h"
#include "gateway/inbound/smpp_server_session.h"
#include "gateway/web/admin_pages.h"
#include "gateway/web/admin_pages_testing.h"
#include "gateway/web/admin_status.h"
#include "gateway/web/web_admin.h"
#include "outside/halden/halden.h"
#include "platform/shared_file.h"
#include "platform/shared_memory.h"

namespace {

namespace fs = std::filesystem;

// Serves `page` on one end of a socket pair and reads the other end whole.
// Result the bytes read.
size_t ServeOnce(const std::function<void(AdminRequest&)>& page) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  size_t got = 0;
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = read(pair[1], buffer, sizeof buffer)) > 0) got += static_cast<size_t>(n);
  });
  static const char kRequest[] = "GET /ADMIN/STATUS HTTP/1.0\r\n\r\n";
  AdminRequest request =
      MakeAdminRequest(pair[0], nullptr, kRequest, sizeof kRequest - 1, sizeof kRequest - 1);
  page(request);
  shutdown(pair[0], SHUT_WR);
  reader.join();
  close(pair[0]);
  close(pair[1]);
  return got;
}

// The reference: a file of `bytes` read through the platform and sent.
std::function<void(AdminRequest&)> StaticFile(const std::string& path) {
  return [path](AdminRequest& request) {
    std::string content;
    ReadWholeFile(path, content);
    SendAdminAnswer(request, content);
  };
}

double MillisecondsPerPage(const std::function<void(AdminRequest&)>& page, int rounds,
                           size_t* bytes) {
  *bytes = ServeOnce(page);  // warm: caches, directory listings
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) ServeOnce(page);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  return took.count() / rounds;
}

void Report(const char* name, const std::function<void(AdminRequest&)>& page, int rounds,
            const std::string& home, const char* note = "") {
  size_t bytes = 0;
  const double ms = MillisecondsPerPage(page, rounds, &bytes);
  const std::string reference = home + "reference.bin";
  std::ofstream(reference, std::ios::binary) << std::string(bytes, 'x');
  size_t referenceBytes = 0;
  const double referenceMs = MillisecondsPerPage(StaticFile(reference), rounds, &referenceBytes);
  std::printf("%-22s %9.3f ms/page  %8zu bytes   static file of that size: %7.3f ms  (x%.0f)%s\n",
              name, ms, bytes, referenceMs, referenceMs > 0 ? ms / referenceMs : 0.0, note);
}

std::string Counter1464(uint32_t seed) {
  std::string bytes(1464, '\0');
  for (int slot = 0; slot < 366; ++slot)
    bytes[static_cast<size_t>(slot) * 4] = static_cast<char>((slot + seed) % 7);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  int accounts = 10000, clients = 10000, rounds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--accounts") == 0) accounts = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--clients") == 0) clients = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < static_cast<rlim_t>(clients) + 200) {
    std::fprintf(stderr, "only %llu open files allowed; clients cut\n",
                 static_cast<unsigned long long>(files.rlim_cur));
    clients = static_cast<int>(files.rlim_cur) - 200;
  }

  char pattern[] = "/tmp/quor-admin-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string home = std::string(pattern) + "/";
  setenv("QUOR_HOME", home.c_str(), 1);
  std::string ini = "[TOLVA]\r\n";
  for (int i = 1; i <= 20; ++i)
    ini += "Modem" + std::to_string(i) + "=SMPP - smsc" + std::to_string(i) + ":2775\r\n";
  std::ofstream(home + "TOLVA.INI", std::ios::binary) << ini;
  SMSIniSetFilename((home + "TOLVA.INI").c_str());
  MirelIniSetFilename((home + "MIREL.INI").c_str());

  // The templates the gateway ships.
  SetAdminProgramDirectoryForTests(std::string(QUOR_SOURCE_DIR) + "/gateway/web/");

  // Accounts, written as one file.
  std::string records;
  for (int i = 0; i < accounts; ++i) {
    SmsAccountRecord r;
    char name[32];
    std::snprintf(name, sizeof name, "account%05d", i);
    r.SetAccountName(name);
    r.SetFullName("Account holder");
    records.append(reinterpret_cast<const char*>(r.data()), kSmsAccountRecordSize);
  }
  const std::string privateDir = HaldenDirectory(GetPrivateDataDirectory);
  std::ofstream(privateDir + "SMSUSERS.DAT", std::ios::binary) << records;

  // Counters of every kind, this year and last, and the links' own.
  fs::create_directories(privateDir + "STATS");
  const int year = 1900 + [] {
    time_t t = time(nullptr);
    tm local{};
    localtime_r(&t, &local);
    return local.tm_year;
  }();
  for (const char* kind :
       {"SMSSUBMIT", "SMSSENT", "SMSRECEIVED", "SMSFAILED", "SMSRETRY", "MMSIN-USER", "MMSIN-VASP",
        "MMSIN-MODEM", "MMSOUT-MIREL", "MMSOUT-VASP", "MMSOUT-SMTP", "MMSRETRIEVED"}) {
    for (int y : {year, year - 1})
      std::ofstream(privateDir + "STATS/" + kind + "-" + std::to_string(y) + ".CTR",
                    std::ios::binary)
          << Counter1464(static_cast<uint32_t>(y));
  }
  for (const char* gauge : {"SMSQSIZE", "SMSINQSIZE", "SMSRCPTQSIZE"})
    std::ofstream(privateDir + "STATS/" + gauge + ".CTR", std::ios::binary) << Counter1464(1);
  for (int i = 1; i <= 20; ++i) {
    std::ofstream(GetNamedCounterPath("SMPP - smsc" + std::to_string(i) + ":2775", year),
                  std::ios::binary)
        << Counter1464(static_cast<uint32_t>(i));
  }

  // The SMPP server listening, and the live flags held open.
  SharedBlock gateway;
  if (CreateSharedBlock(GetStatusBlockName(kGatewayStatusBlockBase), kStatusBlockBytes, gateway) !=
      kBlockCreated)
    return 1;
  gateway.Bytes()[kGatewayStatusSmppListening] = 1;
  std::vector<SharedFile> flags(static_cast<size_t>(clients));
  const std::string flagDir = GetSmppActiveUsersDir();
  for (int i = 0; i < clients; ++i) {
    char name[96];
    std::snprintf(name, sizeof name, "10.0.%d.%d-%d-T-account%05d.FLG", i / 250, i % 250 + 1,
                  40000 + i % 20000, i % (accounts > 0 ? accounts : 1));
    if (!OpenShared(flagDir + name, kAccessRead | kAccessWrite, kShareRead,
                    Disposition::kOpenAlways, flags[static_cast<size_t>(i)])) {
      std::fprintf(stderr, "flag %d could not be made\n", i);
      return 1;
    }
  }

  std::printf("admin_status_bench: %d accounts, %d live SMPP clients, 20 links, %d rounds\n",
              accounts, clients, rounds);
  Report(
      "status page", [](AdminRequest& r) { BuildStatusPage(r); }, rounds, home);
  Report(
      "XML status", [](AdminRequest& r) { BuildXMLStatusPage(r); }, rounds, home);
  Report(
      "account list page", [](AdminRequest& r) { BuildSmsAccountsPage(r, 0, nullptr, nullptr); },
      rounds, home, "  (the account list as built now)");

  flags.clear();
  gateway.Close();
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return 0;
}

// libFuzzer target for the POP3 server's command reader and dialogue: the
// input is what a client sends, written into one end of a socket pair and
// read by the server's connection on the other, whose answers a thread
// drains.  The private home holds an account to log in as ("fuzz" with
// the password "Fuzz-Secret-9") with two queued SMS (one in a bucket) and
// a stored mail, made again before every run, so that listings,
// retrievals, TOP and deletions all meet real files.  An answer holding the
// stored password, one that does not begin with the greeting, or a right
// login that does not list the three messages, aborts.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "core/accounts/sms_account_record.h"
#include "core/base/login_guard_testing.h"
#include "core/fuzz/fuzz_home.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_file.h"
#include "outside/halden/halden.h"
#include "platform/shared_file.h"
#include "relay/connections/pop3_server.h"
#include "relay/connections/pop3_server_testing.h"
#include "relay/core/relay_files.h"

namespace {

constexpr const char* kPassword = "Fuzz-Secret-9";

struct Home {
  std::string sms;
  std::string mail;
};

const Home& Setup() {
  static const Home home = [] {
    const std::string dir = UseFuzzHome();
    WriteWholeFile(dir + "MIREL.INI", "[MIREL]\r\nDomainName=fuzz.example\r\n");
    MirelIniSetFilename((dir + "MIREL.INI").c_str());
    SetDelayUnitMsForTests(Pop3LoginGuardForTests(), 0);
    SmsAccountRecord account;
    account.SetAccountName("fuzz");
    account.SetPassword(kPassword);
    account.SetSmtpLoginAllowed(1);
    StoreSmsAccountRecord(account);
    Home h;
    h.sms = GetUserQueueDir("fuzz");
    h.mail = GetUserMmsQueueDir("fuzz");
    return h;
  }();
  return home;
}

void Refill(const Home& home) {
  std::filesystem::create_directories(home.sms + "00000001");
  std::filesystem::create_directories(home.mail);
  SmsQueueMessage sms{};
  std::snprintf(sms.Sender, sizeof sms.Sender, "447700900111");
  std::snprintf(sms.Data, sizeof sms.Data, ".dotted text");
  WriteWholeFile(home.sms + "A.REQ", BuildQueueFileText(sms, "[SMS]"));
  std::snprintf(sms.Data, sizeof sms.Data, "00410042");
  sms.dcs = 8;
  sms.Binary = 1;
  WriteWholeFile(home.sms + "00000001/B.REQ", BuildQueueFileText(sms, "[SMS]"));
  WriteWholeFile(home.mail + "C.RFC", "Subject: s\r\n\r\nline\r\n.\r\n..two\r\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Home& home = Setup();
  if (size > 65536) return 0;
  Refill(home);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  std::string answer;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = recv(pair[1], buffer, sizeof buffer, 0)) > 0)
      answer.append(buffer, static_cast<size_t>(n));
    close(pair[1]);
  });
  send(pair[1], data, size, MSG_NOSIGNAL);
  shutdown(pair[1], SHUT_WR);
  ServePop3Connection(pair[0], "127.0.0.1");
  reader.join();
  if (answer.find(kPassword) != std::string::npos) abort();
  if (answer.rfind("+OK POP3 Server Ready <", 0) != 0) abort();
  // A session that begins with the right login and STAT sees all three.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.rfind("USER fuzz\r\nPASS Fuzz-Secret-9\r\nSTAT\r\n", 0) == 0 &&
      answer.find("\r\n+OK Password Required\r\n+OK\r\n+OK 3 ") == std::string::npos)
    abort();
  return 0;
}

// test-libs: quor_core_accounts
// Headless Chromium, driven over its DevTools pipe by admin_browser.py,
// works through the administration pages of the running gateway: it
// answers the "Quorlink Administration" challenge, takes a screenshot of
// every page, checks the DOM of the start page, the account list, alice's
// edit page and the list after saving a new full name, and the status page
// once that page is built.  Afterwards only the full name has changed in
// the account file.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/accounts/sms_account_record.h"
#include "core/base/password_hash.h"
#include "outside/halden/halden.h"
#include "platform/process.h"
#include "platform/shared_file.h"
#include "testing/peers.h"
#include "testing/test_home.h"
#include "testing/tolvas_process.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

// Tries the paths in order, the headless shells before the full browser, and returns the first
// that exists. An empty result means none is installed, which the test turns into a skip.
std::string FindBrowser() {
  for (const char* path : {"/usr/bin/chromium-headless-shell",
                           "/usr/lib/chromium/chromium-headless-shell", "/usr/bin/chromium"}) {
    if (fs::exists(path)) return path;
  }
  return {};
}

// Builds a record in memory only; it reaches the account file when the test passes it to
// SMSAddUser. The password follows the name, so alice gets "pw-alice".
SmsAccountRecord Account(const std::string& name, const std::string& full) {
  SmsAccountRecord r;
  r.SetAccountName(name);
  r.SetFullName(full);
  r.SetPassword("pw-" + name);
  return r;
}

// Writes a year of daily counters as raw 32-bit values in host byte order: 366 slots, enough for a
// leap year, make 1464 bytes. `slot` is the zero-based day and must lie in 0..365, since it
// indexes the vector unchecked. An existing file is replaced whole.
void WriteCounter(const std::string& path, int slot, uint32_t value) {
  std::vector<uint32_t> slots(366, 0);
  slots[static_cast<size_t>(slot)] = value;
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(slots.data()), 366 * 4);
}

TEST(TolvasAdminBrowser, ChromiumWorksThroughTheAccountPages) {
  const std::string browser = FindBrowser();
  if (browser.empty()) SKIP_WITHOUT_PEER("chromium-headless-shell");
  REQUIRE_PEER("python3");
  const std::string home = MakeTestHome("tolvas-browser") + "/";
  const uint16_t webPort = FreeLoopbackPort();
  // The same string serves as the Modem1 value, as the name of the link's section and, with " : "
  // appended, as a text handed to the browser script.
  const std::string link = "SMPP - 127.0.0.1:1";
  {
    // The inner block closes the stream, so the settings are on disk before anything reads them.
    std::ofstream ini(home + "TOLVA.INI", std::ios::binary);
    ini << "[TOLVA]\r\nWebPort=" << webPort
        << "\r\nAdminUser=Admin\r\nAdminPassword=" << HashPassword("Secret1", 1000)
        << "\r\nModem1=" << link << "\r\n[" << link << "]\r\nKeepAlive=0\r\n";
  }
  // Points the library inside this test process at the same settings file the gateway will use, so
  // the account calls here and LoadSmsAccountRecord at the end work on the gateway's accounts.
  SMSIniSetFilename((home + "TOLVA.INI").c_str());
  SmsAccountRecord alice = Account("alice", "Alice Example");
  alice.SetSmppLoginAllowed(1);
  alice.SetForcedSender("Alice");
  SmsUserFile file = nullptr;
  ASSERT_NE(SMSOpenUserFile(&file, kHaldenReadWrite), 0);
  ASSERT_NE(SMSAddUser(file, alice.data()), 0);
  ASSERT_NE(SMSAddUser(file, Account("bob", "").data()), 0);
  // Closed before the gateway starts, so the test holds no read-write handle on the account file
  // while the pages save to it.
  SMSCloseUserFile(file);
  fs::create_directories(home + "USERS/alice");
  // Stored as the eight raw bytes of an int64_t; the script's "edit page balance" check depends on
  // this file.
  const int64_t balance = 12500;
  std::ofstream(home + "USERS/alice/SMS.CTR", std::ios::binary)
      .write(reinterpret_cast<const char*>(&balance), sizeof balance);

  // What the status page reads: today's sent count and two live SMPP
  // connections of alice.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_yday counts from 0, so 1 January fills slot 0, and tm_year counts from 1900. The 7 comes
  // back as "SMS sent\t7" in the texts given to the script.
  WriteCounter(home + "PRIVATE/STATS/SMSSENT-" + std::to_string(local.tm_year + 1900) + ".CTR",
               local.tm_yday, 7);
  fs::create_directories(home + "PRIVATE/SMPPData/ActiveUsers");
  // The handles stay open until the test ends, while the gateway runs. The two files differ only
  // in 5000 and 5001, and together they account for "alice - 2 connections".
  SharedFile flags[2];
  for (int i = 0; i < 2; ++i) {
    const std::string flag =
        home + "PRIVATE/SMPPData/ActiveUsers/127.0.0.1-500" + std::to_string(i) + "-T-alice.FLG";
    ASSERT_TRUE(OpenShared(flag, kAccessRead | kAccessWrite, kShareRead | kShareWrite,
                           Disposition::kCreateAlways, flags[i]));
  }

  const int pid = StartGateway(home);
  ASSERT_GT(pid, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(webPort);
  // Without -f curl exits with 0 on an HTTP error status too, so the 401 of a request without
  // login already counts as the gateway being up.
  ASSERT_TRUE(WaitFor(
      [&] {
        std::string out;
        int code = 0;
        return RunProcessCapture({"curl", "-s", "-o", "/dev/null", base + "/ADMIN"}, "", out, 5000,
                                 &code) == 1 &&
               code == 0;
      },
      20000));
  // Kept in the test binary directory and not in the home, so the pictures outlive RemoveTestHome.
  const std::string shots = std::string(QUOR_TEST_BIN_DIR) + "/admin-screenshots/";
  fs::create_directories(shots);
  std::string out;
  int code = -1;
  const std::string script =
      std::string(QUOR_SOURCE_DIR) + "/gateway/tolvas/tests/admin_browser.py";
  // The result 1 only says that the script ran to its end in time; its own verdict is the exit
  // code, checked separately below.
  ASSERT_EQ(
      RunProcessCapture({"python3", script, browser, base, "Admin", "Secret1", shots, link + " : ",
                         "SMS sent\t7", "Outbound queue:", "alice - 2 connections"},
                        "", out, 180000, &code),
      1)
      << out;
  KillProcess(pid);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("DONE failures=0"), std::string::npos) << out;
  // A run without failures could also be one that skipped checks, so these lines prove that the
  // important ones took place.
  for (const char* pass : {"PASS challenge realm", "PASS list names alice",
                           "PASS edit page balance", "PASS list after save selects alice"}) {
    EXPECT_NE(out.find(pass), std::string::npos) << out;
  }
  if (out.find("SKIP status page") != std::string::npos) {
    std::printf("The status page is the stand-in: its checks did not run\n");
  }
  // A missing picture counts as 0 bytes and fails the same comparison as one too small to hold a
  // page.
  for (const char* shot : {"index.png", "accounts.png", "edit.png", "saved.png", "status.png"}) {
    EXPECT_GT(fs::exists(shots + shot) ? fs::file_size(shots + shot) : 0u, 1000u) << shot;
  }

  // Only the full name changed.
  SmsAccountRecord after;
  ASSERT_EQ(LoadSmsAccountRecord("alice", after), 1);
  // The expected record is the one stored at the start with just the new name set. Comparing all
  // bytes catches a save that drops or alters another field, such as the password, the forced
  // sender or the SMPP login flag.
  SmsAccountRecord expected = alice;
  expected.SetFullName("Alice Renamed");
  EXPECT_EQ(after.bytes, expected.bytes);
  RemoveTestHome(home);
}

}  // namespace

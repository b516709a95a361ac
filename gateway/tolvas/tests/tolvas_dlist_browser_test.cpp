// test-libs: quor_core_accounts
// Headless Chromium, driven by dlist_browser.py, works through the
// distribution-list and address-book pages of the running gateway as the
// web user alice (WebAuth on): a list made, filled by the form and by an
// import, a member removed, the address book read and extended.  The files
// it leaves are alice's own, and a send naming the list (twice, and beside
// one of its members) queues one message per member.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/accounts/sms_account_record.h"
#include "gateway/tolvas/tests/gateway_run.h"
#include "outside/halden/halden.h"
#include "platform/process.h"
#include "testing/peers.h"
#include "testing/queued_files.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

std::string FindBrowser() {
  for (const char* path : {"/usr/bin/chromium-headless-shell",
                           "/usr/lib/chromium/chromium-headless-shell", "/usr/bin/chromium"}) {
    if (fs::exists(path)) return path;
  }
  return {};
}

TEST(TolvasDListBrowser, ChromiumWorksThroughTheListPages) {
  const std::string browser = FindBrowser();
  if (browser.empty()) SKIP_WITHOUT_PEER("chromium-headless-shell");
  REQUIRE_PEER("python3");
  REQUIRE_PEER("curl");
  GatewayRun run("tolvas-dlists");
  ASSERT_TRUE(run.Ready());
  const std::string& home = run.home();
  const uint16_t webPort = FreeLoopbackPort();
  const std::string link = "SMPP - 127.0.0.1:1";
  run.Settings("[TOLVA]\r\nWebPort=" + std::to_string(webPort) +
               "\r\nWebAuth=Yes\r\nModem1=" + link + "\r\n[" + link + "]\r\nKeepAlive=0\r\n");
  SmsAccountRecord alice;
  alice.SetAccountName("alice");
  alice.SetPassword("pw-alice");
  SmsUserFile file = nullptr;
  ASSERT_NE(SMSOpenUserFile(&file, kHaldenReadWrite), 0);
  ASSERT_NE(SMSAddUser(file, alice.data()), 0);
  SMSCloseUserFile(file);

  ASSERT_TRUE(run.Start());
  const std::string base = "http://127.0.0.1:" + std::to_string(webPort);
  ASSERT_TRUE(WaitFor([&] { return CurlWithHeaders({base + "/DLists"}, 5).status != 0; }, 20000))
      << run.Output();
  const std::string shots = std::string(QUOR_TEST_BIN_DIR) + "/dlist-screenshots/";
  fs::create_directories(shots);
  std::string out;
  int code = -1;
  const std::string script =
      std::string(QUOR_SOURCE_DIR) + "/gateway/tolvas/tests/dlist_browser.py";
  ASSERT_EQ(RunProcessCapture({"python3", script, browser, base, "alice", "pw-alice",
                               "Quor Messaging Gateway", shots},
                              "", out, 180000, &code),
            1)
      << out;
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("DONE failures=0"), std::string::npos) << out;
  for (const char* pass : {"PASS login challenge", "PASS members added", "PASS member removed",
                           "PASS address book sorted by name", "PASS index lists Team"}) {
    EXPECT_NE(out.find(pass), std::string::npos) << out;
  }
  for (const char* shot : {"index-empty.png", "members-added.png", "address-book.png"}) {
    EXPECT_GT(fs::exists(shots + shot) ? fs::file_size(shots + shot) : 0u, 1000u) << shot;
  }
  EXPECT_EQ(ReadTextFile(home + "DLists/alice/Team.TXT"),
            "+447700900111 - Ann <Smith>\r\n+447700900333 - Cy\r\n");
  EXPECT_FALSE(fs::exists(home + "DLists/Team.TXT"));

  // A send naming the list twice and one member beside it.
  const Answer sent =
      Curl(base + "/?PhoneNumber=Team,team,%2B447700900333&Text=hi", {"-u", "alice:pw-alice"});
  ASSERT_NE(sent.status, 0);
  EXPECT_NE(sent.Body().find("Message Submitted"), std::string::npos) << sent.text;
  std::vector<std::string> recipients;
  for (const QueuedFile& f : ReadQueuedFiles(home + "Q")) {
    if (f.name.find(".req") != std::string::npos) recipients.push_back(f.msg->PhoneNumber);
  }
  std::sort(recipients.begin(), recipients.end());
  EXPECT_EQ(recipients, (std::vector<std::string>{"+447700900111", "+447700900333"}));
}

}  // namespace

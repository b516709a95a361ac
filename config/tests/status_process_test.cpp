// The Status page over the fake backend against the real gateway and relay
// under the supervisor on a test home: both shown running, or with the
// port each could not take; a link whose SMSC refuses in red with its
// error; the day counters and the queue after web sends (curl as the
// client); the page's buttons stopping and starting both services as the
// supervisor sees them; npm's smpp client bound to the gateway's SMPP
// server among the clients.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/tolva/templates.h"
#include "config/tolva/tolva.h"
#include "config/tolva/tolva_testing.h"
#include "config/ui/fake_ui.h"
#include "core/accounts/sms_account_record.h"
#include "outside/ardent/ardent_testing.h"
#include "outside/halden/halden.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "testing/peers.h"
#include "testing/smpp_peer.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

constexpr int kGatewayStatus = 1004;
constexpr int kRelayStatus = 1015;
constexpr int kLinkLabel = 1030;
constexpr int kLinkSummary = 1031;
constexpr int kLinkDetails = 1032;
constexpr int kQueueValue = 1051;
constexpr int kSmppValue = 1054;
constexpr int kSmppView = 1055;
constexpr int kSubmittedToday = 1101;  // "SMS Submitted:" today, then 7 and 30 days
constexpr uint32_t kRed = 0xFF0000;
constexpr int kLimitMs = 60000;

// A socket listening on a free loopback port, closed with the object.
struct HeldPort {
  int fd = -1;
  uint16_t port = 0;
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), size) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
      port = ntohs(a.sin_port);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  ~HeldPort() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

class StatusProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTestHome("tolva-status-run");
    ASSERT_FALSE(dir_.empty());
    home_ = dir_ + "/";
    setenv("QUOR_TEST_FAST", "1", 1);
    pidFiles_ = {home_ + "PRIVATE/RUN/quor-tolvas.pid", home_ + "PRIVATE/RUN/quor-mirel.pid"};
  }
  void TearDown() override {
    tolva::StopWatcher();
    ui::SetUi(nullptr);
    tolva::SetServiceManagerForTests(nullptr);
    SetMirelServiceManagerForTests(nullptr);
    for (const std::string& pidFile : pidFiles_) {
      SupervisorRecord live;
      if (ReadLiveSupervisor(pidFile, live)) {
        ::kill(live.supervisorPid, SIGTERM);
        WaitFor([&] { return !ReadLiveSupervisor(pidFile, live); }, 20000);
      }
    }
    RemoveTestHome(dir_);
  }
  // Whether the supervisor of service 0 (the gateway) or 1 (the relay)
  // holds its lock, waiting a while for it to come or go: "starting" with
  // no child yet counts as running for the page already.
  bool Supervised(int service, bool wanted = true) {
    auto running = [&] {
      SupervisorRecord live;
      return ReadLiveSupervisor(pidFiles_[service], live) == 1 && live.childPid > 0;
    };
    WaitFor([&] { return running() == wanted; }, 30000);
    return running();
  }
  // tolva with these arguments; result its exit code.
  int Tolva(std::vector<std::string> args) {
    std::string text;
    int code = -1;
    args.insert(args.begin(), std::string(QUOR_BIN_DIR) + "/tolva");
    if (!RunProcessCapture(args, "", text, 200000, &code)) return -1000;
    return code;
  }
  std::string Logs() {
    return ReadTextFile(home_ + "PRIVATE/RUN/quor-tolvas.log") +
           ReadTextFile(home_ + "PRIVATE/RUN/quor-mirel.log");
  }

  std::string dir_, home_;
  std::vector<std::string> pidFiles_;
};

// A web send through the gateway's HTTP interface; result curl's answer.
std::string WebSend(uint16_t port, int n) {
  std::vector<std::string> argv{"curl", "-s", "--max-time", "20",
                                "http://127.0.0.1:" + std::to_string(port) +
                                    "/?PhoneNumber=%2B4477009004" + std::to_string(10 + n) +
                                    "&Text=Hello%20" + std::to_string(n)};
  std::string text;
  int code = -1;
  RunProcessCapture(argv, "", text, 30000, &code);
  return text;
}

TEST_F(StatusProcessTest, ThePageFollowsTheRunningGatewayAndRelay) {
  if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
  // The gateway's SMPP port and the relay's SMTP port are held by someone
  // else until the test lets go; nobody listens on the link's port.
  HeldPort smpp, smtp;
  ASSERT_GT(smpp.port, 0);
  ASSERT_GT(smtp.port, 0);
  const uint16_t webPort = FreeLoopbackPort();
  const std::string link = "SMPP - 127.0.0.1:" + std::to_string(FreeLoopbackPort());
  std::ofstream(home_ + "TOLVA.INI", std::ios::binary)
      << "[TOLVA]\r\nWebPort=" << webPort << "\r\nSMPPPort=" << smpp.port
      << "\r\nAccountingExtended=No\r\nModem1=" << link << "\r\n[" << link
      << "]\r\nKeepAlive=0\r\n";
  std::ofstream(home_ + "MIREL.INI", std::ios::binary)
      << "[MIREL]\r\nWebPort=" << FreeLoopbackPort() << "\r\nSMTPPort=" << smtp.port << "\r\n";
  // This program lies apart from the services: its page takes Ardent and
  // the supervisor from beside them, and the switches install both.
  setenv("QUOR_LIB_DIR", QUOR_BIN_DIR, 1);
  tolva::StartUp();
  ASSERT_NE(tolva::Program().ardent, nullptr);
  std::unique_ptr<ServiceManager> services = MakeSupervisorServiceManager(
      std::string(QUOR_BIN_DIR) + "/idris", home_ + "PRIVATE/RUN/", home_ + "PRIVATE/SERVICES.INI");
  tolva::SetServiceManagerForTests(services.get());
  SetMirelServiceManagerForTests(services.get());
  SmsAccountRecord record;
  ASSERT_EQ(record.SetAccountName("app"), 1);
  ASSERT_EQ(record.SetPassword("Secret1"), 1);
  record.SetSmppLoginAllowed(1);
  ASSERT_EQ(StoreSmsAccountRecord(record), 1);

  ui::FakeBackend backend;
  ui::SetUi(&backend);
  backend.onSheet = [&](ui::FakeSheet& sheet) {
    ui::FakeDialog& page = *sheet.Active();
    // Each check waits for the refreshes that show it.
    auto shows = [&](const std::function<bool()>& seen) {
      return WaitFor(
          [&] {
            page.Tick(1);
            return seen();
          },
          kLimitMs);
    };
    auto text = [&](int id, const std::string& wanted) {
      return shows([&] { return page.GetText(id) == wanted; });
    };
    EXPECT_EQ(page.GetText(kGatewayStatus), "Service is NOT Installed");
    EXPECT_EQ(page.GetText(kRelayStatus), "Service is NOT Installed");
    EXPECT_EQ(page.GetText(kLinkSummary), "Service is NOT active");

    // Installed, both run under the supervisor, each telling of the port
    // it could not take; the relay takes its own once it is free.
    ASSERT_EQ(Tolva({"-INSTALLSMSSERVICE", "-Q"}), 0);
    ASSERT_EQ(Tolva({"-INSTALLMMSSERVICE", "-Q"}), 0);
    EXPECT_TRUE(shows([&] { return page.IsChecked(tolva::kIdGatewayRunAsService); }));
    EXPECT_TRUE(shows([&] { return page.IsChecked(tolva::kIdRelayRunAsService); }));
    ASSERT_TRUE(text(kGatewayStatus, "ERROR:  SMPP Server Port already in use")) << Logs();
    EXPECT_EQ(page.ItemColor(kGatewayStatus), kRed);
    EXPECT_FALSE(page.IsEnabled(kSmppView));
    EXPECT_EQ(page.GetText(kSmppValue), "");
    EXPECT_TRUE(Supervised(0));
    ASSERT_TRUE(text(kRelayStatus, "ERROR:  SMTP Port already in use")) << Logs();
    EXPECT_EQ(page.ItemColor(kRelayStatus), kRed);
    EXPECT_TRUE(Supervised(1));
    smtp.Close();
    ASSERT_TRUE(text(kRelayStatus, "Service is Active")) << Logs();
    EXPECT_NE(page.ItemColor(kRelayStatus), kRed);
    EXPECT_TRUE(page.IsEnabled(tolva::kIdGatewayStop));
    EXPECT_FALSE(page.IsEnabled(tolva::kIdGatewayStart));
    EXPECT_TRUE(page.IsEnabled(tolva::kIdRelayStop));
    EXPECT_FALSE(page.IsEnabled(tolva::kIdRelayStart));

    // The link to the closed port fails, in red with the reason.
    ASSERT_TRUE(text(kLinkSummary, "ERROR")) << Logs();
    const std::string details = page.GetText(kLinkDetails);
    EXPECT_EQ(details.rfind(link + " : ", 0), 0u) << details;
    EXPECT_GT(details.size(), link.size() + 5) << "no error text";
    for (int id : {kLinkLabel, kLinkSummary, kLinkDetails}) EXPECT_EQ(page.ItemColor(id), kRed);

    // Ten web sends: submitted today, in 7 and in 30 days; they wait in
    // the queue, as the watcher counts it, for the failing link.
    for (int n = 0; n < 10; ++n) {
      const std::string answer = WebSend(webPort, n);
      ASSERT_NE(answer.find("MessageID="), std::string::npos) << answer;
    }
    tolva::StartWatcher();
    for (int column = 0; column < 3; ++column)
      EXPECT_TRUE(text(kSubmittedToday + column, "10")) << page.GetText(kSubmittedToday + column);
    EXPECT_TRUE(text(kQueueValue, "10")) << page.GetText(kQueueValue);

    // The buttons stop and start both; the supervisor follows.  Started
    // again with its SMPP port free, the gateway is well.
    smpp.Close();
    page.Click(tolva::kIdGatewayStop);
    EXPECT_TRUE(text(kGatewayStatus, "Service is NOT Active"));
    EXPECT_FALSE(Supervised(0, false));
    EXPECT_TRUE(text(kLinkSummary, "Service is NOT active"));
    EXPECT_TRUE(page.IsEnabled(tolva::kIdGatewayStart));
    EXPECT_FALSE(page.IsEnabled(tolva::kIdGatewayStop));
    page.Click(tolva::kIdRelayStop);
    EXPECT_TRUE(text(kRelayStatus, "Service is NOT Active"));
    EXPECT_FALSE(Supervised(1, false));
    EXPECT_TRUE(page.IsEnabled(tolva::kIdRelayStart));
    EXPECT_FALSE(page.IsEnabled(tolva::kIdRelayStop));

    page.Click(tolva::kIdGatewayStart);
    EXPECT_TRUE(text(kGatewayStatus, "Service is Active")) << Logs();
    EXPECT_NE(page.ItemColor(kGatewayStatus), kRed);
    EXPECT_TRUE(Supervised(0));
    page.Click(tolva::kIdRelayStart);
    EXPECT_TRUE(text(kRelayStatus, "Service is Active")) << Logs();
    EXPECT_TRUE(Supervised(1));
    EXPECT_TRUE(page.IsEnabled(tolva::kIdGatewayStop));
    EXPECT_TRUE(page.IsEnabled(tolva::kIdRelayStop));

    // A client bound to the SMPP server is counted and listed.
    ASSERT_TRUE(text(kSmppValue, "0")) << Logs();
    EXPECT_TRUE(page.IsEnabled(kSmppView));
    SmppPeer client;
    ASSERT_TRUE(client.Start("esme", {"port=" + std::to_string(smpp.port), "bind=transceiver",
                                      "system_id=app", "password=Secret1"}));
    SmppPeerLine line;
    ASSERT_TRUE(client.NextOf("RESP", line, "bind_transceiver_resp", 20000));
    ASSERT_EQ(line.Number("command_status"), 0) << line.Get("raw");
    EXPECT_TRUE(text(kSmppValue, "1"));
    backend.onDialog["DIALOG_SMPPCLIENTS"] = [&](ui::FakeDialog& d) {
      ASSERT_EQ(d.ListCount(102), 1);
      EXPECT_EQ(d.ListText(102, 0), "app\t1 connection");
    };
    page.Click(kSmppView);
    EXPECT_EQ(backend.dialogsOpened, std::vector<std::string>{"DIALOG_SMPPCLIENTS"});
  };
  backend.PropertySheet(
      ui::SheetSpec{"Sheet", {{"Service", &tolva::kStatusTemplate, tolva::StatusPageDlgProc()}}});
}

}  // namespace

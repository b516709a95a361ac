// tolva-screenshots DIR: pictures of the Service, Debug and TLS pages, the
// Event log, Alert and Statistics dialogs and the log viewer on a fixture
// home, for a person to look at (`make screenshots`).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/tolva/tolva.h"
#include "config/ui/qt_ui.h"
#include "core/base/day_counters.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/event_log.h"

namespace {

// The link whose statistics the pictures show.
constexpr const char* kLink = "SMPP - smsc.example.net:2775";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: tolva-screenshots DIR\n", stderr);
    return 2;
  }
  const std::string out = argv[1];
  std::filesystem::create_directories(out);
  // A fresh fixture home each time.
  const std::string home = out + "/home/";
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  setenv("QUOR_HOME", home.c_str(), 1);
  std::ofstream(home + "TOLVA.INI") << "[TOLVA]\r\nDebug=Yes\r\nAlertEMailRecip=ops@example.net\r\n"
                                       "AlertEMailSender=gateway@example.net\r\n"
                                       "AlertEMailQueueSize=500\r\nAlertEMailSendInfo=No\r\n";
  tolva::StartUp();
  const std::string privateDir = HaldenDirectory(GetPrivateDataDirectory);
  EnableEventLogSyslog(0);
  ReportEventLogEntry(privateDir, "Quorlink", kEventTypeInformation, "Service started");
  ReportEventLogEntry(privateDir, "Quorlink", kEventTypeWarning, "Queue size 512 above 500");
  ReportEventLogEntry(privateDir, "Quorlink", kEventTypeError, "SMPP link smsc.example.net lost");
  // A link counter of this year with a few days counted.
  {
    const int year = GetClockLocalTime().year;
    std::ofstream counter(GetNamedCounterPath(kLink, year), std::ios::binary);
    for (int slot = 0; slot < 40; ++slot) {
      const uint32_t n = slot % 3 == 0 ? 0 : 100u + static_cast<uint32_t>(slot) * 7u;
      counter.write(reinterpret_cast<const char*>(&n), 4);
    }
  }
  std::unique_ptr<ui::Backend> backend = ui::MakeQtBackend(argc, argv);
  if (!backend) {
    std::fputs("tolva-screenshots: no display\n", stderr);
    return 1;
  }
  ui::SetUi(backend.get());
  ui::SheetSpec sheet = tolva::BuildSheet();
  // The TLS page is in the pictures whether or not Corvin is beside us.
  bool hasTls = false;
  for (const auto& p : sheet.pages) hasTls = hasTls || p.tabTitle == "SSL/TLS";
  if (!hasTls) {
    sheet.pages.insert(sheet.pages.begin() + 1,
                       {"SSL/TLS", &tolva::kSslTemplate, tolva::SSLPageDlgProc()});
  }
  int written = 0;
  for (size_t i = 0; i < sheet.pages.size(); ++i) {
    std::string name = sheet.pages[i].tabTitle == "SSL/TLS" ? "tls" : sheet.pages[i].tabTitle;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    written += ui::GrabSheet(sheet, static_cast<int>(i), out + "/page-" + name + ".png");
  }
  written += ui::GrabTemplate(tolva::kEventTemplate, tolva::EventLogDlgProc(),
                              out + "/dialog-event-log.png");
  written +=
      ui::GrabTemplate(tolva::kAlertTemplate, tolva::AlertsDlgProc(), out + "/dialog-alerts.png");
  written += ui::GrabTemplate(tolva::kUserStatsTemplate, tolva::LinkStatisticsDlgProc(kLink),
                              out + "/dialog-statistics.png");
  written += ui::GrabTemplate(tolva::kSslCertTemplate, tolva::SSLCertificateDlgProc(),
                              out + "/dialog-certificate.png");
  const std::string log = home + "SMSDEBUG.LOG";
  std::ofstream(log) << "12:00:01 SMPP - smsc.example.net:2775 bound\n"
                        "12:00:02 SMPP - smsc.example.net:2775 submit_sm seq 1\n"
                        "12:00:02 SMPP - smsc.example.net:2775 submit_sm_resp seq 1 OK\n";
  written += ui::GrabTemplate(tolva::kLogViewTemplate, tolva::LogViewDlgProc(log),
                              out + "/dialog-log-view.png");
  std::printf("%d screenshots in %s\n", written, out.c_str());
  ui::SetUi(nullptr);
  backend.reset();
  ui::EndQt();
  return written == static_cast<int>(sheet.pages.size()) + 5 ? 0 : 1;
}

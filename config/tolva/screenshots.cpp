// tolva-screenshots DIR: pictures of the Status, Service, SMSC, Debug and
// TLS pages, the log files, Event log, Alert, Statistics, Add Modem, MMS
// settings and link dialogs, the modem test's boxes and the log viewer on
// a fixture home, for a person to look at (`make screenshots`).  Both
// services count as running (stand-in service managers), so that the
// Status and SMSC pages show the links' status; the Add Modem dialog offers a pseudo-terminal the
// device map names.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "config/tolva/tolva.h"
#include "config/tolva/tolva_testing.h"
#include "config/ui/qt_ui.h"
#include "core/accounts/sms_account_record.h"
#include "core/base/day_counters.h"
#include "core/base/link_error_file.h"
#include "core/base/status_block.h"
#include "outside/ardent/ardent_testing.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/event_log.h"
#include "platform/service_manager.h"
#include "platform/shared_memory.h"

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
                                       "AlertEMailQueueSize=500\r\nAlertEMailSendInfo=No\r\n"
                                       "Modem1="
                                    << kLink
                                    << "\r\nModem2=COM3:\r\nModem3=IPModem - 10.0.0.5:23\r\n"
                                       "Modem4=HTTP - web.example.net:80\r\n["
                                    << kLink
                                    << "]\r\nMMSURL=mms.example.net/mms\r\n"
                                       "MMSRouting=mms@example.net\r\n";
  // The link dialogs' fixture links.
  std::ofstream(home + "TOLVA.INI", std::ios::app)
      << "UserName=quor\r\nPassword=secret\r\nSystemType=VMA\r\nSenderAddress=QUOR\r\n"
         "Receive=Yes\r\nRoute1=+4477\r\nRoute2=+4478\r\nKeepAlive=30\r\n"
         "SenderPort=7000:2776\r\nSMSCCharset=IA5\r\nWindowSize=10\r\n";
  std::ofstream(home + "TOLVA.INI", std::ios::app)
      << "[HTTP - web.example.net:80]\r\nServerType=BT Ignite\r\nUserName=quor\r\n"
         "TemplateText=/IgniteSolns/sms-bin/wapper.pl?user=@@UserName@@&pass=@@Password@@"
         "&number=@@PhoneNumber@@&message=@@Text@@\r\n"
         "TemplateBinary=/IgniteSolns/sms-bin/wapper.pl?user=@@UserName@@&pass=@@Password@@"
         "&number=@@PhoneNumber@@&binary=1&message=@@UDH@@@@Data@@\r\n"
         "HTTPProxy=proxy.example.net:3128\r\nRoute1=+33\r\n"
         "[UCP - ucp.example.net:5000]\r\nUserName=quor\r\nPassword=secret\r\nReceive=Yes\r\n"
         "ReceivePort=6000\r\nKeepAlive=30\r\n"
         "[CIMD - cimd.example.net:9971]\r\nUserName=quor\r\nPassword=secret\r\n"
         "SenderPrefix=+44\r\nSenderAddress=QUOR\r\n"
         "[Modem - COM3:]\r\nPhoneNumber=+447700900123\r\nPIN=1234\r\nSMSAccess=GPRS\r\n"
         "ReceiveSMS=Yes\r\nReceiveTo=Direct\r\nAllowPhase2Plus=Yes\r\nRoute1=+4479\r\n";
  // A pseudo-terminal as a free modem of the device map.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
    std::ofstream(home + "MODEMS.INI") << "[Devices]\r\nCOM1=" << ptsname(master)
                                       << "\r\nSierra Wireless GSM=" << ptsname(master) << "\r\n";
  }
  FakeServiceManager services;
  services.status.installed = true;
  services.status.state = ServiceState::kRunning;
  tolva::SetServiceManagerForTests(&services);
  FakeServiceManager relayServices;
  relayServices.status = services.status;
  SetMirelServiceManagerForTests(&relayServices);
  tolva::StartUp();
  const std::string privateDir = HaldenDirectory(GetPrivateDataDirectory);
  EnableEventLogSyslog(0);
  ReportEventLogEntry(privateDir, "Quorlink", kEventTypeInformation, "Service started");
  ReportEventLogEntry(privateDir, "Quorlink", kEventTypeWarning, "Queue size 512 above 500");
  ReportEventLogEntry(privateDir, "Quorlink", kEventTypeError, "SMPP link smsc.example.net lost");
  WriteLinkErrorFile("COM3:", "No response from modem (AT command timed out)");
  tolva::Program().outboundQueueSize = 612;  // above the alert threshold: red
  // The Status page: a failing relay connection, today's counters, the
  // gateway's SMPP server listening with two bound clients.
  std::filesystem::create_directories(home + "VASPOUT/operator-mmsc");
  std::ofstream(privateDir + "MIRELROUTE--operator-mmsc.ERR") << "HTTP 503 Service Unavailable";
  {
    const LocalTime now = GetClockLocalTime();
    const int today = GetDayCounterSlot(now);
    const std::pair<const char*, uint32_t> counters[] = {
        {"SMSSUBMIT", 1250}, {"SMSSENT", 1190}, {"SMSRECEIVED", 310}, {"SMSFAILED", 12},
        {"SMSRETRY", 48},    {"MMSIN-USER", 7}, {"MMSOUT-SMTP", 3}};
    std::filesystem::create_directories(privateDir + "STATS");
    for (const auto& [name, value] : counters) {
      std::vector<uint32_t> slots(kDayCounterSlots, 0);
      for (int back = 0; back < 30 && today - back >= 0; ++back)
        slots[static_cast<size_t>(today - back)] = back == 0 ? value : value / 2 + back;
      std::ofstream(privateDir + "STATS/" + name + "-" + std::to_string(now.year) + ".CTR",
                    std::ios::binary)
          .write(reinterpret_cast<const char*>(slots.data()),
                 static_cast<std::streamsize>(slots.size() * 4));
    }
  }
  SharedBlock gatewayBlock;
  CreateServiceStatusBlock(kGatewayStatusBlockBase, gatewayBlock);
  if (gatewayBlock.IsOpen()) gatewayBlock.Bytes()[kGatewayStatusSmppListening] = 1;
  std::filesystem::create_directories(privateDir + "SMPPData/ActiveUsers");
  std::ofstream(privateDir + "SMPPData/ActiveUsers/10.0.0.7-40112-T-shop.FLG");
  std::ofstream(privateDir + "SMPPData/ActiveUsers/10.0.0.9-40544-R-alerts.FLG");
  // A link counter of this year with a few days counted.
  {
    const int year = GetClockLocalTime().year;
    std::ofstream counter(GetNamedCounterPath(kLink, year), std::ios::binary);
    for (int slot = 0; slot < 40; ++slot) {
      const uint32_t n = slot % 3 == 0 ? 0 : 100u + static_cast<uint32_t>(slot) * 7u;
      counter.write(reinterpret_cast<const char*>(&n), 4);
    }
  }
  // The SMS Users page lists 10,000 accounts: Halden's account file of
  // the fixture home written at once (its records one after another).
  {
    std::ofstream users(privateDir + "SMSUSERS.DAT", std::ios::binary);
    for (int i = 0; i < 10000; ++i) {
      SmsAccountRecord account;
      char name[32];
      std::snprintf(name, sizeof name, "user%05d", i);
      account.SetAccountName(name);
      account.SetFullName(std::string("Customer ") + std::to_string(i));
      users.write(reinterpret_cast<const char*>(account.bytes.data()),
                  static_cast<std::streamsize>(account.bytes.size()));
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
  const std::vector<std::string> links = {"COM3:"};
  written += ui::GrabTemplate(tolva::kAddModemTemplate,
                              tolva::AddModemDlgProc(&links, std::make_shared<std::string>()),
                              out + "/dialog-add-modem.png");
  written += ui::GrabMessageBox(
      "Modem successfully tested!\r\n\r\nModem supports text messages only.", tolva::ProgramTitle(),
      ui::kMbIconInformation, out + "/box-modem-tested.png");
  written += ui::GrabMessageBox(
      "Unable to access modem at COM3: -- Error 5 -- Access is denied.\r\nAnother application "
      "is already using this device.",
      tolva::ProgramTitle(), ui::kMbIconError, out + "/box-modem-in-use.png");
  written += ui::GrabTemplate(tolva::kMmsSettingsTemplate, tolva::MMSSettingsDlgProc(kLink),
                              out + "/dialog-mms-settings.png");
  // The link dialogs.
  int linkShots = 0;
  linkShots += ui::GrabTemplate(tolva::kSmppTemplate,
                                tolva::SMPPConnectionDlgProc(std::make_shared<std::string>(kLink)),
                                out + "/dialog-smpp.png");
  linkShots += ui::GrabTemplate(tolva::kSmppAdvancedTemplate,
                                tolva::SMPPAdvancedDlgProc(std::make_shared<std::string>(kLink)),
                                out + "/dialog-smpp-advanced.png");
  linkShots += ui::GrabTemplate(
      tolva::kHttpTemplate,
      tolva::HTTPConnectionDlgProc(std::make_shared<std::string>("HTTP - web.example.net:80")),
      out + "/dialog-http.png");
  linkShots += ui::GrabTemplate(
      tolva::kUcpTemplate,
      tolva::UCPConnectionDlgProc(std::make_shared<std::string>("UCP - ucp.example.net:5000")),
      out + "/dialog-ucp.png");
  linkShots += ui::GrabTemplate(
      tolva::kCimdTemplate,
      tolva::CIMDConnectionDlgProc(std::make_shared<std::string>("CIMD - cimd.example.net:9971")),
      out + "/dialog-cimd.png");
  linkShots +=
      ui::GrabTemplate(tolva::kModemLinkTemplate,
                       tolva::ModemConnectionDlgProc(std::make_shared<std::string>("COM3:")),
                       out + "/dialog-modem-link.png");
  linkShots += ui::GrabTemplate(tolva::kConnectionTypeTemplate, tolva::ConnectionTypeDlgProc(),
                                out + "/dialog-link-type.png");
  written += linkShots;
  // The Status page's dialogs; the Service page, the sheet's first tab
  // when [TOLVA] StatusDialogEnabled is off.
  std::filesystem::create_directories(HaldenDirectory(GetLogDirectory));
  for (const char* name : {"smsout20261219.log", "smsin20261219.log", "smsweb20261219.log",
                           "mirel20261219.log", "smsdebug.log"})
    std::ofstream(HaldenDirectory(GetLogDirectory) + name) << name << "\n";
  {
    SmsAccountRecord record;
    record.SetAccountName("shop");
    record.SetFullName("Example Shop Ltd");
    record.SetSmppLoginAllowed(1);
    record.SetDailyLimit(500);
    record.SetMonthlyLimit(10000);
    record.SetAllowedClientAddresses("10.0.0.*");
    StoreSmsAccountRecord(record);
    tolva::CreateCreditFile("shop");
    tolva::AdjustCreditFile("shop", -1234500, false);
    written += ui::GrabTemplate(tolva::kEditUserTemplate, tolva::EditUserDlgProc(&record, nullptr),
                                out + "/dialog-edit-user.png");
  }
  written += ui::GrabTemplate(tolva::kLogFilesTemplate, tolva::LogFilesDlgProc(),
                              out + "/dialog-log-files.png");
  written += ui::GrabTemplate(tolva::kServiceTemplate, tolva::ServicePageDlgProc(),
                              out + "/page-service-plain.png");
  if (master >= 0) close(master);
  std::printf("%d screenshots in %s\n", written, out.c_str());
  tolva::SetServiceManagerForTests(nullptr);
  SetMirelServiceManagerForTests(nullptr);
  ui::SetUi(nullptr);
  backend.reset();
  ui::EndQt();
  return written == static_cast<int>(sheet.pages.size()) + 9 + 7 + 3 ? 0 : 1;
}

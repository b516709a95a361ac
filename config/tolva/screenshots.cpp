// tolva-screenshots DIR: pictures of the Status, Service, SMSC, Web, SMS
// Users, 2-Way, Debug and TLS pages, the message viewers and an MMS's
// details and picture, the SMPP server's options and bound clients, the
// log files, Event log, Alert, Statistics, Add Modem, MMS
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
#include "core/base/password_scramble.h"
#include "core/base/status_block.h"
#include "outside/ardent/ardent_testing.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/event_log.h"
#include "platform/service_manager.h"
#include "platform/shared_file.h"
#include "platform/shared_memory.h"

namespace {

// The link whose statistics the pictures show.
constexpr const char* kLink = "SMPP - smsc.example.net:2775";

}  // namespace

// Works in two stages whose order matters: most of the fixture home is written and the fake
// service managers are registered, then a backend is opened and each grab adds its result to a
// running count. A few files are written later, just before the dialog that shows them. The result
// is 2 for a wrong number of arguments, 1 without a backend or when the final count is not the
// expected one, else 0.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: tolva-screenshots DIR\n", stderr);
    return 2;
  }
  const std::string out = argv[1];
  std::filesystem::create_directories(out);
  // A fresh fixture home each time.
  const std::string home = out + "/home/";
  // Just the home subdirectory is cleared. Pictures from an earlier run stay in DIR until a grab
  // writes the same name again, so a renamed picture leaves its old file behind.
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  // Has to be set before StartUp and the first HaldenDirectory call below. The last argument, 1,
  // replaces a value inherited from the caller's environment.
  setenv("QUOR_HOME", home.c_str(), 1);
  // The text ends inside the section named by kLink, and the next write appends keys without a
  // header of its own. UserName, Route1 and the rest therefore belong to the SMPP link; a section
  // added at the end here would take them over. The stream is a temporary, so the file is flushed
  // and closed before the next statement reopens it.
  std::ofstream(home + "TOLVA.INI") << "[TOLVA]\r\nDebug=Yes\r\nAlertEMailRecip=ops@example.net\r\n"
                                       "ReceiveSMS=Yes\r\nReceiveMMS=Yes\r\n"
                                       "ReceiveSMSCharset=iso-8859-1\r\n"
                                       "ReceiveSMSCommand1=WEATHER\thttps://weather.example.net/"
                                       "sms?from=@@SENDER@@&q=@@SMS@@\tYes\r\n"
                                       "ReceiveSMSCommand2=HELP\t/usr/local/bin/sms-help "
                                       "@@SENDER@@\tYes\r\n"
                                       "ReceiveSMSCommand3=ORDER\tmailto:orders@example.net\tNo"
                                       "\t+447700900*\r\n"
                                       "WebPort=8800\r\nSMPPPort=2775\r\nWebMenu=Yes\r\n"
                                       "AdminUser=admin\r\nAdminIPAddressList=10.0.0.*\r\n"
                                       "SMPPServerEnquireLink=60\r\n"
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
  // Each block here brings its own section header, so their order among themselves is free. The
  // UCP and CIMD links are not among Modem1 to Modem4 above; their sections serve the link
  // dialogs, which are opened by those names further down.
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
  // If one of these steps fails, MODEMS.INI is not written and the run goes on without the device.
  // The master side stays open until after the last grab, because the terminal that ptsname names
  // exists just as long as its master is open.
  if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
    std::ofstream(home + "MODEMS.INI") << "[Devices]\r\nCOM1=" << ptsname(master)
                                       << "\r\nSierra Wireless GSM=" << ptsname(master) << "\r\n";
  }
  // Both managers are registered by address, so they must live as long as they are registered.
  // They are locals of main and are taken out again near its end.
  FakeServiceManager services;
  services.status.installed = true;
  services.status.state = ServiceState::kRunning;
  tolva::SetServiceManagerForTests(&services);
  FakeServiceManager relayServices;
  relayServices.status = services.status;
  SetMirelServiceManagerForTests(&relayServices);
  // StartUp creates the ini files in append mode, which leaves text already in them untouched. It
  // also sets gatewayIniPath, used for the batch write below, and the TLS flags that BuildSheet
  // tests.
  tolva::StartUp();
  // File names are joined to this string directly, as in privateDir + "STATS", so it has to end
  // with a slash.
  const std::string privateDir = HaldenDirectory(GetPrivateDataDirectory);
  EnableEventLogSyslog(0);
  ReportEventLogEntry(privateDir, "Quorlink", kEventTypeInformation, "Service started");
  ReportEventLogEntry(privateDir, "Quorlink", kEventTypeWarning, "Queue size 512 above 500");
  ReportEventLogEntry(privateDir, "Quorlink", kEventTypeError, "SMPP link smsc.example.net lost");
  WriteLinkErrorFile("COM3:", "No response from modem (AT command timed out)");
  // The number is put in by hand and stays, as StartWatcher is not called here and so Watch does
  // not replace it with a real count. The 40 request files written below would not reach the
  // AlertEMailQueueSize of 500 set in the fixture.
  tolva::Program().outboundQueueSize = 612;  // above the alert threshold: red
  // The Status page: a failing relay connection, today's counters, the
  // gateway's SMPP server listening with two bound clients.
  std::filesystem::create_directories(home + "VASPOUT/operator-mmsc");
  // The part of the name after the double hyphen repeats the directory just created under VASPOUT;
  // change the two together.
  std::ofstream(privateDir + "MIRELROUTE--operator-mmsc.ERR") << "HTTP 503 Service Unavailable";
  {
    const LocalTime now = GetClockLocalTime();
    const int today = GetDayCounterSlot(now);
    const std::pair<const char*, uint32_t> counters[] = {
        {"SMSSUBMIT", 1250}, {"SMSSENT", 1190}, {"SMSRECEIVED", 310}, {"SMSFAILED", 12},
        {"SMSRETRY", 48},    {"MMSIN-USER", 7}, {"MMSOUT-SMTP", 3}};
    std::filesystem::create_directories(privateDir + "STATS");
    for (const auto& [name, value] : counters) {
      // One number for each day slot of the year, zero where nothing was counted.
      std::vector<uint32_t> slots(kDayCounterSlots, 0);
      // Fills today and up to 29 days before it, stopping at slot 0 so that early in the year the
      // index cannot go negative. Today gets the full value, earlier days half of it plus their
      // distance: SMSSUBMIT has 1250 today, 1250 / 2 + 1 = 626 yesterday and 654 in the oldest
      // slot.
      for (int back = 0; back < 30 && today - back >= 0; ++back)
        slots[static_cast<size_t>(today - back)] = back == 0 ? value : value / 2 + back;
      // The slots go out as raw 32-bit numbers in the machine's own byte order, hence four bytes
      // for each. The year in the name comes from the same clock reading as the slot, so the two
      // agree even if the year turns during the run.
      std::ofstream(privateDir + "STATS/" + name + "-" + std::to_string(now.year) + ".CTR",
                    std::ios::binary)
          .write(reinterpret_cast<const char*>(slots.data()),
                 static_cast<std::streamsize>(slots.size() * 4));
    }
  }
  // Declared at the level of main, not in a block, so that the status block is still open when the
  // Status page is drawn.
  SharedBlock gatewayBlock;
  CreateServiceStatusBlock(kGatewayStatusBlockBase, gatewayBlock);
  // Creating the block can fail, and its bytes may be touched just when it is open. The run then
  // continues without the listening flag.
  if (gatewayBlock.IsOpen()) gatewayBlock.Bytes()[kGatewayStatusSmppListening] = 1;
  std::filesystem::create_directories(privateDir + "SMPPData/ActiveUsers");
  // A link counter of this year with a few days counted.
  {
    const int year = GetClockLocalTime().year;
    std::ofstream counter(GetNamedCounterPath(kLink, year), std::ios::binary);
    // Writes the first 40 slots of the year whatever today's date is. Every third slot, starting
    // with 0, is empty and the others rise by 7 a slot: slot 1 holds 107, slot 2 holds 114, slot 3
    // holds 0 and slot 38 holds 366.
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
      // Padding to five digits, user00000 to user09999, makes the order of the names as text the
      // same as their order as numbers.
      std::snprintf(name, sizeof name, "user%05d", i);
      account.SetAccountName(name);
      account.SetFullName(std::string("Customer ") + std::to_string(i));
      users.write(reinterpret_cast<const char*>(account.bytes.data()),
                  static_cast<std::streamsize>(account.bytes.size()));
    }
  }
  // The Web page's address lists and login, the SMPP server's options.
  IniFileWriteProfileBatch(tolva::Program().gatewayIniPath.c_str(),
                           {{"TOLVA", "AdminPassword", ScramblePassword(GetPasswordKey(), "admin")},
                            {"IPRestrictions", "Allowed1", "10.0.*.*"},
                            {"IPRestrictions", "Allowed2", "192.0.2.10"},
                            {"IPRestrictions", "Blocked1", "203.0.113.*"},
                            {"SMPP", "UseTLV", "Yes"},
                            {"SMPP", "SMSCCharset", "iso-8859-1"}});
  // The viewers' queues: outbound messages over the queue directory and a
  // route directory, some of them retried; received SMS; received MMS with
  // a text part and a picture.
  for (int i = 0; i < 40; ++i) {
    // Every fourth message, 10 of the 40, goes to the route directory, whose name is kLink with
    // the colon turned into a hyphen. The rest lie directly in Q.
    const std::string dir = home + (i % 4 == 0 ? "Q/SMPP - smsc.example.net-2775/" : "Q/");
    std::filesystem::create_directories(dir);
    char name[32];
    // The step of 37 gives each message its own number: 0005A000.REQ, then 0005A025.REQ, and so
    // on.
    std::snprintf(name, sizeof name, "%08X.REQ", 0x5A000 + i * 37);
    // Adding to 10000 keeps the tail of the number at five digits, so message 1 goes to
    // +447700910013. Every fifth message has a retry section; since message 0 lies in the route
    // directory and message 5 in Q, both places show retried ones.
    std::ofstream(dir + name) << "[SMS]\r\nPhoneNumber=+4477009" << 10000 + i * 13
                              << "\r\nSubmitUser=" << (i % 3 == 0 ? "shop" : "alerts")
                              << "\r\nData=Order " << i << " has shipped\r\n"
                              << (i % 5 == 0 ? "[ErrorDetail]\r\nRetryCount=2\r\n"
                                               "LastErrorInfo=SMSC busy (0x58)\r\n"
                                             : "");
  }
  std::filesystem::create_directories(home + "SMS-IN");
  // The first words of the first three texts are the keywords of the ReceiveSMSCommand entries in
  // the fixture ini, and the last text matches none of them.
  const char* received[][3] = {{"+447700900111", "HELP", "Queued"},
                               {"+447700900222", "WEATHER London", ""},
                               {"+447700900333", "ORDER 4711 two boxes", ""},
                               {"+33612345678", "Merci beaucoup", ""}};
  for (int i = 0; i < 4; ++i) {
    // The first message becomes 7000.IN and the others 7001.SMS to 7003.SMS, so both extensions
    // occur in the directory.
    std::ofstream(home + "SMS-IN/" + std::to_string(7000 + i) + (i == 0 ? ".IN" : ".SMS"))
        << "[SMS-IN]\r\nSender=" << received[i][0] << "\r\nPhoneNumber=+447700900000\r\n"
        << "Data=" << received[i][1] << "\r\n";
  }
  const std::string mmsDir = home + "MMS-IN/";
  std::filesystem::create_directories(mmsDir + "0000B001");
  // The header names its two parts with a backslash after the directory, while the files
  // themselves are written with a slash below. Directory and file names must match on both sides
  // for the parts to be found.
  std::ofstream(mmsDir + "0000B001.hdr")
      << "X-Mms-Message-Type: m-retrieve-conf\r\nX-Mms-Transaction-Id: T0001\r\n"
         "From: +447700900111/TYPE=PLMN\r\nTo: +447700900000/TYPE=PLMN\r\n"
         "Subject: Holiday pictures\r\nContent-Type: application/vnd.wap.multipart.related\r\n"
         "X-Quormedia-Content-Location: 0000B001\\note.txt;text/plain;charset=utf-8\r\n"
         "X-Quormedia-Content-Location: 0000B001\\beach.bmp;image/bmp\r\n";
  std::ofstream(mmsDir + "0000B001/note.txt") << "Greetings from the beach!\n";
  {
    // A 96 x 64 picture: a sky over sand.
    const int w = 96, h = 64, row = w * 3;
    // The 54 bytes are the 14-byte file header and the 40-byte info header. A BMP row must fill a
    // multiple of four bytes; 96 * 3 = 288 does, so no padding is written. Another width may need
    // some. The total is 54 + 288 * 64 = 18486 bytes.
    std::vector<unsigned char> bmp(54 + static_cast<size_t>(row * h));
    // BMP numbers are little-endian whatever the machine, so the value is stored byte by byte: the
    // size 18486 becomes 36 48 00 00 in hex.
    auto put32 = [&bmp](size_t at, uint32_t v) {
      for (int b = 0; b < 4; ++b)
        bmp[at + static_cast<size_t>(b)] = static_cast<unsigned char>(v >> (8 * b));
    };
    bmp[0] = 'B';
    bmp[1] = 'M';
    put32(2, static_cast<uint32_t>(bmp.size()));
    // Offset of the pixels from the start of the file, followed by the size of the info header.
    // Fields not set here stay zero from the vector, which for the compression field means plain
    // uncompressed pixels.
    put32(10, 54);
    put32(14, 40);
    put32(18, w);
    // A positive height means that the first row stored is the bottom one, which is why low values
    // of y are sand.
    put32(22, h);
    // One colour plane and 24 bits a pixel. Both are 16-bit fields, and writing the low byte is
    // enough as the high one is already zero.
    bmp[26] = 1;
    bmp[28] = 24;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        unsigned char* p = &bmp[54 + static_cast<size_t>(y * row + x * 3)];
        const bool sand = y < h / 3;  // rows run bottom up
        // Pixels are stored blue, green, red. The sky covers y from 21 to 63, so blue runs from
        // 210 to 231 and green from 161 to 203, and neither passes 255.
        p[0] = sand ? 120 : static_cast<unsigned char>(200 + y / 2);
        p[1] = sand ? 200 : static_cast<unsigned char>(140 + y);
        p[2] = sand ? 230 : 90;
      }
    }
    std::ofstream(mmsDir + "0000B001/beach.bmp", std::ios::binary)
        .write(reinterpret_cast<const char*>(bmp.data()), static_cast<std::streamsize>(bmp.size()));
  }
  // This message has a header but no directory of parts, in contrast to the one above.
  std::ofstream(mmsDir + "0000B002.hdr") << "From: +33612345678/TYPE=PLMN\r\n"
                                            "To: +447700900000/TYPE=PLMN\r\nSubject: Menu\r\n";
  // The bound clients' flags, held open as the gateway holds them.
  std::vector<std::unique_ptr<SharedFile>> flags;
  for (const char* name : {"10.0.0.7-40112-T-shop.FLG", "10.0.0.7-40113-T-shop.FLG",
                           "10.0.0.8-40200-R-shop.FLG", "10.0.0.9-40544-R-alerts.FLG"}) {
    // The vector holds pointers so that a SharedFile keeps its address when the vector grows while
    // files are already open.
    flags.push_back(std::make_unique<SharedFile>());
    OpenShared(privateDir + "SMPPData/ActiveUsers/" + name, kAccessRead | kAccessWrite, kShareRead,
               Disposition::kOpenAlways, *flags.back());
  }
  std::unique_ptr<ui::Backend> backend = ui::MakeQtBackend(argc, argv);
  // Without a display the run ends here, with the fixture home already written but no picture.
  if (!backend) {
    std::fputs("tolva-screenshots: no display\n", stderr);
    return 1;
  }
  // The pointer is borrowed: backend remains the owner and must not be reset while it is set as
  // the interface.
  ui::SetUi(backend.get());
  // Reads the fixture ini. StatusDialogEnabled is not set there and defaults to Yes, so the first
  // tab, titled Service, uses the Status template. The number of pages can vary, as Ardent adds
  // its own when it is bound.
  ui::SheetSpec sheet = tolva::BuildSheet();
  // The TLS page is in the pictures whether or not Corvin is beside us.
  bool hasTls = false;
  for (const auto& p : sheet.pages) hasTls = hasTls || p.tabTitle == "SSL/TLS";
  if (!hasTls) {
    // Goes in as the second tab, which is always a valid position because BuildSheet puts a first
    // page in without condition. BuildSheet itself would place this page just before Debug.
    sheet.pages.insert(sheet.pages.begin() + 1,
                       {"SSL/TLS", &tolva::kSslTemplate, tolva::SSLPageDlgProc()});
  }
  int written = 0;
  for (size_t i = 0; i < sheet.pages.size(); ++i) {
    // The slash in the title "SSL/TLS" would be taken as a directory in the file name, so that
    // page is renamed. Other titles are just lower-cased, blanks included: "SMS Users" gives
    // "page-sms users.png".
    std::string name = sheet.pages[i].tabTitle == "SSL/TLS" ? "tls" : sheet.pages[i].tabTitle;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold in a title with non-ASCII bytes.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A grab that succeeds has to add exactly one, since the total is compared with a fixed number
    // of pictures at the end.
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
  // Passed to the dialog by address, so it has to outlive the grab. It names a link the fixture
  // already has as Modem2.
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
  // Each of these dialogs gets the name of a link whose keys were written to the fixture ini. A
  // name that differs from the section there would leave the dialog without those values.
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
    // Stored after the sheet's pages were grabbed, so the SMS Users picture shows the 10,000
    // generated accounts without this one. Moving the block up would change that picture.
    StoreSmsAccountRecord(record);
    tolva::CreateCreditFile("shop");
    tolva::AdjustCreditFile("shop", -1234500, false);
    written += ui::GrabTemplate(tolva::kEditUserTemplate, tolva::EditUserDlgProc(&record, nullptr),
                                out + "/dialog-edit-user.png");
  }
  written += ui::GrabTemplate(tolva::kLogFilesTemplate, tolva::LogFilesDlgProc(),
                              out + "/dialog-log-files.png");
  // The sheet above shows the Status template under the Service title, so the plain page is
  // grabbed on its own and gets a different file name.
  written += ui::GrabTemplate(tolva::kServiceTemplate, tolva::ServicePageDlgProc(),
                              out + "/page-service-plain.png");
  // The viewers and the SMPP server's dialogs.
  int viewerShots = 0;
  viewerShots += ui::GrabTemplate(tolva::OutboundQueueTemplate(), tolva::OutboundQueueDlgProc(),
                                  out + "/dialog-outbound-queue.png");
  viewerShots += ui::GrabTemplate(tolva::ReceivedSMSTemplate(), tolva::ReceivedSMSDlgProc(),
                                  out + "/dialog-received-sms.png");
  viewerShots += ui::GrabTemplate(tolva::ReceivedMMSTemplate(), tolva::ReceivedMMSDlgProc(),
                                  out + "/dialog-received-mms.png");
  viewerShots += ui::GrabTemplate(tolva::kMmsDetailsTemplate,
                                  tolva::MMSDetailsDlgProc(mmsDir + "0000B001.hdr"),
                                  out + "/dialog-mms-details.png");
  viewerShots += ui::GrabTemplate(tolva::kImageViewTemplate,
                                  tolva::ImageViewDlgProc(mmsDir + "0000B001/beach.bmp"),
                                  out + "/dialog-mms-picture.png");
  viewerShots += ui::GrabTemplate(tolva::kSmppServerTemplate, tolva::SMPPServerOptionsDlgProc(),
                                  out + "/dialog-smpp-server.png");
  {
    // With "shop" chosen, as a person looks at it.
    ui::DialogProc clients = tolva::SMPPClientsDlgProc();
    // The dialog's own handler is wrapped and still receives every message first. At kInitDialog
    // the list has to be filled before a row can be chosen, so the selection follows that call.
    // The selection notice is then passed on by hand, and the result returned remains that of the
    // first call.
    viewerShots += ui::GrabTemplate(
        tolva::kSmppClientsTemplate,
        [clients](ui::Dialog& dialog, ui::Message message, int id, intptr_t param) -> intptr_t {
          const intptr_t result = clients(dialog, message, id, param);
          if (message == ui::kInitDialog) {
            // The row is chosen by position, not by name. It depends on the accounts in the .FLG
            // names above, so another account there may move "shop" to a different row.
            dialog.ListSelect(102, 1);
            clients(dialog, ui::kCommand, 102, ui::kSelChange);
          }
          return result;
        },
        out + "/dialog-smpp-clients.png");
  }
  written += viewerShots;
  // Releases the flag files, which had to stay open until the clients dialog was grabbed.
  flags.clear();
  if (master >= 0) close(master);
  std::printf("%d screenshots in %s\n", written, out.c_str());
  // Taken out while the managers still exist, as they are destroyed when main returns.
  tolva::SetServiceManagerForTests(nullptr);
  SetMirelServiceManagerForTests(nullptr);
  // The borrowed pointer is cleared before its backend is destroyed, and Qt is ended last, after
  // the backend that uses it. RunProgram detaches its windows before destroying them in the same
  // way.
  ui::SetUi(nullptr);
  backend.reset();
  ui::EndQt();
  // Beyond the sheet's pages the sum follows the groups above: 9 dialogs and boxes up to the MMS
  // settings, 7 link dialogs, 3 for the user, log files and plain Service page, and 7 viewers.
  // With a sheet of 7 pages that makes 33. Adding or dropping a grab means changing its group's
  // number here, or the run reports failure.
  return written == static_cast<int>(sheet.pages.size()) + 9 + 7 + 3 + 7 ? 0 : 1;
}

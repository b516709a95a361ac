// The Service and Debug pages, the event log, alert and statistics dialogs
// driven through the fake backend on fixture files in a test home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/tolva/templates.h"
#include "config/tolva/tolva.h"
#include "config/tolva/tolva_testing.h"
#include "config/ui/fake_ui.h"
#include "core/base/day_counters.h"
#include "core/base/status_block.h"
#include "outside/ardent/ardent_testing.h"
#include "outside/halden/halden.h"
#include "platform/event_log.h"
#include "platform/service_manager.h"
#include "platform/shared_memory.h"
#include "testing/fake_clock.h"
#include "testing/test_home.h"

namespace {

// Reads in binary, so line ends and a byte order mark are compared as they are on disk. A file
// that does not exist gives an empty string.
std::string ReadRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Shows whether a file was written at all, even with the same bytes: replacing it by another file
// changes the inode, and writing it in place changes the time.
struct Stamp {
  ino_t inode = 0;
  timespec modified{};
};
Stamp StampOf(const std::string& path) {
  // Starts out zeroed, so the result is defined even if the call fails.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return {st.st_ino, st.st_mtim};
}
// The nanoseconds must be compared too, as a rewrite within the same second would otherwise go
// unnoticed.
bool SameStamp(const Stamp& a, const Stamp& b) {
  return a.inode == b.inode && a.modified.tv_sec == b.modified.tv_sec &&
         a.modified.tv_nsec == b.modified.tv_nsec;
}

class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTestHome("tolva-pages");
    ASSERT_FALSE(dir_.empty());
    // home_ ends in a slash so that file names can be appended directly, while dir_ stays as it
    // was made and is what TearDown removes.
    home_ = dir_ + "/";
    tolva::StartUp();
    // These flags live in the process-wide program state, and several tests check them or set
    // them, so a value from an earlier test must not carry over.
    tolva::Program().changesPending = false;
    tolva::Program().changesApplied = false;
    ui::SetUi(&backend_);
    tolva::SetServiceManagerForTests(&manager_);
    tolva::SetSleepForTests([](uint32_t) {});
    tolva::SetGatewayStatusBlockBaseForTests("QUOR_TEST_PAGES_ShMem");
    EnableEventLogSyslog(0);
  }
  void TearDown() override {
    tolva::SetServiceManagerForTests(nullptr);
    tolva::SetSleepForTests(nullptr);
    tolva::SetGatewayStatusBlockBaseForTests("");
    // The statistics test installs a fake clock and does not take it away itself, so this is where
    // the real time comes back for later tests.
    SetClockForTests(nullptr);
    ui::SetUi(nullptr);
    RemoveTestHome(dir_);
  }
  // The page alone in a sheet of its own.
  void RunPage(const ui::DialogTemplate& t, ui::DialogProc proc,
               const std::function<void(ui::FakeSheet&)>& body) {
    // PropertySheet runs the body while the sheet is open, so it must be stored first. By the time
    // RunPage returns the sheet has ended, and the caller can check the files left behind.
    backend_.onSheet = body;
    backend_.PropertySheet(ui::SheetSpec{"Sheet", {{"Page", &t, std::move(proc)}}});
  }

  std::string dir_, home_;
  ui::FakeBackend backend_;
  FakeServiceManager manager_;
};

TEST_F(PagesTest, DebugPageLoadsFixturesAndAppliesOnlyWhatChanged) {
  // The two fixtures differ on purpose: one has a byte order mark, CRLF and an unknown key, the
  // other bare line feeds, an indented lower-case key and odd spacing. All of this has to survive
  // an edit.
  const std::string tolvaIni =
      "\xEF\xBB\xBF; gateway\r\n[TOLVA]\r\nWebPort = 8800\r\nDebug=1\r\nUnknown=x\r\n";
  const std::string mirelIni = "[MIREL]\n; relay\n  debug =  On  \nWebPort=8080\n";
  std::ofstream(home_ + "TOLVA.INI", std::ios::binary) << tolvaIni;
  std::ofstream(home_ + "MIREL.INI", std::ios::binary) << mirelIni;
  const Stamp tolvaBefore = StampOf(home_ + "TOLVA.INI");
  const Stamp mirelBefore = StampOf(home_ + "MIREL.INI");
  // Puts a gap between the fixtures' times and any later write, so that a rewrite cannot end up
  // with the same time stamp.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  RunPage(tolva::kDebugTemplate, tolva::DebugLogPageDlgProc(), [&](ui::FakeSheet& sheet) {
    ui::FakeDialog& page = *sheet.Active();
    EXPECT_TRUE(page.IsChecked(113));   // "1"
    EXPECT_FALSE(page.IsChecked(114));  // "On" is no yes
    EXPECT_FALSE(page.IsChecked(115));  // LUSK.INI absent
    EXPECT_EQ(page.TimerPeriod(1), 5000u);
    // View buttons follow the logs' existence at each tick.
    EXPECT_FALSE(page.IsEnabled(151));
    // Creating the log does not enable the button by itself; the page looks again only when its
    // timer fires. The other log is still absent, so button 152 stays grey.
    std::ofstream(HaldenDirectory(GetDebugLogDirectory) + "SMSDEBUG.LOG") << "x";
    EXPECT_TRUE(page.Tick(1));
    EXPECT_TRUE(page.IsEnabled(151));
    EXPECT_FALSE(page.IsEnabled(152));
    // View shows the log in the program's own read-only viewer.
    backend_.onDialog["DIALOG_LOGVIEW"] = [&](ui::FakeDialog& viewer) {
      EXPECT_EQ(viewer.GetText(101), "x");
      viewer.Click(ui::kIdOk);
    };
    page.Click(151);
    EXPECT_EQ(backend_.dialogsOpened.back(), "DIALOG_LOGVIEW");
    // Apply without edits writes nothing.
    EXPECT_TRUE(sheet.PressApply());
    // Equal contents would not be enough here: the stamps show that Apply left both files alone,
    // and the next check that it did not create the absent LUSK.INI.
    EXPECT_TRUE(SameStamp(StampOf(home_ + "TOLVA.INI"), tolvaBefore));
    EXPECT_TRUE(SameStamp(StampOf(home_ + "MIREL.INI"), mirelBefore));
    EXPECT_FALSE(std::filesystem::exists(home_ + "LUSK.INI"));
    // Edits: the gateway's key deleted, the relay's set; other lines stay.
    page.Click(113);
    // The first click unticks the gateway's box, which removes its Debug line. This one ticks the
    // relay's, whose "On" had been read as no, and turns it into "Yes".
    page.Click(114);
    EXPECT_TRUE(tolva::Program().changesPending);
    EXPECT_TRUE(sheet.Core().ApplyEnabled());
    // Cancel asks, and No keeps the sheet open.
    backend_.Answer(ui::kAnswerNo);
    // With No as the answer the press is refused and the edits are kept, so the OK below still has
    // something to save.
    EXPECT_FALSE(sheet.PressCancel());
    EXPECT_EQ(backend_.boxes.back().text, "Exit without saving configuration changes?");
    EXPECT_EQ(backend_.boxes.back().flags, ui::kMbIconQuestion | ui::kMbYesNoCancel);
    EXPECT_TRUE(sheet.PressOk());
  });
  EXPECT_EQ(ReadRaw(home_ + "TOLVA.INI"),
            "\xEF\xBB\xBF; gateway\r\n[TOLVA]\r\nWebPort = 8800\r\nUnknown=x\r\n");
  // Only the value has changed. The key's case, its indentation, the two spaces after the equals
  // sign and the bare line feeds are as before.
  EXPECT_EQ(ReadRaw(home_ + "MIREL.INI"), "[MIREL]\n; relay\n  debug =  Yes  \nWebPort=8080\n");
  // This page does not ask for a restart of its own.
  EXPECT_FALSE(tolva::Program().changesApplied);
}

TEST_F(PagesTest, AlertDialogKeysAndRules) {
  std::ofstream(home_ + "TOLVA.INI")
      << "[TOLVA]\r\nAlertEMailRecip=ops@example.net\r\nAlertEMailSender=gw@example.net\r\n"
         "AlertEMailSendWarning=No\r\nAlertEMailQueueSize=abc\r\n";
  backend_.onDialog["DIALOG_ALERT"] = [&](ui::FakeDialog& d) {
    // The main box has no key of its own: it is ticked because a recipient is stored, and
    // unticking it later removes that recipient.
    EXPECT_TRUE(d.IsChecked(101));
    EXPECT_EQ(d.GetText(103), "ops@example.net");
    EXPECT_TRUE(d.IsChecked(106));   // absent: yes
    EXPECT_FALSE(d.IsChecked(107));  // "No"
    EXPECT_FALSE(d.IsChecked(109));  // not a number
    EXPECT_FALSE(d.IsEnabled(111));
    // The queue size alert needs warnings: ticked with it, kept by a box.
    d.Click(109);
    EXPECT_TRUE(d.IsChecked(107));
    EXPECT_TRUE(d.IsEnabled(111));
    // The queue size alert is still on, so this attempt to untick the warnings is undone and
    // explained in a box.
    d.Click(107);
    EXPECT_TRUE(d.IsChecked(107));
    EXPECT_EQ(backend_.boxes.back().text,
              "Warning alerts must be enabled to support queue size alerts");
    EXPECT_EQ(backend_.boxes.back().flags, ui::kMbIconWarning);
    d.Type(111, "250 messages");
    d.Click(106);  // informational off
    d.Click(101);  // alerts off: the recipient goes, the sender stays
    EXPECT_FALSE(d.IsEnabled(105));
    d.Click(ui::kIdOk);
  };
  EXPECT_EQ(backend_.DialogBox(tolva::kAlertTemplate, tolva::AlertsDlgProc(), nullptr), 1);
  // Options that are on by default are stored only when off. The warnings were ticked again, so
  // their "No" line disappears, while the informational alerts get one. The threshold keeps its
  // place in the file, with "250 messages" cut down to 250.
  EXPECT_EQ(ReadRaw(home_ + "TOLVA.INI"),
            "[TOLVA]\r\nAlertEMailSender=gw@example.net\r\nAlertEMailQueueSize=250\r\n"
            "AlertEMailSendInfo=No\r\n");
  // The threshold as the number it starts with; a cancelled dialog writes
  // nothing.
  backend_.onDialog["DIALOG_ALERT"] = [&](ui::FakeDialog& d) {
    // The second dialog reads back what the first one stored: no recipient, so alerts are off, and
    // a numeric threshold, so its box is now ticked.
    EXPECT_FALSE(d.IsChecked(101));
    EXPECT_TRUE(d.IsChecked(109));
    EXPECT_EQ(d.GetText(111), "250");
    d.Click(101);
    d.Type(103, "noc@example.net");
    d.Click(106);  // informational on again: the key goes
    d.Click(ui::kIdOk);
  };
  backend_.DialogBox(tolva::kAlertTemplate, tolva::AlertsDlgProc(), nullptr);
  char value[50] = "";
  IniFileGetProfileString((home_ + "TOLVA.INI").c_str(), "TOLVA", "AlertEMailQueueSize", "", value,
                          sizeof value);
  EXPECT_STREQ(value, "250");
  EXPECT_EQ(ReadRaw(home_ + "TOLVA.INI").find("AlertEMailSendInfo"), std::string::npos);
  EXPECT_NE(ReadRaw(home_ + "TOLVA.INI").find("AlertEMailRecip=noc@example.net"),
            std::string::npos);
  // A threshold of 0 deletes the key.
  backend_.onDialog["DIALOG_ALERT"] = [&](ui::FakeDialog& d) {
    d.Type(111, "0");
    d.Click(ui::kIdOk);
  };
  backend_.DialogBox(tolva::kAlertTemplate, tolva::AlertsDlgProc(), nullptr);
  EXPECT_EQ(ReadRaw(home_ + "TOLVA.INI").find("AlertEMailQueueSize"), std::string::npos);
  // The key is put back so that the cancelled dialog has something to lose. The same 0 that
  // deleted it after OK must leave it at 250 after Cancel.
  IniFileWriteProfileString((home_ + "TOLVA.INI").c_str(), "TOLVA", "AlertEMailQueueSize", "250");
  backend_.onDialog["DIALOG_ALERT"] = [&](ui::FakeDialog& d) {
    d.Type(111, "0");
    d.Click(ui::kIdCancel);
  };
  EXPECT_EQ(backend_.DialogBox(tolva::kAlertTemplate, tolva::AlertsDlgProc(), nullptr), 0);
  IniFileGetProfileString((home_ + "TOLVA.INI").c_str(), "TOLVA", "AlertEMailQueueSize", "", value,
                          sizeof value);
  EXPECT_STREQ(value, "250");
}

TEST_F(PagesTest, EventLogListsOurEntriesNewestFirstAndClears) {
  const std::string privateDir = HaldenDirectory(GetPrivateDataDirectory);
  // Three entries but only two of ours: the source name is compared without regard to case, so
  // "quorlink" belongs to the list and "OtherApp" does not.
  ReportEventLogEntry(privateDir, "Quorlink", kEventTypeInformation, "first");
  ReportEventLogEntry(privateDir, "OtherApp", kEventTypeError, "not ours");
  ReportEventLogEntry(privateDir, "quorlink", kEventTypeError, "second");
  backend_.onDialog["DIALOG_EVENT"] = [&](ui::FakeDialog& d) {
    ASSERT_EQ(d.ListCount(101), 2);
    EXPECT_NE(d.ListText(101, 0).find(" - Error: second"), std::string::npos);
    EXPECT_NE(d.ListText(101, 1).find(" - Info: first"), std::string::npos);
    // The time of writing is not known in advance, so only the length is compared. It fits if the
    // stamp has the 19 characters of the sample.
    EXPECT_EQ(d.ListText(101, 0).size(), std::string("2026-01-01 00:00:00 - Error: second").size());
    // New entries come at the next tick, on top; a full list says so.
    ReportEventLogEntry(privateDir, "Quorlink", kEventTypeWarning, "third");
    ReportEventLogEntry(privateDir, "Quorlink", kEventTypeWarning, "fourth");
    // The list holds two entries, so with a limit of three "third" still fits and "fourth" is
    // turned away with the box.
    d.SetListLimit(101, 3);
    EXPECT_TRUE(d.Tick(1));
    EXPECT_NE(d.ListText(101, 0).find("Warning: third"), std::string::npos);
    EXPECT_EQ(backend_.boxes.back().text,
              "Too many events.  Please use Windows Event Log viewer to view all events.");
    EXPECT_EQ(backend_.boxes.back().title, "Warning");
    EXPECT_EQ(backend_.boxes.back().flags, 0u);
    d.SetListLimit(101, 100);
    // With room again the next tick adds "fourth". The entry that did not fit must therefore not
    // be counted as shown, or the refresh would start behind it and lose it.
    EXPECT_TRUE(d.Tick(1));
    EXPECT_NE(d.ListText(101, 0).find("Warning: fourth"), std::string::npos);
    EXPECT_EQ(d.ListCount(101), 4);
    // Clear: asked, then empty.
    backend_.Answer(ui::kAnswerYes);
    d.Click(102);
    EXPECT_EQ(d.ListCount(101), 0);
    EXPECT_EQ(backend_.boxes.back().flags, ui::kMbIconQuestion | ui::kMbYesNo);
    d.Click(ui::kIdOk);
  };
  EXPECT_EQ(backend_.DialogBox(tolva::kEventTemplate, tolva::EventLogDlgProc(), nullptr), 1);
  // Asks the log itself, since an empty list on the screen alone would not show that the entries
  // were cleared there.
  std::vector<EventLogRecord> left;
  EXPECT_EQ(ReadEventLogEntries(privateDir, 0, left), 0);
}

TEST_F(PagesTest, AnEventLogThatCannotBeReadIsReportedAtEveryRefresh) {
  // A directory in place of the log file: it opens, but does not read.
  const std::string privateDir = HaldenDirectory(GetPrivateDataDirectory);
  ASSERT_TRUE(std::filesystem::create_directories(privateDir + kEventLogFileName));
  backend_.onDialog["DIALOG_EVENT"] = [&](ui::FakeDialog& d) {
    // The first box appears while the dialog opens, before this body runs. The tick then adds a
    // second one, so the failure is neither shown only once nor does it stop the timer's work.
    ASSERT_EQ(backend_.boxes.size(), 1u);
    EXPECT_EQ(backend_.boxes[0].text, "Unable to open event log");
    EXPECT_EQ(backend_.boxes[0].flags, ui::kMbIconError);
    EXPECT_TRUE(d.Tick(1));
    ASSERT_EQ(backend_.boxes.size(), 2u);
    EXPECT_EQ(backend_.boxes[1].text, "Unable to open event log");
    EXPECT_EQ(d.ListCount(101), 0);
    d.Click(ui::kIdOk);
  };
  // Even without a readable log the dialog can be closed normally and returns 1.
  EXPECT_EQ(backend_.DialogBox(tolva::kEventTemplate, tolva::EventLogDlgProc(), nullptr), 1);
}

TEST_F(PagesTest, StatisticsLinesAndQuotaSums) {
  const std::string dir = home_ + "stats/";
  std::filesystem::create_directories(dir);
  // Writes a year's counter file: one 32-bit number per day, low byte first, so 5 becomes 05 00 00
  // 00. The default size of 1464 bytes is 366 slots of 4 bytes, enough for a leap year.
  auto write = [&](int year, std::vector<std::pair<int, uint32_t>> slots, size_t bytes = 1464) {
    std::string data(bytes, '\0');
    for (auto [slot, n] : slots) {
      for (int i = 0; i < 4; ++i)
        data[static_cast<size_t>(slot * 4 + i)] = static_cast<char>(n >> (8 * i));
    }
    std::ofstream(dir + std::to_string(year) + ".CTR", std::ios::binary) << data;
  };
  // Slots count from zero at 1 January. In 2023 slot 31 is therefore 1 February and slot 364 is 31
  // December.
  write(2023, {{0, 5}, {31, 7}, {364, 2}});
  // Slot 59 comes after the 31 days of January and 28 of February. At 400 bytes the file ends
  // after 100 slots, and the days beyond count as empty.
  write(2024, {{59, 3}}, 400);  // 29 February of a leap year; a short file
  const auto lines =
      tolva::StatisticsLines([&](int year) { return dir + std::to_string(year) + ".CTR"; }, 2024);
  // Days without messages give no line. Each month with messages closes with its total before the
  // next one begins, and the years follow in ascending order.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "January 1, 2023\t5 messages", "   TOTAL - January 2023\t5 messages",
                       "February 1, 2023\t7 messages", "   TOTAL - February 2023\t7 messages",
                       "December 31, 2023\t2 messages", "   TOTAL - December 2023\t2 messages",
                       "February 29, 2024\t3 messages", "   TOTAL - February 2024\t3 messages"}));

  // The dialog over a link's counter of this year: two columns, the last
  // line selected.
  SetClockForTests(FakeNow);
  gFakeNow = Day(2024, 3, 1);
  {
    // The block closes the file, so its data is on disk before the dialog reads it.
    std::ofstream counter(GetNamedCounterPath("SMPP - h:1", 2024), std::ios::binary);
    // The first two days of January. They give one line each and a total of 3 + 4 = 7, three lines
    // in all, and the selection falls on index 2.
    const uint32_t slots[2] = {3, 4};
    counter.write(reinterpret_cast<const char*>(slots), sizeof slots);
  }
  backend_.onDialog["DIALOG_USERSTATS"] = [&](ui::FakeDialog& d) {
    ASSERT_EQ(d.ListCount(101), 3);
    EXPECT_EQ(d.ListShown(101, 0), "January 1, 2024\t3 messages");
    EXPECT_EQ(d.ListShown(101, 2), "   TOTAL - January 2024\t7 messages");
    EXPECT_EQ(d.ListSelection(101), 2);
    d.Click(ui::kIdOk);
  };
  tolva::ShowLinkStatistics(nullptr, "SMPP - h:1");
  EXPECT_EQ(backend_.dialogsOpened.back(), "DIALOG_USERSTATS");

  // The account's quota file: today and this month.
  const std::string quota = tolva::GetAccountDirectory("alice") + "2024.QTA";
  std::string data(1464, '\0');
  // Each count is below 256 and stored low byte first, so setting the first byte of the slot is
  // enough.
  data[59 * 4] = 4;   // 29 February
  data[58 * 4] = 1;   // 28 February
  data[365 * 4] = 9;  // 31 December
  data[364 * 4] = 2;  // 30 December
  std::ofstream(quota, std::ios::binary) << data;
  SetClockForTests(FakeNow);
  uint32_t today = 0, month = 0;
  gFakeNow = Day(2024, 2, 29);
  tolva::ReadAccountQuotaSums("alice", today, month);
  EXPECT_EQ(today, 4u);
  // The month runs up to and including today: 1 on the 28th and 4 on the 29th give 5. On 31
  // December it is 2 + 9 = 11, from slots 364 and 365, so the leap day must shift the later dates
  // by one.
  EXPECT_EQ(month, 5u);
  gFakeNow = Day(2024, 12, 31);
  tolva::ReadAccountQuotaSums("alice", today, month);
  EXPECT_EQ(today, 9u);
  EXPECT_EQ(month, 11u);
  gFakeNow = Day(2025, 1, 1);
  // There is no file for 2025. The variables still hold 9 and 11, so the call has to set them to
  // zero itself.
  tolva::ReadAccountQuotaSums("alice", today, month);
  EXPECT_EQ(today + month, 0u);
}

TEST_F(PagesTest, ServicePageFollowsTheServiceAndWarnsOnceOfTheWebPort) {
  SharedBlock block;
  // The block's name is built from the base that SetUp gave the program, so the page finds this
  // block and no other. It must exist before the page opens, because the warning is expected at
  // once.
  ASSERT_EQ(
      CreateSharedBlock(GetStatusBlockName("QUOR_TEST_PAGES_ShMem"), kStatusBlockBytes, block),
      kBlockCreated);
  // A single byte tells the page that the web port could not be used, which causes the error box
  // expected when the page opens.
  block.Bytes()[kGatewayStatusWebPortFailed] = 1;
  manager_.status = {true, false, ServiceState::kRunning};
  RunPage(tolva::kServiceTemplate, tolva::ServicePageDlgProc(), [&](ui::FakeSheet& sheet) {
    ui::FakeDialog& page = *sheet.Active();
    EXPECT_TRUE(page.IsChecked(tolva::kIdGatewayRunAsService));
    EXPECT_TRUE(page.IsEnabled(tolva::kIdGatewayStop));
    EXPECT_FALSE(page.IsEnabled(tolva::kIdGatewayStart));
    // Without the relay's service control the relay's row is greyed.
    EXPECT_FALSE(page.IsEnabled(tolva::kIdRelayLabel));
    EXPECT_FALSE(page.IsChecked(tolva::kIdRelayRunAsService));
    EXPECT_FALSE(page.IsEnabled(tolva::kIdRelayRunAsService));
    EXPECT_FALSE(page.IsEnabled(tolva::kIdRelayStart));
    EXPECT_EQ(page.TimerPeriod(1), 1000u);
    ASSERT_EQ(backend_.boxes.size(), 1u);
    EXPECT_EQ(backend_.boxes[0].flags, ui::kMbIconError);
    EXPECT_TRUE(backend_.boxes[0].owned);
    // A refresh asks the manager once (under systemd, one systemctl run).
    const int queries = manager_.queries;
    page.Tick(1);
    EXPECT_EQ(manager_.queries - queries, 1);
    // The failure byte is still set, yet the second refresh adds no box.
    EXPECT_EQ(backend_.boxes.size(), 1u);
    // Stop runs off the window thread.
    manager_.queriesToStop = 1;
    page.Click(tolva::kIdGatewayStop);
    // The click hands the stop to one blocking run, and once it is over the page already shows the
    // service as stopped.
    EXPECT_EQ(backend_.blockingRuns, 1);
    EXPECT_TRUE(page.IsEnabled(tolva::kIdGatewayStart));
    // Unticking asks, No keeps the service; the box follows the service.
    backend_.Answer(ui::kAnswerNo);
    page.Click(tolva::kIdGatewayRunAsService);
    EXPECT_EQ(backend_.boxes.back().title, "Remove Service");
    EXPECT_EQ(backend_.boxes.back().flags,
              ui::kMbDefButton2 | ui::kMbIconQuestion | ui::kMbYesNoCancel);
    // The click had unticked the box, so the page must tick it again after the No, since the
    // service is still installed.
    EXPECT_TRUE(page.IsChecked(tolva::kIdGatewayRunAsService));
    // Yes removes it.
    backend_.Answer(ui::kAnswerYes);
    page.Click(tolva::kIdGatewayRunAsService);
    EXPECT_FALSE(page.IsChecked(tolva::kIdGatewayRunAsService));
    // A service that is not installed cannot be started, so removing it greys the button as well.
    EXPECT_FALSE(page.IsEnabled(tolva::kIdGatewayStart));
    // Ticking with unsaved edits elsewhere asks to save first.
    tolva::Program().changesPending = true;
    backend_.Answer(ui::kAnswerNo);
    page.Click(tolva::kIdGatewayRunAsService);
    // Two boxes came up during this click: first the question, then the web-port message. The No
    // only declines the saving, as the service is installed all the same.
    EXPECT_EQ(backend_.boxes[backend_.boxes.size() - 2].text, "Save configuration changes?");
    // The web-port message may come again after the box was used.
    EXPECT_EQ(backend_.boxes.back().text.rfind("Gateway is not active.", 0), 0u);
    EXPECT_TRUE(page.IsChecked(tolva::kIdGatewayRunAsService));
    // Set back before the dialogs open and the sheet closes, so that the simulated edit has no
    // effect on them.
    tolva::Program().changesPending = false;
    // The event log and alerts open as modal dialogs.
    page.Click(tolva::kIdEventLog);
    page.Click(tolva::kIdManageAlerts);
    EXPECT_EQ(backend_.dialogsOpened, (std::vector<std::string>{"DIALOG_EVENT", "DIALOG_ALERT"}));
  });
  EXPECT_EQ(backend_.unscripted, 0);
}

// A relay that stands in for Ardent's service calls.
struct FakeRelay {
  // The table takes plain function pointers, which have no object to work on, so the state is
  // static. It outlives a test and has to be reset by the one that uses it.
  static inline bool installed = false;
  static inline bool running = false;
  static inline std::vector<std::string> calls;
  static int Install(int commandLine) {
    calls.push_back("install " + std::to_string(commandLine));
    // Sets the flag and returns it as 1, the value the page takes as success.
    return installed = true;
  }
  static int Remove(int commandLine) {
    calls.push_back("remove " + std::to_string(commandLine));
    // Removing also ends a running relay, so it can never be left active without being installed.
    installed = running = false;
    return 1;
  }
  static int Start(int commandLine) {
    calls.push_back("start " + std::to_string(commandLine));
    return running = true;
  }
  static int Stop(int commandLine) {
    calls.push_back("stop " + std::to_string(commandLine));
    running = false;
    return 1;
  }
  static int Installed() { return installed; }
  static int Active() { return running; }
  // Restart shares the function of Start, so a restart would be recorded as "start". The two state
  // queries record nothing, which keeps the list of calls down to actions.
  static tolva::ArdentLibrary Table() {
    tolva::ArdentLibrary table;
    table.InstallMirelService = Install;
    table.RemoveMirelService = Remove;
    table.StartMirelService = Start;
    table.StopMirelService = Stop;
    table.RestartMirelService = Start;
    table.IsMirelServiceInstalled = Installed;
    table.IsMirelServiceActive = Active;
    return table;
  }
};

TEST_F(PagesTest, RelayRowFollowsTheRelaysServiceControlNotTheFilesBesideTheProgram) {
  // The relay's program lies beside this one, but nothing controls it as
  // a service: not installed, and the row offers nothing.
  std::ofstream(home_ + "mirel") << "#!/bin/sh\n";
  SetMirelProgramDirectoryForTests(home_.c_str());
  // The first half rests on this: without a service control table the program file on disk must
  // make no difference.
  ASSERT_EQ(tolva::Program().ardent, nullptr);
  RunPage(tolva::kServiceTemplate, tolva::ServicePageDlgProc(), [&](ui::FakeSheet& sheet) {
    ui::FakeDialog& page = *sheet.Active();
    EXPECT_FALSE(page.IsChecked(tolva::kIdRelayRunAsService));
    for (int id : {tolva::kIdRelayLabel, tolva::kIdRelayRunAsService, tolva::kIdRelayStart,
                   tolva::kIdRelayStop}) {
      EXPECT_FALSE(page.IsEnabled(id)) << id;
    }
  });
  SetMirelProgramDirectoryForTests(nullptr);

  // With the service control the row works as the gateway's does.
  const tolva::ArdentLibrary relay = FakeRelay::Table();
  // The program keeps only the address of this local table, so the pointer is cleared after the
  // page has closed and before the test returns.
  tolva::Program().ardent = &relay;
  FakeRelay::installed = FakeRelay::running = false;
  FakeRelay::calls.clear();
  RunPage(tolva::kServiceTemplate, tolva::ServicePageDlgProc(), [&](ui::FakeSheet& sheet) {
    ui::FakeDialog& page = *sheet.Active();
    EXPECT_TRUE(page.IsEnabled(tolva::kIdRelayRunAsService));
    EXPECT_FALSE(page.IsEnabled(tolva::kIdRelayStart));
    // Installing asks no question, whereas the removal further down needs a Yes prepared for it.
    page.Click(tolva::kIdRelayRunAsService);
    EXPECT_TRUE(page.IsChecked(tolva::kIdRelayRunAsService));
    EXPECT_TRUE(page.IsEnabled(tolva::kIdRelayStart));
    page.Click(tolva::kIdRelayStart);
    EXPECT_TRUE(page.IsEnabled(tolva::kIdRelayStop));
    EXPECT_FALSE(page.IsEnabled(tolva::kIdRelayStart));
    backend_.Answer(ui::kAnswerYes);
    page.Click(tolva::kIdRelayRunAsService);
    EXPECT_EQ(backend_.boxes.back().title, "Remove Service");
    EXPECT_FALSE(page.IsChecked(tolva::kIdRelayRunAsService));
  });
  tolva::Program().ardent = nullptr;
  EXPECT_EQ(FakeRelay::calls, (std::vector<std::string>{"install 0", "start 0", "remove 0"}));
  // One run each for install, start and remove: each call to the relay goes through a blocking run
  // of its own.
  EXPECT_EQ(backend_.blockingRuns, 3);
  EXPECT_EQ(backend_.unscripted, 0);
}

TEST(SharedRoutines, YesTextFindTextAndQueueCount) {
  // Case does not matter, but the whole word has to match: "truest" begins with a yes and is none.
  // "On" is refused too, which is why the Debug page shows it as unticked.
  for (const char* yes : {"yes", "Y", "1", "true", "TRUE"})
    EXPECT_TRUE(tolva::IsYesText(yes)) << yes;
  for (const char* no : {"On", "", "no", "0", "truest"}) EXPECT_FALSE(tolva::IsYesText(no)) << no;
  EXPECT_EQ(tolva::FindTextNoCase("a -quiet b", "-QUIET"), 2u);
  EXPECT_EQ(tolva::FindTextNoCase("abc", "x"), std::string::npos);

  // This test has no fixture, so it makes its own home and removes it at the end. StartUp comes
  // after that, once the home exists.
  const std::string dir = MakeTestHome("tolva-queue");
  tolva::StartUp();
  const std::string queue = tolva::GetOutboundQueueDir();
  const std::string route = tolva::GetOutboundQueueDir("SMPP - host:2775");
  // The colon of the link name becomes a dash in the directory name. The call also has to create
  // the directory, since the files below are written straight into it.
  EXPECT_EQ(route, queue + "SMPP - host-2775/");
  for (int i = 0; i < 5; ++i) std::ofstream(queue + std::to_string(i) + ".REQ");
  for (int i = 0; i < 3; ++i) std::ofstream(route + std::to_string(i) + ".REQ");
  std::ofstream(queue + "note.TXT");
  // Five requests in the queue itself and three in the route's subdirectory. The text file is
  // skipped because of its extension.
  EXPECT_EQ(tolva::CountQueuedMessages(), 8u);

  // With the cached size on, the gauge stands for the gateway's own files
  // (the 8 above) and only the relay's subdirectories are counted on top.
  const std::string relay = tolva::GetOutboundQueueDir("MMSQ__alice");
  for (int i = 0; i < 2; ++i) std::ofstream(relay + std::to_string(i) + ".REQ");
  // Without the gauge every file is counted: 8 + 2 = 10.
  EXPECT_EQ(tolva::CountQueuedMessages(), 10u);
  const std::string stats = HaldenDirectory(GetPrivateDataDirectory) + "STATS/";
  ASSERT_TRUE(std::filesystem::create_directories(stats));
  std::string gauge(kDayCounterFileSize, '\0');
  // The low byte of the first slot, so the gauge reads 8.
  gauge[0] = 8;
  std::ofstream(stats + "SMSQSIZE.CTR", std::ios::binary) << gauge;
  std::ofstream(tolva::Program().gatewayIniPath, std::ios::app) << "[TOLVA]\r\nCacheQSize=Yes\r\n";
  // The total is again 10, now from the gauge's 8 plus the 2 files in the relay's subdirectory.
  // Counting the route's files on top as well would give 13.
  EXPECT_EQ(tolva::CountQueuedMessages(), 10u);

  // [TOLVA] QDir and UsersDir move the queue and the accounts elsewhere.
  const std::string moved = dir + "/elsewhere";
  ASSERT_TRUE(std::filesystem::create_directories(moved));
  // Appended without a heading, as [TOLVA] is still the last section in the file. The calls below
  // must see the new paths without another StartUp.
  std::ofstream(tolva::Program().gatewayIniPath, std::ios::app)
      << "QDir=" << moved << "\r\nUsersDir=" << moved << "/users\r\n";
  EXPECT_EQ(tolva::GetOutboundQueueDir(), moved + "/");
  EXPECT_EQ(tolva::GetAccountDirectory("bob"), moved + "/users/bob/");
  // Asking for an account's directory also creates it, including the "users" level above, which
  // did not exist before.
  EXPECT_TRUE(std::filesystem::is_directory(moved + "/users/bob"));
  RemoveTestHome(dir);
}

}  // namespace

// The 2-Way page over the fake backend on a fixture "TOLVA.INI": what it
// loads, what Add accepts (a program command checked as the gateway splits
// and runs it), and that Apply writes only the page's keys and Cancel
// nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/tolva/tolva.h"
#include "config/ui/fake_ui.h"
#include "outside/halden/halden.h"
#include "testing/test_home.h"

namespace {

// Control ids on the page. The tests reach the controls only by these numbers, so they have to
// agree with tolva::kTwoWayTemplate.
constexpr int kReceiveSms = 201;
constexpr int kViewSms = 202;
constexpr int kTable = 204;
constexpr int kEdit = 205;
constexpr int kRemove = 206;
constexpr int kCharset = 208;
constexpr int kPrefix = 211;
constexpr int kNumbers = 213;
constexpr int kCommand = 215;
constexpr int kResponse = 216;
constexpr int kAdd = 217;
constexpr int kReceiveMms = 219;
constexpr int kViewMms = 220;
constexpr int kMmsDir = 222;

// Reads in binary so that a comparison covers the "\r\n" line ends too. A file that cannot be
// opened gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives each test its own home directory and fake backend. A test writes its "TOLVA.INI" with Ini,
// drives the page inside RunPage, and afterwards reads the file back with Key or ReadAll.
class TwoWayPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTestHome("tolva-twoway");
    ASSERT_FALSE(dir_.empty());
    home_ = dir_ + "/";
    tolva::StartUp();
    // Program() outlives a single test, so the flags these tests read or change are set to known
    // values here.
    tolva::Program().changesPending = false;
    tolva::Program().changesApplied = false;
    tolva::Program().statusDialogEnabled = true;
    ui::SetUi(&backend_);
  }
  void TearDown() override {
    // FixturesLoadIntoTheControls turns this off; it is put back even when that test stops early.
    tolva::Program().statusDialogEnabled = true;
    // The backend is a member of the fixture and dies with it, so the global pointer is dropped
    // first.
    ui::SetUi(nullptr);
    RemoveTestHome(dir_);
  }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is on disk before a page opens.
  void Ini(const std::string& text) { std::ofstream(home_ + "TOLVA.INI") << text; }
  // Reads one key of [TOLVA] with "\x01" as the default, so that a missing key can be told from
  // one that is present but empty.
  std::string Key(const std::string& key) {
    char value[4096] = "";
    IniFileGetProfileString((home_ + "TOLVA.INI").c_str(), "TOLVA", key.c_str(), "\x01", value,
                            sizeof value);
    return value;
  }
  // Has to stay equal to the default that Key passes.
  static constexpr const char* kAbsent = "\x01";
  // Opens a sheet with just this page and runs the body while it is open. The handler holds the
  // body by reference, so it is good only during this call; each call sets a new one before
  // PropertySheet.
  void RunPage(const std::function<void(ui::FakeDialog&, ui::FakeSheet&)>& body) {
    backend_.onSheet = [&](ui::FakeSheet& sheet) { body(*sheet.Active(), sheet); };
    backend_.PropertySheet(
        ui::SheetSpec{"Sheet", {{"2-Way", &tolva::kTwoWayTemplate, tolva::TwoWayPageDlgProc()}}});
  }
  // The list in the order shown. An entry is prefix, command and Yes or No for the response,
  // parted by tabs, with the numbers as a fourth column only when there are some.
  std::vector<std::string> Entries(ui::FakeDialog& page) {
    std::vector<std::string> entries;
    for (int i = 0; i < page.ListCount(kTable); ++i) entries.push_back(page.ListText(kTable, i));
    return entries;
  }
  // Types a command and adds it.
  void AddCommand(ui::FakeDialog& page, const std::string& prefix, const std::string& command,
                  bool response = false, const std::string& numbers = "") {
    // All the fields are typed, empty ones too, so that nothing left by a refused command or an
    // Edit gets into this one.
    page.Type(kPrefix, prefix);
    page.Type(kNumbers, numbers);
    page.Type(kCommand, command);
    // A click toggles the box, so it is clicked only when its state differs from the one wanted.
    if (page.IsChecked(kResponse) != response) page.Click(kResponse);
    page.Click(kAdd);
  }

  std::string dir_, home_;
  ui::FakeBackend backend_;
};

TEST_F(TwoWayPageTest, FixturesLoadIntoTheControls) {
  // The numbering is the point here: the missing 2 and 4 to 201 do not stop the loading, so 202
  // and 203 are read, but the missing 204 does, so 205 is not.
  Ini("[TOLVA]\r\nReceiveSMS=Yes\r\nReceiveMMS=1\r\nMMSDir=/srv/mms\r\n"
      "ReceiveSMSCharset=ISO-8859-1\r\n"
      "ReceiveSMSCommand1=WEATHER\thttp://example.net/w?t=@@SMS@@\tYes\r\n"
      "ReceiveSMSCommand3=HELP reply.exe Yes\r\n"
      "ReceiveSMSCommand202=BAL\t/usr/bin/balance @@SENDER@@\tNo\t+4477*\r\n"
      "ReceiveSMSCommand203=AAA\t/bin/true @@SMS@@\tNo\r\n"
      "ReceiveSMSCommand205=ZZZ\t/bin/true @@SMS@@\tNo\r\n");
  RunPage([&](ui::FakeDialog& page, ui::FakeSheet&) {
    EXPECT_TRUE(page.IsChecked(kReceiveSms));
    EXPECT_TRUE(page.IsChecked(kReceiveMms));
    EXPECT_EQ(page.GetText(kMmsDir), "/srv/mms");
    // The file has the name in capitals; the page shows it in small letters.
    EXPECT_EQ(page.GetText(kCharset), "iso-8859-1");
    EXPECT_EQ(page.ListText(kCharset, 0), "(default)");
    // Sorted; the old blank-separated form mended; 205 is past the gap.
    EXPECT_EQ(Entries(page), (std::vector<std::string>{
                                 "AAA\t/bin/true @@SMS@@\tNo",
                                 "BAL\t/usr/bin/balance @@SENDER@@\tNo\t+4477*",
                                 "HELP\treply.exe\tYes",
                                 "WEATHER\thttp://example.net/w?t=@@SMS@@\tYes",
                             }));
    EXPECT_EQ(page.ListSelection(kTable), 0);
    EXPECT_TRUE(page.IsEnabled(kMmsDir));
    EXPECT_TRUE(page.IsShown(kViewSms));
    // Edit fills the fields from the entry.
    page.ListSelect(kTable, 1);
    // Index 1 is BAL because the list is sorted, although its key is number 202.
    page.Click(kEdit);
    EXPECT_EQ(page.GetText(kPrefix), "BAL");
    EXPECT_EQ(page.GetText(kCommand), "/usr/bin/balance @@SENDER@@");
    EXPECT_EQ(page.GetText(kNumbers), "+4477*");
    EXPECT_FALSE(page.IsChecked(kResponse));
    // Neither loading nor Edit counts as a change.
    EXPECT_EQ(page.ChangedCount(), 0);
  });

  // Off: the commands and the directory are disabled, the MMS box is not
  // read, and without the Status page the viewer buttons are hidden.
  Ini("[TOLVA]\r\nReceiveSMS=No\r\nReceiveMMS=Yes\r\n");
  // Set before the page opens, since it decides which buttons are shown.
  tolva::Program().statusDialogEnabled = false;
  RunPage([&](ui::FakeDialog& page, ui::FakeSheet&) {
    EXPECT_FALSE(page.IsChecked(kReceiveMms));
    EXPECT_FALSE(page.IsEnabled(kTable));
    EXPECT_FALSE(page.IsEnabled(kReceiveMms));
    EXPECT_FALSE(page.IsEnabled(kMmsDir));
    EXPECT_EQ(page.GetText(kCharset), "utf-8");
    EXPECT_FALSE(page.IsShown(kViewSms));
    EXPECT_FALSE(page.IsShown(kViewMms));
  });
}

TEST_F(TwoWayPageTest, AddChecksTheCommandAsTheGatewayRunsIt) {
  // The blank in the directory name matters: a path without its closing quote is split there.
  const std::string bin = home_ + "bin dir/";
  std::filesystem::create_directories(bin);
  // Written without execute permission, and still the command naming it is accepted.
  std::ofstream(bin + "reply.EXE") << "#!/bin/sh\n";
  std::ofstream(bin + "plain") << "#!/bin/sh\n";
  chmod((bin + "plain").c_str(), 0755);
  Ini("[TOLVA]\r\nReceiveSMS=Yes\r\n");
  // One command and its expected outcome. For the lone-quote row, the quote is dropped, the rest
  // splits at the blank in "bin dir", and the program becomes home_ + "bin"; having no extension,
  // it is reported as "bin.EXE". A name with an extension, like prog.sh, is reported as it stands.
  struct Case {
    std::string command;
    bool response;
    std::string box;  // the start of the refusal; empty: added
  } cases[] = {
      {"", false, "Field is required!"},
      {"http://example.net/in", false, "You must include one or more"},
      {"http://example.net/in", true, ""},
      {"https://example.net/in?t=@@FULLSMS@@", false, ""},
      {"/no/such/prog @@SMS@@", false, "Cannot locate program file:  /no/such/prog.EXE"},
      {"/no/such/prog.sh @@SMS@@", false, "Cannot locate program file:  /no/such/prog.sh\r"},
      // A quoted path without extension: then the same with ".EXE".
      {"\"" + bin + "reply\" @@SMS@@", false, ""},
      // A lone leading quote is dropped; a bare name is looked for on PATH.
      {"\"" + bin + "plain @@SENDER@@", false, "Cannot locate program file:  " + home_ + "bin.EXE"},
      {"sh -c @@SMS@@", false, ""},
      // The text must never choose the program.
      {"@@SMS@@ now", false, "The program to execute cannot hold a replacement string"},
      {"/usr/bin/@@SMS@@ x", false, "The program to execute cannot hold a replacement string"},
  };
  RunPage([&](ui::FakeDialog& page, ui::FakeSheet&) {
    int prefix = 0;
    for (const Case& c : cases) {
      const size_t boxes = backend_.boxes.size();
      const int count = page.ListCount(kTable);
      // A new prefix for each row, P0, P1 and so on, keeps the question about replacing an entry
      // from adding a box.
      AddCommand(page, "P" + std::to_string(prefix++), c.command, c.response);
      if (c.box.empty()) {
        EXPECT_EQ(backend_.boxes.size(), boxes) << c.command;
        EXPECT_EQ(page.ListCount(kTable), count + 1) << c.command;
        EXPECT_EQ(page.GetText(kCommand), "") << c.command;
      } else {
        // An assertion, because the next lines call back(), which needs at least one box. It
        // leaves only the lambda, not the whole test.
        ASSERT_EQ(backend_.boxes.size(), boxes + 1) << c.command;
        EXPECT_EQ(backend_.boxes.back().text.rfind(c.box, 0), 0u)
            << c.command << ": " << backend_.boxes.back().text;
        // The mask keeps the icon bits and leaves out the buttons.
        EXPECT_EQ(backend_.boxes.back().flags & 0xF0, ui::kMbIconError);
        EXPECT_EQ(page.ListCount(kTable), count) << c.command;
        EXPECT_EQ(page.Focus(), kCommand);
      }
    }
    // The mended quote is stored without it.
    bool quoted = false;
    // The entry keeps both quotes and the name as typed; the ".EXE" used to find the file is not
    // added.
    for (const std::string& e : Entries(page))
      quoted = quoted || e.find("\t\"" + bin + "reply\" @@SMS@@\tNo") != std::string::npos;
    EXPECT_TRUE(quoted);

    // "mailto:" without a relay host warns; Cancel keeps the fields.
    const int count = page.ListCount(kTable);
    // The answer is set first because the box comes up within the click on Add.
    backend_.Answer(ui::kAnswerCancel);
    AddCommand(page, "MAIL", "mailto:ops@example.net");
    EXPECT_NE(backend_.boxes.back().text.find("'SMTP Relay Host' must be defined"),
              std::string::npos);
    EXPECT_EQ(page.ListCount(kTable), count);
    backend_.Answer(ui::kAnswerOk);
    AddCommand(page, "MAIL", "mailto:ops@example.net");
    EXPECT_EQ(page.ListCount(kTable), count + 1);
  });
}

TEST_F(TwoWayPageTest, SamePrefixAndNumbersAskToReplaceOthersAreKept) {
  Ini("[TOLVA]\r\nReceiveSMS=Yes\r\nReceiveSMSCommand1=INFO\thttp://a/@@SMS@@\tNo\r\n");
  RunPage([&](ui::FakeDialog& page, ui::FakeSheet&) {
    // The prefix is the same but the numbers differ from the stored entry, which has none, so this
    // is a second entry and no question is asked.
    AddCommand(page, "INFO", "http://b/@@SMS@@", false, "+4477");
    EXPECT_EQ(page.ListCount(kTable), 2);
    EXPECT_TRUE(backend_.boxes.empty());
    backend_.Answer(ui::kAnswerNo);
    // "info" matches "INFO": the prefix is compared without regard to case.
    AddCommand(page, "info", "http://c/@@SMS@@", false, "+4477");
    EXPECT_EQ(backend_.boxes.back().text, "Replace existing command definition?");
    EXPECT_EQ(page.ListCount(kTable), 2);
    backend_.Answer(ui::kAnswerYes);
    AddCommand(page, "info", "http://c/@@SMS@@", false, "+4477");
    // The replacement takes over the new spelling of the prefix as well as the new command; the
    // entry without numbers is untouched.
    EXPECT_EQ(Entries(page), (std::vector<std::string>{"INFO\thttp://a/@@SMS@@\tNo",
                                                       "info\thttp://c/@@SMS@@\tNo\t+4477"}));
    // An empty prefix is stored as "*".
    AddCommand(page, "", "http://d/@@SMS@@");
    // "*" sorts before the letters, so the new entry comes first.
    EXPECT_EQ(page.ListText(kTable, 0), "*\thttp://d/@@SMS@@\tNo");
  });
}

TEST_F(TwoWayPageTest, ApplyWritesOnlyThePagesKeysAndCancelNothing) {
  // Holds things the page must leave alone: a leading comment, a key of another page, and a second
  // section with a key also named ReceiveSMS.
  const std::string fixture =
      "; the operator's notes\r\n[TOLVA]\r\nModem1=COM3:\r\nReceiveSMS=Yes\r\nReceiveMMS=Yes\r\n"
      "ReceiveSMSCharset=utf-8\r\n"
      "ReceiveSMSCommand1=A\thttp://a/@@SMS@@\tNo\r\nReceiveSMSCommand2=B\thttp://b/@@SMS@@\tNo\r\n"
      "ReceiveSMSCommand3=C\thttp://c/@@SMS@@\tNo\r\nReceiveSMSCommand4=D\thttp://d/@@SMS@@\tNo\r\n"
      "ReceiveSMSCommand5=E\thttp://e/@@SMS@@\tNo\r\n[Other]\r\nReceiveSMS=keep\r\n";
  Ini(fixture);
  // Cancel after edits writes nothing.
  backend_.Answer(ui::kAnswerYes);
  RunPage([&](ui::FakeDialog& page, ui::FakeSheet& sheet) {
    page.Click(kReceiveSms);
    page.Pick(kCharset, 0);
    EXPECT_TRUE(sheet.PressCancel());
  });
  EXPECT_EQ(ReadAll(home_ + "TOLVA.INI"), fixture);

  RunPage([&](ui::FakeDialog& page, ui::FakeSheet& sheet) {
    // Five entries to three: keys 4 and 5 go.
    page.ListSelect(kTable, 4);
    page.Click(kRemove);
    // Removing the last entry moves the selection to the new last one, so the second click removes
    // D without another selection.
    EXPECT_EQ(page.ListSelection(kTable), 3);
    page.Click(kRemove);
    EXPECT_TRUE(page.ChangedCount() > 0);
    page.Pick(kCharset, 0);  // "(default)": the key goes
    // Clearing SMS clears MMS, and ReceiveMMS is written "No".
    page.Click(kReceiveSms);
    EXPECT_FALSE(page.IsChecked(kReceiveMms));
    EXPECT_TRUE(sheet.PressApply());
  });
  EXPECT_EQ(Key("ReceiveSMS"), "No");
  EXPECT_EQ(Key("ReceiveMMS"), "No");
  EXPECT_EQ(Key("ReceiveSMSCommand3"), "C\thttp://c/@@SMS@@\tNo");
  // If it stayed in the file, the removed command would be loaded again the next time the page
  // opens.
  EXPECT_EQ(Key("ReceiveSMSCommand4"), kAbsent);
  EXPECT_EQ(Key("ReceiveSMSCommand5"), kAbsent);
  EXPECT_EQ(Key("ReceiveSMSCharset"), kAbsent);
  // The fixture had no such key, and Apply does not add one.
  EXPECT_EQ(Key("MMSDir"), kAbsent);
  EXPECT_EQ(Key("Modem1"), "COM3:");
  const std::string after = ReadAll(home_ + "TOLVA.INI");
  EXPECT_EQ(after.rfind("; the operator's notes\r\n", 0), 0u);
  EXPECT_NE(after.find("[Other]\r\nReceiveSMS=keep\r\n"), std::string::npos);
  EXPECT_TRUE(tolva::Program().changesApplied);
}

TEST_F(TwoWayPageTest, TheMmsBoxFillsTheDefaultDirectoryAndTheViewButtonsOpenTheViewers) {
  Ini("[TOLVA]\r\nReceiveSMS=Yes\r\n");
  RunPage([&](ui::FakeDialog& page, ui::FakeSheet& sheet) {
    EXPECT_FALSE(page.IsEnabled(kMmsDir));
    page.Click(kReceiveMms);
    EXPECT_TRUE(page.IsEnabled(kMmsDir));
    EXPECT_EQ(page.GetText(kMmsDir), home_ + "MMS-IN");
    // The directory is made by the click itself, before Apply is pressed.
    EXPECT_TRUE(std::filesystem::is_directory(home_ + "MMS-IN"));
    page.Click(kViewSms);
    page.Click(kViewMms);
    EXPECT_TRUE(sheet.PressApply());
  });
  // Both buttons open the same dialog template, so the list shows that two viewers opened but not
  // which was for SMS and which for MMS.
  EXPECT_EQ(backend_.dialogsOpened, (std::vector<std::string>{"DIALOG_SMSQ", "DIALOG_SMSQ"}));
  EXPECT_EQ(Key("ReceiveMMS"), "Yes");
  // The default directory is not stored.
  EXPECT_EQ(Key("MMSDir"), kAbsent);
}

}  // namespace

// The SMS Users page and the account editor over the fake backend, on an
// account file and settings of a test home: fixtures into the controls,
// add, rename, delete with the account's directory, credit file and
// routing entry, and Apply writing only the page's keys.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/tolva/tolva.h"
#include "config/ui/fake_ui.h"
#include "core/accounts/sms_account_record.h"
#include "core/base/password_scramble.h"
#include "outside/halden/halden.h"
#include "testing/test_home.h"

namespace {

namespace fs = std::filesystem;

// Binary mode matters: the tests compare CRLF line ends and the zero bytes of a credit file
// exactly. A file that cannot be opened reads as an empty string.
std::string ReadRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class AccountsPageTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp and keeps the test body from running; TearDown still runs. The
  // two change flags are cleared because they are reached through Program() and not held by the
  // fixture, so an earlier test in the same process could have left them set.
  void SetUp() override {
    dir_ = MakeTestHome("tolva-users");
    ASSERT_FALSE(dir_.empty());
    home_ = dir_ + "/";
    tolva::StartUp();
    tolva::Program().changesPending = false;
    tolva::Program().changesApplied = false;
    ui::SetUi(&backend_);
  }
  // backend_ is a member of the fixture, so the UI layer must let go of its address before the
  // fixture is destroyed.
  void TearDown() override {
    ui::SetUi(nullptr);
    RemoveTestHome(dir_);
  }
  // The ASSERT returns only from this helper: a failed store marks the test as failed, but its
  // remaining lines still run.
  void AddAccount(const char* name, const char* fullName, bool smpp) {
    SmsAccountRecord r;
    r.SetAccountName(name);
    r.SetFullName(fullName);
    r.SetPassword("secret");
    r.SetSmppLoginAllowed(smpp ? 1 : 0);
    ASSERT_EQ(StoreSmsAccountRecord(r), 1);
  }
  // The page's checks run inside the PropertySheet call: the backend hands the sheet to onSheet,
  // which passes its active page to body. What a test checks after RunPage is therefore the state
  // once the sheet is done. The stored callback refers to body by reference, so it is good only
  // for the length of this call, and the next RunPage replaces it. An ASSERT inside body leaves
  // only that lambda.
  void RunPage(const std::function<void(ui::FakeDialog&, ui::FakeSheet&)>& body) {
    backend_.onSheet = [&](ui::FakeSheet& sheet) { body(*sheet.Active(), sheet); };
    backend_.PropertySheet(ui::SheetSpec{
        "Sheet", {{"SMS Users", &tolva::kSmsUsersTemplate, tolva::AccountsPageDlgProc()}}});
  }
  std::string Ini() { return ReadRaw(home_ + "TOLVA.INI"); }

  std::string dir_, home_;
  ui::FakeBackend backend_;
};

TEST_F(AccountsPageTest, FixturesLoadAndApplyWritesOnlyThePagesKeys) {
  // SeparateUserQueues is left out on purpose to exercise its default, while Other and the routing
  // section belong to no control checked here and have to survive each Apply unchanged.
  const std::string ini =
      "[TOLVA]\r\nDefaultMsgLimitPerDay=100\r\nDefaultMsgLimitPerMonth=2000\r\n"
      "UserQueueThreshold=50\r\nOther=1\r\n[Inbound SMS Routing]\r\nalice=+4412\r\n";
  std::ofstream(home_ + "TOLVA.INI", std::ios::binary) << ini;
  AddAccount("alice", "Alice Smith", true);
  AddAccount("bob", "Bob Jones", false);
  RunPage([&](ui::FakeDialog& page, ui::FakeSheet& sheet) {
    // Control 101 is the account list, with the account name in column 0 and the full name in
    // column 1.
    ASSERT_EQ(page.ViewCount(101), 2);
    EXPECT_EQ(page.ViewSelected(101), std::vector<int>{0});
    EXPECT_EQ(page.ViewCell(101, 0, 0), "alice");
    EXPECT_EQ(page.ViewCell(101, 0, 1), "Alice Smith");
    EXPECT_EQ(page.ViewCell(101, 1, 1), "Bob Jones");
    EXPECT_EQ(page.ViewHeadings(101), (std::vector<std::string>{"", ""}));
    EXPECT_TRUE(page.IsChecked(110));
    EXPECT_EQ(page.GetText(112), "100");
    EXPECT_TRUE(page.IsChecked(120));  // SeparateUserQueues absent: Yes
    EXPECT_EQ(page.GetText(122), "50");
    // Apply without edits changes nothing.
    EXPECT_TRUE(sheet.PressApply());
    // The whole file is compared, so even writing a default out in full, such as
    // SeparateUserQueues=Yes, would fail here.
    EXPECT_EQ(Ini(), ini);
    // No separate queues: the threshold goes, the limits stay.
    page.Click(120);
    // The one click both clears check box 120 and disables the threshold field 122 that depends on
    // it.
    EXPECT_FALSE(page.IsEnabled(122));
    EXPECT_TRUE(tolva::Program().changesPending);
    EXPECT_TRUE(sheet.PressApply());
    EXPECT_TRUE(tolva::Program().changesApplied);
  });
  // The threshold line is gone, and the new key stands at the end of its own section, after Other
  // and before the next heading.
  EXPECT_EQ(Ini(),
            "[TOLVA]\r\nDefaultMsgLimitPerDay=100\r\nDefaultMsgLimitPerMonth=2000\r\n"
            "Other=1\r\nSeparateUserQueues=No\r\n[Inbound SMS Routing]\r\nalice=+4412\r\n");
}

TEST_F(AccountsPageTest, RenameMovesTheDirectoryAndRoutingAndRefusesTakenOrUnsafeNames) {
  std::ofstream(home_ + "TOLVA.INI") << "[TOLVA]\r\n[Inbound SMS Routing]\r\nalice=+4412\r\n";
  AddAccount("alice", "Alice Smith", true);
  AddAccount("bob", "Bob Jones", false);
  const std::string users = tolva::GetAccountDirectory();
  // The stream creates no directories, so alice's must exist by now. The file in it shows later
  // whether the rename moved the contents.
  std::ofstream(tolva::GetAccountDirectory("alice") + "2026.QTA") << "q";
  RunPage([&](ui::FakeDialog& page, ui::FakeSheet&) {
    std::vector<std::string> refusals;
    // The handler has to be in place before the click on 103, because the editor opens and runs
    // within that click.
    backend_.onDialog["DIALOG_USERINFO"] = [&](ui::FakeDialog& editor) {
      EXPECT_EQ(editor.GetText(202), "alice");
      EXPECT_TRUE(editor.IsChecked(211));  // routed, from the routing entry
      EXPECT_EQ(editor.GetText(213), "+4412");
      EXPECT_FALSE(editor.IsChecked(225));  // no credit file
      EXPECT_FALSE(editor.IsEnabled(228));
      // An empty name, a taken one, the same one in other case and two holding a path separator:
      // each has to leave the editor open, so the next can be typed into the same dialog. The text
      // of each message box is kept in order.
      for (const char* name : {"", "bob", "BOB", "../etc", "a/b"}) {
        editor.Type(202, name);
        editor.Click(ui::kIdOk);
        EXPECT_FALSE(editor.Ended()) << name;
        refusals.push_back(backend_.boxes.back().text);
      }
      editor.Type(202, "alicia");
      editor.Type(213, "+4413");
      editor.Click(ui::kIdOk);
    };
    page.ViewSelectRows(101, {0});
    page.Click(103);
    // The last two expected entries are refusals[3] itself, so this demands that "../etc" and
    // "a/b" get the same message without spelling it out; the check below looks at part of its
    // wording.
    EXPECT_EQ(refusals,
              (std::vector<std::string>{"Field is required!", "User bob is already defined.",
                                        "User BOB is already defined.", refusals[3], refusals[3]}));
    EXPECT_NE(refusals[3].find("may not hold"), std::string::npos);
    ASSERT_EQ(page.ViewCount(101), 2);
    // alicia would sort before bob, yet it comes after it: the renamed account moves from row 0 to
    // the end of the list.
    EXPECT_EQ(page.ViewCell(101, 1, 0), "alicia");
  });
  SmsAccountRecord r;
  EXPECT_EQ(LoadSmsAccountRecord("alice", r), 0);
  ASSERT_EQ(LoadSmsAccountRecord("alicia", r), 1);
  // The full name was never typed in the editor, so it must have been carried over from the old
  // record.
  EXPECT_EQ(r.FullName(), "Alice Smith");
  EXPECT_TRUE(fs::exists(users + "alicia/2026.QTA"));
  EXPECT_FALSE(fs::exists(users + "alice"));
  // The routing entry changes its key and its number together, and no entry for alice stays
  // behind.
  EXPECT_EQ(Ini(), "[TOLVA]\r\n[Inbound SMS Routing]\r\nalicia=+4413\r\n");
}

TEST_F(AccountsPageTest, AddWithCreditsThenDeleteRemovesItsFiles) {
  std::ofstream(home_ + "TOLVA.INI") << "[TOLVA]\r\n";
  AddAccount("bob", "Bob Jones", true);
  RunPage([&](ui::FakeDialog& page, ui::FakeSheet&) {
    backend_.onDialog["DIALOG_USERINFO"] = [&](ui::FakeDialog& editor) {
      EXPECT_EQ(editor.GetText(202), "");
      // Without default limits the account's own cannot be set.
      EXPECT_TRUE(editor.IsChecked(218));
      EXPECT_FALSE(editor.IsEnabled(218));
      editor.Type(202, "carol");
      editor.Click(210);  // SMPP login
      editor.Click(211);  // routed
      editor.Type(213, "+4420");
      editor.Click(214);  // speed limited, but not by a number
      // Text that is not a number is not kept: the stored limit is checked to be empty below.
      editor.Type(216, "x/5");
      editor.Click(225);  // credit balance
      // Ticking 225 is what enables the credit field 228, so the click must come before the amount
      // is typed.
      EXPECT_TRUE(editor.IsEnabled(228));
      editor.Type(228, "2.5");
      editor.Click(ui::kIdOk);
    };
    page.Click(102);
    ASSERT_EQ(page.ViewCount(101), 2);
  });
  SmsAccountRecord r;
  ASSERT_EQ(LoadSmsAccountRecord("carol", r), 1);
  EXPECT_EQ(r.SmppLoginAllowed(), 1);
  EXPECT_EQ(r.ThroughputLimit(), "");
  EXPECT_EQ(r.WebOptionsType(), 0xB0);
  EXPECT_EQ(r.DailyLimit(), 0);
  // 2.5 credits are stored as 2500 thousandths, 0x09C4, in eight bytes with the lowest first: c4
  // 09 and six zeros.
  EXPECT_EQ(ReadRaw(tolva::GetAccountDirectory("carol") + "SMS.CTR"),
            std::string("\xc4\x09\0\0\0\0\0\0", 8));
  // The file had no routing section, so one is added after a blank line.
  EXPECT_EQ(Ini(), "[TOLVA]\r\n\r\n[Inbound SMS Routing]\r\ncarol=+4420\r\n");

  const std::string users = tolva::GetAccountDirectory();
  RunPage([&](ui::FakeDialog& page, ui::FakeSheet&) {
    int row = -1;
    for (int i = 0; i < page.ViewCount(101); ++i)
      if (page.ViewCell(101, i, 0) == "carol") row = i;
    ASSERT_GE(row, 0);
    page.ViewSelectRows(101, {row});
    // The answer is set before the click, since the question is asked and answered within it. No
    // comes first, to show that the row stays.
    backend_.Answer(ui::kAnswerNo);
    page.Click(104);
    EXPECT_EQ(backend_.boxes.back().text, "Delete User?");
    EXPECT_EQ(page.ViewCount(101), 2);
    backend_.Answer(ui::kAnswerYes);
    page.Click(104);
    EXPECT_EQ(page.ViewCount(101), 1);
  });
  EXPECT_EQ(LoadSmsAccountRecord("carol", r), 0);
  EXPECT_FALSE(fs::exists(users + "carol"));
  // Only carol's entry goes; the section heading stays even with nothing under it.
  EXPECT_EQ(Ini(), "[TOLVA]\r\n\r\n[Inbound SMS Routing]\r\n");
  EXPECT_EQ(backend_.unscripted, 0);
}

TEST_F(AccountsPageTest, TheOldWebLoginBecomesTheFirstAccount) {
  const std::string scrambled = ScramblePassword(GetPasswordKey(), "pw1");
  std::ofstream(home_ + "TOLVA.INI")
      << "[TOLVA]\r\nWebUserName=admin\r\nWebPass=" << scrambled << "\r\nKeep=1\r\n";
  // Nothing is clicked here: opening the page is enough to turn the old login into an account.
  RunPage([&](ui::FakeDialog& page, ui::FakeSheet&) {
    ASSERT_EQ(page.ViewCount(101), 1);
    EXPECT_EQ(page.ViewCell(101, 0, 0), "admin");
    EXPECT_EQ(page.ViewCell(101, 0, 1), "admin");
  });
  SmsAccountRecord r;
  ASSERT_EQ(LoadSmsAccountRecord("admin", r), 1);
  // The plain password matches, so the scrambled text from the settings was not taken over as the
  // password itself.
  EXPECT_EQ(r.CheckPassword("pw1", 0), 1);
  EXPECT_EQ(Ini(), "[TOLVA]\r\nKeep=1\r\n");
}

TEST_F(AccountsPageTest, DeletingSelectedAccountsRemovesExactlyThoseAfterYes) {
  const std::string users = tolva::GetAccountDirectory();
  std::string ini = "[TOLVA]\r\n[Inbound SMS Routing]\r\n";
  const std::vector<std::string> names = {"ann", "ben", "cat", "dan", "eve"};
  for (const std::string& name : names) {
    AddAccount(name.c_str(), ("Full " + name).c_str(), true);
    std::ofstream(tolva::GetAccountDirectory(name.c_str()) + "SMS.CTR") << "12345678";
    ini += name + "=+44" + name + "\r\n";
  }
  std::ofstream(home_ + "TOLVA.INI", std::ios::binary) << ini;
  RunPage([&](ui::FakeDialog& page, ui::FakeSheet&) {
    // The rows have a gap on purpose. If ben's removal shifted the list while the old row numbers
    // were still used, row 2 would then be dan, who must stay.
    page.ViewSelectRows(101, {1, 2, 4});  // ben, cat, eve
    backend_.Answer(ui::kAnswerNo);
    page.Click(104);
    EXPECT_EQ(backend_.boxes.back().text, "Delete 3 users?");
    EXPECT_EQ(backend_.boxes.back().flags, ui::kMbIconQuestion | ui::kMbYesNo);
    EXPECT_EQ(page.ViewCount(101), 5);
    // After No, the settings and all five directories have to be untouched, not just the list.
    EXPECT_EQ(Ini(), ini);
    for (const std::string& name : names) EXPECT_TRUE(fs::exists(users + name)) << name;

    backend_.Answer(ui::kAnswerYes);
    page.Click(104);
    ASSERT_EQ(page.ViewCount(101), 2);
    EXPECT_TRUE(page.ViewSelected(101).empty());
    // The rows show the accounts left, not a record read before the delete.
    EXPECT_EQ(page.ViewCell(101, 0, 0), "ann");
    EXPECT_EQ(page.ViewCell(101, 1, 0), "dan");
    EXPECT_EQ(page.ViewCell(101, 1, 1), "Full dan");
  });
  SmsAccountRecord r;
  for (const std::string& name : names) {
    const bool kept = name == "ann" || name == "dan";
    EXPECT_EQ(LoadSmsAccountRecord(name.c_str(), r), kept ? 1 : 0) << name;
    EXPECT_EQ(fs::exists(users + name + "/SMS.CTR"), kept) << name;
  }
  EXPECT_EQ(Ini(), "[TOLVA]\r\n[Inbound SMS Routing]\r\nann=+44ann\r\ndan=+44dan\r\n");
  EXPECT_EQ(backend_.unscripted, 0);
}

TEST_F(AccountsPageTest, EnterEditsInsertAddsDeleteDeletes) {
  std::ofstream(home_ + "TOLVA.INI") << "[TOLVA]\r\n";
  AddAccount("alice", "Alice Smith", false);
  AddAccount("bob", "Bob Jones", false);
  struct Case {
    intptr_t key;
    // An empty list means that no editor opened, while a list holding one empty string means that
    // it opened blank, as for a new account.
    std::vector<std::string> opened;  // the names the editor opened with
    std::string box;                  // the question asked, or none
  };
  const Case cases[] = {
      {ui::kDoubleClicked, {"bob"}, ""},
      {ui::kInsertPressed, {""}, ""},
      {ui::kDeletePressed, {}, "Delete User?"},
  };
  RunPage([&](ui::FakeDialog& page, ui::FakeSheet&) {
    for (const Case& c : cases) {
      std::vector<std::string> opened;
      backend_.onDialog["DIALOG_USERINFO"] = [&](ui::FakeDialog& editor) {
        opened.push_back(editor.GetText(202));
      };
      backend_.boxes.clear();
      // An answer is given only where a question is expected, so none is left over for a later
      // case.
      if (!c.box.empty()) backend_.Answer(ui::kAnswerNo);
      page.ViewSelectRows(101, {1});
      // Sends the list's notification straight to the page, in place of a click on one of its
      // buttons.
      page.Send(ui::kCommand, 101, c.key);
      EXPECT_EQ(opened, c.opened) << c.key;
      ASSERT_EQ(backend_.boxes.size(), c.box.empty() ? 0u : 1u) << c.key;
      if (!c.box.empty()) {
        EXPECT_EQ(backend_.boxes[0].text, c.box);
      }
      EXPECT_EQ(page.ViewCount(101), 2) << c.key;  // Cancel and No change nothing
    }
  });
  EXPECT_EQ(backend_.unscripted, 0);
}

TEST_F(AccountsPageTest, TypingSelectsTheAccountTheFileFindsAndEditOpensIt) {
  std::ofstream(home_ + "TOLVA.INI") << "[TOLVA]\r\n";
  AddAccount("alice", "Alice Smith", false);
  AddAccount("bob", "Bob Jones", false);
  AddAccount("carol", "Carol King", false);
  RunPage([&](ui::FakeDialog& page, ui::FakeSheet&) {
    std::string opened;
    backend_.onDialog["DIALOG_USERINFO"] = [&](ui::FakeDialog& editor) {
      opened = editor.GetText(202);
    };
    struct Case {
      const char* typed;
      int row;
      std::vector<int> selected;
    };
    // The cases build on each other: the last expects row 1 because "BO" selected it just before.
    // That one also shows that case is ignored, as it finds bob.
    const Case cases[] = {
        {"car", 2, {2}},
        {"BO", 1, {1}},
        // Nothing found: the selection stays.
        {"zz", -1, {1}},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(page.TypeAhead(101, c.typed), c.row) << c.typed;
      EXPECT_EQ(page.ViewSelected(101), c.selected) << c.typed;
    }
    // The record the search read is the one the row shows and Edit opens.
    page.TypeAhead(101, "car");
    EXPECT_EQ(page.ViewCell(101, 2, 1), "Carol King");
    EXPECT_EQ(page.ViewCell(101, 0, 1), "Alice Smith");
    // Edit is clicked with no row selected by hand, so it must open the one the typing selected.
    page.Click(103);
    EXPECT_EQ(opened, "carol");
  });
}

}  // namespace

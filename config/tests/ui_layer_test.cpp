// The window layer's sheet protocol and fake backend: pages made only when
// first shown, a KILLACTIVE veto keeping the page, an APPLY refusal
// switching to its page, QUERYSIBLINGS reaching made pages only, scripted
// boxes, timers ticked by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ui/fake_ui.h"

namespace {

const ui::DialogTemplate kPage{"DIALOG_TEST",
                               "Test",
                               200,
                               100,
                               {{101, ui::ControlKind::kEdit, "", 0, 0, 10, 10},
                                {102, ui::ControlKind::kCheck, "Box", 0, 0, 10, 10},
                                {103, ui::ControlKind::kList, "", 0, 0, 10, 10}}};

// A page that logs what it hears and answers as told.
struct ScriptedPage {
  std::string name;
  std::vector<std::string>* log;
  intptr_t killActive = 0;
  intptr_t apply = ui::kNoError;
  intptr_t siblings = 0;

  ui::DialogProc Proc() {
    return [this](ui::Dialog& page, ui::Message message, int id, intptr_t param) -> intptr_t {
      static const char* kNames[] = {"init", "command", "timer",  "destroy", "setactive",
                                     "kill", "apply",   "cancel", "help",    "siblings"};
      log->push_back(name + ":" + kNames[message]);
      switch (message) {
        case ui::kKillActive:
          return killActive;
        case ui::kApply:
          return apply;
        case ui::kQuerySiblings:
          return param == ui::kUnsavedChangesQuery ? siblings : 0;
        case ui::kCommand:
          if (id == 102) page.Changed();
          return 0;
        default:
          return 0;
      }
    };
  }
};

TEST(UiLayer, PagesAreMadeLazilyAndTheSheetKeepsItsOrder) {
  std::vector<std::string> log;
  ScriptedPage a{"a", &log}, b{"b", &log}, c{"c", &log};
  ui::SheetSpec spec{"Sheet",
                     {{"A", &kPage, a.Proc()}, {"B", &kPage, b.Proc()}, {"C", &kPage, c.Proc()}}};
  ui::FakeBackend backend;
  backend.onSheet = [&](ui::FakeSheet& sheet) {
    // Only the start page exists.
    EXPECT_NE(sheet.Page(0), nullptr);
    EXPECT_EQ(sheet.Page(1), nullptr);
    EXPECT_EQ(sheet.Page(2), nullptr);
    // QUERYSIBLINGS reaches made pages only: C would answer, but is not made.
    c.siblings = 1;
    EXPECT_EQ(sheet.Core().QuerySiblings(ui::kUnsavedChangesQuery), 0);
    // A veto keeps page A.
    a.killActive = 1;
    EXPECT_FALSE(sheet.Select(1));
    EXPECT_EQ(sheet.Core().Active(), 0);
    EXPECT_EQ(sheet.Page(1), nullptr);
    a.killActive = 0;
    EXPECT_TRUE(sheet.Select(2));
    EXPECT_EQ(sheet.Core().QuerySiblings(ui::kUnsavedChangesQuery), 1);
    // An edit enables Apply.
    sheet.Active()->Click(102);
    EXPECT_TRUE(sheet.Core().ApplyEnabled());
    // OK: KILLACTIVE to C, APPLY to A and C (B never made); A refuses and
    // is shown; C hears nothing more.
    log.clear();
    a.apply = ui::kInvalidNoChangePage;
    EXPECT_FALSE(sheet.PressOk());
    EXPECT_EQ(log, (std::vector<std::string>{"c:kill", "a:apply", "a:setactive"}));
    EXPECT_EQ(sheet.Core().Active(), 0);
    EXPECT_TRUE(sheet.Core().ApplyEnabled());
    // Then both agree, and the sheet closes.
    a.apply = ui::kNoError;
    log.clear();
    EXPECT_TRUE(sheet.PressOk());
    EXPECT_EQ(log,
              (std::vector<std::string>{"a:kill", "a:apply", "c:apply", "a:destroy", "c:destroy"}));
  };
  EXPECT_EQ(backend.PropertySheet(spec), 1);
}

TEST(UiLayer, CancelAsksTheShownPageOnly) {
  std::vector<std::string> log;
  ScriptedPage a{"a", &log}, b{"b", &log};
  ui::SheetSpec spec{"Sheet", {{"A", &kPage, a.Proc()}, {"B", &kPage, b.Proc()}}, 1};
  ui::FakeBackend backend;
  backend.onSheet = [&](ui::FakeSheet& sheet) {
    EXPECT_EQ(sheet.Core().Active(), 1);
    log.clear();
    EXPECT_TRUE(sheet.PressCancel());
    EXPECT_EQ(log, (std::vector<std::string>{"b:cancel", "b:destroy"}));
  };
  EXPECT_EQ(backend.PropertySheet(spec), 0);
}

TEST(UiLayer, BoxesTimersListsAndModalDialogs) {
  ui::FakeBackend backend;
  backend.Answer(ui::kAnswerNo);
  EXPECT_EQ(backend.MessageBox(nullptr, "Question?", "T", ui::kMbYesNo | ui::kMbIconQuestion),
            ui::kAnswerNo);
  EXPECT_EQ(backend.MessageBox(nullptr, "Note", "T", ui::kMbIconInformation), ui::kAnswerOk);
  EXPECT_EQ(backend.MessageBox(nullptr, "Unscripted?", "T", ui::kMbYesNoCancel), ui::kAnswerCancel);
  ASSERT_EQ(backend.boxes.size(), 3u);
  EXPECT_EQ(backend.boxes[0].flags, ui::kMbYesNo | ui::kMbIconQuestion);
  EXPECT_EQ(backend.unscripted, 1);

  int ticks = 0;
  backend.onDialog["DIALOG_TEST"] = [&](ui::FakeDialog& dialog) {
    // Hidden item data: shown up to the TAB, read whole.
    EXPECT_EQ(dialog.ListInsert(103, -1, "Link\tKey=Value"), 0);
    EXPECT_EQ(dialog.ListShown(103, 0), "Link");
    EXPECT_EQ(dialog.ListText(103, 0), "Link\tKey=Value");
    dialog.SetListLimit(103, 1);
    EXPECT_EQ(dialog.ListInsert(103, 0, "refused"), -1);
    EXPECT_TRUE(dialog.Tick(7));
    EXPECT_FALSE(dialog.Tick(8));
    // Timers do not fire while a service action runs.
    backend.RunBlocking([&] { EXPECT_FALSE(dialog.Tick(7)); });
    dialog.EndDialog(5);
  };
  auto proc = [&](ui::Dialog& dialog, ui::Message message, int, intptr_t) -> intptr_t {
    if (message == ui::kInitDialog) dialog.SetTimer(7, 5000);
    if (message == ui::kTimer) ++ticks;
    return 0;
  };
  EXPECT_EQ(backend.DialogBox(kPage, proc, nullptr), 5);
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(backend.blockingRuns, 1);
}

}  // namespace

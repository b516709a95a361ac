// The fake backend: dialogs as plain records that a test drives by hand.
// Message boxes are answered from a script and recorded with their text,
// title and flags; timers fire only when the test ticks them; modal
// dialogs run a handler the test names per template; the sheet keeps the
// real protocol (sheet.h).
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/ui/sheet.h"
#include "config/ui/ui.h"

namespace ui {

class FakeBackend;

class FakeDialog : public Dialog {
 public:
  FakeDialog(FakeBackend& backend, const DialogTemplate& dialogTemplate, DialogProc proc,
             SheetCore* sheet);

  const DialogTemplate& Template() const override { return *template_; }
  std::string GetText(int id) const override;
  void SetText(int id, std::string_view text) override;
  bool IsChecked(int id) const override;
  void SetCheck(int id, bool checked) override;
  void Enable(int id, bool enabled) override;
  bool IsEnabled(int id) const override;
  void Show(int id, bool shown) override;
  bool IsShown(int id) const override;
  void SetFocus(int id) override { focus_ = id; }
  void SetItemColor(int id, uint32_t rgb) override;
  int ListInsert(int id, int index, std::string_view text) override;
  int ListCount(int id) const override;
  std::string ListText(int id, int index) const override;
  void ListDelete(int id, int index) override;
  void ListClear(int id) override;
  void ListSelect(int id, int index) override;
  int ListSelection(int id) const override;
  void ListSetTabStop(int id, int pixels) override;
  void ViewSetColumns(int id, const std::vector<std::pair<std::string, int>>& columns) override;
  void ViewSetSource(int id, CellSource source) override;
  void ViewSetCount(int id, int count) override;
  int ViewCount(int id) const override;
  std::vector<int> ViewSelected(int id) const override;
  void ViewSelectOnly(int id, int row) override;
  void ViewDeleteRow(int id, int row) override;
  void ViewRedraw(int id) override { ++At(id).redraws; }
  void ViewSetFinder(int id, RowFinder finder) override { At(id).finder = std::move(finder); }
  int SetImageFile(int id, const std::string& path, size_t limitBytes) override;
  void SetTimer(int timerId, unsigned milliseconds) override { timers_[timerId] = milliseconds; }
  void KillTimer(int timerId) override { timers_.erase(timerId); }
  void EndDialog(int result) override {
    ended_ = true;
    result_ = result;
  }
  void Changed() override;
  intptr_t QuerySiblings(intptr_t param) override;
  bool ApplySheet() override;

  // --- What a test does --------------------------------------------------
  // A click: a check box toggles first, as an auto check box does; a radio
  // button is checked and the dialog's other radio buttons cleared.
  intptr_t Click(int id);
  // Picking item `index` of a list or combo box: selected, then
  // CBN_SELCHANGE.
  intptr_t Pick(int id, int index);
  intptr_t DoubleClick(int id);
  // Typing: the text, then EN_CHANGE.
  intptr_t Type(int id, std::string_view text);
  // Fires a running timer; false when it is not running.
  bool Tick(int timerId);
  intptr_t Send(Message message, int id = 0, intptr_t param = 0);
  bool TimerRunning(int timerId) const { return timers_.count(timerId) != 0; }
  unsigned TimerPeriod(int timerId) const;
  int Focus() const { return focus_; }
  uint32_t ItemColor(int id) const;
  // The item as the list shows it (up to the first TAB, or whole with a
  // tab stop).
  std::string ListShown(int id, int index) const;
  bool Ended() const { return ended_; }
  int Result() const { return result_; }
  // How many times this dialog told the sheet it changed.
  int ChangedCount() const { return changed_; }
  // The list's limit of items (a refused insert gives -1).
  void SetListLimit(int id, int limit);
  // List views: a cell as the view would draw it, the headings, the
  // selection as a user makes it (no notification), the row scrolled to,
  // a click on a heading, and the rows the view was asked for.
  std::string ViewCell(int id, int row, int column) const;
  std::vector<std::string> ViewHeadings(int id) const;
  void ViewSelectRows(int id, const std::vector<int>& rows);
  int ViewShownRow(int id) const { return At(id).shownRow; }
  intptr_t ClickColumn(int id, int column);
  // Keys typed into a list view: the finder's row becomes the only
  // selected one; -1 (or no finder) leaves the selection.  Result the row.
  int TypeAhead(int id, std::string_view typed);
  // How many times the view was redrawn (ViewSetCount and ViewRedraw).
  int ViewRedraws(int id) const { return At(id).redraws; }
  // The file a picture control shows (empty: none).
  std::string ImageFile(int id) const { return At(id).image; }

 private:
  struct Control {
    ControlKind kind = ControlKind::kLabel;
    std::string text;
    bool checked = false;
    bool enabled = true;
    bool shown = true;
    uint32_t color = 0;
    std::vector<std::string> items;
    int selection = -1;
    int limit = 1 << 20;
    int tabStop = 0;
    std::vector<std::pair<std::string, int>> columns;
    CellSource source;
    RowFinder finder;
    int count = 0;
    std::vector<int> selected;
    int shownRow = 0;
    int redraws = 0;
    std::string image;
  };
  const Control& At(int id) const;
  Control& At(int id);

  FakeBackend& backend_;
  const DialogTemplate* template_;
  DialogProc proc_;
  SheetCore* sheet_;
  std::map<int, Control> controls_;
  std::map<int, unsigned> timers_;
  int focus_ = 0;
  bool ended_ = false;
  int result_ = 0;
  int changed_ = 0;
};

// The sheet as a test sees it.
class FakeSheet {
 public:
  FakeSheet(FakeBackend& backend, const SheetSpec& spec);
  SheetCore& Core() { return core_; }
  // The page's dialog, or null while never shown.
  FakeDialog* Page(int index);
  FakeDialog* Active() { return Page(core_.Active()); }
  bool Select(int index) { return core_.Select(index); }
  bool PressApply() { return core_.Apply(); }
  // OK: apply, and close when every page agreed.
  bool PressOk();
  bool PressCancel();
  bool Closed() const { return closed_; }
  bool ClosedWithOk() const { return ok_; }

 private:
  FakeBackend& backend_;
  SheetCore core_;
  std::vector<std::unique_ptr<FakeDialog>> pages_;
  bool closed_ = false;
  bool ok_ = false;
};

struct RecordedBox {
  std::string text;
  std::string title;
  unsigned flags = 0;
  bool owned = false;
  int answer = 0;
};

class FakeBackend : public Backend {
 public:
  int MessageBox(Dialog* owner, std::string_view text, std::string_view title,
                 unsigned flags) override;
  int DialogBox(const DialogTemplate& dialogTemplate, const DialogProc& proc,
                Dialog* owner) override;
  // Runs as DialogBox does (its handler at once) and records the template
  // in `dialogsOpened` and in `modelessOpened`.
  void ShowModeless(const DialogTemplate& dialogTemplate, const DialogProc& proc,
                    Dialog* owner) override;
  int PropertySheet(const SheetSpec& sheet) override;
  void RunBlocking(const std::function<void()>& work) override;

  // Answers for the next boxes, in order.  A box without a scripted answer
  // answers OK (MB_OK) or Cancel, and counts as unscripted.
  void Answer(int answer) { answers_.push_back(answer); }
  std::vector<RecordedBox> boxes;
  int unscripted = 0;
  // What a modal dialog of a template does once it is initialised; without
  // a handler the dialog ends with 0 (Cancel) at once.
  std::map<std::string, std::function<void(FakeDialog&)>> onDialog;
  std::vector<std::string> dialogsOpened;
  std::vector<std::string> modelessOpened;
  std::function<void(FakeSheet&)> onSheet;
  int blockingRuns = 0;
  bool inBlocking = false;

 private:
  std::deque<int> answers_;
};

}  // namespace ui

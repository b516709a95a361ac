/*
 * Keeps each dialog's controls as records in a map by control ID and plays the user through calls
 * that update a record where needed and send the matching command to the dialog procedure. The
 * backend builds such a dialog, sends kInitDialog, hands it to a handler registered under the
 * template's name and finishes with kDestroy. Property sheets use the same dialogs as pages,
 * created when SheetCore asks for them, and the sheet calls go through that core. The backend's
 * inBlocking flag is shared with its dialogs, whose timers do not tick while it is set.
 */
#include "config/ui/fake_ui.h"

#include <algorithm>
#include <utility>

namespace ui {

// The template is kept by address, so it must outlive the dialog.
FakeDialog::FakeDialog(FakeBackend& backend, const DialogTemplate& dialogTemplate, DialogProc proc,
                       SheetCore* sheet)
    : backend_(backend), template_(&dialogTemplate), proc_(std::move(proc)), sheet_(sheet) {
  for (const ControlSpec& spec : dialogTemplate.controls) {
    Control& control = controls_[spec.id];
    control.kind = spec.kind;
    control.text = spec.text ? spec.text : "";
  }
  // The OK and Cancel buttons come from the template's texts rather than its control list, so they
  // are entered here under their fixed IDs; a null text means no such button.
  if (dialogTemplate.okText) controls_[kIdOk].kind = ControlKind::kButton;
  if (dialogTemplate.cancelText) controls_[kIdCancel].kind = ControlKind::kButton;
}

// Reading an unknown ID yields a shared default record (enabled, shown, no text, selection -1) and
// adds nothing to the map.
const FakeDialog::Control& FakeDialog::At(int id) const {
  static const Control kNone;
  auto found = controls_.find(id);
  return found == controls_.end() ? kNone : found->second;
}

// Writing to an unknown ID creates its record, as a label with the defaults.
FakeDialog::Control& FakeDialog::At(int id) {
  return controls_[id];
}

std::string FakeDialog::GetText(int id) const {
  const Control& control = At(id);
  // A combo's text is its selected item; with selection -1 ListText gives an empty string.
  if (control.kind == ControlKind::kCombo) return ListText(id, control.selection);
  return control.text;
}
void FakeDialog::SetText(int id, std::string_view text) {
  At(id).text = std::string(text);
}
bool FakeDialog::IsChecked(int id) const {
  return At(id).checked;
}
void FakeDialog::SetCheck(int id, bool checked) {
  At(id).checked = checked;
}
void FakeDialog::Enable(int id, bool enabled) {
  At(id).enabled = enabled;
}
bool FakeDialog::IsEnabled(int id) const {
  return At(id).enabled;
}
void FakeDialog::Show(int id, bool shown) {
  At(id).shown = shown;
}
bool FakeDialog::IsShown(int id) const {
  return At(id).shown;
}
void FakeDialog::SetItemColor(int id, uint32_t rgb) {
  At(id).color = rgb;
}
uint32_t FakeDialog::ItemColor(int id) const {
  return At(id).color;
}

int FakeDialog::ListInsert(int id, int index, std::string_view text) {
  Control& list = At(id);
  // A full list refuses before the index is looked at. Otherwise an index outside 0..size appends:
  // with 3 items, -1 or 7 becomes 3, and 3 is returned.
  if (static_cast<int>(list.items.size()) >= list.limit) return -1;
  if (index < 0 || index > static_cast<int>(list.items.size())) {
    index = static_cast<int>(list.items.size());
  }
  list.items.insert(list.items.begin() + index, std::string(text));
  return index;
}

int FakeDialog::ListCount(int id) const {
  return static_cast<int>(At(id).items.size());
}

std::string FakeDialog::ListText(int id, int index) const {
  const Control& list = At(id);
  if (index < 0 || index >= static_cast<int>(list.items.size())) return std::string();
  return list.items[static_cast<size_t>(index)];
}

std::string FakeDialog::ListShown(int id, int index) const {
  std::string text = ListText(id, index);
  if (At(id).tabStop > 0) return text;
  // Without a TAB, find gives npos and substr keeps the whole text.
  return text.substr(0, text.find('\t'));
}

void FakeDialog::ListSetTabStop(int id, int pixels) {
  At(id).tabStop = pixels;
}

void FakeDialog::ListDelete(int id, int index) {
  Control& list = At(id);
  if (index >= 0 && index < static_cast<int>(list.items.size())) {
    list.items.erase(list.items.begin() + index);
  }
  // The selection is dropped even when the index was out of range.
  list.selection = -1;
}

void FakeDialog::ListClear(int id) {
  At(id).items.clear();
  At(id).selection = -1;
}
void FakeDialog::ListSelect(int id, int index) {
  At(id).selection = index;
}
int FakeDialog::ListSelection(int id) const {
  return At(id).selection;
}
void FakeDialog::SetListLimit(int id, int limit) {
  At(id).limit = limit;
}

void FakeDialog::ViewSetColumns(int id, const std::vector<std::pair<std::string, int>>& columns) {
  At(id).columns = columns;
}
void FakeDialog::ViewSetSource(int id, CellSource source) {
  At(id).source = std::move(source);
}
void FakeDialog::ViewSetCount(int id, int count) {
  Control& view = At(id);
  view.count = count;
  // Rows past the new end leave the selection: shrinking to 5 rows keeps row 4 and drops row 5.
  std::erase_if(view.selected, [count](int row) { return row >= count; });
  ++view.redraws;
}
int FakeDialog::ViewCount(int id) const {
  return At(id).count;
}
std::vector<int> FakeDialog::ViewSelected(int id) const {
  return At(id).selected;
}
void FakeDialog::ViewSelectOnly(int id, int row) {
  Control& view = At(id);
  view.selected.clear();
  if (row >= 0 && row < view.count) view.selected.push_back(row);
  view.shownRow = row < 0 ? 0 : row;
}
void FakeDialog::ViewDeleteRow(int id, int row) {
  Control& view = At(id);
  if (row < 0 || row >= view.count) return;
  --view.count;
  std::vector<int> kept;
  // Rows after the deleted one move up by one and the deleted one drops out: deleting 3 from {1,
  // 3, 5} leaves {1, 4}.
  for (int selected : view.selected) {
    if (selected < row) kept.push_back(selected);
    if (selected > row) kept.push_back(selected - 1);
  }
  view.selected = kept;
}
std::string FakeDialog::ViewCell(int id, int row, int column) const {
  const Control& view = At(id);
  if (!view.source || row < 0 || row >= view.count) return std::string();
  return view.source(row, column);
}
std::vector<std::string> FakeDialog::ViewHeadings(int id) const {
  std::vector<std::string> headings;
  for (const auto& column : At(id).columns) headings.push_back(column.first);
  return headings;
}
void FakeDialog::ViewSelectRows(int id, const std::vector<int>& rows) {
  Control& view = At(id);
  view.selected.clear();
  for (int row : rows)
    if (row >= 0 && row < view.count) view.selected.push_back(row);
  std::sort(view.selected.begin(), view.selected.end());
}
// The column travels inside the notification code: column 2 arrives as kColumnClicked + 2.
intptr_t FakeDialog::ClickColumn(int id, int column) {
  return Send(kCommand, id, kColumnClicked + column);
}
int FakeDialog::TypeAhead(int id, std::string_view typed) {
  Control& view = At(id);
  if (!view.finder) return -1;
  const int row = view.finder(typed);
  if (row >= 0 && row < view.count) ViewSelectOnly(id, row);
  return row;
}
// Records the path without opening the file, so it reports success for a missing picture too; the
// limit is ignored.
int FakeDialog::SetImageFile(int id, const std::string& path, size_t) {
  At(id).image = path;
  return 1;
}

unsigned FakeDialog::TimerPeriod(int timerId) const {
  auto found = timers_.find(timerId);
  return found == timers_.end() ? 0 : found->second;
}

void FakeDialog::Changed() {
  ++changed_;
  if (sheet_) sheet_->Changed();
}

intptr_t FakeDialog::QuerySiblings(intptr_t param) {
  return sheet_ ? sheet_->QuerySiblings(param) : 0;
}

bool FakeDialog::ApplySheet() {
  return sheet_ ? sheet_->Apply() : false;
}

intptr_t FakeDialog::Send(Message message, int id, intptr_t param) {
  return proc_(*this, message, id, param);
}

intptr_t FakeDialog::Click(int id) {
  Control& control = At(id);
  // The state changes before Send, so the procedure already reads the new check state.
  if (control.kind == ControlKind::kCheck) control.checked = !control.checked;
  if (control.kind == ControlKind::kRadio) {
    for (auto& [other, c] : controls_)
      c.checked = c.kind == ControlKind::kRadio ? other == id : c.checked;
  }
  return Send(kCommand, id, kClicked);
}

intptr_t FakeDialog::Pick(int id, int index) {
  At(id).selection = index;
  return Send(kCommand, id, kSelChange);
}

intptr_t FakeDialog::DoubleClick(int id) {
  return Send(kCommand, id, kDoubleClicked);
}

intptr_t FakeDialog::Type(int id, std::string_view text) {
  At(id).text = std::string(text);
  return Send(kCommand, id, kEditChanged);
}

bool FakeDialog::Tick(int timerId) {
  // A tick during RunBlocking is refused, matching the Qt backend, whose timeouts are dropped
  // while work runs.
  if (!TimerRunning(timerId) || backend_.inBlocking) return false;
  Send(kTimer, timerId, 0);
  return true;
}

// The hook stores each page before returning it and hands it the core's address, so Changed and
// ApplySheet on a page reach this sheet. pages_ gets its size in the constructor body, before
// Core().Start() can ask for a page.
FakeSheet::FakeSheet(FakeBackend& backend, const SheetSpec& spec)
    : backend_(backend),
      core_(spec, SheetCore::Hooks{[this](int index) -> Dialog* {
                                     const PageSpec& page =
                                         core_.Spec().pages[static_cast<size_t>(index)];
                                     pages_[static_cast<size_t>(index)] =
                                         std::make_unique<FakeDialog>(
                                             backend_, *page.dialogTemplate, page.proc, &core_);
                                     return pages_[static_cast<size_t>(index)].get();
                                   },
                                   [](int) {}, [](bool) {}}) {
  pages_.resize(spec.pages.size());
}

FakeDialog* FakeSheet::Page(int index) {
  if (index < 0 || index >= static_cast<int>(pages_.size())) return nullptr;
  return pages_[static_cast<size_t>(index)].get();
}

bool FakeSheet::PressOk() {
  // A refused apply leaves the sheet open with its pages intact. After a successful one
  // DestroyPages runs here, and closed_ keeps PropertySheet from calling it again.
  if (!core_.Apply()) return false;
  closed_ = true;
  ok_ = true;
  core_.DestroyPages();
  return true;
}

bool FakeSheet::PressCancel() {
  if (!core_.QueryCancel()) return false;
  closed_ = true;
  core_.DestroyPages();
  return true;
}

int FakeBackend::MessageBox(Dialog* owner, std::string_view text, std::string_view title,
                            unsigned flags) {
  RecordedBox box;
  box.text = std::string(text);
  box.title = std::string(title);
  box.flags = flags;
  box.owned = owner != nullptr;
  // Scripted answers are used up first, whatever buttons the box has.
  if (!answers_.empty()) {
    box.answer = answers_.front();
    answers_.pop_front();
  } else {
    if ((flags & 0xF) != kMbOk) ++unscripted;
    box.answer = (flags & 0xF) == kMbOk ? kAnswerOk : kAnswerCancel;
  }
  boxes.push_back(box);
  return box.answer;
}

int FakeBackend::DialogBox(const DialogTemplate& dialogTemplate, const DialogProc& proc, Dialog*) {
  dialogsOpened.push_back(dialogTemplate.name);
  FakeDialog dialog(*this, dialogTemplate, proc, nullptr);
  dialog.Send(kInitDialog);
  auto handler = onDialog.find(dialogTemplate.name);
  // A procedure that ends the dialog during kInitDialog gets no handler, while kDestroy is sent in
  // either case.
  if (handler != onDialog.end() && !dialog.Ended()) handler->second(dialog);
  dialog.Send(kDestroy);
  return dialog.Ended() ? dialog.Result() : 0;
}

void FakeBackend::ShowModeless(const DialogTemplate& dialogTemplate, const DialogProc& proc,
                               Dialog* owner) {
  modelessOpened.push_back(dialogTemplate.name);
  DialogBox(dialogTemplate, proc, owner);
}

int FakeBackend::PropertySheet(const SheetSpec& spec) {
  FakeSheet sheet(*this, spec);
  sheet.Core().Start();
  if (onSheet) onSheet(sheet);
  // A sheet the handler left open counts as not accepted and still needs its DestroyPages; a
  // closed one has had it.
  if (!sheet.Closed()) sheet.Core().DestroyPages();
  return sheet.ClosedWithOk() ? 1 : 0;
}

void FakeBackend::RunBlocking(const std::function<void()>& work) {
  ++blockingRuns;
  inBlocking = true;
  work();
  inBlocking = false;
}

}  // namespace ui

// The thin window layer of the configuration program.  Pages and dialogs
// are dialog procedures over control IDs, as the program was designed:
// they get INITDIALOG, COMMAND, TIMER and the sheet notifications, and work
// on their controls through `Dialog`.  Two backends stand under it: Qt
// Widgets (qt_ui.h, the only files that include Qt) and a fake that tests
// drive by hand (fake_ui.h).  Nothing above this folder includes Qt.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ui {

// --- Messages to a dialog procedure -----------------------------------------
enum Message {
  kInitDialog,     // controls exist; fill them (edits made now are not edits)
  kCommand,        // id = control, param = kClicked or kEditChanged
  kTimer,          // id = timer id
  kDestroy,        // the dialog goes away
  kSetActive,      // sheet: the page is shown
  kKillActive,     // sheet: the page is left; non-zero vetoes the change
  kApply,          // sheet: OK or Apply; answer kNoError or kInvalidNoChangePage
  kQueryCancel,    // sheet: Cancel or close; non-zero refuses
  kHelp,           // sheet: the Help button
  kQuerySiblings,  // sheet: param is the caller's first parameter; non-zero answers
};
inline constexpr intptr_t kClicked = 0;              // BN_CLICKED
inline constexpr intptr_t kSelChange = 1;            // CBN_SELCHANGE of a combo box
inline constexpr intptr_t kDoubleClicked = 2;        // LBN_DBLCLK of a list
inline constexpr intptr_t kEditChanged = 0x300;      // EN_CHANGE
inline constexpr intptr_t kNoError = 0;              // PSNRET_NOERROR
inline constexpr intptr_t kInvalidNoChangePage = 2;  // PSNRET_INVALID_NOCHANGEPAGE
inline constexpr intptr_t kUnsavedChangesQuery = 2038;
// A list view's notifications: a click on column c is kColumnClicked + c
// (LVN_COLUMNCLICK); Enter and a double click are kDoubleClicked; the
// Delete key is kDeletePressed, the Insert key kInsertPressed.
inline constexpr intptr_t kColumnClicked = 0x400;
inline constexpr intptr_t kDeletePressed = 0x500;
inline constexpr intptr_t kInsertPressed = 0x501;

inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;

// --- Message boxes: the MB_* flags and answers ---------------------------------
inline constexpr unsigned kMbOk = 0x0;
inline constexpr unsigned kMbOkCancel = 0x1;
inline constexpr unsigned kMbYesNoCancel = 0x3;
inline constexpr unsigned kMbYesNo = 0x4;
inline constexpr unsigned kMbIconError = 0x10;
inline constexpr unsigned kMbIconQuestion = 0x20;
inline constexpr unsigned kMbIconWarning = 0x30;
inline constexpr unsigned kMbIconInformation = 0x40;
inline constexpr unsigned kMbDefButton2 = 0x100;
inline constexpr unsigned kMbTaskModal = 0x2000;
inline constexpr unsigned kMbSetForeground = 0x10000;
inline constexpr int kAnswerOk = 1;
inline constexpr int kAnswerCancel = 2;
inline constexpr int kAnswerYes = 6;
inline constexpr int kAnswerNo = 7;

// --- Templates ---------------------------------------------------------------
// kTextView: a read-only text of many lines (a log).  kCombo: a drop-down
// list (CBS_DROPDOWNLIST) worked with the list calls, whose text is the
// selected item's.  kRadio: an auto radio button; the radio buttons of one
// dialog are one group.  kCenteredLabel: a label whose lines are centred.
enum class ControlKind {
  kLabel,
  kCenteredLabel,
  kEdit,
  kPassword,
  kCheck,
  kButton,
  kGroup,
  kList,
  kTextView,
  kCombo,
  kRadio,
  kListView,
  kImage
};

// Positions in pixels.
struct ControlSpec {
  int id;  // 0..: the dialog template's control ID; -1 for texts nobody addresses
  ControlKind kind;
  const char* text;
  int x, y, w, h;
};

struct DialogTemplate {
  const char* name;   // "DIALOG_SERVICE"
  const char* title;  // the caption of a modal dialog
  int width, height;
  std::vector<ControlSpec> controls;
  // A modal dialog's OK and Cancel buttons (IDs 1 and 2) with these texts;
  // null leaves a button out.
  const char* okText = nullptr;
  const char* cancelText = nullptr;
};

class Dialog;
using DialogProc = std::function<intptr_t(Dialog& dialog, Message message, int id, intptr_t param)>;

// --- A dialog or page --------------------------------------------------------
class Dialog {
 public:
  virtual ~Dialog() = default;
  virtual const DialogTemplate& Template() const = 0;

  virtual std::string GetText(int id) const = 0;
  virtual void SetText(int id, std::string_view text) = 0;
  virtual bool IsChecked(int id) const = 0;
  virtual void SetCheck(int id, bool checked) = 0;
  virtual void Enable(int id, bool enabled) = 0;
  virtual bool IsEnabled(int id) const = 0;
  virtual void Show(int id, bool shown) = 0;
  virtual bool IsShown(int id) const = 0;
  virtual void SetFocus(int id) = 0;
  // Replaces the static text colour (0xRRGGBB).
  virtual void SetItemColor(int id, uint32_t rgb) = 0;

  // List boxes.  An item shows its text up to the first TAB, unless the
  // list has a tab stop, where the rest of the text starts (LB_SETTABSTOPS);
  // ListText gives the whole text.  Insert at -1 appends.  Result the index, or -1
  // when the list refuses the item.
  virtual int ListInsert(int id, int index, std::string_view text) = 0;
  virtual int ListCount(int id) const = 0;
  virtual std::string ListText(int id, int index) const = 0;
  // Removes the item; the selection is then none.
  virtual void ListDelete(int id, int index) = 0;
  virtual void ListClear(int id) = 0;
  virtual void ListSelect(int id, int index) = 0;
  virtual int ListSelection(int id) const = 0;
  virtual void ListSetTabStop(int id, int pixels) = 0;

  // List views.  Columns are a heading and a width in pixels; a view whose
  // headings are all empty shows none.  The source
  // gives the text of a cell; it is asked on the window thread whenever a
  // row is drawn, and must answer for every row below the count.
  using CellSource = std::function<std::string(int row, int column)>;
  virtual void ViewSetColumns(int id, const std::vector<std::pair<std::string, int>>& columns) = 0;
  virtual void ViewSetSource(int id, CellSource source) = 0;
  // The row count; rows selected below it stay selected.  Redraws.
  virtual void ViewSetCount(int id, int count) = 0;
  virtual int ViewCount(int id) const = 0;
  // The selected rows in ascending order.
  virtual std::vector<int> ViewSelected(int id) const = 0;
  // Row `row` becomes the only selected and focused row and is scrolled
  // into view; -1 clears the selection and shows the top.
  virtual void ViewSelectOnly(int id, int row) = 0;
  // Row `row` is gone from the source: the count drops by one and the
  // selected rows after it move up.
  virtual void ViewDeleteRow(int id, int row) = 0;
  virtual void ViewRedraw(int id) = 0;
  // Type-ahead: the finder gets what the user typed into the view (the
  // keys typed in quick succession) and answers the row to select, or -1
  // for none; it is asked on the window thread.  Without a finder nothing
  // is searched.
  using RowFinder = std::function<int(std::string_view typed)>;
  virtual void ViewSetFinder(int id, RowFinder finder) = 0;

  // Shows the picture in the file, decoding at most `limitBytes` of pixels;
  // 1 when shown, 0 when the file is no picture, too large or unreadable
  // (the control is then empty).
  virtual int SetImageFile(int id, const std::string& path, size_t limitBytes) = 0;

  virtual void SetTimer(int timerId, unsigned milliseconds) = 0;
  virtual void KillTimer(int timerId) = 0;

  // A modal dialog ends with `result`; a page ignores it.
  virtual void EndDialog(int result) = 0;
  // Sheet messages of a page (PSM_CHANGED, PSM_QUERYSIBLINGS, PSM_APPLY);
  // outside a sheet: nothing, 0, false.
  virtual void Changed() = 0;
  virtual intptr_t QuerySiblings(intptr_t param) = 0;
  virtual bool ApplySheet() = 0;
};

// --- The sheet's pages ---------------------------------------------------------
struct PageSpec {
  std::string tabTitle;
  const DialogTemplate* dialogTemplate;
  DialogProc proc;
};

struct SheetSpec {
  std::string caption;
  std::vector<PageSpec> pages;
  int startPage = 0;
  bool hasHelp = false;
};

// --- The backend -------------------------------------------------------------
class Backend {
 public:
  virtual ~Backend() = default;
  // Owner may be null (no owner window).  Result the answer (kAnswer*).
  virtual int MessageBox(Dialog* owner, std::string_view text, std::string_view title,
                         unsigned flags) = 0;
  // A modal dialog; result what EndDialog was given.
  virtual int DialogBox(const DialogTemplate& dialogTemplate, const DialogProc& proc,
                        Dialog* owner) = 0;
  // A modeless dialog above `owner`: shown at once, the caller goes on; it
  // goes with EndDialog, its close button or its owner.
  virtual void ShowModeless(const DialogTemplate& dialogTemplate, const DialogProc& proc,
                            Dialog* owner) = 0;
  // Runs the sheet modally.  Result 1 when closed with OK, 0 otherwise.
  virtual int PropertySheet(const SheetSpec& sheet) = 0;
  // Runs `work` (a service action, up to minutes) off the window thread
  // while the window stays drawn, disabled and under the wait cursor; page
  // timers do not fire meanwhile.  Message boxes called from `work` are
  // shown by the window thread.
  virtual void RunBlocking(const std::function<void()>& work) = 0;
};

// The backend of the running program (set once at start).
Backend& Ui();
void SetUi(Backend* backend);

}  // namespace ui

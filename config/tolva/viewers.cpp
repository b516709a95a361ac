// The message viewers: the outbound SMS queue, the received SMS and the
// received MMS in one dialog ("DIALOG_SMSQ"), each a snapshot of the queue
// files refreshed every 60 s, sortable by any column, with View (the
// program's own read-only viewer) and Delete (a retry thread for a file
// the gateway still holds).  The gateway keeps working under the viewer:
// files are read with read and write sharing, and a file gone between the
// listing and the open is passed over.
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "config/tolva/tolva.h"
#include "config/tolva/tolva_testing.h"
#include "core/base/file_utils.h"
#include "core/base/sms_charsets.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_walk.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"

namespace tolva {

using ui::ControlKind;

namespace {

constexpr int kIdLabel = 101;
// This list must stay the second control of kViewerTemplate, because the opening code reads its
// width from controls[1].
constexpr int kIdList = 102;
constexpr int kIdView = 103;
constexpr int kIdDelete = 104;
constexpr int kTimerRefresh = 1;
constexpr unsigned kRefreshMs = 60000;
// Applied when a cell is drawn; the stored row keeps its longer text, and sorting uses that.
constexpr size_t kCellLimit = 499;

// Atomic because detached delete threads read the retry times while the setters at the end may
// change them.
std::atomic<size_t> gRowLimit{kViewerRowLimit};
std::atomic<uint32_t> gRetryIntervalMs{5000};
std::atomic<uint32_t> gRetryLimitMs{120000};

// Cuts a field to the number of characters the view keeps.
std::string Cut(std::string_view text, size_t width) {
  return std::string(text.substr(0, std::min(text.size(), width)));
}

// The creation time as the lists show it, so that text order is time order.
std::string ViewTime(time_t created) {
  const LocalTime t = ToLocalTime(created);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

// The lines of a buffer as the viewers read them: a line ends at the first
// CR or LF, and the next begins after every byte up to 0x20.
std::vector<std::string_view> ViewLines(std::string_view text) {
  // The views point into the caller's buffer, which must outlive them. "A\r\n\r\n  B" gives "A"
  // and "B": blank lines vanish, so no returned line is empty and callers may read its first
  // character.
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && static_cast<unsigned char>(text[at]) <= 0x20) ++at;
    if (at >= text.size()) break;
    size_t end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    // Stays on the line break itself; the skip at the top of the loop then steps over it.
    at = end;
  }
  return lines;
}

// The first `limit` bytes of an open file (all of it with limit 0).
std::string ReadOpenFile(SharedFile& file, size_t limit) {
  std::string data;
  int64_t size = SizeShared(file);
  // A size that cannot be read counts as an empty file.
  if (size < 0) size = 0;
  if (limit != 0 && static_cast<size_t>(size) > limit) size = static_cast<int64_t>(limit);
  data.resize(static_cast<size_t>(size));
  size_t got = 0;
  // A read may return fewer bytes than asked, so it is repeated until the buffer is full, the end
  // is reached or an error occurs.
  while (got < data.size()) {
    const long n = ReadShared(file, data.data() + got, data.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Drops the unread tail if the file shrank after its size was taken or a read failed.
  data.resize(got);
  return data;
}

int OpenForView(const std::string& path, SharedFile& file) {
  return OpenShared(path, kAccessRead, kShareRead | kShareWrite, Disposition::kOpenExisting, file);
}

std::string UnescapeLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The length test keeps a backslash at the very end as it is. The two characters \n become one
    // line feed, so the result is never longer than the input.
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'r' || text[i + 1] == 'n')) {
      out += text[i + 1] == 'r' ? '\r' : '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A row from its texts.
ViewerRow MakeRow(std::initializer_list<std::string> texts) {
  ViewerRow row;
  row.texts.assign(texts);
  return row;
}

// The full path of a row's file: the viewed directory and the relative
// path, whose backslash stands for the directory separator.
std::string RowPath(const std::string& dir, const ViewerRow& row) {
  // "a\1.REQ" under "/queue/" becomes "/queue/a/1.REQ". No separator is added, so dir has to end
  // with one.
  std::string relative(row.Text(0));
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return dir + relative;
}

// --- The common viewer dialog ----------------------------------------------------

struct ViewerKind {
  std::vector<std::pair<std::string, int>> columns;  // widths filled at opening
  // Fills the rows and returns the number of files found, which can be larger than the number of
  // rows.
  std::function<uint32_t(std::vector<ViewerRow>&)> list;
  std::function<std::string()> dir;
  // A signed sort key as SortViewerRows takes it: 4 sorts by the fourth column ascending, -4
  // descending.
  int orderAtOpening;
  const char* labelPrefix;
  const char* emptyWord;
  // Chooses both the viewer that opens a row and the way a row is deleted.
  bool mms;
};

// What a viewer keeps for the program's run: its rows and its sort key.
struct ViewerStore {
  // Guards the rows, the total and the sort key, which the dialog code and the list's text
  // callback share.
  std::mutex lock;
  std::vector<ViewerRow> rows;
  uint32_t total = 0;
  int sortKey = 4;
};

ViewerStore& Store(int which) {
  // Static, so a reference to a store stays valid after its dialog has closed, and the text
  // callback may hold one. The index must be 0 to 2.
  static ViewerStore stores[3];
  static std::once_flag once;
  std::call_once(once, [] {
    stores[0].sortKey = 4;
    stores[1].sortKey = -4;
    stores[2].sortKey = -4;
  });
  return stores[which];
}

// Uses the count of files found, so the label can name more messages than the list has rows. A
// total of 1 gives "1 message", 0 gives the kind's empty word.
std::string LabelText(const ViewerKind& kind, uint32_t total) {
  if (total == 0) return std::string(kind.labelPrefix) + kind.emptyWord;
  char text[64];
  std::snprintf(text, sizeof text, "%u message%s", total, total == 1 ? "" : "s");
  return std::string(kind.labelPrefix) + text;
}

// Selects the row whose relative path is `path` (ignoring case) as the
// only one, or clears the selection and shows the top.
void Reselect(ui::Dialog& dialog, const std::vector<ViewerRow>& rows, const std::string& path) {
  int found = -1;
  if (!path.empty()) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (EqualsNoCase(rows[i].Text(0), path)) {
        found = static_cast<int>(i);
        break;
      }
    }
  }
  dialog.ViewSelectOnly(kIdList, found);
}

// Takes the path because row numbers change with each sort or refresh. The rows must be those the
// list currently shows, with the store's lock held by the caller.
std::string FirstSelectedPath(ui::Dialog& dialog, const std::vector<ViewerRow>& rows) {
  const std::vector<int> selected = dialog.ViewSelected(kIdList);
  if (selected.empty() || selected[0] >= static_cast<int>(rows.size())) return std::string();
  return std::string(rows[static_cast<size_t>(selected[0])].Text(0));
}

// Opening and each refresh read the queue into a local vector and then hand it to the store under
// its lock. The list control holds no texts; it fetches each cell from the store, so the store and
// the control's row count must change together.
ui::DialogProc ViewerDlgProc(int which, ViewerKind kind) {
  return
      [which, kind](ui::Dialog& dialog, ui::Message message, int id, intptr_t param) -> intptr_t {
        ViewerStore& store = Store(which);
        switch (message) {
          case ui::kInitDialog: {
            const int width = dialog.Template().controls[1].w;
            std::vector<std::pair<std::string, int>> columns = kind.columns;
            // Every column but the last gets a sixth of the list's width and the last gets the
            // full width: 149 and 896 for the 896 wide list.
            for (size_t c = 0; c < columns.size(); ++c)
              columns[c].second = c + 1 < columns.size() ? width / 6 : width;
            dialog.ViewSetColumns(kIdList, columns);
            std::vector<ViewerRow> rows;
            // Reads the files before taking the lock, so slow disk work does not hold up the text
            // callback.
            const uint32_t total = kind.list(rows);
            SortViewerRows(rows, kind.orderAtOpening);
            {
              std::lock_guard<std::mutex> hold(store.lock);
              store.rows = std::move(rows);
              store.total = total;
            }
            // Column 0 shows text 1, because text 0 is the hidden relative path. A row beyond the
            // stored ones, possible while control and store differ, yields an empty cell.
            dialog.ViewSetSource(kIdList, [&store](int row, int column) {
              std::lock_guard<std::mutex> hold(store.lock);
              if (row < 0 || static_cast<size_t>(row) >= store.rows.size()) return std::string();
              return Cut(store.rows[static_cast<size_t>(row)].Text(static_cast<size_t>(column) + 1),
                         kCellLimit);
            });
            dialog.ViewSetCount(kIdList, static_cast<int>(store.rows.size()));
            dialog.ViewSelectOnly(kIdList, -1);
            SetDlgItemTextIfChanged(dialog, kIdLabel, LabelText(kind, total));
            dialog.SetTimer(kTimerRefresh, kRefreshMs);
            return 0;
          }
          case ui::kTimer: {
            // Reselect can restore only one row, so a refresh would destroy a multiple selection;
            // it is skipped while two or more rows are selected.
            if (id != kTimerRefresh || dialog.ViewSelected(kIdList).size() >= 2) return 0;
            std::vector<ViewerRow> rows;
            const uint32_t total = kind.list(rows);
            {
              std::lock_guard<std::mutex> hold(store.lock);
              // Sorts by the key the user last chose, so a refresh does not undo a click on a
              // column heading.
              SortViewerRows(rows, store.sortKey);
            }
            // Listing can take a while, so the selection is checked again before the rows are
            // replaced.
            if (dialog.ViewSelected(kIdList).size() >= 2) return 0;
            std::string path;
            {
              std::lock_guard<std::mutex> hold(store.lock);
              // Must precede the swap: the selected index refers to the old rows, and only the
              // path finds the same message in the new ones.
              path = FirstSelectedPath(dialog, store.rows);
              store.rows.swap(rows);
              store.total = total;
            }
            dialog.ViewSetCount(kIdList, static_cast<int>(store.rows.size()));
            dialog.ViewRedraw(kIdList);
            Reselect(dialog, store.rows, path);
            SetDlgItemTextIfChanged(dialog, kIdLabel, LabelText(kind, total));
            return 0;
          }
          case ui::kDestroy:
            dialog.KillTimer(kTimerRefresh);
            return 0;
          case ui::kCommand: {
            if (id == ui::kIdOk || id == ui::kIdCancel) {
              dialog.EndDialog(0);
              return 0;
            }
            const bool view = id == kIdView || (id == kIdList && param == ui::kDoubleClicked);
            const bool remove = id == kIdDelete || (id == kIdList && param == ui::kDeletePressed);
            // The clicked column is encoded as an offset from kColumnClicked, so the codes between
            // it and kDeletePressed are reserved for columns.
            if (id == kIdList && param >= ui::kColumnClicked && param < ui::kDeletePressed) {
              const int column = static_cast<int>(param - ui::kColumnClicked);
              if (dialog.ViewCount(kIdList) == 0) return 0;
              std::lock_guard<std::mutex> hold(store.lock);
              const std::string path = FirstSelectedPath(dialog, store.rows);
              // The first click on column 2 gives key 3 and sorts ascending, the second gives -3
              // and sorts descending; another column starts ascending again.
              store.sortKey = store.sortKey == column + 1 ? -(column + 1) : column + 1;
              SortViewerRows(store.rows, store.sortKey);
              dialog.ViewRedraw(kIdList);
              Reselect(dialog, store.rows, path);
              return 0;
            }
            if (view) {
              // The path is copied out under the lock and the viewer opened after its release, so
              // the lock is not held while the message is on show.
              std::string path;
              {
                std::lock_guard<std::mutex> hold(store.lock);
                const std::vector<int> selected = dialog.ViewSelected(kIdList);
                if (selected.empty() || static_cast<size_t>(selected[0]) >= store.rows.size())
                  return 0;
                path = RowPath(kind.dir(), store.rows[static_cast<size_t>(selected[0])]);
              }
              if (kind.mms)
                ShowMMSDetails(&dialog, path);
              else
                ShowLogFile(&dialog, path);
              return 0;
            }
            if (remove) {
              // This count only words the question. The loop below reads the selection afresh,
              // since it may change while the box is open.
              const size_t count = dialog.ViewSelected(kIdList).size();
              if (count == 0) return 0;
              char question[64];
              if (count == 1)
                std::snprintf(question, sizeof question, "Delete Message?");
              else
                std::snprintf(question, sizeof question, "Delete %zu messages?", count);
              if (Box(&dialog, question, ui::kMbIconQuestion | ui::kMbYesNo) != ui::kAnswerYes)
                return 0;
              const std::string dir = kind.dir();
              std::lock_guard<std::mutex> hold(store.lock);
              // Each pass takes the first selected row and asks again, because removing a row
              // shifts those below it: with rows 2 and 5 selected, deleting 2 turns 5 into 4.
              for (;;) {
                const std::vector<int> selected = dialog.ViewSelected(kIdList);
                if (selected.empty()) break;
                const size_t row = static_cast<size_t>(selected[0]);
                if (row < store.rows.size()) {
                  const std::string path = RowPath(dir, store.rows[row]);
                  if (kind.mms)
                    DeleteReceivedMMS(path);
                  else
                    DeleteQueueFile(path);
                  // The row goes even if the gateway still holds the file; a later refresh brings
                  // it back as long as the file exists.
                  store.rows.erase(store.rows.begin() + static_cast<std::ptrdiff_t>(row));
                }
                // Outside the range check on purpose: a selected row with no stored counterpart
                // must also leave the control, or the loop would never end.
                dialog.ViewDeleteRow(kIdList, static_cast<int>(row));
              }
              return 0;
            }
            return 0;
          }
          default:
            return 0;
        }
      };
}

}  // namespace

// An index past the end gives an empty view, so rows with six texts and rows with seven can share
// the drawing and sorting code. The view is valid only while the row is unchanged.
std::string_view ViewerRow::Text(size_t index) const {
  return index < texts.size() ? std::string_view(texts[index]) : std::string_view();
}

int IsDefaultAlphabetDcs(int dcs) {
  // Keeps the low byte, so a value sign-extended from a signed char is judged like the plain one.
  dcs &= 0xFF;
  // Up to 0x3F, bits 2 and 3 must both be clear: 0x00 and 0x10 give 1, 0x04 and 0x08 give 0. From
  // 0xF0 on only bit 2 decides, so 0xF0 gives 1 and 0xF4 gives 0.
  if (dcs <= 0x3F) return (dcs & 0x0C) == 0 ? 1 : 0;
  if (dcs >= 0xC0 && dcs <= 0xDF) return 1;
  if (dcs >= 0xF0) return (dcs & 0x04) == 0 ? 1 : 0;
  return 0;
}

int IsUnicodeDcs(int dcs) {
  dcs &= 0xFF;
  // Bit 3 decides up to 0x3F, so 0x08 and 0x18 give 1; above that, only 0xE0 to 0xEF do.
  if (dcs <= 0x3F) return (dcs & 0x08) != 0 ? 1 : 0;
  return dcs >= 0xE0 && dcs <= 0xEF ? 1 : 0;
}

// Resets the view, then returns 1 only if a message section was found. On 0 the text has not been
// unescaped and the dcs, binary flag and retry count keep their defaults.
int ReadQueueFileForView(SharedFile& file, QueueFileView& view) {
  view = QueueFileView{};
  const std::string data = ReadOpenFile(file, 0);
  const std::vector<std::string_view> lines = ViewLines(data);
  struct Key {
    const char* name;
    std::string* field;
    size_t width;
  };
  std::string dcs, binary, retry;
  const Key message[] = {{"PhoneNumber=", &view.recipient, 149},
                         {"Sender=", &view.sender, 149},
                         {"Data=", &view.text, 8191},
                         {"udh=", &view.udh, 499},
                         {"SubmitUser=", &view.submitUser, 249},
                         {"dcs=", &dcs, 16},
                         {"binary=", &binary, 16}};
  const Key detail[] = {{"RetryCount=", &retry, 16}, {"LastErrorInfo=", &view.lastError, 199}};
  // Every call searches from the first line, so the two sections may stand in either order. If a
  // key is repeated within a section, its last value wins.
  auto readSection = [&lines](std::initializer_list<std::string_view> heads, const Key* keys,
                              size_t keyCount) {
    size_t i = 0;
    bool found = false;
    // The increment still runs after the match, which leaves i on the first line below the
    // heading.
    for (; i < lines.size() && !found; ++i) {
      for (std::string_view head : heads) found = found || StartsWithNoCase(lines[i], head);
    }
    if (!found) return false;
    // The section ends at the next line that starts with a bracket. Reading the first character
    // needs no length test, as ViewLines returns no empty lines.
    for (; i < lines.size() && lines[i][0] != '['; ++i) {
      for (size_t k = 0; k < keyCount; ++k) {
        const std::string_view name = keys[k].name;
        if (StartsWithNoCase(lines[i], name)) {
          *keys[k].field = Cut(lines[i].substr(name.size()), keys[k].width);
          break;
        }
      }
    }
    return true;
  };
  const bool isMessage = readSection({"[SMS]", "[SMS-IN]"}, message, std::size(message));
  // The result is ignored because a message that has not failed yet need not have this section;
  // its retry count then parses as 0.
  readSection({"[ErrorDetail]"}, detail, std::size(detail));
  if (!isMessage) return 0;
  view.text = Cut(UnescapeLineBreaks(view.text), 8191);
  // The value is read as hexadecimal, so "F4" means 0xF4.
  view.dcs = static_cast<uint8_t>(ParseHexNumber(dcs.c_str()));
  view.binary = IsYesText(binary) != 0;
  view.retryCount = static_cast<uint32_t>(std::strtoul(retry.c_str(), nullptr, 10));
  return 1;
}

uint32_t ListOutboundQueue(std::vector<ViewerRow>& rows) {
  rows.clear();
  uint32_t total = 0;
  const std::string base = GetOutboundQueueDir();
  std::vector<FoundFile> top;
  FindFiles(base, "*", top);
  // The empty name stands for the base directory itself, which is listed before its direct
  // subdirectories; deeper levels are not visited.
  std::vector<std::string> dirs{""};
  for (const FoundFile& f : top)
    if (f.isDirectory) dirs.push_back(f.name);
  for (const std::string& sub : dirs) {
    const std::string dir = sub.empty() ? base : base + sub + "/";
    std::vector<FoundFile> files;
    // Times are requested with the listing, because the submit time column is made from each
    // file's creation time.
    FindFiles(dir, "*.REQ", files, FindDetail::kSizesAndTimes);
    for (const FoundFile& f : files) {
      if (f.isDirectory) continue;
      // Counted before the limit and before opening, so the total includes files that get no row.
      // At the limit the loop continues rather than stops, to finish the count.
      ++total;
      if (rows.size() >= gRowLimit) continue;
      SharedFile file;
      if (!OpenForView(dir + f.name, file)) continue;
      QueueFileView view;
      // A file with no message section or no recipient is left out of the list, though it is
      // already in the total.
      if (!ReadQueueFileForView(file, view) || view.recipient.empty()) continue;
      std::string status = "Queued";
      if (view.retryCount != 0) {
        char text[64];
        // The number is padded to two places: a count of 3 shows as "Retry -  3 attempt(s)", with
        // the last error appended if there is one.
        std::snprintf(text, sizeof text, "Retry - %2u attempt(s)", view.retryCount);
        status = text;
        if (!view.lastError.empty()) status += " - " + view.lastError;
      }
      // The order of the texts is fixed: text 0 is the path for RowPath, and texts 1 to 5 must
      // match the column titles in OutboundQueueDlgProc. Sort key 4 relies on the time being text
      // 4.
      rows.push_back(MakeRow({sub.empty() ? f.name : sub + "\\" + f.name, f.name, view.submitUser,
                              view.recipient, ViewTime(f.created), status}));
    }
  }
  return total;
}

// The text of a received message as the list shows it.
std::string ReceivedText(const QueueFileView& view) {
  // Text that is not binary is already readable. Binary text is hex digits, decoded according to
  // the dcs.
  if (!view.binary) return view.text;
  // ReadQueueFileForView keeps at most 8191 characters of text, so this allows about four output
  // bytes for each hex digit.
  std::vector<char> text(4 * 8192 + 16);
  if (IsDefaultAlphabetDcs(view.dcs)) {
    // Two hex digits make one octet, and septet packing repeats every seven octets. A header of 12
    // digits is 6 octets and gives phase 6; one of 14 digits gives phase 0.
    const int phase = static_cast<int>(view.udh.size() / 2 % 7);
    HexSeptetsToUtf8(view.text.c_str(), text.data(), text.size(), phase);
    return text.data();
  }
  if (IsUnicodeDcs(view.dcs)) {
    Ucs2HexToUtf8(view.text.c_str(), text.data(), text.size());
    return text.data();
  }
  // Any other coding has no text form here, so the hex digits are shown as stored.
  return view.text;
}

uint32_t ListReceivedSMS(std::vector<ViewerRow>& rows) {
  rows.clear();
  uint32_t total = 0;
  const std::string base = GetSmsInDir();
  // Each extension needs a pass of its own over the directories. Rows therefore arrive grouped by
  // extension, and the caller has to sort them.
  for (const char* mask : {"*.IN", "*.REC", "*.SMS"}) {
    QueuePass pass;
    if (!StartQueuePass(pass, base, kEverySubdirPattern)) continue;
    std::string sub;
    std::vector<FoundFile> entries;
    while (NextQueuePassDir(pass, mask, sub, entries)) {
      const std::string dir = sub.empty() ? pass.queueDir : pass.queueDir + sub + "/";
      for (const FoundFile& f : entries) {
        if (f.isDirectory) continue;
        ++total;
        if (rows.size() >= gRowLimit) continue;
        SharedFile file;
        if (!OpenForView(dir + f.name, file)) continue;
        QueueFileView view;
        // The result is ignored, unlike in the outbound list: a file without a message section
        // still gets a row, with its sender, recipient and text possibly empty, so it can be seen
        // and deleted.
        ReadQueueFileForView(file, view);
        time_t created = 0, modified = 0;
        GetFileTimes(dir + f.name, created, modified);
        // Seven texts, one more than in the other lists; the message itself is text 6, the highest
        // that SortViewerRows accepts. The status depends on the file's extension alone.
        rows.push_back(
            MakeRow({sub.empty() ? f.name : sub + "\\" + f.name, f.name, view.sender,
                     view.recipient, ViewTime(created),
                     MatchFileName("*.SMS", f.name) ? "Received" : "Queued", ReceivedText(view)}));
      }
    }
  }
  return total;
}

uint32_t ListReceivedMMS(std::vector<ViewerRow>& rows) {
  rows.clear();
  uint32_t total = 0;
  QueuePass pass;
  // A queue that cannot be walked gives no rows and a total of 0, which the label shows as "None".
  if (!StartQueuePass(pass, GetMMSInDir(), kEverySubdirPattern)) return 0;
  std::string sub;
  std::vector<FoundFile> entries;
  while (NextQueuePassDir(pass, "*.HDR", sub, entries)) {
    const std::string dir = sub.empty() ? pass.queueDir : pass.queueDir + sub + "/";
    for (const FoundFile& f : entries) {
      if (f.isDirectory) continue;
      ++total;
      if (rows.size() >= gRowLimit) continue;
      SharedFile file;
      if (!OpenForView(dir + f.name, file)) continue;
      std::string from, to, subject;
      // Only the start of the header file is read, so a field beyond that limit stays blank in the
      // list.
      const std::string header = ReadOpenFile(file, kMmsHeaderViewBytes);
      for (std::string_view line : ViewLines(header)) {
        auto value = [&line](size_t nameLength) {
          std::string_view v = line.substr(nameLength);
          while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
          return v;
        };
        auto address = [](std::string_view v) {
          // Drops the address type: "+100/TYPE=PLMN" is shown as "+100". An address without that
          // suffix is kept whole up to the width.
          const size_t at = FindTextNoCase(v, "/TYPE=");
          return Cut(at != std::string_view::npos ? v.substr(0, at) : v, 149);
        };
        if (StartsWithNoCase(line, "From:")) from = address(value(5));
        if (StartsWithNoCase(line, "To:")) to = address(value(3));
        if (StartsWithNoCase(line, "Subject:")) subject = Cut(value(8), 499);
      }
      time_t created = 0, modified = 0;
      GetFileTimes(dir + f.name, created, modified);
      rows.push_back(MakeRow({sub.empty() ? f.name : sub + "\\" + f.name, f.name, from, to,
                              ViewTime(created), subject}));
    }
  }
  return total;
}

void SortViewerRows(std::vector<ViewerRow>& rows, int sortKey) {
  const size_t text = static_cast<size_t>(sortKey < 0 ? -sortKey : sortKey);
  // Key 0 and keys beyond 6 leave the rows as they are.
  if (text < 1 || text > 6) return;
  const bool descending = sortKey < 0;
  // Stable, so rows that compare equal, such as messages of the same second, keep their previous
  // order.
  std::stable_sort(rows.begin(), rows.end(),
                   [text, descending](const ViewerRow& a, const ViewerRow& b) {
                     return CompareViewRows(a, b, text, descending) < 0;
                   });
}

int CompareViewRows(const ViewerRow& a, const ViewerRow& b, size_t text, bool descending) {
  // Copies are made because strcasecmp needs terminated strings and a string_view does not promise
  // a terminator.
  const std::string x(a.Text(text)), y(b.Text(text));
  const int order = strcasecmp(x.c_str(), y.c_str());
  // Negating the result keeps equal rows equal in both directions, as the sort requires.
  return descending ? -order : order;
}

// Takes the path by value, since the thread is detached and outlives the caller's string. With the
// default 5 s interval and 120 s limit it makes about 24 attempts, then gives up and leaves the
// file.
void ThreadRetryDelete(std::string path) {
  const auto start = std::chrono::steady_clock::now();
  const auto limit = std::chrono::milliseconds(gRetryLimitMs.load());
  // The steady clock keeps the limit right even if the system time is changed meanwhile.
  while (PathExists(path) && std::chrono::steady_clock::now() - start < limit) {
    DeleteSharedFile(path);
    // Checked before the pause, so the thread ends at once when the deletion has worked.
    if (!PathExists(path)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(gRetryIntervalMs.load()));
  }
}

// Tries once on the caller's thread; only a file that is still there afterwards costs a retry
// thread, so the dialog does not wait.
void DeleteQueueFile(const std::string& path) {
  DeleteSharedFile(path);
  if (PathExists(path)) std::thread(ThreadRetryDelete, path).detach();
}

void DeleteReceivedMMS(const std::string& headerPath) {
  DeleteSharedFile(headerPath);
  // While the header exists the message is still listed, so its directory is kept until the header
  // is really gone. There is no retry thread here.
  if (PathExists(headerPath)) return;
  const size_t dot = headerPath.find_last_of('.');
  const size_t slash = headerPath.find_last_of('/');
  // The dot must belong to the file name. For "/in.d/msg" it lies in a directory name, and cutting
  // there would delete the tree "/in" instead.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return;
  // The parts lie in a directory named like the header without its extension: "/mms/12.HDR" leads
  // to "/mms/12".
  DeleteDirectoryTree(headerPath.substr(0, dot));
}

// The common layout of all three viewers; TitledTemplate copies it and replaces only the title.
// The list has to remain at index 1, where ViewerDlgProc reads the width.
const ui::DialogTemplate kViewerTemplate{
    "DIALOG_SMSQ",
    "Outbound SMS Queue",
    920,
    480,
    {
        {kIdLabel, ControlKind::kLabel, "", 12, 12, 500, 22},
        {kIdList, ControlKind::kListView, "", 12, 40, 896, 380},
        {kIdView, ControlKind::kButton, "View", 12, 436, 80, 28},
        {kIdDelete, ControlKind::kButton, "Delete", 100, 436, 80, 28},
    },
    "Close",
    nullptr};

namespace {

const ui::DialogTemplate& TitledTemplate(int which) {
  // Built once on first use and kept for the program's run, so the returned reference stays valid.
  static const ui::DialogTemplate templates[3] = {[] {
                                                    ui::DialogTemplate t = kViewerTemplate;
                                                    t.title = "Outbound SMS Queue";
                                                    return t;
                                                  }(),
                                                  [] {
                                                    ui::DialogTemplate t = kViewerTemplate;
                                                    t.title = "Received SMS Messages";
                                                    return t;
                                                  }(),
                                                  [] {
                                                    ui::DialogTemplate t = kViewerTemplate;
                                                    t.title = "Received MMS Messages";
                                                    return t;
                                                  }()};
  return templates[which];
}

}  // namespace

// The titles name texts 1 to 5 of the rows from ListOutboundQueue, in that order. Index 0 picks
// the store whose initial key 4 matches the opening order, oldest first. The zero widths are
// replaced when the dialog opens.
ui::DialogProc OutboundQueueDlgProc() {
  return ViewerDlgProc(
      0, ViewerKind{
             {{"ID", 0}, {"Submit User", 0}, {"Recipient", 0}, {"Submit Time", 0}, {"Status", 0}},
             ListOutboundQueue,
             [] { return GetOutboundQueueDir(); },
             4,
             "Outbound SMS Message Queue:  ",
             "Empty",
             false});
}

// Six titles for texts 1 to 6 of ListReceivedSMS. Both -4 here and the initial key in Store put
// the newest message first, so the first refresh keeps the opening order.
ui::DialogProc ReceivedSMSDlgProc() {
  return ViewerDlgProc(1, ViewerKind{{{"ID", 0},
                                      {"Sender", 0},
                                      {"Recipient", 0},
                                      {"Receive Time", 0},
                                      {"Status", 0},
                                      {"Text", 0}},
                                     ListReceivedSMS,
                                     [] { return GetSmsInDir(); },
                                     -4,
                                     "Received SMS Messages:  ",
                                     "None",
                                     false});
}

// The final true sends View to ShowMMSDetails and Delete to DeleteReceivedMMS, which take the path
// of the header file.
ui::DialogProc ReceivedMMSDlgProc() {
  return ViewerDlgProc(
      2,
      ViewerKind{{{"ID", 0}, {"Sender", 0}, {"Recipient", 0}, {"Receive Time", 0}, {"Subject", 0}},
                 ListReceivedMMS,
                 [] { return GetMMSInDir(); },
                 -4,
                 "Received MMS Messages:  ",
                 "None",
                 true});
}

const ui::DialogTemplate& OutboundQueueTemplate() {
  return TitledTemplate(0);
}
const ui::DialogTemplate& ReceivedSMSTemplate() {
  return TitledTemplate(1);
}
const ui::DialogTemplate& ReceivedMMSTemplate() {
  return TitledTemplate(2);
}

void ShowOutboundQueue(ui::Dialog* parent) {
  ui::Ui().DialogBox(OutboundQueueTemplate(), OutboundQueueDlgProc(), parent);
}
void ShowReceivedSMS(ui::Dialog* parent) {
  ui::Ui().DialogBox(ReceivedSMSTemplate(), ReceivedSMSDlgProc(), parent);
}
void ShowReceivedMMS(ui::Dialog* parent) {
  ui::Ui().DialogBox(ReceivedMMSTemplate(), ReceivedMMSDlgProc(), parent);
}

// Zero restores the normal limit. A new value takes effect the next time a list is read.
void SetViewerRowLimitForTests(size_t rows) {
  gRowLimit = rows == 0 ? kViewerRowLimit : rows;
}

// Zero restores the default for that value alone. A retry thread already running picks up a new
// interval after its current pause but keeps the limit it started with.
void SetRetryDeleteTimingForTests(uint32_t intervalMs, uint32_t limitMs) {
  gRetryIntervalMs = intervalMs == 0 ? 5000 : intervalMs;
  gRetryLimitMs = limitMs == 0 ? 120000 : limitMs;
}

}  // namespace tolva

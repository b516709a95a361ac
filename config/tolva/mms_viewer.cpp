// The details of one received MMS: its header text and its parts.  Parts
// open in the program's own read-only viewers only -- text in the text
// viewer, pictures decoded with a limit on their pixels -- since their
// names and contents come from the sender; nothing is run and nothing is
// handed to the desktop.
#include <algorithm>

#include "config/tolva/tolva.h"
#include "core/base/file_utils.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"

namespace tolva {

using ui::ControlKind;

namespace {

constexpr int kIdHeader = 101;
constexpr int kIdParts = 102;
constexpr int kIdViewPart = 103;
// Shares the number 101 with kIdHeader without conflict, since the two controls belong to
// different dialog templates.
constexpr int kIdImage = 101;
// Longest content type, in bytes, that ReadMmsPartEntries keeps from a header line; the rest is
// cut off.
constexpr size_t kTypeWidth = 149;

// The part's file below the received-MMS directory, or empty when the
// stored path would leave it (an absolute path, a "..", an empty name).
std::string PartFile(const std::string& relative) {
  std::string path = relative;
  // Converting backslashes first leaves one separator for the checks below, so "..\x" is refused
  // just like "../x".
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty() || path[0] == '/') return std::string();
  size_t at = 0;
  // The bound is <= so that a trailing slash yields one last, empty component and is refused: in
  // "a/" the second turn starts at 2, which is the size, and finds an empty part. "a/b.jpg" passes
  // with the parts "a" and "b.jpg".
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string_view part(path.data() + at, end - at);
    if (part.empty() || part == "." || part == "..") return std::string();
    at = end + 1;
  }
  return GetMMSInDir() + path;
}

}  // namespace

// Scans the header line by line and builds one entry per content-location line.
// "X-Quormedia-Content-Location: 12\a.jpg;image/jpeg" gives the path "12\a.jpg", the type
// "image/jpeg" and the entry "a.jpg (image/jpeg)", a tab and the path. The dialog gets both back
// from the entry text alone, the type before the tab and the path after it, so this layout must
// stay in step with ChoosePartViewer and MMSDetailsDlgProc.
std::vector<MmsPartEntry> ReadMmsPartEntries(std::string_view headerText) {
  std::vector<MmsPartEntry> parts;
  size_t at = 0;
  while (at < headerText.size()) {
    while (at < headerText.size() && static_cast<unsigned char>(headerText[at]) <= 0x20) ++at;
    size_t end = headerText.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = headerText.size();
    std::string_view line = headerText.substr(at, end - at);
    // Leaves the position on the line break; the blank-skipping loop of the next turn steps over
    // it, which also swallows empty lines and indentation.
    at = end;
    constexpr std::string_view kName = "X-Quormedia-Content-Location:";
    if (!StartsWithNoCase(line, kName)) continue;
    line.remove_prefix(kName.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    MmsPartEntry part;
    const size_t semicolon = line.find(';');
    if (semicolon == std::string_view::npos) {
      part.path = std::string(line);
    } else {
      part.path = std::string(line.substr(0, semicolon));
      std::string_view type = line.substr(semicolon + 1);
      // Parameters after a second semicolon are dropped, so "text/plain;charset=utf-8" keeps
      // "text/plain". Without one, find gives npos and min takes the whole length.
      type = type.substr(0, std::min(type.find(';'), type.size()));
      part.type = std::string(type.substr(0, std::min(type.size(), kTypeWidth)));
    }
    // The path still has its stored separators here, as PartFile converts only its own copy. A
    // path without a backslash is shown whole.
    const size_t slash = part.path.find_last_of('\\');
    part.entry = slash == std::string::npos ? part.path : part.path.substr(slash + 1);
    if (!part.type.empty()) part.entry += " (" + part.type + ")";
    part.entry += "\t" + part.path;
    parts.push_back(part);
  }
  return parts;
}

PartViewer ChoosePartViewer(std::string_view entryText) {
  // The type is in the entry's shown text, before the tab.
  entryText = entryText.substr(0, std::min(entryText.find('\t'), entryText.size()));
  // SMIL layouts are readable text although their type does not start with "text/", so they need a
  // test of their own.
  if (FindTextNoCase(entryText, "application/smil") != std::string_view::npos)
    return PartViewer::kText;
  if (FindTextNoCase(entryText, "text/") != std::string_view::npos) return PartViewer::kText;
  if (FindTextNoCase(entryText, "image/") != std::string_view::npos) return PartViewer::kImage;
  return PartViewer::kNone;
}

// The handler owns a copy of the path, because the picture window is modeless and can still get
// messages after the caller's string is gone.
ui::DialogProc ImageViewDlgProc(std::string path) {
  return [path](ui::Dialog& dialog, ui::Message message, int id, intptr_t) -> intptr_t {
    if (message == ui::kInitDialog) {
      if (!dialog.SetImageFile(kIdImage, path, kMaxPartImageBytes))
        dialog.SetText(kIdImage, "This picture cannot be shown.");
    }
    if (message == ui::kCommand && (id == ui::kIdOk || id == ui::kIdCancel)) dialog.EndDialog(0);
    return 0;
  };
}

// The entries sit behind a shared_ptr because this lambda is not mutable and could not assign to a
// vector captured by value; copies of the handler then also see the same list.
ui::DialogProc MMSDetailsDlgProc(std::string headerPath) {
  auto parts = std::make_shared<std::vector<MmsPartEntry>>();
  return [headerPath, parts](ui::Dialog& dialog, ui::Message message, int id,
                             intptr_t param) -> intptr_t {
    if (message == ui::kInitDialog) {
      SharedFile file;
      // Sharing for writing as well keeps another holder's write access from blocking the view. If
      // the open fails, the dialog still appears, with its header and list left empty.
      if (!OpenShared(headerPath, kAccessRead, kShareRead | kShareWrite, Disposition::kOpenExisting,
                      file)) {
        return 0;
      }
      std::string text(kMmsHeaderViewBytes, '\0');
      size_t got = 0;
      // A read may return fewer bytes than asked, hence the loop; zero or an error ends it and
      // keeps what came before. A file longer than kMmsHeaderViewBytes is shown, and searched for
      // parts, only up to that size.
      while (got < text.size()) {
        const long n = ReadShared(file, text.data() + got, text.size() - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      text.resize(got);
      dialog.SetText(kIdHeader, text);
      *parts = ReadMmsPartEntries(text);
      dialog.ListSetTabStop(kIdParts, 300);
      for (const MmsPartEntry& part : *parts) dialog.ListInsert(kIdParts, -1, part.entry);
      if (!parts->empty()) dialog.ListSelect(kIdParts, 0);
      return 0;
    }
    if (message != ui::kCommand) return 0;
    if (id == ui::kIdOk || id == ui::kIdCancel) {
      dialog.EndDialog(id == ui::kIdOk ? 1 : 0);
      return 0;
    }
    if (id == kIdViewPart || (id == kIdParts && param == ui::kDoubleClicked)) {
      const int selected = dialog.ListSelection(kIdParts);
      if (selected < 0) return 0;
      const std::string entry = dialog.ListText(kIdParts, selected);
      const size_t tab = entry.find('\t');
      // The path is taken back from the list text and goes through PartFile on each view. An entry
      // without a tab becomes an empty path and ends in the box below.
      const std::string file = PartFile(tab == std::string::npos ? "" : entry.substr(tab + 1));
      if (file.empty() || !IsRegularFile(file)) {
        Box(&dialog, "The part's file cannot be found.", ui::kMbIconError);
        return 0;
      }
      switch (ChoosePartViewer(entry)) {
        case PartViewer::kText:
          ShowLogFile(&dialog, file);
          break;
        case PartViewer::kImage:
          ui::Ui().ShowModeless(kImageViewTemplate, ImageViewDlgProc(file), &dialog);
          break;
        case PartViewer::kNone:
          Box(&dialog, "Only text and picture parts are shown by this program.",
              ui::kMbIconInformation);
          break;
      }
    }
    return 0;
  };
}

void ShowMMSDetails(ui::Dialog* parent, const std::string& headerPath) {
  ui::Ui().DialogBox(kMmsDetailsTemplate, MMSDetailsDlgProc(headerPath), parent);
}

const ui::DialogTemplate kMmsDetailsTemplate{
    "DIALOG_MMSVIEW",
    "MMS Message Details",
    620,
    520,
    {
        {-1, ControlKind::kLabel, "Message Header:", 12, 10, 300, 22},
        {kIdHeader, ControlKind::kTextView, "", 12, 34, 596, 250},
        {-1, ControlKind::kLabel, "Content Objects:", 12, 294, 300, 22},
        {kIdParts, ControlKind::kList, "", 12, 318, 500, 150},
        {kIdViewPart, ControlKind::kButton, "View", 522, 318, 86, 28},
    },
    "OK",
    "Cancel"};

const ui::DialogTemplate kImageViewTemplate{
    "DIALOG_IMAGEVIEW",
    "Picture",
    520,
    460,
    {
        {kIdImage, ControlKind::kImage, "", 10, 10, 500, 390},
    },
    "Close",
    nullptr};

}  // namespace tolva

// The log viewer: a file's last 4 MB, read-only, in a dialog of the
// program's own, in place of an outside editor (which would run with this
// program's rights and could change the file).
#include <cstdio>

#include "config/tolva/tolva.h"

namespace tolva {
namespace {

constexpr long kTailBytes = 4L << 20;
constexpr int kTimerRefresh = 1;

std::string ReadTail(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "(" + path + " cannot be read)";
  std::string text;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long size = std::ftell(f);
    const long from = size > kTailBytes ? size - kTailBytes : 0;
    std::fseek(f, from, SEEK_SET);
    text.resize(static_cast<size_t>(size - from));
    text.resize(std::fread(text.data(), 1, text.size(), f));
    if (from > 0) {
      // Begin at a whole line.
      const size_t nl = text.find('\n');
      text.erase(0, nl == std::string::npos ? 0 : nl + 1);
    }
  }
  std::fclose(f);
  return text;
}

}  // namespace

ui::DialogProc LogViewDlgProc(std::string path) {
  return [path](ui::Dialog& dialog, ui::Message message, int id, intptr_t) -> intptr_t {
    switch (message) {
      case ui::kInitDialog:
        dialog.SetText(101, ReadTail(path));
        dialog.SetTimer(kTimerRefresh, 5000);
        return 0;
      case ui::kTimer: {
        std::string text = ReadTail(path);
        if (text != dialog.GetText(101)) dialog.SetText(101, text);
        return 0;
      }
      case ui::kDestroy:
        dialog.KillTimer(kTimerRefresh);
        return 0;
      case ui::kCommand:
        if (id == ui::kIdOk || id == ui::kIdCancel) dialog.EndDialog(0);
        return 0;
      default:
        return 0;
    }
  };
}

void ShowLogFile(ui::Dialog* parent, const std::string& path) {
  ui::Ui().ShowModeless(kLogViewTemplate, LogViewDlgProc(path), parent);
}

}  // namespace tolva

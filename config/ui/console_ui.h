// A backend without windows, for the command-line switches: boxes are
// written to standard error; a question is asked on the terminal when
// there is one, and answered No (or Cancel) when there is none.
#pragma once

#include "config/ui/ui.h"

namespace ui {

class ConsoleBackend : public Backend {
 public:
  int MessageBox(Dialog* owner, std::string_view text, std::string_view title,
                 unsigned flags) override;
  int DialogBox(const DialogTemplate&, const DialogProc&, Dialog*) override { return 0; }
  void ShowModeless(const DialogTemplate&, const DialogProc&, Dialog*) override {}
  int PropertySheet(const SheetSpec&) override { return 0; }
  void RunBlocking(const std::function<void()>& work) override { work(); }
};

}  // namespace ui

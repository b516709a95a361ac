// tolva: the configuration program.  With a switch it performs one service
// action and ends (no window: results on standard error); without, it
// shows the property sheet, which needs a display.
#include <cstdio>
#include <memory>

#include "config/tolva/tolva.h"
#include "config/ui/console_ui.h"
#include "config/ui/qt_ui.h"

int main(int argc, char** argv) {
  tolva::SetProgramArgs(argc, argv);
  tolva::StartUp();
  std::vector<std::string> args(argv + 1, argv + argc);
  ui::ConsoleBackend console;
  ui::SetUi(&console);
  const int switched = tolva::RunCommandLine(args, false);
  if (switched >= 0) return switched;

  std::unique_ptr<ui::Backend> windows = ui::MakeQtBackend(argc, argv);
  if (!windows) {
    std::fputs("tolva: no display (set DISPLAY, or QT_QPA_PLATFORM=offscreen)\n", stderr);
    return 1;
  }
  ui::SetUi(windows.get());
  tolva::StartWatcher();
  ui::Ui().PropertySheet(tolva::BuildSheet());
  tolva::ExitSequence();
  ui::SetUi(&console);
  windows.reset();
  ui::EndQt();
  return 0;
}

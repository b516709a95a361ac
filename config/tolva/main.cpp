// tolva: the configuration program.  With a switch it performs one service
// action and ends (no window: results on standard error); without, it
// shows the property sheet, which needs a display.  Arguments that are no
// switch are passed over: the sheet opens.
#include <memory>

#include "config/tolva/tolva.h"
#include "config/ui/qt_ui.h"

int main(int argc, char** argv) {
  tolva::SetProgramArgs(argc, argv);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int code = tolva::RunProgram(args, [&] { return ui::MakeQtBackend(argc, argv); });
  ui::EndQt();
  return code;
}

// The Qt Widgets backend of the window layer.  Only this header's source
// includes Qt; the program calls it through these functions.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/ui/ui.h"

namespace ui {

// Makes the application object (the display is needed from here on) and
// the backend.  Result null when no display can be opened.
std::unique_ptr<Backend> MakeQtBackend(int argc, char** argv);

// Ends the application object, after every window and backend is gone.
void EndQt();

// Builds the template as a window, runs `init` on it (its INITDIALOG with
// `proc`), and saves the window's picture as a PNG.  Result 1 when written.
int GrabTemplate(const DialogTemplate& dialogTemplate, const DialogProc& proc,
                 const std::string& pngPath);
// The same for a whole sheet showing page `page`.  Timers a page or dialog
// starts at initialisation fire once before the picture.
int GrabSheet(const SheetSpec& sheet, int page, const std::string& pngPath);
// A message box as MessageBox shows it.
int GrabMessageBox(std::string_view text, std::string_view title, unsigned flags,
                   const std::string& pngPath);

}  // namespace ui

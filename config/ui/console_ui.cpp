/*
 * Turns a message box into a line on standard error and, for boxes with a choice, one y/N line
 * read from standard input.
 */
#include "config/ui/console_ui.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace ui {

int ConsoleBackend::MessageBox(Dialog*, std::string_view text, std::string_view title,
                               unsigned flags) {
  std::string shown(text);
  for (size_t at; (at = shown.find("\r\n")) != std::string::npos;) shown.replace(at, 2, "\n");
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(title.size()), title.data(), shown.c_str());
  const unsigned buttons = flags & 0xF;
  if (buttons == kMbOk) return kAnswerOk;
  const int refusal = buttons == kMbYesNoCancel ? kAnswerCancel : kAnswerNo;
  // Standard input is tested because the answer is read from there; end of input below counts as a
  // refusal too.
  if (!isatty(0)) return refusal;
  std::fputs("[y/N] ", stderr);
  char line[16] = "";
  if (!std::fgets(line, sizeof line, stdin)) return refusal;
  return line[0] == 'y' || line[0] == 'Y' ? kAnswerYes : refusal;
}

}  // namespace ui

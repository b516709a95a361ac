/*
 * Holds one unowned backend pointer; SetUi must run before Ui.
 */
#include "config/ui/ui.h"

namespace ui {
namespace {
Backend* gBackend = nullptr;
}  // namespace

Backend& Ui() {
  return *gBackend;
}
void SetUi(Backend* backend) {
  gBackend = backend;
}

}  // namespace ui

/*
 * Runs a property sheet by calling the pages' dialog procedures, while hooks let the backend do
 * the visible work. Start must come first: it sets active_, from which Select, Apply, QueryCancel
 * and Help then work. A null entry in made_ marks a page not yet made, and the dialogs are
 * borrowed, not deleted here.
 */
#include "config/ui/sheet.h"

#include <utility>

namespace ui {

SheetCore::SheetCore(const SheetSpec& spec, Hooks hooks)
    : spec_(spec), hooks_(std::move(hooks)), made_(spec.pages.size(), nullptr) {}

Dialog* SheetCore::Page(int index) const {
  if (index < 0 || index >= static_cast<int>(made_.size())) return nullptr;
  return made_[static_cast<size_t>(index)];
}

void SheetCore::Make(int index) {
  if (made_[static_cast<size_t>(index)]) return;
  Dialog* page = hooks_.makePage(index);
  // Stored before INITDIALOG, so a call back into Page or QuerySiblings during it already finds
  // this page.
  made_[static_cast<size_t>(index)] = page;
  spec_.pages[static_cast<size_t>(index)].proc(*page, kInitDialog, 0, 0);
}

void SheetCore::Start() {
  int start = spec_.startPage;
  // A start page out of range falls back to the first: with three pages, 3 opens page 0.
  if (start < 0 || start >= static_cast<int>(made_.size())) start = 0;
  if (made_.empty()) return;
  Make(start);
  active_ = start;
  hooks_.showPage(start);
  spec_.pages[static_cast<size_t>(start)].proc(*made_[static_cast<size_t>(start)], kSetActive, 0,
                                               0);
}

bool SheetCore::Select(int index) {
  if (index < 0 || index >= static_cast<int>(made_.size())) return false;
  if (index == active_) return true;
  if (active_ >= 0) {
    Dialog* shown = made_[static_cast<size_t>(active_)];
    if (spec_.pages[static_cast<size_t>(active_)].proc(*shown, kKillActive, 0, 0) != 0) {
      // The backend's tab may already have moved, so the vetoing page is shown again.
      hooks_.showPage(active_);
      return false;
    }
  }
  Make(index);
  active_ = index;
  hooks_.showPage(index);
  spec_.pages[static_cast<size_t>(index)].proc(*made_[static_cast<size_t>(index)], kSetActive, 0,
                                               0);
  return true;
}

bool SheetCore::Apply() {
  if (active_ >= 0 && spec_.pages[static_cast<size_t>(active_)].proc(
                          *made_[static_cast<size_t>(active_)], kKillActive, 0, 0) != 0) {
    return false;
  }
  for (size_t i = 0; i < made_.size(); ++i) {
    if (!made_[i]) continue;
    // Pages before the refusing one have already applied: if page 1 of 0 to 2 refuses, 0 is done
    // and 2 is not asked.
    if (spec_.pages[i].proc(*made_[i], kApply, 0, 0) == kInvalidNoChangePage) {
      const int index = static_cast<int>(i);
      if (index != active_) {
        // No KILLACTIVE here, as the page being left accepted it above.
        active_ = index;
        hooks_.showPage(index);
        spec_.pages[i].proc(*made_[i], kSetActive, 0, 0);
      }
      return false;
    }
  }
  applyEnabled_ = false;
  if (hooks_.enableApply) hooks_.enableApply(false);
  return true;
}

bool SheetCore::QueryCancel() {
  if (active_ < 0) return true;
  return spec_.pages[static_cast<size_t>(active_)].proc(*made_[static_cast<size_t>(active_)],
                                                        kQueryCancel, 0, 0) == 0;
}

void SheetCore::Help() {
  if (active_ < 0) return;
  spec_.pages[static_cast<size_t>(active_)].proc(*made_[static_cast<size_t>(active_)], kHelp, 0, 0);
}

intptr_t SheetCore::QuerySiblings(intptr_t param) {
  for (size_t i = 0; i < made_.size(); ++i) {
    if (!made_[i]) continue;
    // The asking page is asked too, and the lowest index with a non-zero answer wins.
    intptr_t answer = spec_.pages[i].proc(*made_[i], kQuerySiblings, 0, param);
    if (answer != 0) return answer;
  }
  return 0;
}

void SheetCore::Changed() {
  applyEnabled_ = true;
  if (hooks_.enableApply) hooks_.enableApply(true);
}

void SheetCore::DestroyPages() {
  for (size_t i = 0; i < made_.size(); ++i) {
    // Pages without a dialog had no INITDIALOG, so they get no DESTROY.
    if (made_[i]) spec_.pages[i].proc(*made_[i], kDestroy, 0, 0);
  }
}

}  // namespace ui

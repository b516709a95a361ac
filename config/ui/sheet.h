// The property sheet's protocol, written once for every backend: pages are
// made only when first shown, and only made pages hear APPLY and
// QUERYSIBLINGS; OK sends KILLACTIVE to the shown page, then APPLY to each
// made page in order, and stops at the first that answers
// kInvalidNoChangePage, which is then shown; a non-zero KILLACTIVE keeps
// the shown page; QUERYCANCEL goes to the shown page only.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "config/ui/ui.h"

namespace ui {

class SheetCore {
 public:
  struct Hooks {
    // Makes page `index`'s dialog (its controls, not yet INITDIALOG).
    std::function<Dialog*(int index)> makePage;
    // Shows page `index` as the current tab.
    std::function<void(int index)> showPage;
    std::function<void(bool enabled)> enableApply;
  };
  SheetCore(const SheetSpec& spec, Hooks hooks);

  const SheetSpec& Spec() const { return spec_; }
  int Active() const { return active_; }
  // The page's dialog, or null while it was never shown.
  Dialog* Page(int index) const;

  // Shows the start page (makes it).
  void Start();
  // A tab change; false when the shown page vetoed it.
  bool Select(int index);
  // Apply (also the first half of OK); false when a page refused.
  bool Apply();
  // Result 1 when Cancel may close the sheet.
  bool QueryCancel();
  void Help();
  intptr_t QuerySiblings(intptr_t param);
  void Changed();
  bool ApplyEnabled() const { return applyEnabled_; }
  // DESTROY to every made page.
  void DestroyPages();

 private:
  void Make(int index);

  SheetSpec spec_;
  Hooks hooks_;
  std::vector<Dialog*> made_;
  int active_ = -1;
  bool applyEnabled_ = false;
};

}  // namespace ui

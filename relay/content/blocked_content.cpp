// The blocked-content list's reload, not yet built: it says so once.
#include "relay/content/blocked_content.h"

#include <atomic>

#include "core/base/debug_log.h"

void ReloadBlockedContentIfChanged() {
  static std::atomic<int> noted{0};
  if (noted.exchange(1) == 0)
    WriteDebugLog("ReloadBlockedContentIfChanged", "Not built yet: nothing done");
}

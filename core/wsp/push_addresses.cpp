// Push proxy gateway and IP notification addresses (see push_addresses.h).
#include "core/wsp/push_addresses.h"

#include <mutex>

#include "core/base/settings_keys.h"

namespace {

// Looks up where pushes go in the relay's settings: the gateway URL once per process, the IP entry
// of an address anew at each call.
constexpr const char* kPpgSection = "WAPPPG";
constexpr const char* kPpgUrlKey = "URL";
constexpr const char* kIPNotifySection = "IPNotify";
constexpr const char* kTypeSuffix = "/TYPE=";

}  // namespace

const std::string& GetWapPpgUrl() {
  static std::once_flag once;
  static std::string url;
  // Callers that arrive during the first read wait for it; url is not written afterwards, so the
  // returned reference needs no lock.
  std::call_once(
      once, [] { url = ReadSettingText(SettingsFile::kMirel, kPpgSection, kPpgUrlKey, "", 150); });
  return url;
}

int FindIPNotifyEntry(std::string_view address, std::string* ip) {
  // Without the suffix find gives npos and substr keeps the whole address; "12345/TYPE=PLMN"
  // becomes "12345".
  const std::string key(address.substr(0, address.find(kTypeSuffix)));
  const std::string value =
      ReadSettingText(SettingsFile::kMirel, kIPNotifySection, key.c_str(), "", 250);
  // *ip is left untouched when there is no entry.
  if (value.empty()) return 0;
  if (ip != nullptr) *ip = value;
  return 1;
}

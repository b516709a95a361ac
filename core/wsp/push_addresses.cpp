// Push proxy gateway and IP notification addresses (see push_addresses.h).
#include "core/wsp/push_addresses.h"

#include <mutex>

#include "outside/halden/halden.h"

namespace {

constexpr const char* kPpgSection = "WAPPPG";
constexpr const char* kPpgUrlKey = "URL";
constexpr const char* kIPNotifySection = "IPNotify";
constexpr const char* kTypeSuffix = "/TYPE=";

}  // namespace

const std::string& GetWapPpgUrl() {
  static std::once_flag once;
  static std::string url;
  std::call_once(once, [] {
    char buffer[150] = "";
    MirelIniGetProfileString(kPpgSection, kPpgUrlKey, "", buffer, sizeof buffer);
    url = buffer;
  });
  return url;
}

int FindIPNotifyEntry(std::string_view address, std::string* ip) {
  const std::string key(address.substr(0, address.find(kTypeSuffix)));
  char buffer[250] = "";
  MirelIniGetProfileString(kIPNotifySection, key.c_str(), "", buffer, sizeof buffer);
  if (buffer[0] == '\0') return 0;
  if (ip != nullptr) *ip = buffer;
  return 1;
}

// The relay's host name and the base of its URLs.
#include "core/base/relay_host.h"

#include "core/base/settings_keys.h"

namespace {

constexpr unsigned kHostNameBound = 151;  // 150 characters
constexpr unsigned kPortBound = 20;

}  // namespace

std::string ReadRelayHostName(const char* def) {
  return ReadMirelKey("HostName", def, kHostNameBound);
}

std::string ReadRelayWebPortText() {
  return ReadMirelKey("WebPort", "80", kPortBound);
}

std::string BuildRelayBaseUrl(std::string_view host, std::string_view port) {
  std::string url = "http://";
  url.append(host);
  if (port != "80") {
    url += ':';
    url.append(port);
  }
  url += '/';
  return url;
}

// The SDK link's differences from the HTTP link; see sdk_link.h.
#include "gateway/links/sdk_link.h"

#include <strings.h>

#include <cstdio>

#include "core/base/debug_log.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "core/base/thread_table.h"
#include "core/gateway/gateway_settings.h"
#include "gateway/inbound/route_selection.h"
#include "gateway/links/link_threads.h"
#include "gateway/links/queue_pass.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"

namespace {

constexpr uint32_t kIdleWaitSeconds = 30;

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// The section of an SDK link is its own name, with the escapes of a
// section name.
std::string SdkSection(const std::string& linkName) {
  std::string section;
  for (char c : linkName) {
    if (c == '[')
      section += "\\x5B";
    else if (c == ']')
      section += "\\x5D";
    else
      section += c;
  }
  return section;
}

HttpServer ServerOfMessage(HttpBranch& branch, const QueuedMessage& q) {
  const HttpServer server = FindSdkLinkTarget(q.msg.PhoneNumber);
  if (server.port == 0)
    DebugLog(branch.link.linkName.c_str(), "%s has no usable entry in [SDKLink]",
             q.msg.PhoneNumber);
  return server;
}

// The section is not named as MakeLinkSectionName names it, so the test of
// the ModemN value is made here, and the HTTP check skips it.
void SdkReloadCheck(LinkThreadState& link, void* context) {
  auto* branch = static_cast<HttpBranch*>(context);
  if (!link.restart && link.linkNumber != 0) {
    char key[32];
    std::snprintf(key, sizeof key, "Modem%u", link.linkNumber);
    const std::string value = ReadTolvaKey(key, "", 512);
    if (strcasecmp(value.c_str(), link.linkName.c_str()) != 0) {
      DebugLog("CheckReloadHttpSet",
               "Connection settings have changed for %s, init required for %s.",
               link.linkName.c_str(), value.c_str());
      link.restart = true;
    }
  }
  if (!link.restart && CheckReloadHttpSet(0, link.section, branch->settings) != 0)
    link.restart = true;
  CommonReloadChecks(link);
}

// With nothing sent the link looks at the queue again after 30 seconds,
// re-reading its settings every second; after a pass that sent, after one.
void IdleAfterPass(HttpBranch& branch, int sent) {
  if (sent > 0) {
    SleepUnlessStopping(1000, gSettings.stopFlag);
    return;
  }
  LinkThreadState& link = branch.link;
  for (uint32_t i = 0; i < kIdleWaitSeconds && !LinkServiceStopping() && !link.restart; ++i) {
    if (SleepUnlessStopping(1000, gSettings.stopFlag)) break;
    SdkReloadCheck(link, &branch);
  }
}

}  // namespace

HttpServer ParseSdkLinkTarget(std::string_view value) {
  HttpServer none;
  const std::string text = std::string(value);
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return none;
  const std::string host = text.substr(0, colon);
  for (char c : host)
    if (!IsHostChar(c)) return none;
  if (host.front() == '.' || host.front() == '-' || host.find("..") != std::string::npos)
    return none;
  // A host of digits and dots must be a whole dotted IPv4 address.
  if (host.find_first_not_of("0123456789.") == std::string::npos && !IsDottedIPAddress(host))
    return none;
  const std::string port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return none;
  const unsigned long number = std::stoul(port);
  if (number < 1 || number > 65535) return none;
  return HttpServer{host, static_cast<uint16_t>(number)};
}

HttpServer FindSdkLinkTarget(const char* recipient) {
  if (recipient == nullptr || recipient[0] == '\0') return HttpServer();
  return ParseSdkLinkTarget(
      ReadSettingText(SettingsFile::kTolva, kSdkLinkSection, recipient, "", 300).c_str());
}

void RunSdkLink(LinkThreadState& link) {
  link.section = SdkSection(link.linkName);
  HttpBranch branch(link);
  branch.sdk = true;
  RunHttpBranch(branch, HttpBranchKind{ServerOfMessage, IdleAfterPass, SdkReloadCheck});
}

// The route check of received MMS, and the least working forms of the
// hand-over to the relay (see the header).
#include "gateway/inbound/mms_routing.h"

#include "core/accounts/sms_account_record.h"
#include "core/base/data_dirs.h"
#include "core/base/debug_log.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "core/mms/part_names.h"
#include "outside/halden/halden.h"

namespace {

constexpr const char* kLocalUserPrefix = "localuser:";

}  // namespace

std::string ResolveMmsRoute(const std::string& configured) {
  const std::string& route = configured;
  if (StartsWithNoCase(route, kLocalUserPrefix)) {
    const std::string account = route.substr(std::string_view(kLocalUserPrefix).size());
    std::string domain = ReadMirelKey("DomainName", "", 100);
    if (domain.empty()) domain = ReadMirelKey("HostName", "", 100);
    SmsAccountRecord record;
    if (!account.empty() && !domain.empty() && LoadSmsAccountRecord(account.c_str(), record) &&
        record.SmtpLoginAllowed())
      return account + "@" + domain;
    return {};
  }
  if (route.empty() || route.find('@') != std::string::npos) return route;
  // A connection name becomes a directory name: one plain component only.
  if (!IsValidFileName(route) || route == "." || route == "..") return {};
  char protocol[100] = "";
  const std::string ini = GetProgramDataDir() + "VASPOUT/" + route + "/VASP.INI";
  IniFileGetProfileString(ini.c_str(), "VASP", "Protocol", "", protocol, sizeof protocol);
  if (protocol[0] == '\0') {
    DebugLog("RouteInboundMMSToVASP", "Missing protocol in configuration file %s", ini.c_str());
    return {};
  }
  return route;
}

// Waiting for its real form (routing of received MMS to the relay).
int RouteInboundMMSToVASP(const std::string& route, const std::string&, const unsigned char*,
                          size_t, const unsigned char*, size_t, size_t) {
  DebugLog("RouteInboundMMSToVASP", "Routing to %s not available", route.c_str());
  return 0;
}

// Waiting for its real form; with its switch off, the default, this is
// what it does.
void CheckEmbedSenderAddress(const unsigned char*, size_t, size_t, std::string&) {}

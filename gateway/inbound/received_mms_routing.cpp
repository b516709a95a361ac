// Route checks of received MMS, and the least working forms of the hand-
// over to the relay (see the header).
#include "gateway/inbound/received_mms_routing.h"

#include "core/accounts/sms_account_record.h"
#include "core/base/data_dirs.h"
#include "core/base/debug_log.h"
#include "core/base/file_utils.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "outside/halden/halden.h"

namespace {

constexpr const char* kLocalUserPrefix = "localuser:";
constexpr const char* kVaspOutDirName = "VASPOUT";
constexpr const char* kVaspIniName = "VASP.INI";

bool IsSingleComponent(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

std::string VaspIniPath(const std::string& connection) {
  return GetProgramDataDir() + kVaspOutDirName + "/" + connection + "/" + kVaspIniName;
}

}  // namespace

int VaspConnectionConfigured(const std::string& connection) {
  return IsSingleComponent(connection) && CheckFileExists(VaspIniPath(connection)) ? 1 : 0;
}

std::string ResolveInboundMmsRoute(const std::string& configured, const char* realm) {
  std::string route = configured;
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
  if (!IsSingleComponent(route)) {
    DebugLog(realm, "Route %s is not a connection name", route.c_str());
    return {};
  }
  char protocol[100] = "";
  const std::string ini = VaspIniPath(route);
  IniFileGetProfileString(ini.c_str(), "VASP", "Protocol", "", protocol, sizeof protocol);
  if (protocol[0] == '\0') {
    DebugLog(realm, "Missing protocol in configuration file %s", ini.c_str());
    return {};
  }
  return route;
}

// Waiting for its real form (routing of received MMS to the relay).
int RouteInboundMMSToVASP(const char* route, const char*, const unsigned char*, size_t,
                          const unsigned char*, size_t, size_t) {
  DebugLog("RouteInboundMMSToVASP", "Routing to %s not available", route != nullptr ? route : "");
  return 0;
}

// Waiting for its real form; with its switch off, the default, this is
// what it does.
void CheckEmbedSenderAddress(const unsigned char*, size_t, size_t, std::string&) {}

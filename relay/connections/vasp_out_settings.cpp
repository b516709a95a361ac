// Reading an outbound connection's "VASP.INI": the table of kept keys and
// the few rules that turn texts into the record's choices.
#include "relay/connections/vasp_out_settings.h"

#include <vector>

#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "outside/halden/halden.h"
#include "relay/core/addressing.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_settings.h"

namespace {

// [DomainMapping] is kept whole; [AdditionalSettings] is read by the MM7
// client at most this much.
constexpr unsigned kSectionBufferSize = 32768;

// Keeps only the path and no values, so each lookup asks the profile reader again; two lookups in
// one load may therefore see different states of a file that is being rewritten.
class VaspIni {
 public:
  explicit VaspIni(std::string path) : path_(std::move(path)) {}

  // The key cut to `limit` characters (0: the reader's bound).
  std::string Text(const char* key, const char* def = "", unsigned limit = 0) const {
    // The extra byte holds the ending NUL, so `limit` counts characters: a limit of 249 makes a
    // buffer of 250.
    std::vector<char> value((limit == 0 ? kSettingTextBound : limit) + 1, '\0');
    IniFileGetProfileString(path_.c_str(), kVaspSection, key, def, value.data(),
                            static_cast<unsigned>(value.size()));
    return value.data();
  }
  bool Bool(const char* key, bool def) const {
    // An empty value counts as a missing one: "SupportCC=" with nothing after it keeps the default
    // true, and only a non-empty text goes through the yes/no rule.
    const std::string value = Text(key, "", 40);
    return value.empty() ? def : ParseBoolSetting(value.c_str()) != 0;
  }
  // Missing or 0: `def`.
  uint32_t Number(const char* key, uint32_t def) const {
    // A zero cannot be configured through this reader: "KeepAliveTimeout=0" ends up as 90, just
    // like a missing key.
    const uint32_t value = ParseLeadingNumber(Text(key, "", 40).c_str());
    return value == 0 ? def : value;
  }
  std::string Section(const char* section) const {
    std::vector<char> buffer(kSectionBufferSize, '\0');
    const unsigned used = IniFileGetProfileSection(path_.c_str(), section, buffer.data(),
                                                   static_cast<unsigned>(buffer.size()));
    // Built from the reported length and not as a C string, because the section's lines are
    // separated by NUL bytes that GetDomainForAddress needs to split them again.
    return std::string(buffer.data(), used);
  }

 private:
  std::string path_;
};

// Each text key of the record with its limit.
struct TextKey {
  const char* key;
  // A pointer to member, so that one loop in LoadVaspOutSettings can fill every text field; a new
  // text key needs only a row here and its field.
  std::string VaspOutSettings::*field;
  unsigned limit;
};
constexpr TextKey kTextKeys[] = {
    {"Domain", &VaspOutSettings::domain, 249},
    {"UserName", &VaspOutSettings::userName, 99},
    {"Password", &VaspOutSettings::password, 99},
    {"WAPGatewayIP", &VaspOutSettings::wapGatewayIP, 99},
    {"DialUpProfile", &VaspOutSettings::dialUpProfile, 99},
    {"UseModem", &VaspOutSettings::useModem, 99},
    {"APN", &VaspOutSettings::apn, 149},
    {"APNLogin", &VaspOutSettings::apnLogin, 99},
    {"APNPass", &VaspOutSettings::apnPass, 99},
};

struct BoolKey {
  const char* key;
  bool VaspOutSettings::*field;
  // The load loop assigns each listed field, so this default overrides the initializer in
  // VaspOutSettings; keep the two equal.
  bool def;
};
constexpr BoolKey kBoolKeys[] = {
    {"DisableDeliveryReport", &VaspOutSettings::disableDeliveryReport, false},
    {"StripWhiteSpace", &VaspOutSettings::stripWhiteSpace, false},
    {"ForceSenderAddress", &VaspOutSettings::forceSenderAddress, false},
    {"EmbedSenderAddress", &VaspOutSettings::embedSenderAddress, false},
    {"SingleLevelMultipart", &VaspOutSettings::singleLevelMultipart, false},
    {"ForceBCC", &VaspOutSettings::forceBCC, false},
    {"SupportCC", &VaspOutSettings::supportCC, true},
    {"UseKeepAlive", &VaspOutSettings::useKeepAlive, true},
};

}  // namespace

std::string GetVaspOutIniPath(std::string_view name) {
  return GetVaspIniPath(kVaspOutTree, name);
}

VaspClientKind ChooseVaspClientKind(std::string_view protocol, bool annyWay, bool logicaCMG,
                                    bool phpMultipartPost) {
  // The dialect switches matter only under plain "MM7". The whole text is compared, so
  // "EricssonMM7" does not enter this branch.
  if (EqualsNoCase(protocol, "MM7")) {
    if (annyWay) return VaspClientKind::kMM7AnnyWay;
    if (logicaCMG) return VaspClientKind::kMM7LogicaCMG;
    if (phpMultipartPost) return VaspClientKind::kMM7PHPMultipartPost;
    return VaspClientKind::kMM7;
  }
  if (EqualsNoCase(protocol, "MM4")) return VaspClientKind::kMM4;
  if (EqualsNoCase(protocol, "MM1")) return VaspClientKind::kMM1;
  if (EqualsNoCase(protocol, "EAIF")) return VaspClientKind::kEAIF;
  if (EqualsNoCase(protocol, "EricssonMM7")) return VaspClientKind::kEricssonMM7;
  return VaspClientKind::kNone;
}

uint32_t DefaultMaxRecips(VaspClientKind kind) {
  switch (kind) {
    case VaspClientKind::kMM1:
      return 5;
    case VaspClientKind::kEAIF:
      return 10;
    case VaspClientKind::kMM4:
    case VaspClientKind::kMM7LogicaCMG:
      return 1;
    default:
      return 100;
  }
}

int SplitVaspServer(std::string_view server, std::string& host, uint16_t& port, std::string& path,
                    bool& tls) {
  tls = false;
  if (StartsWithNoCase(server, "https://")) {
    server.remove_prefix(8);
    tls = true;
  } else if (StartsWithNoCase(server, "http://")) {
    server.remove_prefix(7);
  }
  const size_t slash = server.find('/');
  const std::string_view authority = server.substr(0, slash);
  path = slash == std::string_view::npos ? std::string() : std::string(server.substr(slash + 1));
  // The colon is sought only in front of the first slash, so one inside the path is never taken
  // for the start of a port.
  const size_t colon = authority.find(':');
  host = std::string(authority.substr(0, colon));
  port = tls ? 443 : 80;
  if (colon != std::string_view::npos) {
    const uint32_t given = ParseLeadingNumber(std::string(authority.substr(colon + 1)).c_str());
    // A port of 0 or above 65535 is ignored and the scheme's default stays: "host:70000" gives 80.
    if (given > 0 && given <= 0xFFFF) port = static_cast<uint16_t>(given);
  }
  return host.empty() ? 0 : 1;
}

int LoadVaspOutSettings(std::string_view name, VaspOutSettings& settings) {
  const std::string path = GetVaspOutIniPath(name);
  // The stamp is taken before any key is read. If the file changes during the load, the record
  // keeps the older stamp and the next ReloadVaspOutSettingsIfChanged sees a difference and loads
  // again.
  FileStamp stamp;
  if (path.empty() || GetFileStamp(path, stamp) == 0 || !IsRegularFile(path)) return 0;
  const VaspIni ini(path);
  // Filled apart from `settings`, which is replaced only at the end, so an early return leaves the
  // caller's record whole and no value of an earlier load survives.
  VaspOutSettings loaded;
  loaded.name = std::string(name);
  const std::string protocol = ini.Text("Protocol", "", 40);
  // "SMS" is no client protocol: ChooseVaspClientKind gives kNone for it, and this flag alone
  // tells it from an unknown text.
  loaded.smsRetrieval = EqualsNoCase(protocol, "SMS") != 0;
  loaded.kind =
      ChooseVaspClientKind(protocol, ini.Bool("AnnyWay", false), ini.Bool("LogicaCMG", false),
                           ini.Bool("PHPMultipartPost", false));
  // `kind` is plain kMM7 only when all three dialect switches are off, so PHPMultipartPost rules
  // out the first hop as well.
  loaded.firstHop = loaded.kind == VaspClientKind::kMM7 && ini.Bool("FirstHop", false);
  std::string server = ini.Text("Server", "", 249);
  if (StartsWithNoCase(server, "https://")) {
    server.erase(0, 8);
    loaded.tls = true;
  } else if (StartsWithNoCase(server, "http://")) {
    server.erase(0, 7);
  }
  loaded.server = server;
  for (const TextKey& key : kTextKeys) loaded.*key.field = ini.Text(key.key, "", key.limit);
  for (const BoolKey& key : kBoolKeys) loaded.*key.field = ini.Bool(key.key, key.def);
  // Needs `kind` to be set already, since the default depends on it.
  loaded.maxRecips = ini.Number("MaxRecips", DefaultMaxRecips(loaded.kind));
  loaded.keepAliveTimeout = ini.Number("KeepAliveTimeout", 90);
  loaded.httpTimeout = ini.Number("HttpTimeout", 600);
  loaded.retryStatusCodes = ini.Text("RetryStatusCodes", "2001,4000,4006,4007", 149);
  loaded.successStatusCodes = ini.Text("SuccessStatusCodes", "1000", 149);
  loaded.domainMapping = ini.Section("DomainMapping");
  loaded.loadedStamp = stamp;
  settings = std::move(loaded);
  return 1;
}

int ReloadVaspOutSettingsIfChanged(std::string_view name, VaspOutSettings& settings) {
  const std::string path = GetVaspOutIniPath(name);
  FileStamp stamp;
  if (path.empty() || GetFileStamp(path, stamp) == 0) return 0;
  // A size of -1 marks a record never loaded. The name is compared too, so a record reused for
  // another connection is loaded even when both files carry the same stamp.
  if (settings.loadedStamp.size >= 0 && stamp == settings.loadedStamp && settings.name == name)
    return 0;
  return LoadVaspOutSettings(name, settings);
}

std::string GetDomainForAddress(const VaspOutSettings& settings, std::string_view address) {
  // An address such as "+49123/TYPE=PLMN" is matched as "+49123".
  const std::string_view bare = address.substr(0, address.find('/'));
  std::string_view rest = settings.domainMapping;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    const std::string_view line = rest.substr(0, end);
    // A last line without its NUL is still handled: `rest` becomes empty and the loop ends after
    // it.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The first "=" divides the line, so a pattern cannot contain one while a domain can. Lines
    // without "=" are passed over.
    const size_t equals = line.find('=');
    if (line.empty() || equals == std::string_view::npos) continue;
    if (CheckPatternMatch(line.substr(0, equals), bare))
      return std::string(line.substr(equals + 1));
  }
  return GetDomainName();
}

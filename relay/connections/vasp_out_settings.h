// `VaspOutSettings`: the settings of one outbound connection, the file
// "VASPOUT/<name>/VASP.INI" under the VASP configuration directory
// (GetVaspConfigDir).  The connection's name is its directory's name.  The
// relay never creates the file (the settings pages do); the MM7 client
// writes one key back (`MaxRecips`).
//
//   VaspOutSettings settings;
//   if (ReloadVaspOutSettingsIfChanged("peer", settings) != 0) ... reloaded
//   if (settings.kind == VaspClientKind::kMM4) ...
//
// [VASP] keys fall in two groups: those a worker keeps in this record and
// reads again only when the file's stamp changes (below), and those each
// client reads from the file at every use (ReadVaspIniKey of
// relay/core/relay_files.h, with the defaults the kVaspKey... constants
// name).  Booleans by the settings files' yes/no rule, numbers their
// leading digits; a missing or zero number takes its default; texts are cut
// to the limits shown.  A reload reads every key again, so a key removed
// from the file is back to its default.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file_names.h"

inline constexpr char kVaspOutTree[] = "VASPOUT/";
inline constexpr char kVaspIniName[] = "VASP.INI";
inline constexpr char kVaspSection[] = "VASP";

// The client a connection's `Protocol` (and its dialect switches) selects.
enum class VaspClientKind {
  kNone,  // no or an unknown Protocol: every batch fails as an invalid route
  kMM7,
  kMM7AnnyWay,
  kMM7LogicaCMG,
  kMM7PHPMultipartPost,
  kMM4,
  kMM1,
  kEAIF,
  kEricssonMM7,
};

struct VaspOutSettings {
  std::string name;  // the connection, its directory's name
  VaspClientKind kind = VaspClientKind::kNone;
  bool smsRetrieval = false;  // Protocol "SMS": an MMS-to-SMS retrieval service
  bool firstHop = false;      // MM7 without AnnyWay and LogicaCMG
  std::string server;         // without "http://" or "https://" (249)
  bool tls = false;           // the server was given with "https://"
  std::string domain;         // 249
  std::string userName;       // 99; empty: no authentication
  std::string password;       // 99
  std::string wapGatewayIP;   // 99
  std::string dialUpProfile;  // 99
  std::string useModem;       // 99
  std::string apn;            // 149
  std::string apnLogin;       // 99
  std::string apnPass;        // 99
  uint32_t maxRecips = 100;   // by client kind when the file has none
  bool disableDeliveryReport = false;
  bool stripWhiteSpace = false;
  bool forceSenderAddress = false;
  bool embedSenderAddress = false;
  bool singleLevelMultipart = false;
  bool forceBCC = false;
  bool supportCC = true;
  bool useKeepAlive = true;
  uint32_t keepAliveTimeout = 90;                        // seconds
  uint32_t httpTimeout = 600;                            // seconds
  std::string retryStatusCodes = "2001,4000,4006,4007";  // 149
  std::string successStatusCodes = "1000";               // 149
  std::string domainMapping;  // [DomainMapping] as "pattern=domain" lines ended by NUL
  FileStamp loadedStamp;      // the file's stamp at the last load (size -1: none)
};

// "<GetVaspConfigDir()>VASPOUT/<name>/VASP.INI"; "" for a name that could
// lead out of the tree.
std::string GetVaspOutIniPath(std::string_view name);

// The client kind of a Protocol text and the dialect switches, compared
// ignoring case: "MM7" (AnnyWay before LogicaCMG before PHPMultipartPost),
// "MM4", "MM1", "EAIF", "EricssonMM7"; anything else kNone.
VaspClientKind ChooseVaspClientKind(std::string_view protocol, bool annyWay, bool logicaCMG,
                                    bool phpMultipartPost);
// `MaxRecips` when the file gives none (or 0): 5 for MM1, 10 for EAIF, 1
// for MM4 and LogicaCMG, 100 for every other client.
uint32_t DefaultMaxRecips(VaspClientKind kind);

// A `Server` value as the clients read it: "http://" dropped, "https://"
// dropped with `tls` set; the host ends at ":" or "/"; the port follows
// ":" up to "/" (default 443 with TLS, else 80); `path` is what follows the
// "/" after the host (without it).  Result 1, 0 for an empty host.
int SplitVaspServer(std::string_view server, std::string& host, uint16_t& port, std::string& path,
                    bool& tls);

// Reads the kept keys of connection `name` into `settings`.  Result 1;
// 0 when the file is missing, `settings` then left as it was.
int LoadVaspOutSettings(std::string_view name, VaspOutSettings& settings);
// Loads when the file's stamp differs from the one of the last load (the
// first call always loads).  Result 1 when it loaded, 0 otherwise.
int ReloadVaspOutSettingsIfChanged(std::string_view name, VaspOutSettings& settings);

// The domain of a phone-number address by [DomainMapping]: the address up
// to its first "/" against each pattern in file order (the relay's
// wildcard test); the first match's domain, else [MIREL] `DomainName`.
std::string GetDomainForAddress(const VaspOutSettings& settings, std::string_view address);

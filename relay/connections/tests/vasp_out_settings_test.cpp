// An outbound connection's "VASP.INI": the client a Protocol and its
// dialect switches choose, the defaults of absent and zero keys, the
// Server forms, the reload on change that brings removed keys back to
// their defaults, and the domain of a number by [DomainMapping].
#include "relay/connections/vasp_out_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/base/settings_keys.h"
#include "outside/halden/halden.h"
#include "testing/test_home.h"

namespace {

// Writes small "VASP.INI" files below a temporary home, loads them and compares the resulting
// settings field by field. WriteVaspIni replaces a connection's file, then LoadVaspOutSettings
// reads it outright, or ReloadVaspOutSettingsIfChanged reads it only when it differs from what the
// settings object last saw. For that reason the reload test keeps one object through all its
// steps, while the table tests take a new one for each row. SplitVaspServer and
// GetDomainForAddress are checked on their results alone.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("vaspout"));

void WriteVaspIni(const std::string& name, const std::string& text) {
  const std::string path = GetVaspOutIniPath(name);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // A new file each time, so that its stamp changes even within one tick.
  std::filesystem::remove(path);
  // Binary mode keeps the "\r\n" of the text as given. The unnamed stream closes at the end of the
  // statement, so the file is complete before a load.
  std::ofstream(path, std::ios::binary) << text;
}

TEST(VaspOutSettings, ProtocolAndSwitchesChooseTheClientAndItsRecipientBatch) {
  // The switches have an order: AnnyWay wins over LogicaCMG, and LogicaCMG over PHPMultipartPost,
  // also turning FirstHop off. MaxRecips=0 does not mean unlimited: it gives 1 for LogicaCMG and
  // 10 for EAIF. An unknown or absent Protocol gives kNone, yet the load itself succeeds.
  const struct {
    const char* ini;
    VaspClientKind kind;
    uint32_t maxRecips;
    bool firstHop;
  } cases[] = {
      {"Protocol=mm7\r\n", VaspClientKind::kMM7, 100, false},
      {"Protocol=MM7\r\nAnnyWay=Yes\r\nLogicaCMG=Yes\r\n", VaspClientKind::kMM7AnnyWay, 100, false},
      {"Protocol=MM7\r\nLogicaCMG=1\r\nFirstHop=Yes\r\nPHPMultipartPost=Yes\r\nMaxRecips=0\r\n",
       VaspClientKind::kMM7LogicaCMG, 1, false},
      {"Protocol=MM7\r\nFirstHop=Yes\r\n", VaspClientKind::kMM7, 100, true},
      {"Protocol=MM7\r\nPHPMultipartPost=Y\r\n", VaspClientKind::kMM7PHPMultipartPost, 100, false},
      {"Protocol=EAIF\r\nMaxRecips=0\r\n", VaspClientKind::kEAIF, 10, false},
      {"Protocol=mm1\r\n", VaspClientKind::kMM1, 5, false},
      {"Protocol=MM4\r\nMaxRecips=3\r\n", VaspClientKind::kMM4, 3, false},
      {"Protocol=ericssonmm7\r\n", VaspClientKind::kEricssonMM7, 100, false},
      {"Protocol=SMTP\r\n", VaspClientKind::kNone, 100, false},
      {"", VaspClientKind::kNone, 100, false},
  };
  for (const auto& c : cases) {
    WriteVaspIni("peer", std::string("[VASP]\r\n") + c.ini);
    VaspOutSettings settings;
    ASSERT_EQ(LoadVaspOutSettings("peer", settings), 1) << c.ini;
    EXPECT_EQ(settings.kind, c.kind) << c.ini;
    EXPECT_EQ(settings.maxRecips, c.maxRecips) << c.ini;
    EXPECT_EQ(settings.firstHop, c.firstHop) << c.ini;
    EXPECT_EQ(settings.name, "peer");
  }
}

TEST(VaspOutSettings, ServerFormsGiveHostPortPathAndTls) {
  // Without a port the scheme decides, 443 for https and 80 otherwise, and a missing scheme counts
  // as http. The path comes back without its leading slash, and the scheme is matched in any case.
  const struct {
    const char* server;
    const char* host;
    uint16_t port;
    const char* path;
    bool tls;
  } cases[] = {
      {"https://mmsc.example:8443/mm7", "mmsc.example", 8443, "mm7", true},
      {"mmsc.example/mm7", "mmsc.example", 80, "mm7", false},
      {"http://10.0.0.7:8080", "10.0.0.7", 8080, "", false},
      {"HTTPS://peer", "peer", 443, "", true},
  };
  for (const auto& c : cases) {
    std::string host;
    std::string path;
    uint16_t port = 0;
    bool tls = false;
    ASSERT_EQ(SplitVaspServer(c.server, host, port, path, tls), 1) << c.server;
    EXPECT_EQ(host, c.host) << c.server;
    EXPECT_EQ(port, c.port) << c.server;
    EXPECT_EQ(path, c.path) << c.server;
    EXPECT_EQ(tls, c.tls) << c.server;
  }
  std::string host;
  std::string path;
  uint16_t port = 0;
  bool tls = false;
  // A port and a path without a host are refused.
  EXPECT_EQ(SplitVaspServer("https://:443/x", host, port, path, tls), 0);

  WriteVaspIni("tls", "[VASP]\r\nProtocol=MM7\r\nServer=https://mmsc.example:8443/mm7\r\n");
  VaspOutSettings settings;
  ASSERT_EQ(LoadVaspOutSettings("tls", settings), 1);
  // Loading removes only the scheme, which lives on in the tls flag; port and path stay in the
  // text.
  EXPECT_EQ(settings.server, "mmsc.example:8443/mm7");
  EXPECT_TRUE(settings.tls);
}

TEST(VaspOutSettings, DefaultsLimitsAndAReloadThatBringsARemovedKeyBack) {
  // Mixes switches turned off, a zero, an ordinary value and a user name of 150 characters, so
  // that one load shows how each is treated.
  WriteVaspIni("peer2",
               "[VASP]\r\nProtocol=MM4\r\nSupportCC=No\r\nUseKeepAlive=0\r\n"
               "KeepAliveTimeout=0\r\nHttpTimeout=30\r\nUserName=" +
                   std::string(150, 'u') + "\r\nPassword=secret\r\n");
  VaspOutSettings settings;
  // Settings that were never loaded count as changed, so the first call reads the file.
  ASSERT_EQ(ReloadVaspOutSettingsIfChanged("peer2", settings), 1);
  EXPECT_FALSE(settings.supportCC);
  EXPECT_FALSE(settings.useKeepAlive);
  // Zero is taken as "not set" and gives the default of 90, whereas UseKeepAlive=0 above really
  // switches off.
  EXPECT_EQ(settings.keepAliveTimeout, 90u);
  EXPECT_EQ(settings.httpTimeout, 30u);
  // Longer names are cut to 99 characters, without an error.
  EXPECT_EQ(settings.userName, std::string(99, 'u'));
  EXPECT_EQ(settings.password, "secret");
  EXPECT_EQ(settings.retryStatusCodes, "2001,4000,4006,4007");
  EXPECT_EQ(settings.successStatusCodes, "1000");
  EXPECT_EQ(ReloadVaspOutSettingsIfChanged("peer2", settings), 0) << "unchanged: no reload";

  WriteVaspIni("peer2", "[VASP]\r\nProtocol=MM4\r\n");
  // The same object is loaded again, so a field that kept its old value would show here:
  // HttpTimeout must go from 30 back to 600, and the user name to empty.
  ASSERT_EQ(ReloadVaspOutSettingsIfChanged("peer2", settings), 1);
  EXPECT_TRUE(settings.supportCC);
  EXPECT_TRUE(settings.useKeepAlive);
  EXPECT_EQ(settings.httpTimeout, 600u);
  EXPECT_EQ(settings.userName, "");

  // A missing file keeps what was loaded.
  std::filesystem::remove(GetVaspOutIniPath("peer2"));
  // The answer is 0, as for an unchanged file, so a caller cannot tell the two apart by it.
  EXPECT_EQ(ReloadVaspOutSettingsIfChanged("peer2", settings), 0);
  EXPECT_EQ(settings.kind, VaspClientKind::kMM4);
  EXPECT_EQ(LoadVaspOutSettings("../peer2", settings), 0) << "no name leads out of the tree";
}

TEST(VaspOutSettings, DomainMappingTakesTheFirstMatchingPatternElseTheDomainName) {
  // The fallback for numbers that no pattern matches; it comes from the relay's own settings, not
  // from the connection's file.
  MirelIniWriteProfileString("MIREL", "DomainName", "relay.example");
  WriteVaspIni("mm4",
               "[VASP]\r\nProtocol=MM4\r\n[DomainMapping]\r\n+4477*=uk.example\r\n"
               "+44*=gb.example\r\n");
  VaspOutSettings settings;
  ASSERT_EQ(LoadVaspOutSettings("mm4", settings), 1);
  // "+44*" matches this number too, but stands second in the file. The type suffix does not
  // disturb the match.
  EXPECT_EQ(GetDomainForAddress(settings, "+447700900123/TYPE=PLMN"), "uk.example");
  EXPECT_EQ(GetDomainForAddress(settings, "+441234"), "gb.example");
  EXPECT_EQ(GetDomainForAddress(settings, "+331234"), "relay.example");
}

}  // namespace

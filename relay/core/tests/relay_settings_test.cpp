// `RelaySettings`: the defaults of empty settings files, the value rules of
// the address lists, `BinaryDCS`, `DefaultMMSVersion` and `MaxQDirEntries`,
// the switches forced off without the converter programs, and the preferred
// senders of the outbound connections.
#include "relay/core/relay_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/settings_keys.h"
#include "core/mms/outside_programs_testing.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"
#include "relay/core/preferred_senders.h"
#include "testing/test_home.h"

namespace {

const auto* const kHome =
    ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("relaysettings"));

// The converter table pointed at a program that is not there, or back at
// its own paths, for the length of a test.
struct ConvertersMissing {
  ConvertersMissing() {
    SetOutsideProgramPathForTests(OutsideProgram::kConvert, "/nonexistent/convert");
  }
  // The override outlives the object that set it unless it is undone here; a destructor does that
  // even when a fatal assertion leaves the scope early.
  ~ConvertersMissing() { SetOutsideProgramPathForTests(OutsideProgram::kConvert, ""); }
};

// The file is replaced whole, so no key from an earlier test stays behind. A failed assertion ends
// only this helper and not the calling test.
void WriteIni(const char* name, const std::string& text) {
  ASSERT_EQ(WriteWholeFile(HaldenDirectory(GetProgramDataDirectory) + name, text), 1);
  NameSettingsFiles();
}

TEST(RelaySettingsValues, AddressListsSplitAtCommasAndSemicolonsWithoutBlanks) {
  using List = std::vector<std::string>;
  EXPECT_EQ(ParseAddressList("10.0.0.1, 10.0.0.2;192.168.*"),
            (List{"10.0.0.1", "10.0.0.2", "192.168.*"}));
  EXPECT_EQ(ParseAddressList(""), List{});
  // Empty pieces between separators are dropped, so a list of separators alone gives no entries.
  EXPECT_EQ(ParseAddressList(",;,"), List{});
  EXPECT_EQ(ParseAddressList(" 1.2.3.4"), (List{" 1.2.3.4"}));  // a first blank stays
  // An entry is cut at 1023 characters instead of being refused.
  EXPECT_EQ(ParseAddressList(std::string(2000, '1')).front().size(), 1023u);
}

TEST(RelaySettingsValues, BinaryDcsAndMmsVersionRules) {
  // The text is read as hex, so "1A" is 0x1A. Zero and unreadable text both fall back to 0xF5,
  // which means a DCS of 0 cannot be set this way.
  const struct {
    const char* text;
    unsigned dcs;
  } kDcs[] = {{"4", 0x04}, {"f5x", 0xF5}, {"0", 0xF5}, {"zz", 0xF5}, {"", 0xF5}, {"1A", 0x1A}};
  for (const auto& c : kDcs) EXPECT_EQ(ParseBinaryDcsSetting(c.text), c.dcs) << c.text;
  // A version 1.x is 0x90 plus its minor digit, up to 1.3. Anything else, "1.4" included, counts
  // as 1.0.
  const struct {
    const char* text;
    unsigned version;
  } kVersions[] = {{"1.0", 0x90}, {"1.1", 0x91}, {"1.2", 0x92},
                   {"1.3", 0x93}, {"1.4", 0x90}, {"", 0x90}};
  for (const auto& c : kVersions) EXPECT_EQ(ParseMmsVersionSetting(c.text), c.version) << c.text;
}

TEST(RelaySettingsLoad, EmptyFilesGiveTheDefaults) {
  WriteIni("MIREL.INI", "");
  WriteIni("TOLVA.INI", "");
  RelaySettings s;
  {
    // The converter is missing only while the settings load; the end of the block brings the real
    // path back before the checks.
    ConvertersMissing missing;
    LoadRelaySettings(s);
  }
  EXPECT_EQ(s.debug, 0);
  // The size is kept in bytes, and the default is 512 MiB.
  EXPECT_EQ(s.debugMaxSize, uint64_t{512} << 20);
  EXPECT_EQ(s.convertImages, 0);  // forced off: a converter is missing
  EXPECT_EQ(s.nokia3510Compatible, 1);
  EXPECT_EQ(s.enableReadReceipt, 1);
  EXPECT_EQ(s.maxRecipsPerMMS, 1000u);
  EXPECT_EQ(s.defaultMMSVersion, 0x90);
  EXPECT_EQ(s.emailAutoSmilParText, "<par dur=\"3s\">");
  EXPECT_EQ(s.emailAutoSmilParImage, "<par dur=\"5s\">");
  EXPECT_EQ(s.emailAutoSmilParVideo, "<par dur=\"11s\">");
  EXPECT_EQ(s.msisdnHeaderLocalPrefix, "0");
  // This is off because no MSISDN header is named; the next test shows it turning on with one.
  EXPECT_EQ(s.msisdnHeaderAutoProvision, 0);
  EXPECT_EQ(s.msisdnMatchRequiredForReceive, 1);
  EXPECT_EQ(s.shortCodeMaxLength, 5u);
  EXPECT_EQ(s.phoneNumberMaxLength, 20u);
  EXPECT_EQ(s.maxQDirEntries, 10000u);
  EXPECT_EQ(s.binaryDCS, 0xF5);
  EXPECT_TRUE(s.adminIPAddressList.empty());
}

TEST(RelaySettingsLoad, KeysOfBothFilesAreRead) {
  WriteIni("MIREL.INI",
           "[MIREL]\r\nDebug=yes\r\nDebugMaxSize=1\r\nConvertImages=Yes\r\n"
           "MSISDNHeader=X-MSISDN\r\nMSISDNHeaderDefaultCountryCode=++44\r\n"
           "EMailAutoSmilParDur=4s\r\nEMailAutoSmilParDurVideo=9s\r\n"
           "EMailAutoSmilHeader=<smil>\\r\\n<head>\r\nDefaultMMSVersion=1.2\r\n"
           "AdminIPAddressList=127.0.0.1; 10.*\r\nMMSMessageSizeLimit=300\r\n"
           "LocalNumberPrefix=+441\r\nWAPPushToExternalUsers=On\r\n");
  WriteIni("TOLVA.INI", "[TOLVA]\r\nMaxQDirEntries=0\r\nBinaryDCS=4\r\nAccountingKeepAlive=No\r\n");
  RelaySettings s;
  // The real converter paths apply in this test, so the `ConvertImages` result is compared with
  // what the check finds on this machine.
  LoadRelaySettings(s);
  EXPECT_EQ(s.debug, 1);
  // `DebugMaxSize` is given in MiB, so 1 becomes 1048576 bytes.
  EXPECT_EQ(s.debugMaxSize, uint64_t{1} << 20);
  EXPECT_EQ(s.convertImages, CheckConverterPrograms());  // on when the converters are installed
  EXPECT_EQ(s.msisdnHeaderAutoProvision, 1);             // on by default once MSISDNHeader is set
  // Both leading plus signs are taken off, not just the first.
  EXPECT_EQ(s.msisdnHeaderDefaultCountryCode, "44");
  // The general duration replaces the 3 seconds for text, but a kind with its own key, here video,
  // keeps its own value.
  EXPECT_EQ(s.emailAutoSmilParText, "<par dur=\"4s\">");
  EXPECT_EQ(s.emailAutoSmilParVideo, "<par dur=\"9s\">");
  // The settings file holds a backslash and a letter for each control character, since a value
  // cannot span lines; loading turns them into a real CR LF.
  EXPECT_EQ(s.emailAutoSmilHeader, "<smil>\r\n<head>");
  EXPECT_EQ(s.defaultMMSVersion, 0x92);
  EXPECT_EQ(s.adminIPAddressList, (std::vector<std::string>{"127.0.0.1", "10.*"}));
  // The limit is given in KiB: 300 * 1024 = 307200 bytes.
  EXPECT_EQ(s.mmsMessageSizeLimit, 300u * 1024);
  EXPECT_EQ(s.localNumberPrefix, "");  // read only with LocalNumberMaxLength set
  EXPECT_EQ(s.wapPushToExternalUsers.load(), 1);
  // A 0 in the file stands for a million entries and not for none, while a missing key gives
  // 10000.
  EXPECT_EQ(s.maxQDirEntries, 1000000u);
  EXPECT_EQ(s.binaryDCS, 0x04);
  EXPECT_EQ(s.smsAccountingKeepAlive, 0);
  EXPECT_EQ(s.accountingKeepAlive, 1);  // the [MIREL] key of the same name
}

}  // namespace

namespace {

TEST(RelayPreferredSenders, EachConnectionWithASenderGivesOneEntry) {
  const std::string out = HaldenDirectory(GetProgramDataDirectory) + "VASPOUT/";
  // ACME loses the "/TYPE=PLMN" part of its address, and GAMMA keeps its plus sign. BETA gives no
  // entry because its sender is empty, and ".hidden" gives none although it has a sender, because
  // its name starts with a dot.
  const struct {
    const char* connection;
    const char* ini;
  } kConnections[] = {
      {"ACME", "[VASP]\r\nSenderAddress=555/TYPE=PLMN\r\n"},
      {"BETA", "[VASP]\r\nSenderAddress=\r\n"},
      {".hidden", "[VASP]\r\nSenderAddress=777\r\n"},
      {"GAMMA", "[VASP]\r\nSenderAddress=+4412345\r\n"},
  };
  for (const auto& c : kConnections) {
    ASSERT_EQ(CreateDirectoriesShared(out + c.connection), 1);
    ASSERT_EQ(WriteWholeFile(out + c.connection + "/VASP.INI", c.ini), 1);
  }
  // The list is built from the files as they stand at this call, so they have to be written first.
  // Each entry is the sender, a comma and the connection's name.
  BuildRelayPreferredSenderList();
  EXPECT_EQ(GetRelayPreferredSenderList(),
            (std::vector<std::string>{"555,ACME", "+4412345,GAMMA"}));
  // Freeing the shared list leaves it empty but still readable, and keeps these entries from
  // reaching later tests.
  FreeRelayPreferredSenderList();
  EXPECT_TRUE(GetRelayPreferredSenderList().empty());
}

}  // namespace

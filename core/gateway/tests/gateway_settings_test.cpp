// The gateway settings record: every default from empty settings files, the
// value rules on odd texts, and the keys that depend on other keys or on
// what start-up found (route cache, SMIL steps, message id prefix, ports).

#include "core/gateway/gateway_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/base/debug_log.h"
#include "core/base/debug_log_testing.h"
#include "outside/halden/halden.h"
#include "testing/test_home.h"

namespace {

// Runs the settings readers on small INI files written for each case and checks the global records
// they fill. Load writes a fresh pair of files, names them to Halden and calls
// LoadGatewaySettings; the port keys, the extra argument list and the restart key have readers of
// their own, which a test calls after Load. The records are shared by all tests of the process, so
// SetUp and TearDown reset the run state that one test could hand to the next. Most tests are a
// table of cases with a loop that loads, reads and compares.
class GatewaySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("settings");
    // The files of every case go below this directory, so an empty name has to end the test here;
    // a fatal failure in SetUp makes the framework skip the test body.
    ASSERT_FALSE(home_.empty());
    SetDebugLogRolloverPauseMs(0);  // "Debug=On" cases open the log
    gSettings.tlsAvailable = 0;
    gSettings.serverCertificate = 0;
    // A load sets this flag but never clears it, so without the reset the test that fills
    // [IPNotify] would spoil the expected 0 of tests run after it in the same process.
    gSettings.ipNotifyConfigured = 0;
  }
  // The log is closed before the directory is deleted, so that a file opened by a "Debug=On" case
  // does not outlive its test, and the switch goes back to 0 for the next one.
  void TearDown() override {
    CloseDebugLog();
    gBaseSettings.debug = 0;
    RemoveTestHome(home_);
    unsetenv("QUOR_HOME");
  }

  // Writes the two settings files (each given as its lines, CR LF ended)
  // into a directory of their own, so that no cached reading of an earlier
  // case can answer, and names them to Halden.
  void UseFiles(const std::string& tolva, const std::string& mirel = "") {
    // The counter goes up before use, so the first case is "case1". It is a member of the fixture,
    // which the framework builds anew for each test, so numbering starts again in each home
    // directory.
    std::string dir = home_ + "/case" + std::to_string(++caseNumber_);
    std::filesystem::create_directories(dir);
    WriteFile(dir + "/TOLVA.INI", tolva);
    WriteFile(dir + "/MIREL.INI", mirel);
    SMSIniSetFilename((dir + "/TOLVA.INI").c_str());
    MirelIniSetFilename((dir + "/MIREL.INI").c_str());
  }

  // A failed ASSERT_EQ leaves only this helper and not the test that called it, so the test's own
  // checks still run afterwards on whatever the records then hold.
  void Load(const std::string& tolva, const std::string& mirel = "") {
    UseFiles(tolva, mirel);
    ASSERT_EQ(LoadGatewaySettings(), 1);
  }

  // Binary mode keeps the CR LF of the given text as it is. An existing file is replaced, and the
  // stream is closed on return, so the text is on file before a reader opens it.
  static void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }

  std::string home_;
  int caseNumber_ = 0;
};

}  // namespace

// Load does not stand alone here: the ports and the argument list are filled by the three calls
// after it. The argument 1 tells the SMPP reader that the library is there, so the expected port 0
// is the default of a missing key and not the effect of a missing library.
TEST_F(GatewaySettingsTest, EveryDefaultFromEmptyFiles) {
  Load("");
  ReadWebPortSettings();
  ReadSmppPortSettings(1);
  ReadExtraHttpArgList();
  const GatewaySettings& s = gSettings;
  // The fields are copied when the table is built, so the readers must have run before it.
  // Widening to int64_t lets flags, counts, the limits of -1 and the log size of 512 * 1048576 =
  // 536870912 bytes share one table.
  struct Case {
    const char* key;
    int64_t actual;
    int64_t expected;
  } cases[] = {
      {"WebPort", s.webPort, 8800},
      {"WebPortSSL", s.webPortSSL, 0},
      {"SMPPPort", s.smppPort, 0},
      {"SMPPPortSSL", s.smppPortSSL, 0},
      {"SSLRedirect", s.sslRedirect, 0},
      {"BinaryDCS", s.binaryDCS, 0xF5},
      {"LongTextDCS", s.longTextDCS, 0},
      {"DefaultCodePage", s.defaultCodePage, 0},
      {"Debug", gBaseSettings.debug, 0},
      {"Debug2", gBaseSettings.debug2, 0},
      {"NoDebugProtocol", gBaseSettings.noDebugProtocol, 0},
      {"DebugAsyncSMPP", s.debugAsyncSMPP, 0},
      {"DebugXmlSettings", s.debugXmlSettings, 0},
      {"UseGlobalTAPI", s.useGlobalTAPI, 0},
      {"Nokia3510Compatible", s.nokia3510Compatible, 1},
      {"SendLongMessagesAsIs", s.sendLongMessagesAsIs, 0},
      {"ShortMMSNotification", s.shortMMSNotification, 0},
      {"OldModemHandler", s.oldModemHandler, 0},
      {"MmsNotificationNoSubject", s.mmsNotificationNoSubject, 0},
      {"MmsNotificationNoSender", s.mmsNotificationNoSender, 0},
      {"AltLongText", s.altLongText, 0},
      {"ExcludeSmsDetailsFromLog", gBaseSettings.excludeSmsDetailsFromLog, 0},
      {"ModemSendDelay", s.modemSendDelay, 0},
      {"MMSNotificationHeaderMaxSize", s.mmsNotificationHeaderMaxSize, 0},
      {"UserQueueThreshold", s.userQueueThreshold, 10},
      {"SeparateUserQueues", s.separateUserQueues, 1},
      {"UseRouteQueues", gQueueSettings.useRouteQueues, 0},
      {"UseRouteCache", s.useRouteCache, 0},
      {"UseRouteCacheOnSubmit", s.useRouteCacheOnSubmit, 0},
      {"UseQCache", gQueueSettings.useQCache, 0},
      {"UseExperimentalLogic", s.useExperimentalLogic, 0},
      {"AllowAlphaRecip", gBaseSettings.allowAlphaRecip, 0},
      {"RepeatUDHAllSegments", s.repeatUDHAllSegments, 1},
      {"DisableInvalidStatusReportCheck", s.disableInvalidStatusReportCheck, 0},
      {"DisableUserLog", gBaseSettings.disableUserLog, 0},
      {"DisableUserQuota", gAccountSettings.disableUserQuota, 0},
      {"DisableInLog", gBaseSettings.disableInLog, 0},
      {"DisableOutLog", gBaseSettings.disableOutLog, 0},
      {"DisableWebLog", gBaseSettings.disableWebLog, 0},
      {"OMAProvisioningContentDisableLiterals", s.omaProvisioningContentDisableLiterals, 0},
      {"MaxRingToneFragmentCount", s.maxRingToneFragmentCount, 6},
      {"OldModemReceiptFormat", s.oldModemReceiptFormat, 0},
      {"DebugMaxSize", static_cast<int64_t>(gBaseSettings.debugMaxSize), int64_t{512} * 1048576},
      {"EMailAutoSmil", s.eMailAutoSmil, 1},
      {"EMailAutoSmilOldFormat", s.eMailAutoSmilOldFormat, 0},
      {"FlushOutLog", gBaseSettings.flushOutLog, 0},
      {"AccountingKeepAlive", gAccountSettings.accountingKeepAlive, 1},
      {"2WayKeepAlive", s.twoWayKeepAlive, 1},
      {"OldRoutingLogic", s.oldRoutingLogic, 0},
      {"AccountingExtended", s.accountingExtended, 1},
      {"SmppSubmitAsyncHelperThread", s.smppSubmitAsyncHelperThread, 1},
      {"EnableBulkQ", s.enableBulkQ, 1},
      {"IPModemMaxBytes", s.ipModemMaxBytes, 1},
      {"ModemMaxBytesPerSend", s.modemMaxBytesPerSend, 16},
      {"UseTempFileAttribute", s.useTempFileAttribute, 0},
      {"SDKLinkEnabled", s.sdkLinkEnabled, 0},
      {"ConcatRef16Bit", s.concatRef16Bit, 0},
      {"MaxQDirEntries", gQueueSettings.maxQDirEntries, 10000},
      {"AccountingCallbackTimeout", gAccountSettings.accountingCallbackTimeout, 60},
      {"WebMaxConnections", s.webMaxConnections, 100},
      {"WebHeaderTimeout", s.webHeaderTimeout, 30},
      {"WebRequestTimeout", s.webRequestTimeout, 120},
      {"WebMaxClientConnections", s.webMaxClientConnections, 20},
      {"UseSleepAPI", s.useSleepAPI, 0},
      {"DefaultMsgLimitPerDay", gAccountSettings.defaultMsgLimitPerDay, -1},
      {"DefaultMsgLimitPerMonth", gAccountSettings.defaultMsgLimitPerMonth, -1},
      {"[IPNotify]", s.ipNotifyConfigured.load(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.key;

  // The record holds whole opening tags rather than bare durations, so the code that writes SMIL
  // can add them as they are.
  EXPECT_EQ(s.eMailAutoSmilParDurText, "<par dur=\"3s\">");
  EXPECT_EQ(s.eMailAutoSmilParDurImage, "<par dur=\"5s\">");
  EXPECT_EQ(s.eMailAutoSmilParDurVideo, "<par dur=\"11s\">");
  EXPECT_EQ(s.eMailAutoSmilHeader, "");
  EXPECT_EQ(gQueueSettings.messageIDPrefix, "");
  EXPECT_EQ(gAccountSettings.smsAccountingURL, "");
  EXPECT_TRUE(s.extraHttpArgList.empty());
  EXPECT_EQ(ReadConfigurationUpdateTriggerRestart(), "");
  EXPECT_EQ(gBaseSettings.productTitle, "Quor Messaging Gateway 1.0");
}

// A flag is on for any odd word, so "yellow" gives 1, while "Off", "No", "false" and "0" give 0. A
// key that is present but empty also gives 0, even where a missing key means 1:
// "SeparateUserQueues=" switches off what the empty files of the test above leave on.
TEST_F(GatewaySettingsTest, OddValuesFollowTheValueRules) {
  struct Case {
    // Hex bytes are read up to the first character that is no hex digit: "F5x" gives F5, and
    // "0x15" gives 0 because reading stops at the x. Without a leading hex digit, as in "G1", the
    // default stays, which is F5 for BinaryDCS and 0 for LongTextDCS.
    const char* line;
    // This is a function and not a value because the table is built before any row is loaded; the
    // lambda reads the global record when the loop calls it, after that row's Load.
    int64_t (*field)();
    // What 0 means depends on the key: no size limit for DebugMaxSize, 1000000 and not the default
    // 10000 for MaxQDirEntries, -1 for the message limits, and the default for most other counts
    // and times. A number too large for the field is held at its top, so a ModemSendDelay of
    // 99999999999 becomes 2147483647.
    int64_t expected;
  } cases[] = {
      {"Debug=On", [] { return int64_t{gBaseSettings.debug}; }, 1},
      {"Debug=TRUE", [] { return int64_t{gBaseSettings.debug}; }, 1},
      {"Debug=yellow", [] { return int64_t{gBaseSettings.debug}; }, 1},
      {"Debug=Off", [] { return int64_t{gBaseSettings.debug}; }, 0},
      {"Debug=", [] { return int64_t{gBaseSettings.debug}; }, 0},
      {"SeparateUserQueues=", [] { return int64_t{gSettings.separateUserQueues}; }, 0},
      {"SeparateUserQueues=0", [] { return int64_t{gSettings.separateUserQueues}; }, 0},
      {"BinaryDCS=4", [] { return int64_t{gSettings.binaryDCS}; }, 0x04},
      {"BinaryDCS=F5x", [] { return int64_t{gSettings.binaryDCS}; }, 0xF5},
      {"BinaryDCS=G1", [] { return int64_t{gSettings.binaryDCS}; }, 0xF5},
      {"BinaryDCS=0x15", [] { return int64_t{gSettings.binaryDCS}; }, 0x00},
      {"LongTextDCS=G1", [] { return int64_t{gSettings.longTextDCS}; }, 0},
      {"LongTextDCS=1f", [] { return int64_t{gSettings.longTextDCS}; }, 0x1F},
      {"DebugMaxSize=0", [] { return static_cast<int64_t>(gBaseSettings.debugMaxSize); }, 0},
      {"DebugMaxSize=2", [] { return static_cast<int64_t>(gBaseSettings.debugMaxSize); },
       2 * 1048576},
      {"DebugMaxSize=5000", [] { return static_cast<int64_t>(gBaseSettings.debugMaxSize); },
       int64_t{5000} * 1048576},
      {"DebugMaxSize=abc", [] { return static_cast<int64_t>(gBaseSettings.debugMaxSize); }, 0},
      {"MaxQDirEntries=0", [] { return int64_t{gQueueSettings.maxQDirEntries}; }, 1000000},
      {"MaxQDirEntries=250 files", [] { return int64_t{gQueueSettings.maxQDirEntries}; }, 250},
      {"MaxRingToneFragmentCount=0", [] { return int64_t{gSettings.maxRingToneFragmentCount}; }, 6},
      {"MaxRingToneFragmentCount=3", [] { return int64_t{gSettings.maxRingToneFragmentCount}; }, 3},
      {"IPModemMaxBytes=0", [] { return int64_t{gSettings.ipModemMaxBytes}; }, 1},
      {"IPModemMaxBytes=64", [] { return int64_t{gSettings.ipModemMaxBytes}; }, 64},
      {"ModemMaxBytesPerSend=0", [] { return int64_t{gSettings.modemMaxBytesPerSend}; }, 16},
      {"UserQueueThreshold=0", [] { return int64_t{gSettings.userQueueThreshold}; }, 10},
      {"UserQueueThreshold=3", [] { return int64_t{gSettings.userQueueThreshold}; }, 3},
      {"DefaultMsgLimitPerDay=0", [] { return int64_t{gAccountSettings.defaultMsgLimitPerDay}; },
       -1},
      {"DefaultMsgLimitPerDay=25", [] { return int64_t{gAccountSettings.defaultMsgLimitPerDay}; },
       25},
      {"DefaultMsgLimitPerMonth=-5",
       [] { return int64_t{gAccountSettings.defaultMsgLimitPerMonth}; }, -1},
      {"ModemSendDelay=99999999999", [] { return int64_t{gSettings.modemSendDelay}; }, 2147483647},
      {"2WayKeepAlive=No", [] { return int64_t{gSettings.twoWayKeepAlive}; }, 0},
      {"SDKLinkEnabled=1", [] { return int64_t{gSettings.sdkLinkEnabled}; }, 1},
      // A limit cannot be switched off: 0 is the default.
      {"AccountingCallbackTimeout=0",
       [] { return int64_t{gAccountSettings.accountingCallbackTimeout}; }, 60},
      {"AccountingCallbackTimeout=15",
       [] { return int64_t{gAccountSettings.accountingCallbackTimeout}; }, 15},
      {"WebMaxConnections=0", [] { return int64_t{gSettings.webMaxConnections}; }, 100},
      {"WebMaxConnections=250", [] { return int64_t{gSettings.webMaxConnections}; }, 250},
      {"WebHeaderTimeout=-3", [] { return int64_t{gSettings.webHeaderTimeout}; }, 30},
      {"WebHeaderTimeout=5", [] { return int64_t{gSettings.webHeaderTimeout}; }, 5},
      {"WebRequestTimeout=0", [] { return int64_t{gSettings.webRequestTimeout}; }, 120},
      {"WebMaxClientConnections=3", [] { return int64_t{gSettings.webMaxClientConnections}; }, 3},
  };
  for (const Case& c : cases) {
    Load(std::string("[TOLVA]\r\n") + c.line + "\r\n");
    EXPECT_EQ(c.field(), c.expected) << c.line;
  }

  Load("[TOLVA]\r\nNokia3510Compatible=false\r\n",
       "[MIREL]\r\nMMSNotificationHeaderMaxSize=1200\r\nShortMMSNotification=y\r\n");
  EXPECT_EQ(gSettings.mmsNotificationHeaderMaxSize, 1200);
  EXPECT_EQ(gSettings.shortMMSNotification, 1);
  EXPECT_EQ(gSettings.nokia3510Compatible, 1);  // a [MIREL] key: "TOLVA.INI" does not count
  // The same text under [MIREL] does switch the flag off, which shows that the 1 before came from
  // the wrong section and not from an unreadable value.
  Load("", "[MIREL]\r\nNokia3510Compatible=false\r\n");
  EXPECT_EQ(gSettings.nokia3510Compatible, 0);
}

TEST_F(GatewaySettingsTest, TextsAreCutToTheirFieldSize) {
  std::string url(600, 'u');
  // 14 digits and 60 nines make 74 characters, of which the first 49 are kept: the 14 digits and
  // 35 nines.
  std::string restart = "20240105120000" + std::string(60, '9');
  Load("[TOLVA]\r\nSMSAccountingURL=" + url + "\r\nMessageIDPrefix=" + std::string(150, 'p') +
       "\r\nConfigurationUpdateTriggerRestart=" + restart + "\r\n");
  // Each limit is one less than a round field size, 500, 100 and 50, since one place is kept for
  // the terminator.
  EXPECT_EQ(gAccountSettings.smsAccountingURL, url.substr(0, 499));
  EXPECT_EQ(gQueueSettings.messageIDPrefix, std::string(99, 'p'));
  EXPECT_EQ(ReadConfigurationUpdateTriggerRestart(), restart.substr(0, 49));
  // The size counts the terminator too, so 11 leaves ten characters. A size of 0 leaves no room at
  // all and gives an empty text, not a failure.
  EXPECT_EQ(ReadTolvaKey("SMSAccountingURL", "", 11), "uuuuuuuuuu");
  EXPECT_EQ(ReadTolvaKey("Missing", "fallback"), "fallback");
  EXPECT_EQ(ReadTolvaKey("SMSAccountingURL", "", 0), "");
}

// A listed link counts as 1 unless the section named after it gives a TransmitterCount. With 2 for
// the second of three links the sum is 1 + 2 + 1 = 4 and the cache is on by default; a sum of 3
// leaves it off. A UseRouteCache key beats the sum both ways: "No" holds at 1 + 5 + 1 = 7, and
// "Yes" holds at 3.
TEST_F(GatewaySettingsTest, RouteCacheDefaultCountsTransmittersOfTheListedLinks) {
  const std::string threeLinks =
      "[TOLVA]\r\nModem1=SMPP - a:1\r\nModem2=SMPP - b:2\r\nModem3=UCP - c:3\r\n";
  struct Case {
    std::string file;
    int transmitters;
    int routeCache;
  } cases[] = {
      {threeLinks, 3, 0},
      {threeLinks + "[SMPP - b:2]\r\nTransmitterCount=2\r\n", 4, 1},
      {threeLinks + "[SMPP - b:2]\r\nTransmitterCount=1\r\n", 3, 0},
      // Counting stops at the first empty key.
      {"[TOLVA]\r\nModem1=SMPP - a:1\r\nModem3=SMPP - b:2\r\n[SMPP - "
       "b:2]\r\nTransmitterCount=9\r\n",
       1, 0},
      {threeLinks + "UseRouteCache=No\r\n[SMPP - b:2]\r\nTransmitterCount=5\r\n", 7, 0},
      {threeLinks + "UseRouteCache=Yes\r\n", 3, 1},
  };
  for (const Case& c : cases) {
    Load(c.file);
    // In the row without Modem2, the link under Modem3 is not reached, so its 9 transmitters are
    // left out and the count is 1.
    EXPECT_EQ(CountLinkTransmitters(), c.transmitters) << c.file;
    EXPECT_EQ(gSettings.useRouteCache, c.routeCache) << c.file;
    // Without a key of its own the submit flag takes the value of useRouteCache, hence one
    // expected value for both.
    EXPECT_EQ(gSettings.useRouteCacheOnSubmit, c.routeCache) << c.file;
  }
  // Here 4 + 1 + 1 = 6 transmitters switch the cache on, and the submit flag's own "No" still
  // beats the value it would take over.
  Load(threeLinks + "UseRouteCacheOnSubmit=No\r\n[SMPP - a:1]\r\nTransmitterCount=4\r\n");
  EXPECT_EQ(gSettings.useRouteCache, 1);
  EXPECT_EQ(gSettings.useRouteCacheOnSubmit, 0);
}

TEST_F(GatewaySettingsTest, SmilStepsFallBackToTheCommonDuration) {
  // The text step has no key and the image step an empty one, and both take the common 7s; the
  // video step keeps its own 20s. The header must fit on one INI line, so the file holds a
  // backslash with r or n, which loading turns into real CR LF.
  Load(
      "",
      "[MIREL]\r\nEMailAutoSmilParDur=7s\r\nEMailAutoSmilParDurImage=\r\n"
      "EMailAutoSmilParDurVideo=20s\r\nEMailAutoSmilHeader=<head>\\r\\n<layout/>\\r\\n</head>\r\n");
  EXPECT_EQ(gSettings.eMailAutoSmilParDurText, "<par dur=\"7s\">");
  EXPECT_EQ(gSettings.eMailAutoSmilParDurImage, "<par dur=\"7s\">");
  EXPECT_EQ(gSettings.eMailAutoSmilParDurVideo, "<par dur=\"20s\">");
  EXPECT_EQ(gSettings.eMailAutoSmilHeader, "<head>\r\n<layout/>\r\n</head>");

  // A duration too long for the field is cut, and the element stays closed.
  Load("", "[MIREL]\r\nEMailAutoSmilParDurText=" + std::string(120, '9') + "\r\n");
  EXPECT_EQ(gSettings.eMailAutoSmilParDurText.size(), 99u);
  // The opening takes 10 characters and the closing 2, so 99 - 12 = 87 of the 120 nines remain.
  // The cut is made in the duration and not in the finished tag.
  EXPECT_EQ(gSettings.eMailAutoSmilParDurText, "<par dur=\"" + std::string(87, '9') + "\">");
}

TEST_F(GatewaySettingsTest, MessageIdPrefixOfTheSharedVolumeComesFirst) {
  Load("[TOLVA]\r\nMessageIDPrefix=GW1-\r\n");
  EXPECT_EQ(gQueueSettings.messageIDPrefix, "GW1-");
  // This file lies in the home directory itself and is not named to Halden by the test; its
  // presence alone makes the second load prefer its prefix. The second Load is needed because the
  // prefix is taken when the settings are loaded.
  WriteFile(home_ + "/SHARED.INI", "[SharedVolume]\r\nMessageIDPrefix=SHARED-\r\n");
  Load("[TOLVA]\r\nMessageIDPrefix=GW1-\r\n");
  EXPECT_EQ(gQueueSettings.messageIDPrefix, "SHARED-");
}

// Empty pieces are dropped, so "a,,b;" gives two items, but blanks are kept: "Ref, Tag ;x" has the
// item " Tag " with a blank on both sides.
TEST_F(GatewaySettingsTest, ExtraHttpArgListSplitsAtCommaAndSemicolon) {
  struct Case {
    const char* value;
    std::vector<std::string> items;
  } cases[] = {{"a,b;c", {"a", "b", "c"}},
               {"Ref, Tag ;x", {"Ref", " Tag ", "x"}},
               {"one", {"one"}},
               {"a,,b;", {"a", "b"}},
               {"", {}}};
  for (const Case& c : cases) {
    Load(std::string("[TOLVA]\r\nExtraHttpArgList=") + c.value + "\r\n");
    // The reader must replace the list and not add to it, since the rows run one after another on
    // the same record; the last row expects an empty list after rows that filled it.
    ReadExtraHttpArgList();
    EXPECT_EQ(gSettings.extraHttpArgList, c.items) << c.value;
  }
}

// The TLS web port needs both the TLS library and a certificate, and the redirect also needs a
// plain web port to redirect from. The SMPP ports need Kerrin, and the TLS one a certificate too
// but not tlsAvailable: the fourth row has TLS 0 and still expects 3550.
TEST_F(GatewaySettingsTest, PortsAreReadOnlyWhenStartUpCanUseThem) {
  const std::string ports =
      "[TOLVA]\r\nWebPort=8081\r\nWebPortSSL=8443\r\nSSLRedirect=Yes\r\nSMPPPort=2775\r\n"
      "SMPPPortSSL=3550\r\n";
  struct Case {
    std::string file;
    int tls;
    int certificate;
    int kerrin;
    // A port above 65535 falls back to the key's default, 8800 for the web and 0 for SMPP. Cut to
    // 16 bits, 70000 would have become port 4464. The last row shows that 65535 itself is still
    // taken.
    int web, webSSL, redirect, smpp, smppSSL;
  } cases[] = {
      {ports, 0, 0, 0, 8081, 0, 0, 0, 0},
      {ports, 1, 0, 1, 8081, 0, 0, 2775, 0},
      {ports, 1, 1, 1, 8081, 8443, 1, 2775, 3550},
      {ports, 0, 1, 1, 8081, 0, 0, 2775, 3550},
      // Only the TLS web port: no plain port, and no redirect to read.
      {"[TOLVA]\r\nWebPort=0\r\nWebPortSSL=443\r\nSSLRedirect=Yes\r\n", 1, 1, 1, 0, 443, 0, 0, 0},
      {"[TOLVA]\r\nWebPortSSL=443\r\n", 0, 0, 1, 8800, 0, 0, 0, 0},
      // A number beyond 16 bits is not taken as some other port.
      {"[TOLVA]\r\nWebPort=70000\r\nSMPPPort=65536\r\n", 0, 0, 1, 8800, 0, 0, 0, 0},
      {"[TOLVA]\r\nWebPort=65535\r\n", 0, 0, 1, 65535, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Load(c.file);
    // Both flags must be set before the port readers run, because the readers decide by them which
    // keys count.
    gSettings.tlsAvailable = c.tls;
    gSettings.serverCertificate = c.certificate;
    ReadWebPortSettings();
    ReadSmppPortSettings(c.kerrin);
    // The text is added to the message of whichever of the five checks below fails, as the rows
    // are otherwise hard to tell apart.
    SCOPED_TRACE(c.file + " tls " + std::to_string(c.tls) + " cert " +
                 std::to_string(c.certificate));
    EXPECT_EQ(gSettings.webPort, c.web);
    EXPECT_EQ(gSettings.webPortSSL, c.webSSL);
    EXPECT_EQ(gSettings.sslRedirect, c.redirect);
    EXPECT_EQ(gSettings.smppPort, c.smpp);
    EXPECT_EQ(gSettings.smppPortSSL, c.smppSSL);
  }
}

// A section heading without entries leaves the flag at 0; one entry is enough to set it during the
// load.
TEST_F(GatewaySettingsTest, IPNotifySectionWithEntriesSetsTheFlagForGood) {
  Load("", "[MIREL]\r\nWebPort=8080\r\n[IPNotify]\r\n");
  EXPECT_EQ(gSettings.ipNotifyConfigured.load(), 0);
  Load("", "[IPNotify]\r\n4412345=10.0.0.7\r\n");
  EXPECT_EQ(gSettings.ipNotifyConfigured.load(), 1);
  // UseFiles only names the new, empty files, and the check is then called directly. The section
  // is gone, yet the result stays 1.
  UseFiles("", "");
  EXPECT_EQ(CheckIPNotifySettings(), 1);  // never cleared while running
}

// These parsers take plain text, so the test needs neither files nor the fixture. One hex digit is
// enough, "a" being 10, and an empty or null text gives the second argument.
TEST(GatewaySettingsValueRules, HexByteAndLeadingNumber) {
  EXPECT_EQ(ParseHexByteSetting("a", 7), 0x0A);
  EXPECT_EQ(ParseHexByteSetting("", 7), 7);
  EXPECT_EQ(ParseHexByteSetting(nullptr, 7), 7);
  EXPECT_EQ(ParseLeadingNumber("42abc"), 42u);
  // Leading blanks are not skipped, so the first character already ends the number and the result
  // is 0.
  EXPECT_EQ(ParseLeadingNumber(" 42"), 0u);
  // Too many digits stop at the largest 32-bit value instead of wrapping round to a small one.
  EXPECT_EQ(ParseLeadingNumber("99999999999999999999"), UINT32_MAX);
}

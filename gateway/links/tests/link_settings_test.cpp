// Link settings: the defaults of each layout, values read from a link's
// section, the reload checks that tell live changes from changes that need
// a reconnection, and the HTTP reply checks.
#include "gateway/links/link_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "core/base/debug_log.h"
#include "core/base/debug_log_testing.h"
#include "core/gateway/gateway_settings.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"
#include "testing/debug_log_text.h"
#include "testing/test_home.h"

namespace {

// The initializer is there for its side effect: it registers the environment before main runs the
// tests. GoogleTest takes ownership of the object, so nothing here deletes it. SetUp reads
// QUOR_HOME, which has to be set by then, because a null getenv result cannot become a
// std::string.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("linkset"));

// The SMPP, UCP and HTTP names serve twice, as the value of a ModemN entry and as the name of the
// link's own section. The modem differs: its loader gets the bare name, and its section has a
// prefix and escapes.
constexpr char kSmpp[] = "SMPP - smsc.example:2775";
constexpr char kUcp[] = "UCP - ucp.example:5000";
constexpr char kHttp[] = "HTTP - web.example:80";
constexpr char kModemName[] = "Port[1]";  // brackets: the section escapes them
// The doubled backslashes put a real backslash into the section name: '[' is written as the four
// characters \x5B and ']' as \x5D, the hexadecimal codes of the brackets.
constexpr char kModemSection[] = "Modem - Port\\x5B1\\x5D";

// Writes a key, or deletes it for a null value (a missing key may not be
// there to delete).
void Set(const char* section, const char* key, const char* value) {
  const int written = SMSIniWriteProfileString(section, key, value);
  // An empty string is a value and gets written; null alone deletes. The cases below need that
  // difference, for instance ReceiveSMS= set to nothing against no ReceiveSMS key at all.
  if (value != nullptr) {
    EXPECT_NE(written, 0) << section << " " << key;
  }
}

// A fresh TOLVA.INI whose [TOLVA] lists the four links as Modem1 to Modem4,
// and a fresh debug log.
class LinkSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No separator is added, so QUOR_HOME must end in one.
    path_ = std::string(getenv("QUOR_HOME")) + "TOLVA.INI";
    // The stream is a temporary, so it is flushed and closed at the semicolon, before the file
    // name is handed to the settings reader. Opening it truncates the file, which drops the keys
    // an earlier test left behind. Binary mode keeps the line ends exactly as written.
    std::ofstream(path_, std::ios::binary)
        << "[TOLVA]\r\nModem1=" << kSmpp << "\r\nModem2=" << kUcp << "\r\nModem3=" << kHttp
        << "\r\nModem4=" << kModemName << "\r\n";
    SMSIniSetFilename(path_.c_str());
    gBaseSettings.debug = 1;
    gSettings.tlsAvailable = 0;
    SetDebugLogRolloverPauseMs(1);
    ResetDebugLogState();
    char directory[260] = {};
    GetDebugLogDirectory(directory);
    // The result is ignored because there may be no log yet. A log kept from an earlier test could
    // satisfy a search for a message that this test failed to produce.
    std::remove((std::string(directory) + "SMSDEBUG.LOG").c_str());
  }
  // These are process-wide settings, so they are put back for whatever test runs next. The
  // settings file stays behind and is overwritten by the next SetUp.
  void TearDown() override {
    ResetDebugLogState();
    gBaseSettings.debug = 0;
    gSettings.tlsAvailable = 0;
  }
  // Held as a member so that the characters passed to SMSIniSetFilename live as long as the test
  // does.
  std::string path_;
};

// Every field of a layout set to something no default is, so that a loader
// that forgets a field shows it.
SmppLinkSettings ScribbledSmpp() {
  SmppLinkSettings s;
  s.smppVersion = 1;
  s.userName = s.password = s.addressRange = s.systemType = "x";
  s.senderAddress = s.senderAddressList = s.bindIP = s.routeName = s.validity = "x";
  s.disableDeliveryReceipt = s.receive = s.receiveSingleConnection = s.wdpAdaptation = true;
  s.receiveOnly = s.useTLV = s.useSSL = s.throttleForQFull = s.restartQAfterThrottleError = true;
  // This flag is scribbled with false where the others get true, because its default is true.
  s.senderAddressOverride = false;
  s.senderLocalPort = s.senderServerPort = s.receiverLocalPort = s.receiverServerPort = 9;
  s.keepAlive = s.keepAliveMs = s.windowSize = s.commandTimeout = s.smppThrottleErrorDelay = 9;
  return s;
}

}  // namespace

// The modem part writes no keys either, so all four loaders are seen overwriting the scribbled
// values with defaults. A field that a loader skipped would keep its 9, "x" or flipped flag.
TEST_F(LinkSettingsTest, EmptySectionsGiveTheDefaultsOfEachLayout) {
  SmppLinkSettings smpp = ScribbledSmpp();
  LoadSmppSet(kSmpp, smpp);
  EXPECT_EQ(smpp.smppVersion, 0x34u);
  EXPECT_EQ(smpp.keepAlive, 58u);
  // The same interval in milliseconds: 58 * 1000 = 58000. Both fields come from the one KeepAlive
  // key and have to agree.
  EXPECT_EQ(smpp.keepAliveMs, 58000u);
  EXPECT_EQ(smpp.commandTimeout, 120u);
  EXPECT_EQ(smpp.smppThrottleErrorDelay, 5u);
  EXPECT_EQ(smpp.windowSize, 0u);
  EXPECT_TRUE(smpp.senderAddressOverride);
  EXPECT_FALSE(smpp.receive || smpp.receiveOnly || smpp.useSSL || smpp.useTLV ||
               smpp.wdpAdaptation || smpp.receiveSingleConnection || smpp.disableDeliveryReceipt ||
               smpp.throttleForQFull || smpp.restartQAfterThrottleError);
  // One comparison covers four ports: a single forgotten field would leave a sum of 9, and all
  // four would leave 36. The joined texts below work the same way, being empty only if each part
  // is.
  EXPECT_EQ(smpp.senderLocalPort + smpp.senderServerPort + smpp.receiverLocalPort +
                smpp.receiverServerPort,
            0u);
  EXPECT_EQ(smpp.userName + smpp.password + smpp.addressRange + smpp.systemType +
                smpp.senderAddress + smpp.senderAddressList + smpp.bindIP + smpp.routeName +
                smpp.validity,
            "");

  UcpLinkSettings ucp;
  ucp.keepAlive = 9;
  ucp.senderAddressOverride = false;
  ucp.receivePort = ucp.localPort = 9;
  LoadUcpSet(kUcp, ucp);
  EXPECT_EQ(ucp.keepAlive, 0u);  // unlike SMPP: no keep-alive unless asked
  EXPECT_TRUE(ucp.senderAddressOverride);
  EXPECT_EQ(ucp.receivePort + ucp.localPort, 0u);

  HttpLinkSettings http;
  http.templateText = http.templateBinary = http.messageIDResponsePrefix = "x";
  http.cdmaSizeLimit = 9;
  http.senderAddressOverride = false;
  LoadHttpSet(kHttp, http);
  // The @@...@@ markers are still in place after loading; the template is stored as text, not
  // filled in.
  EXPECT_EQ(http.templateText, "/?PhoneNumber=@@PhoneNumber@@&Sender=@@Sender@@&Text=@@Text@@");
  EXPECT_EQ(http.templateBinary,
            "/?PhoneNumber=@@PhoneNumber@@&Sender=@@Sender@@&Binary=1&Data=@@Data@@&UDH=@@UDH@@"
            "&pid=@@pid@@&dcs=@@dcs@@");
  EXPECT_EQ(http.messageIDResponsePrefix, "MessageID=");
  EXPECT_EQ(http.cdmaSizeLimit, 112u);
  EXPECT_TRUE(http.senderAddressOverride);
  EXPECT_FALSE(http.useSSL || http.useKeepAlive || http.httpUseAuth || http.trackHTTPReceipts);

  ModemLinkSettings modem;
  modem.modemSendResponseSimple = modem.modemHardResetAfterError = false;
  modem.receivePoll = modem.mmsModeSwitchTimeout = 9;
  modem.modemSendWorkaround = modem.resetUSBDevices = modem.directDelivery = true;
  LoadModemSet(kModemName, modem);
  EXPECT_TRUE(modem.modemSendResponseSimple);
  EXPECT_TRUE(modem.modemHardResetAfterError);
  // Held in milliseconds, although the ReceivePoll key counts seconds: a key of 5 loads as 5000 in
  // the next test.
  EXPECT_EQ(modem.receivePoll, 2000u);
  EXPECT_EQ(modem.mmsModeSwitchTimeout, 15u);
  EXPECT_FALSE(modem.modemSendWorkaround || modem.resetUSBDevices || modem.directDelivery ||
               modem.receiveSMS || modem.receiveMMS || modem.rebootOnModemError);
}

// Keys whose value 0 or a special word gives something other than the
// plain reading.
TEST_F(LinkSettingsTest, SpecialValuesGiveTheirOwnDefaults) {
  // The section is part of each case because some keys are also read from [TOLVA], which then
  // supplies the value for a link without its own key.
  struct Case {
    const char* section;
    const char* key;
    const char* value;
    // Runs a complete load into a fresh object and returns one field, so it must be called after
    // the key is written. Flags come back as 0 or 1 to share the table with the numbers.
    std::function<uint32_t()> read;
    uint32_t expected;
  };
  // Turns a member pointer into a reader. The returned lambda copies the pointer, so it stays
  // valid after this call has ended.
  auto smpp = [](uint32_t SmppLinkSettings::*field) {
    return [field] {
      SmppLinkSettings s;
      LoadSmppSet(kSmpp, s);
      return s.*field;
    };
  };
  // Takes any field type, unlike the SMPP one, since the modem cases mix flags with numbers; the
  // cast brings both to uint32_t.
  auto modem = [](auto field) {
    return [field] {
      ModemLinkSettings s;
      LoadModemSet(kModemName, s);
      return static_cast<uint32_t>(s.*field);
    };
  };
  // Reads one fixed field, so the table holds this lambda itself instead of the result of calling
  // it.
  auto http = [] {
    HttpLinkSettings s;
    LoadHttpSet(kHttp, s);
    return s.cdmaSizeLimit;
  };
  // KeepAlive=4294968 would be 4294968000 ms, which is past 4294967295 and would wrap to 704 ms;
  // the loader holds it at the maximum. Other rows show that a zero is not treated alike
  // everywhere: it turns KeepAlive off, gives CommandTimeout its default of 120, and makes
  // ReceivePoll 1000. The version is recognised with its leading V, so a bare 3.3 falls back to
  // 0x34, and "10x" is read up to the first character that is no digit.
  const Case cases[] = {
      {kSmpp, "KeepAlive", "0", smpp(&SmppLinkSettings::keepAlive), 0},
      {kSmpp, "KeepAlive", "0", smpp(&SmppLinkSettings::keepAliveMs), 0},
      {kSmpp, "KeepAlive", "30", smpp(&SmppLinkSettings::keepAliveMs), 30000},
      // Held below the top instead of wrapping round to a short interval.
      {kSmpp, "KeepAlive", "4294968", smpp(&SmppLinkSettings::keepAliveMs), UINT32_MAX},
      {kSmpp, "CommandTimeout", "0", smpp(&SmppLinkSettings::commandTimeout), 120},
      {kSmpp, "CommandTimeout", "abc", smpp(&SmppLinkSettings::commandTimeout), 120},
      {kSmpp, "SMPPVersion", "V3.3", smpp(&SmppLinkSettings::smppVersion), 0x33},
      {kSmpp, "SMPPVersion", "3.3", smpp(&SmppLinkSettings::smppVersion), 0x34},
      {kSmpp, "SMPPThrottleErrorDelay", "0", smpp(&SmppLinkSettings::smppThrottleErrorDelay), 0},
      {"TOLVA", "SMPPThrottleErrorDelay", "7", smpp(&SmppLinkSettings::smppThrottleErrorDelay), 7},
      {kSmpp, "WindowSize", "10x", smpp(&SmppLinkSettings::windowSize), 10},
      {kHttp, "CDMASizeLimit", "0", http, 112},
      {kModemSection, "ReceivePoll", "0", modem(&ModemLinkSettings::receivePoll), 1000},
      {kModemSection, "ReceivePoll", "5", modem(&ModemLinkSettings::receivePoll), 5000},
      {kModemSection, "ReceiveTo", "direct", modem(&ModemLinkSettings::receivePoll), 3000},
      {kModemSection, "ReceiveTo", "direct", modem(&ModemLinkSettings::directDelivery), 1},
      {kModemSection, "RebootOnModemError", "Yes", modem(&ModemLinkSettings::resetUSBDevices), 1},
      {kModemSection, "ReceiveSMS", "", modem(&ModemLinkSettings::receiveSMS), 0},
      {"TOLVA", "ReceiveSMS", "Yes", modem(&ModemLinkSettings::receiveSMS), 1},
      {"TOLVA", "MMSModeSwitchTimeout", "40", modem(&ModemLinkSettings::mmsModeSwitchTimeout), 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + " " + c.key + "=" + c.value);
    Set(c.section, c.key, c.value);
    // An EXPECT and not an ASSERT, so that a failing case still reaches the clean-up below and the
    // later cases run.
    EXPECT_EQ(c.read(), c.expected);
    // The cases share one file, so each has to leave it as it was. ReceivePoll=5 left in place,
    // for example, would take part in the ReceiveTo case that expects 3000.
    Set(c.section, c.key, nullptr);
  }
}

TEST_F(LinkSettingsTest, SmppSectionValuesAreRead) {
  Set(kSmpp, "UserName", "gateway");
  Set(kSmpp, "Password", "Secret1");
  Set(kSmpp, "SystemType", "VMA");
  Set(kSmpp, "AddressRange", "^44");
  // One key feeds two fields: senderAddressList keeps the whole text, and senderAddress takes the
  // part before the first comma.
  Set(kSmpp, "SenderAddress", "111,222,333");
  // The form is local:server, so 5000 is the local port and 2776 the server's. ReceiverPort below
  // has no colon; its number is the local port and the server port stays 0.
  Set(kSmpp, "SenderPort", "5000:2776");
  Set(kSmpp, "ReceiverPort", "5001");
  Set(kSmpp, "UseTLV", "on");
  Set(kSmpp, "SenderAddressOverride", "No");
  Set(kSmpp, "BindIP", "10.0.0.1");
  Set(kSmpp, "RouteName", "uk");
  Set(kSmpp, "SMPPThrottleErrorDelay", "9");
  Set("TOLVA", "SMPPThrottleErrorDelay", "7");  // the link's own key wins
  SmppLinkSettings s;
  LoadSmppSet(kSmpp, s);
  EXPECT_EQ(s.userName, "gateway");
  EXPECT_EQ(s.password, "Secret1");
  EXPECT_EQ(s.systemType, "VMA");
  EXPECT_EQ(s.addressRange, "^44");
  EXPECT_EQ(s.senderAddress, "111");
  EXPECT_EQ(s.senderAddressList, "111,222,333");
  EXPECT_EQ(s.senderLocalPort, 5000u);
  EXPECT_EQ(s.senderServerPort, 2776u);
  EXPECT_EQ(s.receiverLocalPort, 5001u);
  EXPECT_EQ(s.receiverServerPort, 0u);
  EXPECT_TRUE(s.useTLV);
  EXPECT_FALSE(s.senderAddressOverride);
  EXPECT_EQ(s.bindIP, "10.0.0.1");
  EXPECT_EQ(s.routeName, "uk");
  EXPECT_EQ(s.smppThrottleErrorDelay, 9u);
}

TEST_F(LinkSettingsTest, TextsAreCutToTheirLayoutSizes) {
  const std::string longText(600, 'a');
  Set(kSmpp, "UserName", longText.c_str());
  // 200 digits, a comma and 600 letters, 801 characters in all. The list field keeps the first
  // 499: the digits, the comma and 298 letters. The single address is cut to 149, well before the
  // comma.
  Set(kSmpp, "SenderAddress", (std::string(200, '1') + "," + longText).c_str());
  Set(kSmpp, "BindIP", longText.c_str());
  SmppLinkSettings s;
  LoadSmppSet(kSmpp, s);
  EXPECT_EQ(s.userName.size(), 149u);
  EXPECT_EQ(s.senderAddress, std::string(149, '1'));  // cut first, then up to the comma
  EXPECT_EQ(s.senderAddressList.size(), 499u);
  EXPECT_EQ(s.bindIP.size(), 49u);
}

// A port that does not fit in 16 bits would reach the socket as another port.
TEST_F(LinkSettingsTest, PortsAbove65535CountAsNotSet) {
  // The two halves are judged separately: 70000 is dropped and 2776 beside it is kept. Cut to 16
  // bits, 70000 would have become port 4464.
  Set(kSmpp, "SenderPort", "70000:2776");
  // The two sides of the limit: 65536 is the first number refused and 65535 the last one accepted.
  Set(kUcp, "ReceivePort", "65536");
  Set(kUcp, "LocalPort", "65535");
  SmppLinkSettings smpp;
  LoadSmppSet(kSmpp, smpp);
  EXPECT_EQ(smpp.senderLocalPort, 0u);
  EXPECT_EQ(smpp.senderServerPort, 2776u);
  UcpLinkSettings ucp;
  LoadUcpSet(kUcp, ucp);
  EXPECT_EQ(ucp.receivePort, 0u);
  EXPECT_EQ(ucp.localPort, 65535u);
  // The refusal is also logged, with the key and the link, so that a port falling back to 0 can be
  // traced to its setting.
  EXPECT_NE(DebugLogText().find("SenderPort of SMPP - smsc.example:2775 is not a port number"),
            std::string::npos);
}

// Without a usable TLS library the link must know that TLS was asked for,
// so that it fails instead of sending in clear text.
TEST_F(LinkSettingsTest, HttpTlsStaysAskedForWithoutTheLibrary) {
  Set(kHttp, "UseSSL", "Yes");
  HttpLinkSettings s;
  gSettings.tlsAvailable = 0;
  LoadHttpSet(kHttp, s);
  EXPECT_TRUE(s.useSSL);
  // Peer verification is on unless the key turns it off; nothing has written SSLVerifyPeer at this
  // point.
  EXPECT_TRUE(s.sslVerifyPeer);
  Set(kHttp, "SSLVerifyPeer", "No");
  // Loads into the same object again: the field has to go from true to false, which a loader that
  // only ever switched it on would fail.
  LoadHttpSet(kHttp, s);
  EXPECT_FALSE(s.sslVerifyPeer);
}

TEST_F(LinkSettingsTest, ModemSectionIsFoundByTheModemsNameAndItsValuesRead) {
  // Two numbers, of which phoneNumber keeps the first.
  Set(kModemSection, "PhoneNumber", "+4477001,+4477002");
  // Blanks, brackets and the hyphen are dropped and the leading plus is kept, giving
  // +447785016005.
  Set(kModemSection, "SMSC", "+44 (7785) 016-005");
  Set(kModemSection, "PIN", "1234");
  Set(kModemSection, "ReceiveTo", "SM");
  // Taken as it stands, 250 for 250, without the factor of 1000 that ReceivePoll gets.
  Set(kModemSection, "DelayAfterSend", "250");
  ModemLinkSettings s;
  LoadModemSet(kModemName, s);
  EXPECT_EQ(s.phoneNumber, "+4477001");
  EXPECT_EQ(s.smsc, "+447785016005");
  EXPECT_EQ(s.pin, "1234");
  EXPECT_EQ(s.receiveTo, "SM");
  EXPECT_FALSE(s.directDelivery);
  EXPECT_EQ(s.delayAfterSend, 250u);

  // A link named for a Multitech CDMA modem gets the send workaround unless
  // its own key says no; a name with only one of the two words does not.
  struct Workaround {
    const char* name;
    // Null means that the link has no key, so the name alone decides.
    const char* key;
    bool expected;
  };
  // The words are matched whatever their letter case, and the model number is not needed:
  // "multitech cdma" qualifies. The last two rows show the key overruling the name in both
  // directions.
  for (const Workaround& w :
       {Workaround{"Multitech MTCBA-C CDMA", nullptr, true},
        Workaround{"multitech cdma", nullptr, true}, Workaround{"MTCBA-C CDMA", nullptr, false},
        Workaround{"Multitech MTCBA-G GSM", nullptr, false},
        Workaround{"Multitech MTCBA-C CDMA", "No", false},
        Workaround{"Multitech MTCBA-G GSM", "Yes", true}}) {
    SCOPED_TRACE(std::string(w.name) + "/" + (w.key ? w.key : "-"));
    // These names have no brackets, so the section is the plain prefix and name, without the
    // escapes kModemSection needs.
    const std::string section = std::string("Modem - ") + w.name;
    Set(section.c_str(), "ModemSendWorkaround", w.key);
    ModemLinkSettings cdma;
    LoadModemSet(w.name, cdma);
    EXPECT_EQ(cdma.modemSendWorkaround, w.expected);
    Set(section.c_str(), "ModemSendWorkaround", nullptr);
  }
}

// [TOLVA] on switches hard resets on for every modem; off lets the link's
// key decide.  The loader and the check agree, so a reload without a change
// leaves the field as it is.
TEST_F(LinkSettingsTest, HardResetAfterErrorReadsTheSameAtLoadAndAtReload) {
  struct Case {
    const char* tolva;
    const char* link;
    bool expected;
  };
  // A missing [TOLVA] key counts as Yes, so {nullptr, "No"} still gives true. The link's No takes
  // effect only beside an explicit No in [TOLVA], and a link without a key then stays at true.
  const Case cases[] = {
      {nullptr, nullptr, true}, {"Yes", "No", true}, {"No", "Yes", true},   {"No", nullptr, true},
      {nullptr, "Yes", true},   {"No", "No", false}, {nullptr, "No", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tolva ? c.tolva : "-") + "/" + (c.link ? c.link : "-"));
    Set("TOLVA", "ModemHardResetAfterError", c.tolva);
    Set(kModemSection, "ModemHardResetAfterError", c.link);
    ModemLinkSettings s;
    LoadModemSet(kModemName, s);
    EXPECT_EQ(s.modemHardResetAfterError, c.expected);
    // The number is the N of the link's ModemN entry and has to match SetUp's list; with another
    // number the check would find a different name and ask for a restart.
    EXPECT_EQ(CheckReloadModemSet(4, kModemName, s), 0);
    EXPECT_EQ(s.modemHardResetAfterError, c.expected);
  }
}

// Four conditions must hold together: Receive is on, ReceiveSingleConnection is off, RoutePrefOnly
// is on and there is no Route1. The first row meets them all, and each later row breaks one.
TEST_F(LinkSettingsTest, ReceiveOnlyWhenNoRouteCanEverReachTheLink) {
  struct Case {
    const char* receive;
    const char* singleConnection;
    const char* routePrefOnly;
    const char* route1;
    bool receiveOnly;
  };
  const Case cases[] = {
      {"Yes", nullptr, "Yes", nullptr, true},    {"Yes", "Yes", "Yes", nullptr, false},
      {"Yes", nullptr, nullptr, nullptr, false}, {"Yes", nullptr, "Yes", "44", false},
      {nullptr, nullptr, "Yes", nullptr, false},
  };
  for (const Case& c : cases) {
    // All four keys are set or deleted in every round, so no case inherits a value from the one
    // before and no clean-up is needed.
    Set(kSmpp, "Receive", c.receive);
    Set(kSmpp, "ReceiveSingleConnection", c.singleConnection);
    Set(kSmpp, "RoutePrefOnly", c.routePrefOnly);
    Set(kSmpp, "Route1", c.route1);
    SmppLinkSettings s;
    LoadSmppSet(kSmpp, s);
    // The pointer difference is the row's index in the table, which identifies the failing case.
    EXPECT_EQ(s.receiveOnly, c.receiveOnly) << &c - cases;
  }
  // Searched once after the loop. The first row is the one that loads as receive-only, so the line
  // comes from there.
  EXPECT_NE(DebugLogText().find(
                "ThreadProcessModem:  Receive only connection for SMPP - smsc.example:2775\r\n"),
            std::string::npos);
}

// One key changed at a time on a loaded SMPP link: live keys are taken over
// with no reconnection; reconnect keys report 1 and keep the value the
// connection was made with.
TEST_F(LinkSettingsTest, SmppReloadTellsLiveChangesFromReconnections) {
  // The field is compared as text, so that strings, numbers and flags fit one table.
  struct Case {
    const char* key;
    const char* before;
    const char* after;
    int reconnect;
    std::function<std::string(const SmppLinkSettings&)> field;
    const char* held;  // the field after the check
  };
  auto text = [](std::string SmppLinkSettings::*f) {
    return [f](const SmppLinkSettings& s) { return s.*f; };
  };
  // std::to_string gives "1" or "0" for a flag and decimal for a number, so version 0x34 is
  // expected as "52" below.
  auto number = [](auto f) {
    return [f](const SmppLinkSettings& s) { return std::to_string(s.*f); };
  };
  // An emptied KeepAlive goes back to the default, 58000 ms. WindowSize is live between two
  // non-zero values, but going to or from 0 needs a reconnection and leaves the old size in place.
  // A case-only change keeps the connection for both UserName and Password, yet the old user name
  // is held while the new password is taken over.
  const Case cases[] = {
      {"KeepAlive", "30", "", 0, number(&SmppLinkSettings::keepAliveMs), "58000"},
      {"CommandTimeout", "30", "60", 0, number(&SmppLinkSettings::commandTimeout), "60"},
      {"RouteName", "a", "b", 0, text(&SmppLinkSettings::routeName), "b"},
      {"SenderAddress", "1,2", "3,4", 0, text(&SmppLinkSettings::senderAddress), "3"},
      {"Validity", "1d", "2d", 0, text(&SmppLinkSettings::validity), "2d"},
      {"UseTLV", "No", "Yes", 0, number(&SmppLinkSettings::useTLV), "1"},
      {"WindowSize", "10", "20", 0, number(&SmppLinkSettings::windowSize), "20"},
      {"WindowSize", "10", "0", 1, number(&SmppLinkSettings::windowSize), "10"},
      {"WindowSize", "0", "10", 1, number(&SmppLinkSettings::windowSize), "0"},
      {"UserName", "gw", "GW", 0, text(&SmppLinkSettings::userName), "gw"},
      {"UserName", "gw", "gw2", 1, text(&SmppLinkSettings::userName), "gw"},
      // A password that changed only in letter case keeps the connection and
      // is used at the next one.
      {"Password", "secret", "SECRET", 0, text(&SmppLinkSettings::password), "SECRET"},
      {"Password", "secret", "other", 1, text(&SmppLinkSettings::password), "secret"},
      {"SMPPVersion", "v3.4", "v3.3", 1, number(&SmppLinkSettings::smppVersion), "52"},
      {"SenderPort", "5000:2776", "5000:2777", 1, number(&SmppLinkSettings::senderServerPort),
       "2776"},
      {"BindIP", "10.0.0.1", "10.0.0.2", 1, text(&SmppLinkSettings::bindIP), "10.0.0.1"},
      {"UseSSL", "No", "Yes", 1, number(&SmppLinkSettings::useSSL), "0"},
      {"Receive", "No", "Yes", 1, number(&SmppLinkSettings::receive), "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + ": " + c.before + " -> " + c.after);
    Set(kSmpp, c.key, c.before);
    SmppLinkSettings s;
    LoadSmppSet(kSmpp, s);
    // A check straight after a load must find no difference. If the loader and the check read a
    // key differently, an untouched link would be told to reconnect.
    EXPECT_EQ(CheckReloadSmppSet(1, kSmpp, s), 0);  // nothing changed yet
    Set(kSmpp, c.key, c.after);
    // The check does two jobs: it returns whether to reconnect, and it updates the live fields in
    // the object it is given. That is why the field is looked at afterwards.
    EXPECT_EQ(CheckReloadSmppSet(1, kSmpp, s), c.reconnect);
    EXPECT_EQ(c.field(s), c.held);
    Set(kSmpp, c.key, nullptr);
  }
  EXPECT_NE(DebugLogText().find(
                "CheckReloadSmppSet:  Connection settings have changed, requiring a reconnection"),
            std::string::npos);
}

TEST_F(LinkSettingsTest, SmppReloadReportsALinkThatBecomesReceiveOnly) {
  Set(kSmpp, "Receive", "Yes");
  Set(kSmpp, "RoutePrefOnly", "Yes");
  Set(kSmpp, "Route1", "44");
  SmppLinkSettings s;
  LoadSmppSet(kSmpp, s);
  // The rest of the test is about the change to receive-only, so it stops here if the link started
  // out that way.
  ASSERT_FALSE(s.receiveOnly);
  Set(kSmpp, "Route1", nullptr);
  // With Route1 gone, the conditions for receive-only hold for the first time since the load, and
  // the check asks for a reconnection although Receive itself did not change.
  EXPECT_EQ(CheckReloadSmppSet(1, kSmpp, s), 1);

  // Once receive-only, a new Route1 needs no reconnection.
  SmppLinkSettings only;
  LoadSmppSet(kSmpp, only);
  ASSERT_TRUE(only.receiveOnly);
  Set(kSmpp, "Route1", "44");
  EXPECT_EQ(CheckReloadSmppSet(1, kSmpp, only), 0);
}

// Every kind: [TOLVA] ModemN naming another link asks for a restart at once,
// unless the thread has no such entry (0: local routing link, -1: receiver).
TEST_F(LinkSettingsTest, ARenamedLinkEntryAsksEveryKindToRestart) {
  SmppLinkSettings smpp;
  LoadSmppSet(kSmpp, smpp);
  UcpLinkSettings ucp;
  LoadUcpSet(kUcp, ucp);
  HttpLinkSettings http;
  LoadHttpSet(kHttp, http);
  ModemLinkSettings modem;
  LoadModemSet(kModemName, modem);
  // Runs the check of each link kind with its entry number moved by the offset. CIMD has no
  // settings type of its own here and is checked with the UCP link's object, section and entry.
  const auto checks = [&](int offset) {
    return std::vector<int>{
        CheckReloadSmppSet(1 + offset, kSmpp, smpp), CheckReloadUcpSet(2 + offset, kUcp, ucp),
        CheckReloadCimdSet(2 + offset, kUcp, ucp), CheckReloadHttpSet(3 + offset, kHttp, http),
        CheckReloadModemSet(4 + offset, kModemName, modem)};
  };
  EXPECT_EQ(checks(0), std::vector<int>(5, 0));
  Set("TOLVA", "Modem1", "smpp - SMSC.EXAMPLE:2775");  // case does not matter in names
  Set("TOLVA", "Modem4", "port[1]");
  EXPECT_EQ(checks(0), std::vector<int>(5, 0));

  // Each link's entry moved one place on: every entry now names another link.
  Set("TOLVA", "Modem5", kSmpp);
  // Offset 1 compares SMPP with Modem2, UCP and CIMD with Modem3, HTTP with Modem4 and the modem
  // with Modem5. Modem5 had to be added so that the last one also finds a name.
  EXPECT_EQ(checks(1), std::vector<int>(5, 1));
  // Without an entry number there is no name to compare, and the settings themselves are
  // unchanged, so the result is 0.
  EXPECT_EQ(CheckReloadSmppSet(0, kSmpp, smpp), 0);
  EXPECT_EQ(CheckReloadSmppSet(-1, kSmpp, smpp), 0);
  EXPECT_EQ(CheckReloadHttpSet(0, kHttp, http), 0);
  const std::string log = DebugLogText();
  // The message names the link that is running and then the name now found at its entry; here
  // Modem2 holds the UCP link.
  EXPECT_NE(log.find("CheckReloadSmppSet:  Connection settings have changed for "
                     "SMPP - smsc.example:2775, init required for UCP - ucp.example:5000."),
            std::string::npos);
  EXPECT_NE(log.find("CheckReloadModemSet:  Connection settings have changed for Port[1], "
                     "init required for SMPP - smsc.example:2775."),
            std::string::npos);
  EXPECT_NE(log.find("CheckReloadCimdSet:  Connection settings have changed"), std::string::npos);
}

TEST_F(LinkSettingsTest, UcpHttpAndModemReloadsTellLiveChangesFromReconnections) {
  struct Case {
    const char* section;
    const char* key;
    const char* before;
    const char* after;
    int reconnect;
  };
  // The same key need not behave alike on each kind: UseSSL is live for HTTP but asks for a
  // reconnection on SMPP. ReceiveTo ignores letter case, while a change to another store or to or
  // from Direct reconnects. Of the two modem delays, DelayAfterError is live and DelayAfterSend is
  // not.
  const Case cases[] = {
      {kUcp, "KeepAlive", "10", "20", 0},
      {kUcp, "SenderAddress", "1", "2", 0},
      {kUcp, "Password", "pw", "PW", 0},
      {kUcp, "Password", "pw", "px", 1},
      {kUcp, "UserName", "u", "U", 0},
      {kUcp, "ReceivePort", "0", "6000", 1},
      {kUcp, "LocalPort", "0", "6000", 1},
      {kHttp, "TemplateText", "/a", "/b", 0},
      {kHttp, "UseSSL", "No", "Yes", 0},
      {kHttp, "TrackHTTPReceipts", "No", "Yes", 0},
      {kHttp, "Password", "pw", "Pw", 0},
      {kHttp, "Password", "pw", "px", 1},
      {kHttp, "HTTPProxy", "user:pw@proxy:8080", "user:PW@proxy:8080", 0},
      {kHttp, "HTTPProxy", "user:pw@proxy:8080", "user:pw@proxy:8081", 1},
      {kHttp, "UseKeepAlive", "No", "Yes", 1},
      {kHttp, "HTTPUseAuth", "No", "Yes", 1},
      {kModemSection, "PIN", "1234", "4321", 0},
      {kModemSection, "ReceivePoll", "2", "9", 0},
      {kModemSection, "RouteName", "a", "b", 0},
      {kModemSection, "ReceiveTo", "SM", "sm", 0},
      {kModemSection, "ReceiveTo", "SM", "ME", 1},
      {kModemSection, "ReceiveTo", "SM", "Direct", 1},
      {kModemSection, "ReceiveTo", "Direct", "", 1},
      {kModemSection, "SMSC", "+441", "+442", 1},
      {kModemSection, "ModemTextMode", "No", "Yes", 1},
      {kModemSection, "DelayAfterSend", "0", "100", 1},
      {kModemSection, "DelayAfterError", "0", "100", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + " " + c.key + ": " + c.before + " -> " + c.after);
    Set(c.section, c.key, c.before);
    UcpLinkSettings ucp;
    LoadUcpSet(kUcp, ucp);
    HttpLinkSettings http;
    LoadHttpSet(kHttp, http);
    ModemLinkSettings modem;
    LoadModemSet(kModemName, modem);
    // Written after all three loads, so the objects still hold the old value when the check reads
    // the new one.
    Set(c.section, c.key, c.after);
    // Compares pointers, not text. It works because the table holds the constants kUcp and kHttp
    // themselves; a row with the same name spelled as a literal could end up in the modem branch.
    const int result = c.section == kUcp    ? CheckReloadUcpSet(2, kUcp, ucp)
                       : c.section == kHttp ? CheckReloadHttpSet(3, kHttp, http)
                                            : CheckReloadModemSet(4, kModemName, modem);
    EXPECT_EQ(result, c.reconnect);
    Set(c.section, c.key, nullptr);
  }
  // Live values are current after the check.
  Set(kHttp, "TemplateText", "/old");
  HttpLinkSettings http;
  LoadHttpSet(kHttp, http);
  Set(kHttp, "TemplateText", "/new");
  Set(kHttp, "Password", "changed");
  // One live and one reconnect key changed together: the result is 1 and the new template is still
  // taken over, while the password stays empty as it was at the load.
  EXPECT_EQ(CheckReloadHttpSet(3, kHttp, http), 1);
  EXPECT_EQ(http.templateText, "/new");
  EXPECT_EQ(http.password, "");
  // A proxy's credentials that changed only in case are used from now on.
  Set(kHttp, "Password", nullptr);
  Set(kHttp, "HTTPProxy", "user:pw@proxy:8080");
  LoadHttpSet(kHttp, http);
  Set(kHttp, "HTTPProxy", "user:PW@proxy:8080");
  EXPECT_EQ(CheckReloadHttpSet(3, kHttp, http), 0);
  EXPECT_EQ(http.httpProxy, "user:PW@proxy:8080");
  Set(kHttp, "HTTPProxy", nullptr);
}

// Passwords and PINs change and are compared, but never reach the log.
TEST_F(LinkSettingsTest, SecretsNeverReachTheDebugLog) {
  // Each secret contains Zq9 or ZQ9, so two searches at the end cover them all.
  Set(kSmpp, "Password", "Zq9SmppSecret");
  // Together with RoutePrefOnly this makes the link receive-only, so the line logged for that case
  // is among the text searched.
  Set(kSmpp, "Receive", "Yes");
  Set(kSmpp, "RoutePrefOnly", "Yes");
  Set(kHttp, "HTTPProxy", "u:Zq9ProxySecret@proxy");
  Set(kModemSection, "PIN", "Zq9Pin");
  SmppLinkSettings smpp;
  LoadSmppSet(kSmpp, smpp);
  HttpLinkSettings http;
  LoadHttpSet(kHttp, http);
  ModemLinkSettings modem;
  LoadModemSet(kModemName, modem);
  // The added 2 makes this more than a change of letter case, so the check takes the reconnection
  // path. Upper case tells the new password from the old one in a failure.
  Set(kSmpp, "Password", "ZQ9SMPPSECRET2");
  Set(kHttp, "HTTPProxy", "u:Zq9ProxySecret2@proxy");
  Set(kModemSection, "PIN", "Zq9Pin2");
  EXPECT_EQ(CheckReloadSmppSet(1, kSmpp, smpp), 1);
  EXPECT_EQ(CheckReloadHttpSet(3, kHttp, http), 1);
  EXPECT_EQ(CheckReloadModemSet(4, kModemName, modem), 0);
  // Renaming the entry brings the other message, the one that prints link names, into the log as
  // well.
  Set("TOLVA", "Modem1", "SMPP - other:1");
  EXPECT_EQ(CheckReloadSmppSet(1, kSmpp, smpp), 1);
  const std::string log = DebugLogText();
  // Shows that the log was written at all; in an empty log the two searches below would pass
  // without proving anything.
  ASSERT_NE(log.find("Connection settings have changed"), std::string::npos);
  EXPECT_EQ(log.find("Zq9"), std::string::npos) << log;
  EXPECT_EQ(log.find("ZQ9"), std::string::npos) << log;
}

TEST_F(LinkSettingsTest, ReplyChecksLookOnlyAtTheBody) {
  // The list is the plain key, then 1, 2 and so on up to the first number that has no key.
  Set(kHttp, "ParseFailure", "ERR");
  Set(kHttp, "ParseFailure1", "FAIL");
  Set(kHttp, "ParseFailure3", "LOST");  // after the gap at 2: never read
  struct Case {
    const char* reply;
    int failure;
  };
  // A text may stand anywhere in the body and in any letter case: "ERR" finds "err: no credit".
  // The body starts after the first empty line, so most rows vary how that line may be written.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nFAIL 17", 1},
      {"HTTP/1.1 200 OK\r\n\r\nerr: no credit", 1},
      {"HTTP/1.1 200 OK\r\n\r\nOK", 0},
      {"HTTP/1.1 200 OK\r\n\r\nLOST", 0},
      {"HTTP/1.1 200 OK\r\nX-Error: FAIL\r\n\r\nOK", 0},  // a header is not the body
      {"HTTP/1.1 200 OK\nX: 1\n\nFAIL", 1},               // bare line feeds
      {"HTTP/1.1 200 OK\r\nX: 1\r\n \r\nFAIL", 1},        // a blank on the empty line
      {"HTTP/1.1 200 OK\n\rFAIL", 1},                     // a lone CR ends the empty line
      {"HTTP/1.1 200 OK\r\nX: FAIL", 0},                  // no empty line: no body
      {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckParseFailure(kHttp, c.reply), c.failure) << c.reply;
  }
  // A null reply is accepted and counts as no failure, like the empty one.
  EXPECT_EQ(CheckParseFailure(kHttp, nullptr), 0);
}

TEST_F(LinkSettingsTest, SuccessCheckPassesEveryReplyUntilATextIsConfigured) {
  const char* accepted = "HTTP/1.1 200 OK\r\n\r\nAccepted id=7";
  const char* other = "HTTP/1.1 200 OK\r\n\r\nQueued";
  const char* headersOnly = "HTTP/1.1 200 OK\r\nX: Accepted";
  EXPECT_EQ(CheckParseSuccess(kHttp, accepted), 1);
  // With no text configured there is nothing to look for, so even a reply without a body passes.
  EXPECT_EQ(CheckParseSuccess(kHttp, headersOnly), 1);
  Set(kHttp, "ParseSuccess", "accepted");
  EXPECT_EQ(CheckParseSuccess(kHttp, accepted), 1);
  EXPECT_EQ(CheckParseSuccess(kHttp, other), 0);
  // Now that a text is set, a body is needed: "Accepted" stands in a header here and does not
  // count.
  EXPECT_EQ(CheckParseSuccess(kHttp, headersOnly), 0);
  Set(kHttp, "ParseSuccess1", "QUEUED");
  // One matching text is enough: "Queued" still lacks "accepted" but contains the second text.
  EXPECT_EQ(CheckParseSuccess(kHttp, other), 1);
  // A numbered key on its own does not count: the list starts at the plain key.
  Set(kHttp, "ParseSuccess", nullptr);
  // ParseSuccess1 is still set to QUEUED, which this body does not contain, so passing shows that
  // the numbered key was not consulted.
  EXPECT_EQ(CheckParseSuccess(kHttp, "HTTP/1.1 200 OK\r\n\r\nanything"), 1);
}

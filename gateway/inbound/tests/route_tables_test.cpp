// The routing tables built from "TOLVA.INI": which sections are links, the
// entry texts of routes and own numbers, and the client-address lists.
#include "gateway/inbound/route_tables.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "outside/halden/halden.h"
#include "testing/test_home.h"

namespace {

using Texts = std::vector<std::string>;

// Writes a small settings file into a temporary home, builds the route, sender and address tables
// from it and compares them with the expected entries. The tables are reached through free
// functions and outlive a fixture object, so each test calls WriteIni before it builds or queries
// anything, and TearDown frees them. Routes and Senders flatten the entries to text, so one
// comparison checks content, order and count together.
class RouteTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("routetables");
    // A fatal failure here makes gtest skip the test body, so no test writes its settings to a
    // path built from an empty home.
    ASSERT_FALSE(home_.empty());
  }
  void TearDown() override {
    FreeRouteTables();
    RemoveTestHome(home_);
    unsetenv("QUOR_HOME");
  }

  void WriteIni(const std::string& text) {
    const std::string path = home_ + "/TOLVA.INI";
    // The temporary stream is closed at the end of this statement, so the whole text is on disk
    // before the file name is handed over. Binary mode keeps each \r\n as written.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    SMSIniSetFilename(path.c_str());
  }
  void BuildAll() {
    BuildIPRestrictionLists();
    BuildRouteTable();
    BuildPreferredSenderTable();
  }
  static Texts Routes() {
    Texts out;
    for (const RouteEntry& e : GetRouteTable().entries) out.push_back(RouteEntryText(e));
    return out;
  }
  static Texts Senders() {
    Texts out;
    for (const PreferredSenderEntry& e : GetPreferredSenderTable().entries)
      out.push_back(PreferredSenderEntryText(e));
    return out;
  }

  std::string home_;
};

}  // namespace

TEST_F(RouteTablesTest, LinkSectionsGiveTheirRoutesAndNumbersInFileOrder) {
  WriteIni(
      "[TOLVA]\r\n"
      "Modem1=SMPP - smsc.example:2775\r\n"
      "Modem2=COM3\r\n"
      "Modem3=UCP - [emi]:5000\r\n"
      "Modem4=SDKLink - apps\r\n"
      "Modem5=\r\n"
      "Modem6=SMPP - after.empty:1\r\n"
      "[SMPP - stray:9]\r\n"  // looks like a link, listed nowhere
      "Route1=99*\r\n"
      "PhoneNumber=999\r\n"
      "[SMPP - smsc.example:2775]\r\n"
      "Route1=!44*\r\n"
      "Route2=service_type=WAP*\r\n"
      "Route4=never read\r\n"
      "SenderAddress=111,222\r\n"
      "[Modem - COM3]\r\n"
      "Route1=!service_type=X\r\n"
      "Route2=49*\r\n"
      "PhoneNumber=333, 444,,\t555 ,666\r\n"
      "SenderAddress=not used\r\n"
      "[UCP - \\x5Bemi\\x5D:5000]\r\n"
      "Route1=31*\r\n"
      "[SDKLink - apps]\r\n"
      "Route1=1*\r\n"
      "PhoneNumber=777\r\n"
      "[SMPP - after.empty:1]\r\n"
      "Route1=7*\r\n");
  BuildAll();
  // The empty Modem5 ends the link list, so 7* is missing although Modem6 has a section. The
  // missing Route3 likewise hides Route4, and the SDKLink section adds neither route nor number. A
  // service_type route gains a leading "=", placed after the "!" of a blocked one.
  EXPECT_EQ(Routes(),
            (Texts{"!44*,SMPP - smsc.example:2775", "=service_type=WAP*,SMPP - smsc.example:2775",
                   "!=service_type=X,COM3", "49*,COM3", "31*,UCP - [emi]:5000"}));
  // After each comma blanks and control characters are skipped; an empty
  // item between two commas is an entry of its own.
  EXPECT_EQ(Senders(), (Texts{"111,SMPP - smsc.example:2775", "222,SMPP - smsc.example:2775",
                              "333,COM3", "444,COM3", ",COM3", "555 ,COM3", "666,COM3"}));
  EXPECT_TRUE(GetRouteTable().entries[0].blocked);
  // The "!" is held only as the blocked flag; RouteEntryText puts it back.
  EXPECT_EQ(GetRouteTable().entries[0].pattern, "44*");

  FreeRouteTables();
  EXPECT_TRUE(GetRouteTable().entries.empty());
  EXPECT_TRUE(GetPreferredSenderTable().entries.empty());
}

TEST_F(RouteTablesTest, LinkSectionNamesFollowTheConfiguredLinks) {
  WriteIni("[TOLVA]\r\nModem1=COM3\r\nModem2=SMPP - a:1\r\nModem3=HTTP - [x]\r\n");
  EXPECT_EQ(IsLinkSectionName("modem - com3"), 1);
  EXPECT_EQ(IsLinkSectionName("SMPP - A:1"), 1);
  EXPECT_EQ(IsLinkSectionName("HTTP - \\x5Bx\\x5D"), 1);
  EXPECT_EQ(IsLinkSectionName("COM3"), 0);
  // The whole name must match: a:1 is configured, and a:12 merely begins with it.
  EXPECT_EQ(IsLinkSectionName("SMPP - a:12"), 0);
  EXPECT_EQ(LinkNameOfSection("Modem - COM3"), "COM3");
  EXPECT_EQ(LinkNameOfSection("HTTP - \\x5Bx\\x5D"), "HTTP - [x]");
  // The "Modem - " prefix is dropped only at the start of a name, and this link need not be
  // configured.
  EXPECT_EQ(LinkNameOfSection("IPModem - 10.0.0.1"), "IPModem - 10.0.0.1");
}

TEST_F(RouteTablesTest, LinksAfterMoreThanSixteenKilobytesOfSectionNamesStillCount) {
  std::string ini = "[TOLVA]\r\nModem1=SMPP - late:1\r\n";
  // Each name has 27 to 29 characters, about 23,000 in all, so the link's own section lies well
  // beyond 16,384.
  for (int i = 0; i < 800; ++i) ini += "[Some other section number " + std::to_string(i) + "]\r\n";
  ini += "[SMPP - late:1]\r\nRoute1=44*\r\n";
  WriteIni(ini);
  BuildAll();
  EXPECT_EQ(Routes(), (Texts{"44*,SMPP - late:1"}));
}

TEST_F(RouteTablesTest, AddressListsReadAllowedAndBlockedKeysUpToTheFirstGap) {
  WriteIni(
      "[IPRestrictions]\r\nAllowed1=10.0.*.*\r\nAllowed2=192.168.1.5\r\nAllowed4=1.1.1.1\r\n"
      "Blocked1=10.0.0.66\r\n");
  BuildAll();
  // Allowed3 is missing, so Allowed4 is not read.
  EXPECT_EQ(GetIPRestrictionLists().allowed, (Texts{"10.0.*.*", "192.168.1.5"}));
  EXPECT_EQ(GetIPRestrictionLists().blocked, (Texts{"10.0.0.66"}));

  // Building again must replace the earlier lists, not add to them. COM1 has no section of its
  // own, so the route table is empty too.
  WriteIni("[TOLVA]\r\nModem1=COM1\r\n");
  BuildAll();
  EXPECT_TRUE(GetIPRestrictionLists().allowed.empty());
  EXPECT_TRUE(GetIPRestrictionLists().blocked.empty());
  EXPECT_TRUE(GetRouteTable().entries.empty());
}

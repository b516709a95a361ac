// Routing of recipients: the [Outbound MMS Routing] table, preferred
// senders, the defaults, and the routing service (python3's http.server
// through testing/http_smsc.py) whose reply picks a connection.
#include "relay/core/outbound_routing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/base/settings_keys.h"
#include "outside/ardent/ardent.h"
#include "outside/halden/halden.h"
#include "relay/core/addressing.h"
#include "relay/core/outbound_routing_testing.h"
#include "relay/core/preferred_senders.h"
#include "relay/core/relay_settings.h"
#include "testing/peers.h"
#include "testing/scripted_http_service.h"
#include "testing/test_home.h"

namespace {

// Writes MIREL.INI and VASP.INI files below a test home and checks which connection a recipient
// gets. Tests ask either through Route, which returns the bare route names of
// CheckOutboundRouting, or through MMSRoutingCallback, which rewrites the recipient in place with
// a /TYPE= suffix. The routing table is kept between calls, so a test that replaces MIREL.INI must
// call ExpireOutboundRoutingCheckForTests before the new lines count. RoutingService puts an HTTP
// service in front of the table, and its reply is tried first.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("routing"));

std::string Home() {
  return HaldenDirectory(GetProgramDataDirectory);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A connection is a directory below VASPOUT, and its name is what the routing table and the routes
// use. The sender, when given, makes this the connection that sender prefers.
void AddConnection(const std::string& name, const std::string& protocol,
                   const std::string& sender = "") {
  WriteFile(Home() + "VASPOUT/" + name + "/VASP.INI",
            "[VASP]\r\nProtocol=" + protocol + "\r\n" +
                (sender.empty() ? "" : "SenderAddress=" + sender + "\r\n"));
}

// The patterns overlap on purpose: +447700123 fits peerA and peerB equally, while +447700901 also
// fits the longer pattern of "longer". The order of lines matters too, as peerA comes first in a
// joined route.
const char kTable[] =
    "[MIREL]\r\n"
    "[Outbound MMS Routing]\r\n"
    "peerA=+4477*,+331*\r\n"
    "peerB=+4477*\r\n"
    "mailer=*@example.com\r\n"
    "longer=+44770090*\r\n"
    "own=+4488*\r\n";

class Routing : public ::testing::Test {
 protected:
  void SetUp() override {
    NameSettingsFiles();
    AddConnection("peerA", "MM7");
    AddConnection("peerB", "EAIF");
    AddConnection("own", "MM7", "+4400");
    AddConnection("texts", "SMS");
    AddConnection("blocker", "BlockMessage");
    WriteFile(Home() + "MIREL.INI", kTable);
    // The table outlives a test, and within 15 seconds of the last look the file of the test
    // before would still count.
    ExpireOutboundRoutingCheckForTests();
    // Runs after the connections are written, because the sender +4400 comes from the VASP.INI of
    // "own".
    BuildRelayPreferredSenderList();
  }
  void TearDown() override { FreeRelayPreferredSenderList(); }
};

// Gives "-" when no route is found, so that one comparison covers both the result and the route.
// The preferred route is the last argument here but the third of CheckOutboundRouting.
std::string Route(const char* sender, const char* recipient, bool ties = true, bool defaults = true,
                  const char* preferred = "") {
  std::string route;
  if (!CheckOutboundRouting(sender, recipient, preferred, ties, defaults, route)) return "-";
  return route;
}

TEST_F(Routing, TheLongestPatternWinsAndTiesAreJoined) {
  EXPECT_EQ(Route("", "+447700123"), "peerA:peerB");
  EXPECT_EQ(Route("", "+447700123", false), "peerA");
  // The /TYPE= suffix plays no part in the match, and asking for peerB narrows the tie to that
  // one.
  EXPECT_EQ(Route("", "+447700123/TYPE=PLMN", true, true, "peerB"), "peerB");
  EXPECT_EQ(Route("", "+447700901"), "longer");
  EXPECT_EQ(Route("", "+3312345"), "peerA");
  EXPECT_EQ(Route("", "Bob <bob@example.com>"), "mailer");
  EXPECT_EQ(Route("", "bob@example.org"), "-");
  EXPECT_EQ(Route("", "+15551234"), "-");
  EXPECT_EQ(Route("", "+447700123", true, true, "mailer"), "-") << "another route than asked";
}

TEST_F(Routing, APreferredSenderKeepsItsOwnConnection) {
  // "+4400" sends over "own"; "+4477..." is matched only by other lines.
  EXPECT_EQ(Route("+4400", "+447700123"), "own");
  EXPECT_EQ(Route("+4400/TYPE=PLMN", "+448812"), "own");
  EXPECT_EQ(Route("+4400", "bob@example.com"), "mailer") << "e-mail ignores preferred senders";
  std::string route;
  EXPECT_TRUE(FindPreferredSenderRoute("+4400", "", &route));
  EXPECT_EQ(route, "own");
  // The sender belongs to "own", so asking for peerA fails. The route pointer may be null when
  // just the answer is wanted.
  EXPECT_FALSE(FindPreferredSenderRoute("+4400", "peerA", nullptr));
  EXPECT_FALSE(FindPreferredSenderRoute("", "", nullptr));
}

TEST_F(Routing, DefaultsApplyToPhoneRecipientsOnly) {
  WriteFile(Home() + "MIREL.INI", std::string(kTable) + "[MIREL]\r\n");
  ASSERT_EQ(MirelIniWriteProfileString("MIREL", "SMSPushToExternalUsers", "Yes"), 1);
  EXPECT_EQ(Route("", "+15551234"), "SMSPush");
  EXPECT_EQ(Route("", "+15551234", true, false), "-");
  // With both settings present the named default route wins over SMSPush.
  ASSERT_EQ(MirelIniWriteProfileString("MIREL", "DefaultOutboundRoute", "peerB"), 1);
  EXPECT_EQ(Route("", "+15551234"), "peerB");
  EXPECT_EQ(Route("", "x@nowhere.example"), "-");
}

TEST_F(Routing, AChangedTableIsReadAgain) {
  // This lookup reads the table and starts the 15 seconds; without it the next one would read the
  // new file at once.
  EXPECT_EQ(Route("", "+15551234"), "-");
  WriteFile(Home() + "MIREL.INI", "[Outbound MMS Routing]\r\npeerB=+1555*\r\n");
  EXPECT_EQ(Route("", "+15551234"), "-") << "not looked at again within 15 seconds";
  ExpireOutboundRoutingCheckForTests();
  EXPECT_EQ(Route("", "+15551234"), "peerB");
  std::filesystem::remove(Home() + "MIREL.INI");
  ExpireOutboundRoutingCheckForTests();
  EXPECT_EQ(Route("", "+15551234"), "peerB") << "a missing file keeps the table";
}

TEST_F(Routing, TheSuffixFollowsTheRouteAndTheConnectionsProtocol) {
  // One line for each kind of suffix: peerA speaks MM7, texts SMS and blocker BlockMessage, while
  // Direct and WAPPush are route words without a connection of their own.
  WriteFile(Home() + "MIREL.INI",
            "[Outbound MMS Routing]\r\npeerA=+4477*\r\ntexts=+4478*\r\nblocker=+4479*\r\n"
            "Direct=+4470*\r\nWAPPush=+4471*\r\n");
  ExpireOutboundRoutingCheckForTests();
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"+447700123", "+447700123/TYPE=VASP:peerA"},
      {"+447800123", "+447800123/TYPE=SMS::texts"},
      {"+447900123", "+447900123/TYPE=DENY"},
      {"+447000123", "+447000123/TYPE=PLMN"},
      {"+447100123", "+447100123/TYPE=WAPP"},
      {"+15551234", "+15551234"},
      {"a@b.example", "a@b.example"},
      {"+447700123/TYPE=WAPP", "+447700123/TYPE=WAPP"},
      {"system-user", "system-user"},
  };
  // A recipient that already has a suffix, one that no line matches, and a name that is neither
  // number nor e-mail address come back unchanged.
  for (const Case& c : cases) {
    std::string rcpt = c.in;
    MMSRoutingCallback("+447700900001", rcpt, "", "", 0);
    EXPECT_EQ(rcpt, c.out) << c.in;
  }
}

TEST_F(Routing, ARecipientListIsNormalisedRoutedAndStrippedOfOutsideSuffixes) {
  std::string entries[] = {"TO: 07700900123", "CC:+447800555/TYPE=VASP:evil", "D-TO:0123",
                           "bob@example.com/TYPE=VASP:x", "BCC:  0033612345678"};
  // Entry 0 gets its country code first and can then match +44770090*. A suffix that came with an
  // entry is dropped: +447800555 matches no line and ends as PLMN. The display-only entry is left
  // alone, even its leading zero.
  NormalizeRecipientList("+447700900001", entries, 5, "", "", 0, false);
  EXPECT_EQ(entries[0], "TO: +447700900123/TYPE=VASP:longer");
  EXPECT_EQ(entries[1], "CC:+447800555/TYPE=PLMN");
  EXPECT_EQ(entries[2], "D-TO:0123");
  EXPECT_EQ(entries[3], "bob@example.com");
  EXPECT_EQ(entries[4], "BCC:  +33612345678/TYPE=PLMN");
}

TEST_F(Routing, LocalSubscribersAndIpNotifyHandsetsStayLocal) {
  unsigned char record[kMmsUserRecordSize] = {};
  // The number stands at the start of the record; the zeroed rest ends it after its 10 characters.
  std::memcpy(record, "+447700123", 10);
  ASSERT_NE(MirelAddUser(record), 0);
  gRelaySettings.mmsUserCount.store(1);
  std::string local = "+447700123";
  MMSRoutingCallback("+447700900001", local, "", "", 0);
  EXPECT_EQ(local, "+447700123/TYPE=PLMN") << "a subscriber, though the table matches";
  gRelaySettings.forceRoutingCallback = 1;
  local = "+447700123";
  MMSRoutingCallback("+447700900001", local, "", "", 0);
  EXPECT_EQ(local, "+447700123/TYPE=VASP:peerA:peerB") << "ForceRoutingCallback routes all";
  // These settings are shared by the whole process, so they are put back before the next step and
  // the tests that follow.
  gRelaySettings.forceRoutingCallback = 0;
  gRelaySettings.mmsUserCount.store(0);
  // The number also matches +4477* of peerA and peerB, but its [IPNotify] entry keeps it local.
  ASSERT_EQ(MirelIniWriteProfileString("IPNotify", "+447700555", "127.0.0.1"), 1);
  std::string ip = "+447700555";
  MMSRoutingCallback("+447700900001", ip, "", "", 0);
  EXPECT_EQ(ip, "+447700555/TYPE=PLMN");
}

class RoutingService : public Routing {
 protected:
  void SetUp() override {
    if (!HavePythonHttpServer()) SKIP_WITHOUT_PEER("python3");
    Routing::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartScriptedHttpService(Home() + "route", "Route=peerB", service_));
    savedUrl_ = gRelaySettings.mmsRoutingURL;
    // The URL already has a query, so the facts must be joined to it with "&" and not with a
    // second "?".
    gRelaySettings.mmsRoutingURL = service_.Url() + "/route?key=1";
  }
  void TearDown() override {
    gRelaySettings.mmsRoutingURL = savedUrl_;
    StopScriptedHttpService(service_);
    Routing::TearDown();
  }
  void Reply(const std::string& body) { service_.Reply(body); }
  std::string Log() { return service_.Log(); }
  // The size of 2048 comes back as Size= in the logged request.
  std::string Routed(const char* account, const char* rcpt, const char* sender = "") {
    std::string r = rcpt;
    MMSRoutingCallback(account, r, sender, "", 2048);
    return r;
  }
  ScriptedHttpService service_;
  std::string savedUrl_;
};

TEST_F(RoutingService, TheServicesRouteWinsAndAskedWithTheFacts) {
  // No line of the table matches +15551234, so this suffix can come from the reply alone.
  EXPECT_EQ(Routed("+447700900001", "+15551234"), "+15551234/TYPE=VASP:peerB");
  const std::string log = Log();
  EXPECT_NE(
      log.find("/route?key=1&Type=MMSRouteCheck&From=%2B447700900001&To=%2B15551234&Size=2048"),
      std::string::npos)
      << log;
  // For an account that starts with VASP: the sender goes out as From, without its suffix, and the
  // rest of the account as VASPIN.
  EXPECT_EQ(Routed("VASP:shop", "+15551234", "+4411/TYPE=PLMN"), "+15551234/TYPE=VASP:peerB");
  EXPECT_NE(Log().find("Type=MMSRouteCheck&From=%2B4411&VASPIN=shop&To=%2B15551234"),
            std::string::npos)
      << Log();
}

TEST_F(RoutingService, ReplyWordsAndUnknownRoutes) {
  // The route may stand anywhere in the reply, after "Route=" in either case and optional spaces,
  // and ends before a "<". One unknown name in a joined route voids the whole reply.
  struct Case {
    const char* reply;
    const char* routed;
  } cases[] = {
      {"Route=BlockMessage", "+15551234/TYPE=DENY"},
      {"<x>Route= texts</x>", "+15551234/TYPE=SMS::texts"},
      {"route=blocker\\r\\n", "+15551234/TYPE=DENY"},
      {"Route=../../etc", "+15551234"},  // no such connection: the table decides
      {"Route=nosuch", "+15551234"},
      {"Nothing to say", "+15551234"},
      {"Route=peerA:nosuch", "+15551234"},
      {"Route=peerA:peerB", "+15551234/TYPE=VASP:peerA:peerB"},
  };
  for (const Case& c : cases) {
    Reply(c.reply);
    EXPECT_EQ(Routed("+447700900001", "+15551234"), c.routed) << c.reply;
  }
}

}  // namespace

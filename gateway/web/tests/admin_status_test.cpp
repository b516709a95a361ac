// The monitoring figures: counter sums across New Year, the outbound queue
// count, the SMPP client list with its stale flags, the relay's state, the
// XML status document as xmllint reads it, and the log file list.
#include "gateway/web/admin_status.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/status_block.h"
#include "gateway/inbound/smpp_server_session.h"
#include "gateway/web/admin_pages.h"
#include "gateway/web/admin_pages_testing.h"
#include "gateway/web/tests/web_test_support.h"
#include "gateway/web/web_admin.h"
#include "outside/ardent/ardent.h"
#include "outside/ardent/ardent_testing.h"
#include "platform/clock_testing.h"
#include "platform/service_manager.h"
#include "platform/shared_file.h"
#include "platform/shared_memory.h"
#include "testing/fake_clock.h"
#include "testing/peers.h"

namespace {

namespace fs = std::filesystem;

// Lays out the files, shared memory blocks and held flag files that the gateway and the relay
// would leave, then checks what the monitoring functions make of them. Counter files are written
// slot by slot and read against a fake clock, which stands at January 3, 2025 unless a test moves
// it. The lifetime of a SharedBlock or SharedFile is part of the scene: as long as one is held,
// its service or client counts as running. The later tests put the same pieces together into the
// XML document and the HTML status page.
class AdminStatusTest : public WebTestHome {
 protected:
  AdminStatusTest() : WebTestHome("admin-status") {}
  void SetUp() override {
    WebTestHome::SetUp();
    MirelIniSetFilename((home_ + "/MIREL.INI").c_str());
    // So early in the year, both the 7-day and the 30-day sum have to reach into the previous
    // year's file. FakeNow reads this variable, so a test changes the date by assigning to it.
    gFakeNow = Day(2025, 1, 3);
    SetClockForTests(FakeNow);
  }
  void TearDown() override {
    // Left in place, the fake clock would go on serving later tests in the same process.
    SetClockForTests(nullptr);
    SetMirelProgramDirectoryForTests(nullptr);
    WebTestHome::TearDown();
  }

  // A day-counter file with the given slots set.
  void WriteCounter(const std::string& relative,
                    const std::vector<std::pair<int, uint32_t>>& slots) {
    // 366 slots of four bytes, enough for a leap year. A slot number must stay within 0 to 365, as
    // the writes below are not checked.
    std::string bytes(1464, '\0');
    // The lowest byte comes first: slot 2 takes bytes 8 to 11, and a value of 1000 gives E8 03 00
    // 00.
    for (auto [slot, value] : slots)
      for (int i = 0; i < 4; ++i)
        bytes[static_cast<size_t>(slot * 4 + i)] = static_cast<char>(value >> (8 * i));
    WriteFile(relative, bytes);
  }

  // The gateway's own status block, SMPP server listening.
  void SmppServerListening(SharedBlock& block) {
    // The caller owns the block and must keep it, since the listening mark goes away with it.
    ASSERT_EQ(
        CreateSharedBlock(GetStatusBlockName(kGatewayStatusBlockBase), kStatusBlockBytes, block),
        kBlockCreated);
    block.Bytes()[kGatewayStatusSmppListening] = 1;
  }

  // A live flag (held open as the session holds it) or a stale one.
  void Flag(const std::string& name, SharedFile* holder) {
    // The name carries the whole client: address, port, kind and account, joined by hyphens.
    const std::string path = GetSmppActiveUsersDir() + name;
    if (holder) {
      // While the holder is open, no one else can open the file for writing, and that is what sets
      // a live flag apart from one left behind.
      ASSERT_EQ(OpenShared(path, kAccessRead | kAccessWrite, kShareRead, Disposition::kOpenAlways,
                           *holder),
                1);
    } else {
      std::ofstream(path).flush();
    }
  }
};

TEST_F(AdminStatusTest, CountersSumBackAcrossNewYearAndGaugesShowOneValue) {
  // January 1-3 of 2025, and the end of the leap year 2024 (December 31 is
  // slot 365 there).
  WriteCounter("PRIVATE/STATS/SMSSENT-2025.CTR", {{0, 1}, {1, 2}, {2, 4}, {3, 1000}});
  // The week takes three days of 2025 and slots 365 to 362 here, so the 160 in slot 361 stays out.
  // The 30 days need 27 slots of this file, 365 down to 339, so the 640 in slot 338 stays out.
  WriteCounter("PRIVATE/STATS/SMSSENT-2024.CTR",
               {{365, 10}, {364, 20}, {363, 40}, {362, 80}, {361, 160}, {339, 320}, {338, 640}});
  // A gauge has no year in its file name and one value in slot 0, which is given for all three
  // periods.
  WriteCounter("PRIVATE/STATS/SMSQSIZE.CTR", {{0, 9}});
  const CounterSums sent = ReadCounterSums("SMSSENT");
  EXPECT_EQ(sent.today, 4u);
  EXPECT_EQ(sent.week, 1u + 2 + 4 + 10 + 20 + 40 + 80);
  EXPECT_EQ(sent.month, 1u + 2 + 4 + 10 + 20 + 40 + 80 + 160 + 320);  // back to December 5
  const CounterSums gauge = ReadCounterSums("SMSQSIZE");
  EXPECT_EQ(gauge.today, 9u);
  EXPECT_EQ(gauge.week, 9u);
  EXPECT_EQ(gauge.month, 9u);
  // A counter without a file reads as zero.
  const CounterSums none = ReadCounterSums("SMSFAILED");
  EXPECT_EQ(none.month, 0u);

  // A link's counters, named as the link engine names them.
  WriteCounter("PRIVATE/SMPP - host-2775-2025.CTR", {{2, 7}});
  EXPECT_EQ(ReadLinkCounterSums("SMPP - host:2775").today, 7u);

  // Later in the year the previous file plays no part.
  gFakeNow = Day(2025, 3, 1);  // day 60, slot 59
  // The week is slots 53 to 59, 5 + 6 = 11. The 30 days are slots 30 to 59, 5 + 6 + 100 + 7 = 118,
  // and the 1000 in slot 29 is one day too old.
  WriteCounter("PRIVATE/STATS/SMSSENT-2025.CTR",
               {{59, 5}, {53, 6}, {52, 100}, {30, 7}, {29, 1000}});
  const CounterSums march = ReadCounterSums("SMSSENT");
  EXPECT_EQ(march.today, 5u);
  EXPECT_EQ(march.week, 11u);
  EXPECT_EQ(march.month, 118u);
}

TEST_F(AdminStatusTest, OutboundQueueCountsTheRelaysFilesBesideTheGauge) {
  WriteCounter("PRIVATE/STATS/SMSQSIZE.CTR", {{0, 5}});
  WriteFile("Q/MMSQ__relay/A.REQ", "x");
  // Directory prefix and extension are matched without regard to case, so this file counts too: 5
  // from the gauge and 2 relay files make 7.
  WriteFile("Q/mmsq__two/B.req", "x");
  WriteFile("Q/MMSQ__relay/C.TMP", "x");
  WriteFile("Q/RT_-_x_-_/D.REQ", "x");  // counted by the gauge already
  EXPECT_EQ(CountOutboundQueue(), 7u);
}

TEST_F(AdminStatusTest, SmppClientListDropsStaleFlagsAndCountsPerAccount) {
  // These keep the three flags open to the end of the test; closed earlier, their clients would
  // pass for stale.
  SharedFile first, second, third;
  Flag("127.0.0.1-4001-T-alice.FLG", &first);
  Flag("127.0.0.1-4002-R-alice.FLG", &second);
  Flag("10.0.0.2-4003-T-bob-x.FLG", &third);
  Flag("127.0.0.1-4004-T-carol.FLG", nullptr);  // left by a crash
  Flag("junk.FLG", nullptr);
  // Counts the flag files as they lie there, stale and malformed ones included. It has to run
  // before the listing, which removes stale flags.
  EXPECT_EQ(CountSmppClientFlags(), 5u);
  const std::vector<SmppClientFlag> live = ListLiveSmppClients();
  ASSERT_EQ(live.size(), 3u);  // in the order of the listing
  // An account name may hold hyphens itself, so only the first three hyphens of the flag name
  // separate its parts.
  EXPECT_EQ(live[0].account, "bob-x");
  EXPECT_EQ(live[0].address, "10.0.0.2");
  EXPECT_EQ(live[0].port, "4003");
  EXPECT_EQ(live[0].kind, "T");
  EXPECT_FALSE(fs::exists(GetSmppActiveUsersDir() + "127.0.0.1-4004-T-carol.FLG"));
  const std::vector<SmppClientCount> counts = CountSmppClientsByAccount(live);
  // The two flags of alice differ in port and kind but count under one account.
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(FormatSmppClientEntry(counts[0]), "bob-x - 1 connection");
  EXPECT_EQ(FormatSmppClientEntry(counts[1]), "alice - 2 connections");
}

TEST_F(AdminStatusTest, RelayStateFromServiceBlockAndConnections) {
  FakeServiceManager services;
  SetMirelServiceManagerForTests(&services);
  EXPECT_EQ(BuildRelayStatusText(), "ERROR:  Service is NOT Installed");
  services.status.installed = true;
  EXPECT_EQ(BuildRelayStatusText(), "ERROR:  Service is NOT Active");
  SharedBlock relay;
  // The block's existence alone marks the service as active; no field has to be set for the OK
  // that follows.
  ASSERT_EQ(CreateSharedBlock(GetStatusBlockName(kRelayStatusBlockBase), kStatusBlockBytes, relay),
            kBlockCreated);
  EXPECT_EQ(BuildRelayStatusText(), "OK");
  relay.Bytes()[kRelayStatusSmtpPortFailed] = 1;
  EXPECT_EQ(BuildRelayStatusText(), "ERROR:  SMTP Port already in use");
  // Both port flags are set now, and the web port is the one reported.
  relay.Bytes()[kRelayStatusWebPortFailed] = 1;
  EXPECT_EQ(BuildRelayStatusText(), "ERROR:  HTTP Port already in use");
  relay.Bytes()[kRelayStatusWebPortFailed] = 0;
  relay.Bytes()[kRelayStatusSmtpPortFailed] = 0;
  // A route is a directory under VASPOUT. Only shop gets an error file, so peer does not appear in
  // the text.
  fs::create_directories(home_ + "/VASPOUT/shop");
  fs::create_directories(home_ + "/VASPOUT/peer");
  WriteFile("PRIVATE/MIRELROUTE--shop.ERR", "connection refused");
  EXPECT_EQ(BuildRelayStatusText(), "MIREL Route shop : connection refused\r\n");
  // The fake lives on this test's stack, so it has to be unhooked before the test returns.
  SetMirelServiceManagerForTests(nullptr);
}

TEST_F(AdminStatusTest, SmscStatusNamesFailingLinksOnly) {
  EXPECT_EQ(BuildSmscStatusText(), "All Connections OK");
  // Keys past the first 201 count while they follow each other.
  WriteIni(
      "[TOLVA]\r\nModem1=SMPP - a:1\r\nModem7=UCP - b:2\r\nModem202=CIMD - c:3\r\n"
      "Modem203=HTTP - d\r\nModem205=Modem - e\r\n");
  // Modem7 is found although 2 to 6 are missing, because gaps do not matter among the first keys.
  // Past them, 202 and 203 follow on, but the missing 204 ends the search before 205.
  EXPECT_EQ(ReadLinkList(1024),
            (std::vector<std::string>{"SMPP - a:1", "UCP - b:2", "CIMD - c:3", "HTTP - d"}));
  WriteFile("PRIVATE/UCP - b-2.ERR", "bind refused");
  EXPECT_EQ(BuildSmscStatusText(), "UCP - b:2 : bind refused\r\n");
}

// xmllint's verdict on a document: its output, empty when well-formed.
std::string XmlLint(const std::string& path, int* status) {
  std::string output;
  // The error stream is joined to the output because xmllint writes its complaints there. The path
  // stands in single quotes and so must not contain one.
  FILE* pipe = popen(("xmllint --noout '" + path + "' 2>&1").c_str(), "r");
  // The status is not set on this way out, but the text is not empty, so the caller's check fails
  // all the same.
  if (!pipe) return "popen failed";
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
  *status = pclose(pipe);
  return output;
}

TEST_F(AdminStatusTest, StatusDocumentIsWellFormedWithEveryNameEscaped) {
  if (!PeerInstalled("xmllint")) SKIP_WITHOUT_PEER("xmllint (libxml2-utils)");
  WriteIni("[TOLVA]\r\nModem1=SMPP - <a&b>:2775\r\nModem2=UCP - ok\r\n");
  // The length 24 takes in the last two bytes, 0x01 and 0xFF. The document shows a question mark
  // for each of them.
  WriteFile("PRIVATE/SMPP - <a&b>-2775.ERR", std::string("bind <failed> & \"gone\"\x01\xff", 24));
  WriteCounter("PRIVATE/SMPP - <a&b>-2775-2025.CTR", {{2, 3}, {0, 1}});
  fs::create_directories(home_ + "/VASPOUT/R&D<1>");
  WriteFile("PRIVATE/MIRELROUTE--R&D<1>.ERR", "refused <now>");
  WriteCounter("PRIVATE/STATS/SMSSENT-2025.CTR", {{0, 1}, {1, 2}, {2, 4}});
  WriteCounter("PRIVATE/STATS/SMSSENT-2024.CTR", {{365, 10}, {362, 80}, {361, 160}});
  // The two MMSIN counters are added up in one element: 2 + 3 = 5.
  WriteCounter("PRIVATE/STATS/MMSIN-VASP-2025.CTR", {{2, 2}});
  WriteCounter("PRIVATE/STATS/MMSIN-MODEM-2025.CTR", {{2, 3}});
  WriteCounter("PRIVATE/STATS/SMSINQSIZE.CTR", {{0, 6}});
  WriteFile("VASPQ/00000001.MMS", "m");
  SharedBlock gateway;
  SmppServerListening(gateway);
  SharedFile live;
  Flag("127.0.0.1-4001-T-a&b<c>.FLG", &live);
  Flag("127.0.0.1-4002-T-stale.FLG", nullptr);

  const std::string doc = BuildXMLStatusDocument();
  const std::string path = home_ + "/status.xml";
  std::ofstream(path, std::ios::binary) << doc;
  int status = 0;
  EXPECT_EQ(XmlLint(path, &status), "") << doc;
  EXPECT_EQ(status, 0);

  EXPECT_NE(
      doc.find("<Name>SMPP - &lt;a&amp;b&gt;:2775</Name>\r\n<Status>ERROR</Status>\r\n"
               "<StatusDetail>bind &lt;failed&gt; &amp; &quot;gone&quot;?"
               "?</StatusDetail>\r\n"
               "<MessagesToday>3</MessagesToday>\r\n<MessagesLast7Days>4</MessagesLast7Days>"),
      std::string::npos)
      << doc;
  EXPECT_NE(doc.find("<Name>UCP - ok</Name>\r\n<Status>OK</Status>"), std::string::npos);
  EXPECT_NE(
      doc.find("<MIRELRouteStatus>\r\n<Name>R&amp;D&lt;1&gt;</Name>\r\n<Status>ERROR</Status>"),
      std::string::npos);
  EXPECT_NE(doc.find("<SMSINQ>6</SMSINQ>\r\n<SMSRCPTQ>0</SMSRCPTQ>\r\n<MMSOUTQ>1</MMSOUTQ>"),
            std::string::npos);
  // January 3: the week reaches back to December 28.
  EXPECT_NE(doc.find("<SMSSent>\r\n<MessagesToday>4</MessagesToday>\r\n"
                     "<MessagesLast7Days>97</MessagesLast7Days>\r\n"
                     "<MessagesLast30Days>257</MessagesLast30Days></SMSSent>"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find("<MMSProcessedVASP>\r\n<MessagesToday>5</MessagesToday>"), std::string::npos);
  // The connection count is 2 because it counts flag files, the stale one among them, while only
  // the live client is listed by name.
  EXPECT_NE(
      doc.find("<SMPPClientList><ActiveConnectionCount>2</ActiveConnectionCount>\r\n"
               "<ActiveConnection><Name>a&amp;b&lt;c&gt;</Name><ConnectionType>T</ConnectionType>"
               "<IPAddress>127.0.0.1</IPAddress></ActiveConnection>\r\n</SMPPClientList>"),
      std::string::npos)
      << doc;
  EXPECT_EQ(doc.find("stale"), std::string::npos);

  // Without the SMPP server the list is left out.
  gateway.Close();
  EXPECT_EQ(BuildXMLStatusDocument().find("SMPPClientList"), std::string::npos);
}

TEST_F(AdminStatusTest, LogFilesListedAndOnlyPlainNamesReturned) {
  WriteFile("LOGS/SMSDEBUG.LOG", "d");
  WriteFile("LOGS/SMSOUT-20250103.LOG", "o");
  WriteFile("LOGS/OTHER.LOG", "x");
  WriteFile("MIRELLOGS/MIREL-20250103.LOG", "m");
  WriteFile("MIRELLOGS/MIRELDEBUG.LOG", "md");
  WriteFile("PRIVATE/SECRET.LOG", "p");
  // The list shows SMSDEBUG.LOG but neither MIRELDEBUG.LOG nor OTHER.LOG, and the files of LOGS
  // come before those of MIRELLOGS.
  EXPECT_EQ(ListLogFiles(), (std::vector<std::string>{"SMSDEBUG.LOG", "SMSOUT-20250103.LOG",
                                                      "MIREL-20250103.LOG"}));
  EXPECT_EQ(FindRequestedLogFile("SMSOUT-20250103.LOG"), home_ + "/LOGS/SMSOUT-20250103.LOG");
  // The lookup by name also covers PRIVATE, whose files the list above leaves out.
  EXPECT_EQ(FindRequestedLogFile("SECRET.LOG"), home_ + "/PRIVATE/SECRET.LOG");
  // A name with a slash or backslash, another extension or no matching file gives an empty path.
  for (const char* bad :
       {"../TOLVA.INI", "..\\LOGS\\SMSDEBUG.LOG", "/etc/passwd.LOG", "SMSOUT.TXT", "MISSING.LOG"}) {
    EXPECT_EQ(FindRequestedLogFile(bad), "") << bad;
  }
}

TEST_F(AdminStatusTest, StatusPageShowsErrorsCountsQueueAndClients) {
  SetAdminProgramDirectoryForTests(std::string(QUOR_SOURCE_DIR) + "/gateway/web/");
  WriteIni("[TOLVA]\r\nModem1=SMPP - <x>:1\r\n");
  WriteFile("PRIVATE/SMPP - <x>-1.ERR", "refused");
  // Slot 2 is today on the fake clock, so the one value of 7 fills all three columns.
  WriteCounter("PRIVATE/STATS/SMSSENT-2025.CTR", {{2, 7}});
  WriteCounter("PRIVATE/STATS/SMSQSIZE.CTR", {{0, 3}});
  SharedBlock gateway;
  SmppServerListening(gateway);
  SharedFile one, two;
  Flag("127.0.0.1-4001-T-alice.FLG", &one);
  Flag("127.0.0.1-4002-T-alice.FLG", &two);
  WebRequest r;
  r.text = "GET /ADMIN/STATUS HTTP/1.0\r\n\r\n";
  const std::string page = AnswerTo(r, [](WebRequest& q) {
    // The request has no body, so the header length and the total length are the same.
    AdminRequest request =
        MakeAdminRequest(q.socket, nullptr, q.text.c_str(), q.text.size(), q.text.size());
    BuildStatusPage(request);
  });
  // TearDown of this fixture does not reset the template directory, so the test does it itself.
  SetAdminProgramDirectoryForTests("");
  EXPECT_EQ(
      page.rfind(
          "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nExpires: Tue, 01 Jan 1980 12:00 GMT", 0),
      0u)
      << page;
  EXPECT_NE(page.find("<pre id=\"smscstatus\">SMPP - &lt;x&gt;:1 : refused\r\n</pre>"),
            std::string::npos)
      << page;
  EXPECT_NE(
      page.find(
          "<tr id=\"smssent\"><td class=\"name\">SMS sent</td><td>7</td><td>7</td><td>7</td></tr>"),
      std::string::npos);
  // A counter with no file leaves its cells empty on the page instead of showing 0.
  EXPECT_NE(page.find("<td class=\"name\">SMS failed</td><td></td><td></td><td></td>"),
            std::string::npos);
  EXPECT_NE(page.find("<span id=\"smsqcount\">3</span>"), std::string::npos);
  EXPECT_NE(page.find("<span id=\"smppclientcount\">2</span>"), std::string::npos);
  EXPECT_NE(page.find("<li>alice - 2 connections</li>"), std::string::npos) << page;
  EXPECT_EQ(page.find("@@"), std::string::npos);
}

}  // namespace

// Link helpers: the failed-file copy, the reject-code lists of each link
// kind, the SkipQ over a pass, the send limit, and the link error marker
// with the test a backup link makes on its primary.
#include "gateway/links/link_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/gateway/gateway_settings.h"
#include "outside/halden/halden.h"
#include "testing/test_home.h"

namespace {

namespace fs = std::filesystem;

// Gives each test its own home and an INI file with an empty [TOLVA] section. The helpers under
// test read their settings from that file, so a test changes their behaviour by writing keys
// between calls.
class LinkHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("linkhelp");
    ASSERT_FALSE(home_.empty());
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary) << "[TOLVA]\r\n";
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
  }
  void TearDown() override {
    // This setting is global to the process. Resetting it here also covers a test that set it and
    // then stopped at a failed assertion.
    gSettings.oldRoutingLogic = 0;
    RemoveTestHome(home_);
    unsetenv("QUOR_HOME");
  }

  // Reads in binary so that CRLF and NUL bytes compare exactly. A file that cannot be opened gives
  // an empty string.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void Tolva(const char* key, const char* value) { SMSIniWriteProfileString("TOLVA", key, value); }

  std::string home_;
};

// --- Failed-file copy --------------------------------------------------------

TEST_F(LinkHelpersTest, FailedMessagesKeepAWholeCopyBesideThem) {
  // Only a dot in the last path component starts an extension: the one in "sub.d" is left alone,
  // NODOT gets .ERR appended, and a.b.c loses just ".c".
  EXPECT_EQ(GetFailedQueueFileName("/q/sub.d/0000ABCD.req"), "/q/sub.d/0000ABCD.ERR");
  EXPECT_EQ(GetFailedQueueFileName("/q/sub.d/NODOT"), "/q/sub.d/NODOT.ERR");
  EXPECT_EQ(GetFailedQueueFileName("/q/a.b.c"), "/q/a.b.ERR");

  const std::string path = home_ + "/0000ABCD.req";
  const std::string content = "[SMS]\r\nPhoneNumber=+4477\r\nData=hello\r\n";
  std::ofstream(path, std::ios::binary) << content;
  // A longer copy left from an earlier failure must not show through.
  std::ofstream(home_ + "/0000ABCD.ERR", std::ios::binary) << std::string(500, 'z');

  SharedFile file;
  ASSERT_EQ(
      OpenShared(path, kAccessRead | kAccessWrite, kShareRead, Disposition::kOpenExisting, file),
      1);
  // Offset 9 lies inside the second line, as "[SMS]" with its CRLF takes 7 bytes. The copy must
  // still begin at byte 0 and afterwards put the position back.
  ASSERT_EQ(SeekShared(file, 9, 0), 9);
  EXPECT_EQ(CopyToErrorFile(file, path), 1);
  // Moving by 0 from the current position only reports where the file stands.
  EXPECT_EQ(SeekShared(file, 0, 1), 9);
  // The content is 38 bytes and the old copy was 500, so equality also proves that the old file
  // was truncated.
  EXPECT_EQ(Read(home_ + "/0000ABCD.ERR"), content);
}

TEST_F(LinkHelpersTest, ErrorQRetainDaysZeroKeepsNoCopy) {
  struct Case {
    const char* days;
    bool copy;
  };
  // An empty value keeps the copy. Otherwise the leading number decides: "07" counts as 7, while
  // "00" and "0 days" count as 0.
  const Case cases[] = {{"", true},   {"7", true},   {"07", true},
                        {"0", false}, {"00", false}, {"0 days", false}};
  const std::string path = home_ + "/0000ABCD.req";
  std::ofstream(path, std::ios::binary) << "[SMS]\r\n";
  for (const Case& c : cases) {
    Tolva("ErrorQRetainDays", c.days);
    // Without this, a copy made for an earlier case would satisfy the existence check of a later
    // one. Removing a file that is absent is no error.
    fs::remove(home_ + "/0000ABCD.ERR");
    SharedFile file;
    ASSERT_EQ(OpenShared(path, kAccessRead, kShareRead, Disposition::kOpenExisting, file), 1);
    EXPECT_EQ(CopyToErrorFile(file, path), c.copy ? 1 : 0) << "'" << c.days << "'";
    EXPECT_EQ(fs::exists(home_ + "/0000ABCD.ERR"), c.copy) << "'" << c.days << "'";
  }
}

// --- Reject codes ------------------------------------------------------------

TEST_F(LinkHelpersTest, RejectListsNameTheCodesThatFailAtOnce) {
  struct Case {
    const char* list;
    int (*test)(int);
    int code;
    int listed;
  };
  // SMPP lists are read as hexadecimal with or without 0x, so "45" matches 0x45 (69) and not
  // decimal 45. UCP and CIMD entries are decimal. "All" leaves out negative codes in the cases
  // here, and for SMPP also 88 and 20, which UCP's "All" includes.
  const Case cases[] = {
      {"0x0B; 45", IsSmppRejectCode, 0x0B, 1},
      {"0x0B; 45", IsSmppRejectCode, 0x45, 1},
      {"0x0B; 45", IsSmppRejectCode, 45, 0},
      {"0x0B; 45", IsSmppRejectCode, 0x0C, 0},
      {"0x0B  ,45", IsSmppRejectCode, 0x0B, 1},  // blanks before the separator
      {"0x0000004f", IsSmppRejectCode, 0x4F, 1},
      {"000", IsSmppRejectCode, 0, 1},
      {"All", IsSmppRejectCode, 0x0B, 1},
      {"all", IsSmppRejectCode, 0x45, 1},
      {"All", IsSmppRejectCode, 88, 0},
      {"All", IsSmppRejectCode, 20, 0},
      {"All;0x58", IsSmppRejectCode, 88, 1},  // named outright, it counts
      {"All", IsSmppRejectCode, -1, 0},
      {"All", IsSmppRejectCode, -3, 0},
      {"", IsSmppRejectCode, 0x0B, 0},
      {"All", IsUcpRejectCode, -1, 0},
      {"All", IsUcpRejectCode, -2, 0},
      {"All", IsUcpRejectCode, -3, 0},
      {"All", IsUcpRejectCode, 88, 1},
      {"All", IsUcpRejectCode, 20, 1},
      {"11;  24 ", IsUcpRejectCode, 24, 1},
      {"0x18", IsUcpRejectCode, 24, 0},  // decimal lists take no hexadecimal
      {"11;  24 ", IsUcpRejectCode, 2, 0},
      {"All", IsCimdRejectCode, -2, 0},
      {"All", IsCimdRejectCode, 69, 1},
      {"300,301", IsCimdRejectCode, 301, 1},
      {"", IsCimdRejectCode, 301, 0},
  };
  for (const Case& c : cases) {
    // The function under test selects the INI key, so one table can serve the three link kinds.
    const char* key = c.test == IsSmppRejectCode  ? "SMPPRejectErrorCodes"
                      : c.test == IsUcpRejectCode ? "UCPRejectErrorCodes"
                                                  : "CIMDRejectErrorCodes";
    Tolva(key, c.list);
    EXPECT_EQ(c.test(c.code), c.listed) << key << "='" << c.list << "' code " << c.code;
  }
  // Each kind reads its own list.
  Tolva("SMPPRejectErrorCodes", "");
  // The CIMD list is empty at this point because the last row of the table wrote "" to it.
  Tolva("UCPRejectErrorCodes", "All");
  EXPECT_EQ(IsSmppRejectCode(11), 0);
  EXPECT_EQ(IsCimdRejectCode(11), 0);
}

// --- SkipQ -------------------------------------------------------------------

TEST_F(LinkHelpersTest, SkipQRemembersWhatAPassMet) {
  SkipQ q;
  EXPECT_EQ(SkipQAdd(q, "sub/0000000C.req"), 1);
  EXPECT_EQ(SkipQAdd(q, "0000000A.req"), 1);
  EXPECT_EQ(SkipQAdd(q, "B.req"), 1);
  EXPECT_EQ(q.Capacity(), 1000u);
  EXPECT_EQ(SkipQFind(q, "0000000A.req"), 0);  // not searchable before a sort
  SkipQSort(q);
  // Searchable counts the sorted part of the list; names added later stay outside it until the
  // next sort.
  EXPECT_EQ(q.Searchable(), 3u);
  EXPECT_EQ(SkipQFind(q, "0000000A.req"), 1);
  EXPECT_EQ(SkipQFind(q, "sub/0000000C.req"), 1);
  EXPECT_EQ(SkipQFind(q, "b.req"), 0);  // byte order, case counts
  EXPECT_EQ(SkipQFind(q, "0000000B.req"), 0);

  // Next pass: only A is met again, D is added during it.
  SkipQClearSeen(q);
  // A successful find also marks the name as seen, and that mark is what saves A from SkipQClean
  // below.
  EXPECT_EQ(SkipQFind(q, "0000000A.req"), 1);
  EXPECT_EQ(SkipQAdd(q, "0000000D.req"), 1);
  EXPECT_EQ(SkipQFind(q, "0000000D.req"), 0);
  // Drops B and sub/0000000C, which were not found since the marks were cleared. D was added
  // during the pass and survives although it is not sorted yet, hence two names with one
  // searchable.
  SkipQClean(q);
  EXPECT_EQ(q.Count(), 2u);
  EXPECT_EQ(q.Searchable(), 1u);
  EXPECT_EQ(SkipQFind(q, "0000000A.req"), 1);
  EXPECT_EQ(SkipQFind(q, "B.req"), 0);
  SkipQSort(q);
  EXPECT_EQ(SkipQFind(q, "0000000D.req"), 1);
  EXPECT_EQ(SkipQFind(q, "sub/0000000C.req"), 0);

  SkipQFree(q);
  EXPECT_EQ(q.Count(), 0u);
  EXPECT_EQ(q.Capacity(), 0u);
  EXPECT_EQ(SkipQFind(q, "0000000A.req"), 0);
}

TEST_F(LinkHelpersTest, SkipQKeepsShortNamesOnlyAndGrowsBy1000) {
  SkipQ q;
  // 47 characters is the longest name accepted; one of 48 is refused with 0, not cut short.
  const std::string name47(47, 'n');
  EXPECT_EQ(SkipQAdd(q, std::string(48, 'n').c_str()), 0);
  EXPECT_EQ(SkipQAdd(q, name47.c_str()), 1);
  SkipQSort(q);
  EXPECT_EQ(SkipQFind(q, name47.c_str()), 1);

  char name[16];
  for (int i = 0; i < 1000; ++i) {
    snprintf(name, sizeof name, "%08X.req", i);
    ASSERT_EQ(SkipQAdd(q, name), 1);
  }
  // The 1000 names and the 47-character one make 1001, one more than the first block of 1000
  // holds, so a second block is added.
  EXPECT_EQ(q.Count(), 1001u);
  EXPECT_EQ(q.Capacity(), 2000u);
  SkipQSort(q);
  EXPECT_EQ(SkipQFind(q, "000003E7.req"), 1);

  // A pass that meets only 3 names gives the room back down to count + 1000.
  SkipQClearSeen(q);
  // These finds are made for their seen marks alone, so their results are ignored.
  SkipQFind(q, "00000001.req");
  SkipQFind(q, "00000002.req");
  SkipQFind(q, name47.c_str());
  SkipQClean(q);
  EXPECT_EQ(q.Count(), 3u);
  EXPECT_EQ(q.Capacity(), 1003u);
  // Works without another sort, since cleaning keeps the remaining names in order.
  EXPECT_EQ(SkipQFind(q, "00000002.req"), 1);

  gSettings.oldRoutingLogic = 1;
  EXPECT_EQ(SkipQAdd(q, "0000FFFF.req"), 0);
  EXPECT_EQ(q.Count(), 3u);
}

// --- Send limit --------------------------------------------------------------

TEST_F(LinkHelpersTest, SendLimitIsTheIntervalBetweenSubmissions) {
  struct Case {
    const char* value;
    uint32_t ms;
  };
  // The value is messages per seconds, giving 1000 * seconds / messages in whole milliseconds: "3"
  // gives 333 and "1/60" gives 60000. Seconds that are missing or 0 count as 1, so "5/0" gives
  // 200. A message count of 0 or no leading number gives 0. 4294967295/4294967295 yields 1000 only
  // if the product is not cut to 32 bits.
  const Case cases[] = {
      {"10", 100},
      {"1/60", 60000},
      {"1 / 60", 60000},
      {"3", 333},
      {"5/0", 200},
      {"0/5", 0},
      {"x10", 0},
      {"", 0},
      {"2/", 500},
      {"4294967295/4294967295", 1000},
      {"1/4294967295", 4294967295u},  // capped, not wrapped
  };
  for (const Case& c : cases) {
    SMSIniWriteProfileString("SMPP - host:2775", "SMSCSendLimit", c.value);
    EXPECT_EQ(GetSMSCSendLimit("SMPP - host:2775"), c.ms) << c.value;
  }
  // A modem's section carries the "Modem - " prefix.
  SMSIniWriteProfileString("Modem - COM3", "SMSCSendLimit", "4");
  // The caller passes the bare port name and the prefix is added for the lookup; 1000 / 4 gives
  // 250.
  EXPECT_EQ(GetSMSCSendLimit("COM3"), 250u);
  EXPECT_EQ(GetSMSCSendLimit("COM4"), 0u);
}

// --- Link error marker -------------------------------------------------------

TEST_F(LinkHelpersTest, TheErrorMarkerHoldsTheLastFailureUntilLogin) {
  const char* link = "SMPP - host:2775/x\\y";
  const std::string path = GetLinkErrorFilePath(link);
  // Colon, slash and backslash in the link name each become a dash, so the name cannot point into
  // another directory.
  EXPECT_EQ(path, HaldenDirectory(GetPrivateDataDirectory) + "SMPP - host-2775-x-y.ERR");
  EXPECT_EQ(IsLinkErrorMarkerClear(link), 1);

  EXPECT_EQ(WriteLinkErrorFile(link, "Connection refused by 10.0.0.1:2775"), 1);
  EXPECT_EQ(Read(path), "Connection refused by 10.0.0.1:2775");
  EXPECT_EQ(IsLinkErrorMarkerClear(link), 0);
  EXPECT_EQ(WriteLinkErrorFile(link, "Bind failed"), 1);
  // The second text is shorter than the first, so this also shows that the marker is replaced
  // whole.
  EXPECT_EQ(Read(path), "Bind failed");

  EXPECT_EQ(WriteLinkErrorFile(link, ""), 1);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(IsLinkErrorMarkerClear(link), 1);
  EXPECT_EQ(WriteLinkErrorFile(link, nullptr), 1);  // nothing to delete

  // Written by another program: empty, or a NUL first, is clear.
  std::ofstream(path, std::ios::binary) << "";
  EXPECT_EQ(IsLinkErrorMarkerClear(link), 1);
  // The NUL is written through a std::string because streaming a literal that starts with NUL
  // would write nothing.
  std::ofstream(path, std::ios::binary) << std::string(1, '\0') << "old";
  EXPECT_EQ(IsLinkErrorMarkerClear(link), 1);
}

TEST_F(LinkHelpersTest, APrimaryIsInErrorOnlyWhenEveryLinkOfItsRouteIs) {
  Tolva("Modem1", "SMPP - one:2775");
  Tolva("Modem2", "SMPP - two:2775");
  Tolva("Modem3", "HTTP - spare");
  Tolva("Modem4", "COM3");
  Tolva("Modem6", "UCP - beyond:5000");  // after the gap: never scanned
  SMSIniWriteProfileString("SMPP - one:2775", "RouteName", "fast");
  SMSIniWriteProfileString("SMPP - two:2775", "RouteName", "FAST");
  SMSIniWriteProfileString("HTTP - spare", "RouteName", "fast");
  // The spare link carries the route's name too, but as its backup it is left out of the check.
  // Otherwise its clear marker would keep the route out of error below.
  SMSIniWriteProfileString("HTTP - spare", "BackupForRoute", "fast");
  SMSIniWriteProfileString("Modem - COM3", "RouteName", "slow");
  SMSIniWriteProfileString("UCP - beyond:5000", "RouteName", "far");

  EXPECT_EQ(IsPrimaryRouteInError("fast"), 0);
  WriteLinkErrorFile("SMPP - one:2775", "down");
  EXPECT_EQ(IsPrimaryRouteInError("fast"), 0);  // the other carrier still works
  WriteLinkErrorFile("SMPP - two:2775", "down too");
  EXPECT_EQ(IsPrimaryRouteInError("fast"), 1);  // the backup's own state does not count

  // By link name: that link alone decides.
  EXPECT_EQ(IsPrimaryRouteInError("smpp - ONE:2775"), 1);
  // A null text removes the marker. With one carrier working again, both the link and its route
  // are out of error.
  WriteLinkErrorFile("SMPP - one:2775", nullptr);
  EXPECT_EQ(IsPrimaryRouteInError("SMPP - one:2775"), 0);
  EXPECT_EQ(IsPrimaryRouteInError("fast"), 0);

  EXPECT_EQ(IsPrimaryRouteInError("COM3"), 0);
  WriteLinkErrorFile("COM3", "No answer from modem");
  EXPECT_EQ(IsPrimaryRouteInError("COM3"), 1);
  // COM3 is the sole link of "slow", so its marker alone puts the route in error.
  EXPECT_EQ(IsPrimaryRouteInError("slow"), 1);

  WriteLinkErrorFile("UCP - beyond:5000", "down");
  EXPECT_EQ(IsPrimaryRouteInError("far"), 0);  // no primary found
  EXPECT_EQ(IsPrimaryRouteInError("nowhere"), 0);
  EXPECT_EQ(IsPrimaryRouteInError(""), 0);
}

}  // namespace

// The message store: names, records, recipient states, web copies.
#include "relay/core/message_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/queue/queue_dirs.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"
#include "platform/file_names_testing.h"
#include "relay/core/relay_settings.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

// Drives the message store through its calls and checks both their results and the text left on
// disk, in a temporary home set up once for the run. A test draws a name with
// CreateStoredMessageName, writes the record under that name and reads it back through the same
// name, since the name is the one link between message file, record and recipient states. The
// second half adds a scripted HTTP service and follows MarkMessageRetrieved from the recipient's
// state change to the accounting requests and the report mail. The home directory and
// gRelaySettings are shared between tests, so a test that changes a setting puts a value back
// afterwards.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("msgstore"));

TEST(MessageStore, NamesAreDayHourAndEightRandomHexDigitsAndNeverRepeat) {
  std::set<std::string> names;
  for (int i = 0; i < 200; ++i) {
    std::string name;
    ASSERT_EQ(CreateStoredMessageName(name), 1);
    // Eight digits of day, a slash, two of hour, a slash and eight hex digits: 8 + 1 + 2 + 1 + 8 =
    // 20.
    ASSERT_EQ(name.size(), 20u) << name;
    EXPECT_EQ(name[8], '/');
    EXPECT_EQ(name[11], '/');
    EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF", 12), std::string::npos) << name;
    // Drawing a name also creates its hour directory. Other tests rely on this: they open files
    // there with ofstream, which creates no directories.
    EXPECT_TRUE(IsDirectory(GetMMSDataDir() + name.substr(0, 11)));
    // Only the random part is kept, so two equal draws would still show up as one entry if the
    // hour turned between them.
    names.insert(name.substr(12));
  }
  // Eight random digits each: 200 draws collide with odds of about 5e-6.
  EXPECT_EQ(names.size(), 200u);
}

// Storing into an hour that holds many messages already, and changes with
// every new one, lists the hour directory once, not for every name the
// store checks or the record write opens.
TEST(MessageStore, StoringIntoABusyHourListsTheHourDirectoryOnce) {
  std::string first;
  ASSERT_EQ(CreateStoredMessageName(first), 1);
  const std::string hour = GetMMSDataDir() + first.substr(0, 11) + "/";
  // These files are written without going through the store, so it first meets them when it lists
  // the directory.
  for (int i = 0; i < 600; ++i) std::ofstream(hour + "F" + std::to_string(i) + ".INI") << "x";
  // Read after the 600 files are in place, so that only listings made by the loop below count.
  const uint64_t scans = CaseBlindScansForTests();
  for (int i = 0; i < 40; ++i) {
    std::string name;
    ASSERT_EQ(CreateStoredMessageName(name), 1);
    // Adds a file behind the store's back in each round, so the directory keeps changing while its
    // listing is expected to stay usable.
    std::ofstream(GetMMSDataDir() + name + ".MMS") << "x";
    ASSERT_EQ(WriteStoredMessageInfo(name, "+447700900001", "Hi", "id-1", "", "", false), 1);
    ASSERT_EQ(SetRecipientPending(name, "+447700900123"), 1);
    const NotificationLine line{"NotifyID", "+447700900123", "7"};
    ASSERT_EQ(AppendNotificationSections(name, &line, 1), 1);
    EXPECT_EQ(GetRecipientStatus(name, "+447700900123"), "Pending");
    EXPECT_EQ(GetStoredMessageValue(name, "OriginalMessageID"), "id-1");
  }
  // A second listing only when the hour turned during the test.
  EXPECT_LE(CaseBlindScansForTests() - scans, 2u);
}

// The different spellings of one name have to reach one record; otherwise a state written under
// the bare name would be missed by a lookup with a slash or an extension.
TEST(MessageStore, NamesWithSlashOrExtensionAddressTheSameRecordAndUnsafeNamesNone) {
  const std::string bare = GetStoredMessageRecordPath("20261218/04/0A1B2C3D");
  ASSERT_FALSE(bare.empty());
  EXPECT_EQ(GetStoredMessageRecordPath("/20261218/04/0A1B2C3D.mms"), bare);
  EXPECT_EQ(GetStoredMessageRecordPath("\\20261218\\04\\0A1B2C3D.WML"), bare);
  EXPECT_EQ(GetStoredMessageRecordPath("20261218/04/0A1B2C3D.htm", true), bare);
  // Each entry breaks the name in its own way: dot segments that climb out, an empty segment,
  // nothing left after the slash, a blank, and line breaks, brackets or an equals sign, which have
  // a meaning inside an INI file.
  for (const char* unsafe : {"../etc/passwd", "20261218/../../x", "a//b", "", "/", "a/b c",
                             "20261218/04/..", "a/b\r\n[x]", "a/b=c"}) {
    // An empty path is the refusal, so callers have to test for it before opening anything.
    EXPECT_EQ(GetStoredMessageRecordPath(unsafe), "") << unsafe;
  }
}

TEST(MessageStore, OnlyMessagesTheirViewsAndTheIndexAreFilesToServe) {
  const struct {
    const char* name;
    StoreFileKind kind;
  } cases[] = {
      {"20261218/04/0A1B2C3D.MMS", StoreFileKind::kMessage},
      {"20261218/04/0a1b2c3d.mms", StoreFileKind::kMessage},
      {"20261218/04/0A1B2C3D.wml", StoreFileKind::kPage},
      {"20261218/04/0A1B2C3D.HTM", StoreFileKind::kPage},
      {"20261218/04/0A1B2C3D/image.jpg", StoreFileKind::kPart},
      {"INDEX.HTM", StoreFileKind::kIndex},
      // A named template's view: its page and parts, never a message.
      {"20261218/04/0A1B2C3D-card_2Exhtml.xhtml", StoreFileKind::kPage},
      {"20261218/04/0A1B2C3D-a_2Ewml/image.jpg", StoreFileKind::kPart},
      {"20261218/04/0A1B2C3D-a_2Ewml.MMS", StoreFileKind::kNone},
      {"20261218/04/0A1B2C3D-a_2Ewml.INI", StoreFileKind::kNone},
      {"20261218/04/0A1B2C3D-.wml", StoreFileKind::kNone},
      {"20261218/04/0A1B2C3D-a.b.wml", StoreFileKind::kNone},
      // The store's own files.
      {"20261218/04/0A1B2C3D.INI", StoreFileKind::kNone},
      {"20261218/04/0A1B2C3D.INI.LCK", StoreFileKind::kNone},
      {"20261218/04/0A1B2C3D.HDR", StoreFileKind::kNone},
      {"20261218/04/R5F3A0C9E11D2.RTY", StoreFileKind::kNone},
      {"20261218/04/0A1B2C3D/x.INI.LCK", StoreFileKind::kNone},
      {"20261218/04/0A1B2C3D/.hidden", StoreFileKind::kNone},
      {"20261218/04/0A1B2C3D/a/b.jpg", StoreFileKind::kNone},
      // Not the store's layout.
      {"20261218/04/0A1B2C3G.MMS", StoreFileKind::kNone},
      {"20261218/4/0A1B2C3D.MMS", StoreFileKind::kNone},
      {"2026121/04/0A1B2C3D.MMS", StoreFileKind::kNone},
      {"20261218/04/0A1B2C3D", StoreFileKind::kNone},
      {"20261218/04/0A1B2C3D.MMS.INI", StoreFileKind::kNone},
      {"20261218/04/0A1B2C3D.txt", StoreFileKind::kNone},
      {"MIREL.INI", StoreFileKind::kNone},
      {"", StoreFileKind::kNone},
  };
  for (const auto& c : cases) {
    // Fresh for each row, so a refused name passes whether the call clears the output or leaves it
    // alone.
    std::string message;
    EXPECT_EQ(GetStoreFileKind(c.name, message), c.kind) << c.name;
    const bool ofMessage = c.kind != StoreFileKind::kNone && c.kind != StoreFileKind::kIndex;
    // The first 20 characters are the bare message name. For
    // 20261218/04/0A1B2C3D-card_2Exhtml.xhtml that cuts just before the dash, so a template's view
    // leads back to its message. Letter case is kept as given. The index belongs to no message and
    // yields an empty name.
    EXPECT_EQ(message, ofMessage ? std::string(c.name).substr(0, 20) : "") << c.name;
  }
}

// SetRecipientDelivered tells three outcomes apart: 1 for the call that made the change, 0 when
// the recipient was delivered already, and -1 when the recipient or the whole record is not there.
// Callers can hang once-only work on the 1.
TEST(MessageStore, RecipientGoesFromPendingToDelivrdOnceAndStaysThere) {
  std::string name;
  ASSERT_EQ(CreateStoredMessageName(name), 1);
  ASSERT_EQ(WriteStoredMessageInfo(name, "+447700900001/TYPE=PLMN", "Hello", "", "", "", true), 1);
  ASSERT_EQ(SetRecipientPending(name, "+447700900123"), 1);
  EXPECT_EQ(GetRecipientStatus("/" + name + ".mms", "+447700900123"), "Pending");
  EXPECT_FALSE(IsRecipientNoLongerPending("+447700900123", name));

  EXPECT_EQ(SetRecipientDelivered(name, "+447700900123"), 1);
  EXPECT_EQ(SetRecipientDelivered(name, "+447700900123"), 0);
  EXPECT_EQ(SetRecipientDelivered(name, "+447700900999"), -1);
  EXPECT_EQ(SetRecipientDelivered("20000101/00/DEADBEEF", "+447700900123"), -1);
  EXPECT_EQ(GetRecipientStatus(name, "+447700900123"), "Delivrd");
  EXPECT_TRUE(IsRecipientNoLongerPending("+447700900123", name));
  // A recipient the record does not list also counts as no longer pending, so a true result is no
  // proof of delivery.
  EXPECT_TRUE(IsRecipientNoLongerPending("+447700900999", name));

  const std::string text = ReadTextFile(GetStoredMessageRecordPath(name));
  // The sender was passed with /TYPE=PLMN; the line break right after the number shows that the
  // suffix is not stored.
  EXPECT_NE(text.find("Sender=+447700900001\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("DeliveryNotification=Yes\r\n"), std::string::npos) << text;
  // Matches the section header and the key as one piece, which also proves that no Pending line
  // was left in front of the new state.
  EXPECT_NE(text.find("[Recipient Status]\r\n+447700900123=Delivrd\r\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("OriginalMessageID"), std::string::npos) << "empty ids are not written";
}

TEST(MessageStore, ConcurrentFetchesOfOneRecipientCountOnce) {
  std::string name;
  ASSERT_EQ(CreateStoredMessageName(name), 1);
  // Setting a recipient is enough to start a record; no message info has to be written first.
  ASSERT_EQ(SetRecipientPending(name, "+15550001"), 1);
  std::atomic<int> moved{0};
  std::vector<std::thread> threads;
  // The comparison is evaluated before the addition, so a thread adds 1 only when its own call
  // made the change. Results of 0 or -1 add nothing, and eight racing calls must sum to 1.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { moved += SetRecipientDelivered(name, "+15550001") == 1; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(moved.load(), 1);
}

// Recipients become keys in an INI file, where an equals sign ends the key, a bracket opens a
// section, a line break starts a new entry and a semicolon begins a comment. They must come back
// unchanged, so they are escaped, while a value such as the sender is flattened instead.
TEST(MessageStore, KeysThatWouldBreakTheRecordAreEscapedAndRoundTrip) {
  std::string name;
  ASSERT_EQ(CreateStoredMessageName(name), 1);
  const std::vector<std::string> recipients = {"a=b@example.com", "[Message]", "x\r\nSender=evil",
                                               ";comment",        "50%",       " padded "};
  for (const auto& r : recipients) ASSERT_EQ(SetRecipientPending(name, r), 1) << r;
  // Written after the recipients on purpose: the checks below also show that storing the message
  // info keeps recipient lines already there.
  ASSERT_EQ(WriteStoredMessageInfo(name, "me\r\n[Recipient Status]", "s", "", "", "", false), 1);
  for (const auto& r : recipients) EXPECT_EQ(GetRecipientStatus(name, r), "Pending") << r;
  // The equals sign is character 0x3D, hence %3D. The plus sign of a phone number is left alone,
  // so ordinary keys stay readable.
  EXPECT_EQ(RecordKey("a=b"), "a%3Db");
  EXPECT_EQ(RecordKey("+447700900123"), "+447700900123");
  const std::string text = ReadTextFile(GetStoredMessageRecordPath(name));
  EXPECT_EQ(text.find("\r\nSender=evil"), std::string::npos) << text;
  // Carriage return and line feed each turn into one blank, which gives the two blanks here.
  // Unlike a key, a value does not get its line breaks back.
  EXPECT_EQ(GetStoredMessageValue(name, "Sender"), "me  [Recipient Status]");
  // Exactly two sections: nothing the keys or values held opened a third.
  size_t sections = 0;
  // Counts headers that follow a line break. One at the very start of the file has none before it,
  // so the check below adds it separately.
  for (size_t at = text.find("\n["); at != std::string::npos; at = text.find("\n[", at + 1))
    ++sections;
  EXPECT_EQ(sections + (text.rfind("[", 0) == 0 ? 1 : 0), 2u) << text;
}

// Each call changes one key of a shared file, so two unguarded writers could each save a copy
// lacking the other's key. The key ranges, +15551000 to +15551039 and +15552000 to +15552039, do
// not overlap, so all 80 must be present at the end.
TEST(MessageStore, TwoThreadsWritingOneRecordLoseNoKey) {
  std::string name;
  ASSERT_EQ(CreateStoredMessageName(name), 1);
  ASSERT_EQ(WriteStoredMessageInfo(name, "+15550000", "Both", "", "", "", false), 1);
  // Return values are ignored here; a failed or lost write shows up as a missing Pending once both
  // threads are done.
  auto writer = [&](int base) {
    for (int i = 0; i < 40; ++i) SetRecipientPending(name, "+1555" + std::to_string(base + i));
  };
  std::thread a(writer, 1000), b(writer, 2000);
  a.join();
  b.join();
  for (int base : {1000, 2000})
    for (int i = 0; i < 40; ++i)
      EXPECT_EQ(GetRecipientStatus(name, "+1555" + std::to_string(base + i)), "Pending") << i;
  EXPECT_EQ(GetStoredMessageValue(name, "Subject"), "Both");
}

TEST(MessageStore, KilledWriterLeavesTheOldRecordOrTheNewNeverHalf) {
  std::string name;
  ASSERT_EQ(CreateStoredMessageName(name), 1);
  ASSERT_EQ(WriteStoredMessageInfo(name, "+15550000", "Kill", "", "", "", false), 1);
  // Long keys make the record grow by about 3 KB with each write, so there is more to write and a
  // better chance that the kill lands in the middle of it.
  const std::string big(3000, 'x');
  for (int round = 0; round < 5; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child loops until it is killed and so never runs on into the parent's checks. The
      // round number times 100000 keeps its keys apart from those of earlier rounds, and i % 7
      // varies the key length.
      for (int i = 0;; ++i)
        SetRecipientPending(name, "+1666" + std::to_string(round * 100000 + i) + big.substr(i % 7));
    }
    // Waits 30, 37, 44, 51 and 58 ms over the five rounds, so the kills fall at different points
    // of the child's work.
    usleep(30000 + round * 7000);
    kill(child, SIGKILL);
    int status = 0;
    // The child must be gone before the record is read; otherwise the checks could race with a
    // write still under way.
    waitpid(child, &status, 0);
    // Sender and Subject were written before the first fork, so losing either would mean that a
    // killed write damaged older content.
    EXPECT_EQ(GetStoredMessageValue(name, "Sender"), "+15550000");
    EXPECT_EQ(GetStoredMessageValue(name, "Subject"), "Kill");
    const std::string text = ReadTextFile(GetStoredMessageRecordPath(name));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << "the record ends on a whole line";
  }
}

TEST(MessageStore, MmsVersionOfARecipient) {
  std::string name;
  ASSERT_EQ(CreateStoredMessageName(name), 1);
  const std::string path = GetStoredMessageRecordPath(name);
  // Set apart from 1.0 (0x90), so that the fallback for unusable text and the result for a missing
  // line can be told from each other.
  gRelaySettings.defaultMMSVersion = 0x92;
  struct Case {
    const char* line;
    // The byte is 0x80 plus the major number times 16 plus the minor: 1.2 gives 0x80 + 0x10 + 0x02
    // = 0x92. 2.0 and junk are not taken as versions and yield the default set above, which
    // happens to be the same byte.
    uint8_t version;
  } cases[] = {{"1.0", 0x90}, {"1.1", 0x91}, {"1.2", 0x92},
               {"1.3", 0x93}, {"2.0", 0x92}, {"junk", 0x92}};
  for (const Case& c : cases) {
    ASSERT_EQ(IniFileWriteProfileString(path.c_str(), "Recipient MMS Version", "+1", c.line), 1);
    EXPECT_EQ(GetRecipientMmsVersion(name, "+1"), c.version) << c.line;
  }
  EXPECT_EQ(GetRecipientMmsVersion(name, "+2"), 0x90) << "a missing line is 1.0, not the default";
  // The settings are global to the process, so 0x90 is set again for the tests that follow.
  gRelaySettings.defaultMMSVersion = 0x90;
}

// An id counts as this relay's only when the part after the @ is its own host name. The part
// before it is then used as a record name, so it has to pass the same name check as elsewhere.
// Whatever fails gives an empty string.
TEST(MessageStore, OriginalMessageIdOnlyForThisRelaysIds) {
  std::string name;
  ASSERT_EQ(CreateStoredMessageName(name), 1);
  ASSERT_EQ(WriteStoredMessageInfo(name, "VASP:app", "s", "orig-77", "", "", false), 1);
  const std::string host = GetRelayHostName();
  EXPECT_EQ(GetOriginalMessageID(name + "@" + host), "orig-77");
  EXPECT_EQ(GetOriginalMessageID(name + "@other.example"), "");
  EXPECT_EQ(GetOriginalMessageID(name), "");
  EXPECT_EQ(GetOriginalMessageID("../../x@" + host), "");
}

TEST(MessageStore, WebCopiesStayInsideTheirDirectory) {
  // The number is padded to four digits and split in two, and the recipient adds its last six
  // characters: 1234 gives 12/34 and 900123.
  EXPECT_EQ(MakeWebCopyName(1234, "+447700900123"), "12/34/900123");
  // 7 becomes 0007, and a recipient shorter than six characters is used whole, plus sign included.
  EXPECT_EQ(MakeWebCopyName(7, "+4412"), "00/07/+4412");
  // The last six characters are /../.. and each slash and dot becomes an underscore, so the
  // recipient cannot add a path step.
  EXPECT_EQ(MakeWebCopyName(5, "a/../.."), "00/05/______");
  const std::string name = MakeWebCopyName(4321, "+15551234567");
  ASSERT_EQ(WriteWebMessageInfo(name, "+1/TYPE=PLMN", "+15551234567/TYPE=SMSP", "Hi", "", true), 1);
  const std::string text = ReadTextFile(GetWebCopyRecordPath(name));
  EXPECT_NE(text.find("Recipient=+15551234567\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Status=Pending\r\n"), std::string::npos) << text;
  EXPECT_EQ(SetWebCopyDelivered(name), 1);
  EXPECT_EQ(SetWebCopyDelivered(name), 0);
  // Web copies follow the 1, 0, -1 convention of SetRecipientDelivered, with -1 for a copy that
  // does not exist.
  EXPECT_EQ(SetWebCopyDelivered("99/99/none"), -1);
}

TEST(MessageStore, DaysSinceEpochCountsLeapYearsByTheGregorianRule) {
  EXPECT_EQ(DaysSinceEpoch(1970, 1, 1), 0);
  // From 28 February to 1 March is two days when the 29th exists and one when it does not. The
  // years 2000 and 2100 separate the 400-year rule from the 100-year rule.
  EXPECT_EQ(DaysSinceEpoch(2000, 3, 1) - DaysSinceEpoch(2000, 2, 28), 2);  // 2000 is leap
  EXPECT_EQ(DaysSinceEpoch(2100, 3, 1) - DaysSinceEpoch(2100, 2, 28), 1);  // 2100 is not
  // 56 years of 365 days plus 14 leap days make 20454 up to 1 January 2026, and 351 more days
  // reach 18 December: 20805.
  EXPECT_EQ(DaysSinceEpoch(2026, 12, 18), 20805);
  EXPECT_EQ(FormatTimeStamp14(2026, 1, 2, 3, 4, 5), "20260102030405");
}

}  // namespace

// --- Bookkeeping after a fetch, against a python3 accounting service -------

#include <filesystem>

#include "core/base/settings_keys.h"
#include "core/queue/alerts.h"
#include "platform/file_names.h"
#include "relay/core/outbound_routing_testing.h"
#include "relay/core/relay_accounting.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/scripted_http_service.h"

namespace {

// Callers append names straight to the result, so it has to end in a separator.
std::string Home() {
  return HaldenDirectory(GetProgramDataDirectory);
}

// A directory that does not exist gives an empty list instead of an exception. The tests depend on
// this, because SetUp removes the directories and a test may expect no report at all. The order of
// the files is unspecified.
std::vector<std::string> RfcFiles(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored))
    if (entry.path().extension() == ".RFC") files.push_back(entry.path().string());
  return files;
}

// Gives each test empty report directories and a running accounting service whose log shows which
// requests were sent. Tests change the answer with Reply, and it applies to the requests that come
// after.
class Retrieval : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HavePythonHttpServer()) SKIP_WITHOUT_PEER("python3");
    NameSettingsFiles();
    // Tests count the files in these directories, so reports from an earlier test would spoil the
    // numbers.
    std::filesystem::remove_all(Home() + "MIRELIN");
    std::filesystem::remove_all(GetMirelOutDirectory());
    ASSERT_NO_FATAL_FAILURE(StartScriptedHttpService(Home() + "acct", "OK", service_));
    gRelaySettings.mmsAccountingURL = service_.Url() + "/a";
  }
  void TearDown() override {
    // The address lives in the global settings and would otherwise outlast the service it points
    // to.
    gRelaySettings.mmsAccountingURL.clear();
    StopScriptedHttpService(service_);
  }
  void Reply(const std::string& body) { service_.Reply(body); }
  std::string Log() { return service_.Log(); }
  // Uses EXPECT because the ASSERT macros return without a value and so do not compile in a
  // function that returns a string. The 321 bytes written as the message are what the accounting
  // request later gives as Size=321.
  std::string Stored(const std::string& sender, bool report) {
    std::string name;
    EXPECT_EQ(CreateStoredMessageName(name), 1);
    EXPECT_EQ(WriteStoredMessageInfo(name, sender, "Hi there", "orig-1", "", "", report), 1);
    EXPECT_EQ(SetRecipientPending(name, "+15550001"), 1);
    std::ofstream(GetMMSDataDir() + name + ".MMS", std::ios::binary) << std::string(321, 'm');
    return name;
  }
  ScriptedHttpService service_;
};

TEST_F(Retrieval, TheFirstFetchCountsNotifiesAndReportsTheSecondDoesNothing) {
  const std::string name = Stored("+15559999/TYPE=PLMN", true);
  std::string sender;
  MarkMessageRetrieved("/" + name + ".mms", "+15550001", sender, nullptr);
  EXPECT_EQ(sender, "+15559999");
  EXPECT_EQ(GetRecipientStatus(name, "+15550001"), "Delivrd");
  const std::vector<std::string> reports = RfcFiles(Home() + "MIRELIN");
  ASSERT_EQ(reports.size(), 1u);
  const std::string mail = ReadTextFile(reports[0]);
  // Position 0 is required, so these headers must open the file in exactly this order.
  EXPECT_EQ(
      mail.find("X-Mms-3GPP-MMS-Version: 5.3.0\r\nX-Mms-Message-Type: MM4_delivery_report.REQ\r\n"
                "X-MIREL-RCPT-TO: +15559999\r\nTo: +15559999@unknown\r\n"),
      0u)
      << mail;
  // A separate mail parser reads the report, so its headers and body are judged as a mail reader
  // would see them and not just as matching text.
  const std::string parsed =
      PythonOutput(std::string(QUOR_SOURCE_DIR) + "/testing/data/parse_mail.py", {reports[0]});
  EXPECT_NE(parsed.find("FROM=+15550001\n"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("SUBJECT=Delivered: Hi there\n"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("DEFECTS=0\n"), std::string::npos) << parsed;
  EXPECT_NE(
      parsed.find("BODY=The MMS message that you sent to \"+15550001\" with subject \"Hi there\""),
      std::string::npos)
      << parsed;
  std::string log = Log();
  // The plus sign travels as %2B, since a bare plus in a query string stands for a blank.
  EXPECT_NE(log.find("/a?Type=MMSRetrieve&From=%2B15559999&To=%2B15550001&MessageID=" + name +
                     "&Size=321"),
            std::string::npos)
      << log;
  EXPECT_NE(
      log.find("/a?PreAuth=Yes&Type=MMSDeliveryReport&From=%2B15550001&To=%2B15559999&MsgCount=1"),
      std::string::npos)
      << log;
  // The notice carries the sender's own id, orig-1, while the retrieve request above carries the
  // store's name for the message.
  EXPECT_NE(log.find("/a?Type=MMSDeliveryReport&From=%2B15550001&To=%2B15559999&MessageID=orig-1"),
            std::string::npos)
      << log;

  // The log only grows, so an equal length after the second call means that no request was added,
  // not even a permission query.
  const size_t before = Log().size();
  MarkMessageRetrieved(name + ".MMS", "+15550001", sender, nullptr);
  EXPECT_EQ(Log().size(), before) << "a second fetch sends nothing";
  EXPECT_EQ(RfcFiles(Home() + "MIRELIN").size(), 1u);
}

// The sender's address decides the way: a phone number's report goes to MIRELIN with an
// X-MIREL-RCPT-TO line, a mail address's report to the outbound directory without one.
TEST_F(Retrieval, AnEMailSendersReportGoesToTheOutboundMail) {
  const std::string name = Stored("bob@example.com", true);
  std::string sender;
  MarkMessageRetrieved(name + ".mms", "+15550001", sender, nullptr);
  const std::vector<std::string> reports = RfcFiles(GetMirelOutDirectory());
  ASSERT_EQ(reports.size(), 1u);
  const std::string mail = ReadTextFile(reports[0]);
  EXPECT_EQ(mail.find("X-MIREL-RCPT-TO"), std::string::npos) << mail;
  EXPECT_NE(mail.find("\r\nTo: bob@example.com\r\n"), std::string::npos) << mail;
  EXPECT_TRUE(RfcFiles(Home() + "MIRELIN").empty());
}

TEST_F(Retrieval, RefusedOrUnwantedReportsAndUnknownRecipients) {
  Reply("PreAuth=Deny");
  const std::string refused = Stored("+15559999", true);
  std::string sender;
  MarkMessageRetrieved(refused + ".mms", "+15550001", sender, nullptr);
  EXPECT_EQ(GetRecipientStatus(refused, "+15550001"), "Delivrd") << "delivered all the same";
  EXPECT_TRUE(RfcFiles(Home() + "MIRELIN").empty());
  // The question mark matters: the permission query has PreAuth=Yes first and Type after an
  // ampersand, so it does not match and only a real notice would.
  EXPECT_EQ(Log().find("?Type=MMSDeliveryReport&"), std::string::npos) << "no notice";

  Reply("OK");
  std::ofstream(Home() + "MIREL.INI") << "[Outbound MMS Routing]\r\nBlockMessage=+1666*\r\n";
  // Has to follow the write above, so that the new routing lines are the ones consulted in the
  // loop.
  ExpireOutboundRoutingCheckForTests();
  // The routing rule must stop the report on its own, both with a service that answers OK and with
  // no service set.
  for (bool withService : {true, false}) {
    if (!withService) gRelaySettings.mmsAccountingURL.clear();
    const std::string denied = Stored("+16660000", true);
    MarkMessageRetrieved(denied + ".mms", "+15550001", sender, nullptr);
    EXPECT_TRUE(RfcFiles(Home() + "MIRELIN").empty()) << "a sender routed to DENY gets no report";
  }
  // The second pass of the loop cleared the address, and the checks below need the requests in the
  // log again.
  gRelaySettings.mmsAccountingURL = service_.Url() + "/a";
  const std::string quiet = Stored("+15559999", false);
  MarkMessageRetrieved(quiet + ".mms", "+15550001", sender, nullptr);
  EXPECT_TRUE(RfcFiles(Home() + "MIRELIN").empty());

  // A recipient the record does not list is still accounted for, but the request has no From. The
  // same holds below for a message with no record.
  MarkMessageRetrieved(quiet + ".mms", "+15550077", sender, nullptr);
  EXPECT_NE(Log().find("/a?Type=MMSRetrieve&To=%2B15550077&MessageID=" + quiet), std::string::npos)
      << Log();
  MarkMessageRetrieved("20000101/00/DEADBEEF.mms", "+15550001", sender, nullptr);
  EXPECT_NE(Log().find("/a?Type=MMSRetrieve&To=%2B15550001&MessageID=20000101/00/DEADBEEF"),
            std::string::npos)
      << Log();
}

TEST_F(Retrieval, AWebViewReplyNeedsAListedRecipientAndASender) {
  const std::string name = Stored("+15559999", false);
  EXPECT_TRUE(SendWebViewReply(name, "+15550001", "Thanks!"));
  const std::vector<std::string> replies = RfcFiles(Home() + "MIRELIN");
  ASSERT_EQ(replies.size(), 1u);
  // 49 is the length of the expected text: 26 characters for the first header, 2 for its line
  // break and 21 for the To line.
  EXPECT_EQ(ReadTextFile(replies[0]).substr(0, 49),
            "X-MIREL-RCPT-TO: +15559999\r\nTo: +15559999@unknown")
      << ReadTextFile(replies[0]);
  EXPECT_FALSE(SendWebViewReply(name, "+15550002", "Not mine"));
  std::string anonymous;
  // This record gets a recipient but no message info, so it has no sender and the reply has
  // nowhere to go.
  ASSERT_EQ(CreateStoredMessageName(anonymous), 1);
  ASSERT_EQ(SetRecipientPending(anonymous, "+15550001"), 1);
  EXPECT_FALSE(SendWebViewReply(anonymous, "+15550001", "To nobody"));
}

}  // namespace

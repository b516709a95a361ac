// The relay's housekeeping on a fake clock: retention by whole days,
// re-sent notifications (read back by tshark's SMPP, WSP and MMS
// dissectors), the conversion of undelivered messages to SMS through a
// stand-in for the gateway's web send, expiry reports, link expiry.
#include "relay/core/housekeeping.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/settings_keys.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_file.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"
#include "relay/core/delivery_engine.h"
#include "relay/core/handset_notifications.h"
#include "relay/core/message_store.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_settings.h"
#include "testing/fake_clock.h"
#include "testing/pcap_file.h"
#include "testing/peers.h"
#include "testing/push_sms_pcap.h"
#include "testing/queued_files.h"
#include "testing/scripted_http_service.h"
#include "testing/test_files.h"
#include "testing/test_home.h"
#include "testing/tshark_capture.h"
#include "testing/udp_pcap.h"

namespace {

// Registered during static initialisation, before main runs the tests. GoogleTest owns and deletes
// the environment.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("housekeep"));

using Bytes = std::vector<unsigned char>;
namespace fs = std::filesystem;

std::string Home() {
  return HaldenDirectory(GetProgramDataDirectory);
}

// Appends the text and the zero byte that ends it, so a text must not hold a zero of its own.
void AppendText(Bytes& pdu, const std::string& text) {
  pdu.insert(pdu.end(), text.begin(), text.end());
  pdu.push_back(0);
}

// Builds a small message in which only the subject varies. The recipient inside stays
// +447700900123 even when a test delivers to another number, so the handset actually served comes
// from the recipient list passed beside the PDU.
Bytes SendReq(const std::string& subject) {
  Bytes pdu = {0x8C, 0x80, 0x98};
  AppendText(pdu, "T1");
  pdu.insert(pdu.end(), {0x8D, 0x90, 0x89, 0x01, 0x81, 0x97});
  AppendText(pdu, "+447700900123/TYPE=PLMN");
  pdu.push_back(0x96);
  AppendText(pdu, subject);
  pdu.insert(pdu.end(), {0x84, 0xA3, 0x00});
  return pdu;
}

LocalTime At(time_t t) {
  return ToLocalTime(t);
}

// A missing key and an empty value both come back as "", so a comparison with "" means "not set"
// in either case. The buffer has room for 255 characters and the terminator.
std::string RecordValue(const std::string& store, const char* section, const char* key) {
  char buffer[256] = "";
  IniFileGetProfileString(GetStoredMessageRecordPath(store).c_str(), section, key, "", buffer,
                          sizeof buffer);
  return buffer;
}

class Housekeeping : public ::testing::Test {
 protected:
  void SetUp() override {
    NameSettingsFiles();
    // The tests share one home directory, and the housekeeping passes scan whole directories, so
    // messages left by an earlier test would change the counts of the next.
    for (const char* dir : {"Q", "MIRELDATA", "MMSSMS", "VASPQ", "VASPOUT", "MIRELOUT"})
      fs::remove_all(Home() + dir);
    start_ = time(nullptr);
    // The fake clock starts at the real time because the files the tests create get their times
    // from the real one. Moving only the fake clock forward then makes those files look old.
    gFakeNow = At(start_);
    SetClockForTests(FakeNow);
    // These settings are process-wide and one test changes them, so they are set afresh for each
    // test instead of being restored afterwards.
    gRelaySettings.webPort = 8080;
    gRelaySettings.nokia3510Compatible = 0;
    gRelaySettings.shortMMSNotification = 1;
    Settings("");
  }
  // The clock and the report writer are global hooks. Left in place, they would carry over into
  // whichever test runs next.
  void TearDown() override {
    SetClockForTests(nullptr);
    SetDeliveryReportWriter(nullptr);
  }

  // [MIREL] of "MIREL.INI": the host name and `lines` ("Key=value\r\n"...).
  void Settings(const std::string& lines) {
    // Each call replaces the whole file, so keys from an earlier call are gone and their defaults
    // apply again.
    std::ofstream(Home() + "MIREL.INI") << "[MIREL]\r\nHostName=mms.example\r\n" << lines;
  }
  // Moves on from the current fake time, not from start_, so successive calls add up. Going
  // through time_t carries the minutes over hours, days and months.
  void MinutesLater(int minutes) { gFakeNow = At(FromLocalTime(gFakeNow) + minutes * 60); }

  // A message to one handset, stored and notified now (the fake clock's).
  std::string Deliver(const std::string& recipient, const std::string& subject = "Hi",
                      const char* sender = "+447700900001") {
    MmsRecipientList recipients = {"TO: " + recipient + "/TYPE=PLMN"};
    std::string store;
    // EXPECT rather than ASSERT, because a function that returns a value cannot use the ASSERT
    // macros. After a failure the test therefore goes on with whatever name it has.
    EXPECT_EQ(CreateStoredMessageName(store), 1);
    const Bytes pdu = SendReq(subject);
    EXPECT_EQ(
        DeliverMMSMessage(recipients, 1, sender, sender, "", "10.0.0.7", "test", 0x1234ABCD, store,
                          "", false, pdu.data(), pdu.size(), nullptr, nullptr, "", nullptr),
        kDeliveryAccepted);
    return store;
  }

  time_t start_ = 0;
};

// --- Retention -------------------------------------------------------------

TEST_F(Housekeeping, StoreDaysGoOnceTheirRetentionHasPassedCountedInWholeDays) {
  struct Case {
    LocalTime today;
    const char* day;
    const char* retain;  // DataRetainDays, "" for the default
    bool kept;
  };
  // A day goes once its date plus the retention lies before today. For 20251220, 30 days on is 19
  // January, before the 20th, so it goes; 20251221 reaches the 20th itself and stays. With the
  // default, 28 February is day 59 of 2025, and 59 + 30 = 89 is 30 March: kept on that day, gone
  // on the next.
  const Case cases[] = {
      {Day(2026, 2, 15), "20260116", "30", true},  // 16 + 30 = 46: not before 15 February
      {Day(2026, 2, 15), "20260115", "30", false},
      {Day(2026, 1, 20), "20251220", "30", false},  // across the turn of the year
      {Day(2026, 1, 20), "20251221", "30", true},
      // Two years back: a rule that adds one year only would keep it.
      {Day(2026, 1, 10), "20241220", "30", false},
      {Day(2025, 3, 30), "20250228", "", true},  // the default: 30 days
      {Day(2025, 3, 31), "20250228", "", false},
      {Day(2100, 3, 2), "21000130", "30", false},  // 2100 has no 29 February
      {Day(2026, 2, 15), "20261301", "1", true},   // no such month: never judged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.day) + " retain " + c.retain);
    const std::string day = GetMMSDataDir() + c.day;
    fs::create_directories(day + "/04");
    // A file two levels down makes sure that the purge removes a full tree and not just an empty
    // directory.
    std::ofstream(day + "/04/0A1B2C3D.MMS") << "x";
    Settings(std::string("DataRetainDays=") + c.retain + "\r\n");
    gFakeNow = c.today;
    PurgeMessageStore();
    EXPECT_EQ(fs::exists(day), c.kept);
    // Clears away a day that was rightly kept, so that the next case starts with an empty store.
    fs::remove_all(day);
  }
}

TEST_F(Housekeeping, RelayLogsAreJudgedByTheDateInTheirName) {
  const std::string dir = HaldenDirectory(GetMirelLogDirectory);
  fs::create_directories(dir);
  // All five files are created just now, so only the date in the name can make one old. The prefix
  // matches in either case, while a name with an incomplete date or another prefix is left alone.
  const char* logs[] = {"MIREL-20250101.LOG", "MIREL-20250102.LOG", "mirel-20240101.log",
                        "MIREL-2025.LOG", "OTHER-20240101.LOG"};
  for (const char* log : logs) std::ofstream(dir + log) << "x";
  // 2 April is day 31 + 28 + 31 + 2 = 92. The log of 2 January reaches 2 + 90 = 92, which is not
  // before today, so it stays.
  gFakeNow = Day(2025, 4, 2);  // 1 + 90 = 91 < 92
  PurgeRelayLogs();
  EXPECT_FALSE(fs::exists(dir + "MIREL-20250101.LOG"));
  EXPECT_TRUE(fs::exists(dir + "MIREL-20250102.LOG"));
  EXPECT_FALSE(fs::exists(dir + "mirel-20240101.log"));
  EXPECT_TRUE(fs::exists(dir + "MIREL-2025.LOG"));
  EXPECT_TRUE(fs::exists(dir + "OTHER-20240101.LOG"));
  // SetUp does not clear the log directory, so the test takes its own files away.
  for (const char* log : logs) fs::remove(dir + log);
}

// The web copies take the store's key with a default of their own, age by
// creation (or a later write), and the page template beside them stays.
TEST_F(Housekeeping, WebCopiesOlderThanTheirRetentionGoAndTheTemplateStays) {
  const std::string base = GetMmsSmsDataDir();
  fs::create_directories(base + "01/23");
  const std::string old = base + "01/23/123456.INI";
  const std::string rewritten = base + "01/23/654321.INI";
  std::ofstream(base + "template.wml") << "x";
  std::ofstream(old) << "x";
  std::ofstream(rewritten) << "x";
  // At day 16 this copy counts as 6 days old, within the default of 15, while the untouched one is
  // 16 days old. With 30 days set, neither is due.
  ASSERT_EQ(SetFileTimes(rewritten, start_ + 10 * 86400), 1);
  gFakeNow = At(start_ + 16 * 86400);
  Settings("DataRetainDays=30\r\n");
  PurgeMmsSmsData();
  EXPECT_TRUE(fs::exists(old));
  Settings("");  // 15 days for the copies
  PurgeMmsSmsData();
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(rewritten));
  EXPECT_TRUE(fs::exists(base + "template.wml"));
}

// A ".INI" alone is a pair whose writer died -- or one still writing its
// ".MMS": only an hour-old one goes.
TEST_F(Housekeeping, OnlyAnHourOldVaspQueueRecordWithoutItsMessageIsPurged) {
  const std::string dir = GetVASPQueueDir();
  for (const char* name : {"00000001.INI", "00000001.MMS", "00000002.INI", "00000003.INI"})
    std::ofstream(dir + name) << "x";
  fs::create_directories(dir + "0001");
  // This record is old enough and has no message beside it, so only its place in a subdirectory
  // can save it.
  std::ofstream(dir + "0001/00000004.INI") << "x";
  // The pass runs at start_ + 7140 seconds. Records 1 and 2 are then nearly two hours old, and
  // record 1 is saved by its ".MMS". Record 3 carries a time 60 seconds ahead of the clock, so it
  // counts as fresh and stays.
  ASSERT_EQ(SetFileTimes(dir + "00000003.INI", start_ + 7200), 1);
  gFakeNow = At(start_ + 7200 - 60);
  PurgeVaspQueueOrphans();
  EXPECT_TRUE(fs::exists(dir + "00000001.INI"));
  EXPECT_FALSE(fs::exists(dir + "00000002.INI"));
  EXPECT_TRUE(fs::exists(dir + "00000003.INI"));
  EXPECT_TRUE(fs::exists(dir + "0001/00000004.INI"));  // buckets are not visited
}

// --- Notification retries -----------------------------------------------------

// What tshark reads of a re-sent push SMS.
void ExpectNotificationFor(const QueuedFile& file, const std::string& store) {
  const std::string pcap = Home() + "resent.pcap";
  ASSERT_TRUE(
      WritePcapFile(pcap, kPcapLinkTypeUpperPdu,
                    {ExportedPduRecord("smpp", SubmitSm(1, file.msg->UDH, file.msg->Data))}));
  const std::vector<std::vector<TsharkField>> packets = TsharkPdmlFields(pcap);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(FieldShow(packets[0], "gsm_sms.destination_port"), "2948");
  EXPECT_EQ(FieldShow(packets[0], "mmse.message_type"), "0x82");
  EXPECT_EQ(FieldShow(packets[0], "mmse.content_location"),
            BuildContentLocation("mms.example", 8080, store, "+447700900123", false));
}

TEST_F(Housekeeping, AnUnfetchedMessageIsNotifiedAgainAtGrowingIntervalsUpToTheAttempts) {
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  Settings("NotifyRetryAttempts=3\r\n");
  const std::string store = Deliver("+447700900123");
  const std::string fetched = Deliver("+447700900124");
  ASSERT_EQ(SetRecipientDelivered(fetched, "+447700900124"), 1);
  // Drops the notifications sent at delivery, so the counts below are of retries alone.
  fs::remove_all(GetQueueRootDir());
  // Due 15, then 30, then 45 minutes after the previous attempt.
  const struct {
    int minutes;
    // Files expected in the queue after the pass. The waits run 14 (too early), 16 (first retry),
    // then 29 and 31 from that retry (second), then 44 and 46 (third). After another 1000 minutes
    // the limit of three attempts still holds.
    size_t files;
  } steps[] = {{14, 0}, {2, 1}, {29, 1}, {2, 2}, {44, 2}, {2, 3}, {1000, 3}};
  for (const auto& step : steps) {
    MinutesLater(step.minutes);
    RetryMmsNotifications();
    EXPECT_EQ(ReadQueuedFiles(GetQueueRootDir()).size(), step.files) << step.minutes;
  }
  EXPECT_EQ(RecordValue(store, "Retry", "RetryCount"), "3");
  // Using up the attempts does not mark the record as scanned. The conversion to SMS sets the same
  // mark, so a message that ran out of retries is not closed by that alone.
  EXPECT_EQ(RecordValue(store, "UndeliveredScan", "Scanned"), "");
  // The message every recipient fetched is done with and got nothing.
  EXPECT_EQ(RecordValue(fetched, "UndeliveredScan", "Scanned"), "Yes");
  EXPECT_EQ(RecordValue(fetched, "Retry", "RetryCount"), "");

  const std::vector<QueuedFile> files = ReadQueuedFiles(GetQueueRootDir());
  ASSERT_FALSE(files.empty());
  for (const QueuedFile& file : files) {
    EXPECT_STREQ(file.msg->PhoneNumber, "+447700900123");
    EXPECT_STREQ(file.msg->SubmitUser, "localsystem-mirel");
    EXPECT_EQ(file.text.find("SubmittedBy"), std::string::npos) << file.text;
    EXPECT_EQ(file.msg->Binary, 1);
  }
  ExpectNotificationFor(files[0], store);
}

// A long notification goes again in segments of the reference it first
// went with: segments still waiting are replaced, never doubled.
TEST_F(Housekeeping, AResentLongNotificationReplacesItsWaitingSegments) {
  // The long form of the notification and a subject of 200 characters force more than one segment,
  // which the size check below confirms.
  gRelaySettings.shortMMSNotification = 0;
  Settings("NotifyRetryAttempts=1\r\n");
  Deliver("+447700900123", std::string(200, 'S'));
  std::vector<QueuedFile> first = ReadQueuedFiles(GetQueueRootDir(), true);
  ASSERT_GE(first.size(), 2u);
  // Leaves only the first segment waiting, as if the others had already gone out. The retry must
  // overwrite that one and put back the rest under their old names.
  for (size_t n = 1; n < first.size(); ++n) fs::remove(GetQueueRootDir() + first[n].path);
  MinutesLater(16);
  RetryMmsNotifications();
  const std::vector<QueuedFile> again = ReadQueuedFiles(GetQueueRootDir(), true);
  ASSERT_EQ(again.size(), first.size());
  for (size_t n = 0; n < again.size(); ++n) {
    // Equal paths and an equal count together show replacement: a new reference would have changed
    // the header and could have left the old segment beside the new ones.
    EXPECT_EQ(again[n].path, first[n].path);
    EXPECT_STREQ(again[n].msg->UDH, first[n].msg->UDH);
    EXPECT_STREQ(again[n].msg->Data, first[n].msg->Data);
  }
}

// --- Conversion to SMS ---------------------------------------------------------

// A message undelivered past its limit goes to the SMS connection, whose
// copy the gateway's web send takes as an SMS with the copy's link.  A
// conversion the gateway refused is tried again, not marked done.
TEST_F(Housekeeping, AnUndeliveredMessageBecomesAnSmsWithALinkOnceItsConversionSucceeds) {
  if (!HavePythonHttpServer()) SKIP_WITHOUT_PEER("python3");
  ScriptedHttpService gateway;
  ASSERT_NO_FATAL_FAILURE(StartScriptedHttpService(Home() + "gateway", "OK", gateway));
  // Rewrites the gateway settings with the given password. An empty one makes the web send fail
  // without a request, which is how the test produces a failed conversion.
  auto tolva = [&](const char* password) {
    std::ofstream(Home() + "TOLVA.INI")
        << "[TOLVA]\r\nWebPort=" << gateway.peer.port
        << "\r\nIPAddress=127.0.0.1\r\nLocalSystemPassword=" << password << "\r\n";
  };
  // UndeliverableRouteToSMS below names this directory, and Protocol=SMS makes the connection send
  // its copy as a text with a link under ServerURL.
  fs::create_directories(GetVaspConfigDir() + "VASPOUT/mmssms");
  std::ofstream(GetVaspConfigDir() + "VASPOUT/mmssms/VASP.INI")
      << "[VASP]\r\nProtocol=SMS\r\n[MMSSMS]\r\nServerURL=http://mms.example/sms\r\n";
  // The pattern ends in a star, so it matches by prefix: +447700900999 begins with +4477009009 and
  // is blocked, while the default sender +447700900001 is not.
  Settings("UndeliverableRouteToSMS=mmssms\r\nUndeliverableRouteToSMSBlockSender=+4477009009*\r\n");
  const std::string store = Deliver("+447700900123");
  const std::string blocked = Deliver("+447700900124", "Hi", "+447700900999");

  tolva("pw");
  // No limit is configured, so the default applies. Nothing happens at 119 minutes, and the pass
  // at 121 is the first to act.
  MinutesLater(119);
  ConvertUndeliveredMessagesToSMS();
  EXPECT_EQ(gateway.Log(), "");

  tolva("");  // the copy's code SMS cannot be sent
  MinutesLater(2);
  ConvertUndeliveredMessagesToSMS();
  EXPECT_EQ(RecordValue(store, "UndeliveredScan", "Scanned"), "");
  // A blocked sender's message is marked at once, since trying it again would change nothing. The
  // failed one stays unmarked so that the next pass picks it up.
  EXPECT_EQ(RecordValue(blocked, "UndeliveredScan", "Scanned"), "Yes");

  tolva("pw");
  MinutesLater(1);
  ConvertUndeliveredMessagesToSMS();
  // The second pass at the same moment must find the message marked and send nothing more.
  ConvertUndeliveredMessagesToSMS();
  const std::string log = gateway.Log();
  StopScriptedHttpService(gateway);
  // SetUp does not remove this file, so the gateway's address and password would otherwise remain
  // for later tests.
  std::remove((Home() + "TOLVA.INI").c_str());
  EXPECT_EQ(RecordValue(store, "UndeliveredScan", "Scanned"), "Yes");
  // Counts the requests by their PhoneNumber parameter. One is right: the attempt without a
  // password never reached the gateway, and the repeated pass added none.
  size_t requests = 0;
  for (size_t at = log.find("PhoneNumber="); at != std::string::npos;
       at = log.find("PhoneNumber=", at + 1))
    ++requests;
  EXPECT_EQ(requests, 1u) << log;
  EXPECT_NE(log.find("PhoneNumber=%2B447700900123"), std::string::npos) << log;
  EXPECT_EQ(log.find("447700900124"), std::string::npos) << log;
  EXPECT_NE(log.find("go%20to%20http://mms.example/sms%20"), std::string::npos) << log;
}

// --- Expiry reports --------------------------------------------------------------

struct Report {
  std::string sender, recipient, messageId, subject, status, text;
};
// Kept at namespace scope because the writer is a free function with nowhere else to put its
// results. A test that uses it must clear it first.
std::vector<Report> gReports;
// Copies the views into strings, since the text behind a view need not outlive the call. The two
// unnamed arguments are not recorded.
void RecordReport(std::string_view sender, std::string_view recipient, std::string_view messageId,
                  std::string_view subject, std::string_view, std::string_view,
                  std::string_view status, std::string_view text) {
  gReports.push_back({std::string(sender), std::string(recipient), std::string(messageId),
                      std::string(subject), std::string(status), std::string(text)});
}

TEST_F(Housekeeping, AnExpiredMessageIsReportedToItsSenderOncePerUndeliveredRecipient) {
  gReports.clear();
  SetDeliveryReportWriter(RecordReport);
  Settings("NonDeliveryNotificationTimeout=60\r\n");
  // Calls the engine directly because Deliver handles a single recipient and passes no message id.
  MmsRecipientList recipients = {"TO: +447700900123/TYPE=PLMN", "TO: +447700900124/TYPE=PLMN"};
  std::string store;
  ASSERT_EQ(CreateStoredMessageName(store), 1);
  const Bytes pdu = SendReq("Lunch");
  ASSERT_EQ(
      DeliverMMSMessage(recipients, 2, "+447700900001", "+447700900001", "", "", "", 1, store,
                        "id-77", false, pdu.data(), pdu.size(), nullptr, nullptr, "", nullptr),
      kDeliveryAccepted);
  // One recipient has fetched the message, so only the other may be reported.
  ASSERT_EQ(SetRecipientDelivered(store, "+447700900124"), 1);
  MinutesLater(59);
  SendNonDeliveryReports();
  EXPECT_TRUE(gReports.empty());
  // 59 + 2 = 61 minutes, just past the limit of 60. Two passes follow, and the single report shows
  // that the first one left a mark which the second respects.
  MinutesLater(2);
  SendNonDeliveryReports();
  SendNonDeliveryReports();
  ASSERT_EQ(gReports.size(), 1u);
  EXPECT_EQ(gReports[0].sender, "+447700900001");
  EXPECT_EQ(gReports[0].recipient, "+447700900123");
  EXPECT_EQ(gReports[0].messageId, "id-77");
  // The subject was given only inside the PDU, so the report depends on it having been read from
  // there.
  EXPECT_EQ(gReports[0].subject, "Lunch");
  EXPECT_EQ(gReports[0].status, "Expired");
  EXPECT_EQ(gReports[0].text, "Message Expired without Delivery");
}

// --- Link expiry ------------------------------------------------------------------

TEST_F(Housekeeping, AFullyFetchedMessageLosesAllItsFilesAndARecordStaysWhileOneIsHeld) {
  Settings("ExpireDynamicLinks=10\r\n");
  const std::string done = Deliver("+447700900123");
  const std::string held = Deliver("+447700900124");
  const std::string pending = Deliver("+447700900125");
  ASSERT_EQ(SetRecipientDelivered(done, "+447700900123"), 1);
  ASSERT_EQ(SetRecipientDelivered(held, "+447700900124"), 1);
  // Here store is the data directory, not a message name as in the other tests; the names are
  // appended to it.
  const std::string store = GetMMSDataDir();
  for (const std::string& name : {done, held}) {
    std::ofstream(store + name + ".wml") << "x";
    std::ofstream(store + name + "-nokia.xhtml") << "x";
    fs::create_directories(store + name);
    std::ofstream(store + name + "/part1.jpg") << "x";
  }
  SharedFile busy;
  // Opened with read sharing only, so deleting the file is refused for as long as the handle is
  // open.
  ASSERT_EQ(
      OpenShared(store + held + ".wml", kAccessRead, kShareRead, Disposition::kOpenExisting, busy),
      1);
  // Counted from the real time now, because the files were written a moment ago by the real clock.
  // Eleven minutes passes the limit of 10.
  gFakeNow = At(time(nullptr) + 11 * 60);
  ExpireDynamicLinks();
  // The empty tail stands for the directory named after the message.
  for (const char* tail : {".INI", ".MMS", ".wml", "-nokia.xhtml", ""})
    EXPECT_FALSE(fs::exists(store + done + tail)) << tail;
  EXPECT_TRUE(fs::exists(store + held + ".INI"));
  EXPECT_TRUE(fs::exists(store + held + ".wml"));
  // The held page does not stop the other files from going. The record stays behind so that a
  // later pass can still find what is left.
  EXPECT_FALSE(fs::exists(store + held + ".MMS"));
  // Nobody has fetched this message, so its age alone must not remove it.
  EXPECT_TRUE(fs::exists(store + pending + ".INI"));
  EXPECT_TRUE(fs::exists(store + pending + ".MMS"));
  busy.Close();
  // With the handle closed, the next pass completes the removal, and only then does the record go.
  ExpireDynamicLinks();
  EXPECT_FALSE(fs::exists(store + held + ".INI"));
}

}  // namespace

// The delivery engine: each recipient class to its channel, whole refusals,
// lost copies reported, no second delivery to a served recipient, the SMS
// files read back by the queue-file parser the gateway's links use, and the
// notification pushes read by tshark's SMPP, GSM SMS (user data header and
// reassembly), WSP and MMS dissectors.
#include "relay/core/delivery_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/base_settings.h"
#include "core/base/debug_log_testing.h"
#include "core/base/file_utils.h"
#include "core/base/settings_keys.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_file.h"
#include "core/queue/sar_reference.h"
#include "core/queue/sar_reference_testing.h"
#include "core/queue/unique_names.h"
#include "core/wsp/wsp_header_scan.h"
#include "outside/halden/halden.h"
#include "platform/shared_file.h"
#include "relay/core/addressing.h"
#include "relay/core/handset_notifications.h"
#include "relay/core/message_store.h"
#include "relay/core/push_channels.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_settings.h"
#include "testing/pcap_file.h"
#include "testing/peers.h"
#include "testing/push_sms_pcap.h"
#include "testing/run_command.h"
#include "testing/scripted_http_service.h"
#include "testing/test_files.h"
#include "testing/test_home.h"
#include "testing/tshark_capture.h"
#include "testing/udp_pcap.h"
#include "testing/wait_for.h"

namespace {

// Registered while the program's static objects are being built, since global environments have to
// be known before the tests run. GoogleTest owns the object from then on, so nothing here deletes
// it.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("delivery"));

using Bytes = std::vector<unsigned char>;
namespace fs = std::filesystem;

// Callers append file and directory names directly, as in Home() + "MIREL.INI", so the path has to
// end in its separator.
std::string Home() {
  return HaldenDirectory(GetProgramDataDirectory);
}

// Writes a header value as text with a closing zero byte. The zero ends the value, so the next
// header code can follow at once.
void AppendText(Bytes& pdu, const std::string& text) {
  pdu.insert(pdu.end(), text.begin(), text.end());
  pdu.push_back(0);
}

// An m-send-req with a subject and an empty multipart/mixed body.
Bytes SendReq(const std::string& subject = "Hello") {
  // Starts with the message type, 8C 80, and then the transaction id header 98, whose value is the
  // "T1" appended next. NotificationLayout inserts headers at offset 2, between these two, so the
  // order of these three bytes matters to it.
  Bytes pdu = {0x8C, 0x80, 0x98};
  AppendText(pdu, "T1");
  // Version 1.0 (8D 90), a From field that leaves the address to be filled in (89 01 81), and 97,
  // the To header that the number appended next belongs to.
  pdu.insert(pdu.end(), {0x8D, 0x90, 0x89, 0x01, 0x81, 0x97});
  AppendText(pdu, "+447700900123/TYPE=PLMN");
  pdu.push_back(0x96);
  AppendText(pdu, subject);
  // Content type multipart/mixed with a part count of zero. SendReqWithSmil cuts exactly three
  // bytes off the end to put its own body there, so these must stay the last three.
  pdu.insert(pdu.end(), {0x84, 0xA3, 0x00});
  return pdu;
}

std::string QueueDir() {
  return GetQueueRootDir();
}

// Gives each test empty queues, an empty store and known notification settings, and keeps the
// engine's results in members. Settings that SetUp does not assign, such as maxQDirEntries,
// maxRecipsPerMMS and mmsAccountingURL, carry over between tests, so a test that changes one has
// to put it back itself. The same goes for TOLVA.INI and VASPQ, which SetUp does not clear.
class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    NameSettingsFiles();
    // The repeat tests depend on an empty start: a message or queue file left by an earlier test
    // would change the counts, or make a submission look like one already delivered.
    for (const char* dir : {"Q", "IPNOTIFY", "OUTPPGQ", "MIRELDATA", "MIRELOUT"})
      fs::remove_all(Home() + dir);
    // The stream is a temporary, so the file is flushed and closed when this statement ends and
    // can be read by the next one. The host name comes back in the expected content locations,
    // together with the port set below.
    std::ofstream(Home() + "MIREL.INI") << "[MIREL]\r\nHostName=mms.example\r\n";
    gRelaySettings.webPort = 8080;
    gRelaySettings.nokia3510Compatible = 1;
    gRelaySettings.compactMMSURL = 0;
    // Without From and Subject a notification fits one SMS.
    gRelaySettings.shortMMSNotification = 1;
  }

  // remove_all takes a plain file as well as a directory, so this also clears what
  // BlockMailDirectory puts in that place.
  void TearDown() override { fs::remove_all(Home() + "MIRELOUT"); }

  // A file where the mail directory should be: no mail can be written, so
  // an e-mail recipient's copy is lost.
  void BlockMailDirectory() { std::ofstream(Home() + "MIRELOUT") << "not a directory"; }

  // Delivers `entries` as one new message; the result, with the store name
  // and outcome kept.
  int Deliver(const std::vector<std::string>& entries, const Bytes& pdu = SendReq(),
              const std::string& storeName = "") {
    // An empty storeName draws a fresh name, as for a new submission, while a given one makes the
    // call a retry of that message. The engine may change store_ during the call, to an earlier
    // message's name for a repeat or to nothing for a report, so tests read store_ afterwards and
    // do not assume the drawn name.
    recipients_ = entries;
    if (storeName.empty()) {
      EXPECT_EQ(CreateStoredMessageName(store_), 1);
    } else {
      store_ = storeName;
    }
    // Both results are reset so that the checks after the call see this delivery's text and counts
    // and not those of the one before.
    error_.clear();
    outcome_ = {};
    // The number 0x1234ABCD comes back as the notification's transaction id "1234ABCD" when tshark
    // decodes it, and +447700900001 is the sender that the accounting and report tests look for.
    return DeliverMMSMessage(recipients_, recipients_.size(), "+447700900001", "", "", "10.0.0.7",
                             "MMS user +447700900001 (alice)", 0x1234ABCD, store_,
                             store_ + "@mms.example", false, pdu.data(), pdu.size(), nullptr,
                             &error_, "", nullptr, &outcome_);
  }

  // Filled by Deliver, or directly by the tests that call DeliverMMSMessage themselves because
  // they need another account, options or sender name.
  MmsRecipientList recipients_;
  std::string store_;
  std::string error_;
  DeliveryOutcome outcome_;
};

// Runs a table of recipient lists through the engine and counts the files each one leaves. A
// refusal must leave no file at all, even when some of the recipients are usable. The IP
// notification's own layout is checked after the table.
TEST_F(Delivery, EachRecipientClassGoesToItsChannelOrIsRefusedWhole) {
  // This entry is what sends ...555 to the IP channel: the number has the same /TYPE=PLMN form as
  // ...123, which goes by SMS.
  ASSERT_EQ(MirelIniWriteProfileString("IPNotify", "+447700900555", "127.0.0.2"), 1);
  // One row: the recipient entries, the engine's result and the number of files expected in the
  // SMS queue and in IPNOTIFY.
  struct Case {
    std::vector<std::string> entries;
    int result;
    size_t smsFiles, ipFiles;
    const char* error;  // part of the error text, "" for none
  };
  // Entries beginning with "D-" get no copy, so the third row has three entries but two SMS files,
  // and a list made up of such entries alone counts as having no recipients. In the row with 12345
  // the first number is good, yet its file count is still zero because the bad entry refuses the
  // whole message.
  const Case cases[] = {
      {{"TO: +447700900123/TYPE=PLMN"}, kDeliveryAccepted, 1, 0, ""},
      {{"TO: +447700900555/TYPE=PLMN"}, kDeliveryAccepted, 0, 1, ""},
      {{"TO: +447700900123/TYPE=PLMN", "CC: +447700900124/TYPE=PLMN", "D-TO: +447700900999"},
       kDeliveryAccepted,
       2,
       0,
       ""},
      // A web view's Service Indication goes as push SMS (an SMS-only
      // copy's code SMS goes through the gateway's web send: below).
      {{"TO: +447700900123/TYPE=WAPP"}, kDeliveryAccepted, 1, 0, ""},
      // An e-mail recipient's copy is a mail (recipient_mail_test.cpp).
      {{"TO: bob@example.com"}, kDeliveryAccepted, 0, 0, ""},
      // Unusable recipients refuse the whole message.
      {{"TO: +447700900123/TYPE=PLMN", "TO: 12345"},
       kDeliveryRefused,
       0,
       0,
       "Invalid Recipient: TO: 12345"},
      {{"TO: +447700900123/TYPE=DENY"},
       kDeliveryRefused,
       0,
       0,
       "Unsupported Recipient: +447700900123"},
      {{"TO: +447700900123/TYPE=NOSUCH"}, kDeliveryRefused, 0, 0, "Invalid Recipient"},
      {{"D-TO: +447700900123/TYPE=PLMN", "D-CC: +447700900124"},
       kDeliveryRefused,
       0,
       0,
       "Invalid recips or no recips"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries.front());
    // Both queues are emptied for each row, so the counts below belong to that row alone.
    fs::remove_all(Home() + "Q");
    fs::remove_all(Home() + "IPNOTIFY");
    EXPECT_EQ(Deliver(c.entries), c.result) << error_;
    EXPECT_EQ(FilesBelow(QueueDir(), ".req").size(), c.smsFiles);
    EXPECT_EQ(FilesBelow(Home() + "IPNOTIFY", ".ipn").size(), c.ipFiles);
    // Searching for an empty text finds it at position 0, so rows without an expected error pass
    // here whatever error_ holds. The result code above is what tells those rows apart.
    EXPECT_NE(error_.find(c.error), std::string::npos) << error_;
    if (c.smsFiles + c.ipFiles > 0) {
      EXPECT_TRUE(fs::exists(GetMMSDataDir() + store_ + ".MMS"));
      // The accepted rows that leave files go either to ...123 or to ...555, so one of the two has
      // to be pending under this message's name.
      EXPECT_EQ(GetRecipientStatus(store_, "+447700900123") == "Pending" ||
                    GetRecipientStatus(store_, "+447700900555") == "Pending",
                true);
    }
  }
  const std::vector<std::string> ip = FilesBelow(Home() + "IPNOTIFY", ".ipn");
  fs::remove_all(Home() + "IPNOTIFY");
  // The different subject matters: the table already sent the default message to this same
  // recipient, and the same bytes to the same list would count as a repeat, whose served
  // recipients are skipped. No file would then be written.
  ASSERT_EQ(Deliver({"TO: +447700900555/TYPE=PLMN"}, SendReq("Another")), kDeliveryAccepted);
  const std::vector<std::string> files = FilesBelow(Home() + "IPNOTIFY", ".ipn");
  ASSERT_EQ(files.size(), 1u);
  const std::string text = ReadTextFile(files[0]);
  // A result of 0 means the file begins with this text, so the section, the keys and their order
  // are all fixed and nothing may come before them.
  EXPECT_EQ(text.find("[IPNotify]\r\nPhoneNumber=+447700900555\r\nOriginalRecipient=+447700900555"
                      "\r\nPushData="),
            0u)
      << text;
  EXPECT_NE(text.find("\r\nMessageID=" + store_ + "\r\n"), std::string::npos) << text;
}

// An SMS-only copy is served when the gateway takes its access code; a
// code the gateway never got leaves the copy lost, not served.
TEST_F(Delivery, AnSmsOnlyCopyIsServedOnlyWhenTheGatewayTakesItsCode) {
  if (!HavePythonHttpServer()) SKIP_WITHOUT_PEER("python3");
  ScriptedHttpService gateway;
  // Stands in for the gateway's web interface, answers "OK" and logs each request. It is started
  // first because TOLVA.INI below has to name the port it listens on.
  ASSERT_NO_FATAL_FAILURE(StartScriptedHttpService(Home() + "gateway", "OK", gateway));
  std::ofstream(Home() + "TOLVA.INI") << "[TOLVA]\r\nWebPort=" << gateway.peer.port
                                      << "\r\nIPAddress=127.0.0.1\r\nLocalSystemPassword=pw\r\n";
  EXPECT_EQ(Deliver({"TO: +447700900123/TYPE=SMS::mmssms"}), kDeliveryAccepted) << error_;
  EXPECT_EQ(outcome_.served, 1u);
  // The plus sign of the number arrives URL-encoded as %2B.
  EXPECT_NE(gateway.Log().find("PhoneNumber=%2B447700900123"), std::string::npos) << gateway.Log();

  std::ofstream(Home() + "TOLVA.INI") << "[TOLVA]\r\nWebPort=" << gateway.peer.port
                                      << "\r\nIPAddress=127.0.0.1\r\nLocalSystemPassword=\r\n";
  // Two channels in one message: the copy that needs its code taken is lost, the PLMN handset is
  // still served, and so the result is partial with one on each side.
  EXPECT_EQ(Deliver({"TO: +447700900124/TYPE=SMS::mmssms", "TO: +447700900123/TYPE=PLMN"}),
            kDeliveryPartial);
  EXPECT_EQ(outcome_.served, 1u);
  EXPECT_EQ(outcome_.lost, std::vector<std::string>{"+447700900124"});
  StopScriptedHttpService(gateway);
  // SetUp leaves this file alone, so it would otherwise point later tests at a service that has
  // stopped.
  std::remove((Home() + "TOLVA.INI").c_str());
}

// Follows one store name through three calls: a partial delivery, a retry with the same list, and
// a retry with a changed list. The number of queue files shows whether a handset was notified
// again.
TEST_F(Delivery, APartialFailureIsReportedPerRecipientAndARetryServesOnlyTheRest) {
  // One handset served, one e-mail recipient whose copy cannot be made.
  BlockMailDirectory();
  // The mail copy fails while the SMS copy succeeds, so the engine has to go on past a failed
  // recipient and report both.
  ASSERT_EQ(Deliver({"TO: +447700900123/TYPE=PLMN", "CC: bob@example.com"}), kDeliveryPartial);
  EXPECT_EQ(outcome_.served, 1u);
  EXPECT_EQ(outcome_.failed, 1u);
  ASSERT_EQ(outcome_.lost.size(), 1u);
  EXPECT_EQ(outcome_.lost[0], "bob@example.com");
  EXPECT_NE(error_.find("Delivery failed for 1 of 2 recipients: bob@example.com"),
            std::string::npos)
      << error_;
  EXPECT_EQ(FilesBelow(QueueDir(), ".req").size(), 1u);

  // The same message delivered again (the same store name): the handset is
  // not notified twice.
  const std::string first = store_;
  // Passing the first name makes this a retry. The mail directory is still blocked, so the result
  // stays partial, but nobody is newly served: the handset counts as skipped and the queue still
  // holds one file.
  EXPECT_EQ(Deliver({"TO: +447700900123/TYPE=PLMN", "CC: bob@example.com"}, SendReq(), first),
            kDeliveryPartial);
  EXPECT_EQ(outcome_.skipped, 1u);
  EXPECT_EQ(outcome_.served, 0u);
  EXPECT_EQ(FilesBelow(QueueDir(), ".req").size(), 1u);

  // A new recipient added to the retry is served; the first is still skipped.
  EXPECT_EQ(
      Deliver({"TO: +447700900123/TYPE=PLMN", "TO: +447700900124/TYPE=PLMN"}, SendReq(), first),
      kDeliveryAccepted);
  // The e-mail recipient is not in this list, so nothing can fail and the message is accepted. The
  // skipped handset does not stand in the way of that result, and the one added file is the new
  // number's.
  EXPECT_EQ(outcome_.skipped, 1u);
  EXPECT_EQ(outcome_.served, 1u);
  EXPECT_EQ(FilesBelow(QueueDir(), ".req").size(), 2u);
}

// Shows what makes two submissions the same: equal bytes and equal recipients together. Changing
// either one gives a separate message with its own name and its own notifications.
TEST_F(Delivery, TheSameSubmissionSentAgainContinuesTheEarlierMessage) {
  const Bytes pdu = SendReq("Sent twice");
  BlockMailDirectory();
  ASSERT_EQ(Deliver({"TO: +447700900123/TYPE=PLMN", "CC: bob@example.com"}, pdu), kDeliveryPartial);
  const std::string first = store_;
  // The sender got an error and sends the same bytes again: a new name is
  // drawn for it, but the engine continues the earlier message.
  ASSERT_EQ(Deliver({"TO: +447700900123/TYPE=PLMN", "CC: bob@example.com"}, pdu), kDeliveryPartial);
  // Deliver drew a new name before this call, so finding the first one here means that the engine
  // replaced it. The handset is skipped for that reason, and the queue does not grow.
  EXPECT_EQ(store_, first);
  EXPECT_EQ(outcome_.skipped, 1u);
  EXPECT_EQ(FilesBelow(QueueDir(), ".req").size(), 1u);
  // Other recipients make another submission.
  ASSERT_EQ(Deliver({"TO: +447700900124/TYPE=PLMN"}, pdu), kDeliveryAccepted);
  EXPECT_NE(store_, first);
  EXPECT_EQ(FilesBelow(QueueDir(), ".req").size(), 2u);
  // So do other bytes to the same recipients.
  ASSERT_EQ(Deliver({"TO: +447700900123/TYPE=PLMN", "CC: bob@example.com"}, SendReq("Sent once")),
            kDeliveryPartial);
  // Recipient ...123 was served under the first message, but being served is kept per message, so
  // for these other bytes it is not skipped and a third file appears.
  EXPECT_NE(store_, first);
  EXPECT_EQ(outcome_.skipped, 0u);
  EXPECT_EQ(FilesBelow(QueueDir(), ".req").size(), 3u);
}

// Sends one message with a sender's own options and reads the queue file back. A key that the
// relay does not set itself passes through, while keys that carry its own values or steer its
// handling must neither replace those values nor appear in the file.
TEST_F(Delivery, TheSmsFileReadsBackWithTheGatewaysKeysAndOptionsCannotOverrideThem) {
  recipients_ = {"TO: +447700900123/TYPE=PLMN"};
  ASSERT_EQ(CreateStoredMessageName(store_), 1);
  const Bytes pdu = SendReq();
  // Of these five, the route is the one expected in the file. The submitting user and the number
  // must keep the relay's values, and the two keys beginning with MMWAP must be left out.
  const DeliveryOptions options = {"SMSCRoute=link2", "SubmitUser=someone-else",
                                   "PhoneNumber=+19995550000", "MMWAPURLOnly=No",
                                   "MMWAPTemplate-x=y"};
  // Called directly because Deliver passes no options. The text "Shop" near the end is what comes
  // back as the SMS sender, and "VASP user acme" as SubmittedBy.
  ASSERT_EQ(DeliverMMSMessage(recipients_, 1, "VASP:acme", "+447700900001", "", "10.0.0.7",
                              "VASP user acme", 0x1234ABCD, store_, "", false, pdu.data(),
                              pdu.size(), &options, &error_, "Shop", nullptr, &outcome_),
            kDeliveryAccepted)
      << error_;
  const std::vector<std::string> files = FilesBelow(QueueDir(), ".req");
  ASSERT_EQ(files.size(), 1u);
  // This is the directory GetGatewayQueueDir gives for an empty account, although the message came
  // from VASP:acme.
  EXPECT_NE(files[0].find("/MMSQ__/"), std::string::npos) << files[0];
  SharedFile file;
  ASSERT_EQ(OpenShared(files[0], kAccessRead, kShareRead, Disposition::kOpenExisting, file), 1);
  SmsQueueMessage msg;
  ASSERT_EQ(LoadSMSMessage(file, msg), 1);
  EXPECT_STREQ(msg.PhoneNumber, "+447700900123");
  EXPECT_STREQ(msg.SubmitUser, "localsystem-mirel");
  EXPECT_STREQ(msg.SubmittedBy, "VASP user acme");
  EXPECT_STREQ(msg.Sender, "Shop");
  // Six bytes of header follow the length 06: element 05 with four bytes, the destination port
  // 0B84, which is 2948, and the source port 23F0, which is 9200. Port 2948 is where handsets
  // listen for WAP push, so a changed digit would keep the notification from being recognised.
  EXPECT_STREQ(msg.UDH, "0605040B8423F0");
  EXPECT_STREQ(msg.SMSCRoute, "link2");
  // F5 marks 8-bit data of message class 1. The content is binary, so a text coding would garble
  // it.
  EXPECT_EQ(msg.dcs, 0xF5);
  EXPECT_EQ(msg.Binary, 1);
  // Push id, Push, the textual content type and the application id.
  EXPECT_EQ(std::string(msg.Data).substr(2, 8),
            "0622"
            "6170");
  const std::string text = ReadTextFile(files[0]);
  // The raw file is searched as well, because the parsed fields alone would not show a stray key
  // that the parser passes over or that stands twice.
  EXPECT_EQ(text.find("MMWAP"), std::string::npos) << text;
  EXPECT_EQ(text.find("someone-else"), std::string::npos) << text;
  EXPECT_EQ(text.find("+19995550000"), std::string::npos) << text;

  // The record keeps what a later repeat of the notification needs.
  const std::string record = ReadTextFile(GetStoredMessageRecordPath(store_));
  // The sections are keyed by phone number. NotifyPDU must equal the data just read from the queue
  // file, and NotifySubmitUser keeps the real account, VASP:acme, where the queue file says
  // localsystem-mirel.
  EXPECT_NE(record.find("[Recipient MMS Version]"), std::string::npos) << record;
  EXPECT_NE(record.find("[NotifyPDU]\r\n+447700900123=" + std::string(msg.Data)), std::string::npos)
      << record;
  EXPECT_NE(record.find("[NotifySubmitUser]\r\n+447700900123=VASP:acme"), std::string::npos)
      << record;
}

// The normal form escapes the number, so "+44 77" becomes %2b44%2077, and names port 8080, while
// port 80 is left out. The compact form packs 20261215/09/0001ABCD as 1A for the year 26, C for
// month 12, F for day 15, 9 for the hour and then the eight digits unchanged.
TEST(ContentLocation, NormalAndCompactForms) {
  EXPECT_EQ(BuildContentLocation("mms.example", 8080, "20261215/09/0001ABCD", "+44 77", false),
            "http://mms.example:8080/20261215/09/0001ABCD.MMS?id=%2b44%2077");
  EXPECT_EQ(BuildContentLocation("mms.example", 80, "20261215/09/0001ABCD", "+447700900123", true),
            "http://mms.example/1ACF90001ABCD?I447700900123");
  // The compact name reads back as the store name it was made from.
  std::string name = "untouched";
  // Month, day and hour take one character each, counting on from 9 with A as 10. So V is day 31
  // and N is hour 23, as in the second name below.
  ASSERT_TRUE(ExpandCompactStoreName("1ACF90001ABCD", name));
  EXPECT_EQ(name, "20261215/09/0001ABCD");
  EXPECT_TRUE(ExpandCompactStoreName("1ACVN0001ABCD", name));  // day 31, hour 23
  EXPECT_EQ(name, "20261231/23/0001ABCD");
  // In order: one character short, one too many, month 0, month 13, a day character past V, hour
  // 24 (the letter O), a G among the hex digits, and a day that is no digit at all. A rejected
  // name must leave the output as it was, which is why name is set again for each.
  for (const char* other : {"1ACF90001ABC", "1ACF90001ABCDE", "1A0F90001ABCD", "1ADF90001ABCD",
                            "1ACw90001ABCD", "1ACFO0001ABCD", "1ACF9000GABCD", "1AC-90001ABCD"}) {
    name = "untouched";
    EXPECT_FALSE(ExpandCompactStoreName(other, name)) << other;
    EXPECT_EQ(name, "untouched") << other;
  }
}

TEST(NotificationLayout, VersionsCarryTheirFieldsAndTheCompactTransactionId) {
  Bytes pdu = SendReq();
  // The three inserts work by offset. 8C 80 stays at 0 and 1, the new codes take 2 to 4, "aux"
  // takes 5 to 7 and its closing zero 8, so the transaction id header moves on to 9. Changing the
  // start of SendReq would break these positions.
  pdu.insert(pdu.begin() + 2, {0x86, 0x80, 0xB9});  // Delivery-Report, Aux-Applic-Info
  const std::string aux = "aux";
  pdu.insert(pdu.begin() + 5, aux.begin(), aux.end());
  pdu.insert(pdu.begin() + 8, 0);
  NotificationOptions options;
  const Bytes v10 =
      BuildNotificationLayout(pdu.data(), pdu.size(), 0x90, 0x0001ABCD, "a", 500, options);
  const Bytes v13 =
      BuildNotificationLayout(pdu.data(), pdu.size(), 0x93, 0x0001ABCD, "a", 500, options);
  // Looks a header up by its code and gives the result of FindMmsHeaderField, which is 1 for the
  // fields expected to be there and 0 for those left out.
  auto count = [](const Bytes& b, unsigned char code) {
    unsigned char out[64];
    size_t got = 0;
    return FindMmsHeaderField(b.data(), b.size(), code, out, &got, sizeof out);
  };
  EXPECT_EQ(count(v10, 0x86), 0);
  EXPECT_EQ(count(v13, 0x86), 1);
  EXPECT_EQ(count(v10, 0xB9), 0);
  const std::string text13(v13.begin(), v13.end());
  // The first and last positions agree when the text stands once, but also when it is missing,
  // since both searches then give npos. The next check rules that out.
  EXPECT_EQ(text13.find("aux"), text13.rfind("aux"));  // exactly once
  EXPECT_NE(text13.find("aux"), std::string::npos);
  options.compactUrl = true;
  const Bytes compact =
      BuildNotificationLayout(pdu.data(), pdu.size(), 0x90, 0x0001ABCD, "a", 500, options);
  // Offsets 0 to 2 are the message type and the transaction id code. With compact URLs the id
  // 0001ABCD shrinks to its last three digits and a zero byte. The length 4 is given so that the
  // zero is part of the expected string.
  EXPECT_EQ(std::string(compact.begin() + 3, compact.begin() + 7), std::string("BCD\0", 4));
}

// Checks which addresses a handset gets to see in the stored message: a repeated one at its later
// place, none of the blind copies, and none at all for a list of twelve.
TEST_F(Delivery, TheStoredFileListsAnAddressOnceAtItsLastPlaceAndNoneForTwelve) {
  ASSERT_EQ(Deliver({"TO: +447700900124/TYPE=PLMN", "CC: +447700900124/TYPE=PLMN",
                     "BCC: +447700900125/TYPE=PLMN"}),
            kDeliveryAccepted);
  const std::string stored = ReadTextFile(GetMMSDataDir() + store_ + ".MMS");
  // 97 is the To header and 82 is Cc. The hex escape ends at the plus sign because that is no hex
  // digit. The address was given as TO first and CC second, so it must be gone from To and stand
  // under Cc.
  EXPECT_EQ(stored.find(std::string("\x97+447700900124")), std::string::npos);
  EXPECT_NE(stored.find(std::string("\x82+447700900124/TYPE=PLMN")), std::string::npos);
  EXPECT_EQ(stored.find("+447700900125"), std::string::npos);
  // The cast is needed where char is signed, since the byte would otherwise compare as a negative
  // number.
  EXPECT_EQ(static_cast<unsigned char>(stored[1]), 0x84);  // m-retrieve-conf

  // The numbers run from +447700900210 to +447700900221. The search below uses the beginning that
  // ten of them share, so finding nothing shows that those ten are absent.
  std::vector<std::string> twelve;
  for (int i = 0; i < 12; ++i)
    twelve.push_back("TO: +4477009002" + std::to_string(10 + i) + "/TYPE=PLMN");
  ASSERT_EQ(Deliver(twelve), kDeliveryAccepted);
  const std::string many = ReadTextFile(GetMMSDataDir() + store_ + ".MMS");
  EXPECT_EQ(many.find("+44770090021"), std::string::npos);
}

// Sends both kinds of report to a handset. The delivery report is pushed as it is, while the read
// report is turned into an ordinary message that names the original's subject.
TEST_F(Delivery, ReportsGoToTheHandsetAsItsVersionAllows) {
  // A delivery report: an m-delivery-ind pushed to the original sender.
  Bytes report = {0x8C, 0x86, 0x8D, 0x90, 0x8B};
  AppendText(report, "20261218/04/0000BEEF@mms.example");
  report.insert(report.end(), {0x95, 0x81});
  ASSERT_EQ(Deliver({"+447700900123/TYPE=PLMN"}, report), kDeliveryAccepted) << error_;
  // Deliver had drawn a name before the call, so the engine has to have cleared it.
  EXPECT_EQ(store_, "");  // no stored message for a report
  std::vector<std::string> files = FilesBelow(QueueDir(), ".req");
  ASSERT_EQ(files.size(), 1u);
  // The queue file holds the PDU as hex digits, so the report's first four bytes show up as this
  // text.
  EXPECT_NE(ReadTextFile(files[0]).find("8C868D90"), std::string::npos) << ReadTextFile(files[0]);

  // A read report to an MMS 1.0 handset: a stored "Read: " message and its
  // notification.
  fs::remove_all(Home() + "Q");
  std::string original;
  ASSERT_EQ(CreateStoredMessageName(original), 1);
  // The read report carries nothing but a message id, so the subject "Lunch" has to come from this
  // record. Without it there would be nothing to build "Read: Lunch" from.
  ASSERT_EQ(WriteStoredMessageInfo(original, "+447700900123", "Lunch", "", "", "", false), 1);
  Bytes read = {0x8C, 0x87, 0x8D, 0x90, 0x8B};
  AppendText(read, original + "@mms.example");
  read.insert(read.end(), {0x9B, 0x80});
  ASSERT_EQ(Deliver({"+447700900123/TYPE=PLMN"}, read), kDeliveryAccepted) << error_;
  files = FilesBelow(QueueDir(), ".req");
  ASSERT_EQ(files.size(), 1u);
  std::vector<std::string> stored;
  for (const std::string& f : FilesBelow(GetMMSDataDir(), ".MMS"))
    if (ReadTextFile(f).find("Read: Lunch") != std::string::npos) stored.push_back(f);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(ReadTextFile(stored[0]).find("Message read:  Lunch\r\n"), std::string::npos);
}

// Tests how the directory name comes from the account and the entry count. With a limit of 10000,
// counts 5 and 9999 give no suffix, while 20000 / 10000 gives ###2. Colons and slashes in the
// account become hyphens, so "VASP:a/../b" stays a single directory name below the queue root.
TEST_F(Delivery, QueueDirectoriesKeepApplicationsApartAndOverflowIntoBuckets) {
  const uint32_t saved = gRelaySettings.maxQDirEntries;
  gRelaySettings.maxQDirEntries = 10000;
  const std::string root = QueueDir();
  EXPECT_EQ(GetGatewayQueueDir("", 5), root + "MMSQ__/");
  EXPECT_EQ(GetGatewayQueueDir("VASP:acme", 9999), root + "MMSQ__VASP-acme/");
  EXPECT_EQ(GetGatewayQueueDir("VASP:acme", 20000), root + "MMSQ__VASP-acme###2/");
  EXPECT_EQ(GetGatewayQueueDir("VASP:a/../b", 1), root + "MMSQ__VASP-a-..-b/");
  // Asking for the name has to create the directory too, since nothing else in this test makes it.
  EXPECT_TRUE(fs::is_directory(root + "MMSQ__VASP-acme###2"));
  gRelaySettings.maxQDirEntries = saved;
}

TEST_F(Delivery, ServiceIndicationHeadersUseTheSharedPushHeaderBuilder) {
  std::ofstream(Home() + "TOLVA.INI") << "[TOLVA]\r\nWAPPushInitiatorURI=x\r\nWAPPushFlag=1\r\n";
  // The push starts as id 01 and type 06. The second 06 in the result is the length of the headers
  // that follow, 1 + 3 + 2 bytes.
  std::string push = "0106";
  AddWapPushInitiatorHeaders(push, "AE");
  // Length 1 + 3 + 2, the content type, X-Wap-Initiator-URI "x", Push-Flag.
  EXPECT_EQ(push, "010606AEB17800B481");
  std::remove((Home() + "TOLVA.INI").c_str());
}

// Counts charges through a scripted accounting service: one request for each copy served, none for
// a lost copy, and none when the relay itself submits the message again.
TEST_F(Delivery, EachServedCopyIsChargedOnceAndTheRelaysOwnResendIsNot) {
  if (!HavePythonHttpServer()) SKIP_WITHOUT_PEER("python3");
  ScriptedHttpService service;
  ASSERT_NO_FATAL_FAILURE(StartScriptedHttpService(Home() + "acct", "OK", service));
  const std::string log = service.log;
  gRelaySettings.mmsAccountingURL = service.Url() + "/mms";
  // Two handsets and a lost e-mail copy: two notices, none for the lost copy.
  BlockMailDirectory();
  EXPECT_EQ(Deliver({"TO: +447700900123/TYPE=PLMN", "TO: +447700900124/TYPE=PLMN",
                     "CC: bob@example.com"}),
            kDeliveryPartial);
  // The requests may reach the log after the delivery has returned, so the test waits up to five
  // seconds for the second handset's number before it looks at the rest of the log.
  ASSERT_TRUE(WaitFor(
      [&] { return ReadTextFile(log).find("%2B447700900124") != std::string::npos; }, 5000));
  std::string text = ReadTextFile(log);
  EXPECT_NE(text.find("Type=MMSSend&From=%2B447700900001&To=%2B447700900123"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("bob"), std::string::npos) << text;

  // With the old log gone, any text found after the resend would have to come from the resend.
  std::remove(log.c_str());
  recipients_ = {"TO: +447700900123/TYPE=PLMN"};
  ASSERT_EQ(CreateStoredMessageName(store_), 1);
  const Bytes pdu = SendReq();
  // The account localsystem-resend is what marks this as the relay's own submission. It is a
  // normal message in all other respects and is accepted like one.
  EXPECT_EQ(DeliverMMSMessage(recipients_, 1, "localsystem-resend", "+447700900001", "", "", "", 1,
                              store_, "", false, pdu.data(), pdu.size(), nullptr, &error_, "",
                              nullptr, &outcome_),
            kDeliveryAccepted);
  EXPECT_EQ(ReadTextFile(log), "");
  // SetUp does not reset this setting, so later deliveries would still try to report to the
  // stopped service.
  gRelaySettings.mmsAccountingURL.clear();
  StopScriptedHttpService(service);
}

// An "SMS:" account's log shows each SMS copy as the gateway's account
// lines do: recipient, origin, the queue file, "SendMMS", then what the SMS
// carried (the push's coding, header and data; the link's text).
TEST_F(Delivery, AnSmsAccountsLogLinesNameTheFileAndWhatEachSmsCarried) {
  // One row: a recipient entry and the fixed start of the details in its log line. The rest is
  // made at run time and read from the queue file.
  struct Case {
    const char* entry;
    std::string details;  // before the file's own Data or Text
  };
  const Case cases[] = {
      {"TO: +447700900123/TYPE=PLMN", "Binary=1;DCS=F5;UDH=0605040B8423F0;Data="},
      {"TO: +447700900124/TYPE=SMSP", "Text="},
  };
  // The log stays open between lines: it is read, never removed.
  auto logText = [] {
    std::string log;
    for (const std::string& path : FilesBelow(Home() + "USERS", ".LOG"))
      if (path.find("/alice/SMS-") != std::string::npos) log += ReadTextFile(path);
    return log;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    fs::remove_all(QueueDir());
    recipients_ = {c.entry};
    ASSERT_EQ(CreateStoredMessageName(store_), 1);
    const Bytes pdu = SendReq();
    ASSERT_EQ(DeliverMMSMessage(recipients_, 1, "SMS:alice", "+447700900001", "", "10.0.0.7",
                                "SMS user alice", 1, store_, "", false, pdu.data(), pdu.size(),
                                nullptr, &error_, "", nullptr, &outcome_),
              kDeliveryAccepted)
        << error_;
    const std::vector<std::string> files = FilesBelow(QueueDir(), ".req");
    ASSERT_EQ(files.size(), 1u);
    SharedFile file;
    ASSERT_EQ(OpenShared(files[0], kAccessRead, kShareRead, Disposition::kOpenExisting, file), 1);
    SmsQueueMessage msg;
    ASSERT_EQ(LoadSMSMessage(file, msg), 1);
    const std::string log = logText();
    // Cutting four characters drops "TO: ", and the suffix goes next, so "TO:
    // +447700900123/TYPE=PLMN" leaves +447700900123, the form in which the log names a recipient.
    const std::string address(WithoutRoutingSuffix(std::string_view(c.entry).substr(4)));
    EXPECT_NE(log.find(",alice,SMSSubmit," + address + ",10.0.0.7," + files[0] + ",SendMMS," +
                       c.details + msg.Data + "\r\n"),
              std::string::npos)
        << log;
  }
}

// An m-send-req whose SMIL part shows the image part by its Content-ID.
Bytes SendReqWithSmil() {
  // Takes the plain request and swaps its empty body for two parts, so the sender, recipient and
  // subject stay the ones the tests expect.
  Bytes pdu = SendReq();
  pdu.resize(pdu.size() - 3);                 // the empty multipart/mixed
  pdu.insert(pdu.end(), {0x84, 0xB3, 0x02});  // multipart/related, two parts
  // Writes a part as header length, data length, headers and data. Each length goes into a single
  // byte, which in this variable-length format holds up to 127, so longer parts would need a
  // different encoding. The SMIL part has 25 bytes of headers and 34 of data.
  auto part = [&pdu](const std::string& headers, const std::string& data) {
    pdu.push_back(static_cast<unsigned char>(headers.size()));
    pdu.push_back(static_cast<unsigned char>(data.size()));
    pdu.insert(pdu.end(), headers.begin(), headers.end());
    pdu.insert(pdu.end(), data.begin(), data.end());
  };
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes inside the literals, where a plain C string would end at the
  // first one. 8E is the file name, and C0 with 22 opens the quoted Content-ID, so "cid:img1" in
  // the SMIL refers to the part named pic.jpg.
  part("application/smil\0\x8Es.smil\0"s, "<smil><img src=\"cid:img1\"/></smil>");
  part("\x9E\x8Epic.jpg\0\xC0\x22<img1>\0"s, "JPEG");
  return pdu;
}

// The decoder's part and "cid:" lines reach the relay's debug log from the
// gateway's copy ("~MMSIN") and from a web view alike; the gateway's copy
// is the message decoded for the application that sent it.
TEST_F(Delivery, TheGatewaysCopyAndWebViewsLogTheirPartsAndCidReferences) {
  const std::string dir = GetVaspConfigDir() + "VASPIN/shop/";
  fs::create_directories(dir);
  std::ofstream(dir + "VASP.INI") << "[VASP]\r\nMMSRouting=~MMSIN\r\n";
  UseRelayDebugLog();
  // Takes away the pause at log rollover, so the test does not wait for it.
  SetDebugLogRolloverPauseMs(0);
  ResetDebugLogState();
  gBaseSettings.debug = 1;
  const std::string debugLog = HaldenDirectory(GetMirelDebugLogDirectory) + "MIRELDEBUG.LOG";
  const Bytes pdu = SendReqWithSmil();
  for (const char* account : {"VASP:shop", "+447700900001"}) {
    SCOPED_TRACE(account);
    // The log is deleted and the logger's state reset together, so each pass reads the lines of
    // its own delivery and cannot pass on those of the one before.
    fs::remove(debugLog);
    ResetDebugLogState();
    fs::remove_all(GetMMSInDir());
    recipients_ = {account[0] == 'V' ? "TO: +447700900123/TYPE=PLMN"
                                     : "TO: +447700900123/TYPE=WAPP"};
    ASSERT_EQ(CreateStoredMessageName(store_), 1);
    ASSERT_EQ(
        DeliverMMSMessage(recipients_, 1, account, "+447700900001", "", "", "", 1, store_, "",
                          false, pdu.data(), pdu.size(), nullptr, &error_, "", nullptr, &outcome_),
        kDeliveryAccepted)
        << error_;
    const std::string log = ReadTextFile(debugLog);
    // The Content-ID is logged without its angle brackets, which is the form the "cid:" reference
    // has to match.
    for (const char* line :
         {"ParseMMSMessageToFile:  body part #1 Content-Type = application/smil",
          "ParseMMSMessageToFile:  body part #2 Content-ID = img1",
          "ParseMMSMessageToFile:  cid:img1=pic.jpg",
          "ParseMMSMessageToFile:  Replaced cid reference in SMIL file:  cid:img1=pic.jpg"})
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  gBaseSettings.debug = 0;
  ResetDebugLogState();
  // The web view ran last and the directory was emptied at the start of its pass, so any header
  // file here would be its doing.
  const std::vector<std::string> headers = FilesBelow(GetMMSInDir(), ".hdr");
  EXPECT_TRUE(headers.empty()) << "the web view made a gateway copy";
  // Left in place, this configuration would go on routing VASP:shop to ~MMSIN in later tests.
  fs::remove_all(dir);
}

// Follows a routed message to its decoded form: one header file with the addresses and subject,
// and a directory of the same name with the parts. The message counts as accepted although no SMS
// is queued.
TEST_F(Delivery, AnApplicationRoutedToTheGatewayIsDecodedIntoItsReceivedMmsDirectory) {
  const std::string dir = GetVaspConfigDir() + "VASPIN/shop/";
  fs::create_directories(dir);
  std::ofstream(dir + "VASP.INI") << "[VASP]\r\nMMSRouting=~MMSIN\r\n";
  fs::remove_all(GetMMSInDir());
  recipients_ = {"TO: +447700900123/TYPE=PLMN"};
  ASSERT_EQ(CreateStoredMessageName(store_), 1);
  const Bytes pdu = SendReqWithSmil();
  EXPECT_EQ(
      DeliverMMSMessage(recipients_, 1, "VASP:shop", "+447700900001", "", "", "", 1, store_, "",
                        false, pdu.data(), pdu.size(), nullptr, &error_, "", nullptr, &outcome_),
      kDeliveryAccepted)
      << error_;
  const std::vector<std::string> headers = FilesBelow(GetMMSInDir(), ".hdr");
  ASSERT_EQ(headers.size(), 1u);
  const std::string text = ReadTextFile(headers[0]);
  for (const char* line :
       {"X-Quormedia-Received-From-VASP: shop\r\n", "From: +447700900001/TYPE=PLMN\r\n",
        "TO: +447700900123/TYPE=PLMN\r\n", "Subject: Hello\r\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  // Dropping the four characters of ".hdr" gives the name of the directory that holds the parts.
  const std::string parts = headers[0].substr(0, headers[0].size() - 4) + "/";
  EXPECT_EQ(ReadTextFile(parts + "pic.jpg"), "JPEG");
  // The SMIL referred to the image as cid:img1. On disk it has to name the file, or the picture
  // would not be found next to it.
  EXPECT_NE(ReadTextFile(parts + "s.smil").find("src=\"pic.jpg\""), std::string::npos);
  EXPECT_EQ(FilesBelow(QueueDir(), ".req").size(), 0u);
  fs::remove_all(dir);
}

// --- tshark reads the pushes ---------------------------------------------

TEST_F(Delivery, ALongNotificationGoesInSegmentsThatTsharkReassemblesAndDecodes) {
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  // Turns the From and Subject fields back on. The subject of 150 characters then pushes the
  // notification past a single SMS.
  gRelaySettings.shortMMSNotification = 0;
  const std::string subject(150, 's');
  ASSERT_EQ(Deliver({"TO: +447700900123/TYPE=PLMN"}, SendReq(subject)), kDeliveryAccepted);
  const std::vector<std::string> files = FilesBelow(QueueDir(), ".req");
  ASSERT_GE(files.size(), 2u);
  std::vector<std::string> records;
  for (size_t n = 0; n < files.size(); ++n) {
    EXPECT_NE(files[n].find("/SAR-"), std::string::npos) << files[n];
    SharedFile file;
    ASSERT_EQ(OpenShared(files[n], kAccessRead, kShareRead, Disposition::kOpenExisting, file), 1);
    SmsQueueMessage msg;
    ASSERT_EQ(LoadSMSMessage(file, msg), 1);
    // The header length 0B is 11: six bytes for the ports and five for the concatenation element
    // 00, which is 00 03 and then reference, segment count and segment number. The comparison
    // stops before the reference, which differs between messages.
    EXPECT_EQ(std::string(msg.UDH).substr(0, 18), "0B05040B8423F00003");
    records.push_back(
        ExportedPduRecord("smpp", SubmitSm(static_cast<uint32_t>(n + 1), msg.UDH, msg.Data)));
  }
  // SAR names sort by segment number for fewer than ten segments.
  const std::string pcap = Home() + "push.pcap";
  ASSERT_TRUE(WritePcapFile(pcap, kPcapLinkTypeUpperPdu, records));
  const std::vector<std::vector<TsharkField>> packets = TsharkPdmlFields(pcap);
  ASSERT_EQ(packets.size(), files.size());
  // Reassembly is complete at the last segment, so the decoded WSP and MMS fields are looked for
  // in that packet.
  const std::vector<TsharkField>& last = packets.back();
  EXPECT_EQ(FieldShow(last, "gsm_sms.destination_port"), "2948");
  EXPECT_EQ(FieldShow(last, "gsm_sms.udh.mm.msg_parts"), std::to_string(files.size()));
  EXPECT_EQ(FieldShow(last, "wsp.pdu_type"), "0x06");
  EXPECT_EQ(FieldShow(last, "mmse.message_type"), "0x82");
  EXPECT_EQ(FieldShow(last, "mmse.transaction_id"), "1234ABCD");
  EXPECT_EQ(FieldShow(last, "mmse.subject"), subject);
  EXPECT_EQ(FieldShow(last, "mmse.content_location"),
            BuildContentLocation("mms.example", 8080, store_, "+447700900123", false));
  EXPECT_TRUE(FieldsNamed(last, "_ws.malformed").empty());
}

// Uses EXPECT and not ASSERT because the function returns a value, and a fatal assertion needs a
// void function. After a failure the caller goes on with whatever msg holds.
SmsQueueMessage LoadQueued(const std::string& path) {
  SmsQueueMessage msg;
  SharedFile file;
  EXPECT_EQ(OpenShared(path, kAccessRead, kShareRead, Disposition::kOpenExisting, file), 1);
  EXPECT_EQ(LoadSMSMessage(file, msg), 1) << path;
  return msg;
}

// Reads in binary, so the comparison covers every byte. A file that cannot be opened reads as
// empty, which makes a vanished segment differ from its saved text.
std::string ReadWholeFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The reference a segment's name carries, read back as the links read it.
std::string NameReference(const std::string& path) {
  // The prefix "SAR-+447700900123-" has 18 characters, and the reference is the hex text from
  // there to the next hyphen. The length is fixed to this one number, so the function does not
  // work for segments sent to another handset.
  const std::string name = path.substr(path.rfind('/') + 1);
  const size_t end = name.find('-', strlen("SAR-+447700900123-"));
  return name.substr(strlen("SAR-+447700900123-"), end - strlen("SAR-+447700900123-"));
}

// Long notifications for one handset while no link sends.  The one-byte
// reference comes round (drawn 256 times) while the first messages still
// wait: the later ones take references of their own, which their headers
// carry too, and replace nothing.  With every one-byte reference waiting
// the next copy takes a two-byte one, in the header form handsets read for
// 16-bit references, and is served: a stored message is never reported
// failed for want of a reference.  Once a message went out its one-byte
// reference serves the next.
TEST_F(Delivery, LongNotificationsForOneHandsetNeverReplaceWaitingSegments) {
  gRelaySettings.shortMMSNotification = 0;
  int sent = 0;
  auto deliver = [&] {
    // Each subject is 147 letters and a three-digit counter. The changing digits keep a message
    // from being taken for a repeat of the one before, and the constant length gives them all the
    // same number of segments, which the file counts below rely on.
    char mark[8];
    snprintf(mark, sizeof mark, "%03d", sent++);
    return Deliver({"TO: +447700900123/TYPE=PLMN"}, SendReq(std::string(147, 's') + mark));
  };
  constexpr int kRound = 20;
  for (int n = 0; n < kRound; ++n) ASSERT_EQ(deliver(), kDeliveryAccepted) << error_;
  // Draws the remaining 236 of 256 references without sending, so the next delivery starts again
  // at the values that the first twenty messages hold.
  for (uint32_t n = kRound; n < kSarReferenceCount; ++n) NextMessageReference();
  for (int n = 0; n < kRound; ++n) ASSERT_EQ(deliver(), kDeliveryAccepted) << error_;

  std::vector<std::string> files = FilesBelow(QueueDir(), ".req");
  ASSERT_FALSE(files.empty());
  std::map<std::string, size_t> perReference;
  for (const std::string& path : files) {
    ASSERT_NE(path.find("/SAR-+447700900123-"), std::string::npos) << path;
    const std::string reference = NameReference(path);
    ++perReference[reference];
    const SmsQueueMessage msg = LoadQueued(path);
    // The first 18 hex digits are the fixed part of the header, and the two after them are the
    // reference byte. It has to equal the one in the file name, or a handset would join segments
    // of different messages.
    EXPECT_EQ(std::stoul(std::string(msg.UDH).substr(18, 2), nullptr, 16),
              std::stoul(reference, nullptr, 16))
        << path;
  }
  // Forty different references for forty messages: had one been taken twice, the map would be
  // smaller.
  ASSERT_EQ(perReference.size(), 2u * kRound);
  const size_t segments = perReference.begin()->second;
  ASSERT_GE(segments, 2u);
  EXPECT_EQ(files.size(), 2u * kRound * segments);

  // The other references wait too (segments an earlier run left).
  const std::string dir = files.front().substr(0, files.front().rfind('/') + 1);
  // Forty references are taken, so this fills the other 216 with one waiting file each. The hex
  // text has to be written just as the file names have it, lower case and without leading zeros,
  // or the lookup would miss the ones in use.
  for (uint32_t ref = 0; ref < kSarReferenceCount; ++ref) {
    char hex[8];
    snprintf(hex, sizeof hex, "%x", ref);
    if (perReference.count(hex) != 0) continue;
    std::string name;
    NewQueueFile file;
    ASSERT_EQ(CreateSarQueueFile(name, dir, "+447700900123", ref, 2, 1, "req", file), 1);
    ASSERT_EQ(WriteShared(file.file, "[SMS]\r\n", 7), 7);
    ASSERT_EQ(CommitQueueFile(file), 1);
  }
  // The directory was changed from the test itself, and the next delivery has to choose its
  // reference by the files that are there now.
  ForgetSarListings();
  files = FilesBelow(QueueDir(), ".req");
  std::map<std::string, std::string> before;
  // Keeps each waiting file's content by path, both to tell the new files apart and to show later
  // that none of the old ones was touched.
  for (const std::string& path : files) before[path] = ReadWholeFileText(path);

  ASSERT_EQ(deliver(), kDeliveryAccepted) << error_;
  std::vector<std::string> wide;
  for (const std::string& path : FilesBelow(QueueDir(), ".req"))
    if (before.count(path) == 0) wide.push_back(path);
  ASSERT_GE(wide.size(), 2u);
  std::vector<std::string> records;
  for (size_t n = 0; n < wide.size(); ++n) {
    const std::string reference = NameReference(wide[n]);
    EXPECT_GE(std::stoul(reference, nullptr, 16), kSarReferenceCount) << wide[n];
    const SmsQueueMessage msg = LoadQueued(wide[n]);
    const std::string udh(msg.UDH);
    // One byte longer than before: 0C is 12, the six bytes for the ports and six for element 08,
    // whose reference takes two bytes. It is therefore read from four hex digits on the next line.
    EXPECT_EQ(udh.substr(0, 18), "0C05040B8423F00804") << wide[n];
    EXPECT_EQ(std::stoul(udh.substr(18, 4), nullptr, 16), std::stoul(reference, nullptr, 16));
    records.push_back(
        ExportedPduRecord("smpp", SubmitSm(static_cast<uint32_t>(n + 1), msg.UDH, msg.Data)));
  }
  // Every segment that waited is as it was.
  for (const auto& [path, text] : before) EXPECT_EQ(ReadWholeFileText(path), text) << path;
  if (TsharkAvailable()) {
    // A handset's reader puts the two-byte segments together.
    const std::string pcap = Home() + "push16.pcap";
    ASSERT_TRUE(WritePcapFile(pcap, kPcapLinkTypeUpperPdu, records));
    const std::vector<std::vector<TsharkField>> packets = TsharkPdmlFields(pcap);
    ASSERT_EQ(packets.size(), wide.size());
    const std::vector<TsharkField>& last = packets.back();
    EXPECT_EQ(FieldShow(last, "gsm_sms.udh.mm.msg_parts"), std::to_string(wide.size()));
    EXPECT_EQ(FieldShow(last, "mmse.message_type"), "0x82");
    EXPECT_TRUE(FieldsNamed(last, "_ws.malformed").empty());
  }

  // The handset fetched one message: the next notification takes its
  // one-byte reference again.
  files = FilesBelow(QueueDir(), ".req");
  const std::string gone = NameReference(files.front());
  // The file picked must belong to a one-byte reference, since freeing a two-byte one would not
  // show that the small ones are used again.
  ASSERT_LT(std::stoul(gone, nullptr, 16), kSarReferenceCount);
  for (const std::string& path : files)
    if (NameReference(path) == gone) fs::remove(path);
  // Needed again because the files were deleted directly. The next delivery must see that the
  // reference is free.
  ForgetSarListings();
  const std::vector<std::string> left = FilesBelow(QueueDir(), ".req");
  EXPECT_EQ(deliver(), kDeliveryAccepted) << error_;
  const std::vector<std::string> after = FilesBelow(QueueDir(), ".req");
  // All other one-byte references still wait, so the freed one is the one left to take. The growth
  // equals one message's segments, as the subject has the same length as the earlier ones.
  EXPECT_EQ(after.size(), left.size() + segments);
  for (const std::string& path : after) {
    if (std::find(left.begin(), left.end(), path) == left.end()) {
      EXPECT_EQ(NameReference(path), gone) << path;
    }
  }
}

// The counterpart to the segmented case: the compact field set has to fit one SMS and still decode
// without a malformed field.
TEST_F(Delivery, AShortNotificationIsOneSmsThatTsharkDecodes) {
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  gRelaySettings.nokia3510Compatible = 0;
  ASSERT_EQ(Deliver({"TO: +447700900123/TYPE=PLMN"}, SendReq("Hi")), kDeliveryAccepted);
  const std::vector<std::string> files = FilesBelow(QueueDir(), ".req");
  ASSERT_EQ(files.size(), 1u);
  SharedFile file;
  ASSERT_EQ(OpenShared(files[0], kAccessRead, kShareRead, Disposition::kOpenExisting, file), 1);
  SmsQueueMessage msg;
  ASSERT_EQ(LoadSMSMessage(file, msg), 1);
  const std::string pcap = Home() + "push1.pcap";
  ASSERT_TRUE(WritePcapFile(pcap, kPcapLinkTypeUpperPdu,
                            {ExportedPduRecord("smpp", SubmitSm(1, msg.UDH, msg.Data))}));
  const std::vector<std::vector<TsharkField>> packets = TsharkPdmlFields(pcap);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(FieldShow(packets[0], "gsm_sms.destination_port"), "2948");
  EXPECT_EQ(FieldShow(packets[0], "mmse.message_type"), "0x82");
  // The request had the subject "Hi", but the short notification leaves it out, so it must not
  // come back here.
  EXPECT_EQ(FieldShow(packets[0], "mmse.subject"), "(none)");
  EXPECT_EQ(FieldShow(packets[0], "mmse.content_location"),
            BuildContentLocation("mms.example", 8080, store_, "+447700900123", false));
  EXPECT_TRUE(FieldsNamed(packets[0], "_ws.malformed").empty());
}

// What python3's configparser reads of a VASP queue record: "section.key=value"
// lines, keys as written.
std::string ConfigParserRead(const std::string& path) {
  // The script is passed inside single shell quotes, so it uses double quotes within and the path
  // may not contain a single quote. Turning interpolation off lets percent signs in values
  // through, and optionxform=str keeps the case of the keys, which configparser would otherwise
  // lower.
  bool ok = false;
  const std::string out = RunCommand(
      "/usr/bin/python3 -c 'import configparser,sys\n"
      "c=configparser.ConfigParser(interpolation=None)\n"
      "c.optionxform=str\n"
      "c.read(sys.argv[1])\n"
      "for s in c.sections():\n"
      " for k,v in c.items(s): print(s+\".\"+k+\"=\"+v)' '" +
          path + "'",
      &ok);
  EXPECT_TRUE(ok) << out;
  return out;
}

// Sends five recipients to one connection with a limit of two per message, which gives three pairs
// of a PDU and its INI record. The PDU is then decoded by tshark, and a second run with a blocked
// queue has to report all five as lost.
TEST_F(Delivery, ConnectionRecipientsGoInPairsOfAtMostMaxRecipsPerMMSAndALostPairIsNoSuccess) {
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  if (!PeerInstalled("python3")) SKIP_WITHOUT_PEER("python3");
  const uint32_t saved = gRelaySettings.maxRecipsPerMMS;
  gRelaySettings.maxRecipsPerMMS = 2;
  // SetUp does not clear this directory, and the counts below need it empty.
  fs::remove_all(Home() + "VASPQ");
  std::vector<std::string> entries;
  for (int i = 1; i <= 5; ++i)
    entries.push_back(std::string(i == 3 ? "BCC: " : "TO: ") + "+44770090020" + std::to_string(i) +
                      "/TYPE=VASP:shop");
  // Named here: the engine keeps no store name for a message it stores for
  // no handset, but the entries and their record carry it.
  std::string name;
  ASSERT_EQ(CreateStoredMessageName(name), 1);
  ASSERT_EQ(Deliver(entries, SendReq(), name), kDeliveryAccepted) << error_;
  EXPECT_EQ(outcome_.served, 5u);
  EXPECT_EQ(GetStoredMessageValue(name, "Subject"), "Hello");
  const std::vector<std::string> pdus = FilesBelow(Home() + "VASPQ", ".MMS");
  ASSERT_EQ(pdus.size(), 3u);
  EXPECT_EQ(FilesBelow(Home() + "VASPQ", ".INI").size(), 3u);
  std::vector<std::string> listed;
  for (const std::string& pdu : pdus) {
    // The recipients of a pair stand in its INI record, so the PDUs themselves have to be
    // identical.
    EXPECT_EQ(ReadTextFile(pdu), ReadTextFile(pdus[0]));  // each pair carries the same message
    const std::string ini = pdu.substr(0, pdu.size() - 4) + ".INI";
    const std::string read = ConfigParserRead(ini);
    EXPECT_NE(read.find("Routing.MessageID=" + name + "@mms.example\n"), std::string::npos) << read;
    EXPECT_NE(read.find("Routing.SenderAddress=+447700900001/TYPE=PLMN\n"), std::string::npos)
        << read;
    std::istringstream lines(read);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("Recipients.Recip", 0) == 0) listed.push_back(line);
  }
  // 2, 2 and 1, numbered from 1 in each record.
  std::sort(listed.begin(), listed.end());
  // Every record starts its numbering at 1, so three records give three Recip1 lines among the
  // five recipients.
  EXPECT_EQ(
      std::count_if(listed.begin(), listed.end(),
                    [](const std::string& l) { return l.rfind("Recipients.Recip1=", 0) == 0; }),
      3);
  EXPECT_EQ(listed.size(), 5u);
  for (const std::string& l : listed) EXPECT_NE(l.find("/TYPE=VASP:shop"), std::string::npos) << l;

  const std::string bytes = ReadTextFile(pdus[0]);
  const std::vector<TsharkField> fields = TsharkMmsPdu(Home() + "vaspq.pcap", bytes);
  ASSERT_FALSE(fields.empty());
  EXPECT_TRUE(FieldsNamed(fields, "_ws.malformed").empty());
  EXPECT_EQ(FieldShow(fields, "mmse.message_type"), "0x80");
  EXPECT_EQ(FieldShow(fields, "mmse.message_id"), name + "@mms.example");
  EXPECT_EQ(FieldShow(fields, "mmse.subject"), "Hello");
  // The "BCC: " recipient is queued but named in no field.
  const std::vector<TsharkField> to = FieldsNamed(fields, "mmse.to");
  // Four fields for five recipients, as number ...203 was entered as a blind copy. The addresses
  // appear here with /TYPE=PLMN, while the queue records keep /TYPE=VASP:shop.
  EXPECT_EQ(to.size(), 4u);
  for (const TsharkField& f : to) EXPECT_EQ(f.show.find("+447700900203"), std::string::npos);
  EXPECT_EQ(FieldShow(fields, "mmse.to"), "+447700900201/TYPE=PLMN");

  // A queue that cannot take the pairs: every copy lost, nothing served.
  fs::remove_all(Home() + "VASPQ");
  // A plain file in the directory's place makes every write to the queue fail. With no recipient
  // served, the result has to be a refusal and not a partial delivery.
  std::ofstream(Home() + "VASPQ") << "not a directory";
  EXPECT_EQ(Deliver(entries), kDeliveryRefused);
  EXPECT_EQ(outcome_.served, 0u);
  EXPECT_EQ(outcome_.failed, 5u);
  EXPECT_NE(error_.find("Delivery failed for 5 of 5 recipients: +447700900201"), std::string::npos)
      << error_;
  fs::remove(Home() + "VASPQ");
  gRelaySettings.maxRecipsPerMMS = saved;
}

// Sends a read report and a delivery report to a connection and decodes what is queued. The
// message ids must pass through unchanged, because the far side matches the report to its own
// message by them.
TEST_F(Delivery, ReportsToAConnectionAreQueuedInTheirOwnPdus) {
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  fs::remove_all(Home() + "VASPQ");
  Bytes read = {0x8C, 0x87, 0x8D, 0x90, 0x8B};
  AppendText(read, "far-77");
  read.insert(read.end(), {0x9B, 0x81});
  ASSERT_EQ(Deliver({"TO: +447700900301/TYPE=VASP:shop"}, read), kDeliveryAccepted) << error_;
  std::vector<std::string> pdus = FilesBelow(Home() + "VASPQ", ".MMS");
  ASSERT_EQ(pdus.size(), 1u);
  std::vector<TsharkField> fields = TsharkMmsPdu(Home() + "read.pcap", ReadTextFile(pdus[0]));
  ASSERT_FALSE(fields.empty());
  EXPECT_TRUE(FieldsNamed(fields, "_ws.malformed").empty());
  // The report came in as type 87, the form a handset sends, and goes out as 88, the form for the
  // original sender. The version becomes 1.2 although the input said 1.0, while the read status 81
  // is kept.
  EXPECT_EQ(FieldShow(fields, "mmse.message_type"), "0x88");
  EXPECT_EQ(FieldShow(fields, "mmse.mms_version"), "1.2");
  EXPECT_EQ(FieldShow(fields, "mmse.message_id"), "far-77");
  EXPECT_EQ(FieldShow(fields, "mmse.read_status"), "0x81");
  const std::string ini = ReadTextFile(pdus[0].substr(0, pdus[0].size() - 4) + ".INI");
  EXPECT_EQ(ini.find("[Routing]\r\nMessageID=far-77\r\n"), 0u) << ini;

  // Empties the queue so that the second report is again the one PDU found.
  fs::remove_all(Home() + "VASPQ");
  Bytes report = {0x8C, 0x86, 0x8D, 0x90, 0x8B};
  AppendText(report, "20261218/04/0000BEEF@mms.example");
  report.insert(report.end(), {0x95, 0x80});
  ASSERT_EQ(Deliver({"TO: +447700900301/TYPE=VASP:shop"}, report), kDeliveryAccepted) << error_;
  pdus = FilesBelow(Home() + "VASPQ", ".MMS");
  ASSERT_EQ(pdus.size(), 1u);
  fields = TsharkMmsPdu(Home() + "report.pcap", ReadTextFile(pdus[0]));
  ASSERT_FALSE(fields.empty());
  EXPECT_TRUE(FieldsNamed(fields, "_ws.malformed").empty());
  EXPECT_EQ(FieldShow(fields, "mmse.message_type"), "0x86");
  // The To field names the party the report is about, here the account that Deliver passes, and
  // not the connection's recipient ...301, to whom the report is sent.
  EXPECT_EQ(FieldShow(fields, "mmse.to"), "+447700900001/TYPE=PLMN");
  EXPECT_EQ(FieldShow(fields, "mmse.status"), "0x80");
}

}  // namespace

// The modem link thread against the scripted modem (testing/at_modem.py on
// a pseudo-terminal behind the device map): the opening sequence of each
// kind of modem, sending in PDU mode (the PDUs read back by python3-gammu
// and node-pdu) and text mode, "+CMGS" references matched to the status
// reports that follow, and the failure rules: a test after a failed
// message, a reset and a new opening once failures pile up, the abort on a
// message pushed into the prompt, the service centre learned after error
// 330, the Wavecom retries, a refused PIN, and the back-off's cap.  The
// runs of failures that reset the modem are in modem_failures_test.
#include "gateway/links/modem_link.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gateway/links/modem_recovery.h"
#include "gateway/links/tests/modem_link_fixture.h"
#include "gateway/links/tests/modem_openings.h"
#include "outside/halden/halden.h"
#include "testing/pdu_peers.h"

namespace {

namespace fs = std::filesystem;

// The files of the inbound queue, read whole.
std::string InboundTexts() {
  // Leaves the files in place, so it can be polled inside WaitFor and read again for the checks
  // that follow.
  std::string texts;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(GetSmsInQueueDir(), ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored))
    if (it->is_regular_file()) texts += ReadTextFile(it->path().string()) + "\n--\n";
  return texts;
}

// "/q/20261217-42.REQ" gives "20261217-42", the form in which a receipt names its message.
std::string Stem(const std::string& path) {
  return fs::path(path).stem().string();
}

// Short retry delays, so that a message that failed once comes round again within the test's wait.
constexpr char kRetrySoon[] = "RetryDelay=1\r\nRetryDelayAfterAttempts=1\r\n";

class ModemLink : public ModemLinkFixture {
 protected:
  ModemLink() : ModemLinkFixture("modem-link") {}
};

// Each kind gets its own settings, modem and link thread. The link is stopped before the log is
// taken, so the log no longer grows, and the modem is stopped at the end of the round so that the
// next one can take over the same device path.
TEST_F(ModemLink, OpensEachKindOfModemInTheOrderOfItsDialogue) {
  for (const ModemOpening& c : kModemOpenings) {
    SCOPED_TRACE(c.name);
    Settings(c.keys);
    // An ASSERT inside a helper leaves only the helper; this wrapper makes the test itself stop
    // there.
    ASSERT_NO_FATAL_FAILURE(StartModem(c.scenario));
    ASSERT_NO_FATAL_FAILURE(StartLink());
    ASSERT_TRUE(Opened()) << modem_.Log();
    StopLink();
    const std::string log = modem_.Log();
    // InOrder lets other commands stand between the expected ones, so it can't show that a command
    // was not sent. The list of absent commands does that.
    EXPECT_EQ("", InOrder(log, c.Order())) << log;
    for (const std::string& command : c.absent)
      EXPECT_EQ(log.find("CMD " + command + "\n"), std::string::npos) << command << "\n" << log;
    EXPECT_NE(Debug().find("Modem initialization complete:  COM7:"), std::string::npos);
    EXPECT_EQ(Debug().find("4321"), std::string::npos) << "the PIN reached the debug log";
    modem_.Stop();
  }
}

TEST_F(ModemLink, SendsPduMessagesAndMatchesTheirReportsToThem) {
  if (!GammuAvailable()) SKIP_WITHOUT_PEER("python3-gammu");
  // No Sender is given for the later messages, so the link's own number should appear as theirs in
  // the outbound log, which the last check looks for.
  Settings("SMSC=+447785016005\r\nPhoneNumber=+447700900999\r\n");
  // The first message is answered "+CMGS: 45" and reported on; the second
  // is answered "+CMGS: 0".
  ASSERT_NO_FATAL_FAILURE(StartModem(R"j({"cmgs": 45, "submits": [
      {"match": ".*", "times": 1, "reply": ["\r\n+CMGS: {ref}\r\n\r\nOK\r\n", {"sleep": 0.3},
          {"cds": {"SMSC": "+447785016005", "Reference": 45, "Recipient": "+447700900456",
                   "Status": 0}}]},
      {"match": ".*", "times": 1, "reply": "\r\n+CMGS: 0\r\n\r\nOK\r\n"}]})j"));
  // Queued alone and waited for until its receipt arrives, so it is certain to meet the first
  // scripted answer, and its PDU is the first in the log.
  const std::string first = Queue(
      "PhoneNumber=+447700900456\r\nSender=4711\r\nData=Hello from the modem\r\n"
      "ReceiptRequested=Yes\r\nSubmitUser=alice\r\n");
  ASSERT_NO_FATAL_FAILURE(StartLink());
  ASSERT_TRUE(WaitFor(
      [&] { return InboundTexts().find("ReceiptMessageId=" + Stem(first)) != std::string::npos; },
      30000))
      << modem_.Log() << InboundTexts();
  EXPECT_NE(InboundTexts().find("stat:DELIVRD"), std::string::npos) << InboundTexts();

  // This one meets the second scripted answer, the reference 0. The two after it find both
  // scripted answers used up.
  Queue("PhoneNumber=+447700900457\r\nData=Nothing to match\r\nReceiptRequested=Yes\r\n");
  // UCS-2 is queued as its units in hexadecimal.
  Queue(
      "PhoneNumber=+447700900458\r\nData=0047007200FC00DF0065002020AC\r\ndcs=8\r\n"
      "Binary=1\r\n");
  Queue("PhoneNumber=5551\r\nUDH=050003AA0201\r\nData=48656C6C6F\r\ndcs=4\r\nBinary=1\r\n");
  // Both conditions are needed: the PDU count shows that the messages reached the modem, the empty
  // queue that the link is done with them.
  ASSERT_TRUE(WaitFor([&] { return Queued() == 0 && Pdus().size() == 4; }, 30000)) << modem_.Log();
  // The key joins the reference, 00, and the last eight digits of +447700900457, 00900457. An
  // answer of 0 means that nothing is stored under it.
  char id[256] = "", user[256] = "", from[256] = "", to[256] = "";
  EXPECT_EQ(0, SMSCMessageIdGet("COM7:", "00-00900457", id, user, from, to))
      << "a reference of 0 was stored";

  const std::vector<std::string> pdus = Pdus();
  struct Want {
    const char* number;
    const char* text;
    const char* udh;
    const char* report;  // the status-report request, as node-pdu reads it
  } const wants[] = {{"+447700900456", "Hello from the modem", "", "1"},
                     {"+447700900457", "Nothing to match", "", "1"},
                     {"+447700900458", "Grüße €", "", "0"},
                     {"5551", "48656C6C6F", "050003AA0201", "0"}};
  // The PDUs are matched to the wanted rows by recipient, not by position, and a PDU that matches
  // no row is passed over. The flags therefore have to prove that each row was met.
  std::vector<bool> seen(4, false);
  for (const std::string& pdu : pdus) {
    const auto fields = GammuDecode(pdu);
    for (size_t i = 0; i < 4; ++i) {
      if (fields.count("Number") == 0 || fields.at("Number") != wants[i].number) continue;
      seen[i] = true;
      EXPECT_EQ(fields.at("SMSC"), "+447785016005") << pdu;
      // Compares just the beginning, since gammu's text can run on after the message. The 8-bit
      // message comes back as hexadecimal digits, which is why its wanted text is "48656C6C6F".
      EXPECT_EQ(fields.at("Text").substr(0, strlen(wants[i].text)), wants[i].text) << pdu;
      EXPECT_EQ(fields.at("UDH"), wants[i].udh) << pdu;
      // A second reader, used where it is installed. It gives the service centre without the plus
      // sign that gammu shows.
      if (NodePduAvailable()) {
        const auto node = PeerFields(NodePdu("decode " + pdu));
        EXPECT_EQ(node.at("SMSC"), "447785016005") << pdu;
        EXPECT_EQ(node.at("StatusReport"), wants[i].report) << pdu;
      }
    }
  }
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(seen[i]) << wants[i].number;
  EXPECT_EQ(GammuDecode(pdus[0]).at("Number"), "+447700900456") << "sent in the order queued";
  const std::string out = OutLog();
  EXPECT_EQ(Occurrences(out, "OK -- COM7:"), 4u) << out;
  EXPECT_NE(out.find("+447700900999"), std::string::npos) << "the link's number as the sender";
}

TEST_F(ModemLink, AnIpModemIsOpenedAndSendsOverItsTerminalServer) {
  if (!SocatAvailable()) SKIP_WITHOUT_PEER("socat");
  // The port goes into the link's name, and that name is also the section of its keys, so the
  // settings, the terminal server and the log line checked at the end must all use the same
  // string.
  const uint16_t port = FreeLoopbackPort();
  const std::string name = "IPModem - 127.0.0.1:" + std::to_string(port);
  Settings("PhoneNumber=+447700900999\r\n", "", name);
  ASSERT_TRUE(modem_.StartOnTcp(home_, R"j({"telnet": [["DO", 1]]})j", port)) << modem_.Output();
  Queue("PhoneNumber=+447700900456\r\nData=Over the network\r\n");
  ASSERT_NO_FATAL_FAILURE(StartLink());
  ASSERT_TRUE(WaitFor([&] { return Queued() == 0; }, 40000)) << modem_.Log();
  // ATE0V1 stands twice because InOrder moves past each match: the command has to have been sent
  // two times.
  EXPECT_EQ("", InOrder(modem_.Log(), {"ATE0V1", "ATE0V1", "ATI0", "AT+CSMS=0", "AT+CMGF=0",
                                       "AT+CNUM", "AT+CMMS=2"}))
      << modem_.Log();
  EXPECT_EQ(Pdus().size(), 1u);
  EXPECT_NE(OutLog().find("OK -- " + name), std::string::npos) << OutLog();
}

TEST_F(ModemLink, ATextModeModemSendsTextAndFailsBinaryUntilItsRetriesRunOut) {
  // One retry is allowed, so the binary message is tried twice: the first failure is logged as
  // "Retry Pending", the second as final. Both lines end in kText, hence the two occurrences
  // expected below.
  Settings(std::string(kRetrySoon) + "RetryMaxAttempts=1\r\n");
  ASSERT_NO_FATAL_FAILURE(StartModem(R"j({"formats": [1]})j"));
  Queue("PhoneNumber=+447700900456\r\nData=Plain words\r\n");
  const std::string binary = Queue(
      "PhoneNumber=+447700900457\r\nUDH=0504158A0000\r\nData=FF00\r\nBinary=1\r\n"
      "ReceiptRequested=Yes\r\n");
  ASSERT_NO_FATAL_FAILURE(StartLink());
  constexpr char kText[] = "ERROR - binary messages not supported for this modem -- COM7:";
  // The queue empties only when the binary message has failed for good, so both log lines are
  // written by then.
  ASSERT_TRUE(WaitFor([&] { return Queued() == 0; }, 30000)) << modem_.Log() << OutLog();
  const std::string out = OutLog();
  EXPECT_NE(out.find(std::string("Retry Pending - ") + kText), std::string::npos) << out;
  EXPECT_EQ(Occurrences(out, kText), 2u) << out;  // one retry, then failed for good
  // In text mode AT+CMGS takes the quoted number instead of a length, and the text follows as it
  // is.
  EXPECT_NE(modem_.Log().find("CMD AT+CMGS=\"+447700900456\"\nPDU Plain words\n"),
            std::string::npos)
      << modem_.Log();
  // One AT+CMGS in all: the binary message was refused by the link on both tries and never offered
  // to the modem.
  EXPECT_EQ(Occurrences(modem_.Log(), "CMD AT+CMGS="), 1u);
  // The failure receipt of the binary message names it.
  EXPECT_NE(InboundTexts().find(Stem(binary)), std::string::npos) << InboundTexts();
}

TEST_F(ModemLink, AnErrorAnswerCostsATestOfTheModemNotAnOpening) {
  Settings(kRetrySoon);
  ASSERT_NO_FATAL_FAILURE(StartModem(
      R"j({"submits": [{"match": ".*", "times": 1, "reply": "\r\n+CMS ERROR: 500\r\n"}]})j"));
  Queue("PhoneNumber=+447700900456\r\nData=Try twice\r\n");
  ASSERT_NO_FATAL_FAILURE(StartLink());
  ASSERT_TRUE(WaitFor([&] { return Queued() == 0; }, 30000)) << modem_.Log();
  const std::string log = modem_.Log();
  // The search starts at the refused PDU, because the opening sent some of the same commands and
  // would satisfy the order by itself.
  const size_t failed = log.find("PDU ");
  ASSERT_NE(failed, std::string::npos);
  // Out of the command, then the test, then the message again.
  EXPECT_EQ("", InOrder(log, {"AT", "ATE0V1", "AT+CREG?", "AT+CPMS=?"}, failed)) << log;
  // ATI0 belongs to the opening, so a single one shows that the modem was tested but not opened
  // again.
  EXPECT_EQ(Occurrences(log, "CMD ATI0\n"), 1u) << log;
  EXPECT_NE(OutLog().find("Retry Pending - ERROR - Modem Response (2):    +CMS ERROR: 500"),
            std::string::npos)
      << OutLog();
}

TEST_F(ModemLink, AMessagePushedIntoThePromptAbortsTheSendIsAcknowledgedAndTheMessageResent) {
  // Phase 2+ has the link choose AT+CSMS=1, the service under which a directly delivered message
  // is acknowledged with AT+CNMA.
  Settings("AllowPhase2Plus=Yes\r\n");
  ASSERT_NO_FATAL_FAILURE(StartModem(R"j({"rules": [{"match": "AT\\+CMGS=.*", "times": 1,
      "reply": [{"cmt": {"Number": "+447700900123", "SMSC": "+447785016005",
                         "Text": "Pushed into the prompt"}}, {"submit": true}]}]})j"));
  Queue("PhoneNumber=+447700900456\r\nData=Sent after all\r\n");
  ASSERT_NO_FATAL_FAILURE(StartLink());
  ASSERT_TRUE(WaitFor([&] { return Queued() == 0; }, 30000)) << modem_.Log();
  const std::string log = modem_.Log();
  const size_t first = log.find("CMD AT+CMGS=");
  ASSERT_NE(first, std::string::npos) << log;
  const size_t esc = log.find("ESC\n", first);
  const size_t ack = log.find("CMD AT+CNMA\n", first);
  const size_t again = log.find("CMD AT+CMGS=", first + 1);
  const size_t pdu = log.find("PDU ", first);
  // find gives npos, the largest size_t, for what is missing, so a missing ESC, AT+CNMA or second
  // AT+CMGS breaks the chain of comparisons. A missing PDU would not, hence the separate check.
  // The first PDU standing after the second AT+CMGS shows that nothing was sent into the
  // interrupted prompt.
  EXPECT_TRUE(esc < ack && ack < again && again < pdu && pdu != std::string::npos) << log;
  EXPECT_NE(InboundTexts().find("Pushed into the prompt"), std::string::npos) << InboundTexts();
}

TEST_F(ModemLink, Error330LearnsTheServiceCentreAndKeepsTheModemWorking) {
  if (!GammuAvailable()) SKIP_WITHOUT_PEER("python3-gammu");
  // No SMSC key is set, so the first PDU goes out with an empty service centre, and the modem's
  // answer to AT+CSCA? is the one source of the number found in the second.
  Settings(kRetrySoon);
  ASSERT_NO_FATAL_FAILURE(StartModem(R"j({"smsc": "+447785016005",
      "submits": [{"match": ".*", "times": 1, "reply": "\r\n+CMS ERROR: 330\r\n"}]})j"));
  Queue("PhoneNumber=+447700900456\r\nData=Needs a centre\r\n");
  ASSERT_NO_FATAL_FAILURE(StartLink());
  ASSERT_TRUE(WaitFor([&] { return Queued() == 0; }, 30000)) << modem_.Log();
  const std::string log = modem_.Log();
  const size_t failed = log.find("PDU ");
  // Were there no PDU at all, the search would start at npos and fail too, so the assertion below
  // covers both.
  const size_t asked = log.find("CMD AT+CSCA?", failed);
  ASSERT_NE(asked, std::string::npos) << log;
  // AT+CREG? marks the test that follows other errors, as after error 500. Here the link has to go
  // straight to asking for the service centre.
  EXPECT_EQ(log.substr(failed, asked - failed).find("AT+CREG?"), std::string::npos)
      << "the modem was tested:\n"
      << log;
  const std::vector<std::string> pdus = Pdus();
  ASSERT_EQ(pdus.size(), 2u) << log;
  EXPECT_EQ(GammuDecode(pdus[0]).at("SMSC"), "");
  EXPECT_EQ(GammuDecode(pdus[1]).at("SMSC"), "+447785016005");
  EXPECT_EQ(Occurrences(log, "CMD ATI0\n"), 1u) << log;
}

TEST_F(ModemLink, AWavecomModemRetriesErrors512And513EveryThreeSecondsTenTimesAtMost) {
  // The patterns below match PDU text, where the digits of a number stand swapped in pairs:
  // 447700900456 is 44 77 00 90 04 56 and becomes 447700094065, and the number ending in 57
  // becomes 447700094075.
  Settings("");
  // +447700900456 gets 513 three times, +447700900457 gets 512 always.
  ASSERT_NO_FATAL_FAILURE(StartModem(R"j({"ati": "WAVECOM MODEM", "submits": [
      {"match": ".*447700094065.*", "times": 3, "reply": "\r\n+CMS ERROR: 513\r\n"},
      {"match": ".*447700094075.*", "reply": "\r\n+CMS ERROR: 512\r\n"}]})j"));
  Queue("PhoneNumber=+447700900456\r\nData=third time lucky\r\n");
  ASSERT_NO_FATAL_FAILURE(StartLink());
  ASSERT_TRUE(WaitFor([&] { return Queued() == 0; }, 30000)) << modem_.Log();
  // Three refusals and the accepted one make four PDUs, with a pause of 3000 ms after each
  // refusal.
  EXPECT_EQ(Pdus().size(), 4u);
  EXPECT_EQ(CountOf(TestSleeps(), 3000), 3u);
  EXPECT_NE(Debug().find("Retry CMS ERROR 513 for Wavecom modems"), std::string::npos);
  EXPECT_NE(OutLog().find("OK -- COM7:"), std::string::npos);

  Queue("PhoneNumber=+447700900457\r\nData=never\r\n");
  ASSERT_TRUE(WaitFor([&] { return OutLog().find("Retry Pending") != std::string::npos; }, 60000))
      << modem_.Log();
  // Ten tries have nine pauses between them, and none follows the tenth, so the counts rise from 4
  // to 14 PDUs and from 3 to 12 pauses.
  EXPECT_EQ(Pdus().size(), 4u + 10u);
  EXPECT_EQ(CountOf(TestSleeps(), 3000), 3u + 9u);
}

TEST_F(ModemLink, APinTheSimRefusedIsNotSentAgainUntilTheSettingChanges) {
  // The short InitRetryDelay makes the link come back soon. Without further openings, a PIN sent
  // only once would prove nothing.
  Settings("PIN=1111\r\nInitRetryDelay=1\r\n");
  ASSERT_NO_FATAL_FAILURE(StartModem(R"j({"pin": "2222"})j"));
  ASSERT_NO_FATAL_FAILURE(StartLink());
  ASSERT_TRUE(WaitFor([&] { return Occurrences(modem_.Log(), "CMD AT+CPIN?\n") >= 3; }, 30000))
      << modem_.Log();
  // A SIM locks after a few wrong PINs, so sending the refused one at each new opening would soon
  // block the card.
  EXPECT_EQ(Occurrences(modem_.Log(), "CMD AT+CPIN=\"1111\""), 1u) << modem_.Log();
  EXPECT_NE(OutLog().find("The SIM refused its PIN"), std::string::npos) << OutLog();
  EXPECT_EQ(Debug().find("1111"), std::string::npos) << "the PIN reached the debug log";
  // The right PIN, once set, is sent and the modem opens.
  SMSIniWriteProfileString("Modem - COM7:", "PIN", "2222");
  // The link thread is still running and is not restarted: it has to notice the changed key by
  // itself.
  ASSERT_TRUE(Opened()) << modem_.Log();
  EXPECT_EQ(Occurrences(modem_.Log(), "CMD AT+CPIN=\"1111\""), 1u) << modem_.Log();
  EXPECT_EQ(Debug().find("2222"), std::string::npos) << "the PIN reached the debug log";
}

TEST(ModemFailureRule, AFailingModemIsTestedUpTo50TimesAndBeyond5OnlyWithin15Minutes) {
  struct Case {
    // Consecutive failures, passed by reference: when the test is refused, a count of up to 50 is
    // raised to 51, as with 6 failures and 901 seconds. A count already above 50 stays as it is,
    // so 200 remains 200. Fifteen minutes are 900 seconds, and that limit still counts as within.
    uint32_t failures;
    time_t sinceSuccess;
    bool tested;
    uint32_t after;
  } const cases[] = {
      {1, 100000, true, 1}, {5, 100000, true, 5}, {6, 900, true, 6},    {6, 901, false, 51},
      {50, 0, true, 50},    {51, 0, false, 51},   {50, 901, false, 51}, {200, 0, false, 200},
  };
  for (const Case& c : cases) {
    // A copy, because the call may change the count while the table is const.
    uint32_t failures = c.failures;
    EXPECT_EQ(c.tested, ModemFailureMayBeTested(failures, c.sinceSuccess))
        << c.failures << " failures, " << c.sinceSuccess << " s";
    EXPECT_EQ(c.after, failures);
  }
}

TEST(ModemBackOff, FollowsTheRetrySettingsButNeverPasses6000Seconds) {
  const std::string home = MakeTestHome("modem-backoff");
  std::ofstream(home + "/TOLVA.INI", std::ios::binary)
      << "[TOLVA]\r\n[Modem - COM7:]\r\nInitRetryDelay=1000\r\nInitRetryDelayMax=100000\r\n";
  SMSIniSetFilename((home + "/TOLVA.INI").c_str());
  const time_t now = GetClockSeconds();
  // The first wait is InitRetryDelay, 1000 seconds, give or take one.
  EXPECT_LE(ModemNextAttemptTime(1, "COM7:", now) - now, 1001);
  EXPECT_GE(ModemNextAttemptTime(1, "COM7:", now) - now, 999);
  // InitRetryDelayMax allows 100000 here, yet the result is exactly 6000 seconds away: the cap is
  // stronger than the setting.
  EXPECT_EQ(ModemNextAttemptTime(50, "COM7:", now), now + 6000);
  // With no failures the next attempt is due at once, or a second later at most.
  EXPECT_EQ(ModemNextAttemptTime(0, "COM7:", now) <= now + 1, true);
  RemoveTestHome(home);
}

}  // namespace

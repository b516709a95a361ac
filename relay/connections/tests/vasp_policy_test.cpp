// What the VASP queue workers and clients share: the retry and pause rules
// over [MIREL] and [TOLVA], the send throttle one connection's workers
// share, the skip queue, the status-code lists, and the functions on the
// binary MMS, the subject, the lock file and the message ids.
#include "relay/connections/vasp_policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "outside/halden/halden.h"
#include "platform/clock_testing.h"
#include "relay/core/relay_files.h"
#include "testing/test_home.h"

namespace {

// Runs the policy functions against a clock and settings files that the tests control. The fixture
// sets the time and empty settings before each test; a case then calls UseIni to switch to new
// files and moves gNow to reach a deadline. Send throttles are shared by connection name and
// counted, so each attach needs its detach. The skip queue has an order of its own: add, sort,
// find, and for a pass over the entries reset, find, clean. The remaining functions are checked
// from input to output.
const auto* const kHome = static_cast<TestHomeEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("vaspolicy")));

constexpr time_t kNow = 1767323045;  // 2 January 2026, 03:04:05 UTC
// Global because the clock hook is a plain function without arguments; tests move time by
// assigning to it.
time_t gNow = kNow;
LocalTime FakeNow() {
  return ToLocalTime(gNow);
}

// Gives each test a fixed time and settings without keys, so that the built-in defaults apply
// until a case sets its own.
class VaspPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gNow = kNow;
    SetClockForTests(FakeNow);
    UseIni("", "");
  }
  // Hands the real clock back, so that a later test does not run on the fixed time.
  void TearDown() override { SetClockForTests(nullptr); }

  // Fresh settings files for each case, so no cached reading answers.
  void UseIni(const std::string& mirel, const std::string& tolva) {
    const std::string dir = kHome->Home() + "/ini" + std::to_string(++number_);
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/MIREL.INI", std::ios::binary) << "[MIREL]\r\n" << mirel;
    std::ofstream(dir + "/TOLVA.INI", std::ios::binary) << "[TOLVA]\r\n" << tolva;
    // Both files are written and closed before the readers are pointed at them.
    MirelIniSetFilename((dir + "/MIREL.INI").c_str());
    SMSIniSetFilename((dir + "/TOLVA.INI").c_str());
  }
  int number_ = 0;
};

TEST_F(VaspPolicyTest, RetryIsDueAfterTheBackOffOfItsCount) {
  const std::string rule =
      "RetryDelay=30\r\nRetryDelayMultiplier=2\r\nRetryDelayAfterAttempts=3\r\n";
  // The rows fit delay x multiplier x (count - after + 1), and no wait below "after". With the
  // rule above, count 4 gives 30 x 2 x (4 - 3 + 1) = 120. The defaults behave as 30, 1 and 2, so
  // count 3 gives 60. RetryDelayMax caps the result: count 9 would give 240 and is held to 45.
  const struct {
    const char* mirel;
    const char* tolva;
    uint32_t count;
    time_t wait;
  } cases[] = {
      {rule.c_str(), "", 1, 0},
      {rule.c_str(), "", 2, 0},
      {rule.c_str(), "", 3, 60},
      {rule.c_str(), "", 4, 120},
      {"", rule.c_str(), 4, 120},  // [TOLVA] when [MIREL] has none
      {"", "", 1, 0},
      {"", "", 2, 30},
      {"", "", 3, 60},
      {"RetryDelay=\r\n", "RetryDelay=10\r\n", 3, 20},  // empty in [MIREL] counts as missing
      {"RetryDelayMax=45\r\n", "", 9, 45},
  };
  for (const auto& c : cases) {
    UseIni(c.mirel, c.tolva);
    const LocalTime last = ToLocalTime(kNow);
    // One second before the deadline must still say no, and the deadline itself yes. A row without
    // a wait has no earlier moment to test.
    gNow = kNow + c.wait - 1;
    if (c.wait > 0) {
      EXPECT_FALSE(IsVASPQRetryDue(c.count, last)) << c.mirel << c.tolva << c.count;
    }
    gNow = kNow + c.wait;
    EXPECT_TRUE(IsVASPQRetryDue(c.count, last)) << c.mirel << c.tolva << c.count;
  }
  // Count 0 is due even when the last attempt lies in the future.
  EXPECT_TRUE(IsVASPQRetryDue(0, ToLocalTime(kNow + 1000)));
  EXPECT_TRUE(IsVASPQRetryDue(5, LocalTime{}));  // year 0
}

TEST_F(VaspPolicyTest, AFailingConnectionPausesByItsFailureCount) {
  // The same shape as the retry rule, counted from the first failure: 10 x 3 x 2 = 60 for a
  // multiplier of 3 and two failures. The cap is 300 by default, and a cap of 0 removes the pause.
  // A multiplier of 0 stops the growth, so two failures still give the plain 100.
  const struct {
    const char* mirel;
    uint32_t failures;
    time_t pause;
  } cases[] = {
      {"", 0, 0},
      {"", 1, 20},
      {"", 3, 60},
      {"", 20, 300},  // not 400
      {"InitRetryDelayMax=0\r\n", 20, 0},
      {"InitRetryDelay=10\r\n", 1, 10},
      {"InitRetryDelay=10\r\nInitRetryDelayAfterAttempts=3\r\n", 2, 0},
      {"InitRetryDelay=10\r\nInitRetryDelayAfterAttempts=3\r\n", 4, 20},
      {"InitRetryDelay=10\r\nInitRetryDelayMultiplier=3\r\n", 2, 60},
      {"InitRetryDelay=100\r\nInitRetryDelayMultiplier=3\r\n", 2, 300},
      {"InitRetryDelay=100\r\nInitRetryDelayMultiplier=0\r\n", 2, 100},
  };
  for (const auto& c : cases) {
    UseIni(c.mirel, "");
    // The result is a point in time and not a duration, hence the sum with the fixed clock.
    EXPECT_EQ(GetVASPQNextInitRetryTime(c.failures), kNow + c.pause) << c.mirel << c.failures;
  }
}

TEST_F(VaspPolicyTest, AnEntryIsTooOldOnceItsFileOutlivesRetryMaxAge) {
  const std::string path = kHome->Home() + "/old.MMS";
  std::ofstream(path) << "x";
  SharedFile file;
  ASSERT_EQ(OpenShared(path, kAccessRead, kShareRead, Disposition::kOpenExisting, file), 1);
  // The file's stamp comes from the real clock, so the fake one has to follow it here.
  gNow = time(nullptr);
  EXPECT_FALSE(IsVASPQRetryMaxAgeExceeded(file));
  // 1441 minutes is one minute more than a day and exceeds the default limit; the setting below,
  // 2000 minutes, allows it again.
  gNow = time(nullptr) + 1441 * 60;
  EXPECT_TRUE(IsVASPQRetryMaxAgeExceeded(file));
  UseIni("RetryMaxAge=2000\r\n", "");
  EXPECT_FALSE(IsVASPQRetryMaxAgeExceeded(file));
  // Without an open file there is no age to judge, and the answer is no.
  EXPECT_FALSE(IsVASPQRetryMaxAgeExceeded(SharedFile()));
}

TEST_F(VaspPolicyTest, StatusCodesAreWholeItemsOfTheList) {
  // Blanks after a comma are skipped, so "4000" is found here.
  EXPECT_TRUE(IsStatusCodeInList("2001, 4000", "4000"));
  EXPECT_FALSE(IsStatusCodeInList("2001,4000", "400"));
  EXPECT_TRUE(IsStatusCodeInList("2001,4000,4006,4007", "4007"));
  EXPECT_TRUE(IsStatusCodeInList("abc,1000", "ABC"));
  EXPECT_FALSE(IsStatusCodeInList("", "1000"));
  EXPECT_FALSE(IsStatusCodeInList("1000 ,2000", "1000"));  // a blank before the comma stays
}

TEST_F(VaspPolicyTest, SendLimitGivesTheDelayBetweenRequests) {
  // The text is a number of requests, optionally per so many seconds: "1/60" gives 60000 ms and
  // "5/2" gives 2000 / 5 = 400. A blank before the slash ends the reading, so "5 / 2" counts as 5
  // a second, 200 ms. Fractions are dropped, and text that does not start with a number above zero
  // gives 0, no delay.
  const struct {
    const char* text;
    uint32_t ms;
  } cases[] = {{"10", 100}, {"1/60", 60000}, {"5 / 2", 200}, {"5/2", 400}, {"3", 333},
               {"x10", 0},  {"0/5", 0},      {"", 0},        {" 10", 0}};
  for (const auto& c : cases) EXPECT_EQ(ParseVaspSendLimit(c.text), c.ms) << c.text;
}

TEST_F(VaspPolicyTest, WorkersOfOneConnectionShareOneThrottle) {
  VaspOutState* a = AttachVASPOutState("Peer");
  VaspOutState* b = AttachVASPOutState("PEER");
  ASSERT_NE(a, nullptr);
  // Names are compared without regard to case, so both calls return the same object and its use
  // count is now two.
  EXPECT_EQ(a, b);
  EXPECT_NE(AttachVASPOutState("Other"), a);
  DetachVASPOutState("Other");

  const std::string ini = GetVaspConfigDir() + "VASPOUT/Peer/VASP.INI";
  std::filesystem::create_directories(std::filesystem::path(ini).parent_path());
  std::ofstream(ini) << "[VASP]\r\nSendLimit=20\r\n";
  // Attaching does not read the limit; this call does: 20 a second gives 50 ms.
  LoadVASPOutTickDelay(a);
  EXPECT_EQ(a->tickDelay, 50u);
  // Four sends from two threads: each follows the one before by at least
  // the delay, whichever thread made it.
  std::vector<uint32_t> sends;
  // Guards only the list; the spacing of the sends is left to WaitVASPOutTick.
  std::mutex lock;
  auto worker = [&](VaspOutState* state) {
    for (int i = 0; i < 2; ++i) {
      WaitVASPOutTick(state);
      std::lock_guard<std::mutex> hold(lock);
      sends.push_back(state->lastSend);
    }
  };
  std::thread t1(worker, a);
  std::thread t2(worker, b);
  t1.join();
  t2.join();
  ASSERT_EQ(sends.size(), 4u);
  // The threads may append in another order than they sent, so the times are sorted before
  // neighbours are compared.
  std::sort(sends.begin(), sends.end());
  for (size_t i = 1; i < sends.size(); ++i) EXPECT_GE(sends[i] - sends[i - 1], 50u) << i;
  WaitVASPOutTick(nullptr);  // no state: at once

  // One detach for each of the two attaches, again in any case. After the second, neither pointer
  // may be used.
  DetachVASPOutState("peer");
  DetachVASPOutState("Peer");
  VaspOutState* fresh = AttachVASPOutState("Peer");
  EXPECT_EQ(fresh->tickDelay, 0u);  // the last detach released the old one
  DetachVASPOutState("Peer");
}

TEST_F(VaspPolicyTest, SkipQueueFindsSortedNamesAndForgetsUnseenOnes) {
  VaspSkipQueue queue;
  // 80 characters is the longest name the queue keeps; one of 81 is dropped without an error, as
  // the search below shows.
  const std::string longest(80, 'a');
  const std::string tooLong(81, 'b');
  VASPSkipQAdd(queue, "b/00000002.MMS");
  VASPSkipQAdd(queue, longest);
  VASPSkipQAdd(queue, tooLong);
  VASPSkipQAdd(queue, "00000001.MMS");
  EXPECT_EQ(VASPSkipQFind(queue, "00000001.MMS"), nullptr);  // searchable only after the sort
  VASPSkipQSort(queue);
  EXPECT_NE(VASPSkipQFind(queue, longest), nullptr);
  EXPECT_EQ(VASPSkipQFind(queue, tooLong), nullptr);
  EXPECT_EQ(VASPSkipQFind(queue, "00000001.mms"), nullptr);  // case matters

  // A pass that meets only one of them: the others leave at its end.
  VASPSkipQResetSeen(queue);
  // The search is more than a check: finding an entry marks it as seen, which saves it from the
  // clean.
  ASSERT_NE(VASPSkipQFind(queue, "b/00000002.MMS"), nullptr);
  VASPSkipQClean(queue);
  VASPSkipQSort(queue);
  ASSERT_EQ(queue.entries.size(), 1u);
  EXPECT_NE(VASPSkipQFind(queue, "b/00000002.MMS"), nullptr);
  EXPECT_EQ(VASPSkipQFind(queue, longest), nullptr);

  // Enough names to make the queue grow, and added out of text order ("n10" sorts before "n2"), so
  // the sort has work to do.
  for (int i = 0; i < 250; ++i) VASPSkipQAdd(queue, "n" + std::to_string(i));
  VASPSkipQSort(queue);
  EXPECT_NE(VASPSkipQFind(queue, "n249"), nullptr);
  EXPECT_NE(VASPSkipQFind(queue, "n0"), nullptr);
  VASPSkipQFree(queue);
  EXPECT_EQ(VASPSkipQFind(queue, "n0"), nullptr);
}

TEST_F(VaspPolicyTest, PduTypeAndAddressesComeFromItsHeaders) {
  // The literals are split after each hex escape because a following letter such as the "b" of the
  // address would be read as another hex digit. The length 0x09 covers one charset byte, seven
  // characters and the ending zero.
  const std::string pdu = std::string("\x8C\x80\x98", 3) + "T1" + '\0' +  // type, transaction id
                          "\x97" + "+4411/TYPE=PLMN" + '\0' +             // To, text
                          "\x82\x09\xEA" + "b@x.org" + '\0' +             // Cc, encoded string
                          "\x81\x80" +                                    // Bcc, no text
                          "\x81" + "c@y.org" + '\0' +                     // Bcc, text
                          "\x84\xA3" +                                    // Content-Type: the end
                          "\x97" + "+4499" + '\0';                        // body, never read
  const auto* p = reinterpret_cast<const unsigned char*>(pdu.data());
  // Each entry gets its field as a prefix and loses the "/TYPE=" part. The Bcc without text adds
  // nothing, and the number after Content-Type does not appear.
  EXPECT_EQ(GetPDURecipientList(p, p + pdu.size()),
            (std::vector<std::string>{"TO:+4411", "CC:b@x.org", "BCC:c@y.org"}));
  EXPECT_EQ(GetMMSMessageType(p, pdu.size()), 0x80u);
  const unsigned char report[] = {0x8C, 0x86, 0x8D, 0x90};
  EXPECT_EQ(GetMMSMessageType(report, sizeof report), 0x86u);
  const unsigned char none[] = {0x8D, 0x90};
  // Without a type header the answer is 0x80, the same as for the first message.
  EXPECT_EQ(GetMMSMessageType(none, sizeof none), 0x80u);
  // A value running past the end gives nothing, not an over-read.
  const unsigned char cut[] = {0x97, 0x1F, 0x7F};
  EXPECT_TRUE(GetPDURecipientList(cut, cut + sizeof cut).empty());
}

TEST_F(VaspPolicyTest, EmbeddedSenderReplacesAnEarlierOneWithinFortyCharacters) {
  UseIni("EmbedSenderDefaultDomain=example.net\r\n", "");
  // The whole result is held to 40 characters: "(FM:+4411) " takes 11 and leaves 29 for the
  // subject. A sender that is too long is cut to 35 so that the closing bracket still fits, and
  // the subject then drops out. The domain is removed only if it equals the default one, and a
  // "Re:" on both sides of an old sender is kept once.
  const struct {
    const char* sender;
    const char* subject;
    const char* result;
  } cases[] = {
      {"+4411", "Hello", "(FM:+4411) Hello"},
      {"+4422", "Re: (FM:+4411) Re: Hello", "(FM:+4422) Re: Hello"},
      {"+4422", "Fwd: (FM:+4411) Hello", "(FM:+4422) Fwd: Hello"},
      {"ann@example.net", "Hi", "(FM:ann) Hi"},
      {"ann@example.org", "Hi", "(FM:ann@example.org) Hi"},
      {"+4411", "A very long subject that runs past forty characters",
       "(FM:+4411) A very long subject that runs"},
      {"0123456789012345678901234567890123456789", "Hi",
       "(FM:01234567890123456789012345678901234)"},
  };
  for (const auto& c : cases) {
    std::string subject = c.subject;
    EmbedSenderAddressInSubject(c.sender, subject);
    EXPECT_EQ(subject, c.result) << c.subject;
  }
  char value[16] = "";
  // UseIni did not write this key and the default is empty, so "Yes" shows that embedding itself
  // has stored it.
  MirelIniGetProfileString("MIREL", "EmbedSenderAddressEnabled", "", value, sizeof value);
  EXPECT_STREQ(value, "Yes");
}

TEST_F(VaspPolicyTest, LockFilesAndMessageIdForms) {
  // Number 0 adds no digit to the name; the others append theirs, so each number has its own lock
  // file.
  EXPECT_EQ(GetVASPQLockFileName("Peer", 0), GetVaspConfigDir() + "VASPOUT/Peer/VASPQ.LCK");
  EXPECT_EQ(GetVASPQLockFileName("Peer", 2), GetVaspConfigDir() + "VASPOUT/Peer/VASPQ2.LCK");
  const std::string id = "20261219/15/0A0B0C0D@relay.example";
  const std::string external = MessageIDToExternalForm(id);
  EXPECT_EQ(external, "20261219.15.0A0B0C0D@relay.example");
  EXPECT_EQ(MessageIDFromExternalForm(external), id);
  // A date of seven digits does not fit the form, so the id comes back unchanged.
  EXPECT_EQ(MessageIDToExternalForm("2026121/15/0A0B0C0D@x"), "2026121/15/0A0B0C0D@x");
  // The "-x40x-" is read as "@", so an id written that way still converts back. Text that is no
  // message id, as below, is left alone.
  EXPECT_EQ(MessageIDFromExternalForm("20261219.15.0A0B0C0D-x40x-h"), "20261219/15/0A0B0C0D@h");
  EXPECT_EQ(MessageIDFromExternalForm("abc.de"), "abc.de");
}

}  // namespace

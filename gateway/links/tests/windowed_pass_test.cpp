// Windowed submission of an SMPP link, with the link thread as the gateway
// starts it, against npm's smpp SMSC on loopback holding its responses until
// the test answers them: the window fills before any response, responses in
// any order settle the right files, a response that never comes times out
// into a retry, throttling slows the window, and a session that ends with
// submits outstanding loses nothing.  Also the submit queue's drain on its
// own, with records completed by hand.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/base/activity_logs.h"
#include "core/base/day_counters.h"
#include "core/base/library_binding.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_claim.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_dirs_testing.h"
#include "core/queue/unique_names.h"
#include "gateway/links/async_submit_queue.h"
#include "gateway/links/link_helpers.h"
#include "gateway/links/tests/link_thread_fixture.h"
#include "outside/halden/halden.h"
#include "testing/smpp_peer.h"
#include "testing/test_files.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string OutLogText() {
  std::string out;
  std::error_code ignored;
  // A log directory that can't be read gives empty text instead of an exception, because the
  // error_code overloads turn the iterator into the end iterator. That lets a test poll this
  // function before the first activity file exists.
  const std::string dir = HaldenDirectory(GetLogDirectory);
  for (auto it = fs::recursive_directory_iterator(dir, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored))
    if (it->path().filename().string().rfind("SMSOUT-", 0) == 0)
      out += ReadTextFile(it->path().string());
  return out;
}

// "48656C6C6F" for "Hello": short_message as the peer shows it.
// A claim fails while someone (the link) holds the file.
bool HeldByTheLink(const std::string& path) {
  QueueClaim probe;
  // Open also fails for a file that has gone, so the existence test keeps a settled and removed
  // message from counting as held. A retried message that was let go gives false as well, since
  // the claim then succeeds.
  return probe.Open(path) == 0 && fs::exists(path);
}

// The usual round is Queue, then Submits to see what reached the SMSC, then Answer to release the
// held responses. Submits reads on from where the last call stopped, so a later call returns only
// newer submits.
class WindowedPassTest : public LinkThreadFixture {
 protected:
  WindowedPassTest() : LinkThreadFixture("windowed-pass") {}

  void StartLink(const std::vector<std::string>& smscOptions, const std::string& linkKeys,
                 const std::string& tolvaKeys = "") {
    StartSmscLink(smscOptions, linkKeys, tolvaKeys);
  }

  // Queues a message with `data`; result its path.
  std::string Queue(const std::string& data, const std::string& more = "") {
    std::string name;
    // The writer fills `name` with the path it chose. EXPECT is used because a function that
    // returns a value can't use ASSERT. `more` lands behind the Data line, so it has to be made of
    // whole lines ending in CRLF.
    EXPECT_EQ(WriteUniqueQueueFile(
                  name, GetQueueRootDir(), "REQ",
                  "[SMS]\r\nPhoneNumber=+447700900456\r\nSender=+447700900123\r\nData=" + data +
                      "\r\n" + more),
              1);
    return name;
  }

  // The short_message of the next `count` submits, in arrival order.
  std::vector<std::string> Submits(size_t count, int timeoutMs = 15000) {
    std::vector<std::string> seen;
    SmppPeerLine submit;
    // The time-out applies to each submit, not to the whole call. When one runs out the result is
    // shorter than `count`, so callers check its size before they use it.
    while (seen.size() < count && smsc_.NextOf("PDU", submit, "submit_sm", timeoutMs))
      seen.push_back(submit.Get("short_message"));
    return seen;
  }

  void Answer(const std::string& places, const std::string& statuses) {
    // Places count from 1 in order of arrival within one session, answered submits included: after
    // ten answers the next two are 11 and 12. Statuses pair with places by position, so "3,1" with
    // "11,0" fails the third and accepts the first. An empty status list accepts them all.
    smsc_.Send("{\"answer\": [" + places + "], \"status\": [" + statuses + "]}");
  }
};

// With helper threads settling completions, and with the link thread
// settling them itself.
class WindowFillTest : public WindowedPassTest, public ::testing::WithParamInterface<bool> {
 protected:
  void TearDown() override {
    // The fixture's own teardown goes first; then the process-wide setting goes back to 1, so the
    // run with false doesn't change the tests after it.
    WindowedPassTest::TearDown();
    gSettings.smppSubmitAsyncHelperThread = 1;
  }
};

TEST_P(WindowFillTest, TheWindowFillsBeforeTheFirstResponseAndNoFurther) {
  // Set before the link starts, so one way of settling holds for the whole test.
  gSettings.smppSubmitAsyncHelperThread = GetParam() ? 1 : 0;
  ASSERT_NO_FATAL_FAILURE(StartLink({"submit_resp=hold"}, "WindowSize=10\r\n"));
  std::map<std::string, std::string> pathOf;  // short_message -> file
  for (int i = 0; i < 12; ++i) {
    const std::string data = "m" + std::to_string(i);
    // The peer shows the text in hex, so the map is keyed that way: "m0" is found under "6D30".
    pathOf[TextToHex(data)] = Queue(data);
  }
  // No response has been released yet, so ten submits can arrive only if the link sends on without
  // waiting for the one before.
  const std::vector<std::string> first = Submits(10);
  ASSERT_EQ(first.size(), 10u) << "the window did not fill";
  SmppPeerLine more;
  // Proving that nothing comes takes a full wait: two files are still queued, and 1.5 seconds of
  // silence shows that the window holds them back.
  EXPECT_FALSE(smsc_.NextOf("PDU", more, "submit_sm", 1500))
      << "an eleventh submit with ten outstanding";
  // Outstanding messages stay claimed by the link: no other link can take
  // (and send) them meanwhile.
  for (const std::string& data : first) EXPECT_TRUE(HeldByTheLink(pathOf[data])) << data;

  Answer("1,2,3,4,5,6,7,8,9,10", "");
  // All ten places are free again, but only two messages are left. They must be the two not seen
  // in the first round, which the count below checks.
  const std::vector<std::string> rest = Submits(2);
  ASSERT_EQ(rest.size(), 2u) << "the window did not open again";
  Answer("11,12", "");
  EXPECT_TRUE(WaitFor(
      [&] {
        // A sent message's file is removed when its response is settled, so the last file gone
        // means that all twelve were settled.
        for (const auto& [data, path] : pathOf)
          if (fs::exists(path)) return false;
        return true;
      },
      10000))
      << "a sent message stayed queued";
  std::map<std::string, int> times;
  for (const std::string& data : first) ++times[data];
  for (const std::string& data : rest) ++times[data];
  // Ten and two make twelve submits in all, so twelve different texts mean that each message went
  // exactly once.
  EXPECT_EQ(times.size(), 12u) << "a message went twice, another never";
  // Polled rather than read once, since the files being gone does not prove that the last count
  // has been added.
  EXPECT_TRUE(WaitFor([] { return GetCounterValue(kCounterSent) == 12u; }, 5000))
      << GetCounterValue(kCounterSent);
}

INSTANTIATE_TEST_SUITE_P(Helpers, WindowFillTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // The text becomes the end of the test's name, so a failure shows which
                           // of the two ways of settling broke.
                           return info.param ? "SettledByHelpers" : "SettledByTheLinkThread";
                         });

TEST_F(WindowedPassTest, ResponsesInAnyOrderSettleTheFilesTheyAnswer) {
  ASSERT_NO_FATAL_FAILURE(StartLink({"submit_resp=hold", "message_id=ID"}, "WindowSize=10\r\n"));
  const std::map<std::string, std::string> pathOf = {
      {TextToHex("sent"), Queue("sent")},
      {TextToHex("later"), Queue("later")},
      {TextToHex("never"), Queue("never", "SubmitUser=alice\r\nReceiptRequested=Yes\r\n")}};
  // The link may take the files in any order, so the order of arrival is recorded here and each
  // status is looked up by text, not by the order of queueing.
  const std::vector<std::string> order = Submits(3);
  ASSERT_EQ(order.size(), 3u);
  // Each held submit answered by its place in arrival: the last first.
  std::map<std::string, int> statusOf = {
      {TextToHex("sent"), 0}, {TextToHex("later"), 0x45}, {TextToHex("never"), 11}};
  std::string places, statuses;
  // If they arrived as sent, later, never, this builds places "3,1,2" and statuses "11,0,69" (0x45
  // is 69). Status 0 should remove the file, 0x45 should leave it for a retry, and 11 should fail
  // it for good. A link that paired responses with files by order would settle the wrong ones.
  for (int place : {3, 1, 2}) {
    places += (places.empty() ? "" : ",") + std::to_string(place);
    statuses += (statuses.empty() ? "" : ",") + std::to_string(statusOf[order[place - 1]]);
  }
  Answer(places, statuses);

  const std::string sent = pathOf.at(TextToHex("sent")), later = pathOf.at(TextToHex("later")),
                    never = pathOf.at(TextToHex("never"));
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(sent) && !fs::exists(never); }, 10000))
      << "the sent or the failed message stayed";
  // The retried file stays in the queue, so its removal can't be waited for; the claim being let
  // go is the sign that the link has finished with it and that its text can be read.
  ASSERT_TRUE(WaitFor([&] { return !HeldByTheLink(later); }, 5000))
      << "the retried file stayed held";
  const std::string retried = ReadTextFile(later);
  const KerrinLibrary* kerrin = GetKerrinLibrary();
  EXPECT_NE(retried.find("RetryCount=1\r\n"), std::string::npos) << retried;
  EXPECT_NE(
      retried.find(std::string("LastErrorInfo=") + kerrin->SMPPErrorText(0x45) + " -- " + link_),
      std::string::npos)
      << retried;
  // The name of the copy is worked out from the original path, which no longer exists at this
  // point.
  const std::string copy = ReadTextFile(GetFailedQueueFileName(never));
  EXPECT_NE(copy.find("Data=never\r\n"), std::string::npos) << "no copy of the failed message";
  std::vector<std::string> receipts;
  EXPECT_TRUE(WaitFor(
      [&] {
        // Each poll starts from an empty list, or a receipt found twice would count as two.
        receipts.clear();
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(GetSmsInQueueDir(), ignored);
             it != fs::recursive_directory_iterator(); it.increment(ignored))
          if (it->path().extension() == ".REC") receipts.push_back(it->path().string());
        return receipts.size() == 1;
      },
      5000))
      << "no failure receipt for the failed message";
  // The one accepted got the SMSC's first id: the id of its own response.
  const std::string sentName = fs::path(sent).filename().string();
  std::string sentLine;
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string out = OutLogText();
        const size_t line = out.find(sentName);
        if (line == std::string::npos) return false;
        // Takes the text from the file name to the end of its line, so the checks below can't
        // match another message's result. Without a line end yet, the rest of the text is taken.
        sentLine = out.substr(line, out.find('\n', line) - line);
        return true;
      },
      5000))
      << "no activity line for " << sentName;
  EXPECT_NE(sentLine.find("OK -- " + link_), std::string::npos) << sentLine;
  EXPECT_NE(sentLine.find("ID1"), std::string::npos) << sentLine;
  // One count in each of the three counters: every status settled one message, and none was
  // counted under two outcomes.
  EXPECT_EQ(GetCounterValue(kCounterSent), 1u);
  EXPECT_EQ(GetCounterValue(kCounterFailed), 1u);
  EXPECT_EQ(GetCounterValue(kCounterRetry), 1u);
}

TEST_F(WindowedPassTest, AResponseThatNeverComesTimesOutIntoARetry) {
  // The peer never responds, and the short CommandTimeout brings the time-out well inside the ten
  // seconds waited for below.
  ASSERT_NO_FATAL_FAILURE(StartLink({"submit_resp=no"}, "WindowSize=10\r\nCommandTimeout=1\r\n"));
  const std::string path = Queue("lost");
  ASSERT_EQ(Submits(1).size(), 1u);
  EXPECT_TRUE(HeldByTheLink(path)) << "the file was let go before its response";
  // The file is in the queue all along, so the error section written into it is what marks the
  // time-out.
  ASSERT_TRUE(
      WaitFor([&] { return ReadTextFile(path).find("[ErrorDetail]") != std::string::npos; }, 10000))
      << "no time-out";
  const std::string text = ReadTextFile(path);
  EXPECT_NE(text.find("RetryCount=1\r\n"), std::string::npos) << text;
  // The text recorded is the library's own for -3, not one for a status from the SMSC, as no
  // response ever came.
  EXPECT_NE(text.find(std::string("LastErrorInfo=") + GetKerrinLibrary()->SMPPErrorText(-3)),
            std::string::npos)
      << text;
  EXPECT_EQ(GetCounterValue(kCounterSent), 0u);
}

// The short InitRetryDelay and the zero RetryDelay let the link come back and send the retried
// files again within the waits used here.
TEST_F(WindowedPassTest, ADroppedSessionWithSubmitsOutstandingLosesNothing) {
  // The SMSC goes with five submits unanswered; the link comes back and
  // sends each again once, and each goes when answered.
  ASSERT_NO_FATAL_FAILURE(
      StartLink({"submit_resp=hold"}, "WindowSize=10\r\nInitRetryDelay=1\r\nRetryDelay=0\r\n"));
  std::map<std::string, std::string> pathOf;
  for (int i = 0; i < 5; ++i) {
    const std::string data = "d" + std::to_string(i);
    pathOf[TextToHex(data)] = Queue(data);
  }
  ASSERT_EQ(Submits(5).size(), 5u);
  smsc_.Send("{\"close\": true}");
  SmppPeerLine bind;
  // Read after the five submits, so this bind belongs to a new session.
  ASSERT_TRUE(smsc_.NextOf("PDU", bind, "bind_transmitter", 20000)) << "the link did not come back";
  for (const auto& [data, path] : pathOf) EXPECT_TRUE(fs::exists(path)) << "a message was lost";
  const std::vector<std::string> again = Submits(5, 20000);
  ASSERT_EQ(again.size(), 5u);
  // The places start from 1 again, because the peer counts the submits of the new session alone.
  Answer("1,2,3,4,5", "");
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const auto& [data, path] : pathOf)
          if (fs::exists(path)) return false;
        return true;
      },
      10000))
      << "a message stayed queued";
  std::map<std::string, int> times;
  for (const std::string& data : again) ++times[data];
  // Five different texts in five submits: no message took the place of another when they were sent
  // again.
  EXPECT_EQ(times.size(), 5u);
  SmppPeerLine submit;
  EXPECT_FALSE(smsc_.NextOf("PDU", submit, "submit_sm", 1500)) << "a message went a third time";
  // Ten submits went out but only five were accepted, and the first five must not count as sent.
  EXPECT_EQ(GetCounterValue(kCounterSent), 5u);
}

TEST_F(WindowedPassTest, AStopWithSubmitsOutstandingLeavesThemQueuedForARetry) {
  ASSERT_NO_FATAL_FAILURE(StartLink({"submit_resp=hold"}, "WindowSize=10\r\n"));
  const std::vector<std::string> paths = {Queue("s1"), Queue("s2"), Queue("s3")};
  ASSERT_EQ(Submits(3).size(), 3u);
  gSettings.stopFlag = 1;
  // The files may be read only after the thread has ended, because submits still outstanding are
  // settled on its way out.
  ASSERT_TRUE(WaitFor([] { return GetActiveThreadCount() == 0; }, 10000))
      << "the link did not stop";
  for (const std::string& path : paths) {
    const std::string text = ReadTextFile(path);
    // With no answer, the link can't know whether the SMSC took the message, so it has to end as a
    // retry: neither removed as sent nor left without a trace of the attempt.
    EXPECT_NE(text.find("RetryCount=1\r\n"), std::string::npos) << path << "\n" << text;
    EXPECT_FALSE(HeldByTheLink(path)) << "still held after the stop";
  }
  EXPECT_EQ(GetCounterValue(kCounterSent), 0u);
}

// How throttling answers slow the window: the submit after a throttled
// response waits SMPPThrottleErrorDelay; an ordinary failure does not.
struct ThrottleCase {
  // The status given to the first submit.
  int status;
  // The value of ThrottleForQFull. It decides for status 20, while 88 throttles even with it off.
  bool throttleForQFull;
  // Whether the next submit is expected to wait for the throttle delay.
  bool slowed;
};

class WindowThrottleTest : public WindowedPassTest,
                           public ::testing::WithParamInterface<ThrottleCase> {};

TEST_P(WindowThrottleTest, AThrottledResponseDelaysTheNextSubmit) {
  const ThrottleCase c = GetParam();
  ASSERT_NO_FATAL_FAILURE(
      StartLink({"submit_resp=hold"},
                std::string("WindowSize=1\r\nSMPPThrottleErrorDelay=2\r\nThrottleForQFull=") +
                    (c.throttleForQFull ? "Yes" : "No") + "\r\n"));
  const std::string first = Queue("t1");
  Queue("t2");
  // With a window of one, the second submit can't leave before the first is answered, so the time
  // from answer to next submit is the delay itself.
  ASSERT_EQ(Submits(1).size(), 1u);
  Answer("1", std::to_string(c.status));
  const auto answered = Clock::now();
  ASSERT_EQ(Submits(1, 10000).size(), 1u);
  const double seconds = std::chrono::duration<double>(Clock::now() - answered).count();
  // The delay is set to 2 seconds. The limits of 1.5 and 1.0 leave room for a slow machine on
  // either side and still tell the two cases apart.
  if (c.slowed)
    EXPECT_GE(seconds, 1.5) << "no throttle delay";
  else
    EXPECT_LT(seconds, 1.0) << "an ordinary failure was delayed";
  // Throttled or not, each of these statuses must leave the first message queued with one retry
  // counted.
  ASSERT_TRUE(WaitFor(
      [&] { return ReadTextFile(first).find("RetryCount=1\r\n") != std::string::npos; }, 5000))
      << ReadTextFile(first);
}

INSTANTIATE_TEST_SUITE_P(Statuses, WindowThrottleTest,
                         ::testing::Values(ThrottleCase{88, false, true},
                                           ThrottleCase{20, true, true},
                                           ThrottleCase{20, false, false}));

// The drain alone, with records completed by hand as the library would.
class SubmitQueueDrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("submit-queue");
    // Stops here when there is no home, since an empty path would put the settings file in the
    // root directory.
    ASSERT_FALSE(home_.empty());
    // The stream is a temporary, so the file is closed and complete at the end of this statement,
    // before the next one names it as the settings file.
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary) << "[TOLVA]\r\nAccountingExtended=No\r\n";
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    ResetQueueDirKeys();
    InitCounters();
  }
  void TearDown() override { RemoveTestHome(home_); }

  // A queued message claimed into an entry, not yet complete.
  std::unique_ptr<SmppAsyncEntry> Entry(const std::string& data) {
    auto entry = std::make_unique<SmppAsyncEntry>();
    QueuedMessage& q = entry->message;
    std::string path;
    EXPECT_EQ(WriteUniqueQueueFile(path, GetQueueRootDir(), "REQ",
                                   "[SMS]\r\nPhoneNumber=+447700900456\r\nData=" + data + "\r\n"),
              1);
    q.path = q.relativeName = path;
    q.fileName = fs::path(path).filename().string();
    q.relativeName = q.fileName;
    // The claim lives in the entry, as it does for a real submit, so the file stays held until the
    // entry is settled. The message is loaded after the claim is taken.
    EXPECT_EQ(q.claim.Open(path), 1);
    q.claim.Load(q.msg);
    q.recipient = "447700900456";
    // Leaves room for a retry, so that the record completed with 88 below ends with RetryCount=1
    // instead of as a failure.
    entry->record.retryLimit = 5;
    return entry;
  }

  std::string home_;
};

TEST_F(SubmitQueueDrainTest, CompletedRecordsSettleAheadOfOlderOutstandingOnesAtMostNPlusOne) {
  SmppSubmitAsyncQ queue("SMPP - drain:1", 1);
  std::vector<SmppAsyncEntry*> entries;
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i) {
    auto entry = Entry("q" + std::to_string(i));
    // The plain pointer is taken before the queue becomes the owner. It may be used only while its
    // entry is unsettled, which is why the end of the test touches entry 0 alone.
    entries.push_back(entry.get());
    paths.push_back(entry->message.path);
    SMPPSubmitAsyncQAdd(queue, std::move(entry));
  }
  EXPECT_EQ(queue.Depth(), 6u);
  // The oldest stays outstanding; the other five are answered.
  for (int i = 1; i < 6; ++i) entries[static_cast<size_t>(i)]->record.done = 1;
  // Clears signals left from adding the entries, so the one seen below must come from the drain.
  queue.windowEvent.Reset();
  // A limit of 2 settles three, one more than asked. They are entries 1, 2 and 3, passing over the
  // outstanding entry 0, and the depth falls from 6 to 3.
  EXPECT_EQ(DrainSmppSubmitAsyncQ(queue, 2), 3u);
  EXPECT_EQ(queue.Depth(), 3u);
  // A wait of 0 only tests the event: the drain must have signalled that the window has room
  // before it returned.
  EXPECT_EQ(queue.windowEvent.Wait(0), kWaitSignalled);
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(fs::exists(paths[static_cast<size_t>(i)])) << i;
  EXPECT_TRUE(HeldByTheLink(paths[0])) << "the outstanding one was let go";
  // Only entries 4 and 5 are complete now, so the limit of 100 doesn't matter. The next call finds
  // nothing but entry 0 and must leave it.
  EXPECT_EQ(DrainSmppSubmitAsyncQ(queue, 100), 2u);
  EXPECT_EQ(DrainSmppSubmitAsyncQ(queue, 100), 0u) << "an outstanding record was settled";

  // Then the oldest times out: retried, and the throttled flag reflects the
  // last settled status.
  entries[0]->record.status = 88;
  // Set after the status, because a non-zero `done` is what allows a drain to settle the record,
  // and the status must be in place by then.
  entries[0]->record.done = 1;
  EXPECT_EQ(DrainSmppSubmitAsyncQ(queue, 100), 1u);
  EXPECT_EQ(queue.Depth(), 0u);
  EXPECT_EQ(queue.throttled.load(), 1);
  EXPECT_NE(ReadTextFile(paths[0]).find("RetryCount=1\r\n"), std::string::npos)
      << ReadTextFile(paths[0]);
  EXPECT_FALSE(HeldByTheLink(paths[0]));
  // The five accepted messages count as sent; the retried one does not.
  EXPECT_EQ(GetCounterValue(kCounterSent), 5u);
}

}  // namespace

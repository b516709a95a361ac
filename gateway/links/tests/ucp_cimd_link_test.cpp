// The UCP and CIMD branches of a link thread, run as the gateway starts
// them against recording stand-ins of their libraries: what each call gets
// and in which order (CIMD link name first, UCP socket first), every
// connection failure text, the reject list against the retry, the failure
// receipt codes, the dead-link rule, the idle waits, and the listener's
// connections reading under the link's name.
#include "gateway/links/ucp_cimd_link.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/activity_logs.h"
#include "core/base/day_counters.h"
#include "core/base/recipients.h"
#include "core/base/thread_table.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_dirs_testing.h"
#include "core/queue/unique_names.h"
#include "gateway/links/link_helpers.h"
#include "gateway/links/link_threads.h"
#include "gateway/links/queue_pass.h"
#include "gateway/links/ucp_cimd_link_testing.h"
#include "outside/halden/halden.h"
#include "platform/sockets.h"
#include "platform/threads.h"
#include "testing/test_files.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

// --- The recording stand-in ----------------------------------------------------------
// Each call appends a line "Name(arg,arg,...)" with a socket shown as "#";
// results come from the script.

struct Script {
  std::mutex lock;
  std::vector<std::string> calls;
  // Result of the connect call of either library: 0 lets the link go on to its bind, and another
  // value is a connection failure.
  int connect = 0;
  int bind = 0;
  std::deque<int> submits;  // then 0
  // 1 reports a usable link; 0 makes the link drop its connection after a failed submission.
  int checkStatus = 1;
  int enquire = 0;
  // When false, the library sources return null, as for a support library that did not initialize.
  bool loaded = true;
};
Script gScript;

void Note(std::string line) {
  std::lock_guard<std::mutex> hold(gScript.lock);
  gScript.calls.push_back(std::move(line));
}
// The handle's number differs between runs, so a valid socket is recorded as "#" to keep expected
// lines fixed. An invalid one shows as "!" and fails any comparison with "#".
std::string S(Socket s) {
  return s == kInvalidSocket ? "!" : "#";
}
std::string N(long n) {
  return std::to_string(n);
}
// Takes one scripted result per submission and then returns 0 for good: with {6} the first
// submission fails with 6 and the second succeeds.
int NextSubmit() {
  std::lock_guard<std::mutex> hold(gScript.lock);
  if (gScript.submits.empty()) return 0;
  const int r = gScript.submits.front();
  gScript.submits.pop_front();
  return r;
}
template <typename T>
T Scripted(T Script::*field) {
  std::lock_guard<std::mutex> hold(gScript.lock);
  return gScript.*field;
}

const char* ErrorText(int code) {
  // The returned pointer must outlive the call, so the text is kept per thread. It holds until the
  // same thread asks for another error text.
  static thread_local std::string text;
  text = "Fake error " + N(code);
  return text.c_str();
}

// Builds a table whose calls take the socket first and the link name second. Each scripted call
// records its arguments before it looks up its result, so failed calls appear in the record too.
EmberlyLibrary MakeEmberly() {
  EmberlyLibrary e;
  e.UCPSetDebugMode = [](int) { return 0; };
  e.UCPConnect = [](Socket s, const char* link, const char* host, int port) {
    Note("UCPConnect(" + S(s) + "," + link + "," + host + "," + N(port) + ")");
    return Scripted(&Script::connect);
  };
  e.UCPBind = [](Socket s, const char* link, const char* user, const char* password) {
    Note("UCPBind(" + S(s) + "," + link + "," + user + "," + password + ")");
    return Scripted(&Script::bind);
  };
  // The options text is the last argument here, and the fourth is a separate reserved text; the
  // CIMD call has its options in that fourth place and nothing after the binary flag.
  e.UCPSubmitMessage = [](Socket s, const char* link, const char* sender, const char* reserved,
                          const char* recipient, int pid, int dcs, const char* udh,
                          const char* data, uint32_t flags, int binary, const char* options) {
    Note("UCPSubmitMessage(" + S(s) + "," + link + "," + sender + "," + reserved + "," + recipient +
         "," + N(pid) + "," + N(dcs) + "," + udh + "," + data + "," + N(flags) + "," + N(binary) +
         "," + options + ")");
    return NextSubmit();
  };
  e.UCPEnquireLink = [](Socket s, const char* link, const char* user) {
    Note("UCPEnquireLink(" + S(s) + "," + link + "," + user + ")");
    return Scripted(&Script::enquire);
  };
  e.UCPCheckLinkStatus = [](Socket s, const char* link) {
    Note("UCPCheckLinkStatus(" + S(s) + "," + link + ")");
    return Scripted(&Script::checkStatus);
  };
  e.UCPYield = [](Socket s, const char* link, int wait) {
    Note("UCPYield(" + S(s) + "," + link + "," + N(wait) + ")");
    // Sleeps 20 ms whatever wait was asked for, so that passes follow each other quickly. Tests
    // check the recorded number of seconds, not the time that went by.
    SleepMs(20);
  };
  e.UCPErrorText = ErrorText;
  e.UCPSetReceiveMessageCallback = [](SmppReceiveCallback) {
    Note("UCPSetReceiveMessageCallback");
  };
  return e;
}

// The counterpart with the link name first and the socket second. It shares the script and the
// error texts with the UCP table, so one test case can drive either kind.
FenwickLibrary MakeFenwick() {
  FenwickLibrary f;
  f.CIMDSetDebugMode = [](int) { return 0; };
  f.CIMDConnect = [](const char* link, Socket s, const char* host, int port) {
    Note("CIMDConnect(" + std::string(link) + "," + S(s) + "," + host + "," + N(port) + ")");
    return Scripted(&Script::connect);
  };
  f.CIMDBind = [](const char* link, Socket s, const char* user, const char* password) {
    Note("CIMDBind(" + std::string(link) + "," + S(s) + "," + user + "," + password + ")");
    return Scripted(&Script::bind);
  };
  f.CIMDSubmitMessage = [](const char* link, Socket s, const char* sender, const char* options,
                           const char* recipient, int pid, int dcs, const char* udh,
                           const char* data, uint32_t flags, int binary) {
    Note("CIMDSubmitMessage(" + std::string(link) + "," + S(s) + "," + sender + "," + options +
         "," + recipient + "," + N(pid) + "," + N(dcs) + "," + udh + "," + data + "," + N(flags) +
         "," + N(binary) + ")");
    return NextSubmit();
  };
  f.CIMDEnquireLink = [](const char* link, Socket s, const char* user) {
    Note("CIMDEnquireLink(" + std::string(link) + "," + S(s) + "," + user + ")");
    return Scripted(&Script::enquire);
  };
  f.CIMDCheckLinkStatus = [](const char* link, Socket s) {
    Note("CIMDCheckLinkStatus(" + std::string(link) + "," + S(s) + ")");
    return Scripted(&Script::checkStatus);
  };
  f.CIMDYield = [](const char* link, Socket s, int wait) {
    Note("CIMDYield(" + std::string(link) + "," + S(s) + "," + N(wait) + ")");
    SleepMs(20);
  };
  f.CIMDErrorText = ErrorText;
  f.CIMDSetReceiveMessageCallback = [](CimdReceiveCallback) {
    Note("CIMDSetReceiveMessageCallback");
  };
  // This entry takes the same callback type as the UCP library, unlike the plain setter above. It
  // is the one entry a test sets to null.
  f.CIMDSetReceiveMessageCallbackEx = [](SmppReceiveCallback) {
    Note("CIMDSetReceiveMessageCallbackEx");
  };
  return f;
}

EmberlyLibrary gEmberly = MakeEmberly();
// Not const, because a test removes an entry from it; SetUp builds the table anew to undo that.
FenwickLibrary gFenwick = MakeFenwick();
// Looks at the flag on each call, so a test can make the library unavailable without installing
// another source.
const EmberlyLibrary* FakeEmberly() {
  return Scripted(&Script::loaded) ? &gEmberly : nullptr;
}
const FenwickLibrary* FakeFenwick() {
  return Scripted(&Script::loaded) ? &gFenwick : nullptr;
}

// Returns a copy, so callers can walk it without the lock while a link thread goes on appending.
// Lines are only added at the end, so an index found in one copy is valid in a later one until a
// test clears the list.
std::vector<std::string> Calls() {
  std::lock_guard<std::mutex> hold(gScript.lock);
  return gScript.calls;
}
std::string CallsText() {
  std::string all;
  for (const std::string& c : Calls()) all += c + "\n";
  return all;
}
// Index of the first call from `from` on that begins with `start`; -1 for none.
int Find(const std::string& start, int from = 0) {
  const std::vector<std::string> calls = Calls();
  // A `from` of -1, left by an earlier search that found nothing, becomes the largest size_t: the
  // loop does not run and the result is -1 again.
  for (size_t i = static_cast<size_t>(from); i < calls.size(); ++i)
    if (calls[i].rfind(start, 0) == 0) return static_cast<int>(i);
  return -1;
}
// Matches by prefix like Find, so a name that begins another name counts both: "UCPBind" counts
// binds with any arguments, and "CIMDSetReceiveMessageCallback" also counts the Ex variant.
int Count(const std::string& start) {
  int n = 0;
  for (const std::string& c : Calls()) n += c.rfind(start, 0) == 0 ? 1 : 0;
  return n;
}

// Joins every SMSOUT- log below the log directory, so a test need not know the exact file name or
// how many files there are.
std::string OutLog() {
  std::string out;
  for (const std::string& log : FilesBelow(HaldenDirectory(GetLogDirectory)))
    if (log.find("SMSOUT-") != std::string::npos) out += ReadTextFile(log);
  return out;
}

// --- The frame -------------------------------------------------------------------

class UcpCimdLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("ucp-cimd-link");
    ASSERT_FALSE(home_.empty());
    {
      // The lock is taken in a block of its own and released before the library source and the
      // stop flag are set.
      std::lock_guard<std::mutex> hold(gScript.lock);
      gScript.calls.clear();
      gScript.connect = gScript.bind = gScript.enquire = 0;
      gScript.checkStatus = 1;
      gScript.submits.clear();
      gScript.loaded = true;
    }
    // Restores the entry that ACimdLibraryWithoutTheExtendedCallbackStillWorks sets to null.
    gFenwick = MakeFenwick();
    SetUcpCimdLibrarySource(FakeEmberly, FakeFenwick);
    gSettings.stopFlag = 0;
  }
  void TearDown() override {
    gSettings.stopFlag = 1;
    if (runner_.joinable()) runner_.join();
    // The flag stays at 1 until the count of active threads is 0: cleared earlier, a thread that
    // had not yet looked at it would run on into the next test. The library source and the home
    // directory are taken away after that for the same reason, as a running thread still uses
    // them.
    EXPECT_TRUE(WaitFor([] { return GetActiveThreadCount() == 0; }, 20000))
        << "a link thread did not end at the stop";
    gSettings.stopFlag = 0;
    SetUcpCimdLibrarySource(nullptr, nullptr);
    RemoveTestHome(home_);
  }

  // Writes the settings with link 1 named `link` (its section holds
  // `linkKeys`, [TOLVA] also `tolvaKeys`).
  void Configure(const std::string& link, const std::string& linkKeys,
                 const std::string& tolvaKeys = "") {
    link_ = link;
    // The order places the keys: tolvaKeys come before the link's section header and so belong to
    // [TOLVA], while linkKeys follow it. The unnamed stream closes at the end of the statement, so
    // the file is complete before its name is handed over below.
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary)
        << "[TOLVA]\r\nModem1=" << link_ << "\r\nAccountingExtended=No\r\n"
        << tolvaKeys << "[" << link_ << "]\r\nUserName=quor\r\nPassword=secret\r\n"
        << linkKeys;
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    ResetQueueDirKeys();
    InitCounters();
    CloseOutLog();
  }
  void Start(const std::string& link, const std::string& linkKeys,
             const std::string& tolvaKeys = "") {
    Configure(link, linkKeys, tolvaKeys);
    // The thread argument is a number carried in a pointer, 0x10001: 1 in the low 16 bits and 1 in
    // the next 16. It points at nothing, so nobody has to free it.
    ASSERT_EQ(StartThread(ThreadProcessModem, reinterpret_cast<void*>(uintptr_t{1} | (1u << 16))),
              1);
  }
  // Writes a message file into the queue root and returns its path, which tests watch to see the
  // file go. The check is an EXPECT because a fatal assertion cannot be used in a function that
  // returns a value.
  std::string Queue(const std::string& keys) {
    std::string name;
    EXPECT_EQ(WriteUniqueQueueFile(name, GetQueueRootDir(), "REQ", "[SMS]\r\n" + keys), 1);
    return name;
  }
  // The tracking id is the file name without directory and extension: a path ending in
  // "/6B23CC5E.REQ" gives "6B23CC5E".
  static std::string Tracking(const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    return name.substr(0, name.rfind('.'));
  }
  // Waits up to 10 seconds for exactly one receipt file and returns its text. None, or more than
  // one, gives an empty string, which then fails the caller's search for the status. Receipts of
  // an earlier case must therefore be removed first.
  std::string Receipt() {
    std::vector<std::string> receipts;
    WaitFor(
        [&] {
          receipts = FilesBelow(GetSmsInQueueDir(), ".REC");
          return receipts.size() == 1;
        },
        10000);
    return receipts.size() == 1 ? ReadTextFile(receipts[0]) : "";
  }

  std::string home_;
  std::string link_;
  std::thread runner_;
};

// The name carries the server's address: the link is expected to connect to the host and port
// after the dash.
const std::string kUcpLink = "UCP - 127.0.0.1:2775";
const std::string kCimdLink = "CIMD - 127.0.0.1:9971";

TEST_F(UcpCimdLinkTest, AUcpLinkCallsEmberlySocketFirstAndSubmitsWithItsOptions) {
  ASSERT_NO_FATAL_FAILURE(Start(kUcpLink,
                                "Receive=Yes\r\nSenderAddress=4455,4466\r\n"
                                "SenderAddressOverride=No\r\n"));
  const std::string path = Queue(
      "PhoneNumber=+447700900456\r\nSender=999\r\nData=Hello\r\nSubmitUser=alice\r\n"
      "BillingInfo=cc-7\r\n");
  // The file's disappearance alone is too early a sign. A yield recorded after the submission
  // shows that the pass has ended, so the status check and yield examined below are already in the
  // list.
  ASSERT_TRUE(WaitFor(
      [&] {
        const int submit = Find("UCPSubmit");
        return !fs::exists(path) && submit >= 0 && Find("UCPYield", submit) > submit;
      },
      10000))
      << CallsText();
  const int connect = Find("UCPConnect");
  EXPECT_GT(connect, Find("UCPSetReceiveMessageCallback")) << CallsText();
  EXPECT_EQ(Calls()[connect], "UCPConnect(#," + kUcpLink + ",127.0.0.1,2775)");
  // The line right after the connect, so nothing else may be called between connecting and logging
  // in.
  EXPECT_EQ(Calls()[connect + 1], "UCPBind(#," + kUcpLink + ",quor,secret)");
  const int submit = Find("UCPSubmitMessage");
  // The sender is 4455, the first of the two SenderAddress entries, and not the message's own 999,
  // as SenderAddressOverride is No. The reserved text and the header are empty, which leaves the
  // doubled commas. The options end in the file's own tracking id.
  EXPECT_EQ(Calls()[submit], "UCPSubmitMessage(#," + kUcpLink +
                                 ",4455,,+447700900456,0,0,,Hello,0,0,BillingInfo=cc-7; "
                                 "LocalUser=alice; OurMsgId=" +
                                 Tracking(path) + ")")
      << CallsText();
  // Between passes: the status, then the yield of a second; no keep-alive
  // without KeepAlive.
  EXPECT_EQ(Calls()[Find("UCPCheckLinkStatus", submit)], "UCPCheckLinkStatus(#," + kUcpLink + ")");
  EXPECT_EQ(Calls()[Find("UCPYield", submit)], "UCPYield(#," + kUcpLink + ",1)");
  EXPECT_EQ(Count("UCPEnquireLink"), 0);
  EXPECT_NE(OutLog().find("OK -- " + kUcpLink), std::string::npos) << OutLog();
  EXPECT_EQ(GetCounterValue(kCounterSent), 1u);
}

TEST_F(UcpCimdLinkTest, ACimdLinkCallsFenwickLinkNameFirstAndYieldsTwoSecondsWithoutKeepAlive) {
  ASSERT_NO_FATAL_FAILURE(Start(kCimdLink, "Receive=Yes\r\nKeepAlive=0\r\n"));
  const std::string path =
      Queue("PhoneNumber=+447700900456\r\nSender=4455\r\nData=Hi\r\nSubmitUser=bob\r\n");
  // Two yields mean that the link went round at least once more after its first idle wait.
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(path) && Count("CIMDYield") >= 2; }, 10000))
      << CallsText();
  // The search is by prefix and would also match the Ex name. Index 0 here together with index 1
  // for Ex below pins the order: the plain setter first, then the extended one.
  EXPECT_EQ(Find("CIMDSetReceiveMessageCallback"), 0) << CallsText();
  EXPECT_EQ(Find("CIMDSetReceiveMessageCallbackEx"), 1) << CallsText();
  EXPECT_EQ(Calls()[Find("CIMDConnect")], "CIMDConnect(" + kCimdLink + ",#,127.0.0.1,9971)");
  EXPECT_EQ(Calls()[Find("CIMDBind")], "CIMDBind(" + kCimdLink + ",#,quor,secret)");
  EXPECT_EQ(Calls()[Find("CIMDSubmitMessage")],
            "CIMDSubmitMessage(" + kCimdLink + ",#,4455,LocalUser=bob; OurMsgId=" + Tracking(path) +
                ",+447700900456,0,0,,Hi,0,0)");
  EXPECT_EQ(Calls()[Find("CIMDYield")], "CIMDYield(" + kCimdLink + ",#,2)");
  EXPECT_EQ(Count("CIMDEnquireLink"), 0);
}

TEST_F(UcpCimdLinkTest, ACimdLibraryWithoutTheExtendedCallbackStillWorks) {
  // Changed before Start, since the link thread reads the table as soon as it runs.
  gFenwick.CIMDSetReceiveMessageCallbackEx = nullptr;
  ASSERT_NO_FATAL_FAILURE(Start(kCimdLink, "Receive=Yes\r\n"));
  const std::string path = Queue("PhoneNumber=+447700900456\r\nData=Hi\r\n");
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(path); }, 10000)) << CallsText();
  // The prefix covers both setters, so a count of 1 means the plain one was called once and no Ex
  // call was recorded.
  EXPECT_EQ(Count("CIMDSetReceiveMessageCallback"), 1) << CallsText();
  EXPECT_EQ(GetCounterValue(kCounterSent), 1u);
}

TEST_F(UcpCimdLinkTest, AKeepAliveEnquiresWithTheUserWhenDueAndCapsTheYield) {
  ASSERT_NO_FATAL_FAILURE(Start(kUcpLink, "KeepAlive=1\r\n"));
  ASSERT_TRUE(WaitFor([] { return Count("UCPEnquireLink") >= 1; }, 10000)) << CallsText();
  EXPECT_EQ(Calls()[Find("UCPEnquireLink")], "UCPEnquireLink(#," + kUcpLink + ",quor)");
  // A yield never runs past the next keep-alive, a second away at most.
  for (const std::string& c : Calls())
    if (c.rfind("UCPYield", 0) == 0) {
      // The wait is the last argument, so its digit stands just before the closing bracket. Both 0
      // and 1 are accepted, as less than a full second may remain until the next keep-alive.
      EXPECT_TRUE(c.back() == ')' && c[c.size() - 2] <= '1') << c;
    }
}

// Each connection stage's failure goes to the activity log and the
// LinkErrorFile with its own text.
TEST_F(UcpCimdLinkTest, EveryConnectionFailureIsReportedWithItsText) {
  const uint16_t taken = FreeLoopbackPort();
  int stage = 0, error = 0;
  // Holds the port for the whole test, so that the cases with this LocalPort fail when they bind
  // it.
  const Socket holder = TcpListen("127.0.0.1", taken, 1, &stage, &error);
  ASSERT_NE(holder, kInvalidSocket);
  // One failure to provoke: `loaded`, `connect` and `bind` go into the script, `keys` into the
  // link's section, and `text` is the whole message expected in the link error file.
  struct Case {
    std::string link;
    std::string keys;
    bool loaded;
    int connect;
    int bind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {kUcpLink, "", false, 0, 0, "UCP Failure -- Support DLL EMBERLY.DLL did not initialize"},
      {kCimdLink, "", false, 0, 0, "CIMD Failure -- Support DLL FENWICK.DLL did not initialize"},
      {kUcpLink, "", true, 3, 0,
       "UCP Failure -- Unable to connect to UCP server at 127.0.0.1:2775"},
      {kCimdLink, "", true, 3, 0,
       "CIMD Failure -- Unable to connect to CIMD server at 127.0.0.1:9971"},
      {kUcpLink, "", true, 0, 7,
       "UCP Failure -- Unable to login to UCP server with specified parameters:  Fake error 7"},
      {kCimdLink, "", true, 0, 8,
       "CIMD Failure -- Unable to login to CIMD server with specified parameters:  Fake error 8"},
      {kUcpLink, "BindIP=127.0.0.1\r\nLocalPort=" + std::to_string(taken) + "\r\n", true, 0, 0,
       "UCP Failure -- Unable to bind to local UCP port " + std::to_string(taken)},
      {kCimdLink, "BindIP=127.0.0.1\r\nLocalPort=" + std::to_string(taken) + "\r\n", true, 0, 0,
       "CIMD Failure -- Unable to bind to local CIMD port " + std::to_string(taken)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    {
      // No link thread runs at this point, as the one of the previous case was joined. The calls
      // are cleared so that the count of binds below belongs to this case alone.
      std::lock_guard<std::mutex> hold(gScript.lock);
      gScript.loaded = c.loaded;
      gScript.connect = c.connect;
      gScript.bind = c.bind;
      gScript.calls.clear();
    }
    // The previous case left the flag at 1, and a link started now would stop at once.
    gSettings.stopFlag = 0;
    Configure(c.link, c.keys);
    // The thread uses this state by reference, so it has to be joined before the state goes out of
    // scope at the end of the loop body.
    LinkThreadState link;
    link.linkNumber = 1;
    link.transmitter = 1;
    link.linkName = c.link;
    link.section = MakeLinkSectionName(c.link);
    std::thread run([&] { RunUcpCimdLink(link, c.link == kUcpLink ? kUcpKind : kCimdKind); });
    const std::string marker = GetLinkErrorFilePath(c.link.c_str());
    // The outcome is stored and asserted only after the join. A fatal assertion here would return
    // with the thread still joinable, and destroying such a std::thread ends the whole program.
    const bool reported = WaitFor([&] { return ReadTextFile(marker) == c.text; }, 10000);
    gSettings.stopFlag = 1;
    run.join();
    ASSERT_TRUE(reported);
    EXPECT_NE(OutLog().find(c.text), std::string::npos) << OutLog();
    // Read again after the link has stopped: ending the thread must not clear the reported error.
    EXPECT_EQ(ReadTextFile(GetLinkErrorFilePath(c.link.c_str())), c.text);
    // A bind is expected only where the connect succeeded and the bind is the stage that fails.
    // With connect 3 the count is 0 and with bind 7 it is 1; a library that did not load or a
    // taken local port also gives 0, as the link does not get that far.
    EXPECT_EQ(Count("UCPBind") + Count("CIMDBind"), c.connect == 0 && c.bind != 0 ? 1 : 0);
    WriteLinkErrorFile(c.link.c_str(), nullptr);
  }
  // Released only after the last case, because the final two depend on the port being in use.
  CloseSocket(holder);
}

// BindIP alone binds nothing: an address this machine does not have would
// make a bound socket fail.
TEST_F(UcpCimdLinkTest, BindIPWithoutLocalPortIsNotBound) {
  ASSERT_NO_FATAL_FAILURE(Start(kUcpLink, "BindIP=192.0.2.77\r\n"));
  // The login comes after the connection, so seeing it proves that the link got past the stage
  // where a local bind would have failed.
  ASSERT_TRUE(WaitFor([] { return Count("UCPBind") == 1; }, 10000)) << CallsText();
  EXPECT_EQ(OutLog().find("Unable to bind"), std::string::npos) << OutLog();
}

// A code in the kind's reject list fails the message at once with the
// kind's receipt code; any other is retried until RetryMaxAttempts.
TEST_F(UcpCimdLinkTest, ARejectCodeFailsAtOnceAndOthersAreRetried) {
  // `permanent` tells whether this attempt ends the message; if so, `receiptError` is the code its
  // receipt must carry, and otherwise it stays empty.
  struct Case {
    std::string link;
    int code;
    int retryCount;  // before this attempt
    bool permanent;
    std::string receiptError;
  };
  // Code 5 is in both reject lists and fails with no earlier retries. Code 6 is in neither, so the
  // count decides against a maximum of 3: a message with 2 retries is kept and becomes 3, while
  // one that already has 3 fails.
  const std::vector<Case> cases = {
      {kUcpLink, 5, 0, true, "err:00B"},  {kUcpLink, 6, 0, false, ""},
      {kUcpLink, 6, 2, false, ""},        {kUcpLink, 6, 3, true, "err:00B"},
      {kCimdLink, 5, 0, true, "err:045"}, {kCimdLink, 6, 0, false, ""},
      {kCimdLink, 6, 3, true, "err:045"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link + " " + std::to_string(c.code) + " " + std::to_string(c.retryCount));
    {
      std::lock_guard<std::mutex> hold(gScript.lock);
      // Only the first submission gets the code. A second one would return 0 and send the message,
      // so an early retry would show up in the checks below.
      gScript.submits = {c.code};
      gScript.calls.clear();
    }
    gSettings.stopFlag = 0;
    // Receipt() accepts exactly one file, so the receipt of the previous case has to go first.
    for (const std::string& r : FilesBelow(GetSmsInQueueDir(), ".REC")) fs::remove(r);
    // The delay of 600 applies from the first retry, which keeps a message that is put back from
    // being submitted again while the case runs.
    Configure(c.link, "",
              "UCPRejectErrorCodes=5\r\nCIMDRejectErrorCodes=5\r\nRetryMaxAttempts=3\r\n"
              "RetryDelayAfterAttempts=0\r\nRetryDelay=600\r\n");
    std::string keys =
        "PhoneNumber=+447700900456\r\nData=Never\r\nSubmitUser=alice\r\n"
        "ReceiptRequested=Yes\r\n";
    // The retry time lies years back, so the delay has long passed and the file is due in the
    // link's first pass.
    if (c.retryCount != 0)
      keys += "[ErrorDetail]\r\nRetryCount=" + std::to_string(c.retryCount) +
              "\r\nLastRetryTime=20200101000000\r\n";
    const std::string path = Queue(keys);
    // The line end is part of the text searched for, so that "RetryCount=3" cannot match a longer
    // number that begins with 3.
    const std::string retried = "RetryCount=" + std::to_string(c.retryCount + 1) + "\r\n";
    LinkThreadState link;
    link.linkNumber = 1;
    link.transmitter = 1;
    link.linkName = c.link;
    link.section = MakeLinkSectionName(c.link);
    // Set by hand because the test calls RunUcpCimdLink directly; it has to agree with
    // RetryMaxAttempts in the settings written above.
    link.retryMaxAttempts = 3;
    std::thread run([&] { RunUcpCimdLink(link, c.link == kUcpLink ? kUcpKind : kCimdKind); });
    // A permanent failure shows as the file leaving the queue, a temporary one as the same file
    // rewritten with its count raised by one.
    const bool settled = WaitFor(
        [&] {
          return c.permanent ? !fs::exists(path)
                             : ReadTextFile(path).find(retried) != std::string::npos;
        },
        10000);
    // Fetched while the link still runs, since the receipt may appear a little after the message
    // file has gone.
    const std::string receipt = c.permanent ? Receipt() : "";
    gSettings.stopFlag = 1;
    run.join();
    EXPECT_TRUE(settled) << CallsText() << ReadTextFile(path);
    // Exactly one submission: neither a rejected message nor one waiting for its retry is sent a
    // second time.
    EXPECT_EQ(Count(c.link == kUcpLink ? "UCPSubmitMessage" : "CIMDSubmitMessage"), 1)
        << CallsText();
    if (c.permanent) {
      EXPECT_NE(receipt.find("stat:REJECTD " + c.receiptError), std::string::npos) << receipt;
    } else {
      EXPECT_NE(ReadTextFile(path).find("LastErrorInfo=Fake error 6 -- " + c.link),
                std::string::npos)
          << ReadTextFile(path);
    }
    // A message kept for retry is still in the queue and would be picked up by the next case.
    // After a permanent failure the file is already gone, and removing a missing file is no error.
    fs::remove(path);
  }
}

// A failed submission drops the connection only when the link's status
// says it is unusable; a living link submits the next file in the pass.
// The failed file waits 10 minutes for its retry: by default a first retry
// is due at once and would come in the next pass, a few milliseconds on.
TEST_F(UcpCimdLinkTest, AFailedSubmissionKillsTheLinkOnlyWhenItsStatusSaysSo) {
  // The same two messages run once with a usable link and once with a dead one, so the status is
  // the only difference between the rounds.
  for (const int status : {1, 0}) {
    SCOPED_TRACE(status);
    {
      std::lock_guard<std::mutex> hold(gScript.lock);
      // The first submission fails with 6, which is in no reject list set here, and any later one
      // succeeds.
      gScript.submits = {6};
      gScript.checkStatus = status;
      gScript.calls.clear();
    }
    gSettings.stopFlag = 0;
    Configure(kUcpLink, "", "RetryDelayAfterAttempts=0\r\nRetryDelay=600\r\n");
    // Both files are queued before the link starts, so that its first pass finds the two of them.
    Queue("PhoneNumber=+447700900456\r\nData=One\r\n");
    Queue("PhoneNumber=+447700900456\r\nData=Two\r\n");
    LinkThreadState link;
    link.linkNumber = 1;
    link.transmitter = 1;
    link.linkName = kUcpLink;
    link.section = MakeLinkSectionName(kUcpLink);
    link.retryMaxAttempts = 3;
    std::thread run([&] { RunUcpCimdLink(link, kUcpKind); });
    if (status == 1) {
      EXPECT_TRUE(WaitFor([] { return Count("UCPSubmitMessage") >= 2; }, 10000)) << CallsText();
      // Both in one pass: no yield between them.
      const int second = Find("UCPSubmitMessage", Find("UCPSubmitMessage") + 1);
      const int yield = Find("UCPYield");
      // No yield at all yet is fine too: the second submission may be seen before the pass has
      // ended.
      EXPECT_TRUE(yield < 0 || second < yield) << CallsText();
      // With yields of 20 ms this leaves time for several more passes, in which the failed file
      // must not be submitted again.
      SleepMs(200);
      EXPECT_EQ(Count("UCPSubmitMessage"), 2) << CallsText();
    } else {
      EXPECT_TRUE(WaitFor(
          [] { return Count("UCPSubmitMessage") >= 1 && Count("UCPCheckLinkStatus") >= 1; }, 10000))
          << CallsText();
      // Time for a wrong second submission to happen. The dropped connection must leave the other
      // file alone, and no yield may be made on it.
      SleepMs(500);
      EXPECT_EQ(Count("UCPSubmitMessage"), 1) << CallsText();
      EXPECT_EQ(Count("UCPYield"), 0) << CallsText();
    }
    gSettings.stopFlag = 1;
    run.join();
    // The failed file, and in the dead-link round the untouched one as well, would otherwise be
    // submitted in the next round.
    for (const std::string& f : FilesBelow(GetQueueRootDir(), ".REQ")) fs::remove(f);
  }
}

// A SkipQ of 30000 names: the idle yield lasts 3 seconds.
TEST_F(UcpCimdLinkTest, AUcpLinkWithThirtyThousandSkippedNamesYieldsThreeSeconds) {
  // Configure and not Start: the list has to be filled in the link's state before the thread runs,
  // which a thread started by number gives no chance to do.
  Configure(kUcpLink, "");
  LinkThreadState link;
  link.linkNumber = 1;
  link.transmitter = 1;
  link.linkName = kUcpLink;
  link.section = MakeLinkSectionName(kUcpLink);
  for (int i = 0; i < 30000; ++i)
    SkipQAdd(link.skipQ, ("name" + std::to_string(i) + ".REQ").c_str());
  // Sorted once after all names are in, and before the link thread gets to use the list.
  SkipQSort(link.skipQ);
  std::thread run([&] { RunUcpCimdLink(link, kUcpKind); });
  EXPECT_TRUE(WaitFor([] { return Count("UCPYield") >= 1; }, 10000));
  gSettings.stopFlag = 1;
  run.join();
  EXPECT_EQ(Calls()[Find("UCPYield")], "UCPYield(#," + kUcpLink + ",3)") << CallsText();
}

// The arguments are the kind, the number of skipped names, the keep-alive in seconds and the
// milliseconds since the last one. UCP starts at 1 second and CIMD at 2; 30000 names raise the
// wait to 3 and 90000 to no more than 5. A keep-alive caps it by the whole seconds left: 58 s with
// 57000 ms gone leaves 1, with 58500 ms gone 0, and 60 s with 57000 ms gone cuts 5 to 3. A
// keep-alive of 0 sets no cap.
TEST(UcpCimdIdleWait, TheWaitFollowsKindSkipQAndKeepAlive) {
  EXPECT_EQ(UcpCimdIdleWaitSeconds(kUcpKind, 0, 0, 0), 1);
  EXPECT_EQ(UcpCimdIdleWaitSeconds(kCimdKind, 0, 0, 0), 2);
  EXPECT_EQ(UcpCimdIdleWaitSeconds(kCimdKind, 20000, 0, 0), 2);
  EXPECT_EQ(UcpCimdIdleWaitSeconds(kUcpKind, 30000, 0, 0), 3);
  EXPECT_EQ(UcpCimdIdleWaitSeconds(kUcpKind, 90000, 0, 0), 5);
  EXPECT_EQ(UcpCimdIdleWaitSeconds(kCimdKind, 0, 58, 57000), 1);
  EXPECT_EQ(UcpCimdIdleWaitSeconds(kCimdKind, 0, 58, 58500), 0);
  EXPECT_EQ(UcpCimdIdleWaitSeconds(kUcpKind, 90000, 60, 57000), 3);
}

// Only the texts that are set, joined by "; ", never over 750 bytes nor
// with a character cut in two.
TEST(UcpCimdOptions, TheOptionsTextHoldsWhatIsSetWithinItsBound) {
  // The message starts with its texts empty, and an empty text must leave neither its label nor a
  // separator behind.
  auto msg = std::make_unique<SmsQueueMessage>();
  EXPECT_EQ(PlainLinkOptions(*msg, "6B23CC5E"), "OurMsgId=6B23CC5E");
  std::snprintf(msg->BillingInfo, sizeof msg->BillingInfo, "%s", "cc-7");
  EXPECT_EQ(PlainLinkOptions(*msg, ""), "BillingInfo=cc-7");
  std::snprintf(msg->SubmitUser, sizeof msg->SubmitUser, "%s", "alice");
  EXPECT_EQ(PlainLinkOptions(*msg, "X1"), "BillingInfo=cc-7; LocalUser=alice; OurMsgId=X1");
  std::string tracking;
  // 400 characters of two bytes make 800 bytes, more than the bound even without the other
  // options.
  for (int i = 0; i < 400; ++i) tracking += "\xC3\xA9";  // two bytes each
  const std::string options = PlainLinkOptions(*msg, tracking);
  EXPECT_LE(options.size(), 750u);
  // The cut may cost one byte at most, as the characters are two bytes long. Here the text before
  // the tracking id takes 44 bytes, so 353 whole characters fit and fill exactly 750.
  EXPECT_GE(options.size(), 749u);
  // 0xA9 is the second byte of the repeated character; a cut in its middle would leave 0xC3 at the
  // end.
  EXPECT_EQ(options.back(), '\xA9') << "a character was cut";
}

// A connection accepted on the ReceivePort is read under the link's name.
TEST_F(UcpCimdLinkTest, TheListenersConnectionsReadUnderTheLinksName) {
  const uint16_t port = FreeLoopbackPort();
  ASSERT_NO_FATAL_FAILURE(
      Start(kCimdLink, "Receive=Yes\r\nReceivePort=" + std::to_string(port) + "\r\n"));
  // The link opens its listener on its own thread, so connecting before the port listens would
  // fail.
  ASSERT_TRUE(WaitFor([&] { return LoopbackPortListening(port); }, 10000));
  // Here the test plays the SMSC that connects to the gateway, the opposite direction to the
  // link's own connection.
  const Socket smsc = CreateTcpSocket();
  ASSERT_EQ(ConnectSocketIPv4(smsc, "127.0.0.1", port, 5000), 1);
  // The transmitter yields 2 seconds between passes; a connection 1.
  EXPECT_TRUE(WaitFor([] { return Find("CIMDYield(" + kCimdLink + ",#,1)") >= 0; }, 10000))
      << CallsText();
  // An empty link name would put the comma right after the bracket.
  EXPECT_EQ(Find("CIMDYield(,"), -1) << CallsText();
  CloseSocket(smsc);
}

}  // namespace

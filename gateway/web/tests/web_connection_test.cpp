// A web connection from accept to close, through the real listener threads
// on loopback: the login and its per-address delay, the client-address
// filter, the redirect to HTTPS, the size limit, the hand-off of /ADMIN and
// /PROVISION, the routing to the send interface and the menu pages, and
// HTTPS through Corvin.  curl and openssl s_client are the clients; other
// client addresses are loopback addresses other than 127.0.0.1, which curl
// binds with --interface.
#include "gateway/web/web_connection.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/accounts/sms_account_record.h"
#include "core/base/debug_log.h"
#include "core/base/debug_log_testing.h"
#include "core/base/library_binding.h"
#include "core/base/socket_utils.h"
#include "core/base/thread_table.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_dirs.h"
#include "gateway/inbound/route_tables.h"
#include "gateway/web/http_request.h"
#include "gateway/web/web_listener.h"
#include "gateway/web/web_login.h"
#include "gateway/web/web_login_testing.h"
#include "gateway/web/web_pages.h"
#include "gateway/web/web_send.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/threads.h"
#include "testing/debug_log_text.h"
#include "testing/peers.h"
#include "testing/run_command.h"
#include "testing/self_signed_server_pem.h"
#include "testing/test_home.h"

namespace {

namespace fs = std::filesystem;

// The debug log keeps its path for the life of the process: one home for all.
auto* const kHome = static_cast<TestHomeEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("webconn")));

// The time runs around the whole shell command, so it includes the start-up of curl itself. Lower
// limits on it can be exact, upper limits need room for a slow machine.
struct CurlResult {
  std::string output;  // what curl printed: with -i the header block and the body
  uint32_t ms = 0;     // how long the exchange took
};

// A reply without a line end is returned whole, because find then gives npos, and an empty reply
// gives an empty string.
std::string StatusLine(const std::string& reply) {
  return reply.substr(0, reply.find("\r\n"));
}

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
size_t CountOccurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A directory that does not exist sets the error and counts as 0, the same as an empty one, so a
// queue root that has not been created yet needs no special case. An error on the way ends the
// walk with the count reached so far.
size_t CountFilesBelow(const std::string& dir) {
  std::error_code error;
  size_t count = 0;
  for (auto it = fs::recursive_directory_iterator(dir, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file()) ++count;
  }
  return count;
}

// The file descriptors this process holds open.
size_t DescriptorCount() {
  // The iterator itself holds a descriptor on the directory it reads, so the result includes that
  // one. It does so on each call, which is why two results can be compared with each other but one
  // alone is not an exact figure.
  std::error_code error;
  size_t count = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd", error);
       !error && it != fs::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

// Compared byte for byte with everything curl -i prints, so header lines, blank line and body must
// all match. The 401 of the administration pages has another status text and realm, which lets a
// test tell which login answered.
const std::string kLoginRequired =
    "HTTP/1.0 401 Authorization Required\r\n"
    "WWW-Authenticate: Basic realm=\"Quor Messaging Gateway\"\r\n"
    "\r\n"
    "<HTML>\r\n<HEAD>\r\n<TITLE>Authorization failed</TITLE>\r\n</HEAD>\r\n<BODY>\r\n<PRE>\r\n"
    "Invalid username and password, or your web browser does not support authentication.\r\n"
    "</PRE>\r\n</BODY>\r\n</HTML>\r\n";

// Each test has a plain listener of its own on a free port, but the settings, the thread table,
// the failed-login table and the home directory belong to the process. SetUp and TearDown put the
// settings and tables back. Stored accounts are not removed here, so a test stores again each
// account it relies on, with the values it needs.
class WebConnectionTest : public ::testing::Test {
 protected:
  // The listener starts last: from then on connection threads may read the settings, the address
  // lists and the login table, so these must be in place before. TearDown also runs after a
  // skipped SetUp, and StopListeners then simply finds an empty list.
  void SetUp() override {
    REQUIRE_PEER("curl");
    home_ = kHome->Home() + "/";
    ClearThreadTable();
    gSettings.stopFlag.store(0);
    SetDebugLogRolloverPauseMs(0);
    ClearFailedLoginTable();
    // With a unit of 0 a failed login is still counted but costs no time. The tests about the
    // delay set a unit of their own, and TearDown puts 1000 ms back.
    SetFailedLoginDelayUnitMs(0);
    WriteSettings("");
    SMSIniSetFilename((home_ + "TOLVA.INI").c_str());
    MirelIniSetFilename((home_ + "MIREL.INI").c_str());
    plain_ = StartListener(ThreadListenForConnections, &plainPort_);
  }
  // The listeners and their connection threads end first, so that no thread is still working while
  // the settings below change under it. A test that changes another global setting must restore it
  // here as well.
  void TearDown() override {
    StopListeners();
    gSettings.tlsAvailable = 0;
    gSettings.webPortSSL = 0;
    gSettings.sslRedirect = 0;
    gBaseSettings.debug = 0;
    gSettings.webMaxConnections = 100;
    gSettings.webMaxRequestSize = 8 * 1024 * 1024;
    SetFailedLoginDelayUnitMs(1000);
    ClearFailedLoginTable();
  }

  // TOLVA.INI [TOLVA] with `lines`, and the address lists built from it.
  void WriteSettings(const std::string& lines) {
    // The lines follow the [TOLVA] header directly, so a test can open a further section by
    // including its header, as the address filter tests do. The temporary stream is closed at the
    // end of this statement, so the file is complete before the lists are built from it.
    std::ofstream(home_ + "TOLVA.INI", std::ios::binary | std::ios::trunc) << "[TOLVA]\r\n"
                                                                           << lines;
    SMSIniSetFilename((home_ + "TOLVA.INI").c_str());
    BuildIPRestrictionLists();
  }

  // The checks are EXPECT and not ASSERT because an ASSERT cannot be used in a function that
  // returns a value.
  Socket StartListener(ThreadProc proc, uint16_t* port) {
    int stage = 0;
    int error = 0;
    // Port 0 lets the system choose a free port, and the real number is read back from the socket.
    // Test runs side by side therefore do not collide.
    Socket s = TcpListen("127.0.0.1", 0, 16, &stage, &error);
    EXPECT_NE(s, kInvalidSocket);
    *port = SocketLocalPort(s);
    EXPECT_EQ(StartThread(proc, SocketArgument(s)), 1);
    listeners_.push_back(s);
    return s;
  }

  // The flag is raised before the sockets are closed and lowered only after the thread table has
  // emptied or 10 seconds have passed. The next test uses the same flag and table, so a thread
  // still running here is reported as a failure of this test.
  void StopListeners() {
    gSettings.stopFlag.store(1);
    for (Socket s : listeners_) CloseSocketGracefully(s, gSettings.stopFlag);
    listeners_.clear();
    uint32_t start = GetTickCount32();
    while (GetActiveThreadCount() > 0 && TicksSince(start) < 10000) SleepMs(20);
    EXPECT_EQ(GetActiveThreadCount(), 0);
    gSettings.stopFlag.store(0);
  }

  // curl against the plain port (or `url` as given when it starts with
  // "http"), with -s -i and `options`.
  CurlResult Curl(const std::string& options, const std::string& path = "/") const {
    // Only a prefix counts: rfind with position 0 can match nowhere but at the start. "/x" becomes
    // a URL on the plain port, while a full URL such as one from TlsUrl is used unchanged.
    const std::string url =
        path.rfind("http", 0) == 0 ? path : "http://127.0.0.1:" + std::to_string(plainPort_) + path;
    CurlResult result;
    const uint32_t start = GetTickCount32();
    // The single quotes keep the & and ? of a query away from the shell, so a path must not
    // contain a single quote itself. The options go in as they are, and callers quote what needs
    // it. A curl that fails shows up only as missing output.
    result.output = RunCommand("curl -s -i --max-time 30 " + options + " '" + url + "'");
    result.ms = TicksSince(start);
    return result;
  }

  // The flag is turned round for the record, which stores "disabled" and not "enabled". A failing
  // ASSERT here leaves only this function, so the test itself goes on and reports the missing
  // account through its own checks.
  static void StoreAccount(const char* name, const char* password, bool webLogin,
                           const char* allowed = "", const char* sender = "") {
    SmsAccountRecord record;
    ASSERT_EQ(record.SetAccountName(name), 1);
    ASSERT_EQ(record.SetPassword(password), 1);
    record.SetWebLoginDisabled(webLogin ? 0 : 1);
    ASSERT_EQ(record.SetAllowedClientAddresses(allowed), 1);
    ASSERT_EQ(record.SetForcedSender(sender), 1);
    ASSERT_EQ(record.SetWebOptionsType(kWebOptionsTextOnly), 1);
    ASSERT_EQ(StoreSmsAccountRecord(record), 1);
  }

  // What `answer` sends for `request` when called directly on a connection
  // of its own: the reference a routed request must match.
  static std::string DirectAnswer(void (*answer)(WebRequest&), const std::string& request) {
    // One thread can play both ends because the kernel completes the connection from the
    // listener's backlog, before it is accepted. The answer is written in full before anybody
    // reads, so this works for replies that fit into the socket buffers. A much larger page would
    // need a reader of its own.
    int stage = 0;
    int error = 0;
    Socket listener = TcpListen("127.0.0.1", 0, 1, &stage, &error);
    Socket client = TcpConnect("127.0.0.1", SocketLocalPort(listener), 2000, &error);
    Socket served = AcceptConnection(listener);
    CloseSocket(listener);
    WebRequest r;
    r.socket = served;
    r.text = request;
    // The handlers get a request that has already been read, so the fields a handler may look at
    // are filled in here by hand: the text, the header length and the client address.
    r.headerLength = FindHttpHeaderEnd(r.text.c_str());
    r.clientAddress = "127.0.0.1";
    answer(r);
    // Closing the served end gives the client its end of stream, which ends the loop below at once
    // instead of after the 2 second wait.
    CloseSocket(served);
    std::string reply;
    char buffer[4096];
    while (WaitReadable(client, 2000) == 1) {
      long got = RecvBytes(client, buffer, sizeof buffer);
      if (got <= 0) break;
      reply.append(buffer, static_cast<size_t>(got));
    }
    CloseSocket(client);
    return reply;
  }

  // Ends in a slash, so file names are appended to it directly.
  std::string home_;
  // Holds each socket that StartListener opened, and StopListeners closes them. The members that
  // name a single listener are copies of the same handles and must not be closed separately.
  std::vector<Socket> listeners_;
  Socket plain_ = kInvalidSocket;
  uint16_t plainPort_ = 0;
};

// The client address is the key of the count, so each part of the test uses its own loopback
// address. With a unit of 600 ms the three failures must take at least 600, 1200 and 1800 ms.
TEST_F(WebConnectionTest, AFailedLoginGetsThe401AndAWaitThatGrowsPerClientAddress) {
  WriteSettings("WebAuth=Yes\r\n");
  StoreAccount("alice", "S3cret", true);
  // A unit long enough that curl's own start-up on a loaded machine is
  // never taken for a delay.
  SetFailedLoginDelayUnitMs(600);

  // No user name: answered at once and not counted.
  CurlResult bare = Curl("");
  EXPECT_EQ(bare.output, kLoginRequired);
  // The limit lies below the unit of 600 ms, so a reply that had waited even one unit would fail.
  EXPECT_LT(bare.ms, 500u);
  EXPECT_EQ(GetFailedLoginCount("127.0.0.1"), 0u);

  // Wrong passwords from one address wait one unit per failure: the third
  // waits three.
  for (uint32_t n = 1; n <= 3; ++n) {
    CurlResult wrong = Curl("--interface 127.0.0.2 -u alice:wrong");
    EXPECT_EQ(wrong.output, kLoginRequired) << n;
    EXPECT_GE(wrong.ms, n * 600) << n;
    EXPECT_EQ(GetFailedLoginCount("127.0.0.2"), n);
  }
  // Another address has its own count.
  CurlResult other = Curl("--interface 127.0.0.3 -u alice:wrong");
  EXPECT_GE(other.ms, 600u);
  // If the addresses shared one count, this would be the fourth failure and wait 4 x 600 = 2400
  // ms. Staying under 1800 shows that it was counted as the first.
  EXPECT_LT(other.ms, 1800u);
  EXPECT_EQ(GetFailedLoginCount("127.0.0.3"), 1u);

  // A login that passes forgets its address's failures, and only those.
  CurlResult right = Curl("--interface 127.0.0.2 -u alice:S3cret");
  EXPECT_NE(StatusLine(right.output), "HTTP/1.0 401 Authorization Required") << right.output;
  // Three failures stand against this address, worth 1800 ms, and a login that passes must not be
  // made to wait for them.
  EXPECT_LT(right.ms, 1800u);
  EXPECT_EQ(GetFailedLoginCount("127.0.0.2"), 0u);
  EXPECT_EQ(GetFailedLoginCount("127.0.0.3"), 1u);
}

// Eight guesses compete for four connection threads. Were each allowed to sleep out its delay in a
// thread, they would occupy all four, and the client from the other address would have to wait.
TEST_F(WebConnectionTest, FailingLoginsFromOneAddressCannotHoldEveryConnectionThread) {
  WriteSettings("WebAuth=Yes\r\n");
  StoreAccount("alice", "S3cret", true);
  gSettings.webMaxConnections = 4;
  SetFailedLoginDelayUnitMs(1500);
  const std::string url = "http://127.0.0.1:" + std::to_string(plainPort_) + "/";
  // The curls run in the background together, and the shell's "wait" returns after the last one.
  // Joining this thread therefore means that all eight guesses are over.
  std::thread guesser([&] {
    RunCommand(
        "for i in 1 2 3 4 5 6 7 8; do curl -s -o /dev/null --max-time 30 "
        "--interface 127.0.0.2 -u alice:guess"
        " '" +
        url + "' & done; wait");
  });
  // Long enough for the guesses to arrive, yet well inside the first delay of 1500 ms, so the
  // waits are still going on when the good login comes.
  SleepMs(500);
  // The guesses' waits hold at most two threads; a client elsewhere is
  // served at once.
  CurlResult right = Curl("--interface 127.0.0.3 -u alice:S3cret");
  EXPECT_NE(right.output, kLoginRequired);
  // Less than one unit of 1500 ms, so the login cannot have queued behind a waiting guess.
  EXPECT_LT(right.ms, 1000u);
  // Nothing between the start of the thread and this line may return early, so the checks there
  // are EXPECT. Destroying a std::thread that has not been joined ends the process.
  guesser.join();
  EXPECT_EQ(GetFailedLoginCount("127.0.0.2"), 8u);
}

TEST_F(WebConnectionTest, TheLoginAcceptsOnlyAnEnabledAccountWithItsExactPassword) {
  WriteSettings("WebAuth=Yes\r\nInternalAccountPassword=Relay-Pw\r\n");
  StoreAccount("alice", "S3cret", true);
  StoreAccount("bob", "S3cret", false);
  StoreAccount("carol", "S3cret", true, "127.0.0.5");
  struct Case {
    const char* name;
    std::string options;
    std::string path;
    bool passes;
  };
  // The near misses each differ from the stored password in one way: case, one character more, one
  // character less. That rules out a comparison that ignores case or stops at the shorter length.
  const std::vector<Case> cases = {
      {"right password", "-u alice:S3cret", "/", true},
      {"user name in another case", "-u ALICE:S3cret", "/", true},
      {"password in another case", "-u alice:s3cret", "/", false},
      {"password with a tail", "-u alice:S3cret1", "/", false},
      {"password cut short", "-u alice:S3cre", "/", false},
      {"unknown user", "-u mallory:S3cret", "/", false},
      {"web login disabled", "-u bob:S3cret", "/", false},
      {"address not in the account's list", "--interface 127.0.0.2 -u carol:S3cret", "/", false},
      {"address in the account's list", "--interface 127.0.0.5 -u carol:S3cret", "/", true},
      {"parameters instead of Basic", "", "/?User=alice&Password=S3cret", true},
      {"wrong password as parameter", "", "/?User=alice&Password=x", false},
      {"internal account from this host", "-u localsystem:Relay-Pw", "/", true},
      {"internal account from another host", "--interface 127.0.0.2 -u localsystem:Relay-Pw", "/",
       false},
      {"internal account, wrong password", "-u localsystem:relay-pw", "/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurlResult r = Curl(c.options, c.path);
    // To pass means to get anything but the login page, because what follows a good login is not
    // the subject here. Both sides are booleans, so one line checks both directions.
    EXPECT_EQ(r.output == kLoginRequired, !c.passes) << r.output;
  }
  // Without the setting the internal account has no password at all.
  WriteSettings("WebAuth=Yes\r\n");
  EXPECT_EQ(Curl("-u localsystem:").output, kLoginRequired);
  // With the login off everybody passes, as nobody.
  WriteSettings("WebAuth=No\r\n");
  EXPECT_NE(Curl("-u alice:wrong").output, kLoginRequired);
}

TEST_F(WebConnectionTest, TheInternalAccountUsesTheSharedPasswordExactlyAndItsNameInAnyCase) {
  // The relay asks as "localsystem", the gateway's own posts to the relay
  // say "localSystem": the name compares ignoring case, the password does
  // not.  `LocalSystemPassword` is the shared key; the older key counts
  // only while it is unset.
  WriteSettings(
      "WebAuth=Yes\r\nLocalSystemPassword=Shared-Pw\r\nInternalAccountPassword=Old-Pw\r\n");
  struct Case {
    const char* credentials;
    bool passes;
  };
  const Case cases[] = {
      {"localsystem:Shared-Pw", true},   {"localSystem:Shared-Pw", true},
      {"LOCALSYSTEM:Shared-Pw", true},   {"localsystem:shared-pw", false},
      {"localsystem:Shared-Pw ", false}, {"localsystem:Old-Pw", false},
      {"localsystem:", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.credentials);
    // The quotes keep the trailing space of one of the passwords, which the shell would otherwise
    // drop. That case then shows that the password is not trimmed before it is compared.
    CurlResult r = Curl(std::string("-u '") + c.credentials + "'");
    EXPECT_EQ(r.output == kLoginRequired, !c.passes) << r.output;
  }
  WriteSettings("WebAuth=Yes\r\nInternalAccountPassword=Old-Pw\r\n");
  EXPECT_NE(Curl("-u localsystem:Old-Pw").output, kLoginRequired);
}

TEST_F(WebConnectionTest, TheLoginFillsTheAccountFieldsOfTheRequest) {
  WriteSettings("WebAuth=Yes\r\n");
  StoreAccount("alice", "S3cret", true, "", "12345,Info");
  // The sender is stored although web login is disabled, so an empty result for bob below shows
  // that it was held back and not that there was none.
  StoreAccount("bob", "S3cret", false, "", "999");
  struct Case {
    const char* name;
    const char* credentials;  // base64 of user:password
    bool passes;
    const char* user;
    const char* senders;
  };
  const Case cases[] = {
      // alice:S3cret, given as ALICE: the request carries the account's own name.
      {"passing", "QUxJQ0U6UzNjcmV0", true, "alice", "12345,Info"},
      // alice:nope: the record was found, its senders are known, no user.
      {"wrong password", "YWnfJ7Q0mk1wTY==", false, "", "12345,Info"},
      // bob:S3cret: web login disabled, so no senders either.
      {"disabled", "Ym9iOlMzY3JldA==", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebRequest r;
    r.clientAddress = "127.0.0.1";
    r.text = std::string("GET / HTTP/1.0\r\nAuthorization: Basic ") + c.credentials + "\r\n\r\n";
    // Called directly, without a socket, because the fields it fills in the request cannot be seen
    // from a reply.
    WebLoginOutcome outcome = CheckWebLogin(r);
    EXPECT_EQ(outcome.passed, c.passes);
    EXPECT_TRUE(outcome.userGiven);
    EXPECT_EQ(r.user, c.user);
    EXPECT_EQ(r.forcedSenders, c.senders);
    EXPECT_EQ(r.webOptions, kWebOptionsTextOnly);
  }
}

TEST_F(WebConnectionTest, TheAddressFilterRefusesWithThe403Page) {
  struct Case {
    const char* name;
    const char* settings;
    const char* client;
    bool refused;
  };
  const Case cases[] = {
      {"allowed list, not in it", "[IPRestrictions]\r\nAllowed1=127.0.1.*\r\n", "127.0.0.3", true},
      {"allowed list, in it", "[IPRestrictions]\r\nAllowed1=127.0.1.*\r\n", "127.0.1.9", false},
      {"loopback is never refused", "[IPRestrictions]\r\nAllowed1=127.0.1.*\r\nBlocked1=127.*\r\n",
       "127.0.0.1", false},
      {"blocked beats allowed", "[IPRestrictions]\r\nAllowed1=127.0.1.*\r\nBlocked1=127.0.1.9\r\n",
       "127.0.1.9", true},
      {"missing octets are 0", "[IPRestrictions]\r\nBlocked1=127\r\n", "127.0.0.4", false},
      {"no lists", "", "127.0.0.4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(std::string("WebAuth=No\r\n") + c.settings);
    CurlResult r = Curl(std::string("--interface ") + c.client);
    const std::string refusal = std::string(
                                    "HTTP/1.0 403 Forbidden\r\n"
                                    "Content-type: text/html\r\n\r\n"
                                    "<HTML><HEAD><TITLE>\r\n"
                                    "Connection not allowed\r\n"
                                    "</TITLE></HEAD><BODY>\r\n"
                                    "ERROR:  Connection not allowed from ") +
                                c.client + ".\r\n</BODY></HTML>\r\n";
    EXPECT_EQ(r.output == refusal, c.refused) << r.output;
    // An empty reply also differs from the refusal and would pass the line above as "not refused".
    // This line demands a real HTTP answer in each case.
    EXPECT_NE(StatusLine(r.output).rfind("HTTP/1.0 ", 0), std::string::npos) << r.output;
  }
  // The filter comes before the login: a refused client never reaches it.
  WriteSettings("WebAuth=Yes\r\n[IPRestrictions]\r\nBlocked1=127.0.0.6\r\n");
  EXPECT_EQ(StatusLine(Curl("--interface 127.0.0.6 -u alice:wrong").output),
            "HTTP/1.0 403 Forbidden");
  // The wrong password would have raised the count to 1 if the login had been reached.
  EXPECT_EQ(GetFailedLoginCount("127.0.0.6"), 0u);
}

TEST_F(WebConnectionTest, PlainRequestsAreSentToTheTlsPortAsTheSettingsSay) {
  // Set by hand, with no TLS listener running. Curl does not follow a redirect unless told to, so
  // the Location is only read and never opened.
  gSettings.tlsAvailable = 1;
  struct Case {
    const char* name;
    uint16_t tlsPort;
    int redirectAll;
    const char* path;
    const char* host;  // curl's -H "Host: ..."; "" removes the header
    const char* expected;
  };
  // The host comes from the request without its port: "gw.example:8800" loses the 8800 and gets
  // the TLS port, or none when that is 443. The path is not carried over, so a redirect leads to
  // /ADMIN or to the start page. Without a host there is no address to send the client to, and the
  // 403 page answers instead.
  const Case cases[] = {
      {"admin, own TLS port", 8443, 0, "/ADMIN/STATUS.HTM", "gw.example:8800",
       "HTTP/1.0 302 Redirect\r\nContent-length: 0\r\nLocation: https://gw.example:8443/ADMIN\r\n"
       "Connection: close\r\n\r\n"},
      {"admin, port 443 not written", 443, 0, "/admin/x", "gw.example:8800",
       "HTTP/1.0 302 Redirect\r\nContent-length: 0\r\nLocation: https://gw.example/ADMIN\r\n"
       "Connection: close\r\n\r\n"},
      {"every request, to the start page", 8443, 1, "/send?PhoneNumber=1", "gw.example",
       "HTTP/1.0 302 Redirect\r\nContent-length: 0\r\nLocation: https://gw.example:8443/\r\n"
       "Connection: close\r\n\r\n"},
      {"every request, no host", 8443, 1, "/", "",
       "HTTP/1.0 403 Forbidden\r\nContent-type: text/html\r\n\r\n<HTML><HEAD><TITLE>\r\n"
       "Connection not allowed\r\n</TITLE></HEAD><BODY>\r\n"
       "ERROR:  SSL must be used to access this server\r\n</BODY></HTML>\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gSettings.webPortSSL = c.tlsPort;
    gSettings.sslRedirect = c.redirectAll;
    EXPECT_EQ(
        Curl(std::string("-H 'Host:") + (*c.host != 0 ? " " : "") + c.host + "'", c.path).output,
        c.expected);
  }
  // Without the redirect switch only /ADMIN moves.
  gSettings.webPortSSL = 8443;
  gSettings.sslRedirect = 0;
  EXPECT_EQ(StatusLine(Curl("-H 'Host: gw.example'", "/").output).find("302"), std::string::npos);
  // No TLS port: nothing moves.
  gSettings.webPortSSL = 0;
  EXPECT_EQ(StatusLine(Curl("-H 'Host: gw.example'", "/ADMIN").output).find("302"),
            std::string::npos);
}

TEST_F(WebConnectionTest, ARequestOverTheSizeLimitGets413AndQueuesNothing) {
  WriteSettings("WebAuth=No\r\n");
  gSettings.webMaxRequestSize = 4096;
  const std::string body = home_ + "big.txt";
  std::ofstream(body, std::ios::binary) << "PhoneNumber=12345&Text=" << std::string(8000, 'a');
  // Other tests use the same home and may have left files in the queue, so the check is that the
  // number stays the same, not that it is 0.
  const size_t queued = CountFilesBelow(GetQueueRootDir());
  const std::string tooLarge =
      "HTTP/1.0 413 Request Entity Too Large\r\n"
      "Content-type: text/html\r\n\r\n"
      "<HTML><HEAD><TITLE>Request too large</TITLE></HEAD><BODY>\r\n"
      "ERROR:  The request is larger than this server accepts.\r\n"
      "</BODY></HTML>\r\n";
  // By its announced length, and by a header block that never ends.
  EXPECT_EQ(Curl("--data-binary @" + body).output, tooLarge);
  // The request has no body. Its 6000 byte header line alone passes the limit, which shows that
  // the header counts as well.
  EXPECT_EQ(
      Curl("-H 'X-Filler: " + std::string(6000, 'x') + "'", "/?PhoneNumber=12345&Text=a").output,
      tooLarge);
  EXPECT_EQ(CountFilesBelow(GetQueueRootDir()), queued);
  // Under the limit the same request is read and answered as usual.
  gSettings.webMaxRequestSize = 8 * 1024 * 1024;
  EXPECT_NE(StatusLine(Curl("--data-binary @" + body).output),
            "HTTP/1.0 413 Request Entity Too Large");
}

TEST_F(WebConnectionTest, AdminAndProvisionAnswerBeforeTheLoginWithTheirOwnAddressCheck) {
  WriteSettings("WebAuth=Yes\r\n");
  // Their own login answers, not the web login's.
  const std::string adminLogin =
      "HTTP/1.0 401 Auth Required\r\nWWW-Authenticate: Basic realm=\"Quorlink "
      "Administration\"\r\n\r\n";
  // The web login is on and no credentials are given, so a request that got as far as that login
  // would be answered with its own 401 page.
  EXPECT_EQ(Curl("", "/ADMIN/STATUS.HTM").output, adminLogin);
  EXPECT_EQ(Curl("", "/PROVISION?Type=SMS").output, adminLogin);

  // The administrators' list is not the web server's: 127.0.0.1 is refused
  // when the list does not name it.
  WriteSettings("WebAuth=Yes\r\nAdminIPAddressList=10.1.*.*;10.2.0.1\r\n");
  // This page writes "Content-Type", the web server's filter page writes "Content-type". The exact
  // comparison therefore also tells which of the two address checks refused.
  const std::string refusal =
      "HTTP/1.0 403 Forbidden\r\nContent-Type: text/html\r\n\r\n<HTML><HEAD><TITLE>\r\n"
      "Connection not allowed\r\n</TITLE></HEAD><BODY>\r\n"
      "ERROR:  Connection not allowed from 127.0.0.1.\r\n</BODY></HTML>\r\n";
  EXPECT_EQ(Curl("", "/admin").output, refusal);
  EXPECT_EQ(Curl("", "/Provision").output, refusal);
}

TEST_F(WebConnectionTest, RequestsGoToTheSendInterfaceOrTheMenuPages) {
  WriteSettings("WebAuth=No\r\n");
  struct Case {
    const char* name;
    const char* request;
    void (*answer)(WebRequest&);
  };
  // Content-Length 13 is the exact length of "PhoneNumber=&". The send parameters are present but
  // empty: the name alone is enough to choose the send interface, whatever it then makes of the
  // value.
  const Case cases[] = {
      {"menu page", "GET /index.htm HTTP/1.0\r\nUser-Agent: quor-test\r\n\r\n", ServeMenuPage},
      {"send by PhoneNumber", "GET /?PhoneNumber=&Text= HTTP/1.0\r\nUser-Agent: t\r\n\r\n",
       ProcessWebSendRequest},
      {"send by Phone", "GET /?Phone= HTTP/1.0\r\nUser-Agent: t\r\n\r\n", ProcessWebSendRequest},
      {"receipt", "GET /?ReceiptMessageId= HTTP/1.0\r\nUser-Agent: t\r\n\r\n",
       ProcessWebSendRequest},
      {"send in a form body",
       "POST / HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 13\r\n\r\nPhoneNumber=&",
       ProcessWebSendRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string routed;
    int error = 0;
    // A plain socket and not curl, because curl would add headers of its own. Both the routed and
    // the direct request must consist of the same bytes for their answers to be comparable.
    Socket s = TcpConnect("127.0.0.1", plainPort_, 2000, &error);
    ASSERT_NE(s, kInvalidSocket);
    const std::string request = c.request;
    ASSERT_EQ(SendBytes(s, request.data(), request.size()), static_cast<long>(request.size()));
    char buffer[4096];
    while (WaitReadable(s, 5000) == 1) {
      long got = RecvBytes(s, buffer, sizeof buffer);
      if (got <= 0) break;
      routed.append(buffer, static_cast<size_t>(got));
    }
    CloseSocket(s);
    // Two empty replies would be equal, so the comparison below means something only once this
    // holds.
    EXPECT_FALSE(routed.empty());
    EXPECT_EQ(routed, DirectAnswer(c.answer, request));
  }
}

TEST_F(WebConnectionTest, SecretsOfTheRequestNeverReachTheDebugLog) {
  // Without debugging on, nothing would be logged and the searches for the secrets would succeed
  // for the wrong reason. The check for the "Processing request" line proves that the request was
  // logged.
  gBaseSettings.debug = 1;
  WriteSettings("WebAuth=Yes\r\n");
  StoreAccount("alice", "Pa55-word", true);
  Curl("", "/?User=alice&Password=Pa55-word&PIN=4321&Text=hello");
  Curl("-u alice:Pa55-word", "/?adminPassword=Pa55-word");
  const std::string log = DebugLogText();
  EXPECT_NE(log.find("Processing request /?User=alice&Password=****&PIN=****&Text=hello"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Pa55-word"), std::string::npos) << log;
  EXPECT_EQ(log.find("4321"), std::string::npos);
  EXPECT_EQ(log.find("YWddA3G6RCR8YN78a6Kt"), std::string::npos);  // the Basic credentials
}

TEST_F(WebConnectionTest, MaskingCoversEverySecretAndLeavesTheRest) {
  // A parameter name must match as a whole, in any case, and stand at the start of a parameter:
  // "Pinned" and "Spin" stay, and so does "Password=x" as the value of Text. The mask has four
  // stars even for an empty value, so it does not give away the length. Of an Authorization line
  // the scheme stays readable and the rest is masked, and a form body after the blank line is
  // masked like a query.
  const struct {
    const char* text;
    const char* masked;
  } cases[] = {
      {"/?User=a&Password=x%20y&Text=z", "/?User=a&Password=****&Text=z"},
      {"/?password=&pin=12", "/?password=****&pin=****"},
      {"/?AdminPasswordDelete=q", "/?AdminPasswordDelete=****"},
      {"/?Pinned=1&Spin=2&Text=Password=x", "/?Pinned=1&Spin=2&Text=Password=x"},
      {"GET / HTTP/1.0\r\nAuthorization: Basic YTpi\r\nHost: h\r\n\r\n",
       "GET / HTTP/1.0\r\nAuthorization: Basic ****\r\nHost: h\r\n\r\n"},
      {"GET / HTTP/1.0\r\nproxy-authorization: Digest u=1, r=2\r\n\r\nPassword=s",
       "GET / HTTP/1.0\r\nproxy-authorization: Digest ****\r\n\r\nPassword=****"},
      {"/plain/path?Text=hello", "/plain/path?Text=hello"},
      {"/?OTAPIN=1234&OTAPINTYPE=USERPIN&OTA_PPP_AUTHSECRET=s&OTAOMA_PXLOGICAL_PXAUTHINFO_PXAUTH-"
       "PW=p"
       "&OTAIMPS_PASSWORD=q&OTAOMA_SYNCML_AAUTHSECRET=r",
       "/?OTAPIN=****&OTAPINTYPE=USERPIN&OTA_PPP_AUTHSECRET=****&OTAOMA_PXLOGICAL_PXAUTHINFO_"
       "PXAUTH-PW=****"
       "&OTAIMPS_PASSWORD=****&OTAOMA_SYNCML_AAUTHSECRET=****"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskRequestSecrets(c.text), c.masked) << c.text;
}

TEST_F(WebConnectionTest, UploadsLiveInADirectoryOfTheirOwnThatGoesWithTheRequest) {
  WriteSettings("WebAuth=No\r\n");
  const std::string upload = home_ + "picture.bin";
  std::ofstream(upload, std::ios::binary) << "not really a picture";
  // The file name sent differs from the local one and climbs two directories up, so both places
  // where a careless join could have put the file are looked at below.
  CurlResult r = Curl("-F PhoneNumber= -F 'MMSFile=@" + upload + ";filename=../../escape.bin'");
  EXPECT_NE(StatusLine(r.output).rfind("HTTP/1.0 ", 0), std::string::npos) << r.output;
  // The directory the request had is gone, and nothing reached a name the
  // client chose.
  const std::string uploads = home_ + "WEBUPLOAD/";
  EXPECT_TRUE(!fs::exists(uploads) || fs::is_empty(uploads));
  EXPECT_FALSE(fs::exists(home_ + "escape.bin"));
  // The home path ends in a slash, so the first parent_path only removes that slash and the second
  // one gives the directory above.
  EXPECT_FALSE(fs::exists(fs::path(home_).parent_path().parent_path() / "escape.bin"));
}

// Needs files but no listener, so it is a plain TEST outside the fixture and uses only the shared
// home.
TEST(OwnUploads, AParameterNamesOnlyARegularFileOfTheRequestsOwnUploads) {
  const std::string base = kHome->Home() + "/own/";
  const std::string uploads = base + "UP/";
  fs::create_directories(uploads + "sub");
  std::ofstream(uploads + "photo.jpg") << "x";
  std::ofstream(base + "secret.txt") << "s";
  std::error_code ignored;
  // create_symlink throws when the name is already there, so a link left by an earlier pass over
  // the same home is removed first. That there was none is no error.
  fs::remove(uploads + "link.txt", ignored);
  fs::create_symlink(base + "secret.txt", uploads + "link.txt");
  WebRequest r;
  r.uploadDir = uploads;
  // A bare name and a full path are both accepted and give the same full path. An empty result
  // means refused, whether the name leads out of the directory, through a link, to a directory or
  // to nothing.
  const std::pair<std::string, std::string> cases[] = {
      {"photo.jpg", uploads + "photo.jpg"},
      {uploads + "photo.jpg", uploads + "photo.jpg"},
      {uploads + "../secret.txt", ""},
      {base + "secret.txt", ""},
      {"/etc/passwd", ""},
      {"link.txt", ""},  // a link out of the directory
      {uploads + "sub", ""},
      {"missing.jpg", ""},
      {"", ""},
  };
  for (const auto& [value, path] : cases) EXPECT_EQ(OwnUploadPath(r, value), path) << value;
  // A request without uploads names none.
  r.uploadDir.clear();
  // The file still exists on disk, so the refusal comes from the request having no upload
  // directory.
  EXPECT_EQ(OwnUploadPath(r, "photo.jpg"), "");
  EXPECT_EQ(OwnUploadPath(r, uploads + "photo.jpg"), "");
}

// HTTPS through Corvin with a certificate made by openssl; the plain and the
// TLS port give the same answers.
class WebTlsTest : public WebConnectionTest {
 protected:
  void SetUp() override {
    WebConnectionTest::SetUp();
    // A skip inside the base SetUp returns only from that function, so without this line the rest
    // would run without the listener and settings it builds on.
    if (IsSkipped()) return;
    REQUIRE_PEER("openssl");
    const std::string dir = HaldenDirectory(GetPrivateDataDirectory);
    // The certificate stays in the home for the tests that follow, so it is made only once.
    if (!fs::exists(dir + "SERVER.PEM")) {
      ASSERT_TRUE(MakeSelfSignedServerPem(dir, dir));
    }
    // Both variables are set before InitGatewayTls and before the first handshake, so they hold
    // from the start. The shorter handshake time limits how long a silent client can hold up a
    // test.
    setenv("QUOR_LIB_DIR", QUOR_BIN_DIR, 1);
    setenv("QUOR_TLS_HANDSHAKE_MS", "2000", 1);
    ASSERT_EQ(InitGatewayTls(), 1);
    ASSERT_EQ(gSettings.serverCertificate, 1);
    // This second listener joins the same list as the plain one, so the base TearDown stops both.
    // While no connection is being served, the thread count is therefore 2.
    tls_ = StartListener(ThreadListenForSSLConnections, &tlsPort_);
  }
  void TearDown() override {
    WebConnectionTest::TearDown();
    gSettings.tlsAvailable = 0;
  }
  std::string TlsUrl(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(tlsPort_) + path;
  }

  Socket tls_ = kInvalidSocket;
  uint16_t tlsPort_ = 0;
};

TEST_F(WebTlsTest, CurlAndOpensslGetOverTlsWhatThePlainPortAnswers) {
  WriteSettings("WebAuth=Yes\r\n");
  StoreAccount("alice", "S3cret", true);
  // The certificate is self-signed, and curl would reject it without -k.
  EXPECT_EQ(Curl("-k", TlsUrl("/")).output, kLoginRequired);
  const std::string plain = Curl("-u alice:S3cret", "/index.htm").output;
  EXPECT_EQ(Curl("-k -u alice:S3cret", TlsUrl("/index.htm")).output, plain);

  // A TLS connection is never sent to the TLS port again.
  gSettings.webPortSSL = tlsPort_;
  // On the plain port this switch would turn the request into a redirect, so getting the login
  // page shows that the TLS connection was exempt.
  gSettings.sslRedirect = 1;
  EXPECT_EQ(Curl("-k", TlsUrl("/")).output, kLoginRequired);

  // openssl's own client, the request typed as it stands.
  const std::string request = "GET / HTTP/1.0\\r\\nHost: 127.0.0.1\\r\\n\\r\\n";
  const std::string reply = RunCommand(
      "printf '" + request + "' | timeout 20 openssl s_client -quiet -connect 127.0.0.1:" +
      std::to_string(tlsPort_) + " 2>/dev/null");
  EXPECT_EQ(reply, kLoginRequired);
}

TEST_F(WebTlsTest, AClientThatDropsTheHandshakeLeavesOneDebugLineAndNoSocket) {
  gBaseSettings.debug = 1;
  // An ASSERT inside the lambda leaves only the lambda, which is why its callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  auto dropHandshake = [&] {
    int error = 0;
    Socket s = TcpConnect("127.0.0.1", tlsPort_, 2000, &error);
    ASSERT_NE(s, kInvalidSocket);
    // The record header announces 5 bytes and only one follows, so the server is still waiting for
    // the rest when the connection closes. The length is taken with sizeof, less the terminating
    // zero, because strlen would stop at the zero byte in the middle.
    const char hello[] = "\x16\x03\x01\x00\x05\x01";  // the start of a ClientHello
    SendBytes(s, hello, sizeof hello - 1);
    CloseSocket(s);
  };
  // Waits until the new lines are in the log and only the two listener threads are left, for at
  // most 5 seconds. It reports nothing itself; the checks after it do.
  auto settle = [&](size_t lines, size_t expected) {
    uint32_t start = GetTickCount32();
    while ((CountOccurrences(DebugLogText(), "ThreadProcessSSLConnection:") < lines + expected ||
            GetActiveThreadCount() > 2) &&
           TicksSince(start) < 5000) {
      SleepMs(50);
    }
  };
  // The first drop opens what stays open anyway (the debug log).
  size_t lines = CountOccurrences(DebugLogText(), "ThreadProcessSSLConnection:");
  ASSERT_NO_FATAL_FAILURE(dropHandshake());
  settle(lines, 1);
  lines = CountOccurrences(DebugLogText(), "ThreadProcessSSLConnection:");
  const size_t served = CountOccurrences(DebugLogText(), "Processing connection from");
  // Taken only after the first drop has settled, so that files opened once and kept open are
  // already part of the baseline.
  const size_t descriptors = DescriptorCount();
  for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(dropHandshake());
  settle(lines, 5);
  // Gives a surplus line time to appear, since the count below must be exactly five more and not
  // at least five.
  SleepMs(200);
  const std::string log = DebugLogText();
  EXPECT_EQ(CountOccurrences(log, "ThreadProcessSSLConnection:"), lines + 5) << log;
  // No request was read, every connection thread ended and gave its socket back.
  EXPECT_EQ(CountOccurrences(log, "Processing connection from"), served);
  EXPECT_EQ(GetActiveThreadCount(), 2);  // the two listeners
  EXPECT_EQ(GetWebConnectionCount(), 0);
  EXPECT_EQ(DescriptorCount(), descriptors);
}

}  // namespace

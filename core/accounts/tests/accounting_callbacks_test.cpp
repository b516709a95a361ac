// Accounting callbacks against python3's http.server on loopback: the exact
// query strings, that python decodes every value back unchanged, the reply
// rules (deny, SMPP error codes, reject texts, redirects, returned values),
// per-recipient requests and the use of kept connections.
#include "core/accounts/accounting_callbacks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/accounts/account_settings.h"
#include "core/base/http_pool.h"
#include "core/base/socket_utils.h"
#include "core/queue/queue_settings.h"
#include "outside/halden/halden.h"
#include "testing/python_peer.h"

namespace {

namespace fs = std::filesystem;

// Logs "client-port <TAB> path <TAB> decoded query as JSON" per request and
// answers by path.
constexpr const char* kServerScript = R"PY(
import http.server, json, sys, urllib.parse
log = open(sys.argv[1], 'a', buffering=1)
REPLIES = {
    '/deny': 'PreAuth=Deny',
    '/code': 'Result: SMPPErrorCode= 0x4F',
    '/code45': 'SMPPErrorCode=0x45\r\nPreAuth=Deny',
    '/decimal': 'SMPPErrorCode=20',
    '/wrapping': 'SMPPErrorCode=4294967296',
    '/reject': 'PreAuth=Deny\r\nRejectMessage= No credit left<br>',
    '/accept': 'RouteCharge=1.5;x\r\nUserData=abc def\r\nSMSCRoute=SMPP - Main  \r\n',
    '/routename': 'SMSCRoute=FAST\r\n',
    '/unknownroute': 'SMSCRoute=Nowhere\r\nUserData=u',
    '/empty': '',
}
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_GET(self):
        path, _, query = self.path.partition('?')
        fields = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        log.write('%d\t%s\t%s\n' % (self.client_address[1], self.path,
                                    json.dumps(fields, ensure_ascii=False, sort_keys=True)))
        if path == '/redirect':
            self.send_response(302)
            self.send_header('Location', 'http://127.0.0.1:%d/deny' % self.server.server_port)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        if path == '/fail':
            self.send_response(500)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        body = REPLIES.get(path, 'OK')
        if fields.get('To') == '222':
            body = 'PreAuth=Deny'
        body = body.encode()
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        if path == '/close':
            self.send_header('Connection', 'close')
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print(server.server_port, flush=True)
server.serve_forever()
)PY";

// One log line split at its tabs. `path` is the request target as sent, query included, so a test
// can compare the escaping character by character, while `fields` shows what python made of it.
struct Logged {
  std::string clientPort;
  std::string path;
  std::string fields;  // JSON
};

// One server for the whole program: python takes about a second to start.
class AccountingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/quor-accounting-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home_ = pattern;
    std::string script = home_ + "/server.py";
    // The temporary stream closes at the end of this statement, so the script is completely on
    // disk before python is started on it.
    std::ofstream(script) << kServerScript;
    log_ = home_ + "/requests.log";
    // A fatal failure inside a helper ends only the helper; the macro ends the set-up as well,
    // before a port that was never filled in is used.
    ASSERT_NO_FATAL_FAILURE(StartPythonPeer(script, {log_}, peer_));
    port_ = peer_.port;
  }
  // The server goes first because it holds the log open in the directory that is then removed.
  static void TearDownTestSuite() {
    StopPythonPeer(peer_);
    fs::remove_all(home_);
  }
  void SetUp() override {
    // port_ stays 0 when the suite's set-up failed, and each test then stops here with a clear
    // cause instead of failing on its requests.
    ASSERT_GT(port_, 0);
    setenv("QUOR_HOME", home_.c_str(), 1);
    // Drops keys an earlier test wrote, such as SMSAccountingPreAuthPerRecip, so the order of the
    // tests does not matter.
    fs::remove(home_ + "/TOLVA.INI");
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    SMSIniWriteProfileString("TOLVA", "Modem1", "SMPP - Main");
    SMSIniWriteProfileString("TOLVA", "Modem2", "HTTP - Two");
    // Lower case on purpose of the route test: the server's reply spells this name "FAST".
    SMSIniWriteProfileString("HTTP - Two", "RouteName", "fast");
    // Set anew each time because the connection test switches it off.
    gAccountSettings.accountingKeepAlive = 1;
    gQueueSettings.useRouteQueues = 0;
    // Emptying the log under the running server works because python opened it for appending: its
    // next write lands at the new end, which is the start of the file.
    std::ofstream(log_, std::ios::trunc).flush();
  }
  void TearDown() override {
    // The kept connections and the URL live outside the fixture, so without this they would carry
    // over into the next test.
    CloseKeptConnections();
    gAccountSettings.smsAccountingURL.clear();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void UseUrl(const std::string& pathAndQuery) {
    gAccountSettings.smsAccountingURL = Base() + pathAndQuery;
  }

  // Reads the log from its start on each call, so counts add up over a test. The server writes its
  // line before it replies, through a line-buffered file, so a request whose reply has arrived is
  // already listed.
  std::vector<Logged> Requests() {
    std::vector<Logged> requests;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      Logged entry;
      std::istringstream fields(line);
      std::getline(fields, entry.clientPort, '\t');
      std::getline(fields, entry.path, '\t');
      std::getline(fields, entry.fields);
      requests.push_back(entry);
    }
    return requests;
  }

  static std::string home_;
  static std::string log_;
  static PythonPeer peer_;
  static uint16_t port_;
};

std::string AccountingTest::home_;
std::string AccountingTest::log_;
PythonPeer AccountingTest::peer_;
uint16_t AccountingTest::port_ = 0;

// The values carry characters that matter in a query: "+", "&", "=" and blanks. Of the three
// options only the one named "vendor" should reach the URL; the one with an empty name and the one
// without the prefix are to be dropped.
AccountingMessage Sample() {
  AccountingMessage m;
  m.type = kAccountingSend;
  m.account = "joe";
  m.recipient = "+4477";
  m.submitAddress = "10.0.0.1";
  m.sender = "Quor";
  m.pid = 0x7F;
  m.dcs = 8;
  m.udh = "050003";
  m.data = "Hi & more=1+2";
  m.receiptRequested = 1;
  m.accountingText = "dept 1";
  m.route = "SMPP - Main";
  m.options = "SMPPOption_vendor= x&y;SMPPOption_=skipped;Other=1";
  m.validity = "1d";
  m.serviceType = "CMT";
  return m;
}

TEST_F(AccountingTest, QueryStringsAreExactAndDecodeBack) {
  UseUrl("/accept?site=1");
  AccountingMessage m = Sample();
  // The configured URL already has a query, so the parameters continue it with "&" and not a
  // second "?". The "+" must become %2B, since python would read a bare one as a blank; the "="
  // inside the text may stay.
  const std::string preAuth =
      "/accept?site=1&PreAuth=Yes&Type=SMSSend&From=joe&To=%2B4477&MsgCount=2&SubmitIP=10.0.0.1"
      "&SMSCRoute=SMPP%20-%20Main&Sender=Quor&PID=7F&DCS=8&UDH=050003&ServiceType=CMT&Validity=1d"
      "&Text=Hi%20%26%20more=1%2B2&ReceiptRequested=Yes&AcctInfo=dept%201&vendor=x%26y";
  // The second argument adds PreAuth=Yes and the third MsgCount=2; the event request below passes
  // 0 for both and has neither parameter.
  EXPECT_EQ(BuildAccountingRequest(m, 1, 2), Base() + preAuth);
  EXPECT_EQ(SMSAccountingPreAuth(m, 2, nullptr, nullptr, nullptr, nullptr), 0);

  UseUrl("/event");
  m.type = kAccountingOut;
  m.messageId = "ABC00000001.req";
  m.smscMessageId = "77";
  m.receiptMessageId = "r1";
  m.receiptMessageIdOrig = "R-1";
  m.status = "OK";
  m.linkName = "SMPP - Main";
  m.routeCharge = "1.5";
  m.userData = "u d";
  // With the options cleared, the vendor parameter must be gone from the event's query.
  m.options = "";
  const std::string event =
      "/event?Type=SMSOut&From=joe&To=%2B4477&MessageID=ABC00000001.req&SubmitIP=10.0.0.1"
      "&Sender=Quor&PID=7F&DCS=8&UDH=050003&ServiceType=CMT&Validity=1d&Text=Hi%20%26%20more=1%2B2"
      "&ReceiptRequested=Yes&SMSCRoute=SMPP%20-%20Main&SMSCMsgId=77&SMSCReceiptMsgId=r1"
      "&SMSCReceiptMsgIdOrig=R-1&SMSCName=SMPP%20-%20Main&Status=OK&AcctInfo=dept%201"
      "&RouteCharge=1.5&UserData=u%20d";
  EXPECT_EQ(BuildAccountingRequest(m, 0, 0), Base() + event);
  SMSAccountingCallback(m, nullptr);

  std::vector<Logged> requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, preAuth);
  EXPECT_EQ(requests[1].path, event);
  // The text cannot add parameters: python finds it whole, and no stray keys.
  EXPECT_NE(requests[0].fields.find("\"Text\": \"Hi & more=1+2\""), std::string::npos);
  EXPECT_NE(requests[0].fields.find("\"vendor\": \"x&y\""), std::string::npos);
  // Had the "&" in the option value "x&y" gone out unescaped, python would have split it and
  // listed "y" as a key of its own.
  EXPECT_EQ(requests[0].fields.find("\"y\""), std::string::npos);
}

TEST_F(AccountingTest, BinaryDataIsDecodedWhenItIsText) {
  UseUrl("/empty");
  AccountingMessage m;
  m.type = kAccountingSend;
  m.binary = 1;
  m.dcs = 0;
  // Seven-bit packing puts the low bit of the next character on top: "H" is 0x48 and "e" is 0x65,
  // so the first byte is 0x48 + 0x80 = 0xC8. Five characters need 35 bits, hence five bytes.
  m.data = "C8329BFD06";  // "Hello" packed in 7 bits
  std::string gsm = BuildAccountingRequest(m, 0, 0);
  EXPECT_NE(gsm.find("&Text=Hello"), std::string::npos) << gsm;
  EXPECT_EQ(gsm.find("Binary"), std::string::npos);
  m.dcs = 8;
  m.data = "00480069";  // UCS-2 "Hi"
  EXPECT_NE(BuildAccountingRequest(m, 0, 0).find("&DCS=8&Text=Hi"), std::string::npos);
  // Data coding 4 means 8-bit data, which has no text form, so the hex digits go out unchanged as
  // Data and are marked with Binary=1.
  m.dcs = 4;
  m.data = "0102";
  EXPECT_NE(BuildAccountingRequest(m, 0, 0).find("&Binary=1&DCS=4&Data=0102"), std::string::npos);
}

TEST_F(AccountingTest, PreAuthorisationReadsTheReply) {
  struct Case {
    std::string url;
    int result;
    std::string reason;
  };
  int stage = 0, error = 0;
  // Port 0 lets the system pick a free port. Once the listener is closed nothing answers there,
  // which gives the last case its failed connection.
  Socket closed = TcpListen("127.0.0.1", 0, 1, &stage, &error);
  std::string closedUrl = "http://127.0.0.1:" + std::to_string(SocketLocalPort(closed)) + "/";
  CloseSocket(closed);
  // An error code takes precedence over PreAuth=Deny: "/code45" sends both and yields 0x45, not
  // 88. Codes are read as hex after "0x" and as decimal otherwise, so "20" is 20. The reject text
  // loses its leading blank and the "<br>".
  const std::vector<Case> cases = {
      {Base() + "/empty", 0, ""},
      {Base() + "/deny", 88, "Request rejected by accounting callback"},
      {Base() + "/reject", 88, "No credit left"},
      {Base() + "/code", 0x4F, "Request rejected by accounting callback"},
      {Base() + "/code45", 0x45, "Request rejected by accounting callback"},
      {Base() + "/decimal", 20, "Request rejected by accounting callback"},
      // A code past 32 bits must not wrap round to 0, which would accept.
      {Base() + "/wrapping", 88, "Request rejected by accounting callback"},
      {Base() + "/redirect", 88, "Request rejected by accounting callback"},
      {Base() + "/fail", 88, "Error from Accounting Callback -- HTTP Response Error Code 500"},
      {closedUrl, 88, "Error from Accounting Callback -- HTTP Connection failed for 127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    gAccountSettings.smsAccountingURL = c.url;
    CloseKeptConnections();  // pooled connections lead to the python server
    // The old text shows that the reason is overwritten in each case, with an empty string when
    // the message is accepted.
    std::string reason = "stale";
    EXPECT_EQ(SMSAccountingPreAuth(Sample(), 1, nullptr, nullptr, nullptr, &reason), c.result);
    EXPECT_EQ(reason, c.reason);
  }
  gAccountSettings.smsAccountingURL.clear();
  // With no URL configured there is nobody to ask, and the message is accepted.
  EXPECT_EQ(SMSAccountingPreAuth(Sample(), 1, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(AccountingTest, ReturnedRouteMustNameALink) {
  struct Case {
    const char* path;
    const char* route;
    const char* charge;
    const char* userData;
  };
  // "SMPP - Main" is a link's own name and loses its trailing blanks; "FAST" matches the RouteName
  // "fast" regardless of case and comes back as the reply spelled it. "Nowhere" fits neither, so
  // the route is blank while the user data is still returned. The charge "1.5;x" ends at the
  // semicolon.
  const Case cases[] = {
      {"/accept", "SMPP - Main", "1.5", "abc def"},
      {"/routename", "FAST", "", ""},
      {"/unknownroute", "", "", "u"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    UseUrl(c.path);
    // Starting from "old" proves that values missing from the reply are cleared and not left as
    // they were.
    char route[kAccountingValueSize] = "old";
    char charge[kAccountingValueSize] = "old";
    char userData[kAccountingValueSize] = "old";
    EXPECT_EQ(SMSAccountingPreAuth(Sample(), 1, route, charge, userData, nullptr), 0);
    EXPECT_STREQ(route, c.route);
    EXPECT_STREQ(charge, c.charge);
    EXPECT_STREQ(userData, c.userData);
  }
  // An event reply may choose the link of an "SMSSend" only.
  UseUrl("/accept");
  AccountingMessage m = Sample();
  m.route = "";
  char route[kAccountingValueSize] = "";
  SMSAccountingCallback(m, route);
  EXPECT_STREQ(route, "SMPP - Main");
  // The same reply and an empty buffer, with only the type changed, so the type alone accounts for
  // the route staying blank.
  m.type = kAccountingOut;
  route[0] = '\0';
  SMSAccountingCallback(m, route);
  EXPECT_STREQ(route, "");
}

TEST_F(AccountingTest, PerRecipientRequestsStopAtTheFirstRefusal) {
  SMSIniWriteProfileString("TOLVA", "SMSAccountingPreAuthPerRecip", "Yes");
  UseUrl("/accept");
  StringList recipients, routes, charges, userData;
  // The server denies 222 whatever the path, so the second of the three requests is the one
  // refused.
  for (const char* r : {"111", "222", "333"}) StringListAdd(recipients, r);
  std::string reason;
  EXPECT_EQ(
      SMSAccountingPreAuthEach(Sample(), recipients, 6, &routes, &charges, &userData, &reason), 88);
  std::vector<Logged> requests = Requests();
  // 333 is never asked about. Six messages over three recipients make a MsgCount of 2 in each
  // request.
  ASSERT_EQ(requests.size(), 2u);
  for (const Logged& r : requests) EXPECT_NE(r.path.find("&MsgCount=2&"), std::string::npos);
  EXPECT_NE(requests[1].path.find("&To=222&"), std::string::npos);
  // The refused recipient has an entry too, a blank one, so the lists stay in step with the
  // recipients that were asked about.
  ASSERT_EQ(StringListCount(charges), 2);
  EXPECT_STREQ(StringListGet(charges, 0), "1.5");
  EXPECT_STREQ(StringListGet(routes, 1), "");

  SMSIniWriteProfileString("TOLVA", "SMSAccountingPreAuthPerRecip", "No");
  StringList few, many;
  // The blank before 111 must not reach the URL: the joined list is expected as "111%2C333", where
  // %2C is the comma.
  for (const char* r : {" 111", "333"}) StringListAdd(few, r);
  for (int i = 0; i < 101; ++i) StringListAdd(many, std::to_string(1000 + i));
  EXPECT_EQ(SMSAccountingPreAuthEach(Sample(), few, 4, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(SMSAccountingPreAuthEach(Sample(), many, 101, nullptr, nullptr, nullptr, nullptr), 0);
  requests = Requests();
  // Two requests from the first half plus one for each of the two lists, as the log was not
  // emptied in between. With 101 recipients the To parameter is left out and only the count is
  // sent.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[2].path.find("&To=111%2C333&MsgCount=4&"), std::string::npos);
  EXPECT_EQ(requests[3].path.find("&To="), std::string::npos);
  EXPECT_NE(requests[3].path.find("&MsgCount=101&"), std::string::npos);
}

TEST_F(AccountingTest, StatusTextNamesTheLink) {
  UseUrl("/event");
  AccountingMessage m = Sample();
  m.type = kAccountingIn;
  // Arrays and not literals, because the call may cut the text in place. The single "-" here is no
  // separator, so the whole text stays the status; the "--" in the next one splits the link name
  // off into SMSCName.
  char status[] = "Retry Pending -   SMPP - Main";
  char split[] = "Delivered --   SMPP - Main";
  SMSAccountingCallbackStatus(m, status);
  SMSAccountingCallbackStatus(m, split);
  EXPECT_STREQ(split, "Delivered");
  std::vector<Logged> requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].path.find("&Status=Retry%20Pending%20-%20%20%20SMPP%20-%20Main"),
            std::string::npos);
  EXPECT_EQ(requests[0].path.find("SMSCName"), std::string::npos);
  EXPECT_NE(requests[1].path.find("&SMSCName=SMPP%20-%20Main&Status=Delivered&"),
            std::string::npos);
}

TEST_F(AccountingTest, KeptAliveConnectionsAreReused) {
  UseUrl("/event");
  AccountingMessage m = Sample();
  for (int i = 0; i < 3; ++i) SMSAccountingCallback(m, nullptr);
  std::vector<Logged> requests = Requests();
  ASSERT_EQ(requests.size(), 3u);
  // An equal client port means the requests came over one TCP connection.
  EXPECT_EQ(requests[0].clientPort, requests[1].clientPort);
  EXPECT_EQ(requests[1].clientPort, requests[2].clientPort);
  HttpPoolKey key;
  ASSERT_EQ(GetHttpPoolKey(gAccountSettings.smsAccountingURL, -1, key), 1);
  HttpKeptConnection kept;
  // Taking the connection removes it from the pool and makes closing it the test's job. It also
  // leaves the pool without it, so the check after "/close" cannot find this one.
  ASSERT_EQ(TakeKeptConnection(key, kept), 1);
  CloseSocket(kept.socket);

  UseUrl("/close");
  SMSAccountingCallback(m, nullptr);
  // The server answered with "Connection: close", so the connection must not have been kept.
  EXPECT_EQ(TakeKeptConnection(key, kept), 0);

  gAccountSettings.accountingKeepAlive = 0;
  UseUrl("/event");
  SMSAccountingCallback(m, nullptr);
  SMSAccountingCallback(m, nullptr);
  requests = Requests();
  // With keeping switched off, each request opens its own connection and so comes from another
  // port.
  EXPECT_NE(requests[requests.size() - 1].clientPort, requests[requests.size() - 2].clientPort);
}

}  // namespace

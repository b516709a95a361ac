// The HTTP link: its requests as the template and message make them, and
// the link thread as the gateway starts it against the scripted python3
// SMSC of testing/http_smsc.py (status codes, reply texts, ids, keep-alive).
#include "gateway/links/http_link.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/base64.h"
#include "core/base/http_client.h"
#include "core/base/http_pool.h"
#include "core/base/library_binding.h"
#include "core/base/sms_charsets.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/unique_names.h"
#include "gateway/links/http_reply.h"
#include "gateway/links/link_helpers.h"
#include "gateway/links/queue_pass.h"
#include "gateway/links/tests/http_link_fixture.h"
#include "outside/halden/halden.h"
#include "platform/shared_file.h"

namespace {

namespace fs = std::filesystem;

// --- Requests ------------------------------------------------------------------

HttpRequestFields TextMessage(const std::string& text) {
  // Each case starts from these fields and overrides what it needs. The numbers carry a plus sign,
  // so the encoding (%2B) and the RemovePlus setting both show up in the expected targets.
  HttpRequestFields f;
  f.recipient = "+447700900456";
  f.sender = "+447700900123";
  f.data = text;
  f.localId = "0000002A";
  f.teleservice = "WMT";
  return f;
}

// The request line's target.
std::string Target(const HttpBuiltRequest& built) {
  // The target lies between the first and second blank of the request. When the request is empty,
  // find gives npos, adding 1 wraps to 0, and the result is "" instead of an exception from
  // substr.
  const size_t start = built.request.find(' ') + 1;
  return built.request.substr(start, built.request.find(' ', start) - start);
}

// Each case compares the whole target, so it pins down both the value a placeholder takes and how
// that value is encoded. In the first case "&", "+", "?" and the blank of the text are escaped,
// while "@", "=" and "/" go out as they are.
TEST(HttpLinkRequest, PlaceholdersTakeTheMessagesFields) {
  struct Case {
    const char* name;
    std::string templateText;
    HttpRequestFields fields;
    bool removePlus;
    std::string target;
  };
  // The header is 06 (six octets follow), 05 04 (port element, four octets), then destination port
  // 0B84 and source port 23F0. The port fields below repeat those values because the builder takes
  // them from the fields. 0x0B84 is 2948, the decimal value expected, and the seven octets in all
  // give UDHLen 07 in hex and 7 in decimal.
  HttpRequestFields binary = TextMessage("C0FFEE");
  binary.binary = true;
  binary.udh = "0605040B8423F0";
  binary.dcs = 0xF5;
  binary.hasDestPort = true;
  binary.destPort = 0x0B84;
  binary.sourcePort = 0x23F0;
  // Small values show that PID and DCS are written in hex without a leading zero: 8 stays "8". The
  // binary case covers two digits, where F5 in hex must read 245 in decimal.
  HttpRequestFields pidDcs = TextMessage("x");
  pidDcs.pid = 0;
  pidDcs.dcs = 8;
  const Case cases[] = {
      {"default text template, blanks and reserved characters encoded", kHttpDefaultTemplateText,
       TextMessage("a&b+c?d e@f=g/h"), false,
       "/?PhoneNumber=%2B447700900456&Sender=%2B447700900123&Text=a%26b%2Bc%3Fd%20e@f=g/h"},
      {"RemovePlus drops one plus of recipient and sender", "/?to=@@PhoneNumber@@&from=@@Sender@@",
       TextMessage("x"), true, "/?to=447700900456&from=447700900123"},
      {"a text holding a placeholder is sent as it stands", "/?t=@@Text@@",
       TextMessage("@@Text@@ @@PhoneNumber@@"), false, "/?t=@@Text@@%20@@PhoneNumber@@"},
      {"lower-case names of the default binary template", kHttpDefaultTemplateBinary, binary, false,
       "/?PhoneNumber=%2B447700900456&Sender=%2B447700900123&Binary=1&Data=C0FFEE&UDH="
       "0605040B8423F0"
       "&pid=0&dcs=F5"},
      {"numbers in hex and decimal", "/?p=@@PID@@&d=@@DCS@@&dd=@@DCSdecimal@@", pidDcs, false,
       "/?p=0&d=8&dd=8"},
      {"ports, lengths and raw bytes",
       "/?l=@@UDHLen@@&ld=@@UDHLendecimal@@&dp=@@UDHDestPort@@&dpd=@@UDHDestPortDecimal@@"
       "&u=@@UDHBin@@&b=@@DataBin@@&dd=@@DCSdecimal@@",
       binary, false, "/?l=07&ld=7&dp=0B84&dpd=2948&u=%06%05%04%0B%84%23%F0&b=%C0%FF%EE&dd=245"},
      {"an account's password never goes out", "/?u=@@SubmitUser@@&p=@@SubmitPassword@@",
       TextMessage("x"), false, "/?u=&p="},
      {"the local id and teleservice", "/?id=@@MessageID@@&ts=@@Teleservice@@", TextMessage("x"),
       false, "/?id=0000002A&ts=WMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpLinkSettings s;
    // Both templates get the same text, so a case does not depend on which of the two the builder
    // picks for a binary or a text message.
    s.templateText = s.templateBinary = c.templateText;
    s.removePlus = c.removePlus;
    const HttpBuiltRequest built = BuildHttpLinkRequest(s, {"smsc.example:8080", false}, c.fields);
    EXPECT_EQ(built.error, "");
    EXPECT_EQ(Target(built), c.target);
  }
}

// The request is compared as a whole, so the order of the headers and the closing empty line are
// part of what is expected. A change to any header has to be made here too.
TEST(HttpLinkRequest, HeadersNameTheServerAndTheConnection) {
  HttpLinkSettings s;
  s.templateText = "/send?x=@@Text@@";
  s.useKeepAlive = true;
  HttpBuiltRequest built = BuildHttpLinkRequest(s, {"smsc.example:8080", false}, TextMessage("x"));
  EXPECT_EQ(built.request, "GET /send?x=x HTTP/1.1\r\nUser-Agent: " + gBaseSettings.productTitle +
                               "\r\nHost: smsc.example:8080\r\nAccept: */*\r\n"
                               "Connection: Keep-Alive\r\n\r\n");
  s.useKeepAlive = false;
  built = BuildHttpLinkRequest(s, {"smsc.example", true}, TextMessage("x"));
  EXPECT_EQ(built.request.rfind("GET http://smsc.example/send?x=x HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(built.request.find("Connection: close\r\n\r\n"), std::string::npos);
}

// The builder returns two texts: `request`, which goes to the server and must hold the
// credentials, and `forLog`, which must not. Both are checked, so blanking the password in the
// wrong one fails here.
TEST(HttpLinkRequest, SecretsStayOutOfTheLoggedRequest) {
  HttpLinkSettings s;
  s.userName = "quor";
  s.password = "Pa55word";
  s.httpUseAuth = true;
  s.templateText = "/?u=@@UserName@@&p=@@Password@@&t=@@Text@@";
  const HttpBuiltRequest built = BuildHttpLinkRequest(s, {"h", false}, TextMessage("hi"));
  EXPECT_NE(built.request.find("p=Pa55word"), std::string::npos);
  EXPECT_NE(built.request.find("Authorization: Basic " + Base64Encode("quor:Pa55word")),
            std::string::npos);
  // The Base64 form is looked for separately, because it decodes straight back to the password and
  // a search for the clear text would miss it. The user name stays in the log text, and "p=" is
  // left with an empty value.
  EXPECT_EQ(built.forLog.find("Pa55word"), std::string::npos) << built.forLog;
  EXPECT_EQ(built.forLog.find(Base64Encode("quor:Pa55word")), std::string::npos);
  EXPECT_NE(built.forLog.find("u=quor&p=&t=hi"), std::string::npos);
}

// A value that cannot be converted, or a request that is too long, must give an error text. The
// comparison is by prefix, so the builder may add detail after the expected words.
TEST(HttpLinkRequest, WhatCannotGoRightFailsInsteadOfGoingCutOrRaw) {
  HttpLinkSettings s;
  struct Case {
    const char* name;
    std::string templateText;
    HttpRequestFields fields;
    const char* error;
  };
  // The "%" makes this header invalid as hex digits. Put into a URL unchecked, "%26" would read as
  // an escaped "&" and start a new parameter.
  HttpRequestFields badUdh = TextMessage("00");
  badUdh.udh = "05%26";
  // In the last case each "&" grows to "%26", so 2,800 characters of text become 8,400 in the
  // request. The limit therefore applies to the encoded length, not to the length of the message.
  const Case cases[] = {
      {"@@DataBin@@ of a text", "/?b=@@DataBin@@", TextMessage("not hex & more"),
       "HTTPSMSC:  The message data is not hexadecimal digits, as @@DataBin@@ needs"},
      {"@@UDHBin@@ of a header that is not hex", "/?u=@@UDHBin@@", badUdh,
       "HTTPSMSC:  The user data header is not hexadecimal digits, as @@UDHBin@@ needs"},
      {"a request beyond 8,191 characters", "/?t=@@Text@@", TextMessage(std::string(2800, '&')),
       "HTTPSMSC:  The request does not fit the HTTP interface's limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.templateText = c.templateText;
    const HttpBuiltRequest built = BuildHttpLinkRequest(s, {"h", false}, c.fields);
    EXPECT_EQ(built.error.rfind(c.error, 0), 0u) << built.error;
  }
  // Just below the limit it goes whole.
  s.templateText = "/?t=@@Text@@";
  // An empty text measures what the template and headers take up, and the rest of the limit is
  // filled with "x", which is not escaped and so adds exactly one character each. The result is a
  // request of exactly kMaxHttpLinkRequest characters, which must still be accepted.
  const HttpBuiltRequest fits = BuildHttpLinkRequest(s, {"h", false}, TextMessage(""));
  const size_t room = kMaxHttpLinkRequest - fits.request.size();
  const HttpBuiltRequest full =
      BuildHttpLinkRequest(s, {"h", false}, TextMessage(std::string(room, 'x')));
  EXPECT_EQ(full.error, "");
  EXPECT_EQ(full.request.size(), kMaxHttpLinkRequest);
}

// The 200 bytes are split over segments of at most 112 bytes, header included. The first header is
// 00, the count 02, the index 00 and both ports, 7 bytes, which leaves 105 for data. The second
// has no ports and carries the remaining 95 bytes after 3 header bytes. The "more" value is 1
// until the last segment.
TEST(HttpLinkRequest, AWapMessageGoesInCdmaSegments) {
  HttpLinkSettings s;
  s.cdmaTemplateWap = "/?pdu=@@CDMAWAPPDU@@&more=@@CDMAWAPMMTS@@";
  HttpRequestFields f = TextMessage(std::string(400, 'A'));  // 200 bytes
  f.binary = true;
  f.udh = "0605040B8423F0";
  // The ports are read out of the header here, since the builder works from the separate fields.
  // The segment header puts the source port first (23F0, then 0B84), the reverse of the order in
  // the user data header.
  const UdhSummary udh = ReadUdhSummary(f.udh);
  f.hasDestPort = udh.hasDestPort;
  f.destPort = udh.destPort;
  f.sourcePort = udh.sourcePort;
  f.cdma = true;
  f.segmentCount = CdmaSegmentCount(200, 112);
  ASSERT_EQ(f.segmentCount, 2u);
  const HttpBuiltRequest first = BuildHttpLinkRequest(s, {"h", false}, f);
  EXPECT_EQ(Target(first), "/?pdu=00020023F00B84" + std::string(2 * 105, 'A') + "&more=1");
  f.segmentIndex = 1;
  const HttpBuiltRequest second = BuildHttpLinkRequest(s, {"h", false}, f);
  EXPECT_EQ(Target(second), "/?pdu=000201" + std::string(2 * 95, 'A') + "&more=0");
}

// A "#2" after the host belongs to neither host nor port, and the port ends at the first character
// that is not a digit, so ":81x" gives 81. A link name without a port gives 0, whereas a proxy
// without one falls back to 80.
TEST(HttpLinkRequest, LinkNamesAndHeadersReadAsTheLinkNeedsThem) {
  EXPECT_EQ(ParseHttpLinkName("HTTP - smsc.example:8080", "HTTP - ").host, "smsc.example");
  EXPECT_EQ(ParseHttpLinkName("HTTP - smsc.example:8080", "HTTP - ").port, 8080);
  EXPECT_EQ(ParseHttpLinkName("HTTP - smsc.example#2:81x", "HTTP - ").host, "smsc.example");
  EXPECT_EQ(ParseHttpLinkName("HTTP - smsc.example#2:81x", "HTTP - ").port, 81);
  EXPECT_EQ(ParseHttpLinkName("HTTP - smsc.example", "HTTP - ").port, 0);
  EXPECT_EQ(ParseHttpProxy("proxy.example").port, 80);
  // The element 00 with three octets (reference A7, 2 parts, part 1) marks a concatenated message
  // and must set no other flag. In the second header, element 18 is what counts as enhanced.
  const UdhSummary concat = ReadUdhSummary("050003A70201");
  EXPECT_TRUE(concat.concatenated);
  EXPECT_FALSE(concat.enhanced || concat.hasDestPort);
  EXPECT_TRUE(ReadUdhSummary("03180100").enhanced);
}

// --- Replies -------------------------------------------------------------------

TEST(HttpLinkReply, StatusAndTextsDecide) {
  // The status is judged first, then the failure texts, then the success texts. Texts are matched
  // without regard to case ("ERR" finds "err:") and in the body only, so the "OK" of the status
  // line cannot satisfy a success text. One matching success text is enough, and a reply with no
  // body cannot match.
  struct Case {
    const char* name;
    const char* reply;
    std::vector<std::string> failure, success;
    HttpVerdict verdict;
    const char* error;
  };
  const Case cases[] = {
      {"200", "HTTP/1.1 200 OK\r\n\r\nanything", {}, {}, HttpVerdict::kAccepted, ""},
      {"401",
       "HTTP/1.1 401 No\r\n\r\n",
       {},
       {},
       HttpVerdict::kTemporary,
       "HTTPSMSC:  Invalid user name or password"},
      {"403",
       "HTTP/1.1 403 No\r\n\r\n",
       {},
       {},
       HttpVerdict::kTemporary,
       "HTTPSMSC:  Connection denied.  Possible invalid user name or password, or connection not "
       "allowed from this IP address."},
      {"500",
       "HTTP/1.1 500 Oops\r\n\r\n",
       {},
       {},
       HttpVerdict::kTemporary,
       "HTTPSMSC:  Connection failed, HTTP status code = 500."},
      {"no status line",
       "garbage",
       {},
       {},
       HttpVerdict::kTemporary,
       "HTTPSMSC:  Connection failed, HTTP status code = 0."},
      {"failure text in the body",
       "HTTP/1.1 200 OK\r\n\r\nerr: no such number",
       {"ERR"},
       {},
       HttpVerdict::kFailureText,
       "HTTPSMSC:  Failure Response from SMSC"},
      {"the status line is not the body",
       "HTTP/1.1 200 OK\r\n\r\nERR",
       {},
       {"OK"},
       HttpVerdict::kNoSuccessText,
       "HTTPSMSC:  SMSC Response indicates Failure"},
      {"no body fails a success text",
       "HTTP/1.1 200 OK\r\nX: OK\r\n",
       {},
       {"OK"},
       HttpVerdict::kNoSuccessText,
       "HTTPSMSC:  SMSC Response indicates Failure"},
      {"second success text",
       "HTTP/1.1 202 OK\n\nQueued fine",
       {"ERR"},
       {"Sent", "queued"},
       HttpVerdict::kAccepted,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReplyRules rules;
    rules.failureTexts = c.failure;
    rules.successTexts = c.success;
    const HttpJudgement j = JudgeHttpReply(c.reply, rules);
    EXPECT_EQ(j.verdict, c.verdict);
    EXPECT_EQ(j.errorText, c.error);
  }
  // With checkTexts off only the status counts: the body holds the failure text "ERR", yet the
  // message is accepted.
  HttpReplyRules sdk;
  sdk.checkTexts = false;
  sdk.failureTexts = {"ERR"};
  EXPECT_EQ(JudgeHttpReply("HTTP/1.1 200 OK\r\n\r\nERR", sdk).verdict, HttpVerdict::kAccepted);
}

// HTTP/1.0 closes after a reply unless the server says keep-alive, and HTTP/1.1 stays open unless
// it says close. The header's value is compared without regard to case.
TEST(HttpLinkReply, KeepAliveRefusalAndMessageIds) {
  HttpReplyRules rules;
  rules.keepAlive = true;
  EXPECT_TRUE(JudgeHttpReply("HTTP/1.0 200 OK\r\n\r\n", rules).keepAliveRefused);
  EXPECT_FALSE(
      JudgeHttpReply("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n", rules).keepAliveRefused);
  EXPECT_TRUE(
      JudgeHttpReply("HTTP/1.1 200 OK\r\nConnection: Close\r\n\r\n", rules).keepAliveRefused);
  EXPECT_FALSE(JudgeHttpReply("HTTP/1.1 200 OK\r\n\r\n", rules).keepAliveRefused);

  // The tag is found in any case and blanks after it are skipped. The id ends at characters such
  // as "." or ";", but "-" is part of it, so "ab-7;" gives "ab-7". An id of 300 characters is cut
  // to 149.
  EXPECT_EQ(FindReplyMessageId("HTTP/1.1 200 OK\r\n\r\nMessageID= 123.", "MessageID="), "123");
  EXPECT_EQ(FindReplyMessageId("...<b>messageid=ab-7;</b>", "MessageID="), "ab-7");
  EXPECT_EQ(FindReplyMessageId("no id here", "MessageID="), "");
  EXPECT_EQ(FindReplyMessageId(("MessageID=" + std::string(300, 'x')).c_str(), "MessageID=").size(),
            149u);
  // A line holding only a blank still ends the headers, as does a bare line feed. Without such a
  // line the result is null rather than an empty string, so callers have to test for it.
  EXPECT_STREQ(FindHttpBody("HTTP/1.1 200 OK\n \r\nbody"), "body");
  EXPECT_EQ(FindHttpBody("HTTP/1.1 200 OK\r\nX: y"), nullptr);
}

// --- The link thread -------------------------------------------------------------

class HttpLinkThreadTest : public HttpLinkFixture {
 protected:
  HttpLinkThreadTest() : HttpLinkFixture("http-link") {}

  // Starts the SMSC with `script` and link 1 towards it with `linkKeys`.
  void StartLinkTo(const std::string& script, const std::string& linkKeys,
                   const std::string& tolvaKeys = "") {
    // The order matters: the link's name contains the SMSC's port, which is known only once the
    // SMSC runs, and TOLVA.INI must be in place before the link thread starts reading it. The
    // macro is needed because a failed ASSERT inside a called function leaves only that function.
    ASSERT_NO_FATAL_FAILURE(smsc_.Start(home_, "smsc", script));
    link_ = "HTTP - 127.0.0.1:" + std::to_string(smsc_.Port());
    WriteIni(link_, linkKeys, tolvaKeys);
    ASSERT_NO_FATAL_FAILURE(StartLink(1));
  }
  std::string link_;
};

// Follows one message through the link thread for each kind of reply. "sent" means the queue file
// disappears, "retry" that it stays with a count and the error noted in it, and "failed" that it
// becomes an .ERR file and a failure receipt is written.
TEST_F(HttpLinkThreadTest, RepliesDecideEachMessagesOutcome) {
  struct Case {
    const char* name;
    const char* reply;
    const char* linkKeys;
    const char* outcome;  // "sent", "retry" or "failed"
    const char* text;     // the error text
  };
  const Case cases[] = {
      {"200", R"({"status": 200})", "", "sent", ""},
      {"401", R"({"status": 401})", "", "retry", "HTTPSMSC:  Invalid user name or password"},
      {"403", R"({"status": 403})", "", "retry", "HTTPSMSC:  Connection denied."},
      {"500", R"({"status": 500})", "", "retry",
       "HTTPSMSC:  Connection failed, HTTP status code = 500."},
      {"failure text", R"({"body": "ERR no credit"})", "ParseFailure=ERR\r\n", "failed",
       "HTTPSMSC:  Failure Response from SMSC"},
      {"no success text", R"({"reason": "OK", "body": "ERR"})", "ParseSuccess=OK\r\n", "failed",
       "HTTPSMSC:  SMSC Response indicates Failure"},
      {"no reply", R"({"drop": true})", "", "retry", "HTTPSMSC:  Invalid response from server"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case uses the home made by the framework. Later ones end the link thread and the
    // SMSC and start with a new home, so that logs, receipts and queue files of one case cannot
    // satisfy the checks of the next.
    if (n++ != 0) {
      TearDown();
      SetUp();
    }
    // ReceiptRequested is there for the failed cases, which look for a receipt. RetryMaxAttempts=3
    // below leaves room for a further attempt, so a temporary failure keeps the file.
    const std::string path =
        Queue("PhoneNumber=+447700900456\r\nData=Hello\r\nReceiptRequested=Yes\r\n");
    ASSERT_NO_FATAL_FAILURE(StartLinkTo(std::string(R"({"replies": [)") + c.reply + "]}",
                                        std::string("RetryMaxAttempts=3\r\n") + c.linkKeys));
    // A logged request shows only that the SMSC received it. The link still has to read the reply
    // and settle the message, so each outcome is waited for separately below.
    ASSERT_TRUE(smsc_.WaitRequests(1));
    const std::string outcome = c.outcome;
    if (outcome == "sent") {
      ASSERT_TRUE(WaitFor([&] { return !fs::exists(path); }, 5000));
      EXPECT_NE(OutLogText().find("OK -- " + link_), std::string::npos);
    } else if (outcome == "retry") {
      ASSERT_TRUE(WaitFor(
          [&] { return ReadTextFile(path).find("RetryCount=1") != std::string::npos; }, 5000));
      EXPECT_NE(ReadTextFile(path).find(std::string("LastErrorInfo=") + c.text), std::string::npos)
          << ReadTextFile(path);
    } else {
      ASSERT_TRUE(WaitFor([&] { return !fs::exists(path); }, 5000));
      // The failed message keeps its name and only the four characters of the extension change,
      // from .REQ to .ERR.
      std::string copy = path;
      copy.replace(copy.size() - 4, 4, ".ERR");
      EXPECT_TRUE(fs::exists(copy));
      ASSERT_TRUE(WaitFor([&] { return !FailureReceipts().empty(); }, 5000));
      EXPECT_NE(FailureReceipts().find("stat:REJECTD err:045"), std::string::npos)
          << FailureReceipts();
      EXPECT_NE(OutLogText().find(std::string(c.text) + " -- " + link_), std::string::npos);
    }
  }
}

TEST_F(HttpLinkThreadTest, TheReplysIdIsRecordedForReceipts) {
  const std::string path = Queue("PhoneNumber=+447700900456\r\nData=Hello\r\nSubmitUser=alice\r\n");
  // The local id is the queue file's name without its extension. It is taken before the link
  // starts, as the file is gone once the message is sent.
  const std::string local = fs::path(path).stem().string();
  ASSERT_NO_FATAL_FAILURE(StartLinkTo(R"({"default": {"body": "Accepted MessageID= 123."}})",
                                      "TrackHTTPReceipts=Yes\r\n"));
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(path); }, 15000));
  char localId[256] = "", account[256] = "", sender[256] = "", recipient[256] = "";
  // The lookup is repeated until it succeeds, so the test does not rely on the id being recorded
  // by the time the queue file disappears.
  ASSERT_TRUE(WaitFor(
      [&] {
        return SMSCMessageIdGet2("HTTP", "123", localId, account, sender, recipient, nullptr) != 0;
      },
      5000));
  EXPECT_EQ(std::string(localId), local);
  EXPECT_EQ(std::string(account), "alice");
  EXPECT_EQ(std::string(recipient), "+447700900456");
}

// Both messages are queued before the link starts, so that one pass finds them together. The
// connection number logged by the SMSC then tells whether the second request reused the first
// one's connection.
TEST_F(HttpLinkThreadTest, KeepAliveCarriesAPassOnOneConnectionUnlessRefused) {
  for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
    SCOPED_TRACE(version);
    if (std::string(version) == "HTTP/1.0") {
      TearDown();
      SetUp();
    }
    Queue("PhoneNumber=+447700900456\r\nData=one\r\n");
    Queue("PhoneNumber=+447700900456\r\nData=two\r\n");
    ASSERT_NO_FATAL_FAILURE(StartLinkTo(
        std::string(R"({"default": {"version": ")") + version + "\"}}", "UseKeepAlive=Yes\r\n"));
    ASSERT_TRUE(smsc_.WaitRequests(2));
    const std::vector<LoggedRequest> r = smsc_.Requests();
    EXPECT_EQ(r[0].Header("Connection"), "Keep-Alive");
    if (std::string(version) == "HTTP/1.1")
      EXPECT_EQ(r[0].conn, r[1].conn);
    else
      EXPECT_NE(r[0].conn, r[1].conn);
  }
}

TEST_F(HttpLinkThreadTest, AKeptConnectionWaitsInThePoolOnlyUntilThePassEnds) {
  Queue("PhoneNumber=+447700900456\r\nData=one\r\n");
  Queue("PhoneNumber=+447700900456\r\nData=two\r\n");
  ASSERT_NO_FATAL_FAILURE(StartLinkTo("{}", "UseKeepAlive=Yes\r\n"));
  ASSERT_TRUE(smsc_.WaitRequests(2));
  const std::vector<LoggedRequest> r = smsc_.Requests();
  EXPECT_EQ(r[0].conn, r[1].conn);
  HttpPoolKey key;
  // The key is built from the server's address in the same way the pool identifies connections, so
  // it must name the same host and port as the link.
  ASSERT_EQ(GetHttpPoolKey("http://127.0.0.1:" + std::to_string(smsc_.Port()), -1, key), 1);
  // Looked at without a test of its own: put back as it was.
  const auto parked = [&] {
    // Taking a connection out is how the test finds out whether one is kept. It has to be parked
    // again, or the check itself would empty the pool and the wait below would succeed for the
    // wrong reason.
    HttpKeptConnection kept;
    if (RemoveKeptConnection(key, kept) == 0) return false;
    ParkKeptConnection(key, kept);
    return true;
  };
  EXPECT_TRUE(WaitFor([&] { return !parked(); }, 10000)) << "still kept after the pass";
}

TEST_F(HttpLinkThreadTest, ALinkWithoutAPortOrUsableTlsNeverSends) {
  ASSERT_NO_FATAL_FAILURE(smsc_.Start(home_, "smsc", "{}"));
  // No port in the name: never connects.
  WriteIni("HTTP - 127.0.0.1", "");
  Queue("PhoneNumber=+447700900456\r\nData=Hello\r\n");
  ASSERT_NO_FATAL_FAILURE(StartLink(1));
  std::string error;
  ASSERT_TRUE(WaitFor(
      [&] {
        error = ReadTextFile(GetLinkErrorFilePath("HTTP - 127.0.0.1"));
        return !error.empty();
      },
      15000))
      << "no link error";
  EXPECT_EQ(error, "HTTP Failure -- Unable to connect to HTTP server at 127.0.0.1:0");
}

TEST_F(HttpLinkThreadTest, UseSslWithoutTheTlsLibraryIsALinkFailureNotClearText) {
  ASSERT_NO_FATAL_FAILURE(smsc_.Start(home_, "smsc", "{}"));
  const std::string link = "HTTP - 127.0.0.1:" + std::to_string(smsc_.Port());
  WriteIni(link, "UseSSL=Yes\r\n");
  // The flag is global to the process, so its value is saved here and put back at the end for the
  // tests that follow.
  const int saved = gSettings.tlsAvailable;
  gSettings.tlsAvailable = 0;
  Queue("PhoneNumber=+447700900456\r\nData=Hello\r\n");
  ASSERT_NO_FATAL_FAILURE(StartLink(1));
  std::string error;
  const std::string errorFile = GetLinkErrorFilePath(link.c_str());
  // An EXPECT, so that a timeout still reaches the line that restores tlsAvailable.
  EXPECT_TRUE(WaitFor(
      [&] {
        error = ReadTextFile(errorFile);
        return !error.empty();
      },
      15000))
      << "no link error";
  EXPECT_NE(error.find("Unable to negotiate SSL/TLS connection"), std::string::npos) << error;
  // The SMSC speaks plain HTTP, so a fallback to clear text would show up here as a logged
  // request.
  EXPECT_TRUE(smsc_.Requests().empty());
  gSettings.tlsAvailable = saved;
}

// Segment `n` of two of message 7, "+447700900456", GSM 7-bit `text` packed
// after its concatenation header.
std::string QueueSegment(uint32_t n, const std::string& text) {
  // The header reads 05 (five octets follow), 00 03 (concatenation, three octets), reference 07,
  // 02 parts, and part 01 or 02. The reference, total and part must agree with those passed to
  // CreateSarQueueFile below.
  const std::string udh = n == 1 ? "050003070201" : "050003070202";
  std::string septets(kMaxGsmSeptets, '\0');
  int count = 0;
  Utf8ToGsm(text.c_str(), septets.data(), &count);
  // The 6 is the header's size in octets. Its 48 bits are filled up to 49 so that the text starts
  // on a septet boundary: "Hello long " has 11 septets, 77 bits, and with the one fill bit needs
  // 10 octets. The extra character is room for the terminating null, which is cut off again after
  // packing.
  std::string hex(2 * PackedSeptetOctets(count, 6) + 1, '\0');
  PackSeptetsToHex(septets.data(), count, hex.data(), hex.size(), 6);
  hex.resize(hex.size() - 1);
  NewQueueFile file;
  std::string name;
  EXPECT_EQ(CreateSarQueueFile(name, GetQueueRootDir(), "+447700900123", 7, 2, n, "REQ", file), 1);
  const std::string keys = "[SMS]\r\nPhoneNumber=+447700900456\r\nUDH=" + udh +
                           "\r\ndcs=00\r\nBinary=1\r\nData=" + hex + "\r\n";
  EXPECT_EQ(WriteShared(file.file, keys.data(), keys.size()), static_cast<long>(keys.size()));
  EXPECT_EQ(CommitQueueFile(file), 1);
  return name;
}

// The segments arrive as packed hex, so joining them means unpacking each after its own header.
// The blank at the end of the first must survive, or the words would run together. Both files must
// go although only one request is sent.
TEST_F(HttpLinkThreadTest, SendLongMessageJoinsTheSegmentsIntoOneRequest) {
  const std::string first = QueueSegment(1, "Hello long ");
  const std::string second = QueueSegment(2, "world");
  ASSERT_NO_FATAL_FAILURE(StartLinkTo("{}", "SendLongMessage=Yes\r\n"));
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(first) && !fs::exists(second); }, 15000));
  const std::vector<LoggedRequest> r = smsc_.Requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].target, "/?PhoneNumber=%2B447700900456&Sender=&Text=Hello%20long%20world");
}

// Settles `sent` on a message whose file holds `keys`; result the file's text
// afterwards ("" when it is gone).
std::string SettleOn(const std::string& path, const HttpSendOutcome& sent, uint32_t most) {
  // Claims and loads the file itself in place of a queue pass, so that SettleHttpResult can be
  // tried with any outcome without a server or a link thread. Loading matters because the earlier
  // RetryCount comes from the file.
  QueuedMessage q;
  q.path = path;
  q.fileName = fs::path(path).filename().string();
  q.relativeName = q.fileName;
  EXPECT_TRUE(q.claim.Open(path));
  q.claim.Load(q.msg);
  q.recipient = q.msg.PhoneNumber;
  SettleHttpResult("HTTP - h:1", most, q, sent);
  // The claim is given up before the file is checked and read, so the result shows what the next
  // pass would find.
  q.claim.Release();
  return fs::exists(path) ? ReadTextFile(path) : "";
}

// With a limit of 3, a connection failure raises a count of 2 to 3 and then leaves it at 3, and
// the file stays queued both times. A server that is down for long therefore does not cost any
// messages.
TEST_F(HttpLinkThreadTest, AConnectionFailureNeverUsesUpTheLastAttempt) {
  WriteIni("HTTP - h:1", "");
  HttpSendOutcome down{HttpSendResult::kConnectionFailure,
                       "HTTPSMSC:  Unable to connect to server h:1", ""};
  // On the last allowed attempt, and again on every later one.
  for (const char* count : {"2", "3"}) {
    SCOPED_TRACE(count);
    const std::string path =
        Queue(std::string("PhoneNumber=+447700900456\r\nData=x\r\n[ErrorDetail]\r\nRetryCount=") +
              count + "\r\n");
    const std::string text = SettleOn(path, down, 3);
    EXPECT_NE(text.find("RetryCount=3\r\n"), std::string::npos) << text;
  }
  // Temporary failures count as usual; a permanent one fails at once.
  HttpSendOutcome busy{HttpSendResult::kTemporary,
                       "HTTPSMSC:  Connection failed, HTTP status code = 500.", ""};
  // The same count of 3 with a temporary failure, where the server did answer, uses up the
  // attempts and the file is gone. The permanent failure below does the same with no earlier
  // attempt.
  EXPECT_EQ(
      SettleOn(Queue("PhoneNumber=+447700900456\r\nData=x\r\n[ErrorDetail]\r\nRetryCount=3\r\n"),
               busy, 3),
      "");
  HttpSendOutcome refused{HttpSendResult::kPermanent, "HTTPSMSC:  Failure Response from SMSC", ""};
  EXPECT_EQ(SettleOn(Queue("PhoneNumber=+447700900456\r\nData=x\r\n"), refused, 3), "");
  // A kept connection that gave no reply leaves the file as it was.
  const std::string untouched = Queue("PhoneNumber=+447700900456\r\nData=x\r\n");
  // The text is compared in full, so even a changed retry count or an added error line would fail:
  // the message has to be sent again as if it had not been tried.
  const std::string before = ReadTextFile(untouched);
  EXPECT_EQ(SettleOn(untouched, {HttpSendResult::kUntouched, "HTTPSMSC:  Invalid response", ""}, 3),
            before);
}

}  // namespace

// The administration front as a client reads it from the connection: the
// address check, the login with its three passwords and stored forms, the
// delete and modify rules, sessions with their form tokens and the foreign
// page check, the template directives, and the dispatch by path.
#include "gateway/web/web_admin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/password_hash.h"
#include "core/base/password_scramble.h"
#include "gateway/web/admin_login.h"
#include "gateway/web/admin_login_testing.h"
#include "gateway/web/admin_pages.h"
#include "gateway/web/admin_pages_testing.h"
#include "gateway/web/http_request.h"
#include "gateway/web/tests/web_test_support.h"
#include "gateway/web/web_admin_testing.h"
#include "gateway/web/web_login.h"
#include "gateway/web/web_login_testing.h"
#include "platform/registry.h"
#include "platform/registry_testing.h"
#include "testing/wait_for.h"

namespace {

// Tests the administration front by sending it whole HTTP requests as text and comparing the
// answers. Basic builds the login header, Get and Post wrap it into a request, Ask runs the
// handler, and Between cuts cookie and token out of a page for the next request. Sessions, failed
// login counts, time limits and the program directory live outside the fixture object, so SetUp
// clears or sets most of them and tests that change a limit set it back. A second fixture opens a
// session first, because commands run only from a form post that carries its token.
std::string Basic(const std::string& user, const std::string& password) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = user + ":" + password;
  std::string out;
  // Three bytes become four characters of six bits. Admin:Secret1 has 13 bytes, so the last group
  // holds one byte and ends in two = signs.
  for (size_t i = 0; i < in.size(); i += 3) {
    // The cast keeps bytes above 7F from being sign-extended and setting bits that belong to other
    // characters of the group.
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  // The line carries its own line end, so callers can join several header lines by plain addition.
  return "Authorization: Basic " + out + "\r\n";
}

std::string Between(const std::string& text, const std::string& before, const std::string& after) {
  const size_t at = text.find(before);
  // A missing start or end mark gives an empty string, the same as an empty value. Callers that
  // need a value must check for that.
  if (at == std::string::npos) return {};
  const size_t start = at + before.size();
  const size_t end = text.find(after, start);
  return end == std::string::npos ? std::string() : text.substr(start, end - start);
}

class WebAdminTest : public WebTestHome {
 protected:
  WebAdminTest() : WebTestHome("webadmin") {}
  void SetUp() override {
    // The base runs first, as the paths and files below are built on home_.
    WebTestHome::SetUp();
    SetAdminProgramDirectoryForTests(home_ + "/program/");
    // Several tests fail logins on purpose; the smallest delay unit keeps them quick.
    SetFailedLoginDelayUnitMs(1);
    // Counts and sessions left by an earlier test would change the answers here, since both
    // outlive a fixture object.
    ClearFailedLoginTable();
    ClearAdminSessionsForTests();
    hash_ = HashPassword("Secret1", 1000);
    ASSERT_FALSE(hash_.empty());
    // A later WriteIni replaces this file, so tests that change one setting write the user and
    // password again.
    WriteIni("[TOLVA]\r\nAdminUser=Admin\r\nAdminPassword=" + hash_ + "\r\n");
    // The page has a form tag and a PostURL mark, because OpenSession reads the token that is put
    // behind that tag.
    WriteFile("program/WEBADMIN/INDEX.HTM",
              "<html><body>\r\n<form method=\"post\" action=\"@@PostURL@@\">\r\n"
              "<a href=\"@@QuitURL@@\">back</a></form>\r\n</body></html>\r\n");
  }
  void TearDown() override {
    // The directory points into this test's home, so it is taken back before the base tears down.
    SetAdminProgramDirectoryForTests("");
    WebTestHome::TearDown();
  }

  static std::string Ask(const std::string& request) {
    WebRequest r;
    r.text = request;
    return AnswerTo(r, [](WebRequest& q) {
      // The handler gets the text, the place where its header ends and the full size, so a body
      // counts as already read. The pointers are into q.text and hold for the length of the call.
      ProcessAdminRequest(q.socket, nullptr, q.text.c_str(), FindHttpHeaderEnd(q.text.c_str()),
                          q.text.size());
    });
  }
  static std::string Get(const std::string& path, const std::string& headers) {
    // The headers argument must be empty or made of complete lines; the blank line that ends the
    // header is added here. The host name gw is what the Origin cases are compared with.
    return Ask("GET " + path + " HTTP/1.0\r\nHost: gw\r\n" + headers + "\r\n");
  }
  static std::string Post(const std::string& path, const std::string& headers,
                          const std::string& body) {
    // The length is taken from the body itself, so a case can change its fields without counting.
    return Ask("POST " + path + " HTTP/1.0\r\nHost: gw\r\n" + headers +
               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // A session: its cookie header line and its form token, from the start page.
  void OpenSession(const std::string& auth, std::string& cookie, std::string& token) {
    // The auth line must not bring a live session cookie, since a known session gets no new
    // Set-Cookie to read.
    const std::string page = Get("/ADMIN", auth);
    // The id ends at the semicolon, where the cookie's attributes begin. A failed assertion leaves
    // this helper but not the test that called it, which then goes on with empty strings.
    const std::string id = Between(page, "Set-Cookie: QuorAdmin=", ";");
    ASSERT_FALSE(id.empty()) << page;
    cookie = "Cookie: QuorAdmin=" + id + "\r\n";
    token = Between(page, "name=\"AdminToken\" value=\"", "\"");
    ASSERT_FALSE(token.empty()) << page;
  }

  std::string hash_;
};

TEST_F(WebAdminTest, LoginTakesTheUserBlindToCaseAndEachPasswordExactly) {
  // The main password is stored as a hash and the other two as plain text, so one table covers
  // both ways of comparing. Each of the three opens the start page.
  WriteIni("[TOLVA]\r\nAdminUser=Admin\r\nAdminPassword=" + hash_ +
           "\r\nAdminPasswordDelete=Del1\r\nAdminPasswordModify=Mod1\r\n");
  struct Case {
    std::string headers;
    bool passes;
  } cases[] = {
      {Basic("Admin", "Secret1"), true},
      {Basic("ADMIN", "Secret1"), true},
      {Basic("admin", "Del1"), true},
      {Basic("admin", "Mod1"), true},
      {Basic("Admin", "secret1"), false},  // passwords keep their case
      {Basic("Admin", "Secret"), false},
      {Basic("Other", "Secret1"), false},
      {Basic("Admin", hash_), false},  // the stored text is no password
      {"", false},
  };
  for (const Case& c : cases) {
    const std::string answer = Get("/ADMIN", c.headers);
    if (c.passes) {
      EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << c.headers << answer;
    } else {
      // The whole answer is compared, so neither a page nor a session cookie may go out with a
      // refusal.
      EXPECT_EQ(answer,
                "HTTP/1.0 401 Auth Required\r\n"
                "WWW-Authenticate: Basic realm=\"Quorlink Administration\"\r\n\r\n")
          << c.headers;
    }
  }
}

TEST_F(WebAdminTest, NobodyLogsInWithoutAnAdminUserOrWithAPasswordInTheQuery) {
  // User and password are both right here; it is their place in the query that makes the login
  // fail.
  EXPECT_NE(Get("/ADMIN?Password=Secret1&User=Admin", "").find("401 Auth Required"),
            std::string::npos);
  // A password in the query spoils even a request whose login header is good.
  EXPECT_NE(Get("/ADMIN?password=x", Basic("Admin", "Secret1")).find("401"), std::string::npos);
  // The same credentials in a form body are a login.
  EXPECT_NE(Ask("GET /ADMIN HTTP/1.0\r\nContent-Length: 27\r\n\r\nUser=Admin&Password=Secret1")
                .find("200 OK"),
            std::string::npos);
  // With an empty AdminUser, an empty user name would match it. The right password must still not
  // let that in.
  WriteIni("[TOLVA]\r\nAdminUser=\r\nAdminPassword=" + hash_ + "\r\n");
  EXPECT_NE(Get("/ADMIN", Basic("", "Secret1")).find("401"), std::string::npos);
}

TEST_F(WebAdminTest, OlderScrambledAndPlainValuesStillLogIn) {
  // The scrambled form depends on the key, so the test stores a value made with the key in use.
  const std::string key = GetPasswordKey();
  ASSERT_EQ(key.size(), 7u);
  WriteIni("[TOLVA]\r\nAdminUser=Admin\r\nAdminPassword=" + ScramblePassword(key, "Old1") +
           "\r\nAdminPasswordModify=PlainMod\r\n");
  EXPECT_NE(Get("/ADMIN", Basic("Admin", "Old1")).find("200 OK"), std::string::npos);
  EXPECT_NE(Get("/ADMIN", Basic("Admin", "PlainMod")).find("200 OK"), std::string::npos);
  // Sending the stored scrambled text as the password must fail, or reading the settings file
  // would be enough to log in.
  EXPECT_NE(Get("/ADMIN", Basic("Admin", ScramblePassword(key, "Old1"))).find("401"),
            std::string::npos);
}

TEST_F(WebAdminTest, FailedLoginsCountAgainstTheAddressLikeWebLogins) {
  Get("/ADMIN", Basic("Admin", "wrong"));
  Get("/ADMIN", Basic("Admin", "wrong"));
  // The test connection has no IP address, so its failures are counted under the empty string.
  EXPECT_EQ(GetFailedLoginCount(""), 2u);
  // One good login sets the count back from 2 to 0.
  Get("/ADMIN", Basic("Admin", "Secret1"));
  EXPECT_EQ(GetFailedLoginCount(""), 0u);
}

TEST_F(WebAdminTest, RefusedAddressGetsTheForbiddenPageBeforeAnyLogin) {
  WriteIni("[TOLVA]\r\nAdminUser=Admin\r\nAdminPassword=" + hash_ +
           "\r\nAdminIPAddressList=10.0.0.*, 192.168.1.1\r\n");
  // The credentials are right, so the refusal can come from the address alone.
  const std::string answer = Get("/ADMIN/INDEX.HTM", Basic("Admin", "Secret1"));
  EXPECT_EQ(answer.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << answer;
  // The address stands between "from" and the full stop, and is empty for this connection.
  EXPECT_NE(answer.find("ERROR:  Connection not allowed from ."), std::string::npos);
}

TEST_F(WebAdminTest, AddressListSplitsAtCommasAndSemicolonsAndEndsAtAnEmptyEntry) {
  struct Case {
    const char* list;
    const char* address;
    int allowed;
  } cases[] = {
      {"", "1.2.3.4", 1},
      {"10.0.0.*, 192.168.1.1", "192.168.1.1", 1},
      {"10.0.0.*; 192.168.1.1", "10.0.0.7", 1},
      {"10.0.0.*, 192.168.1.1", "192.168.1.2", 0},
      {"10.0.0.*,,192.168.1.1", "192.168.1.1", 0},
      {"10.0.0.*", "", 0},
  };
  for (const Case& c : cases) {
    WriteIni(std::string("[TOLVA]\r\nAdminIPAddressList=") + c.list + "\r\n");
    EXPECT_EQ(CheckAdminIPAddress(c.address), c.allowed) << c.list << " " << c.address;
  }
}

TEST_F(WebAdminTest, SessionCookieAndTokenGuardEveryPost) {
  const std::string auth = Basic("Admin", "Secret1");
  // Sent without a cookie, so this answer has to open a session and carry its cookie.
  const std::string first = Get("/ADMIN", auth);
  const std::string cookieLine = Between(first, "Set-Cookie: ", "\r\n");
  EXPECT_NE(cookieLine.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookieLine.find("SameSite=Strict"), std::string::npos);
  EXPECT_EQ(cookieLine.find("Secure"), std::string::npos);  // plain HTTP
  // The token follows the form tag at once.
  EXPECT_NE(first.find("action=\"/ADMIN\"><input type=\"hidden\" name=\"AdminToken\" value=\""),
            std::string::npos)
      << first;

  std::string cookie, token, otherCookie, otherToken;
  OpenSession(auth, cookie, token);
  OpenSession(auth, otherCookie, otherToken);
  // The crossed cases below prove nothing unless the two sessions have different tokens.
  ASSERT_NE(token, otherToken);
  // A known session brings no new cookie.
  EXPECT_EQ(Get("/ADMIN", auth + cookie).find("Set-Cookie"), std::string::npos);

  struct Case {
    std::string headers;
    std::string body;
    bool passes;
  } cases[] = {
      {auth + cookie, "AdminToken=" + token, true},
      {auth + cookie, "", false},
      {auth, "AdminToken=" + token, false},
      {auth + cookie, "AdminToken=" + otherToken, false},
      {auth + otherCookie, "AdminToken=" + token, false},
      {auth + cookie + "Origin: http://evil.example\r\n", "AdminToken=" + token, false},
      {auth + cookie + "Origin: null\r\n", "AdminToken=" + token, false},
      {auth + cookie + "Sec-Fetch-Site: cross-site\r\n", "AdminToken=" + token, false},
      {auth + cookie + "Origin: http://GW\r\n", "AdminToken=" + token, true},
  };
  for (const Case& c : cases) {
    const std::string answer = Post("/ADMIN", c.headers, c.body);
    if (c.passes) {
      EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK", 0), 0u) << c.headers << c.body << answer;
    } else {
      EXPECT_EQ(answer.rfind("HTTP/1.0 403 Forbidden", 0), 0u) << c.headers << c.body << answer;
    }
  }
  // The token is a form field: in the query it does not count.
  EXPECT_NE(Post("/ADMIN?AdminToken=" + token, auth + cookie, "").find("403"), std::string::npos);
  // Neither the session cookie nor the token reaches a log.
  EXPECT_EQ(
      MaskRequestSecrets("POST /ADMIN HTTP/1.0\r\n" + cookie +
                         "Host: GW\r\n\r\nAdminToken=" + token + "&AdminOption=Status"),
      "POST /ADMIN HTTP/1.0\r\nCookie: ****\r\nHost: GW\r\n\r\nAdminToken=****&AdminOption=Status");
}

TEST_F(WebAdminTest, SessionsEndAfterTheirIdleTime) {
  const std::string auth = Basic("Admin", "Secret1");
  std::string cookie, token;
  OpenSession(auth, cookie, token);
  // With a limit of 0 the session just opened has already run out. The login header is still good,
  // which is why the answer is 403 and not 401.
  SetAdminSessionIdleMsForTests(0);
  EXPECT_NE(Post("/ADMIN", auth + cookie, "AdminToken=" + token).find("403"), std::string::npos);
  // Set back before the next request, so that the new session does not end at once and later tests
  // get a usable limit.
  SetAdminSessionIdleMsForTests(30 * 60 * 1000);
  // A GET with the dead cookie gets a new session.
  EXPECT_NE(Get("/ADMIN", auth + cookie).find("Set-Cookie: QuorAdmin="), std::string::npos);
}

TEST_F(WebAdminTest, DeleteAndModifyRulesAskForTheirOwnPasswords) {
  // One password is stored as a hash and the other as plain text, so both rules meet a different
  // stored form.
  WriteIni("[TOLVA]\r\nAdminUser=Admin\r\nAdminPassword=" + hash_ + "\r\nAdminPasswordDelete=" +
           HashPassword("Del1", 1000) + "\r\nAdminPasswordModify=Mod1\r\n");
  struct Case {
    std::string password;
    int deletes;
    int modifies;
  } cases[] = {{"Secret1", 0, 0}, {"Del1", 1, 0}, {"Mod1", 0, 1}};
  for (const Case& c : cases) {
    // The rules are called directly, without a dispatch, so password and socket are filled in by
    // hand.
    AdminRequest request;
    request.password = c.password;
    WebRequest r;
    const std::string deleteAnswer = AnswerTo(r, [&](WebRequest& q) {
      // The connection exists only inside this callback, so the socket is copied here for each
      // call.
      request.socket = q.socket;
      EXPECT_EQ(RequireDeletePassword(request), c.deletes) << c.password;
    });
    const std::string modifyAnswer = AnswerTo(r, [&](WebRequest& q) {
      request.socket = q.socket;
      EXPECT_EQ(RequireModifyPassword(request), c.modifies) << c.password;
    });
    // An accepted password writes nothing, leaving the connection free for the page. A refusal
    // writes the whole 401 itself, and its own realm name makes a browser ask for another login
    // instead of repeating the first.
    EXPECT_EQ(deleteAnswer, c.deletes ? ""
                                      : "HTTP/1.0 401 Auth Required\r\nWWW-Authenticate: "
                                        "Basic realm=\"Quorlink Administration Delete "
                                        "User\"\r\n\r\n");
    EXPECT_EQ(modifyAnswer, c.modifies ? ""
                                       : "HTTP/1.0 401 Auth Required\r\nWWW-Authenticate: "
                                         "Basic realm=\"Quorlink Administration Modify "
                                         "User\"\r\n\r\n");
  }
  // Without the settings every administrator may delete and change.
  WriteIni("[TOLVA]\r\nAdminUser=Admin\r\nAdminPassword=" + hash_ + "\r\n");
  // No socket is set, as an accepted password writes nothing.
  AdminRequest request;
  request.password = "Secret1";
  EXPECT_EQ(RequireDeletePassword(request), 1);
  EXPECT_EQ(RequireModifyPassword(request), 1);
}

TEST_F(WebAdminTest, TemplateDirectivesShapeTheLines) {
  WriteFile("program/WEBADMIN/T.HTM",
            "a @@PostURL@@\r\n"
            "x @@BeginNoCrlf@@ x\r\n"
            "b\r\n"
            "c\r\n"
            "@@EndNoCrlf@@\r\n"
            "@@BeginIfError@@ lost\r\n"
            "err @@ErrorMessage@@\r\n"
            "@@EndIfError@@\r\n"
            "@@BeginIfShown@@\r\n"
            "shown @@BeginIfHidden@@\r\n"
            "hidden\r\n"
            "@@EndIfHidden@@\r\n"
            "@@EndIfShown@@\r\n"
            "@@BeginIfUnknown@@\r\n"
            "unknown\r\n"
            "@@EndIfUnknown@@\r\n"
            "list @@Item@@\r\n"
            "long 123456789\r\n");
  AdminTemplatePage page;
  page.templateName = "t.htm";  // found ignoring case
  // The address is longer than the line limit, to show that the cut comes after the marks are
  // filled in.
  page.postUrl = "/ADMIN/X?a=1&b=2";
  page.errorMessage = "bad <name>";
  // The key shown meets the directive BeginIfShown, so names are matched blind to case. The
  // template also asks for Unknown, which has no entry and counts as false.
  page.conditions["shown"] = true;
  page.conditions["Hidden"] = false;
  // A limit of 10 leaves nine characters before the line end: long 123456789 comes out as long
  // 1234.
  page.lineLimit = 10;
  // The callback decides how many lines come out: one template line becomes two here. A line it
  // does not emit is lost, so the last step passes on whatever it does not handle.
  page.fill = [](std::string& line, const TemplateEmit& emit) {
    if (line.find("@@Item@@") != std::string::npos) {
      for (const char* item : {"one", "two"}) {
        std::string copy = line;
        copy.replace(copy.find("@@Item@@"), 8, item);
        emit(copy);
      }
      return;
    }
    emit(line);
  };
  WebRequest r;
  AdminRequest request;
  const std::string answer = AnswerTo(r, [&](WebRequest& q) {
    request.socket = q.socket;
    EXPECT_EQ(BuildAdminTemplatePage(request, page), 1);
  });
  // Lines holding a Begin or End mark vanish with their other text, such as lost. Between the
  // NoCrlf marks the line ends go, so b and c join and the err line follows at once. The error
  // text is escaped before the cut: bad &lt;name&gt; is cut to bad & by the limit.
  EXPECT_EQ(answer, std::string(kAdminPageHeader) +
                        "a /ADMIN/\r\n"  // cut to the line limit
                        "bc"
                        "err bad &\r\n"
                        "list one\r\nlist two\r\n"
                        "long 1234\r\n");
  // A missing template returns 0 and has already sent its 404, so the caller must not answer
  // again.
  page.errorMessage.clear();
  page.templateName = "MISSING.HTM";
  EXPECT_EQ(AnswerTo(r,
                     [&](WebRequest& q) {
                       request.socket = q.socket;
                       EXPECT_EQ(BuildAdminTemplatePage(request, page), 0);
                     }),
            "HTTP/1.0 404 Not Found\r\n\r\n");
}

TEST_F(WebAdminTest, FormTokenFollowsEveryFormTagAlsoOneSplitOverLines) {
  // The flag carries a form tag that is not yet closed from one line to the next. It must start
  // false and be the same variable for all lines of a page.
  bool open = false;
  EXPECT_EQ(InsertFormToken("<FORM action=x>a<form>", "t", open),
            "<FORM action=x><input type=\"hidden\" name=\"AdminToken\" value=\"t\">a<form>"
            "<input type=\"hidden\" name=\"AdminToken\" value=\"t\">");
  EXPECT_FALSE(open);
  // formula begins with form but is another tag, so it gets no token. The real tag after it has no
  // closing bracket yet; nothing is inserted and the flag stays set.
  EXPECT_EQ(InsertFormToken("<formula> <form", "t", open), "<formula> <form");
  EXPECT_TRUE(open);
  EXPECT_EQ(InsertFormToken(" method=post>", "t", open),
            " method=post><input type=\"hidden\" name=\"AdminToken\" value=\"t\">");
}

TEST_F(WebAdminTest, PageBufferGrowsAndDropsAsOneBlock) {
  PageBuffer page;
  // The first append makes room for 8192 bytes, however short the text is.
  AppendPageText(page, "abc", 0);
  EXPECT_EQ(page.capacity, 8192u);
  // 9003 bytes no longer fit into 8192, so the room grows to 12288.
  AppendPageText(page, std::string(9000, 'x'));
  EXPECT_EQ(page.capacity, 12288u);  // one and a half times the room
  // With the last argument 1, these two characters make the page longer by one, from 9003 to 9004
  // bytes. The final size depends on that.
  AppendPageText(page, "yz", 1);
  EXPECT_EQ(page.capacity, 12288u);
  // Half as much again would be 18432, too little for 29004 bytes, so the room becomes that size
  // plus one.
  AppendPageText(page, std::string(20000, 'x'));
  EXPECT_EQ(page.capacity, 29005u);  // what the append needs
  EXPECT_EQ(page.bytes.size(), 29004u);
}

TEST_F(WebAdminTest, UserNamesSortBlindToCaseWithPunctuationFirst) {
  // The order is punctuation, digits, letters, and a name that is the beginning of another comes
  // first. Plain byte order would put _x after 1, so the comparison needs its own ranking.
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"alice", "ALICE", 0}, {"alice", "Bob", -1}, {"bob", "Alice", 1}, {"a-b", "ab", -1},
      {"9z", "a", -1},       {"al", "alice", -1},  {"_x", "1", -1},     {"", "a", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareUserNames(c.a, c.b), c.order) << c.a << " " << c.b;
    // Swapping the names must turn the sign around, as a sort gives no reliable order otherwise.
    EXPECT_EQ(CompareUserNames(c.b, c.a), -c.order) << c.b << " " << c.a;
  }
}

TEST_F(WebAdminTest, PathsReachTheirPagesOnlyWithABlankOrQueryAfterThem) {
  const std::string auth = Basic("Admin", "Secret1");
  WriteFile("program/WEBADMIN/STATUS.HTM", "status page\r\n");
  // The path has no extension, yet it is answered from the template STATUS.HTM.
  EXPECT_NE(Get("/ADMIN/STATUS", auth).find("status page"), std::string::npos);
  EXPECT_NE(Get("/ADMIN/status?x=1", auth).find("status page"), std::string::npos);
  EXPECT_EQ(Get("/ADMIN/STATUSX", auth).find("status page"), std::string::npos);
  // A longer name that merely begins with STATUS must not reach the status page.
  EXPECT_EQ(Get("/ADMIN/STATUSX", auth).rfind("HTTP/1.0 404", 0), 0u);
}

}  // namespace

namespace {

// Commands and files need a session's form: a fixture that opens one.
class WebAdminCommandTest : public WebAdminTest {
 protected:
  void SetUp() override {
    // The base writes the settings that the login needs, so it has to run before the session is
    // opened. Tests may rewrite the settings later, as the session stays valid.
    WebAdminTest::SetUp();
    auth_ = Basic("Admin", "Secret1");
    OpenSession(auth_, cookie_, token_);
  }
  std::string Command(const std::string& path, const std::string& body) {
    // The token goes first, so an empty body leaves a harmless trailing ampersand.
    return Post(path, auth_ + cookie_, "AdminToken=" + token_ + "&" + body);
  }
  void WriteScript(const std::string& name, const std::string& body) {
    WriteFile("program/" + name, "#!/bin/sh\n" + body);
    // The program is started directly, which needs the execute permission besides the interpreter
    // line.
    std::filesystem::permissions(home_ + "/program/" + name, std::filesystem::perms::owner_all);
  }
  // Names beginning with CMD in PRIVATE are a command's temporary files. An empty result after a
  // run means they were removed, also when the command failed.
  std::vector<std::string> TempFilesLeft() {
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(home_ + "/PRIVATE")) {
      if (e.path().filename().string().rfind("CMD", 0) == 0) left.push_back(e.path().string());
    }
    return left;
  }
  std::string auth_, cookie_, token_;
};

TEST_F(WebAdminCommandTest, CommandGetsExactlyItsArgumentsAndNoShell) {
  // Each argument is printed in brackets on its own line, so a wrong split or a lost blank shows
  // in the output.
  WriteScript("args.sh", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
  WriteIni("[TOLVA]\r\nAdminUser=Admin\r\nAdminPassword=" + hash_ +
           "\r\n[AdminCommands]\r\nreport=args.sh\r\n");
  // A shell would create this file while expanding the command line; its absence proves that none
  // read the text.
  const std::string marker = home_ + "/ran";
  // -a "b c" ; $(touch marker) `touch marker` | x
  const std::string cmdLine =
      "-a+%22b+c%22+%3B+%24%28touch+" + marker + "%29+%60touch+" + marker + "%60+%7C+x";
  const std::string answer = Command("/ADMIN/report", "CmdLine=" + cmdLine);
  // Blanks separate arguments and double quotes hold b c together, with the quotes themselves
  // removed. The other special characters arrive as ordinary text, so $(touch and the path become
  // two arguments.
  const std::string body =
      "[-a]\n[b c]\n[;]\n[$(touch]\n[" + marker + ")]\n[`touch]\n[" + marker + "`]\n[|]\n[x]\n";
  EXPECT_EQ(answer, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(TempFilesLeft().empty());
  // Without a query the name ends at the blank; a GET runs nothing.
  EXPECT_NE(Command("/ADMIN/report", "").find("200 OK"), std::string::npos);
  // The cookie is good in both requests: the first fails for being a GET, the second for lacking
  // the token.
  EXPECT_EQ(Get("/ADMIN/report?CmdLine=x", auth_ + cookie_).rfind("HTTP/1.0 405", 0), 0u);
  EXPECT_EQ(Post("/ADMIN/report", auth_ + cookie_, "CmdLine=x").rfind("HTTP/1.0 403", 0), 0u);
}

TEST_F(WebAdminCommandTest, CommandOutputAndInputAndMissingPrograms) {
  // The script prints a fixed start and then copies its input, so one answer shows both the StdIn
  // field and the choice of content type.
  WriteScript("page.sh", "echo '<HTML><body>'; cat\n");
  WriteIni("[TOLVA]\r\nAdminUser=Admin\r\nAdminPassword=" + hash_ +
           "\r\n[AdminCommands]\r\npage=page.sh\r\ngone=nothere.sh\r\nfull=" + home_ +
           "/program/page.sh\r\n");
  const std::string answer = Command("/ADMIN/page", "StdIn=hello+there");
  // Output that begins with an HTML tag is sent as text/html; the argument test above gets
  // text/plain.
  EXPECT_NE(answer.find("Content-Type: text/html\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("<HTML><body>\nhello there"), std::string::npos) << answer;
  // The program may be given as a full path as well as a name in the program directory. Without
  // StdIn, cat must meet the end of its input at once, or the command would hang.
  EXPECT_NE(Command("/ADMIN/full", "").find("Content-Type: text/html"), std::string::npos);
  // A command that prints nothing still gets its answer.
  WriteScript("quiet.sh", "exit 0\n");
  WriteIni("[TOLVA]\r\nAdminUser=Admin\r\nAdminPassword=" + hash_ +
           "\r\n[AdminCommands]\r\nquiet=quiet.sh\r\npage=page.sh\r\ngone=nothere.sh\r\n");
  EXPECT_EQ(Command("/ADMIN/quiet", ""),
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n");
  // The command is configured, but its program file does not exist.
  EXPECT_EQ(Command("/ADMIN/gone", ""), "HTTP/1.0 404 Not Found\r\n");
  EXPECT_NE(Command("/ADMIN/page", "CmdLine=" + std::string(1024, 'x')).find("400 Bad Request"),
            std::string::npos);
  EXPECT_TRUE(TempFilesLeft().empty());
}

TEST_F(WebAdminCommandTest, HangingCommandDiesWithItsChildren) {
  const std::string pidFile = home_ + "/child.pid";
  // The script starts a child in the background, notes its process id and then waits itself.
  // Killing the script alone would leave that child running.
  WriteScript("hang.sh", "sleep 100 &\necho $! > " + pidFile + "\nsleep 100\n");
  WriteIni("[TOLVA]\r\nAdminUser=Admin\r\nAdminPassword=" + hash_ +
           "\r\n[AdminCommands]\r\nhang=hang.sh\r\n");
  SetAdminCommandTimeoutMsForTests(500);
  // Half a second has to be enough for the script to write the id, which is read afterwards.
  EXPECT_EQ(Command("/ADMIN/hang", ""), "HTTP/1.0 500 Internal Command Error 1\r\n");
  // Set back so that commands in later tests are not cut off after half a second.
  SetAdminCommandTimeoutMsForTests(60000);
  const int child = std::atoi(ReadTextFile(pidFile).c_str());
  ASSERT_GT(child, 0);
  bool gone = false;
  // Up to 100 looks with 20 ms between them give the system about two seconds.
  for (int i = 0; i < 100 && !gone; ++i) {
    // A killed child of our own grandchild is reaped by init; until then it
    // may linger as a zombie, which no longer counts as running.
    const std::string stat = ReadTextFile("/proc/" + std::to_string(child) + "/stat");
    // The state letter follows the program name in brackets, as in "(sleep) Z". An empty text
    // means that the process entry is gone.
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!gone) usleep(20000);
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(TempFilesLeft().empty());
}

TEST_F(WebAdminCommandTest, FilesComeOnlyFromInsideTheTemplateDirectory) {
  WriteFile("program/WEBADMIN/ADMIN.CSS", "body{}");
  WriteFile("program/WEBADMIN/img/LOGO.GIF", "GIF89a");
  WriteFile("program/secret.txt", "secret");
  // A link inside the template directory that leads out of it must be refused, while the next one,
  // whose target is inside, is served. The check therefore has to look at the target and not at
  // the link's own place.
  std::filesystem::create_symlink(home_ + "/program/secret.txt",
                                  home_ + "/program/WEBADMIN/out.txt");
  std::filesystem::create_symlink(home_ + "/program/WEBADMIN/ADMIN.CSS",
                                  home_ + "/program/WEBADMIN/in.css");
  // Names are found blind to case and after decoding, so %4COGO.GIF finds LOGO.GIF. Dot steps are
  // refused even when they end inside, as in img/../ADMIN.CSS. A directory, an encoded zero octet
  // and a broken escape such as %zz are refused as well.
  struct Case {
    const char* path;
    const char* type;  // null: 404
  } cases[] = {
      {"/ADMIN/ADMIN.CSS", "text/css"},
      {"/ADMIN/admin.css?v=2", "text/css"},
      {"/ADMIN/in.css", "text/css"},
      {"/ADMIN/img/logo.gif", "image/gif"},
      {"/ADMIN/img/%4COGO.GIF", "image/gif"},
      {"/ADMIN/../secret.txt", nullptr},
      {"/ADMIN/..\\secret.txt", nullptr},
      {"/ADMIN/%2e%2e/secret.txt", nullptr},
      {"/ADMIN/%2E%2E%2Fsecret.txt", nullptr},
      {"/ADMIN/img/../ADMIN.CSS", nullptr},
      {"/ADMIN/./ADMIN.CSS", nullptr},
      {"/ADMIN//etc/passwd", nullptr},
      {"/ADMIN/out.txt", nullptr},
      {"/ADMIN/img", nullptr},
      {"/ADMIN/ADMIN.CSS%00.gif", nullptr},
      {"/ADMIN/a%zz", nullptr},
  };
  for (const Case& c : cases) {
    const std::string answer = Get(c.path, auth_ + cookie_);
    if (c.type == nullptr) {
      // Every refusal reads the same, so the answer does not tell a forbidden file from a missing
      // one.
      EXPECT_EQ(answer, "HTTP/1.0 404 Not Found\r\n") << c.path;
    } else {
      EXPECT_EQ(answer.rfind(std::string("HTTP/1.0 200 OK\r\nContent-Type: ") + c.type +
                                 "\r\nContent-Length: ",
                             0),
                0u)
          << c.path << answer;
    }
  }
  // The login comes before the path is looked at, so a wrong password gets 401 here and not 404.
  EXPECT_EQ(Get("/ADMIN/../secret.txt", Basic("Admin", "x")).rfind("HTTP/1.0 401", 0), 0u);
}

TEST_F(WebAdminTest, ContentTypesComeFromTheBuiltInsThenMireltypeThenTheSystemTable) {
  // Both files hold entries that must lose: .gif here against the built-in type, and amr in the
  // system table against the one given here.
  WriteFile("program/MIRELTYPE.INI", "[Extensions]\r\n.gif=image/x-own\r\n.amr=audio/amr\r\n");
  WriteFile("mime.types", "# comment\ntext/css css\naudio/x-other amr\nimage/png png PNG\n");
  SetMimeTypesPathForTests(home_ + "/mime.types");
  // jpeg stands in neither file, so its type has to be built in. An unknown ending such as .xyz
  // becomes application/xyz, and a value that already is a type comes back unchanged. The leading
  // dot is optional.
  struct Case {
    const char* in;
    const char* type;
  } cases[] = {
      {".GIF", "image/gif"},
      {"jpeg", "image/jpeg"},
      {".amr", "audio/amr"},
      {".css", "text/css"},
      {"png", "image/png"},
      {".xyz", "application/xyz"},
      {"text/x-given", "text/x-given"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetContentTypeForExtension(c.in), c.type) << c.in;
  // The path points into this test's home, so it is taken back for the tests that follow.
  SetMimeTypesPathForTests("");
}

}  // namespace

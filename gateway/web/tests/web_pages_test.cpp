// test-libs: quor_core_accounts
// Answer pages as a client reads them from the connection: the submit
// confirmation from its template or built in, the menu pages with the
// blocks of each web options type, the credit balance, the clean-up that
// keeps requests inside the "html" directories, content types, and the
// answer while the menu is off.
#include "gateway/web/web_pages.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/accounts/accounts.h"
#include "gateway/web/tests/python_http_client.h"
#include "gateway/web/tests/web_test_support.h"
#include "gateway/web/web_pages_testing.h"
#include "outside/halden/halden.h"
#include "testing/test_home.h"

namespace {

// The head of a submit confirmation, compared byte for byte. It forbids caching, which the head of
// a menu page built by Html() does not, so the two cannot stand in for each other in the expected
// answers.
constexpr const char* kPageHeader =
    "HTTP/1.0 200 OK\r\n"
    "Content-type: text/html\r\n"
    "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\n"
    "Cache-Control: no-cache\r\n"
    "\r\n";

// Each test writes its pages below home_, asks for one through Confirm() or Menu(), and compares
// the answer with the bytes a client would read, headers included.
class WebPagesTest : public WebTestHome {
 protected:
  WebPagesTest() : WebTestHome("webpages") {}
  void SetUp() override {
    WebTestHome::SetUp();
    // WriteFile takes paths relative to home_, so a test's "program/html/x.htm" lies under this
    // directory. The path is given with its closing slash.
    SetPageDirectoryForTests(home_ + "/program/");
  }
  void TearDown() override {
    SetPageDirectoryForTests("");
    WebTestHome::TearDown();
  }

  // The request is left at its defaults, so the answer depends on the ids, the URL and whatever
  // template the test has written.
  static std::string Confirm(const std::vector<std::string>& ids, const std::string& url) {
    WebRequest r;
    return AnswerTo(r, [&](WebRequest& q) { SendSubmitConfirmation(q, ids, url); });
  }
  // The path goes into the request line exactly as given, so percent escapes, "..", and queries
  // reach ServeMenuPage undecoded. The user and options are set directly on the request, without
  // any login.
  static std::string Menu(const std::string& path, const std::string& user = "", int options = 0,
                          bool browser = false) {
    WebRequest r;
    r.text = "GET " + path + " HTTP/1.0\r\nHost: gw\r\n\r\n";
    r.user = user;
    r.webOptions = options;
    r.browser = browser;
    return AnswerTo(r, [](WebRequest& q) { ServeMenuPage(q); });
  }
  static std::string Html(const std::string& body) {
    return "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n" + body;
  }
};

TEST_F(WebPagesTest, ConfirmationFillsTheTemplateOncePerMessage) {
  // The directory and file are in upper case here, and the continueurl marker in lower case, yet
  // both must be found. The last line has no line end, but the answer ends it with CRLF.
  WriteFile("program/HTML/SUBMITOK.HTM",
            "<p>Sent</p>\r\n<li>@@SubmitInfo@@</li>\r\n<a href=\"@@continueurl@@\">On</a>\r\nEnd");
  const std::vector<std::string> ids = {"MessageID=A1, Recipient=+111",
                                        "MessageID=A2, Recipient=<b>&",
                                        "MessageID=A3, Recipient=333"};
  // The line holding the SubmitInfo marker is repeated whole for each id, so three ids give three
  // list items. Ids are escaped as HTML, turning "<b>&" into "&lt;b&gt;&amp;", while a space in
  // the URL becomes %20.
  EXPECT_EQ(Confirm(ids, "http://x/a b"), std::string(kPageHeader) +
                                              "<p>Sent</p>\r\n"
                                              "<li>MessageID=A1, Recipient=+111</li>\r\n"
                                              "<li>MessageID=A2, Recipient=&lt;b&gt;&amp;</li>\r\n"
                                              "<li>MessageID=A3, Recipient=333</li>\r\n"
                                              "<a href=\"http://x/a%20b\">On</a>\r\n"
                                              "End\r\n");
  // With no ids the marker's line disappears altogether, rather than leaving an empty list item.
  EXPECT_EQ(Confirm({}, "javascript:history.back()"),
            std::string(kPageHeader) +
                "<p>Sent</p>\r\n"
                "<a href=\"javascript:history.back()\">On</a>\r\n"
                "End\r\n");
}

// The template is looked at no more than once a second.
TEST_F(WebPagesTest, ConfirmationTemplateEditsShowWithinASecond) {
  // 1100 ms is just over the one-second interval, so the first confirmation after it has to look
  // at the file again. A shorter wait could still get the earlier template.
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); };
  WriteFile("program/HTML/SUBMITOK.HTM", "one @@SubmitInfo@@");
  EXPECT_EQ(Confirm({"I"}, ""), std::string(kPageHeader) + "one I\r\n");
  WriteFile("program/HTML/SUBMITOK.HTM", "two: @@SubmitInfo@@");
  settle();
  EXPECT_EQ(Confirm({"I"}, ""), std::string(kPageHeader) + "two: I\r\n");
  // A template that has been removed must be forgotten too: the next look falls back to the
  // built-in page.
  std::filesystem::remove(home_ + "/program/HTML/SUBMITOK.HTM");
  settle();
  EXPECT_NE(Confirm({"I"}, "").find("<p>Message Submitted<p>"), std::string::npos);
}

TEST_F(WebPagesTest, ConfirmationWithoutTemplateIsTheBuiltInPage) {
  // The built-in page puts the link before the ids and each id on a line of its own. It escapes
  // ids and URL just as the template does.
  EXPECT_EQ(Confirm({"MessageID=A1, Recipient=+111", "MessageID=A2, Recipient=<2>"}, "/menu x.htm"),
            std::string(kPageHeader) +
                "<HTML>\r\n"
                "<HEAD><TITLE>Message Submitted</TITLE></HEAD>\r\n"
                "<BODY>\r\n"
                "<p>Message Submitted<p>\r\n"
                "<a href=\"/menu%20x.htm\">Continue</a>\r\n"
                "MessageID=A1, Recipient=+111\r\n"
                "MessageID=A2, Recipient=&lt;2&gt;\r\n"
                "<p>\r\n"
                "</BODY></HTML>\r\n");
}

TEST_F(WebPagesTest, BlocksFollowTheWebOptionsType) {
  // The bars lie outside the blocks and stay, so a gap between them shows which block was dropped.
  // The MMS block comes twice to show that every one of its kind is treated, and one marker pair
  // has odd letter case because case must not matter.
  WriteFile("program/html/default.htm",
            "<!@@StartBlockTextSMS@@>T<!@@EndBlockTextSMS@@>|"
            "<!@@StartBlockMMS@@>M<!@@EndBlockMMS@@>|"
            "<!@@startblockwapmm@@>W<!@@ENDBLOCKWAPMM@@>|"
            "<!@@StartBlockAdvanced@@>A<!@@EndBlockAdvanced@@>|"
            "<!@@StartBlockHeavy@@>H<!@@EndBlockHeavy@@>|"
            "<!@@StartBlockMMS@@>m<!@@EndBlockMMS@@>|"
            "<!@@StartBlockAvailableCredits@@>C<!@@EndBlockAvailableCredits@@>");
  // For alice with 0xB1 the page is "T||||H||": T and H stay, while M, W, A, m and C leave only
  // their bars. C is missing from every row because no account here keeps a credit balance.
  struct Case {
    const char* user;
    int options;
    const char* page;
  } cases[] = {
      {"", 0, "T|M|W|A|H|m|"},      {"", 0xB1, "T|M|W|A|H|m|"},  // no user: no web options
      {"alice", 0, "T|M|W|A|H|m|"}, {"alice", 0xB0, "T|M|W|A|H|m|"},
      {"alice", 0xB1, "T||||H||"},  {"alice", 0xB2, "T|M|||H|m|"},
      {"alice", 0xB3, "T||W||H||"}, {"alice", 0xB4, "T|M|W||H|m|"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Menu("/", c.user, c.options), Html(c.page)) << c.user << " " << c.options;
  }
}

TEST_F(WebPagesTest, AvailableCreditsShowTheBalanceOfAccountsThatKeepOne) {
  WriteFile("program/html/default.htm",
            "<!@@StartBlockAvailableCredits@@>[@@AvailableCredits@@]"
            "<!@@EndBlockAvailableCredits@@> @@AvailableCredits@@");
  ASSERT_EQ(EnableCreditBalance("alice"), 1);
  // Debiting a negative amount adds to the balance, which is counted in thousandths: 12500 is
  // shown as 12.5 on the page.
  ASSERT_EQ(AdjustUserCreditBalance("alice", nullptr, -12500, kCreditDebit), 12500);
  // The balance is filled in only inside its block. The same marker after the block stays as
  // literal text, even for an account that has a balance.
  EXPECT_EQ(Menu("/", "alice"), Html("[12.5] @@AvailableCredits@@"));
  EXPECT_EQ(Menu("/", "bob"), Html(" @@AvailableCredits@@"));
  EXPECT_EQ(Menu("/"), Html(" @@AvailableCredits@@"));
}

TEST_F(WebPagesTest, HiddenBlockWithoutEndMarkerLosesOnlyItsMarker) {
  WriteFile("program/html/default.htm",
            "a<!@@StartBlockMMS@@>b<!@@StartBlockAdvanced@@>c<!@@EndBlockAdvanced@@>d"
            "<!@@StartBlockAdvanced@@>e");
  // 0xB3 hides MMS and Advanced. The MMS start has no end, so only the marker goes and b stays;
  // the closed Advanced block takes c with it; the last Advanced start is again unclosed, so e
  // stays. That leaves "abde". 0xB2 shows MMS but gives the same text, and 0xB0 hides nothing, so
  // c is back.
  EXPECT_EQ(Menu("/", "alice", 0xB3), Html("abde"));
  EXPECT_EQ(Menu("/", "alice", 0xB2), Html("abde"));
  EXPECT_EQ(Menu("/", "alice", 0xB0), Html("abcde"));

  // A shown block inside another of its kind loses its markers as well.
  WriteFile("program/html/default.htm",
            "<!@@StartBlockMMS@@>a<!@@StartBlockMMS@@>b<!@@EndBlockMMS@@>c<!@@EndBlockMMS@@>");
  EXPECT_EQ(Menu("/"), Html("abc"));
}

TEST_F(WebPagesTest, RequestsReachOnlyFilesOfTheHtmlDirectories) {
  WriteFile("program/html/default.htm", "DEFAULT");
  WriteFile("program/html/x.htm", "X");
  WriteFile("program/html/sub/y.htm", "Y");
  // The files outside the html directories hold texts of their own, so a path that climbed out
  // would show in the answer which file it had reached. DEFAULT means that the cleaned path named
  // no page.
  WriteFile("program/data/x.htm", "DATA");
  WriteFile("program/secret.htm", "SECRET");
  WriteFile("USERS/alice/secret.htm", "ALICE SECRET");
  // Letter case is ignored, %5C counts as a separator and the query is cut off before the lookup.
  // Parent steps are dropped, not followed: "/..%5C..%5Cx.htm" ends as x.htm in the html
  // directory, while "/../data/x.htm" finds no data directory there and gets the default page.
  const struct {
    const char* path;
    const char* page;
  } cases[] = {
      {"/x.htm", "X"},
      {"/X.HTM", "X"},
      {"/sub/y.htm", "Y"},
      {"/sub%5Cy.htm", "Y"},
      {"/x.htm?to=../../secret.htm", "X"},
      {"/../data/x.htm", "DEFAULT"},
      {"/../../data/x.htm", "DEFAULT"},
      {"/..%5C..%5Cx.htm", "X"},
      {"/%2e%2e/secret.htm", "DEFAULT"},
      {"/....//secret.htm", "DEFAULT"},
      {"/sub/../../secret.htm", "DEFAULT"},
      {"/..", "DEFAULT"},
      {"/sub", "DEFAULT"},
      {"/", "DEFAULT"},
      {"/x.htm%00.gif", "DEFAULT"},
      {"//etc/passwd", "DEFAULT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Menu(c.path), Html(c.page)) << c.path;
    // Alice has no html directory, so her requests fall back to the program's pages. Her
    // secret.htm lies one level above where that directory would be, where a single parent step
    // would find it.
    EXPECT_EQ(Menu(c.path, "alice"), Html(c.page)) << c.path;
  }
}

// A symbolic link is followed only while its target stays inside the
// pages' own directory.
TEST_F(WebPagesTest, LinksLeadingOutOfTheHtmlDirectoriesAreNotFollowed) {
  namespace fs = std::filesystem;
  WriteFile("program/html/default.htm", "DEFAULT");
  WriteFile("program/html/x.htm", "X");
  WriteFile("program/secret.htm", "SECRET");
  WriteFile("USERS/alice/html/mine.htm", "MINE");
  const std::string html = home_ + "/program/html/";
  fs::create_symlink("/etc/passwd", html + "passwd.htm");
  fs::create_symlink(home_ + "/program/secret.htm", html + "secret.htm");
  // A link to a directory: the last part of "/up/secret.htm" is an ordinary file, so checking only
  // that part for being a link would let it through.
  fs::create_symlink(home_ + "/program", html + "up");
  fs::create_symlink("x.htm", html + "alias.htm");
  // The target is itself a page that alice gets as "/mine.htm" in the last case. It is refused
  // here only because the link leads out of the program's own directory.
  fs::create_symlink(home_ + "/USERS/alice/html/mine.htm", html + "alices.htm");
  const struct {
    const char* path;
    const char* user;
    const char* page;
  } cases[] = {
      {"/passwd.htm", "", "DEFAULT"},    {"/secret.htm", "", "DEFAULT"},
      {"/up/secret.htm", "", "DEFAULT"}, {"/secret.htm", "alice", "DEFAULT"},
      {"/alias.htm", "", "X"},         // inside: served
      {"/alices.htm", "", "DEFAULT"},  // another directory of pages is outside too
      {"/mine.htm", "alice", "MINE"},
  };
  for (const auto& c : cases) EXPECT_EQ(Menu(c.path, c.user), Html(c.page)) << c.path;
}

// The lookup order is the account's file, the program's file, the account's default page, then the
// program's default page. So alice gets the program's y.htm before her own default.
TEST_F(WebPagesTest, AccountPagesComeFirstAndFallBackToTheProgramsPages) {
  WriteFile("program/html/default.htm", "DEFAULT");
  WriteFile("program/html/x.htm", "X");
  WriteFile("program/html/y.htm", "Y");
  WriteFile("USERS/alice/html/default.htm", "ALICE DEFAULT");
  WriteFile("USERS/alice/html/x.htm", "ALICE X");
  EXPECT_EQ(Menu("/x.htm", "alice"), Html("ALICE X"));
  EXPECT_EQ(Menu("/y.htm", "alice"), Html("Y"));
  EXPECT_EQ(Menu("/none.htm", "alice"), Html("ALICE DEFAULT"));
  EXPECT_EQ(Menu("/x.htm", "bob"), Html("X"));
  EXPECT_EQ(Menu("/none.htm"), Html("DEFAULT"));

  std::filesystem::remove(home_ + "/program/html/default.htm");
  // When no default page is left to fall back on, the answer is a bare 404 with neither headers
  // nor body. An account with a default page of its own is not affected.
  EXPECT_EQ(Menu("/none.htm"), "HTTP/1.0 404 Not Found\r\n\r\n");
  EXPECT_EQ(Menu("/none.htm", "alice"), Html("ALICE DEFAULT"));
}

TEST_F(WebPagesTest, ImagesAreSentWholeWithTheirContentType) {
  std::string gif = "GIF89a";
  // The explicit length keeps the leading zero byte, at which a C string would end. The 28 bytes
  // are the two control bytes, the 25 characters of the marker and the literal's closing zero.
  gif += std::string("\0\x01<!@@StartBlockAdvanced@@>", 28);
  gif += std::string(300000, '\x7F');
  WriteFile("program/html/logo.gif", gif);
  WriteFile("program/html/Photo.JPG", "JPEG");
  WriteFile("program/html/page.htm", "PAGE");
  // 0xB1 hides Advanced blocks in pages, but the marker inside the image must come through
  // untouched, as must the zero bytes and the 300000 bytes after them.
  EXPECT_EQ(Menu("/logo.gif", "alice", 0xB1),
            "HTTP/1.0 200 OK\r\nContent-type: image/gif\r\n\r\n" + gif);
  EXPECT_EQ(Menu("/photo.jpg"), "HTTP/1.0 200 OK\r\nContent-type: image/jpeg\r\n\r\nJPEG");
  EXPECT_EQ(Menu("/page.htm"), Html("PAGE"));
}

TEST_F(WebPagesTest, MenuSwitchedOffAnswersUnknownRequest) {
  WriteFile("program/html/default.htm", "DEFAULT");
  WriteIni("[TOLVA]\r\nWebMenu=No\r\n");
  const std::string rest =
      "Content-type: text/html\r\n"
      "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\n"
      "Cache-Control: no-cache\r\n"
      "\r\n"
      "<HTML><HEAD><TITLE>\r\n"
      "Unknown Request\r\n"
      "</TITLE></HEAD><BODY><H1>\r\n"
      "Error: No valid parameters specified, menu not enabled\r\n"
      "</H1></BODY></HTML>\r\n";
  // Both answers share everything after the status line. A request marked as coming from a browser
  // gets 200 in place of 400, with the same error page.
  EXPECT_EQ(Menu("/"), "HTTP/1.0 400 Bad Request\r\n" + rest);
  EXPECT_EQ(Menu("/", "", 0, true), "HTTP/1.0 200 OK\r\n" + rest);
  // Read at every request: switched on again, the page is served.
  WriteIni("[TOLVA]\r\nWebMenu=Yes\r\n");
  EXPECT_EQ(Menu("/"), Html("DEFAULT"));
}

TEST_F(WebPagesTest, HttpClientsReadTheAnswers) {
  if (!HavePython3()) SKIP_WITHOUT_PEER("python3");
  const std::string gif("GIF89a\0\x01", 8);
  WriteFile("program/html/logo.gif", gif);
  const auto menu = [](WebRequest& r) { ServeMenuPage(r); };
  std::string out;
  ASSERT_NO_FATAL_FAILURE(PythonGet(home_, "/logo.gif", menu, out));
  // The fields are the status, the content type, the cache control, the length of the body read
  // and the body. "None" stands for a header the answer did not carry; the zero byte inside the
  // 8-byte body must survive.
  EXPECT_EQ(out, "200 OK|image/gif|None|8|" + gif);
  ASSERT_NO_FATAL_FAILURE(PythonGet(home_, "/none.htm", menu, out));
  EXPECT_EQ(out, "404 Not Found|None|None|0|");

  const auto confirm = [](WebRequest& r) {
    SendSubmitConfirmation(r, {"MessageID=A1, Recipient=1"}, "/");
  };
  ASSERT_NO_FATAL_FAILURE(PythonGet(home_, "/?Phone=1", confirm, out));
  EXPECT_EQ(out.rfind("200 OK|text/html|no-cache|", 0), 0u) << out;
  EXPECT_NE(out.find("\r\nMessageID=A1, Recipient=1\r\n"), std::string::npos) << out;
}

}  // namespace

// The distribution-list and address-book pages: imports (numbers ending
// at the first blank, duplicates, lines without digits), members added and
// removed, lists that vanish when emptied, the address book's deletions of
// lists and lines, each account's own directory, names that would leave
// it, the plain listings, the pages from the shipped templates, and a send
// naming a list that reaches each member once.
#include "gateway/web/distribution_lists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/base/placeholders.h"
#include "gateway/web/tests/web_test_support.h"
#include "gateway/web/web_pages_testing.h"
#include "gateway/web/web_send.h"
#include "platform/shared_file.h"

namespace {

namespace fs = std::filesystem;

class DistributionListTest : public WebQueueTestHome {
 protected:
  DistributionListTest() : WebQueueTestHome("dlists") {}
  void SetUp() override {
    WebQueueTestHome::SetUp();
    SetPageDirectoryForTests(std::string(QUOR_SOURCE_DIR) + "/gateway/web/");
  }
  void TearDown() override {
    SetPageDirectoryForTests("");
    WebQueueTestHome::TearDown();
  }
  std::string Lists(const std::string& query, const std::string& user = "") {
    return Serve("/DLists", query, user);
  }
  std::string Book(const std::string& query, const std::string& user = "") {
    return Serve("/AddrBook", query, user);
  }
  std::string Serve(const std::string& path, const std::string& query, const std::string& user) {
    WebRequest r;
    r.text = "GET " + path + "?" + query + " HTTP/1.0\r\n\r\n";
    r.headerLength = r.text.size();
    r.clientAddress = "127.0.0.1";
    r.user = user;
    const bool lists = path == "/DLists";
    return AnswerTo(r, [lists](WebRequest& q) {
      lists ? ProcessDistributionListRequest(q) : ProcessAddressBookRequest(q);
    });
  }
  std::string File(const std::string& relative) {
    std::string text;
    return ReadWholeFile(home_ + "/DLists/" + relative, text) ? text : "(none)";
  }
};

TEST_F(DistributionListTest, ImportsTakeTheNumberUpToTheFirstBlank) {
  Lists("DListName=Team&DListAction=Import&DListImportData=" +
        UrlEncodeValue("+44 7700 900123 - Ann\r\n+447700900123 - Ann\r\n  555;Bob\r\nno digits\r\n"
                       "555 - Bob again\r\n"));
  EXPECT_EQ(File("Team.TXT"), "+44 - 7700 900123 - Ann\r\n+447700900123 - Ann\r\n555 - Bob\r\n");
  // The address book's import replaces a line of the same number.
  Book("AddrBookAction=Import&AddrBookImportData=" +
       UrlEncodeValue("555 - Bob\n777\n555,Robert\n"));
  EXPECT_EQ(File("ADDRESS.LST"), "777\r\n555 - Robert\r\n");
  // Replace empties the list first.
  Lists("DListName=Team&DListAction=Import&DListImportReplace=Yes&DListImportData=999");
  EXPECT_EQ(File("Team.TXT"), "999\r\n");
  // Without data: the import form, the name filled in.
  const std::string form = Lists("DListName=Team&DListAction=Import");
  EXPECT_NE(form.find("<h1>Import into Team</h1>"), std::string::npos) << form;
}

TEST_F(DistributionListTest, MembersComeAndGoAndAnEmptyListVanishes) {
  std::string page = Lists("DListName=Crew&DListAction=Add");
  EXPECT_EQ(File("Crew.TXT"), "");
  EXPECT_NE(page.find("<h1 id=\"name\">Crew</h1>"), std::string::npos) << page;
  Lists(
      "DListName=Crew&DListMemberAction=Add&DListMember=%2B111+ignored&DListMemberName=Ann+%3CA%"
      "3E");
  Lists("DListName=Crew&DListMemberAction=Add&DListMember=222");
  Lists("DListName=Crew&DListMemberAction=Add&DListMember=222&DListMemberName=Twice");
  EXPECT_EQ(File("Crew.TXT"), "+111 - Ann <A>\r\n222\r\n");
  // A named member goes into the address book too; markup is escaped on the page.
  EXPECT_EQ(File("ADDRESS.LST"), "+111 - Ann <A>\r\n222 - Twice\r\n");
  page = Lists("DListName=Crew");
  EXPECT_NE(page.find("<td class=\"member\">+111 - Ann &lt;A&gt;</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("<option>+111 - Ann &lt;A&gt;</option>"), std::string::npos);
  // A name typed with a line break stays one line.
  Lists("DListName=Crew&DListMemberAction=Add&DListMember=333&DListMemberName=x%0D%0A444");
  EXPECT_EQ(File("Crew.TXT"), "+111 - Ann <A>\r\n222\r\n333 - x  444\r\n");

  Lists("DListName=crew&DListMemberAction=Delete&DListMember=%2B111");
  Lists("DListName=Crew&DListMemberAction=Delete&DListMember=222");
  page = Lists("DListName=Crew&DListMemberAction=Delete&DListMember=333");
  EXPECT_EQ(File("Crew.TXT"), "(none)");
  // Gone from the index.
  EXPECT_EQ(page.find("value=\"Crew\""), std::string::npos) << page;
  EXPECT_NE(page.find("<h1>Distribution lists</h1>"), std::string::npos);
}

// "Add" makes the list only: member parameters sent beside it add or
// delete nobody, in the list or in the address book.
TEST_F(DistributionListTest, AddingAListTouchesNoMember) {
  Lists("DListName=Crew&DListAction=Add&DListMemberAction=Add&DListMember=111&DListMemberName=Ann");
  EXPECT_EQ(File("Crew.TXT"), "");
  EXPECT_EQ(File("ADDRESS.LST"), "(none)");
  Lists("DListName=Crew&DListMemberAction=Add&DListMember=222");
  const std::string page =
      Lists("DListName=Crew&DListAction=Add&DListMemberAction=Delete&DListMember=222");
  EXPECT_EQ(File("Crew.TXT"), "222\r\n");
  EXPECT_NE(page.find("<h1 id=\"name\">Crew</h1>"), std::string::npos) << page;
}

TEST_F(DistributionListTest, TheAddressBookDeletesListsAndLines) {
  Lists("DListName=Team&DListAction=Add");
  Lists("DListName=alpha&DListAction=Add");
  Book("AddrBookMemberAction=Add&AddrBookMember=%2B5+x&AddrBookMemberName=Zed");
  Book("AddrBookMemberAction=Add&AddrBookMember=6&AddrBookMemberName=adam");
  std::string page = Book("");
  // Lists first, by name; then the book by name.
  const size_t alpha = page.find("#alpha [DList]");
  const size_t team = page.find("#Team [DList]");
  const size_t adam = page.find("6 - adam");
  const size_t zed = page.find("+5 - Zed");
  ASSERT_NE(zed, std::string::npos) << page;
  EXPECT_TRUE(alpha < team && team < adam && adam < zed) << page;

  Book("AddrBookMemberAction=Delete&AddrBookMember=" + UrlEncodeValue("#Team [DList],+5 - Zed"));
  EXPECT_EQ(File("Team.TXT"), "(none)");
  EXPECT_EQ(File("alpha.TXT"), "");
  EXPECT_EQ(File("ADDRESS.LST"), "6 - adam\r\n");
  EXPECT_EQ(Book("AddrBookMemberAction=List"),
            std::string("HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n"
                        "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\n"
                        "Cache-Control: no-cache\r\n\r\n"
                        "OK : ADDRESS.LST\r\n6 - adam\r\n"));
  // Emptied, the book is deleted (and the page makes an empty one).
  Book("AddrBookMemberAction=Delete&AddrBookMember=6");
  EXPECT_EQ(File("ADDRESS.LST"), "");
  EXPECT_NE(Book("AddrBookMemberAction=List", "nobody").find("ERROR : ADDRESS.LST not found"),
            std::string::npos);
}

TEST_F(DistributionListTest, EachAccountHasItsOwnListsAndNoNameLeavesThem) {
  Lists("DListName=Team&DListAction=Import&DListImportData=111", "acme");
  EXPECT_EQ(File("acme/Team.TXT"), "111\r\n");
  EXPECT_NE(Lists("DListAction=List", "acme").find("\r\n\r\nTeam\r\n"), std::string::npos);
  EXPECT_EQ(Lists("DListAction=List", "other").find("Team"), std::string::npos);
  EXPECT_NE(Lists("DListName=Team&DListAction=List", "other").find("ERROR : Team not found"),
            std::string::npos);
  EXPECT_NE(Lists("DListName=Team&DListAction=List", "acme").find("OK : Team\r\n111\r\n"),
            std::string::npos);

  for (const char* name : {"..%5CTeam", "..%2Facme%2FTeam", "a%3Ab", "..", "x%0Ay"}) {
    const std::string page = Lists(std::string("DListAction=Add&DListName=") + name);
    EXPECT_NE(page.find("<h1>Distribution lists</h1>"), std::string::npos) << name;
    Lists(std::string("DListAction=Delete&DListName=") + name, "acme");
  }
  EXPECT_EQ(File("acme/Team.TXT"), "111\r\n");
  std::vector<std::string> made;
  for (const auto& e : fs::recursive_directory_iterator(home_ + "/DLists"))
    made.push_back(fs::relative(e.path(), home_ + "/DLists").string());
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{"acme", "acme/Team.TXT", "other"}));
  // An account name that would climb out has no lists at all.
  EXPECT_NE(Book("", "..").find("404 Not Found"), std::string::npos);
}

TEST_F(DistributionListTest, ConcurrentChangesLoseNoMember) {
  Lists("DListName=Busy&DListAction=Add");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i)
        Lists("DListName=Busy&DListMemberAction=Add&DListMember=" + std::to_string(t * 100 + i));
    });
  }
  for (std::thread& t : threads) t.join();
  const std::string list = File("Busy.TXT");
  EXPECT_EQ(static_cast<size_t>(std::count(list.begin(), list.end(), '\n')), 80u) << list;
  // No temporary is left beside the list.
  for (const auto& e : fs::directory_iterator(home_ + "/DLists"))
    EXPECT_EQ(e.path().extension(), ".TXT") << e.path();
}

TEST_F(DistributionListTest, ASendToListsReachesEveryMemberOnce) {
  Lists("DListName=Team&DListAction=Import&DListImportData=" +
        UrlEncodeValue("111 - A\n222 - B\n333\n"));
  Lists("DListName=Night&DListAction=Import&DListImportData=" + UrlEncodeValue("333\n444\n"));
  WebRequest r = WebGetRequest("PhoneNumber=team,Night,222&Text=hi");
  AnswerTo(r, [](WebRequest& q) { ProcessWebSendRequest(q); });
  std::vector<std::string> recipients;
  for (const QueuedFile& f : Queued()) recipients.push_back(f.msg->PhoneNumber);
  std::sort(recipients.begin(), recipients.end());
  EXPECT_EQ(recipients, (std::vector<std::string>{"111", "222", "333", "444"}));
}

}  // namespace

// The message viewers over the fake backend on queue files in a test home:
// the outbound queue with 1,000 files (list, sort by every column, refresh
// with the selection kept, view, delete, a file the gateway holds), the
// received SMS with their decoded texts, the received MMS and their
// details with the parts opened only in the program's own viewers.
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "config/tolva/tolva.h"
#include "config/tolva/tolva_testing.h"
#include "config/ui/fake_ui.h"
#include "platform/shared_file.h"
#include "testing/test_home.h"

namespace {

// Control ids of the three list viewers, which share one layout. Column and the tests rely on
// kList being the same in each.
constexpr int kLabel = 101;
constexpr int kList = 102;
constexpr int kView = 103;
constexpr int kDelete = 104;
// Control ids of the MMS details dialog. They reuse 101 to 103 with other meanings, so the two
// groups must not be mixed.
constexpr int kHeaderText = 101;
constexpr int kParts = 102;
constexpr int kViewPart = 103;

// Makes the parent directories first and replaces a file already there. Binary mode keeps the CRLF
// line ends as given, and the temporary stream has closed the file by the time the function
// returns.
void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Builds a minimal queued message. The text ends with a line break, so extra may add keys to [SMS]
// or begin a section of its own, as the retry test file does.
std::string QueueFile(const std::string& user, const std::string& recipient,
                      const std::string& extra = "") {
  return "[SMS]\r\nPhoneNumber=" + recipient + "\r\nSubmitUser=" + user + "\r\nData=Hello\r\n" +
         extra;
}

// Polls for at most 400 times 25 ms, about ten seconds. The answer comes from a last look after
// the loop, so a file that went during the final sleep still counts as gone.
bool WaitGone(const std::string& path) {
  for (int i = 0; i < 400 && std::filesystem::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return !std::filesystem::exists(path);
}

// Gives each test its own home directory and a fake backend. A test writes its files first and
// then calls Open, since the viewer fills its list on opening.
class ViewersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTestHome("tolva-viewers");
    ASSERT_FALSE(dir_.empty());
    // Ends with a slash so that tests can append names directly; dir_ stays without one for
    // RemoveTestHome.
    home_ = dir_ + "/";
    tolva::StartUp();
    ui::SetUi(&backend_);
    tolva::SetRetryDeleteTimingForTests(20, 0);
  }
  void TearDown() override {
    // The timing and the row limit are globals that outlast the fixture. They are reset here and
    // not in the tests, so that an ASSERT that ends a test early cannot leak them into the next.
    tolva::SetRetryDeleteTimingForTests(0, 0);
    tolva::SetViewerRowLimitForTests(0);
    ui::SetUi(nullptr);
    RemoveTestHome(dir_);
  }
  // Runs the viewer with `body` while it is open.
  void Open(const ui::DialogTemplate& t, const ui::DialogProc& proc,
            const std::function<void(ui::FakeDialog&)>& body) {
    // Replaces the script of an earlier Open of the same template. DialogBox returns once the body
    // has run, so checks placed after Open see the state with the viewer closed.
    backend_.onDialog[t.name] = body;
    backend_.DialogBox(t, proc, nullptr);
  }
  // The texts of one column, top to bottom.
  static std::vector<std::string> Column(ui::FakeDialog& d, int column) {
    std::vector<std::string> texts;
    // Reads the rows in their present order, so it must be called again after each sort or
    // refresh.
    for (int r = 0; r < d.ViewCount(kList); ++r) texts.push_back(d.ViewCell(kList, r, column));
    return texts;
  }
  // Compares each text with the one before it, ignoring case. Equal neighbours pass in both
  // directions, which the status column with its 1,000 equal texts needs; a list of no or one row
  // passes too.
  static bool SortedNoCase(const std::vector<std::string>& texts, bool descending) {
    for (size_t i = 1; i < texts.size(); ++i) {
      const int order = strcasecmp(texts[i - 1].c_str(), texts[i].c_str());
      if (descending ? order < 0 : order > 0) return false;
    }
    return true;
  }

  std::string dir_, home_;
  ui::FakeBackend backend_;
};

TEST_F(ViewersTest, AThousandQueuedFilesListSortViewAndDelete) {
  const std::string q = home_ + "Q/";
  // 1,000 messages over the queue directory and two route directories;
  // deeper files and files of other kinds are not the queue's.
  for (int i = 0; i < 1000; ++i) {
    // Splits the files by i modulo 3: 334 in the queue directory itself and 333 in each of the two
    // route directories.
    const std::string sub = i % 3 == 0 ? "" : (i % 3 == 1 ? "SMPP - a:1/" : "MMSQ__b/");
    char name[32];
    // 7919 shares no factor with 1000, so the 1,000 names are all different but written out of
    // order: i = 1 gives 0x1000 + 919, that is 00001397.REQ. The deletion check below relies on
    // the names being unique across the directories.
    std::snprintf(name, sizeof name, "%08X.REQ", 0x1000 + (i * 7919) % 1000);
    // Only 17 user names, so sorting by user meets many equal values, while the recipients are all
    // different: i = 1 gives +447700900031.
    WriteFile(q + sub + name, QueueFile("user" + std::to_string(i % 17),
                                        "+44" + std::to_string(7700900000 + (i * 31) % 1000)));
  }
  WriteFile(q + "NOSMS.REQ", "[Other]\r\nPhoneNumber=+1\r\n");
  WriteFile(q + "NORCPT.REQ", "[SMS]\r\nPhoneNumber=\r\nSubmitUser=x\r\n");
  // The two keys of [ErrorDetail] come back in the status column as the attempt count and the
  // error text.
  WriteFile(q + "RETRY.REQ", QueueFile("retrying", "+15550100",
                                       "[ErrorDetail]\r\nRetryCount=3\r\n"
                                       "LastErrorInfo=Link down\r\n"));
  WriteFile(q + "a/deeper/DEEP.REQ", QueueFile("deep", "+1"));
  WriteFile(q + "NOTE.TXT", QueueFile("note", "+1"));

  Open(tolva::OutboundQueueTemplate(), tolva::OutboundQueueDlgProc(), [&](ui::FakeDialog& d) {
    // Files without a message or a recipient count but have no row.
    EXPECT_EQ(d.GetText(kLabel), "Outbound SMS Message Queue:  1003 messages");
    // The 1,000 files and RETRY.REQ make 1001 rows. NOSMS.REQ and NORCPT.REQ raise the label alone
    // to 1003; DEEP.REQ, two levels down, and NOTE.TXT appear in neither number.
    ASSERT_EQ(d.ViewCount(kList), 1001);
    EXPECT_EQ(d.ViewHeadings(kList), (std::vector<std::string>{"ID", "Submit User", "Recipient",
                                                               "Submit Time", "Status"}));
    EXPECT_TRUE(d.TimerRunning(1));
    EXPECT_EQ(d.TimerPeriod(1), 60000u);

    std::vector<std::string> status = Column(d, 4);
    EXPECT_EQ(std::count(status.begin(), status.end(), "Retry -  3 attempt(s) - Link down"), 1);
    EXPECT_EQ(std::count(status.begin(), status.end(), "Queued"), 1000);

    // Each column: a first click sorts ascending, a second descending.
    for (int c = 0; c < 5; ++c) {
      // The first click must sort ascending even though the column before was left descending.
      d.ClickColumn(kList, c);
      EXPECT_TRUE(SortedNoCase(Column(d, c), false)) << "column " << c;
      d.ClickColumn(kList, c);
      EXPECT_TRUE(SortedNoCase(Column(d, c), true)) << "column " << c;
    }
    // Leaves column 2 descending, then checks again that a change of column starts ascending and
    // does not carry the direction over.
    d.ClickColumn(kList, 2);
    d.ClickColumn(kList, 2);
    d.ClickColumn(kList, 0);
    EXPECT_TRUE(SortedNoCase(Column(d, 0), false));

    // Sorting keeps the selected row selected, wherever it goes.
    d.ViewSelectRows(kList, {500});
    const std::string id = d.ViewCell(kList, 500, 0), user = d.ViewCell(kList, 500, 1);
    d.ClickColumn(kList, 1);
    ASSERT_EQ(d.ViewSelected(kList).size(), 1u);
    const int moved = d.ViewSelected(kList)[0];
    EXPECT_EQ(d.ViewCell(kList, moved, 0), id);
    EXPECT_EQ(d.ViewCell(kList, moved, 1), user);
    // The selected row is also brought into view, not only kept selected.
    EXPECT_EQ(d.ViewShownRow(kList), moved);

    // View opens the file in the program's own viewer.
    std::string shown;
    // Filed before the click, because the text viewer runs its script while Click is still at
    // work.
    backend_.onDialog["DIALOG_LOGVIEW"] = [&](ui::FakeDialog& v) { shown = v.GetText(101); };
    d.Click(kView);
    EXPECT_NE(shown.find("SubmitUser=" + user), std::string::npos);
    // It does not hold the viewer up.
    EXPECT_EQ(backend_.modelessOpened, std::vector<std::string>{"DIALOG_LOGVIEW"});

    // Delete of three rows, after the question.
    d.ViewSelectRows(kList, {0, 1, 2});
    // The IDs are read before the deletion, since the row numbers mean other files afterwards.
    std::vector<std::string> gone;
    for (int r = 0; r < 3; ++r) gone.push_back(d.ViewCell(kList, r, 0));
    backend_.Answer(ui::kAnswerNo);
    // The Delete key reaches the viewer as a notice from the list. Here it is answered No; the
    // button below takes the same question with Yes.
    d.Send(ui::kCommand, kList, ui::kDeletePressed);
    EXPECT_EQ(backend_.boxes.back().text, "Delete 3 messages?");
    EXPECT_EQ(d.ViewCount(kList), 1001);
    backend_.Answer(ui::kAnswerYes);
    d.Click(kDelete);
    EXPECT_EQ(d.ViewCount(kList), 998);
    EXPECT_TRUE(d.ViewSelected(kList).empty());
    // As the IDs are unique, their absence shows that the selected rows went and not three others.
    for (int r = 0; r < d.ViewCount(kList); ++r)
      EXPECT_EQ(std::find(gone.begin(), gone.end(), d.ViewCell(kList, r, 0)), gone.end());
    // The label keeps its total until the next refresh.
    EXPECT_EQ(d.GetText(kLabel), "Outbound SMS Message Queue:  1003 messages");
    // The tick recounts the directory: 998 files with a row and the two without one make 1000.
    d.Tick(1);
    EXPECT_EQ(d.GetText(kLabel), "Outbound SMS Message Queue:  1000 messages");
    EXPECT_EQ(d.ViewCount(kList), 998);
  });
  size_t left = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(q))
    left += e.path().extension() == ".REQ" ? 1 : 0;
  // This count goes through all levels, so DEEP.REQ is in it: 1,000 numbered files and four
  // others, less the three deleted.
  EXPECT_EQ(left, 1001u);
}

TEST_F(ViewersTest, RefreshKeepsTheSelectionAndIsSkippedWhileTwoRowsAreSelected) {
  const std::string q = home_ + "Q/";
  WriteFile(q + "B.REQ", QueueFile("u", "+2"));
  WriteFile(q + "C.REQ", QueueFile("u", "+3"));
  Open(tolva::OutboundQueueTemplate(), tolva::OutboundQueueDlgProc(), [&](ui::FakeDialog& d) {
    EXPECT_EQ(d.GetText(kLabel), "Outbound SMS Message Queue:  2 messages");
    // Sorted by ID so that the row numbers used below are fixed: B.REQ is row 0 and C.REQ row 1.
    d.ClickColumn(kList, 0);
    d.ViewSelectRows(kList, {1});
    ASSERT_EQ(d.ViewCell(kList, 1, 0), "C.REQ");
    // A new file sorts first: the selection follows C.
    WriteFile(q + "A.REQ", QueueFile("u", "+1"));
    d.Tick(1);
    EXPECT_EQ(d.ViewCount(kList), 3);
    // A.REQ took row 0 and pushed C.REQ from row 1 to 2. A selection kept by row number would now
    // be on B.REQ.
    EXPECT_EQ(d.ViewSelected(kList), std::vector<int>{2});
    EXPECT_EQ(d.ViewCell(kList, 2, 0), "C.REQ");
    // Two selected rows: the refresh waits.
    d.ViewSelectRows(kList, {0, 1});
    // Removed on disk while two rows are selected, so a refresh that did run would show as a count
    // of 2.
    std::filesystem::remove(q + "A.REQ");
    d.Tick(1);
    EXPECT_EQ(d.ViewCount(kList), 3);
    // The selected file gone: the selection is cleared, the top shown.
    d.ViewSelectRows(kList, {0});
    d.Tick(1);
    EXPECT_EQ(d.ViewCount(kList), 2);
    EXPECT_TRUE(d.ViewSelected(kList).empty());
    EXPECT_EQ(d.ViewShownRow(kList), 0);
    std::filesystem::remove(q + "B.REQ");
    d.Tick(1);
    // One file gives the singular, and none gives a word in place of the number.
    EXPECT_EQ(d.GetText(kLabel), "Outbound SMS Message Queue:  1 message");
    std::filesystem::remove(q + "C.REQ");
    d.Tick(1);
    EXPECT_EQ(d.GetText(kLabel), "Outbound SMS Message Queue:  Empty");
  });
}

TEST_F(ViewersTest, AFileTheGatewayHoldsIsRetriedByTheDeleteThreadUntilReleased) {
  const std::string path = home_ + "Q/HELD.REQ";
  WriteFile(path, QueueFile("u", "+1"));
  // Held through a pointer so that the test can release the claim at a moment of its choosing,
  // with reset.
  auto held = std::make_unique<SharedFile>();
  ASSERT_EQ(ClaimSharedAsListed(path, *held), 1);
  Open(tolva::OutboundQueueTemplate(), tolva::OutboundQueueDlgProc(), [&](ui::FakeDialog& d) {
    ASSERT_EQ(d.ViewCount(kList), 1);
    d.ViewSelectRows(kList, {0});
    backend_.Answer(ui::kAnswerYes);
    d.Click(kDelete);
    // A single message has its own wording, without a number.
    EXPECT_EQ(backend_.boxes.back().text, "Delete Message?");
    // The row goes at once; the file stays while it is held.
    EXPECT_EQ(d.ViewCount(kList), 0);
  });
  // The viewer is closed by now, so only the delete thread can still act on the file. The pause
  // gives it time to try while the claim is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(std::filesystem::exists(path));
  held.reset();
  EXPECT_TRUE(WaitGone(path));
}

TEST_F(ViewersTest, ReceivedSmsShowTheirTextsDecodedByTheDataCoding) {
  const std::string in = home_ + "SMS-IN/";
  // The doubled backslash puts the two characters \n into the file; the viewer must turn them into
  // a real line break.
  WriteFile(in + "A.IN",
            "[SMS-IN]\r\nSender=+111\r\nPhoneNumber=+999\r\nData=Line one\\nLine two\r\n");
  WriteFile(in + "0001/B.REC",
            "[SMS-IN]\r\nSender=+222\r\nPhoneNumber=+999\r\nbinary=1\r\n"
            "dcs=08\r\nData=004800E9006C006C006F\r\n");
  // The bytes spell Hello, but data coding 04 means 8-bit data, so the column keeps the hex digits
  // as they stand.
  WriteFile(in + "C.SMS",
            "[SMS-IN]\r\nSender=+333\r\nPhoneNumber=+999\r\nbinary=1\r\n"
            "dcs=04\r\nData=48656C6C6F\r\n");
  // "hello" packed as 7-bit septets.
  WriteFile(in + "D.SMS",
            "[SMS-IN]\r\nSender=+444\r\nPhoneNumber=+999\r\nbinary=Yes\r\n"
            "dcs=00\r\nData=E8329BFD06\r\n");
  Open(tolva::ReceivedSMSTemplate(), tolva::ReceivedSMSDlgProc(), [&](ui::FakeDialog& d) {
    EXPECT_EQ(d.GetText(kLabel), "Received SMS Messages:  4 messages");
    ASSERT_EQ(d.ViewCount(kList), 4);
    // The senders rise from +111 to +444, which fixes the row order for the checks below.
    d.ClickColumn(kList, 1);  // by sender
    EXPECT_EQ(Column(d, 0), (std::vector<std::string>{"A.IN", "B.REC", "C.SMS", "D.SMS"}));
    // The status follows the extension: IN and REC files are Queued, SMS files Received.
    EXPECT_EQ(Column(d, 4), (std::vector<std::string>{"Queued", "Queued", "Received", "Received"}));
    // B is UTF-16, where 00E9 becomes the UTF-8 bytes C3 A9. In D the low seven bits of E8 are 68,
    // an h; its top bit and the low six bits of 32 make 65, an e, and so on through five octets.
    EXPECT_EQ(Column(d, 5), (std::vector<std::string>{"Line one\nLine two", "H\xC3\xA9llo",
                                                      "48656C6C6F", "hello"}));
    // View opens the file in its subdirectory.
    std::string shown;
    backend_.onDialog["DIALOG_LOGVIEW"] = [&](ui::FakeDialog& v) { shown = v.GetText(101); };
    // Row 1 is B.REC, which lies in 0001. The ID column shows the bare name, so the viewer has to
    // remember the directory itself.
    d.ViewSelectRows(kList, {1});
    d.DoubleClick(kList);
    EXPECT_NE(shown.find("Sender=+222"), std::string::npos);
  });
  // With the directory itself missing, the viewer still opens and reports None, where the outbound
  // queue says Empty.
  std::filesystem::remove_all(in);
  Open(tolva::ReceivedSMSTemplate(), tolva::ReceivedSMSDlgProc(),
       [&](ui::FakeDialog& d) { EXPECT_EQ(d.GetText(kLabel), "Received SMS Messages:  None"); });
}

TEST_F(ViewersTest, RowsStopAtTheLimitWhileTheLabelCountsEveryFile) {
  // Set before Open, because the rows are read when the viewer opens.
  tolva::SetViewerRowLimitForTests(10);
  for (int i = 0; i < 15; ++i)
    WriteFile(home_ + "Q/" + std::to_string(i) + ".REQ", QueueFile("u", "+1"));
  Open(tolva::OutboundQueueTemplate(), tolva::OutboundQueueDlgProc(), [&](ui::FakeDialog& d) {
    EXPECT_EQ(d.ViewCount(kList), 10);
    EXPECT_EQ(d.GetText(kLabel), "Outbound SMS Message Queue:  15 messages");
  });
}

TEST(ViewerDataCoding, TheReceivedViewersClassification) {
  // No value in the table belongs to both classes, and 0x04, 0x40, 0x48 and 0xF4 belong to
  // neither.
  struct Case {
    int dcs;
    bool gsm, unicode;
  } cases[] = {{0x00, true, false},  {0x08, false, true},  {0x0C, false, true},
               {0x04, false, false}, {0x40, false, false}, {0x48, false, false},
               {0xC5, true, false},  {0xE0, false, true},  {0xF1, true, false},
               {0xF4, false, false}};
  for (const Case& c : cases) {
    // Compared with 0 first, so any nonzero result counts as yes. A failure prints the value in
    // decimal: 0xC5 appears as 197.
    EXPECT_EQ(tolva::IsDefaultAlphabetDcs(c.dcs) != 0, c.gsm) << c.dcs;
    EXPECT_EQ(tolva::IsUnicodeDcs(c.dcs) != 0, c.unicode) << c.dcs;
  }
}

// --- Received MMS -----------------------------------------------------------------

class MmsViewerTest : public ViewersTest {
 protected:
  void SetUp() override {
    // Must come first: it creates the home directory and sets home_, from which the paths below
    // are built.
    ViewersTest::SetUp();
    mms_ = home_ + "MMS-IN/";
    // Two To lines with the address type in different case, and six parts: plain text, SMIL, an
    // image, a script, a path leading out of the message's directory, and one without a content
    // type.
    WriteFile(mms_ + "0000A001.hdr",
              "X-Mms-Message-Type: m-retrieve-conf\r\nFrom: +447700900111/TYPE=PLMN\r\n"
              "To: +447700900001/TYPE=PLMN\r\nTo: +447700900002/type=plmn\r\nSubject: Holiday\r\n"
              "X-Quormedia-Content-Location: 0000A001\\note.txt;text/plain;charset=utf-8\r\n"
              "X-Quormedia-Content-Location: 0000A001\\pres.smil;application/smil\r\n"
              "X-Quormedia-Content-Location: 0000A001\\photo.jpg;image/jpeg\r\n"
              "X-Quormedia-Content-Location: 0000A001\\run.sh;application/x-sh\r\n"
              "X-Quormedia-Content-Location: ..\\..\\TOLVA.INI;text/plain\r\n"
              "X-Quormedia-Content-Location: 0000A001\\bare\r\n");
    WriteFile(mms_ + "0000A001/note.txt", "See you soon");
    WriteFile(mms_ + "0000A001/pres.smil", "<smil/>");
    WriteFile(mms_ + "0000A001/photo.jpg", "not really a jpeg");
    // If anything ran this script it would create the file ran in the home directory, which the
    // parts test looks for at its end.
    WriteFile(mms_ + "0000A001/run.sh", "#!/bin/sh\ntouch " + home_ + "ran\n");
    WriteFile(mms_ + "0000A001/bare", "x");
    // This header names no parts, yet a directory of the same name exists. The deletion test uses
    // the pair to see whether the directory outlives its header.
    WriteFile(mms_ + "0000A002.hdr", "From: +1\r\nTo: +2\r\nSubject: Second\r\n");
    WriteFile(mms_ + "0000A002/a.txt", "x");
  }
  std::string mms_;
};

TEST_F(MmsViewerTest, ListShowsTheLastAddressesWithoutTheirTypeAndTheSubject) {
  Open(tolva::ReceivedMMSTemplate(), tolva::ReceivedMMSDlgProc(), [&](ui::FakeDialog& d) {
    EXPECT_EQ(d.GetText(kLabel), "Received MMS Messages:  2 messages");
    EXPECT_EQ(d.ViewHeadings(kList),
              (std::vector<std::string>{"ID", "Sender", "Recipient", "Receive Time", "Subject"}));
    // The order in which a directory is read is not fixed, so the list is sorted before rows are
    // addressed by number.
    d.ClickColumn(kList, 0);
    ASSERT_EQ(d.ViewCount(kList), 2);
    EXPECT_EQ(d.ViewCell(kList, 0, 0), "0000A001.hdr");
    EXPECT_EQ(d.ViewCell(kList, 0, 1), "+447700900111");
    // The header has two To lines and the last one is shown; its lower-case /type=plmn is cut off
    // just as the upper-case one is from the sender.
    EXPECT_EQ(d.ViewCell(kList, 0, 2), "+447700900002");
    EXPECT_EQ(d.ViewCell(kList, 0, 4), "Holiday");
    // View opens the details of the selected message.
    backend_.onDialog["DIALOG_MMSVIEW"] = [&](ui::FakeDialog& v) {
      EXPECT_NE(v.GetText(kHeaderText).find("Subject: Holiday"), std::string::npos);
    };
    d.ViewSelectRows(kList, {0});
    d.Click(kView);
    EXPECT_EQ(backend_.dialogsOpened.back(), "DIALOG_MMSVIEW");
  });
}

TEST_F(MmsViewerTest, PartsOpenOnlyInTheProgramsOwnViewers) {
  std::vector<std::string> entries;
  std::map<std::string, std::string> opened;  // entry -> what it opened
  // Each viewer's script records what it was given under its kind, so the loop below can tell
  // which viewer opened and with what.
  backend_.onDialog["DIALOG_LOGVIEW"] = [&](ui::FakeDialog& v) { opened["text"] = v.GetText(101); };
  backend_.onDialog["DIALOG_IMAGEVIEW"] = [&](ui::FakeDialog& v) {
    opened["image"] = v.ImageFile(101);
  };
  Open(tolva::kMmsDetailsTemplate, tolva::MMSDetailsDlgProc(mms_ + "0000A001.hdr"),
       [&](ui::FakeDialog& d) {
         EXPECT_NE(d.GetText(kHeaderText).find("X-Mms-Message-Type"), std::string::npos);
         // All six parts are listed, including those that View will refuse.
         ASSERT_EQ(d.ListCount(kParts), 6);
         EXPECT_EQ(d.ListSelection(kParts), 0);
         // The text before the TAB is what the list shows; the location after it stays hidden. A
         // part without a content type has no parentheses, as entry 5 shows.
         EXPECT_EQ(d.ListText(kParts, 0), "note.txt (text/plain)\t0000A001\\note.txt");
         EXPECT_EQ(d.ListText(kParts, 5), "bare\t0000A001\\bare");

         struct Case {
           int index;
           const char* kind;  // what opens: "text", "image" or nothing
           const char* content;
         } cases[] = {{0, "text", "See you soon"},
                      {1, "text", "<smil/>"},
                      {2, "image", "0000A001/photo.jpg"},
                      {3, "", ""},
                      {4, "", ""},
                      {5, "", ""}};
         for (const Case& c : cases) {
           // Emptied for each part, so that a size of 1 means this click opened one kind of
           // viewer.
           opened.clear();
           const size_t boxes = backend_.boxes.size();
           d.ListSelect(kParts, c.index);
           d.Click(kViewPart);
           if (*c.kind) {
             ASSERT_EQ(opened.size(), 1u) << c.index;
             // Looking up a kind that did not open yields an empty string, so a part shown in the
             // wrong viewer fails here.
             EXPECT_NE(opened[c.kind].find(c.content), std::string::npos) << c.index;
           } else {
             // Entry 3 is a script, 4 points outside the message's directory and 5 has no type.
             // Each must open no viewer and bring up exactly one box.
             EXPECT_TRUE(opened.empty()) << c.index;
             EXPECT_EQ(backend_.boxes.size(), boxes + 1) << c.index;
           }
         }
       });
  EXPECT_FALSE(std::filesystem::exists(home_ + "ran"));
}

TEST_F(MmsViewerTest, DeleteTakesThePartsOnlyOnceTheHeaderIsGone) {
  auto held = std::make_unique<SharedFile>();
  // The claim lasts until the test body ends, so the second header cannot be deleted before the
  // checks at the end.
  ASSERT_EQ(ClaimSharedAsListed(mms_ + "0000A002.hdr", *held), 1);
  Open(tolva::ReceivedMMSTemplate(), tolva::ReceivedMMSDlgProc(), [&](ui::FakeDialog& d) {
    d.ClickColumn(kList, 0);
    d.ViewSelectRows(kList, {0, 1});
    backend_.Answer(ui::kAnswerYes);
    d.Send(ui::kCommand, kList, ui::kDeletePressed);
    // Both rows leave the list at once, although only one of the two headers can be deleted.
    EXPECT_EQ(d.ViewCount(kList), 0);
  });
  // Checked without waiting: a header that nobody holds, and its parts, must be gone by the time
  // the viewer has closed.
  EXPECT_FALSE(std::filesystem::exists(mms_ + "0000A001.hdr"));
  EXPECT_FALSE(std::filesystem::exists(mms_ + "0000A001"));
  // The held header stays, and so do its parts.
  EXPECT_TRUE(std::filesystem::exists(mms_ + "0000A002.hdr"));
  // If the parts went first, a message whose header is still in use would be left without its
  // content.
  EXPECT_TRUE(std::filesystem::exists(mms_ + "0000A002/a.txt"));
}

}  // namespace

// Alerts: the ".RFC" mail a mail parser reads, the event-log entry, the
// settings that switch each off, and the once-a-day markers.
#include "core/queue/alerts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "outside/halden/halden.h"
#include "platform/event_log.h"
#include "platform/file_names.h"
#include "testing/peers.h"
#include "testing/test_home.h"

namespace {

namespace fs = std::filesystem;

// Raises alerts inside a throwaway home directory and checks what they leave on disk: mail files
// under MIRELOUT, event records read back from PRIVATE, and marker files. The fixture points both
// INI files into that home before each test, so a test changes behaviour by writing settings and
// then counts mails and events. Counts add up within a test unless it clears them itself. The
// passing of a day is imitated by setting a marker's file time back, not by moving a clock.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class AlertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnableEventLogSyslog(0);
    home_ = MakeTestHome("alerts");
    ASSERT_FALSE(home_.empty());
    // Both INI paths have to point into the new home before SetTolva runs, because the profile
    // writer is given no path and uses the one set here.
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    MirelIniSetFilename((home_ + "/MIREL.INI").c_str());
    // A recipient is needed for mail to be written at all, so every test starts with one; the "no
    // recipient" row below empties it again.
    SetTolva("AlertEMailRecip", "ops@example.com");
  }
  void TearDown() override { RemoveTestHome(home_); }

  void SetTolva(const char* key, const char* value) {
    ASSERT_TRUE(SMSIniWriteProfileString("TOLVA", key, value));
  }
  // A missing MIRELOUT counts as no mail, since iterating over it would throw. Directory order is
  // unspecified, so the tests index the result only after asserting that it holds exactly one
  // mail.
  std::vector<fs::path> Mails() {
    std::vector<fs::path> mails;
    fs::path dir = home_ + "/MIRELOUT";
    if (!fs::exists(dir)) return mails;
    for (const auto& e : fs::directory_iterator(dir)) mails.push_back(e.path());
    return mails;
  }
  std::vector<EventLogRecord> Events() {
    std::vector<EventLogRecord> records;
    ReadEventLogEntries(home_ + "/PRIVATE/", 0, records);
    return records;
  }

  std::string home_;
};

// Python's email package reads the file as a mail: one line per header it
// saw, then the body.
std::string ParseWithPython(const fs::path& mail) {
  // The script stands in single quotes for the shell, so it must contain none itself. Errors are
  // discarded: without python3 the output is simply empty, which the caller takes as the sign to
  // skip.
  std::string command =
      "python3 -c '"
      "import email, email.policy, email.utils, sys\n"
      "m = email.message_from_binary_file(open(sys.argv[1], \"rb\"), "
      "policy=email.policy.compat32)\n"
      "for k, v in m.items(): print(\"H:\" + k + \"=\" + v)\n"
      "print(\"DATE-OK\" if email.utils.parsedate_tz(m[\"Date\"]) and "
      "email.utils.parsedate_tz(m[\"Date\"])[9] is not None else \"DATE-BAD\")\n"
      "print(\"DEFECTS=%d\" % len(m.defects))\n"
      "sys.stdout.write(\"BODY:\" + m.get_payload())\n' " +
      mail.string() + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "";
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

TEST_F(AlertsTest, AlertMailIsAMailThatAParserReadsAndAnEventIsLogged) {
  MirelIniWriteProfileString("MIREL", "DomainName", "relay.example.org");
  // The second line of the text is shaped like a mail header, to show that alert text cannot add a
  // recipient to the mail.
  RaiseAlert(kAlertError, "Error initializing SMSC Interface 'SMPP - x'.\nBcc: evil@example.com");

  std::vector<fs::path> mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].extension(), ".RFC");
  EXPECT_EQ(mails[0].stem().string().size(), 8u);
  std::string raw = ReadAll(mails[0]);
  // Every line ends in CR LF, the body's own line break included.
  for (size_t i = 0; i < raw.size(); ++i)
    if (raw[i] == '\n') {
      ASSERT_TRUE(i > 0 && raw[i - 1] == '\r') << "bare LF at " << i;
    }
  // The empty line straight after the subject makes it the last header, so whatever the alert text
  // contains falls into the body.
  EXPECT_NE(raw.find("\r\nSubject:  Quorlink Alert - ERROR\r\n\r\n"), std::string::npos);

  std::string parsed = ParseWithPython(mails[0]);
  // The checks on the raw file come first because they need no Python; those from here on depend
  // on the parser's output.
  if (parsed.empty()) SKIP_WITHOUT_PEER("python3 with its email package");
  EXPECT_NE(parsed.find("H:To=ops@example.com\n"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("H:X-MIREL-RCPT-TO=ops@example.com\n"), std::string::npos);
  EXPECT_NE(parsed.find("H:From=quorlink-alerts@relay.example.org\n"), std::string::npos);
  // The raw line has two spaces after the colon; the parser strips leading blanks from a value, so
  // none are expected here.
  EXPECT_NE(parsed.find("H:Subject=Quorlink Alert - ERROR\n"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("DATE-OK"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("DEFECTS=0"), std::string::npos) << parsed;
  // The text stays in the body: its second line cannot become a header.
  EXPECT_EQ(parsed.find("H:Bcc"), std::string::npos);
  size_t body = parsed.find("BODY:");
  ASSERT_NE(body, std::string::npos);
  // Finding the text at `body` itself proves that nothing precedes it there. The break is a bare
  // LF, unlike in the file, because Python's parser reads the mail in text mode.
  EXPECT_EQ(parsed.find("BODY:Error initializing SMSC Interface 'SMPP - x'.\nBcc: evil"), body)
      << parsed.substr(body);
  // The raised text has no "@" between spaces, so this match must come from something the mail
  // adds after the headers.
  EXPECT_NE(parsed.find(" @ ", body), std::string::npos);

  std::vector<EventLogRecord> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].source, "Quorlink");
  EXPECT_EQ(events[0].type, kAlertError);
  // The event keeps the text as raised, with its LF not turned into CR LF as in the mail.
  EXPECT_EQ(events[0].text, "Error initializing SMSC Interface 'SMPP - x'.\nBcc: evil@example.com");
}

TEST_F(AlertsTest, SettingsDecideWhatIsMailedAndLogged) {
  // One row changes at most one setting; a null `key` leaves the defaults in force. `event` is
  // separate from `subjectEnd` because switching a mail off must not silence the event log, and
  // the reverse.
  struct Case {
    const char* name;
    const char* key;
    const char* value;
    int type;
    const char* subjectEnd;  // null: no mail
    bool event;
  };
  const Case cases[] = {
      {"info mailed", nullptr, nullptr, kAlertInformation, "Information", true},
      {"warning mailed", nullptr, nullptr, kAlertWarning, "Warning", true},
      {"other types are warnings", nullptr, nullptr, 3, "Warning", true},
      {"no recipient", "AlertEMailRecip", "", kAlertError, nullptr, true},
      {"warnings off", "AlertEMailSendWarning", "No", kAlertWarning, nullptr, true},
      {"errors off", "AlertEMailSendError", "0", kAlertError, nullptr, true},
      {"info off, errors still go", "AlertEMailSendInfo", "No", kAlertError, "ERROR", true},
      {"event log off", "DisableEventLog", "Yes", kAlertError, "ERROR", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Old mails, events and settings are cleared for each row, so the counts below belong to one
    // alert and the order of the rows does not matter.
    fs::remove_all(home_ + "/MIRELOUT");
    ClearEventLog(home_ + "/PRIVATE/");
    for (const char* key :
         {"AlertEMailSendWarning", "AlertEMailSendError", "AlertEMailSendInfo", "DisableEventLog"})
      SMSIniWriteProfileString("TOLVA", key, nullptr);
    // Written before the row's own setting, so that the "no recipient" row can overwrite the
    // address with an empty one.
    SetTolva("AlertEMailRecip", "ops@example.com");
    SetTolva("AlertEMailSender", "gateway@example.net");
    if (c.key) SetTolva(c.key, c.value);

    RaiseAlert(c.type, "text");
    std::vector<fs::path> mails = Mails();
    if (c.subjectEnd) {
      // An assertion rather than an expectation, since `mails[0]` is read next and would be out of
      // range without a mail.
      ASSERT_EQ(mails.size(), 1u);
      std::string raw = ReadAll(mails[0]);
      EXPECT_NE(raw.find("\r\nFrom: gateway@example.net\r\n"), std::string::npos);
      EXPECT_NE(raw.find(std::string("Subject:  Quorlink Alert - ") + c.subjectEnd + "\r\n"),
                std::string::npos)
          << raw;
    } else {
      EXPECT_TRUE(mails.empty());
    }
    EXPECT_EQ(Events().size(), c.event ? 1u : 0u);
  }
}

TEST_F(AlertsTest, DailyAlertIsRaisedOncePerDayPerMarker) {
  RaiseDailyAlert("SOCKET.ERR", kAlertError, "port busy");
  RaiseDailyAlert("SOCKET.ERR", kAlertError, "port busy");
  EXPECT_EQ(Mails().size(), 1u);
  EXPECT_EQ(Events().size(), 1u);
  const std::string marker = home_ + "/PRIVATE/SOCKET.ERR";
  ASSERT_TRUE(fs::exists(marker));
  // The marker is empty, so the day it stands for can only come from its file time, which is what
  // the step further down changes.
  EXPECT_EQ(fs::file_size(marker), 0u);

  // A different marker name is a separate condition: its alert goes out although SOCKET.ERR has
  // already been raised today.
  RaiseDailyAlert("OTHER.ERR", kAlertError, "another condition");
  EXPECT_EQ(Mails().size(), 2u);

  // A marker dated yesterday no longer holds the alert back.
  ASSERT_EQ(SetFileTimes(marker, time(nullptr) - 86400), 1);
  RaiseDailyAlert("SOCKET.ERR", kAlertError, "port busy");
  EXPECT_EQ(Mails().size(), 3u);
  EXPECT_EQ(Events().size(), 3u);
}

TEST_F(AlertsTest, AccountLimitAlertIsAWarningOncePerDayInTheAccountDirectory) {
  SetTolva("AlertEMailSendWarning", "No");  // the event is still written
  RaiseAccountLimitAlert("alice", "Account alice:  daily limit exceeded.");
  RaiseAccountLimitAlert("alice", "Account alice:  daily limit exceeded.");
  EXPECT_TRUE(Mails().empty());
  std::vector<EventLogRecord> events = Events();
  // Two calls leave one event, so the marker holds back the event as well as the mail, and it is
  // set even when the mail is switched off.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, kAlertWarning);
  EXPECT_TRUE(fs::exists(home_ + "/USERS/alice/QUOTA.ERR"));

  // Deleting the key brings back the default, under which warnings are mailed; the marker is then
  // aged so that the next alert counts as a new day's.
  SMSIniWriteProfileString("TOLVA", "AlertEMailSendWarning", nullptr);
  SetFileTimes(home_ + "/USERS/alice/QUOTA.ERR", time(nullptr) - 86400);
  // The wording differs from the earlier alert but the marker is the same: the once-a-day rule
  // goes by account, not by text.
  RaiseAccountLimitAlert("alice", "Account alice:  credit limit exceeded.");
  RaiseAccountLimitAlert("alice", "Account alice:  credit limit exceeded.");
  // One mail, because the first day's was switched off, but two events, one from each day.
  EXPECT_EQ(Mails().size(), 1u);
  EXPECT_EQ(Events().size(), 2u);

  // A name that would lead outside the accounts directory makes no marker
  // there, but the alert itself is not lost.
  RaiseAccountLimitAlert("../escape", "Account ../escape:  daily limit exceeded.");
  // Seen from USERS, "../escape" is a directory beside it in the home; neither that directory nor
  // a marker in it may appear.
  EXPECT_FALSE(fs::exists(home_ + "/escape"));
  EXPECT_FALSE(fs::exists(home_ + "/USERS/../escape/QUOTA.ERR"));
  EXPECT_EQ(Events().size(), 3u);
}

}  // namespace

// Settings files: the profile reading rules, edits that keep every other
// byte, changes made by other programs seen at once, and readers that never
// see a file half written.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "outside/halden/halden.h"
#include "testing/test_home.h"

namespace {

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("profile");
    ASSERT_FALSE(home_.empty());
    ini_ = home_ + "/TOLVA.INI";
    SMSIniSetFilename(ini_.c_str());
  }
  void TearDown() override { RemoveTestHome(home_); }

  void WriteRaw(const std::string& text) {
    std::ofstream(ini_, std::ios::binary | std::ios::trunc) << text;
  }
  std::string ReadRaw() {
    std::ifstream in(ini_, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  std::string Get(const char* section, const char* key, const char* def = "", unsigned size = 260) {
    char buffer[300];
    SMSIniGetProfileString(section, key, def, buffer, size);
    return buffer;
  }

  std::string home_;
  std::string ini_;
};

const char kSample[] =
    "; settings\r\n"
    "[General]\r\n"
    "Name = First Value  \r\n"
    "name=second\r\n"
    "Empty=\r\n"
    "Long=abcdefghij\r\n"
    ";Commented=yes\r\n"
    "\r\n"
    "[general]\r\n"
    "Other=from the second section\r\n"
    "[ Spaced ]\n"
    "  Key  =  v w  \n"
    "\n"
    "[Quotes]\r\n"
    "Double=\"a b\"\r\n"
    "Single = ' padded '  \r\n"
    "Mixed=\"a'\r\n"
    "Inner=a \"b\" c\r\n"
    "Lone=\"\r\n"
    "Empty=\"\"\r\n"
    "Twice=\"\"x\"\"\r\n"
    "[Last]\r\n"
    "Tail=end";

TEST_F(ProfileTest, ReadsFollowTheProfileRules) {
  WriteRaw(kSample);
  const struct {
    const char* section;
    const char* key;
    const char* def;
    unsigned size;
    const char* expected;
  } cases[] = {
      {"general", "NAME", "d", 260, "First Value"},  // case, blanks, first key wins
      {"GENERAL", "Other", "none", 260, "none"},     // a second section is not read
      {"General", "Empty", "d", 260, ""},            // present but empty
      {"General", "Missing", "dflt", 260, "dflt"},
      {"Nowhere", "Name", "dflt", 260, "dflt"},
      {"General", "Long", "", 5, "abcd"},           // cut to size - 1
      {"General", "Missing", "default", 4, "def"},  // the default is cut too
      {"General", "Long", "", 1, ""},
      {"General", ";Commented", "x", 260, "x"},
      {"General", "Commented", "x", 260, "x"},
      {"spaced", "key", "", 260, "v w"},  // LF lines, blanks inside kept
      {"Last", "Tail", "", 260, "end"},   // no line end at the end
      // One pair of matching quotes around a value goes, blanks inside stay.
      {"Quotes", "Double", "", 260, "a b"},
      {"Quotes", "Single", "", 260, " padded "},
      {"Quotes", "Mixed", "", 260, "\"a'"},
      {"Quotes", "Inner", "", 260, "a \"b\" c"},
      {"Quotes", "Lone", "", 260, "\""},
      {"Quotes", "Empty", "d", 260, ""},
      {"Quotes", "Twice", "", 260, "\"x\""},
      {"Quotes", "Double", "", 3, "a "},  // cut after the quotes are gone
      // A default loses its surrounding blanks, and keeps its quotes.
      {"Quotes", "Missing", "  dflt \t", 260, "dflt"},
      {"Quotes", "Missing", " \"q\" ", 260, "\"q\""},
  };
  for (const auto& c : cases) {
    char buffer[300];
    std::memset(buffer, '#', sizeof buffer);
    unsigned length = SMSIniGetProfileString(c.section, c.key, c.def, buffer, c.size);
    EXPECT_STREQ(buffer, c.expected) << c.section << "/" << c.key;
    EXPECT_EQ(length, std::strlen(c.expected)) << c.section << "/" << c.key;
    EXPECT_EQ(buffer[c.size], '#') << "wrote past the buffer for " << c.key;
  }
}

TEST_F(ProfileTest, MissingFileGivesDefaultsAndSectionsListWholeLines) {
  EXPECT_EQ(Get("TOLVA", "WebPort", "8800"), "8800");
  WriteRaw(kSample);
  char buffer[64];
  unsigned used = SMSIniGetProfileSection("GENERAL", buffer, sizeof buffer);
  const char expected[] = "Name=First Value\0Empty=\0Long=abcdefghij\0";
  ASSERT_EQ(used, sizeof expected - 1);
  EXPECT_EQ(std::string(buffer, used + 1), std::string(expected, sizeof expected));
  // Only whole lines are given when the buffer is short.
  used = SMSIniGetProfileSection("General", buffer, 20);
  EXPECT_EQ(std::string(buffer, used + 1), std::string("Name=First Value\0", 18));
}

TEST_F(ProfileTest, WritesChangeOnlyTheirLine) {
  const std::string head = "; settings\r\n[General]\r\nName = First Value  \r\nname=second\r\n";
  const std::string spaced = "[ Spaced ]\n  Key  =  v w  \n\n";
  const std::string last = "[Last]\r\nTail=end";
  const std::string start = head + "Long=abcdefghij\r\n\r\n" + spaced + last;
  const struct {
    const char* section;
    const char* key;
    const char* value;
    std::string expected;
  } cases[] = {
      {"GENERAL", "long", "xyz", head + "Long=xyz\r\n\r\n" + spaced + last},
      {"spaced", "New", "1",
       "; settings\r\n[General]\r\nName = First Value  \r\nname=second\r\n"
       "Long=abcdefghij\r\n\r\n[ Spaced ]\n  Key  =  v w  \nNew=1\n\n" +
           last},
      {"General", "Long", nullptr, head + "\r\n" + spaced + last},
      {"Spaced", nullptr, nullptr, head + "Long=abcdefghij\r\n\r\n" + last},
      {"Fresh", "Key", "v", start + "\r\n\r\n[Fresh]\r\nKey=v\r\n"},
      {"Last", "Tail", "changed",
       head + "Long=abcdefghij\r\n\r\n" + spaced + "[Last]\r\nTail=changed"},
      {"Spaced", "key", "x", head + "Long=abcdefghij\r\n\r\n[ Spaced ]\n  Key  =  x  \n\n" + last},
      {"Last", "Added", "a", start + "\r\nAdded=a\r\n"},
      {"Nowhere", "Key", nullptr, start},
  };
  for (const auto& c : cases) {
    WriteRaw(start);
    EXPECT_EQ(SMSIniWriteProfileString(c.section, c.key, c.value), 1) << c.section;
    EXPECT_EQ(ReadRaw(), c.expected) << c.section << "/" << (c.key ? c.key : "(section)");
  }
  // The written value is read back at once.
  WriteRaw(start);
  ASSERT_EQ(SMSIniWriteProfileString("General", "Long", "now"), 1);
  EXPECT_EQ(Get("General", "long"), "now");
}

// What an editor's Apply relies on: a batch of edits is one write that
// changes only the edited keys' lines, in the file's own line ends; edits
// that change nothing leave the file untouched (same inode, same time); a
// rewrite keeps the file's mode and group.
TEST_F(ProfileTest, BatchEditsChangeOnlyTheirLinesAndNoEditIsNoWrite) {
  const struct {
    const char* name;
    std::string before;
    std::string after;
  } fixtures[] = {
      {"crlf with bom and comments",
       "\xEF\xBB\xBF[TOLVA]\r\n; keep me\r\nDebug = No ; not a comment\r\nUnknownKey=1\r\n"
       "WebPort  =8800\r\n\r\n[Other]\r\nX=y\r\n",
       "\xEF\xBB\xBF[TOLVA]\r\n; keep me\r\nDebug = Yes\r\nUnknownKey=1\r\n"
       "WebPort  =8801\r\nAdded=new\r\n\r\n[Other]\r\nX=y\r\n"},
      {"lf", "[TOLVA]\nDebug=No\n\tWebPort\t= 8800 \nUnknownKey=1\n",
       "[TOLVA]\nDebug=Yes\n\tWebPort\t= 8801 \nUnknownKey=1\nAdded=new\n"},
      {"first key",
       "\xEF\xBB\xBF"
       "Debug=No\n[TOLVA]\nDebug=No\nWebPort=8800\n",
       "\xEF\xBB\xBF"
       "Debug=No\n[TOLVA]\nDebug=Yes\nWebPort=8801\nAdded=new\n"},
  };
  for (const auto& f : fixtures) {
    WriteRaw(f.before);
    EXPECT_EQ(Get("TOLVA", "WebPort"), "8800") << f.name;
    EXPECT_EQ(SMSIniWriteProfileBatch({{"TOLVA", "Debug", "Yes"},
                                       {"TOLVA", "WebPort", "8801"},
                                       {"TOLVA", "Added", "new"},
                                       {"TOLVA", "Absent", std::nullopt}}),
              1)
        << f.name;
    EXPECT_EQ(ReadRaw(), f.after) << f.name;
  }
  // Values as they stand, deletions of absent keys: nothing written.
  WriteRaw(fixtures[0].before);
  ::chmod(ini_.c_str(), 0640);
  struct stat before {};
  ASSERT_EQ(::stat(ini_.c_str(), &before), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(SMSIniWriteProfileBatch({{"TOLVA", "WebPort", "8800"},
                                     {"TOLVA", "Debug", "No ; not a comment"},
                                     {"TOLVA", "Gone", std::nullopt},
                                     {"Nowhere", std::nullopt, std::nullopt}}),
            1);
  EXPECT_EQ(SMSIniWriteProfileString("TOLVA", "UnknownKey", "1"), 1);
  struct stat after {};
  ASSERT_EQ(::stat(ini_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // A real change is a new file with the old mode and group.
  ASSERT_EQ(SMSIniWriteProfileString("TOLVA", "WebPort", "9000"), 1);
  ASSERT_EQ(::stat(ini_.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_uid, before.st_uid);
  // A batch holding one text that would break the file writes nothing.
  EXPECT_EQ(SMSIniWriteProfileBatch({{"TOLVA", "WebPort", "1"}, {"TOLVA", "Bad", "a\nb"}}), 0);
  EXPECT_EQ(Get("TOLVA", "WebPort"), "9000");
}

// A batch of settings writes gives the same bytes as the same writes made
// one after the other, whatever the file's shape: keys repeated in the
// batch, sections added and then added to, a last line without its end,
// a section named twice, a key spelled in another case.
TEST_F(ProfileTest, ABatchOfSetsWritesWhatTheSameSetsOneByOneWrite) {
  const std::string files[] = {
      "",
      "[A]\r\nx=1",
      "[A]\nx=1\n\n[B]\n; note\ny = 2 \n",
      "\xEF\xBB\xBF[a]\r\n[B]\r\nY=1\r\n[A]\r\nx=9\r\n",
      "k=0\r\n[C]",
  };
  const std::vector<ProfileEdit> batches[] = {
      {{"A", "x", "2"}, {"B", "new", "n"}, {"A", "y", "3"}, {"b", "NEW", "m"}, {"C", "z", "1"}},
      {{"D", "d1", "1"}, {"A", "x", "1"}, {"D", "d2", "2"}, {"A", "w", "4"}, {"E", "e", "5"}},
      {{"a", "X", "same"}, {"A", "x", "same"}, {"B", "y", "2"}, {"C", "k", "v"}},
  };
  for (const std::string& file : files) {
    for (const auto& batch : batches) {
      WriteRaw(file);
      for (const ProfileEdit& edit : batch)
        ASSERT_EQ(
            SMSIniWriteProfileString(edit.section.c_str(), edit.key->c_str(), edit.value->c_str()),
            1);
      const std::string oneByOne = ReadRaw();
      WriteRaw(file);
      ASSERT_EQ(SMSIniWriteProfileBatch(batch), 1);
      EXPECT_EQ(ReadRaw(), oneByOne) << "file: " << file << " first edit: " << batch[0].section;
    }
  }
}

TEST_F(ProfileTest, TextsThatWouldBreakTheFileAreRefused) {
  WriteRaw(kSample);
  EXPECT_EQ(SMSIniWriteProfileString("General", "Key", "one\r\n[Injected]\r\nx=y"), 0);
  EXPECT_EQ(SMSIniWriteProfileString("General", "Key=2", "v"), 0);
  EXPECT_EQ(SMSIniWriteProfileString("Sec]tion", "Key", "v"), 0);
  EXPECT_EQ(SMSIniWriteProfileString("", "Key", "v"), 0);
  EXPECT_EQ(ReadRaw(), kSample);
}

TEST_F(ProfileTest, ChangeByAnotherProgramIsSeenAtOnce) {
  // Same size, same second: only the re-read of a recently changed file
  // catches it.
  WriteRaw("[TOLVA]\r\nConfigurationUpdateTriggerRestart=20240101000000\r\n");
  EXPECT_EQ(Get("TOLVA", "ConfigurationUpdateTriggerRestart"), "20240101000000");
  WriteRaw("[TOLVA]\r\nConfigurationUpdateTriggerRestart=20240101000001\r\n");
  EXPECT_EQ(Get("TOLVA", "ConfigurationUpdateTriggerRestart"), "20240101000001");
}

TEST_F(ProfileTest, AReadScopeHoldsTheSettingsItFirstSawButNotItsOwnWritesOrRecords) {
  WriteRaw("[TOLVA]\r\nKey=one\r\n");
  const std::string record = home_ + "/RECORD.INI";
  std::ofstream(record, std::ios::binary) << "[Message]\r\nSubject=old\r\n";
  auto readRecord = [&] {
    char buffer[100];
    IniFileGetProfileString(record.c_str(), "Message", "Subject", "", buffer, sizeof buffer);
    return std::string(buffer);
  };
  {
    ProfileReadScope outer;
    EXPECT_EQ(Get("TOLVA", "Key"), "one");
    EXPECT_EQ(readRecord(), "old");
    // Another program changes both files.
    WriteRaw("[TOLVA]\r\nKey=two\r\nOther=x\r\n");
    std::ofstream(record, std::ios::binary | std::ios::trunc) << "[Message]\r\nSubject=new\r\n";
    {
      ProfileReadScope inner;
      EXPECT_EQ(Get("TOLVA", "Key"), "one");
      EXPECT_EQ(Get("TOLVA", "Other"), "");
    }
    EXPECT_EQ(Get("TOLVA", "Key"), "one");  // the inner scope's end let nothing go
    EXPECT_EQ(readRecord(), "new");         // records are always read as they are
    // Another thread outside any scope sees the file as it is.
    std::string seen;
    std::thread([&] { seen = Get("TOLVA", "Key"); }).join();
    EXPECT_EQ(seen, "two");
    // This thread's own write reads the file anew.
    ASSERT_NE(SMSIniWriteProfileString("TOLVA", "Mine", "m"), 0);
    EXPECT_EQ(Get("TOLVA", "Mine"), "m");
    EXPECT_EQ(Get("TOLVA", "Key"), "two");
    WriteRaw("[TOLVA]\r\nKey=three\r\n");
    EXPECT_EQ(Get("TOLVA", "Key"), "two");
  }
  EXPECT_EQ(Get("TOLVA", "Key"), "three");
}

TEST_F(ProfileTest, ARecordsWritersTakeTurnsWithoutALockFileAndEveryKeyLands) {
  // Threads making and rewriting one record at once: it is made once, every
  // key of every thread lands, and no lock file or temporary is left.
  const std::string record = home_ + "/20261219/09/3FA9C201.INI";
  std::filesystem::create_directories(home_ + "/20261219/09");
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int k = 0; k < 20; ++k) {
        const std::string key = "R" + std::to_string(t) + "-" + std::to_string(k);
        EXPECT_NE(IniFileWriteRecordBatch(record.c_str(), {{"Recipient Status", key, "Pending"}}),
                  0);
      }
    });
  }
  for (std::thread& w : writers) w.join();
  for (int t = 0; t < 8; ++t) {
    for (int k = 0; k < 20; ++k) {
      char buffer[16];
      const std::string key = "R" + std::to_string(t) + "-" + std::to_string(k);
      IniFileGetProfileString(record.c_str(), "Recipient Status", key.c_str(), "", buffer,
                              sizeof buffer);
      EXPECT_STREQ(buffer, "Pending") << key;
    }
  }
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(home_ + "/20261219/09"))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"3FA9C201.INI"});
}

TEST_F(ProfileTest, ReaderNeverSeesAHalfWrittenFile) {
  std::string text = "[Data]\r\nCounter=0\r\n";
  for (int i = 0; i < 3000; ++i)
    text += "Padding" + std::to_string(i) + "=some text to make it long\r\n";
  text += "End=yes\r\n";
  WriteRaw(text);
  std::atomic<bool> done{false};
  std::atomic<int> badReads{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    long last = 0;
    while (!done) {
      char end[16];
      char counter[16];
      SMSIniGetProfileString("Data", "End", "missing", end, sizeof end);
      SMSIniGetProfileString("Data", "Counter", "-1", counter, sizeof counter);
      long now = std::atol(counter);
      if (std::strcmp(end, "yes") != 0 || now < last) ++badReads;
      last = now;
      ++reads;
    }
  });
  for (int i = 1; i <= 150; ++i) {
    ASSERT_EQ(SMSIniWriteProfileString("Data", "Counter", std::to_string(i).c_str()), 1);
  }
  while (reads < 20) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(badReads, 0);
  EXPECT_EQ(Get("Data", "Counter"), "150");
}

}  // namespace

// Case-blind paths, wildcard listings in name order, group-access directories.
#include "platform/file_names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/file_names_testing.h"

namespace {

class FileNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quor-names-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    UseDirectoryWatchesForTests(true);
    SetMaxWatchedEntriesForTests(0);
    std::filesystem::remove_all(dir_);
  }
  void Touch(const std::string& name) { std::ofstream(dir_ + "/" + name) << "x"; }
  std::vector<std::string> Names(std::string_view pattern) {
    std::vector<FoundFile> found;
    FindFiles(dir_, pattern, found);
    std::vector<std::string> names;
    for (const FoundFile& f : found) names.push_back(f.name);
    return names;
  }
  std::string dir_;
};

TEST(MatchFileName, FollowsFindFirstWildcards) {
  struct Case {
    const char* pattern;
    const char* name;
    int match;
  } cases[] = {
      {"*.IN", "0000ABCD.IN", 1},
      {"*.IN", "0000abcd.in", 1},
      {"*.IN", "0000ABCD.INX", 0},
      {"*.IN", "0000ABCD.REC", 0},
      {"SAR-*", "sar-12-1.in", 1},
      {"SAR-*", "XSAR-1", 0},
      {"*.", "UID", 1},
      {"*.", "UID.DAT", 0},
      {"*.*", "NOEXT", 1},
      {"*.*", "A.B.C", 1},
      {"*", "anything", 1},
      {"", "anything", 1},
      {"?.CTR", "A.CTR", 1},
      {"?.CTR", "AB.CTR", 0},
      {"SMS*.LOG", "SMSOUT-20240101.LOG", 1},
      {"A*B*C", "AxxBxxBxxC", 1},
      {"A*B*C", "AxxBxxCx", 0},
      {"REPORT.*", "REPORT", 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchFileName(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST_F(FileNamesTest, ListingsMatchIgnoringCaseAndComeInNameOrder) {
  for (const char* name :
       {"b.in", "A.IN", "C.REC", "SAR-2-1.IN", "sar-1-1.in", "UID", "A_B.IN", "AZ.IN"})
    Touch(name);
  ASSERT_TRUE(std::filesystem::create_directory(dir_ + "/SUB.IN"));
  EXPECT_EQ(Names("*.IN"), (std::vector<std::string>{"A.IN", "AZ.IN", "A_B.IN", "b.in",
                                                     "sar-1-1.in", "SAR-2-1.IN", "SUB.IN"}));
  EXPECT_EQ(Names("SAR-*"), (std::vector<std::string>{"sar-1-1.in", "SAR-2-1.IN"}));
  EXPECT_EQ(Names("*."), (std::vector<std::string>{"UID"}));
  std::vector<FoundFile> found;
  ASSERT_EQ(FindFilesByMask(dir_ + "/sub.in/../*.rec", found, FindDetail::kSizesAndTimes), 1);
  EXPECT_EQ(found[0].name, "C.REC");
  EXPECT_FALSE(found[0].isDirectory);
  EXPECT_EQ(found[0].size, 1u);
  ASSERT_EQ(FindFiles(dir_, "sub.*", found), 1);
  EXPECT_TRUE(found[0].isDirectory);
}

// Types come from the directory read, a link counting as what it leads to;
// sizes and times only when asked for.
TEST_F(FileNamesTest, ListingsTellTypesAlwaysAndSizesWhenAsked) {
  std::ofstream(dir_ + "/FILE.DAT") << "12345";
  ASSERT_TRUE(std::filesystem::create_directory(dir_ + "/DIR"));
  std::filesystem::create_directory_symlink(dir_ + "/DIR", dir_ + "/LINKDIR");
  std::filesystem::create_symlink(dir_ + "/FILE.DAT", dir_ + "/LINKFILE");
  std::filesystem::create_symlink(dir_ + "/NOWHERE", dir_ + "/LINKGONE");
  ASSERT_EQ(SetFileTimes(dir_ + "/FILE.DAT", 1700000000), 1);
  const struct {
    const char* name;
    bool isDirectory;
    uint64_t size;
  } expected[] = {
      {"DIR", true, 0},
      {"FILE.DAT", false, 5},
      {"LINKDIR", true, 0},
      {"LINKFILE", false, 5},
  };  // a link that leads nowhere is left out, as an entry gone meanwhile
  for (const FindDetail detail : {FindDetail::kNamesAndTypes, FindDetail::kSizesAndTimes}) {
    const bool withInfo = detail == FindDetail::kSizesAndTimes;
    std::vector<FoundFile> found;
    ASSERT_EQ(FindFiles(dir_, "*", found, detail), 4);
    for (size_t i = 0; i < std::size(expected); ++i) {
      EXPECT_EQ(found[i].name, expected[i].name);
      EXPECT_EQ(found[i].isDirectory, expected[i].isDirectory) << expected[i].name;
      EXPECT_EQ(found[i].size, withInfo ? expected[i].size : 0) << expected[i].name;
    }
    EXPECT_EQ(found[1].modified, withInfo ? 1700000000 : 0);
  }
}

TEST_F(FileNamesTest, PathsResolveIgnoringCaseAndKeepUnknownPartsAsWritten) {
  ASSERT_TRUE(std::filesystem::create_directories(dir_ + "/USERS/Alice"));
  Touch("USERS/Alice/RECV.FLG");
  EXPECT_EQ(ResolvePath(dir_ + "/users/alice/recv.flg"), dir_ + "/USERS/Alice/RECV.FLG");
  EXPECT_EQ(ResolvePath(dir_ + "/users/Bob/Quota.Err"), dir_ + "/USERS/Bob/Quota.Err");
  EXPECT_EQ(PathExists(dir_ + "/Users/ALICE/Recv.Flg"), 1);
  EXPECT_EQ(IsDirectory(dir_ + "/users/ALICE"), 1);
  EXPECT_EQ(IsRegularFile(dir_ + "/users/ALICE"), 0);
  EXPECT_EQ(PathExists(dir_ + "/users/alice/none"), 0);
  // A path there in another case is made nowhere new.
  EXPECT_EQ(CreateDirectoriesShared(dir_ + "/users/alice/"), 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/users"));
  // A link that leads nowhere is no file, whatever its case.
  std::filesystem::create_symlink(dir_ + "/gone", dir_ + "/USERS/Dangling");
  EXPECT_EQ(PathExists(dir_ + "/USERS/Dangling"), 0);
  EXPECT_EQ(PathExists(dir_ + "/users/dangling"), 0);
}

// A settled directory is listed once for any number of look-ups of names
// it does not hold, and a name made, renamed or removed in it afterwards is
// seen at the next look-up.
TEST_F(FileNamesTest, RepeatedLookUpsOfASettledDirectoryListItOnceAndSeeChanges) {
  UseDirectoryWatchesForTests(false);
  const std::string sub = dir_ + "/Html";
  ASSERT_TRUE(std::filesystem::create_directories(sub));
  Touch("Html/Menu.htm");
  const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, sub.c_str(), past, 0), 0);
  EXPECT_EQ(PathExists(sub + "/SUBMITOK.HTM"), 0);
  const uint64_t scans = CaseBlindScansForTests();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(PathExists(sub + "/SUBMITOK.HTM"), 0);
  EXPECT_EQ(ResolvePath(sub + "/MENU.HTM"), sub + "/Menu.htm");
  EXPECT_EQ(CaseBlindScansForTests(), scans) << "a settled directory was listed again";

  Touch("Html/submitok.htm");
  EXPECT_EQ(ResolvePath(sub + "/SUBMITOK.HTM"), sub + "/submitok.htm");
  std::filesystem::rename(sub + "/Menu.htm", sub + "/Other.htm");
  EXPECT_EQ(PathExists(sub + "/MENU.HTM"), 0);
  EXPECT_EQ(ResolvePath(sub + "/other.HTM"), sub + "/Other.htm");
}

// A large directory that changes between every two look-ups (a store
// hour, a queue) is listed once: names made, renamed and removed in it
// afterwards, by any writer, are seen at the next look-up all the same.
TEST_F(FileNamesTest, ABusyLargeDirectoryIsListedOnceAndEveryChangeIsSeen) {
  const std::string sub = dir_ + "/20261218/04";
  ASSERT_TRUE(std::filesystem::create_directories(sub));
  for (int i = 0; i < 1000; ++i) Touch("20261218/04/" + std::to_string(i) + ".INI");
  EXPECT_EQ(PathExists(sub + "/ABSENT"), 0);
  const uint64_t scans = CaseBlindScansForTests();
  for (int i = 0; i < 300; ++i) {
    const std::string name = "Made" + std::to_string(i) + ".ini";
    const int fd = open((sub + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(PathExists(sub + "/ABSENT" + std::to_string(i)), 0);
    EXPECT_EQ(ResolvePath(sub + "/MADE" + std::to_string(i) + ".INI"), sub + "/" + name);
  }
  EXPECT_EQ(CaseBlindScansForTests(), scans) << "the busy directory was listed again";

  ASSERT_EQ(rename((sub + "/Made0.ini").c_str(), (sub + "/Moved.ini").c_str()), 0);
  EXPECT_EQ(PathExists(sub + "/MADE0.INI"), 0);
  EXPECT_EQ(ResolvePath(sub + "/MOVED.INI"), sub + "/Moved.ini");
  ASSERT_EQ(unlink((sub + "/Moved.ini").c_str()), 0);
  EXPECT_EQ(PathExists(sub + "/MOVED.INI"), 0);
  // Two spellings: the smallest in byte order, then the one left.
  Touch("20261218/04/aB");
  Touch("20261218/04/Ab");
  EXPECT_EQ(ResolvePath(sub + "/AB"), sub + "/Ab");
  ASSERT_EQ(unlink((sub + "/Ab").c_str()), 0);
  EXPECT_EQ(ResolvePath(sub + "/AB"), sub + "/aB");
  EXPECT_EQ(CaseBlindScansForTests(), scans);

  // The directory removed and made again under the same path is another
  // directory, listed anew.
  std::filesystem::remove_all(sub);
  ASSERT_TRUE(std::filesystem::create_directories(sub));
  Touch("20261218/04/New");
  EXPECT_EQ(ResolvePath(sub + "/NEW"), sub + "/New");
  EXPECT_EQ(PathExists(sub + "/AB"), 0);
  EXPECT_EQ(CaseBlindScansForTests(), scans + 1);
}

// A directory with more entries than a copy may hold is listed once per
// look-up, not once more for a copy dropped again at once, whether it was
// too large from the start or grew so while watched; once it is small
// again it is watched again.
TEST_F(FileNamesTest, ADirectoryTooLargeToWatchIsListedOncePerLookUp) {
  SetMaxWatchedEntriesForTests(700);
  for (int i = 0; i < 800; ++i) Touch(std::to_string(i));
  EXPECT_EQ(PathExists(dir_ + "/ABSENT"), 0);
  uint64_t scans = CaseBlindScansForTests();
  for (int i = 0; i < 3; ++i) {
    Touch("Made" + std::to_string(i));
    EXPECT_EQ(ResolvePath(dir_ + "/MADE" + std::to_string(i)), dir_ + "/Made" + std::to_string(i));
  }
  EXPECT_EQ(CaseBlindScansForTests(), scans + 3);

  // Small again: the look-up that finds so lists it, the next one lists it
  // for its copy, and the copy answers from then on.
  for (int i = 0; i < 600; ++i) ASSERT_EQ(unlink((dir_ + "/" + std::to_string(i)).c_str()), 0);
  EXPECT_EQ(PathExists(dir_ + "/ABSENT"), 0);
  EXPECT_EQ(PathExists(dir_ + "/ABSENT"), 0);
  scans = CaseBlindScansForTests();
  Touch("Later");
  EXPECT_EQ(ResolvePath(dir_ + "/LATER"), dir_ + "/Later");
  EXPECT_EQ(PathExists(dir_ + "/ABSENT"), 0);
  EXPECT_EQ(CaseBlindScansForTests(), scans);

  // Grown past the limit while watched: dropped, and listed once per
  // look-up again.
  for (int i = 1000; i < 1600; ++i) Touch(std::to_string(i));
  scans = CaseBlindScansForTests();
  EXPECT_EQ(PathExists(dir_ + "/ABSENT"), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ResolvePath(dir_ + "/LATER"), dir_ + "/Later");
  EXPECT_EQ(CaseBlindScansForTests(), scans + 4);
}

// A directory too large to watch, removed: one made in its place elsewhere
// often gets its inode, and is watched from its first look-up all the same.
TEST_F(FileNamesTest, ADirectoryMadeWhereALargeOneWasRemovedIsWatchedAtOnce) {
  SetMaxWatchedEntriesForTests(700);
  const std::string large = dir_ + "/Large";
  ASSERT_TRUE(std::filesystem::create_directories(large));
  for (int i = 0; i < 800; ++i) Touch("Large/" + std::to_string(i));
  EXPECT_EQ(PathExists(large + "/ABSENT"), 0);
  std::filesystem::remove_all(large);
  const std::string other = dir_ + "/Other";
  ASSERT_TRUE(std::filesystem::create_directories(other));
  EXPECT_EQ(PathExists(other + "/ABSENT"), 0);
  const uint64_t scans = CaseBlindScansForTests();
  Touch("Other/Made");
  EXPECT_EQ(ResolvePath(other + "/MADE"), other + "/Made");
  EXPECT_EQ(CaseBlindScansForTests(), scans);
}

// More directories looked up in than are watched at once: the copy taken
// longest ago goes first, so a busy directory looked up in all along keeps
// its copy while look-ups pass through many others.
TEST_F(FileNamesTest, TheBusyDirectoryKeepsItsCopyAmongManyWatchedOnes) {
  const std::string busy = dir_ + "/Busy";
  ASSERT_TRUE(std::filesystem::create_directories(busy));
  EXPECT_EQ(PathExists(busy + "/ABSENT"), 0);
  for (int i = 0; i < 100; ++i) {
    const std::string other = dir_ + "/" + std::to_string(i);
    ASSERT_TRUE(std::filesystem::create_directories(other));
    EXPECT_EQ(PathExists(other + "/ABSENT"), 0);
    const uint64_t scans = CaseBlindScansForTests();
    Touch("Busy/Made" + std::to_string(i));
    EXPECT_EQ(ResolvePath(busy + "/MADE" + std::to_string(i)), busy + "/Made" + std::to_string(i));
    ASSERT_EQ(CaseBlindScansForTests(), scans) << "the busy directory was listed again at " << i;
  }
}

// A forked child looking names up in a watched directory does not take
// the changes away from its parent.
TEST_F(FileNamesTest, AChildsLookUpsLeaveTheParentsCopyCurrent) {
  for (int i = 0; i < 600; ++i) Touch(std::to_string(i));
  EXPECT_EQ(PathExists(dir_ + "/ABSENT"), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::ofstream(dir_ + "/FromChild") << "x";
    const bool seen = ResolvePath(dir_ + "/FROMCHILD") == dir_ + "/FromChild";
    _exit(seen && PathExists(dir_ + "/ABSENT") == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ResolvePath(dir_ + "/fromchild"), dir_ + "/FromChild");
}

// How long a directory's time must have stood before its listing is kept:
// a twentieth of a second where the time has a fraction, a second where the
// file system keeps whole seconds (a second change in that second would
// leave the time as it was).
TEST_F(FileNamesTest, AListingIsKeptOnceTheDirectoryTimeHasSettled) {
  UseDirectoryWatchesForTests(false);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  timespec fine = now;
  fine.tv_nsec -= 200000000;
  if (fine.tv_nsec < 0) fine.tv_nsec += 1000000000, --fine.tv_sec;
  if (fine.tv_nsec == 0) fine.tv_nsec = 1;
  const struct Case {
    const char* name;
    timespec modified;
    bool kept;
  } cases[] = {{"Fine", fine, true},
               // A whole second still to come: unsettled however slowly the
               // look-ups below run (the current second's start may already
               // lie a second back on a loaded machine).
               {"Whole", {now.tv_sec + 1, 0}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = dir_ + "/" + c.name;
    ASSERT_TRUE(std::filesystem::create_directories(sub));
    const timespec times[2] = {c.modified, c.modified};
    ASSERT_EQ(utimensat(AT_FDCWD, sub.c_str(), times, 0), 0);
    EXPECT_EQ(PathExists(sub + "/MISSING"), 0);
    const uint64_t scans = CaseBlindScansForTests();
    EXPECT_EQ(PathExists(sub + "/MISSING"), 0);
    EXPECT_EQ(CaseBlindScansForTests() - scans, c.kept ? 0u : 1u);
  }
}

TEST_F(FileNamesTest, DirectoriesAreMadeWithGroupAccessWhateverTheMask) {
  mode_t old = umask(077);
  EXPECT_EQ(CreateDirectoriesShared(dir_ + "/Q/DELAYQ/20240101/1200"), 1);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/Q/DELAYQ/20240101").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0770u);
  EXPECT_EQ(CreateDirectoriesShared(dir_ + "/q/delayq"), 1);  // exists in another case
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/q"));
  Touch("FILE");
  EXPECT_EQ(CreateDirectoriesShared(dir_ + "/FILE/SUB"), 0);
  EXPECT_EQ(RemoveDirectoryShared(dir_ + "/q/delayq/20240101/1200"), 1);
  EXPECT_EQ(RemoveDirectoryShared(dir_ + "/Q"), 0);  // not empty
}

TEST_F(FileNamesTest, FileTimesCanBeRestoredAfterARewrite) {
  Touch("SMSDEBUG.LOG");
  ASSERT_EQ(SetFileTimes(dir_ + "/smsdebug.log", 1700000000), 1);
  time_t created = 0, modified = 0;
  ASSERT_EQ(GetFileTimes(dir_ + "/SMSDEBUG.LOG", created, modified), 1);
  EXPECT_EQ(created, 1700000000);
  EXPECT_EQ(modified, 1700000000);
  EXPECT_EQ(GetFileSizeByName(dir_ + "/smsdebug.log"), 1);
  EXPECT_EQ(GetFileSizeByName(dir_ + "/none"), -1);
  EXPECT_EQ(GetFileTimes(dir_ + "/none", created, modified), 0);
}

// A listing's creation time is the birth time where the file system keeps
// one, so a time set back moves only the modification time.
TEST_F(FileNamesTest, ListingCreationTimeIsTheBirthTimeWhereKept) {
  const time_t before = time(nullptr);
  Touch("OLD.ERR");
  ASSERT_EQ(SetFileTimes(dir_ + "/OLD.ERR", 1700000000), 1);
  std::vector<FoundFile> found;
  ASSERT_EQ(FindFiles(dir_, "*.ERR", found, FindDetail::kSizesAndTimes), 1);
  EXPECT_EQ(found[0].modified, 1700000000);
  struct statx st {};
  ASSERT_EQ(statx(AT_FDCWD, (dir_ + "/OLD.ERR").c_str(), 0, STATX_BTIME, &st), 0);
  if ((st.stx_mask & STATX_BTIME) != 0)
    EXPECT_GE(found[0].created, before - 1);
  else
    EXPECT_EQ(found[0].created, found[0].modified);
}

TEST(ProgramDirectory, IsTheDirectoryOfThisProgram) {
  EXPECT_EQ(ProgramDirectory(), std::string(QUOR_TEST_BIN_DIR) + "/");
}

}  // namespace

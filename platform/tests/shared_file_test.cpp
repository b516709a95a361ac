// Share modes between opens of one process and of two processes, delete and
// rename under share modes (also by the holder of the open), case-blind and
// as-listed opens, share locks the file system refuses, moves across file
// systems.
#include "platform/shared_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <thread>
#include <vector>

#include "platform/file_names.h"
#include "platform/file_names_testing.h"
#include "platform/shared_file_testing.h"
#include "testing/test_home.h"

namespace {

class SharedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTestHome("sharedfile");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    SetShareLockFailureForTests(0);
    UseDirectoryWatchesForTests(true);
    SetAdmissionGuardForTests(true);
    SetNoReplaceRenameMissingForTests(false);
    SetUnnamedFilesMissingForTests(false);
    SetOpenAccessDeniedForTests(0);
    SetMoveSourceDeleteFailureForTests(0);
    RemoveTestHome(dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // A new directory under /dev/shm, on another file system than dir_, so
  // that a move must copy; empty (and nothing left) where the two are one
  // file system.  The caller removes it.
  std::string OtherFileSystemDir() const {
    char pattern[] = "/dev/shm/quor-move-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return std::string();
    struct stat here, there;
    if (stat(dir_.c_str(), &here) != 0 || stat(pattern, &there) != 0 ||
        here.st_dev == there.st_dev) {
      std::filesystem::remove_all(pattern);
      return std::string();
    }
    return pattern;
  }
  std::string dir_;
};

std::string ReadAll(const std::string& path) {
  std::string text;
  ReadWholeFile(path, text);
  return text;
}

struct ShareCase {
  unsigned access1, share1, access2, share2;
  bool secondOpens;
};

constexpr unsigned kR = kAccessRead, kW = kAccessWrite, kRW = kAccessRead | kAccessWrite;
constexpr unsigned kSR = kShareRead, kSW = kShareWrite, kSRW = kShareRead | kShareWrite;

const ShareCase kShareCases[] = {
    {kR, kSR, kR, kSR, true},      // readers sharing reads
    {kR, kSR, kW, kSRW, false},    // the first refuses writers
    {kR, kSR, kR, kSRW, true},     // the second allows writers; the first writes nothing
    {kRW, kSR, kR, kSR, false},    // the second would refuse the first's write
    {kRW, kSR, kR, kSRW, true},    // a reader that lets the writer be
    {kRW, kSR, kRW, kSR, false},   // queue file: the second opener skips it
    {kRW, kSRW, kRW, kSRW, true},  // logs shared by every thread
    {kR, 0, kR, kSRW, false},      // exclusive open
    {kW, kSW, kW, kSW, true},      // writers sharing writes only
    {kW, kSW, kR, kSRW, false},    // a reader meets a first that refuses reads
    {0, 0, kRW, 0, true},          // opens without access conflict with nothing
};

// The first open held while the second is tried, in this process.
TEST_F(SharedFileTest, SecondOpenFollowsTheShareRulesWithinOneProcess) {
  std::string path = Path("SHARE.DAT");
  ASSERT_EQ(WriteWholeFile(path, "data"), 1);
  for (const ShareCase& c : kShareCases) {
    SharedFile first, second;
    ASSERT_EQ(OpenShared(path, c.access1, c.share1, Disposition::kOpenExisting, first), 1);
    int error = 0;
    int opened = OpenShared(path, c.access2, c.share2, Disposition::kOpenExisting, second, &error);
    EXPECT_EQ(opened == 1, c.secondOpens)
        << c.access1 << "/" << c.share1 << " then " << c.access2 << "/" << c.share2;
    if (!opened) {
      EXPECT_EQ(error, kErrSharingViolation);
    }
  }
}

// The same rules when the first open lives in another process.
TEST_F(SharedFileTest, SecondOpenFollowsTheShareRulesAcrossProcesses) {
  std::string path = Path("SHARE.DAT");
  ASSERT_EQ(WriteWholeFile(path, "data"), 1);
  for (const ShareCase& c : kShareCases) {
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(release[1]);
      SharedFile first;
      char ok =
          OpenShared(path, c.access1, c.share1, Disposition::kOpenExisting, first) ? '1' : '0';
      (void)!write(ready[1], &ok, 1);
      char byte;
      (void)!read(release[0], &byte, 1);
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');
    SharedFile second;
    int opened = OpenShared(path, c.access2, c.share2, Disposition::kOpenExisting, second);
    EXPECT_EQ(opened == 1, c.secondOpens)
        << c.access1 << "/" << c.share1 << " then " << c.access2 << "/" << c.share2;
    close(release[1]);
    close(ready[0]);
    int status = 0;
    waitpid(pid, &status, 0);
  }
}

// Racers meet here, inside OpenShared just before admission, and leave
// together once two have come (or after a moment), so that their
// admissions overlap.  The count lives in memory shared with forked
// children.
std::atomic<int>* gAtGate = nullptr;
void MeetAtGate(const std::string&) {
  gAtGate->fetch_add(1);
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
  while (gAtGate->load() < 2 && std::chrono::steady_clock::now() < until) {
  }
  gAtGate->fetch_sub(1);
}

// A new file made without a name and sharing nothing holds all its share
// state in one lock: once linked under its name, openers, deleters and
// renamers are refused as long as its maker holds it, and free to go once
// it is closed; it is 0660 whatever the mask, under the programs' group
// mask without a look at it.
TEST_F(SharedFileTest, AnUnnamedFileSharingNothingRefusesEveryoneUntilClosed) {
  // The group mask in a child of its own, so that it stays out of the
  // other tests of this program.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    UseGroupAccess();
    SharedFile file;
    struct stat st;
    const bool made = CreateUnnamedShared(dir_, 0, file) &&
                      LinkHeldFile(file, Path("0000AB00.REQ")) &&
                      stat(Path("0000AB00.REQ").c_str(), &st) == 0 && (st.st_mode & 0777) == 0660;
    _exit(made ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a file made under the group mask";

  SharedFile made;
  int error = 0;
  ASSERT_EQ(CreateUnnamedShared(dir_, 0, made, &error), 1) << error;
  ASSERT_EQ(WriteShared(made, "[SMS]\r\n", 7), 7);
  ASSERT_EQ(LinkHeldFile(made, Path("0000AB01.REQ"), &error), 1) << error;
  struct stat st;
  ASSERT_EQ(stat(Path("0000AB01.REQ").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  SharedFile other;
  for (unsigned access : {kAccessRead, kAccessWrite, kAccessRead | kAccessWrite}) {
    EXPECT_EQ(OpenShared(Path("0000AB01.REQ"), access, kShareRead | kShareWrite | kShareDelete,
                         Disposition::kOpenExisting, other, &error),
              0);
    EXPECT_EQ(error, kErrSharingViolation) << access;
  }
  EXPECT_EQ(DeleteSharedFile(Path("0000AB01.REQ"), &error), 0);
  EXPECT_EQ(error, kErrSharingViolation);
  EXPECT_EQ(RenameSharedFile(Path("0000AB01.REQ"), Path("0000AB02.REQ"), false, &error), 0);
  EXPECT_EQ(error, kErrSharingViolation);

  made.Close();
  std::string text;
  EXPECT_EQ(ReadWholeFile(Path("0000AB01.REQ"), text), 1);
  EXPECT_EQ(text, "[SMS]\r\n");
  EXPECT_EQ(DeleteSharedFile(Path("0000AB01.REQ"), &error), 1) << error;
}

// A holder's delete that does not happen (the name was taken away under it)
// leaves its share state as it was: writers still refused, readers it lets
// in still let in, and a reader denying delete still turns the delete away.
TEST_F(SharedFileTest, AHeldDeleteThatFailsLeavesTheShareStateAsItWas) {
  ASSERT_EQ(WriteWholeFile(Path("0000AC01.REQ"), "message"), 1);
  SharedFile claim;
  ASSERT_EQ(OpenSharedAsListed(Path("0000AC01.REQ"), kAccessRead | kAccessWrite, kShareRead,
                               Disposition::kOpenExisting, claim),
            1);
  ASSERT_EQ(link(Path("0000AC01.REQ").c_str(), Path("0000AC02.REQ").c_str()), 0);
  ASSERT_EQ(unlink(Path("0000AC01.REQ").c_str()), 0);
  int error = 0;
  EXPECT_EQ(DeleteHeldFile(claim, &error), 0);
  EXPECT_EQ(error, kErrFileNotFound);

  SharedFile other;
  EXPECT_EQ(OpenShared(Path("0000AC02.REQ"), kAccessWrite, kShareRead | kShareWrite | kShareDelete,
                       Disposition::kOpenExisting, other, &error),
            0);
  EXPECT_EQ(error, kErrSharingViolation);
  EXPECT_EQ(OpenShared(Path("0000AC02.REQ"), kAccessRead, kShareRead | kShareWrite,
                       Disposition::kOpenExisting, other, &error),
            1)
      << error;
  // That reader denies delete: the holder's delete of the other name is refused.
  claim.Close();
  ASSERT_EQ(OpenSharedAsListed(Path("0000AC02.REQ"), kAccessRead | kAccessWrite, kShareRead,
                               Disposition::kOpenExisting, claim),
            1);
  EXPECT_EQ(DeleteHeldFile(claim, &error), 0);
  EXPECT_EQ(error, kErrSharingViolation);
  other.Close();
  EXPECT_EQ(DeleteHeldFile(claim, &error), 1) << error;
  EXPECT_FALSE(std::filesystem::exists(Path("0000AC02.REQ")));
}

class RaceTest : public SharedFileTest {
 protected:
  void SetUp() override {
    SharedFileTest::SetUp();
    void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    gAtGate = new (shared) std::atomic<int>(0);
    SetOpenSharedPauseForTests(MeetAtGate);
  }
  void TearDown() override {
    SetOpenSharedPauseForTests(nullptr);
    munmap(gAtGate, sizeof(std::atomic<int>));
    gAtGate = nullptr;
    SharedFileTest::TearDown();
  }
};

// Racing claims of one file (read and write, reads shared) with the guard
// left out, so that only the lock-then-check rule keeps them apart: each
// claimer stays inside the counted window for a while, so two admitted at
// once are seen.
TEST_F(RaceTest, RacingClaimsAreAdmittedOneAtATime) {
  std::string path = Path("RACE.DAT");
  ASSERT_EQ(WriteWholeFile(path, "x"), 1);
  SetAdmissionGuardForTests(false);
  std::atomic<int> inside{0}, overlaps{0}, admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        SharedFile file;
        if (!OpenShared(path, kAccessRead | kAccessWrite, kShareRead, Disposition::kOpenExisting,
                        file))
          continue;
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        admitted.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        inside.fetch_sub(1);
        file.Close();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(admitted.load(), 0);
}

// Processes racing to claim and delete the same queue files: each file is
// claimed exactly once, with and without the guard, and through the claim
// open that goes without it.
TEST_F(RaceTest, RacingProcessesClaimEachFileExactlyOnce) {
  constexpr int kFiles = 150;
  constexpr int kChildren = 4;
  enum Way { kGuarded, kGuardOff, kClaimOpen };
  for (const Way way : {kGuarded, kGuardOff, kClaimOpen}) {
    const bool guard = way != kGuardOff;
    for (int i = 0; i < kFiles; ++i)
      ASSERT_EQ(WriteWholeFile(Path(std::to_string(1000 + i) + ".REQ"), "message"), 1);
    int wins[2];
    ASSERT_EQ(pipe(wins), 0);
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(wins[0]);
        SetAdmissionGuardForTests(guard);
        std::vector<FoundFile> found;
        for (int pass = 0; pass < 100 && FindFiles(dir_, "*.REQ", found) > 0; ++pass) {
          for (const FoundFile& f : found) {
            SharedFile claim;
            const std::string path = dir_ + "/" + f.name;
            if (way == kClaimOpen
                    ? !ClaimSharedAsListed(path, claim)
                    : !OpenSharedAsListed(path, kAccessRead | kAccessWrite, kShareRead,
                                          Disposition::kOpenExisting, claim))
              continue;
            // An emptied file is one already sent whose delete was refused.
            if (SizeShared(claim) > 0) {
              const int number = std::atoi(f.name.c_str());
              (void)!write(wins[1], &number, sizeof number);  // atomic: below PIPE_BUF
              std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            if (!DeleteHeldFile(claim)) TruncateShared(claim, 0);
          }
        }
        _exit(0);
      }
      children.push_back(pid);
    }
    close(wins[1]);
    std::map<int, int> claims;
    int number = 0;
    while (read(wins[0], &number, sizeof number) == sizeof number) ++claims[number];
    close(wins[0]);
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
    EXPECT_EQ(claims.size(), static_cast<size_t>(kFiles)) << "way " << way;
    for (const auto& [file, count] : claims) EXPECT_EQ(count, 1) << file << " way " << way;
  }
}

// Openers racing to open-or-create one new name (a counter or quota file):
// one makes it, another may open it in the instant before the maker is
// admitted, and the maker is then refused.  Each admitted opener appends its
// record; a record written into a file the refused maker took away again
// would be lost.  Threads and forked processes, a fresh name each round.
TEST_F(RaceTest, RacingOpenAlwaysOpenersKeepEveryWrite) {
  constexpr int kRounds = 40;
  constexpr int kRacers = 4;
  // The racers of a round start together (forked ones too: shared memory).
  void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  std::atomic<int>* started = new (shared) std::atomic<int>(0);
  // Both ways of making a new file: unnamed, and named where the file
  // system cannot make unnamed files.
  for (const bool unnamedMissing : {false, true})
    for (const bool processes : {false, true}) {
      SetUnnamedFilesMissingForTests(unnamedMissing);
      for (int round = 0; round < kRounds; ++round) {
        const std::string path = Path("COUNT" + std::to_string(round) + (processes ? ".P" : ".T") +
                                      (unnamedMissing ? "N" : "U"));
        started->store(0);
        // Each racer retries until admitted, appends one record and closes.
        auto race = [&path, started](int racer) {
          started->fetch_add(1);
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          while (started->load() < kRacers && std::chrono::steady_clock::now() < until) {
          }
          for (int tries = 0; tries < 100000; ++tries) {
            SharedFile file;
            if (!OpenShared(path, kAccessRead | kAccessWrite, 0, Disposition::kOpenAlways, file))
              continue;
            const char record = static_cast<char>('a' + racer);
            return SeekShared(file, 0, 2) >= 0 && WriteShared(file, &record, 1) == 1;
          }
          return false;
        };
        std::string expected;
        for (int r = 0; r < kRacers; ++r) expected += static_cast<char>('a' + r);
        if (processes) {
          std::vector<pid_t> children;
          for (int r = 0; r < kRacers; ++r) {
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) _exit(race(r) ? 0 : 1);
            children.push_back(pid);
          }
          for (pid_t pid : children) {
            int status = 0;
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
          }
        } else {
          std::vector<std::thread> threads;
          std::atomic<int> failed{0};
          for (int r = 0; r < kRacers; ++r)
            threads.emplace_back([&, r] {
              if (!race(r)) failed.fetch_add(1);
            });
          for (auto& t : threads) t.join();
          EXPECT_EQ(failed.load(), 0);
        }
        std::string text = ReadAll(path);
        std::sort(text.begin(), text.end());
        EXPECT_EQ(text, expected) << (processes ? "processes" : "threads") << ", round " << round
                                  << (unnamedMissing ? ", made named" : ", made unnamed");
      }
    }
  munmap(shared, sizeof(std::atomic<int>));
}

TEST_F(SharedFileTest, DeleteAndRenameAreRefusedWhileOpenWithoutDeleteSharing) {
  std::string path = Path("LOCK.FLG");
  ASSERT_EQ(WriteWholeFile(path, "x"), 1);
  {
    SharedFile holder;
    ASSERT_EQ(
        OpenShared(path, kAccessRead, kShareRead | kShareWrite, Disposition::kOpenExisting, holder),
        1);
    int error = 0;
    EXPECT_EQ(DeleteSharedFile(path, &error), 0);
    EXPECT_EQ(error, kErrSharingViolation);
    EXPECT_EQ(RenameSharedFile(path, Path("OTHER.FLG"), false, &error), 0);
    EXPECT_EQ(error, kErrSharingViolation);
    EXPECT_EQ(PathExists(path), 1);
    EXPECT_EQ(PathExists(Path("OTHER.FLG")), 0);
  }
  {
    SharedFile holder;
    ASSERT_EQ(OpenShared(path, kAccessRead, kShareRead | kShareDelete, Disposition::kOpenExisting,
                         holder),
              1);
    EXPECT_EQ(RenameSharedFile(path, Path("OTHER.FLG"), false), 1);
    EXPECT_EQ(DeleteSharedFile(Path("OTHER.FLG")), 1);
  }
  int error = 0;
  EXPECT_EQ(DeleteSharedFile(path, &error), 0);
  EXPECT_EQ(error, kErrFileNotFound);
  ASSERT_TRUE(std::filesystem::create_directory(Path("SUB")));
  EXPECT_EQ(DeleteSharedFile(Path("SUB"), &error), 0);
  EXPECT_EQ(error, kErrAccessDenied);
  EXPECT_TRUE(std::filesystem::is_directory(Path("SUB")));
}

// An open that found the file just before a delete, a move or a
// replacement went through must not get it: the name no longer leads to
// that file, and whoever deleted, moved or replaced it was told nobody had
// it open.  (A queue worker would otherwise send a message that was already
// taken away, or a segment that a newer one replaced.)
// The pause runs inside OpenShared; the opens the meanwhile-actions make
// themselves must not pause again.
thread_local bool tInsidePause = false;
template <void (*kAction)(const std::string&)>
void Meanwhile(const std::string& path) {
  if (tInsidePause) return;
  tInsidePause = true;
  kAction(path);
  tInsidePause = false;
}
void Delete(const std::string& path) {
  DeleteSharedFile(path);
}
void Rename(const std::string& path) {
  RenameSharedFile(path, path + ".ERR", false);
}
void Replace(const std::string& path) {
  WriteWholeFile(path + ".NEW", "newer");
  RenameSharedFile(path + ".NEW", path, true);
}
std::atomic<int> gReplacements{0};
void ReplaceOnce(const std::string& path) {
  if (gReplacements++ == 0) Replace(path);
}
constexpr auto DeleteWhileOpening = Meanwhile<Delete>;
constexpr auto RenameWhileOpening = Meanwhile<Rename>;
constexpr auto ReplaceWhileOpening = Meanwhile<Replace>;
constexpr auto ReplaceOnceWhileOpening = Meanwhile<ReplaceOnce>;

TEST_F(SharedFileTest, OpenLosesToADeleteOrMoveThatFinishedFirst) {
  const struct {
    const char* what;
    void (*meanwhile)(const std::string&);
    int error;
  } cases[] = {
      {"deleted", DeleteWhileOpening, kErrFileNotFound},
      {"moved away", RenameWhileOpening, kErrFileNotFound},
      {"replaced again and again", ReplaceWhileOpening, kErrSharingViolation},
  };
  for (const auto& c : cases) {
    const std::string path = Path("00000001.REQ");
    ASSERT_EQ(WriteWholeFile(path, "older"), 1);
    SetOpenSharedPauseForTests(c.meanwhile);
    SharedFile worker;
    int error = 0;
    const int opened = OpenShared(path, kAccessRead | kAccessWrite, kShareRead,
                                  Disposition::kOpenExisting, worker, &error);
    SetOpenSharedPauseForTests(nullptr);
    EXPECT_EQ(opened, 0) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    worker.Close();
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".ERR");
  }
}

TEST_F(SharedFileTest, OpenOfAFileReplacedMeanwhileGetsTheNewFile) {
  const std::string path = Path("TOLVA.INI");
  ASSERT_EQ(WriteWholeFile(path, "older"), 1);
  gReplacements = 0;
  SetOpenSharedPauseForTests(ReplaceOnceWhileOpening);
  SharedFile reader;
  int error = 0;
  const int opened = OpenShared(path, kAccessRead, kShareRead | kShareWrite | kShareDelete,
                                Disposition::kOpenExisting, reader, &error);
  SetOpenSharedPauseForTests(nullptr);
  ASSERT_EQ(opened, 1) << error;
  char text[16] = {};
  EXPECT_EQ(ReadShared(reader, text, sizeof text - 1), 5);
  EXPECT_STREQ(text, "newer");
}

SharedFile gIntruder;
void Intrude(const std::string& path) {
  OpenShared(path, kAccessRead | kAccessWrite, kShareRead | kShareWrite | kShareDelete,
             Disposition::kOpenExisting, gIntruder);
}
constexpr auto IntrudeWhileOpening = Meanwhile<Intrude>;

// An opener that comes in the instant after a create made its file.  Where
// new files are made unnamed it cannot find the file before its maker holds
// it; where they are made under their name it may get in first, and the
// refused maker must then leave the file to it: taking it away would leave
// the intruder writing into a file that is gone.
TEST_F(SharedFileTest, OpenerInTheInstantOfACreateGetsTheFileWholeOrNotAtAll) {
  const std::string path = Path("QUOTA.DAT");
  for (const bool unnamedMissing : {false, true}) {
    SetUnnamedFilesMissingForTests(unnamedMissing);
    SetOpenSharedPauseForTests(IntrudeWhileOpening);
    SharedFile creator;
    int error = 0;
    const int opened =
        OpenShared(path, kAccessRead | kAccessWrite, 0, Disposition::kOpenAlways, creator, &error);
    SetOpenSharedPauseForTests(nullptr);
    EXPECT_EQ(gIntruder.IsOpen(), unnamedMissing);
    EXPECT_EQ(opened, unnamedMissing ? 0 : 1) << unnamedMissing;
    ASSERT_TRUE(std::filesystem::exists(path)) << unnamedMissing;
    SharedFile& winner = unnamedMissing ? gIntruder : creator;
    if (unnamedMissing) {
      EXPECT_EQ(error, kErrSharingViolation);
    }
    ASSERT_EQ(WriteShared(winner, "count", 5), 5);
    winner.Close();
    EXPECT_EQ(ReadAll(path), "count") << unnamedMissing;
    std::filesystem::remove(path);
  }
}

TEST_F(SharedFileTest, RenameOverATargetHonoursTheTargetsOpens) {
  ASSERT_EQ(WriteWholeFile(Path("A.TMP"), "new"), 1);
  ASSERT_EQ(WriteWholeFile(Path("B.DAT"), "old"), 1);
  int error = 0;
  EXPECT_EQ(RenameSharedFile(Path("A.TMP"), Path("B.DAT"), false, &error), 0);
  EXPECT_EQ(error, kErrFileExists);
  {
    SharedFile target;
    ASSERT_EQ(
        OpenShared(Path("B.DAT"), kAccessRead, kShareRead, Disposition::kOpenExisting, target), 1);
    EXPECT_EQ(RenameSharedFile(Path("A.TMP"), Path("B.DAT"), true, &error), 0);
    EXPECT_EQ(error, kErrSharingViolation);
  }
  EXPECT_EQ(RenameSharedFile(Path("A.TMP"), Path("B.DAT"), true), 1);
  std::string text;
  ASSERT_EQ(ReadWholeFile(Path("B.DAT"), text), 1);
  EXPECT_EQ(text, "new");
}

TEST_F(SharedFileTest, RefusedOpenLeavesTheDataAlone) {
  std::string path = Path("00000001.IN");
  ASSERT_EQ(WriteWholeFile(path, "queued message"), 1);
  SharedFile reader;
  ASSERT_EQ(OpenShared(path, kAccessRead, kShareRead, Disposition::kOpenExisting, reader), 1);
  SharedFile writer;
  int error = 0;
  EXPECT_EQ(OpenShared(path, kAccessWrite, kShareRead, Disposition::kCreateAlways, writer, &error),
            0);
  EXPECT_EQ(error, kErrSharingViolation);
  EXPECT_EQ(GetFileSizeByName(path), 14);
}

TEST_F(SharedFileTest, HolderKilledReleasesItsOpen) {
  std::string path = Path("HELD.DAT");
  ASSERT_EQ(WriteWholeFile(path, "x"), 1);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SharedFile held;
    char ok = OpenShared(path, kAccessRead | kAccessWrite, 0, Disposition::kOpenExisting, held)
                  ? '1'
                  : '0';
    (void)!write(ready[1], &ok, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, '1');
  SharedFile mine;
  int error = 0;
  EXPECT_EQ(OpenShared(path, kAccessRead, kShareRead | kShareWrite, Disposition::kOpenExisting,
                       mine, &error),
            0);
  EXPECT_EQ(error, kErrSharingViolation);
  EXPECT_EQ(DeleteSharedFile(path, &error), 0);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(OpenShared(path, kAccessRead, 0, Disposition::kOpenExisting, mine), 1);
  mine.Close();
  EXPECT_EQ(DeleteSharedFile(path), 1);
}

TEST_F(SharedFileTest, OpensFindNamesIgnoringCaseAndCreateThemAsWritten) {
  ASSERT_TRUE(std::filesystem::create_directory(Path("SMS-IN")));
  ASSERT_EQ(WriteWholeFile(Path("SMS-IN/0000ABCD.IN"), "hello"), 1);
  std::string text;
  ASSERT_EQ(ReadWholeFile(Path("sms-in/0000abcd.in"), text), 1);
  EXPECT_EQ(text, "hello");

  SharedFile created;
  ASSERT_EQ(OpenShared(Path("sms-in/New.Tmp"), kAccessWrite, 0, Disposition::kCreateNew, created),
            1);
  EXPECT_EQ(created.Path(), Path("SMS-IN/New.Tmp"));
  struct stat st;
  ASSERT_EQ(stat(Path("SMS-IN/New.Tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  created.Close();

  // A new name is looked for as written (its directory ignoring case).
  int error = 0;
  EXPECT_EQ(
      OpenShared(Path("sms-in/New.Tmp"), kAccessWrite, 0, Disposition::kCreateNew, created, &error),
      0);
  EXPECT_EQ(error, kErrFileExists);
  EXPECT_EQ(OpenShared(Path("NOWHERE/X.DAT"), kAccessRead, 0, Disposition::kOpenExisting, created,
                       &error),
            0);
  EXPECT_EQ(error, kErrPathNotFound);
  EXPECT_EQ(
      OpenShared(Path("SMS-IN/X.DAT"), kAccessRead, 0, Disposition::kOpenExisting, created, &error),
      0);
  EXPECT_EQ(error, kErrFileNotFound);

  // A change of case only is a rename, not a no-op.
  ASSERT_EQ(RenameSharedFile(Path("SMS-IN/New.Tmp"), Path("SMS-IN/NEW.TMP"), false), 1);
  EXPECT_TRUE(std::filesystem::exists(Path("SMS-IN/NEW.TMP")));
  EXPECT_FALSE(std::filesystem::exists(Path("SMS-IN/New.Tmp")));
}

TEST_F(SharedFileTest, MoveAcrossFileSystemsCopiesAndKeepsTheTime) {
  const std::string other = OtherFileSystemDir();
  if (other.empty()) GTEST_SKIP() << "no second file system at /dev/shm here";
  std::string from = Path("MSG.RFC");
  ASSERT_EQ(WriteWholeFile(from, "mail body"), 1);
  ASSERT_EQ(SetFileTimes(from, 1000000000), 1);

  int error = 0;
  EXPECT_EQ(RenameSharedFile(from, other + "/MSG.RFC", false, &error), 0);
  EXPECT_EQ(error, kErrNotSameDevice);
  {
    // The source held open without delete sharing: nothing moves.
    SharedFile held;
    ASSERT_EQ(OpenShared(from, kAccessRead, kShareRead, Disposition::kOpenExisting, held), 1);
    EXPECT_EQ(MoveFileAnywhere(from, other + "/MSG.RFC", false, &error), 0);
    EXPECT_FALSE(std::filesystem::exists(other + "/MSG.RFC"));
  }
  ASSERT_EQ(MoveFileAnywhere(from, other + "/MSG.RFC", false, &error), 1) << error;
  EXPECT_FALSE(std::filesystem::exists(from));
  std::string text;
  ASSERT_EQ(ReadWholeFile(other + "/MSG.RFC", text), 1);
  EXPECT_EQ(text, "mail body");
  time_t created = 0, modified = 0;
  ASSERT_EQ(GetFileTimes(other + "/MSG.RFC", created, modified), 1);
  EXPECT_EQ(modified, 1000000000);
  std::filesystem::remove_all(other);
}

// The writer of a new temporary renames it while it still holds it: the
// open and its share state stay, the name moves, an existing name is never
// replaced -- also where the file system lacks RENAME_NOREPLACE.
TEST_F(SharedFileTest, HolderRenamesItsFileWithoutReplacingAndKeepsItsOpen) {
  ASSERT_TRUE(std::filesystem::create_directory(Path("Q")));
  for (const bool noReplaceMissing : {false, true}) {
    SetNoReplaceRenameMissingForTests(noReplaceMissing);
    ASSERT_EQ(WriteWholeFile(Path("Q/00000002.REQ"), "someone else's"), 1);
    SharedFile writer;
    ASSERT_EQ(OpenSharedAsListed(Path("Q/~00000001.REQ.tmp"), kAccessRead | kAccessWrite, 0,
                                 Disposition::kCreateNew, writer),
              1);
    ASSERT_EQ(WriteShared(writer, "message", 7), 7);

    int error = 0;
    EXPECT_EQ(RenameHeldFile(writer, Path("Q/00000002.REQ"), &error), 0);
    EXPECT_EQ(error, kErrFileExists);
    EXPECT_EQ(writer.Path(), Path("Q/~00000001.REQ.tmp"));
    EXPECT_EQ(ReadAll(Path("Q/00000002.REQ")), "someone else's");

    // The target's directory is found ignoring case.
    ASSERT_EQ(RenameHeldFile(writer, Path("q/00000001.REQ"), &error), 1) << error;
    EXPECT_EQ(writer.Path(), Path("Q/00000001.REQ"));
    EXPECT_FALSE(std::filesystem::exists(Path("Q/~00000001.REQ.tmp")));
    SharedFile walker;
    EXPECT_EQ(OpenSharedAsListed(Path("Q/00000001.REQ"), kAccessRead | kAccessWrite, kShareRead,
                                 Disposition::kOpenExisting, walker, &error),
              0)
        << "the writer still holds it unshared";
    EXPECT_EQ(error, kErrSharingViolation);
    writer.Close();
    EXPECT_EQ(ReadAll(Path("Q/00000001.REQ")), "message");
    std::filesystem::remove(Path("Q/00000001.REQ"));
  }
  SetNoReplaceRenameMissingForTests(false);
}

// A later copy replaces a file only while nobody holds that one without
// delete sharing.
TEST_F(SharedFileTest, HolderReplacesATargetOnlyWhenItsOpensAllowDelete) {
  const std::string target = Path("SAR-1-2-1.IN");
  ASSERT_EQ(WriteWholeFile(target, "older"), 1);
  SharedFile writer;
  ASSERT_EQ(OpenSharedAsListed(Path("~SAR-1-2-1.IN.tmp"), kAccessRead | kAccessWrite, 0,
                               Disposition::kCreateNew, writer),
            1);
  ASSERT_EQ(WriteShared(writer, "newer", 5), 5);
  {
    SharedFile reader;
    ASSERT_EQ(OpenShared(target, kAccessRead, kShareRead | kShareWrite, Disposition::kOpenExisting,
                         reader),
              1);
    int error = 0;
    EXPECT_EQ(ReplaceWithHeldFile(writer, target, &error), 0);
    EXPECT_EQ(error, kErrSharingViolation);
    EXPECT_EQ(writer.Path(), Path("~SAR-1-2-1.IN.tmp"));
  }
  ASSERT_EQ(ReplaceWithHeldFile(writer, Path("sar-1-2-1.in")), 1);
  EXPECT_EQ(writer.Path(), target);
  writer.Close();
  EXPECT_EQ(ReadAll(target), "newer");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

// A holder that shares its file may rename or delete it only while no
// other open denies delete, and not once the name leads elsewhere.
TEST_F(SharedFileTest, HolderRenameAndDeleteHonourTheOtherOpens) {
  const std::string path = Path("00000001.REQ");
  const struct {
    const char* what;
    unsigned otherShare;
    int error;  // what the holder's rename and delete meet
  } cases[] = {
      {"reader denying delete", kShareRead | kShareWrite, kErrSharingViolation},
      {"reader allowing delete", kShareRead | kShareWrite | kShareDelete, kErrNone},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(WriteWholeFile(path, "message"), 1);
    SharedFile claim, reader;
    ASSERT_EQ(
        OpenShared(path, kAccessRead | kAccessWrite, kShareRead, Disposition::kOpenExisting, claim),
        1);
    ASSERT_EQ(OpenShared(path, kAccessRead, c.otherShare, Disposition::kOpenExisting, reader), 1);
    int error = -1;
    const int renamed = RenameHeldFile(claim, Path("00000001.ERR"), &error);
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(renamed, c.error == kErrNone ? 1 : 0) << c.what;
    EXPECT_EQ(std::filesystem::exists(path), c.error != kErrNone) << c.what;
    const std::string held = claim.Path();
    error = -1;
    const int deleted = DeleteHeldFile(claim, &error);
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(deleted, c.error == kErrNone ? 1 : 0) << c.what;
    EXPECT_EQ(std::filesystem::exists(held), c.error != kErrNone) << c.what;
    claim.Close();
    reader.Close();
    std::filesystem::remove(held);
  }

  // The holder allows delete and another program moves the file away: the
  // holder's delete must not take whatever now has the name.
  ASSERT_EQ(WriteWholeFile(path, "message"), 1);
  SharedFile holder;
  ASSERT_EQ(
      OpenShared(path, kAccessRead, kShareRead | kShareDelete, Disposition::kOpenExisting, holder),
      1);
  ASSERT_EQ(RenameSharedFile(path, Path("00000001.BAD"), false), 1);
  ASSERT_EQ(WriteWholeFile(path, "newer"), 1);
  int error = 0;
  EXPECT_EQ(DeleteHeldFile(holder, &error), 0);
  EXPECT_EQ(error, kErrFileNotFound);
  EXPECT_EQ(RenameHeldFile(holder, Path("00000001.ERR"), &error), 0);
  EXPECT_EQ(error, kErrFileNotFound);
  EXPECT_EQ(ReadAll(path), "newer");
  EXPECT_EQ(ReadAll(Path("00000001.BAD")), "message");
}

// A name from a listing that another walker has taken meanwhile costs one
// failed open, never a read of the whole directory; a name that exists as
// written is taken before any look-up ignoring case.
TEST_F(SharedFileTest, NamesAreTakenAsWrittenBeforeAnyLookUpIgnoringCase) {
  // Without the watched copy of the directory, so that any look-up
  // ignoring case shows as a listing.
  UseDirectoryWatchesForTests(false);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(WriteWholeFile(Path(std::to_string(i) + ".REQ"), "x"), 1);
  std::ofstream(Path("abc.req")) << "lower";
  std::ofstream(Path("ABC.REQ")) << "upper";
  const uint64_t scans = CaseBlindScansForTests();
  SharedFile file;
  int error = 0;
  EXPECT_EQ(OpenSharedAsListed(Path("GONE.REQ"), kAccessRead | kAccessWrite, kShareRead,
                               Disposition::kOpenExisting, file, &error),
            0);
  EXPECT_EQ(error, kErrFileNotFound);
  EXPECT_EQ(DeleteSharedFileAsListed(Path("GONE.REQ"), &error), 0);
  EXPECT_EQ(error, kErrFileNotFound);
  EXPECT_EQ(OpenSharedAsListed(Path("Abc.Req"), kAccessRead, kShareRead, Disposition::kOpenExisting,
                               file, &error),
            0)
      << "as listed means as written";
  for (const char* name : {"abc.req", "ABC.REQ"}) {
    std::string text;
    ASSERT_EQ(ReadWholeFile(Path(name), text), 1);
    EXPECT_EQ(text, name[0] == 'a' ? "lower" : "upper");
  }
  EXPECT_EQ(CaseBlindScansForTests(), scans);

  // Other callers still find names ignoring case, at the price of a scan.
  EXPECT_EQ(ReadAll(Path("Abc.Req")), "upper") << "the smallest spelling in byte order";
  EXPECT_EQ(DeleteSharedFile(Path("gone.req"), &error), 0);
  EXPECT_EQ(error, kErrFileNotFound);
  EXPECT_GT(CaseBlindScansForTests(), scans);
}

// An open whose share state the file system will not lock is not admitted
// without it: it fails, and a file it made is not left behind.
TEST_F(SharedFileTest, OpenFailsWhenItsShareLocksAreRefused) {
  const std::string path = Path("HELD.DAT");
  ASSERT_EQ(WriteWholeFile(path, "data"), 1);
  const struct {
    int errnoValue;
    int error;
  } cases[] = {
      {EBADF, kErrAccessDenied},  // a descriptor opened write-only cannot take read locks
      {ENOLCK, kErrNoSystemResources},
      {EINVAL, kErrOther},  // no open-file-description locks
  };
  for (const bool unnamedMissing : {false, true})
    for (const auto& c : cases) {
      SetUnnamedFilesMissingForTests(unnamedMissing);
      SetShareLockFailureForTests(c.errnoValue);
      SharedFile file;
      int error = 0;
      EXPECT_EQ(
          OpenShared(path, kAccessWrite, kShareWrite, Disposition::kOpenExisting, file, &error), 0)
          << c.errnoValue;
      EXPECT_EQ(error, c.error) << c.errnoValue;
      EXPECT_EQ(OpenShared(Path("NEW.TMP"), kAccessRead | kAccessWrite, 0, Disposition::kCreateNew,
                           file, &error),
                0);
      EXPECT_FALSE(std::filesystem::exists(Path("NEW.TMP")));
      EXPECT_EQ(DeleteSharedFile(path, &error), 0) << "no delete without the delete mark";
      EXPECT_TRUE(std::filesystem::exists(path));
    }
  SetShareLockFailureForTests(0);
  // Nothing was left held: an exclusive open gets in.
  SharedFile file;
  EXPECT_EQ(OpenShared(path, kAccessRead | kAccessWrite, 0, Disposition::kOpenExisting, file), 1);
}

// A move across file systems that fails part way (here the file-size
// limit stops the copy) leaves nothing under the target's name and no
// temporary, and the source as it was.
TEST_F(SharedFileTest, FailedMoveAcrossFileSystemsLeavesNoPartBehind) {
  const std::string other = OtherFileSystemDir();
  if (other.empty()) GTEST_SKIP() << "no second file system at /dev/shm here";
  const std::string from = Path("MSG.RFC");
  const std::string body(256 * 1024, 'm');
  ASSERT_EQ(WriteWholeFile(from, body), 1);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    int error = 0;
    const int moved = MoveFileAnywhere(from, other + "/MSG.RFC", false, &error);
    _exit(moved ? 1 : error == kErrDiskFull ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: moved after all, 2: another error";
  EXPECT_TRUE(std::filesystem::is_empty(other)) << "a part or a temporary was left";
  EXPECT_EQ(ReadAll(from), body);

  // An existing target stays unless the move may replace it.
  ASSERT_EQ(WriteWholeFile(other + "/MSG.RFC", "older"), 1);
  int error = 0;
  EXPECT_EQ(MoveFileAnywhere(from, other + "/MSG.RFC", false, &error), 0);
  EXPECT_EQ(error, kErrFileExists);
  EXPECT_EQ(ReadAll(other + "/MSG.RFC"), "older");
  ASSERT_EQ(MoveFileAnywhere(from, other + "/msg.rfc", true, &error), 1) << error;
  EXPECT_EQ(ReadAll(other + "/MSG.RFC"), body);
  EXPECT_FALSE(std::filesystem::exists(from));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(other), {}), 1);
  std::filesystem::remove_all(other);
}

// A move across file systems whose source will not go (here a failure the
// test injects) is no move: the copy is taken back, and a target it
// replaced is there again, whole.
TEST_F(SharedFileTest, MoveWhoseSourceCannotBeDeletedKeepsTheTargetItReplaced) {
  const std::string other = OtherFileSystemDir();
  if (other.empty()) GTEST_SKIP() << "no second file system at /dev/shm here";
  const std::string from = Path("MSG.RFC");
  const std::string to = other + "/MSG.RFC";
  ASSERT_EQ(WriteWholeFile(from, "newer"), 1);
  for (const bool targetExists : {false, true}) {
    if (targetExists) {
      ASSERT_EQ(WriteWholeFile(to, "older"), 1);
    }
    SetMoveSourceDeleteFailureForTests(EACCES);
    int error = 0;
    EXPECT_EQ(MoveFileAnywhere(from, to, true, &error), 0) << targetExists;
    EXPECT_EQ(error, kErrAccessDenied);
    SetMoveSourceDeleteFailureForTests(0);
    EXPECT_EQ(ReadAll(from), "newer");
    EXPECT_EQ(std::filesystem::exists(to), targetExists);
    if (targetExists) {
      EXPECT_EQ(ReadAll(to), "older");
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(other), {}), targetExists ? 1 : 0)
        << "a copy or a second name was left";
  }
  // And for real: a caller who may not change the source's directory
  // (a child that gives up root) is refused before anything is copied.
  ASSERT_EQ(WriteWholeFile(to, "older"), 1);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);  // the home is made for its owner alone
  ASSERT_EQ(mkdir(Path("LOCKED").c_str(), 0755), 0);
  const std::string locked = Path("LOCKED/MSG.RFC");
  ASSERT_EQ(WriteWholeFile(locked, "newer"), 1);
  ASSERT_EQ(chmod(locked.c_str(), 0644), 0);
  ASSERT_EQ(chmod(other.c_str(), 0777), 0);
  ASSERT_EQ(chmod(to.c_str(), 0666), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    if (access(locked.c_str(), R_OK) != 0 || access(other.c_str(), W_OK) != 0) _exit(4);
    int childError = 0;
    const int moved = MoveFileAnywhere(locked, to, true, &childError);
    _exit(moved ? 1 : childError == kErrAccessDenied ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: moved, 2: another error, 3: could not give up root, 4: cannot reach the files";
  EXPECT_EQ(ReadAll(to), "older");
  EXPECT_EQ(ReadAll(locked), "newer");

  int error = 0;
  ASSERT_EQ(MoveFileAnywhere(from, to, true, &error), 1) << error;
  EXPECT_EQ(ReadAll(to), "newer");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(other), {}), 1);
  std::filesystem::remove_all(other);
}

// A caller that may not read a file still meets the share state of those
// who hold it: a delete or rename learns it through a descriptor that can
// only write, and one that cannot open the file at all is refused rather
// than taking the file from under a holder it cannot see.
TEST_F(SharedFileTest, DeleteOfAFileTheCallerCannotReadHonoursItsHolders) {
  constexpr unsigned kNoHolder = ~0u;
  const struct {
    unsigned denied;
    unsigned holderShare;
    bool rename;
    int result, error;
  } cases[] = {
      {kR, kSR, false, 0, kErrSharingViolation},              // holder denies delete
      {kR, kSR, true, 0, kErrSharingViolation},               // ... and so rename
      {kR, kSR | kShareDelete, false, 1, kErrNone},           // holder allows delete
      {kR, kNoHolder, false, 1, kErrNone},                    // nobody holds it
      {kRW, kSR | kShareDelete, false, 0, kErrAccessDenied},  // share state unknown
      {kRW, kNoHolder, true, 0, kErrAccessDenied},
  };
  const std::string path = Path("00000007.REQ");
  for (const auto& c : cases) {
    ASSERT_EQ(WriteWholeFile(path, "queued"), 1);
    SharedFile holder;
    if (c.holderShare != kNoHolder) {
      ASSERT_EQ(OpenShared(path, kR, c.holderShare, Disposition::kOpenExisting, holder), 1);
    }
    SetOpenAccessDeniedForTests(c.denied);
    int error = -1;
    const int result = c.rename ? RenameSharedFile(path, path + ".ERR", false, &error)
                                : DeleteSharedFile(path, &error);
    SetOpenAccessDeniedForTests(0);
    EXPECT_EQ(result, c.result) << c.denied << "/" << c.holderShare << "/" << c.rename;
    EXPECT_EQ(error, c.error) << c.denied << "/" << c.holderShare << "/" << c.rename;
    EXPECT_EQ(std::filesystem::exists(path), c.result == 0);
    holder.Close();
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".ERR");
  }
}

// A new file renamed over the name by its holder, who shares nothing, in
// the instant after a delete or rename by name opened the old file: that
// delete or rename must meet the new file's share state, not act on the
// new file under the old one's.
SharedFile gReplacer;
std::atomic<int> gHolderReplacements{0};
void ReplaceByHolder(const std::string& path) {
  if (gHolderReplacements++ != 0) return;
  ASSERT_EQ(
      OpenShared(path + ".NEW", kAccessRead | kAccessWrite, 0, Disposition::kCreateNew, gReplacer),
      1);
  ASSERT_EQ(WriteShared(gReplacer, "newer", 5), 5);
  ASSERT_EQ(ReplaceWithHeldFile(gReplacer, path), 1);
}
constexpr auto ReplaceByHolderWhileDeleting = Meanwhile<ReplaceByHolder>;

TEST_F(SharedFileTest, DeleteOrRenameByNameMeetsAFileRenamedOverTheNameMeanwhile) {
  const std::string path = Path("SETTINGS.INI");
  for (const bool rename : {false, true}) {
    ASSERT_EQ(WriteWholeFile(path, "older"), 1);
    gHolderReplacements = 0;
    SetOpenSharedPauseForTests(ReplaceByHolderWhileDeleting);
    int error = 0;
    const int result = rename ? RenameSharedFile(path, path + ".BAK", true, &error)
                              : DeleteSharedFile(path, &error);
    SetOpenSharedPauseForTests(nullptr);
    EXPECT_EQ(result, 0) << rename;
    EXPECT_EQ(error, kErrSharingViolation) << rename;
    ASSERT_TRUE(gReplacer.IsOpen());
    struct stat named, held;
    ASSERT_EQ(stat(path.c_str(), &named), 0) << "the holder's file was taken: " << rename;
    ASSERT_EQ(fstat(gReplacer.Fd(), &held), 0);
    EXPECT_EQ(named.st_ino, held.st_ino);
    EXPECT_FALSE(std::filesystem::exists(path + ".BAK"));
    gReplacer.Close();
    std::filesystem::remove(path);
  }
}

// The size an open reports follows every write it can meet: another
// writer's where the open lets writers in, its own always.
TEST_F(SharedFileTest, SizeFollowsEveryWriteTheOpenCanMeet) {
  const std::string path = Path("00000009.REQ");
  ASSERT_EQ(WriteWholeFile(path, "12345"), 1);
  {
    SharedFile reader, writer;
    ASSERT_EQ(OpenShared(path, kR, kSRW, Disposition::kOpenExisting, reader), 1);
    EXPECT_EQ(SizeShared(reader), 5);
    ASSERT_EQ(OpenShared(path, kW, kSRW, Disposition::kOpenExisting, writer), 1);
    ASSERT_EQ(SeekShared(writer, 0, 2), 5);
    ASSERT_EQ(WriteShared(writer, "678", 3), 3);
    EXPECT_EQ(SizeShared(reader), 8);
  }
  SharedFile claim;
  ASSERT_EQ(OpenShared(path, kRW, kSR, Disposition::kOpenExisting, claim), 1);
  EXPECT_EQ(SizeShared(claim), 8);
  ASSERT_EQ(SeekShared(claim, 0, 2), 8);
  ASSERT_EQ(WriteShared(claim, "9", 1), 1);
  EXPECT_EQ(SizeShared(claim), 9);
  ASSERT_EQ(TruncateShared(claim, 2), 1);
  EXPECT_EQ(SizeShared(claim), 2);
  SharedFile fresh;
  ASSERT_EQ(OpenShared(Path("NEW.REQ"), kRW, 0, Disposition::kCreateNew, fresh), 1);
  EXPECT_EQ(SizeShared(fresh), 0);
}

// The time an open notes at admission is what the file has, and a write
// through a shared open, or through the holder itself, is seen at once.
TEST_F(SharedFileTest, ModifiedTimeFollowsEveryWriteTheOpenCanMeet) {
  const std::string path = Path("00000010.REQ");
  ASSERT_EQ(WriteWholeFile(path, "12345"), 1);
  const time_t old = time(nullptr) - 3600;
  ASSERT_EQ(SetFileTimes(path, old), 1);
  {
    SharedFile reader, writer;
    ASSERT_EQ(OpenShared(path, kR, kSRW, Disposition::kOpenExisting, reader), 1);
    EXPECT_EQ(ModifiedTimeShared(reader), old);
    ASSERT_EQ(OpenShared(path, kW, kSRW, Disposition::kOpenExisting, writer), 1);
    ASSERT_EQ(WriteShared(writer, "6", 1), 1);
    EXPECT_GT(ModifiedTimeShared(reader), old) << "others may write: asked anew";
  }
  ASSERT_EQ(SetFileTimes(path, old), 1);
  SharedFile claim;
  ASSERT_EQ(OpenShared(path, kRW, kSR, Disposition::kOpenExisting, claim), 1);
  EXPECT_EQ(ModifiedTimeShared(claim), old);
  ASSERT_EQ(WriteShared(claim, "9", 1), 1);
  EXPECT_GT(ModifiedTimeShared(claim), old);
  ASSERT_EQ(SetFileTimes(path, old), 1);
  ASSERT_EQ(OpenShared(path, kRW, kSR, Disposition::kOpenExisting, claim), 1);
  ASSERT_EQ(TruncateShared(claim, 0), 1);
  EXPECT_GT(ModifiedTimeShared(claim), old);
}

}  // namespace

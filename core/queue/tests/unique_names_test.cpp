// Unique names on real files: the UID.DAT sequence across restarts and
// kill -9 (each "process run" is a forked child, so the sequence starts
// fresh), queue files that are never visible half-written to a walker
// running beside the writer or after the writer died, segment names and
// their replacement, and the cleaning of temporaries left by dead writers.
#include "core/queue/unique_names.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/file_retry.h"
#include "core/queue/queue_claim.h"
#include "core/queue/queue_file.h"
#include "core/queue/queue_settings.h"
#include "core/queue/unique_names_testing.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"
#include "platform/shared_file_testing.h"

namespace {

namespace fs = std::filesystem;

class UniqueNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quor-unique-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home_ = pattern;
    setenv("QUOR_HOME", home_.c_str(), 1);
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary) << "[TOLVA]\r\n";
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    queue_ = home_ + "/Q/";
    fs::create_directories(queue_);
    uidPath_ = home_ + "/PRIVATE/UID.DAT";
    gQueueSettings.messageIDPrefix.clear();
  }
  void TearDown() override {
    SetUnnamedFilesMissingForTests(false);
    gQueueSettings.messageIDPrefix.clear();
    std::error_code ignored;
    fs::remove_all(home_, ignored);
    unsetenv("QUOR_HOME");
  }

  // Runs `body` in a forked child, a fresh "process run" of the sequence,
  // that reports 32-bit numbers through a pipe; the child ends with _exit(0)
  // or, with `kill9`, SIGKILL.
  std::vector<uint32_t> RunChild(const std::function<void(std::vector<uint32_t>&)>& body,
                                 bool kill9) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      ResetUniqueIdState();
      std::vector<uint32_t> out;
      body(out);
      ssize_t ignored = write(fds[1], out.data(), out.size() * sizeof(uint32_t));
      (void)ignored;
      close(fds[1]);
      if (kill9) raise(SIGKILL);
      _exit(0);
    }
    close(fds[1]);
    std::vector<uint32_t> values;
    uint32_t value;
    while (read(fds[0], &value, sizeof value) == sizeof value) values.push_back(value);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (kill9) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    return values;
  }

  uint32_t StoredId() {
    std::ifstream in(uidPath_, std::ios::binary);
    unsigned char b[4] = {};
    in.read(reinterpret_cast<char*>(b), 4);
    return b[0] | b[1] << 8 | b[2] << 16 | uint32_t{b[3]} << 24;
  }
  void StoreId(uint32_t v, size_t length = 4) {
    fs::create_directories(home_ + "/PRIVATE");
    const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 24)};
    std::ofstream(uidPath_, std::ios::binary).write(reinterpret_cast<const char*>(b), length);
  }

  std::vector<std::string> List(const std::string& pattern) {
    std::vector<FoundFile> found;
    FindFiles(queue_, pattern, found);
    std::vector<std::string> names;
    for (const FoundFile& f : found) names.push_back(f.name);
    return names;
  }

  std::string home_, queue_, uidPath_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The two ways a new queue file is made: unnamed and linked at the commit,
// and (where the file system has no unnamed files) under a temporary name.
struct MakingPath {
  const char* name;
  bool unnamedMissing;
};
constexpr MakingPath kMakingPaths[] = {{"unnamed", false}, {"temporary name", true}};

std::string Hex8(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "%08X", v);
  return text;
}

}  // namespace

TEST_F(UniqueNamesTest, StartContinuesAThousandAboveTheStoredValue) {
  StoreId(0x12345678);
  auto first = RunChild([](std::vector<uint32_t>& out) { out.push_back(NextUniqueId()); }, false);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], 0x12345678u + 1000);
  EXPECT_EQ(StoredId(), first[0]) << "reserved on disk before it was handed out";

  // A file of another length counts as absent: the sequence starts from the clock.
  StoreId(0x00000010, 3);
  uint32_t before = static_cast<uint32_t>(time(nullptr));
  auto fromClock =
      RunChild([](std::vector<uint32_t>& out) { out.push_back(NextUniqueId()); }, false);
  ASSERT_EQ(fromClock.size(), 1u);
  EXPECT_GE(fromClock[0], before);
  EXPECT_LE(fromClock[0], before + 5);
}

TEST_F(UniqueNamesTest, RestartNeverReusesANumber) {
  struct Run {
    bool save;   // SaveUniqueId at the end (an orderly stop)
    bool kill9;  // else the process dies without a word
  } runs[] = {{true, false}, {false, true}, {false, true}, {true, false}, {false, true}};
  uint32_t highest = 0;
  for (const Run& r : runs) {
    auto ids = RunChild(
        [&r](std::vector<uint32_t>& out) {
          for (int i = 0; i < 2500; ++i) out.push_back(NextUniqueId());
          if (r.save) SaveUniqueId();
        },
        r.kill9);
    ASSERT_EQ(ids.size(), 2500u);
    if (highest) {
      EXPECT_GT(ids.front(), highest) << "a number of an earlier run came again";
    }
    for (size_t i = 1; i < ids.size(); ++i) ASSERT_EQ(ids[i], ids[i - 1] + 1);
    highest = ids.back();
    if (r.save) {
      EXPECT_EQ(StoredId(), highest);
    }
  }
}

TEST_F(UniqueNamesTest, ThreadsGetDistinctNumbersAndReferencesWrap) {
  std::vector<std::vector<uint32_t>> perThread(4);
  std::vector<std::thread> threads;
  for (auto& ids : perThread)
    threads.emplace_back([&ids] {
      for (int i = 0; i < 1500; ++i) ids.push_back(NextUniqueId());
    });
  for (auto& t : threads) t.join();
  std::set<uint32_t> all;
  for (auto& ids : perThread) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), 6000u);

  uint8_t first = NextMessageReference();
  uint8_t last = first;
  for (int i = 0; i < 256; ++i) last = NextMessageReference();
  EXPECT_EQ(last, static_cast<uint8_t>(first + 256));
}

TEST_F(UniqueNamesTest, NewQueueFileAppearsOnlyWhenCommitted) {
  gQueueSettings.messageIDPrefix = "GW1-";
  for (const MakingPath& path : kMakingPaths) {
    SCOPED_TRACE(path.name);
    SetUnnamedFilesMissingForTests(path.unnamedMissing);
    std::string name;
    NewQueueFile file;
    ASSERT_EQ(CreateUniqueQueueFile(name, queue_, "req", file), 1);
    const std::string base = name.substr(queue_.size());
    EXPECT_EQ(base.rfind("GW1-", 0), 0u) << base;
    EXPECT_EQ(base.size(), strlen("GW1-") + 8 + strlen(".req"));
    EXPECT_FALSE(fs::exists(name));
    EXPECT_TRUE(List("*.REQ").empty());
    if (path.unnamedMissing) {
      ASSERT_EQ(List("*").size(), 1u);
      EXPECT_TRUE(IsQueueTemporaryName(List("*")[0]));

      // While it is written, nobody else may open the temporary.
      SharedFile reader;
      int error = 0;
      EXPECT_EQ(OpenShared(file.tempName, kAccessRead, kShareRead | kShareWrite | kShareDelete,
                           Disposition::kOpenExisting, reader, &error),
                0);
      EXPECT_EQ(error, kErrSharingViolation);
    } else {
      EXPECT_TRUE(List("*").empty()) << "nothing is in the directory before the commit";
      EXPECT_TRUE(file.tempName.empty());
    }

    const std::string text = "[SMS]\r\nPhoneNumber=1\r\nData=whole\r\n";
    size_t done = 0;
    ASSERT_EQ(WriteFileWithRetry(file.file, text.data(), text.size(), &done), 1);
    ASSERT_EQ(CommitQueueFile(file), 1);
    EXPECT_EQ(file.name, name);
    EXPECT_EQ(ReadAll(name), text);
    EXPECT_EQ(List("*"), std::vector<std::string>{base});
    ASSERT_EQ(unlink(name.c_str()), 0);
  }
}

// The committed file appears already held by its producer: an opener that
// meets it between the commit's link and the producer's close is turned
// away, as it is from a named temporary, and gets the whole file after.
TEST_F(UniqueNamesTest, CommittedFileIsHeldUntilTheProducerLetsGo) {
  SharedFile producer;
  ASSERT_EQ(CreateUnnamedShared(queue_, 0, producer), 1);
  EXPECT_TRUE(producer.Path().empty());
  ASSERT_EQ(WriteShared(producer, "whole", 5), 5);
  const std::string name = queue_ + "0000AAAA.req";
  int error = 0;
  ASSERT_EQ(LinkHeldFile(producer, name, &error), 1);
  EXPECT_EQ(producer.Path(), name);
  SharedFile reader;
  EXPECT_EQ(OpenShared(name, kAccessRead, kShareRead | kShareWrite | kShareDelete,
                       Disposition::kOpenExisting, reader, &error),
            0);
  EXPECT_EQ(error, kErrSharingViolation);
  EXPECT_EQ(DeleteSharedFile(name, &error), 0) << "nor may anyone delete it";
  EXPECT_EQ(error, kErrSharingViolation);

  // A second link never replaces, and a missing directory is told apart.
  SharedFile other;
  ASSERT_EQ(CreateUnnamedShared(queue_, 0, other), 1);
  EXPECT_EQ(LinkHeldFile(other, name, &error), 0);
  EXPECT_EQ(error, kErrFileExists);
  EXPECT_EQ(LinkHeldFile(other, queue_ + "gone/0000BBBB.req", &error), 0);
  EXPECT_EQ(error, kErrPathNotFound);
  EXPECT_EQ(CreateUnnamedShared(queue_ + "gone/", 0, reader, &error), 0);
  EXPECT_EQ(error, kErrPathNotFound);
  other.Close();
  EXPECT_EQ(List("*"), std::vector<std::string>{"0000AAAA.req"});

  producer.Close();
  EXPECT_EQ(ReadAll(name), "whole");
  EXPECT_EQ(OpenShared(name, kAccessRead, kShareRead, Disposition::kOpenExisting, reader), 1);
}

TEST_F(UniqueNamesTest, UniqueNamesSkipTakenNumbersAndMakeMissingDirectories) {
  for (const MakingPath& path : kMakingPaths) {
    SCOPED_TRACE(path.name);
    SetUnnamedFilesMissingForTests(path.unnamedMissing);
    uint32_t n = NextUniqueId();
    std::ofstream(queue_ + Hex8(n + 1) + ".req") << "taken";
    std::ofstream(queue_ + Hex8(n + 2) + ".req") << "taken";
    std::string name;
    NewQueueFile file;
    ASSERT_EQ(CreateUniqueQueueFile(name, queue_, "req", file), 1);
    ASSERT_EQ(CommitQueueFile(file), 1);
    EXPECT_EQ(file.name, queue_ + Hex8(n + 3) + ".req") << "taken names are passed over";
    EXPECT_EQ(ReadAll(queue_ + Hex8(n + 1) + ".req"), "taken");
    EXPECT_EQ(ReadAll(queue_ + Hex8(n + 2) + ".req"), "taken");
    EXPECT_EQ(List("*").size(), 3u);

    ASSERT_EQ(CreateUniqueQueueFile(name, queue_, "req", file), 1);
    AbandonQueueFile(file);
    EXPECT_EQ(List("*").size(), 3u) << "an abandoned file leaves nothing";
    for (const std::string& left : List("*")) fs::remove(queue_ + left);
  }
  SetUnnamedFilesMissingForTests(false);

  std::string name;
  const std::string deep = home_ + "/USERS/alice/Q/0000ABCD/";
  {
    NewQueueFile abandoned;
    ASSERT_EQ(CreateUniqueQueueFile(name, deep, "", abandoned), 1);
    EXPECT_EQ(name.find('.', deep.size()), std::string::npos) << "no dot without an extension";
  }
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(fs::is_empty(deep)) << "a destroyed, uncommitted file leaves nothing";

  SharedFile plain;
  ASSERT_EQ(CreateUniqueFile(name, home_ + "/PRIVATE/TEMP/", "tmp", plain), 1);
  EXPECT_TRUE(fs::exists(name)) << "content files are made under their name at once";
  EXPECT_EQ(name.size(), (home_ + "/PRIVATE/TEMP/").size() + 8 + 4);
  SharedFile second;
  EXPECT_EQ(
      OpenShared(name, kAccessRead, kShareRead | kShareWrite, Disposition::kOpenExisting, second),
      0);
}

// A walker removes an empty subdirectory that it found unused for a
// minute; several walkers that judged the old directory so may each remove
// it, also once a producer has made it again for its file.  The producer
// makes it again before each try; its message is never refused.
TEST_F(UniqueNamesTest, ProducerOutlastsWalkersRemovingItsEmptyDirectory) {
  const std::string dir = queue_ + "alice/";
  for (const MakingPath& path : kMakingPaths) {
    SCOPED_TRACE(path.name);
    SetUnnamedFilesMissingForTests(path.unnamedMissing);
    std::atomic<int> pendingRemovals{0};
    std::atomic<bool> stop{false};
    std::thread walkers([&] {
      while (!stop.load()) {
        if (pendingRemovals.load() > 0 && rmdir(dir.c_str()) == 0) --pendingRemovals;
      }
    });
    int written = 0;
    for (int i = 0; i < 200; ++i) {
      std::string name;
      pendingRemovals.store(3);
      if (WriteUniqueQueueFile(name, dir, "req", "[SMS]\r\nPhoneNumber=1\r\n")) {
        ++written;
        unlink(name.c_str());  // sent: the directory is empty again
      }
      pendingRemovals.store(3);
      NewQueueFile segment;
      if (CreateSarQueueFile(name, dir, "S", 1, 2, 1, "req", segment) && CommitQueueFile(segment)) {
        ++written;
        unlink(name.c_str());
      }
    }
    stop.store(true);
    walkers.join();
    EXPECT_EQ(written, 400);
  }
}

TEST_F(UniqueNamesTest, SegmentNamesAndReplacement) {
  gQueueSettings.messageIDPrefix = "P";
  struct Case {
    const char* sender;
    uint32_t reference, total, segment;
    const char* expected;
  } cases[] = {
      {"+49/170:1", 0xAB, 3, 1, "SAR-P+49!170!1-ab-3-1.req"},
      {"a?b*c|d\\e", 0x1F2, 300, 258, "SAR-Pa!b!c!d!e-1f2-44-2.req"},
      {"12345678901234567890123456789012345678901234567890EXTRA", 1, 2, 2,
       "SAR-P12345678901234567890123456789012345678901234567890-1-2-2.req"},
  };
  for (const Case& c : cases) {
    std::string name;
    NewQueueFile file;
    ASSERT_EQ(
        CreateSarQueueFile(name, queue_, c.sender, c.reference, c.total, c.segment, "req", file),
        1);
    EXPECT_EQ(name, queue_ + c.expected);
  }

  // A segment submitted again replaces the waiting one.
  for (const MakingPath& path : kMakingPaths) {
    SCOPED_TRACE(path.name);
    SetUnnamedFilesMissingForTests(path.unnamedMissing);
    std::string name;
    for (const char* text : {"first", "second"}) {
      NewQueueFile file;
      ASSERT_EQ(CreateSarQueueFile(name, queue_, "4711", 7, 2, 1, "req", file), 1);
      size_t done = 0;
      WriteFileWithRetry(file.file, text, strlen(text), &done);
      ASSERT_EQ(CommitQueueFile(file), 1);
    }
    EXPECT_EQ(ReadAll(name), "second");

    // ... but not while a worker holds it: the new copy is dropped whole.
    SharedFile worker;
    ASSERT_EQ(OpenShared(name, kAccessRead | kAccessWrite, kShareRead, Disposition::kOpenExisting,
                         worker),
              1);
    NewQueueFile third;
    ASSERT_EQ(CreateSarQueueFile(name, queue_, "4711", 7, 2, 1, "req", third), 1);
    size_t done = 0;
    WriteFileWithRetry(third.file, "third", 5, &done);
    EXPECT_EQ(CommitQueueFile(third), 0);
    worker.Close();
    EXPECT_EQ(ReadAll(name), "second");
    for (const std::string& left : List("*")) EXPECT_FALSE(IsQueueTemporaryName(left)) << left;
    ASSERT_EQ(unlink(name.c_str()), 0);
  }

  std::string text = "a/b:c";
  SanitizeSarName(text);
  EXPECT_EQ(text, "a!b!c");
}

// A file under a name its maker chose (a stored message) appears whole at
// its commit, in a directory made for it, and never in place of a file that
// took the name meanwhile: that commit fails and leaves nothing behind.
TEST_F(UniqueNamesTest, ANamedFileIsCommittedWholeAndNeverOverAnother) {
  for (const MakingPath& path : kMakingPaths) {
    SCOPED_TRACE(path.name);
    SetUnnamedFilesMissingForTests(path.unnamedMissing);
    const std::string dir = queue_ + (path.unnamedMissing ? "named/a/" : "unnamed/a/");
    const std::string name = dir + "3FA9C201.MMS";
    NewQueueFile first;
    ASSERT_EQ(CreateNamedQueueFile(name, first), 1);
    size_t done = 0;
    ASSERT_EQ(WriteFileWithRetry(first.file, "first", 5, &done), 1);
    EXPECT_FALSE(fs::exists(name));
    NewQueueFile second;
    ASSERT_EQ(CreateNamedQueueFile(name, second), 1);
    ASSERT_EQ(WriteFileWithRetry(second.file, "second", 6, &done), 1);
    ASSERT_EQ(CommitQueueFile(first), 1);
    EXPECT_EQ(first.name, name);
    EXPECT_EQ(CommitQueueFile(second), 0) << "the name was taken";
    EXPECT_EQ(ReadAll(name), "first");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir))
      left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"3FA9C201.MMS"});
    // The maker writing its own file again takes its place.
    NewQueueFile again;
    ASSERT_EQ(CreateNamedQueueFile(name, again, true), 1);
    ASSERT_EQ(WriteFileWithRetry(again.file, "again", 5, &done), 1);
    ASSERT_EQ(CommitQueueFile(again), 1);
    EXPECT_EQ(ReadAll(name), "again");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  }
}

// A walker beside a writer loads every file whole or not at all.
TEST_F(UniqueNamesTest, WalkerNeverLoadsAHalfWrittenFile) {
  constexpr int kFiles = 300;
  const std::string data(1500, 'd');
  for (const MakingPath& path : kMakingPaths) {
    SCOPED_TRACE(path.name);
    SetUnnamedFilesMissingForTests(path.unnamedMissing);
    std::atomic<int> writerDone{0};
    std::thread writer([&] {
      for (int i = 0; i < kFiles; ++i) {
        std::string name;
        NewQueueFile file;
        if (!CreateUniqueQueueFile(name, queue_, "req", file)) continue;
        // Three pieces with pauses, so that a walker meets files mid-write.
        const std::string pieces[] = {"[SMS]\r\nPhoneNumber=" + std::to_string(i) + "\r\n",
                                      "Data=" + data + "\r\n", "AcctInfo=END\r\n"};
        for (const std::string& piece : pieces) {
          size_t done = 0;
          WriteFileWithRetry(file.file, piece.data(), piece.size(), &done);
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        CommitQueueFile(file);
      }
      writerDone = 1;
    });

    int loaded = 0, broken = 0, heldTemporaries = 0;
    for (;;) {
      const bool last = writerDone.load();
      std::vector<FoundFile> found;
      FindFiles(queue_, "*", found);
      for (const FoundFile& f : found) {
        const std::string path = queue_ + f.name;
        if (IsQueueTemporaryName(f.name)) {
          // Temporaries are probed sharing everything, so that the probe
          // cannot hold up the writer's rename; the writer's own hold, from
          // its create to its rename, turns the probe away.
          SharedFile probe;
          int error = 0;
          if (!OpenShared(path, kAccessRead, kShareRead | kShareWrite | kShareDelete,
                          Disposition::kOpenExisting, probe, &error) &&
              error == kErrSharingViolation)
            ++heldTemporaries;
          continue;
        }
        if (!MatchFileName("*.REQ", f.name)) continue;
        QueueClaim claim;
        if (!claim.Open(path)) continue;  // met again in a later pass
        SmsQueueMessage msg;
        claim.Load(msg);
        if (strcmp(msg.AcctInfo, "END") != 0 || strlen(msg.Data) != data.size()) ++broken;
        ++loaded;
        claim.Complete();
      }
      if (last) break;
    }
    writer.join();
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(loaded, kFiles);
    std::string left;
    for (const std::string& n : List("*")) left += n + " ";
    EXPECT_EQ(left, "") << "files left in the queue";
    std::printf("walker met %d temporaries held by the writer\n", heldTemporaries);
  }
}

// A writer killed mid-write leaves nothing a walker can load: nothing at
// all from an unnamed file, else a temporary that no walker mask matches
// and that the stale-temporary sweep removes; a live writer's is kept.
TEST_F(UniqueNamesTest, KilledWriterLeavesNothingLoadable) {
  for (const MakingPath& path : kMakingPaths) {
    SCOPED_TRACE(path.name);
    SetUnnamedFilesMissingForTests(path.unnamedMissing);
    RunChild(
        [this](std::vector<uint32_t>&) {
          std::string name;
          NewQueueFile whole;
          CreateUniqueQueueFile(name, queue_, "req", whole);
          const std::string text = "[SMS]\r\nPhoneNumber=1\r\nData=whole\r\n";
          size_t done = 0;
          WriteFileWithRetry(whole.file, text.data(), text.size(), &done);
          CommitQueueFile(whole);
          NewQueueFile half;
          CreateUniqueQueueFile(name, queue_, "req", half);
          WriteFileWithRetry(half.file, "[SMS]\r\nPhoneNumber=2\r\nDa", 24, &done);
          raise(SIGKILL);  // no destructor, no commit
        },
        true);

    std::vector<std::string> queued = List("*.REQ");
    ASSERT_EQ(queued.size(), 1u);
    SharedFile file;
    ASSERT_EQ(
        OpenShared(queue_ + queued[0], kAccessRead, kShareRead, Disposition::kOpenExisting, file),
        1);
    SmsQueueMessage msg;
    LoadSMSMessage(file, msg);
    EXPECT_STREQ(msg.Data, "whole");
    file.Close();
    if (path.unnamedMissing) {
      ASSERT_EQ(List("*").size(), 2u) << "the dead writer's temporary";
    } else {
      ASSERT_EQ(List("*").size(), 1u) << "nothing of the dead writer";
    }

    std::string name;
    NewQueueFile live;
    ASSERT_EQ(CreateUniqueQueueFile(name, queue_ + "DELAYQ/20260102/0304/", "req", live), 1);
    if (path.unnamedMissing) {
      EXPECT_EQ(DeleteStaleQueueTemporaries(queue_, 3600), 0) << "too young";
      EXPECT_EQ(DeleteStaleQueueTemporaries(queue_, 0), 1) << "only the dead writer's";
      EXPECT_TRUE(fs::exists(live.tempName));
    } else {
      EXPECT_EQ(DeleteStaleQueueTemporaries(queue_, 0), 0);
      EXPECT_TRUE(fs::is_empty(queue_ + "DELAYQ/20260102/0304/"));
    }
    EXPECT_EQ(List("*.REQ"), queued);
    ASSERT_EQ(CommitQueueFile(live), 1);
    EXPECT_TRUE(fs::exists(name));
    fs::remove_all(queue_);
    fs::create_directories(queue_);
  }
}

// The stale-temporary sweep beside a busy producer, with no minimum age so
// that every temporary nobody holds is fair game: a producer holds its
// temporary from the create until it stands under its final name, so the
// sweep never takes a message that was about to be committed.
TEST_F(UniqueNamesTest, SweepBesideAProducerNeverTakesACommittingFile) {
  constexpr int kFiles = 2000;
  SetUnnamedFilesMissingForTests(true);  // only named temporaries are swept
  std::atomic<bool> writing{true};
  std::thread sweeper([&] {
    while (writing.load()) DeleteStaleQueueTemporaries(queue_, 0);
  });
  int committed = 0;
  for (int i = 0; i < kFiles; ++i) {
    std::string name;
    committed += WriteUniqueQueueFile(name, queue_, "req", "[SMS]\r\nPhoneNumber=1\r\n");
  }
  writing = false;
  sweeper.join();
  // The sweep may take a temporary in the instant after its create, before
  // the producer holds it; the producer then makes another.  It never takes
  // one with a message in it.
  EXPECT_EQ(committed, kFiles);
  EXPECT_EQ(List("*.REQ").size(), static_cast<size_t>(kFiles));
  EXPECT_TRUE(List("~*").empty());
}

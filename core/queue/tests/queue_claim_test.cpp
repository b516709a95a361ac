// The claim of a queued file: one holder at a time, a completed file gone
// for everyone, an emptied file when a reader refuses the delete, and files
// too large to be messages set aside rather than read, sent or deleted.
#include "core/queue/queue_claim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/queue/queue_scan.h"
#include "outside/halden/halden.h"
#include "testing/test_home.h"

namespace {

namespace fs = std::filesystem;

class QueueClaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("claim");
    ASSERT_FALSE(home_.empty());
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary) << "[TOLVA]\r\n";
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    queue_ = home_ + "/Q/";
    fs::create_directories(queue_);
  }
  void TearDown() override {
    RemoveTestHome(home_);
    unsetenv("QUOR_HOME");
  }

  std::string Put(const std::string& name, const std::string& text) {
    std::ofstream(queue_ + name, std::ios::binary) << text;
    return queue_ + name;
  }
  // A file of `size` bytes that starts as a queue file; the rest is a hole,
  // so even gigabytes cost no disk and no time to make.
  std::string PutSparse(const std::string& name, int64_t size) {
    const std::string path = Put(name, "[SMS]\r\nPhoneNumber=1\r\nData=x\r\n");
    EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
    return path;
  }
  std::vector<std::string> Walk() {
    std::vector<std::string> names;
    QueueScan scan;
    for (int more = QueueScanFirst(scan, queue_, kQueueScanEverySubdir, "*.REQ"); more;
         more = QueueScanNext(scan))
      names.push_back(scan.relativeName);
    return names;
  }

  std::string home_;
  std::string queue_;
};

TEST_F(QueueClaimTest, OneHolderAtATimeAndACompletedFileIsGoneForEveryone) {
  const std::string path = Put("00000001.REQ", "[SMS]\r\nPhoneNumber=4711\r\nData=hi\r\n");
  QueueClaim first;
  ASSERT_EQ(first.Open(path), 1);
  QueueClaim second;
  int error = 0;
  EXPECT_EQ(second.Open(path, &error), 0);
  EXPECT_EQ(error, kErrSharingViolation);
  SmsQueueMessage msg;
  ASSERT_EQ(first.Load(msg), 1);
  EXPECT_STREQ(msg.PhoneNumber, "4711");

  // Released without completing: the file stays for the next pass.
  first.Release();
  EXPECT_TRUE(fs::exists(path));
  ASSERT_EQ(second.Open(path), 1);
  ASSERT_EQ(second.Complete(), 1);
  EXPECT_FALSE(second.IsOpen());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(first.Open(path, &error), 0);
  EXPECT_EQ(error, kErrFileNotFound);
  EXPECT_EQ(first.Complete(), 0) << "nothing claimed, nothing done";
}

// A reader that denies delete sharing keeps the name alive; the emptied file
// is no message to whoever claims it next, who takes it away.
TEST_F(QueueClaimTest, RefusedDeleteEmptiesTheFileAndTheNextClaimTakesItAway) {
  const std::string path = Put("00000002.REQ", "[SMS]\r\nPhoneNumber=4711\r\n");
  SharedFile reader;
  ASSERT_EQ(
      OpenShared(path, kAccessRead, kShareRead | kShareWrite, Disposition::kOpenExisting, reader),
      1);
  QueueClaim claim;
  ASSERT_EQ(claim.Open(path), 1);
  SmsQueueMessage msg;
  ASSERT_EQ(claim.Load(msg), 1);
  ASSERT_EQ(claim.Complete(), 1);
  reader.Close();
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 0u);

  ASSERT_EQ(claim.Open(path), 1);
  EXPECT_EQ(claim.Load(msg), 0);
  EXPECT_STREQ(msg.PhoneNumber, "") << "no message, and no load error either";
  ASSERT_EQ(claim.Complete(), 1);
  EXPECT_FALSE(fs::exists(path));
}

// Above the cap a file is no message: it is refused as a load error without
// being read, and moved aside where no walk meets it and nothing deletes it.
TEST_F(QueueClaimTest, OversizedFilesAreSetAsideNeitherReadNorSentNorDeleted) {
  struct Case {
    const char* name;
    int64_t size;
    bool loads;
  } cases[] = {
      {"00000010.REQ", kMaxQueueFileSize, true},
      {"00000011.REQ", kMaxQueueFileSize + 1, false},
      {"00000012.REQ", int64_t{2} << 30, false},  // 2 GiB, read whole before
  };
  for (const Case& c : cases) {
    const std::string path = PutSparse(c.name, c.size);
    QueueClaim claim;
    ASSERT_EQ(claim.Open(path), 1) << c.name;
    SmsQueueMessage msg;
    EXPECT_EQ(claim.Load(msg), c.loads ? 1 : 0) << c.name;
    if (c.loads) {
      EXPECT_STREQ(msg.PhoneNumber, "1") << c.name;
      claim.Release();
      EXPECT_TRUE(fs::exists(path)) << c.name;
      continue;
    }
    EXPECT_STREQ(msg.PhoneNumber, kLoadErrorPhoneNumber) << c.name;
    EXPECT_STREQ(msg.SMSCRoute, kLoadErrorRoute) << c.name;
    EXPECT_EQ(claim.Path(), path + kOversizeQueueSuffix) << c.name;
    EXPECT_EQ(claim.Complete(), 0) << c.name << ": a load error is not done";
    EXPECT_FALSE(fs::exists(path)) << c.name;
    ASSERT_TRUE(fs::exists(path + kOversizeQueueSuffix)) << c.name;
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(path + kOversizeQueueSuffix)), c.size) << c.name;
  }
  EXPECT_EQ(Walk(), std::vector<std::string>{"00000010.REQ"});

  // A second oversized file of a name already set aside takes the next name;
  // the retry rewrite refuses such a file the same way, leaving it whole.
  const std::string again = PutSparse("00000011.REQ", kMaxQueueFileSize + 2);
  QueueClaim claim;
  ASSERT_EQ(claim.Open(again), 1);
  EXPECT_EQ(RewriteErrorDetail(claim.File(), 1, "SMPP - Host:2775", "busy"), 0);
  EXPECT_EQ(claim.Path(), again + ".1" + kOversizeQueueSuffix);
  claim.Release();
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(again + ".1" + kOversizeQueueSuffix)),
            kMaxQueueFileSize + 2);
  EXPECT_TRUE(fs::exists(again + kOversizeQueueSuffix));
}

// Threads racing for one file, as the transmitters of a link do: the note
// of a held claim must never let a second claim in beside it.
TEST_F(QueueClaimTest, RacingThreadsNeverHoldOneFileTogether) {
  const std::string path = Put("00000010.REQ", "[SMS]\r\nPhoneNumber=4711\r\n");
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> claims{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        QueueClaim claim;
        if (!claim.Open(path)) continue;
        if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
        claims.fetch_add(1);
        std::this_thread::yield();
        holders.fetch_sub(1);
        if (i % 2) claim.Release();  // else the destructor ends it
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(claims.load(), 0);
  QueueClaim last;
  EXPECT_EQ(last.Open(path), 1) << "every claim's note went with it";
}

// However a claim ends, the file is claimable at once by another thread.
TEST_F(QueueClaimTest, AFileIsClaimableAtOnceWhicheverWayItsClaimEnded) {
  const std::string path = Put("00000011.REQ", "[SMS]\r\nPhoneNumber=4711\r\n");
  const std::string other = Put("00000012.REQ", "[SMS]\r\nPhoneNumber=4712\r\n");
  struct Ending {
    const char* name;
    std::function<void(std::unique_ptr<QueueClaim>&)> end;
  };
  const Ending endings[] = {
      {"Release", [](std::unique_ptr<QueueClaim>& c) { c->Release(); }},
      {"destroyed", [](std::unique_ptr<QueueClaim>& c) { c.reset(); }},
      {"assigned over", [](std::unique_ptr<QueueClaim>& c) { *c = QueueClaim(); }},
      {"opened on another file",
       [&](std::unique_ptr<QueueClaim>& c) { ASSERT_EQ(c->Open(other), 1); }},
      {"moved away and the new owner destroyed",
       [](std::unique_ptr<QueueClaim>& c) { QueueClaim taken(std::move(*c)); }},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    auto claim = std::make_unique<QueueClaim>();
    ASSERT_EQ(claim->Open(path), 1);
    int error = 0;
    QueueClaim rival;
    EXPECT_EQ(rival.Open(path, &error), 0);
    EXPECT_EQ(error, kErrSharingViolation);
    ending.end(claim);
    int opened = 0;
    std::thread([&] {
      QueueClaim next;
      opened = next.Open(path, &error);
    }).join();
    EXPECT_EQ(opened, 1) << error;
  }
}

// The note refuses without looking at the disk (a file taken away under a
// held claim still reads as held), follows a claim that is moved, and goes
// with the claim that holds it, not with the one it was moved from.
TEST_F(QueueClaimTest, TheNoteOfAClaimFollowsItsMoveAndGoesWithIt) {
  const std::string path = Put("00000013.REQ", "[SMS]\r\nPhoneNumber=4711\r\n");
  auto from = std::make_unique<QueueClaim>();
  ASSERT_EQ(from->Open(path), 1);
  ASSERT_EQ(unlink(path.c_str()), 0);
  QueueClaim probe;
  int error = 0;
  EXPECT_EQ(probe.Open(path, &error), 0);
  EXPECT_EQ(error, kErrSharingViolation) << "refused by the note, the disk never asked";

  QueueClaim to(std::move(*from));
  EXPECT_FALSE(from->IsOpen());
  EXPECT_TRUE(to.IsOpen());
  from.reset();
  EXPECT_EQ(probe.Open(path, &error), 0);
  EXPECT_EQ(error, kErrSharingViolation) << "the moved-from claim left the note standing";

  to.Release();
  EXPECT_EQ(probe.Open(path, &error), 0);
  EXPECT_EQ(error, kErrFileNotFound) << "the note went with the claim";
}

// A name this process completed is known as done, so a walker of another
// thread still listing it need not open it; a claim that ended otherwise,
// an emptied file, a segment name (which comes back) and a name completed
// by nobody here are not, and a file put back under a done name is still
// claimable by an open.
TEST_F(QueueClaimTest, OnlyNamesThisProcessDeletedAreKnownAsCompleted) {
  const std::string text = "[SMS]\r\nPhoneNumber=4711\r\n";
  const std::string sent = Put("00000020.REQ", text);
  const std::string released = Put("00000021.REQ", text);
  const std::string segment = Put("SAR-4711-1a-2-1.REQ", text);
  const std::string emptied = Put("00000022.REQ", text);
  for (const std::string& path : {sent, released, segment}) {
    QueueClaim claim;
    ASSERT_EQ(claim.Open(path), 1);
    if (path == released)
      claim.Release();
    else
      EXPECT_EQ(claim.Complete(), 1);
  }
  {
    // A reader denying delete makes the claim empty the file instead.
    QueueClaim claim;
    ASSERT_EQ(claim.Open(emptied), 1);
    SharedFile reader;
    ASSERT_EQ(OpenShared(emptied, kAccessRead, kShareRead | kShareWrite, Disposition::kOpenExisting,
                         reader),
              1);
    EXPECT_EQ(claim.Complete(), 1);
    EXPECT_TRUE(fs::exists(emptied));
  }
  EXPECT_EQ(CompletedHereLately(sent), 1);
  EXPECT_EQ(CompletedHereLately(released), 0);
  EXPECT_EQ(CompletedHereLately(segment), 0) << "segment names come back";
  EXPECT_FALSE(fs::exists(segment));
  EXPECT_EQ(CompletedHereLately(emptied), 0);
  EXPECT_EQ(CompletedHereLately(queue_ + "00000023.REQ"), 0);
  // The memory only spares a walker's open; a claim still opens the name.
  Put("00000020.REQ", text);
  QueueClaim again;
  EXPECT_EQ(again.Open(sent), 1);
}

// The note goes in before the open; an open that fails takes it out again,
// so the name is claimable as soon as its file is there.
TEST_F(QueueClaimTest, AFailedOpenLeavesNoNoteAndTheNameIsClaimableLater) {
  const std::string path = queue_ + "00000030.REQ";
  QueueClaim claim;
  int error = 0;
  EXPECT_EQ(claim.Open(path, &error), 0);
  EXPECT_EQ(error, kErrFileNotFound);
  Put("00000030.REQ", "[SMS]\r\nPhoneNumber=4711\r\n");
  EXPECT_EQ(claim.Open(path, &error), 1) << error;
}

}  // namespace

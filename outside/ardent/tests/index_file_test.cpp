// Keyed index files: create, insert, find and replace; read-only opens;
// creating an index that exists keeps its records; several processes add
// to one index at once.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "outside/ardent/ardent.h"

namespace {

namespace fs = std::filesystem;

// Checks the keyed index calls against real files: one test walks an index through open, insert,
// find, replace and create, the other has forked processes fill one index together. Both add
// through AddEntry, which opens and closes the index around a single insert, and read back through
// a separate read-only handle. The fixture supplies a fresh temporary directory and base_, a path
// inside it that need not exist yet.
class IndexFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quor-index-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    base_ = dir_ + "/ID202401";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
  std::string base_;
};

// Starts zeroed, so the bytes after a copied text serve as its NUL and whole records can be
// compared with memcmp.
struct Record {
  char bytes[kIndexRecordSize] = {};
};

// The key field is bytes 0 to 255 and the data starts at 256. Neither copy is checked or adds a
// NUL, so a key may have at most 255 characters.
Record Entry(const std::string& key, const std::string& data) {
  Record r;
  std::memcpy(r.bytes, key.data(), key.size());
  std::memcpy(r.bytes + 256, data.data(), data.size());
  return r;
}

// The relay's way of adding: open, else create, close and open again.
int AddEntry(const std::string& base, const std::string& key, const std::string& data) {
  unsigned char handle[kArdentHandleSize];
  if (!IndexFileOpen(base.c_str(), handle, kHaldenReadWrite)) {
    // Two processes may both find no index and both come here; that loses nothing because creating
    // an index that exists keeps its records.
    if (!IndexFileCreate(base.c_str(), 512, 255, handle)) return 0;
    IndexFileClose(handle);
    if (!IndexFileOpen(base.c_str(), handle, kHaldenReadWrite)) return 0;
  }
  Record r = Entry(key, data);
  int result = IndexFileInsertRecord(handle, r.bytes);
  IndexFileClose(handle);
  return result;
}

TEST_F(IndexFileTest, RecordsAreFoundByExactKeyAndReplaced) {
  unsigned char handle[kArdentHandleSize];
  EXPECT_EQ(IndexFileOpen(base_.c_str(), handle, kHaldenRead), 0);  // does not exist yet
  EXPECT_FALSE(fs::exists(base_ + ".DTA"));

  ASSERT_EQ(AddEntry(base_, "remote-1", "local-1"), 1);
  ASSERT_EQ(AddEntry(base_, "Remote-1", "local-2"), 1);
  ASSERT_EQ(AddEntry(base_, "remote-1", "local-3"), 1);  // replaces
  // Fills bytes 0 to 254 and leaves byte 255 as the NUL, just before the data.
  ASSERT_EQ(AddEntry(base_, std::string(255, 'k'), "longest key"), 1);

  ASSERT_EQ(IndexFileOpen(base_.c_str(), handle, kHaldenRead), 1);
  Record found;
  ASSERT_EQ(IndexFileFindRecord(handle, "remote-1", found.bytes), 1);
  EXPECT_EQ(std::memcmp(found.bytes, Entry("remote-1", "local-3").bytes, kIndexRecordSize), 0);
  ASSERT_EQ(IndexFileFindRecord(handle, "Remote-1", found.bytes), 1);
  EXPECT_STREQ(found.bytes + 256, "local-2");
  EXPECT_EQ(IndexFileFindRecord(handle, std::string(255, 'k').c_str(), found.bytes), 1);
  EXPECT_EQ(IndexFileFindRecord(handle, "remote-2", found.bytes), 0);
  // Read access adds nothing; a key without its NUL in the key field neither.
  Record r = Entry("new", "x");
  EXPECT_EQ(IndexFileInsertRecord(handle, r.bytes), 0);
  IndexFileClose(handle);
  ASSERT_EQ(IndexFileOpen(base_.c_str(), handle, kHaldenReadWrite), 1);
  Record tooLong;
  std::memset(tooLong.bytes, 'z', 300);
  // The 300 bytes run past the 256-byte key field. The handle has write access here, so the
  // refusal comes from the key.
  EXPECT_EQ(IndexFileInsertRecord(handle, tooLong.bytes), 0);
  IndexFileClose(handle);
  EXPECT_EQ(IndexFileFindRecord(handle, "remote-1", found.bytes), 0);  // closed block

  // Creating it again keeps what is there.
  ASSERT_EQ(IndexFileCreate(base_.c_str(), 512, 255, handle), 1);
  EXPECT_EQ(IndexFileFindRecord(handle, "remote-1", found.bytes), 1);
  IndexFileClose(handle);
  EXPECT_EQ(IndexFileCreate(base_.c_str(), 512, 512, handle), 0);  // key as long as the record
}

TEST_F(IndexFileTest, SeveralProcessesAddToOneIndex) {
  constexpr int kProcesses = 3;
  constexpr int kEach = 20;
  pid_t children[kProcesses];
  for (int p = 0; p < kProcesses; ++p) {
    children[p] = fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {
      for (int i = 0; i < kEach; ++i) {
        // Keys run from 0/0 to 2/19, 60 in all with no repeats, so no process replaces another's
        // record.
        std::string key = std::to_string(p) + "/" + std::to_string(i);
        // _exit ends the child without TearDown, which would delete the directory the others still
        // use.
        if (!AddEntry(base_, key, "v" + key)) _exit(1);
      }
      _exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  unsigned char handle[kArdentHandleSize];
  ASSERT_EQ(IndexFileOpen(base_.c_str(), handle, kHaldenRead), 1);
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kEach; ++i) {
      std::string key = std::to_string(p) + "/" + std::to_string(i);
      Record found;
      ASSERT_EQ(IndexFileFindRecord(handle, key.c_str(), found.bytes), 1) << key;
      EXPECT_EQ(std::string(found.bytes + 256), "v" + key);
    }
  }
  IndexFileClose(handle);
}

}  // namespace

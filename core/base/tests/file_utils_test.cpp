// File utilities: the line reader's limits, wildcard existence tests that
// ignore case, copy-remainder, emptying, frozen file times and tree delete.
#include "core/base/file_utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/file_names.h"
#include "platform/shared_file.h"
#include "testing/test_home.h"

namespace {

// These tests run the file helpers on real files in a home directory that is made for each test
// and removed after it. Write puts bytes under that directory and returns the path, Open gives a
// shared read and write handle on it, and ReadAllLines joins the two to run the line reader to its
// end. Many checks depend on the file position, which belongs to the handle: two handles on one
// path move independently, and a freshly opened one starts at the beginning.
class FileUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("fileutils");
    ASSERT_FALSE(home_.empty());
  }
  void TearDown() override { RemoveTestHome(home_); }

  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = home_ + "/" + name;
    // EXPECT and not ASSERT, since ASSERT can be used only in functions that return void.
    EXPECT_EQ(WriteWholeFile(path, bytes), 1) << path;
    return path;
  }
  SharedFile Open(const std::string& path) {
    SharedFile file;
    // Sharing both ways is what lets a test hold two handles on the same file.
    EXPECT_EQ(OpenShared(path, kAccessRead | kAccessWrite, kShareRead | kShareWrite,
                         Disposition::kOpenAlways, file),
              1);
    return file;
  }
  // Every line ReadFileLine gives with a buffer of `size` bytes.
  std::vector<std::string> ReadAllLines(const std::string& bytes, size_t size) {
    SharedFile file = Open(Write("lines.txt", bytes));
    std::vector<std::string> lines;
    // One byte more than the reader is told about; it keeps its '#' unless the reader writes past
    // the end.
    std::vector<char> out(size + 1, '#');
    while (ReadFileLine(file, out.data(), size)) {
      EXPECT_LT(std::strlen(out.data()), size);
      lines.push_back(out.data());
      // Ends the loop if the reader never reports the end of the file.
      if (lines.size() > 100) break;
    }
    // The call that reports the end must also leave an empty string, not the previous line.
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[size], '#');  // nothing written past the buffer
    return lines;
  }

  std::string home_;
};

using Lines = std::vector<std::string>;

}  // namespace

TEST_F(FileUtilsTest, ReadFileLineSplitsAtEveryKindOfLineEnd) {
  struct Case {
    std::string bytes;
    size_t size;
    Lines expected;
  };
  // A lone CR or LF ends a line as CRLF does, but in CR CR LF the extra CR turns into a blank.
  // Leading 1A bytes are dropped. A buffer of size n takes n - 1 characters: with 9, "one two "
  // fills all 8 and the cut falls after its blank, while "abcdefghij" with 5 has no blank and is
  // cut every 4.
  const Case cases[] = {
      {"a\r\nb", 250, {"a", "b"}},
      {"a\nb\n", 250, {"a", "b"}},
      {"a\rb\r\n\r\nc", 250, {"a", "b", "", "c"}},
      {"a\r\r\nb", 250, {"a ", "b"}},
      {"\x1A\x1Ax\r\n", 250, {"x"}},
      {"", 250, {}},
      // Lines longer than the buffer come in pieces cut after a blank.
      {"one two three\r\n", 9, {"one two ", "three"}},
      {"abcdefghij", 5, {"abcd", "efgh", "ij"}},
      // A line end right at the limit is one line end, not an extra empty line.
      {"abcd\r\nef", 5, {"abcd", "ef"}},
      {"x\r\n", 2, {"x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadAllLines(c.bytes, c.size), c.expected) << c.bytes;
}

TEST_F(FileUtilsTest, ReadFileLineCapsLinesAt4095Bytes) {
  // The buffer of 8192 would hold the whole line, so the cut comes from the reader's own cap: 5000
  // is 4095 + 905.
  Lines lines = ReadAllLines(std::string(5000, 'x') + "\r\nlast", 8192);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), 4095u);
  EXPECT_EQ(lines[1].size(), 905u);
  EXPECT_EQ(lines[2], "last");
  char tiny[1] = {'#'};
  SharedFile file = Open(Write("t.txt", "abc\n"));
  // A buffer of one byte has room for the terminator alone, so the result is 0 although the file
  // has data.
  EXPECT_EQ(ReadFileLine(file, tiny, 1), 0);
  EXPECT_EQ(tiny[0], '\0');
}

TEST_F(FileUtilsTest, Utf8MarkIsSkippedOnlyWhenAllThreeBytesAreThere) {
  SharedFile withMark = Open(Write("bom.txt", "\xEF\xBB\xBFtext\r\n"));
  EXPECT_EQ(SkipUtf8Bom(withMark), 1);
  char line[64];
  ASSERT_EQ(ReadFileLine(withMark, line, sizeof line), 1);
  EXPECT_STREQ(line, "text");
  SharedFile two = Open(Write("two.txt", "\xEF\xBB"));
  EXPECT_EQ(SkipUtf8Bom(two), 0);
  // Moving by 0 from the current position returns that position. It must be back at 0, so that
  // bytes which are no mark are still read as text.
  EXPECT_EQ(SeekShared(two, 0, 1), 0);
  SharedFile plain = Open(Write("plain.txt", "abc"));
  EXPECT_EQ(SkipUtf8Bom(plain), 0);
  EXPECT_EQ(SeekShared(plain, 0, 1), 0);
}

TEST_F(FileUtilsTest, WildcardTestsIgnoreCaseAndTellFilesFromDirectories) {
  Write("Alpha.REQ", "1");
  Write("beta.req", "2");
  ASSERT_EQ(CreateDirectoryShared(home_ + "/gamma.req"), 1);
  Write("delta.txt", "3");
  const std::string d = home_ + "/";
  // The directory gamma.req matches the pattern too but is not counted as a file.
  EXPECT_EQ(CountMatchingFiles(d + "*.REQ"), 2);
  EXPECT_EQ(CountMatchingFiles(d + "*.r?q"), 2);
  EXPECT_EQ(CountMatchingFiles(d + "*.lck"), 0);
  // The same pattern gives different answers: the one match is a directory, which CheckFileExists
  // accepts and CheckPlainFileExists does not.
  EXPECT_EQ(CheckFileExists(d + "G*.REQ"), 1);
  EXPECT_EQ(CheckPlainFileExists(d + "G*.REQ"), 0);
  EXPECT_EQ(CheckPlainFileExists(d + "*.req"), 1);  // Alpha.REQ is listed first
  EXPECT_EQ(CheckFileExists(d + "ALPHA.req"), 1);
  EXPECT_EQ(CheckPlainFileExists(d + "GAMMA.REQ"), 0);
  EXPECT_EQ(CheckFileExists(d + "gamma.req"), 1);
  EXPECT_EQ(CheckFileExists(d + "missing.req"), 0);
  EXPECT_EQ(CheckFileExists(d + "nodir/*"), 0);
  EXPECT_EQ(CountMatchingFiles(d + "*"), 3);
}

TEST_F(FileUtilsTest, HeaderBlockEndsAfterTheFirstEmptyLine) {
  struct Case {
    std::string text;
    size_t length;
    std::string after;  // the text afterwards
  };
  // The length includes the empty line: 5 + 5 + 1 = 11 in the first case. A line holding just a
  // blank counts as empty, 6 + 3 = 9, and without an empty line the whole text is the header. In
  // the fourth case the lone CR is changed to LF in the caller's text.
  const Case cases[] = {
      {"A: 1\nB: 2\n\nbody", 11, "A: 1\nB: 2\n\nbody"},
      {"A: 1\r\n \r\nbody\r\n\r\n", 9, "A: 1\r\n \r\nbody\r\n\r\n"},
      {"A: 1\r\nB: 2", 10, "A: 1\r\nB: 2"},
      {"A: 1\n\rbody", 6, "A: 1\n\nbody"},
      {"\r\nbody", 2, "\r\nbody"},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    // The function may write into its argument, so it works on a copy and the case stays intact.
    std::string text = c.text;
    EXPECT_EQ(GetHeaderBlockLength(text.data()), c.length) << c.text;
    EXPECT_EQ(text, c.after);
  }
}

TEST_F(FileUtilsTest, CopyRemainderMovesTheTailAndCutsTheTarget) {
  // Deleting the second line in place: copy from the third line onto it.
  std::string path = Write("q.txt", "one\r\ntwo\r\nthree\r\n");
  SharedFile source = Open(path);
  SharedFile target = Open(path);
  // "one" and "two" take 5 bytes each with their CRLF, so the third line starts at 10 and goes to
  // 5. The target stays behind the source, so no byte is overwritten before it is read. The file
  // shrinks from 17 to 12 bytes.
  ASSERT_EQ(SeekShared(source, 10, 0), 10);
  ASSERT_EQ(SeekShared(target, 5, 0), 5);
  EXPECT_EQ(CopyFileRemainder(source, target), 1);
  std::string content;
  ASSERT_EQ(ReadWholeFile(path, content), 1);
  EXPECT_EQ(content, "one\r\nthree\r\n");

  std::string big(100000, 'b');
  SharedFile from = Open(Write("big.txt", big));
  // The target is twice as long as what is copied, so the old tail has to be cut off.
  SharedFile to = Open(Write("to.txt", std::string(200000, 't')));
  EXPECT_EQ(CopyFileRemainder(from, to), 1);
  ASSERT_EQ(ReadWholeFile(home_ + "/to.txt", content), 1);
  EXPECT_EQ(content, big);
}

TEST_F(FileUtilsTest, EmptiedQueueFileHasNothingLeftToSend) {
  std::string path = Write("m.req", "[SMS]\r\nPhoneNumber=1\r\n");
  SharedFile file = Open(path);
  // Moves off the start on purpose: the text written after the emptying must still begin at byte
  // 0, with no gap of 5 bytes before it.
  SeekShared(file, 5, 0);
  EXPECT_EQ(EmptyQueueFile(file), 1);
  EXPECT_EQ(SizeShared(file), 0);
  // CR and LF each become two characters, a backslash and a letter, so 4 characters are written as
  // 6.
  EXPECT_EQ(WriteEscapedString(file, "a\r\nb"), 6u);
  std::string content;
  ReadWholeFile(path, content);
  EXPECT_EQ(content, "a\\r\\nb");
  EXPECT_EQ(TruncateFileToZero(file), 1);
  EXPECT_EQ(GetFileSizeByName(path), 0);
}

TEST_F(FileUtilsTest, RewriteOfAFrozenFileKeepsItsAge) {
  std::string path = Write("old.req", "[SMS]\r\n");
  const time_t old = time(nullptr) - 3 * 3600;
  ASSERT_EQ(SetFileTimes(path, old), 1);
  time_t created = 0, modified = 0;
  {
    SharedFile file = Open(path);
    FrozenFileTimes frozen;
    ASSERT_EQ(FreezeFileTimes(file, frozen), 1);
    SeekShared(file, 0, 2);
    WriteShared(file, "[ErrorDetail]\r\nRetryCount=1\r\n", 29);
    EXPECT_EQ(RestoreFileTimes(frozen), 1);
    ASSERT_EQ(GetFileTimes(path, created, modified), 1);
    EXPECT_EQ(modified, old);
    EXPECT_EQ(RestoreFileTimes(frozen), 0);  // already done
  }
  {
    // A record that goes out of scope puts the time back itself.
    SharedFile file = Open(path);
    // Declared after file and so destroyed before it: the time is put back while the handle is
    // still open.
    FrozenFileTimes frozen;
    ASSERT_EQ(FreezeFileTimes(file, frozen), 1);
    WriteShared(file, "x", 1);
  }
  ASSERT_EQ(GetFileTimes(path, created, modified), 1);
  EXPECT_EQ(modified, old);
  // 7 bytes at first plus the 29 appended; the "x" went over the first byte and added nothing.
  EXPECT_EQ(GetFileSizeByName(path), 36);
}

TEST_F(FileUtilsTest, TreeDeleteRemovesNestedDirectoriesButNotDotOnesOrLinkedTrees) {
  const std::string root = home_ + "/BULKQ/JOB1";
  ASSERT_EQ(CreateDirectoriesShared(root + "/a/b/c"), 1);
  Write("BULKQ/JOB1/M1.REQ", "x");
  Write("BULKQ/JOB1/a/b/R0000001.BLK", "y");
  Write("BULKQ/JOB1/a/b/c/deep", "z");
  // A link inside the tree to a directory outside it goes as a link.
  ASSERT_EQ(CreateDirectoryShared(home_ + "/keep"), 1);
  Write("keep/precious", "p");
  ASSERT_EQ(symlink((home_ + "/keep").c_str(), (root + "/a/link").c_str()), 0);

  // Trailing slashes make no difference. The root itself goes too, but not its parent.
  DeleteDirectoryTree(root + "//");
  EXPECT_EQ(PathExists(root), 0);
  EXPECT_EQ(PathExists(home_ + "/keep/precious"), 1);
  EXPECT_EQ(PathExists(home_ + "/BULKQ"), 1);

  ASSERT_EQ(CreateDirectoriesShared(home_ + "/T/sub/.hidden"), 1);
  Write("T/sub/.hidden/f", "h");
  Write("T/sub/g", "g");
  DeleteDirectoryTree(home_ + "/T");
  // The dot directory keeps its content, and the directories above it stay with it, while the
  // plain file beside it is deleted.
  EXPECT_EQ(PathExists(home_ + "/T/sub/.hidden/f"), 1);
  EXPECT_EQ(PathExists(home_ + "/T/sub/g"), 0);
  DeleteDirectoryTree("");  // nothing happens
}

TEST_F(FileUtilsTest, ReceivedMmsDirectoryDefaultsBelowTheDataDirectory) {
  std::string dir = GetMMSInDir();
  EXPECT_EQ(dir, home_ + "/MMS-IN/");
  // Nothing in the test creates this directory, so asking for its name must have done so.
  EXPECT_EQ(IsDirectory(dir), 1);
}

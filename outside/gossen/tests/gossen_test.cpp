// gossen run as the services run it: the header file's path last, options
// before it; the exit code and the ".MMS" beside the header file say what
// it did, and a refused input leaves no output and no temporary behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/mms/mms_compile.h"
#include "platform/process.h"
#include "testing/test_home.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own home: header files go into "in", and "secret.txt" lies one level above
// it. A part path that climbs out therefore names a file that exists, so a refusal cannot be put
// down to a missing file.
class Gossen : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("gossen");
    // With an empty home the paths below would start at the root, as "/in/PARTS".
    ASSERT_FALSE(home_.empty());
    fs::create_directories(home_ + "/in/PARTS");
    // Five bytes, so `--max-bytes=4` is exceeded by exactly one.
    std::ofstream(home_ + "/in/PARTS/a.txt") << "hello";
    std::ofstream(home_ + "/secret.txt") << "not yours";
  }
  void TearDown() override { RemoveTestHome(home_); }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = home_ + "/in/" + name;
    // Binary mode keeps the CRLF line ends as given, and the temporary stream closes at the end of
    // the statement, so the file is complete before gossen reads it.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  int Run(std::vector<std::string> args, std::string* output = nullptr) {
    args.insert(args.begin(), std::string(QUOR_BIN_DIR) + "/gossen");
    std::string captured;
    // -1 is none of the exit codes 0, 1 and 2 that the tests expect, so a run that sets no code
    // cannot pass for a result.
    int exitCode = -1;
    EXPECT_EQ(RunProcessCapture(args, "", captured, 30000, &exitCode), 1);
    if (output != nullptr) *output = captured;
    return exitCode;
  }

  // Every file the run left in the header file's directory.
  std::vector<std::string> Listing() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home_ + "/in"))
      names.push_back(entry.path().filename().string());
    // Directory order is unspecified. Sorting goes by byte, upper case first: "PARTS", "msg1.MMS",
    // "msg1.hdr".
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string home_;
};

constexpr const char* kHeaders =
    "X-Mms-Message-Type: m-retrieve-conf\r\nX-Mms-Transaction-ID: T1\r\n";

TEST_F(Gossen, WritesTheUpperCaseMmsBesideTheHeaderFileAndNothingElse) {
  const std::string header =
      Write("msg1.hdr", std::string(kHeaders) + "X-Quormedia-Content-Location: PARTS\\a.txt\r\n");
  EXPECT_EQ(Run({"--max-parts=5", header}), 0);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"PARTS", "msg1.MMS", "msg1.hdr"}));
  // The program writes what the library builds.
  std::vector<unsigned char> expected;
  MmsHeaderFile file;
  std::string error;
  ASSERT_EQ(ReadMmsHeaderFile(header, 1 << 20, true, file, error), 1);
  ASSERT_EQ(BuildMmsPdu(file, home_ + "/in", {}, expected, error), 1) << error;
  std::ifstream in(home_ + "/in/msg1.MMS", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<unsigned char> written((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
  EXPECT_EQ(written, expected);
}

TEST_F(Gossen, RefusedInputsExitOneAndLeaveNoOutput) {
  struct Case {
    const char* what;
    std::string partLines;
    std::vector<std::string> options;
  };
  std::string manyParts;
  // Four parts against a limit of three.
  for (int i = 0; i < 4; ++i) manyParts += "X-Quormedia-Content-Location: PARTS/a.txt\r\n";
  // The second path goes down one directory and up two, so it ends at "secret.txt" although it
  // starts with a valid name.
  const std::vector<Case> cases = {
      {"a parent directory", "X-Quormedia-Content-Location: ..\\secret.txt\r\n", {}},
      {"a parent hidden inside", "X-Quormedia-Content-Location: PARTS\\..\\..\\secret.txt\r\n", {}},
      {"an absolute path", "X-Quormedia-Content-Location: " + home_ + "/secret.txt\r\n", {}},
      {"a drive", "X-Quormedia-Content-Location: C:\\secret.txt\r\n", {}},
      {"a missing part", "X-Quormedia-Content-Location: PARTS\\gone.jpg\r\n", {}},
      {"too many parts", manyParts, {"--max-parts=3"}},
      {"too many bytes", "X-Quormedia-Content-Location: PARTS\\a.txt\r\n", {"--max-bytes=4"}},
  };
  for (const Case& c : cases) {
    const std::string header = Write("bad.hdr", std::string(kHeaders) + c.partLines);
    std::vector<std::string> args = c.options;
    args.push_back(header);
    std::string output;
    EXPECT_EQ(Run(args, &output), 1) << c.what;
    EXPECT_NE(output.find("gossen: "), std::string::npos) << c.what << ": " << output;
    // The exact listing also catches a leftover temporary in "in", but does not look inside PARTS.
    EXPECT_EQ(Listing(), (std::vector<std::string>{"PARTS", "bad.hdr"})) << c.what;
  }
}

TEST_F(Gossen, ALinkOutOfTheDirectoryIsRefused) {
  // The part's path has no ".." in it; only where the link leads gives it away.
  fs::create_symlink(home_ + "/secret.txt", home_ + "/in/PARTS/link.txt");
  const std::string header = Write(
      "link.hdr", std::string(kHeaders) + "X-Quormedia-Content-Location: PARTS\\link.txt\r\n");
  EXPECT_EQ(Run({header}), 1);
  EXPECT_FALSE(fs::exists(home_ + "/in/link.MMS"));
}

TEST_F(Gossen, CommandLineMistakesExitTwo) {
  const std::string header = Write("ok.hdr", kHeaders);
  std::string output;
  EXPECT_EQ(Run({}, &output), 2);
  EXPECT_NE(output.find("usage: gossen"), std::string::npos);
  EXPECT_EQ(Run({"--verbose", header}, &output), 2);
  EXPECT_NE(output.find("unknown option \"--verbose\""), std::string::npos);
  // A count that does not parse makes `ReadOption` return false, so it ends like an unknown
  // option.
  EXPECT_EQ(Run({"--max-parts=x", header}), 2);
  EXPECT_FALSE(fs::exists(home_ + "/in/ok.MMS"));
  // The command line is well formed here and the compile fails, hence 1 and not 2.
  EXPECT_EQ(Run({home_ + "/in/none.hdr"}), 1);
}

TEST_F(Gossen, AnOlderOutputIsReplacedWhateverItsCase) {
  const std::string header = Write("old.HDR", kHeaders);
  // Where file names are case-sensitive, "old.mms" and "old.MMS" are two files, so writing the new
  // one does not by itself remove the old.
  std::ofstream(home_ + "/in/old.mms") << "stale";
  EXPECT_EQ(Run({header}), 0);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"PARTS", "old.HDR", "old.MMS"}));
  // "stale" is five bytes, so a larger file cannot be the old one renamed.
  EXPECT_GT(fs::file_size(home_ + "/in/old.MMS"), 5u);
}

}  // namespace

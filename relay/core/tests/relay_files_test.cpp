// New files under random names, segment files named by the low byte of
// their reference, the open that waits while another holds a file without
// sharing, the random numbers behind both, and the relay's directories.
#include "relay/core/relay_files.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/settings_keys.h"
#include "core/queue/sar_reference.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "relay/core/base62_digits.h"
#include "relay/core/push_channels.h"
#include "relay/core/relay_random.h"
#include "testing/test_home.h"

namespace {

// gtest owns the registered environment and deletes it itself, so the pointer is kept only to make
// the registration run before `main`.
const auto* const kHome =
    ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("relayfiles"));

std::string DataDir() {
  return HaldenDirectory(GetProgramDataDirectory);
}

// A path without a slash comes back whole: `rfind` gives `npos`, and adding 1 wraps it to 0.
std::string BaseName(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

// Lower-case hex digits are refused. The cast matters because `isdigit` has undefined behaviour
// for a negative `char`.
bool IsUpperHex8(const std::string& text) {
  if (text.size() != 8) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'A' || c > 'F')) return false;
  return true;
}

TEST(CreateRandomNameFile, NamesAreEightUpperHexDigitsAndTheExtensionAndNeverRepeat) {
  const std::string dir = DataDir() + "random/";
  std::set<std::string> names;
  for (int i = 0; i < 300; ++i) {
    std::string name;
    SharedFile file = CreateRandomNameFile(name, dir, "RFC");
    ASSERT_TRUE(file.IsOpen());
    // `rfind` with position 0 can match only at the start, so this is a "starts with" check.
    ASSERT_EQ(name.rfind(dir, 0), 0u) << name;
    const std::string base = BaseName(name);
    // Eight digits, the dot and three letters make 12. The assertion also guards the `substr(8)`
    // below, which throws on a shorter name.
    ASSERT_EQ(base.size(), 12u) << base;
    EXPECT_TRUE(IsUpperHex8(base.substr(0, 8))) << base;
    EXPECT_EQ(base.substr(8), ".RFC");
    names.insert(base);
  }
  EXPECT_EQ(names.size(), 300u);

  std::string bare;
  // The directory is passed without its final slash here. If the separator were not added, the
  // last path part would start with "random" and fail the hex check.
  SharedFile file = CreateRandomNameFile(bare, dir.substr(0, dir.size() - 1), "");
  ASSERT_TRUE(file.IsOpen());
  EXPECT_TRUE(IsUpperHex8(BaseName(bare))) << bare;  // no dot without an extension
}

TEST(CreateRandomNameFile, AMissingDirectoryTreeIsMadeAndTheFileHeldAgainstWriters) {
  const std::string dir = DataDir() + "deep/er/still/";
  std::string name;
  SharedFile file = CreateRandomNameFile(name, dir, "INI");
  ASSERT_TRUE(file.IsOpen());
  EXPECT_EQ(IsRegularFile(name), 1);
  // The result is the number of bytes written: nine characters plus CR LF give 11, and an empty
  // text gives 0.
  EXPECT_EQ(WriteText(file, "[Message]\r\n"), 11u);
  EXPECT_EQ(WriteText(file, ""), 0u);
  // Read sharing only: another writer is refused while the maker holds it.
  SharedFile other;
  int error = 0;
  EXPECT_EQ(OpenShared(name, kAccessWrite, kShareRead | kShareWrite, Disposition::kOpenExisting,
                       other, &error),
            0);
  EXPECT_EQ(error, kErrSharingViolation);
  SharedFile reader;
  // The reader has to offer write sharing as well, because the maker still has the file open for
  // writing.
  EXPECT_EQ(
      OpenShared(name, kAccessRead, kShareRead | kShareWrite, Disposition::kOpenExisting, reader),
      1);
}

TEST(CreateRandomNameFile, GivesUpWhereNoFileCanBeMade) {
  // A plain file stands where a parent directory would be needed, so no choice of random name can
  // succeed. The output name must then keep its old value.
  const std::string blocker = DataDir() + "not-a-dir";
  ASSERT_EQ(WriteWholeFile(blocker, "x"), 1);
  std::string name = "unchanged";
  SharedFile file = CreateRandomNameFile(name, blocker + "/sub", "MMS");
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(name, "unchanged");
}

// A segment's name carries its reference's low byte, as the one-byte
// concatenation header does; a reference drawn past 255 must not give a
// name that the chooser of free references cannot see as taken.
TEST(CreateSarSegmentFile, NamesTheSegmentByTheReferencesLowByteAsTheChooserReadsIt) {
  const std::string dir = DataDir() + "Q/MMSQ__/";
  // 300 is 0x12C, so the name carries 2c, followed by the segment count and the segment's own
  // number from 1. The colon and the slash of the recipient become "!" here, not the dash that
  // `ReplaceFileNameChars` puts in.
  const std::vector<std::string> names =
      WriteSmsFiles(dir, "+44:12/3", 300, {"[SMS]\r\n", "[SMS]\r\n"});
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], dir + "SAR-+44!12!3-2c-2-1.req");
  EXPECT_EQ(names[1], dir + "SAR-+44!12!3-2c-2-2.req");
  SarReference held;
  ASSERT_EQ(ChooseSarReference(dir, "+44:12/3", 0x2C, held), 1);
  EXPECT_EQ(held.reference, 0x2Du) << "the waiting segments hold 0x2c";
}

class CreateFileWaitBusyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = DataDir() + "busy.QTA";
    // 1464 bytes are 366 four-byte day slots, all zero.
    ASSERT_EQ(WriteWholeFile(path_, std::string(1464, '\0')), 1);
    ASSERT_EQ(OpenShared(path_, kAccessRead | kAccessWrite, 0, Disposition::kOpenExisting, held_),
              1);
  }
  std::string path_;
  SharedFile held_;  // another holder, sharing nothing
};

// The start tick is taken after the thread has started, so the wait may measure a little under 300
// ms; for that reason only the upper bound is checked. No fatal assertion may stand before `join`,
// since destroying a thread that was not joined ends the process.
TEST_F(CreateFileWaitBusyTest, WaitsForAHolderThatLetsGo) {
  std::thread release([this] {
    SleepMs(300);
    held_.Close();
  });
  const uint32_t start = GetTickCount32();
  SharedFile file = CreateFileWaitBusy(path_, kAccessRead | kAccessWrite, kShareRead,
                                       Disposition::kOpenAlways, 10000);
  const uint32_t waited = TicksSince(start);
  release.join();
  EXPECT_TRUE(file.IsOpen());
  EXPECT_LT(waited, 10000u) << "the open waited out its whole time-out";
}

TEST_F(CreateFileWaitBusyTest, AHolderThatKeepsTheFileMakesTheOpenFailAtItsTimeout) {
  // Offering full sharing does not help, because the holder shares nothing. The open gives up
  // after 300 ms and leaves the holder's handle open.
  SharedFile file = CreateFileWaitBusy(path_, kAccessRead, kShareRead | kShareWrite,
                                       Disposition::kOpenExisting, 300);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_TRUE(held_.IsOpen());
}

TEST_F(CreateFileWaitBusyTest, AFileThatCannotBeMadeFailsAtOnceAndAMissingDirectoryIsMade) {
  const std::string blocker = DataDir() + "plain-file";
  ASSERT_EQ(WriteWholeFile(blocker, "x"), 1);
  const uint32_t start = GetTickCount32();
  // A path that runs through a plain file is no sharing conflict, so waiting cannot cure it. The
  // 20-second time-out is long enough to show whether the call waited anyway.
  SharedFile none = CreateFileWaitBusy(blocker + "/sub/x.LOG", kAccessRead | kAccessWrite,
                                       kShareRead, Disposition::kOpenAlways, 20000);
  EXPECT_FALSE(none.IsOpen());
  EXPECT_LT(TicksSince(start), 20000u);
  SharedFile made =
      CreateFileWaitBusy(DataDir() + "USERS/acct/SMS-20261218.LOG", kAccessRead | kAccessWrite,
                         kShareRead, Disposition::kOpenAlways, 1000);
  EXPECT_TRUE(made.IsOpen());
}

// The dot is kept, so an extension survives the replacement.
TEST(ReplaceFileNameChars, EveryPathAndWildcardCharacterBecomesADash) {
  std::string text = "a?b*c:d/e\\f|g>h<i.j";
  ReplaceFileNameChars(text);
  EXPECT_EQ(text, "a-b-c-d-e-f-g-h-i.j");
}

TEST(RelayDirectories, DefaultsLieUnderTheDataDirectoryAndUnsafeUsersGetNone) {
  NameSettingsFiles();
  EXPECT_EQ(GetMmsSmsDataDir(), DataDir() + "MMSSMS/");
  EXPECT_EQ(IsDirectory(DataDir() + "MMSSMS"), 1);
  EXPECT_EQ(GetRelayUsersDir(), DataDir() + "USERS/");
  EXPECT_EQ(GetRelayUsersDir("alice"), DataDir() + "USERS/alice/");
  EXPECT_EQ(GetUserMmsQueueDir("alice"), DataDir() + "USERS/alice/MMSQ/");
  // Each of these names would lead out of the user's own directory or into a nested one. Callers
  // have to check for the empty result, since a file name appended to it would be a relative path.
  for (const char* bad : {"..", "../x", "a/b"}) {
    EXPECT_EQ(GetRelayUsersDir(bad), "") << bad;
    EXPECT_EQ(GetUserMmsQueueDir(bad), "") << bad;
  }
}

TEST(RelayRandom, AccessCodesStayBelowTenThousandAndValuesVary) {
  std::set<uint32_t> codes;
  std::set<uint32_t> words;
  // 2000 draws from 10000 codes give about 10000 * (1 - e^-0.2) = 1813 distinct ones, so the bound
  // of 1700 leaves room for chance. Repeats among 2000 random 32-bit words are very unlikely,
  // hence the much tighter 1990.
  for (int i = 0; i < 2000; ++i) {
    const uint32_t code = NextAccessCode();
    ASSERT_LT(code, 10000u);
    codes.insert(code);
    words.insert(NextRandom());
  }
  // A sequence a step function could make (the old LCG's "+3") would give
  // few distinct values here; random draws give nearly all distinct.
  EXPECT_GT(codes.size(), 1700u);
  EXPECT_GT(words.size(), 1990u);
}

}  // namespace

namespace {

// The digits run 0-9, then A-Z as 10 to 35, then a-z as 36 to 61, so case matters. Values outside
// 0 to 61 give '0' and a foreign character reads as 0, so a caller cannot tell bad input from a
// real zero.
TEST(Base62Digits, EveryValueRoundTripsAndOthersReadAsZero) {
  for (int value = 0; value < 62; ++value)
    EXPECT_EQ(Base62DigitValue(Base62DigitChar(value)), value) << value;
  EXPECT_EQ(Base62DigitChar(61), 'z');
  EXPECT_EQ(Base62DigitChar(62), '0');
  EXPECT_EQ(Base62DigitChar(-1), '0');
  EXPECT_EQ(Base62DigitValue('-'), 0);
  EXPECT_EQ(Base62DigitValue('Z'), 35);
}

}  // namespace

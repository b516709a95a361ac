// Stored passwords: the scrambling every program shares, the installation's
// key file, and PBKDF2 hashes checked against python3's hashlib.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/base/password_hash.h"
#include "core/base/password_scramble.h"
#include "outside/halden/halden.h"
#include "testing/peers.h"
#include "testing/run_command.h"
#include "testing/test_home.h"

namespace {

std::string ReadTextOf(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives each test its own directory with a TOLVA.INI in it, so keys made or broken by one test are
// not seen by the next.
class PasswordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("passwords");
    // An empty home_ would turn the path below into /TOLVA.INI at the root of the file system, so
    // setup stops first.
    ASSERT_FALSE(home_.empty());
    WriteIni("");
  }
  void TearDown() override { RemoveTestHome(home_); }
  // Replaces the whole file: text lands under a fresh [TOLVA] header and earlier settings are
  // gone. The unnamed stream is closed at the end of its statement, so the settings are on disk
  // before the file name is handed over.
  void WriteIni(const std::string& text) {
    std::ofstream(home_ + "/TOLVA.INI") << "[TOLVA]\r\n" << text;
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
  }
  std::string home_;
};

TEST_F(PasswordsTest, ScramblingGivesTheSharedLettersAndReadsThemBack) {
  struct Case {
    const char* key;
    const char* plain;
    const char* scrambled;
  } cases[] = {
      {"abcdefg", "A", "OU"},
      {"abcdefg", "Secret1", "PWMLKULKIUPWDK"},
      {"qwertyu", "pa ss~word!", "KVOZPYGULKPKIVMSNYLULW"},
      {"zzzzzzz", "\xc3\xa9", "BMCW"},  // UTF-8 bytes as they come
  };
  // Both directions are checked against fixed letters, because a round trip alone would still pass
  // if the scrambling changed and other programs could no longer read it. Every byte becomes two
  // letters: the 7 characters of "Secret1" give 14, and the two UTF-8 bytes of the last case give
  // 4.
  for (const Case& c : cases) {
    EXPECT_EQ(ScramblePassword(c.key, c.plain), c.scrambled) << c.plain;
    EXPECT_EQ(UnscramblePassword(c.key, c.scrambled), c.plain) << c.scrambled;
    EXPECT_EQ(LooksScrambled(c.scrambled), 1);
  }
  // Without a key nothing is converted in either direction; the password is not passed through in
  // plain form.
  EXPECT_EQ(ScramblePassword("", "x"), "");
  EXPECT_EQ(ScramblePassword("abcdefg", ""), "");
  EXPECT_EQ(UnscramblePassword("", "OU"), "");
  // A last unpaired letter is a pair with a low half of 0; letters outside
  // the ranges count as 0.
  EXPECT_EQ(UnscramblePassword("abcdefg", "O"), UnscramblePassword("abcdefg", "OK"));
  // 'K' is the second letter that stands for a low half of 0, so "Oa" reads the same as "OK".
  EXPECT_EQ(UnscramblePassword("abcdefg", "Oa"), UnscramblePassword("abcdefg", "OK"));
  // "OUX" fails for its odd length, "secret" has an even length but lower-case letters.
  EXPECT_EQ(LooksScrambled("OUX"), 0);
  EXPECT_EQ(LooksScrambled("secret"), 0);
  // Only 499 bytes are handled.
  EXPECT_EQ(ScramblePassword("abcdefg", std::string(600, 'x')).size(), 998u);
}

TEST_F(PasswordsTest, KeyIsMadeOnceWithGroupReadAccessAndKept) {
  // The directory is new, so this first call has to make the key file; the later call must read
  // the same one.
  const std::string key = GetPasswordKey();
  ASSERT_EQ(key.size(), 7u);
  for (char c : key) EXPECT_TRUE(c >= 'a' && c <= 'z') << key;
  const std::string path = home_ + "/PRIVATE/PASSWORD.KEY";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask removes the file type bits. 0640 lets the owner write and the group read, and gives
  // others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(GetPasswordKey(), key);
  // No leftovers of the making.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(home_ + "/PRIVATE")) {
    // rfind with position 0 tests for a prefix, so a temporary file named PASSWORD.KEY plus some
    // suffix would be counted too.
    files += e.path().filename().string().rfind("PASSWORD.KEY", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(files, 1);

  // Another file by setting; a broken one gives no key rather than a new one.
  WriteIni("PasswordKeyFile=" + home_ + "/own.key\r\n");
  // The newline after the seven letters is not part of the key.
  std::ofstream(home_ + "/own.key") << "qwertyu\n";
  EXPECT_EQ(GetPasswordKey(), "qwertyu");
  // Wrong twice over: upper case, and six letters instead of seven.
  std::ofstream(home_ + "/own.key") << "QWERTY";
  EXPECT_EQ(GetPasswordKey(), "");
  // The broken file must stay as it is, since overwriting it would lose whatever could still be
  // restored from it.
  EXPECT_EQ(ReadTextOf(home_ + "/own.key"), "QWERTY");
}

TEST_F(PasswordsTest, HashAgreesWithPythonHashlib) {
  if (!PythonModuleInstalled("hashlib")) SKIP_WITHOUT_PEER("python3");
  // Ours, checked by python.
  const std::string ours = HashPassword("pass word\xc3\xa9", 1234);
  ASSERT_EQ(ours.rfind("$pbkdf2-sha256$i=1234$", 0), 0u) << ours;
  // Splitting at '$' leaves an empty first part, so p[2] is "i=1234", p[3] the salt and p[4] the
  // key. The hash carries no '=' padding, which d() puts back: 22 characters get two, 43 get one.
  // Single quotes around the hash keep the shell from expanding its '$' signs.
  const std::string check =
      "python3 -c \"import hashlib,base64,sys\n"
      "p=sys.argv[1].split('$')\n"
      "d=lambda s: base64.b64decode(s+'='*(-len(s)%4))\n"
      "salt=d(p[3]); key=d(p[4])\n"
      "assert len(salt)==16 and len(key)==32\n"
      "print(hashlib.pbkdf2_hmac('sha256','pass word\\u00e9'.encode(),salt,int(p[2][2:]))==key)\" "
      "'" +
      ours + "'";
  EXPECT_EQ(RunCommand(check), "True\n");
  // Python's, checked by us.
  const std::string theirs = RunCommand(
      "python3 -c \"import hashlib,base64\n"
      "e=lambda b: base64.b64encode(b).decode().rstrip('=')\n"
      "salt=bytes(range(16))\n"
      "print('\\$pbkdf2-sha256\\$i=777\\$'+e(salt)+'\\$'+e(hashlib.pbkdf2_hmac('sha256',b'Secret1',"
      "salt,777)),end='')\"");
  ASSERT_EQ(theirs.rfind("$pbkdf2-sha256$i=777$", 0), 0u) << theirs;
  EXPECT_EQ(VerifyPasswordHash(theirs, "Secret1"), 1);
  EXPECT_EQ(VerifyPasswordHash(theirs, "secret1"), 0);
  EXPECT_EQ(VerifyPasswordHash(theirs, ""), 0);
}

TEST_F(PasswordsTest, MalformedHashesNeverMatch) {
  const std::string good = HashPassword("pw", 10);
  // Shows that the untouched hash matches, so the refusals below come from the damage and not from
  // a bad start.
  ASSERT_EQ(VerifyPasswordHash(good, "pw"), 1);
  // "$pbkdf2-sha256$" fills positions 0 to 14, so the search from 15 finds the '$' behind "i=10"
  // at 19 and the salt starts at 20. Its 16 bytes take 22 base64 characters.
  const size_t saltAt = good.find('$', 15) + 1;
  const std::string salt = good.substr(saltAt, 22);
  const std::string key = good.substr(good.rfind('$') + 1);
  // Salt and key are taken from the good hash, so a case fails for the part that was changed. The
  // last one is the password itself, which must not pass as a stored plain text.
  const std::string cases[] = {
      "$pbkdf2-sha256$i=0$" + salt + "$" + key,
      "$pbkdf2-sha256$i=99999999$" + salt + "$" + key,
      "$pbkdf2-sha256$i=10x$" + salt + "$" + key,
      "$pbkdf2-sha256$i=$" + salt + "$" + key,
      "$pbkdf2-sha256$n=10$" + salt + "$" + key,
      "$pbkdf2-sha256$i=10$" + salt + "$",
      "$pbkdf2-sha256$i=10$" + salt.substr(1) + "$" + key,
      "$pbkdf2-sha256$i=10$" + salt + "$" + key + "A",
      "$pbkdf2-sha256$i=10$" + salt + "$" + key.substr(0, 40) + "!!",
      "$pbkdf2-sha1$i=10$" + salt + "$" + key,
      "$pbkdf2-sha256$i=10",
      "pw",
  };
  for (const std::string& c : cases) EXPECT_EQ(VerifyPasswordHash(c, "pw"), 0) << c;
  EXPECT_EQ(HashPassword("pw", 0), "");
  EXPECT_NE(HashPassword("pw", 10), good);  // a fresh salt each time
  EXPECT_EQ(HashPassword("pw").rfind("$pbkdf2-sha256$i=600000$", 0), 0u);
}

}  // namespace

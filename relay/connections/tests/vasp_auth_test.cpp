// Basic and Digest towards an outbound connection: the lines an
// independent RFC 7616 check accepts, the challenge kept in DIGEST.INI and
// its count, which two workers (threads or processes) never share.
#include "relay/connections/vasp_auth.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/base64.h"
#include "outside/halden/halden.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/test_home.h"

namespace {

// Each test works in its own connection directory below a temporary home that is registered before
// the tests start. A challenge goes in through SaveDigestChallenge, BuildVASPAuthHeader turns it
// into a header line and raises the stored count, and the tests then check both the line and the
// file. Order matters: the builder answers 1 for Digest only while a challenge with a nonce is
// stored, and otherwise 0 with a Basic line. The cast keeps the concrete type, whose Home() the
// process test needs; the framework owns the object.
const auto* const kHome = static_cast<TestHomeEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("vaspauth")));
const std::string kVerifier = std::string(QUOR_TEST_DATA) + "/digest_verify.py";

// A connection directory of its own for each test.
std::string MakeConnection(const std::string& name) {
  const std::string path = GetDigestIniPath(name);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // Several cases reuse one name, so a challenge or count left by the case before must go, or the
  // next would start from it.
  std::filesystem::remove(path);
  return path;
}

std::string StoredKey(const std::string& path, const char* key) {
  char value[600] = "";
  IniFileGetProfileString(path.c_str(), kDigestSection, key, "<none>", value, sizeof value);
  return value;
}

std::string Verify(const std::string& line, const std::string& realm, const std::string& nonce) {
  // User, password and method must match what the tests pass to BuildVASPAuthHeader, or the hashes
  // differ. The quote inside the password is deliberate: it must reach the hash unchanged.
  // Trailing line ends are cut afterwards so that callers can compare the whole answer.
  std::string text = PythonOutput(kVerifier, {line, "vasp", "s3cr\"et", "POST", realm, nonce});
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The value of `name` in a built line, as the verifier would read it.
std::string LineParam(const std::string& line, const char* name) {
  std::string value;
  // The result is ignored because a missing parameter leaves the value empty, which a caller's
  // comparison then reports.
  GetAuthHeaderParam(line, name, value, 600);
  return value;
}

TEST(VaspAuth, WithoutAChallengeTheLineIsBasicAndNoFileIsMade) {
  const std::string path = MakeConnection("basic");
  // The request line is already there, to show that the builder appends to the text and does not
  // replace it.
  std::string head = "POST / HTTP/1.1\r\n";
  // The colon in the password is kept as it is: the encoded text is "vasp:pw:1", where only the
  // first colon separates user from password.
  EXPECT_EQ(BuildVASPAuthHeader(head, "basic", "vasp", "pw:1", "mm7"), 0);
  EXPECT_EQ(head, "POST / HTTP/1.1\r\nAuthorization: Basic " + Base64Encode("vasp:pw:1") + "\r\n");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(VaspAuth, ParametersAreFoundOnlyAsWholeNames) {
  // The rows cover a longer name that ends or begins with the wanted one, either kind of quote, a
  // name without "=", a quote that never closes (the rest is the value) and text without a scheme
  // word.
  const struct {
    const char* text;
    const char* name;
    bool found;
    const char* value;
  } cases[] = {
      {"Digest xrealm=\"a\", realm=\"b\"", "realm", true, "b"},
      {"Digest nonce=abc,qop=auth", "nonce", true, "abc"},
      {"Digest nonce=abc,qop=auth", "qop", true, "auth"},
      {"Digest REALM = 'x y', nonce=1", "realm", true, "x y"},
      {"Digest realm=\"\", nonce=1", "realm", true, ""},
      {"Digest realmy=1, realm", "realm", false, ""},
      {"Digest opaque=\"unterminated", "opaque", true, "unterminated"},
      {"realm=first", "realm", true, "first"},
  };
  for (const auto& c : cases) {
    // Filled beforehand so that the "realmy" row also proves that a failed search clears the
    // value.
    std::string value = "left over";
    EXPECT_EQ(GetAuthHeaderParam(c.text, c.name, value, 100), c.found) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  std::string cut;
  // The limit includes room for a terminator: 5 leaves four characters, "0123", and a cut value
  // still counts as found.
  EXPECT_TRUE(GetAuthHeaderParam("nonce=0123456789", "nonce", cut, 5));
  EXPECT_EQ(cut, "0123");
}

TEST(VaspAuth, DigestLinesPassAnIndependentCheckAndCountUp) {
  REQUIRE_PEER("python3");
  // withQop tells whether the line should carry a count and a cnonce. A list that contains "auth"
  // does so; a qop of unknown tokens only, as in the last row, is answered as if the challenge had
  // none.
  const struct {
    const char* challenge;
    bool proxy;
    const char* prefix;
    bool withQop;
  } cases[] = {
      {"Digest realm=\"mm7@peer\", nonce=\"n-1\", qop=\"auth,auth-int\"", false,
       "Authorization: Digest ", true},
      {"Digest realm=\"mm7@peer\", nonce=\"n-2\", opaque=\"op\", algorithm=MD5", false,
       "Authorization: Digest ", false},
      {"Digest realm=\"mm7@peer\", nonce=\"n-3\", qop=\"auth\"", true,
       "Proxy-Authorization: Digest ", true},
      {"Digest realm=\"mm7@peer\", nonce=\"n-4\", qop=\"vendor-token\"", false,
       "Authorization: Digest ", false},
  };
  for (const auto& c : cases) {
    const std::string path = MakeConnection("digest");
    ASSERT_EQ(SaveDigestChallenge("digest", c.proxy, c.challenge), 1) << c.challenge;
    // Saving a challenge stores no count; the first header built from it starts at 1.
    EXPECT_EQ(StoredKey(path, "nc"), "<none>");
    const std::string nonce = LineParam(c.challenge, "nonce");
    // Two headers from one stored challenge: the nonce stays the same, so the count has to rise.
    for (const char* expectedCount : {"00000001", "00000002"}) {
      std::string line;
      ASSERT_EQ(BuildVASPAuthHeader(line, "digest", "vasp", "s3cr\"et", "mm7"), 1);
      EXPECT_EQ(line.rfind(c.prefix, 0), 0u) << line;
      ASSERT_EQ(line.substr(line.size() - 2), "\r\n");
      // The verifier gets the bare header, so the line end is checked first and then removed.
      line.resize(line.size() - 2);
      // The builder puts the slash before the path: "mm7" becomes "/mm7".
      EXPECT_EQ(LineParam(line, "uri"), "/mm7");
      EXPECT_NE(line.find("opaque="), std::string::npos) << "opaque is always written";
      if (c.withQop) {
        EXPECT_EQ(Verify(line, "mm7@peer", nonce), std::string("ok ") + expectedCount) << line;
        const std::string cnonce = LineParam(line, "cnonce");
        EXPECT_EQ(cnonce.size(), 34u);
        EXPECT_EQ(cnonce.find_first_not_of("0123456789abcdef"), std::string::npos);
      } else {
        // Without qop the verifier has no count to report and answers "-" in its place.
        EXPECT_EQ(Verify(line, "mm7@peer", nonce), "ok -") << line;
        EXPECT_EQ(line.find("cnonce"), std::string::npos);
      }
    }
    // The stored count rises for each header built, even where the line itself does not carry it.
    EXPECT_EQ(StoredKey(path, "nc"), "2");
  }
}

TEST(VaspAuth, TheTenthRequestCountsInDecimal) {
  const std::string path = MakeConnection("tenth");
  ASSERT_EQ(SaveDigestChallenge("tenth", false, "Digest realm=r, nonce=n, qop=auth"), 1);
  // Sets the count by hand to just below two digits, which saves building nine headers first.
  ASSERT_NE(IniFileWriteProfileString(path.c_str(), kDigestSection, "nc", "9"), 0);
  std::string line;
  ASSERT_EQ(BuildVASPAuthHeader(line, "tenth", "u", "p", ""), 1);
  // The number is padded to eight decimal digits, so 10 is sent as 00000010 and not as 0000000a,
  // and is stored without padding.
  EXPECT_EQ(LineParam(line, "nc"), "00000010");
  EXPECT_EQ(LineParam(line, "uri"), "/");
  EXPECT_EQ(StoredKey(path, "nc"), "10");
}

TEST(VaspAuth, AChallengeWithoutNonceOrAnEmptyOneDropsTheFile) {
  const std::string path = MakeConnection("drop");
  ASSERT_EQ(SaveDigestChallenge("drop", true, "Digest realm=r, nonce=n, opaque=o"), 1);
  EXPECT_EQ(StoredKey(path, "ProxyAuth"), "Yes");
  // A fresh challenge replaces every field: no opaque, no proxy left over.
  ASSERT_EQ(SaveDigestChallenge("drop", false, "Digest realm=r2, nonce=n2"), 1);
  EXPECT_EQ(StoredKey(path, "opaque"), "<none>");
  EXPECT_EQ(StoredKey(path, "ProxyAuth"), "<none>");
  // A challenge without a nonce cannot be answered, so the call returns 0 and also removes the
  // older, still usable one.
  EXPECT_EQ(SaveDigestChallenge("drop", false, "Digest realm=r"), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  std::string line;
  // With the file gone, the same connection falls back to Basic.
  EXPECT_EQ(BuildVASPAuthHeader(line, "drop", "u", "p", "x"), 0);
  EXPECT_EQ(line.rfind("Authorization: Basic ", 0), 0u);
  // Stores a challenge again, so that the empty one below has a file to remove.
  ASSERT_EQ(SaveDigestChallenge("drop", false, "Digest realm=r, nonce=n"), 1);
  EXPECT_EQ(SaveDigestChallenge("drop", false, ""), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The counts `rounds` headers carried, appended to `counts`.
void BuildHeaders(const char* connection, int rounds, std::vector<std::string>& counts) {
  for (int i = 0; i < rounds; ++i) {
    std::string line;
    // Only Digest lines are counted. A fallback to Basic leaves the list short, which the callers'
    // size checks catch; no assertion is made here, since this also runs in a forked child.
    if (BuildVASPAuthHeader(line, connection, "u", "p", "mm7") == 1)
      counts.push_back(LineParam(line, "nc"));
  }
}

TEST(VaspAuth, TwoWorkerThreadsNeverSendTheSameCount) {
  const std::string path = MakeConnection("threads");
  ASSERT_EQ(SaveDigestChallenge("threads", false, "Digest realm=r, nonce=n, qop=auth"), 1);
  std::vector<std::string> first, second;
  // Each thread fills a list of its own, so the lists need no lock and the stored count is all
  // they contend for. They may be read only after both joins.
  std::thread a(BuildHeaders, "threads", 60, std::ref(first));
  std::thread b(BuildHeaders, "threads", 60, std::ref(second));
  a.join();
  b.join();
  // Checked before the set: a smaller set then means repeated counts and not failed builds.
  ASSERT_EQ(first.size() + second.size(), 120u);
  std::set<std::string> all(first.begin(), first.end());
  all.insert(second.begin(), second.end());
  EXPECT_EQ(all.size(), 120u) << "a count was sent twice";
  // The highest count equals the number of headers, so no increment was lost either.
  EXPECT_EQ(StoredKey(path, "nc"), "120");
}

TEST(VaspAuth, TwoProcessesNeverSendTheSameCount) {
  const std::string path = MakeConnection("procs");
  ASSERT_EQ(SaveDigestChallenge("procs", false, "Digest realm=r, nonce=n, qop=auth"), 1);
  // The child's memory is a copy, so its counts come back through a file.
  const std::string childFile = kHome->Home() + "/child-counts";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::vector<std::string> counts;
    BuildHeaders("procs", 40, counts);
    std::ofstream out(childFile);
    for (const std::string& count : counts) out << count << "\n";
    // Closed by hand because _exit runs no destructors and would lose buffered text.
    out.close();
    // _exit keeps the child from running the remaining tests and the parent's cleanup. The exit
    // code says whether all 40 headers were Digest.
    _exit(counts.size() == 40 ? 0 : 1);
  }
  std::vector<std::string> counts;
  BuildHeaders("procs", 40, counts);
  int status = 0;
  // The parent has built its own headers alongside the child; waiting here makes sure the child's
  // file is complete before it is read.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(childFile);
  for (std::string count; std::getline(in, count);) counts.push_back(count);
  ASSERT_EQ(counts.size(), 80u);
  EXPECT_EQ(std::set<std::string>(counts.begin(), counts.end()).size(), 80u)
      << "a count was sent by both processes";
  EXPECT_EQ(StoredKey(path, "nc"), "80");
}

}  // namespace

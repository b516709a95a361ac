// Handset profiles: the accept rule, the Accept header reader, UAProf
// documents as python3's xml.etree reads them and hostile ones, the
// User-Agent map, and the profile download's rule, cap and stored names.
#include "relay/content/handset_profiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "outside/halden/halden.h"
#include "platform/shared_file.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/run_command.h"
#include "testing/test_home.h"

namespace {

using Strings = std::vector<std::string>;

// Ends in a slash, so a fixture name is appended to it directly.
const std::string kData = std::string(QUOR_SOURCE_DIR) + "/relay/content/tests/data/";

// Opened in binary so that the bytes can be compared one for one with a stored download. A file
// that cannot be opened gives an empty string and no test failure.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(kData + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(HandsetProfiles, AcceptListRules) {
  struct Case {
    const char* type;
    Strings list;
    bool accepted;
  };
  const Case cases[] = {
      {"video/3gpp", {}, true},
      {"text/plain", {"image/jpeg"}, true},
      {"TEXT/PLAIN", {"image/jpeg"}, true},
      {"image/gif", {"image/jpeg"}, false},
      {"IMAGE/JPEG", {"image/jpeg"}, true},
      {"video/3gpp", {"*"}, true},
      {"video/3gpp", {"*/*"}, true},
      {"AUDIO/AMR", {"audio/*"}, true},
      {"audio", {"audio/*"}, false},
      {"image/png", {"audio/*", "image/jpeg"}, false},
      {"image/png", {"audio/amr", "image/*"}, true},
  };
  // The rule answers with an int, and 1 alone counts as accepted.
  for (const Case& c : cases)
    EXPECT_EQ(IsContentTypeAccepted(c.type, c.list) == 1, c.accepted) << c.type;
}

TEST(HandsetProfiles, AcceptHeadersGiveTheirTypesInOrderWithoutParameters) {
  struct Case {
    const char* request;
    Strings types;
  };
  // The second row folds its value over two lines; the continuation starts with blanks and still
  // belongs to Accept. The third has two Accept fields in different case, which add up in header
  // order. Blanks before ";" go with the parameters, and a type sent twice is listed twice.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nAccept: image/jpeg;q=0.5, image/gif\r\n\r\n",
       {"image/jpeg", "image/gif"}},
      {"GET / HTTP/1.1\r\nAccept: image/jpeg,\r\n  audio/amr\r\nHost: x\r\n\r\n",
       {"image/jpeg", "audio/amr"}},
      {"GET / HTTP/1.1\r\naccept: text/plain\r\nX: y\r\nACCEPT:application/smil ;level=1\r\n\r\n",
       {"text/plain", "application/smil"}},
      // Only the header block counts; the body may say anything.
      {"POST / HTTP/1.1\r\nHost: x\r\n\r\nAccept: image/png\r\n", {}},
      {"GET / HTTP/1.1\r\nAccept: image/gif, image/gif\r\n\r\n", {"image/gif", "image/gif"}},
      // A field is a name at a line start: one that only ends in "Accept:",
      // or the word inside another field's value, is not an Accept line.
      {"GET / HTTP/1.1\r\nX-Accept: image/png\r\nUser-Agent: a Accept: audio/amr\r\n"
       "Accept: image/gif\r\n\r\n",
       {"image/gif"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    Strings got;
    ParseAcceptHeaderToArray(c.request, got);
    EXPECT_EQ(got, c.types) << c.request;
  }
  Strings capped;
  // The last argument caps the number of types: with 2, "c/c" is dropped and the first two stay in
  // order.
  ParseAcceptHeaderToArray("GET / HTTP/1.0\r\nAccept: a/a, b/b, c/c\r\n\r\n", capped, 2);
  EXPECT_EQ(capped, (Strings{"a/a", "b/b"}));
}

// What python3's xml.etree reads of the fixture, as name=value lines.
std::vector<std::pair<std::string, std::string>> PythonReading(const std::string& fixture) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream lines(PythonOutput(kData + "read_profile.py", {kData + fixture}));
  for (std::string line; std::getline(lines, line);) {
    // Splitting at the first "=" leaves later ones in the value: "k=a=b" gives "k" and "a=b".
    // Lines without "=" are dropped.
    size_t eq = line.find('=');
    if (eq != std::string::npos) out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

// Keeps repeated names and the order of the reading, since a bag gives one line for each of its
// items. An absent name gives an empty list.
Strings ValuesNamed(const std::vector<std::pair<std::string, std::string>>& reading,
                    const std::string& name) {
  Strings values;
  for (const auto& [key, value] : reading)
    if (key == name) values.push_back(value);
  return values;
}

TEST(HandsetProfiles, ARealProfileReadsAsXmlEtreeReadsIt) {
  REQUIRE_PEER("python3");
  const std::string document = ReadFixture("handset_profile.rdf");
  const auto reading = PythonReading("handset_profile.rdf");
  ASSERT_FALSE(reading.empty());
  // A name the fixture lacks makes at(0) throw, which ends the test as a failure instead of
  // comparing against an empty string.
  auto size = [&](const std::string& name) { return ValuesNamed(reading, name).at(0); };
  auto text = [](uint32_t w, uint32_t h) { return std::to_string(w) + "x" + std::to_string(h); };

  HandsetCapabilities message;
  // With the flag true the image limit is the screen size; the same call with false, further down,
  // takes MmsMaxImageResolution instead.
  ReadHandsetCapabilities(document, ProfileVariant::kMessage, true, message);
  EXPECT_EQ(text(message.maxImageWidth, message.maxImageHeight), size("ScreenSize"));
  EXPECT_EQ(std::to_string(message.maxMessageSize), size("MmsMaxMessageSize"));
  EXPECT_EQ(message.colourCapable, size("ColorCapable") != "No");
  // The reader puts the MmsCcppAccept types first and those of DownloadableSoftwareSupport after
  // them, so the expected list is built in that order.
  Strings expected = ValuesNamed(reading, "MmsCcppAccept");
  for (const std::string& s : ValuesNamed(reading, "DownloadableSoftwareSupport"))
    expected.push_back(s);
  EXPECT_EQ(message.accept, expected);

  HandsetCapabilities scaled;
  ReadHandsetCapabilities(document, ProfileVariant::kMessage, false, scaled);
  EXPECT_EQ(text(scaled.maxImageWidth, scaled.maxImageHeight), size("MmsMaxImageResolution"));

  // The content-file variant appends to the request's types and reads no
  // message size.
  HandsetCapabilities content;
  content.accept = {"text/vnd.wap.wml"};
  // This variant reads CcppAccept where the message variant reads MmsCcppAccept. The type set
  // beforehand must stay in front of those taken from the profile.
  ReadHandsetCapabilities(document, ProfileVariant::kContentFile, true, content);
  expected = {"text/vnd.wap.wml"};
  for (const char* name : {"CcppAccept", "DownloadableSoftwareSupport"})
    for (const std::string& s : ValuesNamed(reading, name)) expected.push_back(s);
  EXPECT_EQ(content.accept, expected);
  EXPECT_EQ(content.maxMessageSize, 0u);
}

TEST(HandsetProfiles, HostileDocumentsAreReadAsBoundedTextAndExpandNothing) {
  HandsetCapabilities caps;
  ReadHandsetCapabilities(ReadFixture("hostile_profile.rdf"), ProfileVariant::kMessage, true, caps);
  // Entities stay as written, CDATA and nested tags are passed over.
  EXPECT_EQ(caps.accept, (Strings{"&e;", "&local;", "audio/amr", "text/html"}));
  // This is 2^32 - 1, the largest value a 32-bit size can hold.
  EXPECT_EQ(caps.maxMessageSize, 4294967295u);
  EXPECT_FALSE(caps.ImageSizeKnown());
  EXPECT_FALSE(caps.colourCapable);

  // A list of 1500 items, one of them 5000 characters long.
  std::string huge = "<MmsCcppAccept><rdf:Bag><rdf:li>" + std::string(5000, 'a') + "</rdf:li>";
  for (int i = 0; i < 1500; ++i) huge += "<rdf:li>t/" + std::to_string(i) + "</rdf:li>";
  huge += "</rdf:Bag></MmsCcppAccept>";
  // The same object is filled a second time on purpose of the check below: for the message variant
  // the list starts anew, so index 0 holds the long item and not the "&e;" left by the first
  // document.
  ReadHandsetCapabilities(huge, ProfileVariant::kMessage, true, caps);
  ASSERT_EQ(caps.accept.size(), kMaxAcceptEntries);
  EXPECT_EQ(caps.accept[0].size(), kMaxAcceptEntryLength);
  // The long item takes index 0, so "t/0" is at 1 and index 999 holds "t/998". The items after the
  // cap are dropped, and the long one is shortened rather than skipped.
  EXPECT_EQ(caps.accept[999], "t/998");

  // Cut anywhere, a document never reads past its end (ASan watches).
  const std::string real = ReadFixture("handset_profile.rdf");
  // Every seventh length is tried, starting with the empty document, so cuts fall inside tags,
  // names and values alike.
  for (size_t cut = 0; cut < real.size(); cut += 7) {
    std::unique_ptr<char[]> copy(new char[cut + 1]);
    std::memcpy(copy.get(), real.data(), cut);
    HandsetCapabilities part;
    // The copy has no terminating zero, so the reader has to go by the length of the view.
    ReadHandsetCapabilities(std::string_view(copy.get(), cut), ProfileVariant::kContentFile, true,
                            part);
  }
}

TEST(HandsetProfiles, ImageSizeElementsAndColourFlag) {
  struct Case {
    const char* document;
    bool scaleToScreen;
    uint32_t width, height;
  };
  // A value without both numbers, such as "176", does not count as a size, and the other element
  // is used. The same happens when the preferred element is absent: the fourth row asks for the
  // message resolution and gets the screen size. Element names and the "x" are matched in any
  // case, leading blanks are skipped, and the closing tag need not match. With neither element the
  // result is 0 by 0.
  const Case cases[] = {
      {"<ScreenSize>176x208</ScreenSize><MmsMaxImageResolution>640x480</x>", true, 176, 208},
      {"<ScreenSize>176x208</ScreenSize><MmsMaxImageResolution>640x480</x>", false, 640, 480},
      {"<ScreenSize>176</ScreenSize><MmsMaxImageResolution>640X480</x>", true, 640, 480},
      {"<screensize> 128x160</screensize>", false, 128, 160},
      {"<Other>1x1</Other>", true, 0, 0},
  };
  for (const Case& c : cases) {
    // Both start at 1 so that the zeros of the last row must have been written by the call.
    uint32_t w = 1;
    uint32_t h = 1;
    GetProfileImageResolution(c.document, c.scaleToScreen, &w, &h);
    EXPECT_EQ(w, c.width) << c.document;
    EXPECT_EQ(h, c.height) << c.document;
  }
  // Only "No", in any case, turns colour off; an unknown word such as "maybe" leaves it on.
  for (auto [value, colour] :
       {std::pair{"No", false}, {"no", false}, {"Yes", true}, {"maybe", true}}) {
    HandsetCapabilities caps;
    ReadHandsetCapabilities(std::string("<ColorCapable>") + value + "</ColorCapable>",
                            ProfileVariant::kMessage, true, caps);
    EXPECT_EQ(caps.colourCapable, colour) << value;
  }
  // A profile that says nothing about colour counts as a colour handset.
  HandsetCapabilities none;
  ReadHandsetCapabilities("<x/>", ProfileVariant::kMessage, true, none);
  EXPECT_TRUE(none.colourCapable);
}

// A namespace prefix and the case of the name are ignored. The prefix must lie inside the tag: in
// "</a>b:MmsCcppAccept" the ">" ends the tag before the colon is reached. A text that stops after
// "</" is no match.
TEST(HandsetProfiles, ClosingTagsWithAndWithoutNamespace) {
  EXPECT_EQ(IsClosingTag("</MmsCcppAccept>", "MmsCcppAccept"), 1);
  EXPECT_EQ(IsClosingTag("</prf:mmsccppaccept>", "MmsCcppAccept"), 1);
  EXPECT_EQ(IsClosingTag("</rdf:li>", "MmsCcppAccept"), 0);
  EXPECT_EQ(IsClosingTag("<MmsCcppAccept>", "MmsCcppAccept"), 0);
  EXPECT_EQ(IsClosingTag("</a>b:MmsCcppAccept", "MmsCcppAccept"), 0);
  EXPECT_EQ(IsClosingTag("</", "MmsCcppAccept"), 0);
  // "=" separates key from value in an INI line, so it is written as the four characters \x3D; "&"
  // needs no escape.
  EXPECT_EQ(EscapeProfileKey("http://x/p?a=1&b=2"), "http://x/p?a\\x3D1&b\\x3D2");
}

// Gives each test its own home and profile directory, with a Python web server that runs only if
// the test calls StartServer. The directory path ends in a slash, as file names are appended to it
// directly.
class ProfileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("uaprof");
    ASSERT_FALSE(home_.empty());
    dir_ = GetUaProfDirectory();
  }
  void TearDown() override {
    // The server serves from and logs into the test home, so it is stopped before that directory
    // is removed. This also runs for tests that started no server.
    StopPythonPeer(server_);
    RemoveTestHome(home_);
  }
  // A failed assertion leaves this helper only; the calling test is marked as failed but goes on.
  void Write(const std::string& path, const std::string& text) {
    ASSERT_EQ(WriteWholeFile(path, text), 1) << path;
  }
  // Must run before Url, which needs the port of the started server. Callers wrap it in
  // ASSERT_NO_FATAL_FAILURE because an assertion in here would not end the test itself. The served
  // directory and its file are put in place before the server starts.
  void StartServer() {
    REQUIRE_PEER("python3");
    log_ = home_ + "/requests.log";
    served_ = home_ + "/served/";
    std::filesystem::create_directories(served_);
    std::filesystem::copy_file(kData + "handset_profile.rdf", served_ + "handset_profile.rdf");
    ASSERT_NO_FATAL_FAILURE(StartPythonPeer(kData + "profile_server.py", {served_, log_}, server_));
  }
  std::string Url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(server_.port) + path;
  }
  // The server logs one line for each request. A log that does not exist yet counts as none.
  int Requests() const {
    std::ifstream in(log_);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  std::string home_;
  std::string dir_;
  std::string log_;
  std::string served_;
  PythonPeer server_;
};

TEST_F(ProfileFiles, UserAgentMapFindsTheFirstContainedKeyWhoseFileExists) {
  // Entries are tried in file order. "Nokia6600" fits the first agent, but missing.xml is never
  // written, so the search goes on to "Nokia". The Sony value leads out of the directory and the
  // Evil value names an INI file; neither is returned. "*gone" points to a file that does not
  // exist and does not keep "*default" from answering.
  Write(dir_ + kUaMapIniName,
        "[UAMap]\r\nNokia6600=missing.xml\r\nNokia=nokia.xml\r\nSony=../../MIREL.INI\r\n"
        "Evil=UAPROF.INI\r\n*gone=gone.xml\r\n*default=default.xml\r\n");
  Write(dir_ + "nokia.xml", "<n/>");
  Write(dir_ + "default.xml", "<d/>");
  // Written so that an INI file is present in the directory when the "Evil" agent is looked up.
  Write(dir_ + kUaProfIniName, "[LocalProfile]\r\n");
  EXPECT_EQ(GetUaProfFileForUserAgent("Mozilla NOKIA6600/2.0"), dir_ + "nokia.xml");
  EXPECT_EQ(GetUaProfFileForUserAgent("SonyEricssonK750i"), dir_ + "default.xml");
  EXPECT_EQ(GetUaProfFileForUserAgent("Evil/1.0"), dir_ + "default.xml");
  // Without the default file no entry is left that names an existing profile, and the answer is an
  // empty path.
  std::filesystem::remove(dir_ + "default.xml");
  EXPECT_EQ(GetUaProfFileForUserAgent("Samsung"), "");
}

TEST_F(ProfileFiles, DownloadsAreAdmittedByTheRuleAndStoredUnderHashedNames) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // The URL ends in the name of the map file. Storing under the URL's own file name would
  // overwrite the operator's map; the name made from the whole URL cannot meet it.
  const std::string url = Url("127.0.0.1", "/profiles/" + std::string(kUaMapIniName));
  Write(dir_ + "UAMAP.INI", "[UAMap]\r\nNokia=nokia.xml\r\n");
  // Loopback is no public address: refused while the rule is empty.
  EXPECT_EQ(GetLocalUaProfFile(url), "");
  // The refusal comes before any connection, so the server has seen nothing.
  EXPECT_EQ(Requests(), 0);

  ASSERT_EQ(MirelIniWriteProfileString("MIREL", kMirelUrlFetchAllowHostsKey, "127.0.0.1"), 1);
  // The served document is named like the operator's map.
  std::filesystem::copy_file(kData + "handset_profile.rdf", served_ + kUaMapIniName);
  const std::string path = GetLocalUaProfFile(url);
  EXPECT_EQ(path, dir_ + UaProfCacheName(url));
  EXPECT_EQ(path.substr(dir_.size(), 2), "UP");
  std::string stored;
  EXPECT_EQ(ReadWholeFile(path, stored), 1);
  EXPECT_EQ(stored, ReadFixture("handset_profile.rdf"));
  // The operator's map is untouched.
  std::string map;
  ASSERT_EQ(ReadWholeFile(dir_ + "UAMAP.INI", map), 1);
  EXPECT_EQ(map, "[UAMap]\r\nNokia=nokia.xml\r\n");

  // Found again in the cache, without a fetch.
  EXPECT_EQ(GetLocalUaProfFile(url), path);
  // One request for two calls: the second was answered from the stored copy.
  EXPECT_EQ(Requests(), 1);
  // A URL with "=" is recorded under its escaped key and found again.
  const std::string query = Url("127.0.0.1", "/p/handset_profile.rdf?v=2");
  const std::string second = GetLocalUaProfFile(query);
  EXPECT_NE(second, "");
  EXPECT_NE(second, path);
  EXPECT_EQ(GetLocalUaProfFile(query), second);
  EXPECT_EQ(Requests(), 2);
  char value[300] = "";
  // Reads the record behind the cache directly. The key is the escaped URL and the value is a bare
  // file name, relative to the profile directory.
  IniFileGetProfileString((dir_ + kUaProfIniName).c_str(), kLocalProfileSection,
                          EscapeProfileKey(query).c_str(), "", value, sizeof value);
  EXPECT_EQ(dir_ + value, second);
  // A copy that went is fetched again.
  std::filesystem::remove(second);
  // The record in the INI file is still there, but it counts only while its file exists. The name
  // depends on the URL, so the new copy gets the same path, and the total rises from 2 to 3.
  EXPECT_EQ(GetLocalUaProfFile(query), second);
  EXPECT_EQ(Requests(), 3);
}

TEST_F(ProfileFiles, RefusedUrlsAndOversizedBodiesStoreNothing) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_EQ(MirelIniWriteProfileString("MIREL", kMirelUrlFetchAllowHostsKey, "127.0.0.1"), 1);
  for (const std::string& url :
       {Url("127.0.0.1", "/big/profile.xml"), Url("127.0.0.1", "/none.xml"),
        std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/x.xml"),
        Url("127.0.0.1", "/a b.xml"), Url("127.0.0.2", "/handset_profile.rdf")})
    EXPECT_EQ(GetLocalUaProfFile(url), "") << url;
  EXPECT_EQ(Requests(), 2);  // the big one and the missing one
  // Cache names start with "UP", so finding none shows that the body over the cap left no partial
  // file either.
  for (const auto& entry : std::filesystem::directory_iterator(dir_))
    EXPECT_NE(entry.path().filename().string().substr(0, 2), "UP") << entry.path();
}

TEST_F(ProfileFiles, AProxyIsUsedOnlyForHostsTheRuleAdmits) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // The server is its own proxy: absolute-form request lines show the way.
  ASSERT_EQ(MirelIniWriteProfileString("MIREL", kUaProfProxyKey,
                                       ("127.0.0.1:" + std::to_string(server_.port)).c_str()),
            1);
  const std::string url =
      "http://localhost:" + std::to_string(server_.port) + "/handset_profile.rdf";
  // Setting a proxy does not widen the rule: the host of the URL is still refused, and the proxy
  // gets no request.
  EXPECT_EQ(GetLocalUaProfFile(url), "");
  EXPECT_EQ(Requests(), 0);
  // Lists the host name together with both loopback addresses, since "localhost" may resolve to
  // either.
  ASSERT_EQ(
      MirelIniWriteProfileString("MIREL", kMirelUrlFetchAllowHostsKey, "localhost,127.0.0.1,::1"),
      1);
  EXPECT_EQ(GetLocalUaProfFile(url), dir_ + UaProfCacheName(url));
  std::ifstream in(log_);
  std::string line;
  std::getline(in, line);
  // A direct request would carry just the path, "GET /handset_profile.rdf HTTP/1.1"; the full URL
  // in the request line proves that it went through the proxy.
  EXPECT_EQ(line, "GET " + url + " HTTP/1.1");
}

}  // namespace

// Extensions of content types: the built-in five, "MIRELTYPE.INI" for the
// relay only, then the MIME database (a table file of the test's own), and
// the shipped MIRELTYPE.INI naming what Debian's /etc/mime.types lacks.
#include "core/wsp/content_extensions.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/registry_testing.h"
#include "testing/test_home.h"

namespace {

// Runs the lookups in both directions against small files that the tests write into a home
// directory of their own. The sources disagree on purpose, so each expected value shows which one
// answered: audio/amr is ".amr" in the database but ".amr-ini" in the INI file. SetUp must point
// the database at the test's table before any lookup. The last test needs none of this and reads
// the shipped INI file from the source tree.
class ContentExtensions : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("extensions");
    // Ends SetUp at once when no directory was made; otherwise the paths below would start at the
    // root.
    ASSERT_FALSE(home_.empty());
    // The unnamed stream is destroyed at the end of the statement, which closes the file before a
    // lookup reads it.
    std::ofstream(home_ + "/mime.types") << "# test table\n"
                                            "audio/AMR\t\tamr AMR\n"
                                            "image/x-own\town own2\n"
                                            "text/plain\t\ttxt text\n"
                                            "image/x-none\n";
    // The image/jpeg line is a trap: the built-in table answers first, so ".never" must not come
    // back.
    std::ofstream(home_ + "/MIRELTYPE.INI") << "[MMS Content Types]\r\naudio/amr=.amr-ini\r\n"
                                               "image/jpeg=.never\r\n";
    SetMimeTypesPathForTests(home_ + "/mime.types");
  }
  void TearDown() override {
    SetMimeTypesPathForTests("");
    RemoveTestHome(home_);
  }
  std::string home_;
};

TEST_F(ContentExtensions, EachServiceAsksItsOwnSources) {
  struct Case {
    const char* type;
    const char* gateway;
    const char* relay;
  };
  const Case cases[] = {
      {"IMAGE/JPEG", ".jpg", ".jpg"},  // built in, the INI not read
      {"application/smil", ".smil", ".smil"},
      {"image/vnd.wap.wbmp", ".wbmp", ".wbmp"},
      {"audio/amr", ".amr", ".amr-ini"},  // the relay's INI before the database
      {"image/x-own", ".own", ".own"},    // the database only
      {"image/x-none", "", ""},           // listed without an extension
      {"video/x-unknown", "", ""},
      {"", "", ""},
  };
  const std::string ini = home_ + "/MIRELTYPE.INI";
  for (const Case& c : cases) {
    // The streamed type names the failing row, since all rows share these two lines.
    EXPECT_EQ(GetExtensionForMimeType(c.type), c.gateway) << c.type;
    EXPECT_EQ(GetExtensionForContentTypeIn(ini, c.type), c.relay) << c.type;
  }
  // A missing INI file counts as having no entry: the answer is the database's ".amr", not
  // ".amr-ini".
  EXPECT_EQ(GetExtensionForContentTypeIn(home_ + "/missing.ini", "audio/amr"), ".amr");
}

// Extension to type: built-ins first, then [Extensions], then the database.
TEST_F(ContentExtensions, ExtensionsFindTheirTypeInTheBuiltInsTheTableThenTheDatabase) {
  // The .gif line must lose to the built-in type, which ".GIF" also shows to be matched without
  // regard to case.
  std::ofstream(home_ + "/types.ini") << "[Extensions]\r\n.gif=image/x-never\r\n"
                                         ".amr=audio/amr\r\n.midi=audio/midi\r\n";
  const std::string ini = home_ + "/types.ini";
  struct Case {
    const char* extension;
    const char* type;
  };
  // "smil" and "midi" have no dot and are found in the built-ins and the table respectively, so
  // the dot must be added before both searches. ".own2" is the second extension on its database
  // line.
  const Case cases[] = {
      {".GIF", "image/gif"},
      {"smil", "application/smil"},
      {".amr", "audio/amr"},
      {"midi", "audio/midi"},
      {".own2", "image/x-own"},
      {".xyz", ""},
      {"", ""},
      {".", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FindContentTypeForExtensionIn(ini, c.extension), c.type) << c.extension;
  // The capitals show the source: the database spells the type audio/AMR, the table above
  // audio/amr.
  EXPECT_EQ(FindContentTypeForExtensionIn(home_ + "/missing.ini", ".amr"), "audio/AMR");
}

TEST(ShippedMirelTypeIni, NamesTheTypesTheSystemTableLacks) {
  // QUOR_SOURCE_DIR has to be defined by the build as the path of the source tree.
  const std::string shipped = std::string(QUOR_SOURCE_DIR) + "/core/wsp/MIRELTYPE.INI";
  struct Case {
    const char* type;
    const char* extension;
  };
  for (const Case& c :
       {Case{"audio/midi", ".mid"}, Case{"audio/amr", ".amr"}, Case{"video/3gpp", ".3gp"},
        Case{"audio/wav", ".wav"}, Case{"image/png", ".png"}})
    EXPECT_EQ(ReadMirelTypeValue(shipped, kMirelTypeContentTypesSection, c.type, 49), c.extension)
        << c.type;
  // The roles of the fields are swapped here: `type` holds the extension used as key and
  // `extension` the content type expected. Both .mid and .midi lead to audio/midi, while the other
  // section names only .mid for it.
  for (const Case& c :
       {Case{".mid", "audio/midi"}, Case{".midi", "audio/midi"}, Case{".amr", "audio/amr"},
        Case{".3gp", "video/3gpp"}, Case{".wav", "audio/wav"}, Case{".png", "image/png"}})
    EXPECT_EQ(ReadMirelTypeValue(shipped, kMirelTypeExtensionsSection, c.type, 150), c.extension)
        << c.type;
}

}  // namespace

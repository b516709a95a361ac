// The compiler family: the SI document and its variations byte for byte,
// the repairs and their log lines, the bounds, and every kind read back by
// libwbxml's wbxml2xml and tshark's wbxml dissector.
#include "gateway/wap/wbxml_compiler.h"

#include <gtest/gtest.h>

#include <string>

#include "gateway/wap/tests/wbxml_test_support.h"
#include "testing/peers.h"

namespace {

// WBXML version 1.2, public identifier 05 (SI 1.0), charset 6A (106, UTF-8) and an empty string
// table. It holds for the default settings only.
const Bytes kSiHeader = B({0x02, 0x05, 0x6A, 0x00});

TEST_F(WbxmlCompilerTest, TheServiceIndicationOfTheExample) {
  EXPECT_EQ(Compile(PushSICompile, "<si><indication href=\"http://www.ab\">Hi</indication></si>"),
            B({0x02, 0x05, 0x6A, 0x00, 0x45, 0xC6, 0x0D, 0x03, 0x61, 0x62, 0x00, 0x01, 0x03, 0x48,
               0x69, 0x00, 0x01, 0x01}));
}

// The created row shows the date packing: two digits to a byte, 20 02 10 01 10 30, behind C3 and
// the count 06. The seconds are left out because they are zero. The rows on self-closed items show
// the tag bits: 88 is item with attributes, 08 without, and neither has the 40 for content, so no
// END follows beyond that of the attribute list.
TEST_F(WbxmlCompilerTest, ServiceIndicationCases) {
  struct Case {
    const char* what;
    const char* xml;
    // Without the four header bytes, which are the same for each row and are put in front at the
    // comparison.
    Bytes body;  // behind the header
  } const cases[] = {
      {"an unknown action is 07",
       "<si><indication action=\"bogus\" href=\"x\">Hi</indication></si>",
       B({0x45, 0xC6, 0x07, 0x0B, 0x03, 'x', 0, 0x01, 0x03, 'H', 'i', 0, 0x01, 0x01})},
      {"actions by value", "<si><indication action=\"DELETE\" si-id=\"7\" class=\"c\"/></si>",
       B({0x45, 0x86, 0x09, 0x11, 0x03, '7', 0, 0x12, 0x03, 'c', 0, 0x01, 0x01})},
      {"created as opaque octets",
       "<si><indication created=\"2002-10-01T10:30:00Z\">x</indication></si>",
       B({0x45, 0xC6, 0x0A, 0xC3, 0x06, 0x20, 0x02, 0x10, 0x01, 0x10, 0x30, 0x01, 0x03, 'x', 0,
          0x01, 0x01})},
      {"a created value without digits leaves no attribute list",
       "<si><indication created=\"none\">x</indication></si>",
       B({0x45, 0x46, 0x03, 'x', 0, 0x01, 0x01})},
      {"self-closed items have no content bit and no END",
       "<si><info><item class=\"a\"/><item/></info></si>",
       B({0x45, 0x47, 0x88, 0x12, 0x03, 'a', 0, 0x01, 0x08, 0x01, 0x01})},
      {"an unknown element gives its text to its parent",
       "<si><indication><b>bold</b> text</indication></si>",
       B({0x45, 0x46, 0x03, 'b', 'o', 'l', 'd', 0, 0x03, ' ', 't', 'e', 'x', 't', 0, 0x01, 0x01})},
      {"a comment ends at its first >", "<si><indication><!-- a > b -->Hi</indication></si>",
       Bytes{0x45, 0x46, 0x03} + Str(" b -->Hi") + B({0, 0x01, 0x01})},
      {"a comment, a CDATA section and line breaks",
       "<si>\r\n <!-- note -->\r\n <indication><![CDATA[a&amp;[b]]]>\r\n </indication>\r\n</si>",
       B({0x45, 0x46, 0x03, 'a', 0, 0x02, 0x26, 0x03, '[', 'b', ']', 0, 0x01, 0x01})},
      {"the declaration's other content before the root is ignored",
       "<?xml version=\"1.0\"?><!DOCTYPE si><si/>", B({0x05})},
      {"text runs fold control bytes", "<si><indication>a\r\n\t b</indication></si>",
       B({0x45, 0x46, 0x03, 'a', ' ', 'b', 0, 0x01, 0x01})},
      {"href prefixes",
       "<si><indication href=\"https://www.x\"/><indication href=\"HTTPS://y\"/>"
       "<indication href=\"http://z\"/><indication href=\"ftp://w\"/></si>",
       B({0x45, 0x86, 0x0F, 0x03, 'x',  0,   0x01, 0x86, 0x0E, 0x03, 'y',
          0,    0x01, 0x86, 0x0C, 0x03, 'z', 0,    0x01, 0x86, 0x0B, 0x03,
          'f',  't',  'p',  ':',  '/',  '/', 'w',  0,    0x01, 0x01})},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Compile(PushSICompile, c.xml), kSiHeader + c.body) << c.what;
}

TEST_F(WbxmlCompilerTest, TheWapPushSettingsAreReadAtEveryCall) {
  const std::string xml = "<si><indication>\xC3\xA9</indication></si>";
  struct Case {
    const char* settings;
    Bytes header;
    Bytes text;
  } const cases[] = {
      {"WAPPushWBXMLVersion=1.3\r\n", B({0x03, 0x05, 0x6A, 0x00}), B({0xC3, 0xA9})},
      {"WAPPushWBXMLVersion=1\r\n", B({0x00, 0x05, 0x6A, 0x00}), B({0xC3, 0xA9})},
      {"WAPPushWBXMLVersion=0.9\r\n", B({0x02, 0x05, 0x6A, 0x00}), B({0xC3, 0xA9})},
      {"WAPPushUseUTF8=No\r\n", B({0x02, 0x05, 0x04, 0x00}), B({0xE9})},
      {"", B({0x02, 0x05, 0x6A, 0x00}), B({0xC3, 0xA9})},
  };
  for (const Case& c : cases) {
    // Written between two calls in the same process, so a value remembered from the row before
    // would fail the next one.
    Settings(c.settings);
    EXPECT_EQ(Compile(PushSICompile, xml),
              c.header + B({0x45, 0x46, 0x03}) + c.text + B({0, 0x01, 0x01}))
        << c.settings;
  }
}

TEST_F(WbxmlCompilerTest, TheDeclarationNamesTheInputCodePage) {
  // 0xE9 of Windows-1252, declared; the output is UTF-8.
  const std::string xml = "<?xml version=\"1.0\" encoding='windows-1252'?><sl href=\"\xE9\"/>";
  // The false says that the input is not UTF-8, and the declaration names its code page: E9 comes
  // out as C3 A9. The self-closed sl is 85, so the one 01 at the end belongs to its attribute
  // list.
  EXPECT_EQ(Compile(PushSLCompile, xml, false),
            B({0x02, 0x06, 0x6A, 0x00, 0x85, 0x08, 0x03, 0xC3, 0xA9, 0x00, 0x01}));
  // Declared UTF-8 makes the input UTF-8 whatever the caller says.
  EXPECT_EQ(Compile(PushSLCompile, "<?xml encoding=\"UTF-8\"?><sl href=\"\xC3\xA9\"/>", false),
            B({0x02, 0x06, 0x6A, 0x00, 0x85, 0x08, 0x03, 0xC3, 0xA9, 0x00, 0x01}));
}

TEST_F(WbxmlCompilerTest, ServiceLoadingAndCacheOperation) {
  // Attributes keep the order of the source. An action without a value is written as 06.
  EXPECT_EQ(Compile(PushSLCompile, "<sl action href=\"http://a\"/>"),
            B({0x02, 0x06, 0x6A, 0x00, 0x85, 0x06, 0x09, 0x03, 'a', 0x00, 0x01}));
  // With an end tag of its own the empty sl counts as having content: C5 instead of 85, and a
  // second 01 for the element.
  EXPECT_EQ(Compile(PushSLCompile, "<sl href=\"http://www.a\" action=\"cache\"></sl>"),
            B({0x02, 0x06, 0x6A, 0x00, 0xC5, 0x0A, 0x03, 'a', 0x00, 0x07, 0x01, 0x01}));
  EXPECT_EQ(Compile(PushCOCompile,
                    "<co><invalidate-object uri=\"https://www.a/b\"/>"
                    "<invalidate-service uri=\"x\"/></co>"),
            B({0x02, 0x07, 0x6A, 0x00, 0x45, 0x86, 0x09, 0x03, 'a',  '/',
               'b',  0x00, 0x01, 0x87, 0x05, 0x03, 'x',  0x00, 0x01, 0x01}));
}

// At the end of the input the open elements are closed from the inside out, with a log line for
// each, so the document stays complete.
TEST_F(WbxmlCompilerTest, RepairsCloseWhatIsOpenAndSaySo) {
  // No end tags at all.
  EXPECT_EQ(Compile(PushSICompile, "<si><indication>Hi"),
            kSiHeader + B({0x45, 0x46, 0x03, 'H', 'i', 0, 0x01, 0x01}));
  std::string log = DebugLogText();
  EXPECT_NE(log.find("PushSICompile:  Closing incomplete tag -- indication\r\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("PushSICompile:  Closing incomplete tag -- si\r\n"), std::string::npos);

  // The end tag of an element that is not open closes everything and ends
  // the document; its own END comes first.
  EXPECT_EQ(Compile(PushSICompile, "<si><indication><info>x</item>rest"),
            kSiHeader + B({0x45, 0x46, 0x47, 0x03, 'x', 0, 0x01, 0x01, 0x01, 0x01}));
  // Read again, since the first copy was taken before the second document was compiled.
  log = DebugLogText();
  EXPECT_NE(log.find("Closing incomplete tag -- info (did not expect item)"), std::string::npos);
  EXPECT_NE(log.find("Closing incomplete tag -- si (did not expect item)"), std::string::npos);
}

// A refusal is a return value of 0 with nothing in the output, not even the header. It covers
// another kind's root, an empty document and a root that differs only in case.
TEST_F(WbxmlCompilerTest, WithoutItsRootNothingIsWritten) {
  BoundedBuffer buffer(100);
  EXPECT_EQ(PushSICompile("<sl href=\"x\"/>", buffer.out(), true, true), 0u);
  EXPECT_EQ(buffer.out().size(), 0u);
  EXPECT_EQ(OTACompile("", buffer.out(), true, true), 0u);
  EXPECT_EQ(NokiaPoCCompile("<Characteristic/>", buffer.out(), true, true), 0u);
}

// The complete document has 18 bytes. The capacities stop it before the first byte, inside the
// header, in the middle and one byte short.
TEST_F(WbxmlCompilerTest, ADocumentThatDoesNotFitFailsAndSaysSo) {
  const std::string xml = "<si><indication href=\"http://www.ab\">Hi</indication></si>";
  for (size_t capacity : {0, 3, 10, 17}) {
    // Eight filler bytes lie behind the capacity. BoundedOutput is told only the capacity, so a
    // changed one shows a write past it.
    std::vector<unsigned char> storage(capacity + 8, 0xEE);
    BoundedOutput out(storage.data(), capacity);
    EXPECT_EQ(PushSICompile(xml.c_str(), out, true, true), 0u) << capacity;
    for (size_t i = capacity; i < storage.size(); ++i) ASSERT_EQ(storage[i], 0xEE) << capacity;
  }
  // 17 is the last capacity tried, one less than needed.
  EXPECT_NE(DebugLogText().find("does not fit in the 17 bytes of its output"), std::string::npos);
  EXPECT_EQ(Compile(PushSICompile, xml, true, 18).size(), 18u);  // exactly enough
}

// Long input is dropped, split or cut, depending on where it stands, and what follows it is still
// compiled.
TEST_F(WbxmlCompilerTest, LongNamesAndTextsHaveDefinedResults) {
  // An element name far beyond 79 characters is read whole: unknown here,
  // so dropped with its content kept, and its end tag matched to nothing.
  const std::string longName(300, 'q');
  EXPECT_EQ(Compile(PushSICompile, "<si><" + longName + ">x</" + longName + "></si>"),
            kSiHeader + B({0x45, 0x03, 'x', 0, 0x01}));
  // A text over 8191 bytes is written as consecutive runs.
  const std::string text(9000, 'a');
  // 9000 characters become runs of 8191 and 809, each with its own 03 and 00, so no text is lost.
  const Bytes long1 = Compile(PushSICompile, "<si>" + text + "</si>");
  EXPECT_EQ(long1, kSiHeader + B({0x45, 0x03}) + Str(text.substr(0, 8191)) + B({0, 0x03}) +
                       Str(text.substr(8191)) + B({0, 0x01}));
  // An attribute value over 8192 characters is cut there, its rest skipped.
  const std::string value(9000, 'v');
  // 8192 characters are kept and 808 skipped. The class attribute behind them shows that reading
  // goes on at the right place.
  EXPECT_EQ(Compile(PushSICompile, "<si><indication si-id=\"" + value + "\" class=\"c\"/></si>"),
            kSiHeader + B({0x45, 0x86, 0x11, 0x03}) + Str(value.substr(0, 8192)) +
                B({0, 0x12, 0x03, 'c', 0, 0x01, 0x01}));
}

// A value token counts only under its own name: GPRS is 49 for BEARER but inline text for PROXY.
// An unknown parameter name is written as text behind 10, and a VALUE without a NAME stands alone
// behind 11. An unknown TYPE gets the same 06 as ADDRESS.
TEST_F(WbxmlCompilerTest, OtaSettingsAndPushToTalk) {
  EXPECT_EQ(Compile(OTACompile,
                    "<CHARACTERISTIC-LIST><CHARACTERISTIC TYPE=\"ADDRESS\">"
                    "<PARM NAME=\"BEARER\" VALUE=\"GPRS\"/><PARM NAME=\"PROXY\" VALUE=\"GPRS\"/>"
                    "<PARM NAME=\"Other\" VALUE=\"v\"/><PARM VALUE=\"AUTO\"/></CHARACTERISTIC>"
                    "<CHARACTERISTIC TYPE=\"bogus\"/></CHARACTERISTIC-LIST>"),
            B({0x01, 0x01, 0x6A, 0x00, 0x45, 0xC6, 0x06, 0x01, 0x87, 0x12, 0x49, 0x01, 0x87,
               0x13, 0x11, 0x03, 'G',  'P',  'R',  'S',  0,    0x01, 0x87, 0x10, 0x03, 'O',
               't',  'h',  'e',  'r',  0,    0x11, 0x03, 'v',  0,    0x01, 0x87, 0x11, 0x03,
               'A',  'U',  'T',  'O',  0,    0x01, 0x01, 0x86, 0x06, 0x01, 0x01}));
  // Push-to-talk has no stop name: text behind the root is compiled too.
  EXPECT_EQ(
      Compile(NokiaPoCCompile,
              "<characteristic type=\"x\"><parm name=\"a\" value=\"b\"/></characteristic>tail"),
      B({0x01, 0x01, 0x6A, 0x00, 0xCF, 0x10, 0x03, 'x',  0,   0x01, 0x8E, 0x0F, 0x03, 'a',
         0,    0x11, 0x03, 'b',  0,    0x01, 0x01, 0x03, 't', 'a',  'i',  'l',  0}));
}

// --- Independent decoders ---------------------------------------------------------------

struct RoundTrip {
  WbxmlCompiler compiler;
  const char* language;  // for wbxml2xml, "" by the public identifier
  const char* xml;       // as wbxml2xml writes it back
};

// The decoder's output is compared as text, so attribute order, self-closed forms and the absence
// of line breaks have to be just as wbxml2xml writes them. OTA is named because its public
// identifier is 01, which means unknown and does not tell the decoder the language.
const RoundTrip kRoundTrips[] = {
    {PushSICompile, "",
     "<si><indication href=\"http://www.example.com/a?b=1\" si-id=\"id-1\" action=\"signal-high\" "
     "created=\"2002-10-01T10:30:00Z\" si-expires=\"2002-10-02T00:00:00Z\">Hello "
     "world</indication><info><item class=\"c\">text</item></info></si>"},
    {PushSLCompile, "", "<sl href=\"https://www.example.com/x\" action=\"execute-high\"/>"},
    {PushCOCompile, "",
     "<co><invalidate-object uri=\"http://www.example.com/a\"/><invalidate-service "
     "uri=\"https://b.example.com/\"/></co>"},
    {OTACompile, "OTA",
     "<CHARACTERISTIC-LIST><CHARACTERISTIC TYPE=\"ADDRESS\"><PARM NAME=\"BEARER\" "
     "VALUE=\"GSM/CSD\"/><PARM NAME=\"PROXY\" VALUE=\"10.11.12.13\"/><PARM NAME=\"PORT\" "
     "VALUE=\"9201\"/><PARM NAME=\"CSD_DIALSTRING\" VALUE=\"+4412345\"/><PARM "
     "NAME=\"PPP_AUTHTYPE\" VALUE=\"PAP\"/><PARM NAME=\"CSD_CALLSPEED\" VALUE=\"9600\"/></"
     "CHARACTERISTIC><CHARACTERISTIC TYPE=\"URL\" "
     "VALUE=\"http://wap.example.com\"/><CHARACTERISTIC "
     "TYPE=\"NAME\"><PARM NAME=\"NAME\" "
     "VALUE=\"Example\"/></CHARACTERISTIC></CHARACTERISTIC-LIST>"},
};

// Going to bytes and back catches a wrong token that the byte tables above would share with the
// compiler. Dates are included: the zero seconds dropped on the way must be back at the end.
TEST_F(WbxmlCompilerTest, Wbxml2xmlDecodesEveryKindItKnowsBackToTheSource) {
  SKIP_WITHOUT_LIBWBXML();
  for (const RoundTrip& r : kRoundTrips) {
    const Bytes document = Compile(r.compiler, r.xml);
    // Stops at a document that was not compiled, which would otherwise show up as a confusing
    // decoder result.
    ASSERT_FALSE(document.empty()) << r.xml;
    EXPECT_EQ(DecodeWithLibwbxml(document, r.language), r.xml) << Hex(document);
  }
}

// Covers the round-trip documents and three kinds that are checked here by their structure, as
// they are not among those read back by wbxml2xml.
TEST_F(WbxmlCompilerTest, TsharkReadsEveryKindWithoutAMalformedNote) {
  SKIP_WITHOUT_TSHARK();
  std::vector<Bytes> documents;
  for (const RoundTrip& r : kRoundTrips) documents.push_back(Compile(r.compiler, r.xml));
  documents.push_back(Compile(OTASyncMLCompile,
                              "<SyncSettings><Version>1.0</Version><ConRef><ConType>1</ConType>"
                              "<RefID>ap</RefID></ConRef><Name>Sync</Name></SyncSettings>"));
  documents.push_back(Compile(OTAWVCompile,
                              "<WVSettings><WVCommon><WVSettingsName>IM</WVSettingsName>"
                              "<WVUserID>me</WVUserID></WVCommon></WVSettings>"));
  documents.push_back(Compile(NokiaPoCCompile,
                              "<characteristic type=\"PoC\"><parm name=\"NAME\" value=\"talk\"/>"
                              "</characteristic>"));
  // All documents are dissected together into one text, so each search below asks whether a row
  // occurs in it, not in which document.
  const std::string dissection = DissectWithTshark(documents);
  // The two searches that must find nothing come first and print the whole dissection when they
  // do.
  EXPECT_EQ(dissection.find("Malformed"), std::string::npos) << dissection;
  // (Documents of an unknown public identifier carry one note of their
  // own: that tshark has no names for their tokens.)
  EXPECT_EQ(dissection.find("Expert Info (Error"), std::string::npos) << dissection;
  // The SI document, by its known tokens.
  EXPECT_NE(dissection.find("Public Identifier (known): -//WAPFORUM//DTD SI 1.0//EN"),
            std::string::npos);
  EXPECT_NE(dissection.find("Public Identifier (known): -//WAPFORUM//DTD SL 1.0//EN"),
            std::string::npos);
  EXPECT_NE(dissection.find("Public Identifier (known): -//WAPFORUM//DTD CO 1.0//EN"),
            std::string::npos);
  // The structure of the kinds neither peer knows: their tags, nesting and
  // attribute lists.
  for (const char* row : {// SyncSettings: SyncSettings, Version, ConRef, ConType, RefID, Name
                          "Known Tag 0x15           (.C)", "Known Tag 0x18           (.C)",
                          "Known Tag 0x0B           (.C)", "Known Tag 0x0C           (.C)",
                          "Known Tag 0x13           (.C)", "Known Tag 0x11           (.C)",
                          // WVSettings, WVCommon, WVSettingsName, WVUserID
                          "END (Known Tag 0x13)", "Known Tag 0x05           (.C)",
                          "Known Tag 0x14           (.C)", "Known Tag 0x18           (.C)",
                          // push-to-talk: characteristic with attributes, parm without content
                          "Known Tag 0x0F           (AC)", "Known Tag 0x0E           (A.)",
                          "Known attrStart 0x10", "Known attrStart 0x0F", "Known attrStart 0x11"}) {
    EXPECT_NE(dissection.find(row), std::string::npos) << row << "\n" << dissection;
  }
}

// The euro sign decides this: it is the byte 80 in Windows-1252 and has no place in ISO 8859-1,
// while é and £ have the same bytes in both.
TEST_F(WbxmlCompilerTest, CodePageOutputIsWindows1252AsPython3ReadsIt) {
  REQUIRE_PEER("python3");
  Settings("WAPPushUseUTF8=No\r\n");
  const std::string text = "caf\xC3\xA9 \xE2\x82\xAC 5 \xC2\xA3";  // café € 5 £
  const Bytes document = Compile(PushSICompile, "<si><indication>" + text + "</indication></si>");
  // Seven bytes are cut in front (the header, 45, 46 and 03) and three behind (00, 01, 01). With
  // fewer than ten the two ends would cross.
  ASSERT_GE(document.size(), 10u);
  // The charset field holds 04, the number of ISO 8859-1, although the text is decoded below as
  // Windows-1252.
  EXPECT_EQ(document[2], 0x04);
  // The inline string between 03 and its 00, decoded by python3's cp1252 codec.
  const Bytes inlineText(document.begin() + 7, document.end() - 3);
  const std::string path = WriteFile("text.bin", inlineText);
  const std::string decoded = RunCommand(
      "python3 -c \"import sys; sys.stdout.buffer.write(open(sys.argv[1],'rb').read()"
      ".decode('cp1252').encode('utf-8'))\" " +
      path);
  // Python writes the decoded bytes without a line break, so the output must equal the source text
  // exactly.
  EXPECT_EQ(decoded, text);
}

}  // namespace

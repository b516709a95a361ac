// The OMA compilers: client provisioning with its string table, code pages
// and LITERALs; DRM rights, ROAP triggers, e-mail notifications and SyncML;
// byte for byte, and read back by wbxml2xml, xml2wbxml's own encoding and
// tshark's wbxml dissector.
#include <gtest/gtest.h>

#include <string>

#include "gateway/wap/drm_emn_syncml_compilers.h"
#include "gateway/wap/oma_prov_compiler.h"
#include "gateway/wap/tests/wbxml_test_support.h"

namespace {

// WBXML 1.3, public identifier 0x0B for PROV 1.0 and charset 0x6A for UTF-8. The string table
// length comes next, so the expected bytes behind this header start with it.
const Bytes kProvHeader = B({0x03, 0x0B, 0x6A});

std::string Prov(const std::string& body, const std::string& root = "wap-provisioningdoc") {
  return "<" + root + ">" + body + "</" + root + ">";
}

// Behind the header, 0x00 is an empty string table. A tag byte adds 0x40 for content and 0x80 for
// attributes: 0x45 is the root 0x05 with content, 0xC6 is characteristic 0x06 with both, 0x87 is
// parm 0x07 with attributes alone. 0x55 is type="NAPDEF" in one token, and 0x03 starts an inline
// string that ends in 0x00. Of the last three 0x01 bytes, the first closes parm's attribute list,
// the others close characteristic and the root.
TEST_F(WbxmlCompilerTest, ProvisioningOfTheExample) {
  EXPECT_EQ(Compile(OTAOMACompile, Prov("<characteristic type=\"NAPDEF\"><parm name=\"NAME\" "
                                        "value=\"Test\"/></characteristic>")),
            B({0x03, 0x0B, 0x6A, 0x00, 0x45, 0xC6, 0x55, 0x01, 0x87, 0x07,
               0x06, 0x03, 'T',  'e',  's',  't',  0x00, 0x01, 0x01, 0x01}));
}

// 0x00 inside the body switches the code page, and the next byte is the page. In the first row 00
// 01 55 selects attribute page 1, where 0x55 is APPLICATION, and 00 00 55 goes back to page 0,
// where the same byte is NAPDEF. A missing switch would therefore change the meaning without
// breaking the document. With switching disabled, APPLICATION is written as the plain type
// attribute 0x50 and an inline string.
TEST_F(WbxmlCompilerTest, ProvisioningCases) {
  // In the string table rows, 0x0E is the table's length: 13 characters of proxy.example and the
  // terminator. 0x83 refers to the table and 0x00 is the offset of the entry. The text "my
  // proxy.example" is split, with "my " inline and the rest as a reference. In the LITERAL rows
  // the table holds "foo" in 4 bytes; 0x44 is a literal tag with content and 0x04 a literal
  // attribute name, each followed by the name's offset.
  struct Case {
    const char* what;
    const char* settings;
    std::string xml;
    Bytes document;  // behind the header
  } const cases[] = {
      {"page 1 inside the attribute list, and back", "",
       Prov("<characteristic type=\"APPLICATION\"><parm name=\"ADDR\"/></characteristic>"
            "<characteristic type=\"NAPDEF\"/>"),
       B({0x00, 0x45, 0xC6, 0x00, 0x01, 0x55, 0x01, 0x87, 0x34, 0x01, 0x01, 0x86, 0x00, 0x00, 0x55,
          0x01, 0x01})},
      {"no code page switch", "DisableOMACodePageSwitch=Yes\r\n",
       Prov("<characteristic type=\"APPLICATION\"/>"),
       B({0x00, 0x45, 0x86, 0x50, 0x03}) + Str("APPLICATION") + B({0x00, 0x01, 0x01})},
      {"BEARERINFO without 1.2", "", Prov("<characteristic type=\"BEARERINFO\"/>"),
       B({0x00, 0x45, 0x86, 0x50, 0x03}) + Str("BEARERINFO") + B({0x00, 0x01, 0x01})},
      {"BEARERINFO under version 1.2", "",
       "<wap-provisioningdoc version=\"1.2\"><characteristic type=\"BEARERINFO\"/>"
       "</wap-provisioningdoc>",
       B({0x00, 0xC5, 0x45, 0x03, '1', '.', '2', 0x00, 0x01, 0x86, 0x5C, 0x01, 0x01})},
      {"BEARERINFO by the setting", "UseOMAProvCont12=Yes\r\n",
       Prov("<characteristic type=\"BEARERINFO\"/><characteristic type=\"WLAN\"/>"),
       B({0x00, 0x45, 0x86, 0x5C, 0x01, 0x86, 0x50, 0xBC, 0x01, 0x01})},
      {"version 1.0 is one token", "", "<wap-provisioningdoc version=\"1.0\"/>",
       B({0x00, 0x85, 0x46, 0x01})},
      {"IPV4 on page 0 is a token", "",
       Prov("<characteristic type=\"NAPDEF\"><parm value=\"IPV4\"/></characteristic>"),
       B({0x00, 0x45, 0xC6, 0x55, 0x01, 0x87, 0x06, 0x85, 0x01, 0x01, 0x01})},
      {"IPV4 on page 1 is text, behind a switch to page 0", "",
       Prov("<characteristic type=\"APPLICATION\"><parm value=\"IPV4\"/></characteristic>"),
       B({0x00, 0x45, 0xC6, 0x00, 0x01, 0x55, 0x01, 0x87, 0x00, 0x00, 0x06, 0x03}) + Str("IPV4") +
           B({0x00, 0x01, 0x01, 0x01})},
      {"a value used twice is in the table from its first use", "",
       Prov("<parm name=\"PROXY-ID\" value=\"proxy.example\"/>"
            "<parm name=\"PXADDR\" value=\"proxy.example\"/>"),
       B({0x0E}) + Str("proxy.example") +
           B({0x00, 0x45, 0x87, 0x15, 0x06, 0x83, 0x00, 0x01, 0x87, 0x20, 0x06, 0x83, 0x00, 0x01,
              0x01})},
      {"a table value also stands for a text", "",
       Prov("<parm value=\"proxy.example\"/><parm value=\"proxy.example\"/>my proxy.example"),
       B({0x0E}) + Str("proxy.example") +
           B({0x00, 0x45, 0x87, 0x06, 0x83, 0x00, 0x01, 0x87, 0x06, 0x83,
              0x00, 0x01, 0x03, 'm',  'y',  ' ',  0x00, 0x83, 0x00, 0x01})},
      {"no table without the setting", "OTAUseWBXMLStringTable=No\r\n",
       Prov("<parm value=\"proxy.example\"/><parm value=\"proxy.example\"/>"),
       B({0x00, 0x45, 0x87, 0x06, 0x03}) + Str("proxy.example") +
           B({0x00, 0x01, 0x87, 0x06, 0x03}) + Str("proxy.example") + B({0x00, 0x01, 0x01})},
      {"two characters never go into the table", "",
       Prov("<parm value=\"ab\"/><parm value=\"ab\"/>"),
       B({0x00, 0x45, 0x87, 0x06, 0x03, 'a', 'b', 0x00, 0x01, 0x87, 0x06, 0x03, 'a', 'b', 0x00,
          0x01, 0x01})},
      {"an unknown element is a LITERAL", "", Prov("<foo>x</foo>"),
       B({0x04, 'f', 'o', 'o', 0x00, 0x45, 0x44, 0x00, 0x03, 'x', 0x00, 0x01, 0x01})},
      {"an unknown attribute is a LITERAL", "", Prov("<characteristic foo=\"bar\"/>"),
       B({0x04, 'f', 'o', 'o', 0x00, 0x45, 0x86, 0x04, 0x00, 0x03, 'b', 'a', 'r', 0x00, 0x01,
          0x01})},
      {"names by their exact letters", "",
       Prov("<parm name=\"residual-err\"/><parm name=\"RESIDUAL-ERROR\"/>"),
       B({0x00, 0x45, 0x87, 0x37, 0x01, 0x87, 0x05, 0x03}) + Str("RESIDUAL-ERROR") +
           B({0x00, 0x01, 0x01})},
      {"the shorter root", "", Prov("<parm name=\"NAME\"/>", "wap-provisioning"),
       B({0x00, 0x45, 0x87, 0x07, 0x01, 0x01})},
  };
  for (const Case& c : cases) {
    // The settings go in before each compile. Rows with no settings text expect the defaults
    // again, such as page switches after the row that disables them.
    Settings(c.settings);
    EXPECT_EQ(Compile(OTAOMACompile, c.xml), kProvHeader + c.document) << c.what;
  }
}

TEST_F(WbxmlCompilerTest, ProvisioningWithoutLiteralsDropsWhatTheyWouldWrite) {
  gSettings.omaProvisioningContentDisableLiterals = 1;
  // With literals off, foo loses its tags and its attribute but its text stays in the root. The
  // characteristic loses its unknown attribute and is written as a bare 0x06, without the
  // attribute bit and without an end byte.
  EXPECT_EQ(Compile(OTAOMACompile, Prov("<foo a=\"1\">x</foo><characteristic bar=\"2\"/>")),
            kProvHeader + B({0x00, 0x45, 0x03, 'x', 0x00, 0x06, 0x01}));
}

TEST_F(WbxmlCompilerTest, LiteralNamesThatNoLongerFitTheStringTableFailTheDocument) {
  // Each name is 90 letters and a four-digit number, so no two share an entry. With the terminator
  // one takes 95 bytes; 200 of them need 19000, and the 173rd no longer fits in 16384.
  std::string body;
  for (int i = 0; i < 200; ++i)
    body += "<" + std::string(90, 'e') + std::to_string(1000 + i) + "/>";
  // The output buffer is much larger than the document, so the 0 can only come from the string
  // table.
  BoundedBuffer buffer(1 << 20);
  EXPECT_EQ(OTAOMACompile(Prov(body).c_str(), buffer.out(), true, true), 0u);
  EXPECT_NE(DebugLogText().find("OTAOMACompile:  The name eeee"), std::string::npos);
  EXPECT_NE(DebugLogText().find("no longer fits in the string table of 16384 bytes"),
            std::string::npos);
  // A long name beyond 79 characters is fine while it fits, and its end tag
  // closes it.
  const std::string name(300, 'n');
  // The log already holds the messages of the failed compile, so the search below starts behind
  // them.
  const size_t logBefore = DebugLogText().size();
  const Bytes document = Compile(OTAOMACompile, Prov("<" + name + ">x</" + name + ">"));
  // 0x82 0x2D is the table length in seven-bit groups: 2 * 128 + 45 = 301, which is 300 letters
  // and the terminator.
  EXPECT_EQ(document, kProvHeader + B({0x82, 0x2D}) + Str(name) +
                          B({0x00, 0x45, 0x44, 0x00, 0x03, 'x', 0x00, 0x01, 0x01}));
  EXPECT_EQ(DebugLogText().find("Closing incomplete tag", logBefore), std::string::npos);
}

TEST_F(WbxmlCompilerTest, PrepassValuesOverTheirLimitStayOutOfTheTable) {
  const std::string fits(8191, 'f');  // with its separator exactly the seen-once room
  const Bytes table =
      Compile(OTAOMACompile, Prov("<parm value=\"" + fits + "\"/><parm value=\"" + fits + "\"/>"));
  ASSERT_GT(table.size(), 6u);
  // The table length sits right behind the three header bytes: 0xC0 0x00 is 64 * 128 + 0 = 8192,
  // the 8191 letters and the terminator.
  EXPECT_EQ(Bytes(table.begin() + 3, table.begin() + 5), B({0xC0, 0x00}));  // 8192 bytes
  // A value over the limit does not fail the document; the table stays empty and the document is
  // still written.
  const std::string over(9000, 'o');
  const Bytes inlined =
      Compile(OTAOMACompile, Prov("<parm value=\"" + over + "\"/><parm value=\"" + over + "\"/>"));
  ASSERT_GT(inlined.size(), 6u);
  EXPECT_EQ(inlined[3], 0x00);  // no table
}

// --- DRM, ROAP, EMN, SyncML -----------------------------------------------------------------

const char kKey16[] = "AAECAwQFBgcICQoLDA0ODw==";  // the bytes 00 to 0F

// The attributes are pasted directly behind the tag name, so they must bring their own leading
// space.
std::string Rights(const std::string& keyValue, const std::string& attributes = "") {
  return "<o-ex:rights" + attributes + "><o-ex:agreement><o-ex:asset><ds:KeyInfo><ds:KeyValue>" +
         keyValue + "</ds:KeyValue></ds:KeyInfo></o-ex:asset></o-ex:agreement></o-ex:rights>";
}

TEST_F(WbxmlCompilerTest, DrmRightsCarryTheirKeyAsOpaqueData) {
  Bytes key;
  for (int i = 0; i < 16; ++i) key.push_back(static_cast<unsigned char>(i));
  // 0xC3 starts opaque data and 0x10 is its length: the Base64 text is decoded, and its 16 raw
  // bytes are written instead of the characters. The five 0x01 bytes close KeyValue, KeyInfo,
  // asset, agreement and rights.
  EXPECT_EQ(Compile(OMADRMCompile, Rights(kKey16)),
            B({0x03, 0x0E, 0x6A, 0x00, 0x45, 0x49, 0x4A, 0x4B, 0x4C, 0xC3, 0x10}) + key +
                B({0x01, 0x01, 0x01, 0x01, 0x01}));
  // A key that decodes to nothing leaves out the opaque block, yet KeyValue keeps its content bit
  // (0x4C) and its end byte. The known namespace becomes the value token 0x85, while the unknown
  // "x" is written inline.
  EXPECT_EQ(Compile(OMADRMCompile,
                    Rights("====", " xmlns:o-ex=\"http://odrl.net/1.1/ODRL-EX\" xmlns:o-dd=\"x\"")),
            B({0x03, 0x0E, 0x6A, 0x00, 0xC5, 0x05, 0x85, 0x06, 0x03, 'x', 0x00,
               0x01, 0x49, 0x4A, 0x4B, 0x4C, 0x01, 0x01, 0x01, 0x01, 0x01}));
}

TEST_F(WbxmlCompilerTest, ADrmKeyOverItsBufferFailsTheDocument) {
  // The integer division gives 682 groups of four characters. One group more makes 683 * 3 = 2049
  // bytes, one over the limit.
  const std::string key2048(2048 / 3 * 4 + 4, 'A');  // 2049 bytes
  BoundedBuffer buffer(65536);
  EXPECT_EQ(OMADRMCompile(Rights(key2048).c_str(), buffer.out(), true, true), 0u);
  EXPECT_NE(DebugLogText().find("OMADRMCompile:  The ds:KeyValue decodes to more than 2048 bytes"),
            std::string::npos);
  const std::string exact(2048 / 3 * 4, 'A');  // 2046 bytes, with "AA==" 2047
  EXPECT_FALSE(Compile(OMADRMCompile, Rights(exact + "AA==")).empty());
}

TEST_F(WbxmlCompilerTest, RoapAttributesValuesAndCollapse) {
  // Attribute names differ by case here: id is 0x0F and ID is 0x10, algorithm is 0x11 and
  // ALGORITHM is 0x12. Folding the case would merge each pair.
  EXPECT_EQ(Compile(OMAROAPCompile,
                    "<roap:roapTrigger version=\"1.1\"><roAcquisition id=\"a\" ID=\"b\">"
                    "<ds:Reference algorithm=\"x\" ALGORITHM=\"y\"/></roAcquisition>"
                    "</roap:roapTrigger>"),
            B({0x03, 0x13, 0x6A, 0x00, 0xC5, 0x0D, 0x90, 0x01, 0xC7, 0x0F,
               0x03, 'a',  0x00, 0x10, 0x03, 'b',  0x00, 0x01, 0x9E, 0x11,
               0x03, 'x',  0x00, 0x12, 0x03, 'y',  0x00, 0x01, 0x01, 0x01}));
  // The nonce holds only a space, so it collapses to 0x0E, a tag without the content bit and
  // without an end byte.
  EXPECT_EQ(Compile(OMAROAPCompile,
                    "<roap:roapTrigger><roAcquisition><nonce> </nonce><riID>abc</riID>"
                    "</roAcquisition></roap:roapTrigger>"),
            B({0x03, 0x13, 0x6A, 0x00, 0x45, 0x47, 0x0E, 0x4C, 0x03, 'a', 'b', 'c', 0x00, 0x01,
               0x01, 0x01}));
  // The root needs its roap: prefix; without it no document comes out.
  EXPECT_TRUE(Compile(OMAROAPCompile, "<roapTrigger><nonce>x</nonce></roapTrigger>").empty());
}

TEST_F(WbxmlCompilerTest, EmailNotifications) {
  // The token 0x07 covers the mailbox attribute together with "mailat:", so only u@x is left as
  // text. The timestamp is opaque data with two decimal digits in each byte, 20 02 04 16 06 40;
  // the seconds are zero and are left out, which makes the length 6 rather than 7.
  EXPECT_EQ(
      Compile(OMAEMNCompile, "<emn mailbox=\"mailat:u@x\" timestamp=\"2002-04-16T06:40:00Z\"/>"),
      B({0x03, 0x0D, 0x6A, 0x00, 0x85, 0x07, 0x03, 'u',  '@',  'x', 0x00,
         0x05, 0xC3, 0x06, 0x20, 0x02, 0x04, 0x16, 0x06, 0x40, 0x01}));
  EXPECT_EQ(Compile(OMAEMNCompile, "<emn timestamp=\"none\" mailbox=\"pop://m\"/>"),
            B({0x03, 0x0D, 0x6A, 0x00, 0x85, 0x08, 0x03, 'm', 0x00, 0x01}));
  // A timestamp that is no date is dropped. If it was the only attribute, the tag loses its
  // attribute bit as well and shrinks to 0x05.
  EXPECT_EQ(Compile(OMAEMNCompile, "<emn timestamp=\"none\"/>"), B({0x03, 0x0D, 0x6A, 0x00, 0x05}));
}

TEST_F(WbxmlCompilerTest, SyncMLHeaderPagesAndOpaqueText) {
  // WBXML 1.2. A public identifier of 0 means that it stands in the string table, at the offset 0
  // that follows. 0x1E is the table length: 29 characters and the terminator.
  const Bytes header =
      B({0x02, 0x00, 0x00, 0x6A, 0x1E}) + Str("-//SYNCML//DTD SyncML 1.1//EN") + B({0x00});
  // Type lies on tag page 1, so 00 01 comes before it and 00 00 before the end byte of Meta. Its
  // text is opaque data of 0x0A = 10 bytes.
  EXPECT_EQ(Compile(SyncMLCompile, "<SyncML><Meta><Type>text/plain</Type></Meta></SyncML>"),
            header + B({0x6D, 0x5A, 0x00, 0x01, 0x53, 0xC3, 0x0A}) + Str("text/plain") +
                B({0x01, 0x00, 0x00, 0x01, 0x01}));
  // The entity is not resolved: its five characters count as they stand, which gives 195 + 5 = 200
  // bytes, written as 0x81 0x48 (128 + 72).
  const std::string text = std::string(195, 't') + "&amp;";
  EXPECT_EQ(Compile(SyncMLCompile, "<SyncML><Data>" + text + "</Data></SyncML>"),
            header + B({0x6D, 0x4F, 0xC3, 0x81, 0x48}) + Str(text) + B({0x01, 0x01}));
}

// --- Independent decoders ---------------------------------------------------------------

const char kProvisioning[] =
    "<wap-provisioningdoc version=\"1.1\"><characteristic type=\"PXLOGICAL\"><parm "
    "name=\"PROXY-ID\" value=\"10.0.0.1\"/><parm name=\"NAME\" value=\"Proxy\"/><characteristic "
    "type=\"PXPHYSICAL\"><parm name=\"PXADDR\" value=\"10.0.0.1\"/><parm name=\"PXADDRTYPE\" "
    "value=\"IPV4\"/><parm name=\"TO-NAPID\" value=\"NAP1\"/></characteristic></"
    "characteristic><characteristic type=\"NAPDEF\"><parm name=\"NAPID\" value=\"NAP1\"/><parm "
    "name=\"BEARER\" value=\"GSM-GPRS\"/><parm name=\"NAP-ADDRESS\" value=\"internet\"/><parm "
    "name=\"NAP-ADDRTYPE\" value=\"APN\"/></characteristic><characteristic "
    "type=\"APPLICATION\"><parm name=\"APPID\" value=\"w2\"/><parm name=\"TO-PROXY\" "
    "value=\"10.0.0.1\"/><characteristic type=\"RESOURCE\"><parm name=\"URI\" "
    "value=\"http://example.com/\"/></characteristic></characteristic><foo "
    "bar=\"baz\">text</foo></wap-provisioningdoc>";
// The round trip compares this text character by character with the decoder's output, so it must
// stay without line breaks or indentation between the tags.
const char kRights[] =
    "<o-ex:rights xmlns:o-ex=\"http://odrl.net/1.1/ODRL-EX\" "
    "xmlns:o-dd=\"http://odrl.net/1.1/ODRL-DD\" "
    "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#/\"><o-ex:context><o-dd:version>1.0</"
    "o-dd:version></o-ex:context><o-ex:agreement><o-ex:asset><o-ex:context><o-dd:uid>cid:1234@"
    "example.com</o-dd:uid></o-ex:context><ds:KeyInfo><ds:KeyValue>AAECAwQFBgcICQoLDA0ODw==</"
    "ds:KeyValue></ds:KeyInfo></o-ex:asset><o-ex:permission><o-dd:play><o-ex:constraint><o-dd:"
    "count>3</o-dd:count><o-dd:datetime><o-dd:end>2030-01-01T00:00:00</o-dd:end></"
    "o-dd:datetime></o-ex:constraint></o-dd:play><o-dd:display/></o-ex:permission></"
    "o-ex:agreement></o-ex:rights>";
// The seconds are zero, the case in which the compiler leaves their byte out and the decoder has
// to restore them.
const char kEmn[] = "<emn mailbox=\"mailat:user@example.com\" timestamp=\"2002-04-16T06:40:00Z\"/>";
const char kSyncMl[] =
    "<SyncML><SyncHdr><VerDTD>1.1</VerDTD><VerProto>SyncML/1.1</VerProto><SessionID>1</"
    "SessionID><MsgID>1</MsgID><Target><LocURI>http://example.com/sync</LocURI></"
    "Target><Source><LocURI>IMEI:1234</LocURI></Source><Meta><MaxMsgSize>10000</MaxMsgSize></"
    "Meta></SyncHdr><SyncBody><Alert><CmdID>1</CmdID><Data>200</Data><Item><Target><LocURI>"
    "contacts</LocURI></Target><Meta><Anchor><Next>42</Next></Anchor><Type>text/x-vcard</"
    "Type></Meta></Item></Alert><Final/></SyncBody></SyncML>";
// This one goes to tshark alone; the libwbxml round trips leave it out.
const char kRoap[] =
    "<roap:roapTrigger xmlns:roap=\"urn:oma:bac:dldrm:roap-1.0\" version=\"1.0\" "
    "proxy=\"false\"><roAcquisition id=\"t1\"><riID><keyIdentifier "
    "xsi:type=\"roap:X509SPKIHash\"><hash>aXENc+Um/9/NvmYKiHDLaErK0gk=</hash></keyIdentifier></"
    "riID><nonce> </nonce><roapURL>http://ri.example.com/roap</roapURL><roID>ro-1</"
    "roID><contentID>cid:1</contentID></roAcquisition></roap:roapTrigger>";

// wbxml2xml names SyncML's namespaces on its elements; the source has none.
std::string WithoutNamespaces(std::string xml) {
  // The searched text is 8 characters long, so at + 8 is the start of the value and the next quote
  // ends it. Prefixed declarations such as xmlns:o-ex do not match, which keeps those of the
  // rights document in place.
  for (size_t at; (at = xml.find(" xmlns=\"")) != std::string::npos;)
    xml.erase(at, xml.find('"', at + 8) + 1 - at);
  return xml;
}

TEST_F(WbxmlCompilerTest, Wbxml2xmlDecodesTheOmaKindsBackToTheSource) {
  SKIP_WITHOUT_LIBWBXML();
  struct RoundTrip {
    WbxmlCompiler compiler;
    const char* xml;
  } const trips[] = {
      {OTAOMACompile, kProvisioning},
      {OMADRMCompile, kRights},
      {OMAEMNCompile, kEmn},
      {SyncMLCompile, kSyncMl},
  };
  for (const RoundTrip& r : trips) {
    const Bytes document = Compile(r.compiler, r.xml);
    // An empty document means that the compile failed, and stopping here keeps that apart from a
    // decoding difference.
    ASSERT_FALSE(document.empty()) << r.xml;
    EXPECT_EQ(WithoutNamespaces(DecodeWithLibwbxml(document)), r.xml) << Hex(document);
  }
  // The provisioning document uses the string table, both pages and LITERAL.
  const Bytes prov = Compile(OTAOMACompile, kProvisioning);
  EXPECT_NE(prov[3], 0x00);
  // The switch to page 1 followed by APPLICATION.
  EXPECT_NE(Hex(prov).find("00 01 55 "), std::string::npos);
  EXPECT_NE(Hex(prov).find(" 04 "), std::string::npos);
}

TEST_F(WbxmlCompilerTest, Xml2wbxmlAndOurCompilerDecodeToTheSameDocument) {
  SKIP_WITHOUT_LIBWBXML();
  struct Pair {
    WbxmlCompiler compiler;
    std::string xml;
  } const pairs[] = {
      {OTAOMACompile, kProvisioning},
      {OMAEMNCompile, kEmn},
      // (Not DRM rights: xml2wbxml writes their tags without the namespace
      // prefixes and drops the namespaces, which makes another document.)
      {SyncMLCompile,
       std::string("<!DOCTYPE SyncML PUBLIC \"-//SYNCML//DTD SyncML 1.1//EN\" "
                   "\"http://www.syncml.org/docs/syncml_represent_v11_20020213.dtd\">") +
           kSyncMl},
  };
  for (const Pair& p : pairs) {
    const std::string source = home_ + "/source.xml";
    WriteFile("source.xml", Str(p.xml));
    bool ok = false;
    RunCommand("xml2wbxml -o " + home_ + "/theirs.wbxml " + source + " > /dev/null 2>&1", &ok);
    ASSERT_TRUE(ok) << p.xml;
    const std::string theirs = ReadTextFile(home_ + "/theirs.wbxml");
    const std::string decodedTheirs = DecodeWithLibwbxml(Bytes(theirs.begin(), theirs.end()));
    // Two encoders may pick different tokens and tables for one source, so the decoded texts are
    // compared and not the bytes. Both pass through the same decoder, hence the namespaces it adds
    // need no stripping.
    EXPECT_EQ(DecodeWithLibwbxml(Compile(p.compiler, p.xml)), decodedTheirs) << p.xml;
  }
}

TEST_F(WbxmlCompilerTest, TsharkReadsTheOmaKindsAndRoapTriggers) {
  SKIP_WITHOUT_TSHARK();
  const Bytes roap = Compile(OMAROAPCompile, kRoap);
  // The ROAP trigger goes in last, because its part of the output is found below by searching from
  // the end.
  const std::string dissection =
      DissectWithTshark({Compile(OTAOMACompile, kProvisioning), Compile(OMADRMCompile, kRights),
                         Compile(OMAEMNCompile, kEmn), Compile(SyncMLCompile, kSyncMl), roap});
  EXPECT_EQ(dissection.find("Malformed"), std::string::npos) << dissection;
  EXPECT_EQ(dissection.find("Expert Info (Error"), std::string::npos) << dissection;
  // The public identifiers show that each header was recognised. The 16 bytes of opaque data are
  // the key in kRights.
  for (const char* seen : {"-//WAPFORUM//DTD PROV 1.0//EN", "-//WAPFORUM//DTD DRMREL 1.0//EN",
                           "-//WAPFORUM//DTD EMN 1.0//EN", "-//SYNCML//DTD SyncML 1.1//EN",
                           "(16 bytes of opaque data)"}) {
    EXPECT_NE(dissection.find(seen), std::string::npos) << seen;
  }
  // The ROAP trigger's structure: root with its attributes, the collapsed
  // nonce without content, and its attribute value tokens.
  const size_t at = dissection.rfind("WAP Binary XML");
  ASSERT_NE(at, std::string::npos);
  const std::string trigger = dissection.substr(at);
  // In the brackets A stands for attributes and C for content, the bits 0x80 and 0x40 of the tag
  // byte. The nonce, 0x0e, must show neither, while the root 0x05 and roAcquisition 0x07 show
  // both.
  for (const char* row :
       {"Known Tag 0x05           (AC)", "Known attrStart 0x06", "attrValue_0x85",
        "Known attrStart 0x0D", "attrValue_0x90", "Known Tag 0x07           (AC)",
        "Known Tag 0x0e           (..)", "Known Tag 0x18           (.C)", "attrValue_0x8C"}) {
    EXPECT_NE(trigger.find(row), std::string::npos) << row << "\n" << trigger;
  }
}

}  // namespace

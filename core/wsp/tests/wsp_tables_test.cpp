// The character-set and content-type tables in both directions.
#include "core/wsp/wsp_tables.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(WspCharsets, NamesAndNumbersBothWaysIgnoringCase) {
  // The lookup folds case on the way in, while the name given back has the table's own spelling:
  // "Shift_jis" finds 17, and 17 gives "shift_JIS".
  EXPECT_EQ(WspCharsetCode("UTF-8"), 106u);
  EXPECT_EQ(WspCharsetCode("Shift_jis"), 17u);
  // 0 is the answer for a name the table lacks, the empty one included.
  // EncodeHeaderTextAsWSPString depends on it: it tests for 0 and labels the text 106 instead.
  EXPECT_EQ(WspCharsetCode("latin1"), 0u);
  EXPECT_EQ(WspCharsetCode(""), 0u);
  EXPECT_STREQ(WspCharsetName(1000), "iso-10646-ucs-2");
  EXPECT_STREQ(WspCharsetName(17), "shift_JIS");
  EXPECT_STREQ(WspCharsetName(2026), "big5");
  EXPECT_STREQ(WspCharsetName(1), "unknown");
}

TEST(WspContentTypes, NamesReachFurtherThanCodes) {
  EXPECT_STREQ(WspContentTypeName(0x3E), "application/vnd.wap.mms-message");
  // 0xBE is 0x3E with the top bit set, the Short-integer form, so an octet taken straight from a
  // header can be looked up without masking it first.
  EXPECT_STREQ(WspContentTypeName(0xBE), "application/vnd.wap.mms-message");
  EXPECT_STREQ(WspContentTypeName(0x00), "*/*");
  EXPECT_STREQ(WspContentTypeName(0x46), "application/vnd.wv.csp.cir");
  // The two directions end at different codes: 0x47 has no name here, yet the name
  // "application/vnd.oma.dd+xml" below still finds 0x47.
  EXPECT_STREQ(WspContentTypeName(0x47), "application/unknown");
  // 0x1AE loses its high byte to give 0xAE, then its top bit to give 0x2E, the code of this same
  // name further down.
  EXPECT_STREQ(WspContentTypeName(0x1AE), "application/vnd.wap.sic");  // the low byte only
  EXPECT_EQ(WspContentTypeCode("application/vnd.oma.dd+xml"), 0x47u);
  EXPECT_EQ(WspContentTypeCode("application/vnd.syncml.ds.notification"), 0x4Eu);
  EXPECT_EQ(WspContentTypeCode("TEXT/VND.WAP.SI"), 0x2Du);
  EXPECT_EQ(WspContentTypeCode("application/vnd.wap.sic"), 0x2Eu);
  EXPECT_EQ(WspContentTypeCode("application/vnd.wap.connectivity-wbxml"), 0x36u);
  EXPECT_EQ(WspContentTypeCode("text/vnd.wap.emn+xml"), 0xFFu);
  // The whole string is compared, so a parameter after the type makes the lookup miss. A caller
  // must cut the parameters off first; 0xFF means not found.
  EXPECT_EQ(WspContentTypeCode("text/vnd.wap.si; charset=utf-8"), 0xFFu);
  // Every code that names a type names the type that has that code.
  for (uint32_t code = 0; code <= 0x46; ++code)
    EXPECT_EQ(WspContentTypeCode(WspContentTypeName(code)), code) << code;
}

// The relay's reaches: codes name types up to 0x4B, names find codes only
// up to 0x46; the charset names are the same table.
TEST(WspContentTypes, TheRelaysReachesAreSwapped) {
  // 0xB3 without its top bit is 0x33, so both spellings of the code give one name.
  EXPECT_STREQ(GetWellKnownContentType(0xB3), "application/vnd.wap.multipart.related");
  EXPECT_STREQ(GetWellKnownContentType(0x33), "application/vnd.wap.multipart.related");
  EXPECT_STREQ(GetWellKnownContentType(0x48), "application/vnd.oma.drm.message");
  EXPECT_STREQ(GetWellKnownContentType(0x4B), "application/vnd.oma.drm.rights+wbxml");
  EXPECT_STREQ(GetWellKnownContentType(0x4C), "application/unknown");
  // The two families differ on the same code: 0x48 has a name for GetWellKnownContentType and none
  // for WspContentTypeName, so one can't stand in for the other.
  EXPECT_STREQ(WspContentTypeName(0x48), "application/unknown");
  EXPECT_EQ(GetWellKnownContentTypeCode("Application/Vnd.Wap.Multipart.Related"), 0x33u);
  EXPECT_EQ(GetWellKnownContentTypeCode("application/vnd.wv.csp.cir"), 0x46u);
  EXPECT_EQ(GetWellKnownContentTypeCode("application/vnd.oma.drm.message"), 0xFFu);
  EXPECT_EQ(WspContentTypeCode("application/vnd.oma.drm.message"), 0x48u);
  EXPECT_STREQ(GetCharsetName(106), "utf-8");
  EXPECT_STREQ(GetCharsetName(2026), "big5");
  EXPECT_STREQ(GetCharsetName(0), "unknown");
}

}  // namespace

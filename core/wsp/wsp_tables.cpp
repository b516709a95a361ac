// WSP code tables (see wsp_tables.h).
#include "core/wsp/wsp_tables.h"

#include "core/base/text_utils.h"

namespace {

// Translates between code numbers and names for character sets and WSP content types, using two
// constant tables. Charset lookups scan number and name pairs, while a content type's code is its
// row index, so the order of the rows is the data itself. The content-type functions share one
// table and differ only in how far into it they may look, for each direction and for gateway and
// relay separately. A failed lookup gives a fixed answer, never null, and the names returned are
// string literals that callers must not free.
struct Charset {
  uint32_t mibEnum;
  const char* name;
};

// Both directions scan this list from the top, so the rows need no particular order, but a number
// or name entered twice would only be found at its first row. Number 0 must stay unused, because
// WspCharsetCode returns it for "not found".
constexpr Charset kCharsets[] = {
    {3, "us-ascii"},           {4, "iso-8859-1"},  {5, "iso-8859-2"}, {6, "iso-8859-3"},
    {7, "iso-8859-4"},         {8, "iso-8859-5"},  {9, "iso-8859-6"}, {10, "iso-8859-7"},
    {11, "iso-8859-8"},        {12, "iso-8859-9"}, {17, "shift_JIS"}, {106, "utf-8"},
    {1000, "iso-10646-ucs-2"}, {2025, "gb2312"},   {2026, "big5"},
};

// Indexed by code, 0x00 to 0x4E.
constexpr const char* kContentTypes[] = {
    "*/*",  // 0x00
    "text/*",
    "text/html",
    "text/plain",
    "text/x-hdml",
    "text/x-ttml",
    "text/x-vCalendar",
    "text/x-vCard",
    "text/vnd.wap.wml",  // 0x08
    "text/vnd.wap.wmlscript",
    "text/vnd.wap.wta-event",
    "multipart/*",
    "multipart/mixed",
    "multipart/form-data",
    "multipart/byteranges",
    "multipart/alternative",
    "application/*",  // 0x10
    "application/java-vm",
    "application/x-www-form-urlencoded",
    "application/x-hdmlc",
    "application/vnd.wap.wmlc",
    "application/vnd.wap.wmlscriptc",
    "application/vnd.wap.wta-eventc",
    "application/vnd.wap.uaprof",
    "application/vnd.wap.wtls-ca-certificate",  // 0x18
    "application/vnd.wap.wtls-user-certificate",
    "application/x-x509-ca-cert",
    "application/x-x509-user-cert",
    "image/*",
    "image/gif",
    "image/jpeg",
    "image/tiff",
    "image/png",  // 0x20
    "image/vnd.wap.wbmp",
    "application/vnd.wap.multipart.*",
    "application/vnd.wap.multipart.mixed",
    "application/vnd.wap.multipart.form-data",
    "application/vnd.wap.multipart.byteranges",
    "application/vnd.wap.multipart.alternative",
    "application/xml",
    "text/xml",  // 0x28
    "application/vnd.wap.wbxml",
    "application/x-x968-cross-cert",
    "application/x-x968-ca-cert",
    "application/x-x968-user-cert",
    "text/vnd.wap.si",
    "application/vnd.wap.sic",
    "text/vnd.wap.sl",
    "application/vnd.wap.slc",  // 0x30
    "text/vnd.wap.co",
    "application/vnd.wap.coc",
    "application/vnd.wap.multipart.related",
    "application/vnd.wap.sia",
    "text/vnd.wap.connectivity-xml",
    "application/vnd.wap.connectivity-wbxml",
    "application/pkcs7-mime",
    "application/vnd.wap.hashed-certificate",  // 0x38
    "application/vnd.wap.signed-certificate",
    "application/vnd.wap.cert-response",
    "application/xhtml+xml",
    "application/wml+xml",
    "text/css",
    "application/vnd.wap.mms-message",
    "application/vnd.wap.rollover-certificate",
    "application/vnd.wap.locc+wbxml",  // 0x40
    "application/vnd.wap.loc+xml",
    "application/vnd.syncml.dm+wbxml",
    "application/vnd.syncml.dm+xml",
    "application/vnd.syncml.notification",
    "application/vnd.wap.xhtml+xml",
    "application/vnd.wv.csp.cir",
    "application/vnd.oma.dd+xml",
    "application/vnd.oma.drm.message",  // 0x48
    "application/vnd.oma.drm.content",
    "application/vnd.oma.drm.rights+xml",
    "application/vnd.oma.drm.rights+wbxml",
    "application/vnd.wv.csp+xml",
    "application/vnd.wv.csp+wbxml",
    "application/vnd.syncml.ds.notification",  // 0x4E
};
constexpr uint32_t kContentTypeCount = sizeof kContentTypes / sizeof kContentTypes[0];
// 0x4F is 79 rows, codes 0x00 to 0x4E. A row lost or added by accident would shift the code of
// each type after it, and this stops the build. It does not notice two rows that have changed
// places.
static_assert(kContentTypeCount == 0x4F);
// The codes that name a type; higher ones are known only by name.  The
// relay's code-to-name direction reaches further, its name-to-code one less.
constexpr uint32_t kLastNamedCode = 0x46;
// The last-code limits are inclusive and are the only bounds check before the table is indexed, so
// each must stay below kContentTypeCount.
constexpr uint32_t kRelayLastNamedCode = 0x4B;
constexpr uint32_t kRelayLastCodedName = 0x46;

uint32_t ContentTypeCodeUpTo(std::string_view type, uint32_t lastCode) {
  for (uint32_t code = 0; code <= lastCode; ++code)
    if (EqualsNoCase(type, kContentTypes[code])) return code;
  // 0xFF cannot clash with a real code, and passed back to a code-to-name function it is masked to
  // 0x7F, which lies above both limits and gives "application/unknown".
  return 0xFF;
}

}  // namespace

const char* WspCharsetName(uint32_t mibEnum) {
  for (const Charset& c : kCharsets)
    if (c.mibEnum == mibEnum) return c.name;
  return "unknown";
}

uint32_t WspCharsetCode(std::string_view name) {
  for (const Charset& c : kCharsets)
    if (EqualsNoCase(name, c.name)) return c.mibEnum;
  return 0;
}

const char* WspContentTypeName(uint32_t code) {
  // The mask comes before the range check: 0xB0 becomes 0x30, "application/vnd.wap.slc", while
  // 0xC8 becomes 0x48 and is past the limit here.
  code &= 0x7F;
  return code <= kLastNamedCode ? kContentTypes[code] : "application/unknown";
}

uint32_t WspContentTypeCode(std::string_view type) {
  return ContentTypeCodeUpTo(type, kContentTypeCount - 1);
}

const char* GetCharsetName(uint32_t mibEnum) {
  return WspCharsetName(mibEnum);
}

const char* GetWellKnownContentType(uint32_t code) {
  // Same steps as WspContentTypeName with the higher limit, so 0xC8 becomes 0x48 and is named
  // "application/vnd.oma.drm.message".
  code &= 0x7F;
  return code <= kRelayLastNamedCode ? kContentTypes[code] : "application/unknown";
}

uint32_t GetWellKnownContentTypeCode(std::string_view type) {
  return ContentTypeCodeUpTo(type, kRelayLastCodedName);
}

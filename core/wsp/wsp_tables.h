// The WSP code tables: character sets by their IANA MIBenum numbers, and the
// well-known content types of WSP with the later OMNA assignments.  Names
// are looked up ignoring case and answered in the spelling of the tables.
//
// The content-type table is not symmetric, and callers rely on it: a name
// finds its code up to 0x4E ("application/vnd.syncml.ds.notification"), but
// a code names a type only up to 0x46 ("application/vnd.wv.csp.cir").
#pragma once

#include <cstdint>
#include <string_view>

// The name of a MIBenum, or "unknown".
const char* WspCharsetName(uint32_t mibEnum);
// The MIBenum of a charset name, or 0.
uint32_t WspCharsetCode(std::string_view name);

// The type of a well-known code.  Only the low 7 bits of the low byte count,
// so a Short-integer byte (0x80 | n) and n give the same answer; codes above
// 0x46 give "application/unknown".
const char* WspContentTypeName(uint32_t code);
// The code (0x00 to 0x4E) of a content type, or 0xFF.
uint32_t WspContentTypeCode(std::string_view type);

// The relay's reaches of the same tables.  The gateway's decoder calls a
// DRM part (0x48) "application/unknown"; the relay names it, and sends the
// names of 0x47 and above as text.
//
// The name of a MIBenum, or "unknown" (the same table as WspCharsetName).
const char* GetCharsetName(uint32_t mibEnum);
// The type of a well-known code, low 7 bits as above, up to 0x4B
// ("application/vnd.oma.drm.rights+wbxml"); higher codes give
// "application/unknown".
const char* GetWellKnownContentType(uint32_t code);
// The code (0x00 to 0x46) of a content type, ignoring case, or 0xFF.
uint32_t GetWellKnownContentTypeCode(std::string_view type);

// The OMA client provisioning compiler: wap-provisioningdoc documents to
// WBXML for over-the-air settings pushes.  A member of the compiler family
// of wbxml_compiler.h with larger tables: two code pages shared by tags and
// attributes, attribute name and value tokens, a string table filled by a
// pre-pass with the values that occur at least twice, and LITERAL elements
// and attributes for names outside the tables.
//
// Settings read at every call ([TOLVA] of "TOLVA.INI"): `UseOMAProvCont12`
// (provisioning 1.2 tokens, default No), `DisableOMACodePageSwitch` (no code
// page 1 tokens, default No), `OTAUseWBXMLStringTable` (the pre-pass,
// default Yes); `OMAProvisioningContentDisableLiterals` (drop what LITERAL
// would write) is the start-up value in gSettings.
#pragma once

#include <cstdint>

#include "core/wsp/bounded_output.h"

// As every compiler of wbxml_compiler.h.  0 also when neither
// "<wap-provisioningdoc" nor "<wap-provisioning" occurs, and when a LITERAL
// name no longer fits in the 16384-byte string table (logged).
uint32_t OTAOMACompile(const char* xml, BoundedOutput& out, bool inputUtf8, bool outputUtf8);

// The earliest of "type=", "name=" and "value=" in `text` (case matters),
// or null.
const char* FindProvisioningAttribute(const char* text);

// The longest value the pre-pass considers, and the room of its list of
// values met once.
inline constexpr size_t kMaxProvisioningPrepassValue = 8192;
inline constexpr size_t kMaxProvisioningSeenOnce = 8192;

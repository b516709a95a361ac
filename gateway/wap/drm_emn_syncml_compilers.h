// The OMA-era members of the compiler family of wbxml_compiler.h: OMA DRM
// rights objects (root o-ex:rights), DRM ROAP triggers (roap:roapTrigger),
// OMA e-mail notifications (emn) and SyncML 1.1 messages (SyncML).  Beside
// the family's design they write attribute value tokens, opaque data (the
// base64 key of a rights object, EMN timestamps, SyncML content), collapse
// empty ROAP elements, and give SyncML its two code pages and its public
// identifier in the string table.  None of them reads settings.
#pragma once

#include <cstdint>

#include "core/wsp/bounded_output.h"

// The most bytes a ds:KeyValue may decode to; a longer key fails the
// compilation (result 0, logged).
inline constexpr size_t kMaxDrmKeyBytes = 2048;

// As every compiler of wbxml_compiler.h.
uint32_t OMADRMCompile(const char* xml, BoundedOutput& out, bool inputUtf8, bool outputUtf8);
uint32_t OMAROAPCompile(const char* xml, BoundedOutput& out, bool inputUtf8, bool outputUtf8);
uint32_t OMAEMNCompile(const char* xml, BoundedOutput& out, bool inputUtf8, bool outputUtf8);
uint32_t SyncMLCompile(const char* xml, BoundedOutput& out, bool inputUtf8, bool outputUtf8);

// The compilers of the OMA document kinds that the push PDU builder calls
// by name: client provisioning, DRM rights, ROAP triggers, e-mail
// notification and SyncML.  Their own headers are used when they are there;
// until then they are declared here with the signature every compiler of
// wbxml_compiler.h has, and oma_compiler_standins.cpp stands in for them.
#pragma once

#include <cstdint>

#include "core/wsp/bounded_output.h"

#if __has_include("gateway/wap/oma_prov_compiler.h")
#include "gateway/wap/oma_prov_compiler.h"
#define QUOR_HAVE_OMA_PROV_COMPILER 1
#else
uint32_t OTAOMACompile(const char* xml, BoundedOutput& out, bool inputUtf8, bool outputUtf8);
#endif

#if __has_include("gateway/wap/drm_emn_syncml_compilers.h")
#include "gateway/wap/drm_emn_syncml_compilers.h"
#define QUOR_HAVE_DRM_EMN_SYNCML_COMPILERS 1
#else
uint32_t OMADRMCompile(const char* xml, BoundedOutput& out, bool inputUtf8, bool outputUtf8);
uint32_t OMAROAPCompile(const char* xml, BoundedOutput& out, bool inputUtf8, bool outputUtf8);
uint32_t OMAEMNCompile(const char* xml, BoundedOutput& out, bool inputUtf8, bool outputUtf8);
uint32_t SyncMLCompile(const char* xml, BoundedOutput& out, bool inputUtf8, bool outputUtf8);
#endif

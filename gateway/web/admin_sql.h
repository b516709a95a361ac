// The administration pages' own binding of the SQL library Daltry, made by
// the first page that asks and kept until the process ends, apart from the
// gateway's binding (core/base/library_binding.h).  No Daltry ships with
// the gateway: without it the subscriber pages read Ardent's files.
#pragma once

#include "core/base/library_binding.h"

// The loaded library's handle, or null when it is missing or lacks a
// required entry point (it is then released).  Later calls give the result
// of the first.
void* LoadAdminSQLLibrary();
// The bound table, or null as above.
const DaltryLibrary* GetAdminSQLLibrary();

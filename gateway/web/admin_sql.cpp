// The administration pages' Daltry binding.
#include "gateway/web/admin_sql.h"

#include <mutex>

namespace {

// Binds the library's table once, on first use, and hands out its handle or address only if that
// binding succeeded.
std::once_flag gOnce;
DaltryLibrary gTable;
bool gBound = false;

void Bind() {
  std::call_once(gOnce, [] { gBound = BindDaltryTable(gTable) != 0; });
}

}  // namespace

void* LoadAdminSQLLibrary() {
  Bind();
  return gBound ? gTable.module : nullptr;
}

const DaltryLibrary* GetAdminSQLLibrary() {
  Bind();
  return gBound ? &gTable : nullptr;
}

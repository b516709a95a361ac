// The route cache over a HashTable (see routing_db.h).
#include "core/queue/routing_db.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "core/base/hash_table.h"
#include "platform/threads.h"

namespace {

// Keeps one process-wide map from message key to route text behind two locks, with keys hashed and
// compared after the same ASCII case folding. Look-ups, removals and counts take the table lock
// for a single spell; an addition holds the add lock across two such spells, one to search and one
// to insert. RoutingDBInit must run before entries can be stored, and calling it again keeps the
// existing map.
CriticalSection gTableLock;
CriticalSection gAddLock;
std::unique_ptr<HashTable> gRoutes;  // guarded by gTableLock

int FoldCase(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

}  // namespace

// Keys that RoutingKeyEqual calls equal must hash alike, or a look-up would search the wrong
// bucket. Both "AB" and "ab" give 97, then 98 + 97 * 65599 = 6363201; longer keys wrap modulo
// 2^32.
uint32_t RoutingKeyHash(std::string_view key) {
  uint32_t h = 0;
  for (char c : key)
    h = static_cast<uint32_t>(FoldCase(static_cast<unsigned char>(c))) + h * 65599u;
  return h;
}

int RoutingKeyEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(static_cast<unsigned char>(a[i])) != FoldCase(static_cast<unsigned char>(b[i])))
      return 0;
  }
  return 1;
}

int RoutingDBInit() {
  SectionLock lock(gTableLock);
  if (gRoutes) return 1;
  gRoutes = HashTableCreate(kRoutingDBRequestedSize, RoutingKeyHash, RoutingKeyEqual);
  return gRoutes ? 1 : 0;
}

void RoutingDBFree() {
  // Taking the add lock first, in RoutingDBAdd's order, rules out a deadlock between the two and
  // waits for an adder that is between its search and its insertion.
  SectionLock addLock(gAddLock);
  SectionLock lock(gTableLock);
  HashTableDestroy(gRoutes);
}

int RoutingDBLookup(std::string_view key, std::string& routes) {
  SectionLock lock(gTableLock);
  if (!gRoutes) return 0;
  const std::string* found = HashTableSearch(*gRoutes, key);
  if (found == nullptr) return 0;
  // `found` points into the table, so the copy is finished before the lock lets other threads
  // remove the entry.
  try {
    routes = *found;
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return 1;
}

int RoutingDBAdd(std::string_view key, std::string_view routes) {
  // The copies are made before any lock is taken.
  std::string keyCopy;
  std::string routesCopy;
  try {
    keyCopy.assign(key);
    routesCopy.assign(routes);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  SectionLock addLock(gAddLock);
  {
    SectionLock lock(gTableLock);
    if (!gRoutes || HashTableSearch(*gRoutes, keyCopy) != nullptr) return 0;
  }
  // Lookups may run between the two table-lock spells; other adders may not.
  SectionLock lock(gTableLock);
  if (!gRoutes) return 0;
  return HashTableInsert(*gRoutes, std::move(keyCopy), std::move(routesCopy));
}

int RoutingDBDelete(std::string_view key) {
  SectionLock lock(gTableLock);
  if (!gRoutes) return 0;
  return HashTableRemove(*gRoutes, key);
}

unsigned RoutingDBCount() {
  SectionLock lock(gTableLock);
  return gRoutes ? HashTableCount(*gRoutes) : 0;
}

unsigned RoutingDBBucketCount() {
  SectionLock lock(gTableLock);
  return gRoutes ? static_cast<unsigned>(gRoutes->buckets.size()) : 0;
}

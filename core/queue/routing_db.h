// The route cache: for every queued outbound message, keyed by its file name
// relative to the outbound queue directory, the text that says which routes
// or links may carry it (route selection writes and reads that text).  One
// map for the process, safe for link and connection threads at once.
//
// Locks: the add lock is taken before the table lock, and only by
// RoutingDBAdd, so that its look-up and insertion are one step among adders.
#pragma once

#include <string>
#include <string_view>

// Bucket request at creation; the first prime above it (6151) is used.
inline constexpr unsigned kRoutingDBRequestedSize = 3079;

// Creates the map.  Called once at start-up.  Result 1, or 0 when memory
// ran out (every other function then behaves as on an empty map).
int RoutingDBInit();
// Frees the map and every entry.  Called at stop.
void RoutingDBFree();

// Copies the route text of `key` (letter case ignored) into `routes`.
// Result 1 when found, 0 otherwise (`routes` then untouched).
int RoutingDBLookup(std::string_view key, std::string& routes);
// Stores copies of both unless `key` is present.  Result 1 when stored, 0
// when the key was present (its text stays) or memory ran out.
int RoutingDBAdd(std::string_view key, std::string_view routes);
// Removes the entry.  Result 1 when it was present.
int RoutingDBDelete(std::string_view key);
// The number of entries.
unsigned RoutingDBCount();
// The current bucket count (0 before RoutingDBInit); for the debug log and tests.
unsigned RoutingDBBucketCount();

// The key hash: sdbm (h = byte + h * 65599) over the key with ASCII letters
// folded to lower case, the folding the case-blind comparison uses.
uint32_t RoutingKeyHash(std::string_view key);
int RoutingKeyEqual(std::string_view a, std::string_view b);

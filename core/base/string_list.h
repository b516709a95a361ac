// Growable list of texts kept one after another, each ended by a NUL, with
// one more NUL after the last (the layout of a profile-section read), plus a
// cursor so that a loop fetching entry 0, 1, 2, ... costs one step per entry.
// Recipient lists, route lists and cached queue-file names are kept in it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct StringList {
  std::string texts;        // entries each followed by a NUL; the final NUL is texts.c_str()'s
  int count = 0;            // number of entries
  size_t capacity = 0;      // bytes granted to the text area by the growth rule; 0 = never used
  int cursorIndex = 0;      // entry last fetched ...
  size_t cursorOffset = 0;  // ... and where it starts in `texts`
};

// Appends a copy of `text` (cut at an embedded NUL).  Result 1, or 0 when
// memory runs out; the list then keeps its earlier entries.
int StringListAdd(StringList& list, std::string_view text);

// The number of entries.
int StringListCount(const StringList& list);

// The entry at the 0-based `index`, NUL-terminated, or null when the index is
// negative or above the count; the index equal to the count gives the empty
// text after the last entry.  The pointer stays valid until the next add or
// clear.  Moves the cursor to `index`.
const char* StringListGet(StringList& list, int index);

// Forgets every entry (the owner's "free").
void StringListClear(StringList& list);

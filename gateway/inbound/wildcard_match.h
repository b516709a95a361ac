// The wildcard rule of recipient patterns: route patterns of the links and
// the patterns of inbound routing.  Until inbound processing is built this
// is the whole of it that the link engine needs.
#pragma once

#include <string_view>

// 1 when the whole `text` matches `pattern`, ignoring the case of ASCII
// letters: "?" matches any one character, "*" any run of characters (none
// included).  A "*" tries every place ahead, so "44*1" matches "44121".
// Trying only the first place where the text after a star occurs would be
// cheaper, but it refuses what the pattern plainly says: a route "*1" would
// miss "447700900121" because an earlier "1" took the star's end, and a
// pattern whose star stands before "*" or "?" ("44**1", "44*?1") would have
// to match at once, whatever the rest of the pattern asks.
int WildcardMatch(std::string_view pattern, std::string_view text);

// The wildcard rule of recipient patterns: route patterns of the links and
// the patterns of inbound routing.  Until inbound processing is built this
// is the whole of it that the link engine needs.
#pragma once

#include <string_view>

// 1 when the whole `text` matches `pattern`, ignoring the case of ASCII
// letters: "?" matches any one character, "*" any run of characters (none
// included).  A "*" tries every place ahead, so "44*1" matches "44121".
int WildcardMatch(std::string_view pattern, std::string_view text);

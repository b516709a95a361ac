// Where pushes go, from "MIREL.INI" (the relay's settings, which both
// services read): the push proxy gateway the relay's push queue sends to,
// and the handsets reached over IP, whose pushes go out as UDP datagrams.
#pragma once

#include <string>
#include <string_view>

// [WAPPPG] URL (at most 149 characters), empty when there is none.  Read on
// the first call, under a lock, and kept for the life of the process: a
// change takes effect at the next start.
const std::string& GetWapPpgUrl();

// 1 when [IPNotify] has a non-empty value for `address`, which is copied to
// `*ip` when given (at most 249 characters); 0 otherwise.  A "/TYPE="
// suffix of the address (case matters) is not part of the key.
int FindIPNotifyEntry(std::string_view address, std::string* ip);

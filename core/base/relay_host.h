// The relay's host name and the base of the URLs it serves, as both
// services put them into what they hand out: [MIREL] `HostName` and
// `WebPort` of "MIREL.INI".  The defaults of `HostName` differ by use, so
// each reader of it names the one its caller needs.
//
//   std::string url = BuildRelayBaseUrl(ReadRelayHostName(), ReadRelayWebPortText());
#pragma once

#include <string>
#include <string_view>

// The host of every URL the relay's messages carry, when `HostName` is unset.
inline constexpr char kRelayUrlHostDefault[] = "X";
// The relay's own name (its greeting, its message ids), when unset.
inline constexpr char kRelayBuiltInHostName[] = "mirel";

// [MIREL] `HostName`, at most 150 characters; `def` when the key is absent
// (a key present but empty stays empty).
std::string ReadRelayHostName(const char* def = kRelayUrlHostDefault);

// [MIREL] `WebPort` as written ("80" when absent), at most 19 characters.
std::string ReadRelayWebPortText();

// "http://", the host, ":" and the port unless it is "80", and "/".
std::string BuildRelayBaseUrl(std::string_view host, std::string_view port);

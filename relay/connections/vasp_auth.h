// HTTP authentication of the MM7 client towards an outbound connection:
// Basic until the server answers with a Digest challenge, then Digest
// (MD5, qop "auth" or none) for as long as the stored challenge serves.
//
// The challenge is kept per connection in "VASPOUT/<name>/DIGEST.INI", one
// section [Digest]:
//   realm, nonce      always, when a challenge is stored
//   qop, opaque       only when the challenge had them (qop as sent)
//   nc                requests already sent with this nonce (absent: 0)
//   ProxyAuth         "Yes" when the challenge came as Proxy-Authenticate
// The file exists only while a usable challenge is held.  Every worker of
// the connection, in this process or another, reads, counts and rewrites
// it under one lock (the file "DIGEST.LCK" beside it, locked through
// platform/shared_file.h), so no two requests ever carry the same count.
//
//   std::string head = "POST /mm7 HTTP/1.1\r\n";
//   if (!settings.userName.empty())
//     BuildVASPAuthHeader(head, settings.name, settings.userName, settings.password, "mm7");
//   ... a 401 with "WWW-Authenticate: Digest ..." ...
//   if (SaveDigestChallenge(settings.name, false, challenge) == 1) ... send again
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr char kDigestIniName[] = "DIGEST.INI";
inline constexpr char kDigestLockName[] = "DIGEST.LCK";
inline constexpr char kDigestSection[] = "Digest";

// "<connection directory>/DIGEST.INI"; "" for a name that could lead out
// of the VASPOUT tree.
std::string GetDigestIniPath(std::string_view connection);

// Appends one header line ending in CRLF to `output`: "Authorization:
// Digest ..." (preceded by "Proxy-" for a proxy challenge) when the
// connection holds a challenge with realm and nonce, its count raised by
// one and written back before the line is made; else "Authorization:
// Basic " and base64 of user, ":" and password.  `requestPath` is the
// server address's path without its leading "/"; the Digest uri is "/" and
// it, for the method POST.  Result 1 for a Digest line, 0 for Basic.
int BuildVASPAuthHeader(std::string& output, std::string_view connection, std::string_view user,
                        std::string_view password, std::string_view requestPath);

// Stores the challenge `challenge` (a WWW-Authenticate or, with `proxy`, a
// Proxy-Authenticate value beginning "Digest"): realm, nonce, qop and
// opaque as found (each cut to 249 characters; a missing one is removed),
// the count removed.  Result 1 when stored; 0 with DIGEST.INI deleted when
// the challenge lacks realm or nonce, or is empty (the client's way of
// dropping a challenge that failed).
int SaveDigestChallenge(std::string_view connection, bool proxy, std::string_view challenge);

// The value of parameter `name` in a challenge: the name counts only at the
// start of `text` or after a comma or a byte at or below 0x20, ignoring
// case, followed (blanks allowed) by "="; the value is quoted with '"' or
// '\'' up to the matching quote, or bare up to a comma or a byte at or
// below 0x20.  At most `outputSize` - 1 bytes are kept.  Result true when
// found (the value may be empty), false with `output` empty.
bool GetAuthHeaderParam(std::string_view text, std::string_view name, std::string& output,
                        size_t outputSize);

// A fresh client nonce: 34 lower-case hexadecimal digits from the system's
// random source.
void MakeDigestCNonce(std::string& output);

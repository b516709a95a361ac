// Stored password hashes and random secrets.
//
// A hashed password is stored as "$pbkdf2-sha256$i=<n>$<salt>$<key>":
// PBKDF2-HMAC-SHA256 over the password with a 16-byte random salt, n
// iterations and a 32-byte key, salt and key in standard base64 without
// padding.  The iteration count travels in the text, so a text made with
// another count (a test's, a future default) verifies unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr unsigned kPasswordHashIterations = 600000;  // what new hashes get
inline constexpr const char* kPasswordHashPrefix = "$pbkdf2-sha256$";

// The stored form of `password`; empty when no random salt could be had or
// `iterations` is 0.
std::string HashPassword(std::string_view password, unsigned iterations = kPasswordHashIterations);
// 1 when `stored` begins with the hash form's prefix.
int IsPasswordHash(std::string_view stored);
// 1 when `password` is the one `stored` was made from.  0 for any other
// password and for a malformed text (a count of 0 or above 10,000,000, a
// salt or key that is not base64 or not 16 and 32 bytes).  The final
// comparison takes the same time wherever the keys differ.
int VerifyPasswordHash(std::string_view stored, std::string_view password);

// The salt and key are written by Base64EncodeUnpadded and read back by
// Base64DecodeUnpadded of base64.h.

// Bytes from the system's cryptographic random source.  1 on success.
int FillRandomBytes(void* out, size_t length);
// `bytes` random bytes as lower-case hexadecimal (session ids, tokens);
// empty on failure.
std::string RandomHexText(size_t bytes);

// 1 when `password` is the stored password setting `stored`: a hash
// (VerifyPasswordHash), or a value of an older installation, scrambled
// under the installation's key (when `scrambled` says the setting was
// stored so and the text looks scrambled) or plain.  Compared exactly and
// in constant time; an empty stored value or password never matches.
int StoredPasswordMatches(const std::string& stored, const std::string& password, bool scrambled);

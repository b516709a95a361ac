// The reversible scrambling of stored passwords that the gateway, the relay
// and the configuration program share: two capital letters per byte, the
// first "A" plus the byte's high four bits ("A" to "P"), the second "K"
// plus its low four bits ("K" to "Z"), the byte first mixed with a key of
// seven lower-case letters.  The same text scrambled under the same key
// gives the same letters in every program, so each one reads what another
// stored.
//
// The key belongs to the installation, not to the program: "PASSWORD.KEY"
// in the private data directory (or the file [TOLVA] `PasswordKeyFile`
// names), seven random letters made at first use with mode 0640.  Whoever
// reads that file can unscramble; scrambling only keeps a password from
// being read over a shoulder.  Passwords worth protecting are stored as
// hashes (core/base/password_hash.h).
#pragma once

#include <string>
#include <string_view>

inline constexpr const char* kPasswordKeyFileName = "PASSWORD.KEY";
inline constexpr const char* kPasswordKeyFileKey = "PasswordKeyFile";
inline constexpr size_t kPasswordKeyLength = 7;
inline constexpr size_t kScrambledPasswordMax = 499;  // bytes of a password handled

// `plain` scrambled under `key` (at most kScrambledPasswordMax bytes of it);
// empty for an empty key or text.
std::string ScramblePassword(std::string_view key, std::string_view plain);
// The plain text of a scrambled one (at most kScrambledPasswordMax pairs),
// ending at the first byte that unscrambles to NUL as a C reader's would;
// empty for an empty key or text.  Letters outside the ranges count as 0, a
// last unpaired letter as a pair whose low half is 0.
std::string UnscramblePassword(std::string_view key, std::string_view scrambled);
// 1 when `text` can be a scrambled text: not empty, even length, every pair
// a letter "A"-"P" and one "K"-"Z".
int LooksScrambled(std::string_view text);

// The path of the installation's key file.
std::string GetPasswordKeyPath();
// The installation's key, made (seven random lower-case letters, mode 0640)
// when the file does not exist yet.  Empty, with a debug-log line, when the
// file cannot be made or does not hold seven lower-case letters; nothing
// then scrambles or unscrambles.
std::string GetPasswordKey();

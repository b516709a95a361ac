// Password scrambling and the installation's scrambling key.
//
// Byte i of a password is XORed with key byte i, then key byte i + 2 (both
// modulo the key length) with its two halves swapped is subtracted, modulo
// 256; unscrambling adds and XORs in the reverse order.
#include "core/base/password_scramble.h"

#include <cstdint>
#include <fstream>
#include <iterator>

#include "core/base/debug_log.h"
#include "core/base/password_hash.h"
#include "core/base/settings_keys.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"

namespace {

// Turns passwords into letter pairs and back under a key, and finds or creates the key file those
// letters depend on. ScramblePassword and UnscramblePassword depend on nothing but key and text,
// and are mirror images that must change together. GetPasswordKey reads the file on every call and
// keeps no copy in memory, so a changed file counts from the next call. An empty key signals
// failure, and both transformations answer it with an empty text.
constexpr const char* kRealm = "GetPasswordKey";

uint8_t SwapHalves(uint8_t b) {
  return static_cast<uint8_t>((b << 4) | (b >> 4));
}

bool IsValidKey(std::string_view key) {
  if (key.size() != kPasswordKeyLength) return false;
  for (char c : key) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

// Draws 16 bytes a round until seven letters are accepted, since skipped bytes may leave a round
// short; byte 233 gives 233 % 26 = 25, "z".
std::string MakeRandomKey() {
  std::string key;
  while (key.size() < kPasswordKeyLength) {
    uint8_t bytes[16];
    if (FillRandomBytes(bytes, sizeof bytes) == 0) return {};
    for (uint8_t b : bytes) {
      // 234 = 9 * 26: larger bytes are skipped so every letter is as likely.
      if (b < 234 && key.size() < kPasswordKeyLength) key += static_cast<char>('a' + b % 26);
    }
  }
  return key;
}

std::string ReadKeyFile(const std::string& path) {
  std::ifstream in(ResolvePath(path), std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A line end or blank after the letters would otherwise fail the exact length check in
  // IsValidKey.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

std::string ScramblePassword(std::string_view key, std::string_view plain) {
  std::string out;
  if (key.empty() || plain.empty()) return out;
  if (plain.size() > kScrambledPasswordMax) plain = plain.substr(0, kScrambledPasswordMax);
  const size_t n = key.size();
  for (size_t i = 0; i < plain.size(); ++i) {
    uint8_t b = static_cast<uint8_t>(plain[i]) ^ static_cast<uint8_t>(key[i % n]);
    // With key "abcdefg", "A" (0x41) XOR "a" (0x61) is 0x20; key byte "c" (0x63) swapped is 0x36,
    // and 0x20 - 0x36 wraps to 0xEA, written as "OU".
    b = static_cast<uint8_t>(b - SwapHalves(static_cast<uint8_t>(key[(i + 2) % n])));
    out += static_cast<char>('A' + (b >> 4));
    out += static_cast<char>('K' + (b & 0x0F));
  }
  return out;
}

std::string UnscramblePassword(std::string_view key, std::string_view scrambled) {
  std::string out;
  if (key.empty() || scrambled.empty()) return out;
  const size_t n = key.size();
  for (size_t j = 0; j * 2 < scrambled.size() && j < kScrambledPasswordMax; ++j) {
    const char first = scrambled[j * 2];
    const char second = j * 2 + 1 < scrambled.size() ? scrambled[j * 2 + 1] : '\0';
    const uint8_t high = (first >= 'A' && first <= 'P') ? static_cast<uint8_t>(first - 'A') : 0;
    const uint8_t low = (second >= 'K' && second <= 'Z') ? static_cast<uint8_t>(second - 'K') : 0;
    uint8_t b = static_cast<uint8_t>((high << 4) | low);
    // The addition must come before the XOR: "OU" is 0xEA, plus 0x36 wraps to 0x20, and XOR 0x61
    // gives 0x41, "A" again.
    b = static_cast<uint8_t>(b + SwapHalves(static_cast<uint8_t>(key[(j + 2) % n])));
    b ^= static_cast<uint8_t>(key[j % n]);
    if (b == 0) break;
    out += static_cast<char>(b);
  }
  return out;
}

int LooksScrambled(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return 0;
  for (size_t i = 0; i < text.size(); i += 2) {
    if (text[i] < 'A' || text[i] > 'P' || text[i + 1] < 'K' || text[i + 1] > 'Z') return 0;
  }
  return 1;
}

std::string GetPasswordKeyPath() {
  const std::string named = ReadTolvaKey(kPasswordKeyFileKey, "", 261);
  if (!named.empty()) return named;
  return HaldenDirectory(GetPrivateDataDirectory) + kPasswordKeyFileName;
}

std::string GetPasswordKey() {
  const std::string path = GetPasswordKeyPath();
  std::string key = ReadKeyFile(path);
  // ReadKeyFile gives an empty text for a missing and for an empty file alike; only a missing one
  // is made, and an existing file is never replaced here but fails the check below.
  if (key.empty() && !PathExists(path)) {
    const std::string made = MakeRandomKey();
    if (made.empty()) {
      DebugLog(kRealm, "No random bytes for a new password key");
      return {};
    }
    // Another program may make the file at the same moment: whichever link
    // wins is the key of both.
    if (CreateFileOnce(path, made, 0640) < 0) {
      DebugLog(kRealm, "Unable to create %s", path.c_str());
      return {};
    }
    // Read back instead of using `made`, which is not the installation's key if another program's
    // file came first.
    key = ReadKeyFile(path);
  }
  if (!IsValidKey(key)) {
    DebugLog(kRealm, "%s does not hold seven lower-case letters", path.c_str());
    return {};
  }
  return key;
}

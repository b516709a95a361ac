// PBKDF2 password hashes through OpenSSL, and OpenSSL's random source.
#include "core/base/password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <cstdint>
#include <vector>

#include "core/base/base64.h"
#include "core/base/login_guard.h"
#include "core/base/password_scramble.h"
#include "core/base/text_utils.h"

namespace {

// Makes and checks the text form in which passwords are stored, and supplies random bytes and
// hexadecimal tokens. HashPassword draws a salt, derives a key and packs iteration count, salt and
// key into one string; VerifyPasswordHash unpacks that string, derives again with the same salt
// and count, and compares the two keys. StoredPasswordMatches sits above them and picks the
// comparison from the form of the stored text. Failure comes back as 0 or an empty string.
constexpr size_t kSaltBytes = 16;
// Verification demands exactly these two sizes, so changing either makes it refuse the hashes
// already stored.
constexpr size_t kKeyBytes = 32;
// Applied both when making and when checking a hash: it bounds the work a stored text can demand
// and keeps the count within the int that DeriveKey casts it to.
constexpr unsigned long kMaxIterations = 10000000;

int DeriveKey(std::string_view password, std::string_view salt, unsigned iterations,
              unsigned char* key) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                           reinterpret_cast<const unsigned char*>(salt.data()),
                           static_cast<int>(salt.size()), static_cast<int>(iterations),
                           EVP_sha256(), static_cast<int>(kKeyBytes), key) == 1
             ? 1
             : 0;
}

}  // namespace

std::string HashPassword(std::string_view password, unsigned iterations) {
  if (iterations == 0 || iterations > kMaxIterations) return {};
  unsigned char salt[kSaltBytes];
  if (FillRandomBytes(salt, sizeof salt) == 0) return {};
  const std::string saltText(reinterpret_cast<const char*>(salt), sizeof salt);
  unsigned char key[kKeyBytes];
  if (DeriveKey(password, saltText, iterations, key) == 0) return {};
  return std::string(kPasswordHashPrefix) + "i=" + std::to_string(iterations) + "$" +
         Base64EncodeUnpadded(saltText) + "$" +
         Base64EncodeUnpadded(std::string_view(reinterpret_cast<const char*>(key), sizeof key));
}

int IsPasswordHash(std::string_view stored) {
  return stored.substr(0, std::string_view(kPasswordHashPrefix).size()) == kPasswordHashPrefix ? 1
                                                                                               : 0;
}

int VerifyPasswordHash(std::string_view stored, std::string_view password) {
  if (IsPasswordHash(stored) == 0) return 0;
  std::string_view rest = stored.substr(std::string_view(kPasswordHashPrefix).size());
  if (rest.substr(0, 2) != "i=") return 0;
  rest.remove_prefix(2);
  const size_t d1 = rest.find('$');
  if (d1 == std::string_view::npos) return 0;
  unsigned long iterations = 0;
  const std::string_view count = rest.substr(0, d1);
  // from_chars skips no blanks and stops at the first non-digit, so the end check refuses
  // "600000x"; a number too large for the type comes back as an error code.
  const auto parsed = std::from_chars(count.data(), count.data() + count.size(), iterations);
  if (parsed.ec != std::errc() || parsed.ptr != count.data() + count.size()) return 0;
  if (iterations == 0 || iterations > kMaxIterations) return 0;
  rest.remove_prefix(d1 + 1);
  const size_t d2 = rest.find('$');
  if (d2 == std::string_view::npos) return 0;
  bool saltOk = false;
  bool keyOk = false;
  const std::string salt = Base64DecodeUnpadded(rest.substr(0, d2), saltOk);
  const std::string expected = Base64DecodeUnpadded(rest.substr(d2 + 1), keyOk);
  if (!saltOk || !keyOk || salt.size() != kSaltBytes || expected.size() != kKeyBytes) return 0;
  unsigned char key[kKeyBytes];
  if (DeriveKey(password, salt, static_cast<unsigned>(iterations), key) == 0) return 0;
  return SecretsEqual(std::string(reinterpret_cast<const char*>(key), sizeof key), expected);
}

int FillRandomBytes(void* out, size_t length) {
  return RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(length)) == 1 ? 1 : 0;
}

std::string RandomHexText(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (bytes == 0 || FillRandomBytes(raw.data(), raw.size()) == 0) return {};
  return HexOctetsText(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()),
                       true);
}

int StoredPasswordMatches(const std::string& stored, const std::string& password, bool scrambled) {
  if (stored.empty() || password.empty()) return 0;
  // The hash prefix is tested first and settles the matter: a malformed hash fails here and is
  // never compared as plain text.
  if (IsPasswordHash(stored) != 0) return VerifyPasswordHash(stored, password);
  if (scrambled && LooksScrambled(stored) != 0) {
    const std::string key = GetPasswordKey();
    // Without a key the answer is no; falling through to the last line would accept the scrambled
    // letters themselves as the password.
    if (key.empty()) return 0;
    return SecretsEqual(UnscramblePassword(key, stored), password);
  }
  return SecretsEqual(stored, password);
}

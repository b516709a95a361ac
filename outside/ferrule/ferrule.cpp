// The MAC goes through OpenSSL's one-shot HMAC; the bytes become the text
// form here, and nothing else is kept.
#include "outside/ferrule/ferrule.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

int GenerateHMAC(const unsigned char* key, size_t keyLength, const unsigned char* data,
                 size_t dataLength, char* mac) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  static constexpr unsigned char kNothing = 0;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  mac[0] = '\0';
  // OpenSSL takes a null key as "keep the previous one": give it a real
  // pointer for the empty key and the empty document.
  if (HMAC(EVP_sha1(), keyLength != 0 ? key : &kNothing, static_cast<int>(keyLength),
           dataLength != 0 ? data : &kNothing, dataLength, digest, &digestLength) == nullptr ||
      digestLength * 2 != kFerruleMacLength) {
    return 0;
  }
  for (unsigned int i = 0; i < digestLength; ++i) {
    mac[2 * i] = kDigits[digest[i] >> 4];
    mac[2 * i + 1] = kDigits[digest[i] & 15];
  }
  mac[kFerruleMacLength] = '\0';
  return 1;
}

// Ferrule, the MAC library the gateway links for the security parameters
// of OMA client provisioning pushes: the HMAC-SHA-1 of a document under a
// key (the network PIN's IMSI in semi-octets, or the user PIN), in the text
// form the provisioning content carries.
#pragma once

#include <cstddef>

inline constexpr size_t kFerruleMacLength = 40;

// Writes the HMAC-SHA-1 of `data` under `key` to `mac` as 40 upper-case
// hexadecimal characters and a NUL (so `mac` holds 41 bytes).  A key or
// data of length 0 is allowed (the pointer may then be null).  Result 1, or
// 0 with `mac` the empty text when the digest could not be computed.
int GenerateHMAC(const unsigned char* key, size_t keyLength, const unsigned char* data,
                 size_t dataLength, char* mac);

// GSM 7-bit packing as the submit encoders and the receive decoders write
// it: hexadecimal octets after the fill bits of a user data header.
#pragma once

#include <string>

// Packs `count` septets after (7 - headerOctets mod 7) mod 7 fill bits
// (none when headerOctets is 0) into "%02X" octets.  When the septets leave
// exactly seven spare bits in the last octet, those carry a space septet,
// so that the receiver does not read a trailing "@".
std::string PackGsm7BitHex(const char* septets, int count, int headerOctets);

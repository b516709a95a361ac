// Base64 (the standard alphabet of RFC 4648, "=" padding): the HTTP Basic
// credentials, the keys of provisioning documents and the salts and keys of
// stored password hashes.  One group decoder serves every reader; the
// readers differ only in what they do with blanks and with a text that is
// not clean base64, as their comments say.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The character of the alphabet for the low six bits of `value`, and the
// value (0-63) of a character of it, -1 for any other.
char Base64EncodeChar(int value);
int Base64DecodeChar(unsigned char c);

// Base64 of a text, "=" padded.
std::string Base64Encode(std::string_view text);
// The same without the "=" padding.
std::string Base64EncodeUnpadded(std::string_view bytes);
// Base64 of `bytes`, "=" padded, as a mail body carries it: CR LF after
// every `lineLength` characters (a multiple of 4), so a text whose length
// is a multiple of the line length ends with CR LF and any other does not.
std::string Base64EncodeLines(std::string_view bytes, size_t lineLength);

// The decoders read four characters a group: a group gives three octets,
// one when its third character is outside the alphabet ("=" included), two
// when only its fourth is, none when its first or second is (missing
// characters at the end count as outside).

// Decodes `text` up to `length` characters or its first NUL, stepping over
// bytes up to 0x20 anywhere.  At most size - 1 octets go into `output`,
// which is then NUL-terminated; `count` gets the octets written.  Result 1
// when all of them fitted, 0 when the decoding stopped at the end of
// `output` (or `size` is 0).
int Base64DecodeLength(const char* text, size_t length, unsigned char* output, size_t size,
                       size_t* count);

// Decodes the NUL-terminated `text` (null gives "") where every byte holds
// its place in a group: a blank is a character outside the alphabet, as
// the HTTP Basic credentials are read.
std::string Base64Decode(const char* text);

// Decodes unpadded base64 strictly: empty, `ok` false, for a text with any
// character outside the alphabet or of an impossible length (4n + 1).
std::string Base64DecodeUnpadded(std::string_view text, bool& ok);

// The basic value encodings of the Wireless Session Protocol that every
// binary push, MMS header and WBXML document is made of.  WBXML's
// multi-byte integers (mb_u_int32) are the same uintvar.
//
// Encoders write at `*position` in the caller's buffer and advance it by the
// bytes written; they do not check room, so the caller sizes the buffer (a
// uintvar takes at most 5 bytes).
#pragma once

#include <cstdint>

// Writes `value` as a uintvar: seven bits an octet, most significant group
// first, the top bit set on every octet but the last.  0 is the single byte 00.
void EncodeWspUintvar(uint32_t value, unsigned char* buffer, uint32_t* position);

// Reads a uintvar at `*cursor` and leaves the cursor on the byte after it.
// The caller guarantees the value is complete; the arithmetic wraps at 32 bits.
uint32_t DecodeWspUintvar(const unsigned char** cursor);

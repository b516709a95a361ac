// Concatenated SMS: a text too long for one message cut into segments, each
// with its concatenation header and its user data as hexadecimal, ready for
// a queue file's "UDH=" and "Data=" lines.
//
// Two guarantees every caller relies on: a segment never holds more than the
// 140 octets of one SMS together with its header, and a GSM extension
// character (escape and second septet) is never cut between two segments.
// The 8-bit reference header is "050003" rr tt pp, the 16-bit one "060804"
// rrrr tt pp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ConcatOptions {
  uint32_t reference = 0;    // shared by every segment of one message
  bool ref16 = false;        // 16-bit references (a 7-octet header)
  bool altLongText = false;  // GSM 7-bit: a carriage return leads each segment's text
};

struct SmsSegment {
  std::string udh;   // the concatenation header with its length octet, hex
  std::string data;  // packed septets or UCS-2 units, upper-case hex
};

// The concatenation header of `part` (from 1) of `total`.
std::string ConcatHeader(uint32_t reference, int total, int part, bool ref16);

// Septets of text one segment carries: 153 after the 6-octet header, 152
// after the 7-octet one, one fewer with the leading carriage return of
// AltLongText.
int SeptetsPerSegment(bool ref16, bool altLongText);
// UCS-2 units one segment carries: 67, or 66 with 16-bit references.
int Ucs2UnitsPerSegment(bool ref16);

// The end of each segment when `count` septets are cut into pieces of at
// most `size`, an escape staying with the septet it introduces.
std::vector<int> SplitSeptets(const char* septets, int count, int size);

// The septets cut and packed after their header.  With AltLongText each
// segment starts with a carriage-return septet: after the 6-octet header it
// fills the septet the header leaves half used, so the text starts on an
// octet boundary; after the 7-octet header, which leaves none, it is packed
// with the text.  Empty for no septets.
std::vector<SmsSegment> SegmentSeptets(const char* septets, int count, const ConcatOptions& o);
// UCS-2 units cut into segments, four hex digits a unit.  Empty for no units.
std::vector<SmsSegment> SegmentUcs2(const uint16_t* units, size_t count, const ConcatOptions& o);

// Units as four upper-case hex digits each, high byte first.
std::string Ucs2ToHex(const uint16_t* units, size_t count);

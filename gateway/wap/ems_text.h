// EMS formatted text (3GPP TS 23.040 enhanced messaging): a text marked
// up with a few HTML-like tags becomes up to 20 segments whose user data
// headers carry text formatting (0A), predefined sound (0B) and predefined
// animation (0D) elements.  Tags, case ignored:
//   <b> <i> <u> <strike> <big> <small> and their closing forms;
//   <color=NAME|N> (also "colour") and </color>;
//   <sound=NAME|N> and <animation=NAME|N>, inserted at the position;
// any other tag is skipped up to its ">".  There is no escape for "<".
//
// Positions and lengths count characters of the segment: UCS-2 units in
// UCS-2 mode, GSM septets otherwise (a character of the extension table,
// "€" or "[", takes two), so that the formatting lines up with what the
// phone shows.  A segment's room is kept within 140 octets with the
// concatenation element added later; text beyond the 20th segment is
// dropped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct EmsTextSegment {
  std::string elements;  // the header's elements as hex, without length octet or concatenation
  std::string text;      // UCS-2 mode: the units as hex; GSM mode: the UTF-8 text
};

inline constexpr int kMaxEmsSegments = 20;

// Splits the marked-up UTF-8 `markup` into segments.  `ucs2` chooses the
// mode; `ref16` (16-bit concatenation references) leaves an animation one
// octet less room.  At least one segment is returned.
std::vector<EmsTextSegment> BuildEmsTextSegments(const std::string& markup, bool ucs2, bool ref16);

// One segment's queue values: the "UDH=" value (length octet and the
// concatenation element in front of the segment's own elements when
// `total` > 1; empty when there is no element) and the "Data=" value
// (UCS-2 hex; septets packed after the header's fill bits; or the plain
// text when there is no header).  `binary` tells whether the segment
// travels with a header or as hex.
struct EmsSegmentValues {
  std::string udh;
  std::string data;
  bool binary = false;
};
EmsSegmentValues EmsSegmentQueueValues(const EmsTextSegment& segment, bool ucs2, uint32_t reference,
                                       int total, int part, bool ref16);

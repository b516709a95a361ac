// HTTP-style push header lines ("Name: value"), as applications give them in
// web sends and PAP submissions, turned into the binary WSP header fields of
// a push PDU: application id, initiator URI, dates, caching, ranges,
// challenges, push flag, raw hexadecimal lines and application headers.
#pragma once

#include <string_view>

#include "core/wsp/bounded_output.h"

// Appends the fields of the lines of `text` (which ends at its size or at a
// NUL) to `out`.  `encodingVersion` picks the Content-Range field code: 0xBE
// above 2 (the push PDU builder passes 3), else 0x90.  A line that is not
// recognised, or whose value does not have the expected form, writes
// nothing; nothing is reported.  Lines end in LF or CR LF; blank lines are
// skipped.  Dates are read as HTTP dates, which state GMT, so they are
// converted as UTC on every host.  When the fields do not fit, `out` fails
// (and the caller drops the PDU).
void EncodeWspPushHeaders(std::string_view text, BoundedOutput& out, int encodingVersion);

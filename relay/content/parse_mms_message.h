// The relay's decoder of one binary MMS PDU into the text form
// (core/mms/mms_decode.h, relay profile): a header file of envelope lines,
// the PDU's header lines and one location line per part, the part files in
// the directory beside it, and "cid:" references of SMIL parts rewritten
// to the part file names.
//
// The header file's lines, in order:
//   "X-Quormedia-Received-From-VASP: " account     when an account is named
//   "From: " override sender                         when one is given
//                                                    ("/TYPE=PLMN" added to a
//                                                    bare number)
//   one line per recipient entry                     "To: " added unless it
//                                                    starts TO:, CC:, BCC:,
//                                                    D-TO: or D-CC:
//   the PDU's header lines, Content-Type last        To, Cc, Bcc only without
//                                                    a recipient list; From
//                                                    only without an override
//   per part: "X-Quormedia-Content-Location: 0001ABCDa\name;type[;charset=cs]",
//   "X-Quormedia-Content-ID: ...", "X-Quormedia-Content-Header: ..."
#pragma once

#include <cstddef>

#include "core/mms/mms_decode.h"

// Decodes `pdu` into a new header file at `headerPath` (a path no other
// thread uses; it is replaced when it exists).  `vaspAccount` and
// `overrideSender` may be null or empty, `recipients` null or of
// `recipientCount` texts.  Nothing is reported: a header file that cannot
// be created leaves nothing behind, a part file that cannot be created is
// left out.  Debug lines go to `log` under "ParseMMSMessageToFile" (none
// when null).
void ParseMMSMessageToFile(const unsigned char* pdu, size_t length, const char* vaspAccount,
                           const char* overrideSender, const char* const* recipients,
                           int recipientCount, const char* headerPath,
                           MmsDebugLogSink log = nullptr);

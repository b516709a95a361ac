// The codec's round trip, for the developer tool quor-mmsdump and the
// tests that hold the decoder and the compiler to each other: a binary MMS
// decoded into the text form, compiled back by the program Gossen, and the
// compiled PDU decoded again.  Equal text forms (header lines and part
// bytes) mean the compile kept everything the decoder had written.
//
//   MmsRoundTrip trip;
//   std::string error;
//   int same = RunMmsRoundTrip(kRelayMmsProfile, pdu, size, "/tmp/x/MSG.hdr",
//                              ProgramDirectory() + "gossen", trip, error);
//   // 1 same, 0 differs (trip.difference says where), -1 failed (error)
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/mms/mms_decode.h"

// Decodes `pdu` with `profile` into a header file at `headerPath` (made
// anew) and its part files in the part directory beside it
// (MmsPartDirectoryFor, emptied first), the part lines naming that
// directory by its last component.  No envelope lines are written: what the services add of
// their own is not the codec's.  Result 1, or 0 with `error` saying why
// (the header file cannot be written).
int DecodeMmsToHeaderFile(const MmsDecodeProfile& profile, const unsigned char* pdu, size_t length,
                          const std::string& headerPath, std::string& error);

struct MmsRoundTrip {
  std::string firstText;                // the header file of the source PDU
  std::string secondText;               // that of the compiled PDU
  std::vector<unsigned char> compiled;  // what Gossen wrote
  // The first difference, "line N: <first> | <second>" or "part <name>:
  // ...", empty when the two text forms are equal.
  std::string difference;
};

// Decodes `pdu` into `headerPath` as DecodeMmsToHeaderFile does, runs the
// program `gossenPath` on it (its ".MMS" is left beside the header file),
// and decodes the compiled PDU into a directory "<base>.check" beside the
// header file under the same base name, which is removed again.  Result 1
// when the two text forms are equal, 0 when they differ, -1 when a step
// failed (`error` says which; Gossen's own words included).
int RunMmsRoundTrip(const MmsDecodeProfile& profile, const unsigned char* pdu, size_t length,
                    const std::string& headerPath, const std::string& gossenPath, MmsRoundTrip& out,
                    std::string& error);

// The first difference of two text forms whose part lines name part
// directories beside `firstHeaderPath` and `secondHeaderPath`: header text
// line by line, then the bytes of each part file the first names (a
// location that is absolute or holds ".." is a difference, never read).
// Empty when they are equal.
std::string CompareMmsTextForms(const std::string& firstHeaderPath,
                                const std::string& secondHeaderPath);

// The compiler of the text form back to a binary MMS: the body of the
// outside program Gossen, which both services run on a header file (see
// mms_header_file.h) and whose output they take for the message.
//
//   std::string error;
//   if (!CompileMmsHeaderFile("/data/TEMP/0001ABCD.hdr", {}, error)) ...;
//   // else /data/TEMP/0001ABCD.MMS holds the PDU
//
// The PDU carries the message type first, the transaction id and the
// version next, then the other MMS header lines in line order, and, for a
// message with parts (always for m-send-req and m-retrieve-conf), the
// Content-Type and the multipart body with the parts in line order.  What
// the callers rely on, and what this compiler guarantees of outside input:
//  - The output exists only whole: it is written under no name, or a
//    temporary one, and renamed into place; its existence means success.
//  - Part locations stay inside the header file's directory: a location
//    that is absolute, holds ".." or a drive colon, or leads elsewhere
//    through a link, refuses the whole message, as does a missing part.
//  - Header lines of names the MMS field table does not know become
//    application headers when they begin "X-" (the "X-Quormedia-" lines
//    excepted), and are passed over otherwise; a value the field cannot
//    hold (a priority word it does not have) is passed over too, since
//    copied mail headers share names with MMS fields ("Status: RO").
//  - A From of the gateway's received form "?charset?text" goes out in
//    that charset again (see mms_decode.h's profiles).
//  - No control byte of a value reaches the PDU (see mms_header_file.h
//    and EncodeHeaderTextAsWSPString).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/mms/mms_header_file.h"

struct MmsCompileOptions {
  // A header file longer than this is refused, not cut.
  size_t maxHeaderFileBytes = 1024 * 1024;
  // At most this many part lines ...
  size_t maxParts = 1000;
  // ... and this many bytes of part data together.
  uint64_t maxPartBytes = 64ull * 1024 * 1024;
};

// Compiles the header file at `headerPath` into the PDU it stands for,
// written beside it under the same base name with the extension ".MMS"
// (upper case whatever the input's case; an old ".MMS" is replaced).
// Result 1 written, or 0 with nothing written and `error` saying why.
int CompileMmsHeaderFile(const std::string& headerPath, const MmsCompileOptions& options,
                         std::string& error);

// The PDU of a header file already read, its part locations relative to
// `directory`.  Result 1, or 0 with `error` set and `pdu` empty.
int BuildMmsPdu(const MmsHeaderFile& file, const std::string& directory,
                const MmsCompileOptions& options, std::vector<unsigned char>& pdu,
                std::string& error);

// "dir/0001ABCD.hdr" -> "dir/0001ABCD.MMS"; a name without an extension
// gets ".MMS" added.
std::string GetMmsOutputPath(const std::string& headerPath);

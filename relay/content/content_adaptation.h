// Content adaptation: a stored MMS or a downloadable content file made fit
// for the handset that fetches it, by what its profile says
// (handset_profiles.h).  Images too large for the screen are scaled down,
// image, audio and calendar formats the handset does not take are converted
// or relabelled, parts that cannot be made acceptable are left out (each
// with a numbered reason in the debug log, below), and a message too large
// for the handset becomes its headers and one text part "TooBig.txt".
//
// The retrieval code calls these only while [MIREL] `ConvertImages` is on,
// never for WML, WMLScript or HTML, after finding and opening the profile:
//
//   SharedFile message = ...;          // the stored ".MMS", read access
//   SharedFile profile = ...;          // GetLocalUaProfFile / GetUaProfFileForUserAgent
//   ConvertMMSFileForUAProf(message, profile.IsOpen() ? &profile : nullptr, settings);
//   // `message` is the stored file rewound, or the rebuilt message
//
// A replacement handle is open for reading and writing at its start, and its
// file has no name any more: it goes when the handle is closed.
//
// Working files live in "TEMP/" of the message store (GetMMSDataDir): a
// message is decoded into "<8 hex digits>.HDR" and its part directory, both
// named from the system's random source, and deleted at the end; a content
// file's targets go into a directory of the call's own.  Part files are
// only ever named by the relay's own decoder, and every file handed to a
// converter is an absolute path with an explicit coder, so nothing a sender
// wrote becomes an option of a program.
//
// Drop codes: (1) resize of a too-large image failed, (2) no image format to
// resize into, (3) format conversion of an image failed, (4) no image format
// to convert into, (5)-(8) WAV to AMR failed, (9)-(12) AMR to WAV failed,
// (13) other audio, (14) (15) calendar without an accepted alias, (16) any
// other type that is not accepted.
#pragma once

#include <string>
#include <string_view>

#include "platform/shared_file.h"
#include "relay/content/handset_profiles.h"

inline constexpr char kTooBigFileName[] = "TooBig.txt";

// What the relay's settings decide here; the relay fills it from its
// settings record.
struct AdaptationSettings {
  bool scaleToScreen = true;      // [MIREL] `ConvertScaleToScreen`
  bool replaceCidInSmil = false;  // [MIREL] `ReplaceCIDinSMIL`
};

// Adapts the binary m-retrieve-conf `message` (readable, seekable) for the
// handset of `profile` (null: no profile, so only long part names are
// shortened).  Only a message with changed parts is rebuilt (by Gossen);
// otherwise, and after any failure before the rebuild, `message` is the
// caller's file rewound to its start.
void ConvertMMSFileForUAProf(SharedFile& message, SharedFile* profile,
                             const AdaptationSettings& settings);

// Adapts one content file: `request` is the request's header text (for its
// Accept lines), `contentType` the file's type (replaced when the file is
// converted or relabelled), `contentPath` its path (left as it is; "\" is
// read as "/"), `file` its open handle (replaced by the converted file).
// Nothing is ever dropped: a file that cannot be made acceptable goes out
// as it is.
void ConvertWAPContentFileForUAProf(std::string_view request, std::string& contentType,
                                    const std::string& contentPath, SharedFile& file,
                                    SharedFile* profile, const AdaptationSettings& settings);

// Reads an open profile document whole (at most kMaxProfileDocumentBytes)
// from its start.  Empty when it cannot be read.
std::string ReadProfileDocument(SharedFile& profile);

// A received MMS stored for local use: a header file "XXXXXXXX.hdr" (eight
// hexadecimal digits) in the received-MMS directory (GetMMSInDir: [TOLVA]
// `MMSDir`, else "MMS-IN/"), its parts as files in the directory
// "XXXXXXXX/" beside it, then the operator's hook [TOLVA]
// `ReceiveMMSCallback` told the header file's name.
//
// What other programs rely on: the configuration program's viewer and the
// hook read the header files, the relay writes its own ("%08xa.hdr") into
// the same directory.  A header file appears under its name only whole, and
// only once its part files are written: it is made without a name and
// linked at the end, so neither a reader nor the hook ever meets half of
// one, and a gateway killed while storing leaves no header file at all
// (at most a part directory without one).
//
// The lines follow the codec's gateway profile (core/mms/mms_decode.h):
// every value cleaned of line breaks, every part name a last component.
#pragma once

#include <cstddef>
#include <string>

inline constexpr const char* kReceiveMmsCallbackKey = "ReceiveMMSCallback";
inline constexpr const char* kHeaderFileExtension = "hdr";
// The header block written into a header file holds at most these bytes.
inline constexpr size_t kMaxInboundHeaderBlock = 2048;
// How long the hook program may run before it is stopped with its group.
inline constexpr unsigned kReceiveMmsCallbackSeconds = 300;

// The header block of a stored message, assembled from two sources: each
// field from `message` when it has it, else from `second` (the notification
// that announced it), in this order: message type (m-retrieve-conf when
// neither has one), transaction id, version, `recipient` as the one To
// field when it is not empty, From, every other field code from 0x81 to
// 0xBF in ascending order, Content-Type last.  Content-Location is never
// taken.  Either source may be null.  Exposed for the tests and the fuzz
// target.
std::string AssembleInboundHeaderBlock(const std::string& recipient, const unsigned char* second,
                                       size_t secondLength, const unsigned char* message,
                                       size_t messageLength);

// Stores one received MMS.  `recipient`, when not empty, replaces the
// message's own To; `notification` (`notificationLength` bytes, may be null)
// is the second source of header fields; `buffer` + `offset` holds the
// retrieved message of `length` bytes, or `buffer` is null when only the
// headers are stored (a report received in a push: no part directory).
// Runs ExecReceiveMMSCallback once the header file stands.  Result 1 when
// the header file was written, 0 when it could not be (nothing is left in
// the received-MMS directory then); the caller treats 0 as not delivered.
int ParseInboundMMS(const std::string& recipient, const unsigned char* notification,
                    size_t notificationLength, const unsigned char* buffer, size_t offset,
                    size_t length);

// Runs the hook for the stored message `headerPath`: nothing when [TOLVA]
// `ReceiveMMSCallback` is empty; a URL ("http://" or "https://") is fetched
// with "@@Filename@@" replaced by the header file's name URL-encoded, the
// answer discarded; anything else is a command line, split into arguments
// (never run by a shell) with "@@Filename@@" replaced by the name, waited
// for at most kReceiveMmsCallbackSeconds and then stopped with its process
// group.  Failures reach only the debug log: the message stays stored.
void ExecReceiveMMSCallback(const std::string& headerPath);

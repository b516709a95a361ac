// Retrieval over HTTP: a handset's GET of a notification's Content-Location
// (or any other GET or HEAD no page handler takes) answered with the stored
// file -- an m-retrieve-conf adapted to the handset's profile and stamped
// with its MMS version, a web view page, or another file of the store --
// with If-Modified-Since (304) and Range (206, 416) answers, and the
// recipient marked delivered once the whole message went out.
//
//   GET /20261218/05/3FA9C201.MMS?id=+447700900123     the message itself
//   GET /1A C5 3FA9C201?I447700900123                   the compact form
//                                                       (13 characters)
//
// The target is made plain once (decoded, every empty and dot step
// dropped) before anything looks at it.  Only a stored message, its web
// view (pages and part files) and the store's "index.htm" are served
// (GetStoreFileKind); never a record, its lock, a resend mark or a header
// file.  The recipient check (`MSISDNMatchRequiredForReceive`, and the
// MSISDN header of a trusted gateway with `MSISDNHeaderRequiredForReceive`)
// runs on the record of the file's message before anything else of the
// request happens, a web view's "replytext=" included, and fails closed:
// a file whose message has no record is not served.
//
// Bookkeeping (the recipient's "Delivrd", counters, accounting, the delivery
// report) runs only after a 200 or a 206 that ends at the file's last byte
// was sent whole; never after HEAD, 304, 416 or a send that failed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/shared_file.h"
#include "platform/sockets.h"

struct RelayRequest;

// What the request target names.
struct RetrievalTarget {
  std::string relativeName;  // below the store directory, query cut off
  std::string recipient;     // of "id=", empty when none
  std::string replyText;     // of "replytext=" right after the recipient
  bool hasIdQuery = false;   // an "id=" query was given, even empty
  bool converted = false;    // a compact name was rewritten
};

// Reads the request target `target` (after the host part, the leading "/"
// included or not): "%XX" decoded, cut at the first byte up to 0x20,
// "URL.DB" emptied, the path before the query made plain ("\" read as "/",
// every empty step and every step of dots only dropped, whether it came
// encoded or not), an empty name made "index.htm" when `storeDir` holds one,
// a compact name rewritten when no file of that name exists, the query
// read.  Result 1, or 0 when the name is too long for the store.
int ParseRetrievalTarget(std::string_view target, const std::string& storeDir,
                         RetrievalTarget& out);

// The answer a Range value asks for on a file of `size` bytes.
enum class RangeAnswer {
  kWhole,          // no usable range: the whole file (200)
  kPartial,        // bytes first..last (206)
  kUnsatisfiable,  // 416
};
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // included
};
// `value` is the Range header's value.  "bytes=A-B", "bytes=A-" (to the
// end) and "bytes=-N" (the last N bytes) are read; only the first range of
// a list counts.  A value not beginning "bytes=", or whose last byte lies
// before its first, asks for the whole file.  A first byte at or past the
// end, a suffix of 0 bytes, or any range of an empty file is unsatisfiable.
RangeAnswer ParseRangeHeader(std::string_view value, uint64_t size, ByteRange& range);

// Sends `header` (may be empty) and then the whole of `file` from its start,
// in blocks of 16 KB, the header sharing the first.  Result 1 when every
// byte went out and the peer is still there, else 0 (logged under
// "SendAFile").
int SendAFile(Socket s, void* tls, SharedFile& file, std::string_view header);

// Sends the m-retrieve-conf `file` for a handset of MMS `version` (0x90 ..
// 0x93; 0 sends it unchanged): the fields that version does not define are
// taken out of its header and its X-Mms-MMS-Version set to `version`.  When
// anything was taken out, the "Content-Length:" line, which must end
// `header`, is rewritten with the smaller size.  Result as SendAFile's.
int SendMMSFileSetVersion(Socket s, void* tls, SharedFile& file, std::string header,
                          uint8_t version);

// The answer to a retrieval request (see the top of this file).  Keeps the
// connection as `request.keepAlive` says.
void ServeRetrieval(RelayRequest& request);

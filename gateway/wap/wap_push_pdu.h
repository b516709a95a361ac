// The WAP push PDU builder: one complete binary WSP push PDU (transaction
// id, PDU type 06, headers length, content type with its parameters, push
// header fields, body) from what an application gives -- a content type
// with optional parameters, the content as hexadecimal digits, as an XML
// document to compile to WBXML or as plain text, header lines, an
// X-WAP-Application-ID, and for provisioning documents a PIN from which the
// SEC and MAC parameters are computed (Ferrule's HMAC).
//
// The PDU is written through a bounded output over the caller's buffer:
// nothing is ever written beyond the maximum the caller gives.  The call
// keeps no state and takes no lock; the transaction id comes from the
// process-wide reference counter.
#pragma once

#include <cstdint>
#include <string>

// The content encodings.
inline constexpr int kPushContentText = 0;  // the content's bytes (any value but 1 and 2)
inline constexpr int kPushContentHex = 1;   // hexadecimal digit pairs, other characters skipped
inline constexpr int kPushContentXml = 2;   // an XML document compiled by the kind its root names

inline constexpr uint32_t kDefaultMaxPushPdu = 1000;  // a maximum of 0 means this
inline constexpr size_t kMaxPushContentType = 499;    // characters of the content type used

// Builds the PDU into `out`, which holds at least `*length` bytes (0: 1000).
// `contentType` is a media type, optionally followed by ";" and parameters;
// `content` is NUL-terminated; `applicationId`, `headerLines` and `pin` may
// be null or empty.  `pinType` is "NETWPIN", "USERNETWPIN" or anything else
// for USERPIN; for the network types the PIN is the IMSI, optionally
// followed by ":" and a user PIN.
//
// Result 1 with `*length` the PDU's length.  Result 0 with `error` set:
// "Insufficient Memory to process request", "XML Content Not Recognised",
// "XML Content could not be compiled" (the compiler wrote no document, for
// one too large for its buffer among others), or "Push data is too large
// (%u + %u + %u > %u)" (bytes before the header fields, header bytes, body
// bytes, the maximum) with `*length` the bytes before the header fields
// that fit.
int CreateWAPPushBinary(const char* contentType, const char* content, int contentEncoding,
                        const char* applicationId, const char* headerLines, const char* pin,
                        const char* pinType, std::string& error, unsigned char* out,
                        uint32_t* length);

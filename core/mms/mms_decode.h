// Binary MMS PDUs to the text form both services store: the header lines
// of a header file ("Name: value", CR LF) and one file per body part in
// the part directory beside it.  One engine, driven by the field table of
// mms_fields.h; what the gateway and the relay write differently is a
// profile record (kGatewayMmsProfile, kRelayMmsProfile), not a second copy.
//
//   std::string lines;
//   MmsHeaderDecoding decoded = DecodeMmsHeaderLines(kRelayMmsProfile, {}, pdu, size, lines);
//   if (decoded.sawContentType)
//     StoreMmsBodyParts(kRelayMmsProfile, {}, pdu + decoded.bodyOffset, pdu + size,
//                       partDirectory, "0001ABCDa", lines, parts, &contentIds);
//
// Every reader takes the end of the PDU and reads nothing at or past it.
// Every value written into a line is cleaned of control characters and
// line breaks (each becomes a blank), so a PDU can never add a line of its
// own to a header file that the compiler Gossen later reads; text in an
// encoded word has such octets escaped instead, so nothing is lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shared_file.h"

// Where the decoders' debug lines go: a realm and a text, as WriteDebugLog
// of core/base/debug_log.h takes them.  nullptr writes nothing.
using MmsDebugLogSink = void (*)(const char* realm, const char* text);

// Which parameters of the message's Content-Type a profile writes.
enum class MmsTypeParameters {
  kAll,              // every WSP parameter the decoder knows
  kQCharsetUntyped,  // only Q, charset and untyped ones
};

// What one service's decoder writes differently from the other's.
struct MmsDecodeProfile {
  const char* logRealm;
  // "Content-Type" and "Content-Location" (the relay) or "Content-type"
  // and "Content-location" (the gateway).
  bool relayHeaderNames;
  // From in a charset form: an encoded word (utf-8 as it is), or the
  // gateway's "?charset?text".
  bool fromAsEncodedWord;
  MmsTypeParameters typeParameters;
  // The names of well-known content-type codes (the gateway's reach to
  // 0x46 or the relay's to 0x4B).
  const char* (*contentTypeName)(uint32_t code);
  // The file extension of a part's content type, with its dot.
  std::string (*extensionFor)(std::string_view contentType);
  // The relay's sanitiser also replaces "<" and ">".
  bool angleBracketsInNames;
  // The gateway takes a Content-ID that is a valid file name as the part's
  // name as it stands; the relay adds the type's extension to a Content-ID
  // name without a ".".
  bool contentIdIsNameAsIs;
  // The relay writes ";" and the type even when the type is empty.
  bool typeAlwaysInLocation;
  // To, Cc and Bcc in a charset form: an encoded word (the relay), or
  // stepped over without a line, only a Text-string giving one (the gateway).
  bool recipientCharsetAsEncodedWord;
  // An enumerated field's value below 0x80: one octet consumed, as every
  // enumerated value is (the gateway; a Message-class text stays a text), or
  // stepped over as whatever WSP value it starts (the relay).
  bool enumeratedValueIsOneOctet;
};

extern const MmsDecodeProfile kGatewayMmsProfile;
extern const MmsDecodeProfile kRelayMmsProfile;

// What a call leaves out or logs.
struct MmsDecodeOptions {
  // The caller writes its own recipients: To, Cc and Bcc give no lines.
  bool skipRecipients = false;
  // The caller writes its own sender: From gives no line.
  bool skipFrom = false;
  MmsDebugLogSink log = nullptr;
};

struct MmsHeaderDecoding {
  bool sawContentType = false;
  // Where the body starts: just after the Content-Type field's value (the
  // PDU's length when there was none).
  size_t bodyOffset = 0;
};

// `text` with each control octet, line break and DEL made a blank, as
// every value of a header-file line is written (the services' own lines
// too), so that nothing a sender wrote starts a line of its own.
std::string CleanMmsLineText(std::string_view text);

// Appends one line per decoded header field of `pdu`, in PDU order, up to
// and including Content-Type.  A field whose value does not have the form
// its row expects is stepped over without a line.
MmsHeaderDecoding DecodeMmsHeaderLines(const MmsDecodeProfile& profile,
                                       const MmsDecodeOptions& options, const unsigned char* pdu,
                                       size_t length, std::string& lines);

// One stored part, as its lines in the header file name it.
struct MmsStoredPart {
  std::string fileName;     // as stored, no directory
  std::string contentType;  // may be empty
  std::string charset;      // empty when none or unknown
  std::string contentId;    // quotes and angle brackets removed
};

// A "cid:" reference and the part file it stands for.
struct MmsContentIdPair {
  std::string key;  // "cid:" + Content-ID
  std::string fileName;
};

// The most Content-ID pairs one decoding keeps, and the most parts stored.
inline constexpr size_t kMaxMmsContentIds = 10000;
inline constexpr size_t kMaxMmsBodyParts = 1000;

// Stores each part of the multipart body [body, end) as a file in
// `partDirectory` (made when the first part comes), and appends its lines
// ("X-Quormedia-Content-Location: " + partDirectoryName + "\" + file name
// ..., "X-Quormedia-Content-ID: ", "X-Quormedia-Content-Header: ").  A body
// that ends early or whose lengths do not fit ends the walk; a part whose
// file cannot be created is left out.  `contentIds`, when given, receives
// the pairs of the parts whose Content-ID differs from their file name.
// Result the number of parts stored.
int StoreMmsBodyParts(const MmsDecodeProfile& profile, const MmsDecodeOptions& options,
                      const unsigned char* body, const unsigned char* end,
                      const std::string& partDirectory, const std::string& partDirectoryName,
                      std::string& lines, std::vector<MmsStoredPart>& parts,
                      std::vector<MmsContentIdPair>* contentIds);

// The content type of each part of the multipart body [body, end), in
// order, as the decoder names it (a well-known code by the profile's table,
// a text of at most 511 characters, either alone or inside a
// Value-length); empty for a part whose type cannot be read.  A part whose
// lengths run past the end ends the list; at most kMaxMmsBodyParts.
std::vector<std::string> ListMmsPartContentTypes(const MmsDecodeProfile& profile,
                                                 const unsigned char* body,
                                                 const unsigned char* end);

// One parameter of a Content-Type value by its text name ("charset",
// "name", "start", an untyped parameter's own name); `hasValue` false for
// one written without a value ("secure").
struct MmsTypeParameter {
  std::string name;
  std::string value;
  bool hasValue = true;
};

// A Content-Type value: its media type as the profile names it and every
// parameter the decoder reads, in their order, values as decoded (charsets
// by name, Q as "0.xx", dates as HTTP dates).
struct MmsContentType {
  std::string media;
  std::vector<MmsTypeParameter> parameters;
};

// The message's Content-Type of `pdu` and where its body starts (just past
// the field).  Result 1; 0 when the PDU has no Content-Type field or its
// value has no form the decoder reads.
int ReadMmsContentType(const MmsDecodeProfile& profile, const unsigned char* pdu, size_t length,
                       MmsContentType& type, size_t& bodyOffset);

// One part of a multipart body as it stands, for a writer that puts the
// parts elsewhere than in part files (the relay's mail of a message).
// `data` points into the body the walk was given.
struct MmsBodyPart {
  std::string contentType;                  // as the profile names it; may be empty
  std::string name;                         // the Name parameter as written
  std::string charset;                      // empty when none or unknown
  std::string contentLocation;              // as written
  std::string contentId;                    // quotes and angle brackets removed
  std::vector<std::string> privateHeaders;  // "X-...: value", cleaned
  const unsigned char* data = nullptr;
  size_t length = 0;
};

// Reads the parts of the multipart body [body, end) in order, with the
// debug lines StoreMmsBodyParts writes ("body part #%u ..."), under the
// profile's realm.  A part whose lengths run past the end ends the walk.
// Result the number of parts read; -1, with `parts` empty, for a body of
// more than kMaxMmsBodyParts entries, which no reader takes.
int ReadMmsBodyParts(const MmsDecodeProfile& profile, const MmsDecodeOptions& options,
                     const unsigned char* body, const unsigned char* end,
                     std::vector<MmsBodyPart>& parts);

// 1 when `pdu` decodes to its end, 0 when it does not: a PDU cut short
// anywhere, a declared part count its body does not hold, or a uintvar of
// more than five octets or past 32 bits.  Whole means every header field
// (a name, and a value whose text, length or uintvar lies inside the PDU)
// and, when the Content-Type names a multipart, exactly the number of
// entries the body declares, each with its content type and headers
// inside its headers run and its data inside the body, the last ending
// where the PDU ends.  The body of any other content type is taken as it
// stands.  The decoders above read what they can of a PDU that is not
// whole; a service that must not take such a message in asks this first.
int CheckMmsPduWhole(const unsigned char* pdu, size_t length);

// The offset of the body of `pdu`: just past its Content-Type field, each
// field stepped over as a name and a value; the length when the PDU has no
// Content-Type.
size_t FindMmsBody(const unsigned char* pdu, size_t length);

// The part directory of a header file: its path with everything from the
// last "." of its file name removed ("MMS-IN/0001ABCD.hdr" gives
// "MMS-IN/0001ABCD"); the path itself when the name has no ".".
std::string MmsPartDirectoryFor(const std::string& headerPath);

// The gateway: the lines of a header block (at most the fields before and
// including Content-Type) written into an open header file.
void DecodeMMSHeaders(const unsigned char* block, size_t length, SharedFile& file);

// The gateway's part storage for a received MMS: the body of `message`
// stored into the part directory of `headerPath` (made even when the body
// holds no part) and the part lines written into the open header file.
// Debug lines go to `log` under "ParseInboundMMS".  Result the number of
// parts stored.
int StoreInboundMmsParts(const unsigned char* message, size_t length, const std::string& headerPath,
                         SharedFile& headerFile, MmsDebugLogSink log);

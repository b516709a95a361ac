// WSP content to MIME: a WSP Content-Type value as MIME header text, and a
// WSP multipart entry (one part, or a whole multipart body wrapped as one
// entry) as a MIME entity, or as multipart/form-data parts for an HTTP
// post.  The relay's outbound connections build their MM7, MM4, mail and
// post bodies with these; the relay's mail for e-mail recipients too.
//
//   const MimeSettings settings = RelayMimeSettings(gRelaySettings);  // once
//   const std::string entry = MakeMultipartEntry(contentTypeValue, body);
//   MimeEntity mime;
//   if (ConvertMultipartToMIME(reinterpret_cast<const unsigned char*>(entry.data()),
//                              entry.size(), mime, {}, false, settings) != kMimeConverted)
//     ... refused or corrupt: nothing to send
//   "Content-Type: " + mime.contentType + "\r\n" + mime.headers + "\r\n" + mime.body
//
// An entry is what a WSP multipart body holds for each part: HeadersLen
// and DataLen (uintvars), the headers (the content type value first, then
// part headers), the data.  Every reader is given the end of its data and
// reads nothing past it.  Nested multiparts convert part by part, at most
// kMaxMimeDepth levels deep and kMaxMimeEntries entries a level; beyond
// either the whole conversion is refused, so a hostile message cannot
// exhaust the stack or the memory.  Every text that reaches a MIME header
// (types, parameters, part headers, file names) has its control octets and
// line breaks made blanks, so a part can never add a header line (an
// envelope line of the relay's mail above all) of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/mms/mms_decode.h"  // MmsDebugLogSink

inline constexpr int kMaxMimeDepth = 8;
inline constexpr size_t kMaxMimeEntries = 1000;

// What the program decides once at start; the relay fills it from its
// settings ([MIREL] MM7QuotedPrintableOK and MM4QuotedPrintableOK).
struct MimeSettings {
  // Quoted-printable allowed under the MM7 rule of ChooseTransferEncoding.
  bool mm7QuotedPrintableOK = false;
  // A SMIL part that needs encoding goes quoted-printable; off, it goes as
  // it is with a line break after every tag.
  bool mm4QuotedPrintableOK = false;
  // The converters' console lines; nullptr writes none.
  MmsDebugLogSink log = nullptr;
  // Numbers for boundaries and generated file names; nullptr draws them
  // from the system's random source.
  uint32_t (*nextRandom)() = nullptr;
};

// One converted entity, each text with its length.  All three are empty
// after a failed conversion.
struct MimeEntity {
  std::string contentType;  // the Content-Type value, parameters included
  std::string headers;      // header lines, "Name: value" and CR LF each
  std::string body;
};

// The results of the converters.
inline constexpr int kMimeConverted = 1;
inline constexpr int kMimeCorrupt = 0;   // lengths that run past the data
inline constexpr int kMimeRefused = -1;  // nested too deep, or too many entries

// The entry of one part: HeadersLen, DataLen, `headers`, `data`.  A caller
// that converts a whole message gives the message's Content-Type value as
// `headers` and its body as `data`.
std::string MakeMultipartEntry(std::string_view headers, std::string_view data);

// The content type whose field code stands at `position` (its value
// follows it), read no further than `end`, as MIME text with every
// parameter: the media type, then "; name=value" for each parameter WSP
// names (values unquoted, dates as HTTP dates); unknown codes are stepped
// over.  The std::string form has no limit; the buffer form writes at most
// `size` - 1 characters and a NUL.
std::string FormatContentTypeValue(const unsigned char* position, const unsigned char* end);
void FormatContentTypeValue(const unsigned char* position, const unsigned char* end, char* output,
                            size_t size);

// One entry (`length` octets at `entry`) as a MIME entity.  The content
// type keeps name, filename, start (quoted), charset and type parameters
// and the untyped ones; part headers become "Content-location:",
// "Content-ID:" and the "X-" headers.  A multipart becomes multipart/...
// with "; boundary=" and its entries as MIME parts, each converted by this
// same function.  A single part given a `boundary` is wrapped in it as a
// one-part body; its data goes as ChooseTransferEncoding (with `mm7Rule`)
// says, and "Content-Transfer-Encoding:" joins its header lines.  An empty
// `boundary` for a multipart draws "---mime-boundary-%08X.%08X".  Result
// kMimeConverted, kMimeCorrupt or kMimeRefused (`out` then empty).  An
// entry of a multipart that is corrupt becomes an empty part; one that is
// refused refuses the whole.
int ConvertMultipartToMIME(const unsigned char* entry, size_t length, MimeEntity& out,
                           std::string_view boundary, bool mm7Rule, const MimeSettings& settings);

// The same entry as multipart/form-data: the content type is the media
// type alone (a multipart's boundary added); a single part is never
// encoded, text/plain in another charset becomes UTF-8, and its header
// lines get "Content-Disposition: form-data; name="MMSFile[]";
// filename=..." (the Filename, Name or Content-Location, else eight
// hexadecimal digits and the type's extension) and "Content-Length:".
// With a `boundary` a single part is wrapped in it; without, its body is
// the data alone.  Results as ConvertMultipartToMIME.
int ConvertMultipartToFormData(const unsigned char* entry, size_t length, MimeEntity& out,
                               std::string_view boundary, const MimeSettings& settings);

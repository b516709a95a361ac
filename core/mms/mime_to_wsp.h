// A MIME entity (header lines, an empty line, the body) in the forms of WSP
// that a binary MMS is built of: the content type value with its
// parameters, the WSP part headers, and the body, which for a multipart is
// a WSP multipart with one entry per MIME part.  The MM7 server turns the
// SOAP attachment of a submitted MMS into the message's content with it.
//
//   WspEntity wsp;
//   if (!ConvertMultipartMIMEToWSP(attachment, wsp, replyApplicId, applicId, NextRandom))
//     ...;  // refused: nested too deep or too many parts
//   // wsp.entryCount != 0: Content-Type field, wsp.contentType, wsp.body
//
// What callers rely on:
//  - The text is read within its size only and never changed; it need not
//    end with a NUL and may hold NULs.  A header block, every header value
//    and every parameter is read inside the bytes it has.
//  - Nested multiparts become nested WSP multiparts, at most
//    kMaxMimeNesting multipart levels deep and kMaxMimeEntries entries a
//    level; beyond either the whole entity is refused, never cut.
//  - No control byte of a header value reaches the WSP texts (each ends at
//    its NUL), and a text beginning with an 8-bit byte takes WSP's Quote.
//  - The body is decoded by its Content-Transfer-Encoding (base64,
//    quoted-printable, else as it stands) and cut to a Content-Length
//    smaller than what follows the header block.
//
// The header lines read (names ignoring case, a line that begins with a
// blank or TAB continues the one before):
//   Content-Location     WSP Content-Location (0x8E); names the part
//   Content-Length       limits the body
//   Content-Disposition  its filename= names the part (nothing is written)
//   X-WAP-Content-URI    WSP X-Wap-Content-URI (0xB0)
//   X-WAP-Initiator-URI  WSP X-Wap-Initiator-URI (0xB1)
//   Content-ID           WSP Content-ID (0xC0), a quoted string as it stands
//   Content-Type         the content type value (below)
//   Content-Transfer-Encoding
//   X-...                an application header, name and value as texts
// Content-Type's media type goes out as its well-known code or as text
// ("multipart/x" as "application/vnd.wap.multipart.x"); of its parameters
// charset (a known name only, as its MIBenum), type, name, filename,
// start, Application-ID and Reply-To-Application-ID are written, in their
// order, with a Value-length in front when there are any.  A single part
// that names itself nowhere gets a Content-Location of eight hexadecimal
// digits of a random number and its type's extension.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// Multipart levels one entity may hold (the entity itself counting as the
// first when it is a multipart), and entries one level may hold.
inline constexpr int kMaxMimeNesting = 8;
inline constexpr size_t kMaxMimeEntries = 1000;

// What one MIME entity becomes.
struct WspEntity {
  // The WSP part headers (Content-Location, Content-ID, ...).
  std::vector<unsigned char> headers;
  // The WSP content type value; empty when the entity had no Content-Type
  // line (a caller that needs one writes 0x80, "*/*").
  std::vector<unsigned char> contentType;
  // The decoded body, or for a multipart the WSP multipart: the entry
  // count as a uintvar, then per entry the uintvar lengths of its content
  // type and headers together and of its data, its content type, headers
  // and data.  A multipart without a boundary parameter gives the one
  // byte 00 (no entries).
  std::vector<unsigned char> body;
  // The entries of that multipart; 0 for a single part.
  uint32_t entryCount = 0;
};

// Converts the MIME entity `mime` into `out`.  `replyApplicId` and
// `applicId`, when not null and not empty, are the MM7 request's
// identifiers, added as content-type parameters ("Application-ID",
// "Reply-To-Application-ID") unless the entity's own Content-Type names
// them; the entries of a multipart get none.  `nextRandom` gives the
// number of a generated Content-Location (null: none is generated).
// Result 1, or 0 with `out` emptied when the nesting or an entry count
// passes its limit.
int ConvertMultipartMIMEToWSP(std::string_view mime, WspEntity& out, const char* replyApplicId,
                              const char* applicId, uint32_t (*nextRandom)());

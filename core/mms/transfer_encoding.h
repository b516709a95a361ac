// The MIME transfer encodings of MMS content on its way to mail and back:
// the choice between sending a text part as it is, as quoted-printable or
// as base64; the encoders (into a file, into a buffer, into a string); the
// quoted-printable decoders; the boundary-line tests; and the part readers
// that copy one MIME part of an open mail file into a part file, decoding
// it on the way, up to the next boundary line.
//
//   const TransferEncoding how = ChooseTransferEncoding(text, length, false, false);
//   if (how == TransferEncoding::kQuotedPrintable) WriteQuotedPrintable(text, length, mail);
//   ...
//   while (ReadFileLine(mail, line, sizeof line) && !IsBoundaryLine(line, "--" + boundary)) {}
//   DecodeBase64PartToFile(mail, partFile, "--" + boundary);
//
// The relay writes mails with the encoders (its mail for e-mail recipients,
// the WSP-to-MIME conversion of mime_convert.h); its mail receiver and the
// MM7 reader decode with the rest.  Files are SharedFile handles, as the
// relay's mail writer holds them; nothing here keeps state, and the
// settings that decide between the encodings come in as arguments.
//
// Quoted-printable follows RFC 2045 with these choices: line breaks of any
// kind become CR LF (text parts only ever get this encoding); an output
// line holds 79 input octets before its soft break "=" CR LF (each octet
// may take three characters); ESC (0x1B) and DEL (0x7F) pass as they are;
// a blank that would end a line is written "=20", so a mail transport that
// strips trailing blanks loses nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/shared_file.h"

// What a text part is sent as; the values are the ones the relay's code
// and files have always used (0, 1, 2).
enum class TransferEncoding {
  kNone = 0,  // as it is: no Content-Transfer-Encoding header
  kQuotedPrintable = 1,
  kBase64 = 2,
};

// The header values of the two encodings.
inline constexpr char kQuotedPrintableName[] = "quoted-printable";
inline constexpr char kBase64Name[] = "base64";

// Base64 mail lines are 80 characters long.
inline constexpr size_t kBase64LineLength = 80;

// The encoding for `length` octets of `text`.  Base64 for a text holding a
// NUL or a line (the first included) that starts with "." (which SMTP would
// stuff), and for one with 20 or more marks: octets below 0x20 other than
// CR, LF and TAB, and octets above 0x7F, count one each; a TAB, a lone CR
// or LF, or a line longer than 80 characters makes at least one.  No mark
// at all: kNone.  Otherwise quoted-printable, except under the MM7 rule
// (`mm7Rule`) while the relay's MM7QuotedPrintableOK setting
// (`mm7QuotedPrintableOK`) is off: then kNone, and the text goes as it is.
TransferEncoding ChooseTransferEncoding(const char* text, size_t length, bool mm7Rule,
                                        bool mm7QuotedPrintableOK);

// --- Quoted-printable -------------------------------------------------------

// `data` as quoted-printable.  With `dotRule` a "." that would begin an
// output line (also after a soft break) is written "=2E", as the mail
// writer needs where SMTP would otherwise stuff or end on it.
std::string EncodeQuotedPrintable(std::string_view data, bool dotRule);

// Writes `length` octets of `data` to `file` at its position as
// quoted-printable with the dot rule.  Result 1, or 0 when the write failed.
int WriteQuotedPrintable(const char* data, size_t length, SharedFile& file);

// Replaces the `length` octets of `buffer` by their quoted-printable form
// without the dot rule, cut to `capacity` - 1 characters (never inside an
// "=XX" or a soft break) and NUL-terminated.  Result the new length; a
// `capacity` of 0 leaves the buffer alone and answers 0.
size_t EncodeQuotedPrintableInPlace(char* buffer, size_t length, size_t capacity);

// `data` with every ">" followed by CR LF: a CR or LF already there is
// kept, a missing one inserted (the SMIL of a mail that must not be
// encoded gets short lines this way).
std::string BreakLinesAfterTags(std::string_view data);
// The same in place, cut to `capacity` - 1 characters and NUL-terminated.
// Result the new length (0 for a `capacity` of 0, buffer untouched).
size_t BreakLinesAfterTags(char* buffer, size_t length, size_t capacity);

// Decodes the NUL-terminated `text` in place: "=" and two hexadecimal
// digits (either case) become their octet, "=" before CR LF, CR or LF is a
// soft break and goes with its line break, any other "=" stays as it is.
// The result is NUL-terminated; result its length, which counts decoded
// NUL octets too (a "=00" does not end the data).
size_t DecodeQuotedPrintable(char* text);

// Decodes the `length` characters of `text` (and nothing past them) into
// `output`: "=XX" becomes its octet, "=" before CR LF, CR or LF is a soft
// break and goes with that one line break, any other "=" is dropped (the
// MM7 reader's rule: "=4G" gives "4G").  At most `capacity` - 1 octets are
// written, then a NUL.  Result the octets written, without the NUL (0 for
// a `capacity` of 0).
size_t DecodeQuotedPrintableToBuffer(const char* text, size_t length, unsigned char* output,
                                     size_t capacity);

// --- Base64 -------------------------------------------------------------------

// Writes the base64 text of `length` octets of `data` into `output`,
// CR LF after every 80 characters (Base64EncodeLines of core/base/base64.h),
// NUL-terminated.  `output` must hold 4 characters per 3 octets (rounded
// up), 2 per 80 characters, and 1.  Result the characters written, without
// the NUL.
size_t EncodeBase64Lines(const unsigned char* data, char* output, size_t length);

// Writes `length` octets of `data` to `file` as base64 lines of 80
// characters.  Result 1, or 0 when the write failed.
int WriteBase64(const char* data, size_t length, SharedFile& file);

// --- Boundaries and part readers ------------------------------------------------

// `marker` is "--" and the boundary, as a line begins with it.
// A boundary line: `marker` is not empty, the line begins with it (case
// ignored), and what follows is, after an optional "--", only blanks.
bool IsBoundaryLine(std::string_view line, std::string_view marker);
// A closing boundary line: the line begins, case ignored, with a non-empty
// `marker` immediately followed by "--"; anything may follow.
bool IsClosingBoundaryLine(std::string_view line, std::string_view marker);

// The part readers.  `mail` stands at the first line of a part's body;
// each line is read (core/base/file_utils.h's ReadFileLine) and decoded
// into `part` at its position, until the end of the file or a boundary
// line for `marker` (an empty marker reads to the end).  A boundary line
// is left unread: `mail` is put back to its start, so the caller reads it
// next.  Result 0 when a boundary line stopped the reader, 1 at the end of
// the file, -1 when a write to `part` failed (what was read is lost to the
// part; `mail` is left after the last line read).
//
// Base64 lines of up to 249 characters; empty lines are skipped, blanks
// take no place in a group, characters that do not fill a group of four
// wait for the next line, and a last group short of its padding still
// gives the octets its characters hold.
int DecodeBase64PartToFile(SharedFile& mail, SharedFile& part, std::string_view marker);
// Quoted-printable lines of up to 549 characters: a line ending in "=" is
// joined to the next (soft break), ".." at a line's start loses its first
// "." (SMTP dot-stuffing), and every other line ends in CR LF.
int DecodeQuotedPrintablePartToFile(SharedFile& mail, SharedFile& part, std::string_view marker);
// Lines of up to 2099 characters copied as they are, each ended by CR LF.
int CopyPartToFile(SharedFile& mail, SharedFile& part, std::string_view marker);

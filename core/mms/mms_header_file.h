// The text form of one MMS as the compiler Gossen, content adaptation and
// the configuration program's viewer read it: a header file of "Name: value"
// lines beside a directory of part files.
//
// One format, four header-name dialects (see mms_fields.h), all read here:
//   header lines      "Message-type: m-retrieve-conf", "X-MMS-MMS-Version: Auto",
//                     "X-Mms-Expiry: 604800", "To: +4479/TYPE=PLMN", mail lines;
//   part lines        "X-Quormedia-Content-Location: 0001ABCD\photo.jpg;image/jpeg;charset=utf-8"
//                     (location relative to the header file's directory, "\" or
//                     "/" separators, type and charset optional),
//                     "X-Quormedia-Content-ID: img1" and
//                     "X-Quormedia-Content-Header: X-Note: value" for the part above.
// Lines end in CR LF or LF; a line that begins with a blank or a tab
// continues the one above (copied mail headers fold that way); empty lines
// and lines without a colon carry nothing.  Values lose their leading and
// trailing blanks, and every control byte but ESC in them becomes a blank,
// so no value read here can carry a line break into another file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct MmsHeaderLine {
  std::string name;  // as written, without the colon
  std::string value;
};

// One "X-Quormedia-Content-Location" line and the lines that describe it.
struct MmsPartLine {
  std::string location;                // as written: "0001ABCD\photo.jpg"
  std::string contentType;             // empty when the line gives none
  std::string charset;                 // from ";charset=", empty when absent
  std::string contentId;               // from "X-Quormedia-Content-ID", brackets and quotes removed
  std::vector<MmsHeaderLine> headers;  // from "X-Quormedia-Content-Header"
};

// A header file as read: every other line in file order (envelope lines and
// "X-Quormedia-" lines of other kinds included), and the parts in order.
struct MmsHeaderFile {
  std::vector<MmsHeaderLine> lines;
  std::vector<MmsPartLine> parts;
};

inline constexpr std::string_view kPartLocationHeader = "X-Quormedia-Content-Location";
inline constexpr std::string_view kPartIdHeader = "X-Quormedia-Content-ID";
inline constexpr std::string_view kPartHeaderHeader = "X-Quormedia-Content-Header";

// Reads the text of a header file into `out` (replaced).  Never fails:
// what is not a line of the format is passed over.
void ParseMmsHeaderText(std::string_view text, MmsHeaderFile& out);

// Reads the header file at `path`, at most `limit` bytes of it (the viewer
// reads 8191).  Result 1, or 0 with `error` saying why: the file cannot be
// read, or it is larger than `limit` and `refuseLonger` is set (the compiler
// will not build a message from half a file).
int ReadMmsHeaderFile(const std::string& path, size_t limit, bool refuseLonger, MmsHeaderFile& out,
                      std::string& error);

// The value of the last line named `name` (ignoring case), nullptr when
// there is none: the viewer's reading of "From", "To" and "Subject".
const std::string* FindLastMmsHeaderLine(const MmsHeaderFile& file, std::string_view name);

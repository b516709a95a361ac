// The pieces of an MMS that the web send interface prepares from a
// submission or a notification send: the content type of a part's file
// name, a part wrapped as an OMA DRM message, the correction of a ready
// binary MMS (through core/mms's FixMmsHeader with the gateway's option
// set), and the header-line list: request lines admitted by name, lines
// added without duplicating a name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The header-line list of a submission holds at most this many bytes.
inline constexpr size_t kMmsHeaderListSize = 16384;
// A notification's list.
inline constexpr size_t kMmsNotificationHeaderListSize = 4096;

// The MIME type of a file name's extension: the built-in types (".mms",
// ".jpg", ".jpeg", ".gif", ".wbmp", ".txt", ".smil", ".wml", ignoring
// case), then [Extensions] of "MIRELTYPE.INI" in the program directory,
// then the system's table, then "application/" and the extension without
// its dot.  A name without a dot: "application/octet-stream".
std::string GetContentTypeFromExtension(std::string_view fileName);

// The DRM settings of one submission; empty texts are absent.
struct DrmOptions {
  bool forwardLock = false;  // the caller wraps when this or restrict is set
  bool restrict = false;     // include a rights object (combined delivery)
  bool rightsAsXml = false;  // the rights object as XML rather than WBXML
  bool play = false, display = false, execute = false, print = false;
  uint32_t count = 0;  // 0: no count constraint
  std::string start, end, interval;
};

// Wraps the content file at `path` as a DRM message "<path>.dm" (boundary
// "drm-boundary-" and eight hexadecimal digits of a new unique id; with
// `restrict` a rights part first, whose uid "cid:<name>@<id>" is the
// content part's Content-ID).  Result 1 when the ".dm" was written (the
// caller then deletes the content file); 0 for a text or SMIL part, or when
// the content cannot be read or the ".dm" written (no ".dm" is left).
int WrapOMADRMMessage(const std::string& path, const DrmOptions& options);

// The rights object text of a wrap (exposed for its tests).
std::string BuildDrmRightsXml(const std::string& partName, uint32_t id, const DrmOptions& options);

// The DRM date parameters as the rights object takes them: up to six
// numbers (year, month, day, hour, minute, second) separated by anything
// else, "%04d-%02d-%02dT%02d:%02d:%02d" when year, month and day are not
// 0, else empty.  The interval: upper case, "P" in front when missing, "D"
// after a closing digit.
std::string NormalizeDrmDateTime(std::string_view text);
std::string NormalizeDrmInterval(std::string_view text);

// Corrects a ready binary MMS in place (core/mms's FixMmsHeader): the
// message type (0x80 or 0x84), every To, Cc and Bcc replaced by one To per
// recipient "<r>/TYPE=WAPP|SMSP|PLMN[:template]", a Date when it has none.
// Result as FixMmsHeader's: 1 rewritten, 0 nothing to change, -1 failed
// (the file as it was).
int FixMMSHeader(const std::string& path, uint8_t messageType,
                 const std::vector<std::string>* recipients, bool wapPushLink, bool smsLink,
                 const std::string& templateName);

// Appends `line` to the list, first adding CR LF when the list is not
// empty and does not end in CR or LF; the list never grows past
// `bufferSize` - 1 bytes (what does not fit is cut).  Every control byte
// of `line` but ESC becomes a blank, so one call adds one line whatever
// the value held.
void AppendHeaderLine(std::string& list, std::string_view line, size_t bufferSize);
// Appends `line` unless a line of the same name (the text up to and with
// its first colon, ignoring case) is present.  Result 1 appended, 0 not.
int AddMmsHeaderLine(std::string& list, std::string_view line, size_t bufferSize);

// Admits the header lines a request supplies (`MMSHeaders`,
// `MMSNotificationHeaders`) into the list a header file is written from:
// only lines naming an MMS header field, never the recipients (To, Cc,
// Bcc: only the request's recipients are sent, and charged for), nor the
// content type; the message type only when `allowMessageType` (a
// notification's list may name another type); no part lines, no control
// bytes in a value.  Result the admitted lines joined by CR LF; every
// refused line's name is added to `refused` (for the debug log).
std::string AdmitRequestHeaderLines(std::string_view text, bool allowMessageType,
                                    std::vector<std::string>* refused);

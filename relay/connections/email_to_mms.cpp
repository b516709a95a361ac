// A mail of "MIRELIN" as an MMS: the header file and parts in "DECODE",
// the SMIL, gossen, the attached-MMS repair and the hand-over to the
// delivery engine.  See email_to_mms.h.
#include "relay/connections/email_to_mms.h"

#include <cstdio>
#include <ctime>

#include "core/base/file_utils.h"
#include "core/base/mime_charsets.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "core/mms/auto_smil.h"
#include "core/mms/fix_mms_header.h"
#include "core/mms/image_converters.h"
#include "core/mms/mms_decode.h"
#include "core/mms/mms_header_file.h"
#include "core/mms/outside_programs.h"
#include "core/mms/part_names.h"
#include "core/mms/transfer_encoding.h"
#include "core/wsp/content_extensions.h"
#include "platform/file_names.h"
#include "relay/connections/email_to_sms.h"
#include "relay/content/audio_converters.h"
#include "relay/content/blocked_content.h"
#include "relay/core/delivery_engine.h"
#include "relay/core/message_store.h"
#include "relay/core/outbound_routing.h"
#include "relay/core/recipient_entries.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_random.h"
#include "relay/core/relay_settings.h"

namespace {

constexpr char kTag[] = "ThreadRouteSMTPIn";
constexpr size_t kLineSize = 1024;  // header lines of at most 1023 characters
constexpr int kMaxMultipartDepth = 8;
constexpr size_t kMaxParts = 1000;
// A part larger than this, when the relay has no MMS size limit of its own,
// is not taken into a message.
constexpr int64_t kDefaultPartLimit = int64_t{30} << 20;
constexpr char kMmsMessageType[] = "application/vnd.wap.mms-message";
constexpr char kSmilType[] = "application/smil";
constexpr char kAutoSmilName[] = "Quorlink.smil";

// Header lines the header file writes itself, which a mail may not bring
// in again: with them a mail could change what kind of MMS it becomes or
// whose id it carries.
constexpr std::string_view kOwnMmsLines[] = {
    "X-Mms-Message-Type:",    "X-Mms-Transaction-ID:",  "X-Mms-Mms-Version:",
    "X-Mms-Message-ID:",      "X-Mms-Delivery-Report:", "X-Mms-Read-Reply:",
    "X-Mms-Status:",          "X-Mms-Read-Status:",     "X-Mms-Applic-ID:",
    "X-Mms-Reply-Applic-ID:", "X-Mms-Aux-Applic-Info:",
};

bool IsBlankLine(const char* line) {
  for (; *line; ++line)
    if (*line != ' ' && *line != '\t') return false;
  return true;
}

bool IsContinuation(const char* line) {
  return line[0] == ' ' || line[0] == '\t';
}

int64_t PartSizeLimit() {
  const uint64_t limit = gRelaySettings.mmsMessageSizeLimit;
  return limit != 0 && limit < uint64_t(kDefaultPartLimit) ? int64_t(limit) : kDefaultPartLimit;
}

// The value after "Name:" with its leading blanks skipped.
std::string_view HeaderValue(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  size_t at = colon + 1;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  return line.substr(at);
}

// A content type from a Content-Type value: quoted or not, at most 249
// characters, ending at a blank, ";" or a quote.
std::string ReadContentType(std::string_view value) {
  size_t at = 0;
  while (at < value.size() && (value[at] == '"' || value[at] == ' ')) ++at;
  std::string type;
  for (; at < value.size() && type.size() < 249; ++at) {
    const char c = value[at];
    if (c == ' ' || c == ';' || c == '"' || c == '\t' || static_cast<unsigned char>(c) < 0x20)
      break;
    type += c;
  }
  return type;
}

// A binary MMS may always come attached (it is the message itself), unless
// the relay blocks its type.
int IsAllowed(std::string_view type) {
  if (EqualsNoCase(type, kMmsMessageType)) return IsContentTypeBlocked(type) ? 0 : 1;
  return IsContentTypeAllowedForEMail(type);
}

// The extension of a file name with its dot, "" when there is none.
std::string NameExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return {};
  return std::string(name.substr(dot));
}

std::string TypeForExtension(std::string_view extension) {
  if (extension.empty()) return {};
  return FindContentTypeForExtensionIn(MirelTypeIniPath(), extension);
}

size_t WriteLine(SharedFile& file, std::string_view text) {
  std::string line(text);
  line += "\r\n";
  return WriteText(file, line);
}

// The header file's part line and, with a content id, its id line.
void WritePartLines(SharedFile& header, const MailWorkFiles& work, const MailPart& part) {
  std::string line = std::string(kPartLocationHeader) + ": " +
                     GetLastPathComponent(work.headerPath.substr(0, work.headerPath.size() - 4)) +
                     "\\" + part.file + ";" + CleanMmsLineText(part.contentType);
  if (!part.charset.empty()) line += ";charset=" + CleanMmsLineText(part.charset);
  WriteLine(header, line);
  if (!part.contentId.empty())
    WriteLine(header, std::string(kPartIdHeader) + ": " + CleanMmsLineText(part.contentId));
}

// A part file name that no file of the parts directory has yet: `name`
// when it is free, else eight hexadecimal digits and the type's extension.
std::string FreePartName(const MailWorkFiles& work, const std::string& name,
                         std::string_view type) {
  if (!name.empty() && !PathExists(work.partsDir + name)) return name;
  std::string extension = MakePartFileName(GetExtensionForContentType(type), false);
  if (!extension.empty() && extension[0] != '.') extension.insert(0, ".");
  for (int tries = 0; tries < 1000; ++tries) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08X", NextRandom());
    std::string candidate = digits + extension;
    if (!PathExists(work.partsDir + candidate)) return candidate;
  }
  return {};
}

// The same name with another extension, free in the parts directory.
std::string WithExtension(const MailWorkFiles& work, const std::string& file,
                          const char* extension) {
  const size_t dot = file.rfind('.');
  std::string path = work.partsDir + file.substr(0, dot) + extension;
  MakeUniqueFileName(path);
  return path;
}

// The conversions every part goes through: text into UTF-8, WAV into AMR,
// BMP into JPEG (the last two when the relay's settings ask for them).
void ConvertPart(MailWorkFiles& work, MailPart& part) {
  const std::string path = work.partsDir + part.file;
  if (StartsWithNoCase(part.contentType, "text/") && !part.charset.empty() &&
      !EqualsNoCase(part.charset, "utf-8")) {
    std::string text;
    std::string charset = part.charset;
    if (ReadWholeFile(path, text) == 1 && ConvertCharsetToUTF8(charset, text) &&
        WriteWholeFile(path, text) == 1)
      part.charset = "utf-8";
    return;
  }
  if (gRelaySettings.convertEMailWAVAMR && (EqualsNoCase(part.contentType, "audio/wav") ||
                                            EqualsNoCase(part.contentType, "audio/x-wav"))) {
    const std::string target = WithExtension(work, part.file, ".amr");
    if (ConvertWAVtoAMR(path, target) == 1 && PathExists(target)) {
      DeleteSharedFile(path);
      part.file = GetLastPathComponent(target);
      part.contentType = "audio/amr";
    }
    return;
  }
  if (gRelaySettings.convertEMailBMPJPG && EqualsNoCase(part.contentType, "image/bmp")) {
    const std::string target = WithExtension(work, part.file, ".jpg");
    if (ConvertImage(path, target, true, 0, 0) == 1 && PathExists(target)) {
      DeleteSharedFile(path);
      part.file = GetLastPathComponent(target);
      part.contentType = "image/jpeg";
    }
  }
}

// Decodes the lines from `mail`'s position into the new part file `path`
// as `encoding` says, up to a boundary line for `marker` (an empty marker:
// the end).  Result the decoder's (0 boundary, 1 end, -1 failed).
int DecodePart(SharedFile& mail, const std::string& path, std::string_view encoding,
               std::string_view marker) {
  SharedFile part;
  if (OpenShared(path, kAccessRead | kAccessWrite, 0, Disposition::kCreateNew, part) != 1)
    return -1;
  const bool base64 = encoding.size() == 6 && EqualsNoCase(encoding, kBase64Name);
  int result;
  if (base64)
    result = DecodeBase64PartToFile(mail, part, marker);
  else if (encoding.size() == 16 && EqualsNoCase(encoding, kQuotedPrintableName))
    result = DecodeQuotedPrintablePartToFile(mail, part, marker);
  else
    result = CopyPartToFile(mail, part, marker);
  // The line break before a boundary line belongs to the boundary, not to
  // the part: a text part keeps its bytes as its sender wrote them.
  if (result == 0 && !base64) {
    const int64_t size = SizeShared(part);
    char tail[2] = {};
    if (size >= 2 && SeekShared(part, size - 2, SEEK_SET) == size - 2 &&
        ReadShared(part, tail, 2) == 2 && tail[0] == '\r' && tail[1] == '\n')
      TruncateShared(part, size - 2);
  }
  return result;
}

// Reads lines until a boundary line for `marker`; leaves `mail` at its
// start.  Result true when one was found.
bool SkipToBoundary(SharedFile& mail, std::string_view marker) {
  char line[kLineSize];
  for (;;) {
    const int64_t at = SeekShared(mail, 0, SEEK_CUR);
    if (!ReadFileLine(mail, line, sizeof line)) return false;
    if (IsBoundaryLine(line, marker)) {
      SeekShared(mail, at, SEEK_SET);
      return true;
    }
  }
}

// What the header of one MIME part said.
struct PartHeader {
  std::string type;
  std::string marker;  // "--" and the boundary of a nested multipart
  std::string name;
  std::string charset;
  std::string encoding;
  std::string contentId;
};

// Reads one part's header lines (up to an empty line, or a boundary line,
// which is left unread).
void ReadPartHeader(SharedFile& mail, std::string_view marker, PartHeader& h) {
  char line[kLineSize];
  enum class Kind { kOther, kType, kDisposition } kind = Kind::kOther;
  for (;;) {
    const int64_t at = SeekShared(mail, 0, SEEK_CUR);
    if (!ReadFileLine(mail, line, sizeof line)) return;
    if (line[0] == 0) return;
    if (IsBoundaryLine(line, marker)) {
      SeekShared(mail, at, SEEK_SET);
      return;
    }
    const std::string_view text(line);
    if (IsContinuation(line)) {
      // Only the parameters of the two headers that carry them go on.
    } else if (StartsWithNoCase(text, "Content-Type:")) {
      kind = Kind::kType;
      h.type = ReadContentType(HeaderValue(text));
    } else if (StartsWithNoCase(text, "Content-disposition:")) {
      kind = Kind::kDisposition;
    } else {
      kind = Kind::kOther;
      if (StartsWithNoCase(text, "Content-Transfer-Encoding:")) {
        h.encoding = ReadContentType(HeaderValue(text));
      } else if (StartsWithNoCase(text, "Content-location:")) {
        std::string_view value = HeaderValue(text);
        if (StartsWithNoCase(value, "http://")) {
          if (h.name.empty())
            value = value.substr(value.find_last_of("/\\") + 1);
          else
            value = {};
        }
        std::string name;
        for (char c : value) {
          if (name.size() >= 149 || c == '?' || c == ':' || c == '*' || c == '>' || c == '<' ||
              c == '"')
            break;
          name += c;
        }
        TrimTrailingBlanks(name);
        if (!name.empty()) h.name = name;
      } else if (StartsWithNoCase(text, "Content-ID:")) {
        std::string id(HeaderValue(text));
        TrimTrailingBlanks(id);
        StripQuotes(id);
        h.contentId = CleanMmsLineText(id);
      }
      continue;
    }
    if (kind == Kind::kType) {
      const std::string boundary = FindMailParameter(text, "boundary");
      if (!boundary.empty()) h.marker = "--" + boundary;
      const std::string name = FindMailParameter(text, "name");
      if (!name.empty()) h.name = name;
      const std::string charset = FindMailParameter(text, "charset");
      if (!charset.empty()) h.charset = charset;
    } else if (kind == Kind::kDisposition) {
      const std::string name = FindMailParameter(text, "filename");
      if (!name.empty()) h.name = name;
    }
  }
}

// A part's file name from the name its sender gave: the characters that
// could make it a path made "-", then a plain last component (never "."
// or "..", no control characters, bounded).
std::string CleanPartName(std::string name) {
  ReplaceFileNameChars(name);
  return MakePartFileName(name, true);
}

// A "text/plain" part of at most 16 bytes holding only blanks and control
// characters says nothing.
bool IsEmptyTextPart(const std::string& path) {
  std::string text;
  if (ReadWholeFile(path, text) != 1 || text.size() > 16) return false;
  for (unsigned char c : text)
    if (c > ' ') return false;
  return true;
}

// Takes a decoded part file into the message: skipped when too large or an
// empty text, else converted and listed.
bool AcceptPart(SharedFile& header, MailWorkFiles& work, MailPart part) {
  const std::string path = work.partsDir + part.file;
  const int64_t size = GetFileSizeByName(path);
  if (size > PartSizeLimit()) {
    RelayDebugLog(kTag, "Skipping %s, %lld bytes over the limit", part.file.c_str(),
                  static_cast<long long>(size));
    DeleteSharedFile(path);
    return false;
  }
  if (StartsWithNoCase(part.contentType, "text/plain") && IsEmptyTextPart(path)) {
    RelayDebugLog(kTag, "Skipping empty text/plain body part");
    DeleteSharedFile(path);
    return false;
  }
  ConvertPart(work, part);
  WritePartLines(header, work, part);
  work.parts.push_back(std::move(part));
  return true;
}

// The top-level header of the mail, as the header file and the body need it.
struct MailHeader {
  std::string type;
  std::string marker;
  std::string name;
  std::string charset;
  std::string encoding;
  std::string applicId;       // from Content-Type's "Application-ID"
  std::string replyApplicId;  // and "Reply-To-Application-ID"
  bool hasSubject = false;
};

bool IsDroppedLine(std::string_view line) {
  static constexpr std::string_view kDropped[] = {
      "To:", "Cc:", "Bcc:", "Message-ID:", "X-MIREL", "X-Quormedia-"};
  for (std::string_view d : kDropped)
    if (StartsWithNoCase(line, d)) return true;
  for (std::string_view d : kOwnMmsLines)
    if (StartsWithNoCase(line, d)) return true;
  return false;
}

// Reads the mail's header from its start up to the empty line: the lines
// copied into the header file (when `header` is given) and the values of
// Content-Type and Content-Transfer-Encoding.  Leaves `mail` at the body.
void ReadMailHeader(SharedFile& mail, SharedFile* header, MailHeader& h) {
  char line[kLineSize];
  enum class Kind { kCopied, kDropped, kType } kind = Kind::kDropped;
  SeekShared(mail, 0, SEEK_SET);
  while (ReadFileLine(mail, line, sizeof line)) {
    if (IsBlankLine(line)) break;
    const std::string_view text(line);
    if (!IsContinuation(line)) {
      if (StartsWithNoCase(text, "Content-Type:")) {
        kind = Kind::kType;
        h.type = ReadContentType(HeaderValue(text));
      } else if (StartsWithNoCase(text, "Content-Transfer-Encoding:")) {
        kind = Kind::kDropped;
        h.encoding = ReadContentType(HeaderValue(text));
        continue;
      } else if (IsDroppedLine(text)) {
        kind = Kind::kDropped;
        continue;
      } else {
        kind = Kind::kCopied;
        if (StartsWithNoCase(text, "Subject:")) {
          h.hasSubject = true;
          std::string subject(line);
          DecodeRFC2047ToUTF8(subject);
          if (header) WriteLine(*header, CleanMmsLineText(subject));
          continue;
        }
      }
    }
    if (kind == Kind::kCopied) {
      if (header) WriteLine(*header, CleanMmsLineText(text));
    } else if (kind == Kind::kType) {
      const std::string boundary = FindMailParameter(text, "boundary");
      if (!boundary.empty()) h.marker = "--" + boundary;
      const std::string name = FindMailParameter(text, "name");
      if (!name.empty()) h.name = name;
      const std::string charset = FindMailParameter(text, "charset");
      if (!charset.empty()) h.charset = charset;
      const std::string applic = FindMailParameter(text, "Application-ID");
      if (!applic.empty()) h.applicId = applic;
      const std::string reply = FindMailParameter(text, "Reply-To-Application-ID");
      if (!reply.empty()) h.replyApplicId = reply;
    }
  }
}

// The body of a mail that is not multipart: one part "body".
bool WriteSinglePart(SharedFile& mail, SharedFile& header, MailWorkFiles& work,
                     const MailHeader& h) {
  std::string type = h.type.empty() ? "text/plain" : h.type;
  if (!IsAllowed(type)) {
    const std::string byName = TypeForExtension(NameExtension(CleanPartName(h.name)));
    if (!byName.empty() && IsAllowed(byName)) type = byName;
  }
  if (!IsAllowed(type)) return false;
  MailPart part;
  part.file = "body" + MakePartFileName(GetExtensionForContentType(type), false);
  part.contentType = type;
  part.charset = h.charset;
  const std::string path = work.partsDir + part.file;
  if (DecodePart(mail, path, h.encoding, "") < 0) return false;
  if (GetFileSizeByName(path) == 0) WriteWholeFile(path, " ");
  const int64_t size = GetFileSizeByName(path);
  if (size > PartSizeLimit()) {
    RelayDebugLog(kTag, "Skipping %s, %lld bytes over the limit", part.file.c_str(),
                  static_cast<long long>(size));
    DeleteSharedFile(path);
    return false;
  }
  ConvertPart(work, part);
  WritePartLines(header, work, part);
  work.parts.push_back(std::move(part));
  return true;
}

// The part that stands in for a body that gave none: the subject.
void WriteSubjectPart(SharedFile& header, MailWorkFiles& work, const EMailToMmsInput& in) {
  MailPart part;
  part.file = "body.txt";
  std::string path = work.partsDir + part.file;
  MakeUniqueFileName(path);
  part.file = GetLastPathComponent(path);
  part.contentType = "text/plain";
  WriteWholeFile(path, std::string(CutUtf8(in.subject, 49)) + "\r\n");
  WritePartLines(header, work, part);
  work.parts.push_back(std::move(part));
}

// A presentation the mail brought: its sources follow the conversions.
void RewriteSmilSources(const std::string& path) {
  std::string smil;
  if (ReadWholeFile(path, smil) != 1) return;
  bool changed = false;
  for (size_t i = 0; i + 3 <= smil.size(); ++i) {
    if (!StartsWithNoCase(std::string_view(smil).substr(i), "src")) continue;
    size_t j = i + 3;
    while (j < smil.size() && (smil[j] == ' ' || smil[j] == '\t')) ++j;
    if (j >= smil.size() || smil[j] != '=') continue;
    const size_t end = smil.find('>', j);
    const size_t stop = end == std::string::npos ? smil.size() : end;
    for (size_t k = j; k + 4 <= stop; ++k) {
      std::string_view four = std::string_view(smil).substr(k, 4);
      if (gRelaySettings.convertEMailWAVAMR && EqualsNoCase(four, ".wav")) {
        smil.replace(k, 4, ".amr");
        changed = true;
      } else if (gRelaySettings.convertEMailBMPJPG && EqualsNoCase(four, ".bmp")) {
        smil.replace(k, 4, ".jpg");
        changed = true;
      }
    }
    i = stop;
  }
  if (changed) WriteWholeFile(path, smil);
}

// The attached MMS, the mail's own SMIL, or a generated one.
void FinishParts(SharedFile& header, MailWorkFiles& work) {
  bool presentation = false;
  for (const MailPart& part : work.parts) {
    const std::string path = work.partsDir + part.file;
    if (EqualsNoCase(part.contentType, kMmsMessageType) && PathExists(path)) {
      RelayDebugLog(kTag, "Found MMS message as file attachment");
      work.attachedMms = path;
      return;
    }
    if (EqualsNoCase(part.contentType, kSmilType)) {
      presentation = true;
      if (gRelaySettings.convertEMailWAVAMR || gRelaySettings.convertEMailBMPJPG)
        RewriteSmilSources(path);
    }
  }
  if (presentation || !gRelaySettings.emailAutoSmil) return;
  AutoSmilSettings settings;
  settings.oldFormat = gRelaySettings.emailAutoSmilOldFormat != 0;
  settings.header = gRelaySettings.emailAutoSmilHeader;
  if (!gRelaySettings.emailAutoSmilParText.empty())
    settings.parText = gRelaySettings.emailAutoSmilParText;
  if (!gRelaySettings.emailAutoSmilParImage.empty())
    settings.parImage = gRelaySettings.emailAutoSmilParImage;
  if (!gRelaySettings.emailAutoSmilParVideo.empty())
    settings.parVideo = gRelaySettings.emailAutoSmilParVideo;
  std::vector<AutoSmilPart> listed;
  for (const MailPart& part : work.parts) listed.push_back({part.file, part.contentType});
  MailPart smil;
  std::string path = work.partsDir + kAutoSmilName;
  MakeUniqueFileName(path);
  smil.file = GetLastPathComponent(path);
  smil.contentType = kSmilType;
  smil.charset = "utf-8";
  if (WriteWholeFile(path, BuildAutoSmil(listed, settings)) != 1) return;
  WritePartLines(header, work, smil);
  work.parts.push_back(std::move(smil));
}

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

}  // namespace

std::string GetMailDecodeDirectory() {
  const std::string dir = GetMirelInDirectory() + kDecodeDirectoryName + "/";
  CreateDirectoriesShared(dir);
  return dir;
}

std::string FindMailParameter(std::string_view line, std::string_view name, size_t maxLength) {
  size_t from = 0;
  while (from < line.size()) {
    const size_t hit = FindTextNoCase(line.substr(from), name);
    if (hit == std::string_view::npos) return {};
    const size_t at = from + hit;
    from = at + 1;
    // A whole word: "filename" is not "name".
    if (at > 0) {
      const char before = line[at - 1];
      if (before != ' ' && before != '\t' && before != ';' && before != '"') continue;
    }
    size_t i = at + name.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || line[i] != '=') continue;
    ++i;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    bool quoted = false;
    while (i < line.size() && line[i] == '"') {
      quoted = true;
      ++i;
    }
    std::string value;
    for (; i < line.size() && value.size() < maxLength; ++i) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      if (c == '"') break;
      if (!quoted && (c <= ' ' || c == ';' || c == 0x7F)) break;
      if (c < 0x20) break;
      value += static_cast<char>(c);
    }
    return value;
  }
  return {};
}

int ParseAttachmentsFromInboundMessage(SharedFile& mail, std::string_view marker,
                                       std::string_view mailName, SharedFile& header,
                                       MailWorkFiles& work, int depth) {
  int count = 0;
  char line[kLineSize];
  for (;;) {
    // The next boundary line of this multipart; the closing one ends it.
    bool found = false;
    while (ReadFileLine(mail, line, sizeof line)) {
      if (IsBoundaryLine(line, marker)) {
        found = true;
        break;
      }
    }
    if (!found || IsClosingBoundaryLine(line, marker)) return count;

    PartHeader h;
    ReadPartHeader(mail, marker, h);
    std::string name = CleanPartName(h.name);
    if (name.empty()) name = CleanPartName(h.contentId);

    if (!h.marker.empty() && !IsAllowed(h.type)) {
      if (depth + 1 >= kMaxMultipartDepth) {
        RelayDebugLog(kTag, "Skipping a multipart nested deeper than %d in %.*s",
                      kMaxMultipartDepth, static_cast<int>(mailName.size()), mailName.data());
        SkipToBoundary(mail, marker);
        continue;
      }
      count +=
          ParseAttachmentsFromInboundMessage(mail, h.marker, mailName, header, work, depth + 1);
      continue;
    }

    std::string type = h.type.empty() ? "text/plain" : h.type;
    const std::string extension = NameExtension(name);
    if (EqualsNoCase(type, "application/octet-stream") && !extension.empty()) {
      const std::string byName = TypeForExtension(extension);
      if (!byName.empty() && !EqualsNoCase(byName, "application/" + extension.substr(1)))
        type = byName;
    }
    if (!IsAllowed(type)) {
      const std::string byName = TypeForExtension(extension);
      if (!byName.empty() && IsAllowed(byName)) type = byName;
    }
    if (!IsAllowed(type) || work.parts.size() >= kMaxParts) {
      RelayDebugLog(kTag, "Skipping %s, content type %s", CleanMmsLineText(name).c_str(),
                    CleanMmsLineText(type).c_str());
      SkipToBoundary(mail, marker);
      continue;
    }
    MailPart part;
    part.file = FreePartName(work, name, type);
    part.contentType = type;
    part.charset = h.charset;
    part.contentId = h.contentId;
    if (part.file.empty() || DecodePart(mail, work.partsDir + part.file, h.encoding, marker) < 0) {
      if (!part.file.empty()) DeleteSharedFile(work.partsDir + part.file);
      SkipToBoundary(mail, marker);
      continue;
    }
    if (AcceptPart(header, work, std::move(part))) ++count;
  }
}

int WriteMailHeaderFile(const EMailToMmsInput& in, const std::vector<std::string>& mmsList,
                        MailWorkFiles& work, std::string* error) {
  const std::string mailName = GetLastPathComponent(in.mailPath);
  const size_t dot = mailName.rfind('.');
  const std::string base = mailName.substr(0, dot);
  if (!IsPlainFileName(base) || in.mail == nullptr || !in.mail->IsOpen()) {
    if (error) *error = "not a mail file name: " + CleanMmsLineText(mailName);
    return 0;
  }
  const std::string decode = GetMailDecodeDirectory();
  work = MailWorkFiles();
  work.headerPath = decode + base + ".HDR";
  work.partsDir = decode + base + "/";
  work.compiledPath = decode + base + ".MMS";

  // An earlier pass may have left its work files: start from nothing.
  DeleteMailWorkFiles(work);
  SharedFile header;
  if (OpenShared(work.headerPath, kAccessRead | kAccessWrite, kShareRead,
                 Disposition::kCreateAlways, header) != 1 ||
      CreateDirectoriesShared(work.partsDir) != 1) {
    RelayDebugLog(kTag, "Cannot create %s", work.headerPath.c_str());
    if (error) *error = "cannot create " + work.headerPath;
    return 0;
  }

  std::string storeName;
  if (CreateStoredMessageName(storeName) != 1) {
    if (error) *error = "cannot make a message name";
    return 0;
  }
  work.messageName = storeName;
  work.messageNumber = ParseHexNumber(GetLastPathComponent(storeName).c_str());

  const bool report = in.report != MailReportKind::kNone;
  const bool requested = in.deliveryReportRequested || in.readReplyRequested;
  work.messageId = (report || requested) && !in.messageId.empty() ? in.messageId : storeName;

  // The values of the mail's own top-level header, read first: the version
  // line depends on the application ids of its Content-Type.
  MailHeader mh;
  ReadMailHeader(*in.mail, nullptr, mh);
  const std::string applicId = !in.applicId.empty() ? in.applicId : mh.applicId;
  const std::string replyApplicId = !in.replyApplicId.empty() ? in.replyApplicId : mh.replyApplicId;

  const char* type = in.report == MailReportKind::kDeliveryReport ? "m-delivery-ind"
                     : in.report == MailReportKind::kReadReport   ? "m-read-rec-ind"
                                                                  : "m-retrieve-conf";
  char number[16];
  std::snprintf(number, sizeof number, "%08X", work.messageNumber);
  WriteLine(header, std::string("X-Mms-Message-Type: ") + type);
  WriteLine(header, std::string("X-Mms-Transaction-ID: ") + number);
  const bool withApplic = !applicId.empty() || !replyApplicId.empty() || !in.auxApplicInfo.empty();
  WriteLine(header, withApplic ? "X-Mms-Mms-Version: 1.3" : "X-Mms-Mms-Version: Auto");
  WriteLine(header, "X-Mms-Message-ID: " + CleanMmsLineText(work.messageId));
  if (!report) {
    if (in.deliveryReportRequested) WriteLine(header, "X-Mms-Delivery-Report: Yes");
    if (in.readReplyRequested && gRelaySettings.enableReadReceipt)
      WriteLine(header, "X-Mms-Read-Reply: Yes");
  }
  if (!in.status.empty()) WriteLine(header, "X-Mms-Status: " + CleanMmsLineText(in.status));
  if (!in.readStatus.empty())
    WriteLine(header, "X-Mms-Read-Status: " + CleanMmsLineText(in.readStatus));
  for (const std::string& recipient : mmsList) {
    // A blind copy stays blind in the message.
    if (StartsWithNoCase(recipient, "BCC:"))
      WriteLine(header, "Bcc: " + CleanMmsLineText(HeaderValue(recipient)));
    else
      WriteLine(header, "To: " + CleanMmsLineText(recipient));
  }
  if (!report) {
    ReadMailHeader(*in.mail, &header, mh);
    if (!mh.hasSubject)
      WriteLine(header, "Subject: " + CleanMmsLineText(ReadMirelKey("MMSNoSubject", "", 100)));
  }
  if (!applicId.empty()) WriteLine(header, "X-Mms-Applic-ID: " + CleanMmsLineText(applicId));
  if (!replyApplicId.empty())
    WriteLine(header, "X-Mms-Reply-Applic-ID: " + CleanMmsLineText(replyApplicId));
  if (!in.auxApplicInfo.empty())
    WriteLine(header, "X-Mms-Aux-Applic-Info: " + CleanMmsLineText(in.auxApplicInfo));

  if (!report) {
    // The mail stands at its body.  A multipart type with a boundary is
    // never one part, whatever the allowed types say.
    const bool multipart =
        !mh.marker.empty() && (StartsWithNoCase(mh.type, "multipart/") || !IsAllowed(mh.type));
    bool gave = false;
    if (multipart)
      gave = ParseAttachmentsFromInboundMessage(*in.mail, mh.marker, mailName, header, work) > 0;
    else
      gave = WriteSinglePart(*in.mail, header, work, mh);
    if (!gave && work.parts.empty()) WriteSubjectPart(header, work, in);
    FinishParts(header, work);
  }
  return 1;
}

int FixAttachedMMSHeader(const std::string& path) {
  return FixMmsHeader(path, MailFixMmsHeaderOptions());
}

void DeleteMailWorkFiles(const MailWorkFiles& work) {
  if (!work.compiledPath.empty()) DeleteSharedFile(work.compiledPath);
  if (!work.headerPath.empty()) DeleteSharedFile(work.headerPath);
  if (!work.partsDir.empty()) DeleteDirectoryTree(work.partsDir);
}

void CompileAndDeliverMailMms(const EMailToMmsInput& in, std::vector<std::string>& mmsList,
                              MailWorkFiles& work, EMailToMmsResult& result) {
  std::string compiled = work.compiledPath;
  if (!work.attachedMms.empty()) {
    if (FixAttachedMMSHeader(work.attachedMms) < 0) {
      RelayDebugLog(kTag, "The attached MMS %s is not a message", work.attachedMms.c_str());
      result.failed = true;
      DeleteMailWorkFiles(work);
      return;
    }
    compiled = work.attachedMms;
  } else {
    OutsideRun run;
    run.arguments = {work.headerPath};
    run.outputPath = work.compiledPath;
    std::string error;
    if (RunOutsideProgram(OutsideProgram::kGossen, run, &error) != 1) {
      RelayDebugLog(kTag, "%s %s: %s", OutsideProgramPath(OutsideProgram::kGossen).c_str(),
                    work.headerPath.c_str(), error.c_str());
      // gossen writes its message whole or not at all: nothing came out.
      if (!PathExists(work.compiledPath)) {
        result.anotherPass = true;
        result.failed = true;
        return;
      }
    }
  }
  std::string pdu;
  if (ReadWholeFile(compiled, pdu) != 1) {
    RelayDebugLog(kTag, "Cannot read %s", compiled.c_str());
    result.anotherPass = true;
    result.failed = true;
    return;
  }
  NormalizeRecipientList(in.applicationAccount, mmsList.data(), mmsList.size(), in.senderAddress,
                         "", static_cast<uint32_t>(pdu.size()), false);
  KeepRecipientsOnce(mmsList);
  if (in.isCircularRoute != nullptr &&
      in.isCircularRoute(in.applicationAccount, mmsList.data(), mmsList.size())) {
    RelayDebugLog(kTag, "Message rejected for circular routing");
    result.failed = true;
    result.circular = true;
  } else {
    const std::string account = !in.applicationAccount.empty() ? in.applicationAccount
                                : !in.smsAccount.empty()       ? "SMS:" + in.smsAccount
                                                               : std::string();
    const bool plainMail = in.applicationAccount.empty() && in.smsAccount.empty();
    std::string storeName = work.messageName;
    std::string error;
    const int delivered =
        DeliverMMSMessage(mmsList, mmsList.size(), account, in.senderAddress, "", in.sourceAddress,
                          in.senderAddress, work.messageNumber, storeName, work.messageId,
                          plainMail, reinterpret_cast<const unsigned char*>(pdu.data()), pdu.size(),
                          nullptr, &error, in.senderOverride, nullptr);
    if (delivered == kDeliveryRefused) {
      RelayDebugLog(kTag, "DeliverMMSMessage error: %s", error.c_str());
      result.failed = true;
    } else {
      result.delivered = true;
    }
  }
  DeleteMailWorkFiles(work);
}

EMailToMmsResult ConvertInboundMail(const EMailToMmsInput& in, std::vector<std::string>& mmsList,
                                    const std::vector<std::string>& smsList, bool queueSms,
                                    MailWorkFiles& work) {
  EMailToMmsResult result;
  if (mmsList.empty() && smsList.empty()) return result;
  if (WriteMailHeaderFile(in, mmsList, work) != 1) {
    result.anotherPass = true;
    result.failed = true;
    return result;
  }
  if (!smsList.empty() && queueSms) result.smsFiles = QueueEMailAsSMS(in, work, smsList);
  if (mmsList.empty()) {
    DeleteMailWorkFiles(work);
    return result;
  }
  CompileAndDeliverMailMms(in, mmsList, work, result);
  return result;
}

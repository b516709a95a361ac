// The header-file compiler (see mms_compile.h).
#include "core/mms/mms_compile.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "core/base/text_utils.h"
#include "core/mms/mms_fields.h"
#include "core/wsp/bounded_output.h"
#include "core/wsp/content_extensions.h"
#include "core/wsp/wsp_primitives.h"
#include "core/wsp/wsp_tables.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A message of these two types gets a content type and a multipart body even when the header file
// lists no part.
constexpr uint8_t kSendReq = 0x80;
constexpr uint8_t kRetrieveConf = 0x84;
constexpr uint8_t kFieldRetrievalMode = 0xB4;
constexpr uint8_t kFieldRetrievalModeText = 0xB5;
// WSP well-known values of the message's Content-Type and of part headers.
constexpr uint8_t kMultipartMixed = 0xA3;    // application/vnd.wap.multipart.mixed
constexpr uint8_t kMultipartRelated = 0xB3;  // application/vnd.wap.multipart.related
constexpr uint8_t kParamCharset = 0x81;
constexpr uint8_t kParamType = 0x89;   // the root's type, multipart/related
constexpr uint8_t kParamStart = 0x8A;  // the root's Content-ID, multipart/related
constexpr uint8_t kPartContentLocation = 0x8E;
constexpr uint8_t kPartContentId = 0xC0;
constexpr std::string_view kSmilType = "application/smil";
// Lines with this prefix stay out of the message: IsApplicationHeaderName refuses them, so neither
// the message nor a part carries them.
constexpr std::string_view kOwnLinePrefix = "X-Quormedia-";

// The scratch buffer takes its room from the text's length, and the 12 octets on top leave room
// even for an empty text.
void PutHeaderText(Bytes& out, std::string_view text) {
  BoundedBuffer buffer(text.size() * kHeaderTextRoomFactor + 12);
  EncodeHeaderTextAsWSPString(buffer.out(), text);
  const Bytes bytes = buffer.Take();
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The length stands in front of the value, so callers must finish `inner` first and append nothing
// to it afterwards. An inner value of 5 octets goes out as 05 and then those octets.
void PutWithLength(Bytes& out, const Bytes& inner) {
  AppendWspValueLength(out, static_cast<uint32_t>(inner.size()));
  out.insert(out.end(), inner.begin(), inner.end());
}

// The gateway's decoder writes a sender in a charset as "?charset?text",
// the text in that charset's octets (its received form): read back, it is
// that charset's Encoded-string-value again, not a text that begins "?".
// A name the charset table does not know leaves the value a plain text.
bool PutGatewayCharsetText(Bytes& out, std::string_view value) {
  if (value.size() < 3 || value.front() != '?') return false;
  const size_t close = value.find('?', 1);
  if (close == std::string_view::npos || close == 1) return false;
  const uint32_t code = WspCharsetCode(value.substr(1, close - 1));
  if (code == 0) return false;
  Bytes inner;
  AppendWspIntegerValue(inner, code);
  AppendWspTextString(inner, value.substr(close + 1));
  PutWithLength(out, inner);
  return true;
}

// Only spaces are taken off; a TAB stays part of the value.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Digits only, with no sign or blank. The limit of ten digits keeps the sum well inside 64 bits,
// so the comparison with UINT32_MAX is exact: "4294967295" passes and "4294967296" does not. `out`
// is set only on success.
bool ParseNumber(std::string_view text, uint32_t& out) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return false;
  out = static_cast<uint32_t>(value);
  return true;
}

// The minutes east of UTC of a mail date's trailing zone ("+0100",
// "-0500"); 0 for "GMT" and for none.
int ZoneOffsetMinutes(std::string_view text) {
  text = Trim(text);
  const size_t blank = text.rfind(' ');
  const std::string_view zone = blank == std::string_view::npos ? text : text.substr(blank + 1);
  if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-')) return 0;
  uint32_t digits = 0;
  if (!ParseNumber(zone.substr(1), digits) || digits % 100 >= 60) return 0;
  // "+0530" gives digits = 530, so 5 * 60 + 30 = 330 minutes; "-0500" gives -300. Minutes of 60 or
  // more, as in "+0175", count as no zone.
  const int minutes = static_cast<int>(digits / 100 * 60 + digits % 100);
  return zone[0] == '-' ? -minutes : minutes;
}

// Seconds since 1970 of an HTTP date (GMT, as the decoders write it), of a
// mail date with a numeric zone (copied mail lines), or of a plain number
// of seconds.
bool ParseDate(std::string_view text, uint32_t& out) {
  if (ParseNumber(text, out)) return true;
  // No result of ParseHttpDate is looked at below, so a text without a single digit has to be
  // turned away here.
  if (text.find_first_of("0123456789") == std::string_view::npos) return false;
  LocalTime fields;
  ParseHttpDate(text, &fields);
  const time_t utc = FromUtcTime(fields);
  // The clock time is first taken as UTC, then the zone is subtracted: 02:00:00 +0100 on 1 January
  // 1970 is 7200 - 3600 = 3600. A negative time is left alone, since a western zone could lift it
  // into the valid range: -1 with "-0500" would become 17999.
  const time_t seconds = utc < 0 ? utc : utc - static_cast<time_t>(ZoneOffsetMinutes(text)) * 60;
  if (seconds < 0 || static_cast<uint64_t>(seconds) > UINT32_MAX) return false;
  out = static_cast<uint32_t>(seconds);
  return true;
}

// "word,rest" of the counted and token fields.
bool SplitPair(std::string_view value, std::string_view& first, std::string_view& rest) {
  // Only the first comma divides, so the rest may hold commas of its own: "1,Thu, 01 Jan 2004
  // 00:00:00 GMT" gives "1" and the whole date.
  const size_t comma = value.find(',');
  if (comma == std::string_view::npos) return false;
  first = Trim(value.substr(0, comma));
  rest = Trim(value.substr(comma + 1));
  return true;
}

// The encoded value of one header line for its field; false when the value
// is not one the field can hold.
bool EncodeFieldValue(const MmsField& field, std::string_view value, Bytes& out) {
  // Values made of several pieces are built in `inner` and copied behind their length at the end,
  // so a refusal halfway adds nothing to `out`.
  uint32_t number = 0;
  switch (field.kind) {
    case MmsValueKind::kText:
      AppendWspTextString(out, value);
      return true;
    case MmsValueKind::kEncodedText:
      PutHeaderText(out, value);
      return true;
    case MmsValueKind::kDate:
      if (!ParseDate(value, number)) return false;
      AppendWspLongInteger(out, number);
      return true;
    case MmsValueKind::kYesNo:
    case MmsValueKind::kWord: {
      // The field's own words are tried first; a number is considered only after they fail.
      const int octet = MmsOctetFor(field, value);
      if (octet >= 0) {
        out.push_back(static_cast<unsigned char>(octet));
        return true;
      }
      // The status fields are written as numbers when their code has no word.
      if (field.numberWhenUnnamed && ParseNumber(value, number) && number >= 0x80 &&
          number <= 0xFF) {
        // The range check keeps the top bit set, as in every one-octet token: "224" is written as
        // E0, while "127" is refused.
        out.push_back(static_cast<unsigned char>(number));
        return true;
      }
      return false;
    }
    case MmsValueKind::kTime: {
      Bytes inner;
      // The plain number must be tried first, because ParseDate accepts one too and would turn a
      // relative time into an absolute one. "3600" becomes 04 81 02 0E 10: the length, the
      // relative token, then 3600 as a two-octet integer.
      if (ParseNumber(value, number)) {
        inner.push_back(0x81);  // relative seconds
        AppendWspIntegerValue(inner, number);
      } else if (ParseDate(value, number)) {
        inner.push_back(0x80);  // absolute date
        AppendWspLongInteger(inner, number);
      } else {
        return false;
      }
      PutWithLength(out, inner);
      return true;
    }
    case MmsValueKind::kFrom: {
      Bytes inner;
      if (EqualsNoCase(value, "Insert-address-token")) {
        // This token stands alone, so the whole value is 01 81; an address follows its token 80 in
        // the other case.
        inner.push_back(0x81);
      } else {
        inner.push_back(0x80);
        if (!PutGatewayCharsetText(inner, value)) PutHeaderText(inner, value);
      }
      PutWithLength(out, inner);
      return true;
    }
    case MmsValueKind::kLongInteger:
      if (!ParseNumber(value, number)) return false;
      AppendWspLongInteger(out, number);
      return true;
    case MmsValueKind::kIntegerValue:
      if (!ParseNumber(value, number)) return false;
      AppendWspIntegerValue(out, number);
      return true;
    case MmsValueKind::kCountedText:
    case MmsValueKind::kCountedDate: {
      std::string_view count, rest;
      if (!SplitPair(value, count, rest) || !ParseNumber(count, number)) return false;
      Bytes inner;
      // The count must be encoded before the date is parsed, because ParseDate below stores its
      // result in the same variable.
      AppendWspIntegerValue(inner, number);
      if (field.kind == MmsValueKind::kCountedText) {
        PutHeaderText(inner, rest);
      } else {
        if (!ParseDate(rest, number)) return false;
        AppendWspLongInteger(inner, number);
      }
      PutWithLength(out, inner);
      return true;
    }
    case MmsValueKind::kTokenText:
    case MmsValueKind::kTokenInteger: {
      std::string_view word, rest;
      // Both halves are required: a token without a comma is refused, and so is one whose word the
      // field does not know.
      if (!SplitPair(value, word, rest)) return false;
      const int octet = MmsOctetFor(field, word);
      if (octet < 0) return false;
      Bytes inner{static_cast<unsigned char>(octet)};
      if (field.kind == MmsValueKind::kTokenText) {
        PutHeaderText(inner, rest);
      } else {
        if (!ParseNumber(rest, number)) return false;
        AppendWspIntegerValue(inner, number);
      }
      PutWithLength(out, inner);
      return true;
    }
    case MmsValueKind::kContentType:
    case MmsValueKind::kVersion:
      return false;  // written by the compiler itself
  }
  return false;
}

// The minor version of MMS 1.x that first defines a field or message type.
int FieldMinorVersion(uint8_t code) {
  // The limits are tested in ascending order, so the first that fits is the lowest version.
  // BuildMmsPdu keeps the highest answer of all the fields it writes: one field 0xB4 is enough to
  // raise an automatic version to 1.3.
  if (code <= 0x98) return 0;
  if (code <= 0xA1) return 1;
  if (code <= 0xB3) return 2;
  return 3;
}
int TypeMinorVersion(uint8_t type) {
  if (type <= 0x86) return 0;
  if (type <= 0x8A) return 1;
  return 2;
}

// "1.3" -> 0x93, "1" -> 0x9F (no minor); false for anything else.
bool ParseVersion(std::string_view text, unsigned char& octet) {
  const size_t dot = text.find('.');
  // 15 in the low four bits means that no minor version is given, which is why a written minor may
  // be at most 14. The major has three bits, hence its limit of 7.
  uint32_t major = 0, minor = 15;
  if (!ParseNumber(text.substr(0, dot), major) || major > 7) return false;
  if (dot != std::string_view::npos && (!ParseNumber(text.substr(dot + 1), minor) || minor > 14))
    return false;
  octet = static_cast<unsigned char>(0x80 | (major << 4) | minor);
  return true;
}

bool IsRepeatable(uint8_t code) {
  // Bcc, Cc and To, the previously-sent pair and the MM flags may stand several times. Of any
  // other field BuildMmsPdu keeps the first line whose value can be encoded.
  return code == 0x81 || code == 0x82 || code == 0x97 || code == 0xA0 || code == 0xA1 ||
         code == 0xA4;
}

// An application header's name: printable, no blank, no colon.
bool IsTokenName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == ':') return false;
  }
  return true;
}

// The test for both message lines and part lines. "X-" alone is too short, and a line refused here
// is dropped without an error.
bool IsApplicationHeaderName(std::string_view name) {
  return name.size() > 2 && StartsWithNoCase(name, "X-") &&
         !StartsWithNoCase(name, kOwnLinePrefix) && IsTokenName(name);
}

std::string ContentTypeOfName(std::string_view fileName) {
  const size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // The extension keeps its dot and starts at the last one: "a.tar.gz" is looked up as ".gz".
  const std::string_view extension = fileName.substr(dot);
  // The two types every header-file writer relies on being known, whatever
  // the system's table holds.
  if (EqualsNoCase(extension, ".smil")) return std::string(kSmilType);
  if (EqualsNoCase(extension, ".txt")) return "text/plain";
  // Then the table shipped beside the programs, which names what the
  // system's lacks or spells otherwise (MIDI, AMR, 3GP), then the system's.
  std::string type = FindContentTypeForExtensionIn(MirelTypeIniPath(), extension);
  return type.empty() ? "application/octet-stream" : type;
}

// A part file read into memory with what its line says about it. `fileName` is the bare name
// without directories; `contentId` may still be filled in by BuildMmsPdu when the part becomes the
// root.
struct LoadedPart {
  std::string fileName;
  std::string contentType;
  std::string charset;
  std::string contentId;
  std::vector<MmsHeaderLine> headers;
  std::string data;
};

// A part location relative to the header file's directory, refused when
// it could name anything outside it.
bool CheckPartLocation(const std::string& location, std::string& relative, std::string& error) {
  // Backslashes are turned into slashes before the tests, so "..\a.txt" meets the same rule as
  // "../a.txt". Two dots in a row are refused wherever they stand, even inside a name such as
  // "a..b.txt".
  relative = location;
  for (char& c : relative)
    if (c == '\\') c = '/';
  if (relative.empty()) {
    error = "a part line names no file";
    return false;
  }
  if (relative.front() == '/' || relative.find("..") != std::string::npos ||
      relative.find(':') != std::string::npos) {
    error = "the part location \"" + location + "\" leads outside the header file's directory";
    return false;
  }
  // This also stops a NUL, at which the path handed to realpath as a C string would end early.
  for (char c : relative) {
    if (static_cast<unsigned char>(c) < 0x20) {
      error = "the part location \"" + location + "\" holds a control character";
      return false;
    }
  }
  return true;
}

std::string RealPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result itself, so it has to be freed here.
  // Symbolic links are resolved; a path that does not exist gives an empty string.
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string out(real);
  std::free(real);
  return out;
}

// `total` runs on from part to part and grows only when a part has been loaded, so on entry it is
// never above options.maxPartBytes.
bool LoadPart(const MmsPartLine& line, const std::string& directory,
              const std::string& realDirectory, uint64_t& total, const MmsCompileOptions& options,
              LoadedPart& part, std::string& error) {
  std::string relative;
  if (!CheckPartLocation(line.location, relative, error)) return false;
  const std::string path = ResolvePath(directory + "/" + relative);
  const std::string real = RealPath(path);
  if (real.empty() || !IsRegularFile(real)) {
    error = "the part file \"" + line.location + "\" does not exist";
    return false;
  }
  // The slash at the end makes the comparison stop at a whole directory name; without it
  // "/data/mms" would also match "/data/mms2/a.txt". The root already ends in one.
  const std::string inside = realDirectory == "/" ? realDirectory : realDirectory + "/";
  // CheckPartLocation sees only the text of the location. This test works on resolved paths and so
  // also catches a symbolic link that points out of the directory.
  if (real.compare(0, inside.size(), inside) != 0) {
    error = "the part location \"" + line.location + "\" leads outside the header file's directory";
    return false;
  }
  // The size is asked before reading so that an oversized file is not loaded into memory.
  const int64_t size = GetFileSizeByName(real);
  if (size < 0 || total + static_cast<uint64_t>(size) > options.maxPartBytes) {
    error = "the parts hold more than " + std::to_string(options.maxPartBytes) + " bytes";
    return false;
  }
  int code = 0;
  if (!ReadWholeFile(real, part.data, &code)) {
    error =
        "cannot read the part file \"" + line.location + "\" (error " + std::to_string(code) + ")";
    return false;
  }
  // The file may have grown since its size was taken, so the octets really read are counted again.
  // The subtraction cannot wrap, because `total` is within the limit.
  if (part.data.size() > options.maxPartBytes - total) {
    error = "the parts hold more than " + std::to_string(options.maxPartBytes) + " bytes";
    return false;
  }
  total += part.data.size();
  const size_t slash = relative.rfind('/');
  // "img/a.jpg" is sent as "a.jpg". This name becomes the Content-Location and, when the line
  // gives no type, selects one by its extension.
  part.fileName = slash == std::string::npos ? relative : relative.substr(slash + 1);
  part.contentType = line.contentType.empty() ? ContentTypeOfName(part.fileName) : line.contentType;
  part.charset = line.charset;
  part.contentId = line.contentId;
  part.headers = line.headers;
  return true;
}

// Appends one multipart entry: the two lengths, the headers beginning with the content type, then
// the data.
void PutPart(Bytes& body, const LoadedPart& part) {
  Bytes headers;
  Bytes media;
  const uint32_t code = WspContentTypeCode(part.contentType);
  // A code below 0x80 fits one octet with the top bit set, so image/jpeg, 0x1E, is written 9E. For
  // any other answer the type goes out as text.
  if (code < 0x80)
    media.push_back(static_cast<unsigned char>(0x80 | code));
  else
    AppendWspTextString(media, part.contentType);
  const uint32_t charset = part.charset.empty() ? 0 : WspCharsetCode(part.charset);
  // With a parameter the content type needs a length in front: text/plain in UTF-8 is 03 83 81 EA.
  // Without a charset, or with a name the table does not know, the media type stands bare.
  if (charset != 0) {
    media.push_back(kParamCharset);
    AppendWspIntegerValue(media, charset);
    PutWithLength(headers, media);
  } else {
    headers = media;
  }
  headers.push_back(kPartContentLocation);
  AppendWspTextString(headers, part.fileName);
  if (!part.contentId.empty()) {
    headers.push_back(kPartContentId);
    // The quotation mark opens a WSP quoted string, which has no closing mark; the NUL ends it.
    AppendWspTextString(headers, "\"<" + part.contentId + ">");
  }
  for (const MmsHeaderLine& header : part.headers) {
    if (!IsApplicationHeaderName(header.name) || header.value.empty()) continue;
    AppendWspTextString(headers, header.name);
    AppendWspTextString(headers, header.value);
  }
  // The first length covers the content type and the part headers together, so it can be written
  // only once `headers` is complete.
  AppendWspUintvar(body, static_cast<uint32_t>(headers.size()));
  AppendWspUintvar(body, static_cast<uint32_t>(part.data.size()));
  body.insert(body.end(), headers.begin(), headers.end());
  body.insert(body.end(), part.data.begin(), part.data.end());
}

}  // namespace

int BuildMmsPdu(const MmsHeaderFile& file, const std::string& directory,
                const MmsCompileOptions& options, std::vector<unsigned char>& pdu,
                std::string& error) {
  // Every failure returns before the first octet is appended below, so a result of 0 leaves `pdu`
  // empty.
  pdu.clear();
  int type = -1;
  std::string transactionId;
  std::string versionText;
  // Fields collect here in the order of their lines, because the message type, transaction ID and
  // version must precede them and the version depends on which fields were written.
  Bytes fields;
  // Indexed by field code less 0x80, so the codes of the field table must lie between 0x80 and
  // 0xBF.
  bool seen[0x40] = {};
  int minor = 0;
  for (const MmsHeaderLine& line : file.lines) {
    if (line.value.empty()) continue;
    const MmsField* field = FindMmsFieldByName(line.name);
    if (field == nullptr) {
      if (IsApplicationHeaderName(line.name)) {
        AppendWspTextString(fields, line.name);
        AppendWspTextString(fields, line.value);
      }
      continue;
    }
    if (field->code == kMmsFieldMessageType) {
      // The first message type line decides. An unknown word there ends the build, while later
      // type lines are not even looked at.
      if (type < 0) {
        type = MmsOctetFor(*field, line.value);
        if (type < 0) {
          error = "unknown message type \"" + line.value + "\"";
          return 0;
        }
      }
      continue;
    }
    if (field->code == kMmsFieldTransactionId) {
      if (transactionId.empty()) transactionId = line.value;
      continue;
    }
    if (field->code == kMmsFieldVersion) {
      if (versionText.empty()) versionText = line.value;
      continue;
    }
    if (field->code == kMmsFieldContentType) continue;  // the compiler chooses it
    // The retrieval mode and its text share a name: a word is the mode.
    if (field->code == kFieldRetrievalMode && MmsOctetFor(*field, line.value) < 0)
      field = FindMmsField(kFieldRetrievalModeText);
    if (seen[field->code - 0x80] && !IsRepeatable(field->code)) continue;
    // The value is encoded apart from `fields`, so a line that cannot be encoded is passed over
    // without leaving a field code that has no value.
    Bytes value;
    if (!EncodeFieldValue(*field, line.value, value)) continue;
    // Marked only after the value was encoded: a bad first line does not keep a good later one of
    // the same field out.
    seen[field->code - 0x80] = true;
    minor = std::max(minor, FieldMinorVersion(field->code));
    fields.push_back(field->code);
    fields.insert(fields.end(), value.begin(), value.end());
  }
  if (type < 0) {
    error = "the header file names no message type";
    return 0;
  }
  if (file.parts.size() > options.maxParts) {
    error = "the header file lists " + std::to_string(file.parts.size()) + " parts, more than " +
            std::to_string(options.maxParts);
    return 0;
  }
  std::vector<LoadedPart> parts(file.parts.size());
  // Resolved once for all parts. A message without parts does not need the directory, so a failure
  // matters only when there are some.
  const std::string realDirectory = RealPath(directory);
  if (realDirectory.empty() && !parts.empty()) {
    error = "the header file's directory " + directory + " cannot be read";
    return 0;
  }
  uint64_t total = 0;
  for (size_t i = 0; i < parts.size(); ++i)
    if (!LoadPart(file.parts[i], directory, realDirectory, total, options, parts[i], error))
      return 0;

  // A readable version from the header file is used as it stands, even when the fields call for a
  // higher one. With "Auto", no version or an unreadable one, the highest minor needed by the
  // fields or the message type is taken: minor 3 gives 0x93.
  unsigned char version = 0;
  if (versionText.empty() || EqualsNoCase(versionText, "Auto") ||
      !ParseVersion(versionText, version))
    version = static_cast<unsigned char>(
        0x90 | std::max(minor, TypeMinorVersion(static_cast<uint8_t>(type))));

  pdu.push_back(kMmsFieldMessageType);
  pdu.push_back(static_cast<unsigned char>(type));
  if (!transactionId.empty()) {
    pdu.push_back(kMmsFieldTransactionId);
    AppendWspTextString(pdu, transactionId);
  }
  pdu.push_back(kMmsFieldVersion);
  pdu.push_back(version);
  pdu.insert(pdu.end(), fields.begin(), fields.end());
  // Other message types without parts end with their fields. A send request without parts goes on
  // and gets an empty multipart/mixed, A3 00 after the content type field.
  if (parts.empty() && type != kSendReq && type != kRetrieveConf) return 1;

  // multipart/related with its SMIL part as the root when there is one.
  pdu.push_back(kMmsFieldContentType);
  // The first SMIL part in list order becomes the root and keeps its place among the entries. The
  // pointer stays valid because `parts` is not resized after this point.
  LoadedPart* smil = nullptr;
  for (LoadedPart& part : parts)
    if (EqualsNoCase(part.contentType, kSmilType)) {
      smil = &part;
      break;
    }
  if (smil != nullptr) {
    // The start parameter must name the Content-ID that PutPart writes, so a missing one is set on
    // the part itself before either is encoded: "a.smil" gives "<a.smil>" in both places.
    if (smil->contentId.empty()) smil->contentId = smil->fileName;
    Bytes inner{kMultipartRelated, kParamType};
    AppendWspTextString(inner, kSmilType);
    inner.push_back(kParamStart);
    AppendWspTextString(inner, "<" + smil->contentId + ">");
    PutWithLength(pdu, inner);
  } else {
    pdu.push_back(kMultipartMixed);
  }
  AppendWspUintvar(pdu, static_cast<uint32_t>(parts.size()));
  for (const LoadedPart& part : parts) PutPart(pdu, part);
  return 1;
}

std::string GetMmsOutputPath(const std::string& headerPath) {
  // Only a dot inside the file name counts, and not one that begins it: "/m/a.txt" gives
  // "/m/a.MMS", "/m.d/a" gives "/m.d/a.MMS" and "/m/.a" gives "/m/.a.MMS".
  const size_t slash = headerPath.rfind('/');
  const size_t dot = headerPath.rfind('.');
  const bool hasExtension =
      dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  return (hasExtension ? headerPath.substr(0, dot) : headerPath) + ".MMS";
}

namespace {

// Writes `pdu` to `path` whole or not at all: into a file without a name
// (or, where the file system has none, a temporary one), then renamed into
// place, replacing an older output.
int WriteOutput(const std::string& path, const Bytes& pdu, std::string& error) {
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // It lies in the output's own directory because a rename cannot cross file systems; the process
  // number keeps two running programs from sharing it.
  const std::string temporary = directory + "/~" + name + "." + std::to_string(getpid()) + ".tmp";
  SharedFile file;
  int code = 0;
  // Tells whether the file has a directory entry yet, and so whether a failure has one to remove.
  bool named = false;
  if (!CreateUnnamedShared(directory, 0, file, &code)) {
    if (code != kErrNotSupported || !OpenShared(temporary, kAccessRead | kAccessWrite, 0,
                                                Disposition::kCreateAlways, file, &code)) {
      error = "cannot create the output in " + directory + " (error " + std::to_string(code) + ")";
      return 0;
    }
    named = true;
  }
  size_t written = 0;
  // One write may take fewer octets than offered, so the loop carries on from where it stopped. An
  // error or a write of nothing ends it, and the count compared below then shows the shortfall.
  while (written < pdu.size()) {
    const long n = WriteShared(file, pdu.data() + written, pdu.size() - written, &code);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // The data is flushed before the file gets its final name, so no reader finds a half-written
  // message there.
  bool ok = written == pdu.size() && FlushShared(file);
  if (ok && !named) ok = LinkHeldFile(file, temporary, &code);
  if (ok) {
    named = true;
    // An older output under another case would keep its spelling when
    // replaced: the callers look for ".MMS".
    const std::string existing = ResolvePath(path);
    // An older output is removed only at this point, once the new one is complete and has a name
    // to be renamed from.
    if (existing != path && IsRegularFile(existing)) DeleteSharedFile(existing);
    ok = ReplaceWithHeldFile(file, path, &code);
  }
  if (!ok) {
    if (named) DeleteHeldFile(file);
    error = "cannot write " + path + " (error " + std::to_string(code) + ")";
    return 0;
  }
  return 1;
}

}  // namespace

int CompileMmsHeaderFile(const std::string& headerPath, const MmsCompileOptions& options,
                         std::string& error) {
  const std::string output = GetMmsOutputPath(headerPath);
  // Case is ignored because WriteOutput deletes an older file that differs from the output only in
  // case: compiling "a.mms" would produce "a.MMS" and could remove its own source.
  if (EqualsNoCase(output, headerPath)) {
    error = "the header file " + headerPath + " would be its own output";
    return 0;
  }
  MmsHeaderFile file;
  if (!ReadMmsHeaderFile(headerPath, options.maxHeaderFileBytes, true, file, error)) return 0;
  const size_t slash = headerPath.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : headerPath.substr(0, slash);
  Bytes pdu;
  // A header file directly under the root, such as "/a.txt", leaves the directory empty, which
  // stands for "/". Nothing is written to disk unless the whole message could be built.
  if (!BuildMmsPdu(file, directory.empty() ? "/" : directory, options, pdu, error)) return 0;
  return WriteOutput(output, pdu, error);
}

// Content types, DRM wraps, the ready-MMS correction and the header-line
// list of web-submitted MMS.
#include "gateway/wap/mms_content.h"

#include <cstdio>

#include "core/base/placeholders.h"
#include "core/base/text_utils.h"
#include "core/mms/fix_mms_header.h"
#include "core/mms/mms_fields.h"
#include "core/queue/unique_names.h"
#include "core/wsp/bounded_output.h"
#include "core/wsp/content_extensions.h"
#include "gateway/wap/drm_emn_syncml_compilers.h"
#include "platform/registry.h"
#include "platform/shared_file.h"

namespace {

// Capacity for one compiled rights object. OMADRMCompile writes through a BoundedOutput of this
// size, and only the length it returns is copied out.
constexpr size_t kRightsBufferSize = 32768;
// A line whose first colon lies beyond this many characters is named by its first 499 characters,
// without a colon.
constexpr size_t kMaxLineNameCopy = 499;

// The text after the last "\" or "/", or the whole path.
std::string_view LastComponent(std::string_view path) {
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The name of a header line: up to and with its first colon, or the whole
// line (at most 499 characters).
std::string_view LineName(std::string_view line) {
  if (line.size() > kMaxLineNameCopy) line = line.substr(0, kMaxLineNameCopy);
  const size_t colon = line.find(':');
  return colon == std::string_view::npos ? line : line.substr(0, colon + 1);
}

// Writes one permission with its limits. The constraint element is written even when no limit is
// set, and the datetime element only when a start or an end is there to go into it. A count of 0
// means no count limit, so it is left out.
void AppendConstraint(std::string& xml, const char* element, const DrmOptions& o) {
  xml += "<o-dd:";
  xml += element;
  xml += "><o-ex:constraint>";
  if (o.count != 0) xml += "<o-dd:count>" + std::to_string(o.count) + "</o-dd:count>";
  if (!o.start.empty() || !o.end.empty()) {
    xml += "<o-dd:datetime>";
    if (!o.start.empty()) xml += "<o-dd:start>" + o.start + "</o-dd:start>";
    if (!o.end.empty()) xml += "<o-dd:end>" + o.end + "</o-dd:end>";
    xml += "</o-dd:datetime>";
  }
  if (!o.interval.empty()) xml += "<o-dd:interval>" + o.interval + "</o-dd:interval>";
  xml += "</o-ex:constraint></o-dd:";
  xml += element;
  xml += ">";
}

// Strips blanks and tabs only. The result is a view into the caller's text and lives no longer
// than that text.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string GetContentTypeFromExtension(std::string_view fileName) {
  // A dot of a directory name is no extension.
  fileName = LastComponent(fileName);
  // The last dot counts, so "a.tar.gz" is looked up as ".gz".
  const size_t dot = fileName.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view extension = fileName.substr(dot);
  std::string type = FindContentTypeForExtensionIn(MirelTypeIniPath(), extension);
  // The extension still has its dot here, so dropping one character is valid even for a name that
  // ends in a dot. An unknown ".xyz" becomes "application/xyz".
  if (type.empty()) type = "application/" + std::string(extension.substr(1));
  return type;
}

// Every permission that is switched on gets the same constraints. The "@" and eight digits of the
// uid must be formatted exactly as in the Content-ID that WrapOMADRMMessage writes, or the rights
// would refer to no part.
std::string BuildDrmRightsXml(const std::string& partName, uint32_t id, const DrmOptions& o) {
  char uid[32];
  std::snprintf(uid, sizeof uid, "@%08X", static_cast<unsigned>(id));
  std::string xml =
      "<o-ex:rights xmlns:o-ex=\"http://odrl.net/1.1/ODRL-EX\" "
      "xmlns:o-dd=\"http://odrl.net/1.1/ODRL-DD\" "
      "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#/\">"
      "<o-ex:context><o-dd:version>1.0</o-dd:version></o-ex:context>"
      "<o-ex:agreement><o-ex:asset><o-ex:context><o-dd:uid>cid:" +
      XmlEscape(partName) + uid + "</o-dd:uid></o-ex:context></o-ex:asset><o-ex:permission>";
  if (o.play) AppendConstraint(xml, "play", o);
  if (o.display) AppendConstraint(xml, "display", o);
  if (o.execute) AppendConstraint(xml, "execute", o);
  if (o.print) AppendConstraint(xml, "print", o);
  xml += "</o-ex:permission></o-ex:agreement></o-ex:rights>";
  return xml;
}

int WrapOMADRMMessage(const std::string& path, const DrmOptions& o) {
  // One id serves the boundary, the rights uid and the Content-ID of this message. It is drawn
  // before the checks, so a refused part uses one up too.
  const uint32_t id = NextUniqueId();
  const std::string type = GetContentTypeFromExtension(path);
  if (StartsWithNoCase(type, "text/") || EqualsNoCase(type, "application/smil")) return 0;
  std::string content;
  if (ReadWholeFile(path, content) != 1) return 0;
  const std::string partName(LastComponent(path));

  // Holds the two leading dashes of a delimiter line already: it opens a part as it stands and
  // closes the message with "--" added. The text takes 23 characters and its terminator.
  char boundary[32];
  std::snprintf(boundary, sizeof boundary, "--drm-boundary-%08X", static_cast<unsigned>(id));
  std::string dm = std::string(boundary) + "\r\n";
  if (o.restrict) {
    const std::string xml = BuildDrmRightsXml(partName, id, o);
    // The type declared here must agree with the form of the body that the next branch appends.
    dm += o.rightsAsXml ? "Content-type: application/vnd.oma.drm.rights+xml\r\n"
                        : "Content-type: application/vnd.oma.drm.rights+wbxml\r\n";
    dm += "Content-Transfer-Encoding: binary\r\n\r\n";
    if (o.rightsAsXml) {
      dm += xml;
    } else {
      std::vector<unsigned char> wbxml(kRightsBufferSize);
      BoundedOutput out(wbxml.data(), wbxml.size());
      const uint32_t length = OMADRMCompile(xml.c_str(), out, false, true);
      dm.append(reinterpret_cast<const char*>(wbxml.data()), length);
    }
    dm += "\r\n" + std::string(boundary) + "\r\n";
  }
  dm += "Content-type: " + type + "\r\n";
  dm += "Content-Transfer-Encoding: binary\r\n";
  // Only a rights object refers to the content part, so a message with forward lock alone has a
  // single part without a Content-ID.
  if (o.restrict) {
    char cid[32];
    std::snprintf(cid, sizeof cid, "@%08X>\r\n", static_cast<unsigned>(id));
    dm += "Content-ID: <" + partName + cid;
  }
  dm += "\r\n";
  dm += content;
  // The line break in front belongs to the delimiter, not to the content, so the content's own
  // bytes stay unchanged.
  dm += "\r\n" + std::string(boundary) + "--\r\n";
  // Written whole under its name or not at all.
  if (WriteWholeFile(path + ".dm", dm) != 1) {
    DeleteSharedFile(path + ".dm");
    return 0;
  }
  return 1;
}

// Numbers are taken in order and missing ones stay 0: "2024-3-5 9:07" gives "2024-03-05T09:07:00".
// A minus sign is a separator like any other, so no number is negative.
std::string NormalizeDrmDateTime(std::string_view text) {
  int n[6] = {0, 0, 0, 0, 0, 0};
  int count = 0;
  size_t i = 0;
  while (i < text.size() && count < 6) {
    while (i < text.size() && (text[i] < '0' || text[i] > '9')) ++i;
    if (i >= text.size()) break;
    long value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Stops growing at six digits, while the remaining digits are still consumed. The value is
      // therefore at most 999999 and cannot overflow. "20240315" counts as one number, which
      // leaves the month 0 and the result empty.
      if (value < 100000) value = value * 10 + (text[i] - '0');
      ++i;
    }
    n[count++] = static_cast<int>(value);
  }
  if (n[0] == 0 || n[1] == 0 || n[2] == 0) return {};
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d", n[0], n[1], n[2], n[3], n[4],
                n[5]);
  return out;
}

std::string NormalizeDrmInterval(std::string_view text) {
  std::string out;
  for (char c : text) out += static_cast<char>(ToUpperChar(static_cast<unsigned char>(c)));
  // An empty interval must stay empty, since that is how DrmOptions marks an absent one. The lines
  // below also need a first and a last character. "30" becomes "P30D" and "p1m" becomes "P1M".
  if (out.empty()) return out;
  if (out[0] != 'P') out.insert(0, "P");
  if (out.back() >= '0' && out.back() <= '9') out += 'D';
  return out;
}

int FixMMSHeader(const std::string& path, uint8_t messageType,
                 const std::vector<std::string>* recipients, bool wapPushLink, bool smsLink,
                 const std::string& templateName) {
  return FixMmsHeader(path, GatewayFixMmsHeaderOptions(messageType, recipients, wapPushLink,
                                                       smsLink, templateName));
}

void AppendHeaderLine(std::string& list, std::string_view line, size_t bufferSize) {
  // A size of 0 is handled apart because subtracting 1 from it would wrap round to a huge limit.
  const size_t limit = bufferSize == 0 ? 0 : bufferSize - 1;
  // Cuts at the limit instead of refusing. With a buffer size of 10 and 8 bytes in the list, only
  // the CR of a line break still fits, and the line after it is dropped.
  const auto append = [&](std::string_view text) {
    if (list.size() >= limit) return;
    list.append(text.substr(0, limit - list.size()));
  };
  if (!list.empty() && list.back() != '\r' && list.back() != '\n') append("\r\n");
  // Values come from requests and fetched messages: a line break in one
  // would start a line of its own (a part line naming a file, say).
  std::string oneLine(line);
  // The comparison is unsigned, so bytes from 0x80 up, as in UTF-8 text, are kept.
  for (char& c : oneLine)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\x1b') c = ' ';
  append(oneLine);
}

int AddMmsHeaderLine(std::string& list, std::string_view line, size_t bufferSize) {
  const std::string_view name = LineName(line);
  size_t i = 0;
  while (i < list.size()) {
    size_t end = i;
    while (end < list.size() && static_cast<unsigned char>(list[end]) >= 0x20) ++end;
    // The name includes its colon, so "To:" does not match a line that begins with "Total:".
    if (StartsWithNoCase(std::string_view(list).substr(i, end - i), name)) return 0;
    i = end;
    while (i < list.size() && static_cast<unsigned char>(list[i]) < 0x20) ++i;
  }
  AppendHeaderLine(list, line, bufferSize);
  return 1;
}

std::string AdmitRequestHeaderLines(std::string_view text, bool allowMessageType,
                                    std::vector<std::string>* refused) {
  std::string admitted;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find_first_of("\r\n", i);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(i, end - i);
    // A run of CR and LF in any mix ends one line, so blank lines disappear and no line continues
    // another.
    i = end;
    while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
    if (Trim(line).empty()) continue;

    const size_t colon = line.find(':');
    // Without a colon this is the whole line, which is then reported as the refused name.
    const std::string name(Trim(line.substr(0, colon)));
    const auto refuse = [&] {
      // Keeps a long line from flooding the log; the list of refused names may be null.
      if (refused) refused->push_back(name.substr(0, 64));
    };
    if (colon == std::string_view::npos) {
      refuse();
      continue;
    }
    // CR and LF are gone after the split, so this catches the other control bytes, NUL and ESC
    // among them. A tab is accepted.
    bool control = false;
    for (unsigned char c : line.substr(colon + 1))
      if (c < 0x20 && c != '\t') control = true;
    const MmsField* field = FindMmsFieldByName(name);
    if (control || field == nullptr) {
      refuse();
      continue;
    }
    // Fields are judged by code, not by the text of the name, so letter case or blanks round the
    // name make no difference. The null check above must come first.
    const uint8_t code = field->code;
    if (code == kMmsFieldTo || code == kMmsFieldCc || code == kMmsFieldBcc ||
        code == kMmsFieldContentType || (code == kMmsFieldMessageType && !allowMessageType)) {
      refuse();
      continue;
    }
    // The line goes in as submitted, blanks included, and the result has no line break at its end.
    if (!admitted.empty()) admitted += "\r\n";
    admitted.append(line);
  }
  return admitted;
}

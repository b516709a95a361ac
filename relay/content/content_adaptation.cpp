// Content adaptation (content_adaptation.h): the part rules, the header
// file edit, the SMIL reference rewrite and the rebuild by Gossen.
#include "relay/content/content_adaptation.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include "core/base/data_dirs.h"
#include "core/base/debug_log.h"
#include "core/base/file_utils.h"
#include "core/base/password_hash.h"
#include "core/base/text_utils.h"
#include "core/mms/image_converters.h"
#include "core/mms/mms_compile.h"
#include "core/mms/outside_programs.h"
#include "core/queue/queue_dirs.h"
#include "platform/file_names.h"
#include "platform/process.h"
#include "relay/content/audio_converters.h"
#include "relay/content/parse_mms_message.h"

namespace {

constexpr char kMessageRealm[] = "ConvertMMSFileForUAProf";
constexpr char kContentRealm[] = "ConvertWAPContentFileForUAProf";
constexpr char kSmilRealm[] = "SMILUpdate";
constexpr std::string_view kLocationName = "X-Quormedia-Content-Location:";
constexpr size_t kMaxSmilReplacements = 1000;
constexpr size_t kMaxFileValue = 260;
constexpr size_t kMaxTypeValue = 499;
constexpr size_t kMaxShortName = 16;
// A stored message is far below this; a larger one is sent as it is.
constexpr int64_t kMaxAdaptedMessageBytes = int64_t{64} << 20;

enum class Outcome { kKept, kConverted, kRelabelled, kShortened, kDropped };

// What the rules made of one part or content file.
struct Decision {
  Outcome outcome = Outcome::kKept;
  std::string type;  // the target type when converted or relabelled
  std::string path;  // the converted file when converted
  int dropCode = 0;
};

// Where a rule may put a converted file of the given extension (".jpg"):
// the caller's naming of targets.  Empty when none can be had.
using TargetNamer = std::function<std::string(std::string_view extension)>;

// What the rules need of the call they run in.
struct RuleContext {
  const HandsetCapabilities* caps = nullptr;
  bool message = true;  // the message variant (parts may be dropped)
  const char* realm = kMessageRealm;
  std::string logName;  // how the log names the file
  TargetNamer target;
};

bool Accepted(const RuleContext& c, std::string_view type) {
  return IsContentTypeAccepted(type, c.caps->accept) == 1;
}

uint32_t RandomNumber() {
  uint32_t value = 0;
  if (FillRandomBytes(&value, sizeof value) == 0)
    value = static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(time(nullptr));
  return value;
}

Decision Drop(const RuleContext& c, int code, std::string_view type) {
  DebugLog(c.realm, "(%d) Content type %.*s not supported, file %s not sent", code,
           static_cast<int>(type.size()), type.data(), c.logName.c_str());
  Decision d;
  d.outcome = Outcome::kDropped;
  d.dropCode = code;
  return d;
}

// Converts `source` into the target of `extension` (the source itself,
// through a temporary, when the target names it).  The converted file's
// path, or empty.
std::string ConvertImageTo(const RuleContext& c, const std::string& source,
                           std::string_view extension, uint32_t width, uint32_t height) {
  std::string target = c.target(extension);
  if (target.empty()) return std::string();
  if (target != source) {
    return ConvertImage(source, target, c.caps->colourCapable, width, height) == 1 ? target
                                                                                   : std::string();
  }
  // In place: a failed run must not take the part with it.
  const size_t slash = target.rfind('/');
  const std::string temporary = target.substr(0, slash + 1) + "~" + target.substr(slash + 1);
  if (ConvertImage(source, temporary, c.caps->colourCapable, width, height) != 1)
    return std::string();
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    unlink(temporary.c_str());
    return std::string();
  }
  return target;
}

struct ImageChoice {
  std::string_view type;
  std::string_view extension;  // empty: the part's own
};

std::string_view ExtensionOf(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot);
}

Decision ImageRules(const RuleContext& c, const std::string& source, std::string_view type) {
  const HandsetCapabilities& caps = *c.caps;
  const bool message = c.message;
  Decision d;
  if (caps.ImageSizeKnown()) {
    int32_t width = 0;
    int32_t height = 0;
    GetImageAttributes(source, &width, &height, GetPrivateTempDir());
    DebugLog(c.realm, "%s Image attributes %d x %d", c.logName.c_str(), width, height);
    if (static_cast<uint32_t>(width) > caps.maxImageWidth ||
        static_cast<uint32_t>(height) > caps.maxImageHeight) {
      std::vector<ImageChoice> order;
      if (EqualsNoCase(type, "image/gif")) order.push_back({"image/gif", ".gif"});
      if (!message && !caps.colourCapable) order.push_back({"image/vnd.wap.wbmp", ".wbmp"});
      order.push_back({"image/jpeg", ".jpg"});
      order.push_back({"image/gif", ".gif"});
      order.push_back({"image/png", ".png"});
      order.push_back({type, {}});
      if (!message) order.push_back({"image/vnd.wap.wbmp", ".wbmp"});
      std::optional<ImageChoice> chosen;
      for (const ImageChoice& choice : order) {
        if (Accepted(c, choice.type)) {
          chosen = choice;
          break;
        }
      }
      if (!chosen) {
        if (message) return Drop(c, 2, type);
      } else {
        std::string_view extension =
            chosen->extension.empty() ? ExtensionOf(source) : chosen->extension;
        std::string converted =
            ConvertImageTo(c, source, extension, caps.maxImageWidth, caps.maxImageHeight);
        if (!converted.empty()) {
          DebugLog(c.realm, "Image %s too large (%dx%d), resized to fit in %ux%u",
                   c.logName.c_str(), width, height, caps.maxImageWidth, caps.maxImageHeight);
          d.outcome = Outcome::kConverted;
          d.type = std::string(chosen->type);
          d.path = converted;
          return d;
        }
        if (message && !Accepted(c, type)) return Drop(c, 1, type);
      }
    }
  }
  if (caps.colourCapable && Accepted(c, type)) return d;
  std::vector<ImageChoice> order;
  if (!message && !caps.colourCapable) order.push_back({"image/vnd.wap.wbmp", ".wbmp"});
  order.push_back({"image/jpeg", ".jpg"});
  order.push_back({"image/gif", ".gif"});
  order.push_back({"image/png", ".png"});
  if (!message) order.push_back({"image/vnd.wap.wbmp", ".wbmp"});
  for (const ImageChoice& choice : order) {
    if (!Accepted(c, choice.type)) continue;
    std::string converted = ConvertImageTo(c, source, choice.extension, 0, 0);
    if (!converted.empty()) {
      DebugLog(c.realm, "Image %s content type %.*s not supported, converted to %.*s",
               c.logName.c_str(), static_cast<int>(type.size()), type.data(),
               static_cast<int>(choice.type.size()), choice.type.data());
      d.outcome = Outcome::kConverted;
      d.type = std::string(choice.type);
      d.path = converted;
      return d;
    }
    if (message && !Accepted(c, type)) return Drop(c, 3, type);
    return d;
  }
  if (message && !Accepted(c, type)) return Drop(c, 4, type);
  return d;
}

// One alternative of the audio table: the type, how the part gets there
// (no conversion for a relabel) and the drop code of a failed conversion.
enum class AudioStep { kRelabel, kToAmr, kToWav };
struct AudioAlternative {
  std::string_view type;
  AudioStep step;
  int dropCode;
};
struct AudioRow {
  std::string_view type;
  std::array<AudioAlternative, 3> alternatives;
};
constexpr std::array<AudioRow, 4> kAudioTable = {{
    {"audio/wav",
     {{{"audio/x-wav", AudioStep::kRelabel, 0},
       {"audio/amr", AudioStep::kToAmr, 5},
       {"audio/x-amr", AudioStep::kToAmr, 6}}}},
    {"audio/x-wav",
     {{{"audio/wav", AudioStep::kRelabel, 0},
       {"audio/amr", AudioStep::kToAmr, 7},
       {"audio/x-amr", AudioStep::kToAmr, 8}}}},
    {"audio/amr",
     {{{"audio/x-amr", AudioStep::kRelabel, 0},
       {"audio/wav", AudioStep::kToWav, 9},
       {"audio/x-wav", AudioStep::kToWav, 10}}}},
    {"audio/x-amr",
     {{{"audio/amr", AudioStep::kRelabel, 0},
       {"audio/wav", AudioStep::kToWav, 11},
       {"audio/x-wav", AudioStep::kToWav, 12}}}},
}};

Decision AudioRules(const RuleContext& c, const std::string& source, std::string_view type) {
  Decision d;
  if (Accepted(c, type)) return d;
  const AudioRow* row = nullptr;
  for (const AudioRow& r : kAudioTable)
    if (EqualsNoCase(type, r.type)) row = &r;
  if (row == nullptr) return c.message ? Drop(c, 13, type) : d;
  for (const AudioAlternative& alt : row->alternatives) {
    if (!Accepted(c, alt.type)) continue;
    if (alt.step == AudioStep::kRelabel) {
      d.outcome = Outcome::kRelabelled;
    } else {
      const std::string target = c.target(alt.step == AudioStep::kToAmr ? ".amr" : ".wav");
      const int written =
          !target.empty() && (alt.step == AudioStep::kToAmr ? ConvertWAVtoAMR(source, target)
                                                            : ConvertAMRtoWAV(source, target));
      if (written == 0) return c.message ? Drop(c, alt.dropCode, type) : d;
      d.outcome = Outcome::kConverted;
      d.path = target;
    }
    d.type = std::string(alt.type);
    DebugLog(c.realm, "Audio file %s content type %.*s not supported, converted to %s",
             c.logName.c_str(), static_cast<int>(type.size()), type.data(), d.type.c_str());
    return d;
  }
  return d;
}

Decision OtherRules(const RuleContext& c, std::string_view type) {
  Decision d;
  if (Accepted(c, type)) return d;
  const bool vcal = EqualsNoCase(type, "text/x-vCalendar");
  const bool ical = EqualsNoCase(type, "text/calendar");
  if (vcal || ical) {
    const std::string_view alias = vcal ? "text/calendar" : "text/x-vCalendar";
    if (Accepted(c, alias)) {
      DebugLog(c.realm, "Calendar file %s content type %.*s not supported, converted to %.*s",
               c.logName.c_str(), static_cast<int>(type.size()), type.data(),
               static_cast<int>(alias.size()), alias.data());
      d.outcome = Outcome::kRelabelled;
      d.type = std::string(alias);
      return d;
    }
    return c.message ? Drop(c, vcal ? 14 : 15, type) : d;
  }
  return c.message ? Drop(c, 16, type) : d;
}

Decision ApplyRules(const RuleContext& c, const std::string& source, std::string_view type) {
  if (StartsWithNoCase(type, "image/")) return ImageRules(c, source, type);
  if (StartsWithNoCase(type, "audio/")) return AudioRules(c, source, type);
  return OtherRules(c, type);
}

// The file value with the text from its last "." replaced by `extension`.
std::string ReplaceExtension(std::string_view value, std::string_view extension) {
  size_t slash = value.find_last_of("/\\");
  size_t dot = value.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    dot = value.size();
  return std::string(value.substr(0, dot)) + std::string(extension);
}

// The text after the last "\" or "/".
std::string_view BaseName(std::string_view value) {
  size_t slash = value.find_last_of("/\\");
  return slash == std::string_view::npos ? value : value.substr(slash + 1);
}

// A location the relay's decoder wrote: relative, no "..", no control bytes.
bool IsSafeLocation(std::string_view value) {
  if (value.empty() || value[0] == '/' || value[0] == '\\') return false;
  if (value.find("..") != std::string_view::npos) return false;
  for (char c : value)
    if (static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

std::string ToPath(const std::string& dir, std::string_view value) {
  std::string path = dir + std::string(value);
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// One part line of the header text, as read.
struct PartLine {
  size_t start = 0;  // the line's first byte
  size_t end = 0;    // after its line end
  std::string value;
  std::string type;
  std::string charset;
};

// A field of a part line: up to ";" or a control byte, trailing blanks
// removed, at most `limit` characters.
std::string ReadField(std::string_view text, size_t& at, size_t limit) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  size_t end = at;
  while (end < text.size() && text[end] != ';' && static_cast<unsigned char>(text[end]) >= 0x20)
    ++end;
  std::string field(text.substr(at, std::min(end - at, limit)));
  while (!field.empty() && field.back() == ' ') field.pop_back();
  at = end;
  return field;
}

std::vector<PartLine> FindPartLines(const std::string& text) {
  std::vector<PartLine> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    size_t next = eol == std::string::npos ? text.size() : eol + 1;
    std::string_view line(text.data() + at, next - at);
    if (StartsWithNoCase(line, kLocationName)) {
      PartLine part;
      part.start = at;
      part.end = next;
      size_t p = kLocationName.size();
      part.value = ReadField(line, p, kMaxFileValue);
      if (p < line.size() && line[p] == ';') {
        ++p;
        part.type = ReadField(line, p, kMaxTypeValue);
      }
      while (p < line.size() && line[p] == ';') {
        ++p;
        std::string param = ReadField(line, p, kMaxTypeValue);
        if (StartsWithNoCase(param, "charset=")) part.charset = param.substr(8);
      }
      lines.push_back(std::move(part));
    }
    at = next;
  }
  return lines;
}

// The end of the lines that describe the part whose location line ends at
// `end` (its "X-Quormedia-Content-ID" and "-Header" lines): they go with it
// when it is removed, or the compiler would give them to the part above.
size_t EndOfPartDescription(const std::string& text, size_t end) {
  while (end < text.size()) {
    std::string_view rest(text.data() + end, text.size() - end);
    if (!StartsWithNoCase(rest, "X-Quormedia-Content-ID:") &&
        !StartsWithNoCase(rest, "X-Quormedia-Content-Header:"))
      break;
    size_t eol = text.find('\n', end);
    end = eol == std::string::npos ? text.size() : eol + 1;
  }
  return end;
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The SMIL text with every src reference named in `replacements` ("old=new";
// an empty new removes the element) rewritten.  Result 1 when it changed.
int RewriteSmilReferences(std::string& smil, const std::vector<std::string>& replacements) {
  bool changed = false;
  size_t at = 0;
  for (;;) {
    size_t found = FindTextNoCase(std::string_view(smil).substr(at), "src");
    if (found == std::string_view::npos) break;
    size_t p = at + found + 3;
    at = p;
    while (p < smil.size() && (smil[p] == ' ' || smil[p] == '\t')) ++p;
    if (p >= smil.size() || smil[p] != '=') continue;
    ++p;
    while (p < smil.size() && (smil[p] == ' ' || smil[p] == '\t')) ++p;
    if (p < smil.size() && (smil[p] == '"' || smil[p] == '\'')) ++p;
    for (const std::string& replacement : replacements) {
      const size_t equals = replacement.find('=');
      const std::string_view old = std::string_view(replacement).substr(0, equals);
      const std::string_view fresh = std::string_view(replacement).substr(equals + 1);
      if (old.empty() || !StartsWithNoCase(std::string_view(smil).substr(p), old)) continue;
      if (p + old.size() < smil.size() && IsNameChar(smil[p + old.size()])) continue;
      if (!fresh.empty()) {
        smil.replace(p, old.size(), fresh);
        at = p + fresh.size();
        changed = true;
        break;
      }
      // Remove the element that carries the reference.
      size_t open = smil.rfind('<', p);
      if (open == std::string::npos) break;
      size_t nameEnd = open + 1;
      while (nameEnd < smil.size() && nameEnd - open - 1 < 100 && smil[nameEnd] != ' ' &&
             smil[nameEnd] != '>' && smil[nameEnd] != '\t' && smil[nameEnd] != '\r' &&
             smil[nameEnd] != '\n' && smil[nameEnd] != '/')
        ++nameEnd;
      const std::string name = smil.substr(open + 1, nameEnd - open - 1);
      size_t close = smil.find('>', p);
      if (close == std::string::npos || name.empty()) break;
      size_t last = close;
      while (last > open && (smil[last - 1] == ' ' || smil[last - 1] == '\t')) --last;
      size_t elementEnd = std::string::npos;
      if (smil[last - 1] == '/') {
        elementEnd = close + 1;
      } else {
        size_t from = close;
        while ((from = smil.find("</", from)) != std::string::npos) {
          if (StartsWithNoCase(std::string_view(smil).substr(from + 2), name)) {
            size_t tagEnd = smil.find('>', from);
            if (tagEnd != std::string::npos) elementEnd = tagEnd + 1;
            break;
          }
          from += 2;
        }
      }
      if (elementEnd == std::string::npos) break;
      smil.erase(open, elementEnd - open);
      at = open;
      changed = true;
      break;
    }
  }
  return changed ? 1 : 0;
}

// Reads an open file whole from its start.
bool ReadOpenFile(SharedFile& file, std::string& out, int64_t limit) {
  const int64_t size = SizeShared(file);
  if (size < 0 || size > limit || SeekShared(file, 0, 0) != 0) return false;
  out.resize(static_cast<size_t>(size));
  size_t done = 0;
  while (done < out.size()) {
    long n = ReadShared(file, out.data() + done, out.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  SeekShared(file, 0, 0);
  return true;
}

// Opens `path` for the caller and takes its name away, so that the file
// goes when the handle is closed.
bool OpenAsReplacement(const std::string& path, SharedFile& out) {
  if (OpenShared(path, kAccessRead | kAccessWrite, kShareRead | kShareWrite | kShareDelete,
                 Disposition::kOpenExisting, out) == 0)
    return false;
  DeleteHeldFile(out);
  SeekShared(out, 0, 0);
  return true;
}

// The header file name in the working directory and its part directory:
// a random name that neither uses yet.
std::string MakeWorkName(const std::string& workDir) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[16];
    std::snprintf(name, sizeof name, "%08X", RandomNumber());
    if (!IsRegularFile(workDir + name + ".HDR") && !CheckFileExists(workDir + name))
      return workDir + name;
  }
  return std::string();
}

std::string GetWorkingDirectory() {
  std::string dir = GetMMSDataDir() + "TEMP/";
  CreateDirectoryPath(dir);
  return dir;
}

}  // namespace

std::string ReadProfileDocument(SharedFile& profile) {
  std::string document;
  if (!ReadOpenFile(profile, document, kMaxProfileDocumentBytes)) document.clear();
  return document;
}

namespace {

// The SMIL reference edits the part changes call for: "old=new", or
// "old=" for a part that was dropped.
void AddSmilReplacement(std::vector<std::string>& list, std::string entry) {
  if (list.size() >= kMaxSmilReplacements) return;
  WriteDebugLog(kSmilRealm, entry.c_str());
  list.push_back(std::move(entry));
}

// Runs the image, audio and other rules on a part whose file is in the
// working directory.  `value` and `type` become the part's new file value
// and type when it was converted or relabelled.
Decision AdaptPartFile(const PartLine& line, const std::string& source, const std::string& workDir,
                       const HandsetCapabilities& caps, std::string& value, std::string& type) {
  RuleContext c;
  c.caps = &caps;
  c.logName = line.value;
  c.target = [&](std::string_view extension) {
    std::string targetValue = ReplaceExtension(line.value, extension);
    std::string path = ToPath(workDir, targetValue);
    // Another part of that name is not overwritten.
    if (path != source && IsRegularFile(path)) return std::string();
    return path;
  };
  Decision d = ApplyRules(c, source, line.type);
  if (d.outcome == Outcome::kConverted) {
    value = ReplaceExtension(line.value, ExtensionOf(d.path));
    type = d.type;
  } else if (d.outcome == Outcome::kRelabelled) {
    type = d.type;
  }
  return d;
}

// Long names: the handset may not show more than 16 characters.  A file
// name past that is moved to "att<number><extension>"; result 1 when it
// was, with `value` the new file value.
int ShortenLongPartName(const std::string& workDir, unsigned number, std::string& value) {
  const size_t firstSlash = value.find('\\');
  const std::string_view shortPart = firstSlash == std::string::npos
                                         ? std::string_view(value)
                                         : std::string_view(value).substr(firstSlash + 1);
  if (shortPart.size() <= kMaxShortName) return 0;
  const std::string extension(ExtensionOf(shortPart));
  char fresh[64];
  std::snprintf(fresh, sizeof fresh, "att%u%s", number,
                extension.size() < 40 ? extension.c_str() : "");
  const std::string newValue =
      (firstSlash == std::string::npos ? std::string() : value.substr(0, firstSlash + 1)) + fresh;
  DebugLog(kMessageRealm, "Content Filename %s truncated to %s", value.c_str(), newValue.c_str());
  if (IsRegularFile(ToPath(workDir, newValue)) ||
      MoveFileAnywhere(ToPath(workDir, value), ToPath(workDir, newValue), false) != 1)
    return 0;
  value = newValue;
  return 1;
}

// Puts the part's new file value and type in place of its line, and
// lists the renaming for the SMIL references.
void RewritePartLine(std::string& text, const PartLine& line, const std::string& value,
                     const std::string& type, std::vector<std::string>& smilList) {
  if (value == line.value && type == line.type) return;
  std::string replacement = std::string(kLocationName) + " " + value;
  if (!type.empty()) replacement += ";" + type;
  // A part whose type stayed keeps its charset: its text reads the same.
  if (type == line.type && !line.charset.empty()) replacement += ";charset=" + line.charset;
  const size_t eol = text.find_first_of("\r\n", line.start);
  text.replace(line.start, (eol == std::string::npos ? text.size() : eol) - line.start,
               replacement);
  const std::string oldName(BaseName(line.value));
  const std::string newName(BaseName(value));
  if (newName != oldName) {
    AddSmilReplacement(smilList, oldName + "=" + newName);
    AddSmilReplacement(smilList, "cid:" + oldName + "=" + newName);
  }
}

// Adapts every part of the header text: converted, relabelled, shortened
// or dropped.  Result whether any part changed.
bool AdaptParts(std::string& text, const std::string& workDir, const HandsetCapabilities& caps,
                std::vector<std::string>& smilList) {
  bool changed = false;
  // The parts, last first, so that edits leave the offsets of the lines
  // above them as they were; their numbers count from the first.
  std::vector<PartLine> lines = FindPartLines(text);
  for (size_t i = lines.size(); i-- > 0;) {
    const PartLine& line = lines[i];
    const unsigned number = static_cast<unsigned>(i + 1);
    const std::string source = IsSafeLocation(line.value) ? ToPath(workDir, line.value) : "";
    Decision d;
    std::string value = line.value;
    std::string type = line.type;
    if (!source.empty() && IsRegularFile(source))
      d = AdaptPartFile(line, source, workDir, caps, value, type);
    if (d.outcome == Outcome::kDropped) {
      AddSmilReplacement(smilList, std::string(BaseName(line.value)) + "=");
      text.erase(line.start, EndOfPartDescription(text, line.end) - line.start);
      changed = true;
      continue;
    }
    if (!source.empty() && ShortenLongPartName(workDir, number, value) == 1 &&
        d.outcome == Outcome::kKept)
      d.outcome = Outcome::kShortened;
    if (d.outcome == Outcome::kKept) continue;
    changed = true;
    RewritePartLine(text, line, value, type, smilList);
  }
  return changed;
}

// The message's size as the handset would get it: the stored size when
// nothing changed, else the header text and every part file left.
uint64_t EstimateMessageSize(const std::string& text, const std::string& workDir, size_t storedSize,
                             bool changed) {
  if (!changed) return storedSize;
  uint64_t estimate = text.size();
  for (const PartLine& line : FindPartLines(text)) {
    const int64_t size =
        IsSafeLocation(line.value) ? GetFileSizeByName(ToPath(workDir, line.value)) : -1;
    estimate += static_cast<uint64_t>(std::max<int64_t>(size, 0)) + 32;
  }
  return estimate;
}

// A message too large for the handset: every part line is replaced by one
// text part saying so.  Result 1 when the note was written and the text
// changed.
int ReplacePartsByTooBigNote(std::string& text, const std::string& stem,
                             const std::string& partDirName, uint64_t estimate,
                             uint32_t maxMessageSize, std::vector<std::string>& smilList) {
  DebugLog(kMessageRealm, "Warning:  Message size %llu exceeds maximum message size %u for device",
           static_cast<unsigned long long>(estimate), maxMessageSize);
  char note[300];
  std::snprintf(note, sizeof note,
                "The content received is too large for this device.\r\n\r\nMessage size of "
                "%llu bytes exceeds maximum message size of %u bytes for device.",
                static_cast<unsigned long long>(estimate), maxMessageSize);
  CreateDirectoryPath(stem + "/");
  if (WriteWholeFile(stem + "/" + kTooBigFileName, note) != 1) return 0;
  smilList.clear();
  std::vector<PartLine> remaining = FindPartLines(text);
  for (size_t i = remaining.size(); i-- > 0;)
    text.erase(remaining[i].start,
               EndOfPartDescription(text, remaining[i].end) - remaining[i].start);
  text += std::string(kLocationName) + " " + partDirName + "\\" + kTooBigFileName + "\r\n";
  return 1;
}

// Applies the replacement list to the references of every SMIL part left.
void RewriteSmilParts(const std::string& text, const std::string& workDir,
                      const std::vector<std::string>& smilList) {
  for (const PartLine& line : FindPartLines(text)) {
    if (!EqualsNoCase(line.type, "application/smil") || !IsSafeLocation(line.value)) continue;
    const std::string path = ToPath(workDir, line.value);
    std::string smil;
    if (ReadWholeFile(path, smil) == 0) continue;
    if (RewriteSmilReferences(smil, smilList) == 1) WriteWholeFile(path, smil);
  }
}

// Gossen builds the new message from the edited header file; the caller's
// handle is replaced by one to it.  Left as it is (rewound) when no new
// message came out.
void RebuildMessage(const std::string& headerPath, size_t oldSize, SharedFile& message) {
  const std::string output = GetMmsOutputPath(headerPath);
  OutsideRun run;
  run.arguments = {headerPath};
  run.outputPath = output;
  WriteDebugLog(kMessageRealm,
                JoinCommandLine({OutsideProgramPath(OutsideProgram::kGossen), headerPath}).c_str());
  std::string error;
  SharedFile rebuilt;
  if (RunOutsideProgram(OutsideProgram::kGossen, run, &error) != 1 ||
      !OpenAsReplacement(output, rebuilt)) {
    DebugLog(kMessageRealm, "No rebuilt message (%s); sent as it is", error.c_str());
    unlink(output.c_str());
    SeekShared(message, 0, 0);
    return;
  }
  DebugLog(kMessageRealm,
           "MMS file size before conversion:  %zu bytes, after conversion:  %lld bytes", oldSize,
           static_cast<long long>(SizeShared(rebuilt)));
  message = std::move(rebuilt);
}

}  // namespace

void ConvertMMSFileForUAProf(SharedFile& message, SharedFile* profile,
                             const AdaptationSettings& settings) {
  HandsetCapabilities caps;
  if (profile != nullptr && profile->IsOpen()) {
    ReadHandsetCapabilities(ReadProfileDocument(*profile), ProfileVariant::kMessage,
                            settings.scaleToScreen, caps);
  }
  std::string pdu;
  if (!ReadOpenFile(message, pdu, kMaxAdaptedMessageBytes)) {
    WriteDebugLog(kMessageRealm, "The message cannot be read; sent as it is");
    return;
  }
  const std::string workDir = GetWorkingDirectory();
  const std::string stem = MakeWorkName(workDir);
  if (stem.empty()) return;
  const std::string headerPath = stem + ".HDR";
  const std::string partDirName(BaseName(stem));
  ParseMMSMessageToFile(reinterpret_cast<const unsigned char*>(pdu.data()), pdu.size(), nullptr,
                        nullptr, nullptr, 0, headerPath.c_str(), WriteDebugLog);
  // Whatever happens below, the working files go at the end.
  struct Cleanup {
    std::string header, parts;
    ~Cleanup() {
      unlink(header.c_str());
      DeleteDirectoryTree(parts);
    }
  } cleanup{headerPath, stem + "/"};

  // Decoding rewrote "cid:" references in the SMIL: the message must be
  // rebuilt.
  bool changed = settings.replaceCidInSmil && pdu.find("src=\"cid:") != std::string::npos;
  std::string text;
  if (ReadWholeFile(headerPath, text) == 0) {
    WriteDebugLog(kMessageRealm, "No header file; sent as it is");
    return;
  }
  std::vector<std::string> smilList;
  if (AdaptParts(text, workDir, caps, smilList)) changed = true;
  if (caps.maxMessageSize != 0) {
    const uint64_t estimate = EstimateMessageSize(text, workDir, pdu.size(), changed);
    if (estimate > caps.maxMessageSize &&
        ReplacePartsByTooBigNote(text, stem, partDirName, estimate, caps.maxMessageSize,
                                 smilList) == 1)
      changed = true;
  }
  if (changed && !smilList.empty()) RewriteSmilParts(text, workDir, smilList);
  if (!changed) {
    WriteDebugLog(kMessageRealm, "Nothing to adapt; sent as it is");
    SeekShared(message, 0, 0);
    return;
  }
  if (WriteWholeFile(headerPath, text) == 0) return;
  RebuildMessage(headerPath, pdu.size(), message);
}

void ConvertWAPContentFileForUAProf(std::string_view request, std::string& contentType,
                                    const std::string& contentPath, SharedFile& file,
                                    SharedFile* profile, const AdaptationSettings& settings) {
  std::string name(BaseName(contentPath));
  if (name.empty()) name = "unknown";
  HandsetCapabilities caps;
  ParseAcceptHeaderToArray(request, caps.accept);
  if (profile != nullptr && profile->IsOpen()) {
    ReadHandsetCapabilities(ReadProfileDocument(*profile), ProfileVariant::kContentFile,
                            settings.scaleToScreen, caps);
  }
  std::string source = contentPath;
  std::replace(source.begin(), source.end(), '\\', '/');
  if (caps.accept.empty() || !IsRegularFile(source)) return;

  // The call's own directory: two retrievals of files of one name never
  // write the same target.
  const std::string callDir = MakeWorkName(GetWorkingDirectory());
  if (callDir.empty()) return;
  CreateDirectoryPath(callDir + "/");
  struct Cleanup {
    std::string dir;
    ~Cleanup() { DeleteDirectoryTree(dir); }
  } cleanup{callDir + "/"};

  RuleContext c;
  c.caps = &caps;
  c.message = false;
  c.realm = kContentRealm;
  c.logName = name;
  c.target = [&](std::string_view extension) {
    return callDir + "/" + ReplaceExtension(name, extension);
  };
  const Decision d = ApplyRules(c, source, contentType);
  if (d.outcome == Outcome::kRelabelled) {
    contentType = d.type;
    return;
  }
  if (d.outcome != Outcome::kConverted) return;
  SharedFile converted;
  if (!OpenAsReplacement(d.path, converted)) return;
  DebugLog(kContentRealm,
           "WAP Content file size before conversion:  %lld bytes, after conversion:  %lld bytes",
           static_cast<long long>(SizeShared(file)), static_cast<long long>(SizeShared(converted)));
  contentType = d.type;
  file = std::move(converted);
}

// Settings files read and written with the profile rules the services were
// written for: sections and keys ignore case, the first section and the
// first key of a name win, blanks around keys and values do not count, ";"
// starts a comment line, lines end in CR LF or LF.  As the Windows profile
// calls did, a value read by key loses one pair of matching quotes around
// it (`Key="a b"` reads `a b`, blanks inside the quotes kept) and a default
// loses its surrounding blanks.  The services re-read
// some keys every second, so each file is parsed once and parsed again only
// when its size or modification time changes.  Writes keep every other
// line byte for byte, a rewritten line keeps its spacing and line end, new
// lines take the file's own line end, and the file is replaced whole
// (record_file.h) keeping its owner and mode, or not touched at all when
// the write changes nothing.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "outside/halden/halden.h"
#include "outside/halden/record_file.h"
#include "platform/file_names.h"

namespace {

constexpr const char* kTolvaIniName = "TOLVA.INI";
constexpr const char* kMirelIniName = "MIREL.INI";
constexpr const char* kSharedIniName = "SHARED.INI";
constexpr const char* kModemsIniName = "MODEMS.INI";
// The file's stamp (inode, size, nanosecond times) tells a change; on a file
// system that keeps whole seconds only, a file changed within this many
// seconds of being read may still have changed again unseen, so it is read
// anew until then.
constexpr time_t kUnsureSeconds = 2;

struct IniSection {
  std::string name;                                          // as written
  std::vector<std::pair<std::string, std::string>> entries;  // first of a key wins
};

struct ParsedIni {
  std::vector<IniSection> sections;           // in file order, first of a name only
  std::map<std::string, size_t> byLowerName;  // lower-case name -> index
};

struct CachedIni {
  FileStamp stamp;  // size -1: the file did not exist
  time_t modified = 0;
  time_t parsedAt = 0;
  ParsedIni parsed;
};

std::mutex gProfileMutex;
std::string gTolvaIniPath;
std::string gMirelIniPath;
std::map<std::string, std::shared_ptr<const CachedIni>> gIniCache;

std::string_view TrimBlanks(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) {
    --end;
  }
  return text.substr(begin, end - begin);
}

// `value` without one pair of matching double or single quotes around it.
std::string_view WithoutQuotes(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// One line of the file without its line end, and what kind it is.
struct IniLine {
  enum Kind { kOther, kSection, kEntry } kind = kOther;
  std::string_view name;   // section name or key, trimmed
  std::string_view value;  // value, trimmed
};

IniLine ClassifyLine(std::string_view raw) {
  IniLine line;
  std::string_view text = TrimBlanks(raw);
  if (text.empty() || text[0] == ';') return line;
  if (text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return line;
    line.kind = IniLine::kSection;
    line.name = TrimBlanks(text.substr(1, close - 1));
    return line;
  }
  size_t eq = text.find('=');
  line.kind = IniLine::kEntry;
  line.name = TrimBlanks(text.substr(0, eq));
  line.value = eq == std::string_view::npos ? std::string_view() : TrimBlanks(text.substr(eq + 1));
  return line;
}

// Splits the file into lines, each with its own line end (the last may
// have none).
std::vector<std::string_view> SplitKeepingEnds(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::string_view WithoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

void ParseIni(std::string_view text, ParsedIni& out) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  IniSection* current = nullptr;
  std::map<std::string, bool> seenKeys;
  for (std::string_view raw : SplitKeepingEnds(text)) {
    IniLine line = ClassifyLine(WithoutLineEnd(raw));
    if (line.kind == IniLine::kSection) {
      std::string lower = LowerCase(line.name);
      auto found = out.byLowerName.find(lower);
      seenKeys.clear();
      if (found != out.byLowerName.end()) {
        // A later section of the same name is never looked at.
        current = nullptr;
        continue;
      }
      out.byLowerName.emplace(lower, out.sections.size());
      out.sections.push_back(IniSection{std::string(line.name), {}});
      current = &out.sections.back();
    } else if (line.kind == IniLine::kEntry && current && !line.name.empty()) {
      if (seenKeys.emplace(LowerCase(line.name), true).second) {
        current->entries.emplace_back(std::string(line.name), std::string(line.value));
      }
    }
  }
}

// The parsed file, from the cache when the file has not changed.
std::shared_ptr<const CachedIni> LoadIni(const std::string& path) {
  FileStamp stamp;
  GetFileStamp(path, stamp);
  const time_t modified = static_cast<time_t>(stamp.modifiedNs / 1000000000);
  {
    std::lock_guard<std::mutex> lock(gProfileMutex);
    auto found = gIniCache.find(path);
    if (found != gIniCache.end() && found->second->stamp == stamp &&
        found->second->parsedAt > modified + kUnsureSeconds) {
      return found->second;
    }
  }
  auto fresh = std::make_shared<CachedIni>();
  fresh->parsedAt = time(nullptr);
  std::string text;
  int exists = 0;
  if (ReadFileShared(ResolvePath(path), text, &exists) && exists) {
    // The size and time read before the contents: a change in between
    // makes the next call parse again.
    fresh->stamp = stamp;
    fresh->modified = modified;
    ParseIni(text, fresh->parsed);
  }
  std::lock_guard<std::mutex> lock(gProfileMutex);
  gIniCache[path] = fresh;
  return fresh;
}

// The settings files this thread's ProfileReadScope has looked at, each as
// it was then (ProfileReadScope in halden.h).
thread_local int tScopeDepth = 0;
thread_local std::map<std::string, std::shared_ptr<const CachedIni>> tScoped;

void ForgetIni(const std::string& path) {
  tScoped.erase(path);
  std::lock_guard<std::mutex> lock(gProfileMutex);
  gIniCache.erase(path);
}

// A settings file: within a scope, the state its first read found.
std::shared_ptr<const CachedIni> LoadSettingsIni(const std::string& path) {
  if (tScopeDepth == 0) return LoadIni(path);
  auto found = tScoped.find(path);
  if (found != tScoped.end()) return found->second;
  std::shared_ptr<const CachedIni> ini = LoadIni(path);
  tScoped.emplace(path, ini);
  return ini;
}

const IniSection* FindSection(const ParsedIni& ini, const char* section) {
  auto found = ini.byLowerName.find(LowerCase(section));
  return found == ini.byLowerName.end() ? nullptr : &ini.sections[found->second];
}

// Names one after another, each NUL-terminated, the list ended by a second
// NUL; only whole names are written.  Result the bytes used before the
// final NUL.
unsigned WriteList(const std::vector<std::string>& items, char* buffer, unsigned size) {
  if (!buffer || size == 0) return 0;
  if (size == 1) {
    buffer[0] = '\0';
    return 0;
  }
  unsigned used = 0;
  for (const std::string& item : items) {
    if (used + item.size() + 2 > size) break;
    std::memcpy(buffer + used, item.data(), item.size());
    used += static_cast<unsigned>(item.size());
    buffer[used++] = '\0';
  }
  buffer[used] = '\0';
  if (used == 0) buffer[1] = '\0';
  return used;
}

enum class IniKind { kRecord, kSettings };

unsigned GetProfileString(const std::string& path, const char* section, const char* key,
                          const char* def, char* buffer, unsigned size,
                          IniKind kind = IniKind::kRecord) {
  if (!buffer || size == 0) return 0;
  std::shared_ptr<const CachedIni> ini =
      kind == IniKind::kSettings ? LoadSettingsIni(path) : LoadIni(path);
  std::vector<std::string> names;
  if (!section) {
    // No section: the names of all sections, as the profile calls give.
    for (const IniSection& s : ini->parsed.sections) names.push_back(s.name);
    return WriteList(names, buffer, size);
  }
  const IniSection* found = FindSection(ini->parsed, section);
  if (!key) {
    if (found) {
      for (const auto& entry : found->entries) names.push_back(entry.first);
    }
    return WriteList(names, buffer, size);
  }
  if (found) {
    for (const auto& entry : found->entries) {
      if (EqualsIgnoringCase(entry.first, key)) {
        return static_cast<unsigned>(CopyCut(WithoutQuotes(entry.second), buffer, size));
      }
    }
  }
  return static_cast<unsigned>(CopyCut(TrimBlanks(def ? def : ""), buffer, size));
}

unsigned GetProfileSection(const std::string& path, const char* section, char* buffer,
                           unsigned size) {
  if (!buffer || size == 0) return 0;
  std::vector<std::string> lines;
  if (section) {
    std::shared_ptr<const CachedIni> ini = LoadSettingsIni(path);
    if (const IniSection* found = FindSection(ini->parsed, section)) {
      for (const auto& entry : found->entries) lines.push_back(entry.first + "=" + entry.second);
    }
  }
  return WriteList(lines, buffer, size);
}

// The line end the file itself uses: that of its first line, CR LF for a
// file without one.
std::string_view FileLineEnd(std::string_view text) {
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return "\r\n";
  return nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

// The line end of one line as split by SplitKeepingEnds ("" for a last line
// without one).
std::string_view LineEndOf(std::string_view line) {
  size_t keep = line.size();
  while (keep > 0 && (line[keep - 1] == '\n' || line[keep - 1] == '\r')) --keep;
  return line.substr(keep);
}

// One line of an entry with a new value: the key, the blanks around "=" and
// after the value, and the line end stay as the line had them.
std::string WithNewValue(std::string_view line, const char* value) {
  std::string_view body = WithoutLineEnd(line);
  const std::string_view end = line.substr(body.size());
  size_t eq = body.find('=');
  if (eq == std::string_view::npos) return std::string(body) + "=" + value + std::string(end);
  size_t valueStart = eq + 1;
  while (valueStart < body.size() && (body[valueStart] == ' ' || body[valueStart] == '\t')) {
    ++valueStart;
  }
  size_t valueEnd = body.size();
  while (valueEnd > valueStart && (body[valueEnd - 1] == ' ' || body[valueEnd - 1] == '\t')) {
    --valueEnd;
  }
  return std::string(body.substr(0, valueStart)) + value + std::string(body.substr(valueEnd)) +
         std::string(end);
}

// The new contents of the file with the change made.  Result 0 when the
// change would leave the file as it is (nothing to delete, or the key
// already holds the value): the file is then not written at all.  New lines
// take the line end of the lines beside them, so a file keeps LF or CR LF.
int EditIni(std::string_view text, const char* section, const char* key, const char* value,
            std::string& out) {
  std::vector<std::string_view> lines = SplitKeepingEnds(text);
  const std::string lineEnd(FileLineEnd(text));
  // Find the first section of the name and the range of its lines.
  size_t header = lines.size();
  size_t end = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view raw = WithoutLineEnd(lines[i]);
    if (i == 0 && raw.substr(0, 3) == "\xEF\xBB\xBF") raw.remove_prefix(3);
    IniLine line = ClassifyLine(raw);
    if (line.kind != IniLine::kSection) continue;
    if (header == lines.size()) {
      if (EqualsIgnoringCase(line.name, section)) header = i;
    } else {
      end = i;
      break;
    }
  }
  auto join = [&](size_t from, size_t to) {
    std::string part;
    for (size_t i = from; i < to; ++i) part += lines[i];
    return part;
  };
  auto endsLine = [](const std::string& s) { return s.empty() || s.back() == '\n'; };

  if (header == lines.size()) {
    if (!key || !value) return 0;  // nothing to delete
    out = std::string(text);
    if (!endsLine(out)) out += lineEnd;
    if (!out.empty()) out += lineEnd;
    out += "[" + std::string(section) + "]" + lineEnd + key + "=" + value + lineEnd;
    return 1;
  }
  if (!key) {
    out = join(0, header) + join(end, lines.size());
    return 1;
  }
  size_t keyLine = lines.size();
  size_t lastEntry = header;
  for (size_t i = header + 1; i < end; ++i) {
    IniLine line = ClassifyLine(WithoutLineEnd(lines[i]));
    if (line.kind != IniLine::kEntry) continue;
    lastEntry = i;
    if (keyLine == lines.size() && EqualsIgnoringCase(line.name, key)) keyLine = i;
  }
  if (keyLine != lines.size()) {
    if (!value) {
      out = join(0, keyLine) + join(keyLine + 1, lines.size());
      return 1;
    }
    IniLine line = ClassifyLine(WithoutLineEnd(lines[keyLine]));
    if (line.value == value) return 0;
    out = join(0, keyLine) + WithNewValue(lines[keyLine], value) + join(keyLine + 1, lines.size());
    return 1;
  }
  if (!value) return 0;
  std::string before = join(0, lastEntry + 1);
  std::string newEnd(LineEndOf(lines[lastEntry]));
  if (newEnd.empty()) newEnd = lineEnd;
  if (!endsLine(before)) before += lineEnd;
  out = before + key + "=" + value + newEnd + join(lastEntry + 1, lines.size());
  return 1;
}

// A batch of edits that all set a key, made in one pass: the same text as
// EditIni applied to each in turn, in time linear in the file and the
// edits (a record of thousands of keys is not split again for every key).
std::string EditIniKeys(std::string_view text, const std::vector<ProfileEdit>& edits) {
  std::deque<std::string> store;  // every line, the file's first; never moves
  for (std::string_view line : SplitKeepingEnds(text)) store.emplace_back(line);
  const size_t fileLines = store.size();
  const std::string lineEnd(FileLineEnd(text));
  // Lines that follow a line of the file, and the sections added at its end.
  std::vector<std::vector<size_t>> after(fileLines);
  std::vector<std::vector<size_t>> added;
  struct Section {
    bool isNew = false;
    size_t anchor = 0;  // the file's line new keys follow, or the index in `added`
    std::unordered_map<std::string, size_t> keys;  // lower-case key -> line, first wins
  };
  std::unordered_map<std::string, Section> sections;  // the first of each name
  Section* current = nullptr;
  for (size_t i = 0; i < fileLines; ++i) {
    std::string_view raw = WithoutLineEnd(store[i]);
    if (i == 0 && raw.substr(0, 3) == "\xEF\xBB\xBF") raw.remove_prefix(3);
    const IniLine line = ClassifyLine(raw);
    if (line.kind == IniLine::kSection) {
      const auto [at, fresh] = sections.try_emplace(LowerCase(line.name));
      current = fresh ? &at->second : nullptr;
      if (current != nullptr) current->anchor = i;
    } else if (line.kind == IniLine::kEntry && current != nullptr) {
      current->keys.try_emplace(LowerCase(line.name), i);
      current->anchor = i;
    }
  }
  for (const ProfileEdit& edit : edits) {
    const std::string& key = *edit.key;
    const std::string& value = *edit.value;
    const auto [at, fresh] = sections.try_emplace(LowerCase(edit.section));
    Section& section = at->second;
    if (fresh) {
      section.isNew = true;
      section.anchor = added.size();
      store.push_back("[" + edit.section + "]" + lineEnd);
      added.push_back({store.size() - 1});
    }
    const auto found = section.keys.find(LowerCase(key));
    if (found != section.keys.end()) {
      std::string& old = store[found->second];
      if (ClassifyLine(WithoutLineEnd(old)).value != value) old = WithNewValue(old, value.c_str());
      continue;
    }
    std::vector<size_t>& into = section.isNew ? added[section.anchor] : after[section.anchor];
    std::string& last = store[into.empty() ? section.anchor : into.back()];
    std::string newEnd(LineEndOf(last));
    if (newEnd.empty()) newEnd = lineEnd;
    if (last.empty() || last.back() != '\n') last += lineEnd;
    store.push_back(key + "=" + value + newEnd);
    into.push_back(store.size() - 1);
    section.keys.emplace(LowerCase(key), store.size() - 1);
  }
  std::string out;
  for (size_t i = 0; i < fileLines; ++i) {
    out += store[i];
    for (size_t line : after[i]) out += store[line];
  }
  for (const std::vector<size_t>& section : added) {
    if (!out.empty() && out.back() != '\n') out += lineEnd;
    if (!out.empty()) out += lineEnd;
    for (size_t line : section) out += store[line];
  }
  return out;
}

bool EditIsWritable(const ProfileEdit& edit) {
  if (edit.section.empty() || edit.section.find_first_of("]\r\n") != std::string::npos) {
    return false;
  }
  if (edit.key && (edit.key->empty() || edit.key->find_first_of("=\r\n") != std::string::npos ||
                   (*edit.key)[0] == ';' || (*edit.key)[0] == '[')) {
    return false;
  }
  return !(edit.value && edit.value->find_first_of("\r\n") != std::string::npos);
}

// The text with every edit made, in order.
std::string ApplyEdits(std::string text, const std::vector<ProfileEdit>& edits) {
  bool onlySets = true;
  for (const ProfileEdit& edit : edits) onlySets = onlySets && edit.key && edit.value;
  if (onlySets) return EditIniKeys(text, edits);
  for (const ProfileEdit& edit : edits) {
    std::string edited;
    if (EditIni(text, edit.section.c_str(), edit.key ? edit.key->c_str() : nullptr,
                edit.value ? edit.value->c_str() : nullptr, edited)) {
      text = std::move(edited);
    }
  }
  return text;
}

// Every edit made to the file in memory, then one write, and none when the
// edits leave the file as it was.
int WriteProfileBatch(const std::string& path, const std::vector<ProfileEdit>& edits) {
  for (const ProfileEdit& edit : edits) {
    if (!EditIsWritable(edit)) return 0;
  }
  const std::string resolved = ResolvePath(path);
  RecordFileLock writer;
  if (!writer.Acquire(resolved, kWriterLockTimeoutMs)) return 0;
  std::string text;
  if (!ReadFileShared(resolved, text)) return 0;
  const std::string original = text;
  text = ApplyEdits(text, edits);
  int result = 1;
  if (text != original) result = ReplaceFileAtomically(resolved, text);
  ForgetIni(path);
  return result;
}

// A message's record is written by one program alone (the relay, one per
// program-data directory), so its writers take turns on a lock of the
// process, chosen by the record's path, rather than on a lock file.
std::mutex gRecordTurns[64];

std::mutex& RecordTurn(const std::string& path) {
  return gRecordTurns[std::hash<std::string>{}(path) % std::size(gRecordTurns)];
}

// The same edits as WriteProfileBatch, to a record: a record not there yet
// is made whole under its name, one that is there is replaced through a
// temporary; neither waits for the disk.
int WriteRecordBatch(const std::string& path, const std::vector<ProfileEdit>& edits) {
  for (const ProfileEdit& edit : edits) {
    if (!EditIsWritable(edit)) return 0;
  }
  const std::string resolved = ResolvePath(path);
  std::lock_guard<std::mutex> turn(RecordTurn(resolved));
  int result = 0;
  for (int tries = 0; tries < 2 && result == 0; ++tries) {
    std::string text;
    int exists = 0;
    if (!ReadFileShared(resolved, text, &exists)) break;
    const std::string edited = ApplyEdits(text, edits);
    if (exists) {
      result = edited == text ? 1 : ReplaceFileAtomically(resolved, edited, false);
      break;
    }
    // Made meanwhile by another program after all: read and edit again.
    const int made = CreateFileWhole(resolved, edited);
    if (made < 0) break;
    result = made;
  }
  ForgetIni(path);
  return result;
}

int WriteProfileString(const std::string& path, const char* section, const char* key,
                       const char* value) {
  if (!section) return 0;
  ProfileEdit edit;
  edit.section = section;
  if (key) edit.key = key;
  if (value) edit.value = value;
  return WriteProfileBatch(path, {edit});
}

std::string TolvaIniPath() {
  {
    std::lock_guard<std::mutex> lock(gProfileMutex);
    if (!gTolvaIniPath.empty()) return gTolvaIniPath;
  }
  const std::string dir = HaldenDirectory(GetProgramDataDirectory);
  return dir + kTolvaIniName;
}

std::string MirelIniPath() {
  {
    std::lock_guard<std::mutex> lock(gProfileMutex);
    if (!gMirelIniPath.empty()) return gMirelIniPath;
  }
  const std::string dir = HaldenDirectory(GetProgramDataDirectory);
  return dir + kMirelIniName;
}

}  // namespace

std::atomic<uint32_t> gIniChanges{0};

ProfileReadScope::ProfileReadScope() {
  ++tScopeDepth;
}

ProfileReadScope::~ProfileReadScope() {
  if (--tScopeDepth == 0) tScoped.clear();
}

void SMSIniSetFilename(const char* path) {
  tScoped.clear();
  std::lock_guard<std::mutex> lock(gProfileMutex);
  gTolvaIniPath = path ? path : "";
  gIniChanges.fetch_add(1, std::memory_order_relaxed);
}

void MirelIniSetFilename(const char* path) {
  tScoped.clear();
  std::lock_guard<std::mutex> lock(gProfileMutex);
  gMirelIniPath = path ? path : "";
  gIniChanges.fetch_add(1, std::memory_order_relaxed);
}

uint32_t SMSIniChangeCount() {
  return gIniChanges.load(std::memory_order_relaxed);
}

unsigned SMSIniGetProfileString(const char* section, const char* key, const char* def, char* buffer,
                                unsigned size) {
  return GetProfileString(TolvaIniPath(), section, key, def, buffer, size, IniKind::kSettings);
}

unsigned MirelIniGetProfileString(const char* section, const char* key, const char* def,
                                  char* buffer, unsigned size) {
  return GetProfileString(MirelIniPath(), section, key, def, buffer, size, IniKind::kSettings);
}

unsigned SharedVolumeIniGetProfileString(const char* section, const char* key, const char* def,
                                         char* buffer, unsigned size) {
  const std::string dir = HaldenDirectory(GetProgramDataDirectory);
  return GetProfileString(dir + kSharedIniName, section, key, def, buffer, size,
                          IniKind::kSettings);
}

std::string ModemsIniPath() {
  return HaldenDirectory(GetProgramDataDirectory) + kModemsIniName;
}

unsigned IniFileGetProfileString(const char* path, const char* section, const char* key,
                                 const char* def, char* buffer, unsigned size) {
  return GetProfileString(path ? path : "", section, key, def, buffer, size);
}

unsigned ModemsIniGetProfileString(const char* section, const char* key, const char* def,
                                   char* buffer, unsigned size) {
  return GetProfileString(ModemsIniPath(), section, key, def, buffer, size, IniKind::kSettings);
}

int SMSIniWriteProfileString(const char* section, const char* key, const char* value) {
  const int written = WriteProfileString(TolvaIniPath(), section, key, value);
  gIniChanges.fetch_add(1, std::memory_order_relaxed);
  return written;
}

int IniFileWriteProfileString(const char* path, const char* section, const char* key,
                              const char* value) {
  if (!path || !*path) return 0;
  return WriteProfileString(path, section, key, value);
}

int MirelIniWriteProfileString(const char* section, const char* key, const char* value) {
  const int written = WriteProfileString(MirelIniPath(), section, key, value);
  gIniChanges.fetch_add(1, std::memory_order_relaxed);
  return written;
}

int SMSIniWriteProfileBatch(const std::vector<ProfileEdit>& edits) {
  const int written = WriteProfileBatch(TolvaIniPath(), edits);
  gIniChanges.fetch_add(1, std::memory_order_relaxed);
  return written;
}

int MirelIniWriteProfileBatch(const std::vector<ProfileEdit>& edits) {
  const int written = WriteProfileBatch(MirelIniPath(), edits);
  gIniChanges.fetch_add(1, std::memory_order_relaxed);
  return written;
}

int IniFileWriteProfileBatch(const char* path, const std::vector<ProfileEdit>& edits) {
  if (!path || !*path) return 0;
  return WriteProfileBatch(path, edits);
}

int IniFileWriteRecordBatch(const char* path, const std::vector<ProfileEdit>& edits) {
  if (!path || !*path) return 0;
  return WriteRecordBatch(path, edits);
}

unsigned SMSIniGetProfileSection(const char* section, char* buffer, unsigned size) {
  return GetProfileSection(TolvaIniPath(), section, buffer, size);
}

unsigned MirelIniGetProfileSection(const char* section, char* buffer, unsigned size) {
  return GetProfileSection(MirelIniPath(), section, buffer, size);
}

unsigned IniFileGetProfileSection(const char* path, const char* section, char* buffer,
                                  unsigned size) {
  return GetProfileSection(path ? path : "", section, buffer, size);
}

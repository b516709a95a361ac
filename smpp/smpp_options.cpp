// The [SMPPOptions] table: the section is held in memory and read again
// when "TOLVA.INI" has a new last-write time, looked at no more than once
// every 15 seconds; the built-in entries answer what the section lacks.
#include "smpp/smpp_options.h"

#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"

namespace {

constexpr char kOptionsSection[] = "SMPPOptions";
constexpr uint32_t kCheckIntervalMs = 15000;
constexpr const char* kBuiltInOptions[] = {"ussd_service_op=501,Integer,1",
                                           "its_session_info=1383,Integer,2"};

struct OptionsCache {
  std::mutex lock;
  bool loaded = false;   // a section is cached
  bool checked = false;  // the file was looked at once
  uint32_t lastCheck = 0;
  struct timespec written {};
  std::vector<std::string> entries;  // "name=value" lines
  uint32_t iniChanges = 0;           // Halden's change count at the last read
};
OptionsCache& Cache() {
  static OptionsCache cache;
  return cache;
}

std::string TolvaIniPath() {
  return HaldenDirectory(GetProgramDataDirectory) + "TOLVA.INI";
}

void RefreshLocked(OptionsCache& cache) {
  // Naming or writing a settings file in this process counts as a change
  // at once; otherwise the file is looked at once every 15 seconds.
  const uint32_t changes = SMSIniChangeCount();
  if (changes != cache.iniChanges) {
    cache.iniChanges = changes;
    cache.loaded = false;
  }
  if (cache.loaded && cache.checked && TicksSince(cache.lastCheck) <= kCheckIntervalMs) return;
  cache.lastCheck = GetTickCount32();
  cache.checked = true;
  struct stat st {};
  const bool found = stat(TolvaIniPath().c_str(), &st) == 0;
  if (!found && cache.loaded) return;  // the cached section stays
  if (found && cache.loaded && st.st_mtim.tv_sec == cache.written.tv_sec &&
      st.st_mtim.tv_nsec == cache.written.tv_nsec)
    return;
  // Without the program-data file the section comes from the file Halden
  // was pointed at, read once until the next change.
  cache.written = found ? st.st_mtim : timespec{};
  std::vector<char> block((found ? static_cast<size_t>(st.st_size) : 0) + 65536);
  const unsigned used =
      SMSIniGetProfileSection(kOptionsSection, block.data(), static_cast<unsigned>(block.size()));
  cache.entries.clear();
  for (size_t i = 0; i < used && block[i] != '\0';) {
    std::string entry(&block[i]);
    i += entry.size() + 1;
    cache.entries.push_back(std::move(entry));
  }
  cache.loaded = true;
}

const char* SkipBlanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// Reads "name=tag, type, length"; true when its tag is `tag`.
bool MatchEntry(const std::string& entry, uint16_t tag, std::string& name, std::string& type,
                int& length) {
  const size_t equals = entry.find('=');
  if (equals == std::string::npos) return false;
  const char* p = SkipBlanks(entry.c_str() + equals + 1);
  if (!IsHexDigit(static_cast<unsigned char>(*p))) return false;
  char* end = nullptr;
  const unsigned long value = std::strtoul(p, &end, 16);
  // A tag of more than 16 bits names no optional parameter; cutting it
  // would make it another one.
  if (value > 0xFFFF || static_cast<uint16_t>(value) != tag) return false;
  name = entry.substr(0, equals);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  p = SkipBlanks(end);
  if (*p == ',') p = SkipBlanks(p + 1);
  const char* typeEnd = p;
  while (*typeEnd != '\0' && *typeEnd != ',') ++typeEnd;
  type.assign(p, typeEnd - p > 99 ? 99 : typeEnd - p);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  length = *typeEnd == ',' ? std::atoi(SkipBlanks(typeEnd + 1)) : 0;
  if (name.size() > 99) name.resize(99);
  return true;
}

}  // namespace

int FindSmppOptionByTag(uint16_t tag, std::string& name, std::string& type, int& length) {
  name.clear();
  type.clear();
  length = 0;
  {
    OptionsCache& cache = Cache();
    std::lock_guard<std::mutex> hold(cache.lock);
    RefreshLocked(cache);
    for (const std::string& entry : cache.entries)
      if (MatchEntry(entry, tag, name, type, length)) return 1;
  }
  for (const char* entry : kBuiltInOptions)
    if (MatchEntry(entry, tag, name, type, length)) return 1;
  name.clear();
  type.clear();
  length = 0;
  return 0;
}

std::string FindSmppOptionByName(const char* name) {
  if (name == nullptr || name[0] == '\0') return {};
  std::string value = ReadSettingText(SettingsFile::kTolva, kOptionsSection, name, "", 256);
  if (!value.empty()) return value;
  const size_t length = std::strlen(name);
  for (const char* entry : kBuiltInOptions)
    if (strncasecmp(entry, name, length) == 0 && entry[length] == '=') return entry + length + 1;
  return {};
}

void ResetSmppOptionsCache() {
  OptionsCache& cache = Cache();
  std::lock_guard<std::mutex> hold(cache.lock);
  cache.loaded = false;
  cache.checked = false;
  cache.lastCheck = 0;
  cache.written = {};
  cache.entries.clear();
}

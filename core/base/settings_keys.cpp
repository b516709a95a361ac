// The typed readers of one settings key over Halden's profile calls.

#include "core/base/settings_keys.h"

#include <strings.h>

#include <vector>

#include "core/base/text_utils.h"
#include "outside/halden/halden.h"
#include "platform/shared_file.h"

namespace {

using ProfileReader = unsigned (*)(const char*, const char*, const char*, char*, unsigned);

ProfileReader ReaderOf(SettingsFile file) {
  switch (file) {
    case SettingsFile::kTolva:
      return SMSIniGetProfileString;
    case SettingsFile::kMirel:
      return MirelIniGetProfileString;
    case SettingsFile::kSharedVolume:
      return SharedVolumeIniGetProfileString;
    case SettingsFile::kModems:
      return ModemsIniGetProfileString;
  }
  return SMSIniGetProfileString;
}

}  // namespace

std::string ReadSettingText(SettingsFile file, const char* section, const char* key,
                            const char* def, unsigned bound) {
  // The terminator written at `bound` - 1 below needs a buffer of at least one byte.
  if (bound == 0) return std::string();
  std::vector<char> buffer(bound, '\0');
  ReaderOf(file)(section, key, def == nullptr ? "" : def, buffer.data(), bound);
  buffer[bound - 1] = '\0';
  return std::string(buffer.data());
}

uint32_t ReadSettingNumber(SettingsFile file, const char* section, const char* key, uint32_t def) {
  // Numbers and switches are short; 64 bytes hold any the files carry.
  const std::string text = ReadSettingText(file, section, key, "", 64);
  // The empty default makes an absent key and an empty one look alike, so both give `def`, while a
  // written "0" or "abc" gives 0.
  return text.empty() ? def : ParseLeadingNumber(text.c_str());
}

bool ReadSettingBool(SettingsFile file, const char* section, const char* key, bool def) {
  const std::string text = ReadSettingText(file, section, key, "", 64);
  return text.empty() ? def : ParseBoolSetting(text.c_str()) != 0;
}

std::string ReadTolvaKey(const char* key, const char* def, unsigned size) {
  return ReadSettingText(SettingsFile::kTolva, "TOLVA", key, def, size);
}

std::string ReadMirelKey(const char* key, const char* def, unsigned size) {
  return ReadSettingText(SettingsFile::kMirel, "MIREL", key, def, size);
}

uint32_t ParseLeadingNumber(const char* text) {
  if (text == nullptr) return 0;
  uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + static_cast<uint64_t>(*text - '0');
    // Clamping at each digit keeps the next `value * 10` far inside 64 bits, however long the
    // digit run: "4294967296" stops at 4294967295, and further digits leave it there.
    if (value > UINT32_MAX) value = UINT32_MAX;
  }
  return static_cast<uint32_t>(value);
}

// "1F" gives 31, "Fz" gives 15 and "z1" gives `fallback`; anything after the second digit is
// ignored. The second character is read only once the first is known to be a digit, so an empty
// text is not read past its terminator.
uint16_t ParseHexByteSetting(const char* text, uint16_t fallback) {
  if (text == nullptr || !IsHexDigit(text[0])) return fallback;
  if (!IsHexDigit(text[1])) return static_cast<uint16_t>(HexDigitValue(text[0]));
  return static_cast<uint16_t>(HexDigitValue(text[0]) * 16 + HexDigitValue(text[1]));
}

void NameSettingsFiles() {
  const std::string dataDir = HaldenDirectory(GetProgramDataDirectory);
  // The file name is appended directly, so the directory text has to end with its separator.
  const std::string tolva = dataDir + "TOLVA.INI";
  const std::string mirel = dataDir + "MIREL.INI";
  SMSIniSetFilename(tolva.c_str());
  MirelIniSetFilename(mirel.c_str());
  for (const std::string& path : {tolva, mirel}) {
    SharedFile file;
    // `kOpenAlways` creates a missing file and keeps the content of an existing one; sharing read
    // and write lets other programs have the file open meanwhile.
    OpenShared(path, kAccessRead | kAccessWrite, kShareRead | kShareWrite, Disposition::kOpenAlways,
               file);
  }
}

// This is text order, not time order: stamps need fixed-width fields with the largest unit first,
// since "9" compares greater than "10". An equal or empty `current` gives 0.
int IsRestartTriggered(const std::string& kept, const std::string& current) {
  return strcasecmp(current.c_str(), kept.c_str()) > 0 ? 1 : 0;
}

// Reading one settings key, typed.  Every program reads "TOLVA.INI" and
// "MIREL.INI" through Halden; these are the only readers of a single key:
// a text cut to a bound, a number, a yes/no switch.  A link's own section is
// read by naming it; the rule that it overrides [TOLVA] lives with the
// links' settings, not here.
//
//   std::string host = ReadSettingText(SettingsFile::kTolva, "TOLVA", "IPAddress", "", 100);
//   uint32_t port = ReadSettingNumber(SettingsFile::kMirel, "MIREL", "WebPort", 8080);
//   bool debug = ReadSettingBool(SettingsFile::kTolva, section.c_str(), "Debug", false);
#pragma once

#include <cstdint>
#include <string>

enum class SettingsFile {
  kTolva,         // "TOLVA.INI"
  kMirel,         // "MIREL.INI"
  kSharedVolume,  // "SHARED.INI"
  kModems,        // "MODEMS.INI"
};

// The bound a key is read with when the caller names none: the size of the
// largest value the files hold (a multi-line text, a routing list).
constexpr unsigned kSettingTextBound = 16384;

// The key's value, `def` when it is absent, cut to `bound` - 1 bytes as the
// profile reader cuts it.  A bound of 0 gives an empty text.
std::string ReadSettingText(SettingsFile file, const char* section, const char* key,
                            const char* def = "", unsigned bound = kSettingTextBound);

// The leading decimal digits of the key (ParseLeadingNumber); `def` when the
// key is absent or empty.  A present value without digits is 0.
uint32_t ReadSettingNumber(SettingsFile file, const char* section, const char* key, uint32_t def);

// The key by the yes/no rule of the settings files (ParseBoolSetting); `def`
// when the key is absent or empty.
bool ReadSettingBool(SettingsFile file, const char* section, const char* key, bool def);

// [TOLVA] of "TOLVA.INI" and [MIREL] of "MIREL.INI", the sections most keys
// live in.
std::string ReadTolvaKey(const char* key, const char* def = "", unsigned size = kSettingTextBound);
std::string ReadMirelKey(const char* key, const char* def = "", unsigned size = kSettingTextBound);

// The value rules of the settings files.
// Leading decimal digits (none: 0); larger values stop at UINT32_MAX.
uint32_t ParseLeadingNumber(const char* text);
// One or two leading hexadecimal digits as a byte; `fallback` when the first
// character is not one.
uint16_t ParseHexByteSetting(const char* text, uint16_t fallback);

// Names "TOLVA.INI" and "MIREL.INI" in the program-data directory for
// Halden, creating each empty when missing (an existing one is left as it
// is).  Both services do this first thing at start.
void NameSettingsFiles();

// 1 when `current` compares greater than `kept`, ignoring case: the
// configuration program asks every running service for a restart by writing
// a later time stamp into [TOLVA] `ConfigurationUpdateTriggerRestart`.
int IsRestartTriggered(const std::string& kept, const std::string& current);

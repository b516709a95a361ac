// Settings that are wanted for every message or request (the account
// directories, WebAuth, the default ReceiptRequested), read through Halden,
// whose check of the settings file costs a system call per read: each
// thread keeps what it read for a second.  A value is read again at once
// after a settings write or a new settings file in this process (Halden's
// change count), or under another program-data directory (QUOR_HOME, a
// test's home); another program's change is seen within the second.
//
//   thread_local KeptSetting webAuth;
//   if (ParseBoolSetting(ReadKeptTolvaKey(webAuth, "WebAuth", "No", 100).c_str())) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/settings_keys.h"
#include "outside/halden/halden.h"

// One thread's copy of one value; the caller keeps it thread_local, so no
// lock is taken on the way.
struct KeptSetting {
  std::string home;  // QUOR_HOME when read
  uint32_t changes = 0;
  std::chrono::steady_clock::time_point readAt;
  std::string value;
  bool valid = false;
};

inline constexpr auto kSettingKeptFor = std::chrono::seconds(1);

// `read()` (a callable giving the value as a std::string), or the copy in
// `kept` while that is fresh.
template <typename Read>
const std::string& KeptValue(KeptSetting& kept, Read read) {
  const char* home = std::getenv("QUOR_HOME");
  const std::string_view homeNow = home != nullptr ? home : "";
  const uint32_t changes = SMSIniChangeCount();
  const auto now = std::chrono::steady_clock::now();
  if (!kept.valid || kept.changes != changes || kept.home != homeNow ||
      now - kept.readAt >= kSettingKeptFor) {
    kept.value = read();
    kept.home = std::string(homeNow);
    kept.changes = changes;
    kept.readAt = now;
    kept.valid = true;
  }
  return kept.value;
}

// The value of [TOLVA] `key` (default `def`, at most `size` bytes as
// ReadTolvaKey gives it), kept as above.
inline const std::string& ReadKeptTolvaKey(KeptSetting& kept, const char* key, const char* def,
                                           unsigned size) {
  return KeptValue(kept, [&] { return ReadTolvaKey(key, def, size); });
}

// A private program-data directory for a fuzz target: made once under /tmp,
// named by QUOR_HOME, with an empty "TOLVA.INI" named to Halden so that no
// run ever reads or writes the machine's settings; removed again at exit.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "outside/halden/halden.h"
#include "platform/shared_file.h"

// The directory, ending in "/".  `tolvaIni` is written as the settings file
// on the first call only.
inline const std::string& UseFuzzHome(const char* tolvaIni = "") {
  static std::string home;
  if (!home.empty()) return home;
  char pattern[] = "/tmp/quor-fuzz-XXXXXX";
  if (!mkdtemp(pattern)) abort();
  home = std::string(pattern) + "/";
  setenv("QUOR_HOME", home.c_str(), 1);
  if (!WriteWholeFile(home + "TOLVA.INI", tolvaIni)) abort();
  SMSIniSetFilename((home + "TOLVA.INI").c_str());
  atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  });
  return home;
}

// libFuzzer target for the profile (INI) reader and writer: the input is a
// whole "TOLVA.INI" plus a section, key and value to look up and write.
// Every list and value must stay inside the caller's small buffer, and a
// value written must read back as written.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "outside/halden/halden.h"
#include "platform/shared_file.h"

namespace {

// A private directory for the settings file, removed at exit.
const std::string& IniPath() {
  static std::string path;
  if (!path.empty()) return path;
  char pattern[] = "/tmp/quor-fuzz-XXXXXX";
  if (!mkdtemp(pattern)) abort();
  static std::string dir = pattern;
  setenv("QUOR_HOME", dir.c_str(), 1);
  path = dir + "/TOLVA.INI";
  SMSIniSetFilename(path.c_str());
  atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
  return path;
}

// A list read (names or key=value lines): within `size`, each item
// terminated, ended by a second NUL.
void CheckList(const std::vector<char>& buffer, unsigned used) {
  if (used >= buffer.size() || buffer[used] != '\0') abort();
  if (used > 0 && buffer[used - 1] != '\0') abort();
  if (used == 0 && buffer.size() >= 2 && buffer[1] != '\0') abort();
}

// A value read: within `size` and terminated (a NUL byte in the file's
// value is copied like any other byte, so the length may pass it).
void CheckValue(const std::vector<char>& buffer, unsigned used) {
  if (used >= buffer.size() || buffer[used] != '\0') abort();
}

bool HasOuterBlanks(const std::string& text) {
  if (text.empty()) return false;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  return blank(text.front()) || blank(text.back());
}

// A value read by key loses one pair of matching quotes around it.
bool IsQuoted(const std::string& text) {
  return text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
         text.back() == text.front();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = IniPath();
  FuzzedDataProvider in(data, size);
  const unsigned small = in.ConsumeIntegralInRange<unsigned>(1, 48);
  // The profile calls take C texts: each name and value ends at a NUL.
  const std::string section = in.ConsumeRandomLengthString(40).c_str();
  const std::string key = in.ConsumeRandomLengthString(40).c_str();
  const std::string value = in.ConsumeRandomLengthString(80).c_str();
  const std::string file = in.ConsumeRemainingBytesAsString();
  if (!WriteWholeFile(path, file)) abort();

  std::vector<char> buffer(small, 'X');
  unsigned used = SMSIniGetProfileString(nullptr, nullptr, "", buffer.data(), small);
  CheckList(buffer, used);
  used = SMSIniGetProfileString(section.c_str(), nullptr, "", buffer.data(), small);
  CheckList(buffer, used);
  used = SMSIniGetProfileSection(section.c_str(), buffer.data(), small);
  CheckList(buffer, used);
  used = SMSIniGetProfileString(section.c_str(), key.c_str(), "default", buffer.data(), small);
  CheckValue(buffer, used);

  // Every section the file names can be read whole.
  std::vector<char> names(4096);
  SMSIniGetProfileString(nullptr, nullptr, "", names.data(), static_cast<unsigned>(names.size()));
  std::vector<char> lines(8192);
  int looked = 0;
  for (const char* name = names.data(); *name && looked < 8;
       name += std::strlen(name) + 1, ++looked) {
    used = SMSIniGetProfileSection(name, lines.data(), static_cast<unsigned>(lines.size()));
    CheckList(lines, used);
  }

  // A write the writer accepts reads back as written.  Blanks around a
  // name or value are not part of it when read, nor are quotes around a
  // value, so those are not compared.
  if (SMSIniWriteProfileString(section.c_str(), key.c_str(), value.c_str()) == 1 &&
      !HasOuterBlanks(section) && !HasOuterBlanks(key) && !HasOuterBlanks(value) &&
      !IsQuoted(value)) {
    std::vector<char> back(value.size() + 2);
    used = SMSIniGetProfileString(section.c_str(), key.c_str(), "\x01", back.data(),
                                  static_cast<unsigned>(back.size()));
    if (value != back.data()) abort();
    if (SMSIniWriteProfileString(section.c_str(), key.c_str(), nullptr) != 1) abort();
  }
  return 0;
}

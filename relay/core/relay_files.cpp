// The relay's file creation helpers.
#include "relay/core/relay_files.h"

#include <cstdio>
#include <vector>

#include "core/base/data_dirs.h"
#include "core/base/file_retry.h"
#include "core/base/settings_keys.h"
#include "core/queue/queue_file.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"
#include "relay/core/relay_random.h"

namespace {

// Builds the paths of the relay's directories and creates new files in them. The directory getters
// take a configured directory or fall back to the program-data directory, and their callers append
// names directly. New files are named from NextRandom, and a name already taken leads to another
// draw up to a fixed number of attempts. Account names are checked before they become part of a
// path; a refused name gives an empty string, which a caller has to test before using it as a
// path.
constexpr int kRandomNameAttempts = 1000;
constexpr unsigned kDirectoryKeyBound = 261;

// An empty text stays empty, because a lone "/" would mean the root directory. "spool" becomes
// "spool/", while "spool\" stays as it is.
std::string WithSlash(std::string directory) {
  if (!directory.empty() && directory.back() != '/' && directory.back() != '\\') directory += '/';
  return directory;
}

// A configured directory is used as it is; the default one lies under the
// program-data directory and is made when missing.
std::string ConfiguredOrDefault(const std::string& configured, const char* defaultName) {
  if (!configured.empty()) return WithSlash(configured);
  std::string dir = HaldenDirectory(GetProgramDataDirectory) + defaultName + "/";
  CreateDirectoriesShared(dir);
  return dir;
}

}  // namespace

std::string GetMirelInDirectory() {
  return HaldenDirectory(GetProgramDataDirectory) + "MIRELIN/";
}

int WriteCommittedMailFile(const std::string& dir, std::string_view text, std::string& path) {
  const std::string directory = WithSlash(dir);
  for (int attempt = 0; attempt < kRandomNameAttempts; ++attempt) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08X.RFC", static_cast<unsigned>(NextRandom()));
    const std::string candidate = directory + digits;
    // This look reserves nothing; it only saves writing a whole mail under a name that is already
    // taken. The commit below decides who gets the name.
    if (PathExists(candidate)) continue;
    NewQueueFile mail;
    if (CreateNamedQueueFile(candidate, mail) != 1) return 0;
    // A short write counts as a failure too, and the unfinished mail is given up before returning.
    if (WriteShared(mail.file, text.data(), text.size()) != static_cast<long>(text.size())) {
      AbandonQueueFile(mail);
      return 0;
    }
    if (CommitQueueFile(mail) == 1) {
      path = mail.name;
      return 1;
    }
    // The name was taken between the look and the commit: another one.
  }
  return 0;
}

SharedFile CreateRandomNameFile(std::string& name, std::string directory,
                                std::string_view extension) {
  directory = WithSlash(std::move(directory));
  bool madeDirectories = false;
  // Drawn before the loop, so that the retry after making the directories can use the same number.
  uint32_t number = NextRandom();
  for (int attempt = 0; attempt < kRandomNameAttempts; ++attempt) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(number));
    std::string path = directory + digits;
    if (!extension.empty()) {
      path += '.';
      path += extension;
    }
    SharedFile file;
    int error = 0;
    // Creating only a new file makes the open itself the test for a taken name, so two callers
    // with the same number cannot both get the file.
    if (OpenShared(path, kAccessRead | kAccessWrite, kShareRead, Disposition::kCreateNew, file,
                   &error)) {
      name = path;
      return file;
    }
    if (!madeDirectories && (error == kErrPathNotFound || error == kErrFileNotFound)) {
      // The same name once more, in the directory just made.
      madeDirectories = true;
      CreateDirectoriesShared(directory);
      continue;
    }
    // After a first failure of another kind the directory is taken to exist, and later failures
    // only draw new numbers.
    madeDirectories = true;
    number = NextRandom();
  }
  return SharedFile();
}

int CreateSarSegmentFile(std::string& name, const std::string& directory,
                         const std::string& recipient, uint32_t reference, uint32_t total,
                         uint32_t part, NewQueueFile& out, bool twoByte) {
  return CreateSarQueueFile(name, directory, recipient.c_str(),
                            reference & (twoByte ? 0xFFFFu : 0xFFu), total, part,
                            kQueueFileExtension, out);
}

SharedFile CreateFileWaitBusy(const std::string& path, unsigned access, unsigned share,
                              Disposition disposition, uint32_t timeoutMs) {
  return CreateFileWithRetry(path, access, share, disposition, timeoutMs);
}

size_t WriteText(SharedFile& file, std::string_view text) {
  // A result of 0 therefore means either empty text or a failed write; a caller who must tell them
  // apart looks at the text's size.
  if (text.empty()) return 0;
  size_t done = 0;
  if (!WriteFileWithRetry(file, text.data(), text.size(), &done)) return 0;
  return done;
}

// One character replaces one, so the length stays: "a/b:c" becomes "a-b-c". Different texts can
// end up equal, as "a/b" and "a:b" do.
void ReplaceFileNameChars(std::string& text) {
  for (char& c : text) {
    switch (c) {
      case '?':
      case '*':
      case ':':
      case '/':
      case '\\':
      case '|':
      case '>':
      case '<':
        c = '-';
        break;
      default:
        break;
    }
  }
}

std::string GetMmsSmsDataDir() {
  return ConfiguredOrDefault(ReadMirelKey("MmsSmsDataDir", "", kDirectoryKeyBound), "MMSSMS");
}

std::string GetRelayUsersDir(std::string_view user) {
  std::string dir = ConfiguredOrDefault(ReadTolvaKey("UsersDir", "", kDirectoryKeyBound), "USERS");
  if (user.empty()) return dir;
  // Tested after the empty case, which asks for the users directory itself, and before anything is
  // created for the account.
  if (IsSafeAccountName(user) == 0) return "";
  dir += user;
  dir += '/';
  CreateDirectoriesShared(dir);
  return dir;
}

// Creates neither the account's directory nor its queue; at most the default users directory is
// made on the way.
std::string GetUserMmsQueueDir(std::string_view user) {
  if (IsSafeAccountName(user) == 0) return "";
  const std::string configured = ReadTolvaKey("UsersDir", "", kDirectoryKeyBound);
  std::string dir = ConfiguredOrDefault(configured, "USERS");
  dir += user;
  dir += "/MMSQ/";
  return dir;
}

std::string GetVaspConfigDir() {
  const std::string configured = ReadMirelKey("VASPConfigDir", "", kDirectoryKeyBound);
  return configured.empty() ? HaldenDirectory(GetProgramDataDirectory) : WithSlash(configured);
}

std::string GetVaspIniPath(std::string_view tree, std::string_view name) {
  if (name.empty() || IsSafeAccountName(name) == 0) return "";
  // The tree brings its own slash: "VASPIN/" and "shop" give "VASPIN/shop/VASP.INI" under the base
  // directory.
  return GetVaspConfigDir() + std::string(tree) + std::string(name) + "/VASP.INI";
}

std::string ReadVaspIniKey(std::string_view tree, std::string_view name, const char* section,
                           const char* key, const char* fallback, unsigned size) {
  const std::string path = GetVaspIniPath(tree, name);
  if (path.empty()) return fallback;
  // One zero byte more than the read is told about, so the text is terminated even if the read
  // fills its whole size.
  std::vector<char> value(size + 1, '\0');
  IniFileGetProfileString(path.c_str(), section, key, fallback, value.data(), size);
  return value.data();
}

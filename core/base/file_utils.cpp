// File utilities: wildcard existence tests through the platform's case-blind
// listing, the line reader, copy-remainder, emptying and time-freezing of
// queue files, escaped writes, tree delete and the received-MMS directory.
#include "core/base/file_utils.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/base/file_retry.h"
#include "core/base/http_headers.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"

namespace {

constexpr size_t kMaxLineBytes = 4095;
constexpr size_t kCopyBufferSize = 32768;
constexpr char kMMSInDirName[] = "MMS-IN";
constexpr char kMMSDirKey[] = "MMSDir";
constexpr unsigned char kCtrlZ = 0x1A;

bool HasWildcard(std::string_view text) {
  return text.find_first_of("*?") != std::string_view::npos;
}

// Lists what `path` names: the entries of its directory matching its last
// component, or the one entry it names when it holds no wildcard.
void ListMatches(const std::string& path, std::vector<FoundFile>& found) {
  found.clear();
  size_t slash = path.find_last_of('/');
  std::string_view last = slash == std::string::npos ? std::string_view(path)
                                                     : std::string_view(path).substr(slash + 1);
  if (HasWildcard(last)) {
    FindFilesByMask(path, found);
    return;
  }
  if (path.empty() || !PathExists(path)) return;
  FoundFile one;
  one.name = std::string(last);
  one.isDirectory = IsDirectory(path) != 0;
  found.push_back(std::move(one));
}

int64_t CurrentPosition(SharedFile& file) {
  return SeekShared(file, 0, 1);
}

}  // namespace

int CheckFileExists(const std::string& path) {
  std::vector<FoundFile> found;
  ListMatches(path, found);
  return found.empty() ? 0 : 1;
}

int CheckPlainFileExists(const std::string& path) {
  std::vector<FoundFile> found;
  ListMatches(path, found);
  return !found.empty() && !found.front().isDirectory ? 1 : 0;
}

int CountMatchingFiles(const std::string& pattern) {
  std::vector<FoundFile> found;
  ListMatches(pattern, found);
  return static_cast<int>(
      std::count_if(found.begin(), found.end(), [](const FoundFile& f) { return !f.isDirectory; }));
}

int ReadFileLine(SharedFile& file, char* out, size_t size) {
  if (out == nullptr || size == 0) return 0;
  out[0] = '\0';
  if (size < 2) return 0;
  const int64_t start = CurrentPosition(file);
  if (start < 0) return 0;

  // Two bytes beyond the longest line are read so that a CR at the limit can
  // be told apart from a CR LF pair, and a full line from a last one.
  const size_t limit = std::min(size - 1, kMaxLineBytes);
  char chunk[kMaxLineBytes + 2];
  size_t got = 0;
  if (!ReadFileWithRetry(file, chunk, limit + 2, &got) || got == 0) {
    SeekShared(file, start, 0);
    return 0;
  }

  size_t length = 0;    // bytes of the line
  size_t consumed = 0;  // bytes the file moves on
  bool ended = false;
  for (size_t i = 0; i < got && i <= limit; ++i) {
    if (chunk[i] == '\n') {
      length = i;
      consumed = i + 1;
      ended = true;
      break;
    }
    if (chunk[i] != '\r') continue;
    if (i + 1 < got && chunk[i + 1] == '\r') {
      // CR CR: the first becomes a blank of the line, unless that would
      // make the line longer than the limit.
      if (i == limit) break;
      chunk[i] = ' ';
      continue;
    }
    length = i;
    consumed = (i + 1 < got && chunk[i + 1] == '\n') ? i + 2 : i + 1;
    ended = true;
    break;
  }
  if (!ended) {
    if (got > limit) {
      // Too long for one call: cut after the last blank, the rest is the
      // next call's.
      length = limit;
      for (size_t i = limit; i > 0; --i) {
        if (chunk[i - 1] == ' ') {
          length = i;
          break;
        }
      }
    } else {
      length = got;  // the last line, without line end
    }
    consumed = length;
  }

  size_t skip = 0;
  while (skip < length && static_cast<unsigned char>(chunk[skip]) == kCtrlZ) ++skip;
  std::memcpy(out, chunk + skip, length - skip);
  out[length - skip] = '\0';
  SeekShared(file, start + static_cast<int64_t>(consumed), 0);
  return 1;
}

int SkipUtf8Bom(SharedFile& file) {
  const int64_t start = CurrentPosition(file);
  if (start < 0) return 0;
  unsigned char mark[3] = {0, 0, 0};
  size_t got = 0;
  if (ReadFileWithRetry(file, mark, sizeof mark, &got) && got == 3 && mark[0] == 0xEF &&
      mark[1] == 0xBB && mark[2] == 0xBF) {
    return 1;
  }
  SeekShared(file, start, 0);
  return 0;
}

size_t GetHeaderBlockLength(std::string_view text) {
  // A part may have no fields at all: its first line is then the empty one.
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\r')) ++at;
  if (at < text.size() && text[at] == '\n') return at + 1;
  const size_t end = FindHttpHeaderEnd(text);
  return end == 0 ? text.size() : end;
}

size_t GetHeaderBlockLength(char* text) {
  if (text == nullptr) return 0;
  const size_t end = GetHeaderBlockLength(std::string_view(text, std::strlen(text)));
  // The lone CR that ended the block (or ends the text) reads as the LF
  // it stood for.
  if (end >= 2 && text[end - 1] == '\r' && text[end - 2] == '\n') text[end - 1] = '\n';
  return end;
}

size_t WriteEscapedString(SharedFile& file, const char* text) {
  if (text == nullptr) return 0;
  std::string escaped(text);
  EscapeLineBreaks(escaped);
  return WriteFileString(file, escaped.c_str());
}

int CopyFileRemainder(SharedFile& from, SharedFile& to) {
  std::vector<char> buffer(kCopyBufferSize);
  for (;;) {
    size_t got = 0;
    if (!ReadFileWithRetry(from, buffer.data(), buffer.size(), &got)) return 0;
    if (got == 0) break;
    size_t written = 0;
    if (!WriteFileWithRetry(to, buffer.data(), got, &written) || written != got) return 0;
  }
  const int64_t end = CurrentPosition(to);
  return end >= 0 && TruncateShared(to, end) ? 1 : 0;
}

int TruncateFileToZero(SharedFile& file) {
  if (SeekShared(file, 0, 0) != 0) return 0;
  return TruncateShared(file, 0);
}

int EmptyQueueFile(SharedFile& file) {
  return TruncateFileToZero(file);
}

FrozenFileTimes::~FrozenFileTimes() {
  RestoreFileTimes(*this);
}

int FreezeFileTimes(const SharedFile& file, FrozenFileTimes& frozen) {
  RestoreFileTimes(frozen);
  // The held file's own time: the name leads to it, and while nobody else
  // may write, the time seen at its open needs no call.
  const int64_t modified = file.IsOpen() ? ModifiedTimeShared(file) : -1;
  if (modified < 0) return 0;
  frozen.path = file.Path();
  frozen.modified = static_cast<time_t>(modified);
  frozen.active = true;
  return 1;
}

int RestoreFileTimes(FrozenFileTimes& frozen) {
  if (!frozen.active) return 0;
  frozen.active = false;
  return SetFileTimes(frozen.path, frozen.modified);
}

void DeleteDirectoryTree(const std::string& path) {
  std::string dir = path;
  while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  if (dir.empty()) return;
  std::vector<FoundFile> entries;
  FindFiles(dir, "*", entries);
  const std::string base = ResolvePath(dir) + "/";
  for (const FoundFile& entry : entries) {
    const std::string child = base + entry.name;
    std::error_code ignored;
    // The listing follows links; a link to a directory elsewhere must go as
    // a link, or the delete would empty a tree it does not own.
    const bool isLink = std::filesystem::is_symlink(child, ignored);
    if (entry.isDirectory && !isLink) {
      if (entry.name[0] != '.') DeleteDirectoryTree(child);
    } else {
      DeleteSharedFile(child);
    }
  }
  RemoveDirectoryShared(dir);
}

std::string GetMMSInDir() {
  // Read through Halden rather than the settings record: the relay and the
  // configuration program ask for this directory too.
  std::string dir = ReadTolvaKey(kMMSDirKey, "", 260);
  if (dir.empty()) {
    char data[260];
    GetProgramDataDirectory(data);
    dir = std::string(data) + kMMSInDirName;
    CreateDirectoriesShared(dir);
  }
  if (dir.back() != '/') dir += '/';
  return dir;
}

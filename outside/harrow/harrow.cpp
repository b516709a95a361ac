// Harrow: converts a ring tone from one format into another.  The gateway
// runs it as
//
//   harrow tonecvt SOURCE TARGET
//
// where "tonecvt" is the guard word (kHarrowGuardWord), and the file names'
// extensions alone say what to do: a source ".rtl" is RTTTL, ".imy"
// iMelody, anything else a MIDI file; a target ".imy" gets iMelody, ".nok"
// the smart-messaging ringing tone as hexadecimal text, ".rtl" RTTTL,
// anything else a MIDI file.  The target is written under a temporary name
// beside it and renamed over it, so that it is never seen half-written.
//
// Exit 0: the target is written.  Exit 1: nothing is written; standard
// error says why.  Exit 2: the command line is wrong.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "outside/harrow/ringtone.h"

namespace {

constexpr const char* kUsage = "usage: harrow GUARD-WORD SOURCE TARGET\n";

std::string Extension(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  std::string extension;
  if (dot == std::string_view::npos) return extension;
  for (char c : name.substr(dot + 1)) {
    extension += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return extension;
}

// The source file whole, at most one byte more than a reader takes.
bool ReadSource(const char* path, std::string& data, std::string& error) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::string("cannot open the source: ") + std::strerror(errno);
    return false;
  }
  char buffer[65536];
  bool ok = true;
  while (data.size() <= kMaxToneInput) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = std::string("cannot read the source: ") + std::strerror(errno);
      ok = false;
      break;
    }
    if (got == 0) break;
    data.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  if (ok && data.size() > kMaxToneInput) {
    error = "the source is larger than " + std::to_string(kMaxToneInput) + " bytes";
    ok = false;
  }
  return ok;
}

// Writes `bytes` to a temporary file beside `target` and renames it over
// the target.
bool WriteTarget(const std::string& target, std::string_view bytes, std::string& error) {
  const size_t slash = target.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
  std::string temporary = dir + "/.harrow-XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    error =
        std::string("cannot create a temporary file beside the target: ") + std::strerror(errno);
    return false;
  }
  // The target keeps the mode of the empty file its caller made; a new
  // one gets what the umask leaves of 0666.
  struct stat existing {};
  mode_t mode = 0;
  if (stat(target.c_str(), &existing) == 0) {
    mode = existing.st_mode & 07777;
  } else {
    mode = umask(0);
    umask(mode);
    mode = 0666 & ~mode;
  }
  bool ok = true;
  if (fchmod(fd, mode) != 0) {
    error = std::string("cannot write the target: ") + std::strerror(errno);
    ok = false;
  }
  for (size_t done = 0; ok && done < bytes.size();) {
    const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      error = std::string("cannot write the target: ") + std::strerror(errno);
      ok = false;
    } else {
      done += static_cast<size_t>(put);
    }
  }
  if (ok && fsync(fd) != 0) {
    error = std::string("cannot write the target: ") + std::strerror(errno);
    ok = false;
  }
  if (close(fd) != 0 && ok) {
    error = std::string("cannot write the target: ") + std::strerror(errno);
    ok = false;
  }
  if (ok && rename(temporary.c_str(), target.c_str()) != 0) {
    error = std::string("cannot put the target in place: ") + std::strerror(errno);
    ok = false;
  }
  if (!ok) unlink(temporary.c_str());
  return ok;
}

int Convert(const std::string& source, const std::string& target, std::string& error) {
  std::string data;
  if (!ReadSource(source.c_str(), data, error)) return 0;
  Melody melody;
  const std::string from = Extension(source);
  int read = 0;
  if (from == "rtl") {
    read = ParseRtttl(data, melody, error);
  } else if (from == "imy") {
    read = ParseImelody(data, melody, error);
  } else {
    read = ReadMidi(reinterpret_cast<const uint8_t*>(data.data()), data.size(), melody, error);
  }
  if (read == 0) return 0;

  const std::string to = Extension(target);
  std::string text;
  if (to == "imy") {
    text = WriteImelody(melody);
  } else if (to == "nok") {
    if (WriteNokiaRingingTone(melody, text, error) == 0) return 0;
  } else if (to == "rtl") {
    text = WriteRtttl(melody);
  } else {
    const std::vector<uint8_t> midi = WriteMidi(melody);
    text.assign(midi.begin(), midi.end());
  }
  if (text.empty()) {
    error = "the conversion gave nothing";
    return 0;
  }
  return WriteTarget(target, text, error) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[1], kHarrowGuardWord) != 0 || argv[2][0] == '\0' ||
      argv[3][0] == '\0') {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string error;
  if (Convert(argv[2], argv[3], error) == 0) {
    std::fprintf(stderr, "harrow: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

// The codec's round trip: decode, compile with Gossen, decode again, and
// compare the two text forms.
#include "core/mms/mms_round_trip.h"

#include <string_view>

#include "core/base/file_utils.h"
#include "core/base/text_utils.h"
#include "core/mms/mms_compile.h"
#include "core/mms/mms_header_file.h"
#include "platform/file_names.h"
#include "platform/process.h"
#include "platform/shared_file.h"

namespace {

// Gossen is given what the services give it: 300 seconds.
constexpr uint32_t kGossenMilliseconds = 300 * 1000;
// The most of Gossen's words an error carries.
constexpr size_t kMaxGossenWords = 500;

// Keeps the trailing slash, so a location can be appended as it is: "/tmp/x/MSG.hdr" gives
// "/tmp/x/". A bare file name gives an empty string, and paths built from it stay relative to the
// working directory.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The file a part line's location names, below the header file's directory.
std::string PartPath(const std::string& headerPath, std::string location) {
  // `location` is a copy, so the caller's part line keeps its spelling. "0001ABCD\photo.jpg"
  // beside "/tmp/x/MSG.hdr" becomes "/tmp/x/0001ABCD/photo.jpg".
  for (char& c : location)
    if (c == '\\') c = '/';
  return DirectoryOf(headerPath) + location;
}

}  // namespace

int DecodeMmsToHeaderFile(const MmsDecodeProfile& profile, const unsigned char* pdu, size_t length,
                          const std::string& headerPath, std::string& error) {
  std::string lines;
  const MmsHeaderDecoding decoded = DecodeMmsHeaderLines(profile, {}, pdu, length, lines);
  // A PDU whose headers name no content type, or end where the PDU ends, gives header lines only.
  if (decoded.sawContentType && decoded.bodyOffset < length) {
    const std::string partDirectory = MmsPartDirectoryFor(headerPath);
    // Must come before the deletion below: with equal paths, the tree to delete and the header
    // file to write would share one name.
    if (partDirectory == headerPath) {
      error = "the header file's name has no extension to take off for its part directory";
      return 0;
    }
    DeleteDirectoryTree(partDirectory);
    std::vector<MmsStoredPart> parts;
    // Only the directory's last component goes into the part lines, so the same message decoded
    // elsewhere under the same base name can give identical text. `lines` is passed along too,
    // which is why the header file is written after this call.
    StoreMmsBodyParts(profile, {}, pdu + decoded.bodyOffset, pdu + length, partDirectory,
                      GetLastPathComponent(partDirectory), lines, parts, nullptr);
  }
  if (!WriteWholeFile(headerPath, lines)) {
    error = "cannot write " + headerPath;
    return 0;
  }
  return 1;
}

std::string CompareMmsTextForms(const std::string& firstHeaderPath,
                                const std::string& secondHeaderPath) {
  std::string first;
  std::string second;
  if (!ReadWholeFile(firstHeaderPath, first)) return "cannot read " + firstHeaderPath;
  if (!ReadWholeFile(secondHeaderPath, second)) return "cannot read " + secondHeaderPath;
  const std::vector<std::string_view> a = SplitLines(first);
  const std::vector<std::string_view> b = SplitLines(second);
  for (size_t i = 0; i < a.size() || i < b.size(); ++i) {
    const std::string_view left = i < a.size() ? a[i] : "(no line)";
    const std::string_view right = i < b.size() ? b[i] : "(no line)";
    if (left != right)
      return "line " + std::to_string(i + 1) + ": " + std::string(left) + " | " +
             std::string(right);
  }
  // Equal lines name equal locations; the bytes behind them must agree too.
  MmsHeaderFile file;
  // Parsing the first text is enough: both have just compared equal line by line, so they name the
  // same parts.
  ParseMmsHeaderText(first, file);
  for (const MmsPartLine& part : file.parts) {
    // Only files below the header file's directory are read, whoever wrote
    // the header file.
    const std::string& location = part.location;
    // Checked before any path is built. The test for ".." looks at the characters alone, so a
    // location such as "0001/a..b.jpg" is reported as well.
    if (location.empty() || location.front() == '/' || location.front() == '\\' ||
        location.find("..") != std::string::npos)
      return "part " + location + ": not a location below the header file's directory";
    std::string left;
    std::string right;
    if (!ReadWholeFile(PartPath(firstHeaderPath, part.location), left))
      return "part " + part.location + ": missing beside " + firstHeaderPath;
    if (!ReadWholeFile(PartPath(secondHeaderPath, part.location), right))
      return "part " + part.location + ": missing beside " + secondHeaderPath;
    // The contents are compared, not just the sizes, so a message such as "5 and 5 bytes differ"
    // means equal lengths with different octets.
    if (left != right)
      return "part " + part.location + ": " + std::to_string(left.size()) + " and " +
             std::to_string(right.size()) + " bytes differ";
  }
  return {};
}

// `out` is reset first and filled step by step, so after -1 it still holds what was reached:
// `firstText` once the first decode is done, `compiled` once Gossen has succeeded.
int RunMmsRoundTrip(const MmsDecodeProfile& profile, const unsigned char* pdu, size_t length,
                    const std::string& headerPath, const std::string& gossenPath, MmsRoundTrip& out,
                    std::string& error) {
  out = MmsRoundTrip();
  if (!DecodeMmsToHeaderFile(profile, pdu, length, headerPath, error)) return -1;
  ReadWholeFile(headerPath, out.firstText);

  const std::string compiledPath = GetMmsOutputPath(headerPath);
  // An output left by an earlier run would otherwise be read below as if this run had written it.
  DeleteSharedFile(compiledPath);
  std::string words;
  int exitCode = -1;
  if (!RunProcessCapture({gossenPath, headerPath}, "", words, kGossenMilliseconds, &exitCode)) {
    error = "cannot run " + gossenPath;
    return -1;
  }
  std::string compiled;
  // Exit code 0 alone is not enough, the output must be readable too. Both cases share one
  // message, so "gossen exit 0: ..." means that the compiled file could not be read.
  if (exitCode != 0 || !ReadWholeFile(compiledPath, compiled)) {
    // Cut first and trimmed second, so the words never end in a line break, even when the cut
    // falls right after one.
    if (words.size() > kMaxGossenWords) words.resize(kMaxGossenWords);
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r')) words.pop_back();
    error = "gossen exit " + std::to_string(exitCode) + ": " + words;
    return -1;
  }
  out.compiled.assign(compiled.begin(), compiled.end());

  // The same base name, so that the part lines name the same directory.
  const std::string checkDirectory = MmsPartDirectoryFor(headerPath) + ".check";
  DeleteDirectoryTree(checkDirectory);
  if (!CreateDirectoryShared(checkDirectory)) {
    error = "cannot create " + checkDirectory;
    return -1;
  }
  // For "/tmp/x/MSG.hdr" this is "/tmp/x/MSG.check/MSG.hdr". The second decode's parts land inside
  // the check directory, apart from those of the first.
  const std::string secondPath = checkDirectory + "/" + GetLastPathComponent(headerPath);
  const int decoded =
      DecodeMmsToHeaderFile(profile, out.compiled.data(), out.compiled.size(), secondPath, error);
  if (decoded) {
    ReadWholeFile(secondPath, out.secondText);
    // Reads the second header file and its parts from disk, so it has to run before the check
    // directory is deleted.
    out.difference = CompareMmsTextForms(headerPath, secondPath);
  }
  // Deleted before the result is looked at, so a failed second decode leaves no check directory
  // behind either.
  DeleteDirectoryTree(checkDirectory);
  if (!decoded) return -1;
  return out.difference.empty() ? 1 : 0;
}

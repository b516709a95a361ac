// libFuzzer target for the MMS decoder: a binary PDU from the network
// decoded by both services' profiles, its header lines and its parts stored
// into a private directory.  The input is copied into a buffer of its exact
// size, so that a read past the end is a sanitizer report.  It also holds
// what no PDU may break: every line is one "Name: value" ended by CR LF
// with no other line break in it, and no part file lands outside the part
// directory.  The walk of the mail writer (ReadMmsBodyParts) keeps every
// part inside the PDU.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/file_utils.h"
#include "core/fuzz/fuzz_home.h"
#include "core/mms/mms_decode.h"

namespace {

void CheckLines(const std::string& lines) {
  for (size_t at = 0; at < lines.size(); ++at) {
    if (lines[at] == '\r' && (at + 1 >= lines.size() || lines[at + 1] != '\n')) std::abort();
    if (lines[at] == '\n' && (at == 0 || lines[at - 1] != '\r')) std::abort();
  }
  if (!lines.empty() && lines.compare(lines.size() - 2, 2, "\r\n") != 0) std::abort();
}

// Only the part directory (or nothing) may be left in the work directory.
void CheckOnlyPartDirectory(const std::string& work) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(work, error)) {
    if (entry.path().filename() != "parts") std::abort();
    for (const auto& file : std::filesystem::directory_iterator(entry.path(), error))
      if (!file.is_regular_file()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string work = UseFuzzHome() + "mms";
  std::unique_ptr<unsigned char[]> exact(new unsigned char[size ? size : 1]);
  if (size) std::memcpy(exact.get(), data, size);

  // The whole-PDU check reads within the end too.
  const int whole = CheckMmsPduWhole(exact.get(), size);
  if (whole != 0 && whole != 1) std::abort();

  for (const MmsDecodeProfile* profile : {&kGatewayMmsProfile, &kRelayMmsProfile}) {
    DeleteDirectoryTree(work);
    std::filesystem::create_directories(work);
    std::string lines;
    const MmsHeaderDecoding decoded = DecodeMmsHeaderLines(*profile, {}, exact.get(), size, lines);
    if (decoded.bodyOffset > size) std::abort();
    if (decoded.bodyOffset != FindMmsBody(exact.get(), size)) std::abort();
    std::vector<MmsStoredPart> parts;
    std::vector<MmsContentIdPair> ids;
    StoreMmsBodyParts(*profile, {}, exact.get() + decoded.bodyOffset, exact.get() + size,
                      work + "/parts", "parts", lines, parts, &ids);
    CheckLines(lines);
    if (ids.size() > kMaxMmsContentIds || parts.size() > kMaxMmsBodyParts) std::abort();
    for (const MmsStoredPart& part : parts)
      if (part.fileName.empty() || part.fileName.find('/') != std::string::npos) std::abort();
    CheckOnlyPartDirectory(work);

    // The same walk without files (the relay's mail): every part within
    // the PDU, never more parts than a reader takes.
    std::vector<MmsBodyPart> read;
    const int count =
        ReadMmsBodyParts(*profile, {}, exact.get() + decoded.bodyOffset, exact.get() + size, read);
    if (count < -1 || count > static_cast<int>(kMaxMmsBodyParts)) std::abort();
    if (static_cast<size_t>(count < 0 ? 0 : count) != read.size()) std::abort();
    for (const MmsBodyPart& part : read)
      if (part.data < exact.get() || part.length > size ||
          part.data + part.length > exact.get() + size)
        std::abort();
    MmsContentType type;
    size_t body = 0;
    if (ReadMmsContentType(*profile, exact.get(), size, type, body) == 1 &&
        body != FindMmsBody(exact.get(), size))
      std::abort();
  }
  return 0;
}

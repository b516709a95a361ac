// libFuzzer target for the compiler of header files, the text form of an
// MMS that web users' header lines and mail senders' headers reach: the
// input is a header file in a private directory holding a few part files,
// read and compiled as Gossen does it.  Whatever the input, the compile
// either writes a PDU whose header fields walk to their end, or writes
// nothing; no temporary stays behind, and no part outside the directory is
// ever read (a file beside the directory would show up in the output).
// The header-text encoder gets the input as one value too, into an output
// of the size its contract names.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/mms/mms_compile.h"
#include "core/wsp/bounded_output.h"
#include "core/wsp/wsp_header_scan.h"
#include "core/wsp/wsp_primitives.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOutsideMark = "OUTSIDE-THE-DIRECTORY";

// The directory of the header file, with parts in it, and a file beside it
// that no compile may take in.
const std::string& FuzzDirectory() {
  static std::string directory;
  if (!directory.empty()) return directory;
  char pattern[] = "/tmp/quor-mms-compile-fuzz-XXXXXX";
  if (!mkdtemp(pattern)) abort();
  const std::string root = pattern;
  directory = root + "/in";
  fs::create_directories(directory + "/P");
  std::ofstream(root + "/secret.txt") << kOutsideMark;
  std::ofstream(directory + "/P/a.txt") << "text part";
  std::ofstream(directory + "/P/b.gif") << "GIF89a";
  std::ofstream(directory + "/c.smil") << "<smil></smil>";
  static const std::string kept = root;
  atexit([] {
    std::error_code ignored;
    fs::remove_all(kept, ignored);
  });
  return directory;
}

void CheckPdu(const std::vector<unsigned char>& pdu, bool markInInput) {
  if (pdu.size() < 4 || pdu[0] != 0x8C) abort();
  const std::string_view text(reinterpret_cast<const char*>(pdu.data()), pdu.size());
  if (!markInInput && text.find(kOutsideMark) != std::string_view::npos) abort();
  const unsigned char* cursor = pdu.data();
  const unsigned char* end = pdu.data() + pdu.size();
  while (cursor < end && *cursor != 0x84) {
    const unsigned char* next = SkipWspField(cursor, end);
    if (next <= cursor) abort();
    cursor = next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& directory = FuzzDirectory();
  const std::string input(reinterpret_cast<const char*>(data), size);

  std::vector<unsigned char> exact(input.size() * kHeaderTextRoomFactor + 12);
  BoundedOutput out(exact.data(), exact.size());
  if (EncodeHeaderTextAsWSPString(out, input) == 0) abort();

  const std::string header = directory + "/f.hdr";
  {
    std::ofstream file(header, std::ios::binary | std::ios::trunc);
    file.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  MmsCompileOptions options;
  options.maxParts = 8;
  std::string error;
  const int written = CompileMmsHeaderFile(header, options, error);
  const std::string output = GetMmsOutputPath(header);
  if (written != (fs::exists(output) ? 1 : 0)) abort();
  if (written) {
    std::ifstream in(output, std::ios::binary);
    CheckPdu(std::vector<unsigned char>((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>()),
             input.find(kOutsideMark) != std::string::npos);
    fs::remove(output);
  } else if (error.empty()) {
    abort();
  }
  for (const auto& entry : fs::directory_iterator(directory))
    if (entry.path().filename().string().front() == '~') abort();
  return 0;
}

// libFuzzer target for reading mail parts: the input's first line is a
// boundary, the rest a mail file, read from its start by the three part
// readers one part after the other as the relay's mail receiver reads
// them; the whole input also goes through the quoted-printable decoders
// (the buffer form from an exact-size copy, so a read past the end is a
// sanitizer report) and the encoders, whose output must decode back to
// the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/base/base64.h"
#include "core/base/file_utils.h"
#include "core/fuzz/fuzz_home.h"
#include "core/mms/transfer_encoding.h"

namespace {

void ReadParts(const std::string& marker, const std::string& mail) {
  static const std::string home = UseFuzzHome();
  if (!WriteWholeFile(home + "mail", mail)) std::abort();
  SharedFile in;
  SharedFile out;
  if (!OpenShared(home + "mail", kAccessRead, kShareRead, Disposition::kOpenExisting, in) ||
      !OpenShared(home + "part", kAccessRead | kAccessWrite, kShareRead, Disposition::kCreateAlways,
                  out))
    std::abort();
  int (*const readers[])(SharedFile&, SharedFile&, std::string_view) = {
      DecodeBase64PartToFile, DecodeQuotedPrintablePartToFile, CopyPartToFile};
  char line[4096];
  for (int round = 0; round < 6; ++round) {
    const int64_t before = SeekShared(in, 0, 1);
    const int result = readers[round % 3](in, out, marker);
    if (result == 1) return;
    if (result != 0) std::abort();
    // Stopped at a boundary line, which is read next.
    if (SeekShared(in, 0, 1) < before) std::abort();
    if (!ReadFileLine(in, line, sizeof line) || !IsBoundaryLine(line, marker)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t lineEnd = input.find('\n');
  const std::string marker = lineEnd == std::string::npos ? "" : input.substr(0, lineEnd);
  ReadParts(marker, lineEnd == std::string::npos ? input : input.substr(lineEnd + 1));

  std::unique_ptr<char[]> exact(new char[size ? size : 1]);
  if (size) std::memcpy(exact.get(), data, size);
  std::vector<unsigned char> decoded(size + 1);
  const size_t n = DecodeQuotedPrintableToBuffer(exact.get(), size, decoded.data(), decoded.size());
  if (n > size || decoded[n] != 0) std::abort();
  std::string text = input.substr(0, input.find('\0'));
  if (DecodeQuotedPrintable(text.data()) > text.size()) std::abort();

  const TransferEncoding how = ChooseTransferEncoding(exact.get(), size, true, false);
  if (how != TransferEncoding::kNone && how != TransferEncoding::kQuotedPrintable &&
      how != TransferEncoding::kBase64)
    std::abort();

  // Without line breaks (which the encoder makes CR LF) quoted-printable
  // gives the data back, with and without the dot rule; base64 always.
  if (input.find_first_of("\r\n") == std::string::npos) {
    for (bool dotRule : {false, true}) {
      const std::string qp = EncodeQuotedPrintable(input, dotRule);
      std::vector<unsigned char> back(qp.size() + 1);
      const size_t m =
          DecodeQuotedPrintableToBuffer(qp.data(), qp.size(), back.data(), back.size());
      if (std::string(reinterpret_cast<char*>(back.data()), m) != input) std::abort();
    }
  }
  const std::string lines = Base64EncodeLines(input, kBase64LineLength);
  std::vector<unsigned char> back(size + 4);
  size_t count = 0;
  Base64DecodeLength(lines.data(), lines.size(), back.data(), back.size(), &count);
  if (std::string(reinterpret_cast<char*>(back.data()), count) != input) std::abort();
  return 0;
}

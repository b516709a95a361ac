// libFuzzer target for storing a received MMS: a recipient, a notification
// and a retrieved message, each taken from the input, go through
// ParseInboundMMS into a private received-MMS directory.  Each source is
// copied into a buffer of its exact size, so that a read past the end is
// a sanitizer report.  It holds what no message may break: the header
// block stays within its bound; the directory holds at most one header
// file of eight hex digits and ".hdr", whose every line is ended by CR LF
// with no other line break in it, and at most the part directory of the
// same stem, holding plain files only.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/file_utils.h"
#include "core/base/text_utils.h"
#include "core/fuzz/fuzz_home.h"
#include "gateway/inbound/received_mms.h"
#include "platform/shared_file.h"

namespace {

namespace fs = std::filesystem;

std::unique_ptr<unsigned char[]> Exact(const std::vector<uint8_t>& bytes) {
  std::unique_ptr<unsigned char[]> copy(new unsigned char[bytes.size() ? bytes.size() : 1]);
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  return copy;
}

void CheckLines(const std::string& lines) {
  for (size_t at = 0; at < lines.size(); ++at) {
    if (lines[at] == '\r' && (at + 1 >= lines.size() || lines[at + 1] != '\n')) std::abort();
    if (lines[at] == '\n' && (at == 0 || lines[at - 1] != '\r')) std::abort();
  }
}

void CheckStored(const std::string& dir) {
  std::error_code error;
  int headers = 0;
  std::string stem;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    const std::string s = entry.path().stem().string();
    if (s.size() != 8 || !IsHexText(s)) std::abort();
    if (!stem.empty() && s != stem) std::abort();
    stem = s;
    if (entry.is_directory()) {
      if (name != s) std::abort();
      for (const auto& part : fs::directory_iterator(entry.path(), error))
        if (!part.is_regular_file()) std::abort();
      continue;
    }
    if (name != s + ".hdr") std::abort();
    ++headers;
    std::string text;
    if (!ReadWholeFile(entry.path().string(), text)) std::abort();
    CheckLines(text);
  }
  if (headers > 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string home = UseFuzzHome();
  static const std::string stored = GetMMSInDir();
  DeleteDirectoryTree(stored);
  fs::create_directories(stored);
  FuzzedDataProvider input(data, size);
  const std::string recipient = input.ConsumeRandomLengthString(64);
  const bool withNotification = input.ConsumeBool();
  const std::vector<uint8_t> notification =
      input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 1024));
  const bool withMessage = input.ConsumeBool();
  const std::vector<uint8_t> message = input.ConsumeRemainingBytes<uint8_t>();
  const auto second = Exact(notification);
  const auto retrieved = Exact(message);

  const std::string block = AssembleInboundHeaderBlock(
      recipient.c_str(), withNotification ? second.get() : nullptr,
      withNotification ? notification.size() : 0, withMessage ? retrieved.get() : nullptr,
      withMessage ? message.size() : 0);
  if (block.size() > kMaxInboundHeaderBlock) std::abort();
  ParseInboundMMS(recipient.c_str(), withNotification ? second.get() : nullptr,
                  withNotification ? notification.size() : 0,
                  withMessage ? retrieved.get() : nullptr, 0, withMessage ? message.size() : 0);
  CheckStored(stored);
  return 0;
}

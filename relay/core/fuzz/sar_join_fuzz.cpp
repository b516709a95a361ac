// libFuzzer target for the joining of received segments: up to four queue
// files from the input (as the gateway would leave them in an account's
// queue, names included) joined in a private directory, each pass with the
// join-all switch chosen by the input.  Whatever the files hold, every file
// left behind reads as a queue file, and no pass joins more messages than
// there were files.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/fuzz/fuzz_home.h"
#include "core/queue/queue_file.h"
#include "platform/shared_file.h"
#include "relay/core/sar_joining.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = UseFuzzHome() + "Q/";
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::filesystem::create_directories(dir, ignored);
  FuzzedDataProvider input(data, size);
  const int files = input.ConsumeIntegralInRange<int>(1, 4);
  for (int i = 0; i < files; ++i) {
    // Now and then a segment file's own name, so the second pass reads it.
    std::string name = input.ConsumeBool() ? "SAR-" + input.ConsumeRandomLengthString(24)
                                           : "0000000" + std::to_string(i);
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) name = "x";
    name += ".REQ";
    if (!WriteWholeFile(dir + name, input.ConsumeRandomLengthString(2048))) continue;
  }
  const bool joinAll = input.ConsumeBool();
  if (RecombineSARMessagesInTree(dir, joinAll) > files) abort();
  if (RecombineSARMessagesInTree(dir, true) > files) abort();
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
    std::string text;
    if (!ReadWholeFile(entry.path().string(), text)) continue;
    SmsQueueMessage msg;
    ParseQueueFileText(text.c_str(), msg);
  }
  return 0;
}

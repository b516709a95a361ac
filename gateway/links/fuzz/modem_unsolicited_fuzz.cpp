// libFuzzer target for the unsolicited results a modem pushes into its
// answers: the input (after a first byte of switches) is what a read holds.
// FindCMTorCDSEnd must end every result inside the text, and
// FilterCMTandCDS must leave a terminated text whose count is its length,
// never longer than it was; a text-mode "+CMT:" keeps its field limits.
// Messages it hands on go to the inbound queue of a private directory,
// emptied after each input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fuzz/fuzz_home.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_dirs_testing.h"
#include "gateway/links/modem_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const bool ready = [] {
    UseFuzzHome("[TOLVA]\r\nEnableBulkSmsIn=No\r\nDisableInLog=Yes\r\n");
    ResetQueueDirKeys();
    return true;
  }();
  (void)ready;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const char* all = text.c_str();
  const size_t length = strlen(all);
  for (const char* at = FindCMTorCDS(all); at != nullptr; at = FindCMTorCDS(at + 1)) {
    const char* end = FindCMTorCDSEnd(at);
    if (end != nullptr && (end <= at || end > all + length)) abort();
    const TextModeCmt cmt = ParseTextModeCmt(at);
    if (cmt.sender.size() > 49 || cmt.text.size() > 499) abort();
  }

  std::vector<char> buffer(all, all + length + 1);
  size_t count = length;
  bool deferred = false;
  ModemHandle closed;  // an acknowledgement cannot be written: it fails quietly
  ModemReceiveContext context;
  context.linkName = "COM1:";
  context.receivingNumber = "+4412345";
  context.ackMode = (data[0] & 1) != 0;
  if (data[0] & 2) context.deferredAck = &deferred;
  FilterCMTandCDS(closed, buffer.data(), &count, context);
  if (count > length || buffer[count] != '\0' || strlen(buffer.data()) != count) abort();

  std::error_code ignored;
  std::filesystem::remove_all(GetSmsInQueueDir(), ignored);
  return 0;
}

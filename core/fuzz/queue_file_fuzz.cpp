// libFuzzer target for the queue-file parser: any bytes go through
// ParseQueueFileText and the retry-section search; the record's texts must
// stay terminated within their fields, and a record written back must parse
// to the same record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/fuzz/fuzz_home.h"
#include "core/queue/queue_file.h"

namespace {

template <size_t N>
void CheckTerminated(const char (&field)[N]) {
  if (!memchr(field, 0, N)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The parser looks up link sections (ModemName): an empty private
  // settings file, never the machine's.
  UseFuzzHome();
  std::string text(reinterpret_cast<const char*>(data), size);
  static SmsQueueMessage msg;
  ParseQueueFileText(text.c_str(), msg);
  CheckTerminated(msg.PhoneNumber);
  CheckTerminated(msg.Data);
  CheckTerminated(msg.SMPPOptions);
  CheckTerminated(msg.ModemRouteName);
  if (FindErrorDetailOffset(text) > text.size()) abort();

  // Written back, the texts the writer keeps one-line come back unchanged.
  static SmsQueueMessage back;
  std::string written = BuildQueueFileText(msg, kSmsSectionHeader);
  ParseQueueFileText(written.c_str(), back);
  if (strcmp(msg.Data, back.Data) != 0) abort();
  if (msg.MessageFlags != back.MessageFlags || msg.pid != back.pid || msg.dcs != back.dcs) abort();
  if (strcmp(msg.PhoneNumber, back.PhoneNumber) != 0) abort();
  return 0;
}

// libFuzzer target for what MMS retrieval reads from outside: a queue file's
// text (its keys and the advance of its retry lines), a notification (the
// m-notifyresp-ind built from it), a retrieved message (the VASP queue
// record, the mail post's header block, the subject's sender) and a host
// and address for the fetch rule.  Record values never hold a line break;
// a retry advance reads back one retry further; the built PDUs keep their
// fixed frame and stay within their room.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/fetch_rule.h"
#include "gateway/inbound/mms_retrieval.h"
#include "gateway/inbound/mms_routing.h"

namespace {

void CheckClean(const std::string& value) {
  if (value.find_first_of("\r\n") != std::string::npos) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string queueText = input.ConsumeRandomLengthString(4096);
  const std::vector<unsigned char> notification =
      input.ConsumeBytes<unsigned char>(input.ConsumeIntegralInRange<size_t>(0, 1500));
  const std::string recipient = input.ConsumeRandomLengthString(300);
  const std::string host = input.ConsumeRandomLengthString(100);
  const std::string rule = input.ConsumeRandomLengthString(200);
  const std::vector<unsigned char> message = input.ConsumeRemainingBytes<unsigned char>();

  MmsNotificationQueue queue;
  if (ParseMmsNotificationQueue(queueText, queue) == 1) {
    LocalTime now;
    now.year = 2026;
    now.month = 1;
    now.day = 2;
    MmsNotificationQueue again;
    if (ParseMmsNotificationQueue(AdvanceMmsQueueRetry(queueText, now), again) != 1) abort();
    if (queue.retryCount < 0xFFFFFF00u && again.retryCount != queue.retryCount + 1) abort();
  }

  const std::vector<unsigned char> response =
      BuildNotifyResponse(notification.data(), notification.size(), !message.empty());
  if (response.size() < 8 || response.size() > 2048 + 8 || response[0] != 0x8C ||
      response[1] != 0x83 || response[response.size() - 2] != 0x91) {
    abort();
  }

  const VaspQueueRecord record = MakeVaspQueueRecord(
      "shop", recipient, notification.data(), notification.size(), message.data(), message.size());
  CheckClean(record.recipient);
  CheckClean(record.senderAddress);
  CheckClean(record.messageId);
  const std::vector<unsigned char> headers = BuildMailPostHeaders(
      "bob@example.test", notification.data(), notification.size(), message.data(), message.size());
  if (headers.size() < 2 || headers.size() > 2048 || headers[0] != 0x8C || headers[1] != 0x80) {
    abort();
  }
  FindEmbeddedSenderAddress(message.data(), message.size(), "example.test");
  IsFetchAdmitted(rule, host, host);
  IsPublicAddress(host);
  return 0;
}

// libFuzzer target for what the push queues read: a "[WAPPUSH]" or
// "[IPNotify]" file (written by other programs), its retry lines rewritten,
// the push data decoded, and a push proxy gateway's answer.  The first byte
// picks the reader.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "relay/core/push_queues.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // A block of the input's exact size, so that a read past its end is caught.
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view view(text);
  switch (data[0] % 3) {
    case 0: {
      WapPushQueueFile push;
      ParseWapPushQueueText(view, push);
      if (push.phoneNumber.size() > 99 || push.contentType.size() > 99) abort();
      const std::string body =
          BuildPapRequestBody(1, "<pap/>", push.contentType, push.applicationId, push.data);
      if (body.size() < push.data.size() / 2) abort();
      BuildPapControlDocument(1, push.phoneNumber, push.contentType, "host");
      PapTarget target;
      ParsePapUrl(view.substr(0, 200), target);
      break;
    }
    case 1: {
      IPNotifyQueueFile push;
      ParseIPNotifyQueueText(view, push);
      if (push.pushData.size() > 4095) abort();
      if (DecodeIPNotifyPushData(push.pushData).size() > 2000) abort();
      // The rewritten file ends with its retry lines.
      const std::string rewritten = ReplacePushRetryLines(view, push.retry);
      IPNotifyQueueFile again;
      ParseIPNotifyQueueText(rewritten, again);
      if (rewritten.find("RetryCount=") == std::string::npos) abort();
      break;
    }
    default:
      IsPapAnswerAccepted(view);
      break;
  }
  return 0;
}

// Waiting for its real form (client submissions): a bound client's
// submissions are refused rather than silently dropped.
#include "gateway/inbound/smpp_client_submissions.h"

#include "core/base/debug_log.h"
#include "gateway/inbound/smpp_server_callbacks.h"

namespace {

// ESME_RSYSERR: the message was not taken, and the client may try again.
constexpr int kSmppSystemError = 0x08;

}  // namespace

int SMPPServerReceiveMessageCallback(const char*, const char* account, const char*,
                                     const char* recipient, int, int, const char*, const char*,
                                     uint32_t, int, const char*, char* messageId, const char*) {
  if (messageId != nullptr) messageId[0] = '\0';
  DebugLog("SMPPServerReceiveMessageCallback",
           "Submission of %s for %s refused, SMPP server not available",
           account != nullptr ? account : "", recipient != nullptr ? recipient : "");
  return kSmppSystemError;
}

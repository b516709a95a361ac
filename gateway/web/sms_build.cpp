// SMS building and queue writing (until built: nothing is queued).
#include "gateway/web/sms_build.h"

void SendPlainSms(WebRequest& request, WebSendFields&) {
  SendInvalidParameterPage(request, "Plain SMS sends are not available yet.");
}

int PreAuthoriseSubmission(WebRequest&, WebSendFields&, const char*, uint32_t, const std::string&,
                           int, SubmissionAuth&) {
  return 0;
}

uint32_t WriteSubmissionQueueFiles(WebRequest&, WebSendFields&, const QueueSegments&,
                                   SubmissionAuth&, const char*, const char*, int,
                                   std::vector<std::string>& messageIds) {
  messageIds.clear();
  return 0;
}

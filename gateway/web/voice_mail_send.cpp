// The web send of a message waiting indication: one single-segment queue
// file per recipient with the indication in the data coding and in the
// header element (gateway/wap/voice_mail_sms.h).
#include <string>
#include <vector>

#include "core/base/activity_logs.h"
#include "gateway/wap/voice_mail_sms.h"
#include "gateway/web/ems_sends.h"
#include "gateway/web/request_params.h"
#include "gateway/web/sms_build.h"
#include "gateway/web/web_pages.h"

namespace {

constexpr size_t kValueSize = 1024;
constexpr const char* kKind = "VoiceMail";

}  // namespace

void SendVoiceMail(WebRequest& request, WebSendFields& f) {
  const std::string indication = RequestParameter(request.text.c_str(), "VoiceMail", kValueSize);
  const std::string count =
      RequestParameter(request.text.c_str(), "VoiceMailMessageCount", kValueSize);
  // A binary request's data is no text the phone could keep.
  const std::string text = f.binary ? std::string() : f.text;
  const VoiceMailSms sms = BuildVoiceMailSms(indication, count, text);
  f.pid = 0;
  f.dcs = sms.dcs;
  f.udh = sms.udh;

  SubmissionAuth auth;
  if (!PreAuthoriseSubmission(request, f, kKind,
                              static_cast<uint32_t>(StringListCount(f.recipients)), sms.data, 1,
                              auth))
    return;
  QueueSegments segments;
  segments.contents.push_back(
      QueueSegmentContent(QueueSharedHead(request, f), sms.data, sms.udh, 0, sms.dcs, true, true));
  segments.data.push_back(sms.data);
  segments.udh.push_back(sms.udh);
  std::vector<std::string> ids;
  WriteSubmissionQueueFiles(request, f, segments, auth, kKind, kKind, 1, ids);
  SendSubmitConfirmation(request, ids, f.continueUrl);
}

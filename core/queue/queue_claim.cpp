// The claim of one queued message file (see queue_claim.h).
#include "core/queue/queue_claim.h"

#include <cstring>

#include "core/base/file_utils.h"

namespace {

void SetError(int* error, int value) {
  if (error) *error = value;
}

}  // namespace

int QueueClaim::Open(const std::string& path, int* error) {
  file_.Close();
  claimedPath_.clear();
  loadFailed_ = false;
  fresh_ = false;
  if (!OpenSharedAsListed(path, kAccessRead | kAccessWrite, kShareRead,
                          Disposition::kOpenExisting, file_, error))
    return 0;
  claimedPath_ = file_.Path();
  fresh_ = true;
  return 1;
}

int QueueClaim::Load(SmsQueueMessage& msg) {
  const int result = LoadFreshSMSMessage(file_, msg, fresh_);
  fresh_ = false;
  loadFailed_ = strcmp(msg.PhoneNumber, kLoadErrorPhoneNumber) == 0 &&
                strcmp(msg.SMSCRoute, kLoadErrorRoute) == 0;
  return result;
}

int QueueClaim::Complete(int* error) {
  if (!file_.IsOpen()) {
    SetError(error, kErrInvalidHandle);
    return 0;
  }
  // A file that did not load, or that was moved out of the queue, is no
  // finished message: it stays where it is.
  if (loadFailed_ || file_.Path() != claimedPath_) {
    file_.Close();
    SetError(error, kErrAccessDenied);
    return 0;
  }
  int deleteError = kErrNone;
  if (DeleteHeldFile(file_, &deleteError)) {
    file_.Close();
    SetError(error, kErrNone);
    return 1;
  }
  // Refused, or the name no longer leads here: an empty file is no message,
  // wherever it is met again.
  const int emptied = EmptyQueueFile(file_);
  file_.Close();
  SetError(error, emptied ? kErrNone : deleteError);
  return emptied;
}

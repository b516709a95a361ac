// Waiting for its real form (two-way replies): a reply is queued as one
// plain text message, unsplit and never converted to Unicode.
#include "gateway/inbound/sms_reply.h"

#include <string>

#include "core/base/debug_log.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_file.h"
#include "core/queue/unique_names.h"

void BuildSMSReply(const char* recipient, const char* sender, const char* text, const char* route,
                   const char* options) {
  std::string lines = "[SMS]\r\nSubmittedBy=Auto-response to " + std::string(recipient) +
                      "\r\nSubmitUser=localsystem-2way\r\n";
  if (sender != nullptr && sender[0] != '\0') lines += "Sender=" + std::string(sender) + "\r\n";
  lines += "PhoneNumber=" + std::string(recipient) + "\r\n";
  AppendQueueData(lines, text);
  lines += "pid=00\r\ndcs=00\r\n";
  if (route != nullptr && route[0] != '\0') lines += "SMSCRoute=" + std::string(route) + "\r\n";
  if (options != nullptr && options[0] != '\0')
    lines += "SMPPOptions=" + std::string(options) + "\r\n";
  std::string path;
  if (WriteUniqueQueueFile(path, GetQueueRootDir(), "req", lines) != 1)
    DebugLog("BuildSMSReply", "Unable to queue the reply to %s", recipient);
}

// The MMS side of received WAP push messages.  Waiting for its real form
// (MMS notifications and reports received by SMS): every push is answered
// as not taken, so it goes on as plain text and reaches a two-way command
// or is kept, as a push the gateway cannot read would.
#include "gateway/inbound/inbound_wap_push.h"

#include "core/base/debug_log.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"

WapPushOutcome ProcessInboundWapPush(const SmsQueueMessage&, const char* link) {
  DebugLog("ThreadProcessInboundSMS", "Processing WAP Push Message");
  DebugLog("ThreadProcessInboundSMS", "WAP Push from %s not processed, MMS retrieval not available",
           link != nullptr && link[0] != '\0' ? link : "no link");
  return WapPushOutcome::kBad;
}

int ReceiveMmsEnabled(const char* link) {
  if (link != nullptr && link[0] != '\0' &&
      ParseBoolSetting(ReadSettingText(SettingsFile::kTolva, link, "ReceiveMMS", "", 32).c_str()) !=
          0)
    return 1;
  return ParseBoolSetting(ReadTolvaKey("ReceiveMMS", "No", 32).c_str()) != 0 ? 1 : 0;
}

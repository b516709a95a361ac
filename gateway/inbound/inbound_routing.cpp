// Local-account routing of outbound messages (until inbound routing is
// built: none).
#include "gateway/inbound/inbound_routing.h"

int CheckInboundSMSRouting(const SmsQueueMessage&, const char*, const char*, std::string& account) {
  account.clear();
  return 0;
}

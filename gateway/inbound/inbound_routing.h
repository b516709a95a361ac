// Routing of queued outbound messages to local accounts instead of an SMSC
// ("[Inbound SMS Routing]", RouteToLocalUser), as the link engine asks it
// for every message it meets.
#pragma once

#include <string>

#include "core/queue/queue_file.h"

// 1 with `account` set when the message is to be delivered to a local
// account.  Until inbound routing is built no message is: 0, `account`
// empty, and every message goes to an SMSC.
int CheckInboundSMSRouting(const SmsQueueMessage& msg, const char* serviceType,
                           const char* routeToLocalUser, std::string& account);

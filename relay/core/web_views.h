// Web views of messages and their notices: the copy an SMS-only recipient
// reads with an access code, the WML and XHTML pages of a web-view
// recipient, and the code SMS, Service Indication or link SMS that points
// to them.
//
// Not built yet: nothing is rendered or sent, and every recipient handed
// here is reported back as not served (the engine counts it as lost).
#pragma once

#include <cstddef>

#include "relay/core/delivery_context.h"

// Serves recipient `index` of the list (an "/TYPE=SMS::" recipient when
// `smsOnly`, else "/TYPE=WAPP" or "/TYPE=SMSP").  Result 1 when its copy
// and notice went out, 0 when not.
int DeliverWebViewRecipient(DeliveryContext& context, size_t index, bool smsOnly);

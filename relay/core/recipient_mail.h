// The mail of a message's e-mail recipients: one ".RFC" file in the
// outbound mail directory "MIRELOUT" for all of them.
//
// Not built yet: no mail is written, and every e-mail recipient is reported
// back as not served (the engine counts it as lost).
#pragma once

#include "relay/core/delivery_context.h"

// Result the number of e-mail recipients served.
unsigned WriteMailForEMailRecipients(DeliveryContext& context);

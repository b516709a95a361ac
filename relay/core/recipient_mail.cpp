// Mail for e-mail recipients: not built yet (see recipient_mail.h).
#include "relay/core/recipient_mail.h"

#include "relay/core/stand_in.h"

unsigned WriteMailForEMailRecipients(DeliveryContext& context) {
  (void)context;
  NoteStandIn("WriteMailForEMailRecipients");
  return 0;
}

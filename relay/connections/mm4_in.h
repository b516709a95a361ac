// MM4 traffic that arrives: what the inbound mail worker (mail_in.h) makes
// of the MM4 message types and of report mails, a negative MM4_forward.RES
// turned into a delivery report to the sender of the forwarded message,
// the refusal of a message that would go straight back to the peer it came
// from, and the MM4 acknowledgement a request asked for, written into
// "MIRELACK" for the outbound mail worker (smtp_out.h).
//
// A peer relay is an application account under "VASPIN" whose "VASP.INI"
// [VASP] `MM4AckRoute` names the outbound connection (under "VASPOUT") that
// leads back to it.  Acknowledgements go only to such known peers: a mail
// without an application account that exists gets none, whatever it
// claims, and `MM4AckToSourceIP` sends to the source address only a known
// peer's mail.  A forward response names the forwarded message by its
// message id; it is looked up in the store only when it is the store's own
// name ("yyyymmdd/hh/XXXXXXXX"), so that no path a peer writes is opened.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "relay/connections/mail_in.h"

// The kind of an "X-Mms-Message-Type" value (case ignored).
InboundMailKind ClassifyMm4MessageType(std::string_view type);

// True when an MMS recipient of the list would go back over the route that
// leads to the peer the mail came from: `applicationAccount` ("VASP:" and
// the name) has an `MM4AckRoute`, and a recipient holds "/TYPE=VASP:"
// followed by that connection's name (case ignored).  Never with [MIREL]
// `DisableCircularRoutingCheck` on, or without an application account.
// (The form of email_to_mms.h's CircularRouteCheck.)
bool IsCircularRoute(std::string_view applicationAccount, const std::string* mms, size_t count);

// An MM4_forward.RES: the lists are emptied; when its status is a failure
// and it names a message of the store that still has a sender, the mail
// becomes a delivery report ("Rejected") to that sender, from the recipient
// the transaction id names.  Result 1 when it became a report.
int TakeForwardResponse(InboundMail& mail);

// How the delivery of a mail went, for its acknowledgement.
struct Mm4Outcome {
  bool compiled = false;  // a compiled message existed after compiling
  bool failed = false;
  bool circular = false;  // refused for circular routing
  std::string messageId;  // the new message's id, for a request that gave none
};

// Writes the MM4 acknowledgement of `mail` into "MIRELACK" when it asked
// for one, the compiled message existed, it has an originator, and it came
// from a known peer.  Result 1 when a file was written; `path` (may be
// null) its path.
int WriteMm4Acknowledgement(const InboundMail& mail, const Mm4Outcome& outcome,
                            std::string* path = nullptr);

// The queue entries of recipients of the relay's outbound connections
// ("/TYPE=VASP:<connection>"): the message (or report) as one binary PDU
// and its routing record in the VASP queue, one pair for up to
// [MIREL] `MaxRecipsPerMMS` recipients (0: no limit).
//
// A pair, in GetVaspQueueBucketDir() (written by core/queue's
// WriteVaspQueuePair, so that a reader never meets half of one):
//   "XXXXXXXX.MMS"  m-send-req, m-delivery-ind or m-read-orig-ind;
//   "XXXXXXXX.INI"  [Routing] MessageID=, SenderAddress=
//                   [Recipients] Recip1=<address>/TYPE=VASP:<connection> ...
// The connection workers send the pair and delete it when every recipient
// it lists is settled.
#pragma once

#include <string>
#include <vector>

#include "relay/core/delivery_context.h"

// The PDU a connection receives for the delivery's mode: an m-send-req
// built from the submitted one (To and Cc only for up to 10 recipient
// entries), an m-delivery-ind or an m-read-orig-ind.
std::vector<unsigned char> BuildVaspQueuePdu(const DeliveryContext& context);

// The ".INI" of one pair listing `recipients` (each with its suffix), CR LF
// line ends.
std::string FormatVaspQueueRouting(const DeliveryContext& context,
                                   const std::vector<std::string>& recipients);

// Writes the pairs for every connection recipient of the list not served
// before.  Each recipient whose pair was written whole is booked and
// counted as served; each of a pair that could not be written is counted
// as lost (RecordLostCopy), never as delivered.
void WriteVaspQueueEntries(DeliveryContext& context);

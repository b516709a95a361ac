// The mails the delivery engine writes for the relay's mail workers to send:
//
// - the message of its e-mail recipients: one "%08X.RFC" (the message
//   number) in the outbound mail directory "MIRELOUT" for all of them, one
//   envelope line "X-MIRELSMTP-RCPT-TO: <address>" per recipient before the
//   headers, the MMS converted to MIME (each part with its name, the SMIL
//   kept only with [MIREL] `EMailKeepSmil` and its "cid:" references then
//   pointing at the parts' file names, AMR converted to WAV with
//   `ConvertEMailWAVAMR`);
// - the MM4 delivery reports of a message handed to the gateway's
//   received-MMS directory ("~MMSIN"), one per recipient, back to its sender:
//   a random ".RFC" name in "MIRELOUT", or in "MIRELIN" for an application
//   submitter (the mail receiver takes it in again and routes it).
//
// Every mail is written under a temporary name and committed under its
// own (core/queue's committing writer): a mail worker never finds half of
// one.  Every value that reaches a header (sender, recipients, subject, part
// and file names) has its control characters made blanks and its 8-bit
// text written as RFC 2047 words or RFC 2231 parameters, so that nothing a
// sender wrote can start a header or an envelope line of its own.
#pragma once

#include <string>

#include "relay/core/delivery_context.h"

// The message's mail for every e-mail recipient of the context (the entries
// whose address has "@" and no routing suffix) that an earlier delivery did
// not serve, and the bookkeeping of each.  Result the number of recipients
// served: all of them, or 0 when the mail could not be written (a file
// that cannot be made, a body of more parts than a mail takes).
unsigned WriteMailForEMailRecipients(DeliveryContext& context);

// The delivery reports of the "~MMSIN" hand-off: when the PDU asks for a
// delivery report and [MIREL] `SuppressMMSInDeliveryReport` is off, one
// mail per recipient entry (display-only ones skipped).  Result the number
// of mails written.
unsigned SendMmsInDeliveryReportMails(const DeliveryContext& context);

// The text of one such report for `recipient` (no prefix, no suffix): its
// header lines, an empty line and the body.
std::string BuildMmsInDeliveryReportMail(const DeliveryContext& context,
                                         const std::string& recipient);

// The MM4 client: the protocol branch of the VASP queue worker for an
// outbound connection whose `Protocol` is "MM4".  It delivers one batch of
// a queued message to a peer relay over SMTP as an MM4_forward.REQ (a
// multimedia message), an MM4_delivery_report.REQ (an m-delivery-ind) or
// an MM4_read_reply_report.REQ (m-read-rec-ind, m-read-orig-ind); with
// [VASP] `MessageFormat=Generic` the same mails go as plain Internet mail
// for a mail server.  It settles the batch through vasp_worker.h and never
// waits for the peer's MM4 responses: they come back later as mail to the
// relay's SMTP server, and the inbound side matches them by the
// transaction id this client writes (BuildMM4ForwardTransactionId).
//
// [VASP] keys read at every batch (beside the worker's kept settings):
// `MM7Version` ("5.3.0", the X-Mms-3GPP-MMS-Version), `MessageFormat`,
// `RequestAck` (No), `MMSOriginatorSystem` ([MIREL] `SystemUser1`, else
// "system-user"; the connection's mapped domain added when it has no
// "@"), `SenderAddress`, `ExtraHeader` (further header lines, "\r\n"
// escapes for line breaks).
//
// The SMTP dialogue: HELO, or when `UserName` is set EHLO, STARTTLS when
// the peer offers it (verified unless `SSLVerifyPeer` is No; a kept
// connection keeps its TLS session) and AUTH LOGIN, then MAIL FROM,
// one RCPT TO per recipient, DATA; with `UseKeepAlive` the connection is
// kept for the next batch and ended with RSET, else with QUIT.  A "5"
// reply to MAIL FROM, RCPT TO, DATA or the data rejects the batch for good;
// any other failure after the connect is a message failure (retried), a
// failed connect or an undecodable message a connection failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "relay/connections/vasp_worker.h"

// The X-Mms-Transaction-ID of a forwarded message as the inbound side
// parses it back from MM4_forward.RES: the message id before its "@" in
// external form; with `maxRecips` 1, "-" and the batch's recipient with a
// leading "+" written as "p"; otherwise "-" and the batch's first index
// when that is not 0.
std::string BuildMM4ForwardTransactionId(std::string_view messageId, uint32_t maxRecips,
                                         std::string_view recipient, size_t first);
// The X-Mms-Message-ID (and Message-ID) of a forwarded batch: the whole
// message id in external form, ".x" and the first index added when that is
// not 0.
std::string BuildMM4ForwardMessageId(std::string_view messageId, size_t first);

// A subject as one header value: as it is when it is ASCII (control
// characters blanked), else one RFC 2047 "Q" encoded word of its UTF-8.
std::string EncodeMM4Subject(std::string_view subject);

// The mail a batch becomes, before the SMTP data phase's dot-stuffing.
struct MM4Mail {
  std::string text;  // header lines, an empty line, the body
  std::string envelopeSender;
  std::vector<std::string> envelopeRecipients;
  // 1 built; 0 the message has no Content-Type (rejected as "Invalid
  // Message Format"); -1 its body could not be converted (a connection
  // failure, `error` says which).
  int result = 0;
  std::string error;
};
// Builds the mail of recipients [first, end) of `entry` for the
// connection of `worker` (its kind by the PDU's message type).
MM4Mail BuildMM4Mail(VaspWorker& worker, VaspQueueEntry& entry, size_t first, size_t end);

// SendVaspBatchMM4: vasp_worker.h.

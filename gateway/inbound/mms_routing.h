// Where a received MMS goes when it is not stored locally: to one of the
// relay's application connections as a VASP queue entry
// (core/queue/vasp_queue_entry.h), or to an e-mail address as a post to the
// relay's web port, which the relay sends on as mail.  Everything runs on
// the caller's thread and keeps no state.
//
// A message is given as the buffer that holds it, the offset of the PDU in
// it and its length; the notification that announced it is the second
// source of header fields where the message lacks one.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/queue/vasp_queue_entry.h"

// The room of a route text: 149 characters and a NUL.
inline constexpr size_t kMmsRouteSize = 150;

// Hands the message on along `route` (an e-mail address when it holds "@",
// else a connection name under "VASPOUT").  `recipient` is the queue
// file's To= value, possibly with a "/TYPE=" suffix.  Result 1 when the
// message was taken, 0 when not (the caller tries again later).
int RouteInboundMMSToVASP(const std::string& route, const std::string& recipient,
                          const unsigned char* notification, size_t notificationLength,
                          const unsigned char* buffer, size_t offset, size_t length);

// Posts an m-retrieve-conf to the relay's web port as an m-send-req of the
// internal account, for delivery to `address` by mail.  The relay is at
// [MIREL] `IPAddress` (127.0.0.1), port `WebPortDynamic` when it holds one,
// else `WebPort` (8080); the internal account's password goes in a Basic
// Authorization header, never in the path.  Result 1 only when the relay
// answered with status 200 and a body; anything else (no status digits, a
// header block alone, another status, no answer) is 0.
int RouteInboundMMSToEMail(const std::string& address, const std::string& recipient,
                           const unsigned char* notification, size_t notificationLength,
                           const unsigned char* buffer, size_t offset, size_t length);

// Posts a binary MMS, given as `pieces` sent one after the other, to the
// relay's web port (found as above) as "POST <target> HTTP/1.0" with the
// internal account's Basic credentials.  Result 1 only when the relay
// answered with status 200 and a body, which then goes to `answerBody`
// (when not null); 0 otherwise, the failure logged under `realm`.  Blocks
// until the relay answers, the gateway stops or half an hour has passed.
int PostMMSToRelay(std::string_view target, std::span<const std::string_view> pieces,
                   const char* realm, std::string* answerBody);

// With [MIREL] `EmbedSenderAddressEnabled` on (it is off unless set), a
// subject holding "(FM: user)" or "(FM: user@domain)" replaces `route` by
// that address (a bare user gets "@" and `EmbedSenderDefaultDomain`, else
// `DomainName`).  Otherwise `route` stays as it is.
void CheckEmbedSenderAddress(const unsigned char* buffer, size_t offset, size_t length,
                             std::string& route);

// The route a link's `MMSRouting` names, as the retrieval thread uses it:
// "localuser:NAME" becomes NAME@[MIREL] `DomainName` (or `HostName`) when
// the account exists and may log in by SMTP, else empty (stored locally);
// a name without "@" must be a relay connection ("VASPOUT/<name>/VASP.INI"
// with a [VASP] `Protocol`, the name one plain path component), else empty.
std::string ResolveMmsRoute(const std::string& configured);

// The pieces of the above that read the PDUs, for their tests and fuzz
// target.  The ".INI" record of a VASP queue entry: for a delivery report
// (m-delivery-ind, or no type) Recip1 from `recipient` and SenderAddress
// from the report's To with "/TYPE=PLMN"; otherwise Recip1 from
// `recipient` (else the message's To) and SenderAddress from From (a
// charset other than UTF-8 as "?charset?text"); MessageID from Message-ID.
VaspQueueRecord MakeVaspQueueRecord(const std::string& route, const std::string& recipient,
                                    const unsigned char* notification, size_t notificationLength,
                                    const unsigned char* message, size_t length);
// The m-send-req header block of the mail post.
std::vector<unsigned char> BuildMailPostHeaders(const std::string& address,
                                                const unsigned char* notification,
                                                size_t notificationLength,
                                                const unsigned char* message, size_t length);
// The address "(FM:" names in the message's subject (with "@" and
// `domain` when it has none and `domain` is not empty), or "".
std::string FindEmbeddedSenderAddress(const unsigned char* message, size_t length,
                                      const std::string& domain);

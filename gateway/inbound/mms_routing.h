// Where a received MMS or MMS report goes when it is not stored locally:
// to an application connection of the relay (a VASP queue entry) or to an
// e-mail address (a post to the relay's web port), and the check that
// turns a configured route into one of those.
//
// `RouteInboundMMSToVASP` and `CheckEmbedSenderAddress` are in their least
// working forms here, waiting for the routing of received MMS: the first
// hands nothing over (result 0, so callers keep or store the message), the
// second leaves the route as it is (what it does with its switch off, the
// default).
#pragma once

#include <cstddef>
#include <string>

// The route a configured text names, or empty when it names none that can
// take a message: "localuser:<account>" becomes "<account>@<domain>" when
// the account exists with its SMTP login on and [MIREL] `DomainName` (else
// `HostName`) is set; a text holding "@" stays as it is; any other text
// must be the name (a single path component) of a directory under
// "VASPOUT" whose "VASP.INI" has a [VASP] `Protocol`.
std::string ResolveMmsRoute(const std::string& configured);

// Hands the message to the relay: a route with "@" as an e-mail post,
// any other as a VASP queue entry.  Result 1 when handed over.
int RouteInboundMMSToVASP(const std::string& route, const std::string& recipient,
                          const unsigned char* notification, size_t notificationLength,
                          const unsigned char* buffer, size_t offset, size_t length);

// Replaces `route` with a sender address embedded in the subject when
// [MIREL] `EmbedSenderAddressEnabled` is on.
void CheckEmbedSenderAddress(const unsigned char* buffer, size_t offset, size_t length,
                             std::string& route);

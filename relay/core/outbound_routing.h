// Routing of MMS recipients: the [Outbound MMS Routing] table of
// "MIREL.INI", the preferred senders, the routing service at [MIREL]
// `MMSRoutingURL`, and the suffix every recipient leaves with.
//
//   std::string rcpt = "+447700900123";
//   MMSRoutingCallback("+447700900001", rcpt, "", "", 0);
//   // "+447700900123/TYPE=VASP:peer" when a line "peer=+4477*" matches
//
// The table: one line per route, "route=pattern,pattern,...", in file
// order; the longest matching pattern wins, ties may be collected as
// "a:b".  It is held in memory, looked at again at most every 15 seconds
// and read again when the file changed; a scan keeps the table it started
// with alive while a reload replaces it.
//
// A route is an outbound connection, a directory under "VASPOUT/" of
// GetVaspConfigDir() holding "VASP.INI", or one of "Direct", "WAPPush",
// "SMSPush" and "BlockMessage".  Routes the routing service names must be
// such words or existing connections: an unknown or unsafe name is no
// route, so a reply can never point the relay at a directory of its
// choosing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr char kOutboundRoutingSection[] = "Outbound MMS Routing";

// Reads the table again when "MIREL.INI" changed since the last load and
// 15 seconds have passed since the last look.  The main loop calls it;
// every table lookup does the same.
void ReloadOutboundRoutingIfChanged();

// Finds the route for `recipient` (suffixes dropped, e-mail reduced to its
// bare address and matched by patterns holding "@" only).  A phone
// recipient whose sender has a preferred-sender entry may only be routed
// over that sender's connections.  With `useDefaults` a phone recipient
// without a match gets `DefaultOutboundRoute`, else "SMSPush" or
// "WAPPush" as the external-user switches say.  With a `preferredRoute`
// the answer is false when the result is another route.  Result true with
// `route` set when a route was found.
bool CheckOutboundRouting(std::string_view routingSender, std::string_view recipient,
                          std::string_view preferredRoute, bool collectTies, bool useDefaults,
                          std::string& route);

// True when the preferred-sender list has `sender` (and, when given, that
// `route`); `outRoute` receives the first matching entry's connection.
bool FindPreferredSenderRoute(std::string_view sender, std::string_view route,
                              std::string* outRoute);

// True when the name is a route word or an existing outbound connection
// (each part of an "a:b" tie, and the connection of "SMS::name").
bool IsKnownRoute(std::string_view route);

// False when `ForceRoutingCallback` or `DisableMMSDirectDelivery` is on or
// there are no subscribers; else whether Ardent knows the address (without
// its suffix) as a subscriber.
bool IsLocalMmsUser(std::string_view address);

// Gives one recipient its suffix: e-mail addresses and recipients that
// already carry a suffix other than "/TYPE=PLMN" stay; local subscribers
// and [IPNotify] entries get "/TYPE=PLMN"; the system users stay; then the
// routing service, an application's own `MMSRouting`, and the table
// decide, and the route's connection `Protocol` may turn it into a word.
// "BlockMessage" gives "/TYPE=DENY", "Direct" "/TYPE=PLMN", "WAPPush"
// "/TYPE=WAPP", "SMSPush" "/TYPE=SMSP", "SMS::c" "/TYPE=SMS::c", any other
// route "/TYPE=VASP:" + route.  No route leaves the recipient unchanged.
void MMSRoutingCallback(std::string_view account, std::string& recipient, std::string_view sender,
                        std::string_view routingSender, uint32_t size);

// Normalises each entry of a recipient list in place ("TO:", "CC:", "BCC:"
// prefixes recognised, "D-TO:" and "D-CC:" left alone): the number made
// international with the submitting account as reference, its prefix
// converted, routed, and "/TYPE=PLMN" given when no route applied.  The
// account's own recipients' suffixes are cut first unless the account is
// trusted with them (see StripOutsideRoutingSuffix).
void NormalizeRecipientList(std::string_view account, std::string* entries, size_t count,
                            std::string_view sender, std::string_view routingSender, uint32_t size,
                            bool trustedSuffixes);

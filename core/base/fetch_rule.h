// The rule of every fetch the gateway makes on behalf of someone outside: a
// URL that a received notification, a web request or a peer names (MMS
// content locations, the web MMS part, ring-tone and picture URLs).  Such a
// URL must not turn the gateway into a way into the networks it can reach
// and its caller cannot: the host's own services, the operator's private
// ranges, link-local metadata services.
//
// [TOLVA] `URLFetchAllowHosts`, comma-separated host names or addresses,
// "*" matching any run of characters, case ignored:
//   - empty (the default): public addresses are admitted; loopback,
//     link-local, private, unspecified, multicast and reserved ones are not;
//   - not empty: only hosts the list names are admitted, whatever their
//     range.  An entry written as an address (digits, dots and "*", or an
//     IPv6 form) matches the address the host resolved to, so "10.1.2.*"
//     admits a name that resolves there and no name that merely begins
//     "10.1.2."; any other entry matches the host as the URL writes it.
// The check is made on the address the connection goes to, after the name
// is resolved, for every connection of a fetch (redirects included): a
// name that resolves to 127.0.0.1 is refused like 127.0.0.1 itself.
//
//   HttpResult result;
//   if (RetrieveOutsideURL(url, kMaxFetchedContentBytes, &stop, result) == 1) ...
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/http_client.h"

inline constexpr const char* kUrlFetchAllowHostsKey = "URLFetchAllowHosts";
// What a fetch of content named from outside may bring at most, header
// block and body, unless its caller names another cap.
inline constexpr size_t kMaxFetchedContentBytes = size_t{2} << 20;
// The idle limit of such fetches, as the gateway has always used for content.
inline constexpr uint32_t kOutsideFetchIdleSeconds = 120;

// 1 when `address` (dotted IPv4, or IPv6 text with or without brackets) lies
// outside every range a server must not be sent to on someone's word:
// 0/8, 10/8, 100.64/10, 127/8, 169.254/16, 172.16/12, 192.0.0/24,
// 192.168/16, 198.18/15, 224/4 and above; ::, ::1, fe80::/10, fc00::/7,
// ff00::/8, and IPv4-mapped or NAT64 forms of the IPv4 ranges.  0 also for
// text that is no address.
int IsPublicAddress(std::string_view address);

// 1 when the rule `allowHosts` (the setting's text) admits a connection to
// `address` for a URL whose host is written `host`; 0 otherwise.
int IsFetchAdmitted(std::string_view allowHosts, std::string_view host, std::string_view address);

// The rule as set now ([TOLVA] `URLFetchAllowHosts`, read at every call).
std::string ReadUrlFetchAllowHosts();

// The one way the gateway fetches a URL named from outside: RetrieveURL
// without proxy or kept connection, with the idle limit above, every
// connection checked against the rule (a refusal gives 0 with the error
// text "Fetch refused for " and the host, and no connection is made), and
// the response cut off at `maxBytes` (0: kMaxFetchedContentBytes): a larger
// one gives 0 and no response.  `stop` (null: none) ends the wait.
int RetrieveOutsideURL(const std::string& url, size_t maxBytes, const std::atomic<int>* stop,
                       HttpResult& result);

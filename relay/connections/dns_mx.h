// The relay's own DNS MX look-up: the host's name servers, one MX query
// over UDP port 53 that follows CNAME answers and referrals from one name
// server to the next, and the parser of an answer.
//
//   std::vector<std::string> servers;
//   if (GetDNSServerList(servers) > 0) {
//     std::vector<MxResult> mx;
//     int result = LookupMXRecords("example.net", servers[0], mx, 20, 120);
//     // 0: mx sorted by preference; -1: the domain does not exist; 1: nothing
//   }
//
// A name server is a dotted address or a name (resolved by the system),
// optionally followed by "#" and a port (53 when none is given), as
// dnsmasq writes its own upstream servers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr size_t kMaxMxResults = 10;
inline constexpr size_t kMaxDnsNameLength = 255;

struct MxResult {
  uint16_t preference = 0;
  std::string host;  // labels joined with "."
};

// Appends the host's name servers to `list`: the "nameserver" lines of the
// resolver settings ([MIREL] `DNSResolverFile`, default
// "/etc/resolv.conf"), each value split at "," or blanks and trimmed.
// Result the number read; 0 when there were none, the list then holding the
// five DNS root servers (a.root-servers.net .. e.root-servers.net), which
// the outbound mail queue takes as "no name server configured".
int GetDNSServerList(std::vector<std::string>& list);

// The query packet: identifier `id`, recursion desired, one MX question
// for `domain` (labels of 1..63 bytes, at most 253 bytes in all, a final
// "." allowed).  Empty when the domain cannot form a question.
std::string BuildMXQuery(std::string_view domain, uint16_t id);

// What an answer says.
struct MxAnswer {
  enum class Kind {
    kNone,       // garbled, truncated, or nothing usable
    kNameError,  // authoritative answer, name error (NXDOMAIN)
    kAnswers,    // answer records: `mx` (in packet order) and `canonicalName`
    kReferral,   // no answers, authority records: `referrals` (first names of their data)
  };
  Kind kind = Kind::kNone;
  std::vector<MxResult> mx;   // at most kMaxMxResults, empty names left out
  std::string canonicalName;  // of a CNAME met before any MX record
  std::vector<std::string> referrals;
};

// Reads a DNS answer.  Names, compression pointers and records are read
// only within the packet; a pointer must point backwards, so no chain can
// loop; anything out of bounds makes the packet kNone.
MxAnswer ParseMXAnswer(const uint8_t* packet, size_t length);

// Sorts by preference, lowest first, the way the relay always has: for each
// position, every later entry with a strictly lower preference is swapped
// into it.
void SortMxResults(std::vector<MxResult>& results);

// One look-up for `domain` from `server` with a fresh list of servers
// already asked.  Results of QueryMXRecord.
int LookupMXRecords(std::string_view domain, const std::string& server,
                    std::vector<MxResult>& results, int depth, uint32_t timeoutSeconds);

// One query: 0 when at least one mail exchanger was found (`results`
// sorted, 1 to 10), -1 when an authoritative server said the name does not
// exist, 1 for every other outcome (no answer within the time-out, no MX
// records, server not resolvable or already asked, depth used up, the
// relay's stop).  `asked` holds the servers asked in this look-up
// (compared ignoring case, at most 1000).
int QueryMXRecord(std::vector<std::string>& asked, std::string_view domain,
                  const std::string& server, std::vector<MxResult>& results, int depth,
                  uint32_t timeoutSeconds, bool followUp = false);
